// Opening the database from DATABASE_URL, the pool's limits and closing.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/cancel_sender.hpp"
#include "db/db.hpp"
#include "db/pool.hpp"
#include "db/postgres_connection.hpp"
#include "db_test_support.hpp"
#include "log/log.hpp"
#include "support/refusing_start.hpp"

namespace velmora::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary directory that is also the working directory while it lives,
// for the relative SQLite paths.
class WorkDir {
public:
    WorkDir() : old_(fs::current_path()) {
        dir_ = fs::temp_directory_path() / ("velmora-connect-" + testing::random_suffix());
        fs::create_directories(dir_);
        fs::current_path(dir_);
    }
    ~WorkDir() {
        fs::current_path(old_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& path() const { return dir_; }

private:
    fs::path old_;
    fs::path dir_;
};

TEST(Connect, UrlsThatNameNoDatabase) {
    struct Case {
        std::string url;
        DbError::Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {"", DbError::Kind::MissingUrl, "DATABASE_URL is missing or empty"},
        {" \t\n ", DbError::Kind::MissingUrl, "DATABASE_URL is missing or empty"},
        {"\xc2\xa0\xe3\x80\x80", DbError::Kind::MissingUrl,
         "DATABASE_URL is missing or empty"}, // NBSP, ideographic space
        {"SQLITE:velmora.db", DbError::Kind::UnsupportedScheme, "unsupported DATABASE_URL scheme: SQLITE"},
        {"postgres:velmora", DbError::Kind::UnsupportedScheme, "unsupported DATABASE_URL scheme: postgres"},
        {"Postgres://host/db", DbError::Kind::UnsupportedScheme, "unsupported DATABASE_URL scheme: Postgres"},
        {"mysql://localhost/velmora", DbError::Kind::UnsupportedScheme, "unsupported DATABASE_URL scheme: mysql"},
        {"  velmora.db  ", DbError::Kind::UnsupportedScheme, "unsupported DATABASE_URL scheme: velmora.db"},
        {":velmora", DbError::Kind::UnsupportedScheme, "unsupported DATABASE_URL scheme: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto db = connect(c.url);
        ASSERT_FALSE(db.has_value());
        EXPECT_EQ(db.error().kind(), c.kind);
        EXPECT_EQ(db.error().message(), c.message);
    }
}

TEST(Connect, SchemeChecksAreCaseSensitivePrefixes) {
    EXPECT_TRUE(is_sqlite_url("sqlite:velmora.db"));
    EXPECT_TRUE(is_sqlite_url("sqlite://velmora.db"));
    EXPECT_FALSE(is_sqlite_url("SQLite:velmora.db"));
    EXPECT_TRUE(is_postgres_url("postgres://h/d"));
    EXPECT_TRUE(is_postgres_url("postgresql://h/d"));
    EXPECT_FALSE(is_postgres_url("postgres:d"));
    EXPECT_FALSE(is_postgres_url(" postgres://h/d"));
}

TEST(Connect, ErrorDebugForms) {
    EXPECT_EQ(DbError::missing_url().debug(), "MissingUrl");
    EXPECT_EQ(DbError::unsupported_scheme("mysql").debug(), "UnsupportedScheme(\"mysql\")");
    EXPECT_EQ(DbError::message("x").debug(), "Message(\"x\")");
    auto wrapped = DbError::migrate("outer: inner", {"inner", "root"});
    EXPECT_EQ(wrapped.message(), "outer: inner");
    EXPECT_EQ(wrapped.causes(), (std::vector<std::string>{"inner", "root"}));
}

TEST(Connect, RelativeSqlitePathsNameOneFileInTheWorkingDirectory) {
    WorkDir dir;
    {
        auto db = connect("  sqlite:velmora.db \n");
        ASSERT_TRUE(db.has_value()) << db.error().message();
        EXPECT_EQ(db->backend_name(), "sqlite");
        ASSERT_TRUE(db->execute(Sql("CREATE TABLE t (x INTEGER)")).has_value());
        ASSERT_TRUE(db->execute(Sql("INSERT INTO t VALUES (7)")).has_value());
    }
    EXPECT_TRUE(fs::exists(dir.path() / "velmora.db"));
    auto again = connect("sqlite://velmora.db");
    ASSERT_TRUE(again.has_value()) << again.error().message();
    auto row = again->fetch_one(Sql("SELECT x FROM t"));
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_EQ(row->i64(0).value(), 7);
}

TEST(Connect, AbsoluteSqlitePath) {
    WorkDir dir;
    auto path = dir.path() / "abs.db";
    auto db = connect("sqlite://" + path.string()); // "sqlite:///tmp/..."
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_TRUE(fs::exists(path));
}

TEST(Connect, SqliteUrlsThatFail) {
    WorkDir dir;
    const std::string cases[] = {
        "sqlite:velmora.db?journal=wal",     // unknown parameter
        "sqlite:velmora.db?mode=readonly",   // unknown value
        "sqlite:velmora.db?immutable=yes",
        "sqlite:no/such/dir/velmora.db",     // directory missing
        "sqlite:velmora.db?mode=ro",         // read-only never creates
        "sqlite:",                            // no path
    };
    for (const auto& url : cases) {
        SCOPED_TRACE(url);
        auto db = connect(url);
        ASSERT_FALSE(db.has_value());
        EXPECT_EQ(db.error().kind(), DbError::Kind::Driver);
        EXPECT_FALSE(fs::exists(dir.path() / "velmora.db"));
    }
}

TEST(Connect, SqliteQueryParametersThatAreAccepted) {
    WorkDir dir;
    for (const auto* url :
         {"sqlite:a.db?mode=rwc&cache=private", "sqlite:b.db?mode=rw&immutable=false", "sqlite:c.db?cache=shared"}) {
        SCOPED_TRACE(url);
        auto db = connect(url);
        ASSERT_TRUE(db.has_value()) << db.error().message();
        EXPECT_TRUE(db->execute(Sql("CREATE TABLE t (x INTEGER)")).has_value());
    }
    // A read-only handle reads an existing file and refuses to write it.
    auto ro = connect("sqlite:a.db?mode=ro");
    ASSERT_TRUE(ro.has_value()) << ro.error().message();
    EXPECT_TRUE(ro->fetch_all(Sql("SELECT x FROM t")).has_value());
    auto write = ro->execute(Sql("INSERT INTO t VALUES (1)"));
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().kind(), DbError::Kind::Driver);
}

TEST(Connect, InMemoryDatabaseKeepsItsOneConnectionAndItsData) {
    DbOptions short_lived;
    short_lived.idle_timeout = 20ms;
    short_lived.max_lifetime = 40ms;
    short_lived.acquire_timeout = 200ms;
    for (const auto* url : {"sqlite::memory:", "sqlite:shared.db?mode=memory"}) {
        SCOPED_TRACE(url);
        auto db = connect(url, short_lived);
        ASSERT_TRUE(db.has_value()) << db.error().message();
        ASSERT_TRUE(db->migrate().has_value());
        ASSERT_TRUE(db->execute(Sql("INSERT INTO halls (slug, title) VALUES ('h', 'Halle')")).has_value());
        // Well past the idle time-out and the maximum lifetime.
        std::this_thread::sleep_for(150ms);
        auto row = db->fetch_one(Sql("SELECT COUNT(*) FROM halls"));
        ASSERT_TRUE(row.has_value()) << row.error().message();
        EXPECT_EQ(row->i64(0).value(), 1);
        EXPECT_EQ(db->pool_size(), 1u);

        // One connection only: a second caller waits for it and times out.
        auto tx = db->begin();
        ASSERT_TRUE(tx.has_value());
        auto other = db->fetch_one(Sql("SELECT 1"));
        ASSERT_FALSE(other.has_value());
        EXPECT_EQ(other.error().message(), "pool timed out while waiting for an open connection");
    }
}

// The pool's maintenance thread, then the first worker: a handle whose
// thread the system refuses is not made, and leaves no thread behind.
TEST(Connect, AHandleWhoseThreadsAreRefusedIsNotMade) {
    const std::pair<int, std::string> cases[] = {
        {0, "cannot start the pool's maintenance thread: Resource temporarily unavailable"},
        {1, "cannot start the database's worker thread: Resource temporarily unavailable"},
    };
    for (const auto& [allowed, why] : cases) {
        std::atomic<int> asked{0}, running{0};
        DbOptions opts;
        opts.start_thread = test_support::counting_running(test_support::refusing_after(allowed, asked), running);
        auto db = connect("sqlite::memory:", opts);
        ASSERT_FALSE(db) << allowed;
        EXPECT_EQ(db.error().message(), why);
        EXPECT_EQ(running.load(), 0) << allowed;
    }
}

TEST(Connect, FileDatabaseClosesIdleConnections) {
    WorkDir dir;
    DbOptions opts;
    // Long enough that a slow build (ThreadSanitizer on a busy machine)
    // still sees the first connection before it goes.
    opts.idle_timeout = 250ms;
    auto db = connect("sqlite:idle.db", opts);
    ASSERT_TRUE(db.has_value());
    EXPECT_EQ(db->pool_size(), 1u);
    for (int i = 0; i < 100 && db->pool_size() > 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(db->pool_size(), 0u);
    // And opens a new one on demand.
    EXPECT_TRUE(db->fetch_one(Sql("SELECT 1")).has_value());
}

TEST(Connect, CloseRefusesNewWorkAndWaitsForConnectionsInUse) {
    WorkDir dir;
    auto db = connect("sqlite:close.db");
    ASSERT_TRUE(db.has_value());
    auto tx = db->begin();
    ASSERT_TRUE(tx.has_value());
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        db->close();
        closed = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(closed.load()); // the transaction still holds its connection
    ASSERT_TRUE(tx->execute(Sql("CREATE TABLE t (x INTEGER)")).has_value());
    ASSERT_TRUE(tx->commit().has_value());
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(db->pool_size(), 0u);
    auto after = db->fetch_one(Sql("SELECT 1"));
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message(), "attempted to acquire a connection on a closed pool");
    db->close(); // twice is fine
}

TEST(Connect, PostgresFailures) {
    auto admin = testing::postgres_admin_url();
    if (admin.empty()) GTEST_SKIP() << "TEST_DATABASE_URL not set";

    // A database that does not exist is refused at once.
    auto missing = connect(testing::with_database(admin, "velmora_no_such_db_" + testing::random_suffix()));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), DbError::Kind::Driver);
    EXPECT_NE(missing.error().message().find("does not exist"), std::string::npos) << missing.error().message();

