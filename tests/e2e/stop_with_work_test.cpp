// A stop (SIGTERM) that comes while a database that answers has work under
// way lets that work finish within the stop's budget, also where it waits
// behind other work for longer than the stop's grace for the database: seat
// batches of many codes at once, the stop coming once the first codes are
// stored, each answered 200 with all its codes, none cut off by the stop.
// On SQLite the writes queue on its write lock, every sync of the file made
// slow as on a busy disk (a write that waits for the lock longer than
// SQLite's busy time-out fails as it would without the stop, its batch
// keeping the codes it stored before); on PostgreSQL, which answers so fast
// that it is reached through a relay that holds every packet a moment, one
// batch waits for a row lock that the test holds meanwhile. The grace is
// shortened to 1 s: the waits outlast it, the database's answers come far
// more often (also on a busy machine, where a shorter one was spent in the
// pauses of a starved process). And work that outlasts the stop's budget (a
// database 80 ms away each way, a SQLite on a slow disk) is broken off when
// it is spent: every batch is answered, and the server ends on its own soon
// after. On PostgreSQL what is broken off is broken off in the server too: a
// change that waited for a row lock past the budget and was answered 500 is
// not made once the lock goes, after the server has ended.

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/api.hpp"
#include "support/database.hpp"
#include "support/raw_client.hpp"
#include "support/relay.hpp"
#include "support/server.hpp"

using e2e::FreezableRelay;
using e2e::HttpResponse;
using e2e::parse;
using e2e::RawClient;
using e2e::Sql;
using e2e::str;
using e2e::TestServer;
using namespace std::chrono_literals;

namespace {

int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

constexpr const char* kAdminName = "chef";
constexpr const char* kAdminPassword = "geheim-Passwort-1";

class StopWithWorkUnderWay : public ::testing::TestWithParam<std::string> {
protected:
    bool postgres() const { return GetParam() == "postgres"; }

    // A server on the backend under test with `batches` classes: SQLite
    // with the overrides' slow syncs, PostgreSQL through the relay, which
    // holds every packet `latency` once the classes are made.
    void start(TestServer::Overrides overrides, int batches, std::chrono::milliseconds latency = 0ms) {
        TestServer::Env env = {
            {"BOOTSTRAP_ADMIN_USERNAME", kAdminName}, {"BOOTSTRAP_ADMIN_PASSWORD", kAdminPassword}, {"RUN_SEED", "0"}};
        std::string pg_url;
        if (postgres()) {
            auto url = e2e::fresh_postgres_url();
            if (!url) GTEST_SKIP() << "TEST_DATABASE_URL not set";
            pg_url = *url;
            relay_ = std::make_unique<FreezableRelay>(pg_url);
            env["DATABASE_URL"] = relay_->url();
            env["PROGRESS_HMAC_SECRET"] = "test-secret";
            overrides.sqlite_sync_delay.reset();
        }
        server_ = std::make_unique<TestServer>(env, true, overrides);
        sql_ =
            std::make_unique<Sql>(pg_url.empty() ? Sql::sqlite(server_->dir() / "velmora.db") : Sql::postgres(pg_url));
        admin_ = e2e::login(*server_, kAdminName, kAdminPassword);
        for (int i = 0; i < batches; ++i) {
            auto res = server_->post_json("/api/groups", "{\"name\":\"Klasse " + std::to_string(i) + "\"}",
                                          e2e::bearer(admin_));
            ASSERT_EQ(res.status, 200u) << res.body;
            groups_.push_back(str(parse(res), "id"));
        }
        if (relay_) relay_->delay(latency);
    }

    int stored(const std::string& where = "") const {
        return std::stoi(sql_->scalar("SELECT COUNT(*) FROM invite_codes WHERE kind = 'individual'" + where));
    }
    int stored_for(const std::string& group) const { return stored(" AND group_id = '" + group + "'"); }

    // All batches at once, each on a connection of its own; returns once the
    // first codes are stored.
    void send_batches(int codes) {
        const std::string body = "{\"count\":" + std::to_string(codes) + "}";
        for (const auto& g : groups_) {
            clients_.push_back(std::make_unique<RawClient>(server_->port()));
            ASSERT_TRUE(
                clients_.back()->write(e2e::raw_json_post("/api/groups/" + g + "/invite-codes/batch", admin_, body)));
        }
        e2e::wait_for_seat_codes(*sql_);
    }

