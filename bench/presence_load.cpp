// Live presence under load: a load generator of our own that starts the
// server built next to it (Release, SQLite in a temporary directory), signs
// pupils in, opens their room WebSockets and then either
//
//   presence_load fanout [players=500] [rate_hz=10] [seconds=20] [rooms=1] [client_threads=4]
//     lets every player send position updates at the rate and measures the
//     fan-out latency (from a player's send to each member's receipt, the
//     sender's own echo included), messages per second, and the server's
//     CPU, RSS and thread count; or
//
//   presence_load idle [sockets=10000] [rooms=20]
//     opens that many sockets, waits until every client has read every
//     Join, leaves them idle, and reports the server's RSS (per socket) and
//     thread count before and after; or
//
//   presence_load close [sockets=5000] [rooms=10] [rounds=2]
//     in each round, opens that many sockets in rooms of classes of the
//     round's own, waits until every Join has been read, closes them all
//     and reports the server's RSS before they opened, while open and 10 s
//     after they closed: what a server gives back once its rooms are empty;
//     or
//
//   presence_load all [sockets=10000]
//     the figures to judge a change by: idle in rooms of 500, idle in rooms
//     of 100, and the fan-out of 500 players at 10 Hz.
//
// PRESENCE_LOAD_BASELINE names an older server binary (built, say, in a git
// worktree of main): each measurement then runs against it first and
// against the server built here second, and a table puts the figures side
// by side. PRESENCE_LOAD_SERVER names another binary instead of the one
// built here. 10,000 sockets need 10,000 open files in each process; the
// limit is raised to the hard limit (ulimit -Hn) here, and the server
// inherits it.
// The clients run in this process on a few threads of their own: Beast's
// HTTP parser for the handshake, then frames read straight from the socket
// (many per system call), so that the generator is cheap next to the server.
// The machine is shared: the load average before and after is printed.
// Build and run by hand:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON -DVELMORA_TESTS=OFF
//   cmake --build build-bench --target presence_load && build-bench/bench/presence_load fanout

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server_process.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

using bench::ServerProcess;
// A class code takes 90 redemptions and an address 90 per quarter hour.
constexpr int kRedeemsPerKey = 85;

ServerProcess* running_server = nullptr; // stopped on the way out

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "presence_load: %s\n", what.c_str());
    if (running_server) running_server->stop();
    std::exit(1);
}

const Clock::time_point bench_start = Clock::now();
std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - bench_start).count();
}

std::string json_field(const std::string& body, const std::string& key) {
    const std::string k = "\"" + key + "\":\"";
    auto p = body.find(k);
    if (p == std::string::npos) return {};
    p += k.size();
    return body.substr(p, body.find('"', p) - p);
}

std::string load_average() {
    std::string l = bench::read_file("/proc/loadavg");
    return l.substr(0, l.find(' ', l.find(' ', l.find(' ') + 1) + 1));
}

// --- setting up sessions over HTTP ---------------------------------------------

// One keep-alive HTTP connection.
class Http {
public:
    Http(asio::io_context& io, std::uint16_t port) : socket_(io) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    std::pair<unsigned, std::string> post(const std::string& target, const std::string& body,
                                          const std::string& token = {}, const std::string& forwarded = {}) {
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
        req.set(bhttp::field::host, "127.0.0.1");
        req.set(bhttp::field::content_type, "application/json");
        if (!token.empty()) req.set(bhttp::field::authorization, "Bearer " + token);
        if (!forwarded.empty()) req.set("X-Forwarded-For", forwarded);
        req.body() = body;
        req.prepare_payload();
        bhttp::write(socket_, req);
        bhttp::response<bhttp::string_body> res;
        bhttp::read(socket_, buffer_, res);
        return {res.result_int(), std::move(res.body())};
    }

private:
    tcp::socket socket_;
    beast::flat_buffer buffer_;
};

std::string address_of(int n) {
    return "10." + std::to_string(n / 62500 % 250) + "." + std::to_string(n / 250 % 250) + "." +
           std::to_string(n % 250 + 1);
}

