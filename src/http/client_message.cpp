#include "http/client_message.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "util/diagnostics.hpp"

namespace velmora::http {

namespace {

bool is_visible_ascii(char c) { return c > 0x20 && c < 0x7F; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool is_token_char(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_host_name_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
           c == '_';
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Does a comma-separated field value hold this token (any case)?
bool has_token(const Headers& headers, std::string_view name, std::string_view token) {
    for (auto value : headers.get_all(name)) {
        while (!value.empty()) {
            auto comma = value.find(',');
            auto piece = trim_ows(value.substr(0, comma));
            if (lower(piece) == token) return true;
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    return false;
}

std::string cap_text(std::size_t cap) { return "response body larger than " + std::to_string(cap) + " bytes"; }

} // namespace

// ------------------------------------------------------------------ URL

std::string ClientUrl::authority() const {
    // Appended piece by piece: GCC 12 at -O2 reports a false -Wrestrict
    // inside libstdc++ for "[" + host + "]" and ":" + port, and no pragma
    // around the statements reaches it.
    std::string out;
    if (host.find(':') != std::string::npos) {
        out.reserve(host.size() + 2);
        out += '[';
        out += host;
        out += ']';
    } else {
        out = host;
    }
    if (port != (tls ? 443 : 80)) {
        out += ':';
        out += std::to_string(port);
    }
    return out;
}

std::expected<ClientUrl, std::string> parse_client_url(std::string_view url) {
    if (url.empty()) return std::unexpected("empty URL");
    if (!std::all_of(url.begin(), url.end(), is_visible_ascii))
        return std::unexpected("URL holds a control byte, a blank or a non-ASCII byte");
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::unexpected("URL has no scheme");
    ClientUrl out;
    const std::string scheme = lower(url.substr(0, sep));
    if (scheme == "https") out.tls = true;
    else if (scheme != "http") return std::unexpected("URL scheme is neither http nor https");
    std::string_view rest = url.substr(sep + 3);
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    auto end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (authority.find('@') != std::string_view::npos)
        return std::unexpected("URL carries a user name or password");

    std::string_view host;
    std::string_view port_text;
    bool has_port = false;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("URL has an unterminated IPv6 address");
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected("URL has text after its IPv6 address");
            has_port = true;
            port_text = after.substr(1);
        }
        in6_addr addr{};
        if (inet_pton(AF_INET6, std::string(host).c_str(), &addr) != 1)
            return std::unexpected("URL has an invalid IPv6 address");
        out.host_is_ip = true;
    } else {
        auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            has_port = true;
            port_text = authority.substr(colon + 1);
        }
        if (!std::all_of(host.begin(), host.end(), is_host_name_char))
            return std::unexpected("URL has an invalid host name");
        in_addr addr{};
        out.host_is_ip = inet_pton(AF_INET, std::string(host).c_str(), &addr) == 1;
    }
    if (host.empty()) return std::unexpected("URL has no host");
    out.host = lower(host);

    out.port = out.tls ? 443 : 80;
    if (has_port && !port_text.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (ec != std::errc() || p != port_text.data() + port_text.size() || port_text.size() > 5 || value == 0 ||
            value > 65535)
            return std::unexpected("URL has an invalid port");
        out.port = static_cast<std::uint16_t>(value);
    }
    // GCC 12 at -O2 reports an overlap in the inlined string copies of these
    // assignments that cannot happen (a false -Wrestrict inside libstdc++).
    VELMORA_GCC_SUPPRESS("-Wrestrict")
    if (target.empty()) out.target = "/";
    else if (target.front() == '?') out.target = "/" + std::string(target);
    else out.target = std::string(target);
    VELMORA_GCC_RESTORE
    return out;
}

bool is_sendable_header_value(std::string_view value) noexcept {
    return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
}

bool is_header_name(std::string_view name) noexcept {
    return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

std::string post_request_head(const ClientUrl& url, const Headers& fields, std::size_t content_length) {
    std::string head = "POST " + url.target + " HTTP/1.1\r\nHost: " + url.authority() + "\r\n";
    for (const auto& [name, value] : fields) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    head += "Content-Length: " + std::to_string(content_length) + "\r\n\r\n";
    return head;
}

// --------------------------------------------------------------- parser

ResponseParser::ResponseParser(ResponseLimits limits) : limits_(limits) {}

std::expected<std::size_t, std::string> ResponseParser::take_line(std::string_view bytes, std::string& line,
                                                                  std::size_t limit) {
    auto lf = bytes.find('\n');
    std::size_t n = lf == std::string_view::npos ? bytes.size() : lf + 1;
    if (line.size() + n > limit) return std::unexpected(std::string("response line too long"));
    line.append(bytes.substr(0, n));
    return n;
}

std::expected<std::size_t, std::string> ResponseParser::feed(std::string_view bytes) {
    std::size_t used = 0;
    while (used < bytes.size() && state_ != State::Done) {
        std::string_view avail = bytes.substr(used);
        switch (state_) {
        case State::Head: {
            const std::size_t before = head_.size();
            const std::size_t room = limits_.head + 1 - std::min(before, limits_.head + 1);
            head_.append(avail.substr(0, room));
            // The head ends at the first empty line (CR LF or a bare LF).
            std::size_t from = before < 3 ? 0 : before - 3;
            std::size_t end = std::string::npos;
            for (std::size_t i = head_.find('\n', from); i != std::string::npos; i = head_.find('\n', i + 1)) {
                if (i + 1 < head_.size() && head_[i + 1] == '\n') { end = i + 2; break; }
                if (i + 2 < head_.size() && head_[i + 1] == '\r' && head_[i + 2] == '\n') { end = i + 3; break; }
            }
            if (end == std::string::npos) {
                if (head_.size() > limits_.head) return std::unexpected(std::string("response head too large"));
                used = bytes.size();
                break;
            }
            if (end > limits_.head) return std::unexpected(std::string("response head too large"));
            used += end - before;
            head_.resize(end);
            auto interim = parse_head();
            head_.clear();
            if (!interim) return std::unexpected(std::move(interim.error()));
            if (*interim) break;
            if (auto b = begin_body(); !b) return std::unexpected(std::move(b.error()));
            break;
        }
        case State::Body: {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, avail.size()));
            auto taken = append_body(avail.substr(0, n));
            if (!taken) return std::unexpected(std::move(taken.error()));
            used += *taken;
            remaining_ -= *taken;
            if (remaining_ == 0) state_ = State::Done;
            break;
        }
        case State::ToEof: {
            auto taken = append_body(avail);
            if (!taken) return std::unexpected(std::move(taken.error()));
            used += *taken;
            break;
        }
        case State::ChunkSize:
        case State::ChunkDataEnd:
        case State::Trailer: {
            const std::size_t limit = state_ == State::Trailer ? limits_.head - std::min(trailer_bytes_, limits_.head)
                                                               : 4096;
            auto n = take_line(avail, line_, limit);
            if (!n) return std::unexpected(std::move(n.error()));
            used += *n;
            if (line_.empty() || line_.back() != '\n') break;
            const std::size_t line_bytes = line_.size();
            line_.pop_back();
            if (!line_.empty() && line_.back() == '\r') line_.pop_back();
            std::string line = std::move(line_);
            line_.clear();
            if (state_ == State::ChunkDataEnd) {
                if (!line.empty()) return std::unexpected(std::string("invalid chunked body"));
                state_ = State::ChunkSize;
            } else if (state_ == State::Trailer) {
                trailer_bytes_ += line_bytes;
                if (line.empty()) state_ = State::Done;
            } else {
                std::size_t digits = 0;
                std::uint64_t size = 0;
                while (digits < line.size()) {
                    char c = line[digits];
                    int v = c >= '0' && c <= '9' ? c - '0'
                            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                   : -1;
                    if (v < 0) break;
                    if (size > (UINT64_MAX >> 4)) return std::unexpected(std::string("invalid chunked body"));
                    size = size * 16 + static_cast<unsigned>(v);
                    ++digits;
                }
                std::string_view ext = trim_ows(std::string_view(line).substr(digits));
                if (digits == 0 || (!ext.empty() && ext.front() != ';'))
                    return std::unexpected(std::string("invalid chunked body"));
                if (size == 0) {
                    state_ = State::Trailer;
                } else {
                    remaining_ = size;
                    state_ = State::ChunkData;
                }
            }
            break;
        }
        case State::ChunkData: {
            std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, avail.size()));
            auto taken = append_body(avail.substr(0, n));
            if (!taken) return std::unexpected(std::move(taken.error()));
            used += *taken;
            remaining_ -= *taken;
            if (remaining_ == 0 && state_ == State::ChunkData) state_ = State::ChunkDataEnd;
            break;
        }
        case State::Done: break;
        }
    }
    return used;
}

