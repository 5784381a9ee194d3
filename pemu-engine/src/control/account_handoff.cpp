// Claude Code transcripts moved between account homes, on this computer or
// on a host.

#include "pemu/engine/control/account_handoff.hpp"

#include <unistd.h>

#include "pemu/engine/remote/fixed_script.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/hosts/hosts.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/platform/uuid.hpp"
#include "pemu/proto/accounts/accounts.hpp"

namespace pemu::engine::control::account_handoff {

namespace {

namespace fs = std::filesystem;
using proto::ControlCode;
using proto::ControlError;

// Returns std::unexpected rather than an Answer, so the same call fits functions with different
// result types.
std::unexpected<ControlError> refuse(ControlCode code, std::string_view message) {
    return std::unexpected(ControlError(code, std::string(message)));
}

// U+0000 to U+001F and U+007F to U+009F, in UTF-8.
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        // The second range takes two bytes in UTF-8: U+0085 is C2 85. Checking the byte after C2
        // keeps ordinary characters such as U+00A9, C2 A9, allowed.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

std::unexpected<ControlError> bad_location() {
    return refuse(ControlCode::bad_request, "Invalid Claude conversation location");
}

std::unexpected<ControlError> conflict() { return refuse(ControlCode::bad_request, conflict_text); }

// Whether `path` lies under `base`, component by component; the rest.
std::optional<std::vector<fs::path>> below(const fs::path& path, const fs::path& base) {
    std::vector<fs::path> rest;
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b) {
        // A trailing slash makes an empty last component, which must not count as a mismatch.
        if (b->empty()) continue;
        while (p != path.end() && p->empty()) ++p;
        // Whole components are compared, so "/h/projects2/p" is not below "/h/projects", as a
        // plain text prefix test would have it.
        if (p == path.end() || *p != *b) return std::nullopt;
        ++p;
    }
    for (; p != path.end(); ++p) {
        if (!p->empty()) rest.push_back(*p);
    }
    return rest;
}

}  // namespace

// Accepts a single file name: no separators, no "." or "..", at most 255 bytes. Since control
// characters are refused too, a name can't contain the newline that ends each field in the remote
// scripts' input.
bool safe_component(std::string_view text) {
    if (text.empty() || text.size() > 255 || text == "." || text == "..") return false;
    if (text.find_first_of("/\\") != std::string_view::npos) return false;
    return !has_control(text);
}

Answer<Location> Location::make(const fs::path& root, std::string_view project, std::string_view conversation) {
    if (!root.is_absolute() || has_control(platform::utf8::lossy(root.string()))) return bad_location();
    // The root may have many components, so ".." is looked for in each; a name that merely
    // contains two dots, such as "a..b", passes.
    for (const auto& part : root) {
        if (part == "..") return bad_location();
    }
    if (!safe_component(project) || !safe_component(conversation)) return bad_location();
    return Location{root, std::string(project), std::string(conversation)};
}

// A recorded transcript path decides the project folder; only without one is it derived from the
// session's working directory. Both ways end in make, so the name found is checked the same as one
// passed in.
Answer<Location> Location::source(const fs::path& home, const proto::SessionRecord& record,
                                  std::string_view conversation) {
    std::string project;
    if (record.transcript_path) {
        auto rest = below(fs::path(*record.transcript_path), home / "projects");
        if (!rest) return refuse(ControlCode::bad_request, "Saved transcript is outside the source account");
        // Exactly project and file must remain: "p/c.jsonl" fits conversation "c", while
        // "p/sub/c.jsonl" has three components and is refused.
        if (rest->size() != 2 || (*rest)[1].string() != std::string(conversation) + ".jsonl") {
            return refuse(ControlCode::bad_request, "Saved transcript does not match this conversation");
        }
        project = platform::utf8::lossy((*rest)[0].string());
    } else {
        project = proto::claude_project_slug(record.cwd);
    }
    return make(home, project, conversation);
}

fs::path Location::path() const { return root / "projects" / project / (conversation + ".jsonl"); }

