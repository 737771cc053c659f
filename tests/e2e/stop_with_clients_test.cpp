// A stop (SIGTERM) waits on no client for longer than its grace for
// clients (2 s): a request whose head or body is still arriving when the
// stop begins (a JSON body of which 10 of 1,000 bytes came, a body trickled
// a byte a second, an upload trickled 1 KiB at a time, half a head) and an
// answer that its client does not take (a scene package never read) are cut
// off after it, where each of them held the stop up to its own deadline (a
// minute, an hour) before. A request that arrives whole within the grace,
// and one under way at the stop, are handled and answered.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/api.hpp"
#include "support/database.hpp"
#include "support/raw_client.hpp"
#include "support/server.hpp"

using e2e::parse;
using e2e::raw_request;
using e2e::RawClient;
using e2e::Sql;
using e2e::str;
using e2e::TestServer;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAdminName = "chef";
constexpr const char* kAdminPassword = "geheim-Passwort-1";
constexpr const char* kBoundary = "b0undary";

std::string login_body() {
    return std::string("{\"username\":\"") + kAdminName + "\",\"password\":\"" + kAdminPassword + "\"}";
}

std::string multipart_head(const std::string& name, const std::string& content_type) {
    return std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name +
           "\"; filename=\"x.pck\"\r\nContent-Type: " + content_type + "\r\n\r\n";
}

// The form of a scene package upload up to its scene's bytes.
std::string upload_start(const std::string& slug) {
    return multipart_head("metadata", "application/json") + "{\"slug\":\"" + slug + "\",\"version\":\"1\"}\r\n" +
           multipart_head("scene", "application/octet-stream");
}

std::vector<std::pair<std::string, std::string>> upload_headers(const std::string& token, std::size_t length) {
    return {{"Authorization", "Bearer " + token},
            {"Content-Type", std::string("multipart/form-data; boundary=") + kBoundary},
            {"Content-Length", std::to_string(length)}};
}

