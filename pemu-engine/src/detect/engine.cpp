/*
 * Loads agent manifests from folders and uses their rules to tell from a screen snapshot what an
 * agent is doing. load_dirs merges the result of load_dir for each folder, which checks ownership,
 * reads and parses the files and hands the manifests to the constructor. evaluate then walks one
 * manifest's rules in their stored order, and the first match gives the verdict, so it relies on
 * the sorting done when the manifest was read. session_capabilities answers from the same
 * manifests what can be done with a session. The queries are const; the reporter table is the one
 * part filled in later, once per slot.
 */
#include "pemu/engine/detect/engine.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "pemu/json/json.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::engine::detect {

namespace {

namespace fs = std::filesystem;

// A manifest decides the commands the daemon launches, so one that others
// can write is never read.
bool trusted(const platform::files::Facts& facts) { return platform::files::owner_trusted(facts); }

// Symbolic links in the path are resolved first, so the check applies to the real directory and
// not to a link that leads to it. A folder that is missing or cannot be resolved fails.
bool folder_trusted(const std::string& folder) {
    std::error_code ec;
    const auto real = fs::canonical(folder, ec);
    if (ec) return false;
    const auto facts = platform::files::facts_no_follow(real.string());
    return facts && facts->directory && trusted(*facts);
}

std::expected<std::string, std::string> read_trusted(const std::string& path) {
    // The file is opened before it is checked, and the facts come from the descriptor, so they
    // describe the very file that is read even if the path is replaced in between.
    auto fd = platform::files::open_read_no_follow(path);
    if (!fd) return std::unexpected(std::string("cannot open"));
    const auto facts = platform::files::facts(fd->get());
    if (!facts || !facts->regular || !trusted(*facts)) return std::unexpected(std::string("not trusted"));
    // 16u << 20 is 16,777,216 bytes. Asking for one byte more tells a file of exactly that size,
    // which passes, from a larger one, which is refused instead of being cut short.
    constexpr std::size_t limit = 16u << 20;
    auto bytes = platform::files::read_up_to(fd->get(), limit + 1);
    if (!bytes || bytes->size() > limit) return std::unexpected(std::string("cannot read"));
    return std::move(*bytes);
}

// The name of a path's last part, with ill-formed UTF-8 replaced.
std::string display_name(const fs::path& path) {
    const std::string raw = path.filename().string();
    std::string out;
    for (std::size_t pos = 0; pos < raw.size();) {
        const auto d = platform::utf8::decode(raw, pos);
        if (d.kind == platform::utf8::Decoded::Valid) {
            out.append(raw, pos, d.length);
        } else {
            platform::utf8::append(out, platform::utf8::kReplacement);
        }
        // Moves on by at least one byte, so a decode that reports length 0 cannot loop forever.
        pos += std::max<std::size_t>(d.length, 1);
    }
    return out;
}

// The first `max_chars` Unicode scalar values of a text.
std::string first_chars(const std::string& text, std::uint64_t max_chars) {
    // Counts characters but cuts at a byte offset, so no multi-byte character is split: for "aéb"
    // and 2, pos goes 0, 1, 3 and the result is "aé". A shorter text comes back whole.
    std::size_t pos = 0;
    for (std::uint64_t n = 0; n < max_chars && pos < text.size(); ++n) {
        const auto d = platform::utf8::decode(text, pos);
        pos += std::max<std::size_t>(d.length, 1);
    }
    return text.substr(0, pos);
}

// Puts a newline between lines and none at the end; no lines give an empty text.
std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

// One cut region, kept for the rest of one evaluation.
struct CutRegion {
    // kind and line_count together are the lookup key: the same region cut to another number of
    // lines is a separate entry.
    RegionKind kind;
    std::uint64_t line_count;
    std::vector<std::string> lines;
    std::string text;
    // Lowered once per cut, for `contains` predicates, whose needles were lowered when read.
    std::string lower_text;
};

}  // namespace

ManifestEngine::ManifestEngine(std::vector<Manifest> manifests) {
    for (auto& m : manifests) {
        // The id is copied out before the manifest is moved from. Of two manifests with one id,
        // the later in the list wins.
        auto id = m.id;
        manifests_.insert_or_assign(std::move(id), std::move(m));
    }
}