// Answers true when the three folders are there and pass, false when one is missing, and an error
// when one is unacceptable. The order runs from parent to child, so a folder is validated before
// anything is created inside it.
Answer<bool> check_directories(const Location& location, bool create) {
    for (const fs::path& folder : {location.root, location.root / "projects", location.root / "projects" / location.project}) {
        if (create && !platform::files::facts_no_follow(folder.string())) {
            if (!platform::security::private_dir_all(folder.string())) {
                return refuse(ControlCode::bad_request, "Cannot create the conversation directory");
            }
        }
        // Runs for folders just created as well as for those already there.
        auto checked = platform::security::validate_directory(folder.string(), 0);
        if (!checked) {
            if (checked.error().kind == platform::ErrorKind::not_found) return false;
            return refuse(ControlCode::bad_request,
                          "Conversation directories must belong to you and must not be symlinks");
        }
    }
    return true;
}

// An empty optional means that nothing is saved there, which callers treat as a normal case; an
// error means that something is there but can't be used, or that the check itself failed.
Answer<std::optional<std::string>> read_local(const Location& location) {
    auto present = check_directories(location, false);
    if (!present) return std::unexpected(present.error());
    if (!*present) return std::optional<std::string>{};
    auto fd = platform::security::open_regular(location.path().string(), false, false, false);
    if (!fd) {
        if (fd.error().kind == platform::ErrorKind::not_found) return std::optional<std::string>{};
        return refuse(ControlCode::bad_request, "Cannot read the Claude transcript safely");
    }
    // Size and validity are taken from the open descriptor, so they describe the file that is then
    // read, even if the path is replaced meanwhile.
    auto facts = platform::files::facts(fd->get());
    if (!facts) return refuse(ControlCode::bad_request, "Cannot inspect the Claude transcript");
    if (!platform::security::validate_file(fd->get(), false) || facts->size > max_transcript_bytes) {
        return refuse(ControlCode::bad_request, "Claude transcript is unsafe or too large");
    }
    // Asks for one byte over the limit so that a file that grew after the size check shows up as
    // too large instead of being silently cut.
    auto bytes = platform::files::read_up_to(fd->get(), max_transcript_bytes + 1);
    if (!bytes) return refuse(ControlCode::internal, "Cannot read the Claude transcript");
    if (bytes->size() > max_transcript_bytes) return refuse(ControlCode::bad_request, "Claude transcript is too large");
    return std::optional<std::string>(std::move(*bytes));
}

// Writes the whole transcript to a staging file and renames it over the target, so a reader of the
// target sees the old content or the new, not half of it. The destination is checked twice, before
// staging and again just before the rename.
Answer<void> install_local(const Location& location, std::string_view bytes) {
    if (auto made = check_directories(location, true); !made) return std::unexpected(made.error());
    auto existing = read_local(location);
    if (!existing) return std::unexpected(existing.error());
    if (auto fits = compatible_destination(*existing, bytes); !fits) return fits;
    auto nonce = platform::uuid_v4();
    if (!nonce) return refuse(ControlCode::internal, "Cannot stage the Claude conversation");
    // Staging in the target's own folder keeps the rename within one directory, and the nonce
    // keeps two installs from sharing a staging file.
    const fs::path staging =
        location.root / "projects" / location.project / (std::string(staging_prefix) + *nonce + ".tmp");
    auto fd = platform::security::create_private(staging.string());
    if (!fd) return refuse(ControlCode::internal, "Cannot stage the Claude conversation");
    // The lambda gathers the early returns in one place, so the cleanup below runs after a failure
    // as well.
    auto done = [&]() -> Answer<void> {
        // The data is synced before the rename, so that the final name isn't given to content that
        // has yet to reach the disk.
        if (!platform::write_all(fd->get(), bytes) || !platform::full_sync(fd->get())) {
            return refuse(ControlCode::internal, "Cannot save the Claude conversation");
        }
        // Writing and syncing can take a while, and the conversation may have gained lines since
        // the first check.
        auto again = read_local(location);
        if (!again) return std::unexpected(again.error());
        if (auto fits = compatible_destination(*again, bytes); !fits) return fits;
        if (!platform::rename_file(staging.string(), location.path().string())) {
            return refuse(ControlCode::internal, "Cannot activate the Claude conversation");
        }
        return {};
    }();
    // After a successful rename the staging name is gone and the removal finds nothing, so its
    // result is ignored.
    fd->reset();
    (void)platform::remove_file(staging.string());
    return done;
}

