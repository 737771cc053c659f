#include "db/db.hpp"

#include <atomic>
#include <memory>

#include "db/cancel_sender.hpp"
#include "db/pool.hpp"
#include "log/log.hpp"
#include "db/postgres_connection.hpp"
#include "db/sqlite_connection.hpp"
#include "db/workers.hpp"

namespace velmora::db {
namespace {

// Length of the Unicode white-space character (White_Space property) that
// starts at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (c == 0xc2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xa0)) return 2;
    if (i + 2 >= s.size()) return 0;
    unsigned c1 = b(i + 1), c2 = b(i + 2);
    if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;                  // U+1680
    if (c == 0xe2 && c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf))
        return 3; // U+2000-200A, 2028, 2029, 202F
    if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;                  // U+205F
    if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;                  // U+3000
    return 0;
}

// Length of the white-space character that ends at s[end-1], or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len)
        if (space_at(s, end - len) == len) return len;
    return 0;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end) {
        auto n = space_at(s, begin);
        if (n == 0) break;
        begin += n;
    }
    while (end > begin) {
        auto n = space_before(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

constexpr std::string_view kQueryTarget = "velmora::db::query";
constexpr auto kSlowStatement = std::chrono::seconds(1);

// Run one statement on a connection, with the statement log: every statement
// at DEBUG, a slow one at WARN. Parameter values are never logged.
[[nodiscard]] std::expected<ResultSet, DbError> run_logged(Connection& conn, std::string_view text,
                                                           const Params& params, std::size_t max_rows) {
    auto start = std::chrono::steady_clock::now();
    auto r = conn.run(text, params, max_rows);
    auto elapsed = std::chrono::steady_clock::now() - start;
    auto ms = static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    if (elapsed > kSlowStatement) {
        log::warn(kQueryTarget, "slow statement: execution time exceeded alert threshold",
                  {{"statement", text}, {"elapsed_ms", ms}});
    } else if (log::enabled(log::Level::Debug, kQueryTarget)) {
        log::debug(kQueryTarget, "statement executed",
                   {{"statement", text},
                    {"rows", static_cast<unsigned long long>(r ? r->rows.size() : 0)},
                    {"elapsed_ms", ms}});
    }
    return r;
}

// On a worker thread: the connection the running job's statements use,
// empty until its first statement; the worker gives it back after the job.
thread_local PooledConnection t_lent;

PoolOptions pool_options(const DbOptions& o) {
    PoolOptions p;
    p.acquire_timeout = o.acquire_timeout;
    p.idle_timeout = o.idle_timeout;
    p.max_lifetime = o.max_lifetime;
    p.start_thread = o.start_thread;
    return p;
}

} // namespace

bool is_sqlite_url(std::string_view url) noexcept { return url.starts_with("sqlite:"); }

bool is_postgres_url(std::string_view url) noexcept {
    return url.starts_with("postgres://") || url.starts_with("postgresql://");
}

std::expected<Db, DbError> connect(std::string_view raw_url, const DbOptions& options) {
    std::string_view url = trim(raw_url);
    if (url.empty()) return std::unexpected(DbError::missing_url());

    Dialect dialect = Dialect::Sqlite;
    std::expected<std::shared_ptr<Pool>, DbError> pool;
    if (is_sqlite_url(url)) {
        auto parsed = parse_sqlite_url(url);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        PoolOptions p = pool_options(options);
        // Each connection to an in-memory database sees a database of its
        // own, and the data lives only while the connection does: one
        // connection, kept for the life of the pool.
        if (url.find(":memory:") != std::string_view::npos || parsed->memory) {
            p.max_connections = 1;
            p.keep_connections = true;
        }
        // The commits of all the pool's connections, counted where each
        // connection's readers can see them.
        auto commits = std::make_shared<std::atomic<std::uint64_t>>(0);
        pool = Pool::open(p, [opts = *parsed, commits](auto, const WaitUntil&) { return open_sqlite(opts, commits); });
    } else if (is_postgres_url(url)) {
        std::string text(url);
        if (auto ok = check_postgres_url(text); !ok) return std::unexpected(std::move(ok.error()));
        dialect = Dialect::Postgres;
        PoolOptions p = pool_options(options);
        // A cut breaks off at most every connection at once, each with one
        // cancel request on its way at a time. The threads that send them
        // are there before the stop: the first now, one more as each
        // connection opens, and the stop's look takes one until the cut.
        auto sender = std::make_shared<CancelSender>(p.max_connections, options.start_thread);
        if (auto refused = sender->reserve(1))
            return std::unexpected(DbError::driver("cannot start a thread to send cancel requests: " + *refused));
        p.opened = [sender](std::size_t open) {
            if (auto refused = sender->reserve(open))
                log::warn("velmora::db::cancel",
                          "cannot start another thread to send cancel requests; they share those there are",
                          {{"error", *refused}});
        };
        p.start_look = [text, sender](std::shared_ptr<Look> look) {
            return start_postgres_look(text, sender, std::move(look));
        };
        pool = Pool::open(p, [text, sender](auto deadline, const WaitUntil& until) {
            return open_postgres(text, deadline, until, sender);
        });
    } else {
        auto colon = url.find(':');
        return std::unexpected(DbError::unsupported_scheme(std::string(url.substr(0, colon))));
    }
    if (!pool) return std::unexpected(std::move(pool.error()));
    try {
        return Db(dialect, std::move(*pool), options.start_thread);
    } catch (const std::exception& e) {
        // The pool goes with the handle that was not made.
        return std::unexpected(DbError::driver("cannot start the database's worker thread: " + std::string(e.what())));
    }
}

// ---- Executor --------------------------------------------------------------

std::expected<Rows, DbError> Executor::fetch_all(const Sql& sql, const Params& params) const {
    auto r = run(sql.text(dialect()), params, 0);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(r->rows);
}

std::expected<std::optional<Row>, DbError> Executor::fetch_optional(const Sql& sql, const Params& params) const {
    auto r = run(sql.text(dialect()), params, 1);
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->rows.empty()) return std::nullopt;
    return std::move(r->rows.front());
}

