#pragma once
// The outgoing HTTP/1.1 client: POST requests with a body to http or https
// URLs, for calls to outside services.
//
// - One deadline covers the whole request: name look-up, connect, TLS
//   handshake, writing the request and reading the answer.
// - TLS 1.2 or 1.3 only; the peer's certificate chain is checked against the
//   system's certificate authorities (OpenSSL's default paths, so
//   SSL_CERT_FILE and SSL_CERT_DIR are honoured) and the host name (or IP
//   address) of the URL is checked against the certificate; the name is sent
//   as SNI.
// - Connections are kept per scheme, host and port and used again only after
//   an answer that was read completely and allows it.
// - No retry, no redirect followed, no proxy taken from the environment.
// - Header values are never part of an error text, so a secret carried in a
//   header cannot reach a log through a failure.
//
// The I/O runs on one thread that the client owns, and the name look-ups
// (getaddrinfo, which blocks) one after another on a second; both start
// with the client, through the starter its options give, so that a call
// never needs a thread that the system may refuse by then. post() blocks
// the calling thread until the answer or the failure.
//
// A stop of the process ends the calls by a time it names (end_calls_at):
// a call under way then is broken off as when its deadline passes, and one
// begun later fails at once, so that no call holds the stop for longer
// than the stop allows.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client_message.hpp"
#include "http/client_response.hpp"
#include "http/headers.hpp"
#include "util/thread_starter.hpp"

namespace velmora::http {

// The most the end of a client waits for a name look-up still under way
// (one that the system's resolver has not given up yet cannot be broken
// off); past it, the look-up is left to end on its own.
inline constexpr std::chrono::seconds kClientEndWait{1};

struct ClientOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    ResponseLimits limits;
    // Certificate authorities to trust instead of the system's (a PEM file);
    // nothing: the system's.
    std::optional<std::filesystem::path> ca_file;
    // Idle connections kept per scheme, host and port, and for how long.
    std::size_t max_idle_per_origin = 8;
    std::chrono::seconds idle_timeout{50};
    // Starts the client's two threads; empty: std::thread's own.
    util::ThreadStarter::Start start_thread;
};

struct ClientError {
    enum class Kind {
        InvalidRequest, // the URL or a header cannot be sent as given; nothing was sent
        Resolve,
        Connect,
        Tls,
        Timeout,
        Io,             // writing or reading failed
        Protocol,       // the answer is no valid HTTP/1.1 answer or exceeds a limit
        Stopped,        // broken off, or never sent, because the process is stopping
    };
    Kind kind;
    std::string message;
};

class HttpClient {
public:
    // A client with its threads running; when the system refuses one, its
    // reason ("cannot start the HTTP client's I/O thread: ..."), and no
    // thread is left behind.
    [[nodiscard]] static std::expected<std::unique_ptr<HttpClient>, std::string> open(ClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // One POST of `body` to `url` with these header fields (Host and
    // Content-Length are the client's own). Refused before anything is sent
    // when the URL does not parse or a field name or value could not be
    // written unchanged.
    [[nodiscard]] std::expected<ClientResponse, ClientError> post(std::string_view url, const Headers& fields,
                                                                  std::string body);

    // The process is stopping: from `at` on, the calls still under way are
    // broken off and later ones fail before anything is sent, both as
    // Stopped. Until then calls go on as before. Returns at once; safe from
    // any thread; a later call may only bring the end forward.
    void end_calls_at(std::chrono::steady_clock::time_point at);

    struct Impl;

private:
    explicit HttpClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace velmora::http
