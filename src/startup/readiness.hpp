#pragma once
// Telling the service manager how far the server is (systemd's Type=notify):
// "READY=1" once the listener is bound, so `systemctl start` returns only
// when requests can be answered, and "STOPPING=1" when the shutdown begins.
// The protocol is one datagram to the AF_UNIX socket that NOTIFY_SOCKET
// names; without NOTIFY_SOCKET nothing is sent.

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::startup {

// Sends `message` as one datagram to the notification socket `socket_name`:
// a file system path (starting with '/'), or an abstract socket name when it
// starts with '@'. Never blocks: a socket whose queue is full is an error.
// Error: what was wrong with the name, or the system's complaint.
[[nodiscard]] std::expected<void, std::string> send_service_notification(std::string_view socket_name,
                                                                         std::string_view message);

// The server's notifications to the service manager. A failed send is
// logged as a warning and the server goes on: the service manager then
// decides for itself (it gives up on a start that never says ready).
class ReadinessNotifier {
public:
    // NOTIFY_SOCKET as set; nothing or an empty value sends nothing.
    explicit ReadinessNotifier(std::optional<std::string> socket_name);

    // "READY=1": the listener is bound and accepts connections.
    void ready();
    // "STOPPING=1", once, however often the shutdown is begun; safe from any
    // thread.
    void stopping();

private:
    void notify(std::string_view message);

    std::optional<std::string> socket_name_;
    std::atomic<bool> stopping_sent_{false};
};

} // namespace velmora::startup
