/*
 * Runs a real server on the loopback address and talks to it in raw request bytes, reading the
 * answers with Beast. The fixture moves a finished router into the server, serves on a thread of
 * its own and stops it in TearDown, so routes have to be registered before start(). Where a test
 * depends on the moment a handler runs, a gate holds the handler, or a runner holds the job, until
 * the test goes on. This lets shutdown, departed clients and refused threads be tested at a known
 * point of a request's life.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "http/middleware.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "support/refusing_start.hpp"
#include "util/job.hpp"

using namespace velmora::http;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A gate a handler waits at until the test opens it.
struct Gate {
    // Guards both flags. One condition variable serves both directions, so each wait checks its
    // own flag and each change wakes all waiters.
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
    // Called by the handler, whose thread stays blocked here until release(). Waiting gives up the
    // mutex, which is what lets wait_entered() and release() get in.
    void wait_inside() {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    // Returns at once if the handler has already arrived, because the flag stays set. Neither flag
    // is ever cleared, so a gate serves for one stop.
    void wait_entered() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mu);
        open = true;
        cv.notify_all();
    }
};

// Owns one server per test together with the client side's io_context. A test calls start() once
// and then uses connect(), send() and receive(); it may shut the server down or reset it itself,
// since TearDown copes with both.
class ServerTest : public ::testing::Test {
protected:
    // Thread counts and the header limit overwrite what the caller put into the options. The 8 KiB
    // limit is what the 10000-byte header in the malformed requests test runs into. A failed
    // ASSERT leaves this function but not the test that called it.
    void start(Router r, ServeOptions opts = {}) {
        router = std::make_shared<Router>(std::move(r));
        opts.io_threads = 2;
        opts.blocking_threads = 4;
        opts.header_limit = 8 * 1024;
        auto made = Server::make(router, opts);
        ASSERT_TRUE(made) << made.error();
        server = std::move(*made);
        // Port 0 lets the system choose a free port, so parallel runs do not collide. The number
        // is read back before the listener is moved away.
        auto listener = Listener::bind("127.0.0.1", 0);
        ASSERT_TRUE(listener) << listener.error();
        port = listener->port();
        // serve() does not return until the server has stopped, so it gets its own thread and its
        // result waits in the future. The listener is moved into the lambda and on into serve(),
        // hence mutable.
        serving = std::async(std::launch::async,
                             [this, l = std::move(*listener)]() mutable { return server->serve(std::move(l)); });
    }
    // The order matters: serve() must have returned before the server it runs on is destroyed. The
    // server is null when start() failed or the test reset it, and the future is no longer valid
    // once a test has called get().
    void TearDown() override {
        if (server) {
            server->shutdown();
            if (serving.valid()) serving.wait();
            server.reset();
        }
    }

    tcp::socket connect() {
        tcp::socket s(ioc);
        s.connect({asio::ip::make_address("127.0.0.1"), port});
        return s;
    }
    static void send(tcp::socket& s, std::string_view raw) { asio::write(s, asio::buffer(raw)); }
    // The buffer keeps bytes that were read past the end of this answer, so pipelined answers must
    // be received with the same one. For HEAD, skip() tells the parser that no body follows
    // despite the Content-Length; without it the read would wait for bytes that never come.
    static bhttp::response<bhttp::string_body> receive(tcp::socket& s, beast::flat_buffer& buf, bool head = false) {
        bhttp::response_parser<bhttp::string_body> p;
        p.body_limit(64 * 1024 * 1024);
        p.skip(head);
        bhttp::read(s, buf, p);
        return p.release();
    }
    // True when the server closed the connection (read sees the end).
    static bool closed_by_server(tcp::socket& s) {
        // Blocks until a byte, the end or an error arrives. A byte means that the connection is
        // still in use; a reset counts as closed just as an orderly end does. Bytes already held
        // in a receive buffer are not seen here.
        char c;
        boost::system::error_code ec;
        s.read_some(asio::buffer(&c, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

    asio::io_context ioc;
    std::shared_ptr<Router> router;
    std::unique_ptr<Server> server;
    // Declared after the server and so destroyed before it. A future from std::async waits for its
    // thread when destroyed.
    std::future<std::expected<void, std::string>> serving;
    std::uint16_t port = 0;
};

// The 1 MiB limit is set before the counting router is merged, and that router brings its own 16
// MiB. An 8 MiB upload therefore fits /count but not /echo.
Router echo_router() {
    Router r;
    r.get("/hello", [](Request& req) {
        Response res = Response::text(200, "hello " + req.remote_ip);
        res.headers.set("x-query", req.query);
        return res;
    });
    r.post("/echo", [](Request& req) {
        auto body = req.read_body();
        // read_body() fails when the body exceeds the limit, and its message becomes the body of
        // the 413.
        if (!body) return Response::text(413, body.error().message);
        return Response::text(200, *body);
    });
    r.body_limit(1024 * 1024);
    // Streams the body, counting bytes, as an upload to disk would.
    struct Counter final : BodySink {
        // A new sink is made for each request, so the count starts at zero.
        std::size_t total = 0;
        Flow write(std::string_view bytes) override {
            total += bytes.size();
            return Flow::proceed;
        }
        // A failure means that the body did not arrive whole, so the count so far is dropped and
        // its message is sent.
        Response finish(std::optional<BodyError> failure) override {
            if (failure) return Response::text(413, failure->message);
            return Response::text(200, std::to_string(total));
        }
    };
    Router counting;
    counting.post("/count", [](Request&) { return Response::after_body(std::make_shared<Counter>()); });
    counting.stream_body();
    counting.body_limit(16 * 1024 * 1024);
    r.merge(std::move(counting));
    return r;
}

} // namespace

// The blocking pool's first thread, then each I/O thread: a server whose
// thread the system refuses is not made, and the threads it had started
// have ended.
TEST(ServerThreads, AServerWhoseThreadsAreRefusedIsNotMade) {
    using velmora::test_support::counting_running;
    using velmora::test_support::refusing_after;
    // The number is how many thread starts succeed. With 0 the blocking thread fails; with 1 it
    // starts and the first I/O thread fails; with 2 the second I/O thread fails while two threads
    // are already running.
    const std::pair<int, std::string> cases[] = {
        {0, "cannot start the HTTP server's blocking thread: Resource temporarily unavailable"},
        {1, "cannot start the HTTP server's I/O threads: Resource temporarily unavailable"},
        {2, "cannot start the HTTP server's I/O threads: Resource temporarily unavailable"},
    };
    for (const auto& [allowed, why] : cases) {
        std::atomic<int> asked{0}, running{0};
        ServeOptions opts;
        opts.io_threads = 2;
        opts.start_thread = counting_running(refusing_after(allowed, asked), running);
        auto server = Server::make(std::make_shared<Router>(echo_router()), opts);
        ASSERT_FALSE(server) << allowed;
        EXPECT_EQ(server.error(), why);
        // Checked as soon as make() has returned, so the threads already started must have ended
        // by then, not merely been told to stop.
        EXPECT_EQ(running.load(), 0) << allowed;
    }
}

// One buffer is used for the whole connection, so bytes left over from one answer would spoil the
// next check.
TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    start(echo_router());
    auto s = connect();
    beast::flat_buffer buf;
    send(s, "GET /hello?a=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r1 = receive(s, buf);
    EXPECT_EQ(r1.result_int(), 200);
    EXPECT_EQ(r1.body(), "hello 127.0.0.1");
    EXPECT_EQ(r1[bhttp::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(r1["x-query"], "a=1");

    send(s, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde");
    auto r2 = receive(s, buf);
    EXPECT_EQ(r2.body(), "abcde");

    // HEAD: the headers of GET, no body.
    send(s, "HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r3 = receive(s, buf, true);
    EXPECT_EQ(r3.result_int(), 200);
    EXPECT_EQ(r3[bhttp::field::content_length], "15");

    // Pipelined requests are answered in order.
    send(s, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(receive(s, buf).result_int(), 200);
    EXPECT_EQ(receive(s, buf).result_int(), 404);

    send(s, "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(receive(s, buf).result_int(), 200);
    EXPECT_TRUE(closed_by_server(s));
}

TEST_F(ServerTest, BodiesAreLimitedAndStreamed) {
    start(echo_router());
    beast::flat_buffer buf;
    {
        // Chunked and over the limit: refused by the reader, connection closed
        // since the rest of the body was never read.
        auto s = connect();
        send(s, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Chunks of 64 KiB, sent up to 32 times, make 2 MiB against the limit of 1 MiB. The size
        // line is in hex, here "10000".
        std::string chunk(64 * 1024, 'z');
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
        // The writer's error code is its own: the main thread's shutdown
        // below runs while the writer may still be writing.
        std::thread writer([&] {
            boost::system::error_code ec;
            // Stops at the first error, since the server may close the connection while chunks are
            // still being written. No final 0 chunk is sent, so the answer has to come before the
            // body ends.
            for (int i = 0; i < 32 && !ec; ++i) {
                asio::write(s, asio::buffer(std::string(size_line) + chunk + "\r\n"), ec);
            }
        });
        auto r = receive(s, buf);
        EXPECT_EQ(r.result_int(), 413);
        EXPECT_EQ(r.body(), "length limit exceeded");
        EXPECT_EQ(r[bhttp::field::connection], "close");
        boost::system::error_code ec;
        // Wakes the writer if it is blocked on a full socket; otherwise join() could wait forever.
        s.shutdown(tcp::socket::shutdown_both, ec);
        writer.join();
    }
    {
        // 8 MiB streamed through the handler in chunks, and the connection
        // stays usable afterwards.
        auto s = connect();
        const std::size_t size = 8 * 1024 * 1024;
        send(s, "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
        boost::system::error_code wec;
        // Writing on a second thread lets the main thread read meanwhile, so neither side stalls
        // on full socket buffers. With an error code passed in, a failed write does not throw out
        // of the thread, which would end the program.
        std::thread writer([&] { asio::write(s, asio::buffer(std::string(size, 'q')), wec); });
        auto r = receive(s, buf);
        writer.join();
        EXPECT_EQ(r.result_int(), 200);
        EXPECT_EQ(r.body(), std::to_string(size));
        send(s, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(receive(s, buf).result_int(), 200);
    }
    {
        // Expect: 100-continue gets its interim answer before the body is sent.
        auto s = connect();
        send(s, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
        // The interim answer is exactly 25 bytes long, so this read takes nothing of the final
        // one. The body is sent afterwards: a server that kept waiting for it would leave the test
        // stuck here.
        std::string interim(25, '\0');
        asio::read(s, asio::buffer(interim));
        EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
        send(s, "xyz");
        beast::flat_buffer b2;
        EXPECT_EQ(receive(s, b2).body(), "xyz");
    }
}

// Each case gets a connection of its own because the refusal ends it. The answer must be complete
// and readable before the close, so the client learns why.
TEST_F(ServerTest, MalformedRequestsGetClearRefusals) {
    start(echo_router());
    struct Case {
        std::string raw;
        int status;
    };
    // The long header value exceeds the 8 KiB header limit and gets 431; the other cases are
    // errors of form and get 400. A handler would have answered 200 for several of them, such as
    // "+0" on /echo, so the status shows that they were stopped earlier.
    const Case cases[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"GET /hello HTTP/9.9\r\n\r\n", 400},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
        {"GET /hello HTTP/1.1\r\nBad Header\r\n\r\n", 400},
        {"POST /echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
        // ambiguous body framing (request smuggling) is refused outright
        {"POST /echo HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"POST /echo HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
        {"GET /hello HTTP/1.1\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n", 431},
        {"GET hello HTTP/1.1\r\n\r\n", 400},
        // a Content-Length is digits only: no sign, no blank inside
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: +0\r\n\r\n", 400},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nhello", 400},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: \t +5\r\n\r\nhello", 400},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5 5\r\n\r\nhello", 400},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\t5\r\n\r\nhello", 400},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: \t \r\n\r\nhello", 400},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: \r\n\r\n", 400},
        {"POST /echo HTTP/1.1\r\nHost: x\r\ncontent-length:0x5\r\n\r\nhello", 400},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\t, 1\r\n\r\nh", 400},
        {"GET /hello HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         400},
    };
    for (const auto& c : cases) {
        auto s = connect();
        send(s, c.raw);
        beast::flat_buffer buf;
        auto r = receive(s, buf);
        EXPECT_EQ(r.result_int(), c.status) << c.raw.substr(0, 40);
        EXPECT_TRUE(closed_by_server(s));
    }
    // and the server still serves
    auto s = connect();
    beast::flat_buffer buf;
    send(s, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(receive(s, buf).result_int(), 200);
}

// Sent as it stands, the first value would end its line and start a field named Injected, and a
// field name may not contain a blank. The whole answer is replaced by a 500 before any of it is
// sent, so the same connection can go on.
TEST_F(ServerTest, AnAnswerThatCannotBeSentBecomesAServerError) {
    Router r = echo_router();
    r.get("/bad-value", [](Request&) {
        Response res = Response::text(200, "never sent");
        res.headers.set("x-stored", "line\r\nInjected: yes");
        return res;
    });
    r.get("/bad-name", [](Request&) {
        Response res = Response::text(200, "never sent");
        res.headers.set("bad name", "v");
        return res;
    });
    start(std::move(r));
    auto s = connect();
    beast::flat_buffer buf;
    for (const char* target : {"/bad-value", "/bad-name"}) {
        send(s, std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        auto res = receive(s, buf);
        EXPECT_EQ(res.result_int(), 500) << target;
        EXPECT_EQ(res.body(), "Internal Server Error") << target;
        EXPECT_EQ(res.count("injected"), 0u) << target;
    }
    // The connection is still in step.
    send(s, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(receive(s, buf).result_int(), 200);
}

// Two connections are open when the stop begins: one idle after an answered request, one whose
// handler is held at the gate. The idle one is closed at once; the busy one gets its answer first,
// marked with "Connection: close".
TEST_F(ServerTest, GracefulShutdownFinishesRequestsAndClosesIdleConnections) {
    Gate gate;
    Router r = echo_router();
    r.get("/slow", [&gate](Request&) {
        gate.wait_inside();
        return Response::text(200, "finally");
    });
    start(std::move(r));

    auto idle = connect();
    beast::flat_buffer idle_buf;
    send(idle, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(receive(idle, idle_buf).result_int(), 200);

    auto busy = connect();
    send(busy, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    // Without this wait the stop could begin before the request has reached its handler, and the
    // test would prove something else.
    gate.wait_entered();

    server->shutdown();
    EXPECT_TRUE(closed_by_server(idle));
    // Serving has not ended while the request is still in progress.
    EXPECT_EQ(serving.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    gate.release();
    beast::flat_buffer buf;
    auto res = receive(busy, buf);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "finally");
    EXPECT_EQ(res[bhttp::field::connection], "close");
    EXPECT_TRUE(closed_by_server(busy));
    ASSERT_EQ(serving.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // serve() has returned without an error. get() empties the future, which is why TearDown asks
    // whether it is still valid.
    EXPECT_TRUE(serving.get().has_value());

    // No longer accepting.
    tcp::socket late(ioc);
    boost::system::error_code ec;
    late.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_TRUE(ec);
}

TEST_F(ServerTest, FileBodiesAreStreamedWithRangesAndHead) {
    namespace fs = std::filesystem;
    // The process id keeps test runs in the same temporary directory apart.
    fs::path file = fs::temp_directory_path() / ("velmora_server_file_" + std::to_string(::getpid()));
    std::string content;
    // The letters repeat every 26 bytes, so most wrong offsets show up in the comparison. Offset
    // 600000 leaves a remainder of 24 and falls on 'y', where a read from the start of the file
    // would give 'a'.
    for (int i = 0; i < 700000; ++i) content.push_back(static_cast<char>('a' + i % 26));
    {
        std::FILE* f = std::fopen(file.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    Router r;
    r.get("/file", [file](Request& req) {
        int fd = ::open(file.c_str(), O_RDONLY);
        Response res;
        res.headers.set("content-type", "application/octet-stream");
        std::uint64_t start = 0, len = 700000;
        // The value of the header is not looked at. Any Range field gets the last 100000 bytes,
        // which is why "Range: x" works further down.
        if (req.headers.contains("range")) {
            start = 600000;
            len = 100000;
            res.status = 206;
        }
        // The handler names a region of an open file and leaves the sending to the server. Each
        // request opens its own descriptor, so no read position is shared between answers.
        res.file = FileRegion{std::make_shared<FileHandle>(fd), start, len};
        return res;
    });
    start(std::move(r));
    auto s = connect();
    beast::flat_buffer buf;
    send(s, "GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
    auto full = receive(s, buf);
    EXPECT_EQ(full.result_int(), 200);
    // Compared inside EXPECT_TRUE so that a failure does not print 700000 characters twice.
    EXPECT_TRUE(full.body() == content);
    send(s, "GET /file HTTP/1.1\r\nHost: x\r\nRange: bytes=600000-\r\n\r\n");
    auto part = receive(s, buf);
    EXPECT_EQ(part.result_int(), 206);
    EXPECT_TRUE(part.body() == content.substr(600000));
    send(s, "HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n");
    auto head = receive(s, buf, true);
    // HEAD reports the full length though no file bytes follow. The next request would misread
    // them as its answer if they did.
    EXPECT_EQ(head[bhttp::field::content_length], "700000");
    send(s, "GET /file HTTP/1.1\r\nHost: x\r\nRange: x\r\n\r\n");
    EXPECT_EQ(receive(s, buf).body().size(), 100000u);  // the connection stayed in step after HEAD
    fs::remove(file);
}

TEST_F(ServerTest, UnreadBodiesEndTheConnectionCleanly) {
    Router r = echo_router();
    Router refusing;
    refusing.put("/refuse", [](Request& req) {
        // Answers from the headers alone and leaves the body unread, which is the situation under
        // test.
        return Response::text(401, "no " + std::string(req.headers.get("content-length").value_or("")));
    });
    // Like the API's groups: a body declared longer than this is not read.
    refusing.body_limit(1024 * 1024);
    r.merge(std::move(refusing));
    start(std::move(r));
    {
        // Answered before the body is read: the client can still send all
        // of it and then read the answer (no reset), and the connection ends.
        auto s = connect();
        // Above the 1 MiB limit of this route, which is 1048576 bytes.
        const std::size_t size = 3'000'000;
        send(s, "PUT /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
        boost::system::error_code ec;
        // The whole body is written before the answer is read. If the server closed right after
        // answering, with data still arriving, TCP would reset the connection and the client could
        // lose the answer; the server has to go on taking bytes for a while.
        asio::write(s, asio::buffer(std::string(size, 'x')), ec);
        EXPECT_FALSE(ec) << ec.message();
        beast::flat_buffer buf;
        auto res = receive(s, buf);
        EXPECT_EQ(res.result_int(), 401);
        EXPECT_EQ(res[bhttp::field::connection], "close");
    }
    {
        // A signed length is refused before any route sees it; the
        // connection ends.
        auto s = connect();
        // No body is sent, so the refusal must come from the head alone.
        send(s, "PUT /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: +2000000\r\n\r\n");
        beast::flat_buffer buf;
        auto res = receive(s, buf);
        EXPECT_EQ(res.result_int(), 400);
        EXPECT_EQ(res.body(), "Bad Request: Content-Length is not a plain number");
        EXPECT_TRUE(closed_by_server(s));
    }
    {
        // Without the blank after the colon and with blanks after the
        // digits, the length is plain: the connection stays open.
        auto s = connect();
        send(s, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length:5\r\n\r\nhello");
        beast::flat_buffer buf;
        EXPECT_EQ(receive(s, buf).body(), "hello");
        send(s, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3 \t\r\n\r\nabc");
        beast::flat_buffer more;
        auto res = receive(s, more);
        EXPECT_EQ(res.body(), "abc");
        // After an accepted length the connection is kept, and the next request on the same socket
        // proves that the five and then the three body bytes were counted correctly.
        EXPECT_TRUE(res.keep_alive());
        // Any blanks and tabs before the digits too.
        send(s, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length:\t  \t12 \r\n\r\nhello, world");
        beast::flat_buffer last;
        res = receive(s, last);
        EXPECT_EQ(res.body(), "hello, world");
        EXPECT_TRUE(res.keep_alive());
    }
}

namespace {

// A runner of its own: one thread, jobs in the order given.
class OneThreadRunner {
public:
    using Job = velmora::util::Job;

    OneThreadRunner() : thread_([this] { loop(); }) {}
    // Jobs already given still run, because loop() does not return until the queue is empty. It
    // must not be called from a job, as a thread cannot join itself.
    ~OneThreadRunner() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // The job is queued and counted under the lock. The thread is woken afterwards, so it does not
    // wake up just to wait for the mutex.
    void run(Job job) {
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(job));
            ++given_;
        }
        cv_.notify_all();
    }
    std::thread::id id() const { return thread_.get_id(); }
    // Counts the jobs handed over, finished or not. The tests use it to tell which requests came
    // this way.
    int given() {
        std::lock_guard lock(mu_);
        return given_;
    }

private:
    // The lock is held except while a job runs, so a job or another thread can call run() in the
    // meantime.
    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            // The wait has ended with an empty queue, so it must have been the stop. When both
            // hold, the remaining jobs go first.
            if (jobs_.empty()) return;
            Job job = std::move(jobs_.front());
            jobs_.erase(jobs_.begin());
            lock.unlock();
            // The turn tells the job that it did not wait behind other work. This runner says so
            // regardless of the queue.
            job(velmora::util::JobTurn::at_once);
            // Drops what the job holds while the mutex is free. Otherwise it would be destroyed at
            // the end of this round with the lock held, and a destructor that called run() would
            // deadlock.
            job = nullptr;
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Job> jobs_;
    int given_ = 0;
    bool stop_ = false;
    // Declared last so that the mutex, the queue and the flags exist before the thread starts to
    // use them.
    std::thread thread_;
};

// Gives a thread id as text, so a handler can send it as a body and the test can compare it.
std::string thread_text(std::thread::id id) {
    std::ostringstream out;
    out << id;
    return out.str();
}

} // namespace

// Handlers answer with the id of the thread they run on, which shows where the server sent the
// request.
TEST_F(ServerTest, RoutesOnARunnerAreHandledOnItsThreadAndAnsweredInOrder) {
    auto runner = std::make_shared<OneThreadRunner>();
    Gate gate;
    Router r;
    auto where = [](Request&) { return Response::text(200, thread_text(std::this_thread::get_id())); };
    r.get("/runner", where);
    r.get("/runner/slow", [&gate, where](Request& req) {
        gate.wait_inside();
        return where(req);
    });
    // Covers the two routes above; /pool is registered afterwards and goes to the server's own
    // blocking threads.
    r.run_with([runner](velmora::util::Job job) { runner->run(std::move(job)); });
    r.get("/pool", where);
    start(std::move(r));

    const std::string on_runner = thread_text(runner->id());
    auto s = connect();
    beast::flat_buffer buf;
    // The four requests alternate between the runner and the pool, yet the answers have to arrive
    // in the order sent.
    send(s, "GET /runner HTTP/1.1\r\nHost: x\r\n\r\nGET /pool HTTP/1.1\r\nHost: x\r\n\r\n"
            "HEAD /runner HTTP/1.1\r\nHost: x\r\n\r\nGET /runner HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(receive(s, buf).body(), on_runner);
    auto pool = receive(s, buf);
    EXPECT_EQ(pool.result_int(), 200);
    EXPECT_NE(pool.body(), on_runner);
    auto head = receive(s, buf, true);
    EXPECT_EQ(head[bhttp::field::content_length], std::to_string(on_runner.size()));
    EXPECT_EQ(receive(s, buf).body(), on_runner);
    // GET, HEAD and GET on /runner make three jobs; the request to /pool is not among them.
    EXPECT_EQ(runner->given(), 3);

    // A request still on the runner at shutdown is answered, and the server
    // is gone only after its handler has come back.
    auto busy = connect();
    send(busy, "GET /runner/slow HTTP/1.1\r\nHost: x\r\n\r\n");
    gate.wait_entered();
    server->shutdown();
    // The timeout is the expected result: serve() has to wait for the handler that is still at the
    // gate.
    EXPECT_EQ(serving.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    gate.release();
    beast::flat_buffer busy_buf;
    auto late = receive(busy, busy_buf);
    EXPECT_EQ(late.result_int(), 200);
    EXPECT_EQ(late.body(), on_runner);
    ASSERT_EQ(serving.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Destroyed before the last count, so no further job can come from it: the three from above
    // and the slow one make 4.
    server.reset();
    EXPECT_EQ(runner->given(), 4);
}

namespace {

// A runner that holds the jobs it is given until the test lets them run
// (on the test's thread), with the turn the test gives them.
class HeldRunner {
public:
    using Job = velmora::util::Job;

    // Called on the server's threads while the test waits in wait_holding().
    void take(Job job) {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
        cv_.notify_all();
    }
    // Counts the jobs held now, not those ever taken, since run_all() empties the list. It gives
    // up after 20 seconds and returns false, so a missing request fails the test instead of
    // hanging it.
    bool wait_holding(std::size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return jobs_.size() >= n; });
    }
    // The list is swapped out under the lock and run without it, so a job that brings in another
    // does not deadlock in take(). Jobs that arrive meanwhile stay for the next call.
    void run_all(velmora::util::JobTurn turn) {
        std::vector<Job> jobs;
        {
            std::lock_guard lock(mu_);
            jobs.swap(jobs_);
        }
        for (auto& job : jobs) job(turn);
    }
    // The function refers to this object without owning it, so the object has to exist for as long
    // as requests may be handed to it.
    JobRunner runner() {
        return [this](Job job) { take(std::move(job)); };
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Job> jobs_;
};

// The answer to one POST with "Connection: close" after which the client
// shuts down its sending side; nothing when the server closes without one.
std::optional<bhttp::response<bhttp::string_body>> answer_after_half_close(tcp::socket& s, std::string_view target) {
    std::string raw = "POST " + std::string(target) +
                      " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                      "Content-Length: 5\r\n\r\nhello";
    asio::write(s, asio::buffer(raw));
    // The server sees the end of the stream right after the five body bytes. The receiving side
    // stays open, so an answer can still be read.
    s.shutdown(tcp::socket::shutdown_send);
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::string_body> p;
    boost::system::error_code ec;
    bhttp::read(s, buf, p, ec);
    // A connection that ends without an answer is an error to the parser. It becomes an empty
    // result here, so the caller can report it instead of failing on an exception.
    if (ec) return std::nullopt;
    return p.release();
}

} // namespace

// The same handler is reached in three ways: on the I/O thread, on the blocking pool and on a
// runner. In each, the end of the client's stream must not be taken for a client that has left.
TEST_F(ServerTest, AClientThatShutsItsSendingSideAfterTheRequestIsAnswered) {
    // As `nc -N`, socat or a script's shutdown() do: the request is whole,
    // and the client still reads.
    auto runner = std::make_shared<OneThreadRunner>();
    std::atomic<int> handled{0};
    auto echo = [&handled](Request& req) {
        ++handled;
        auto body = req.read_body();
        return Response::text(200, body ? *body : "");
    };
    Router r;
    r.post("/runner", echo);
    // Placed between the two routes so that /runner uses it and /pool does not. The inline route
    // needs a separate router, because on_io_thread() would otherwise cover these two as well.
    r.run_with([runner](velmora::util::Job job) { runner->run(std::move(job)); });
    r.post("/pool", echo);
    Router inline_part;
    inline_part.post("/inline", echo);
    inline_part.on_io_thread();
    r.merge(std::move(inline_part));
    start(std::move(r));

    int expected = 0;
    for (const char* target : {"/inline", "/pool", "/runner"}) {
        SCOPED_TRACE(target);
        auto s = connect();
        auto res = answer_after_half_close(s, target);
        ASSERT_TRUE(res.has_value()) << "closed without an answer";
        EXPECT_EQ(res->result_int(), 200);
        EXPECT_EQ(res->body(), "hello");
        // The count goes up by one per round, so each request was handled exactly once.
        EXPECT_EQ(handled.load(), ++expected);
    }
}

// The counterpart of the test above: the same half-closed connection gets no answer here, because
// its request had to wait for a thread.
TEST_F(ServerTest, ARequestThatWaitedIsNotHandledForAClientThatHasGone) {
    HeldRunner held;
    std::atomic<int> handled{0};
    Router r;
    r.post("/count", [&handled](Request&) {
        ++handled;
        return Response::text(200, "counted");
    });
    r.run_with(held.runner());
    start(std::move(r));

    const std::string request = "POST /count HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx";
    auto closed = connect(), half_closed = connect(), waiting = connect();
    for (auto* s : {&closed, &half_closed, &waiting}) send(*s, request);
    // The three requests must be with the runner before the clients change anything; otherwise the
    // server could notice the close while still reading.
    ASSERT_TRUE(held.wait_holding(3));
    // While they wait for a thread, one client leaves, and one shuts down
    // its sending side, which looks the same from here.
    closed.close();
    half_closed.shutdown(tcp::socket::shutdown_send);
    // The turn after_waiting makes the server look at the connection before it calls the handler.
    // With at_once, as OneThreadRunner passes it, a half-closed client is still answered.
    held.run_all(velmora::util::JobTurn::after_waiting);

    beast::flat_buffer buf;
    auto res = receive(waiting, buf);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_TRUE(closed_by_server(half_closed));
    // Of the three requests, the one from the client that stayed was handled.
    EXPECT_EQ(handled.load(), 1);
}

// Failed answers from handlers serve as the pattern: a refusal made by the server during the stop
// must carry the same layer fields as an answer that came through the route.
TEST_F(ServerTest, ARequestRefusedByTheStopPassesTheLayersOfItsRoute) {
    HeldRunner held;
    std::atomic<int> handled{0};
    auto never = [&handled](Request&) {
        ++handled;
        return Response::text(200, "never");
    };
    auto failing = [](Request&) { return Response::text(500, "failed"); };
    Router r;
    r.get("/held", never);
    r.get("/fail", failing);
    // The same text as the failing handler's, so both answers have the same content type and any
    // difference between the field maps comes from the layers.
    r.unavailable([] { return Response::text(503, "failed"); });
    r.layer(set_response_header_layer("cache-control", "no-store"));
    r.layer(propagate_request_id_layer());
    r.layer(request_id_layer());
    // Sites of their own behind the layers above, as the static sites are:
    // one refuses with the answer of the router it is nested in, the other
    // with its own.
    Router site_part;
    for (const char* prefix : {"/site", "/own"}) {
        auto site = std::make_shared<Router>();
        site->get("/page", never);
        site->get("/broken", failing);
        site->layer(set_response_header_layer("x-frame-options", "DENY"));
        // One site has its own refusal, empty and without a content type; the other has none and
        // so uses the "failed" text of the router around it.
        if (prefix == std::string_view("/own")) site->unavailable([] { return Response::empty(503); });
        site_part.nest(prefix, site);
    }
    r.merge(std::move(site_part));
    // Comes after the merge, so the pages of both nested sites are held by the same runner as
    // /held and /fail.
    r.run_with(held.runner());
    start(std::move(r));

    // The answers to GETs of these targets, their jobs run by `run`.
    auto answers = [&](std::vector<std::string> targets, const std::function<void()>& run) {
        std::vector<tcp::socket> sockets;
        for (const auto& target : targets) {
            sockets.push_back(connect());
            send(sockets.back(), "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        }
        // The jobs can arrive in another order than the targets. That does no harm, since each
        // answer is read from the socket of its own request.
        EXPECT_TRUE(held.wait_holding(targets.size()));
        run();
        std::vector<bhttp::response<bhttp::string_body>> out;
        for (auto& s : sockets) {
            beast::flat_buffer buf;
            out.push_back(receive(s, buf));
        }
        return out;
    };
    // What the route's layers give an answer: its fields, the framing, the
    // date and the request id aside.
    auto layered = [](const bhttp::response<bhttp::string_body>& res) {
        std::map<std::string, std::string> out;
        for (const auto& f : res) {
            std::string name(f.name_string());
            // The cast to unsigned char is needed because tolower() is undefined for negative
            // values other than EOF.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (name != "content-length" && name != "connection" && name != "date" && name != "x-request-id")
                out[name] = std::string(f.value());
        }
        return out;
    };

    // This round runs while the server is still serving, with jobs that did not wait, so the
    // failing handlers are really called.
    auto failed =
        answers({"/fail", "/site/broken", "/own/broken"}, [&] { held.run_all(velmora::util::JobTurn::at_once); });
    for (const auto& res : failed) ASSERT_EQ(res.result_int(), 500);
    auto refused = answers({"/held", "/site/page", "/own/page"}, [&] {
        // The stop begins while the three jobs are held, and they are then run as having waited.
        // Both conditions are needed for a refusal, as the next test shows.
        server->shutdown();
        held.run_all(velmora::util::JobTurn::after_waiting);
    });
    // Covers /held and /site/page, whose refusals share the text of the failed answers. /own/page
    // differs in body and content type and is checked separately below.
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "API" : "site");
        EXPECT_EQ(refused[i].result_int(), 503);
        EXPECT_EQ(refused[i].body(), "failed");
        EXPECT_EQ(layered(refused[i]), layered(failed[i]));
        EXPECT_EQ(refused[i].count("x-request-id"), failed[i].count("x-request-id"));
    }
    EXPECT_EQ(layered(refused[0]).count("cache-control"), 1u);
    EXPECT_EQ(refused[0].count("x-request-id"), 1u);
    // A refused request gets an id of its own, made anew like that of any other request.
    EXPECT_NE(refused[0]["x-request-id"], failed[0]["x-request-id"]);
    for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(layered(refused[i]).count("x-frame-options"), 1u) << i;
    // The site's own answer, inside its layers.
    EXPECT_EQ(refused[2].result_int(), 503);
    EXPECT_EQ(refused[2].body(), "");
    EXPECT_EQ(refused[2].count("content-type"), 0u);
    // None of the three held pages was called, so the 503 answers did not come from a handler.
    EXPECT_EQ(handled.load(), 0);
}

// The same steps as for the refused requests above, with one difference: the jobs are run with
// at_once. That alone decides between handling and refusing once the stop has begun.
TEST_F(ServerTest, ARequestAThreadTookAtOnceAsTheStopBeganIsHandled) {
    // A thread took it as it came, but the stop began while it was being
    // handed over: it never waited behind other work, so it is handled.
    HeldRunner held;
    std::atomic<int> handled{0};
    Router r;
    r.get("/held", [&handled](Request&) {
        ++handled;
        return Response::text(200, "handled");
    });
    r.unavailable([] { return Response::text(503, "refused"); });
    r.run_with(held.runner());
    start(std::move(r));

    auto s = connect();
    send(s, "GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    // The request has to be with the runner before the stop, or the server might close the
    // connection as idle.
    ASSERT_TRUE(held.wait_holding(1));
    server->shutdown();
    held.run_all(velmora::util::JobTurn::at_once);
    beast::flat_buffer buf;
    auto res = receive(s, buf);
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), "handled");
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(ServerTest, ARequestNoThreadWillTakeIsRefusedAndTheServerGoesOn) {
    // As the password hasher does when it has no thread and the system
    // refuses it one: the job runs at once, on the thread that posted it.
    auto runner = std::make_shared<OneThreadRunner>();
    std::atomic<bool> refusing{true};
    std::atomic<int> handled{0};
    Router r;
    r.post("/sign-in", [&handled](Request&) {
        ++handled;
        return Response::text(200, "signed in");
    });
    // A refused job is called right here, inside the runner function and on the posting thread.
    // The server must therefore be able to answer before this call has returned. The flag is
    // atomic because the server's threads read it while the test changes it.
    r.run_with([&refusing, runner](velmora::util::Job job) {
        if (refusing) job(velmora::util::JobTurn::refused);
        else runner->run(std::move(job));
    });
    // Registered after run_with, so it does not depend on the refusing runner and shows that the
    // server as a whole still works.
    r.get("/other", [](Request&) { return Response::text(200, "other"); });
    r.unavailable([] { return Response::text(503, "try later"); });
    r.layer(set_response_header_layer("cache-control", "no-store"));
    start(std::move(r));

    // The two body bytes belong to this request even when it is refused. They must be out of the
    // way before the next request on the connection can be parsed.
    const std::string sign_in = "POST /sign-in HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
    auto s = connect();
    beast::flat_buffer buf;
    send(s, sign_in);
    auto refused = receive(s, buf);
    EXPECT_EQ(refused.result_int(), 503);
    EXPECT_EQ(refused.body(), "try later");
    // The refusal passes through the route's layer just as a handler's answer does.
    EXPECT_EQ(refused[bhttp::field::cache_control], "no-store");
    EXPECT_EQ(handled.load(), 0);
    // The same connection goes on, and so does the route once a thread
    // can start.
    send(s, "GET /other HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(receive(s, buf).body(), "other");
    refusing = false;
    send(s, sign_in);
    EXPECT_EQ(receive(s, buf).body(), "signed in");
    // Two sign-in requests were sent and one was handled: the refused one was not kept and run
    // later.
    EXPECT_EQ(handled.load(), 1);
}
