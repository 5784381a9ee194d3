/*
 * Reduces the signals of a session to a list of requests, completions and failures, and keeps it
 * in a small SQLite store. open() loads the stored state, and start_incarnation() replaces it with
 * a fresh one. observe() applies one signal to state_ in a fixed order and passes the result to
 * record(), which commits the state and the signal's ids together. observe() does not look for
 * repeats, so duplicate() has to be asked first, and correlate_request() has to fill in a missing
 * request id before observe() reads it. Once persist_ is off, observe() ignores all signals.
 */
#include "pemu/engine/attention/attention_lifecycle.hpp"

#include <fcntl.h>
#include <sqlite3.h>

#include <algorithm>
#include <source_location>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <vector>

#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/fatal.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/hex.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine {

namespace {

using proto::AttentionEvent;
using proto::AttentionKind;
using proto::AttentionState;

// Small pages (for a store created now; an existing file keeps its own):
// the store holds one short state row and a few identities, and every idle
// session's connection keeps its cached pages and a page-sized scratch
// buffer, which at the default 4 KiB cost more than the screen.
constexpr std::string_view kSchema =
    "PRAGMA page_size=512; "
    "PRAGMA synchronous=FULL; "
    "CREATE TABLE IF NOT EXISTS state(id INTEGER PRIMARY KEY CHECK(id=1), body TEXT NOT NULL); "
    "CREATE TABLE IF NOT EXISTS identity(kind TEXT NOT NULL, id TEXT NOT NULL, PRIMARY KEY(kind,id)); "
    "PRAGMA user_version=1;";
constexpr const char* kReadVersion = "PRAGMA user_version";
constexpr const char* kReadState = "SELECT body FROM state WHERE id=1";
constexpr const char* kWriteState = "INSERT OR REPLACE INTO state VALUES (1, ?1)";
constexpr const char* kRecordIdentity = "INSERT OR IGNORE INTO identity VALUES (?1, ?2)";
// EXISTS yields one row, 0 or 1, in either case; duplicate() relies on this to tell "not known"
// from a failed query.
constexpr const char* kSeenIdentity = "SELECT EXISTS(SELECT 1 FROM identity WHERE kind=?1 AND id=?2)";

// Recorded at the caller's place and under its name; out of line, so that
// the fatal-error hook can leave this frame out.
[[noreturn]] __attribute__((noinline, noipa)) void fatal(
    std::string_view message, std::source_location where = std::source_location::current()) {
    platform::diagnostic(message);
    platform::fatal_error_for(where, platform::reporter_address(&fatal));
}

// The two storage messages are written exactly, without the program prefix.
void say(std::string_view message) { platform::diagnostic_as_is(message); }

// A statement that finalizes itself; text is only ever bound, never pasted.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK; }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return ok_; }
    // A failure sticks: later binds and step() fail too, so callers check only the step. The text
    // is copied (SQLITE_TRANSIENT), so a temporary may be bound and be gone before the step.
    bool bind(int index, std::string_view text) {
        if (!ok_) return false;
        if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return ok_ = false;
        ok_ = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) ==
              SQLITE_OK;
        return ok_;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    sqlite3_stmt* get() { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    bool ok_ = false;
};

bool exec(sqlite3* db, std::string_view sql) {
    const std::string text(sql);
    return sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A path as an SQLite URI: every byte outside the plain set is escaped, so
// that "?" or "#" in a folder name stays part of the path and never becomes a
// query option.
std::string file_uri(const std::string& path) {
    std::string uri = path.starts_with('/') ? "file://" : "file:";
    for (const char ch : path) {
        const auto b = static_cast<unsigned char>(ch);
        const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                           b == '/' || b == '.' || b == '-' || b == '_' || b == '~';
        if (plain) {
            uri.push_back(ch);
        } else {
            uri.push_back('%');
            uri.push_back(platform::hex_digit(b >> 4, true));
            uri.push_back(platform::hex_digit(b, true));
        }
    }
    return uri;
}

// The present ids of a signal in their checking order.
std::vector<std::pair<std::string_view, std::string_view>> identity_pairs(const SignalIdentity& identity) {
    // The views point into the identity, which must outlive them. A tool adds only its id, not its
    // name.
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    if (identity.request) pairs.emplace_back("request", *identity.request);
    if (identity.completion) pairs.emplace_back("completion", *identity.completion);
    if (identity.tool) pairs.emplace_back("tool", identity.tool->id);
    if (identity.resolution) pairs.emplace_back("resolution", *identity.resolution);
    return pairs;
}

bool is_open_request(const AttentionEvent& e) { return e.kind == AttentionKind::request && !e.resolved; }

bool any_open_request(const AttentionState& s) { return std::ranges::any_of(s.events, is_open_request); }

// A request is bound once a native id maps to its sequence. Bound ones can wait for their own
// resolution, while unbound ones are closed by looser signs such as a dismissal.
bool bound(const AttentionState& s, std::uint64_t sequence) {
    return std::ranges::any_of(s.native_requests, [&](const auto& kv) { return kv.second == sequence; });
}

void resolve_requests(AttentionState& s) {
    for (auto& e : s.events)
        if (e.kind == AttentionKind::request) e.resolved = true;
}

void resolve_unbound_requests(AttentionState& s) {
    for (auto& e : s.events)
        if (is_open_request(e) && !bound(s, e.sequence)) e.resolved = true;
}

bool exited_cleanly(const proto::ExitInfo& exit) { return exit.code == 0 && !exit.signal; }

}  // namespace

AttentionLifecycle::AttentionLifecycle() : state_(AttentionState::fresh()) {}

AttentionLifecycle::~AttentionLifecycle() { close_storage(); }

AttentionLifecycle::AttentionLifecycle(AttentionLifecycle&& other) noexcept
    : state_(std::move(other.state_)),
      db_(std::exchange(other.db_, nullptr)),
      persist_(other.persist_),
      submitted_(other.submitted_),
      persistence_warned_(other.persistence_warned_),
      seen_(std::move(other.seen_)) {}

AttentionLifecycle& AttentionLifecycle::operator=(AttentionLifecycle&& other) noexcept {
    if (this != &other) {
        close_storage();
        state_ = std::move(other.state_);
        db_ = std::exchange(other.db_, nullptr);
        persist_ = other.persist_;
        submitted_ = other.submitted_;
        persistence_warned_ = other.persistence_warned_;
        seen_ = std::move(other.seen_);
    }
    return *this;
}

void AttentionLifecycle::close_storage() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
}

