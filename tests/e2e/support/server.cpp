/*
 * Starts the server binary as a child process with its own directory, environment and log files,
 * and talks to it over HTTP. TestServer forks the server on port 0, then reads the real port from
 * the server's log; the request helpers need that port, so they work only after wait_listening()
 * has succeeded. running() reaps the child and stores its exit status, and the waiting and
 * signalling methods go through it so that a finished process is not signalled. PostgreSQL
 * databases made for a test are recorded with a gtest listener, which drops them when the test
 * ends.
 */
#include "support/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this; start() copies the inherited variables from it.
extern char** environ;

namespace e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// A file that cannot be opened gives an empty string rather than an error, which lets callers poll
// for files that do not exist yet.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {

// The counter separates names within one process even if the random numbers repeat. std::hex
// applies to it as well, so the text holds nothing but hex digits and one underscore, as the SQL
// built from it requires.
std::string random_suffix() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    std::ostringstream s;
    s << std::hex << rd() << rd() << '_' << counter++;
    return s.str();
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // std::tolower is undefined for negative values other than EOF, hence the casts to unsigned
    // char.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

// Gives the first match; where a header is repeated, the other values are found in headers.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

// The stream refers to io, so io is declared first and destroyed last. The buffer lives as long as
// the connection because a read may take in bytes past the end of one response, and the next read
// needs them.
struct HttpConnection::Impl {
    asio::io_context io;
    beast::tcp_stream stream{io};
    beast::flat_buffer buffer;
};

