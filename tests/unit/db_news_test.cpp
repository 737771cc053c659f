// The news channel between servers on one PostgreSQL database: news sent in
// a transaction arrives only when it commits, news sent alone at once, and a
// listener whose connection the server ends says so instead of waiting on
// in silence. On SQLite sending news does nothing.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/news.hpp"
#include "db_test_support.hpp"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// Everything that arrives within the time.
std::vector<std::string> received(db::NewsListener& listener, std::chrono::milliseconds within) {
    std::vector<std::string> all;
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
        auto got = listener.wait(50ms);
        EXPECT_TRUE(got.has_value()) << got.error().message();
        if (!got) break;
        all.insert(all.end(), got->begin(), got->end());
    }
    return all;
}

TEST(DbNews, OnSqliteSendingIsNothing) {
    auto t = db::testing::TestDatabase::create("sqlite");
    ASSERT_TRUE(t) << t.error();
    EXPECT_TRUE(db::announce(t->db(), {db::News::Kind::AccountChanged, "u1"}));
}

TEST(DbNews, ArrivesWhenItsTransactionCommits) {
    auto t = db::testing::TestDatabase::create("postgres");
    if (!t) GTEST_SKIP() << t.error();
    auto listener = db::NewsListener::open(t->url());
    ASSERT_TRUE(listener) << listener.error().message();
    const db::News a{db::News::Kind::AccountChanged, "u-rolled-back"}, b{db::News::Kind::AccountChanged, "u-kept"},
        c{db::News::Kind::SessionEnded, "abc"};
    {
        auto tx = t->db().begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(db::announce(*tx, a));
        ASSERT_TRUE(tx->rollback());
    }
    auto tx = t->db().begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db::announce(*tx, b));
    EXPECT_TRUE(received(**listener, 200ms).empty()) << "news before the commit";
    ASSERT_TRUE(tx->commit());
    ASSERT_TRUE(db::announce(t->db(), c));
    EXPECT_EQ(received(**listener, 500ms), (std::vector<std::string>{db::news_payload(b), db::news_payload(c)}));
}

TEST(DbNews, ALostConnectionIsAnError) {
    auto t = db::testing::TestDatabase::create("postgres");
    if (!t) GTEST_SKIP() << t.error();
    auto listener = db::NewsListener::open(t->url());
    ASSERT_TRUE(listener) << listener.error().message();
    auto ended = t->db().fetch_one(db::Sql("SELECT COUNT(pg_terminate_backend(pid)) AS n FROM pg_stat_activity "
                                           "WHERE query LIKE 'LISTEN %' AND datname = current_database()"));
    ASSERT_TRUE(ended) << ended.error().message();
    bool lost = false;
    for (int i = 0; i < 40 && !lost; ++i) lost = !(*listener)->wait(50ms).has_value();
    EXPECT_TRUE(lost);
    // A new one listens again.
    auto again = db::NewsListener::open(t->url());
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_TRUE(db::announce(t->db(), {db::News::Kind::SessionEnded, "d"}));
    EXPECT_EQ(received(**again, 500ms), std::vector<std::string>{"session d"});
}

TEST(DbNews, AnUnreachableServerIsAnError) {
    EXPECT_FALSE(db::NewsListener::open("postgres://nobody@127.0.0.1:1/none?connect_timeout=2"));
}

} // namespace
