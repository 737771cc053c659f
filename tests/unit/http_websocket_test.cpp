// Upgraded WebSocket connections on the server: the hand-off to the route's
// handler, events on the connection's I/O thread, ordered and batched
// writes, the message limit, protocol faults that end the connection even
// when the client keeps its socket open, the handler's own close, pings and
// shutdown.

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/router.hpp"
#include "http/server.hpp"
#include "http/websocket_memory.hpp"

using namespace velmora::http;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using Events = std::vector<std::string>;

// Records what the server tells it; the test reads the record under the lock.
class Recorder final : public WebSocketHandler {
public:
    // What to do with a text message (on the I/O thread); echo when unset.
    std::function<void(WebSocket&, std::string_view)> text;

    void on_open(WebSocket s) override {
        socket = s;
        note("open");
    }
    void on_text(std::string_view t) override {
        note("text:" + std::string(t.substr(0, 32)));
        if (text) text(socket, t);
        else socket.send_text("echo:" + std::string(t));
    }
    void on_binary(std::string_view b) override { note("binary:" + std::to_string(b.size())); }
    void on_sent() override { ++sent; }
    void on_end(const WebSocketEnd& e) override {
        static const char* kinds[] = {"closed", "eos", "read-error", "write-error", "stopped"};
        note(std::string("end:") + kinds[static_cast<int>(e.kind)]);
        socket = {}; // let the connection go
    }
    void on_switch_failed() override { note("switch-failed"); }

    bool wait_until(const std::function<bool(const Events&)>& done, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return done(events_); });
    }
    bool wait_for(const std::string& event, std::chrono::milliseconds timeout = 5s) {
        return wait_until([&](const Events& e) { return std::find(e.begin(), e.end(), event) != e.end(); }, timeout);
    }
    Events events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    WebSocket socket; // I/O thread only
    std::atomic<int> sent{0};

private:
    void note(std::string e) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(e));
        }
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    Events events_;
};

const std::string raw_handshake = "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                  "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

class WebSocketTest : public ::testing::Test {
protected:
    // Serves GET /ws with the handler the test holds in `next`.
    void start(std::size_t max_message = 1024) {
        Router r;
        r.get("/ws", [this, max_message](Request& req) {
            if (in_handler) in_handler();
            if (auto refusal = websocket_handshake_refusal(req)) return std::move(*refusal);
            Response res = Response::websocket({.max_message_size = max_message}, handler());
            res.headers.set("x-request-id", "abc");
            return res;
        });
        ServeOptions opts;
        opts.io_threads = 2;
        opts.blocking_threads = 2;
        auto router = std::make_shared<Router>(std::move(r));
        auto made = Server::make(router, opts);
        ASSERT_TRUE(made) << made.error();
        server = std::move(*made);
        auto listener = Listener::bind("127.0.0.1", 0);
        ASSERT_TRUE(listener) << listener.error();
        port = listener->port();
        serving = std::async(std::launch::async,
                             [this, l = std::move(*listener)]() mutable { return server->serve(std::move(l)); });
    }
    void TearDown() override {
        if (server) {
            server->shutdown();
            if (serving.valid()) serving.wait();
            server.reset();
        }
    }

    std::shared_ptr<Recorder> handler() {
        std::lock_guard lock(next_mutex_);
        return next_;
    }
    std::shared_ptr<Recorder> replace_handler() {
        std::lock_guard lock(next_mutex_);
        next_ = std::make_shared<Recorder>();
        return next_;
    }

    tcp::socket connect() {
        tcp::socket s(ioc);
        s.connect({asio::ip::make_address("127.0.0.1"), port});
        timeval tv{10, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return s;
    }
    std::unique_ptr<websocket::stream<tcp::socket>> open_client() {
        auto ws = std::make_unique<websocket::stream<tcp::socket>>(connect());
        ws->handshake("127.0.0.1", "/ws");
        return ws;
    }
    // True when the server ends the TCP stream (end of stream or reset).
    static bool stream_ends(tcp::socket& s) {
        char buf[4096];
        for (;;) {
            boost::system::error_code ec;
            s.read_some(asio::buffer(buf), ec);
            if (ec) return ec == asio::error::eof || ec == asio::error::connection_reset;
        }
    }

    // Runs first in the route's handler; set before start().
    std::function<void()> in_handler;
    asio::io_context ioc;
    std::unique_ptr<Server> server;
    std::future<std::expected<void, std::string>> serving;
    std::uint16_t port = 0;

private:
    std::mutex next_mutex_;
    std::shared_ptr<Recorder> next_ = std::make_shared<Recorder>(); // the handler of the next upgrade
};

} // namespace