std::expected<Row, DbError> Executor::fetch_one(const Sql& sql, const Params& params) const {
    auto r = run(sql.text(dialect()), params, 1);
    if (!r) return std::unexpected(std::move(r.error()));
    if (r->rows.empty())
        return std::unexpected(DbError::driver("no rows returned by a query that expected to return at least one row"));
    return std::move(r->rows.front());
}

std::expected<std::uint64_t, DbError> Executor::execute(const Sql& sql, const Params& params) const {
    auto r = run(sql.text(dialect()), params, 0);
    if (!r) return std::unexpected(std::move(r.error()));
    return r->rows_affected;
}

// ---- Db --------------------------------------------------------------------

Db::Db(Dialect dialect, std::shared_ptr<Pool> pool, util::ThreadStarter::Start start_thread)
    : dialect_(dialect), pool_(std::move(pool)),
      workers_(std::make_unique<Workers>(
          pool_->max_size(), [] { t_lent = PooledConnection(); }, std::move(start_thread))) {}
Db::Db(Db&&) noexcept = default;
Db& Db::operator=(Db&& other) noexcept {
    if (this != &other) {
        close();
        workers_.reset();
        dialect_ = other.dialect_;
        pool_ = std::move(other.pool_);
        workers_ = std::move(other.workers_);
    }
    return *this;
}
Db::~Db() {
    close();
    workers_.reset();
}

bool Db::on_worker() const noexcept { return workers_ && Workers::current() == workers_.get(); }

void Db::post(util::Job job) const { workers_->post(std::move(job)); }

void Db::close() const {
    if (pool_) pool_->close();
}

void Db::stop_waiting(std::chrono::milliseconds grace, std::chrono::milliseconds budget) const {
    if (pool_) pool_->stop_waiting(grace, budget);
}