    // A URL libpq cannot read.
    auto garbled = connect("postgres://host:notaport/db");
    ASSERT_FALSE(garbled.has_value());
    EXPECT_EQ(garbled.error().kind(), DbError::Kind::Driver);
}

TEST(Connect, PostgresTlsFollowsTheUrlAndPgsslmode) {
    auto admin = testing::postgres_admin_url();
    if (admin.empty()) GTEST_SKIP() << "TEST_DATABASE_URL not set";
    auto with_mode = [&](const char* mode) {
        return admin + (admin.find('?') == std::string::npos ? "?" : "&") + "sslmode=" + mode;
    };
    // Offered TLS is taken, refused TLS falls back, as the client library does.
    for (const char* mode : {"prefer", "allow", "disable"}) {
        SCOPED_TRACE(mode);
        auto db = connect(with_mode(mode));
        EXPECT_TRUE(db.has_value()) << db.error().message();
    }
    // Whether a demand for TLS can be met is the server's answer, not a
    // refusal of ours: the test server offers none.
    auto probe = connect(with_mode("require"));
    auto server_has_tls = probe.has_value();
    if (!server_has_tls) {
        EXPECT_NE(probe.error().message().find("SSL"), std::string::npos) << probe.error().message();
        ::setenv("PGSSLMODE", "require", 1);
        auto from_env = connect(admin);
        ::unsetenv("PGSSLMODE");
        ASSERT_FALSE(from_env.has_value());
        EXPECT_NE(from_env.error().message().find("SSL"), std::string::npos);
    }
}

