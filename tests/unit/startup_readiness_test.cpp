/*
 * Runs send_service_notification and ReadinessNotifier against real Unix datagram sockets that the
 * tests bind themselves, so the checks are on what arrives. A test binds a NotifySocket, hands its
 * name() to the code under test and then reads the queued datagrams with receive(). The fixture
 * supplies an emptied directory for sockets at a path, and a name with the process id for abstract
 * ones. A failed send shows in the return value or, for the notifier, in the log lines that a
 * LogCapture collects.
 */
#include "startup/readiness.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "log/log.hpp"

namespace velmora::startup {
namespace {

namespace fs = std::filesystem;

// A notification socket of the test's own, as the service manager binds
// one: a datagram socket at a path, or under an abstract name.
class NotifySocket {
public:
    static NotifySocket at_path(const fs::path& path) {
        NotifySocket s;
        s.name_ = path.string();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, s.name_.data(), s.name_.size());
        s.bind(addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.name_.size() + 1));
        return s;
    }
    static NotifySocket abstract(const std::string& name) {
        NotifySocket s;
        s.name_ = "@" + name;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        // An abstract name starts with the NUL left at sun_path[0] and has no terminator: every
        // byte within the length belongs to it. So "ab" counts 1 + 2 bytes, and one more would
        // bind a different name.
        s.bind(addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
        return s;
    }
    // Leaves -1 behind so that the moved-from object closes nothing; the vector in the first test
    // moves its sockets when it grows.
    NotifySocket(NotifySocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), name_(std::move(o.name_)) {}
    ~NotifySocket() {
        if (fd_ >= 0) ::close(fd_);
    }

    // NOTIFY_SOCKET's value for this socket.
    const std::string& name() const { return name_; }

    // The next datagram, or nothing when none comes within `wait_ms`.
    std::optional<std::string> receive(int wait_ms = 2000) const {
        pollfd p{fd_, POLLIN, 0};
        // Only 1 means that a datagram is waiting; 0 is the timeout and -1 an error, and both give
        // nothing.
        if (::poll(&p, 1, wait_ms) != 1) return std::nullopt;
        char buf[512];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

private:
    NotifySocket() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    void bind(const sockaddr_un& addr, socklen_t length) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length), 0) << std::strerror(errno);
    }

    int fd_ = -1;
    std::string name_;
};

class Readiness : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velmora-readiness-" + std::to_string(::getpid()));
        // bind() fails on a path that already exists, so a socket file left under the same process
        // id has to go first.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string abstract_name() const { return "velmora-readiness-" + std::to_string(::getpid()); }

    fs::path dir_;
};

TEST_F(Readiness, SendsOneDatagramToAPathAndToAnAbstractName) {
    std::vector<NotifySocket> sockets;
    sockets.push_back(NotifySocket::at_path(dir_ / "notify"));
    sockets.push_back(NotifySocket::abstract(abstract_name()));
    for (const auto& socket : sockets) {
        ASSERT_TRUE(send_service_notification(socket.name(), "READY=1")) << socket.name();
        EXPECT_EQ(socket.receive(), "READY=1") << socket.name();
    }
}

TEST_F(Readiness, RefusesNamesThatNameNoSocket) {
    struct Case {
        std::string name;
        const char* why;
    };
    // With the 108-byte sun_path of Linux, "/" and 107 x fill it and leave no byte for the NUL;
    // "@" and 108 x need 109 bytes, as the "@" stands for the leading NUL.
    const Case cases[] = {
        {"", "empty"},
        {"notify", "relative path"},
        {"vsock:2:1234", "another address family"},
        {(dir_ / "nobody-listens").string(), "no socket there"},
        {"@velmora-readiness-nobody-" + std::to_string(::getpid()), "no socket under that name"},
        {"/" + std::string(sizeof(sockaddr_un::sun_path) - 1, 'x'), "path without room for its NUL"},
        {"@" + std::string(sizeof(sockaddr_un::sun_path), 'x'), "abstract name too long"},
    };
    for (const auto& c : cases) EXPECT_FALSE(send_service_notification(c.name, "READY=1")) << c.why;
}

// The shutdown notification is sent from an I/O thread: a service manager
// that reads nothing must not stall it.
TEST_F(Readiness, AFullQueueIsAnErrorNotAWait) {
    auto socket = NotifySocket::at_path(dir_ / "notify");
    bool refused = false;
    // Nobody reads the socket, so its queue fills up and a send that does not block then fails.
    // The bound ends the loop if no send is ever refused.
    for (int i = 0; i < 100000 && !refused; ++i) refused = !send_service_notification(socket.name(), "STOPPING=1");
    EXPECT_TRUE(refused);
}

// Captures the lines logged while it lives.
class LogCapture {
public:
    LogCapture() {
        log::install(log::Filter(), false, [this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        });
    }
    // Replaces the sink that holds `this` before the lines and their mutex are gone.
    ~LogCapture() { log::install(log::Filter(), false); }
    std::string text() const {
        std::lock_guard lock(mu_);
        std::string all;
        for (const auto& l : lines_) all += l;
        return all;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

TEST_F(Readiness, NotifierSaysReadyThenStoppingOnce) {
    auto socket = NotifySocket::abstract(abstract_name());
    ReadinessNotifier notifier(socket.name());
    notifier.ready();
    notifier.stopping();
    notifier.stopping();
    EXPECT_EQ(socket.receive(), "READY=1");
    EXPECT_EQ(socket.receive(), "STOPPING=1");
    // A Unix datagram is in the receiver's queue once its send has returned, so a short wait is
    // enough to show that the second stopping() sent nothing.
    EXPECT_EQ(socket.receive(100), std::nullopt);
}

TEST_F(Readiness, NotifierLogsAFailedSendAndGoesOn) {
    LogCapture log;
    ReadinessNotifier notifier((dir_ / "nobody-listens").string());
    notifier.ready();
    const std::string text = log.text();
    EXPECT_NE(text.find(" WARN "), std::string::npos) << text;
    EXPECT_NE(text.find("cannot notify the service manager message=READY=1"), std::string::npos) << text;
}

} // namespace
} // namespace velmora::startup
