// The server behind a real nginx with the shipped configuration of deploy/
// (support/nginx.hpp), and TRUST_PROXY_HEADERS on as that configuration
// asks: API calls, scene packages and the room socket go through nginx, the
// login limiter keys on the address nginx saw, not on nginx, and a request is
// named by the same id in nginx's access log, the server's log and the answer.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/api.hpp"
#include "support/nginx.hpp"
#include "support/server.hpp"
#include "support/ws_client.hpp"

using namespace e2e;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAdmin = "proxy-admin";
constexpr const char* kPassword = "Hinter-nginx-2025";
constexpr const char* kTooMany = "Zu viele Versuche. Bitte in ein paar Minuten erneut versuchen.";
constexpr const char* kBoundary = "velmora-proxy-boundary";
constexpr const char* kHsts = "max-age=31536000";

std::string random_bytes(std::size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

class ReverseProxy : public ::testing::Test {
protected:
    ReverseProxy()
        : server_({{"BOOTSTRAP_ADMIN_USERNAME", kAdmin},
                   {"BOOTSTRAP_ADMIN_PASSWORD", kPassword},
                   {"TRUST_PROXY_HEADERS", "1"},
                   {"RUN_SEED", "0"}}),
          nginx_(server_.port()) {}

    // One request through nginx, from the loopback address `from`.
    HttpResponse send(HttpRequest req, const std::string& from = "127.0.0.1") {
        HttpConnection c("127.0.0.1", nginx_.port(), from);
        return c.send(req);
    }
    HttpResponse post_json(const std::string& target, const std::string& json, Headers h = {},
                           const std::string& from = "127.0.0.1") {
        h.emplace_back("Content-Type", "application/json");
        return send(HttpRequest{"POST", target, std::move(h), json}, from);
    }
    HttpResponse login(const std::string& user, const std::string& password, const std::string& from = "127.0.0.1",
                       Headers h = {}) {
        return post_json("/api/auth/login",
                         "{\"username\":" + json_string(user) + ",\"password\":" + json_string(password) + "}",
                         std::move(h), from);
    }
    std::string admin_token() {
        auto res = login(kAdmin, kPassword);
        EXPECT_EQ(res.status, 200u) << res.body;
        return str(parse(res), "token");
    }

    TestServer server_;
    NginxProxy nginx_;
};

} // namespace

TEST_F(ReverseProxy, ApiCallsAndScenePackagesPassAndTheServerKeepsItsOwnRefusals) {
    auto health = send(HttpRequest{"GET", "/api/health", {}, {}});
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.body.rfind(R"({"status":"ok","backend":"sqlite",)", 0), 0u) << health.body;
    const std::string admin = admin_token();
    ASSERT_FALSE(admin.empty());

    // A package larger than nginx lets through elsewhere: the upload route
    // has a limit of its own.
    const std::string scene = random_bytes(7 * 1024 * 1024 + 3);
    const std::string form = std::string("--") + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"metadata\"\r\nContent-Type: "
                             "application/json\r\n\r\n{\"slug\":\"proxy-welt\",\"version\":\"1\"}\r\n--" +
                             kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"scene\"; filename=\"x.pck\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n" +
                             scene + "\r\n--" + kBoundary + "--\r\n";
    Headers h = bearer(admin);
    h.emplace_back("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    auto up = send(HttpRequest{"POST", "/api/admin/career-worlds", h, form});
    ASSERT_EQ(up.status, 200u) << up.body;
    auto down = send(HttpRequest{"GET", "/api/career-worlds/proxy-welt/download", bearer(admin), {}});
    ASSERT_EQ(down.status, 200u) << down.body.substr(0, 200);
    EXPECT_TRUE(down.body == scene) << "downloaded " << down.body.size() << " bytes";

    // A body over the server's limit but within nginx's gets the server's
    // own answer; beyond nginx's limit nginx refuses it.
    auto big = post_json("/api/auth/login", "\"" + std::string(2 * 1024 * 1024, 'x') + "\"");
    EXPECT_EQ(big.status, 413u);
    EXPECT_EQ(big.body, R"({"error":"Die Anfrage ist zu groß."})");
    auto huge = post_json("/api/auth/login", "\"" + std::string(7 * 1024 * 1024, 'x') + "\"");
    EXPECT_EQ(huge.status, 413u);
    EXPECT_NE(huge.body.find("nginx"), std::string::npos) << huge.body;
    // HSTS on nginx's own refusals too, not only on the server's answers.
    EXPECT_EQ(huge.header("strict-transport-security").value_or(""), kHsts);
}

