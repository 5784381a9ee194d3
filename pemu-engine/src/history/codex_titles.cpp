// Codex thread titles. The state databases are opened read-only and asked
// through one prepared statement whose id is always bound; column names
// come only from a fixed list. The session index is read from its tail,
// and what was found in an unchanged index is remembered.

#include "pemu/engine/history/codex_titles.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "pemu/engine/history/history.hpp"
#include "pemu/engine/history/store_files.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::history {

namespace {

namespace fs = std::filesystem;

// Caps the folder entries looked at, whatever their names, so a crowded home folder cannot stall a
// lookup.
constexpr std::size_t database_entries = 256;
constexpr std::size_t databases_kept = 16;
constexpr std::uint64_t index_tail = 4 * 1024 * 1024;
// Reads 4096 bytes more than the tail, so lines appended between taking the size and reading can
// still be picked up.
constexpr std::size_t index_read = index_tail + 4096;
constexpr std::size_t index_cache_entries = 16;
// Limits how many ids are carried over from earlier searches; a single larger request is still
// searched in full.
constexpr std::size_t searched_cap = 256;

// What one database row offers for a thread. The name outranks the session index, while the title
// is used only when the index has nothing either.
struct Candidates {
    std::optional<std::string> name;
    std::optional<std::string> title;
    proto::TitleSource source = proto::TitleSource::prompt;
};

// The result of one index scan, valid while device, inode, size and modification time are
// unchanged.
struct CachedIndex {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_s = 0;
    std::int64_t modified_ns = 0;
    // Includes ids that had no title, so a miss is remembered as well as a hit.
    std::set<std::string> searched;
    std::map<std::string, std::string> titles;
};

std::mutex index_lock;
std::map<std::string, CachedIndex>& index_cache() {
    // Allocated once and never freed, so no destructor runs at exit while another thread might
    // still use the map.
    static auto* cache = new std::map<std::string, CachedIndex>();
    return *cache;
}

class Database {
  public:
    explicit Database(const std::string& path) {
        // SQLite can hand back a handle even when opening fails, so the failure path closes it
        // too. NOMUTEX is usable because the connection stays local to one ask_database call and
        // one thread.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
            SQLITE_OK) {
            sqlite3_close(db_);
            db_ = nullptr;
        }
        // Waits up to 50 ms for a lock held by another connection; after that a step fails and
        // counts as no row.
        if (db_ != nullptr) sqlite3_busy_timeout(db_, 50);
    }
    ~Database() { sqlite3_close(db_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    sqlite3* get() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

// Must be declared after its Database, as in ask_database: destruction runs in reverse, and
// sqlite3_close refuses a connection that still has unfinalized statements.
class Statement {
  public:
    Statement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return stmt_; }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

// A text column: none for NULL, an error for any other kind of value.
std::optional<std::optional<std::string>> text_column(sqlite3_stmt* stmt, int column) {
    const int type = sqlite3_column_type(stmt, column);
    if (type == SQLITE_NULL) return std::optional<std::string>();
    if (type != SQLITE_TEXT) return std::nullopt;
    // The text is fetched before its byte count, since fetching may convert the value. Using the
    // count keeps text with embedded zero bytes whole.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    const int size = sqlite3_column_bytes(stmt, column);
    return std::optional<std::string>(std::string(bytes, static_cast<std::size_t>(size)));
}

// A title that cleaning rejects becomes none, just like a missing one.
std::optional<std::string> cleaned(const std::optional<std::string>& text) {
    return text ? clean_provider_title(*text) : std::nullopt;
}

// Returns paths with the newest modification first. The caller relies on that order, because the
// first database with a usable row for an id settles it.
std::vector<fs::path> state_databases(const fs::path& codex_home) {
    auto reader = platform::files::FolderReader::open(codex_home.string());
    if (!reader) return {};
    std::vector<std::pair<std::int64_t, fs::path>> found;
    for (std::size_t seen = 0; seen < database_entries; ++seen) {
        auto entry = reader->next();
        if (!entry || !*entry) break;
        const std::string& name = (*entry)->name;
        if ((*entry)->kind != platform::files::FolderEntry::Kind::regular) continue;
        if (!name.starts_with("state_") || !name.ends_with(".sqlite")) continue;
        const fs::path path = codex_home / name;
        // Links are not followed, so a link named like a database is dropped, as is a file owned
        // by another user.
        auto facts = platform::files::facts_no_follow(path.string());
        if (!facts || !facts->regular || facts->owner != platform::files::effective_uid()) continue;
        // Seconds and nanoseconds become one sortable number: 2 s and 5 ns give 2,000,000,005.
        found.emplace_back(facts->modified_s * 1'000'000'000 + facts->modified_ns, path);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < found.size() && i < databases_kept; ++i) out.push_back(found[i].second);
    return out;
}

// Adds an entry to out for each pending id with a readable row. Ids without one are left out, so
// the caller asks the next older database for them.
void ask_database(const fs::path& path, const std::vector<std::string>& pending,
                  std::map<std::string, Candidates>& out) {
    Database db(path.string());
    if (db.get() == nullptr) return;
    std::set<std::string> columns;
    {
        // table_info yields one row per column, with the column name at position 1. A missing
        // table yields no rows, and the check for id below then ends the call.
        Statement info(db.get(), "PRAGMA table_info(threads)");
        if (info.get() == nullptr) return;
        while (sqlite3_step(info.get()) == SQLITE_ROW) {
            if (auto name = text_column(info.get(), 1); name && *name) columns.insert(**name);
        }
    }
    if (!columns.contains("id")) return;
    // An absent column is selected as the literal NULL, which keeps the three result positions
    // fixed. Without a name column the query starts SELECT NULL, title, first_user_message.
    const auto column = [&](const char* name) { return columns.contains(name) ? std::string(name) : "NULL"; };
    Statement query(db.get(), "SELECT " + column("name") + ", " + column("title") + ", " +
                                  column("first_user_message") + " FROM threads WHERE id = ?1 LIMIT 1");
    if (query.get() == nullptr) return;
    for (const std::string& id : pending) {
        // A stepped statement must be reset before it accepts a new binding, and a reset alone
        // would keep the previous id bound.
        sqlite3_reset(query.get());
        sqlite3_clear_bindings(query.get());
        if (sqlite3_bind_text(query.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT) !=
            SQLITE_OK) {
            continue;
        }
        if (sqlite3_step(query.get()) != SQLITE_ROW) continue;
        auto name = text_column(query.get(), 0);
        auto title = text_column(query.get(), 1);
        auto first = text_column(query.get(), 2);
        // A value that is neither text nor NULL discards the row, leaving the id open for an older
        // database.
        if (!name || !title || !first) continue;
        Candidates c;
        c.name = cleaned(*name);
        const auto clean_title = cleaned(*title);
        const auto clean_first = cleaned(*first);
        c.title = clean_title ? clean_title : clean_first;
        // A title equal to the first message counts as the prompt. Title "Fix build" with first
        // message "please fix it" is agent_reported; with no title, the message itself becomes the
        // title, marked prompt.
        c.source = clean_title && clean_title != clean_first ? proto::TitleSource::agent_reported
                                                             : proto::TitleSource::prompt;
        // A row without usable text is stored as well, which stops older databases from being
        // asked about this id.
        out.emplace(id, std::move(c));
    }
}

// Looks up thread names for the wanted ids, from the cached scan if it covers them, otherwise by
// scanning the tail again and replacing the cache entry.
std::map<std::string, std::string> index_titles(const fs::path& codex_home, std::vector<std::string> wanted) {
    std::map<std::string, std::string> titles;
    const fs::path path = codex_home / "session_index.jsonl";
    auto fd = open_regular_readonly(path);
    if (!fd) return titles;
    auto facts = platform::files::facts(fd->get());
    if (!facts) return titles;
    // Held through the file read, so concurrent callers wait here and can then use the fresh
    // entry.
    std::lock_guard guard(index_lock);
    auto& cache = index_cache();
    const std::string key = path.string();
    auto it = cache.find(key);
    const bool same = it != cache.end() && it->second.device == facts->device &&
                      it->second.inode == facts->inode && it->second.size == facts->size &&
                      it->second.modified_s == facts->modified_s && it->second.modified_ns == facts->modified_ns;
    // One id not searched before forces a new scan, because its absence from titles proves nothing
    // yet.
    if (same && std::all_of(wanted.begin(), wanted.end(),
                            [&](const std::string& id) { return it->second.searched.contains(id); })) {
        for (const std::string& id : wanted) {
            if (auto t = it->second.titles.find(id); t != it->second.titles.end()) titles.emplace(id, t->second);
        }
        return titles;
    }
    std::set<std::string> search(wanted.begin(), wanted.end());
    // Earlier ids join the new search so that callers with different ids do not keep displacing
    // each other's results. With 10 wanted and 250 remembered the sum is 260, over the cap, and
    // the remembered ones are dropped.
    if (same && search.size() + it->second.searched.size() <= searched_cap) {
        search.insert(it->second.searched.begin(), it->second.searched.end());
    }
    const std::uint64_t offset = facts->size > index_tail ? facts->size - index_tail : 0;
    const std::string text = platform::utf8::lossy(read_window(fd->get(), offset, index_read));
    std::map<std::string, std::string> found;
    // A tail that starts inside the file may begin mid-line, so its first non-empty piece is
    // discarded.
    bool skip_first = offset > 0;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        if (skip_first) {
            skip_first = false;
            continue;
        }
        // A plain substring test spares JSON parsing for lines that mention none of the ids. The
        // exact id comparison follows after parsing.
        if (std::none_of(search.begin(), search.end(),
                         [&](const std::string& id) { return line.find(id) != std::string_view::npos; })) {
            continue;
        }
        auto value = json::parse(line);
        if (!value) continue;
        const json::Value* id = value->find("id");
        const json::Value* name = value->find("thread_name");
        if (!id || !id->is_string() || !search.contains(id->as_string()) || !name || !name->is_string()) continue;
        // Later lines overwrite earlier ones, so the last usable name wins; a name rejected by
        // cleaning leaves the previous one standing.
        if (auto title = clean_provider_title(name->as_string())) found[id->as_string()] = *title;
    }
    if (cache.size() >= index_cache_entries) cache.clear();
    // Stores the facts taken before the read. If the file grew meanwhile, the next call sees a
    // different size and scans again.
    cache[key] = CachedIndex{facts->device, facts->inode, facts->size, facts->modified_s, facts->modified_ns,
                             search, found};
    for (const std::string& id : wanted) {
        if (auto t = found.find(id); t != found.end()) titles.emplace(id, t->second);
    }
    return titles;
}

}  // namespace

// Picks a title per id in this order: database name, session index name, then database title or
// first message. Ids with none of these are absent from the result.
std::map<std::string, ProviderTitle> profile_codex_title_details(const proto::AgentAccountProfile* profile,
                                                                 const fs::path& home,
                                                                 const std::vector<std::string>& ids) {
    std::vector<std::string> requested;
    for (const std::string& id : ids) {
        // Drops ids with disallowed characters and repeats, so each id is asked once.
        if (conversation_id_allowed(id) && std::find(requested.begin(), requested.end(), id) == requested.end()) {
            requested.push_back(id);
        }
    }
    std::map<std::string, ProviderTitle> result;
    if (requested.empty()) return result;
    const fs::path codex_home = profile ? fs::path(profile->config_home) : home / ".codex";
    std::map<std::string, Candidates> candidates;
    for (const fs::path& db : state_databases(codex_home)) {
        std::vector<std::string> pending;
        for (const std::string& id : requested) {
            if (!candidates.contains(id)) pending.push_back(id);
        }
        if (pending.empty()) break;
        ask_database(db, pending, candidates);
    }
    std::vector<std::string> unnamed;
    for (const std::string& id : requested) {
        auto it = candidates.find(id);
        // An id that has just a title is still looked up in the index, since an index name takes
        // precedence over it.
        if (it == candidates.end() || !it->second.name) unnamed.push_back(id);
    }
    const auto indexed = unnamed.empty() ? std::map<std::string, std::string>{}
                                         : index_titles(codex_home, unnamed);
    for (const std::string& id : requested) {
        auto c = candidates.find(id);
        if (c != candidates.end() && c->second.name) {
            result.emplace(id, ProviderTitle{*c->second.name, proto::TitleSource::agent_reported});
        } else if (auto t = indexed.find(id); t != indexed.end()) {
            result.emplace(id, ProviderTitle{t->second, proto::TitleSource::agent_reported});
        } else if (c != candidates.end() && c->second.title) {
            result.emplace(id, ProviderTitle{*c->second.title, c->second.source});
        }
    }
    return result;
}

}  // namespace pemu::engine::history
