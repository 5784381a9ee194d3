/*
 * Defines how detection manifests map to and from JSON and how a rule's predicate is tested
 * against a cut of the screen. read_manifest goes through the record descriptions, which hand each
 * `when` to PredicateCodec and the rules array to RulesCodec. The first builds a predicate tree
 * with compiled patterns and lowered needles; the second sorts the rules by priority.
 * Predicate::evaluate depends on that preparation: it compares needles with lowered text and
 * compiles nothing itself.
 */
#include "pemu/engine/detect/manifest.hpp"

#include <algorithm>

#include "pemu/json/reader.hpp"
#include "pemu/json/writer.hpp"
#include "pemu/proto/core/unicode.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::engine::detect {

using record::defaulted;

// The spellings repeat those in name(RegionKind), so a new region has to be added to both lists.
PEMU_ENUM(RegionKind) {
    static const record::EnumDesc d = record::case_enum(
        "RegionKind",
        {"osc_title", "osc_progress", "whole_recent", "prompt_box_body", "bottom_non_empty_lines"});
    return d;
}

// These are the spellings a rule's `state` may use; name(ManifestState) holds the same list.
PEMU_ENUM(ManifestState) {
    static const record::EnumDesc d = record::case_enum(
        "ManifestState", {"working", "idle", "blockedPermission", "blockedQuestion", "skip"});
    return d;
}

PEMU_ENUM(StatusModel) {
    static const record::EnumDesc d = record::case_enum("StatusModel", {"full", "processOnly"});
    return d;
}

// Indexes by the enumerator's value, so the names must stand in declaration order and cover each
// enumerator; a value past the end would read outside the array.
std::string_view name(RegionKind kind) {
    static constexpr std::string_view names[] = {"osc_title", "osc_progress", "whole_recent",
                                                 "prompt_box_body", "bottom_non_empty_lines"};
    return names[static_cast<std::size_t>(kind)];
}

// Bound to the declaration order of ManifestState in the same way as the region names.
std::string_view name(ManifestState state) {
    static constexpr std::string_view names[] = {"working", "idle", "blockedPermission",
                                                 "blockedQuestion", "skip"};
    return names[static_cast<std::size_t>(state)];
}

PEMU_RECORD(ProgressSpec) {
    static const record::RecordDesc d =
        record::Record<ProgressSpec>("ProgressSpec").field("state", &ProgressSpec::state);
    return d;
}

namespace {

// Reads predicates from buffered content, which keeps the keys of an object
// in file order: the last recognised key decides, an unknown key fails.
class PredicateCodec final : public record::TypedCodec<Predicate> {
public:
    // Buffers the value first, so that text, parsed values and buffered content share the rules of
    // read_content.
    bool read_text(json::TextReader& r, Predicate& out, record::Error& err) const override {
        json::Content c;
        if (!r.parse_content(c, err)) return false;
        return read_content(c, out, err);
    }

    bool read_value(const json::Value& v, Predicate& out, record::Error& err) const override {
        return read_content(json::Content::from_value(v), out, err);
    }