// Session tokens for `count` pupils spread over `rooms` classes; a big
// room is filled with seat codes, many small ones with class codes. The
// redemptions come from addresses numbered from `first_address` on: a
// second call of one run starts where the first one's ended.
std::vector<std::string> make_pupils(std::uint16_t port, int count, int rooms, int first_address = 0) {
    asio::io_context io;
    Http http(io, port);
    auto [st, login] = http.post("/api/auth/login", std::string(R"({"username":")") + bench::admin_name +
                                                        R"(","password":")" + bench::admin_password + R"("})");
    if (st != 200) die("login failed: " + login);
    const std::string admin = json_field(login, "token");

    // Codes to redeem, one entry per pupil.
    std::vector<std::string> codes;
    const int per_room = (count + rooms - 1) / rooms;
    for (int r = 0; r < rooms; ++r) {
        auto [gs, group] = http.post("/api/groups", R"({"name":"Klasse )" + std::to_string(r) + R"("})", admin);
        if (gs != 200) die("class not created: " + group);
        const std::string id = json_field(group, "id");
        if (per_room <= kRedeemsPerKey) {
            for (int i = 0; i < per_room; ++i) codes.push_back(json_field(group, "class_code"));
            continue;
        }
        for (int made = 0; made < per_room; made += 60) {
            const int n = std::min(60, per_room - made);
            auto [bs, batch] =
                http.post("/api/groups/" + id + "/invite-codes/batch", R"({"count":)" + std::to_string(n) + "}", admin);
            if (bs != 200) die("seat codes not made: " + batch);
            for (std::size_t p = batch.find("\"code\":\""); p != std::string::npos;
                 p = batch.find("\"code\":\"", p + 1))
                codes.push_back(batch.substr(p + 8, 8));
        }
    }
    codes.resize(static_cast<std::size_t>(count));

    // The sockets sign in with the session token itself rather than a join
    // ticket: a ticket per pupil would add 10,000 keys to the server's rate
    // limiter, which then refuses the rest.
    std::vector<std::string> pupils(static_cast<std::size_t>(count));
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&] {
            asio::io_context wio;
            Http h(wio, port);
            for (int i = next++; i < count; i = next++) {
                auto [rs, redeemed] = h.post("/api/auth/redeem",
                                             R"({"code":")" + codes[static_cast<std::size_t>(i)] +
                                                 R"(","nickname":"p)" + std::to_string(i) + R"(","avatar_id":"b"})",
                                             {}, address_of(first_address + i / kRedeemsPerKey));
                if (rs != 200) die("redeem " + std::to_string(i) + " failed: " + redeemed);
                pupils[static_cast<std::size_t>(i)] = json_field(redeemed, "token");
            }
        });
    }
    for (auto& w : workers) w.join();
    return pupils;
}

// --- the WebSocket clients -----------------------------------------------------

// Per client thread, what its clients measured; touched on that thread only.
struct Tally {
    static constexpr std::size_t bucket_us = 10;
    static constexpr std::size_t buckets = 100000; // up to one second
    std::vector<std::uint64_t> latency = std::vector<std::uint64_t>(buckets + 1);
    std::uint64_t received = 0;      // position updates in the window
    std::atomic<std::uint64_t> all_messages{0}; // every text message; read by the main thread meanwhile
    std::uint64_t sent = 0;          // position updates sent in the window
    std::uint64_t skipped = 0;       // sends skipped: the previous one still on its way
};

struct Window {
    std::atomic<std::int64_t> from_us{INT64_MAX}, to_us{INT64_MAX};
    bool contains(std::int64_t t) const {
        return t >= from_us.load(std::memory_order_relaxed) && t < to_us.load(std::memory_order_relaxed);
    }
};

class Client : public std::enable_shared_from_this<Client> {
public:
    Client(asio::io_context& io, Tally& tally, const Window& window, std::size_t buffer_bytes)
        : socket_(io), timer_(io), tally_(tally), window_(window), buffer_(buffer_bytes) {}

