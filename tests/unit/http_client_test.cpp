// The outgoing HTTP client: URL and header checks, the reading of answers on
// raw bytes, and whole calls against a fake server on loopback, plain and TLS.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../e2e/support/fake_provider.hpp"
#include "../e2e/support/test_certs.hpp"
#include "http/client.hpp"
#include "http/status.hpp"
#include "support/refusing_start.hpp"

using namespace velmora::http;
using fake::FakeProvider;
using fake::Reply;
using velmora::test_support::counting_running;
using velmora::test_support::refusing_after;
using velmora::test_support::refusing_while;

namespace {

Headers json_fields(std::string_view key = "sk-test") {
    Headers h;
    h.add("Authorization", "Bearer " + std::string(key));
    h.add("Content-Type", "application/json");
    return h;
}

// A client with its threads running (the test fails where it cannot start).
std::unique_ptr<HttpClient> open_client(ClientOptions options = {}) {
    auto client = HttpClient::open(std::move(options));
    if (!client) throw std::runtime_error(client.error());
    return std::move(*client);
}

ResponseLimits small_limits() {
    ResponseLimits l;
    l.success_body = 64;
    l.error_body = 16;
    return l;
}

} // namespace

// ------------------------------------------------------------------- URLs

TEST(ClientUrl, AcceptsHttpAndHttps) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        unsigned port;
        const char* target;
        const char* authority;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080/v1/chat/completions", false, "127.0.0.1", 8080, "/v1/chat/completions",
         "127.0.0.1:8080"},
        {"HTTPS://API.Example.com/v1", true, "api.example.com", 443, "/v1", "api.example.com"},
        {"https://api.example.com:443/x", true, "api.example.com", 443, "/x", "api.example.com"},
        {"http://[::1]:9/x?y=1", false, "::1", 9, "/x?y=1", "[::1]:9"},
        {"http://host", false, "host", 80, "/", "host"},
        {"http://host?q", false, "host", 80, "/?q", "host"},
        {"http://host:/p#fragment", false, "host", 80, "/p", "host"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto u = parse_client_url(c.url);
        ASSERT_TRUE(u) << u.error();
        EXPECT_EQ(u->tls, c.tls);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->target, c.target);
        EXPECT_EQ(u->authority(), c.authority);
    }
}

TEST(ClientUrl, RefusesWhatCannotBeSentSafely) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "empty URL"},
        {"/chat/completions", "URL has no scheme"},
        {"ftp://host/x", "URL scheme is neither http nor https"},
        {"file:///etc/passwd", "URL scheme is neither http nor https"},
        {"http://user:secret@host/v1", "URL carries a user name or password"},
        {"http://user@host/v1", "URL carries a user name or password"},
        {"http://ho st/v1", "URL holds a control byte, a blank or a non-ASCII byte"},
        {"http://host/v1\r\nX-Injected: 1", "URL holds a control byte, a blank or a non-ASCII byte"},
        {std::string("http://host/v1\0x", 16), "URL holds a control byte, a blank or a non-ASCII byte"},
        {"http://h\xc3\xb6st/v1", "URL holds a control byte, a blank or a non-ASCII byte"},
        {"http://host:0/", "URL has an invalid port"},
        {"http://host:65536/", "URL has an invalid port"},
        {"http://host:8o/", "URL has an invalid port"},
        {"http://:80/", "URL has no host"},
        {"http:///x", "URL has no host"},
        {"http://[::1/x", "URL has an unterminated IPv6 address"},
        {"http://[nonsense]/x", "URL has an invalid IPv6 address"},
        {"http://ho%73t/", "URL has an invalid host name"},
    };
    for (const auto& [url, why] : cases) {
        auto u = parse_client_url(url);
        ASSERT_FALSE(u) << url;
        EXPECT_EQ(u.error(), why) << url;
    }
}

TEST(ClientRequest, HeadIsWrittenAsGiven) {
    auto u = parse_client_url("http://127.0.0.1:5000/v1/chat/completions");
    ASSERT_TRUE(u);
    EXPECT_EQ(post_request_head(*u, json_fields(), 42),
              "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:5000\r\nAuthorization: Bearer sk-test\r\n"
              "Content-Type: application/json\r\nContent-Length: 42\r\n\r\n");
    EXPECT_TRUE(is_sendable_header_value("Bearer sk-abc\tdef"));
    for (std::string bad : {std::string("a\r\nb"), std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3),
                            std::string("caf\xc3\xa9"), std::string("a\x7f")})
        EXPECT_FALSE(is_sendable_header_value(bad)) << bad;
}

