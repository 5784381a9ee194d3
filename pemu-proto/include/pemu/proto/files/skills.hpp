#pragma once

// The skill documents shipped with the system: they teach an agent running
// in a session how to use the system itself. Each is rendered as a SKILL.md
// file (a front-matter block, then the Markdown body).

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace pemu::proto::skills {

struct Skill {
    std::string_view name;
    std::string_view description;
    std::string_view body;
};

// The four skills, in the order they are written out: "scheduling",
// "notes", "orchestration", "api".
const std::array<Skill, 4>& all();

// The skill of that name: white space around it and any number of leading
// "pemu:" prefixes are ignored; the rest must match exactly.
std::optional<Skill> find(std::string_view name);

// The SKILL.md content: "---", the name, the description as a double-quoted
// value (backslashes and quotes escaped), "---", a blank line, the body.
std::string skill_md(const Skill& skill);

}  // namespace pemu::proto::skills
