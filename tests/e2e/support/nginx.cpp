/*
 * Runs nginx as a child process in front of a test server, and separately lets nginx check the
 * shipped configuration without serving anything. NginxProxy writes a configuration around pieces
 * cut out of deploy/nginx.conf, forks nginx on a port that was free a moment ago, and polls for
 * the pid file; a failed try is repeated on a new port. The object's directory holds the
 * configuration, pid file and logs, so nginx has to be stopped before the directory is removed.
 * The configuration check takes the whole shipped file instead, swaps its paths and reports the
 * exit status of one command.
 */
#include "support/nginx.hpp"

#include "support/server.hpp"
#include "support/test_certs.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace {

// The nginx binary: on PATH, else where Debian puts it (/usr/sbin is not
// on every user's PATH).
std::filesystem::path find_nginx() {
    // The order is the search order: directories from PATH come first, so an nginx found there
    // wins over one in the fixed directories.
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream ss(path);
        // An empty PATH entry traditionally means the current directory; it is skipped, so the
        // result does not depend on where the tests run.
        for (std::string d; std::getline(ss, d, ':');)
            if (!d.empty()) dirs.push_back(d);
    }
    for (const char* d : {"/usr/sbin", "/usr/local/sbin", "/sbin"}) dirs.emplace_back(d);
    for (const auto& d : dirs) {
        std::filesystem::path candidate = std::filesystem::path(d) / "nginx";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    throw std::runtime_error("nginx is not installed (scripts/install-deps.sh installs it)");
}

// A loopback port free at this moment. nginx cannot bind port 0 and say
// which port it got, so another process may take this one before nginx
// binds it; the caller then tries again.
std::uint16_t free_port() {
    // Binding to port 0 makes the kernel choose a free port, and getsockname reads back which one.
    // Closing the socket releases the port again, so that nginx can bind it.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The upstream block of the shipped deploy/nginx.conf, pointed at the test
// server's port instead of 8080.
std::string shipped_upstream(std::uint16_t upstream_port) {
    const std::string conf = read_file(std::filesystem::path(VELMORA_SOURCE_DIR) / "deploy" / "nginx.conf");
    const auto begin = conf.find("upstream velmora {");
    // The block ends at the first closing brace that stands at the start of a line. If begin is
    // npos this search finds nothing either, so both results can be checked together below.
    const auto end = conf.find("\n}", begin);
    if (begin == std::string::npos || end == std::string::npos)
        throw std::runtime_error("deploy/nginx.conf has no upstream velmora block");
    // The 2 takes in the newline and the brace: with begin 100 and end 180 the length is 82, and
    // the last character taken is the brace at 181.
    std::string block = conf.substr(begin, end + 2 - begin);
    const std::string shipped_address = "server 127.0.0.1:8080;";
    const auto at = block.find(shipped_address);
    if (at == std::string::npos)
        throw std::runtime_error("the upstream block of deploy/nginx.conf does not name 127.0.0.1:8080");
    block.replace(at, shipped_address.size(), "server 127.0.0.1:" + std::to_string(upstream_port) + ";");
    return block;
}

// The log_format velmora statement of the shipped deploy/nginx.conf, so that
// the test's access log has the fields the example logs.
std::string shipped_log_format() {
    const std::string conf = read_file(std::filesystem::path(VELMORA_SOURCE_DIR) / "deploy" / "nginx.conf");
    // The leading newline ties the match to the start of a line, so a commented or indented
    // mention does not count; begin + 1 below drops that newline again.
    const auto begin = conf.find("\nlog_format velmora ");
    // The statement is taken up to the first semicolon, so the format itself must not contain one.
    const auto end = conf.find(';', begin);
    if (begin == std::string::npos || end == std::string::npos)
        throw std::runtime_error("deploy/nginx.conf has no log_format velmora");
    return conf.substr(begin + 1, end + 1 - (begin + 1));
}

// Serves both nginx directives and shell arguments. Nothing inside the path is escaped, so it must
// not contain a double quote.
std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

} // namespace

// The directory must already exist, since files are written straight into it. A status of -1 means
// either that a shipped path was not found, in which case nginx never ran, or that the command did
// not exit normally.
ConfigTest test_shipped_config(const std::filesystem::path& dir) {
    std::string conf = read_file(std::filesystem::path(VELMORA_SOURCE_DIR) / "deploy" / "nginx.conf");
    const auto authority = fake::make_authority("velmora test authority");
    const auto server = fake::make_server_cert(authority, "DNS:hub.example.org");
    server.write_pem(dir / "fullchain.pem");
    server.write_key_pem(dir / "key.pem");
    const std::pair<std::string, std::string> placeholders[] = {
        {"/etc/letsencrypt/live/hub.example.org/fullchain.pem", (dir / "fullchain.pem").string()},
        {"/etc/letsencrypt/live/hub.example.org/privkey.pem", (dir / "key.pem").string()},
        {"/var/log/nginx/", dir.string() + "/"},
        {"include velmora-locations.conf;",
         "include " + quoted(std::filesystem::path(VELMORA_SOURCE_DIR) / "deploy" / "velmora-locations.conf") + ";"},
    };
    // Replaces the first occurrence of each shipped text. A text that is missing ends the check
    // with its name, so a changed deploy/nginx.conf cannot leave a path unreplaced without notice.
    for (const auto& [shipped, here] : placeholders) {
        const auto at = conf.find(shipped);
        if (at == std::string::npos) return {-1, "deploy/nginx.conf has no " + shipped};
        conf.replace(at, shipped.size(), here);
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before nginx reads it.
    std::ofstream(dir / "velmora.conf") << conf;
    std::ofstream(dir / "main.conf") << "pid " << quoted(dir / "nginx.pid") << ";\n"
                                     << "events {}\n"
                                     << "http {\n"
                                     << "    access_log " << quoted(dir / "access.log") << ";\n"
                                     << "    include " << quoted(dir / "velmora.conf") << ";\n"
                                     << "}\n";
    // The command goes through a shell, which provides the redirection of both output streams into
    // test.out. With -q nginx leaves out messages that are not errors.
    const std::string command = find_nginx().string() + " -t -q -p " +
                                quoted(std::filesystem::path(dir.string() + "/")) + " -c " + quoted(dir / "main.conf") +
                                " -e " + quoted(dir / "error.log") + " > " + quoted(dir / "test.out") + " 2>&1";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir / "test.out")};
}