TEST(StatusPhrases, StandardNamesAndUnknownCodes) {
    EXPECT_EQ(reason_phrase(401), "Unauthorized");
    EXPECT_EQ(reason_phrase(413), "Content Too Large");
    EXPECT_EQ(reason_phrase(422), "Unprocessable Content");
    EXPECT_EQ(reason_phrase(429), "Too Many Requests");
    EXPECT_EQ(reason_phrase(503), "Service Unavailable");
    for (unsigned unknown : {0u, 299u, 418u, 499u, 599u, 999u}) EXPECT_EQ(reason_phrase(unknown), "") << unknown;
}

// ---------------------------------------------------------------- answers

TEST(ResponseReader, FramingsGiveTheBody) {
    struct Case {
        const char* name;
        std::string bytes;
        unsigned status;
        std::string body;
        bool reusable;
    };
    const Case cases[] = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", true},
        {"length twice, same", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5, 5\r\n\r\nhello", 200,
         "hello", true},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\nA\r\n, world!!!\r\n0\r\n"
         "Trailer: t\r\n\r\n",
         200, "hello, world!!!", true},
        {"chunked and length",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 200, "ok",
         false},
        {"to the end", "HTTP/1.1 200 OK\r\n\r\nall of it", 200, "all of it", false},
        {"gzip last is read to the end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\nraw", 200, "raw",
         false},
        {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", 204, "", true},
        {"interim answers skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
         "HTTP/1.1 401 Unauthorized\r\nContent-Length: 3\r\n\r\nno!",
         401, "no!", true},
        {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", 200, "ok", true},
        {"connection close", "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nContent-Length: 2\r\n\r\nok", 200,
         "ok", false},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, "ok", false},
        {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", 200, "ok",
         true},
        {"no phrase", "HTTP/1.1 599\r\nContent-Length: 0\r\n\r\n", 599, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, and one byte at a time.
        for (bool bytewise : {false, true}) {
            ResponseReader p;
            std::size_t used = 0;
            if (bytewise) {
                for (std::size_t i = 0; i < c.bytes.size() && !p.done(); ++i) {
                    auto n = p.feed(std::string_view(c.bytes).substr(i, 1));
                    ASSERT_TRUE(n) << n.error();
                    used += *n;
                }
            } else {
                auto n = p.feed(c.bytes);
                ASSERT_TRUE(n) << n.error();
                used = *n;
            }
            if (!p.done()) {
                ASSERT_TRUE(p.finish());
            }
            EXPECT_EQ(used, c.bytes.size());
            EXPECT_EQ(p.reusable(), c.reusable);
            auto r = p.take();
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.body, c.body);
            EXPECT_FALSE(r.body_truncated);
        }
    }
}

TEST(ResponseReader, StopsAtTheEndOfTheAnswer) {
    ResponseReader p;
    auto n = p.feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 40u);
    EXPECT_TRUE(p.done());
    EXPECT_EQ(p.take().body, "ok");

    // Chunked, with the rest of the answer and more in separate pieces: what
    // follows the last chunk is not taken (so the connection is not reused).
    ResponseReader q;
    ASSERT_TRUE(q.feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r"));
    auto m = q.feed("\n\r\nEXTRA");
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, 3u);
    EXPECT_TRUE(q.done());
    EXPECT_EQ(q.take().body, "ok");
}