// A loopback port where the system takes connections and nobody ever
// answers: a server whose processes stand still.
class SilentPort {
public:
    SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 16), 0); // never accepted
        EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

TEST(Connect, PostgresThatCannotBeReachedRetriesUntilTheAcquireTimeoutAndSaysWhy) {
    SilentPort silent;
    struct Case {
        const char* name;
        std::string url;
        std::string cause; // libpq's words of the last attempt
    };
    const Case cases[] = {
        // Port 1 on the loopback interface: nothing listens, the connection is refused.
        {"refused", "postgres://postgres@127.0.0.1:1/postgres",
         "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n"
         "Is the server running on that host and accepting TCP/IP connections?"},
        // Taken in and never answered: the time-out is the pool's, the words
        // for it libpq's, as its own blocking connect says them.
        {"silent", "postgres://postgres@127.0.0.1:" + std::to_string(silent.port()) + "/postgres",
         "connection to server at \"127.0.0.1\", port " + std::to_string(silent.port()) + " failed: timeout expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DbOptions opts;
        opts.acquire_timeout = 500ms;
        auto db = connect(c.url, opts);
        ASSERT_FALSE(db.has_value());
        EXPECT_EQ(db.error().message(), "pool timed out while waiting for an open connection");
        EXPECT_EQ(db.error().causes(), std::vector<std::string>{c.cause});
    }
}

TEST(Connect, PostgresSessionSettings) {
    auto admin = testing::postgres_admin_url();
    if (admin.empty()) GTEST_SKIP() << "TEST_DATABASE_URL not set";
    auto db = connect("  " + admin + "  ");
    ASSERT_TRUE(db.has_value()) << db.error().message();
    EXPECT_EQ(db->backend_name(), "postgres");
    auto row = db->fetch_one(Sql("SELECT current_setting('TimeZone') AS tz, current_setting('DateStyle') AS ds,"
                                 " current_setting('client_encoding') AS enc,"
                                 " '2024-05-01T12:00:00+02:00'::timestamptz::text AS t"));
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_EQ(row->text("tz").value(), "UTC");
    EXPECT_EQ(row->text("ds").value(), "ISO, MDY");
    EXPECT_EQ(row->text("enc").value(), "UTF8");
    EXPECT_EQ(row->text("t").value(), "2024-05-01 10:00:00+00");

    // READ COMMITTED whatever the database, the role or the URL makes the
    // default.
    auto strict = connect(admin + (admin.find('?') == std::string::npos ? "?" : "&") +
                          "options=-c%20default_transaction_isolation%3Drepeatable%5C%20read");
    ASSERT_TRUE(strict.has_value()) << strict.error().message();
    auto level = strict->fetch_one(Sql("SELECT current_setting('transaction_isolation') AS level"));
    ASSERT_TRUE(level.has_value()) << level.error().message();
    EXPECT_EQ(level->text("level").value(), "read committed");
}

// A statement that waits in the PostgreSQL server for a row lock which
// another session holds, when the stop breaks it off (for its budget, or
// for a database that looks silent since nothing is answered): the server
// cancels it, so that it is not made once the lock goes, and the
// transaction it is part of ends with it, its other locks free; after a
// cut for the budget that is so before the connection closes.
// A PostgreSQL connection of the test's own, outside any pool, with a
// thread of its own for the cancel requests of its cut.
std::expected<std::unique_ptr<Connection>, DbError> open_direct(const std::string& url) {
    auto sender = std::make_shared<CancelSender>(1);
    if (auto refused = sender->reserve(1)) return std::unexpected(DbError::message(*refused));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    return open_postgres(
        url, deadline, [deadline] { return deadline; }, sender);
}

TEST(Connect, PostgresStatementsThatTheStopBreaksOffEndInTheServer) {
    if (testing::postgres_admin_url().empty()) GTEST_SKIP() << "TEST_DATABASE_URL not set";
    struct Case {
        const char* name;
        bool in_transaction; // row 1 is changed first, in the same transaction
        // The cut comes for silence, else for the budget. A database that
        // answers (as this one does) is never judged silent by the pool,
        // which also asks it on a connection of its own: so the cut for
        // silence is made on the connection itself, as the pool makes it.
        bool silent;
    };
    for (const Case c :
         {Case{"one statement, the budget spent", false, false}, Case{"one statement, nothing answered", false, true},
          Case{"a transaction, the budget spent", true, false}, Case{"a transaction, nothing answered", true, true}}) {
        SCOPED_TRACE(c.name);
        auto t = testing::TestDatabase::create("postgres", false);
        ASSERT_TRUE(t.has_value()) << t.error();
        Db& db = t->db();
        ASSERT_TRUE(db.execute(Sql("CREATE TABLE seats (id INT PRIMARY KEY, label TEXT NOT NULL)")).has_value());
        ASSERT_TRUE(db.execute(Sql("INSERT INTO seats VALUES (1, 'old'), (2, 'old')")).has_value());
        // Each statement of its own on the watching session sees the server
        // as it is now (a transaction would keep its first look at it).
        auto watch = connect(t->url());
        auto other = connect(t->url());
        ASSERT_TRUE(watch.has_value() && other.has_value());
        auto lock = other->begin();
        ASSERT_TRUE(lock.has_value()) << lock.error().message();
        ASSERT_TRUE(lock->fetch_all(Sql("SELECT 1 FROM seats WHERE id = 2 FOR UPDATE")).has_value());

        auto direct = open_direct(t->url());
        ASSERT_TRUE(direct.has_value()) << direct.error().message();
        std::optional<DbError> failed;
        std::thread caller([&] {
            const Sql change("UPDATE seats SET label = 'new' WHERE id = $1");
            std::expected<std::uint64_t, DbError> r;
            if (c.silent) {
                Connection& conn = **direct;
                auto run = [&](std::string_view text) -> std::expected<void, DbError> {
                    auto ran = conn.run(text, {}, 0);
                    if (!ran) return std::unexpected(ran.error());
                    return {};
                };
                std::expected<void, DbError> done;
                if (c.in_transaction) {
                    done = conn.execute_batch("BEGIN");
                    if (done) done = run("UPDATE seats SET label = 'new' WHERE id = 1");
                }
                if (done) done = run("UPDATE seats SET label = 'new' WHERE id = 2");
                if (done && c.in_transaction) done = conn.execute_batch("COMMIT");
                if (!done) r = std::unexpected(done.error());
                conn.settle();
                direct->reset();
            } else if (!c.in_transaction) {
                r = db.execute(change, {std::int64_t{2}});
            } else if (auto tx = db.begin(); !tx) {
                r = std::unexpected(tx.error());
            } else if (r = tx->execute(change, {std::int64_t{1}}); r) {
                if (r = tx->execute(change, {std::int64_t{2}}); r) {
                    if (auto done = tx->commit(); !done) r = std::unexpected(done.error());
                }
            }
            if (!r) failed = r.error();
        });
        auto waiting = [&](const std::string& state) {
            const std::string text = "SELECT COUNT(*)::int8 FROM pg_stat_activity WHERE datname = "
                                     "current_database() AND query LIKE 'UPDATE seats%' AND " +
                                     state;
            auto n = watch->fetch_one(Sql(std::string_view(text)));
            return n ? n->i64(std::size_t{0}).value_or(-1) : -1;
        };
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (waiting("wait_event_type = 'Lock'") != 1 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(5ms);
        if (c.silent) (void)(*direct)->cut_short(false);
        else db.stop_waiting(60s, 200ms);
        caller.join();
        EXPECT_TRUE(failed.has_value()) << "the change went through";
        db.close();

        if (c.in_transaction) {
            // Row 1 is free while row 2 is still locked: at once after the
            // cut for the budget, which rolled the transaction back; after a
            // cut for silence once the server has ended what it was asked to
            // cancel. (Taken by the session that holds row 2, a transaction
            // still waiting for it would make a deadlock, which the server
            // would end itself.)
            const char* take = c.silent ? "SELECT 1 FROM seats WHERE id = 1 FOR UPDATE"
                                        : "SELECT 1 FROM seats WHERE id = 1 FOR UPDATE NOWAIT";
            auto look = watch->begin();
            ASSERT_TRUE(look.has_value()) << look.error().message();
            ASSERT_TRUE(look->execute(Sql("SET LOCAL lock_timeout = '10s'")).has_value());
            auto taken = look->fetch_all(Sql(take));
            EXPECT_TRUE(taken.has_value()) << taken.error().message();
            (void)look->rollback();
        }
        (void)lock->commit();
        // The lock went: whatever still waited for it in the server runs now.
        while (waiting("state = 'active'") != 0 && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(5ms);
        auto labels = watch->fetch_one(Sql("SELECT string_agg(label, ',' ORDER BY id) FROM seats"));
        ASSERT_TRUE(labels.has_value()) << labels.error().message();
        EXPECT_EQ(labels->text(std::size_t{0}).value_or("?"), "old,old");
    }
}

// A connection that the cut left inside a transaction rolls it back before
// it closes: until the server noticed the connection gone, the rows it
// changed would stay locked. Looked at before the connection closes, so
// that a close which ends the transaction too (PostgreSQL sees the client
// leave) cannot stand in for the rollback.
TEST(Connect, APostgresConnectionCutShortEndsItsTransactionBeforeItCloses) {
    if (testing::postgres_admin_url().empty()) GTEST_SKIP() << "TEST_DATABASE_URL not set";
    struct Case {
        const char* name;
        bool waiting; // the cut finds the transaction's second statement waiting for a row lock
    };
    for (const Case c : {Case{"between two statements", false}, Case{"a statement waits for a lock", true}}) {
        SCOPED_TRACE(c.name);
        auto t = testing::TestDatabase::create("postgres", false);
        ASSERT_TRUE(t.has_value()) << t.error();
        ASSERT_TRUE(t->db().execute(Sql("CREATE TABLE seats (id INT PRIMARY KEY, label TEXT)")).has_value());
        ASSERT_TRUE(t->db().execute(Sql("INSERT INTO seats VALUES (1, 'old'), (2, 'old')")).has_value());
        auto other = connect(t->url());
        ASSERT_TRUE(other.has_value());
        auto lock = other->begin();
        ASSERT_TRUE(lock.has_value());
        ASSERT_TRUE(lock->fetch_all(Sql("SELECT 1 FROM seats WHERE id = 2 FOR UPDATE")).has_value());

        auto conn = open_direct(t->url());
        ASSERT_TRUE(conn.has_value()) << conn.error().message();
        Connection& cut = **conn;
        ASSERT_TRUE(cut.execute_batch("BEGIN").has_value());
        ASSERT_TRUE(cut.run("UPDATE seats SET label = 'new' WHERE id = 1", {}, 0).has_value());
        std::thread second;
        if (c.waiting) {
            second = std::thread([&] { (void)cut.run("UPDATE seats SET label = 'new' WHERE id = 2", {}, 0); });
            const auto give_up = std::chrono::steady_clock::now() + 60s;
            while (std::chrono::steady_clock::now() < give_up) {
                auto n = other->fetch_one(Sql("SELECT COUNT(*)::int8 FROM pg_stat_activity WHERE datname = "
                                              "current_database() AND wait_event_type = 'Lock'"));
                if (n && n->i64(std::size_t{0}).value_or(0) == 1) break;
                std::this_thread::sleep_for(5ms);
            }
        }
        (void)cut.cut_short(true);
        if (second.joinable()) second.join();
        cut.settle();

        // Still open: row 1 is free now, and nothing of the change stands.
        auto look = other->fetch_optional(Sql("SELECT label FROM seats WHERE id = 1 FOR UPDATE NOWAIT"));
        ASSERT_TRUE(look.has_value()) << look.error().message();
        EXPECT_EQ(look->value().text(std::size_t{0}).value_or("?"), "old");
        conn->reset();
        (void)lock->commit();
    }
}

// A request that the cut for the budget finds between two calls has made
// what it made so far: its next calls (reading back what it changed, the
// commit) go on while its request may, and are not answered as broken off;
// nor is a reading back that began a moment before the cut. Only from the
// thread whose request it is: the pool is closed to others.
TEST(Connect, APostgresRequestBetweenTwoCallsAtTheCutGoesOn) {
    if (testing::postgres_admin_url().empty()) GTEST_SKIP() << "TEST_DATABASE_URL not set";
    enum class At { Held, GivenBack, ReadingBack };
    struct Case {
        const char* name;
        At at;
    };
    for (const Case c : {Case{"a connection held between two calls", At::Held},
                         Case{"a connection given back between two calls", At::GivenBack},
                         Case{"the reading back under way", At::ReadingBack}}) {
        SCOPED_TRACE(c.name);
        auto t = testing::TestDatabase::create("postgres", false);
        ASSERT_TRUE(t.has_value()) << t.error();
        Db& db = t->db();
        ASSERT_TRUE(db.execute(Sql("CREATE TABLE seats (id INT PRIMARY KEY, label TEXT NOT NULL)")).has_value());
        ASSERT_TRUE(db.execute(Sql("INSERT INTO seats VALUES (1, 'old')")).has_value());
        auto watch = connect(t->url());
        ASSERT_TRUE(watch.has_value());
        const Sql change("UPDATE seats SET label = 'new' WHERE id = 1");
        // A tenth of a second in the server, waiting on nothing.
        const Sql read_back("SELECT label, pg_sleep(0.1)::text FROM seats WHERE id = 1");

        std::optional<Transaction> tx;
        if (c.at == At::Held) {
            auto begun = db.begin();
            ASSERT_TRUE(begun.has_value()) << begun.error().message();
            tx.emplace(std::move(*begun));
            ASSERT_TRUE(tx->execute(change).has_value());
        } else {
            ASSERT_TRUE(db.execute(change).has_value());
        }
        // The budget ends at once; the request goes on for a quarter of the
        // grace after the cut (2 s), long past the pauses here.
        std::thread stop;
        if (c.at == At::ReadingBack) {
            stop = std::thread([&] {
                const auto give_up = std::chrono::steady_clock::now() + 60s;
                while (std::chrono::steady_clock::now() < give_up) {
                    auto n = watch->fetch_one(Sql("SELECT COUNT(*)::int8 FROM pg_stat_activity WHERE datname = "
                                                  "current_database() AND query LIKE 'SELECT label, pg_sleep%' "
                                                  "AND state = 'active'"));
                    if (n && n->i64(std::size_t{0}).value_or(0) == 1) break;
                }
                db.stop_waiting(8s, 0ms);
            });
        } else {
            db.stop_waiting(8s, 20ms);
            std::this_thread::sleep_for(300ms);
        }
        auto label = c.at == At::Held ? tx->fetch_one(read_back) : db.fetch_one(read_back);
        if (stop.joinable()) {
            stop.join();
            std::this_thread::sleep_for(300ms);
        }
        ASSERT_TRUE(label.has_value()) << label.error().message();
        EXPECT_EQ(label->text(std::size_t{0}).value_or("?"), "new");
        auto other = std::async(std::launch::async, [&] { return db.fetch_one(read_back); }).get();
        ASSERT_FALSE(other.has_value()) << "the pool served another thread after the cut";
        EXPECT_EQ(other.error().message(), stopped_waiting().message());
        if (tx) {
            auto committed = tx->commit();
            EXPECT_TRUE(committed.has_value()) << committed.error().message();
        }
        db.close();

        auto stored = watch->fetch_one(Sql("SELECT label FROM seats WHERE id = 1"));
        ASSERT_TRUE(stored.has_value()) << stored.error().message();
        EXPECT_EQ(stored->text(std::size_t{0}).value_or("?"), "new");
    }
}

// Nothing is logged and no thread is started while the pool's lock is
// held: a log line or a thread start may block (a full pipe, a system that
// takes its time), and every caller and the stop would wait behind it. The
// probe asks for the lock from a thread of its own (the pool's size) and
// waits a while: at each thread start and each log line of a stop that
// cuts off work.
class PoolLockProbe {
public:
    explicit PoolLockProbe(std::function<void()> take) : take_(std::move(take)), thread_([this] { run(); }) {}
    ~PoolLockProbe() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // Is the lock free, as seen from the probe's thread (within 5 s)? A
    // probe still waiting from an earlier look counts as held.
    bool free() {
        std::unique_lock lock(mutex_);
        if (asked_ != done_) return false;
        ++asked_;
        cv_.notify_all();
        return cv_.wait_for(lock, 5s, [&] { return done_ == asked_; });
    }
    void held_at(std::string what) {
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(what));
    }
    std::vector<std::string> held() {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return ending_ || asked_ != done_; });
            if (asked_ == done_) return;
            lock.unlock();
            take_();
            lock.lock();
            ++done_;
            cv_.notify_all();
        }
    }

    const std::function<void()> take_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t asked_ = 0, done_ = 0;
    bool ending_ = false;
    std::vector<std::string> held_;
    std::thread thread_;
};