namespace {

// The steps of a script, joined by "; " inside "sh -c '...'".
std::string joined(std::initializer_list<std::string_view> steps) {
    // The steps stand inside single quotes, so none of them may contain a single quote; it would
    // end the script early.
    std::string text = "sh -c '";
    bool first = true;
    for (std::string_view step : steps) {
        if (!first) text += "; ";
        text += step;
        first = false;
    }
    text += "'";
    return text;
}

// Exit 44 means that a folder or the transcript is missing, 73 a refused path and 74 a file over
// the limit. The marker line comes just before the content, so read_remote can drop whatever was
// printed earlier. The head limit is one byte over the 67108864 allowed, which lets the caller
// notice a file that grew after wc.
const std::string read_script_text = joined({
    R"~(IFS= read -r root && IFS= read -r project && IFS= read -r conversation || exit 73)~",
    R"~(for dir in "$root" "$root/projects" "$root/projects/$project"; do [ ! -L "$dir" ] || exit 73; [ -e "$dir" ] || exit 44; [ -d "$dir" ] && [ -O "$dir" ] || exit 73; done)~",
    R"~(file="$root/projects/$project/$conversation.jsonl")~",
    R"~([ ! -L "$file" ] || exit 73)~",
    R"~([ -e "$file" ] || exit 44)~",
    R"~([ -f "$file" ] && [ -O "$file" ] || exit 73)~",
    R"~([ "$(wc -c < "$file")" -le 67108864 ] || exit 74)~",
    R"~(printf "\036PEMU-ACCOUNT-TRANSCRIPT\n")~",
    R"~(head -c 67108865 "$file")~",
});

// Four lines are read first; cat then takes the rest of the input as the transcript. With set -C
// the staging file must be new, and the trap is set only after it was created, so another's file
// isn't removed. An existing target must equal the first count bytes of the new content, otherwise
// exit 76: the same prefix rule as compatible_destination. After the final mv, the trap's rm -f
// finds nothing to delete.
const std::string install_script_text = joined({
    R"~(IFS= read -r root && IFS= read -r project && IFS= read -r conversation && IFS= read -r nonce || exit 73)~",
    R"~(umask 077)~",
    R"~(for dir in "$root" "$root/projects" "$root/projects/$project"; do [ ! -L "$dir" ] || exit 73; mkdir -p "$dir" || exit 73; [ -d "$dir" ] && [ -O "$dir" ] || exit 73; done)~",
    R"~(target="$root/projects/$project/$conversation.jsonl")~",
    R"~(tmp="$root/projects/$project/.pemu-account-$nonce.tmp")~",
    R"~(set -C)~",
    R"~(: > "$tmp" || exit 75)~",
    R"~(cleanup() { rm -f "$tmp"; })~",
    R"~(trap cleanup 0)~",
    R"~(cat >> "$tmp" || exit 75)~",
    R"~([ "$(wc -c < "$tmp")" -le 67108864 ] || exit 74)~",
    R"~([ ! -L "$target" ] || exit 73)~",
    R"~(if [ -e "$target" ]; then [ -f "$target" ] && [ -O "$target" ] || exit 73; count=$(wc -c < "$target"); [ "$count" -le 67108864 ] || exit 74; head -c "$count" "$tmp" | cmp -s - "$target" || exit 76; fi)~",
    R"~(mv -f "$tmp" "$target")~",
});

// The order must match the read commands that open both scripts. Location::make refuses control
// characters, so a value can't spill into the next line.
std::string location_lines(const Location& location) {
    return location.root.string() + "\n" + location.project + "\n" + location.conversation + "\n";
}

}  // namespace

// These views point into the strings above and must stay below them: objects in one source file
// are initialised in order of definition.
const std::string_view remote_read_script = read_script_text;
const std::string_view remote_install_script = install_script_text;