std::expected<void, std::string> ResponseParser::finish() {
    if (state_ == State::Done) return {};
    if (state_ == State::ToEof) {
        state_ = State::Done;
        keep_alive_ = false;
        return {};
    }
    if (state_ == State::Head && head_.empty() && response_.status == 0)
        return std::unexpected(std::string("connection closed before a response arrived"));
    return std::unexpected(std::string("connection closed before the response was complete"));
}

// Parses the gathered head. True for an interim (1xx) answer, which is
// skipped; false when this is the final answer.
std::expected<bool, std::string> ResponseParser::parse_head() {
    std::string_view rest = head_;
    auto next_line = [&rest]() {
        auto lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };
    std::string_view status_line = next_line();
    // HTTP/1.x SP 3DIGIT [SP reason]
    if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ' ||
        (status_line.size() > 12 && status_line[12] != ' '))
        return std::unexpected(std::string("invalid response status line"));
    if (status_line[7] != '0' && status_line[7] != '1')
        return std::unexpected(std::string("unsupported HTTP version in response"));
    unsigned status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        char c = status_line[i];
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid response status line"));
        status = status * 10 + static_cast<unsigned>(c - '0');
    }
    if (status < 100) return std::unexpected(std::string("invalid response status code"));
    for (char c : status_line)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
            return std::unexpected(std::string("invalid response status line"));

    Headers headers;
    std::size_t count = 0;
    for (std::string_view line = next_line(); !line.empty(); line = next_line()) {
        if (line.front() == ' ' || line.front() == '\t')
            return std::unexpected(std::string("folded header line in response"));
        auto colon = line.find(':');
        if (colon == std::string_view::npos || !is_header_name(line.substr(0, colon)))
            return std::unexpected(std::string("invalid header line in response"));
        std::string_view value = trim_ows(line.substr(colon + 1));
        for (char c : value)
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
                return std::unexpected(std::string("invalid header value in response"));
        if (++count > limits_.fields) return std::unexpected(std::string("too many header fields in response"));
        headers.add(line.substr(0, colon), value);
    }

    if (status < 200) {
        if (status == 101) return std::unexpected(std::string("unexpected protocol switch in response"));
        return true;
    }
    response_.status = status;
    response_.headers = std::move(headers);
    const bool http11 = status_line[7] == '1';
    keep_alive_ = http11 ? !has_token(response_.headers, "connection", "close")
                         : has_token(response_.headers, "connection", "keep-alive");
    return false;
}