    // Each batch's answer: 200 with all its codes, stored; else a server
    // error, the batch keeping what it stored before. Returns how many
    // were 200.
    int check_answers(int codes) {
        int whole = 0;
        for (std::size_t i = 0; i < groups_.size(); ++i) {
            SCOPED_TRACE("batch " + std::to_string(i));
            auto res = clients_[i]->read_response(5s);
            EXPECT_TRUE(res.has_value()) << "no answer";
            const int rows = stored_for(groups_[i]);
            if (res && res->status == 200) {
                ++whole;
                auto listed = parse(*res);
                EXPECT_TRUE(listed.is_array()) << res->body;
                EXPECT_EQ(listed.is_array() ? listed.as_array().size() : 0u, static_cast<std::size_t>(codes));
                EXPECT_EQ(rows, codes);
            } else {
                EXPECT_TRUE(res && (res->status == 500 || res->status == 503)) << (res ? res->body : "");
                EXPECT_LT(rows, codes);
            }
        }
        return whole;
    }

    std::unique_ptr<FreezableRelay> relay_;
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<Sql> sql_;
    std::string admin_;
    std::vector<std::string> groups_;
    std::vector<std::unique_ptr<RawClient>> clients_;
};

TEST_P(StopWithWorkUnderWay, WorkThatWaitsBehindOtherWorkFinishes) {
    constexpr auto kGrace = 1s;
    // SQLite: each code costs the write lock 10 ms more, and the batches
    // queue for it for seconds, within its busy time-out of 5 s.
    // PostgreSQL: 40 batches queue for the ten connections.
    const int batches = postgres() ? 40 : 10, codes = postgres() ? 60 : 30;
    start({.database_grace = kGrace, .sqlite_sync_delay = 10ms}, batches, 5ms);
    if (IsSkipped()) return;
    send_batches(codes);
    const int before_stop = stored();

    // PostgreSQL: the batch that stored first waits for its class's row,
    // locked by the test for three graces, while the others go on.
    std::optional<Sql::Transaction> lock;
    std::string locked;
    if (postgres()) {
        locked = sql_->scalar("SELECT group_id FROM invite_codes WHERE kind = 'individual' LIMIT 1");
        lock.emplace(sql_->begin());
        lock->exec("SELECT 1 FROM groups WHERE id = '" + locked + "' FOR UPDATE");
    }
    std::thread release([&] {
        if (!lock) return;
        std::this_thread::sleep_for(3 * kGrace);
        lock->commit();
    });
    // The bound only catches a stop that hangs.
    EXPECT_EQ(server_->terminate_and_wait(120s), 0) << server_->stderr_text();
    release.join();
    ASSERT_LT(before_stop, batches * codes) << "the batches were done before the stop";

    const int refused = batches - check_answers(codes);
    // Only SQLite's own busy time-out refuses any: the stop cuts off no wait
    // of a database that answers.
    const std::string log = server_->stdout_text();
    EXPECT_EQ(log.find("the server is stopping"), std::string::npos) << log;
    EXPECT_EQ(log.find("the stop's budget is spent"), std::string::npos) << log;
    if (postgres()) {
        EXPECT_EQ(refused, 0) << log;
        EXPECT_EQ(stored_for(locked), codes) << "the batch that waited for the lock";
    } else {
        EXPECT_LE(refused, count_of(log, "request failed status=500 cause=error returned from database: (code: 5) "
                                         "database is locked"))
            << log;
    }
}

TEST_P(StopWithWorkUnderWay, WorkThatOutlastsTheBudgetIsBrokenOffAndAnswered) {
    // SQLite: 20 ms per code, ten batches of 60 (12 s of writes); PostgreSQL
    // 80 ms away each way, 40 batches of 60 (about 40 s). A budget of 3 s.
    constexpr auto kBudget = 3s;
    const int batches = postgres() ? 40 : 10, codes = 60;
    start({.stop_budget = kBudget, .sqlite_sync_delay = 20ms}, batches, 80ms);
    if (IsSkipped()) return;
    send_batches(codes);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server_->terminate_and_wait(120s), 0) << server_->stderr_text();
    const auto took = std::chrono::steady_clock::now() - start;
    // About the budget and a fraction of a second (bench/stop_under_load.py
    // measures it); the stop without a budget took the whole work's time.
    EXPECT_LT(took, 5 * (kBudget + 1s)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const int whole = check_answers(codes);
    EXPECT_LT(whole, batches) << "the work did not outlast the budget";
    EXPECT_TRUE(server_->wait_for_log("the stop's budget is spent: the work on the database is broken off"))
        << server_->stdout_text();
}

// Label changes that wait in the PostgreSQL server for row locks that other
// sessions hold. Whatever the stop does, a change answered 500 is not made
// and one answered 200 is: closing the socket alone would leave a statement
// waiting there, and once its lock went it would commit the change that was
// answered 500.
class StopOnPostgres : public ::testing::Test {
protected:
    // A server on a fresh database (through a relay `latency` away each way,
    // when given) with `codes` seat codes of one class.
    void start(TestServer::Overrides overrides, int codes, std::chrono::milliseconds latency = 0ms) {
        auto url = e2e::fresh_postgres_url();
        if (!url) GTEST_SKIP() << "TEST_DATABASE_URL not set";
        url_ = *url;
        std::string server_url = url_;
        if (latency > 0ms) {
            relay_ = std::make_unique<FreezableRelay>(url_);
            server_url = relay_->url();
        }
        server_ = std::make_unique<TestServer>(TestServer::Env{{"BOOTSTRAP_ADMIN_USERNAME", kAdminName},
                                                               {"BOOTSTRAP_ADMIN_PASSWORD", kAdminPassword},
                                                               {"RUN_SEED", "0"},
                                                               {"DATABASE_URL", server_url},
                                                               {"PROGRESS_HMAC_SECRET", "test-secret"}},
                                               true, overrides);
        sql_ = std::make_unique<Sql>(Sql::postgres(url_));
        admin_ = e2e::login(*server_, kAdminName, kAdminPassword);
        auto group = server_->post_json("/api/groups", R"({"name":"Klasse 7b"})", e2e::bearer(admin_));
        ASSERT_EQ(group.status, 200u) << group.body;
        auto batch = server_->post_json("/api/groups/" + str(parse(group), "id") + "/invite-codes/batch",
                                        "{\"count\":" + std::to_string(codes) + "}", e2e::bearer(admin_));
        ASSERT_EQ(batch.status, 200u) << batch.body;
        const auto listed = parse(batch);
        for (const auto& code : listed.as_array()) {
            codes_.push_back(str(code, "code"));
            labels_.push_back(label_of(codes_.back()));
        }
        if (relay_) relay_->delay(latency);
    }

