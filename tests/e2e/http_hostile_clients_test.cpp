// The HTTP platform against clients that do not play along: bodies that
// stall or trickle, framing a proxy could read otherwise, readers that stop
// reading, clients that shut their sending side, redirects that could leave
// the site, and the leftovers of a server that was killed mid-upload.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "support/api.hpp"
#include "support/raw_client.hpp"
#include "support/server.hpp"

using e2e::raw_request;
using e2e::RawClient;
using e2e::TestServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A landing site with one large file and a directory named like a host.
struct SiteDir {
    SiteDir() : root(fs::temp_directory_path() / ("velmora-e2e-site-" + std::to_string(::getpid()))) {
        write_file(root / "index.html", "<h1>landing</h1>");
        write_file(root / "evil.example" / "index.html", "<h1>just a folder</h1>");
        write_file(root / "big.bin", std::string(large_size, 'b'));
    }
    ~SiteDir() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    static constexpr std::size_t large_size = 16 * 1024 * 1024;
    fs::path root;
};

} // namespace

TEST(HttpHostileClients, StalledBodiesHoldNoHandlerThread) {
    TestServer server;
    // More stalled bodies than the server has blocking threads (64).
    constexpr int stalled_count = 96;
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < stalled_count; ++i) {
        auto client = std::make_unique<RawClient>(server.port());
        if (i % 2 == 0) {
            // A chunked body that stops in its first chunk.
            ASSERT_TRUE(client->write(raw_request(
                "POST", "/api/auth/login", {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}},
                "10\r\n{\"user")));
        } else {
            // A head that asks whether it may send its body, and never does.
            ASSERT_TRUE(client->write(raw_request(
                "POST", "/api/auth/login",
                {{"Content-Type", "application/json"}, {"Content-Length", "40"}, {"Expect", "100-continue"}})));
        }
        stalled.push_back(std::move(client));
    }
    for (int i = 1; i < stalled_count; i += 2) {
        auto interim = stalled[i]->read_response();
        ASSERT_TRUE(interim.has_value()) << "client " << i << " got no interim answer";
        EXPECT_EQ(interim->status, 100u);
    }

    // Every kind of route still answers: one answered on the I/O thread,
    // one that needs the database, and one that reads a body.
    EXPECT_EQ(server.get("/api/health").status, 200u);
    EXPECT_EQ(server.get("/api/halls").status, 200u);
    auto login = server.post_json("/api/auth/login", R"({"username":"nobody","password":"wrong"})");
    EXPECT_EQ(login.status, 401u) << login.body;
}

TEST(HttpHostileClients, ABodyThatKeepsTricklingIsEndedByItsDeadline) {
    TestServer server({}, true, {.body_deadline = 1s});
    RawClient client(server.port());
    ASSERT_TRUE(
        client.write(raw_request("POST", "/api/auth/login",
                                 {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}, "400\r\n")));
    // One byte at a time, each well within the time-out without progress:
    // only the deadline of the body as a whole can end this.
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
        if (!client.write(" ", 1s)) ended = true;
        else ended = client.wait_closed(100ms);
    }
    EXPECT_TRUE(ended) << "the body was still being taken after 30 s";
    EXPECT_EQ(server.get("/api/health").status, 200u);
}

TEST(HttpHostileClients, FramingThatCannotBeTrustedIsRefusedAndTheConnectionEnds) {
    TestServer server;
    const std::string smuggled = "GET /api/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* name;
        std::string head;
        unsigned status = 400;
    };
    const std::string login = "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    const std::vector<Case> cases = {
        {"chunked, identity", login + "Transfer-Encoding: chunked, identity\r\n\r\n"},
        {"xchunked", login + "Transfer-Encoding: xchunked\r\n\r\n"},
        {"chunked, gzip", login + "Transfer-Encoding: chunked, gzip\r\n\r\n"},
        {"identity", login + "Transfer-Encoding: identity\r\n\r\n"},
        {"chunked twice", login + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"gzip, chunked", login + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
        {"length and chunked", login + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"chunked in HTTP/1.0", "POST /api/auth/login HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"no Host", "GET /api/health HTTP/1.1\r\n\r\n"},
        {"two Hosts", "GET /api/health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        ASSERT_TRUE(client.write(c.head + smuggled)) << c.name;
        auto first = client.read_response();
        ASSERT_TRUE(first.has_value()) << c.name;
        EXPECT_EQ(first->status, c.status) << c.name << ": " << first->body;
        EXPECT_TRUE(client.wait_closed()) << c.name;
        EXPECT_FALSE(client.read_response(100ms).has_value()) << c.name << ": the bytes after the head were answered";
    }
    // HTTP/1.0 needs no Host.
    RawClient old(server.port());
    ASSERT_TRUE(old.write("GET /api/health HTTP/1.0\r\n\r\n"));
    auto res = old.read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200u);
}