TEST(ResponseReader, RefusesBrokenAnswers) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "connection closed before a response arrived"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "connection closed before the response was complete"},
        {"HTTP/1.1 200 OK\r\nContent-Le", "connection closed before the response was complete"},
        {"SMTP ready\r\n\r\n", "invalid response status line"},
        {"HTTP/1.1 2000 OK\r\n\r\n", "invalid response status line"},
        {"HTTP/1.1 20x OK\r\n\r\n", "invalid response status line"},
        {"HTTP/1.1 099 Low\r\n\r\n", "invalid response status code"},
        {"HTTP/2.0 200 OK\r\n\r\n", "invalid response status line"},
        {"HTTP/1.2 200 OK\r\n\r\n", "unsupported HTTP version in response"},
        {"HTTP/1.1 101 Switching Protocols\r\n\r\n", "unexpected protocol switch in response"},
        {"HTTP/1.1 200 OK\r\nA: b\r\n folded\r\n\r\n", "folded header line in response"},
        {"HTTP/1.1 200 OK\r\nNo colon\r\n\r\n", "invalid header line in response"},
        {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", "invalid header line in response"},
        {std::string("HTTP/1.1 200 OK\r\nA: b") + '\0' + "c\r\n\r\n", "invalid header value in response"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "invalid Content-Length in response"},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "invalid Content-Length in response"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", "invalid Content-Length in response"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "invalid chunked body"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n", "invalid chunked body"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n11111111111111111\r\n", "invalid chunked body"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 65\r\n\r\n", "response body larger than 64 bytes"},
        {"HTTP/1.1 200 OK\r\n\r\n" + std::string(65, 'x'), "response body larger than 64 bytes"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n" + std::string(65, 'x') + "\r\n0\r\n\r\n",
         "response body larger than 64 bytes"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nBad Trailer\r\n\r\n", "invalid chunked body"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         "invalid Transfer-Encoding in response"},
        // A chunk line or a trailer that never ends is not gathered without
        // bound.
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(70 * 1024, 'a'),
         "response line too long"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nT: " + std::string(70 * 1024, 'a'),
         "response line too long"},
    };
    for (const auto& [bytes, why] : cases) {
        auto r = parse_response(bytes, small_limits());
        ASSERT_FALSE(r) << bytes;
        EXPECT_EQ(r.error(), why) << bytes;
    }
}

TEST(ResponseReader, HeadAndFieldLimits) {
    ResponseLimits l;
    l.head = 64;
    l.fields = 2;
    EXPECT_EQ(parse_response("HTTP/1.1 200 OK\r\nX: " + std::string(60, 'y') + "\r\n\r\n", l).error(),
              "response head too large");
    EXPECT_EQ(parse_response("HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", l).error(),
              "too many header fields in response");
    EXPECT_TRUE(parse_response("HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\n\r\n", l));
}

TEST(ResponseReader, ErrorBodiesAreCutAtTheirCap) {
    for (std::string bytes : std::vector<std::string>{
             "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'e'),
             "HTTP/1.1 500 Internal Server Error\r\n\r\n" + std::string(40, 'e'),
             "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n28\r\n" + std::string(40, 'e') +
                 "\r\n0\r\n\r\n"}) {
        ResponseReader p(small_limits());
        ASSERT_TRUE(p.feed(bytes));
        ASSERT_TRUE(p.done());
        EXPECT_FALSE(p.reusable());
        auto r = p.take();
        EXPECT_EQ(r.status, 500u);
        EXPECT_EQ(r.body, std::string(16, 'e'));
        EXPECT_TRUE(r.body_truncated);
    }
}

// A body of exactly its cap is whole, however it is framed.
TEST(ResponseReader, BodiesOfExactlyTheirCapAreWhole) {
    const std::string error_body(16, 'e');
    const std::string success_body(64, 's');
    for (std::string bytes :
         {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 16\r\n\r\n" + error_body,
          "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n" + error_body.substr(8) +
              "\r\n8\r\n" + error_body.substr(8) + "\r\n0\r\n\r\n",
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\n" + success_body + "\r\n0\r\n\r\n",
          "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + success_body}) {
        SCOPED_TRACE(bytes);
        auto r = parse_response(bytes, small_limits());
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->body, r->status == 200 ? success_body : error_body);
        EXPECT_FALSE(r->body_truncated);
    }
}

// Random bytes and random cuts of valid answers never crash the reader or
// break its promises (used counts, done only with a status).
TEST(ResponseReader, SurvivesGarbage) {
    std::mt19937 gen(7);
    const std::string valid = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    for (int i = 0; i < 2000; ++i) {
        std::string bytes = valid;
        for (int k = 0; k < 3; ++k) bytes[gen() % bytes.size()] = static_cast<char>(gen());
        ResponseReader p(small_limits());
        std::size_t pos = 0;
        while (pos < bytes.size() && !p.done()) {
            std::size_t len = 1 + gen() % 8;
            auto n = p.feed(std::string_view(bytes).substr(pos, len));
            if (!n) break;
            ASSERT_LE(*n, std::min(len, bytes.size() - pos));
            pos += *n;
        }
        if (p.done()) {
            EXPECT_GE(p.take().status, 200u);
        }
    }
}

// ------------------------------------------------------------ whole calls