// Does not fail outwards: if a step of the load fails, the caller gets a fresh state with persist_
// off, and a message is written.
AttentionLifecycle AttentionLifecycle::open(const std::string& path) {
    AttentionLifecycle life;
    const auto load = [&]() -> bool {
        // Owner-only before SQLite ever sees it: SQLite would create it
        // with the umask's mode.
        {
            auto fd = platform::open_file(path, O_WRONLY | O_CREAT, 0600);
            if (!fd) return false;
        }
        const std::string uri = file_uri(path);
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(uri.c_str(), &life.db_, flags, nullptr) != SQLITE_OK) return false;
        sqlite3_busy_timeout(life.db_, 1000);
        // Every session keeps its own connection open for as long as it
        // lives, and the store is a few pages seen by a handful of small
        // statements: the connection's lookaside slab and the page cache's
        // first bulk of twenty pages (set before any page is read) would
        // cost each idle session more than its screen.
        (void)sqlite3_db_config(life.db_, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
        if (!exec(life.db_, "PRAGMA cache_size=2")) return false;

        {
            // Must come before kSchema, which stamps version 1 on whatever it opens. A new file
            // reads as 0 and passes.
            Statement version(life.db_, kReadVersion);
            if (version.step() != SQLITE_ROW) return false;
            if (sqlite3_column_int64(version.get(), 0) >= 2) return false;  // unsupported attention database
        }
        if (!exec(life.db_, kSchema)) return false;

        Statement read(life.db_, kReadState);
        const int rc = read.step();
        // No row yet is a new store, not an error; the fresh state stays.
        if (rc == SQLITE_DONE) return true;
        if (rc != SQLITE_ROW) return false;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(read.get(), 0));
        const int size = sqlite3_column_bytes(read.get(), 0);
        if (text == nullptr || size < 0) return false;
        auto stored = proto::read_stored_attention_state(std::string_view(text, static_cast<std::size_t>(size)));
        if (!stored) return false;
        life.state_ = std::move(*stored);
        return true;
    };
    if (!load()) {
        // sqlite3_open_v2 can leave a handle even when it fails, so it is closed here in every
        // failing case.
        life.close_storage();
        life.persist_ = false;
        say(attention_message::storage_unavailable);
    }
    return life;
}