TEST(Connect, APostgresStopLogsAndStartsNothingUnderThePoolsLock) {
    if (testing::postgres_admin_url().empty()) GTEST_SKIP() << "TEST_DATABASE_URL not set";
    std::shared_ptr<PoolLockProbe> probe;
    std::mutex probe_mutex;
    auto current = [&] {
        std::lock_guard lock(probe_mutex);
        return probe;
    };
    DbOptions options;
    options.start_thread = [&](std::function<void()> body) {
        if (auto p = current(); p && !p->free()) p->held_at("a thread start");
        return std::thread(std::move(body));
    };
    auto t = testing::TestDatabase::create("postgres", false, options);
    ASSERT_TRUE(t.has_value()) << t.error();
    Db& db = t->db();
    ASSERT_TRUE(db.execute(Sql("CREATE TABLE seats (id INT PRIMARY KEY, label TEXT)")).has_value());
    ASSERT_TRUE(db.execute(Sql("INSERT INTO seats VALUES (1, 'old')")).has_value());
    {
        std::lock_guard lock(probe_mutex);
        probe = std::make_shared<PoolLockProbe>([&db] { (void)db.pool_size(); });
    }
    std::vector<std::string> lines;
    log::install(log::Filter(), false, [&](std::string_view line) {
        if (auto p = current(); p && !p->free()) p->held_at(std::string(line));
        std::lock_guard lock(probe_mutex);
        lines.emplace_back(line);
    });

    auto other = connect(t->url());
    ASSERT_TRUE(other.has_value());
    auto lock = other->begin();
    ASSERT_TRUE(lock.has_value());
    ASSERT_TRUE(lock->fetch_all(Sql("SELECT 1 FROM seats WHERE id = 1 FOR UPDATE")).has_value());
    // Four connections of the pool's ten wait for the row (so the threads
    // that send the cancels are fewer than the sender may have): the cut
    // breaks them off.
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] { (void)db.execute(Sql("UPDATE seats SET label = 'new' WHERE id = 1")); });
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (db.pool_size() < 4 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    db.stop_waiting(60s, 200ms);
    for (auto& c : callers) c.join();
    db.close();
    log::install(log::Filter(), false);
    (void)lock->rollback();

    EXPECT_EQ(current()->held(), std::vector<std::string>{});
    std::lock_guard guard(probe_mutex);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("the stop's budget is spent") != std::string::npos;
    })) << "the stop logged no cut";
}