    void open(std::uint16_t port, const std::string& token, std::atomic<int>& opened, std::atomic<int>& failed) {
        auto self = shared_from_this();
        socket_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), [self, token, &opened,
                                                                                         &failed](error_code ec) {
            if (ec) {
                ++failed;
                return;
            }
            self->socket_.set_option(tcp::no_delay(true));
            auto req = std::make_shared<bhttp::request<bhttp::empty_body>>(bhttp::verb::get, "/ws/room/hub", 11);
            req->set(bhttp::field::host, "127.0.0.1");
            req->set(bhttp::field::authorization, "Bearer " + token);
            req->set(bhttp::field::connection, "Upgrade");
            req->set(bhttp::field::upgrade, "websocket");
            req->set(bhttp::field::sec_websocket_version, "13");
            req->set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
            bhttp::async_write(self->socket_, *req, [self, req, &opened, &failed](error_code wec, std::size_t) {
                if (wec) {
                    ++failed;
                    return;
                }
                auto parser = std::make_shared<bhttp::response_parser<bhttp::empty_body>>();
                parser->skip(true);
                bhttp::async_read_header(self->socket_, self->head_buffer_, *parser,
                                         [self, parser, &opened, &failed](error_code rec, std::size_t) {
                                             if (rec || parser->get().result_int() != 101) {
                                                 ++failed;
                                                 return;
                                             }
                                             // What came with the answer is the first of the frames.
                                             auto data = self->head_buffer_.data();
                                             self->frames_.append(static_cast<const char*>(data.data()), data.size());
                                             self->head_buffer_ = {};
                                             ++opened;
                                             self->parse();
                                             self->read();
                                         });
            });
        });
    }

    // Sends a position update every period, starting after `phase`.
    void send_every(std::chrono::microseconds period, std::chrono::microseconds phase) {
        auto self = shared_from_this();
        asio::post(timer_.get_executor(), [self, period, phase] {
            self->period_ = period;
            self->timer_.expires_after(phase);
            self->tick();
        });
    }
    void stop_sending() {
        auto self = shared_from_this();
        asio::post(timer_.get_executor(), [self] {
            self->period_ = {};
            self->timer_.cancel();
        });
    }

private:
    void read() {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(buffer_), [self](error_code ec, std::size_t n) {
            if (ec) return;
            self->frames_.append(self->buffer_.data(), n);
            self->parse();
            self->read();
        });
    }

    // Server frames are unmasked: two to ten bytes of head, then the payload.
    void parse() {
        std::size_t at = 0;
        for (;;) {
            if (frames_.size() - at < 2) break;
            const auto* b = reinterpret_cast<const unsigned char*>(frames_.data() + at);
            std::size_t len = b[1] & 0x7F, head = 2;
            if (len == 126) {
                if (frames_.size() - at < 4) break;
                len = static_cast<std::size_t>(b[2]) << 8 | b[3];
                head = 4;
            } else if (len == 127) {
                if (frames_.size() - at < 10) break;
                len = 0;
                for (int i = 0; i < 8; ++i) len = len << 8 | b[2 + i];
                head = 10;
            }
            if (frames_.size() - at < head + len) break;
            if ((b[0] & 0x0F) == 0x1) on_text(std::string_view(frames_.data() + at + head, len));
            at += head + len;
        }
        frames_.erase(0, at);
    }

    void on_text(std::string_view text) {
        tally_.all_messages.fetch_add(1, std::memory_order_relaxed);
        static constexpr std::string_view marker = "\"hall_id\":\"t";
        auto p = text.find(marker);
        if (p == std::string_view::npos) return;
        const std::int64_t sent = std::strtoll(text.data() + p + marker.size(), nullptr, 10);
        if (!window_.contains(sent)) return;
        ++tally_.received;
        const auto us = static_cast<std::size_t>(std::max<std::int64_t>(0, now_us() - sent));
        ++tally_.latency[std::min(us / Tally::bucket_us, Tally::buckets)];
    }

    void tick() {
        auto self = shared_from_this();
        timer_.async_wait([self](error_code ec) {
            if (ec || self->period_.count() == 0) return;
            self->timer_.expires_at(self->timer_.expiry() + self->period_);
            self->tick();
            self->send_update();
        });
    }

    void send_update() {
        const std::int64_t t = now_us();
        if (writing_) {
            if (window_.contains(t)) ++tally_.skipped;
            return;
        }
        if (window_.contains(t)) ++tally_.sent;
        const std::string payload = R"({"type":"PositionUpdate","x":)" + std::to_string(t % 500) +
                                    R"(,"y":1,"z":2,"rot_y":0.5,"hall_id":"t)" + std::to_string(t) + "\"}";
        out_.clear();
        out_.push_back(static_cast<char>(0x81));
        out_.push_back(static_cast<char>(0x80 | payload.size())); // under 126 bytes
        const unsigned char mask[4] = {1, 2, 3, 4};
        out_.append(reinterpret_cast<const char*>(mask), 4);
        for (std::size_t i = 0; i < payload.size(); ++i) out_.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
        writing_ = true;
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(out_), [self](error_code, std::size_t) { self->writing_ = false; });
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    Tally& tally_;
    const Window& window_;
    std::vector<char> buffer_;
    beast::flat_buffer head_buffer_;
    std::string frames_;
    std::string out_;
    bool writing_ = false;
    std::chrono::microseconds period_{0};
};

