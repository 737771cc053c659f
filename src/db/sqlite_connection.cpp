#include "db/sqlite_connection.hpp"

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "db/db.hpp"
#include "util/encoding.hpp"

namespace velmora::db {
namespace {

// A statement that finds the file locked by another connection waits for
// its busy time-out (SqliteOptions), trying again after each of these
// pauses in turn, and then every 100 ms, as SQLite's own busy time-out does.
constexpr std::array<int, 12> kLockRetryMs{1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
// Prepared statements kept per connection; the system has far fewer
// distinct statements, so in practice every statement is prepared once.
constexpr std::size_t kStatementCacheSize = 128;

DbError url_error(const std::string& what) { return DbError::driver("invalid SQLite URL: " + what); }

Violation violation_of(int extended_code) {
    switch (extended_code) {
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY: return Violation::Unique;
    case SQLITE_CONSTRAINT_FOREIGNKEY: return Violation::ForeignKey;
    case SQLITE_CONSTRAINT_NOTNULL: return Violation::NotNull;
    case SQLITE_CONSTRAINT_CHECK: return Violation::Check;
    default: return Violation::None;
    }
}

DbError engine_error(sqlite3* db) {
    int code = sqlite3_extended_errcode(db);
    std::string text = "error returned from database: (code: " + std::to_string(code) + ") " + sqlite3_errmsg(db);
    return DbError::database(std::move(text), std::to_string(code), violation_of(code));
}

// A failure to open a file names it as the start's "database ready" line
// names the file it opened: by its absolute path, so that a relative URL
// shows which file it meant from the server's working directory. The
// engine's own text stays below it as the cause.
DbError naming_file(const SqliteOptions& options, DbError e) {
    if (options.memory) return e;
    std::error_code ec;
    auto path = std::filesystem::absolute(options.path, ec);
    if (!ec) {
        auto resolved = std::filesystem::weakly_canonical(path, ec);
        if (!ec) path = std::move(resolved);
    }
    std::vector<std::string> causes{e.message()};
    causes.insert(causes.end(), e.causes().begin(), e.causes().end());
    return DbError::driver("database file " + (path.empty() ? options.path : path.string()), std::move(causes));
}

std::string_view storage_class_name(int type) {
    switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
    }
}

Cell read_cell(sqlite3_stmt* stmt, int i) {
    Cell c;
    int type = sqlite3_column_type(stmt, i);
    c.sql_type = storage_class_name(type);
    switch (type) {
    case SQLITE_INTEGER:
        c.type = Cell::Type::Integer;
        c.integer = sqlite3_column_int64(stmt, i);
        break;
    case SQLITE_FLOAT:
        c.type = Cell::Type::Real;
        c.real = sqlite3_column_double(stmt, i);
        break;
    case SQLITE_TEXT: {
        c.type = Cell::Type::Text;
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        c.text.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        break;
    }
    case SQLITE_BLOB: {
        c.type = Cell::Type::Blob;
        auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        c.text.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
        break;
    }
    default: c.type = Cell::Type::Null; break;
    }
    return c;
}

class SqliteConnection final : public Connection {
public:
    SqliteConnection(sqlite3* db, std::shared_ptr<std::atomic<std::uint64_t>> commits,
                     std::chrono::milliseconds busy_timeout)
        : db_(db), commits_(std::move(commits)), busy_timeout_(busy_timeout) {
        sqlite3_commit_hook(db_, note_commit, this);
    }
    ~SqliteConnection() override {
        for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
        sqlite3_close_v2(db_);
    }

    Dialect dialect() const noexcept override { return Dialect::Sqlite; }

    std::expected<ResultSet, DbError> do_run(std::string_view sql, const Params& params,
                                             std::size_t max_rows) override {
        auto r = run_statement(sql, params, max_rows);
        count_commit();
        return r;
    }

    std::expected<void, DbError> do_execute_batch(std::string_view script) override {
        auto r = run_batch(script);
        count_commit();
        return r;
    }

