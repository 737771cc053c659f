/*
 * Sends state messages to the service manager as single datagrams over a Unix socket.
 * ReadinessNotifier keeps the socket name and passes each message to send_service_notification,
 * which checks the name, builds the address and opens a socket for that one send. Failures end as
 * a logged warning and never reach the notifier's caller.
 */
#include "startup/readiness.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "log/log.hpp"

namespace velmora::startup {

namespace {
constexpr const char* kTarget = "velmora::startup";

// Reads errno, so it must be called before another system call can overwrite it.
std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
} // namespace

std::expected<void, std::string> send_service_notification(std::string_view socket_name, std::string_view message) {
    // The zeroed address supplies the NUL that ends a path, since only the name's own bytes are
    // copied in.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const bool abstract = !socket_name.empty() && socket_name.front() == '@';
    if (socket_name.empty() || (!abstract && socket_name.front() != '/'))
        return std::unexpected(std::string("neither a socket path nor an abstract socket name"));
    // A path is passed with its terminating NUL; an abstract name is the
    // bytes after the leading NUL that stands for '@', exactly as many as
    // given (a NUL added at its end would name another socket).
    const std::size_t room = abstract ? sizeof(addr.sun_path) : sizeof(addr.sun_path) - 1;
    if (socket_name.size() > room || socket_name.find('\0') != std::string_view::npos)
        return std::unexpected(std::string("socket name too long or holding a NUL"));
    std::memcpy(addr.sun_path, socket_name.data(), socket_name.size());
    if (abstract) addr.sun_path[0] = '\0';
    // Where sun_path starts at offset 2, "/run/n" gives 2 + 6 + 1 = 9, and "@n" gives 2 + 2 = 4.
    const auto length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size() + (abstract ? 0 : 1));

    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(system_error("socket"));
    ssize_t sent = -1;
    do {
        // An interrupted send is repeated; a full queue fails at once because of MSG_DONTWAIT.
        sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                        reinterpret_cast<const sockaddr*>(&addr), length);
    } while (sent < 0 && errno == EINTR);
    std::expected<void, std::string> result;
    // The error text is made before close, which could change errno.
    if (sent < 0) result = std::unexpected(system_error("sendto"));
    ::close(fd);
    return result;
}

ReadinessNotifier::ReadinessNotifier(std::optional<std::string> socket_name) {
    if (socket_name && !socket_name->empty()) socket_name_ = std::move(socket_name);
}

void ReadinessNotifier::ready() { notify("READY=1"); }

void ReadinessNotifier::stopping() {
    // exchange returns the previous value, so one of several simultaneous callers sends. The flag
    // is set before sending, so a failed send is not repeated.
    if (stopping_sent_.exchange(true)) return;
    notify("STOPPING=1");
}

void ReadinessNotifier::notify(std::string_view message) {
    if (!socket_name_) return;
    if (auto sent = send_service_notification(*socket_name_, message); !sent) {
        log::warn(kTarget, "cannot notify the service manager",
                  {{"message", message}, {"socket", *socket_name_}, {"error", sent.error()}});
    }
}

} // namespace velmora::startup
