// What the rate limiter keeps for hostile and for crowded traffic. Starts
// the server built next to it (and, to compare, an older build given with
// --old) over SQLite in a temporary directory, one after the other, and
// prints for each:
//
// oversized: RSS before, after 5 client addresses (127.0.0.2-6) x 92 code
//   redemptions whose code is a counter followed by 999,993 x "A", 10 s
//   later, and the same for logins with 1 MB user names; then the growth of
//   the log after 200 logins with 1 MB names from one address. Target: RSS
//   within 32 MiB of the start, the log under 1 MB.
// flood: (TRUST_PROXY_HEADERS=1) 20,500 redemptions of unknown codes, each
//   with an X-Forwarded-For of its own; then an admin login and the admin's
//   join ticket. Target: both 200.
// full-store: (TRUST_PROXY_HEADERS=1) pupils (18,998 by default) redeem
//   class codes, each from an address of its own, and ask once for a join
//   ticket and once for recommendations; then redemptions until the store
//   refuses (the text of its refusal), and an admin login. Target: every
//   ticket and recommendation 200, the store's own 429 text, the admin 200.
// reset: (TRUST_PROXY_HEADERS=1) two floods that reset typed windows between
//   attempts, each for --seconds (120 by default), every request from a
//   forwarded address of its own: row 1, each cycle 4 wrong passwords on one
//   teacher's name, then 20,005 logins with fresh names; row 2, each cycle 44
//   redemptions of one class code, then 20,005 redemptions of fresh codes.
//   Prints the attempts on the account or code answered other than 429 and
//   what they come to per 15 minutes: those answered up to the first 429
//   plus the rate after it, or the steady rate when none was refused. Also
//   the mean time of a flood request's answer. Target: 10 and 90.
//
//   hostile_keys [--old PATH] [--database-url URL] [--seconds N] [oversized|flood|full-store|reset|all] [pupils=18998]
//
// --database-url runs the full-store part on that database (PostgreSQL),
// one server after the other; each run makes classes of its own there.
//
// Build and run by hand:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON -DVELMORA_TESTS=OFF
//   cmake --build build-bench --target hostile_keys velmora
//   build-bench/bench/hostile_keys --old /path/to/old/velmora

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "server_process.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Answer {
    unsigned status = 0;
    std::string body;
};

// A keep-alive connection from a chosen loopback address; reconnects when
// the server closed it.
class Client {
public:
    Client(std::uint16_t port, std::string source = "127.0.0.1") : port_(port), source_(std::move(source)) {}

    Answer post(const std::string& target, const std::string& body, const std::string& token = {},
                const std::string& forwarded_for = {}) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                if (!socket_.is_open()) connect();
                auto req = bench::json_post(target, body, token, forwarded_for);
                bhttp::write(socket_, req);
                beast::flat_buffer buf;
                bhttp::response<bhttp::string_body> res;
                bhttp::read(socket_, buf, res);
                if (!res.keep_alive()) socket_.close();
                return {res.result_int(), res.body()};
            } catch (const std::exception&) {
                beast::error_code ignored;
                socket_.close(ignored);
            }
        }
        return {};
    }

private:
    void connect() {
        socket_ = tcp::socket(io_);
        socket_.open(tcp::v4());
        socket_.bind({asio::ip::make_address(source_), 0});
        socket_.connect({asio::ip::make_address("127.0.0.1"), port_});
    }

    asio::io_context io_;
    tcp::socket socket_{io_};
    std::uint16_t port_;
    std::string source_;
};

