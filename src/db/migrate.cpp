/*
 * Brings a database's schema up to date by running the migrations it has not recorded yet and
 * noting each in schema_migrations. run_migrations takes one connection and, on PostgreSQL, holds
 * an advisory lock around the whole run. Runner::run then creates the table if needed, refuses a
 * history that does not fit the given migrations, and passes each pending one to Runner::apply,
 * which executes script and record in one transaction. Everything must stay on that one
 * connection, because both the lock and the open transaction belong to its session.
 */
#include "db/migrate.hpp"

#include <chrono>
#include <map>

#include "db/db.hpp"
#include "db/pool.hpp"

namespace velmora::db {
namespace {

// The primary key on version lets a migration be recorded only once. IF NOT EXISTS makes the
// statement harmless on every later start, but also means that editing it does not alter a table
// that already exists.
constexpr std::string_view kCreateTableSqlite = "CREATE TABLE IF NOT EXISTS schema_migrations ("
                                                " version BIGINT PRIMARY KEY,"
                                                " description TEXT NOT NULL,"
                                                " installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,"
                                                " success BOOLEAN NOT NULL,"
                                                " checksum BLOB NOT NULL,"
                                                " execution_time BIGINT NOT NULL)";
constexpr std::string_view kCreateTablePostgres = "CREATE TABLE IF NOT EXISTS schema_migrations ("
                                                  " version BIGINT PRIMARY KEY,"
                                                  " description TEXT NOT NULL,"
                                                  " installed_on TIMESTAMPTZ NOT NULL DEFAULT now(),"
                                                  " success BOOLEAN NOT NULL,"
                                                  " checksum BYTEA NOT NULL,"
                                                  " execution_time BIGINT NOT NULL)";

const Sql kDirty{"SELECT version FROM schema_migrations WHERE success = false ORDER BY version LIMIT 1"};
const Sql kApplied{"SELECT version, checksum FROM schema_migrations ORDER BY version"};
const Sql kAppliedOne{"SELECT checksum FROM schema_migrations WHERE version = ?1",
                      "SELECT checksum FROM schema_migrations WHERE version = $1"};
// The time is not known until the commit is done, so -1 stands in for it and kSetTime replaces it
// afterwards.
const Sql kRecord{"INSERT INTO schema_migrations (version, description, success, checksum, execution_time)"
                  " VALUES (?1, ?2, TRUE, ?3, -1)",
                  "INSERT INTO schema_migrations (version, description, success, checksum, execution_time)"
                  " VALUES ($1, $2, TRUE, $3, -1)"};
const Sql kSetTime{"UPDATE schema_migrations SET execution_time = ?1 WHERE version = ?2",
                   "UPDATE schema_migrations SET execution_time = $1 WHERE version = $2"};
const Sql kDatabaseName{"SELECT current_database()"};
// Waits until the lock is free. It is held by the session rather than a transaction, so it
// survives the commits of the single migrations and needs kUnlock on the same connection.
const Sql kLock{"SELECT pg_advisory_lock($1)"};
const Sql kUnlock{"SELECT pg_advisory_unlock($1)"};

// Puts the wrapped error's text in front of its own causes. A driver error "disk full" with cause
// "io" gives "while executing migrations: disk full" with the causes "disk full" and "io".
DbError while_executing(const DbError& cause) {
    std::vector<std::string> causes{cause.message()};
    causes.insert(causes.end(), cause.causes().begin(), cause.causes().end());
    return DbError::migrate("while executing migrations: " + cause.message(), std::move(causes));
}

DbError while_applying(std::int64_t version, const DbError& cause) {
    std::vector<std::string> causes{cause.message()};
    causes.insert(causes.end(), cause.causes().begin(), cause.causes().end());
    return DbError::migrate("while executing migration " + std::to_string(version) + ": " + cause.message(),
                            std::move(causes));
}

DbError modified(std::int64_t version) {
    return DbError::migrate("migration " + std::to_string(version) + " was previously applied but has been modified");
}

// Every process migrating the same database derives the same key.
std::int64_t lock_key(std::string_view database) {
    // Multiplication wraps modulo 2^64, and the cast at the end keeps the bits, so the key may be
    // negative. Changing the prefix or the constants would let old and new processes take
    // different locks and migrate side by side.
    std::uint64_t h = 14695981039346656037ull; // FNV-1a
    // Reading the bytes as unsigned keeps those above 127 from being sign-extended, so the key is
    // the same on every platform.
    for (unsigned char c : std::string("velmora-migrations:") + std::string(database)) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return static_cast<std::int64_t>(h);
}

// Borrows the connection, which has to outlive the runner.
class Runner {
public:
    Runner(Connection& conn, Dialect dialect) : conn_(conn), dialect_(dialect) {}

    [[nodiscard]] std::expected<Rows, DbError> query(const Sql& sql, const Params& params = {}) {
        auto r = conn_.run(sql.text(dialect_), params, 0);
        if (!r) return std::unexpected(std::move(r.error()));
        return std::move(r->rows);
    }

