// A stop (SIGTERM) that comes while a database that answers has work under
// way lets that work finish, however long past the stop's grace for the
// database: forty seat batches of sixty codes each, the stop coming once
// the first codes are stored, each answered 200 with all its codes or
// refused before it stored any. The grace is shortened to 0.3 s: the work
// outlasts it, each of its statements (milliseconds) does not. On SQLite
// and, when TEST_DATABASE_URL is set, on PostgreSQL, which answers so fast
// that it is reached through a relay that holds every packet a moment, as
// over a slow network.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/api.hpp"
#include "support/database.hpp"
#include "support/raw_client.hpp"
#include "support/relay.hpp"
#include "support/server.hpp"

using e2e::FreezableRelay;
using e2e::parse;
using e2e::RawClient;
using e2e::Sql;
using e2e::str;
using e2e::TestServer;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAdminName = "chef";
constexpr const char* kAdminPassword = "geheim-Passwort-1";

class StopWithWorkUnderWay : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        TestServer::Env env = {
            {"BOOTSTRAP_ADMIN_USERNAME", kAdminName}, {"BOOTSTRAP_ADMIN_PASSWORD", kAdminPassword}, {"RUN_SEED", "0"}};
        std::string pg_url;
        if (GetParam() == "postgres") {
            auto url = e2e::fresh_postgres_url();
            if (!url) GTEST_SKIP() << "TEST_DATABASE_URL not set";
            pg_url = *url;
            relay_ = std::make_unique<FreezableRelay>(pg_url);
            relay_->delay(5ms);
            env["DATABASE_URL"] = relay_->url();
            env["PROGRESS_HMAC_SECRET"] = "test-secret";
        }
        server_ = std::make_unique<TestServer>(env, true, TestServer::Overrides{.database_grace = 300ms});
        sql_ =
            std::make_unique<Sql>(pg_url.empty() ? Sql::sqlite(server_->dir() / "velmora.db") : Sql::postgres(pg_url));
    }

    std::unique_ptr<FreezableRelay> relay_;
    std::unique_ptr<TestServer> server_;
    std::unique_ptr<Sql> sql_;
};

TEST_P(StopWithWorkUnderWay, EverySeatBatchIsAnsweredWholeOrRefusedBeforeItStoredAny) {
    constexpr int kBatches = 40, kCodes = 60;
    TestServer& server = *server_;
    const std::string admin = e2e::login(server, kAdminName, kAdminPassword);
    std::vector<std::string> groups;
    for (int i = 0; i < kBatches; ++i) {
        auto res =
            server.post_json("/api/groups", "{\"name\":\"Klasse " + std::to_string(i) + "\"}", e2e::bearer(admin));
        ASSERT_EQ(res.status, 200u) << res.body;
        groups.push_back(str(parse(res), "id"));
    }
    auto stored = [&](const std::string& where) {
        return std::stoi(sql_->scalar("SELECT COUNT(*) FROM invite_codes WHERE kind = 'individual'" + where));
    };

    // All at once, each on a connection of its own; the stop comes as soon
    // as the first codes are stored.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const auto& g : groups) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(clients.back()->write(e2e::raw_request(
            "POST", "/api/groups/" + g + "/invite-codes/batch",
            {{"Authorization", "Bearer " + admin}, {"Content-Type", "application/json"}, {"Content-Length", "12"}},
            "{\"count\":60}")));
    }
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (stored("") == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    const int before_stop = stored("");
    // The bound only catches a stop that hangs; a stop on a database that
    // answers takes as long as the work under way.
    EXPECT_EQ(server.terminate_and_wait(180s), 0) << server.stderr_text();
    ASSERT_LT(before_stop, kBatches * kCodes) << "the batches were done before the stop";

    for (int i = 0; i < kBatches; ++i) {
        SCOPED_TRACE("batch " + std::to_string(i));
        auto res = clients[static_cast<std::size_t>(i)]->read_response(5s);
        const int rows = stored(" AND group_id = '" + groups[static_cast<std::size_t>(i)] + "'");
        if (res && res->status == 200) {
            auto listed = parse(*res);
            ASSERT_TRUE(listed.is_array()) << res->body;
            EXPECT_EQ(listed.as_array().size(), static_cast<std::size_t>(kCodes));
            EXPECT_EQ(rows, kCodes);
        } else {
            EXPECT_EQ(rows, 0) << "refused with " << (res ? res->status : 0u) << " after storing codes";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, StopWithWorkUnderWay, ::testing::Values("sqlite", "postgres"),
                         [](const ::testing::TestParamInfo<std::string>& p) { return p.param; });

} // namespace