    // Each key builds a fresh predicate that replaces the one before: {"contains":"a","regex":"b"}
    // ends as the regex b. Earlier keys must still be valid, since a bad pattern fails the read
    // even if a later key would have replaced it. After a failure `out` may already hold an
    // earlier key's predicate, so callers must not use it.
    bool read_content(const json::Content& c, Predicate& out, record::Error& err) const override {
        const auto* map = c.if_map();
        if (map == nullptr) {
            err = json::invalid_type(c.describe(), "a predicate object");
            return false;
        }
        bool recognised = false;
        for (const auto& [key, value] : *map) {
            Predicate p;
            if (key == "contains") {
                const auto* s = value.if_string();
                if (s == nullptr) {
                    err = json::invalid_type(value.describe(), "a string");
                    return false;
                }
                p.kind = Predicate::Kind::contains;
                // Lowered here because evaluate searches the lowered text, which makes `contains`
                // ignore case: "Allow" is stored as "allow" and found in "ALLOW". Patterns are
                // left as written and run on the original text.
                p.needle = proto::unicode::to_lower(*s);
            } else if (key == "regex" || key == "lineRegex") {
                const auto* s = value.if_string();
                if (s == nullptr) {
                    err = json::invalid_type(value.describe(), "a string");
                    return false;
                }
                // Compiling at load time turns a bad pattern into a read error for the manifest
                // instead of a rule that silently never matches.
                auto re = Regex::compile(*s);
                if (!re) {
                    err = json::Error::custom("pattern \"" + *s + "\" did not compile: " + re.error());
                    return false;
                }
                // Both kinds hold the same compiled pattern; they differ only in whether evaluate
                // runs it on the joined text or line by line.
                p.kind = key == "regex" ? Predicate::Kind::regex : Predicate::Kind::line_regex;
                p.regex = std::move(*re);
            } else if (key == "progress") {
                p.kind = Predicate::Kind::progress;
                if (!record::codec_of<ProgressSpec>().read_content_raw(value, &p.progress, err)) {
                    return false;
                }
            } else if (key == "any" || key == "all") {
                const auto* seq = value.if_seq();
                if (seq == nullptr) {
                    err = json::invalid_type(value.describe(), "a sequence");
                    return false;
                }
                p.kind = key == "any" ? Predicate::Kind::any : Predicate::Kind::all;
                // Sized in advance so that each member is read in place, in file order. An empty
                // array is accepted.
                p.members.resize(seq->size());
                for (std::size_t i = 0; i < seq->size(); ++i) {
                    if (!read_content((*seq)[i], p.members[i], err)) return false;
                }
            } else if (key == "not") {
                p.kind = Predicate::Kind::not_;
                // Exactly one member, which evaluate and write take as the front element.
                p.members.resize(1);
                if (!read_content(value, p.members[0], err)) return false;
            } else {
                err = json::Error::custom("unrecognized predicate key \"" + key + "\"");
                return false;
            }
            out = std::move(p);
            recognised = true;
        }
        // Only an empty object gets here, as an unknown key has already failed.
        if (!recognised) {
            err = json::Error::custom("predicate object had no recognized key");
            return false;
        }
        return true;
    }

    // Writes the one key that decided. The output can differ from what was read: needles appear in
    // lower case, and keys that were replaced are gone.
    void write(json::Writer& w, const Predicate& p) const override {
        w.begin_object();
        switch (p.kind) {
            case Predicate::Kind::contains:
                w.key("contains");
                w.string(p.needle);
                break;
            case Predicate::Kind::regex:
            case Predicate::Kind::line_regex:
                w.key(p.kind == Predicate::Kind::regex ? "regex" : "lineRegex");
                w.string(p.regex ? p.regex->pattern() : std::string());
                break;
            case Predicate::Kind::progress:
                w.key("progress");
                record::codec_of<ProgressSpec>().write_raw(w, &p.progress);
                break;
            case Predicate::Kind::any:
            case Predicate::Kind::all:
                w.key(p.kind == Predicate::Kind::any ? "any" : "all");
                w.begin_array();
                for (const auto& m : p.members) write(w, m);
                w.end_array();
                break;
            case Predicate::Kind::not_:
                w.key("not");
                // A key needs a value, so null stands in for the absent member and keeps the JSON
                // well formed.
                if (p.members.empty()) {
                    w.null();
                } else {
                    write(w, p.members.front());
                }
                break;
        }
        w.end_object();
    }
};

// The rules array, sorted once when read.
class RulesCodec final : public record::TypedCodec<std::vector<Rule>> {
public:
    // All three read paths sort, so the order of rules does not depend on the form the manifest
    // came in.
    bool read_text(json::TextReader& r, std::vector<Rule>& out, record::Error& err) const override {
        if (!inner().read_text_raw(r, &out, err)) return false;
        rules_by_priority(out);
        return true;
    }
    bool read_value(const json::Value& v, std::vector<Rule>& out, record::Error& err) const override {
        if (!inner().read_value_raw(v, &out, err)) return false;
        rules_by_priority(out);
        return true;
    }
    bool read_content(const json::Content& c, std::vector<Rule>& out,
                      record::Error& err) const override {
        if (!inner().read_content_raw(c, &out, err)) return false;
        rules_by_priority(out);
        return true;
    }
    // Writes the rules in their current order, so a manifest that was read comes out by priority
    // and not in its file order.
    void write(json::Writer& w, const std::vector<Rule>& rules) const override {
        inner().write_raw(w, &rules);
    }

private:
    // The general codec for a list of rules. This class is attached only to the manifest's `rules`
    // field, so delegating here does not lead back to itself.
    static const record::Codec& inner() { return record::codec_of<std::vector<Rule>>(); }
};

const record::Codec& rules_codec() {
    static const RulesCodec c;
    return c;
}

}  // namespace