// Only the state starts over. The identity rows stay, so reports of an earlier run are still known
// to duplicate().
void AttentionLifecycle::start_incarnation() {
    state_ = AttentionState::fresh();
    if (db_ == nullptr || !persist_) return;
    Statement write(db_, kWriteState);
    write.bind(1, record::write_text(state_));
    if (write.step() != SQLITE_DONE) persist_ = false;
}

void AttentionLifecycle::persistence_failed() {
    persist_ = false;
    if (!persistence_warned_) {
        persistence_warned_ = true;
        say(attention_message::persistence_unavailable);
    }
}

bool AttentionLifecycle::duplicate(const SignalIdentity& identity) {
    for (const auto& [kind, id] : identity_pairs(identity)) {
        if (db_ != nullptr && persist_) {
            Statement seen(db_, kSeenIdentity);
            seen.bind(1, kind);
            seen.bind(2, id);
            if (seen.step() == SQLITE_ROW) {
                if (sqlite3_column_int64(seen.get(), 0) != 0) return true;
                continue;
            }
            // A storage hiccup must not swallow a real report: fall back to
            // what this process saw itself.
            persistence_failed();
        }
        if (seen_.contains({std::string(kind), std::string(id)})) return true;
    }
    return false;
}

// Gives a request without an id that of the only active tool with the same name, so that the
// tool's resolution later closes it. With t1 "edit" and t2 "shell", a request for "shell" gets t2;
// a second active "shell" leaves it without an id.
void AttentionLifecycle::correlate_request(SignalIdentity& identity,
                                           const std::optional<std::string>& tool_name) const {
    if (identity.request || !tool_name) return;
    const std::string* match = nullptr;
    for (const auto& [id, name] : state_.active_tools) {
        if (name != *tool_name) continue;
        if (match != nullptr) return;  // ambiguous
        match = &id;
    }
    if (match != nullptr) identity.request = *match;
}

std::uint64_t AttentionLifecycle::append(AttentionKind kind, const std::optional<proto::NeedsInputDetail>& detail,
                                         proto::DateMillis now) {
    // native_requests refers to events by sequence, so a number must not come round again.
    if (state_.sequence == std::numeric_limits<std::uint64_t>::max()) fatal("attention sequence overflow");
    state_.sequence += 1;
    state_.events.push_back(AttentionEvent{state_.sequence, state_.turn, kind, now, false, true, detail});
    auto& events = state_.events;
    // The oldest event that is not an open request goes first: one over the limit, with an open
    // request, a completion and a failure in that order, the completion goes. Erasing and
    // appending both invalidate iterators a caller holds into events.
    while (events.size() > kMaxEvents) {
        auto removable = std::ranges::find_if(events, [](const AttentionEvent& e) { return !is_open_request(e); });
        if (removable == events.end()) break;  // only open requests: none is ever dropped
        events.erase(removable);
    }
    return state_.sequence;
}