// A database for the pool's stop: it answers every statement after a short
// while, or it falls silent (from then on nothing is answered and no
// opening gets through), or it keeps one statement waiting a while (as
// behind a lock) or leaves it without its answer, also when asked to end
// it (a cancel that does not get through).
struct FakeDatabase {
    std::mutex mutex;
    std::condition_variable changed; // a connection was cut short or hung up on
    std::atomic<bool> silent{false};
    std::atomic<bool> hang_next{false};        // the next statement is never answered ...
    std::atomic<bool> deaf_next{false};        // ... not even when it is cut short ...
    std::atomic<long long> hold_next_ms{0};    // ... or only after this long
    std::atomic<int> openings{0};
};

class FakeConnection final : public Connection {
public:
    explicit FakeConnection(FakeDatabase& db) : db_(db) {}
    Dialect dialect() const noexcept override { return Dialect::Sqlite; }
    DbLocation location() override { return DbLocation{.file = ":memory:"}; }

private:
    std::expected<ResultSet, DbError> do_run(std::string_view, const Params&, std::size_t) override {
        auto wait = std::chrono::milliseconds(db_.hold_next_ms.exchange(0));
        const bool deaf = db_.deaf_next.exchange(false);
        if (db_.hang_next.exchange(false) || deaf || db_.silent) wait = 60s;
        if (wait > 0ms) {
            // Until it is broken off; a stop that forgets a statement that
            // is never answered fails the test by its success a minute later.
            std::unique_lock lock(db_.mutex);
            db_.changed.wait_for(lock, wait, [&] { return hung_up_ || (interrupted_ && !deaf); });
            if (interrupted_ && !deaf) return std::unexpected(DbError::driver("interrupted"));
            if (hung_up_) return std::unexpected(DbError::driver("hung up"));
            return ResultSet{};
        }
        std::this_thread::sleep_for(5ms);
        return ResultSet{};
    }
    std::expected<void, DbError> do_execute_batch(std::string_view) override { return {}; }
    std::expected<std::string, DbError> do_data_version() override { return "1"; }
    bool do_ping(clock::time_point) override { return !db_.silent; }
    bool do_reusable() override {
        std::lock_guard lock(db_.mutex);
        return !interrupted_;
    }
    bool interrupt(bool) noexcept override {
        std::lock_guard lock(db_.mutex);
        interrupted_ = true;
        db_.changed.notify_all();
        return false;
    }
    void do_hang_up() noexcept override {
        std::lock_guard lock(db_.mutex);
        hung_up_ = true;
        db_.changed.notify_all();
    }