Answer<std::optional<std::string>> read_remote(const Location& location, const proto::HostEntry& host,
                                               remote::FixedScriptRunner& runner) {
    // The extra 16 KiB leaves room for the marker and for output that comes before it.
    auto ran = runner.run_fixed_script(host, remote_read_script, location_lines(location), std::chrono::seconds(20),
                                       max_transcript_bytes + 16 * 1024);
    if (!ran) return refuse(ControlCode::internal, "Could not read the remote Claude transcript");
    // Must come before the general test below, which would turn a transcript that doesn't exist
    // yet into an error.
    if (ran->exited_with(44)) return std::optional<std::string>{};
    // Dropped output would mean a transcript with a piece missing, so it is refused even when the
    // script succeeded.
    if (!ran->exited_with(0) || ran->out_dropped) {
        return refuse(ControlCode::bad_request, "Remote Claude transcript is unavailable, unsafe, or too large");
    }
    const auto at = ran->out.find(envelope_marker);
    if (at == std::string::npos) return refuse(ControlCode::internal, "Missing remote transcript envelope");
    std::string bytes = ran->out.substr(at + envelope_marker.size());
    if (bytes.size() > max_transcript_bytes) {
        return refuse(ControlCode::bad_request, "Claude transcript is larger than 64 MiB");
    }
    return std::optional<std::string>(std::move(bytes));
}

// The transcript follows the nonce line directly, with no length or end mark; the end of the input
// ends it. The prefix check against an existing target happens in the script, on the host.
Answer<void> install_remote(const Location& location, std::string_view bytes, const proto::HostEntry& host,
                            remote::FixedScriptRunner& runner) {
    auto nonce = platform::uuid_v4();
    if (!nonce) return refuse(ControlCode::internal, "Could not install the remote Claude transcript");
    std::string input = location_lines(location) + *nonce + "\n";
    input.append(bytes);
    auto ran = runner.run_fixed_script(host, remote_install_script, input, std::chrono::seconds(30), 16 * 1024);
    if (!ran) return refuse(ControlCode::internal, "Could not install the remote Claude transcript");
    // The script's separate exit codes are folded into one message here, conflicts included.
    if (!ran->exited_with(0)) {
        return refuse(ControlCode::bad_request,
                      "Remote destination changed, has conflicting history, or cannot store the conversation");
    }
    return {};
}

// Goes to the host only when both host and runner are set; with either one null, the local files
// are used. install chooses the same way, so a Storage reads and writes in the same place.
Answer<std::optional<std::string>> Storage::read(const Location& location) const {
    if (host != nullptr && runner != nullptr) return read_remote(location, *host, *runner);
    return read_local(location);
}

Answer<void> Storage::install(const Location& location, std::string_view bytes) const {
    if (host != nullptr && runner != nullptr) return install_remote(location, bytes, *host, *runner);
    return install_local(location, bytes);
}

Answer<void> validate_transcript(std::string_view bytes, std::string_view conversation) {
    // The final newline shows that the last record was written out in full. It also means that the
    // search for a line end in the loop below always succeeds.
    if (bytes.empty() || bytes.size() > max_transcript_bytes || bytes.back() != '\n') {
        return refuse(ControlCode::bad_request, "Claude transcript is empty, incomplete, or larger than 64 MiB");
    }
    bool found = false;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\n', start);
        const std::string_view line = bytes.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        auto value = json::parse(line);
        if (!value) return refuse(ControlCode::bad_request, "Claude transcript is incomplete or invalid");
        const json::Value* type = value->find("type");
        // Other records are skipped before the session check, so they need not carry a sessionId;
        // they still have to parse as JSON.
        if (!type || !type->is_string() || (type->as_string() != "user" && type->as_string() != "assistant")) {
            continue;
        }
        const json::Value* session = value->find("sessionId");
        if (!session || !session->is_string() || session->as_string() != conversation) {
            return refuse(ControlCode::bad_request, "Claude transcript belongs to another conversation");
        }
        found = true;
    }
    // A transcript with only other kinds of record holds no conversation to move.
    if (!found) return refuse(ControlCode::bad_request, not_saved_text);
    return {};
}

// The new content may only extend what is there: "a\n" can be replaced by "a\nb\n", but not the
// other way round, since that would lose a line. A missing or empty destination fits whatever is
// installed, and identical content is accepted, so an install can be repeated.
Answer<void> compatible_destination(const std::optional<std::string>& existing, std::string_view bytes) {
    if (!existing || bytes.starts_with(*existing)) return {};
    return conflict();
}

}  // namespace pemu::engine::control::account_handoff
