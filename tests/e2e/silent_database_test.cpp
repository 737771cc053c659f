// A PostgreSQL server that does not answer (the test's own relay to it,
// frozen) holds up no stop: SIGTERM with hundreds of requests waiting on the
// database ends the process within seconds, exit status 0, the requests not
// yet handled answered 503 (with the headers of every answer of their
// route) and counted in one log line. Requests queued for clients that have
// gone are never handled. And a start that cannot reach the database says
// why, with libpq's own words, also when the database takes the connection
// and never answers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/api.hpp"
#include "support/raw_client.hpp"
#include "support/relay.hpp"
#include "support/server.hpp"

using e2e::FreezableRelay;
using e2e::RawClient;
using e2e::TestServer;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAdminName = "chef";
constexpr const char* kAdminPassword = "geheim-Passwort-1";
constexpr const char* kServerError = "Auf dem Server ist ein Fehler aufgetreten. Bitte später erneut versuchen.";

std::size_t count_of(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
}

// Lines that hold both texts.
std::size_t lines_with(const std::string& log, const std::string& a, const std::string& b) {
    std::size_t n = 0, begin = 0;
    while (begin < log.size()) {
        auto end = log.find('\n', begin);
        if (end == std::string::npos) end = log.size();
        auto line = std::string_view(log).substr(begin, end - begin);
        if (line.find(a) != std::string_view::npos && line.find(b) != std::string_view::npos) ++n;
        begin = end + 1;
    }
    return n;
}

// The number after "name=" on the first line holding `line`, or -1.
long field_of(const std::string& log, const std::string& line, const std::string& name) {
    auto at = log.find(line);
    if (at == std::string::npos) return -1;
    auto end = log.find('\n', at);
    auto text = log.substr(at, end - at);
    auto f = text.find(" " + name + "=");
    return f == std::string::npos ? -1 : std::stol(text.substr(f + name.size() + 2));
}

// What a route's layers give an answer: its header fields, the framing,
// the date and the request id aside (the id differs from answer to answer).
std::map<std::string, std::string> layered_fields(const e2e::HttpResponse& res) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : res.headers) {
        std::string lower = name;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower != "content-length" && lower != "connection" && lower != "date" && lower != "x-request-id")
            out[lower] = value;
    }
    return out;
}

// A landing site of one page.
struct SiteDir {
    SiteDir()
        : root(std::filesystem::temp_directory_path() / ("velmora-e2e-silent-site-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(root);
        std::ofstream(root / "index.html") << "<h1>landing</h1>";
    }
    ~SiteDir() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path root;
};

class SilentDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        auto url = e2e::fresh_postgres_url();
        if (!url) GTEST_SKIP() << "TEST_DATABASE_URL not set";
        relay_ = std::make_unique<FreezableRelay>(*url);
    }

    TestServer& start(TestServer::Env extra = {}) {
        TestServer::Env env{{"DATABASE_URL", relay_->url()},
                            {"PROGRESS_HMAC_SECRET", "test-secret"},
                            {"BOOTSTRAP_ADMIN_USERNAME", kAdminName},
                            {"BOOTSTRAP_ADMIN_PASSWORD", kAdminPassword},
                            {"RUN_SEED", "0"}};
        for (auto& [k, v] : extra) env[k] = v;
        server_ = std::make_unique<TestServer>(env);
        return *server_;
    }

    // Sends each request on a connection of its own and leaves it waiting
    // for the answer; returns once the server has taken the connections (it
    // accepts them in order, so one accepted after them has answered).
    std::vector<std::unique_ptr<RawClient>> send_waiting(const std::vector<std::string>& requests) {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (const auto& r : requests) {
            clients.push_back(std::make_unique<RawClient>(server_->port()));
            EXPECT_TRUE(clients.back()->write(r));
        }
        EXPECT_EQ(server_->get("/api/health").status, 200u);
        return clients;
    }

    std::unique_ptr<FreezableRelay> relay_;
    std::unique_ptr<TestServer> server_;
};