std::size_t Db::pool_size() const { return pool_ ? pool_->size() : 0; }

std::expected<DbLocation, DbError> Db::location() const {
    auto conn = acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return (*conn)->location();
}

std::expected<PooledConnection, DbError> Db::acquire() const {
    if (!pool_) return std::unexpected(DbError::driver("attempted to acquire a connection on a closed pool"));
    return pool_->acquire();
}

std::expected<Executor::Result, DbError> Db::run(std::string_view text, const Params& params,
                                                 std::size_t max_rows) const {
    std::expected<ResultSet, DbError> r;
    if (on_worker()) {
        if (!t_lent) {
            auto conn = acquire();
            if (!conn) return std::unexpected(std::move(conn.error()));
            t_lent = std::move(*conn);
        }
        r = run_logged(*t_lent, text, params, max_rows);
    } else {
        auto conn = acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        r = run_logged(**conn, text, params, max_rows);
    }
    if (!r) return std::unexpected(std::move(r.error()));
    return Result{std::move(r->rows), r->rows_affected};
}

std::expected<std::string, DbError> Db::data_version() const {
    if (on_worker()) {
        if (!t_lent) {
            auto conn = acquire();
            if (!conn) return std::unexpected(std::move(conn.error()));
            t_lent = std::move(*conn);
        }
        return t_lent->data_version();
    }
    auto conn = acquire();
    if (!conn) return std::unexpected(std::move(conn.error()));
    return (*conn)->data_version();
}

std::expected<Transaction, DbError> Db::begin() const {
    std::unique_ptr<PooledConnection> holder;
    if (on_worker() && t_lent) {
        holder = std::make_unique<PooledConnection>(std::move(t_lent));
    } else {
        auto conn = acquire();
        if (!conn) return std::unexpected(std::move(conn.error()));
        holder = std::make_unique<PooledConnection>(std::move(*conn));
    }
    // PostgreSQL: the level is stated, not left to the database's default.
    // The rules that wait for a lock inside a transaction (the last-admin
    // check) must read what was committed while they waited; under
    // REPEATABLE READ the snapshot of the lock's own statement, taken before
    // the wait, would hold for the whole transaction.
    if (auto r = (*holder)->execute_batch(dialect_ == Dialect::Sqlite ? "BEGIN IMMEDIATE"
                                                                      : "BEGIN ISOLATION LEVEL READ COMMITTED");
        !r)
        return std::unexpected(std::move(r.error()));
    return Transaction(dialect_, std::move(holder));
}

// ---- Transaction -----------------------------------------------------------

Transaction::Transaction(Dialect dialect, std::unique_ptr<PooledConnection> conn)
    : dialect_(dialect), conn_(std::move(conn)) {}
Transaction::Transaction(Transaction&&) noexcept = default;

Transaction::~Transaction() {
    if (conn_) (void)rollback();
}

std::expected<Executor::Result, DbError> Transaction::run(std::string_view text, const Params& params,
                                                          std::size_t max_rows) const {
    if (!conn_) return std::unexpected(DbError::driver("the transaction has already ended"));
    auto r = run_logged(**conn_, text, params, max_rows);
    if (!r) return std::unexpected(std::move(r.error()));
    return Result{std::move(r->rows), r->rows_affected};
}

std::expected<void, DbError> Transaction::commit() {
    if (!conn_) return std::unexpected(DbError::driver("the transaction has already ended"));
    auto r = (*conn_)->execute_batch("COMMIT");
    conn_.reset(); // a failed COMMIT leaves nothing to roll back; the pool checks the connection
    return r;
}

std::expected<void, DbError> Transaction::rollback() {
    if (!conn_) return std::unexpected(DbError::driver("the transaction has already ended"));
    auto r = (*conn_)->execute_batch("ROLLBACK");
    conn_.reset();
    return r;
}

} // namespace velmora::db
