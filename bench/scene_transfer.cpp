// Scene package transfer: uploads a 256 MiB package to a freshly started
// local server, downloads it again, and prints the throughput of both and the
// server's peak resident memory (VmHWM), which shows whether a package passes
// through the server without being held in memory. Run by hand:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BENCH=ON
//   cmake --build build-bench --target scene_transfer && build-bench/bench/scene_transfer [MiB]
// The server binary is the one built next to the benchmark; it runs on SQLite
// in a temporary directory with an admin account made for the run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "server_process.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// Given bare in the Content-Type header; in the body each delimiter is this text with "--" in
// front, and the closing one has "--" behind it as well.
constexpr const char* kBoundary = "scene-transfer-bench";

// std::exit does not unwind the stack, so destructors of locals in main do not run; that is why
// the status checks in main call stop_server before coming here.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "scene_transfer: %s\n", what.c_str());
    std::exit(1);
}

// One HTTP/1.1 exchange per connection; the body is produced and consumed
// in pieces so the benchmark itself stays small.
class Connection {
public:
    // Takes the port in host byte order. A failed socket() leaves fd_ at -1, which connect() then
    // rejects, so the one check covers both calls.
    explicit Connection(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
    }
    ~Connection() { ::close(fd_); }

    // write() may accept only part of the bytes, so the loop drops what was taken and offers the
    // rest until the view is empty.
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n <= 0) die("write failed");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads the head; returns status and the declared body length.
    std::pair<int, std::uint64_t> read_head(std::string& headers) {
        while (buf_.find("\r\n\r\n") == std::string::npos) fill();
        // A read can run past the blank line into the body. Only the head and its 4-byte
        // terminator are removed; what follows stays in buf_ for read_body, so read_head has to
        // come first.
        auto end = buf_.find("\r\n\r\n");
        headers = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        // "HTTP/1.1 " is 9 characters long, so for "HTTP/1.1 200 OK" atoi starts at "200" and
        // stops at the space.
        int status = std::atoi(headers.c_str() + 9);
        std::uint64_t length = 0;
        // The search is case-sensitive, hence two spellings. With neither present the length stays
        // 0 and read_body returns without reading.
        for (std::string key : {"content-length: ", "Content-Length: "}) {
            auto p = headers.find(key);
            if (p != std::string::npos) length = std::strtoull(headers.c_str() + p + key.size(), nullptr, 10);
        }
        return {status, length};
    }

    // Hands the body on in pieces.
    template <class Sink> void read_body(std::uint64_t length, Sink&& sink) {
        while (length > 0) {
            if (buf_.empty()) fill();
            // Never hands on more than the declared length. With 300000 bytes to go and 262144
            // buffered, the sink gets 262144, then at most 37856 after the next fill.
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, buf_.size()));
            // The view points into buf_ and is valid only during this call, because the erase
            // below moves the contents; a sink must copy what it wants to keep.
            sink(std::string_view(buf_.data(), take));
            buf_.erase(0, take);
            length -= take;
        }
    }

private:
    // Blocks until some bytes arrive. It is called only while more data is needed, so end of
    // stream is as fatal as a read error.
    void fill() {
        char tmp[256 * 1024];
        ssize_t n = ::read(fd_, tmp, sizeof tmp);
        if (n <= 0) die("connection closed early");
        buf_.append(tmp, static_cast<std::size_t>(n));
    }
    int fd_ = -1;
    std::string buf_;
};

// For small answers, since the whole body is collected in memory. The request must already carry
// its own Content-Length; the connection closes on return.
std::string exchange(std::uint16_t port, const std::string& request, int& status) {
    Connection c(port);
    c.send(request);
    std::string headers, body;
    auto [st, len] = c.read_head(headers);
    status = st;
    c.read_body(len, [&](std::string_view s) { body.append(s); });
    return body;
}