TEST_F(SilentDatabase, StopsWithinSecondsWithSixHundredRequestsWaiting) {
    SiteDir site;
    auto& server = start({{"SITE_DIR", site.root.string()}});
    const std::string admin = e2e::login(server, kAdminName, kAdminPassword);
    ASSERT_EQ(server.get("/api/professions").status, 200u);
    ASSERT_EQ(server.get("/api/groups", e2e::bearer(admin)).status, 200u);
    auto page = server.get("/");
    ASSERT_EQ(page.status, 200u);
    // The site's own headers, which every answer of the site carries.
    std::map<std::string, std::string> site_fields;
    for (const char* name : {"x-frame-options", "x-content-type-options", "content-security-policy", "referrer-policy",
                             "permissions-policy"}) {
        ASSERT_TRUE(page.header(name).has_value()) << name;
        site_fields[name] = *page.header(name);
    }

    relay_->freeze();
    // Half on the database's own threads (the catalogue), half on the
    // blocking pool (a staff route, whose guard reads the account), and
    // among those every tenth the landing page, queued behind them there.
    std::vector<std::string> requests;
    auto is_page = [](int i) { return i % 20 == 10; };
    for (int i = 0; i < 600; ++i) {
        if (i % 2) requests.push_back(e2e::raw_request("GET", "/api/professions", {}));
        else if (is_page(i)) requests.push_back(e2e::raw_request("GET", "/", {}));
        else requests.push_back(e2e::raw_request("GET", "/api/groups", {{"Authorization", "Bearer " + admin}}));
    }
    auto clients = send_waiting(requests);

    const auto start = std::chrono::steady_clock::now();
    const int status = server.terminate_and_wait(60s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, 0) << server.stderr_text();
    // About the grace of 2 s (bench/stop_under_load.py measures it); the
    // stop that waited on the database held out until the 60 s above.
    EXPECT_LT(took, 20s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    RecordProperty("stop ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    const std::string log = server.stdout_text();
    const std::string summary = "velmora::http::server: requests left unhandled by the shutdown";
    EXPECT_EQ(count_of(log, summary), 1u) << log;
    const long refused = field_of(log, summary, "answered_503");
    EXPECT_GT(refused, 0) << log;
    // The requests under way (one per thread that can wait on the database,
    // and those read only as the stop began) fail on a line each, as any
    // failed request does, with the stop as the cause or the connection it
    // broke off; no line for the others.
    const auto failed = count_of(log, "velmora::api::error: request failed");
    EXPECT_EQ(count_of(log, "cause=gave up waiting for the database: the server is stopping") +
                  count_of(log, "cause=error communicating with database: "),
              failed)
        << log;

    long answered_503 = 0, answered_500 = 0, pages_503 = 0;
    std::optional<std::map<std::string, std::string>> failed_fields;
    std::vector<std::map<std::string, std::string>> refused_fields;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        auto res = clients[i]->read_response(2s);
        if (!res) continue; // not yet read when the stop came: closed as idle
        if (res->status == 503) {
            ++answered_503;
            if (!is_page(static_cast<int>(i))) {
                EXPECT_EQ(res->body, std::string("{\"error\":\"") + kServerError + "\"}");
                EXPECT_TRUE(res->header("x-request-id").has_value());
                refused_fields.push_back(layered_fields(*res));
                continue;
            }
            // A page refused: the site's own answer with the site's
            // headers, nothing of the API's.
            ++pages_503;
            EXPECT_EQ(res->body, "Service Unavailable");
            auto expected = site_fields;
            expected["content-type"] = "text/plain; charset=utf-8";
            EXPECT_EQ(layered_fields(*res), expected);
            EXPECT_FALSE(res->header("x-request-id").has_value());
        } else if (is_page(static_cast<int>(i))) {
            EXPECT_EQ(res->status, 200u) << res->body; // a thread was free for it
        } else {
            EXPECT_EQ(res->status, 500u) << res->body;
            EXPECT_TRUE(res->header("x-request-id").has_value());
            ++answered_500;
            if (!failed_fields) failed_fields = layered_fields(*res);
            else EXPECT_EQ(layered_fields(*res), *failed_fields);
        }
    }
    EXPECT_EQ(answered_503, refused);
    EXPECT_EQ(static_cast<std::size_t>(answered_500), failed);
    EXPECT_GT(pages_503, 0);
    // Every refusal of the API carries what a server error of the same run
    // carries.
    ASSERT_TRUE(failed_fields.has_value());
    EXPECT_EQ(failed_fields->count("cache-control"), 1u);
    for (const auto& fields : refused_fields) EXPECT_EQ(fields, *failed_fields);
}

TEST_F(SilentDatabase, QueuedRequestsOfClientsThatHaveGoneAreNotHandled) {
    // Every handled request logs its end at debug.
    auto& server = start({{"VELMORA_LOG", "info,velmora::api=debug"}});
    auto handled = [&] {
        return lines_with(server.stdout_text(), "uri=/api/professions", "finished processing request");
    };
    ASSERT_EQ(server.get("/api/professions").status, 200u);
    ASSERT_TRUE(server.wait_for_log("finished processing request"));
    ASSERT_EQ(handled(), 1u) << server.stdout_text();

    relay_->freeze();
    // The database's ten threads wait on the frozen database; the rest wait
    // for a thread, and their clients give up.
    auto clients = send_waiting(std::vector<std::string>(100, e2e::raw_request("GET", "/api/professions", {})));
    clients.clear();
    relay_->thaw();

    // Queued behind them on the same threads: once it is answered, each of
    // the hundred has had its turn.
    EXPECT_EQ(server.get("/api/professions").status, 200u);
    // The first, the last, and those that were under way when the clients
    // left.
    EXPECT_LE(handled(), 2u + 10u) << server.stdout_text();
    EXPECT_EQ(server.terminate_and_wait(), 0);
}

// The server's own wait for a database that refuses connections is 30 s, and
// no setting shortens it: the refused case takes that long.
TEST(StartWithoutDatabase, TheReportGivesLibpqsReason) {
    struct Case {
        std::string name;
        std::string url;
        std::vector<std::string> shown; // in this order in the report
    };
    std::vector<Case> cases{
        {"nothing listens",
         "postgres://velmora@127.0.0.1:1/velmora",
         {"Error: failed to connect to database", "Caused by:", "pool timed out while waiting for an open connection",
          "connection to server at \"127.0.0.1\", port 1 failed: Connection refused"}}};
    if (const char* base = std::getenv("TEST_DATABASE_URL"); base && *base) {
        std::string url = base;
        const auto slash = url.find('/', url.find("://") + 3);
        const auto query = url.find('?');
        url =
            url.substr(0, slash) + "/velmora_no_such_database" + (query == std::string::npos ? "" : url.substr(query));
        cases.push_back({"no such database",
                         url,
                         {"Error: failed to connect to database",
                          "Caused by:", "database \"velmora_no_such_database\" does not exist"}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server({{"DATABASE_URL", c.url}, {"PROGRESS_HMAC_SECRET", "test-secret"}},
                          /*wait_listening=*/false);
        // 30 s for the refused one; the bound catches a start that hangs.
        EXPECT_EQ(server.wait_exit(150s), 1);
        const std::string report = server.stderr_text();
        std::size_t at = 0;
        for (const auto& text : c.shown) {
            at = report.find(text, at);
            EXPECT_NE(at, std::string::npos) << "no \"" << text << "\" in:\n" << report;
            if (at == std::string::npos) break;
        }
    }
}

// A start against a server that takes connections and never answers (its
// processes stopped): after the server's 30 s its report names the server
// as libpq does.
TEST(StartWithoutDatabase, AServerThatNeverAnswersIsNamedInTheReport) {
    // Listens and never accepts: the system completes the connections.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 16), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    TestServer server({{"DATABASE_URL", "postgres://velmora@127.0.0.1:" + port + "/velmora"},
                       {"PROGRESS_HMAC_SECRET", "test-secret"}},
                      /*wait_listening=*/false);
    EXPECT_EQ(server.wait_exit(150s), 1);
    ::close(silent);
    EXPECT_EQ(server.stderr_text(), "Error: failed to connect to database\n"
                                    "\n"
                                    "Caused by:\n"
                                    "    0: pool timed out while waiting for an open connection\n"
                                    "    1: connection to server at \"127.0.0.1\", port " +
                                        port + " failed: timeout expired\n");
}

} // namespace
