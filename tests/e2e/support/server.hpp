#pragma once
// Starts the real server binary on 127.0.0.1 with an ephemeral port, a
// temporary directory and a temporary database, and talks to it over HTTP.
// The server binds port 0 itself and the harness reads the port it got from
// its "listening" line, so parallel tests never race for a port.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct HttpResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// One keep-alive connection to the server; `source_ip`, when given, is the
// loopback address the connection comes from (127.0.0.2, ...).
class HttpConnection {
public:
    HttpConnection(const std::string& host, std::uint16_t port, const std::string& source_ip = {});
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    HttpResponse send(const HttpRequest& req);
    // Writes raw bytes and reads whatever comes back until the server closes
    // the connection or the time-out passes.
    std::string send_raw(const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool is_open() const;

private:
    struct Impl;
    Impl* impl_;
};

// The default test environment: SQLite file in the temporary directory,
// content store below it, the repository's content/, no colours.
class TestServer {
public:
    // Extra environment variables; a value of std::nullopt removes a default.
    using Env = std::map<std::string, std::optional<std::string>>;
    // HTTP deadlines shorter than the server's own, for the tests of clients
    // that trickle or stop reading, and a smaller session store, for the
    // tests of a full one, smaller rate-limiter zones, for the tests of
    // full ones, a shorter grace for the database at a stop, for the
    // tests of a stop during work that outlasts it, a shorter budget for
    // the stop, for the tests of work that outlasts that too, and a delay
    // of every sync of the SQLite file, for the tests of writes that queue
    // on its lock, and an allowance of threads (the process's, main thread
    // included), for the tests of a server that the system refuses threads.
    // With any set, the server runs through the tests' own
    // entry (short_deadlines_server.cpp), which passes them on; the server
    // itself has no setting for them.
    struct Overrides {
        std::optional<std::chrono::milliseconds> write_timeout;
        std::optional<std::chrono::milliseconds> body_deadline;
        std::optional<std::size_t> max_sessions;
        std::optional<std::size_t> max_rate_keys;
        std::optional<std::chrono::milliseconds> database_grace;
        std::optional<std::chrono::milliseconds> stop_budget;
        std::optional<std::chrono::milliseconds> sqlite_sync_delay;
        std::optional<std::size_t> thread_allowance;
    };

    explicit TestServer(Env extra = {}, bool wait_listening = true, Overrides overrides = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // The port the server bound, known once "listening" has been logged.
    std::uint16_t port() const { return port_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Waits until "listening" appears in the log and takes the bound port
    // from it; false when the process ended first or the time-out passed.
    bool wait_listening(std::chrono::seconds timeout = std::chrono::seconds(60));
    // Waits for the process to end and gives its exit status (or -signal).
    int wait_exit(std::chrono::seconds timeout = std::chrono::seconds(60));
    // Sends SIGINT (Ctrl-C) and waits for the exit status.
    int interrupt_and_wait(std::chrono::seconds timeout = std::chrono::seconds(60));
    // Sends SIGTERM (what systemd stops it with) and waits for the exit status.
    int terminate_and_wait(std::chrono::seconds timeout = std::chrono::seconds(60));
    bool running();
    // Sends `sig` to the server while it runs (SIGSTOP, SIGCONT).
    void signal(int sig);
    // The threads the server's process has now (0 once it has ended).
    std::size_t thread_count() const;

    std::string stdout_text() const;
    std::string stderr_text() const;
    // Waits until the log holds the text (it is written by another process,
    // so a line may appear a moment after the answer it belongs to).
    bool wait_for_log(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    HttpResponse request(const HttpRequest& req);
    HttpResponse get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {});
    HttpResponse post_json(const std::string& target, const std::string& json,
                           std::vector<std::pair<std::string, std::string>> headers = {});

    // A second server over the same directory and database (restart tests).
    static Env same_dir_env(const TestServer& other);

private:
    void start(Env env);

    std::filesystem::path dir_;
    Overrides overrides_;
    std::string log_tag_;
    bool own_dir_ = true;
    std::uint16_t port_ = 0;
    int pid_ = -1;
    std::optional<int> exit_status_;
};

// The whole file; empty when it is missing or unreadable.
std::string read_file(const std::filesystem::path& p);

// A database URL for the backend under test: SQLite in `dir`, or a fresh
// PostgreSQL database on TEST_DATABASE_URL's server, dropped again when the
// running test ends (after its servers are gone); nothing when
// TEST_DATABASE_URL is unset.
std::string sqlite_url(const std::filesystem::path& dir);
std::optional<std::string> fresh_postgres_url();

} // namespace e2e