// A few client threads, each with its own context and tally.
struct ClientThreads {
    explicit ClientThreads(std::size_t n) : contexts(n), tallies(n) {
        for (auto& c : contexts) {
            c = std::make_unique<asio::io_context>(1);
            guards.emplace_back(asio::make_work_guard(*c));
        }
        for (auto& c : contexts) threads.emplace_back([ctx = c.get()] { ctx->run(); });
    }
    void stop() {
        guards.clear();
        for (auto& c : contexts) c->stop();
        for (auto& t : threads) t.join();
    }
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::vector<Tally> tallies;
    std::vector<std::thread> threads;
};

std::vector<std::shared_ptr<Client>> connect_all(ClientThreads& ct, const Window& window, std::uint16_t port,
                                                 const std::vector<std::string>& pupils, std::size_t buffer_bytes) {
    std::vector<std::shared_ptr<Client>> clients;
    std::atomic<int> opened{0}, failed{0};
    for (std::size_t i = 0; i < pupils.size(); ++i) {
        const std::size_t t = i % ct.contexts.size();
        auto c = std::make_shared<Client>(*ct.contexts[t], ct.tallies[t], window, buffer_bytes);
        asio::post(*ct.contexts[t],
                   [c, port, token = pupils[i], &opened, &failed] { c->open(port, token, opened, failed); });
        clients.push_back(std::move(c));
        // A few hundred handshakes at a time.
        while (static_cast<int>(i) - opened.load() - failed.load() > 200)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (opened.load() + failed.load() < static_cast<int>(pupils.size()))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (failed.load() > 0) die(std::to_string(failed.load()) + " sockets were not opened");
    return clients;
}

double own_cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void raise_open_file_limit() {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
        l.rlim_cur = l.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &l); // the server, started below, inherits it
    }
}

// A server build to measure: the one built next to this program, and an
// older one named by PRESENCE_LOAD_BASELINE, measured first in the same run.
struct Build {
    std::string label;
    std::string binary;
};

std::vector<Build> builds() {
    std::vector<Build> out;
    if (const char* old = std::getenv("PRESENCE_LOAD_BASELINE"); old && *old) out.push_back({"old", old});
    const char* server = std::getenv("PRESENCE_LOAD_SERVER");
    out.push_back({out.empty() ? "server" : "new", server && *server ? server : VELMORA_BINARY});
    return out;
}

void start(ServerProcess& server, const Build& build) {
    running_server = &server;
    std::string error;
    // Every pupil redeems from an address of its own.
    if (!server.start("presence-bench",
                      {{"VELMORA_LOG", "warn,velmora::startup=info"}, {"TRUST_PROXY_HEADERS", "true"}}, error,
                      build.binary))
        die(error);
}