TEST_F(WebSocketTest, HandOffEchoAndTheMessageLimit) {
    start(64);
    auto rec = handler();
    {
        // A plain GET to the upgrade route is refused by the handshake check.
        auto s = connect();
        asio::write(s, asio::buffer(std::string("GET /ws HTTP/1.1\r\nHost: x\r\n\r\n")));
        beast::flat_buffer buf;
        bhttp::response<bhttp::string_body> res;
        bhttp::read(s, buf, res);
        EXPECT_EQ(res.result_int(), 400);
    }
    websocket::stream<tcp::socket> ws(connect());
    websocket::response_type handshake;
    ws.handshake(handshake, "127.0.0.1", "/ws");
    EXPECT_EQ(handshake["x-request-id"], "abc");
    EXPECT_EQ(handshake[bhttp::field::sec_websocket_extensions], ""); // no permessage-deflate
    ASSERT_TRUE(rec->wait_for("open"));
    ws.write(asio::buffer(std::string("hi")));
    beast::flat_buffer buf;
    ws.read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:hi");

    // Over the limit: the server's read fails at once, it answers with a
    // close frame and ends the stream, though this client stays silent.
    std::string big(100, 'x');
    ws.write(asio::buffer(big));
    ASSERT_TRUE(rec->wait_for("end:read-error", 2s));
    buf.clear();
    boost::system::error_code ec;
    ws.read(buf, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws.reason().code, websocket::close_code::too_big);
    EXPECT_FALSE(ws.is_open());
}

TEST_F(WebSocketTest, LongMessagesArriveWholeAndTheLimitHoldsAcrossFrames) {
    start(4096);
    auto rec = handler();
    auto ws = open_client();
    ASSERT_TRUE(rec->wait_for("open"));
    beast::flat_buffer buf;
    auto message = [](std::size_t size) {
        std::string m(size, ' ');
        for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<char>('a' + i % 26);
        return m;
    };
    // Sent whole or in frames of `frame` bytes (0: one frame).
    auto send = [&](const std::string& m, std::size_t frame) {
        if (frame == 0) {
            ws->write(asio::buffer(m));
            return;
        }
        for (std::size_t at = 0; at < m.size(); at += frame) {
            const std::size_t n = std::min(frame, m.size() - at);
            ws->write_some(at + n == m.size(), asio::buffer(m.data() + at, n));
        }
    };
    // Around the connection's own read buffer (a few hundred bytes) and up
    // to the limit; twice, the second time after the connection has been
    // idle with its buffers given back.
    const struct {
        std::size_t size, frame;
    } cases[] = {{0, 0}, {255, 0}, {256, 0}, {257, 0}, {1000, 0}, {4096, 0}, {3000, 100}, {600, 1}, {300, 299}};
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            const std::string m = message(c.size);
            send(m, c.frame);
            buf.clear();
            ws->read(buf);
            ASSERT_EQ(beast::buffers_to_string(buf.data()), "echo:" + m) << c.size << " in frames of " << c.frame;
        }
        std::this_thread::sleep_for(50ms);
    }
    ws->binary(true);
    send(message(2000), 700);
    ASSERT_TRUE(rec->wait_for("binary:2000"));

    // One byte over the limit, in frames each well under it.
    ws->binary(false);
    send(message(4097), 1000);
    ASSERT_TRUE(rec->wait_for("end:read-error", 2s));
    buf.clear();
    boost::system::error_code ec;
    ws->read(buf, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws->reason().code, websocket::close_code::too_big);
}

TEST_F(WebSocketTest, BadTextEndsTheConnectionWhileTheClientKeepsItsSocket) {
    start();
    auto rec = handler();
    // Raw bytes: the handshake, then a masked text frame that is not UTF-8,
    // then nothing: the client neither reads nor closes.
    auto s = connect();
    asio::write(s, asio::buffer(raw_handshake));
    beast::flat_buffer buf;
    bhttp::response_parser<bhttp::empty_body> head;
    bhttp::read_header(s, buf, head);
    EXPECT_EQ(head.get().result_int(), 101);
    ASSERT_TRUE(rec->wait_for("open"));
    const unsigned char frame[] = {0x81, 0x82, 1, 2, 3, 4, 0xC3 ^ 1, 0x28 ^ 2};
    asio::write(s, asio::buffer(frame, sizeof frame));
    ASSERT_TRUE(rec->wait_for("end:read-error", 2s));
    EXPECT_TRUE(stream_ends(s));
}