TEST(HttpClient, SendsExactlyTheRequestAndKeepsTheConnection) {
    FakeProvider server;
    server.script({Reply::completion("eins"), Reply::completion("zwei"),
                   Reply::send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\ndrei"),
                   Reply::completion("vier")});
    auto client = open_client();
    const std::string url = server.base_url("/v1/chat/completions");
    for (int i = 0; i < 4; ++i) {
        auto r = client->post(url, json_fields(), R"({"a":1})");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->status, 200u);
    }
    auto got = server.received();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].raw, "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                              "\r\nAuthorization: Bearer sk-test\r\nContent-Type: application/json\r\n"
                              "Content-Length: 7\r\n\r\n{\"a\":1}");
    // The first three share one connection; the "close" answer ends it.
    EXPECT_EQ(got[1].connection, got[0].connection);
    EXPECT_EQ(got[2].connection, got[0].connection);
    EXPECT_NE(got[3].connection, got[0].connection);
    EXPECT_EQ(server.connection_count(), 2);
}

TEST(HttpClient, ErrorAnswersAreAnswersAndLongOnesAreCut) {
    FakeProvider server;
    const std::string big(2 * 1024 * 1024, 'x');
    server.script(
        {Reply::status(401, "Whatever", "bad key"), Reply::status(503, "Busy", big), Reply::completion("after")});
    auto client = open_client();
    auto a = client->post(server.base_url(), json_fields(), "{}");
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->status, 401u);
    EXPECT_EQ(a->body, "bad key");
    auto b = client->post(server.base_url(), json_fields(), "{}");
    ASSERT_TRUE(b) << b.error().message;
    EXPECT_EQ(b->status, 503u);
    EXPECT_EQ(b->body.size(), 1024u * 1024u);
    EXPECT_TRUE(b->body_truncated);
    // The cut connection is not used again.
    auto c = client->post(server.base_url(), json_fields(), "{}");
    ASSERT_TRUE(c) << c.error().message;
    auto got = server.received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].connection, got[0].connection);
    EXPECT_NE(got[2].connection, got[1].connection);
}

TEST(HttpClient, SuccessAnswersOverEightMebibytesFail) {
    // The default limits: 8 MiB for a 2xx body, declared or running to the
    // end of the connection; exactly 8 MiB still passes.
    const std::size_t cap = 8 * 1024 * 1024;
    FakeProvider server;
    server.script({Reply::status(200, "OK", std::string(cap, 'a')), Reply::status(200, "OK", std::string(cap + 1, 'b')),
                   Reply::send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(cap + 1, 'c'))});
    auto client = open_client();
    auto whole = client->post(server.base_url(), json_fields(), "{}");
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(whole->body.size(), cap);
    for (int i = 0; i < 2; ++i) {
        auto r = client->post(server.base_url(), json_fields(), "{}");
        ASSERT_FALSE(r) << i;
        EXPECT_EQ(r.error().kind, ClientError::Kind::Protocol) << i;
        EXPECT_EQ(r.error().message, "response body larger than 8388608 bytes") << i;
    }
}

// All advice requests share their provider's client: calls from several
// threads at once each get their whole answer, and the kept connections pass
// from one call to the next without two calls on one connection.
TEST(HttpClient, CallsFromSeveralThreadsAtOnce) {
    FakeProvider server;
    auto client = open_client();
    const std::string url = server.base_url("/v1/chat/completions");
    const std::string answer = Reply::completion("Hallo!").bytes;
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    constexpr int threads = 6;
    constexpr int calls = 5;
    std::atomic<int> whole{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                auto r = client->post(url, json_fields(), "{\"t\":" + std::to_string(t) + "}");
                if (r && r->status == 200 && r->body == body) ++whole;
            }
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(whole.load(), threads * calls);
    EXPECT_EQ(server.request_count(), static_cast<std::size_t>(threads * calls));
    EXPECT_LE(server.connection_count(), threads);
}

TEST(HttpClient, OneDeadlineForTheWholeCall) {
    FakeProvider server;
    server.set_default(Reply::stall());
    ClientOptions o;
    o.timeout = std::chrono::milliseconds(300);
    auto client = open_client(o);
    auto start = std::chrono::steady_clock::now();
    auto r = client->post(server.base_url(), json_fields(), "{}");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ClientError::Kind::Timeout);
    EXPECT_EQ(r.error().message, "the request timed out after 300 ms");
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_EQ(server.request_count(), 1u);
    // The stalled connection is not kept: the next call opens another.
    auto again = client->post(server.base_url(), json_fields(), "{}");
    ASSERT_FALSE(again);
    EXPECT_EQ(server.connection_count(), 2);
}