struct FanoutResult {
    double sent_per_s = 0, delivered_per_s = 0, delivered_pct = 0;
    double p50 = 0, p99 = 0, p999 = 0, cpu_pct = 0;
    long rss_before = 0, rss_during = 0;
};

FanoutResult run_fanout(const Build& build, int players, int rate, int seconds, int rooms, int client_threads) {
    ServerProcess server;
    start(server, build);
    std::printf("[%s] %s\n", build.label.c_str(), build.binary.c_str());
    std::printf("machine          %u cores, load average %s before\n", std::thread::hardware_concurrency(),
                load_average().c_str());
    auto pupils = make_pupils(server.port(), players, rooms);
    const long rss_before = server.status_field("VmRSS:"), threads_before = server.status_field("Threads:");

    Window window;
    ClientThreads ct(static_cast<std::size_t>(client_threads));
    auto clients = connect_all(ct, window, server.port(), pupils, 64 * 1024);
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the snapshots settle

    const auto period = std::chrono::microseconds(1000000 / rate);
    std::mt19937 rng(1);
    for (auto& c : clients) {
        c->send_every(period, std::chrono::microseconds(rng() % period.count()));
    }
    // Three seconds of warm-up, then the window.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double cpu0 = server.cpu_seconds();
    const double own0 = own_cpu_seconds();
    const auto w0 = now_us();
    window.from_us = w0;
    window.to_us = w0 + static_cast<std::int64_t>(seconds) * 1000000;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = server.cpu_seconds() - cpu0;
    const double own = own_cpu_seconds() - own0;
    const long rss_during = server.status_field("VmRSS:"), threads_during = server.status_field("Threads:");
    // Late deliveries of the window's last sends still count.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (auto& c : clients) c->stop_sending();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string load_after = load_average();
    ct.stop();

    Tally total;
    for (const auto& t : ct.tallies) {
        for (std::size_t i = 0; i < total.latency.size(); ++i) total.latency[i] += t.latency[i];
        total.received += t.received;
        total.sent += t.sent;
        total.skipped += t.skipped;
        total.all_messages += t.all_messages.load();
    }
    auto percentile = [&](double q) {
        const auto want = static_cast<std::uint64_t>(q * static_cast<double>(total.received));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < total.latency.size(); ++i) {
            seen += total.latency[i];
            if (seen > want) return static_cast<double>(i * Tally::bucket_us) / 1000.0;
        }
        return -1.0;
    };
    const std::uint64_t expected = total.sent * static_cast<std::uint64_t>(players / rooms);
    FanoutResult r;
    r.sent_per_s = static_cast<double>(total.sent) / seconds;
    r.delivered_per_s = static_cast<double>(total.received) / seconds;
    r.delivered_pct = expected ? 100.0 * static_cast<double>(total.received) / static_cast<double>(expected) : 0.0;
    r.p50 = percentile(0.5);
    r.p99 = percentile(0.99);
    r.p999 = percentile(0.999);
    r.cpu_pct = 100.0 * cpu / seconds;
    r.rss_before = rss_before;
    r.rss_during = rss_during;
    std::printf("room             %d players in %d room(s), %d updates/s each, %d s measured\n", players, rooms, rate,
                seconds);
    std::printf("sent             %.0f updates/s (%llu skipped: a send still on its way)\n", r.sent_per_s,
                static_cast<unsigned long long>(total.skipped));
    std::printf("delivered        %.0f messages/s (%.2f%% of the fan-out of the updates sent)\n", r.delivered_per_s,
                r.delivered_pct);
    std::printf("text messages    %llu in all\n", static_cast<unsigned long long>(total.all_messages.load()));
    std::printf("fan-out latency  p50 %.2f ms, p99 %.2f ms, p99.9 %.2f ms\n", r.p50, r.p99, r.p999);
    std::printf("server CPU       %.0f%% of one core (the clients here: %.0f%% on %zu threads)\n", r.cpu_pct,
                100.0 * own / seconds, ct.contexts.size());
    std::printf("server RSS       %ld KiB before the sockets, %ld KiB under load\n", rss_before, rss_during);
    std::printf("server threads   %ld before the sockets, %ld under load\n", threads_before, threads_during);
    std::printf("machine          load average %s after\n\n", load_after.c_str());
    std::fflush(stdout);
    server.stop();
    return r;
}

