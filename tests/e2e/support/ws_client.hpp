#pragma once
// A WebSocket client for the end-to-end tests, on Beast. Each client runs
// its own I/O thread: it reads all the time (unless told to pause, to play a
// client that stops reading) and keeps what arrives; the test waits on that
// with time-outs, so a server that stays silent fails the test instead of
// hanging it. Writes are queued and leave in order.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/server.hpp"

namespace e2e {

class WsClient {
public:
    struct Options {
        std::vector<std::pair<std::string, std::string>> headers; // extra handshake headers
        int receive_buffer = 0;                                     // SO_RCVBUF before connecting, 0: default
        std::string source_ip;                                      // bind to this loopback address first
    };

    // Connects to 127.0.0.1:port and asks to upgrade `target`. Nothing when
    // the server answers without switching; `refusal` then holds its answer.
    static std::unique_ptr<WsClient> open(std::uint16_t port, const std::string& target, const Options& options,
                                          HttpResponse* refusal = nullptr);
    static std::unique_ptr<WsClient> open(std::uint16_t port, const std::string& target,
                                          HttpResponse* refusal = nullptr) {
        return open(port, target, Options{}, refusal);
    }
    ~WsClient();
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    void send_text(std::string text);
    void send_binary(std::string bytes);
    void ping(std::string payload);
    // A close frame with this code; the server's answer ends the stream.
    void close(std::uint16_t code = 1000);
    // Ends the TCP stream without a close frame.
    void end_stream();

    // The next text message, oldest first.
    std::optional<std::string> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Reads messages until one satisfies `done` (true) or the time-out (false).
    bool next_until(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Text messages received and not yet taken by next().
    std::size_t pending();
    // Whether the connection ended (close frame, end of stream or error)
    // within the time-out; messages that arrive meanwhile are kept.
    bool wait_ended(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool ended();
    // Close code the server sent, 0 when none.
    std::uint16_t close_code();
    std::vector<std::string> pongs();

    // Stop and resume taking bytes from the socket: a paused client lets the
    // server's writes back up.
    void pause_reading();
    void resume_reading();

    struct Impl;

private:
    explicit WsClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// One WebSocket frame as a client sends it (masked).
std::string masked_frame(std::uint8_t opcode, const std::string& payload, bool fin = true);
// The upgrade request for the path, as raw bytes.
std::string upgrade_request(const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& headers = {});

} // namespace e2e