// Fails as a whole only when the folder cannot be listed. A file that cannot be read or parsed is
// named in `failed` and the others still load.
std::expected<ManifestEngine::Loaded, std::string> ManifestEngine::load_dir(const std::string& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(folder + ": " + ec.message());
    std::vector<fs::path> paths;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".json") paths.push_back(it->path());
    }
    // A failed increment turns the iterator into the end iterator and so ends the loop, which is
    // why the error is checked again here.
    if (ec) return std::unexpected(folder + ": " + ec.message());
    // Directory order is unspecified. Sorting by file name makes the winner among duplicate ids
    // predictable: if a.json and b.json share an id, the manifest in b.json is kept.
    std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });

    // Checked once for the folder; if it fails, no file is opened and each manifest is listed as
    // failed.
    const bool folder_ok = folder_trusted(folder);
    Loaded result;
    std::vector<Manifest> manifests;
    for (const auto& path : paths) {
        const auto name = display_name(path);
        auto bytes = folder_ok ? read_trusted(path.string())
                               : std::expected<std::string, std::string>(std::unexpected("untrusted folder"));
        if (!bytes) {
            result.failed.push_back(name);
            continue;
        }
        auto manifest = read_manifest(*bytes);
        if (!manifest) {
            result.failed.push_back(name);
            continue;
        }
        // The bytes are parsed a second time to keep the `agent` section as raw JSON beside its
        // typed form in the manifest.
        if (auto raw = json::parse(*bytes); raw && raw->is_object()) {
            if (const auto* agent = raw->as_object().find("agent")) {
                result.engine.agent_blocks_.insert_or_assign(manifest->id, *agent);
            }
        }
        manifests.push_back(std::move(*manifest));
    }
    // The blocks are lifted out first because assigning a new engine would overwrite them.
    auto blocks = std::move(result.engine.agent_blocks_);
    result.engine = ManifestEngine(std::move(manifests));
    result.engine.agent_blocks_ = std::move(blocks);
    return result;
}

// Later folders override earlier ones by id, so the order of `folders` is an order of precedence.
// A path that is not a directory is skipped, but one that cannot be listed fails the whole load.
std::expected<ManifestEngine::Loaded, std::string> ManifestEngine::load_dirs(
    std::span<const std::string> folders) {
    std::optional<Loaded> result;
    std::vector<std::string> failed;
    for (const auto& folder : folders) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        auto loaded = load_dir(folder);
        if (!loaded) return std::unexpected(loaded.error());
        failed.insert(failed.end(), loaded->failed.begin(), loaded->failed.end());
        if (!result) {
            result = std::move(*loaded);
            continue;
        }
        for (auto& [id, m] : loaded->engine.manifests_) result->engine.manifests_.insert_or_assign(id, std::move(m));
        for (auto& [id, block] : loaded->engine.agent_blocks_) {
            result->engine.agent_blocks_.insert_or_assign(id, std::move(block));
        }
        // A slot builds its table only once, so the merged engine gets a new one; a table made
        // from the first folder alone would not cover the merged manifests.
        result->engine.reporters_ = std::make_shared<ReporterSlot>();
    }
    if (!result) result.emplace(Loaded{ManifestEngine(), {}});
    // The result still holds just the first folder's failures, so the list gathered over the
    // folders replaces it.
    result->failed = std::move(failed);
    return std::move(*result);
}

std::vector<std::string> ManifestEngine::ids() const {
    std::vector<std::string> out;
    out.reserve(manifests_.size());
    for (const auto& [id, m] : manifests_) out.push_back(id);
    return out;
}

// The pointer refers into the engine's own map, so it must not outlive the engine. An unknown id
// gives null.
const Manifest* ManifestEngine::manifest(std::string_view id) const {
    const auto it = manifests_.find(id);
    return it == manifests_.end() ? nullptr : &it->second;
}

