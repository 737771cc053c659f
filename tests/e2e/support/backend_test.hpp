#pragma once
// A fixture for tests that run on both databases (parameter "sqlite" or
// "postgres"; the PostgreSQL case is skipped without TEST_DATABASE_URL): one
// server of the backend under test with a bootstrap admin, restartable over
// the same directory and database, SQL access to that database, and pupils
// from the shared code of a class the fixture makes.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/api.hpp"
#include "support/database.hpp"
#include "support/server.hpp"

namespace e2e {

class BackendTest : public ::testing::TestWithParam<std::string> {
protected:
    struct Options {
        std::string admin_name;
        std::string admin_password;
        std::string run_seed;           // RUN_SEED of every start
        std::string secret;             // PROGRESS_HMAC_SECRET of every start
        std::string class_id;           // the pupils' class ...
        std::string class_code;         // ... and its shared code
    };

    explicit BackendTest(Options options) : options_(std::move(options)) {}

    void SetUp() override {
        env_ = {{"BOOTSTRAP_ADMIN_USERNAME", options_.admin_name},
                {"BOOTSTRAP_ADMIN_PASSWORD", options_.admin_password},
                {"RUN_SEED", options_.run_seed},
                {"PROGRESS_HMAC_SECRET", options_.secret}};
        if (postgres()) {
            auto url = fresh_postgres_url();
            if (!url) GTEST_SKIP() << "TEST_DATABASE_URL not set";
            env_["DATABASE_URL"] = *url;
            pg_url_ = *url;
        }
    }

    bool postgres() const { return GetParam() == "postgres"; }

    // Starts a server; a later start runs over the first one's directory and
    // database (stop the earlier one first).
    TestServer& start(TestServer::Env extra = {}) {
        servers_.push_back(std::make_unique<TestServer>(env_for(extra)));
        admin_token_.clear();
        if (!sql_)
            sql_ = std::make_unique<Sql>(pg_url_.empty() ? Sql::sqlite(server().dir() / "velmora.db")
                                                         : Sql::postgres(pg_url_));
        return server();
    }

    // A start expected to fail, over the same directory and database.
    TestServer& failed_start() {
        servers_.push_back(std::make_unique<TestServer>(env_for({}), /*wait_listening=*/false));
        EXPECT_EQ(server().wait_exit(), 1);
        return server();
    }

    TestServer::Env env_for(const TestServer::Env& extra) const {
        TestServer::Env env = env_;
        for (auto& [k, v] : extra) env[k] = v;
        if (!servers_.empty())
            for (auto& [k, v] : TestServer::same_dir_env(*servers_.front())) env[k] = v;
        return env;
    }

    TestServer& server() { return *servers_.back(); }
    const Sql& sql() { return *sql_; }

    std::string login(const std::string& name, const std::string& password) {
        auto res = server().post_json("/api/auth/login", "{\"username\":" + json_string(name) +
                                                             ",\"password\":" + json_string(password) + "}");
        EXPECT_EQ(res.status, 200u) << res.body;
        auto v = parse(res);
        return v.find("token") ? v.find("token")->as_string() : std::string();
    }
    // The bootstrap admin's session on the current server.
    std::string admin() {
        if (admin_token_.empty()) admin_token_ = login(options_.admin_name, options_.admin_password);
        return admin_token_;
    }

    // A new pupil session from the shared code of the test's class.
    std::string pupil() {
        if (!class_made_) {
            const std::string admin_id =
                sql().scalar("SELECT user_id FROM users WHERE username = '" + options_.admin_name + "'");
            sql().exec("INSERT INTO groups (id, name, created_by, created_at) VALUES ('" + options_.class_id +
                       "', 'Klasse', '" + admin_id + "', '2026-01-01T08:00:00+00:00')");
            sql().exec("INSERT INTO invite_codes (code, group_id, created_by, created_at, kind) VALUES ('" +
                       options_.class_code + "', '" + options_.class_id + "', '" + admin_id +
                       "', '2026-01-01T08:00:00+00:00', 'shared')");
            class_made_ = true;
        }
        auto res = server().post_json("/api/auth/redeem",
                                      "{\"code\":" + json_string(options_.class_code) + ",\"nickname\":\"Kim\"}");
        EXPECT_EQ(res.status, 200u) << res.body;
        auto v = parse(res);
        return v.find("token") ? v.find("token")->as_string() : std::string();
    }

    Options options_;
    TestServer::Env env_;
    std::string pg_url_;
    std::vector<std::unique_ptr<TestServer>> servers_; // the first owns the directory
    std::unique_ptr<Sql> sql_;
    std::string admin_token_;
    bool class_made_ = false;
};

} // namespace e2e