    std::string label_of(const std::string& code) const {
        return sql_->scalar("SELECT label FROM invite_codes WHERE code = '" + code + "'");
    }

    // Each code's row locked by a session of the test's own, and a PATCH of
    // its label sent for each; returns once every change waits for its lock.
    void send_changes_behind_locks() {
        for (const auto& code : codes_) {
            locks_.push_back(sql_->begin());
            locks_.back().exec("SELECT 1 FROM invite_codes WHERE code = '" + code + "' FOR UPDATE");
        }
        const std::string body = R"({"label":"Fensterplatz"})";
        for (const auto& code : codes_) {
            clients_.push_back(std::make_unique<RawClient>(server_->port()));
            ASSERT_TRUE(clients_.back()->write(e2e::raw_request("PATCH", "/api/invite-codes/" + code,
                                                                {{"Authorization", "Bearer " + admin_},
                                                                 {"Content-Type", "application/json"},
                                                                 {"Content-Length", std::to_string(body.size())}},
                                                                body)));
        }
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (changes("wait_event_type = 'Lock'") != std::to_string(codes_.size()) &&
               std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(changes("wait_event_type = 'Lock'"), std::to_string(codes_.size()))
            << "the changes never all waited for their locks";
    }

    // The server's label changes in this test's database, by what they do.
    std::string changes(const std::string& state) const {
        return sql_->scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND " + state +
                            " AND query LIKE 'UPDATE invite_codes SET label%'");
    }

    // Once the server has ended and every lock has gone (whatever still
    // waited for one in the database's server runs now): each change is
    // made if and only if it was answered 200. Gives the answers' statuses.
    std::vector<unsigned> answers_as_made(const std::vector<std::optional<HttpResponse>>& answers) {
        const auto gone_by = std::chrono::steady_clock::now() + 60s;
        while (changes("state = 'active'") != "0" && std::chrono::steady_clock::now() < gone_by)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(changes("state = 'active'"), "0");
        std::vector<unsigned> statuses;
        for (std::size_t i = 0; i < codes_.size(); ++i) {
            SCOPED_TRACE("change " + std::to_string(i));
            const auto& res = answers[i];
            EXPECT_TRUE(res.has_value()) << "no answer";
            if (!res) continue;
            statuses.push_back(res->status);
            if (res->status == 200) {
                EXPECT_EQ(str(parse(*res), "label"), "Fensterplatz") << res->body;
                EXPECT_EQ(label_of(codes_[i]), "Fensterplatz") << "answered 200, not made";
            } else {
                e2e::expect_error(*res, 500,
                                  "Auf dem Server ist ein Fehler aufgetreten. Bitte später erneut versuchen.");
                EXPECT_EQ(label_of(codes_[i]), labels_[i]) << "answered 500, made after all";
            }
        }
        return statuses;
    }

