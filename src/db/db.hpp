#pragma once
// The database handle: one SQLite or PostgreSQL connection pool behind one
// synchronous API. Callers are request threads; every call blocks the
// calling thread while it waits for a pooled connection (at most 30 s) and
// for the database.
//
// Running a statement:
//
//     namespace sql {
//     inline constexpr db::Sql kGroupName{
//         "SELECT name FROM groups WHERE id = ?1",
//         "SELECT name FROM groups WHERE id = $1"};
//     }
//     std::expected<std::optional<std::string>, db::DbError>
//     group_name(const db::Db& db, const std::string& id) {
//         auto row = db.fetch_optional(sql::kGroupName, {id});
//         if (!row) return std::unexpected(std::move(row.error()));
//         if (!*row) return std::nullopt;              // no row: absent, not an error
//         return (*row)->text("name");                 // or ->text(0) by position
//     }
//
// The four modes: fetch_all (every row, in order), fetch_optional (the first
// row or none), fetch_one (the first row; none is DbError::Driver, for
// aggregates such as COUNT), execute (no rows; gives the number of rows the
// statement changed). Each runs alone on a connection that goes back to the
// pool when the call returns.
//
// Several statements that must apply together run in one transaction on one
// connection; it rolls back unless committed:
//
//     auto tx = db.begin();
//     if (!tx) return std::unexpected(std::move(tx.error()));
//     if (auto r = tx->execute(kDeleteCodes, {group_id}); !r) return std::unexpected(r.error());
//     if (auto r = tx->execute(kDeleteGroup, {group_id}); !r) return std::unexpected(r.error());
//     if (auto r = tx->commit(); !r) return std::unexpected(r.error());
//
// Functions that should work both alone and inside a caller's transaction
// take a `const db::Executor&`; Db and Transaction both are one.
//
// Work that mostly reads can instead run on the database's own worker
// threads, as many as the pool has connections (Db::post): there every
// statement of one job runs on one pooled connection, taken at the job's
// first statement and given back when the job ends, so a job costs one
// hand-off to a thread that is usually already awake and no wait for a
// connection among the workers themselves.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/error.hpp"
#include "db/row.hpp"
#include "db/sql.hpp"
#include "util/job.hpp"
#include "util/thread_starter.hpp"

namespace velmora::db {

class Pool;
class PooledConnection;
class Connection;
class Workers;

// Which database a handle reaches, as the start log names it; never a
// password or a user name. SQLite fills `file`: the database file's path as
// SQLite opened it (absolute), ":memory:" for an in-memory database.
// PostgreSQL fills `host` (a name, an address or the socket's directory),
// `port` and `database`: what libpq made of the URL and of the PG*
// variables and defaults for what the URL leaves open.
struct DbLocation {
    std::string file;
    std::string host;
    std::string port;
    std::string database;
};

// Anything statements can run on: the pool (one connection per statement)
// or an open transaction.
class Executor {
public:
    virtual ~Executor() = default;
    virtual Dialect dialect() const noexcept = 0;
    bool is_sqlite() const noexcept { return dialect() == Dialect::Sqlite; }
    bool is_postgres() const noexcept { return dialect() == Dialect::Postgres; }

    [[nodiscard]] std::expected<Rows, DbError> fetch_all(const Sql& sql, const Params& params = {}) const;
    [[nodiscard]] std::expected<std::optional<Row>, DbError> fetch_optional(const Sql& sql,
                                                                            const Params& params = {}) const;
    [[nodiscard]] std::expected<Row, DbError> fetch_one(const Sql& sql, const Params& params = {}) const;
    [[nodiscard]] std::expected<std::uint64_t, DbError> execute(const Sql& sql, const Params& params = {}) const;

protected:
    struct Result {
        Rows rows;
        std::uint64_t rows_affected = 0;
    };
    [[nodiscard]] virtual std::expected<Result, DbError> run(std::string_view text, const Params& params,
                                                             std::size_t max_rows) const = 0;
};

class Transaction final : public Executor {
public:
    Transaction(Transaction&&) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction() override; // rolls back when neither committed nor rolled back

    Dialect dialect() const noexcept override { return dialect_; }
    [[nodiscard]] std::expected<void, DbError> commit();
    [[nodiscard]] std::expected<void, DbError> rollback();

private:
    friend class Db;
    Transaction(Dialect dialect, std::unique_ptr<PooledConnection> conn);
    [[nodiscard]] std::expected<Result, DbError> run(std::string_view text, const Params& params,
                                                     std::size_t max_rows) const override;

    Dialect dialect_;
    std::unique_ptr<PooledConnection> conn_;
};

// Pool settings; the defaults are the production ones. Tests shorten the
// time-outs.
struct DbOptions {
    std::chrono::milliseconds acquire_timeout = std::chrono::seconds(30);
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(600);
    std::chrono::milliseconds max_lifetime = std::chrono::seconds(1800);
    // Starts the pool's maintenance thread and the worker threads; empty:
    // std::thread's own. When the system refuses the maintenance thread or
    // the first worker, connect() fails.
    util::ThreadStarter::Start start_thread;
};

class Db final : public Executor {
public:
    Db(Db&&) noexcept;
    Db& operator=(Db&&) noexcept;
    ~Db() override;

