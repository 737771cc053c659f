// Bursts of wrong-password staff logins: the server's memory while it
// checks them and after. Starts the server built next to it (and, to
// compare, an older build given with --old) over SQLite in a temporary
// directory, makes the staff accounts through the admin API, then sends
// bursts of logins, every login of a burst at once, each from its own
// connection and its own forwarded address. Each burst has names of its
// own, 10 logins per name by default: the limiter lets 10 per name and
// quarter hour through to the password check (401), the rest answer 429.
// It prints the RSS before, at its peak, after each burst and 10 s after the
// last, the time until a burst's last answer and the answers by status,
// beside the targets for K = the machine's hardware threads: the peak
// bounded by the hashing threads, and the memory given back once the
// bursts are over.
//
//   login_burst [--old PATH] [--hold SECONDS] [logins=500] [names=50] [bursts=8]
//
// --hold keeps each server running that long after its figures (its pid is
// printed), to look at it with gdb, heaptrack or /proc.
//
// Build and run by hand (the old binary from a worktree of the commit to
// compare with, built the same way):
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON -DVELMORA_TESTS=OFF
//   cmake --build build-bench --target login_burst velmora
//   build-bench/bench/login_burst --old ../old/build-bench/velmora

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server_process.hpp"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* staff_password = "staff-password-123";

struct Answer {
    unsigned status = 0;
    std::string body;
};

// One request on a connection of its own; status 0 when it fails.
Answer post(std::uint16_t port, const std::string& target, const std::string& body, const std::string& token = {},
            const std::string& forwarded_for = {}) {
    try {
        asio::io_context io;
        tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), port});
        auto req = bench::json_post(target, body, token, forwarded_for);
        bhttp::write(s, req);
        beast::flat_buffer buf;
        bhttp::response<bhttp::string_body> res;
        bhttp::read(s, buf, res);
        return {res.result_int(), res.body()};
    } catch (const std::exception&) {
        return {};
    }
}

std::string login_body(const std::string& name, const std::string& password) {
    return "{\"username\":\"" + name + "\",\"password\":\"" + password + "\"}";
}

std::string token_of(const std::string& body) {
    const std::string key = "\"token\":\"";
    auto p = body.find(key);
    if (p == std::string::npos) return {};
    p += key.size();
    return body.substr(p, body.find('"', p) - p);
}

std::string staff_name(int i) { return "lehrkraft-" + std::to_string(i); }

// Resets the process's peak RSS (VmHWM) to its current RSS.
bool reset_peak(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/clear_refs";
    int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    bool ok = ::write(fd, "5", 1) == 1;
    ::close(fd);
    return ok;
}

struct Burst {
    double after_mib = 0, last_answer_s = 0;
    std::map<unsigned, int> statuses;
};

struct Figures {
    double before_mib = 0, peak_mib = 0, settled_mib = 0;
    std::vector<Burst> bursts;
    bool correct_login_after = false;
};

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

struct Shape {
    int logins = 500, names = 50, bursts = 8;
    int hold_s = 0;
};

// Seconds between the answers of one burst and the next burst, and after the
// last one until the figure the target is about.
constexpr int between_bursts_s = 2;
constexpr int settle_s = 10;

// Makes `count` staff accounts on a few connections at once: each creation
// hashes its password.
bool make_accounts(std::uint16_t port, const std::string& admin, int count, const std::string& label) {
    std::atomic<int> next{0};
    std::atomic<bool> ok{true};
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([&] {
            for (int i = next++; i < count && ok.load(); i = next++) {
                auto made = post(port, "/api/admin/users",
                                 "{\"username\":\"" + staff_name(i) + "\",\"password\":\"" + staff_password +
                                     "\",\"role\":\"teacher\"}",
                                 admin);
                if (made.status != 200) {
                    std::fprintf(stderr, "%s: creating %s answered %u\n", label.c_str(), staff_name(i).c_str(),
                                 made.status);
                    ok.store(false);
                }
            }
        });
    for (auto& t : workers) t.join();
    return ok.load();
}

// One burst: every login at once, a wrong password for one of the burst's
// own names, each from an address no other login of the run uses.
Burst burst(std::uint16_t port, const Shape& shape, int b) {
    Burst out;
    std::vector<unsigned> statuses(static_cast<std::size_t>(shape.logins));
    std::latch ready(shape.logins + 1);
    std::vector<std::thread> clients;
    for (int i = 0; i < shape.logins; ++i)
        clients.emplace_back([&, i] {
            const int n = b * shape.logins + i;
            const std::string body =
                login_body(staff_name(b * shape.names + i % shape.names), "wrong-password-" + std::to_string(i));
            const std::string from = "10." + std::to_string(1 + n / 62500) + "." + std::to_string(n / 250 % 250) + "." +
                                     std::to_string(n % 250 + 1);
            ready.arrive_and_wait();
            statuses[static_cast<std::size_t>(i)] = post(port, "/api/auth/login", body, {}, from).status;
        });
    ready.arrive_and_wait();
    const auto started = Clock::now();
    for (auto& t : clients) t.join();
    out.last_answer_s = std::chrono::duration<double>(Clock::now() - started).count();
    for (unsigned s : statuses) ++out.statuses[s];
    return out;
}

