#include "http/client_response.hpp"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <vector>

namespace velmora::http {

namespace beast_http = boost::beast::http;
using boost::system::error_code;

struct ResponseReader::Parser {
    Parser() {
        // The whole head is handed over at once, already checked against our
        // own limit; the body caps depend on the status, so they are ours too.
        beast.header_limit(std::numeric_limits<std::uint32_t>::max());
        beast.body_limit(boost::none);
        beast.eager(true);
        beast.on_chunk_header(note_chunk);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // A chunk's data has begun: whatever the parser then holds back starts
    // with the CR LF that ends that data.
    bool chunk_seen = false;
    std::function<void(std::uint64_t, boost::beast::string_view, error_code&)> note_chunk =
        [this](std::uint64_t, boost::beast::string_view, error_code&) { chunk_seen = true; };
    // Declared after the callback, which it holds by reference.
    beast_http::response_parser<beast_http::buffer_body> beast;
};

namespace {

std::string cap_text(std::size_t cap) { return "response body larger than " + std::to_string(cap) + " bytes"; }

std::string head_error_text(const error_code& ec) {
    using E = beast_http::error;
    if (ec == E::bad_version || ec == E::bad_status || ec == E::bad_reason) return "invalid response status line";
    if (ec == E::bad_field || ec == E::bad_line_ending) return "invalid header line in response";
    if (ec == E::bad_value) return "invalid header value in response";
    if (ec == E::bad_content_length || ec == E::multiple_content_length) return "invalid Content-Length in response";
    if (ec == E::bad_transfer_encoding) return "invalid Transfer-Encoding in response";
    return "invalid response head: " + ec.message();
}

// The name of a field line; nothing for a line without a colon (which Beast
// refuses).
std::string_view field_name(std::string_view line) {
    const auto colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

// The head as Beast reads it. Services are taken at the leniency the message
// standard allows a recipient: a bare LF ends a line like CR LF, and a status
// line may end right after its code. A folded line is refused rather than
// joined. With both Transfer-Encoding and Content-Length the transfer coding
// decides, so the length goes (and `length_dropped` says so: such an answer
// ends the connection). `raw` ends with the empty line.
[[nodiscard]] std::expected<std::string, std::string> canonical_head(std::string_view raw, bool& length_dropped) {
    const std::size_t raw_size = raw.size();
    std::vector<std::string_view> lines;
    while (!raw.empty()) {
        const auto lf = raw.find('\n');
        std::string_view line = raw.substr(0, lf);
        raw.remove_prefix(lf == std::string_view::npos ? raw.size() : lf + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) break;
        lines.push_back(line);
    }
    const std::string_view status = lines.empty() ? std::string_view() : lines.front();
    if (status.size() >= 9 && status.starts_with("HTTP/1.") && status[7] >= '2' && status[7] <= '9' && status[8] == ' ')
        return std::unexpected(std::string("unsupported HTTP version in response"));

    bool coded = false;
    bool length = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (line.front() == ' ' || line.front() == '\t')
            return std::unexpected(std::string("folded header line in response"));
        const std::string_view name = field_name(line);
        coded = coded || iequals(name, "transfer-encoding");
        length = length || iequals(name, "content-length");
    }
    length_dropped = coded && length;

    std::string out;
    out.reserve(raw_size + lines.size() + 3);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (length_dropped && iequals(field_name(lines[i]), "content-length")) continue;
        out += lines[i];
        if (i == 0 && lines[i].size() == 12) out += ' ';
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

} // namespace

ResponseReader::ResponseReader(ResponseLimits limits) : limits_(limits) {}
ResponseReader::~ResponseReader() = default;
ResponseReader::ResponseReader(ResponseReader&&) noexcept = default;
ResponseReader& ResponseReader::operator=(ResponseReader&&) noexcept = default;

std::expected<std::size_t, std::string> ResponseReader::feed(std::string_view bytes) {
    std::size_t used = 0;
    while (used < bytes.size() && state_ != State::Done) {
        const std::string_view avail = bytes.substr(used);
        if (state_ == State::Body) {
            auto taken = read_body(avail);
            if (!taken) return std::unexpected(std::move(taken.error()));
            used += *taken;
            break;
        }
        // Gathered up to one byte past the limit, so that a head that does
        // not end within it is told apart from one still arriving.
        const std::size_t before = head_.size();
        const std::size_t room = limits_.head + 1 - std::min(before, limits_.head + 1);
        head_.append(avail.substr(0, room));
        // The head ends at the first empty line (CR LF or a bare LF).
        std::size_t end = std::string::npos;
        for (std::size_t i = head_.find('\n', before < 3 ? 0 : before - 3); i != std::string::npos;
             i = head_.find('\n', i + 1)) {
            if (i + 1 < head_.size() && head_[i + 1] == '\n') {
                end = i + 2;
                break;
            }
            if (i + 2 < head_.size() && head_[i + 1] == '\r' && head_[i + 2] == '\n') {
                end = i + 3;
                break;
            }
        }
        if (end == std::string::npos) {
            if (head_.size() > limits_.head) return std::unexpected(std::string("response head too large"));
            used = bytes.size();
            break;
        }
        if (end > limits_.head) return std::unexpected(std::string("response head too large"));
        used += end - before;
        head_.resize(end);
        auto started = start(head_);
        head_.clear();
        if (!started) return std::unexpected(std::move(started.error()));
    }
    return used;
}

// One whole head to Beast. An interim answer leaves the reader waiting for
// the next head; otherwise the body (if any) follows.
std::expected<void, std::string> ResponseReader::start(std::string_view head) {
    bool length_dropped = false;
    auto text = canonical_head(head, length_dropped);
    if (!text) return std::unexpected(std::move(text.error()));

    parser_ = std::make_unique<Parser>();
    auto& parser = parser_->beast;
    error_code ec;
    parser.put(boost::asio::buffer(*text), ec);
    if (ec) return std::unexpected(head_error_text(ec));
    if (!parser.is_header_done()) return std::unexpected(std::string("invalid response head"));

    const auto& message = parser.get();
    const unsigned status = message.result_int();
    if (status < 100) return std::unexpected(std::string("invalid response status code"));
    if (static_cast<std::size_t>(std::distance(message.begin(), message.end())) > limits_.fields)
        return std::unexpected(std::string("too many header fields in response"));
    if (status < 200) {
        if (status == 101) return std::unexpected(std::string("unexpected protocol switch in response"));
        parser_.reset();
        return {};
    }

    response_.status = status;
    for (const auto& field : message) {
        const auto name = field.name_string();
        const auto value = field.value();
        response_.headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    }
    keep_alive_ = parser.keep_alive() && !length_dropped;
    success_ = status >= 200 && status <= 299;
    body_cap_ = success_ ? limits_.success_body : limits_.error_body;
    if (const auto length = parser.content_length(); success_ && length && *length > body_cap_)
        return std::unexpected(cap_text(body_cap_));
    state_ = parser.is_done() ? State::Done : State::Body;
    return {};
}

// Body bytes go straight from Beast into the answer's body, never more at a
// time than one byte past the cap, so that an answer longer than its cap is
// noticed without reading further.
std::expected<std::size_t, std::string> ResponseReader::read_body(std::string_view bytes) {
    auto& parser = parser_->beast;
    std::string& body = response_.body;
    pending_.append(bytes);
    std::size_t at = 0;
    while (at < pending_.size() && !parser.is_done()) {
        // At most one head's worth of bytes at a time, so that a chunk line
        // or a trailer longer than that is refused the same way whether it
        // came at once or in pieces.
        const std::size_t window = std::min(pending_.size() - at, limits_.head + 1);
        const std::size_t before = body.size();
        const std::size_t room = std::min(body_cap_ + 1 - before, window);
        body.resize(before + room);
        auto& target = parser.get().body();
        target.data = body.data() + before;
        target.size = room;
        error_code ec;
        const std::size_t n = parser.put(boost::asio::buffer(pending_.data() + at, window), ec);
        at += n;
        body.resize(before + room - target.size);
        target.data = nullptr;
        target.size = 0;
        // Past the cap nothing after counts, not even a fault in the framing
        // that the parser went on to read.
        if (body.size() > body_cap_) break;
        if (ec == beast_http::error::need_more && n == 0) {
            if (window > limits_.head) return std::unexpected(std::string("response line too long"));
            break;
        }
        if (ec && ec != beast_http::error::need_more && ec != beast_http::error::need_buffer)
            return std::unexpected(std::string("invalid chunked body"));
        if (n == 0) break;
    }
    // Bytes the parser has not taken: the rest of a chunk line or trailer
    // still arriving, or what follows the answer.
    std::size_t left = pending_.size() - at;
    if (body.size() > body_cap_) {
        if (success_) return std::unexpected(cap_text(body_cap_));
        // An error answer is kept up to its cap; the rest is left unread and
        // the connection is not used again.
        left += body.size() - body_cap_;
        body.resize(body_cap_);
        response_.body_truncated = true;
        keep_alive_ = false;
        state_ = State::Done;
    } else if (parser.is_done()) {
        state_ = State::Done;
    }
    if (state_ == State::Done) {
        pending_.clear();
        parser_.reset();
        return bytes.size() - std::min(left, bytes.size());
    }
    pending_.erase(0, at);
    return bytes.size();
}

std::expected<void, std::string> ResponseReader::finish() {
    if (state_ == State::Done) return {};
    if (state_ == State::Body) {
        // Beast checks the CR LF after a chunk's data only once two bytes
        // more have come; at the end of the connection none will.
        if (parser_->chunk_seen && !std::string_view("\r\n").starts_with(std::string_view(pending_).substr(0, 2)))
            return std::unexpected(std::string("invalid chunked body"));
        error_code ec;
        parser_->beast.put_eof(ec);
        if (!ec && parser_->beast.is_done()) {
            state_ = State::Done;
            keep_alive_ = false;
            parser_.reset();
            return {};
        }
    }
    if (state_ == State::Head && head_.empty() && response_.status == 0)
        return std::unexpected(std::string("connection closed before a response arrived"));
    return std::unexpected(std::string("connection closed before the response was complete"));
}

std::expected<ClientResponse, std::string> parse_response(std::string_view bytes, ResponseLimits limits) {
    ResponseReader reader(limits);
    auto used = reader.feed(bytes);
    if (!used) return std::unexpected(std::move(used.error()));
    if (!reader.done())
        if (auto f = reader.finish(); !f) return std::unexpected(std::move(f.error()));
    return reader.take();
}

} // namespace velmora::http