    std::expected<std::string, DbError> do_data_version() override {
        auto r = run_statement("PRAGMA data_version", {}, 1);
        if (!r) return std::unexpected(std::move(r.error()));
        if (r->rows.empty()) return std::unexpected(DbError::driver("PRAGMA data_version returned no row"));
        auto seen = r->rows.front().i64(std::size_t{0});
        if (!seen) return std::unexpected(std::move(seen.error()));
        // The pragma's value is this connection's own: it moves when another
        // connection has committed since this one last looked. The first
        // look counts as a change, since nothing is known of before.
        if (!last_version_ || *last_version_ != *seen) {
            last_version_ = *seen;
            commits_->fetch_add(1, std::memory_order_acq_rel);
        }
        return std::to_string(commits_->load(std::memory_order_acquire));
    }

    bool do_ping(clock::time_point) override { return true; }

    // SQLite's busy handler: waits for a lock that another connection
    // holds, up to the busy time-out, and no longer once the connection is
    // cut short (sqlite3_interrupt does not end this wait).
    static int wait_for_lock(void* self, int retries) {
        auto& c = *static_cast<SqliteConnection*>(self);
        const auto now = clock::now();
        if (retries == 0) c.lock_wait_began_ = now;
        const auto left = c.lock_wait_began_ + c.busy_timeout_ - now;
        if (c.was_cut_short() || left <= clock::duration::zero()) return 0;
        const auto pause = std::chrono::milliseconds(
            kLockRetryMs[std::min(static_cast<std::size_t>(retries), kLockRetryMs.size() - 1)]);
        std::this_thread::sleep_for(std::min<clock::duration>(pause, left));
        return 1;
    }

    DbLocation location() override {
        // An in-memory or temporary database has no file: SQLite names it "".
        const char* file = sqlite3_db_filename(db_, "main");
        return DbLocation{.file = file && *file ? file : ":memory:"};
    }

    bool do_reusable() override {
        // A transaction left open (a caller that neither committed nor rolled
        // back) is rolled back here rather than leaking into the next caller.
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return sqlite3_get_autocommit(db_) != 0;
    }

private:
    // The engine runs in the process: the interrupt and the end of a lock
    // wait (wait_for_lock) take effect with nobody else to answer them, and
    // a statement broken off leaves nothing of itself (its transaction is
    // rolled back as the connection closes), whether the answer is awaited
    // or not.
    bool interrupt(bool) noexcept override {
        sqlite3_interrupt(db_);
        return false;
    }

    struct CacheEntry {
        sqlite3_stmt* stmt;
        std::list<std::string>::iterator lru;
    };

    // SQLite calls this while a transaction that wrote commits, before the
    // commit is done: it is counted once the statement has returned.
    static int note_commit(void* self) {
        static_cast<SqliteConnection*>(self)->committed_ = true;
        return 0; // go on with the commit
    }
    // After each statement or batch: a commit it made is now visible to
    // every reader, so readers that looked before must find the data changed.
    void count_commit() {
        if (!committed_ || !sqlite3_get_autocommit(db_)) return;
        committed_ = false;
        commits_->fetch_add(1, std::memory_order_acq_rel);
    }

    [[nodiscard]] std::expected<ResultSet, DbError> run_statement(std::string_view sql, const Params& params,
                                                                  std::size_t max_rows) {
        auto prepared = prepare(sql);
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        sqlite3_stmt* stmt = *prepared;
        // Leave the cached statement clean whatever happens below.
        struct Reset {
            sqlite3_stmt* s;
            ~Reset() {
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
            }
        } reset{stmt};

        int expected_params = sqlite3_bind_parameter_count(stmt);
        if (expected_params != static_cast<int>(params.size()))
            return std::unexpected(DbError::driver("statement expects " + std::to_string(expected_params) +
                                                   " parameters but " + std::to_string(params.size()) + " were bound"));
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (int rc = bind(stmt, static_cast<int>(i + 1), params[i]); rc != SQLITE_OK)
                return std::unexpected(engine_error(db_));
        }