// No value means that the agent is unknown, has no rules, or that none of them matched.
std::optional<ScreenObservation> ManifestEngine::evaluate(const ScreenSnapshot& snapshot,
                                                          std::string_view agent_id) const {
    const Manifest* m = manifest(agent_id);
    if (m == nullptr || m->rules.empty()) return std::nullopt;
    // Each (region, line count) pair is cut once per call, on this call's
    // own stack, so concurrent evaluations share nothing.
    std::vector<CutRegion> cache;
    for (const Rule& rule : m->rules) {
        auto it = std::find_if(cache.begin(), cache.end(), [&](const CutRegion& c) {
            return c.kind == rule.region && c.line_count == rule.region_lines;
        });
        if (it == cache.end()) {
            CutRegion cut{rule.region, rule.region_lines,
                          regions::extract(rule.region, rule.region_lines, snapshot), {}, {}};
            cut.text = join(cut.lines);
            cut.lower_text = proto::unicode::to_lower(cut.text);
            cache.push_back(std::move(cut));
            // push_back may move the elements, so the iterator is taken afresh. The view below is
            // rebuilt for each rule for the same reason.
            it = cache.end() - 1;
        }
        const RegionView view{snapshot.progress_state, it->text, it->lower_text, it->lines};
        // The first match ends the search, whatever its state; a `skip` rule also returns a
        // verdict and hides the rules after it.
        if (!rule.when.evaluate(view)) continue;

        ScreenObservation verdict;
        verdict.rule_id = rule.id;
        verdict.state = rule.state;
        verdict.priority = rule.priority;
        verdict.content_generation = snapshot.content_generation;
        auto has_flag = [&](std::string_view f) {
            return std::find(rule.flags.begin(), rule.flags.end(), f) != rule.flags.end();
        };
        verdict.stale_after_submit = has_flag("stale_after_submit");
        verdict.turn_started = has_flag("turn_started");
        std::optional<Capture> capture = rule.capture;
        // A blocked verdict should show what is being asked, so a blocked rule without a capture
        // of its own takes the prompt box body.
        if (!capture && is_blocked(rule.state)) capture = Capture{RegionKind::prompt_box_body, 5, 400};
        if (capture) {
            const auto lines = regions::extract(capture->region, capture->region_lines, snapshot);
            const auto text = join(lines);
            // Redaction sees the whole text before the cut; cutting first could leave part of a
            // secret that no longer looks like one.
            if (!text.empty()) verdict.detail = first_chars(redact::redact(text), capture->max_chars);
            if (is_blocked(rule.state)) {
                auto options = regions::numbered_options(lines);
                if (!options.empty()) verdict.options = std::move(options);
            }
        }
        return verdict;
    }
    return std::nullopt;
}

proto::SessionCapabilities ManifestEngine::session_capabilities(const proto::SessionRecord& record) const {
    // An agent running in the foreground takes precedence over the kind the session was started
    // as.
    const auto& agent_id = record.foreground_agent ? record.foreground_agent->id : record.kind.id;
    proto::SessionCapabilities caps;
    caps.archive = !record.archived_at.has_value();
    // Text needs a session that is neither archived nor exited. Without a manifest that has an
    // agent section, this and `archive` are all that gets worked out.
    caps.send_text = caps.archive && record.status.which != proto::SessionStatus::Case::exited;
    const Manifest* m = manifest(agent_id);
    if (m == nullptr || !m->agent) return caps;
    const auto& agent = *m->agent;
    caps.resume = record.resumability == proto::Resumability::resumable;
    if (agent.conversation && agent.conversation->fork) {
        const auto& fork = *agent.conversation->fork;
        // A fork needs either a known conversation id together with arguments for an exact fork,
        // or arguments for forking the latest conversation.
        caps.fork = (record.agent_session_id && !fork.exact_args.empty()) || !fork.latest_args.empty();
        // A plain shell session without a command cannot be forked, even when the agent in its
        // foreground could be.
        if (record.kind.id == "shell" && !record.kind.command) caps.fork = false;
    }
    caps.quick_approve = agent.approve.has_value();
    caps.reliable_completion = agent.status_authority && *agent.status_authority != agent::StatusAuthority::process;
    return caps;
}

std::shared_ptr<const ProgramReporters> ManifestEngine::program_reporters(
    const std::function<std::shared_ptr<const ProgramReporters>()>& build) const {
    // Concurrent callers wait for the first build and then share its table; their own `build` is
    // not called. If it throws, the next caller tries again. `build` must not call this method on
    // the same engine, since the nested call_once would deadlock.
    std::call_once(reporters_->once, [&] { reporters_->table = build(); });
    return reporters_->table;
}

}  // namespace pemu::engine::detect