struct IdleResult {
    long rss_before = 0, rss_after = 0, rss_peak = 0;
    double kib_per_socket = 0;
};

IdleResult run_idle(const Build& build, int sockets, int rooms) {
    ServerProcess server;
    start(server, build);
    std::printf("[%s] %s\n", build.label.c_str(), build.binary.c_str());
    std::printf("machine          %u cores, load average %s before\n", std::thread::hardware_concurrency(),
                load_average().c_str());
    auto pupils = make_pupils(server.port(), sockets, rooms);
    const long rss_before = server.status_field("VmRSS:"), threads_before = server.status_field("Threads:");
    // Every member of a room of n hears n Joins in all: those of the
    // snapshot, its own, and those of the members after it.
    const int per_room = (sockets + rooms - 1) / rooms;
    std::uint64_t expected = 0;
    for (int left = sockets; left > 0; left -= per_room) {
        const auto n = static_cast<std::uint64_t>(std::min(left, per_room));
        expected += n * n;
    }
    Window window;
    ClientThreads ct(2);
    const auto t0 = Clock::now();
    auto clients = connect_all(ct, window, server.port(), pupils, 2048);
    const double open_s = std::chrono::duration<double>(Clock::now() - t0).count();
    auto delivered = [&] {
        std::uint64_t n = 0;
        for (const auto& t : ct.tallies) n += t.all_messages.load(std::memory_order_relaxed);
        return n;
    };
    for (int i = 0; i < 1200 && delivered() < expected; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double delivered_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    IdleResult r;
    r.rss_before = rss_before;
    r.rss_after = server.status_field("VmRSS:");
    r.rss_peak = server.status_field("VmHWM:");
    r.kib_per_socket = static_cast<double>(r.rss_after - r.rss_before) / sockets;
    const long threads_after = server.status_field("Threads:");
    std::printf("sockets          %d idle in %d rooms of up to %d, opened in %.1f s, every Join read after %.1f s\n",
                sockets, rooms, per_room, open_s, delivered_s);
    std::printf("messages         %llu of %llu read by the clients\n", static_cast<unsigned long long>(delivered()),
                static_cast<unsigned long long>(expected));
    std::printf("server RSS       %ld KiB before, %ld KiB with the sockets open, peak %ld KiB\n", r.rss_before,
                r.rss_after, r.rss_peak);
    std::printf("per socket       %.1f KiB\n", r.kib_per_socket);
    std::printf("server threads   %ld before, %ld with the sockets open\n", threads_before, threads_after);
    std::printf("machine          load average %s after\n\n", load_average().c_str());
    std::fflush(stdout);
    ct.stop();
    server.stop();
    return r;
}

// PRESENCE_LOAD_HOLD=seconds keeps a server running that long once its
// figures are taken (its pid is printed), to look at it with gdb or /proc.
void hold(const ServerProcess& server) {
    const char* hold_s = std::getenv("PRESENCE_LOAD_HOLD");
    if (!hold_s || std::atoi(hold_s) <= 0) return;
    std::printf("server pid %d held for %d s\n", static_cast<int>(server.pid()), std::atoi(hold_s));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(hold_s)));
}

// The seconds after the last socket of a round closed until its figure.
constexpr int close_settle_s = 10;

struct CloseRound {
    long rss_before = 0, rss_open = 0, rss_closed = 0;
};