        ResultSet result;
        int ncols = sqlite3_column_count(stmt);
        std::shared_ptr<const std::vector<std::string>> columns;
        for (;;) {
            int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) break;
            if (rc != SQLITE_ROW) return std::unexpected(engine_error(db_));
            if (!columns) {
                auto names = std::make_shared<std::vector<std::string>>();
                for (int i = 0; i < ncols; ++i) {
                    const char* n = sqlite3_column_name(stmt, i);
                    names->emplace_back(n ? n : "");
                }
                columns = std::move(names);
            }
            std::vector<Cell> cells;
            cells.reserve(static_cast<std::size_t>(ncols));
            for (int i = 0; i < ncols; ++i) cells.push_back(read_cell(stmt, i));
            result.rows.emplace_back(Dialect::Sqlite, columns, std::move(cells));
            if (max_rows != 0 && result.rows.size() >= max_rows) break;
        }
        if (!sqlite3_stmt_readonly(stmt)) result.rows_affected = static_cast<std::uint64_t>(sqlite3_changes64(db_));
        return result;
    }

    [[nodiscard]] std::expected<void, DbError> run_batch(std::string_view script) {
        std::string text(script);
        char* err = nullptr;
        int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            auto e = engine_error(db_);
            sqlite3_free(err);
            return std::unexpected(std::move(e));
        }
        return {};
    }

    [[nodiscard]] std::expected<sqlite3_stmt*, DbError> prepare(std::string_view sql) {
        if (auto it = cache_.find(sql); it != cache_.end()) {
            lru_.splice(lru_.begin(), lru_, it->second.lru);
            return it->second.stmt;
        }
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        int rc =
            sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
        if (rc != SQLITE_OK) return std::unexpected(engine_error(db_));
        if (!stmt) return std::unexpected(DbError::driver("statement text holds no statement"));
        if (cache_.size() >= kStatementCacheSize) {
            auto victim = cache_.find(lru_.back());
            sqlite3_finalize(victim->second.stmt);
            cache_.erase(victim);
            lru_.pop_back();
        }
        std::string key(sql);
        lru_.push_front(key);
        cache_.emplace(std::move(key), CacheEntry{stmt, lru_.begin()});
        return stmt;
    }

    static int bind(sqlite3_stmt* stmt, int index, const Param& p) {
        struct Binder {
            sqlite3_stmt* s;
            int i;
            int operator()(const Param::Null&) const { return sqlite3_bind_null(s, i); }
            int operator()(const std::string& t) const {
                return sqlite3_bind_text64(s, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            }
            int operator()(std::int64_t v) const { return sqlite3_bind_int64(s, i, v); }
            int operator()(double v) const { return sqlite3_bind_double(s, i, v); }
            int operator()(bool v) const { return sqlite3_bind_int64(s, i, v ? 1 : 0); }
            int operator()(const Param::Json& j) const {
                return sqlite3_bind_text64(s, i, j.text.data(), j.text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            }
            int operator()(const Param::Blob& b) const {
                return sqlite3_bind_blob64(s, i, b.bytes.data(), b.bytes.size(), SQLITE_TRANSIENT);
            }
        };
        return std::visit(Binder{stmt, index}, p.value());
    }

    // Looked up by the statement text as given, without copying it.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    sqlite3* db_;
    std::shared_ptr<std::atomic<std::uint64_t>> commits_;
    std::optional<std::int64_t> last_version_; // PRAGMA data_version when last looked
    bool committed_ = false;                   // a commit not yet counted
    clock::time_point lock_wait_began_;        // the wait_for_lock() under way
    std::chrono::milliseconds busy_timeout_;
    std::unordered_map<std::string, CacheEntry, TextHash, std::equal_to<>> cache_;
    std::list<std::string> lru_;
};

// SQLite counts every allocation it makes in process-wide statistics behind
// one global mutex, which all connections then contend for on each row. The
// system never reads those figures, so the counting is switched off once,
// before the library initialises itself on the first open.
void configure_library() {
    static std::once_flag once;
    std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

std::string percent_encode_path(std::string_view path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x21 || c >= 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace

std::expected<SqliteOptions, DbError> parse_sqlite_url(std::string_view url) {
    std::string_view rest = url;
    if (rest.starts_with("sqlite://")) rest.remove_prefix(9);
    else if (rest.starts_with("sqlite:")) rest.remove_prefix(7);
    SqliteOptions options;
    auto q = rest.find('?');
    options.path = std::string(rest.substr(0, q));
    // An empty name would give every pooled connection its own private
    // temporary database.
    if (options.path.empty()) return std::unexpected(url_error("the database path is empty"));
    options.memory = options.path == ":memory:";
    if (q == std::string_view::npos) return options;

    for (auto [key_text, value_text] : util::split_query(rest.substr(q + 1))) {
        std::string key(key_text);
        std::string value(value_text);
        auto bad_value = [&] { return std::unexpected(url_error("invalid value `" + value + "` for `" + key + "`")); };
        if (key == "mode") {
            if (value == "ro") options.read_only = true;
            else if (value == "memory") options.memory = true;
            else if (value != "rw" && value != "rwc") return bad_value();
        } else if (key == "cache") {
            if (value == "shared") options.shared_cache = true;
            else if (value == "private") options.shared_cache = false;
            else return bad_value();
        } else if (key == "immutable") {
            if (value == "true" || value == "1") options.immutable = true;
            else if (value == "false" || value == "0") options.immutable = false;
            else return bad_value();
        } else if (key == "vfs") {
            if (value.empty()) return bad_value();
            options.vfs = value;
        } else {
            return std::unexpected(url_error("unknown query parameter `" + key + "`"));
        }
    }
    return options;
}

std::expected<std::unique_ptr<Connection>, DbError> open_sqlite(const SqliteOptions& options,
                                                                std::shared_ptr<std::atomic<std::uint64_t>> commits) {
    configure_library();
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    flags |= options.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (options.memory && options.path != ":memory:") flags |= SQLITE_OPEN_MEMORY;
    if (options.shared_cache) flags |= *options.shared_cache ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE;

    std::string filename = options.path;
    if (options.immutable && !options.memory) {
        flags |= SQLITE_OPEN_URI;
        filename = "file:" + percent_encode_path(options.path) + "?immutable=1";
    }

    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(filename.c_str(), &raw, flags, options.vfs.empty() ? nullptr : options.vfs.c_str());
    if (rc != SQLITE_OK) {
        DbError e = raw ? engine_error(raw)
                        : DbError::driver("error returned from database: (code: " + std::to_string(rc) + ") " +
                                          sqlite3_errstr(rc));
        sqlite3_close_v2(raw);
        return std::unexpected(naming_file(options, std::move(e)));
    }
    auto conn = std::make_unique<SqliteConnection>(raw, std::move(commits), options.busy_timeout);
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_handler(raw, &SqliteConnection::wait_for_lock, conn.get());
    if (auto r = conn->execute_batch("PRAGMA foreign_keys = ON;"); !r)
        return std::unexpected(naming_file(options, std::move(r.error())));
    // Write-ahead logging lets the pool's readers go on while one connection
    // writes; with the default rollback journal every write would block all
    // readers and readers would starve writers into "database is locked".
    // It only applies to files we may write; failing to switch (e.g. a file
    // system without shared memory) leaves the file's own journal mode.
    if (!options.memory && !options.read_only && !options.immutable)
        (void)conn->execute_batch("PRAGMA journal_mode = WAL;");
    // Opening is lazy: touch the file now so a missing directory or an
    // unreadable file fails the connect, not the first query.
    if (auto r = conn->execute_batch("SELECT 1 FROM sqlite_schema LIMIT 1;"); !r)
        return std::unexpected(naming_file(options, std::move(r.error())));
    return std::unique_ptr<Connection>(std::move(conn));
}

} // namespace velmora::db