std::string token_of(const std::string& body, const std::string& member = "token") {
    const std::string key = "\"" + member + "\":\"";
    auto p = body.find(key);
    if (p == std::string::npos) return {};
    p += key.size();
    return body.substr(p, body.find('"', p) - p);
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

std::string counts(const std::map<unsigned, int>& statuses) {
    std::string out;
    for (const auto& [status, n] : statuses) out += " " + std::to_string(status) + " x" + std::to_string(n);
    return out;
}

constexpr int addresses = 5, per_address = 92;

void oversized(const std::string& label, const std::string& binary) {
    bench::ServerProcess server;
    std::string error;
    if (!server.start("hostile-keys-" + label, {}, error, binary)) {
        std::printf("%s: %s\n", label.c_str(), error.c_str());
        return;
    }
    const std::string filler(999'993, 'A');
    auto rss = [&] { return mib(server.status_field("VmRSS:")); };
    const double start = rss();
    auto flood = [&](const std::string& target, auto body_of) {
        std::map<unsigned, int> statuses;
        std::mutex m;
        std::vector<std::thread> senders;
        for (int a = 0; a < addresses; ++a)
            senders.emplace_back([&, a] {
                Client c(server.port(), "127.0.0." + std::to_string(2 + a));
                for (int i = 0; i < per_address; ++i) {
                    auto res = c.post(target, body_of(a * per_address + i));
                    std::lock_guard lock(m);
                    ++statuses[res.status];
                }
            });
        for (auto& t : senders) t.join();
        return statuses;
    };
    auto redeemed = flood("/api/auth/redeem", [&](int i) {
        return "{\"code\":\"" + std::to_string(100000 + i) + filler + "\",\"nickname\":\"x\"}";
    });
    const double after_redeem = rss();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double later_redeem = rss();
    auto logged = flood("/api/auth/login", [&](int i) {
        return "{\"username\":\"" + std::to_string(100000 + i) + filler + "\",\"password\":\"x\"}";
    });
    const double after_login = rss();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double later_login = rss();

    const auto log_path = std::filesystem::temp_directory_path() /
                          ("velmora-hostile-keys-" + label + "-" + std::to_string(::getpid())) / "server.log";
    const auto log_before = std::filesystem::file_size(log_path);
    std::map<unsigned, int> one_address;
    {
        Client c(server.port(), "127.0.0.7");
        for (int i = 0; i < 200; ++i)
            ++one_address[c.post("/api/auth/login",
                                 "{\"username\":\"" + std::to_string(200000 + i) + filler + "\",\"password\":\"x\"}")
                              .status];
    }
    const auto log_growth = std::filesystem::file_size(log_path) - log_before;
    server.stop();
    std::printf("%-4s oversized: RSS start %6.1f MiB | after %d x %d redemptions %6.1f (+%6.1f), 10 s later %6.1f "
                "(+%6.1f);%s\n",
                label.c_str(), start, addresses, per_address, after_redeem, after_redeem - start, later_redeem,
                later_redeem - start, counts(redeemed).c_str());
    std::printf("%-4s oversized: after %d x %d logins %6.1f (+%6.1f), 10 s later %6.1f (+%6.1f) [target +32];%s\n",
                label.c_str(), addresses, per_address, after_login, after_login - start, later_login,
                later_login - start, counts(logged).c_str());
    std::printf("%-4s oversized: 200 logins from one address grew the log by %llu bytes [target < 1000000];%s\n",
                label.c_str(), static_cast<unsigned long long>(log_growth), counts(one_address).c_str());
    std::fflush(stdout);
}

void flood(const std::string& label, const std::string& binary) {
    bench::ServerProcess server;
    std::string error;
    if (!server.start("hostile-keys-" + label, {{"TRUST_PROXY_HEADERS", "1"}}, error, binary)) {
        std::printf("%s: %s\n", label.c_str(), error.c_str());
        return;
    }
    constexpr int redemptions = 20500;
    std::map<unsigned, int> statuses;
    std::mutex m;
    std::atomic<int> next{0};
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            Client c(server.port());
            for (int i = next++; i < redemptions; i = next++) {
                auto r =
                    c.post("/api/auth/redeem", "{\"code\":\"FLUT" + std::to_string(i) + "\",\"nickname\":\"x\"}", {},
                           "10." + std::to_string(100 + i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
                               std::to_string(i % 250 + 1));
                std::lock_guard lock(m);
                ++statuses[r.status];
            }
        });
    for (auto& t : workers) t.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    Client staff(server.port());
    const Answer login = staff.post("/api/auth/login",
                                    std::string("{\"username\":\"") + bench::admin_name + "\",\"password\":\"" +
                                        bench::admin_password + "\"}",
                                    {}, "10.250.0.3");
    const Answer ticket = staff.post("/api/ws/ticket", "", token_of(login.body));
    server.stop();
    std::printf("%-4s flood: %d redemptions with fresh addresses in %.1f s;%s | then admin login %u, ticket %u %s\n",
                label.c_str(), redemptions, took, counts(statuses).c_str(), login.status, ticket.status,
                ticket.status == 200 ? "" : ticket.body.c_str());
    std::fflush(stdout);
}

void full_store(const std::string& label, const std::string& binary, int pupils, const std::string& database_url) {
    bench::ServerProcess server;
    std::string error;
    std::vector<std::pair<std::string, std::string>> env{{"TRUST_PROXY_HEADERS", "1"}};
    if (!database_url.empty()) {
        env.emplace_back("DATABASE_URL", database_url);
        env.emplace_back("PROGRESS_HMAC_SECRET", "bench-secret");
    }
    if (!server.start("hostile-keys-" + label, env, error, binary)) {
        std::printf("%s: %s\n", label.c_str(), error.c_str());
        return;
    }
    Client staff(server.port());
    const std::string admin_body =
        std::string("{\"username\":\"") + bench::admin_name + "\",\"password\":\"" + bench::admin_password + "\"}";
    const std::string admin = token_of(staff.post("/api/auth/login", admin_body, {}, "10.250.0.1").body);
    // 90 redemptions per code and quarter hour: a class per 80 pupils.
    std::vector<std::string> codes;
    for (int g = 0; g * 80 < pupils + 100; ++g)
        codes.push_back(token_of(
            staff.post("/api/groups", "{\"name\":\"Klasse " + std::to_string(g) + "\"}", admin).body, "class_code"));
    auto address = [](int i) {
        return "10." + std::to_string(1 + i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
               std::to_string(i % 250 + 1);
    };
    std::map<unsigned, int> redeemed, tickets, recommended;
    std::mutex m;
    std::atomic<int> next{0};
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            Client c(server.port());
            for (int i = next++; i < pupils; i = next++) {
                auto r = c.post("/api/auth/redeem",
                                "{\"code\":\"" + codes[static_cast<std::size_t>(i) % codes.size()] +
                                    "\",\"nickname\":\"Kind" + std::to_string(i % 1000) + "\"}",
                                {}, address(i));
                const std::string token = r.status == 200 ? token_of(r.body) : std::string();
                unsigned t = 0, rec = 0;
                if (!token.empty()) {
                    t = c.post("/api/ws/ticket", "", token).status;
                    rec = c.post("/api/matching/recommend", "{\"profile\":{}}", token).status;
                }
                std::lock_guard lock(m);
                ++redeemed[r.status];
                if (!token.empty()) {
                    ++tickets[t];
                    ++recommended[rec];
                }
            }
        });
    for (auto& t : workers) t.join();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    Answer beyond;
    int extra = 0;
    for (; extra < 50; ++extra) {
        beyond = staff.post("/api/auth/redeem",
                            "{\"code\":\"" + codes[static_cast<std::size_t>(extra) % codes.size()] +
                                "\",\"nickname\":\"Spaet\"}",
                            {}, address(pupils + extra));
        if (beyond.status != 200) break;
    }
    const unsigned admin_again = staff.post("/api/auth/login", admin_body, {}, "10.250.0.2").status;
    const double rss = mib(server.status_field("VmRSS:"));
    server.stop();
    std::printf("%-4s full-store (%s): %d pupils in %.1f s; redeem%s | ticket%s | recommend%s\n", label.c_str(),
                database_url.empty() ? "sqlite" : "postgres", pupils, took, counts(redeemed).c_str(),
                counts(tickets).c_str(), counts(recommended).c_str());
    std::printf("%-4s full-store: %d more redemptions 200, then %u %s | admin login %u | RSS %.1f MiB\n", label.c_str(),
                extra, beyond.status, beyond.body.c_str(), admin_again, rss);
    std::fflush(stdout);
}