TEST_F(WebSocketTest, EventsBatchesPingsAndThePeersClose) {
    auto rec = handler();
    rec->text = [](WebSocket& s, std::string_view t) {
        if (t == "many") {
            // Queued in one go, they leave together, in order.
            for (int i = 0; i < 2000; ++i) s.queue_text("m" + std::to_string(i));
            s.flush();
        } else {
            s.send_text("1:" + std::string(t));
            s.send_text("2:" + std::string(t));
        }
    };
    start();
    auto ws = open_client();
    ASSERT_TRUE(rec->wait_for("open"));
    beast::flat_buffer buf;
    ws->write(asio::buffer(std::string("a")));
    for (const char* want : {"1:a", "2:a"}) {
        buf.clear();
        ws->read(buf);
        EXPECT_TRUE(ws->got_text());
        EXPECT_EQ(beast::buffers_to_string(buf.data()), want);
    }
    ws->write(asio::buffer(std::string("many")));
    for (int i = 0; i < 2000; ++i) {
        buf.clear();
        ws->read(buf);
        ASSERT_EQ(beast::buffers_to_string(buf.data()), "m" + std::to_string(i));
    }
    EXPECT_GE(rec->sent.load(), 2);

    // Binary frames reach on_binary; pings are answered by the connection
    // itself, with their payload.
    ws->binary(true);
    ws->write(asio::buffer(std::string("\x01\x02", 2)));
    ASSERT_TRUE(rec->wait_for("binary:2"));
    std::string pong;
    ws->control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) pong = std::string(payload);
    });
    ws->ping("p1");
    ws->binary(false);
    ws->write(asio::buffer(std::string("z")));
    buf.clear();
    ws->read(buf); // the pong arrives before the answers
    EXPECT_EQ(pong, "p1");
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "1:z");

    ws->close(websocket::close_code::going_away);
    ASSERT_TRUE(rec->wait_for("end:closed"));
}

TEST_F(WebSocketTest, TheHandlersOwnCloseSendsNoCloseFrame) {
    auto rec = handler();
    rec->text = [](WebSocket& s, std::string_view t) {
        if (t == "bye") s.close();
    };
    start();
    auto ws = open_client();
    ASSERT_TRUE(rec->wait_for("open"));
    ws->write(asio::buffer(std::string("bye")));
    EXPECT_TRUE(stream_ends(ws->next_layer()));
    ASSERT_TRUE(rec->wait_for("text:bye"));
    // No end event follows the handler's own close.
    EXPECT_FALSE(rec->wait_until(
        [](const Events& e) {
            return std::any_of(e.begin(), e.end(), [](const std::string& x) { return x.rfind("end:", 0) == 0; });
        },
        100ms));
}