// Writes a piece every `every` until the server ends the connection (or a
// minute and a half has passed).
class Trickle {
public:
    Trickle(RawClient& client, std::string piece, std::chrono::milliseconds every)
        : thread_([&client, piece = std::move(piece), every, this] {
              const auto give_up = std::chrono::steady_clock::now() + 90s;
              while (!done_ && std::chrono::steady_clock::now() < give_up) {
                  std::this_thread::sleep_for(every);
                  if (!client.write(piece, 5s)) return;
              }
          }) {}
    ~Trickle() {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST(StopWithUnfinishedClients, NoClientHoldsTheStopLongerThanTheGrace) {
    // Each stored code costs SQLite's write lock 20 ms: the batch below is
    // under way for more than a second.
    TestServer server(
        {{"BOOTSTRAP_ADMIN_USERNAME", kAdminName}, {"BOOTSTRAP_ADMIN_PASSWORD", kAdminPassword}, {"RUN_SEED", "0"}},
        true, {.sqlite_sync_delay = 20ms});
    const Sql sql = Sql::sqlite(server.dir() / "velmora.db");
    const std::string admin = e2e::login(server, kAdminName, kAdminPassword);
    const std::string scene(16 << 20, 's');
    const std::string form = upload_start("e2e-welt") + scene + "\r\n--" + kBoundary + "--\r\n";
    auto up = server.request({"POST", "/api/admin/career-worlds", upload_headers(admin, form.size()), form});
    ASSERT_EQ(up.status, 200u) << up.body;
    auto group = server.post_json("/api/groups", "{\"name\":\"Klasse\"}", e2e::bearer(admin));
    ASSERT_EQ(group.status, 200u) << group.body;
    const std::string group_id = str(parse(group), "id");

    const auto json = [](std::size_t length) -> std::vector<std::pair<std::string, std::string>> {
        return {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(length)}};
    };
    // The clients that do not finish.
    RawClient ten_of_thousand(server.port());
    ASSERT_TRUE(ten_of_thousand.write(raw_request("POST", "/api/auth/login", json(1000), "{\"username")));
    RawClient byte_by_byte(server.port());
    ASSERT_TRUE(byte_by_byte.write(raw_request("POST", "/api/auth/login", json(1000), "{")));
    Trickle bytes(byte_by_byte, " ", 1s);
    RawClient uploader(server.port());
    const std::string started = upload_start("e2e-trickle");
    ASSERT_TRUE(uploader.write(
        raw_request("POST", "/api/admin/career-worlds", upload_headers(admin, started.size() + (1 << 20)), started)));
    Trickle kibibytes(uploader, std::string(1024, 'u'), 500ms);
    RawClient never_reads(server.port(), 4096);
    ASSERT_TRUE(never_reads.write(raw_request("GET", "/api/career-worlds/e2e-welt/download", e2e::bearer(admin))));
    RawClient half_a_head(server.port());
    ASSERT_TRUE(half_a_head.write("POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"));

    // The clients that finish: a batch under way at the stop, a body and a
    // head that arrive whole within the grace.
    RawClient batch(server.port());
    ASSERT_TRUE(
        batch.write(e2e::raw_json_post("/api/groups/" + group_id + "/invite-codes/batch", admin, "{\"count\":60}")));
    const std::string body = login_body();
    RawClient late_body(server.port());
    ASSERT_TRUE(late_body.write(raw_request("POST", "/api/auth/login", json(body.size()), body.substr(0, 5))));
    RawClient late_head(server.port());
    ASSERT_TRUE(late_head.write("GET /api/health HTTP/1.1\r\n"));
    e2e::wait_for_seat_codes(sql);
    std::thread finish([&] {
        if (!server.wait_for_log("shutdown signal received")) return;
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(late_body.write(body.substr(5)));
        EXPECT_TRUE(late_head.write("Host: 127.0.0.1\r\n\r\n"));
    });

    const auto start = std::chrono::steady_clock::now();
    const int status = server.terminate_and_wait(120s);
    const auto took = std::chrono::steady_clock::now() - start;
    finish.join();
    EXPECT_EQ(status, 0) << server.stderr_text();
    // About the grace and a fraction of a second (bench/stop_under_load.py
    // measures it); the stop that waited on these clients took a minute.
    EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    RecordProperty("stop ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    auto batch_answer = batch.read_response(5s);
    ASSERT_TRUE(batch_answer.has_value());
    EXPECT_EQ(batch_answer->status, 200u) << batch_answer->body;
    EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM invite_codes WHERE kind = 'individual'"), "60");
    auto signed_in = late_body.read_response(5s);
    ASSERT_TRUE(signed_in.has_value());
    EXPECT_EQ(signed_in->status, 200u) << signed_in->body;
    auto health = late_head.read_response(5s);
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200u) << health->body;
    // The trickled upload stored nothing.
    EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM career_worlds WHERE slug = 'e2e-trickle'"), "0");
}

// A client that takes a large answer steadily, as on a slow line, is served
// until the stop's budget (shortened to 4 s) is spent, though a single
// write then waits for longer than the grace: the system lets a write go on
// only once a good part of its send queue is free. It used to be given up
// after the grace, as one that reads nothing is.
TEST(StopWithUnfinishedClients, ASteadyReaderIsServedUntilTheBudgetIsSpent) {
    constexpr auto kBudget = 4s;
    constexpr std::size_t kRate = 256 << 10; // bytes a second
    TestServer server(
        {{"BOOTSTRAP_ADMIN_USERNAME", kAdminName}, {"BOOTSTRAP_ADMIN_PASSWORD", kAdminPassword}, {"RUN_SEED", "0"}},
        true, {.stop_budget = kBudget});
    const std::string admin = e2e::login(server, kAdminName, kAdminPassword);
    // More than the system's buffers of both ends hold.
    const std::string scene(32 << 20, 's');
    const std::string form = upload_start("e2e-welt") + scene + "\r\n--" + kBoundary + "--\r\n";
    auto up = server.request({"POST", "/api/admin/career-worlds", upload_headers(admin, form.size()), form});
    ASSERT_EQ(up.status, 200u) << up.body;

    RawClient reader(server.port());
    ASSERT_TRUE(reader.write(raw_request("GET", "/api/career-worlds/e2e-welt/download", e2e::bearer(admin))));
    std::atomic<bool> done{false};
    std::atomic<std::size_t> taken{0};
    std::thread reading([&] {
        const auto start = std::chrono::steady_clock::now();
        while (!done) {
            const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto owed = static_cast<std::size_t>(elapsed * kRate);
            if (owed <= taken) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            taken += reader.read_some(std::min<std::size_t>(owed - taken, 64 << 10), 100ms).size();
        }
    });
    for (int i = 0; taken == 0 && i < 1000; ++i) std::this_thread::sleep_for(10ms);
    if (taken == 0) {
        done = true;
        reading.join();
        FAIL() << "the download did not begin";
    }

    const auto start = std::chrono::steady_clock::now();
    const int status = server.terminate_and_wait(120s);
    const auto took = std::chrono::steady_clock::now() - start;
    done = true;
    reading.join();
    EXPECT_EQ(status, 0) << server.stderr_text();
    // The server went on writing while the client took its bytes, until the
    // budget and a grace were spent (given up after the grace, it ended
    // about 2.5 s after SIGTERM); the upper bound only catches a stop that
    // hangs.
    EXPECT_GE(took, kBudget) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_LT(took, 5 * (kBudget + 2s)) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST(StopWithUnfinishedClients, RequestsSentAsTheStopBeginsAreAnswered) {
    // The server held (SIGSTOP) while the clients connect and send: the
    // system takes their connections, and the stop then comes with them all
    // waiting to be taken by the server or to have their requests read.
    TestServer server(TestServer::Env{{"RUN_SEED", "0"}});
    std::vector<std::unique_ptr<RawClient>> clients;
    server.signal(SIGSTOP);
    for (int i = 0; i < 40; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(clients.back()->write(raw_request("GET", "/api/health", {})));
    }
    server.signal(SIGTERM);
    server.signal(SIGCONT);
    EXPECT_EQ(server.wait_exit(60s), 0) << server.stderr_text();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE("client " + std::to_string(i));
        auto res = clients[i]->read_response(5s);
        ASSERT_TRUE(res.has_value()) << "no answer";
        EXPECT_EQ(res->status, 200u) << res->body;
    }
}

} // namespace