TEST(HttpClient, AStopEndsTheCallsByItsTime) {
    FakeProvider server;
    server.script({Reply::completion("vor dem Ende")});
    server.set_default(Reply::stall());
    auto client = open_client(); // its own deadline: 30 s
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
    client->end_calls_at(end);
    // Until the end, calls go on as before.
    auto before = client->post(server.base_url(), json_fields(), "{}");
    ASSERT_TRUE(before) << before.error().message;
    EXPECT_EQ(before->status, 200u);
    // The call under way at the end is broken off then, not before.
    auto under_way = client->post(server.base_url(), json_fields(), "{}");
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_FALSE(under_way);
    EXPECT_EQ(under_way.error().kind, ClientError::Kind::Stopped);
    EXPECT_EQ(under_way.error().message, "the request was broken off: the server is stopping");
    EXPECT_GE(ended, end);
    EXPECT_LT(ended, end + std::chrono::seconds(10)) << "held to the call's own deadline";
    // Later calls fail before anything is sent; a later end moves nothing.
    client->end_calls_at(end + std::chrono::hours(1));
    auto later = client->post(server.base_url(), json_fields(), "{}");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind, ClientError::Kind::Stopped);
    EXPECT_EQ(later.error().message, "the request was not sent: the server is stopping");
    EXPECT_EQ(server.request_count(), 2u);
}

TEST(HttpClient, TransportFailuresSayWhat) {
    auto client = open_client();
    {
        // A port with nobody listening.
        int port;
        {
            FakeProvider gone;
            port = gone.port();
        }
        auto r = client->post("http://127.0.0.1:" + std::to_string(port) + "/v1", json_fields(), "{}");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ClientError::Kind::Connect);
        EXPECT_EQ(r.error().message.rfind("failed to connect to 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
            << r.error().message;
    }
    {
        FakeProvider server;
        server.set_default(Reply::close());
        auto r = client->post(server.base_url(), json_fields(), "{}");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ClientError::Kind::Io);
        EXPECT_EQ(r.error().message, "connection closed before a response arrived");
    }
    {
        FakeProvider server;
        server.set_default(Reply::send("NOT HTTP AT ALL\r\n\r\n"));
        auto r = client->post(server.base_url(), json_fields(), "{}");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ClientError::Kind::Protocol);
        EXPECT_EQ(r.error().message, "invalid response status line");
    }
    {
        auto r = client->post("http://no-such-host.invalid/v1", json_fields(), "{}");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ClientError::Kind::Resolve);
        EXPECT_EQ(r.error().message.rfind("failed to resolve no-such-host.invalid: ", 0), 0u) << r.error().message;
    }
}

// The threads of the process, as the system counts them against its
// allowance.
std::size_t threads_of_process() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Both threads start with the client: one that the system refuses leaves no
// client and no thread behind.
TEST(HttpClient, AClientWhoseThreadsAreRefusedIsNotMade) {
    const std::pair<int, std::string> cases[] = {
        {0, "cannot start the HTTP client's look-up thread: Resource temporarily unavailable"},
        {1, "cannot start the HTTP client's I/O thread: Resource temporarily unavailable"},
    };
    for (const auto& [allowed, why] : cases) {
        std::atomic<int> asked{0}, running{0};
        auto client = HttpClient::open({.start_thread = counting_running(refusing_after(allowed, asked), running)});
        ASSERT_FALSE(client) << allowed;
        EXPECT_EQ(client.error(), why);
        EXPECT_EQ(running.load(), 0) << allowed;
    }
}

// A call needs no thread of its own: the name is looked up on the client's
// look-up thread, so a call still works once the system refuses threads,
// and the process has no more threads after it than before (Asio's own
// look-up would have started one).
TEST(HttpClient, ACallStartsNoThread) {
    std::atomic<bool> refusing{false};
    auto client = open_client({.start_thread = refusing_while(refusing)});
    int port;
    {
        FakeProvider gone;
        port = gone.port();
    }
    refusing = true;
    const std::size_t before = threads_of_process();
    for (int i = 0; i < 3; ++i) {
        // The name is found (the connection is what fails).
        auto r = client->post("http://localhost:" + std::to_string(port) + "/v1", json_fields(), "{}");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ClientError::Kind::Connect) << r.error().message;
    }
    EXPECT_LE(threads_of_process(), before);
}

