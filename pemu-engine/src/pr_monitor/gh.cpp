// Everything between the monitor and `gh`: finding it, running it under a
// time limit, one pull request through `gh pr view`, up to 25 of one host
// through one `gh api graphql` call, and the review-thread counts.

#include <charconv>
#include <limits>

#include "pemu/engine/pr_monitor/pr_monitor.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/child_run.hpp"
#include "pemu/platform/system_tools.hpp"

namespace pemu::engine::pr_monitor {
namespace {

// The keys fetch requests from `gh pr view`. Review threads are not among them, which is why fetch
// needs a second call with threads_query.
constexpr std::string_view view_fields =
    "number,title,author,body,baseRefName,headRefName,state,isDraft,reviewDecision,mergeable,"
    "mergeStateStatus,additions,deletions,changedFiles,comments,reviews,statusCheckRollup";

// Carries its own "query=" prefix because it is passed whole as the value of `-f`; fetch_batch
// adds that prefix itself. totalCount covers all threads, while the nodes stop at 100.
constexpr std::string_view threads_query =
    "query=query($owner:String!,$name:String!,$number:Int!){repository(owner:$owner,name:$name)"
    "{pullRequest(number:$number){reviewThreads(first:100){totalCount nodes{isResolved}}}}}";

// Intervals are measured on the steady clock, which never jumps when the system time is set; the
// wall time is for stamping statuses.
class SystemClock final : public MonitorClock {
  public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    proto::DateMillis wall() const override { return proto::DateMillis::now(); }
};

// The leading ASCII digits of `text` as a signed 64-bit number.
std::optional<std::int64_t> leading_number(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "12?tab" gives 12. The empty case is caught before front() is called, and the sign is tested
    // because from_chars would accept "-5".
    if (error != std::errc{} || end == text.data() || text.front() == '-') return std::nullopt;
    return value;
}

// Accepts ASCII letters, digits, '-', '.' and '_', whatever the locale. BatchRef::parse holds
// host, owner and repository to this before they reach a gh command line.
bool plain_name(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Passes null through, so lookups can be nested and a gap at any level comes out as null at the
// end.
const json::Value* member(const json::Value* v, std::string_view key) {
    return v ? v->find(key) : nullptr;
}

// Gives nothing for null, for values that are not numbers and for non-integers.
std::optional<std::int64_t> integer(const json::Value* v) {
    const json::Number* n = v ? v->if_number() : nullptr;
    if (!n || !n->is_integer()) return std::nullopt;
    if (n->is_i64()) return n->i64();
    // A value of 2^63 or more would turn negative in the cast below, so it is refused.
    if (n->u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(n->u64());
}

}  // namespace

const MonitorClock& system_clock() {
    // Built on the first call and alive until the program exits, so callers may keep the
    // reference.
    static const SystemClock clock;
    return clock;
}

// The batch counterpart of view_fields, spread into each pull request by batch_query. Lists stop
// at 100 entries, with hasNextPage telling whether more exist. Checks are reached through the last
// commit, and __typename tells the two kinds of check context apart.
const std::string_view fragment_p =
    "fragment P on PullRequest{number title author{login ...on User{id}} body baseRefName "
    "headRefName state isDraft reviewDecision mergeable mergeStateStatus additions deletions "
    "changedFiles comments(first:100){nodes{author{login} body createdAt url} "
    "pageInfo{hasNextPage}} reviews(first:100){nodes{author{login} body state submittedAt} "
    "pageInfo{hasNextPage}} commits(last:1){nodes{commit{statusCheckRollup{contexts(first:100)"
    "{nodes{__typename ...on StatusContext{context state targetUrl} ...on CheckRun{name "
    "checkSuite{workflowRun{workflow{name}}} status conclusion detailsUrl}} "
    "pageInfo{hasNextPage}}}}}}}";

// Kept apart from P so that only entries asking for threads spread it. Its reviewThreads object is
// what thread_counts reads.
const std::string_view fragment_t =
    "fragment T on PullRequest{reviewThreads(first:100){totalCount nodes{isResolved}}}";

// Walks the PATH entries in order and returns the first executable match. An empty entry means the
// working folder, as in a shell, so "/usr/bin::/opt/bin" tries "/usr/bin/gh", then "gh", then
// "/opt/bin/gh". An absent PATH finds nothing.
std::optional<std::string> resolve_gh(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    std::string_view rest = *path;
    for (;;) {
        const std::size_t colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        const std::string candidate = entry.empty() ? std::string("gh") : std::string(entry) + "/gh";
        // A file the daemon may not run is passed over, as a shell's search
        // does: otherwise a stray "gh" would shadow the real one and every
        // run would fail without a word.
        if (platform::launch::is_executable(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

// Nothing is returned when the runner yields no result. A child that ran but failed still hands
// back its output with success false, and fetch_batch depends on that.
std::optional<GhRun> run_gh_with_status(const std::string& program,
                                        const std::vector<std::string>& args) {
    platform::ChildCommand command;
    command.program = program;
    command.args = args;
    platform::EnvPairs env;
    for (auto& [name, value] : platform::launch::local_environment()) {
        // Inherited values of these two are left out, so the pairs appended below are the only
        // ones the child sees and no duplicate name can win over them.
        if (name != "GH_PROMPT_DISABLED" && name != "GH_NO_UPDATE_NOTIFIER") {
            env.emplace_back(std::move(name), std::move(value));
        }
    }
    env.emplace_back("GH_PROMPT_DISABLED", "1");
    env.emplace_back("GH_NO_UPDATE_NOTIFIER", "1");
    command.env = std::move(env);
    platform::ChildRunOptions options;
    options.stderr_cap = 0;  // read and dropped
    options.time_limit = gh_time_limit;
    // The runner kills and reaps a child past the limit before it returns,
    // and then gives no output at all.
    auto ran = platform::run_child(std::move(command), options);
    if (!ran) return std::nullopt;
    return GhRun{ran->succeeded(), std::move(ran->out)};
}

std::optional<BatchRef> BatchRef::parse(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size() || !url.starts_with(scheme)) return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string host(rest.substr(0, slash));
    for (char& c : host) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (host.starts_with("www.")) host.erase(0, 4);
    rest.remove_prefix(slash + 1);
    std::vector<std::string_view> segments;
    // Stops after four segments; whatever follows the number, such as "/files", is never looked
    // at.
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t next = rest.find('/');
        segments.push_back(rest.substr(0, next));
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
    }
    if (segments.size() < 4 || segments[2] != "pull") return std::nullopt;
    const std::optional<std::int64_t> number = leading_number(segments[3]);
    if (!number || *number < 1) return std::nullopt;
    // Also turns away a host with a port, since ':' is not a plain character.
    if (!plain_name(host) || !plain_name(segments[0]) || !plain_name(segments[1])) {
        return std::nullopt;
    }
    return BatchRef{std::string(url), std::move(host), std::string(segments[0]),
                    std::string(segments[1]), *number};
}

// Puts all entries into one query, each under its own index. Entry 0 uses the variables $o0, $n0
// and $p0 and the alias p0, by which parse_batch finds its answer again, so the two must number
// alike. Names and numbers travel as variables and are never pasted into the query text.
BatchQuery batch_query(const std::vector<BatchEntry>& entries) {
    BatchQuery query;
    std::string declarations, selections;
    bool any_threads = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string n = std::to_string(i);
        const BatchEntry& entry = entries[i];
        if (i > 0) declarations += ',';
        declarations += "$o" + n + ":String!,$n" + n + ":String!,$p" + n + ":Int!";
        selections += "p" + n + ":repository(owner:$o" + n + ",name:$n" + n +
                      "){pullRequest(number:$p" + n + "){...P";
        if (entry.with_threads) selections += " ...T";
        selections += "}}";
        any_threads = any_threads || entry.with_threads;
        query.fields.emplace_back("-f", "o" + n + "=" + entry.ref.owner);
        query.fields.emplace_back("-f", "n" + n + "=" + entry.ref.repo);
        // The number goes with -F, which gh converts to an integer as Int! requires. Owner and
        // repository use -f, which keeps them strings even when they are all digits.
        query.fields.emplace_back("-F", "p" + n + "=" + std::to_string(entry.ref.number));
    }
    query.document = "query(" + declarations + "){" + selections + "}" + std::string(fragment_p);
    // GraphQL refuses a document that defines a fragment it never uses, so T is added only if some
    // entry spread it.
    if (any_threads) query.document += fragment_t;
    return query;
}

// Returns resolved first, then total. A missing total or node list gives nothing rather than zero,
// while a node without a true isResolved counts as unresolved.
std::optional<std::pair<std::int64_t, std::int64_t>> thread_counts(const json::Value& threads) {
    const std::optional<std::int64_t> total = integer(threads.find("totalCount"));
    if (!total) return std::nullopt;
    const json::Value* nodes = threads.find("nodes");
    if (!nodes || !nodes->if_array()) return std::nullopt;
    std::int64_t resolved = 0;
    for (const json::Value& node : *nodes->if_array()) {
        const json::Value* flag = node.find("isResolved");
        if (flag && flag->if_bool() && *flag->if_bool()) ++resolved;
    }
    return std::pair{resolved, *total};
}

// Reads the answer to threads_query. Output that does not parse, or a missing level on the way to
// reviewThreads, gives nothing.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_threads(std::string_view output) {
    auto value = json::parse(output);
    if (!value) return std::nullopt;
    const json::Value* threads =
        member(member(member(member(&*value, "data"), "repository"), "pullRequest"), "reviewThreads");
    return threads ? thread_counts(*threads) : std::nullopt;
}

// The result has one slot per entry, in the same order, and an empty slot marks an entry with no
// usable answer. Callers can therefore match results to entries by index.
std::vector<std::optional<proto::PullRequestStatus>> parse_batch(
    std::string_view output, const std::vector<BatchEntry>& entries, proto::DateMillis now) {
    const auto parsed = json::parse(output);
    const json::Value null_value;
    // Unparsable output is replaced by a null value, so the loop below still runs and the result
    // keeps its full length.
    const json::Value& answer = parsed ? *parsed : null_value;
    std::vector<std::optional<proto::PullRequestStatus>> results;
    results.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string alias = "p";
        alias += std::to_string(i);
        const json::Value* node = member(member(answer.find("data"), alias), "pullRequest");
        std::optional<proto::PullRequestStatus> status;
        if (node) {
            if (auto view = proto::gh_view_from_graphql(*node)) {
                status = proto::parse_view(*view, entries[i].ref.url, now);
            }
        }
        // A status exists only if node was found, so node can be dereferenced here without another
        // test.
        if (status && entries[i].with_threads) {
            const json::Value* threads = node->find("reviewThreads");
            const auto counts = threads ? thread_counts(*threads) : std::nullopt;
            if (counts) {
                status->resolved_threads = counts->first;
                status->total_threads = counts->second;
            } else {
                // Threads were asked for and not given: the answer is short.
                status.reset();
            }
        }
        results.push_back(std::move(status));
    }
    return results;
}

// The whole batch goes to the host of its first entry, so callers must group entries by host
// beforehand.
std::vector<std::optional<proto::PullRequestStatus>> fetch_batch(
    const std::vector<BatchEntry>& entries, const Gh& gh) {
    // Guards front() below, and avoids sending a query with no selections.
    if (entries.empty()) return {};
    const BatchQuery query = batch_query(entries);
    std::vector<std::string> args{"api", "graphql", "--hostname", entries.front().ref.host, "-f",
                                  "query=" + query.document};
    for (const auto& [flag, value] : query.fields) {
        args.push_back(flag);
        args.push_back(value);
    }
    // A member the service could not answer makes gh exit non-zero; the
    // others are still in the output.
    const std::optional<GhRun> ran = gh.run(gh.program, args);
    // A run that gave nothing becomes empty output, so the caller still gets one slot per entry
    // instead of a shorter list.
    const std::string output = ran ? ran->output : std::string();
    return parse_batch(output, entries, gh.clock->wall());
}

// Runs gh once for the pull request and, if threads are wanted, a second time for their counts.
// Failure of the first call gives nothing; failure of the second still returns the status, just
// without fresh counts. parse_batch is stricter and drops the status in that case.
std::optional<proto::PullRequestStatus> fetch(const std::string& url, const Gh& gh,
                                              bool with_threads) {
    // The URL came from terminal output: one that begins with "-" would be
    // taken for an option, so only web addresses are handed over.
    if (!url.starts_with("https://") && !url.starts_with("http://")) return std::nullopt;
    const auto ran = gh.run(gh.program, {"pr", "view", url, "--json", std::string(view_fields)});
    // Unlike in a batch, a failed exit here concerns the one pull request asked for, so its output
    // is not used.
    if (!ran || !ran->success) return std::nullopt;
    const proto::DateMillis now = gh.clock->wall();
    const auto value = json::parse(ran->output);
    if (!value) return std::nullopt;
    std::optional<proto::PullRequestStatus> status = proto::parse_view(*value, url, now);
    if (!status || !with_threads) return status;
    const auto coordinates = pr_coordinates(url);
    // The view has already succeeded, so an address that does not split into owner, repository and
    // number costs only the thread counts.
    if (!coordinates) return status;
    const auto& [owner, repo, number] = *coordinates;
    const auto threads = gh.run(gh.program, {"api", "graphql", "-f", std::string(threads_query),
                                             "-f", "owner=" + owner, "-f", "name=" + repo, "-F",
                                             "number=" + std::to_string(number)});
    if (threads && threads->success) {
        if (const auto counts = parse_threads(threads->output)) {
            status->resolved_threads = counts->first;
            status->total_threads = counts->second;
        }
    }
    return status;
}

// A URL whose threads were never asked for is due at once; otherwise threads_interval must have
// passed since the noted time.
bool threads_due(const ThreadTimes& times, std::string_view url, Instant now) {
    const auto it = times.find(url);
    if (it == times.end()) return true;
    return std::chrono::duration_cast<Seconds>(now - it->second) >= threads_interval;
}

// Polls one URL and sets its next interval. A change resets it to initial_interval; an unchanged
// background poll doubles it, say from 60 to 120 seconds, up to longest_interval. With any other
// interest an unchanged poll leaves it alone. A failed fetch counts as unchanged, so it slows
// background polling too.
void fetch_one(const std::string& url, PollInterest interest, const Gh& gh, MonitorTables& tables) {
    const Instant now = gh.clock->now();
    // Set before the fetch, so a failed attempt also counts as the latest poll. Indexing creates
    // the entry for a new URL.
    tables.refresh[url].last = now;
    const bool with_threads = threads_due(tables.thread_times, url, now);
    // Noted before the fetch, so a failing one does not bring the thread
    // query back before its time.
    if (with_threads) tables.thread_times[url] = now;
    bool changed = false;
    if (auto status = fetch(url, gh, with_threads)) {
        changed = store_status(tables.cache, url, std::move(*status), with_threads);
    }
    RefreshState& state = tables.refresh[url];
    if (changed) {
        state.interval = initial_interval;
    } else if (interest == PollInterest::background) {
        // The type is spelled out because std::min cannot deduce one from two different duration
        // types.
        state.interval = std::min<std::chrono::steady_clock::duration>(state.interval * 2,
                                                                       longest_interval);
    }
}

}  // namespace pemu::engine::pr_monitor