TEST_F(ReverseProxy, OneIdNamesARequestInNginxsLogTheServersLogAndTheAnswer) {
    // An id the client makes up is replaced by nginx's own.
    auto res = login(kAdmin, "falsch", "127.0.0.5", {{"X-Request-Id", "made-up-by-the-client"}});
    EXPECT_EQ(res.status, 401u) << res.body;
    EXPECT_EQ(res.header("strict-transport-security").value_or(""), kHsts);
    const std::string id = res.header("x-request-id").value_or("");
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << "x-request-id: " << id;

    // nginx writes its line once the answer is sent; the server's line of the
    // refused login carries the id of its request.
    std::string line;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; line.empty();) {
        std::istringstream log(nginx_.access_log());
        for (std::string l; std::getline(log, l);)
            if (l.find("request_id=" + id) != std::string::npos) line = l;
        if (!line.empty() || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_NE(line.find("\"POST /api/auth/login HTTP/1.1\" 401 "), std::string::npos)
        << "no access-log line with request_id=" << id << ":\n"
        << nginx_.access_log();
    EXPECT_TRUE(server_.wait_for_log("request_id=" + id + "}: velmora::api::auth: login rejected"))
        << server_.stdout_text();
    EXPECT_EQ(server_.stdout_text().find("made-up-by-the-client"), std::string::npos);
}

TEST_F(ReverseProxy, TheRoomUpgradeAndItsBroadcastsPass) {
    const std::string admin = admin_token();
    auto group = post_json("/api/groups", R"({"name":"Klasse 9b"})", bearer(admin));
    ASSERT_EQ(group.status, 200u) << group.body;
    const std::string code = str(parse(group), "class_code");

    struct Member {
        std::unique_ptr<WsClient> ws;
        std::string id;
    };
    auto join = [&](const std::string& nick) {
        Member m;
        auto pupil = post_json("/api/auth/redeem",
                               "{\"code\":" + json_string(code) + ",\"nickname\":" + json_string(nick) + "}");
        EXPECT_EQ(pupil.status, 200u) << pupil.body;
        auto ticket = post_json("/api/ws/ticket", "", bearer(str(parse(pupil), "token")));
        EXPECT_EQ(ticket.status, 200u) << ticket.body;
        HttpResponse refusal;
        m.ws = WsClient::open(nginx_.port(), "/ws/room/hub?ticket=" + str(parse(ticket), "ticket"), &refusal);
        EXPECT_NE(m.ws, nullptr) << refusal.status << " " << refusal.body;
        if (!m.ws) return m;
        // The own Join ends the snapshot.
        m.ws->next_until([&](const std::string& t) {
            auto v = velmora::json::parse_value(t);
            if (!v || str(*v, "type") != "Join" || str(*v, "nickname") != nick) return false;
            m.id = str(*v, "player_id");
            return true;
        });
        EXPECT_FALSE(m.id.empty()) << "no own Join for " << nick;
        return m;
    };
    Member ada = join("Ada");
    Member bo = join("Bo");
    ASSERT_TRUE(ada.ws && bo.ws);
    EXPECT_TRUE(ada.ws->next_until([&](const std::string& t) { return t.find(bo.id) != std::string::npos; }))
        << "Ada did not see Bo join";

    ada.ws->send_text(R"({"type":"PositionUpdate","x":1.5,"y":0,"z":2,"rot_y":0})");
    const std::string moved =
        R"({"type":"PositionUpdate","player_id":")" + ada.id + R"(","x":1.5,"y":0.0,"z":2.0,"rot_y":0.0,"hall_id":""})";
    EXPECT_EQ(bo.ws->next(), moved);
    EXPECT_EQ(ada.ws->next(), moved);

    ada.ws->close();
    EXPECT_EQ(bo.ws->next(), R"({"type":"Leave","player_id":")" + ada.id + R"("})");
}

TEST_F(ReverseProxy, TheLoginLimiterKeysOnTheAddressNginxSaw) {
    // Ten failed logins from one pupil's address, each under another name so
    // that only the address key fills up.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(login("name" + std::to_string(i), "falsch", "127.0.0.2").status, 401u) << i;
    expect_error(login("name10", "falsch", "127.0.0.2"), 429, kTooMany);
    // An address the client writes itself in front of nginx's buys nothing.
    expect_error(login("name11", "falsch", "127.0.0.2", {{"X-Forwarded-For", "10.1.2.3"}}), 429, kTooMany);
    expect_error(login("name12", "falsch", "127.0.0.2", {{"X-Real-IP", "10.1.2.3"}}), 429, kTooMany);
    // Every other address behind the same nginx has its own allowance.
    EXPECT_EQ(login("name13", "falsch", "127.0.0.3").status, 401u);
    EXPECT_EQ(login(kAdmin, kPassword, "127.0.0.4").status, 200u);
}

TEST(ShippedNginxConfig, PassesNginxsOwnTest) {
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-nginx-conf-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto result = test_shipped_config(dir);
    EXPECT_EQ(result.status, 0) << result.output;
    std::filesystem::remove_all(dir);
}