// High four bits first, so byte 0x3f becomes "3f" and a 32-byte SHA-256 digest becomes 64
// lowercase characters.
std::string hex(const unsigned char* md, unsigned n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const std::uint64_t size = mib * 1024 * 1024;

    bench::ServerProcess server;
    std::string error;
    if (!server.start("scene-bench", {}, error)) die(error);
    const std::uint16_t port = server.port();
    auto stop_server = [&] { server.stop(); };
    // VmHWM is a peak that does not fall when memory is released, so the baseline has to be read
    // before the first request.
    const long idle_kib = server.status_field("VmHWM:");

    int status = 0;
    std::string login_body =
        std::string(R"({"username":")") + bench::admin_name + R"(","password":")" + bench::admin_password + R"("})";
    std::string answer = exchange(port,
                                  "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                  "Content-Length: " +
                                      std::to_string(login_body.size()) + "\r\n\r\n" + login_body,
                                  status);
    auto t = answer.find("\"token\":\"");
    if (status != 200 || t == std::string::npos) {
        stop_server();
        die("login failed: " + answer);
    }
    // The 9 skips the characters of "token":" including its quotes; the value runs up to the next
    // quote.
    const std::string token = answer.substr(t + 9, answer.find('"', t + 9) - (t + 9));

    // Upload: the package is generated in 1 MiB pieces while it is sent.
    const std::string head = std::string("--") + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n\r\n"
                             R"({"slug":"bench-world","version":"1"})"
                             "\r\n--" +
                             kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"scene\"; filename=\"w.pck\"\r\n"
                             "Content-Type: application/octet-stream\r\n\r\n";
    // The leading line break belongs to the delimiter, not to the package, so it adds nothing to
    // the stored file.
    const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
    std::string piece(1024 * 1024, '\0');
    // The fixed seed yields the same package on every run of a given size.
    std::mt19937_64 gen(7);
    for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) {
        std::uint64_t v = gen();
        std::memcpy(piece.data() + i, &v, 8);
    }

    EVP_MD_CTX* up_hash = EVP_MD_CTX_new();
    EVP_DigestInit_ex(up_hash, EVP_sha256(), nullptr);
    // The time covers connecting, hashing while sending, and waiting for the server's answer, not
    // just the socket writes.
    auto t0 = Clock::now();
    {
        Connection c(port);
        c.send("POST /api/admin/career-worlds HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
               "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
               "\r\nContent-Length: " + std::to_string(head.size() + size + tail.size()) + "\r\n\r\n");
        c.send(head);
        for (std::uint64_t sent = 0; sent < size; sent += piece.size()) {
            // Vary every piece so the package does not compress into itself.
            std::memcpy(piece.data(), &sent, sizeof sent);
            // The size is a whole number of MiB, so each part is a full piece; the minimum keeps
            // the sum at exactly the size promised in Content-Length.
            std::string_view part(piece.data(),
                                  static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - sent)));
            // Hashes after the offset is written into the piece, and leaves out the multipart
            // framing, so the digest is comparable with that of the downloaded body.
            EVP_DigestUpdate(up_hash, part.data(), part.size());
            c.send(part);
        }
        c.send(tail);
        std::string headers, body;
        auto [st, len] = c.read_head(headers);
        c.read_body(len, [&](std::string_view s) { body.append(s); });
        if (st != 200) {
            stop_server();
            die("upload answered " + std::to_string(st) + ": " + body);
        }
    }
    const double up_s = std::chrono::duration<double>(Clock::now() - t0).count();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(up_hash, md, &n);
    EVP_MD_CTX_free(up_hash);
    const std::string sent_hash = hex(md, n);
    const long after_upload_kib = server.status_field("VmHWM:");

    EVP_MD_CTX* down_hash = EVP_MD_CTX_new();
    EVP_DigestInit_ex(down_hash, EVP_sha256(), nullptr);
    std::uint64_t received = 0;
    std::string header_hash;
    t0 = Clock::now();
    {
        Connection c(port);
        c.send("GET /api/career-worlds/bench-world/download HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
               "\r\n\r\n");
        std::string headers;
        auto [st, len] = c.read_head(headers);
        if (st != 200) {
            stop_server();
            die("download answered " + std::to_string(st));
        }
        // 16 is the length of the name with its colon and space, 64 that of a SHA-256 in hex.
        // Without the header the string stays empty and the report says DIFFERS.
        auto h = headers.find("x-content-hash: ");
        if (h != std::string::npos) header_hash = headers.substr(h + 16, 64);
        // Each piece is hashed and counted, then dropped, so the download is not held in this
        // process.
        c.read_body(len, [&](std::string_view s) {
            EVP_DigestUpdate(down_hash, s.data(), s.size());
            received += s.size();
        });
    }
    const double down_s = std::chrono::duration<double>(Clock::now() - t0).count();
    // Reusing md and n is fine here because sent_hash already holds the upload digest as text.
    EVP_DigestFinal_ex(down_hash, md, &n);
    EVP_MD_CTX_free(down_hash);
    const std::string got_hash = hex(md, n);
    // Has to be read before stop_server, which ends the process and resets the pid that the /proc
    // path is built from.
    const long after_download_kib = server.status_field("VmHWM:");
    stop_server();

    std::printf("package          %llu MiB\n", static_cast<unsigned long long>(mib));
    std::printf("upload           %.2f s, %.1f MiB/s\n", up_s, static_cast<double>(mib) / up_s);
    std::printf("download         %.2f s, %.1f MiB/s (%llu bytes)\n", down_s, static_cast<double>(mib) / down_s,
                static_cast<unsigned long long>(received));
    std::printf("bytes identical  %s (x-content-hash %s)\n", got_hash == sent_hash ? "yes" : "NO",
                header_hash == sent_hash ? "matches" : "DIFFERS");
    std::printf("server VmHWM     idle %ld KiB, after upload %ld KiB, after download %ld KiB\n", idle_kib,
                after_upload_kib, after_download_kib);
    // Only the downloaded bytes decide the exit code; a differing x-content-hash is just printed.
    return got_hash == sent_hash ? 0 : 1;
}