bool AttentionLifecycle::record(const SignalIdentity& identity) {
    const auto pairs = identity_pairs(identity);
    // Without a store the ids live in seen_, where duplicate() looks.
    if (db_ == nullptr) {
        for (const auto& [kind, id] : pairs) seen_.emplace(std::string(kind), std::string(id));
        return true;
    }
    // One transaction, so an id is not stored without the state it led to; otherwise a report
    // whose effect was lost would later count as a repeat.
    if (!exec(db_, "BEGIN DEFERRED")) return false;
    const auto write = [&]() -> bool {
        for (const auto& [kind, id] : pairs) {
            Statement insert(db_, kRecordIdentity);
            insert.bind(1, kind);
            insert.bind(2, id);
            if (insert.step() != SQLITE_DONE) return false;
        }
        Statement state(db_, kWriteState);
        state.bind(1, record::write_text(state_));
        if (state.step() != SQLITE_DONE) return false;
        return exec(db_, "COMMIT");
    };
    if (write()) return true;
    // Some errors make SQLite roll back by itself; autocommit is then on again and a ROLLBACK
    // would fail.
    if (sqlite3_get_autocommit(db_) == 0) exec(db_, "ROLLBACK");
    return false;
}

// Returns whether the signal was taken in, even if storing it failed afterwards. The steps below
// depend on their order: old requests are closed before a new turn or request is opened, and the
// turn's end comes after both.
bool AttentionLifecycle::observe(const ObserveFlags& flags, const SignalIdentity& identity,
                                 const ReducerOutcome& outcome, proto::DateMillis now) {
    using Case = proto::SessionStatus::Case;
    if (!persist_ || flags.from_subagent) return false;
    // Noted before the early returns, since a submit alone records nothing; it takes effect with a
    // later sign of work.
    if (flags.submit) submitted_ = true;

    const bool has_detail = outcome.detail.has_value();
    const bool status_changed = outcome.status.has_value();
    const bool sets_working = status_changed && outcome.status->which == Case::working;
    const bool open_blocking = std::ranges::any_of(
        state_.events, [](const AttentionEvent& e) { return is_open_request(e) && e.blocking; });
    // A repeat of a question already on show, or nothing worth recording.
    if (has_detail && !identity.request && !flags.prompt_submitted && !flags.tool_activity &&
        !flags.queued_question && open_blocking && !identity.tool && !identity.resolution && !status_changed)
        return false;
    if (!has_detail && !status_changed && !outcome.turn_completed && !outcome.turn_closed && !flags.turn_ended &&
        !outcome.blocker_dismissed && !identity.completion && !identity.tool && !identity.resolution)
        return false;

    const AttentionState before = state_;
    auto& s = state_;

    if (outcome.blocker_dismissed) {
        // A dismissal names no request, so it closes only those without a native id.
        resolve_unbound_requests(s);
        submitted_ = false;
    }
    if (flags.prompt_submitted) {
        resolve_requests(s);
        s.active_tools.clear();
        submitted_ = false;
    }
    if (outcome.turn_closed) {
        resolve_requests(s);
        s.active_tools.clear();
        s.working = false;
        submitted_ = false;
    } else if (submitted_ && (flags.tool_activity || sets_working)) {
        // Work after a submit is taken as the answer to requests without an id; the submit alone
        // is not enough.
        resolve_unbound_requests(s);
        submitted_ = false;
    }

    if (flags.prompt_submitted || (!s.working && sets_working && !any_open_request(s))) {
        // A new turn starts with a prompt or when idle turns to working. If a request is still
        // open, working only continues the present turn.
        s.turn += 1;
        s.working = true;
        // Otherwise an id arriving after this turn was already closed without one would be taken
        // for another turn below.
        s.last_native_completion.reset();
        for (auto& e : s.events)
            if (e.kind != AttentionKind::request) e.resolved = true;
    }

    if (identity.tool && s.active_tools.size() < kMaxActiveTools)
        s.active_tools.emplace(identity.tool->id, identity.tool->name);

    // The id is tried as a request and as a tool, because correlate_request() can make a tool's id
    // the request's.
    if (identity.resolution) {
        if (const auto it = s.native_requests.find(*identity.resolution); it != s.native_requests.end()) {
            for (auto& e : s.events)
                if (e.kind == AttentionKind::request && e.sequence == it->second) e.resolved = true;
        }
        s.active_tools.erase(*identity.resolution);
    }

    if (has_detail) {
        const auto open = static_cast<std::size_t>(std::ranges::count_if(s.events, is_open_request));
        // At the limit the new question is dropped; open requests are not pushed out for it.
        if (open < kMaxOpenRequests) {
            if (identity.request) {
                // An open request without an id is taken to be the same question and gets this
                // one. With sequence 7 open and unbound, id r1 maps to 7 and nothing is appended;
                // a following r2 finds none unbound and gets a new event, 8.
                auto unbound = std::ranges::find_if(
                    s.events, [&](const AttentionEvent& e) { return is_open_request(e) && !bound(s, e.sequence); });
                const std::uint64_t sequence =
                    unbound != s.events.end() ? unbound->sequence : append(AttentionKind::request, outcome.detail, now);
                s.native_requests[*identity.request] = sequence;
            } else if (!any_open_request(s)) {
                // Without an id two questions can't be told apart, so one open request is enough.
                append(AttentionKind::request, outcome.detail, now);
            }
        }
    }

    if (flags.queued_question) {
        // The agent goes on while the question waits, so unbound requests are marked as not
        // blocking. A later detail without this flag makes all open ones blocking again.
        s.working = true;
        if (!any_open_request(s)) {
            proto::NeedsInputDetail queued;
            queued.kind = proto::NeedsInputKind::question;
            queued.source = proto::NeedsInputSource::screen_scrape;
            queued.risk_hint = proto::RiskHint::neutral;
            queued.summary = "Question queued; agent is still working";
            queued.occurred_at = now;
            queued.secret = false;
            append(AttentionKind::request, queued, now);
        }
        for (auto& e : s.events)
            if (is_open_request(e) && !bound(s, e.sequence)) e.blocking = false;
    } else if (has_detail) {
        for (auto& e : s.events)
            if (is_open_request(e)) e.blocking = true;
    }

    if (flags.turn_ended || outcome.turn_completed) {
        // A completion alone does not close an open request unless a submit came before it;
        // turn_ended does.
        const bool skip = !flags.turn_ended && !submitted_ && any_open_request(s);
        if (!skip) {
            resolve_requests(s);
            // A completion id while idle, after an earlier one, means a turn whose start was not
            // seen. Turn 3 ended with c1; when c2 comes, the turn becomes 4, so the check for an
            // existing completion finds none and one is appended.
            if (identity.completion && s.last_native_completion && !s.working) {
                s.turn += 1;
                for (auto& e : s.events)
                    if (e.kind == AttentionKind::completion) e.resolved = true;
            }
            const AttentionKind kind = outcome.turn_failed ? AttentionKind::failure : AttentionKind::completion;
            const bool already = std::ranges::any_of(
                s.events, [&](const AttentionEvent& e) { return e.kind == kind && e.turn == s.turn; });
            if (s.working || !already) append(kind, outcome.detail, now);
            s.working = false;
            s.active_tools.clear();
        }
    }

    if (identity.completion) {
        s.native_completions.insert(*identity.completion);
        s.last_native_completion = *identity.completion;
    }

    if (status_changed && outcome.status->which == Case::exited) {
        resolve_requests(s);
        s.working = false;
        s.active_tools.clear();
        // Code 0 without a signal leaves no event; any other exit counts as a failure.
        if (!exited_cleanly(outcome.status->exit)) append(AttentionKind::failure, outcome.detail, now);
    }

    // Ids are stored even if the state is the same, so that duplicate() knows them next time.
    // observed_at is set only after this comparison, or a new time alone would count as a change.
    if (s == before && !identity.carries_ids()) return false;

    s.observed_at = now;
    // Mappings to events that are resolved or were trimmed go, so the map holds only open
    // requests.
    std::erase_if(s.native_requests, [&](const auto& kv) {
        return std::ranges::none_of(
            s.events, [&](const AttentionEvent& e) { return e.sequence == kv.second && is_open_request(e); });
    });
    s.native_completions.clear();

    if (!record(identity)) persistence_failed();
    return true;
}

}  // namespace pemu::engine
