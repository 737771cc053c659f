// A statement that waits for SQLite's write lock, held by another
// connection, waits for it up to its busy time-out, and no longer once the
// stop cuts its connection short: sqlite3_interrupt does not end that wait,
// so the connection's own busy handler must. The time-out is made a minute
// long here, so that a wait that ignores the cut outlasts any bound a busy
// machine could need.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "db/sqlite_connection.hpp"

namespace {

using namespace std::chrono_literals;
using velmora::db::Connection;
using velmora::db::SqliteOptions;

class SqliteLockWait : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-lock-wait.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        options_.path = (dir_ / "lock.db").string();
        options_.busy_timeout = 60s;
        auto conn = velmora::db::open_sqlite(options_, std::make_shared<std::atomic<std::uint64_t>>(0));
        ASSERT_TRUE(conn.has_value()) << conn.error().message();
        conn_ = std::move(*conn);
        ASSERT_TRUE(conn_->execute_batch("CREATE TABLE t (v INTEGER);").has_value());
        // Another connection, as another server on the file would be,
        // holds the write lock.
        ASSERT_EQ(sqlite3_open(options_.path.c_str(), &holder_), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(holder_, "BEGIN IMMEDIATE; INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    void TearDown() override {
        if (holder_) sqlite3_close(holder_);
        conn_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    std::filesystem::path dir_;
    SqliteOptions options_;
    std::unique_ptr<Connection> conn_;
    sqlite3* holder_ = nullptr;
};

TEST_F(SqliteLockWait, ACutEndsTheWaitForTheLock) {
    auto write = std::async(std::launch::async, [this] { return conn_->run("INSERT INTO t VALUES (2)", {}, 0); });
    // Waiting for the lock, not yet failed.
    ASSERT_EQ(write.wait_for(300ms), std::future_status::timeout);
    EXPECT_TRUE(conn_->waiting_since().has_value());

    conn_->cut_short(true);
    // Within the busy handler's next pause (100 ms at most); the bound only
    // catches a wait that goes on to the time-out.
    ASSERT_EQ(write.wait_for(20s), std::future_status::ready) << "the wait for the lock ignored the cut";
    auto result = write.get();
    EXPECT_FALSE(result.has_value());

    // Nothing was written once the lock was free.
    ASSERT_EQ(sqlite3_exec(holder_, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(holder_, "SELECT COUNT(*) FROM t WHERE v = 2", -1, &count, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 0);
    sqlite3_finalize(count);
}

TEST_F(SqliteLockWait, WithoutACutTheWaitEndsWithTheLock) {
    auto write = std::async(std::launch::async, [this] { return conn_->run("INSERT INTO t VALUES (2)", {}, 0); });
    ASSERT_EQ(write.wait_for(300ms), std::future_status::timeout);
    ASSERT_EQ(sqlite3_exec(holder_, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(write.wait_for(20s), std::future_status::ready);
    auto result = write.get();
    EXPECT_TRUE(result.has_value()) << result.error().message();
}

} // namespace