std::optional<Figures> run(const std::string& label, const std::string& binary, const Shape& shape) {
    bench::ServerProcess server;
    std::string error;
    if (!server.start("login-burst-" + label, {{"TRUST_PROXY_HEADERS", "1"}}, error, binary)) {
        std::fprintf(stderr, "%s: %s\n", label.c_str(), error.c_str());
        return std::nullopt;
    }
    const std::uint16_t port = server.port();
    const std::string admin =
        token_of(post(port, "/api/auth/login", login_body(bench::admin_name, bench::admin_password)).body);
    if (admin.empty()) {
        std::fprintf(stderr, "%s: the admin login failed\n", label.c_str());
        server.stop();
        return std::nullopt;
    }
    if (!make_accounts(port, admin, shape.names * shape.bursts, label)) {
        server.stop();
        return std::nullopt;
    }
    // Let the start-up and the account creations settle.
    std::this_thread::sleep_for(std::chrono::seconds(settle_s));

    Figures f;
    f.before_mib = mib(server.status_field("VmRSS:"));
    const bool exact_peak = reset_peak(server.pid());
    std::atomic<long> sampled_peak{server.status_field("VmRSS:")};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling.load()) {
            long now = server.status_field("VmRSS:");
            if (now > sampled_peak.load()) sampled_peak.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (int b = 0; b < shape.bursts; ++b) {
        Burst one = burst(port, shape, b);
        std::this_thread::sleep_for(std::chrono::seconds(between_bursts_s));
        one.after_mib = mib(server.status_field("VmRSS:"));
        f.bursts.push_back(std::move(one));
    }
    const long hwm = server.status_field("VmHWM:");
    sampling.store(false);
    sampler.join();
    f.peak_mib = mib(exact_peak ? std::max(hwm, sampled_peak.load()) : sampled_peak.load());

    std::this_thread::sleep_for(std::chrono::seconds(settle_s - between_bursts_s));
    f.settled_mib = mib(server.status_field("VmRSS:"));
    // A correct login right after the bursts, for a name they did not use.
    f.correct_login_after =
        post(port, "/api/auth/login", login_body(bench::admin_name, bench::admin_password), {}, "10.200.9.9").status ==
        200;
    if (shape.hold_s > 0) {
        std::printf("%s: server pid %d held for %d s\n", label.c_str(), static_cast<int>(server.pid()), shape.hold_s);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(shape.hold_s));
    }
    server.stop();
    return f;
}

void print(const std::string& label, const Figures& f, double peak_target, double settled_target) {
    std::printf("%-4s RSS before %6.1f MiB | peak %6.1f MiB (+%6.1f, target <= +%.0f) | %d s after the last burst "
                "%6.1f MiB (+%5.1f, target <= +%.0f) | correct login after: %s\n",
                label.c_str(), f.before_mib, f.peak_mib, f.peak_mib - f.before_mib, peak_target, settle_s,
                f.settled_mib, f.settled_mib - f.before_mib, settled_target, f.correct_login_after ? "200" : "FAILED");
    for (std::size_t b = 0; b < f.bursts.size(); ++b) {
        const Burst& one = f.bursts[b];
        std::printf("       burst %zu: last answer after %6.3f s, %d s later %6.1f MiB (+%5.1f), answers:", b + 1,
                    one.last_answer_s, between_bursts_s, one.after_mib, one.after_mib - f.before_mib);
        for (const auto& [status, count] : one.statuses) std::printf(" %u x%d", status, count);
        std::printf("\n");
    }
}

} // namespace

int main(int argc, char** argv) {
    std::optional<std::string> old_binary;
    std::vector<int> numbers;
    Shape shape;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--old" && i + 1 < argc) old_binary = argv[++i];
        else if (a == "--hold" && i + 1 < argc) shape.hold_s = std::atoi(argv[++i]);
        else numbers.push_back(std::atoi(a.c_str()));
    }
    if (numbers.size() > 0 && numbers[0] > 0) shape.logins = numbers[0];
    if (numbers.size() > 1 && numbers[1] > 0) shape.names = numbers[1];
    if (numbers.size() > 2 && numbers[2] > 0) shape.bursts = numbers[2];
    const unsigned k = std::max(2u, std::thread::hardware_concurrency());
    const double peak_target = (k + 2) * 20.0;
    const double settled_target = 24.0;
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("login bursts: %d x %d wrong-password logins at once, over %d staff names each; K = %u; load average "
                "%.2f\n",
                shape.bursts, shape.logins, shape.names, k, load[0]);
    std::fflush(stdout); // before the servers are forked, or they print it again

    std::vector<std::pair<std::string, std::string>> binaries;
    if (old_binary) binaries.emplace_back("old", *old_binary);
    binaries.emplace_back("new", VELMORA_BINARY);
    std::vector<std::pair<std::string, Figures>> results;
    for (const auto& [label, binary] : binaries) {
        auto f = run(label, binary, shape);
        if (!f) return 1;
        results.emplace_back(label, *f);
    }
    for (const auto& [label, f] : results) print(label, f, peak_target, settled_target);
    getloadavg(load, 3);
    std::printf("load average afterwards %.2f\n", load[0]);
    return 0;
}