// A forwarded address of its own for every request of a run.
std::string fresh_address(long n) {
    return "10." + std::to_string(n / 62500 % 250 + 1) + "." + std::to_string(n / 250 % 250) + "." +
           std::to_string(n % 250 + 1);
}

struct Row {
    int cycles = 0, attempts = 0, through = 0, through_at_first_refusal = 0;
    double seconds = 0, first_refusal = -1, flood_seconds = 0;
    long flood_requests = 0;
    std::map<unsigned, int> statuses;

    double per_quarter_hour() const {
        if (first_refusal < 0) return through * 900.0 / seconds;
        const double after = seconds - first_refusal;
        return through_at_first_refusal + (after > 0 ? (through - through_at_first_refusal) * 900.0 / after : 0.0);
    }
};

// Cycles of `per_cycle` attempts (attempt(address)) and then 20,005 fresh
// requests (fresh(i, address)) from four clients, until `seconds` have passed.
template <class Attempt, class Fresh>
Row reset_row(std::uint16_t port, double seconds, int per_cycle, long& address, Attempt attempt, Fresh fresh) {
    constexpr int flood = 20005, senders = 4;
    Row row;
    long fresh_n = 0;
    Client c(port);
    const auto began = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
    while (elapsed() < seconds) {
        ++row.cycles;
        for (int i = 0; i < per_cycle; ++i) {
            const Answer a = attempt(c, fresh_address(address++));
            ++row.attempts;
            ++row.statuses[a.status];
            if (a.status == 429 && row.first_refusal < 0) {
                row.first_refusal = elapsed();
                row.through_at_first_refusal = row.through;
            }
            if (a.status != 429) ++row.through;
        }
        const auto flood_began = std::chrono::steady_clock::now();
        const long first = address;
        std::atomic<int> next{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < senders; ++w)
            workers.emplace_back([&] {
                Client fc(port);
                for (int i = next++; i < flood; i = next++) (void)fresh(fc, fresh_n + i, fresh_address(first + i));
            });
        for (auto& t : workers) t.join();
        address += flood;
        fresh_n += flood;
        row.flood_requests += flood;
        row.flood_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_began).count();
    }
    row.seconds = elapsed();
    return row;
}