HttpConnection::HttpConnection(const std::string& host, std::uint16_t port, const std::string& source_ip)
    : impl_(new Impl) {
    // Binding before connecting fixes the address the server sees as the client; port 0 leaves the
    // port to the system. The socket is opened as IPv4, so source_ip must be an IPv4 address.
    if (!source_ip.empty()) {
        impl_->stream.socket().open(tcp::v4());
        impl_->stream.socket().bind(tcp::endpoint(asio::ip::make_address(source_ip), 0));
    }
    impl_->stream.connect(tcp::endpoint(asio::ip::make_address(host), port));
    // Blocking reads ignore the stream's expiry; a socket time-out keeps a
    // silent server from hanging the test.
    timeval tv{60, 0};
    ::setsockopt(impl_->stream.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(impl_->stream.socket().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

HttpConnection::~HttpConnection() {
    // Shutting down a connection the server has already closed reports an error, which is dropped
    // here so that the destructor does not throw.
    beast::error_code ec;
    impl_->stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    delete impl_;
}

// Tells whether the local socket is open. It stays true after the server has closed its end.
bool HttpConnection::is_open() const { return impl_->stream.socket().is_open(); }

HttpResponse HttpConnection::send(const HttpRequest& r) {
    bhttp::request<bhttp::string_body> req;
    req.method_string(r.method);
    req.target(r.target);
    req.version(11);
    bool has_host = false;
    for (auto& [k, v] : r.headers) {
        // insert keeps an existing field of the same name where set would replace it, so a test
        // can send a header twice.
        req.insert(k, v);
        if (iequals(k, "host")) has_host = true;
    }
    // HTTP/1.1 requires a Host header, but one given by the test is left as it is.
    if (!has_host) req.set(bhttp::field::host, "127.0.0.1");
    req.body() = r.body;
    // Sets the framing from the actual body, replacing a Content-Length the test passed. An empty
    // POST gets Content-Length: 0, while a GET without a body gets no framing header.
    if (!r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH") req.prepare_payload();
    // The longest answer a test waits for comes after one of the server's
    // 30 s time-outs; five times that catches an answer that never comes.
    impl_->stream.expires_after(std::chrono::seconds(150));
    bhttp::write(impl_->stream, req);
    bhttp::response_parser<bhttp::string_body> parser;
    // Raises the parser's default limit to 1 GiB, so that a large answer is not rejected by the
    // client.
    parser.body_limit(1024ull * 1024 * 1024);
    // A HEAD answer may announce a length but carries no body; without this the read would wait
    // for one.
    parser.skip(r.method == "HEAD");
    bhttp::read(impl_->stream, impl_->buffer, parser);
    auto res = parser.release();
    HttpResponse out;
    out.status = res.result_int();
    for (auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = std::move(res.body());
    return out;
}

// Sends the bytes unchecked and collects whatever comes back until reading reports an error, the
// end of the stream included. No response framing is followed, so the request should be one after
// which the server closes the connection.
std::string HttpConnection::send_raw(const std::string& bytes, std::chrono::milliseconds timeout) {
    impl_->stream.expires_after(timeout);
    asio::write(impl_->stream.socket(), asio::buffer(bytes));
    std::string out;
    char buf[4096];
    for (;;) {
        beast::error_code ec;
        impl_->stream.expires_after(timeout);
        std::size_t n = impl_->stream.read_some(asio::buffer(buf), ec);
        // Appended before the error is looked at, so bytes delivered along with it are kept.
        out.append(buf, n);
        if (ec) break;
    }
    return out;
}

std::string sqlite_url(const std::filesystem::path& dir) { return "sqlite:" + (dir / "velmora.db").string(); }

namespace {

// Runs one statement on TEST_DATABASE_URL's server; the error text, empty on
// success.
std::string admin_exec(const char* base, const std::string& statement) {
    // PQconnectdb returns an object even when connecting fails, so both paths must call PQfinish.
    // The message belongs to the connection and is copied before that.
    PGconn* c = PQconnectdb(base);
    if (PQstatus(c) != CONNECTION_OK) {
        std::string err = PQerrorMessage(c);
        PQfinish(c);
        return "cannot reach TEST_DATABASE_URL: " + err;
    }
    PGresult* r = PQexec(c, statement.c_str());
    // PGRES_COMMAND_OK is the result of a statement that returns no rows, so this helper suits
    // commands such as CREATE and DROP but not queries.
    std::string err = PQresultStatus(r) == PGRES_COMMAND_OK ? "" : PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
    return err;
}

// Drops the databases a test made once the test has ended: gtest reports the
// end after the test's fixture, and with it every server it owned, is gone.
// FORCE ends what connections are left.
class DropTestDatabases : public ::testing::EmptyTestEventListener {
public:
    // The static local runs its initializer once, so the listener is appended to gtest's list a
    // single time however often this is called.
    static DropTestDatabases& installed() {
        static DropTestDatabases* self = [] {
            auto* l = new DropTestDatabases;
            ::testing::UnitTest::GetInstance()->listeners().Append(l); // gtest owns it
            return l;
        }();
        return *self;
    }
    void add(std::string name) {
        std::lock_guard lock(mutex_);
        names_.push_back(std::move(name));
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::vector<std::string> names;
        {
            std::lock_guard lock(mutex_);
            // Swapping takes the names out under the lock, so each is dropped once and the slow
            // DROP statements run without holding it.
            names.swap(names_);
        }
        const char* base = std::getenv("TEST_DATABASE_URL");
        if (!base) return;
        for (const auto& name : names) {
            std::string err = admin_exec(base, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
            if (!err.empty()) ADD_FAILURE() << "DROP DATABASE " << name << " failed: " << err;
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
};

// Installed before any test runs, so a database is never made without it.
[[maybe_unused]] const bool drop_listener_installed = (DropTestDatabases::installed(), true);

} // namespace

// Nothing is returned when TEST_DATABASE_URL is unset or empty, which lets the caller do without
// PostgreSQL. Otherwise each call creates a new database, and a failure to do so throws.
std::optional<std::string> fresh_postgres_url() {
    const char* base = std::getenv("TEST_DATABASE_URL");
    if (!base || !*base) return std::nullopt;
    std::string name = "velmora_e2e_" + random_suffix();
    // The name is ours (hex digits and "_"), so it can go into the text.
    if (std::string err = admin_exec(base, "CREATE DATABASE " + name); !err.empty())
        throw std::runtime_error("CREATE DATABASE failed: " + err);
    // Recorded after the creation succeeded, so the cleanup does not try names that were never
    // created.
    DropTestDatabases::installed().add(name);
    std::string url = base;
    // Replace the database name: the path after the authority.
    auto scheme_end = url.find("://");
    // The search starts 3 characters after the scheme's end to skip the slashes of "://". For an
    // authority localhost:5432 followed by /postgres?a=b, the slash before postgres is found, and
    // the result keeps ?a=b after the new name.
    auto slash = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    auto query = url.find('?');
    std::string tail = query == std::string::npos ? "" : url.substr(query);
    if (slash == std::string::npos) url = url.substr(0, query) + "/" + name + tail;
    else url = url.substr(0, slash) + "/" + name + tail;
    return url;
}

// The result makes a second server share the directory of other, and with it the default SQLite
// file. The other server still owns the directory and must outlive its use.
TestServer::Env TestServer::same_dir_env(const TestServer& other) {
    Env env;
    env["VELMORA_TEST_DIR"] = other.dir_.string();
    return env;
}

TestServer::TestServer(Env extra, bool wait, Overrides overrides) : overrides_(overrides) {
    auto it = extra.find("VELMORA_TEST_DIR");
    // A shared directory is not ours to delete, so own_dir_ is cleared. The entry is erased
    // because it is meant for this constructor, not for the server's environment.
    if (it != extra.end() && it->second) {
        dir_ = *it->second;
        own_dir_ = false;
        extra.erase(it);
    } else {
        dir_ = std::filesystem::temp_directory_path() / ("velmora-e2e-" + random_suffix());
        std::filesystem::create_directories(dir_);
    }
    start(std::move(extra));
    if (wait && !wait_listening()) {
        throw std::runtime_error("server did not start:\nstdout:\n" + stdout_text() + "\nstderr:\n" + stderr_text());
    }
}

TestServer::~TestServer() {
    // Once exit_status_ is set the child has been reaped and its pid may belong to another
    // process, so it must not be signalled. Otherwise the waitpid after the kill makes sure the
    // server is gone before its directory is removed.
    if (pid_ > 0 && !exit_status_) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
    }
    if (own_dir_) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

// Assembles the environment and arguments, then forks. port_ stays 0 until wait_listening() has
// read the port from the log.
void TestServer::start(Env extra) {
    port_ = 0;
    Env env;
    env["BIND_ADDR"] = "127.0.0.1:0";
    env["DATABASE_URL"] = sqlite_url(dir_);
    env["SCENES_DIR"] = (dir_ / "scenes").string();
    env["CONTENT_DIR"] = std::string(VELMORA_SOURCE_DIR) + "/content";
    env["NO_COLOR"] = "1";
    env["VELMORA_LOG"] = "info";
    // Values from the test override the defaults above. An entry without a value removes the
    // variable: the inherited copy is filtered out if it is listed in owned, and none is added
    // below.
    for (auto& [k, v] : extra) env[k] = v;

    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        std::string key = kv.substr(0, eq);
        // The test decides these; nothing leaks in from the developer's shell.
        static const char* owned[] = {"BIND_ADDR",
                                      "DATABASE_URL",
                                      "SCENES_DIR",
                                      "CONTENT_DIR",
                                      "RUN_SEED",
                                      "WEB_DIR",
                                      "SITE_DIR",
                                      "WEB_ORIGIN",
                                      "PUBLIC_BASE_URL",
                                      "BOOTSTRAP_ADMIN_USERNAME",
                                      "BOOTSTRAP_ADMIN_PASSWORD",
                                      "PROGRESS_HMAC_SECRET",
                                      "AI_PROVIDER",
                                      "AI_BASE_URL",
                                      "AI_MODEL",
                                      "AI_API_KEY",
                                      "NO_COLOR",
                                      "VELMORA_LOG",
                                      "TRUST_PROXY_HEADERS"};
        // A variable that tests set belongs in the list above; otherwise the shell's copy would
        // also be passed, ahead of the test's.
        bool skip = false;
        for (auto* o : owned)
            if (key == o) skip = true;
        if (!skip) envs.push_back(kv);
    }
    for (auto& [k, v] : env)
        if (v) envs.push_back(k + "=" + *v);
    // These pointers refer into the strings of envs, which must not change until execve has used
    // them. The list has to end with a null pointer.
    std::vector<char*> envp;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);

    // Every start logs to files of its own, also when servers share a dir.
    log_tag_ = random_suffix();
    std::string out = (dir_ / ("stdout-" + log_tag_ + ".log")).string();
    std::string err = (dir_ / ("stderr-" + log_tag_ + ".log")).string();
    std::string bin = VELMORA_BINARY;
    std::vector<std::string> args{bin};
    // Any override switches to the binary that accepts these flags; with none set, the normal
    // binary runs without arguments. A write_timeout of 500 ms adds "--write-timeout-ms" and
    // "500".
    auto override_arg = [&](const char* flag, std::optional<long long> n) {
        if (!n) return;
        bin = VELMORA_SHORT_DEADLINES_BINARY;
        args.emplace_back(flag);
        args.push_back(std::to_string(*n));
    };
    auto ms = [](const std::optional<std::chrono::milliseconds>& d) -> std::optional<long long> {
        if (d) return d->count();
        return std::nullopt;
    };
    override_arg("--write-timeout-ms", ms(overrides_.write_timeout));
    override_arg("--body-deadline-ms", ms(overrides_.body_deadline));
    if (overrides_.max_sessions) override_arg("--max-sessions", static_cast<long long>(*overrides_.max_sessions));
    if (overrides_.max_rate_keys) override_arg("--max-rate-keys", static_cast<long long>(*overrides_.max_rate_keys));
    override_arg("--database-grace-ms", ms(overrides_.database_grace));
    override_arg("--stop-budget-ms", ms(overrides_.stop_budget));
    override_arg("--sqlite-sync-delay-ms", ms(overrides_.sqlite_sync_delay));
    if (overrides_.thread_allowance)
        override_arg("--thread-allowance", static_cast<long long>(*overrides_.thread_allowance));
    // Set after all overrides, since any of them may have changed bin.
    args[0] = bin;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Copied before the fork, like the other strings, so that the child needs no allocation before
    // execve.
    std::string cwd = dir_.string();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A test binary that dies must not leave its servers running.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // Relative paths the server uses then fall inside the test's directory. _exit ends the
        // child without running the exit handlers or flushing the streams it inherited from the
        // test.
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execve(bin.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    pid_ = pid;
}

std::size_t TestServer::thread_count() const {
    std::size_t n = 0;
    std::error_code ec;
    // Linux lists one entry per thread in this directory. An error, such as a process that has
    // gone, ends the loop instead of throwing.
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

// Also collects the exit status, since a child can be reaped just once. An exit code is stored as
// it is and a signal as a negative number: exit 1 gives 1, SIGKILL gives -9.
bool TestServer::running() {
    if (exit_status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        return false;
    }
    return true;
}

bool TestServer::wait_listening(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // "... velmora::startup: listening addr=127.0.0.1:40123"
        const std::string out = stdout_text();
        if (auto at = out.find(" listening addr="); at != std::string::npos) {
            auto end = out.find('\n', at);
            // The line may be half written when it is read. Without its newline, port 40123 could
            // be taken for 401.
            if (end != std::string::npos) {
                const std::string addr = out.substr(at + 16, end - at - 16);
                port_ = static_cast<std::uint16_t>(std::stoul(addr.substr(addr.rfind(':') + 1)));
                return true;
            }
        }
        // A server that has ended will not log the line any more, so there is no point in waiting
        // for the deadline.
        if (!running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Returns the status in the form running() stores it. A server still alive at the deadline is
// killed and reported as -SIGKILL, so a failed shutdown shows up as a wrong status and not as a
// hanging test.
int TestServer::wait_exit(std::chrono::seconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running()) return *exit_status_;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    exit_status_ = -SIGKILL;
    return *exit_status_;
}

int TestServer::interrupt_and_wait(std::chrono::seconds timeout) {
    // running() reaps a server that has already ended, in which case no signal is sent and
    // wait_exit() returns the stored status.
    if (running()) ::kill(pid_, SIGINT);
    return wait_exit(timeout);
}

void TestServer::signal(int sig) {
    if (running()) ::kill(pid_, sig);
}

int TestServer::terminate_and_wait(std::chrono::seconds timeout) {
    if (running()) ::kill(pid_, SIGTERM);
    return wait_exit(timeout);
}

// Searches the whole of stdout on each pass, so a message logged before the call counts too. It
// does not notice that the server has ended, and then waits out the time-out.
bool TestServer::wait_for_log(std::string_view needle, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stdout_text().find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string TestServer::stdout_text() const { return read_file(dir_ / ("stdout-" + log_tag_ + ".log")); }
std::string TestServer::stderr_text() const { return read_file(dir_ / ("stderr-" + log_tag_ + ".log")); }

// Opens a new connection for the request and closes it on return, so no connection state carries
// over between calls.
HttpResponse TestServer::request(const HttpRequest& req) {
    HttpConnection c("127.0.0.1", port_);
    return c.send(req);
}

HttpResponse TestServer::get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
    return request(HttpRequest{"GET", target, std::move(headers), {}});
}

HttpResponse TestServer::post_json(const std::string& target, const std::string& json,
                                   std::vector<std::pair<std::string, std::string>> headers) {
    // Added to the caller's headers without a check, so a caller that passes a Content-Type of its
    // own sends two.
    headers.emplace_back("Content-Type", "application/json");
    return request(HttpRequest{"POST", target, std::move(headers), json});
}

} // namespace e2e