// Sockets opened in fresh rooms, every Join read, then every socket closed;
// `rounds` times on one server.
std::vector<CloseRound> run_close(const Build& build, int sockets, int rooms, int rounds) {
    ServerProcess server;
    start(server, build);
    std::printf("[%s] %s\n", build.label.c_str(), build.binary.c_str());
    std::printf("machine          %u cores, load average %s before\n", std::thread::hardware_concurrency(),
                load_average().c_str());
    const int per_room = (sockets + rooms - 1) / rooms;
    std::uint64_t expected = 0;
    for (int left = sockets; left > 0; left -= per_room) {
        const auto n = static_cast<std::uint64_t>(std::min(left, per_room));
        expected += n * n;
    }
    std::vector<CloseRound> out;
    for (int round = 0; round < rounds; ++round) {
        // Classes of this round's own: the rooms are new ones.
        auto pupils = make_pupils(server.port(), sockets, rooms, round * (sockets / kRedeemsPerKey + 1));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        CloseRound r;
        r.rss_before = server.status_field("VmRSS:");
        Window window;
        auto ct = std::make_unique<ClientThreads>(2);
        auto clients = connect_all(*ct, window, server.port(), pupils, 2048);
        auto delivered = [&] {
            std::uint64_t n = 0;
            for (const auto& t : ct->tallies) n += t.all_messages.load(std::memory_order_relaxed);
            return n;
        };
        for (int i = 0; i < 1200 && delivered() < expected; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        r.rss_open = server.status_field("VmRSS:");
        const std::uint64_t read = delivered();
        ct->stop();
        // The contexts go with the reads still waiting in them, and with
        // them the last handles of the clients: every socket is closed.
        clients.clear();
        ct.reset();
        std::this_thread::sleep_for(std::chrono::seconds(close_settle_s));
        r.rss_closed = server.status_field("VmRSS:");
        std::printf("round %d          %d sockets in %d rooms, %llu of %llu Joins read; RSS %ld KiB before, %ld KiB "
                    "open, %ld KiB %d s after they closed (%+.1f MiB)\n",
                    round + 1, sockets, rooms, static_cast<unsigned long long>(read),
                    static_cast<unsigned long long>(expected), r.rss_before, r.rss_open, r.rss_closed, close_settle_s,
                    static_cast<double>(r.rss_closed - r.rss_before) / 1024.0);
        std::fflush(stdout);
        out.push_back(r);
    }
    std::printf("machine          load average %s after\n\n", load_average().c_str());
    std::fflush(stdout);
    hold(server);
    server.stop();
    return out;
}

void print_close_comparison(const std::string& what, const std::vector<Build>& b,
                            const std::vector<std::vector<CloseRound>>& r) {
    std::printf("%-48s", what.c_str());
    for (const auto& x : b) std::printf("%14s", x.label.c_str());
    auto mb = [](long kib) { return static_cast<double>(kib) / 1024.0; };
    for (std::size_t round = 0; round < r.front().size(); ++round) {
        std::printf("\n  round %zu%-40s", round + 1, ", MB RSS before the sockets");
        for (const auto& x : r) std::printf("%14.1f", mb(x[round].rss_before));
        std::printf("\n  round %zu%-40s", round + 1, ", MB RSS with them open");
        for (const auto& x : r) std::printf("%14.1f", mb(x[round].rss_open));
        std::printf("\n  round %zu, MB RSS %2d s after they closed%-10s", round + 1, close_settle_s, "");
        for (const auto& x : r) std::printf("%14.1f", mb(x[round].rss_closed));
        std::printf("\n  round %zu%-40s", round + 1, ", MB kept (target <= 16)");
        for (const auto& x : r) std::printf("%14.1f", mb(x[round].rss_closed - x[round].rss_before));
    }
    std::printf("\n");
}

void print_idle_comparison(const std::string& what, const std::vector<Build>& b, const std::vector<IdleResult>& r) {
    std::printf("%-40s", what.c_str());
    for (const auto& x : b) std::printf("%14s", x.label.c_str());
    std::printf("\n%-40s", "  KiB per idle socket");
    for (const auto& x : r) std::printf("%14.1f", x.kib_per_socket);
    std::printf("\n%-40s", "  MB RSS above the start");
    for (const auto& x : r) std::printf("%14.1f", static_cast<double>(x.rss_after - x.rss_before) / 1024.0);
    std::printf("\n%-40s", "  MB RSS peak");
    for (const auto& x : r) std::printf("%14.1f", static_cast<double>(x.rss_peak) / 1024.0);
    std::printf("\n");
}

void print_fanout_comparison(const std::string& what, const std::vector<Build>& b, const std::vector<FanoutResult>& r) {
    std::printf("%-40s", what.c_str());
    for (const auto& x : b) std::printf("%14s", x.label.c_str());
    auto row = [&](const char* name, auto field, const char* format) {
        std::printf("\n%-40s", name);
        for (const auto& x : r) std::printf(format, field(x));
    };
    row(
        "  updates sent per second", [](const FanoutResult& x) { return x.sent_per_s; }, "%14.0f");
    row(
        "  messages delivered per second", [](const FanoutResult& x) { return x.delivered_per_s; }, "%14.0f");
    row(
        "  delivered, % of the fan-out", [](const FanoutResult& x) { return x.delivered_pct; }, "%14.2f");
    row(
        "  latency p50, ms", [](const FanoutResult& x) { return x.p50; }, "%14.2f");
    row(
        "  latency p99, ms", [](const FanoutResult& x) { return x.p99; }, "%14.2f");
    row(
        "  latency p99.9, ms", [](const FanoutResult& x) { return x.p999; }, "%14.2f");
    row(
        "  server CPU, % of a core", [](const FanoutResult& x) { return x.cpu_pct; }, "%14.0f");
    row(
        "  MB RSS under load", [](const FanoutResult& x) { return static_cast<double>(x.rss_during) / 1024.0; },
        "%14.1f");
    std::printf("\n");
}

int idle(int sockets, int rooms) {
    const auto b = builds();
    std::vector<IdleResult> r;
    for (const auto& build : b) r.push_back(run_idle(build, sockets, rooms));
    print_idle_comparison(std::to_string(sockets) + " sockets in " + std::to_string(rooms) + " rooms", b, r);
    return 0;
}

int close_rooms(int sockets, int rooms, int rounds) {
    const auto b = builds();
    std::vector<std::vector<CloseRound>> r;
    for (const auto& build : b) r.push_back(run_close(build, sockets, rooms, rounds));
    print_close_comparison(std::to_string(sockets) + " sockets in " + std::to_string(rooms) + " rooms, closed", b, r);
    return 0;
}

int fanout(int players, int rate, int seconds, int rooms, int client_threads) {
    const auto b = builds();
    std::vector<FanoutResult> r;
    for (const auto& build : b) r.push_back(run_fanout(build, players, rate, seconds, rooms, client_threads));
    print_fanout_comparison(std::to_string(players) + " players x " + std::to_string(rate) + " Hz", b, r);
    return 0;
}

// The figures of the idle rooms of 500 and of 100 and of the fan-out,
// every build measured in the same run, the comparison at the end.
int all(int sockets) {
    const auto b = builds();
    std::vector<IdleResult> big, small;
    std::vector<FanoutResult> fan;
    for (const auto& build : b) big.push_back(run_idle(build, sockets, std::max(1, sockets / 500)));
    for (const auto& build : b) small.push_back(run_idle(build, sockets, std::max(1, sockets / 100)));
    for (const auto& build : b) fan.push_back(run_fanout(build, 500, 10, 20, 1, 4));
    print_idle_comparison(std::to_string(sockets) + " idle sockets, rooms of 500", b, big);
    print_idle_comparison(std::to_string(sockets) + " idle sockets, rooms of 100", b, small);
    print_fanout_comparison("fan-out, 500 players x 10 Hz", b, fan);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "fanout";
    auto arg = [&](int i, int fallback) { return argc > i ? std::atoi(argv[i]) : fallback; };
    raise_open_file_limit();
    if (mode == "fanout") return fanout(arg(2, 500), arg(3, 10), arg(4, 20), arg(5, 1), arg(6, 4));
    if (mode == "idle") return idle(arg(2, 10000), arg(3, 20));
    if (mode == "close") return close_rooms(arg(2, 5000), arg(3, 10), std::max(1, arg(4, 2)));
    if (mode == "all") return all(arg(2, 10000));
    die("usage: presence_load fanout [players] [rate_hz] [seconds] [rooms] [client_threads] | idle [sockets] [rooms] | "
        "close [sockets] [rooms] [rounds] | all [sockets]");
}