    // Applies one migration in its own transaction. Success also covers the case that another
    // process has applied the same script first.
    [[nodiscard]] std::expected<void, DbError> apply(const Migration& m) {
        using clock = std::chrono::steady_clock;
        auto start = clock::now();
        // SQLite has no lock around the whole run (PostgreSQL's advisory lock
        // is that): another server starting on the same file may have applied
        // this migration since the list was read. The write lock, taken up
        // front, makes the look below and the script one step.
        if (auto r = conn_.execute_batch(dialect_ == Dialect::Sqlite ? "BEGIN IMMEDIATE" : "BEGIN"); !r)
            return std::unexpected(while_applying(m.version, r.error()));
        // The rollback's own result is dropped so that the caller sees the error that caused it.
        auto fail = [&](const DbError& e) {
            (void)conn_.execute_batch("ROLLBACK");
            return std::unexpected(while_applying(m.version, e));
        };
        auto done = query(kAppliedOne, {m.version});
        if (!done) return fail(done.error());
        if (!done->empty()) {
            (void)conn_.execute_batch("ROLLBACK");
            // The row is already in memory, so the transaction can end before its checksum is
            // compared.
            auto sum = done->front().blob("checksum");
            if (!sum) return std::unexpected(while_executing(sum.error()));
            if (*sum != std::string_view(reinterpret_cast<const char*>(m.checksum.data()), m.checksum.size()))
                return std::unexpected(modified(m.version));
            return {};
        }
        // Script and record commit together: if either fails, both are undone and the next start
        // tries this migration again.
        if (auto r = conn_.execute_batch(m.script); !r) return fail(r.error());
        std::string checksum(reinterpret_cast<const char*>(m.checksum.data()), m.checksum.size());
        if (auto r = query(kRecord, {m.version, std::string(m.description), Param::blob(checksum)}); !r)
            return fail(r.error());
        if (auto r = conn_.execute_batch("COMMIT"); !r) return fail(r.error());
        auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - start).count();
        // Runs outside the transaction. If it fails, an error is returned although the migration
        // is in place; the next run skips it, and its time stays -1.
        if (auto r = query(kSetTime, {static_cast<std::int64_t>(nanos), m.version}); !r)
            return std::unexpected(while_executing(r.error()));
        return {};
    }

    std::expected<void, DbError> run(std::span<const Migration> migrations) {
        auto created = conn_.execute_batch(dialect_ == Dialect::Sqlite ? kCreateTableSqlite : kCreateTablePostgres);
        if (!created) return std::unexpected(while_executing(created.error()));

        // A row marked as failed stops the run before anything is applied, since the state of the
        // schema is then unclear. The lowest such version is named.
        auto dirty = query(kDirty);
        if (!dirty) return std::unexpected(while_executing(dirty.error()));
        if (!dirty->empty()) {
            auto v = dirty->front().i64(0);
            if (!v) return std::unexpected(while_executing(v.error()));
            return std::unexpected(DbError::migrate("migration " + std::to_string(*v) +
                                                    " is partially applied; fix and remove row from "
                                                    "`schema_migrations` table"));
        }

        auto applied_rows = query(kApplied);
        if (!applied_rows) return std::unexpected(while_executing(applied_rows.error()));
        // Maps each recorded version to its raw checksum bytes, as found before this run applies
        // anything.
        std::map<std::int64_t, std::string> applied;
        for (const auto& row : *applied_rows) {
            auto v = row.i64(0);
            if (!v) return std::unexpected(while_executing(v.error()));
            auto sum = row.blob("checksum");
            if (!sum) return std::unexpected(while_executing(sum.error()));
            applied.emplace(*v, std::move(*sum));
        }

        // Catches a database that is ahead of the program: with 1, 2 and 3 recorded but only 1 and
        // 2 given, the run stops at 3 without applying a script.
        for (const auto& [version, sum] : applied) {
            bool known = false;
            for (const auto& m : migrations) known = known || m.version == version;
            if (!known)
                return std::unexpected(DbError::migrate("migration " + std::to_string(version) +
                                                        " was previously applied but is missing in the resolved "
                                                        "migrations"));
        }

        // Migrations run in the order of the span, which is not sorted here, so the list itself
        // has to be in the right order.
        for (const auto& m : migrations) {
            auto it = applied.find(m.version);
            if (it != applied.end()) {
                // Views the checksum as characters without copying; the length is passed along, so
                // zero bytes inside it count.
                std::string_view embedded(reinterpret_cast<const char*>(m.checksum.data()), m.checksum.size());
                if (it->second != embedded) return std::unexpected(modified(m.version));
                continue;
            }
            // The first failure ends the run. Migrations applied before it stay committed and are
            // skipped next time.
            if (auto r = apply(m); !r) return r;
        }
        return {};
    }

private:
    Connection& conn_;
    Dialect dialect_;
};

} // namespace

std::expected<void, DbError> run_migrations(const Db& db, std::span<const Migration> migrations) {
    auto conn = db.acquire();
    if (!conn) return std::unexpected(while_executing(conn.error()));
    Runner runner(**conn, db.dialect());

    // No lock is taken here; on SQLite, apply guards each migration with BEGIN IMMEDIATE instead.
    if (db.dialect() == Dialect::Sqlite) return runner.run(migrations);

    auto name = runner.query(kDatabaseName);
    if (!name) return std::unexpected(while_executing(name.error()));
    if (name->empty()) return std::unexpected(DbError::migrate("while executing migrations: no database name"));
    auto database = name->front().text(0);
    if (!database) return std::unexpected(while_executing(database.error()));
    const std::int64_t key = lock_key(*database);
    if (auto r = runner.query(kLock, {key}); !r) return std::unexpected(while_executing(r.error()));
    // Kept in a variable rather than returned at once, so that the unlock below is reached in
    // either case.
    auto result = runner.run(migrations);
    // Released on failure too: the connection goes back to the pool, and a
    // lock left on it would block every later migration of this database.
    auto unlocked = runner.query(kUnlock, {key});
    // When both went wrong, the migration's error is the one reported, as it says what has to be
    // dealt with.
    if (!result) return result;
    if (!unlocked) return std::unexpected(while_executing(unlocked.error()));
    return {};
}

std::expected<void, DbError> Db::migrate() const { return run_migrations(*this, embedded_migrations(dialect_)); }

} // namespace velmora::db