TEST(HttpClient, RefusesBeforeSendingAnything) {
    FakeProvider server;
    auto client = open_client();
    const std::string secret = "sk-secret\r\nX-Injected: yes";
    auto r = client->post(server.base_url(), json_fields(secret), "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ClientError::Kind::InvalidRequest);
    EXPECT_EQ(r.error().message, "the value of header Authorization holds a byte that cannot be sent");
    EXPECT_EQ(r.error().message.find("sk-secret"), std::string::npos);

    auto u = client->post("http://user:pw@127.0.0.1:" + std::to_string(server.port()) + "/v1", json_fields(), "{}");
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message, "invalid URL: URL carries a user name or password");
    EXPECT_EQ(server.connection_count(), 0);
}

// ------------------------------------------------------------------- TLS

class Tls : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("velmora-tls-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
        authority_.write_pem(dir_ / "ca.pem");
        stranger_.write_pem(dir_ / "stranger.pem");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::unique_ptr<HttpClient> client(const std::string& ca) {
        ClientOptions o;
        o.ca_file = dir_ / ca;
        return open_client(o);
    }

    std::filesystem::path dir_;
    fake::KeyAndCert authority_ = fake::make_authority("velmora test authority");
    fake::KeyAndCert stranger_ = fake::make_authority("somebody else");
};

TEST_F(Tls, TrustedAuthorityAndMatchingNames) {
    auto cert = fake::make_server_cert(authority_, "DNS:localhost,IP:127.0.0.1");
    SSL_CTX* ctx = fake::server_context(cert);
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        SSL_CTX_set_min_proto_version(ctx, version);
        SSL_CTX_set_max_proto_version(ctx, version);
        FakeProvider server(ctx);
        auto c = client("ca.pem");
        for (std::string host : {"localhost", "127.0.0.1"}) {
            auto r = c->post("https://" + host + ":" + std::to_string(server.port()) + "/v1", json_fields(), "{}");
            ASSERT_TRUE(r) << host << ": " << r.error().message;
            EXPECT_EQ(r->status, 200u);
        }
        auto got = server.received();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].head.rfind("POST /v1 HTTP/1.1\r\nHost: localhost:", 0), 0u) << got[0].head;
    }
    SSL_CTX_free(ctx);
}

TEST_F(Tls, UnknownAuthorityIsRefused) {
    auto cert = fake::make_server_cert(authority_, "DNS:localhost,IP:127.0.0.1");
    SSL_CTX* ctx = fake::server_context(cert);
    FakeProvider server(ctx);
    SSL_CTX_free(ctx);
    auto c = client("stranger.pem");
    auto r = c->post(server.base_url(), json_fields(), "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ClientError::Kind::Tls);
    EXPECT_EQ(r.error().message, "TLS handshake with 127.0.0.1:" + std::to_string(server.port()) +
                                     " failed: unable to get local issuer certificate");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Tls, WrongNameIsRefused) {
    auto cert = fake::make_server_cert(authority_, "DNS:other.example,IP:10.9.9.9");
    SSL_CTX* ctx = fake::server_context(cert);
    FakeProvider server(ctx);
    SSL_CTX_free(ctx);
    auto c = client("ca.pem");
    const std::string port = std::to_string(server.port());
    auto by_name = c->post("https://localhost:" + port + "/v1", json_fields(), "{}");
    ASSERT_FALSE(by_name);
    EXPECT_EQ(by_name.error().message, "TLS handshake with localhost:" + port + " failed: hostname mismatch");
    auto by_address = c->post("https://127.0.0.1:" + port + "/v1", json_fields(), "{}");
    ASSERT_FALSE(by_address);
    EXPECT_EQ(by_address.error().message, "TLS handshake with 127.0.0.1:" + port + " failed: IP address mismatch");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Tls, SystemTrustHonoursSslCertFile) {
    auto cert = fake::make_server_cert(authority_, "DNS:localhost");
    SSL_CTX* ctx = fake::server_context(cert);
    FakeProvider server(ctx);
    SSL_CTX_free(ctx);
    ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    auto system_trust = open_client();
    auto r = system_trust->post("https://localhost:" + std::to_string(server.port()) + "/v1", json_fields(), "{}");
    ::unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(r) << r.error().message;
    // Without it our test authority is unknown to the system.
    auto plain_system = open_client();
    auto refused =
        plain_system->post("https://localhost:" + std::to_string(server.port()) + "/v1", json_fields(), "{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ClientError::Kind::Tls);
}