    FakeDatabase& db_;
    bool interrupted_ = false;
    bool hung_up_ = false;
};

std::expected<std::shared_ptr<Pool>, DbError> open_fake(FakeDatabase& db, std::size_t connections) {
    PoolOptions options;
    options.max_connections = connections;
    return Pool::open(
        options, [&db](auto deadline, const WaitUntil& until) -> std::expected<std::unique_ptr<Connection>, DbError> {
            ++db.openings;
            if (!db.silent) return std::make_unique<FakeConnection>(db);
        // Taken in and never answered, as by a server that stands still.
            while (std::chrono::steady_clock::now() < until()) std::this_thread::sleep_for(2ms);
            return std::unexpected(std::chrono::steady_clock::now() < deadline ? stopped_waiting()
                                                                               : acquire_timed_out());
        });
}

// The stop lets work on a database that answers go on, however long the
// callers wait for a connection or a statement waits behind others, until
// the stop's budget is spent, and cuts off early only a database that has
// fallen silent. What a cut for the budget does not end has half a grace
// more, and is then hung up on.
TEST(Pool, AStopCutsOffASilentDatabaseAndWhatOutlastsTheBudget) {
    enum class Fault { None, OneWaits, OneNeverAnswered, OneDeafToTheCut, SilentBeforeTheStop, SilentDuringTheGrace };
    struct Case {
        const char* name;
        Fault fault;
        bool budget_spent; // the callers go on past the budget's end
    };
    // Sixty times a statement's time: only a statement kept waiting or
    // left unanswered lasts it, also on a busy machine.
    constexpr auto kGrace = 300ms;
    constexpr std::size_t kConnections = 3, kCallers = 12;
    for (const Case c : {Case{"the database answers", Fault::None, false},
                         Case{"one statement waits for three graces", Fault::OneWaits, false},
                         Case{"the work outlasts the budget", Fault::None, true},
                         Case{"one statement is never answered", Fault::OneNeverAnswered, true},
                         Case{"one statement does not end when cut short", Fault::OneDeafToTheCut, true},
                         Case{"silent before the stop", Fault::SilentBeforeTheStop, false},
                         Case{"silent during the grace", Fault::SilentDuringTheGrace, false}}) {
        SCOPED_TRACE(c.name);
        FakeDatabase db;
        auto pool = open_fake(db, kConnections);
        ASSERT_TRUE(pool.has_value());

        // Callers that take a connection for one statement at a time, four
        // times as many as there are connections: each waits for one for
        // longer than the grace, and goes on until long past the cut-off.
        const auto start = std::chrono::steady_clock::now();
        const auto stop = start + kGrace, end = stop + 4 * kGrace;
        const auto budget = c.budget_spent ? 2 * kGrace : 60 * kGrace;
        std::mutex mutex;
        std::vector<std::string> failures;
        auto first_failure = std::chrono::steady_clock::time_point::max();
        auto last_failure = std::chrono::steady_clock::time_point::min();
        std::atomic<int> answered_after_stop{0};
        std::vector<std::thread> callers;
        for (std::size_t i = 0; i < kCallers; ++i)
            callers.emplace_back([&] {
                while (std::chrono::steady_clock::now() < end) {
                    auto conn = (*pool)->acquire();
                    auto ran = conn ? (*conn)->run("x", {}, 0) : std::unexpected(conn.error());
                    if (!ran) {
                        std::lock_guard lock(mutex);
                        failures.push_back(ran.error().message());
                        first_failure = std::min(first_failure, std::chrono::steady_clock::now());
                        last_failure = std::max(last_failure, std::chrono::steady_clock::now());
                        return;
                    }
                    if (std::chrono::steady_clock::now() > stop) ++answered_after_stop;
                }
            });
        if (c.fault == Fault::SilentBeforeTheStop) db.silent = true;
        if (c.fault == Fault::OneWaits)
            db.hold_next_ms = std::chrono::duration_cast<std::chrono::milliseconds>(3 * kGrace).count();
        if (c.fault == Fault::OneNeverAnswered) db.hang_next = true;
        if (c.fault == Fault::OneDeafToTheCut) db.deaf_next = true;
        std::this_thread::sleep_until(stop);
        const auto stopped = std::chrono::steady_clock::now();
        (*pool)->stop_waiting(kGrace, budget);
        int openings_at_silence = db.openings;
        if (c.fault == Fault::SilentDuringTheGrace) {
            std::this_thread::sleep_for(kGrace / 2);
            openings_at_silence = db.openings;
            db.silent = true;
        }
        for (auto& t : callers) t.join();

        auto after = (*pool)->acquire();
        const bool cut =
            c.budget_spent || c.fault == Fault::SilentBeforeTheStop || c.fault == Fault::SilentDuringTheGrace;
        if (!cut) {
            EXPECT_EQ(failures, std::vector<std::string>{});
            EXPECT_GT(answered_after_stop.load(), 0);
            EXPECT_TRUE(after.has_value()) << after.error().message();
        } else {
            // Every caller fails: the statements are broken off and the
            // waits for a connection end with the stop.
            EXPECT_EQ(failures.size(), kCallers);
            for (const auto& f : failures)
                EXPECT_TRUE(f == "interrupted" || f == "hung up" ||
                            f == "gave up waiting for the database: the server is stopping")
                    << f;
            if (c.fault == Fault::OneNeverAnswered) {
                EXPECT_EQ(std::count(failures.begin(), failures.end(), "interrupted"), 1);
            }
            // The one that the cut does not end is hung up on, and only
            // once the database has had half a grace to end it.
            EXPECT_EQ(std::count(failures.begin(), failures.end(), "hung up"),
                      c.fault == Fault::OneDeafToTheCut ? 1 : 0);
            if (c.fault == Fault::OneDeafToTheCut) {
                EXPECT_GE(last_failure, stopped + budget + kGrace / 2);
            }
            // A database that answers is cut off no sooner than the budget says.
            if (c.budget_spent) {
                EXPECT_GE(first_failure, stopped + budget);
            }
            ASSERT_FALSE(after.has_value());
            EXPECT_EQ(after.error().message(), "gave up waiting for the database: the server is stopping");
            // Each slot opened at most once more: no caller went on to open
            // a connection after another had given up.
            if (!c.budget_spent) {
                EXPECT_LE(db.openings - openings_at_silence, static_cast<int>(kConnections));
            }
        }
        after = std::unexpected(DbError::message("given back"));
        (*pool)->close();
        EXPECT_EQ((*pool)->size(), 0u);
    }
}