    Dialect dialect() const noexcept override { return dialect_; }
    // "sqlite" or "postgres".
    std::string_view backend_name() const noexcept { return dialect_ == Dialect::Sqlite ? "sqlite" : "postgres"; }

    // Open a transaction on one pooled connection (SQLite: BEGIN IMMEDIATE,
    // so the write lock is taken up front and waits out the busy time-out
    // instead of failing halfway; PostgreSQL: READ COMMITTED whatever the
    // database's default, so each statement sees what was committed before
    // it, also after a wait for a lock).
    [[nodiscard]] std::expected<Transaction, DbError> begin() const;

    // A text that differs from every earlier one whenever data may have been
    // committed since, by this process or by another: what lets a reader
    // keep what it made of the data, and use it again only while the text
    // is the same. Ask for it before reading the data it is to stand for;
    // data read after it may be newer, never older. On SQLite, each
    // connection looks whether another committed since it last looked, and
    // the commits of this process count once they are seen by all; on
    // PostgreSQL it is the server's current snapshot, which changes as any
    // transaction that wrote ends.
    [[nodiscard]] std::expected<std::string, DbError> data_version() const;

    // Apply the embedded migrations of the dialect (see migrate.hpp).
    [[nodiscard]] std::expected<void, DbError> migrate() const;

    // Which database the pool's connections reach (asks a pooled one).
    [[nodiscard]] std::expected<DbLocation, DbError> location() const;

    // Hand out no more connections, close the idle ones and wait until
    // those in use have come back. Safe to call twice.
    void close() const;

    // The process is stopping: the handle waits on a database that answers
    // for at most `budget` from now, and on one that does not answer for at
    // most `grace`. Work on a database that answers goes on as before, a
    // call that waits behind another (for a connection, for SQLite's write
    // lock, for a PostgreSQL row lock) included. Once something has waited
    // the grace with no answer from the database at all, or once the budget
    // is spent, the handle closes as close() does: the statements under way
    // are broken off and fail, and every later call and every wait for a
    // connection or an opening fails with "gave up waiting for the
    // database: the server is stopping". On PostgreSQL the server cancels
    // the statements broken off, so that they leave nothing once they fail,
    // and a transaction left open is rolled back before its connection
    // closes; what it has not ended half a grace later (a database that
    // does not answer, a cancel that does not reach it) is given up, its
    // outcome not known. Returns at once; safe from any thread.
    void stop_waiting(std::chrono::milliseconds grace, std::chrono::milliseconds budget) const;

    // Open connections (in use or idle); for tests.
    std::size_t pool_size() const;

    // Take one connection for several statements outside a transaction
    // (the migration runner).
    [[nodiscard]] std::expected<PooledConnection, DbError> acquire() const;

    // Run the job on one of the database's worker threads, never on the
    // caller's; returns at once. The job's statements through this Db share
    // one connection (a transaction it begins takes that connection over).
    // Jobs posted after close() still run; their statements fail. The
    // handle must outlive the jobs posted to it (its destruction waits for
    // them). The job hears whether it waited for a thread; it is never
    // refused (db/workers.hpp).
    void post(util::Job job) const;

private:
    friend std::expected<Db, DbError> connect(std::string_view url, const DbOptions& options);
    // Throws std::system_error when the first worker thread is refused.
    Db(Dialect dialect, std::shared_ptr<Pool> pool, util::ThreadStarter::Start start_thread);
    [[nodiscard]] std::expected<Result, DbError> run(std::string_view text, const Params& params,
                                                     std::size_t max_rows) const override;
    // Is the caller one of this database's worker threads?
    bool on_worker() const noexcept;

    Dialect dialect_;
    std::shared_ptr<Pool> pool_;
    // Destroyed first: the jobs still queued run while the pool exists.
    std::unique_ptr<Workers> workers_;
};

// True when the text begins with "sqlite:" (case-sensitive).
bool is_sqlite_url(std::string_view url) noexcept;
// True when the text begins with "postgres://" or "postgresql://".
bool is_postgres_url(std::string_view url) noexcept;

// Open the database DATABASE_URL names: trimmed of white space; empty is
// MissingUrl; "sqlite:" opens an SQLite pool (file created when missing,
// foreign keys on; one connection only for an in-memory database, which keeps
// it for the life of the handle); "postgres://" or "postgresql://" a
// PostgreSQL pool; anything else is UnsupportedScheme with the text before
// the first ':'. One connection is established before this returns.
[[nodiscard]] std::expected<Db, DbError> connect(std::string_view url, const DbOptions& options = {});

} // namespace velmora::db