TEST(HttpHostileClients, ChunkLinesEndedByABareLineFeedAreAnsweredAtOnce) {
    TestServer server(
        TestServer::Env{{"BOOTSTRAP_ADMIN_USERNAME", "chefin"}, {"BOOTSTRAP_ADMIN_PASSWORD", "Sehr-geheim-2026!"}});
    // Whichever line of the body ends in LF alone, the body is refused as
    // soon as that line has arrived, as any other malformed chunked body is;
    // the body's own deadline (minutes) is never waited for.
    const std::string data = R"({"slug":"x"})"; // 0xc bytes
    const std::string refused = "Failed to buffer the request body: error reading a body from connection: ";
    struct Case {
        const char* name;
        std::string body;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"every line", "c\n" + data + "\n0\n\n", "bad line ending"},
        {"the chunk size alone", "c\n", "bad line ending"},
        {"after the data", "c\r\n" + data + "\n0\r\n\r\n", "bad line ending"},
        {"the last chunk", "c\r\n" + data + "\r\n0\n\n", "bad line ending"},
        {"the blank line at the end", "c\r\n" + data + "\r\n0\r\n\n", "bad line ending"},
        {"a trailer", "c\r\n" + data + "\r\n0\r\nX-Trailer: 1\n\r\n", "bad line ending"},
        {"the size, with a CRLF later", "c\n" + data + "\r\n0\r\n\r\n", "bad line ending"},
        {"inside a quoted extension", "c;x=\"\nContent-Length: 12\"\r\n" + data + "\r\n0\r\n\r\n", "bad line ending"},
        {"a control character in an extension", std::string("c;x=\"\0\"\r\n", 9) + data + "\r\n0\r\n\r\n",
         "bad chunk extension"},
        // For comparison: a size that is no number, and a chunk line that
        // never ends.
        {"no size", "zz\r\n" + data + "\r\n0\r\n\r\n", "bad chunk"},
        {"an endless chunk extension", "c;" + std::string(80 * 1024, 'x'), "bad chunk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(server.port());
        ASSERT_TRUE(client.write(raw_request("PUT", "/api/admin/professions/some-job",
                                             {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}},
                                             c.body)));
        auto res = client.read_response(5s);
        ASSERT_TRUE(res.has_value()) << "no answer within 5 s";
        EXPECT_EQ(res->status, 400u);
        EXPECT_EQ(res->body, refused + c.fault);
        EXPECT_TRUE(client.wait_closed(5s));
    }

    // A route that streams its body hears of the fault as of any other.
    const std::string token = e2e::login(server, "chefin", "Sehr-geheim-2026!");
    for (const std::string& body : {"c\n" + data + "\n0\n\n", "zz\r\n" + data + "\r\n0\r\n\r\n"}) {
        SCOPED_TRACE(body);
        RawClient client(server.port());
        ASSERT_TRUE(client.write(raw_request("POST", "/api/admin/career-worlds",
                                             {{"Authorization", "Bearer " + token},
                                              {"Content-Type", "multipart/form-data; boundary=b"},
                                              {"Transfer-Encoding", "chunked"}},
                                             body)));
        auto res = client.read_response(5s);
        ASSERT_TRUE(res.has_value()) << "no answer within 5 s";
        EXPECT_EQ(res->status, 400u);
        EXPECT_EQ(res->body, R"({"error":"Der Upload ist unlesbar: Error parsing `multipart/form-data` request"})");
        EXPECT_TRUE(client.wait_closed(5s));
    }
}