NginxProxy::NginxProxy(std::uint16_t upstream_port) {
    // The counter keeps directories of one process apart even if the random number repeats.
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-nginx-" + std::to_string(rd()) + "_" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    for (int attempt = 0; attempt < 5; ++attempt)
        if (start(upstream_port)) return;
    // The logs have to be read before the directory goes. The destructor does not run for an
    // object whose constructor throws, so the directory is removed here.
    const std::string log = error_log();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    throw std::runtime_error("nginx did not start:\n" + log);
}

// nginx is stopped first because it still writes into the directory. The error_code overload keeps
// a failed removal from throwing out of the destructor.
NginxProxy::~NginxProxy() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string NginxProxy::access_log() const { return read_file(dir_ / "access.log"); }

// Joins nginx's own log with what it printed to stdout and stderr. Both files are appended to, so
// after several tries the text covers all of them.
std::string NginxProxy::error_log() const { return read_file(dir_ / "error.log") + read_file(dir_ / "nginx.out"); }

bool NginxProxy::start(std::uint16_t upstream_port) {
    const std::filesystem::path nginx = find_nginx();
    port_ = free_port();
    const auto pid_file = dir_ / "nginx.pid";
    // A pid file left by an earlier try would make the wait below report success at once.
    std::filesystem::remove(pid_file);

    std::ostringstream conf;
    // With the daemon off, the forked process stays nginx's master, so waitpid and kill on pid_
    // reach the right process.
    conf << "daemon off;\n"
         << "worker_processes 1;\n"
         << "pid " << quoted(pid_file) << ";\n"
         << "error_log " << quoted(dir_ / "error.log") << " info;\n";
    // Started as root (as in CI), the workers would switch to nobody, who
    // may not enter the temporary directory: they stay root instead.
    if (::geteuid() == 0) conf << "user root;\n";
    // The log_format has to come before the access_log line that names it, or nginx rejects the
    // configuration. The temporary paths are set because the defaults compiled into nginx may not
    // be writable for the user running the tests.
    conf << "events { worker_connections 512; }\n"
         << "http {\n"
         << "    " << shipped_log_format() << "\n"
         << "    access_log " << quoted(dir_ / "access.log") << " velmora;\n"
         << "    client_body_temp_path " << quoted(dir_ / "client_body") << ";\n"
         << "    proxy_temp_path " << quoted(dir_ / "proxy") << ";\n"
         << "    fastcgi_temp_path " << quoted(dir_ / "fastcgi") << ";\n"
         << "    uwsgi_temp_path " << quoted(dir_ / "uwsgi") << ";\n"
         << "    scgi_temp_path " << quoted(dir_ / "scgi") << ";\n"
         << "    " << shipped_upstream(upstream_port) << "\n"
         << "    server {\n"
         << "        listen 127.0.0.1:" << port_ << ";\n"
         << "        include "
         << quoted(std::filesystem::path(VELMORA_SOURCE_DIR) / "deploy" / "velmora-locations.conf") << ";\n"
         << "    }\n"
         << "}\n";
    const auto conf_file = dir_ / "nginx.conf";
    std::ofstream(conf_file) << conf.str();

    // These strings are built before the fork because the child of a process with several threads
    // must not allocate memory: another thread may have held the allocator's lock.
    const std::string bin = nginx.string(), prefix = dir_.string() + "/", conf_path = conf_file.string(),
                      err = (dir_ / "error.log").string(), out = (dir_ / "nginx.out").string();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // nginx's own fast shutdown, so its workers end with it.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(o, 1);
        ::dup2(o, 2);
        // -e: the error log before the configuration is read (else the
        // compiled-in path under /var/log).
        const char* argv[] = {bin.c_str(), "-p", prefix.c_str(), "-c", conf_path.c_str(), "-e", err.c_str(), nullptr};
        ::execv(bin.c_str(), const_cast<char* const*>(argv));
        ::_exit(127);
    }
    pid_ = pid;

    // nginx writes its pid file once its listening socket is bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG returns 0 while nginx runs. Once it has been reaped its pid may be reused, so
        // pid_ is reset and stop() will signal nobody.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        // A missing file also reads as empty, so this covers both the time before the file exists
        // and the moment before its content is written.
        if (!read_file(pid_file).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    return false;
}

// Asks with SIGTERM, waits up to 10 seconds and then uses SIGKILL. Every path reaps the child and
// resets pid_, so a second call does nothing.
void NginxProxy::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

} // namespace e2e