TEST(Connect, ForeignKeysAreEnforcedOnEveryBackend) {
    testing::for_each_backend([](Db& db) {
        auto r = db.execute(Sql("INSERT INTO professions (slug, title, description, stats, hall_slug)"
                                " VALUES ('p', 'P', 'd', '{}', 'no-such-hall')"));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), DbError::Kind::Driver);
        EXPECT_TRUE(r.error().is_foreign_key_violation()) << r.error().message();
    });
}

TEST(Connect, TransactionsCommitOrRollBack) {
    testing::for_each_backend([](Db& db) {
        const Sql insert{"INSERT INTO halls (slug, title) VALUES (?1, ?2)",
                         "INSERT INTO halls (slug, title) VALUES ($1, $2)"};
        {
            auto tx = db.begin();
            ASSERT_TRUE(tx.has_value()) << tx.error().message();
            ASSERT_TRUE(tx->execute(insert, {"a", "A"}).has_value());
            // dropped without commit
        }
        {
            auto tx = db.begin();
            ASSERT_TRUE(tx.has_value());
            ASSERT_TRUE(tx->execute(insert, {"b", "B"}).has_value());
            auto dup = tx->execute(insert, {"b", "B"});
            ASSERT_FALSE(dup.has_value());
            EXPECT_TRUE(dup.error().is_unique_violation()) << dup.error().message();
            ASSERT_TRUE(tx->rollback().has_value());
        }
        {
            auto tx = db.begin();
            ASSERT_TRUE(tx.has_value());
            ASSERT_TRUE(tx->execute(insert, {"c", "C"}).has_value());
            ASSERT_TRUE(tx->commit().has_value());
            EXPECT_FALSE(tx->execute(insert, {"d", "D"}).has_value()); // ended
        }
        auto rows = db.fetch_all(Sql("SELECT slug FROM halls ORDER BY slug"));
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].text("slug").value(), "c");
    });
}

