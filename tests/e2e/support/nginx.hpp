#pragma once
// nginx in front of a test server, set up as deploy/nginx.conf sets it up in
// front of the real one: the same upstream and log format, and the shipped
// deploy/velmora-locations.conf included as it is. What differs is what a
// test on loopback needs: plain HTTP on a loopback port instead of TLS, the
// upstream on the test server's port, and every file nginx writes (pid, logs,
// spooled bodies) in a temporary directory. nginx runs in the foreground, as
// a child of the test, and is stopped with it.

#include <cstdint>
#include <filesystem>
#include <string>

namespace e2e {

// `nginx -t` on the shipped deploy/nginx.conf as a whole (TLS and redirect
// blocks too), inside an http block as on Debian, with its certificate, log
// and include paths pointed into `dir` and a certificate made for it: nginx's
// exit status and what it said.
struct ConfigTest {
    int status = -1;
    std::string output;
};
ConfigTest test_shipped_config(const std::filesystem::path& dir);

class NginxProxy {
public:
    // Starts nginx in front of 127.0.0.1:upstream_port and waits until it
    // takes connections. Throws when nginx is not installed or does not start
    // (scripts/install-deps.sh installs it, so a missing nginx is a failure).
    explicit NginxProxy(std::uint16_t upstream_port);
    ~NginxProxy();
    NginxProxy(const NginxProxy&) = delete;
    NginxProxy& operator=(const NginxProxy&) = delete;

    std::uint16_t port() const { return port_; }
    std::string error_log() const;
    // The access log, written in the shipped log_format velmora.
    std::string access_log() const;

private:
    // One try on one port: false when nginx ended before it took a
    // connection (the port may have been taken meanwhile).
    bool start(std::uint16_t upstream_port);
    void stop();

    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

} // namespace e2e
