// A server that the system refuses threads, as under `ulimit -u` for a user
// with no other process: an allowance of threads through the tests' own
// entry (short_deadlines_server.cpp), which counts every thread of the
// process, also one the server started without asking, and names such a
// thread on standard error. A start that cannot get the threads it needs
// ends with status 1 and one line; a server at the count that its start and
// a sign-in leave it answers advice, refuses a change of the AI settings
// whole with the API's 503, goes on, and never has more threads than
// allowed; and every thread it has was started through its one starter.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "support/api.hpp"
#include "support/fake_provider.hpp"
#include "support/server.hpp"

using e2e::bearer;
using e2e::HttpRequest;
using e2e::TestServer;
using fake::FakeProvider;
using fake::Reply;

namespace {

constexpr const char* kAdmin = "threads-admin";
constexpr const char* kPassword = "Faden-Admin-7";
constexpr const char* kServerError = "Auf dem Server ist ein Fehler aufgetreten. Bitte später erneut versuchen.";
constexpr const char* kRefusedLine =
    "Error: the system refused a thread the server needs to start (Resource temporarily unavailable (os error 11)); "
    "the allowance of threads (ulimit -u, LimitNPROC=, TasksMax=) may be too small\n";
const std::string kAsk = R"({"messages":[{"role":"user","content":"Was passt zu mir?"}]})";
// More threads than any start here takes: an allowance that refuses none.
constexpr std::size_t kPlenty = 10000;

// A fresh server with advice on from its variables, pointing at the fake
// provider, and the bootstrap admin.
class ThreadAllowance : public ::testing::Test {
protected:
    std::unique_ptr<TestServer> start(std::size_t allowance, bool wait_listening = true) {
        TestServer::Env env{{"BOOTSTRAP_ADMIN_USERNAME", kAdmin},
                            {"BOOTSTRAP_ADMIN_PASSWORD", kPassword},
                            {"RUN_SEED", "0"},
                            {"AI_PROVIDER", "openai"},
                            {"AI_BASE_URL", provider_.base_url()},
                            {"AI_MODEL", "m"},
                            {"AI_API_KEY", "sk-threads"}};
        return std::make_unique<TestServer>(env, wait_listening, TestServer::Overrides{.thread_allowance = allowance});
    }

    e2e::HttpResponse ask(TestServer& server, const std::string& token) {
        return server.post_json("/api/ai/advise", kAsk, bearer(token));
    }

    FakeProvider provider_;
};

} // namespace

TEST_F(ThreadAllowance, AStartWithoutTheThreadsItNeedsEndsWithOneLine) {
    // What a start takes: the threads the server has once it listens (those
    // it started and let go of on the way were fewer).
    std::size_t needed = 0;
    {
        auto server = start(kPlenty);
        needed = server->thread_count();
        EXPECT_EQ(server->stderr_text(), "");
    }
    ASSERT_GT(needed, 5u);
    // Short of it by any number, the start refuses at another of its parts.
    for (std::size_t allowance = 1; allowance < needed; ++allowance) {
        SCOPED_TRACE(allowance);
        auto server = start(allowance, /*wait_listening=*/false);
        EXPECT_EQ(server->wait_exit(), 1) << server->stderr_text();
        EXPECT_EQ(server->stderr_text(), kRefusedLine);
        EXPECT_EQ(server->stdout_text().find(" listening "), std::string::npos);
    }
    auto enough = start(needed);
    EXPECT_EQ(enough->get("/api/health").status, 200u);
}

TEST_F(ThreadAllowance, AtTheCountAfterASignInAdviceIsAnsweredAndAChangeIsRefusedWhole) {
    provider_.set_default(Reply::completion("Mechatroniker passt: [mechatroniker]"));
    std::size_t after_sign_in = 0;
    {
        auto server = start(kPlenty);
        e2e::login(*server, kAdmin, kPassword);
        after_sign_in = server->thread_count();
    }

    auto server = start(after_sign_in);
    const std::string token = e2e::login(*server, kAdmin, kPassword);
    const auto admin = bearer(token);
    auto advice = ask(*server, token);
    EXPECT_EQ(advice.status, 200u) << advice.body;
    EXPECT_EQ(advice.body, R"({"content":"Mechatroniker passt: [mechatroniker]"})");

    // A new provider needs threads of its own: the change is refused with
    // the API's answer for that, and nothing of it is made.
    const std::string before = server->get("/api/admin/ai/settings", admin).body;
    auto change = server->request(HttpRequest{
        "PUT",
        "/api/admin/ai/settings",
        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}},
        R"({"enabled":true,"provider":"openai","base_url":")" + provider_.base_url() + R"(","model":"neu"})"});
    EXPECT_EQ(change.status, 503u);
    EXPECT_EQ(change.body, std::string(R"({"error":")") + kServerError + R"("})");
    EXPECT_TRUE(server->wait_for_log("cannot start the HTTP client's look-up thread")) << server->stdout_text();
    EXPECT_EQ(server->get("/api/admin/ai/settings", admin).body, before);
    EXPECT_EQ(server->get("/api/ai/status", admin).body, R"({"enabled":true})");

    // The server goes on with the provider it had, and has asked for no
    // thread past its allowance.
    EXPECT_EQ(ask(*server, token).status, 200u);
    ASSERT_EQ(provider_.request_count(), 2u);
    for (const auto& got : provider_.received()) EXPECT_NE(got.body.find(R"("model":"m")"), std::string::npos);
    EXPECT_TRUE(server->running());
    EXPECT_LE(server->thread_count(), after_sign_in);
    EXPECT_EQ(server->stderr_text(), "");
}