TEST(Connect, ConcurrentCallersShareTheFilePool) {
    testing::for_each_backend([](Db& db) {
        const Sql insert{"INSERT INTO halls (slug, title, floor) VALUES (?1, 't', ?2)",
                         "INSERT INTO halls (slug, title, floor) VALUES ($1, 't', $2)"};
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < 16; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 10; ++i) {
                    auto slug = "h" + std::to_string(t) + "-" + std::to_string(i);
                    if (!db.execute(insert, {slug, i})) ++failures;
                    if (!db.fetch_all(Sql("SELECT slug FROM halls"))) ++failures;
                }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_LE(db.pool_size(), 10u);
        auto count = db.fetch_one(Sql("SELECT COUNT(*) FROM halls"));
        ASSERT_TRUE(count.has_value());
        EXPECT_EQ(count->i64(0).value(), 160);
    });
}

// What a reader may keep is only as good as the data version it was made
// from: the version must move with every commit (of this pool, of another
// pool on the same database, inside a transaction), only once the commit is
// visible, and stay put while only reads happen.
TEST(Connect, DataVersionMovesWithEveryCommitOnceItIsVisible) {
    for (const auto& backend : testing::test_backends()) {
        SCOPED_TRACE("backend " + backend);
        auto t = testing::TestDatabase::create(backend);
        ASSERT_TRUE(t.has_value()) << t.error();
        Db& db = t->db();
        auto version = [&db] {
            auto v = db.data_version();
            EXPECT_TRUE(v.has_value()) << v.error().message();
            return v.value_or("");
        };
        const Sql insert{"INSERT INTO halls (slug, title) VALUES (?1, 't')",
                         "INSERT INTO halls (slug, title) VALUES ($1, 't')"};
        // A connection's first look counts as a change; then reads leave it.
        // (On PostgreSQL the writes of every database of the server move
        // it, and other tests write there at the same time.)
        (void)version();
        std::string before = version();
        ASSERT_TRUE(db.fetch_all(Sql("SELECT slug FROM halls")).has_value());
        if (backend == "sqlite") {
            EXPECT_EQ(version(), before);
        }

        ASSERT_TRUE(db.execute(insert, {"a"}).has_value());
        std::string after_write = version();
        EXPECT_NE(after_write, before);

        {
            auto tx = db.begin();
            ASSERT_TRUE(tx.has_value()) << tx.error().message();
            ASSERT_TRUE(tx->execute(insert, {"b"}).has_value());
            std::string during = version(); // another connection: the write is not visible yet
            ASSERT_TRUE(tx->commit().has_value());
            EXPECT_NE(version(), during);
        }

        auto other = connect(t->url());
        ASSERT_TRUE(other.has_value()) << other.error().message();
        std::string mine = version();
        ASSERT_TRUE(other->execute(insert, {"c"}).has_value());
        EXPECT_NE(version(), mine) << "a commit of another pool on the same database";
    }
}

} // namespace
} // namespace velmora::db