// Registers the codec for the type, which is how the `when` field of Rule finds it without naming
// it.
PEMU_CODEC(Predicate) {
    static const PredicateCodec c;
    return c;
}

PEMU_RECORD(Capture) {
    static const record::RecordDesc d =
        record::Record<Capture>("Capture")
            .field("region", &Capture::region)
            .field("regionLines", &Capture::region_lines, defaulted)
            .field("maxChars", &Capture::max_chars, defaulted);
    return d;
}

// `when` is not marked defaulted, unlike `regionLines`, `flags` and `capture`. If `capture` is
// left empty, evaluation can still fall back to a default for blocked states.
PEMU_RECORD(Rule) {
    static const record::RecordDesc d = record::Record<Rule>("Rule")
                                            .field("id", &Rule::id)
                                            .field("state", &Rule::state)
                                            .field("priority", &Rule::priority)
                                            .field("region", &Rule::region)
                                            .field("regionLines", &Rule::region_lines, defaulted)
                                            .field("when", &Rule::when)
                                            .field("flags", &Rule::flags, defaulted)
                                            .field("capture", &Rule::capture, defaulted);
    return d;
}

// `rules` names its codec explicitly; with the general one the rules would stay in file order and
// evaluation could pick a lower priority first. A manifest without `agent` still detects states
// but offers few session capabilities.
PEMU_RECORD(Manifest) {
    static const record::RecordDesc d =
        record::Record<Manifest>("Manifest")
            .field("schemaVersion", &Manifest::schema_version)
            .field("id", &Manifest::id)
            .field("version", &Manifest::version)
            .field("statusModel", &Manifest::status_model)
            .field("agent", &Manifest::agent, defaulted)
            .field("rules", &Manifest::rules, rules_codec());
    return d;
}

// The rules are already sorted on return. The error is display text, with no structure left for
// the caller to branch on.
std::expected<Manifest, std::string> read_manifest(std::string_view bytes) {
    auto m = record::read_bytes<Manifest>(bytes);
    if (!m) return std::unexpected(m.error().display());
    return std::move(*m);
}

// Highest priority first. The sort is stable, so file order settles ties: priorities 10, 50, 10
// become 50, then the first 10, then the second.
void rules_by_priority(std::vector<Rule>& rules) {
    std::stable_sort(rules.begin(), rules.end(),
                     [](const Rule& a, const Rule& b) { return a.priority > b.priority; });
}

bool Predicate::evaluate(const RegionView& view) const {
    const Predicate* p = this;
    bool invert = false;
    // Nested nots are unwound in a loop, each flipping the outcome: not(not(contains x)) flips
    // twice and equals contains x. Only `any` and `all` recurse.
    while (p->kind == Kind::not_ && !p->members.empty()) {
        invert = !invert;
        p = &p->members.front();
    }
    bool result = false;
    switch (p->kind) {
        case Kind::contains:
            // An empty needle is found at position 0 and so matches any text, even an empty one.
            result = view.lower_text.find(p->needle) != std::string_view::npos;
            break;
        case Kind::regex:
            result = p->regex && p->regex->search(view.text);
            break;
        case Kind::line_regex:
            // Each line is searched on its own, so a match cannot run from one line into the next.
            // With no lines the result is false.
            result = p->regex && std::any_of(view.lines.begin(), view.lines.end(),
                                             [&](const std::string& l) { return p->regex->search(l); });
            break;
        case Kind::progress:
            // A snapshot without a progress state fails this test, so a `not` around it holds.
            result = view.progress_state && *view.progress_state == p->progress.state;
            break;
        case Kind::any:
            // Stops at the first member that matches; with no members it is false.
            result = std::any_of(p->members.begin(), p->members.end(),
                                 [&](const Predicate& m) { return m.evaluate(view); });
            break;
        case Kind::all:
            // Stops at the first member that fails; with no members it is true, so such a rule
            // matches any screen.
            result = std::all_of(p->members.begin(), p->members.end(),
                                 [&](const Predicate& m) { return m.evaluate(view); });
            break;
        case Kind::not_:
            result = false;  // a not without its inner predicate is never read
            break;
    }
    // The flips gathered above apply to the finished result, including that of a whole `any` or
    // `all` group.
    return invert ? !result : result;
}

}  // namespace pemu::engine::detect