void reset(const std::string& label, const std::string& binary, double seconds) {
    bench::ServerProcess server;
    std::string error;
    if (!server.start("hostile-keys-" + label, {{"TRUST_PROXY_HEADERS", "1"}}, error, binary)) {
        std::printf("%s: %s\n", label.c_str(), error.c_str());
        return;
    }
    long address = 0;
    Client staff(server.port());
    const std::string admin = token_of(staff
                                           .post("/api/auth/login",
                                                 std::string("{\"username\":\"") + bench::admin_name +
                                                     "\",\"password\":\"" + bench::admin_password + "\"}",
                                                 {}, fresh_address(address++))
                                           .body);
    const unsigned teacher =
        staff
            .post("/api/admin/users",
                  "{\"username\":\"lehrkraft\",\"password\":\"lehrkraft-123\",\"role\":\"teacher\"}", admin)
            .status;
    const std::string code = token_of(staff.post("/api/groups", "{\"name\":\"Klasse 8c\"}", admin).body, "class_code");
    if (teacher != 200 || code.empty()) {
        std::printf("%s reset: could not make the teacher (%u) or the class\n", label.c_str(), teacher);
        server.stop();
        return;
    }
    auto login = [&](Client& c, const std::string& name, const std::string& from) {
        return c.post("/api/auth/login", "{\"username\":\"" + name + "\",\"password\":\"falsch\"}", {}, from);
    };
    auto redeem = [&](Client& c, const std::string& what, const std::string& from) {
        return c.post("/api/auth/redeem", "{\"code\":\"" + what + "\",\"nickname\":\"Kind\"}", {}, from);
    };
    const double cpu_before = server.cpu_seconds();
    const Row guesses = reset_row(
        server.port(), seconds, 4, address,
        [&](Client& c, const std::string& from) { return login(c, "lehrkraft", from); },
        [&](Client& c, long i, const std::string& from) { return login(c, "flut" + std::to_string(i), from); });
    const double cpu_logins = server.cpu_seconds() - cpu_before;
    const Row redemptions = reset_row(
        server.port(), seconds, 44, address, [&](Client& c, const std::string& from) { return redeem(c, code, from); },
        [&](Client& c, long i, const std::string& from) { return redeem(c, "FLUT" + std::to_string(i), from); });
    const double cpu_redemptions = server.cpu_seconds() - cpu_before - cpu_logins;
    server.stop();
    auto print = [&](const char* what, const Row& r, int target, double cpu) {
        std::printf("%-4s reset %s: %d cycles in %.0f s; %d of %d attempts answered%s; first 429 %s; about %.0f per 15 "
                    "minutes [target %d] | flood answers %.3f ms each (4 clients), server CPU %.1f s\n",
                    label.c_str(), what, r.cycles, r.seconds, r.through, r.attempts, counts(r.statuses).c_str(),
                    r.first_refusal < 0 ? "never"
                                        : ("after " + std::to_string(static_cast<int>(r.first_refusal)) + " s").c_str(),
                    r.per_quarter_hour(), target, r.flood_seconds * 1000.0 * 4 / static_cast<double>(r.flood_requests),
                    cpu);
    };
    print("row 1 (4 guesses, 20,005 fresh names)", guesses, 10, cpu_logins);
    print("row 2 (44 redemptions, 20,005 fresh codes)", redemptions, 90, cpu_redemptions);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    std::optional<std::string> old_binary;
    std::string what = "all";
    std::string database_url;
    int pupils = 18998;
    double seconds = 120;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--old" && i + 1 < argc) old_binary = argv[++i];
        else if (a == "--database-url" && i + 1 < argc) database_url = argv[++i];
        else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "oversized" || a == "flood" || a == "full-store" || a == "reset" || a == "all") what = a;
        else if (std::atoi(a.c_str()) > 0) pupils = std::atoi(a.c_str());
    }
    std::vector<std::pair<std::string, std::string>> binaries;
    if (old_binary) binaries.emplace_back("old", *old_binary);
    binaries.emplace_back("new", VELMORA_BINARY);
    std::fflush(stdout); // before the servers are forked
    for (const auto& [label, binary] : binaries) {
        if (what == "oversized" || what == "all") oversized(label, binary);
        if (what == "flood" || what == "all") flood(label, binary);
        if (what == "full-store" || what == "all") full_store(label, binary, pupils, database_url);
        if (what == "reset" || what == "all") reset(label, binary, seconds);
    }
    return 0;
}