TEST(HttpHostileClients, AReaderThatStopsReadingIsCutOffAfterTheWriteDeadline) {
    SiteDir site;
    TestServer server(
        TestServer::Env{{"SITE_DIR", site.root.string()}, {"VELMORA_LOG", "info,velmora::http::server=debug"}}, true,
        {.write_timeout = 1s});
    // A small receive window, so the server's writes stall at once.
    RawClient reader(server.port(), 4096);
    ASSERT_TRUE(reader.write(raw_request("GET", "/big.bin", {})));
    ASSERT_TRUE(server.wait_for_log("answer not taken within the write time-out", 60s));
    // What the kernel had taken still arrives, then the end: never the whole
    // file.
    EXPECT_TRUE(reader.wait_closed(60s));
    EXPECT_FALSE(reader.read_response(100ms).has_value());
    // A reader that reads gets all of it.
    auto whole = server.get("/big.bin");
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body.size(), SiteDir::large_size);
}

TEST(HttpHostileClients, AClientThatShutsItsSendingSideAfterItsRequestIsAnswered) {
    // As `nc -N`, socat or a script's shutdown() do: the request is whole,
    // and the client reads the answer.
    TestServer server(
        TestServer::Env{{"BOOTSTRAP_ADMIN_USERNAME", "chefin"}, {"BOOTSTRAP_ADMIN_PASSWORD", "Sehr-geheim-2026!"}});
    const std::string token = e2e::login(server, "chefin", "Sehr-geheim-2026!");
    const std::vector<std::pair<std::string, std::string>> close = {{"Connection", "close"}};
    auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
        more.insert(more.end(), close.begin(), close.end());
        return more;
    };
    const std::string json = "application/json";
    struct Case {
        const char* where;
        std::string request;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {"on the I/O thread", raw_request("GET", "/api/health", close), 200},
        {"on the database's threads", raw_request("GET", "/api/professions", close), 200},
        {"on the blocking pool",
         raw_request("POST", "/api/groups",
                     with({{"Authorization", "Bearer " + token}, {"Content-Type", json}, {"Content-Length", "15"}}),
                     R"({"name":"Halb"})"),
         200},
        {"on the password threads",
         raw_request("POST", "/api/auth/login", with({{"Content-Type", json}, {"Content-Length", "36"}}),
                     R"({"username":"chefin","password":"x"})"),
         401},
    };
    constexpr int rounds = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        for (int i = 0; i < rounds; ++i) {
            RawClient client(server.port());
            ASSERT_TRUE(client.write(c.request));
            client.shutdown_send();
            auto res = client.read_response(10s);
            ASSERT_TRUE(res.has_value()) << "closed without an answer";
            EXPECT_EQ(res->status, c.status) << res->body;
            EXPECT_TRUE(client.wait_closed());
        }
    }
    // And the classes were made.
    auto listed = server.get("/api/groups", e2e::bearer(token));
    ASSERT_EQ(listed.status, 200u);
    std::size_t made = 0;
    for (auto at = listed.body.find("\"Halb\""); at != std::string::npos; at = listed.body.find("\"Halb\"", at + 1))
        ++made;
    EXPECT_EQ(made, static_cast<std::size_t>(rounds)) << listed.body;
}

TEST(HttpHostileClients, RedirectsToADirectoryStayOnTheSite) {
    SiteDir site;
    TestServer server(TestServer::Env{{"SITE_DIR", site.root.string()}});
    struct Case {
        std::string target, location;
    };
    const std::vector<Case> cases = {
        {"/evil.example", "/evil.example/"},
        {"//evil.example", "/evil.example/"},
        {"///evil.example?x=1", "/evil.example/?x=1"},
    };
    for (const auto& c : cases) {
        RawClient client(server.port());
        ASSERT_TRUE(client.write(raw_request("GET", c.target, {})));
        auto res = client.read_response();
        ASSERT_TRUE(res.has_value()) << c.target;
        EXPECT_EQ(res->status, 307u) << c.target;
        EXPECT_EQ(res->header("location").value_or(""), c.location) << c.target;
    }
}

TEST(HttpHostileClients, LeftoverTemporaryFilesAreRemovedAtStart) {
    TestServer first;
    ASSERT_EQ(first.interrupt_and_wait(), 0);
    // What a server killed during two uploads leaves behind.
    const fs::path scenes = first.dir() / "scenes";
    const fs::path leftovers[] = {scenes / ("0123abcd.pck.1234-0.partial"),
                                  scenes / "media" / "4567.png.1234-1.partial"};
    for (const auto& path : leftovers) write_file(path, "half a package");
    const fs::path stored = scenes / "kept.pck";
    write_file(stored, "a stored package");

    TestServer second(TestServer::same_dir_env(first));
    for (const auto& path : leftovers) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(stored));
    EXPECT_TRUE(second.wait_for_log("removed leftover temporary files count=2"));
}
