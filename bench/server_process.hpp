#pragma once
// The server under a benchmark: the binary built next to it, started on a
// free loopback port over SQLite in a temporary directory, with an admin
// account for the run, and what /proc tells about it.

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

inline constexpr const char* admin_name = "bench-admin";
inline constexpr const char* admin_password = "bench-password-123";

// A JSON POST to the server as a client sends it, with a bearer token and an
// X-Forwarded-For when given.
inline boost::beast::http::request<boost::beast::http::string_body> json_post(const std::string& target,
                                                                              const std::string& body,
                                                                              const std::string& token = {},
                                                                              const std::string& forwarded_for = {}) {
    namespace bhttp = boost::beast::http;
    bhttp::request<bhttp::string_body> req{bhttp::verb::post, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::content_type, "application/json");
    if (!token.empty()) req.set(bhttp::field::authorization, "Bearer " + token);
    if (!forwarded_for.empty()) req.set("x-forwarded-for", forwarded_for);
    req.body() = body;
    req.prepare_payload();
    return req;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ServerProcess {
public:
    // Starts the server and waits until it listens; `env` adds variables,
    // `binary` names another build of the server (an older one, to compare).
    // False (and the log's path in `error`) when it does not come up.
    bool start(const std::string& name, const std::vector<std::pair<std::string, std::string>>& env, std::string& error,
               const std::string& binary = VELMORA_BINARY) {
        namespace fs = std::filesystem;
        dir_ = fs::temp_directory_path() / ("velmora-" + name + "-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        {
            boost::asio::io_context io;
            boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
            port_ = a.local_endpoint().port();
        }
        const fs::path log = dir_ / "server.log";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("BIND_ADDR", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
            ::setenv("DATABASE_URL", ("sqlite:" + (dir_ / "db.sqlite").string()).c_str(), 1);
            ::setenv("SCENES_DIR", (dir_ / "scenes").c_str(), 1);
            ::setenv("RUN_SEED", "0", 1);
            ::setenv("NO_COLOR", "1", 1);
            ::setenv("BOOTSTRAP_ADMIN_USERNAME", admin_name, 1);
            ::setenv("BOOTSTRAP_ADMIN_PASSWORD", admin_password, 1);
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            if (std::freopen(log.c_str(), "w", stdout) == nullptr) ::_exit(127);
            if (::chdir(dir_.c_str()) != 0) ::_exit(127);
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; read_file(log).find(" listening ") == std::string::npos; ++i) {
            if (i > 600) {
                error = "server did not start; see its log " + log.string();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    // Ctrl-C, wait, and remove the directory.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGINT);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

    // A numeric field of /proc/<pid>/status ("VmRSS:", "VmHWM:" in KiB,
    // "Threads:"), -1 when missing.
    long status_field(const char* name) const {
        const std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
        auto p = status.find(name);
        return p == std::string::npos ? -1L : std::strtol(status.c_str() + p + std::strlen(name), nullptr, 10);
    }

    // User plus system CPU time so far, in seconds.
    double cpu_seconds() const {
        const std::string stat = read_file("/proc/" + std::to_string(pid_) + "/stat");
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i) in >> skip; // state .. cmajflt
        long utime = 0, stime = 0;
        in >> utime >> stime;
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }

private:
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

} // namespace bench