std::expected<void, std::string> ResponseParser::begin_body() {
    const unsigned status = response_.status;
    success_ = status >= 200 && status <= 299;
    body_cap_ = success_ ? limits_.success_body : limits_.error_body;
    if (status == 204 || status == 304) {
        state_ = State::Done;
        return {};
    }
    const auto codings = response_.headers.get_all("transfer-encoding");
    if (!codings.empty()) {
        // The last coding decides; without chunked last the body runs to the
        // end of the connection.
        std::string last;
        for (auto value : codings) {
            auto comma = value.rfind(',');
            std::string_view piece = trim_ows(comma == std::string_view::npos ? value : value.substr(comma + 1));
            if (!piece.empty()) last = lower(piece);
        }
        if (response_.headers.contains("content-length")) keep_alive_ = false;
        if (last == "chunked") {
            state_ = State::ChunkSize;
        } else {
            keep_alive_ = false;
            state_ = State::ToEof;
        }
        return {};
    }
    const auto lengths = response_.headers.get_all("content-length");
    if (lengths.empty()) {
        keep_alive_ = false;
        state_ = State::ToEof;
        return {};
    }
    std::optional<std::uint64_t> length;
    for (auto value : lengths) {
        while (true) {
            auto comma = value.find(',');
            std::string_view piece = trim_ows(value.substr(0, comma));
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
            if (piece.empty() || ec != std::errc() || p != piece.data() + piece.size() || (length && *length != n))
                return std::unexpected(std::string("invalid Content-Length in response"));
            length = n;
            if (comma == std::string_view::npos) break;
            value.remove_prefix(comma + 1);
        }
    }
    if (success_ && *length > body_cap_) return std::unexpected(cap_text(body_cap_));
    remaining_ = *length;
    state_ = remaining_ == 0 ? State::Done : State::Body;
    return {};
}

std::expected<std::size_t, std::string> ResponseParser::append_body(std::string_view bytes) {
    std::string& body = response_.body;
    if (body.size() + bytes.size() <= body_cap_) {
        body.append(bytes);
        return bytes.size();
    }
    if (success_) return std::unexpected(cap_text(body_cap_));
    // An error answer is kept up to its cap; the rest is left unread and the
    // connection is not used again.
    const std::size_t taken = body_cap_ - body.size();
    body.append(bytes.substr(0, taken));
    response_.body_truncated = true;
    keep_alive_ = false;
    state_ = State::Done;
    return taken;
}

std::expected<ClientResponse, std::string> parse_response(std::string_view bytes, ResponseLimits limits) {
    ResponseParser parser(limits);
    auto used = parser.feed(bytes);
    if (!used) return std::unexpected(std::move(used.error()));
    if (!parser.done())
        if (auto f = parser.finish(); !f) return std::unexpected(std::move(f.error()));
    return parser.take();
}

} // namespace velmora::http