TEST_F(WebSocketTest, TheHandlersCloseWithACodeSendsItsFrameAfterWhatIsQueued) {
    auto rec = handler();
    rec->text = [](WebSocket& s, std::string_view t) {
        if (t != "bye") return;
        s.queue_text("last");
        s.close(CloseCode::PolicyViolation);
        s.send_text("too late"); // nothing follows the close frame
    };
    start();
    auto ws = open_client();
    ASSERT_TRUE(rec->wait_for("open"));
    ws->write(asio::buffer(std::string("bye")));
    beast::flat_buffer buf;
    ws->read(buf);
    EXPECT_EQ(beast::buffers_to_string(buf.data()), "last");
    buf.clear();
    boost::system::error_code ec;
    ws->read(buf, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(ws->reason().code, websocket::close_code::policy_error);
    // The client answered and waited for the end of the stream, which the
    // server sent.
    EXPECT_FALSE(ws->is_open());
    EXPECT_FALSE(rec->wait_until(
        [](const Events& e) {
            return std::any_of(e.begin(), e.end(), [](const std::string& x) { return x.rfind("end:", 0) == 0; });
        },
        100ms));
}

TEST_F(WebSocketTest, ClientGoneBeforeTheSwitchAndShutdown) {
    // The first handshake's handler waits until its client has gone (the
    // request of a client gone before the handler starts is never handled).
    std::atomic<bool> first{true};
    std::promise<void> entered, gone;
    in_handler = [&, gone_now = gone.get_future().share()] {
        if (!first.exchange(false)) return;
        entered.set_value();
        gone_now.wait_for(20s);
    };
    start();
    auto rec = handler();
    {
        // The client sends its handshake and resets while the handler runs:
        // either the switch fails, or it completes and the stream then ends.
        auto s = connect();
        asio::write(s, asio::buffer(raw_handshake));
        ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
        linger lg{1, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        s.close();
        gone.set_value();
        ASSERT_TRUE(rec->wait_until([](const Events& e) {
            return !e.empty() && (e[0] == "switch-failed" || (e[0] == "open" && e.size() > 1));
        }));
        auto events = rec->events();
        if (events[0] == "open") {
            EXPECT_TRUE(events[1] == "end:read-error" || events[1] == "end:eos") << events[1];
        }
    }

    rec = replace_handler();
    auto ws = open_client();
    ASSERT_TRUE(rec->wait_for("open"));
    // Serving ends without waiting for upgraded connections; destroying the
    // server ends them.
    server->shutdown();
    ASSERT_EQ(serving.wait_for(5s), std::future_status::ready);
    server.reset();
    EXPECT_TRUE(rec->wait_for("end:stopped"));
    // With a close frame that says so. (This client was not reading: the
    // server gave up waiting for its answer, so the read may fail on the
    // answer it writes; the reason has been read by then.)
    beast::flat_buffer buf;
    boost::system::error_code ec;
    ws->read(buf, ec);
    EXPECT_TRUE(ec);
    EXPECT_EQ(ws->reason().code, websocket::close_code::going_away);
}

TEST(WebSocketHandshake, RefusalsNameWhatIsWrongWithTheHandshake) {
    struct Case {
        const char* name;
        std::function<void(Request&)> edit;
        unsigned status = 0; // 0: accepted
        std::string text;
        bool names_version = false; // answers with Sec-WebSocket-Version: 13
    };
    auto key = [](std::string value) {
        return [value](Request& r) {
            r.headers.remove("sec-websocket-key");
            r.headers.add("Sec-WebSocket-Key", value);
        };
    };
    auto versions = [](std::vector<std::string> values) {
        return [values](Request& r) {
            r.headers.remove("sec-websocket-version");
            for (const auto& v : values) r.headers.add("Sec-WebSocket-Version", v);
        };
    };
    const std::string not_base64 = "`Sec-WebSocket-Key` header is not base64 of 16 bytes";
    const std::string two_versions = "more than one `Sec-WebSocket-Version` header";
    const std::string not_13 = "`Sec-WebSocket-Version` header did not include '13'";
    const std::vector<Case> cases = {
        {"as a browser sends it", [](Request&) {}},
        {"every character of the alphabet", key("+/09AZaz+/09AZaz+/09AA==")},
        // The four bits beyond the 16 bytes are not judged.
        {"non-zero bits after the nonce", key("dGhlIHNhbXBsZSBub25jZR==")},
        {"not base64 at all", key("!!!!!!!!!!!!!!!!!!!!!!!!"), 400, not_base64},
        {"URL-safe alphabet", key("-_-_-_-_-_-_-_-_-_-_-_=="), 400, not_base64},
        {"17 bytes", key("dGhlIHNhbXBsZSBub25jZQA="), 400, not_base64},
        {"18 bytes, no padding", key("dGhlIHNhbXBsZSBub25jZQAA"), 400, not_base64},
        {"padding in the middle", key("dGhlIHNhbX==ZSBub25jZQAA"), 400, not_base64},
        {"one padding character short", key("dGhlIHNhbXBsZSBub25jZQ="), 400, not_base64},
        {"no padding", key("dGhlIHNhbXBsZSBub25jZQ"), 400, not_base64},
        {"a blank inside", key("dGhlIHNhbXBs ZSBub25jZ=="), 400, not_base64},
        {"24 bytes", key("dGhlIHNhbXBsZSBub25jZSBub25jZQ=="), 400, not_base64},
        {"empty key", key(""), 400, "`Sec-WebSocket-Key` header missing"},
        {"no key", [](Request& r) { r.headers.remove("sec-websocket-key"); }, 400,
         "`Sec-WebSocket-Key` header missing"},
        {"versions 13 and 8", versions({"13", "8"}), 400, two_versions, true},
        {"versions 8 and 13", versions({"8", "13"}), 400, two_versions, true},
        {"version 13 twice", versions({"13", "13"}), 400, two_versions, true},
        {"version 8", versions({"8"}), 400, not_13, true},
        {"versions in one list", versions({"13, 8"}), 400, not_13, true},
        {"no version", versions({}), 400, not_13, true},
        // Judged before the key.
        {"two versions and a bad key",
         [&](Request& r) {
             versions({"13", "8"})(r);
             key("!")(r);
         },
         400, two_versions, true},
        {"POST", [](Request& r) { r.method = "POST"; }, 405, "Request method must be `GET`"},
        {"HTTP/1.0", [](Request& r) { r.version = 10; }, 400, "WebSocket upgrade requires HTTP/1.1"},
        {"no Connection: upgrade", [](Request& r) { r.headers.set("connection", "keep-alive"); }, 400,
         "Connection header did not include 'upgrade'"},
        {"no Upgrade: websocket", [](Request& r) { r.headers.set("upgrade", "h2c"); }, 400,
         "`Upgrade` header did not include 'websocket'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request req;
        req.method = "GET";
        req.headers.add("Host", "x");
        req.headers.add("Connection", "keep-alive, Upgrade");
        req.headers.add("Upgrade", "websocket");
        req.headers.add("Sec-WebSocket-Version", "13");
        req.headers.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
        c.edit(req);
        auto refusal = websocket_handshake_refusal(req);
        if (c.status == 0) {
            EXPECT_FALSE(refusal.has_value()) << refusal->body;
            continue;
        }
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->status, c.status);
        EXPECT_EQ(refusal->body, c.text);
        EXPECT_EQ(refusal->headers.get("sec-websocket-version").value_or(""), c.names_version ? "13" : "");
    }
}

TEST_F(WebSocketTest, ACloseCodeNoPeerMaySendFailsTheConnection) {
    start();
    struct Case {
        std::string name;
        std::string payload; // of the client's close frame
        unsigned answer;     // the code of the server's close frame
        const char* end;
    };
    auto code = [](unsigned c) { return std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)}; };
    std::vector<Case> cases = {{"no code", "", 1000, "end:closed"},
                               {"1000 bye", code(1000) + "bye", 1000, "end:closed"}};
    for (unsigned c : {1001u, 1003u, 1007u, 1011u, 1013u, 3000u, 4000u, 4999u})
        cases.push_back({std::to_string(c), code(c), c, "end:closed"});
    for (unsigned c : {0u, 999u, 1004u, 1005u, 1006u, 1015u, 1016u, 2999u, 5000u, 5001u, 65535u})
        cases.push_back({std::to_string(c), code(c), 1002, "end:read-error"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = replace_handler();
        auto s = connect();
        asio::write(s, asio::buffer(raw_handshake));
        beast::flat_buffer buf;
        bhttp::response_parser<bhttp::empty_body> head;
        bhttp::read_header(s, buf, head);
        ASSERT_EQ(head.get().result_int(), 101);
        ASSERT_TRUE(rec->wait_for("open"));
        // Masked with a zero key, so the payload goes as it is.
        std::string frame = {static_cast<char>(0x88), static_cast<char>(0x80 | c.payload.size()), 0, 0, 0, 0};
        asio::write(s, asio::buffer(frame + c.payload));
        // The server's close frame: unmasked, the code alone.
        std::string answer(static_cast<const char*>(buf.data().data()), buf.size());
        char more[16];
        boost::system::error_code ec;
        while (answer.size() < 4 && !ec) answer.append(more, s.read_some(asio::buffer(more), ec));
        ASSERT_GE(answer.size(), 4u) << ec.message();
        EXPECT_EQ(answer.substr(0, 2), "\x88\x02");
        EXPECT_EQ(answer.substr(2, 2), code(c.answer));
        EXPECT_TRUE(rec->wait_for(c.end));
        EXPECT_TRUE(stream_ends(s));
    }
}

namespace {

// A thread with a task queue of its own, standing in for an I/O thread.
class TaskThread final : public velmora::util::Executor {
public:
    TaskThread() : thread_([this] { run(); }) {}
    ~TaskThread() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void post(std::function<void()> task) override {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        cv_.notify_all();
    }
    // Runs `f` there, after what was posted before, and gives its result.
    template <class F> auto run_there(F f) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.erase(tasks_.begin());
            lock.unlock();
            task();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

thread_local WriteBufferPool test_pool;
WriteBufferPool& test_pool_of_this_thread() { return test_pool; }

// Gives the calling thread's pool a buffer it keeps while it has connections.
std::size_t give_a_kept_buffer() {
    std::string b;
    b.reserve(WriteBufferPool::first_buffer_bytes);
    test_pool.give(b);
    return test_pool.bytes();
}

} // namespace

// A connection made on one thread and let go on another (its handler held it
// last) counts down the pool of its own thread, there, exactly once.
TEST(WebSocketMemory, ALeaseIsGivenUpOnceOnItsOwnThread) {
    auto io = std::make_shared<TaskThread>();
    // The test's own thread has a connection and a kept buffer too.
    WriteBufferLease here(test_pool_of_this_thread, nullptr);
    ASSERT_GT(give_a_kept_buffer(), 0u);

    auto [a, b] = io->run_there([&] {
        std::pair<WriteBufferLease, WriteBufferLease> leases{WriteBufferLease(test_pool_of_this_thread, io),
                                                             WriteBufferLease(test_pool_of_this_thread, io)};
        EXPECT_GT(give_a_kept_buffer(), 0u);
        return leases;
    });
    a.release();
    a.release();
    { WriteBufferLease gone = std::move(a); } // released already: nothing more
    EXPECT_GT(io->run_there([] { return test_pool.bytes(); }), 0u) << "one connection of the thread is left";
    { WriteBufferLease gone = std::move(b); }
    EXPECT_EQ(io->run_there([] { return test_pool.bytes(); }), 0u) << "the thread's last connection went";
    EXPECT_GT(test_pool.bytes(), 0u) << "another thread's pool was touched";

    // On its own thread the release is immediate.
    EXPECT_EQ(io->run_there([&] {
        WriteBufferLease c(test_pool_of_this_thread, io);
        give_a_kept_buffer();
        c.release();
        return test_pool.bytes();
    }),
              0u);
}

// What the connections of one I/O thread keep between their writes, and
// when it goes.
TEST(WebSocketMemory, APoolKeepsBuffersOnlyWhileItsThreadHasConnections) {
    auto buffer = [](std::size_t capacity) {
        std::string b;
        b.reserve(capacity);
        return b;
    };
    WriteBufferPool pool;
    pool.connection_opened();
    pool.connection_opened();
    for (std::size_t capacity : {std::size_t{100}, WriteBufferPool::kept_buffer_bytes * 2}) {
        std::string b = buffer(capacity);
        pool.give(b);
        EXPECT_EQ(b.capacity(), std::string().capacity()) << capacity; // its memory is gone either way
        EXPECT_EQ(pool.bytes(), 0u) << capacity;                       // not a size worth keeping
    }
    std::string kept = buffer(WriteBufferPool::first_buffer_bytes);
    kept = "frame";
    const std::size_t capacity = kept.capacity();
    pool.give(kept);
    EXPECT_EQ(pool.bytes(), capacity);
    std::string again = pool.take();
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(again.capacity(), capacity);
    EXPECT_EQ(pool.bytes(), 0u);

    // Bounded, however many connections give back at once.
    for (int i = 0; i < 40; ++i) {
        std::string b = buffer(WriteBufferPool::kept_buffer_bytes);
        pool.give(b);
    }
    EXPECT_GT(pool.bytes(), 0u);
    EXPECT_LE(pool.bytes(), WriteBufferPool::pooled_bytes_max);

    // One connection left keeps the pool; the last one's close empties it,
    // and a buffer given back after that is freed.
    pool.connection_closed();
    EXPECT_GT(pool.bytes(), 0u);
    pool.connection_closed();
    EXPECT_EQ(pool.bytes(), 0u);
    pool.give(again);
    EXPECT_EQ(pool.bytes(), 0u);
    EXPECT_EQ(pool.take().capacity(), std::string().capacity());
}

TEST(WebSocketMemory, ADropIsHalfThePeakGoneAndAtLeastTheMinimum) {
    // Connections opened (+) and closed (-) one by one, and after how many
    // of each step's closes the drop is reported (counted from 1).
    struct Step {
        int change;
        std::vector<int> reported_after;
    };
    const std::vector<Step> steps{
        {+10, {}}, {-4, {}},  // 6 of a peak of 10 left: not half gone yet
        {-1, {1}}, // 5 of 10
        {-2, {}},  // 3 of 5: half gone, but only 2 since the report
        {-3, {2}}, // 1 of 5: 4 gone since the report
        {+3, {}},  {-3, {}}, // a few coming and going are no drop
        {+8, {}},  {-6, {4}}, // the peak again 8 (from 0): 4 of it is half
    };
    ConnectionDrops drops(4);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        std::vector<int> reported;
        for (int n = 1; n <= std::abs(step.change); ++n) {
            if (step.change > 0) drops.opened();
            else if (drops.closed()) reported.push_back(n);
        }
        EXPECT_EQ(reported, step.reported_after) << "step " << i;
    }
}