    std::string url_;
    std::unique_ptr<FreezableRelay> relay_;
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<Sql> sql_;
    std::string admin_;
    std::vector<std::string> codes_, labels_;
    std::vector<Sql::Transaction> locks_;
    std::vector<std::unique_ptr<RawClient>> clients_;
};

constexpr const char* kNotKnown = "what it makes of it is not known";

// A change that waits for its row lock past the budget: cancelled in the
// server, answered 500, not made once the lock goes after the exit. Also at
// the thread allowance that a start and a sign-in leave (every thread that
// the cancel needs was there before the stop).
TEST_F(StopOnPostgres, AChangeBrokenOffAtTheBudgetIsNotMadeOnceTheLockGoes) {
    struct Case {
        const char* name;
        bool at_the_allowance;
    };
    for (const Case c : {Case{"threads as needed", false}, Case{"at the allowance after a sign-in", true}}) {
        SCOPED_TRACE(c.name);
        TestServer::Overrides overrides{.stop_budget = 1s};
        if (c.at_the_allowance) {
            auto url = e2e::fresh_postgres_url();
            if (!url) GTEST_SKIP() << "TEST_DATABASE_URL not set";
            TestServer measured({{"BOOTSTRAP_ADMIN_USERNAME", kAdminName},
                                 {"BOOTSTRAP_ADMIN_PASSWORD", kAdminPassword},
                                 {"RUN_SEED", "0"},
                                 {"DATABASE_URL", *url},
                                 {"PROGRESS_HMAC_SECRET", "test-secret"}},
                                true, {.thread_allowance = 10000});
            e2e::login(measured, kAdminName, kAdminPassword);
            overrides.thread_allowance = measured.thread_count();
        }
        start(overrides, 1);
        if (IsSkipped()) return;
        send_changes_behind_locks();
        // The bound only catches a stop that hangs.
        EXPECT_EQ(server_->terminate_and_wait(120s), 0) << server_->stderr_text();
        auto answer = clients_[0]->read_response(5s);
        // The server has ended; the lock goes.
        locks_[0].commit();
        const auto statuses = answers_as_made({std::move(answer)});
        EXPECT_EQ(statuses, std::vector<unsigned>{500});
        const std::string log = server_->stdout_text();
        EXPECT_NE(log.find("the stop's budget is spent"), std::string::npos) << log;
        EXPECT_EQ(log.find(kNotKnown), std::string::npos) << log;
        locks_.clear();
        clients_.clear();
        codes_.clear();
        labels_.clear();
    }
}

// As many changes as the pool has connections, each waiting for a lock of
// its own longer than the database's grace: every connection waits, none
// answers, and still the database answers; so the stop waits for the locks
// within its budget, and every change is made and answered 200.
TEST_F(StopOnPostgres, EveryConnectionWaitingForALockIsNoSilentDatabase) {
    constexpr auto kGrace = 300ms;
    start({.database_grace = kGrace}, 10);
    if (IsSkipped()) return;
    send_changes_behind_locks();
    std::thread release([&] {
        std::this_thread::sleep_for(5 * kGrace);
        for (auto& lock : locks_) lock.commit();
    });
    EXPECT_EQ(server_->terminate_and_wait(120s), 0) << server_->stderr_text();
    release.join();
    std::vector<std::optional<HttpResponse>> answers;
    for (auto& client : clients_) answers.push_back(client->read_response(5s));
    EXPECT_EQ(answers_as_made(answers), std::vector<unsigned>(codes_.size(), 200));
    const std::string log = server_->stdout_text();
    EXPECT_EQ(log.find("the database does not answer"), std::string::npos) << log;
    EXPECT_EQ(log.find("the stop's budget is spent"), std::string::npos) << log;
}

// Changes whose locks go just after the budget's end, a database 20 ms away
// each way (so that a cancel takes as long to arrive as a statement's
// answer): some end in the server before their cancel comes, others are
// cancelled. Each is answered as the database ended it.
TEST_F(StopOnPostgres, ChangesWhoseLocksGoAsTheBudgetEndsAreAnsweredAsTheDatabaseEndedThem) {
    constexpr auto kBudget = 1s;
    start({.stop_budget = kBudget}, 9, 20ms);
    if (IsSkipped()) return;
    send_changes_behind_locks();
    const auto stop = std::chrono::steady_clock::now();
    server_->signal(SIGTERM);
    // From 5 ms to 300 ms after the budget's end.
    for (std::size_t i = 0; i < locks_.size(); ++i) {
        std::this_thread::sleep_until(stop + kBudget + 5ms + i * 37ms);
        locks_[i].commit();
    }
    EXPECT_EQ(server_->wait_exit(120s), 0) << server_->stderr_text();
    std::vector<std::optional<HttpResponse>> answers;
    for (auto& client : clients_) answers.push_back(client->read_response(5s));
    (void)answers_as_made(answers);
    EXPECT_EQ(server_->stdout_text().find(kNotKnown), std::string::npos) << server_->stdout_text();
}

INSTANTIATE_TEST_SUITE_P(Backends, StopWithWorkUnderWay, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

} // namespace
