/*
 * Finds where a request head ends, splits its target and checks the headers and chunk lines that
 * decide where the body ends. The functions keep no state between calls: each judges the text or
 * Request it is given and returns a Refusal with status and text, or a ChunkFault. Content-Length
 * is checked on the raw head text, Host and Transfer-Encoding on the parsed headers.
 */
#include "http/request_head.hpp"

#include <vector>

namespace velmora::http {

std::size_t end_of_head(std::string_view bytes) {
    auto crlf = bytes.find("\r\n\r\n");
    auto lf = bytes.find("\n\n");
    std::size_t end = std::string_view::npos;
    if (crlf != std::string_view::npos) end = crlf + 4;
    // The earlier terminator wins: in "A\n\nB\r\n\r\n" the LF pair ends at 3 and the CRLF pair at
    // 8, so the result is 3. The offset lies just past the empty line; npos means the head is not
    // complete yet.
    if (lf != std::string_view::npos && (end == std::string_view::npos || lf + 2 < end)) end = lf + 2;
    return end;
}

std::optional<Refusal> content_length_refusal(std::string_view head) {
    constexpr std::string_view name = "content-length:";
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    // Starting at the first LF skips the request line, so only header lines are compared with the
    // name.
    std::size_t line = head.find('\n');
    while (line != std::string_view::npos && line + 1 < head.size()) {
        std::size_t start = line + 1;
        std::size_t next = head.find('\n', start);
        std::string_view text = head.substr(start, (next == std::string_view::npos ? head.size() : next) - start);
        if (text.size() >= name.size() && iequals(text.substr(0, name.size()), name)) {
            std::string_view value = text.substr(name.size());
            // The CR of the line ending has to go first: blank() does not cover it, and "5\r"
            // would fail the digit check.
            if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
            while (!value.empty() && blank(value.front())) value.remove_prefix(1);
            while (!value.empty() && blank(value.back())) value.remove_suffix(1);
            // An empty value, "+5" and "5, 5" are all refused; the size of the number is not
            // checked here.
            bool digits = !value.empty();
            for (char c : value) digits = digits && c >= '0' && c <= '9';
            // A line folded onto it ("1\r\n\t, 1") would go on the value
            // unseen by the check above.
            const bool folded = next != std::string_view::npos && next + 1 < head.size() && blank(head[next + 1]);
            if (!digits || folded) return Refusal{400, "Bad Request: Content-Length is not a plain number"};
        }
        line = next;
    }
    return std::nullopt;
}

bool split_target(Request& req) {
    std::string_view t = req.target;
    if (t == "*") {
        req.path.assign(1, '*');
    } else if (!t.empty() && t.front() == '/') {
        auto q = t.find('?');
        req.path = std::string(t.substr(0, q));
        // The query is written only when there is a "?", so the caller must pass a request whose
        // query is still empty.
        if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
    } else {
        // absolute-form: scheme://authority/path?query
        auto scheme = t.find("://");
        // A target such as "h:443" has neither a leading slash nor a scheme, and is refused with
        // path and query untouched.
        if (scheme == std::string_view::npos) return false;
        auto slash = t.find('/', scheme + 3);
        std::string_view rest = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
        auto q = rest.find('?');
        req.path = std::string(rest.substr(0, q));
        if (q != std::string_view::npos) req.query = std::string(rest.substr(q + 1));
    }
    auto hash = req.query.find('#');
    if (hash != std::string::npos) req.query.resize(hash);
    req.original_path = req.path;
    return true;
}

std::optional<Refusal> framing_refusal(const Request& req) {
    std::size_t hosts = 0;
    std::size_t websocket_keys = 0;
    std::vector<std::string_view> codings;
    bool has_transfer_encoding = false;
    for (const auto& [name, value] : req.headers) {
        if (iequals(name, "host")) {
            ++hosts;
        } else if (iequals(name, "sec-websocket-key")) {
            ++websocket_keys;
        } else if (iequals(name, "transfer-encoding")) {
            has_transfer_encoding = true;
            // Codings from repeated Transfer-Encoding lines join one list in header order, so the
            // checks below see them as a single sequence.
            for (std::string_view c : header_list(value)) codings.push_back(c);
        }
    }
    if (hosts > 1) return Refusal{400, "Bad Request: more than one Host header"};
    if (hosts == 0 && req.version >= 11) return Refusal{400, "Bad Request: missing Host header"};
    if (websocket_keys > 1) return Refusal{400, "Bad Request: more than one Sec-WebSocket-Key header"};
    if (!has_transfer_encoding) return std::nullopt;

    if (req.version < 11) return Refusal{400, "Bad Request: Transfer-Encoding in an HTTP/1.0 request"};
    // Each of the two headers would set the body's end in its own way, so having both is refused
    // whatever their values.
    if (req.headers.contains("content-length"))
        return Refusal{400, "Bad Request: both Content-Length and Transfer-Encoding"};
    if (codings.empty() || !iequals(codings.back(), "chunked"))
        return Refusal{400, "Bad Request: Transfer-Encoding does not end with chunked"};
    // Only a lone "chunked" gets past this loop, which returns on its first pass: "chunked,
    // chunked" gives 400 and "gzip, chunked" gives 501.
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        if (iequals(codings[i], "chunked")) return Refusal{400, "Bad Request: chunked applied more than once"};
        // Compressed request bodies are not taken.
        return Refusal{501, "Not Implemented: unsupported transfer coding"};
    }
    return std::nullopt;
}

// A bare LF is reported ahead of excess length. In "5\r\nab\n" the LF at 2 follows a CR and
// passes, the one at 5 does not. Exactly limit bytes are still accepted.
ChunkFault chunk_wait_fault(std::string_view waiting, std::size_t limit) {
    // An LF first in line ends no CRLF: the parser takes whole lines, and
    // a chunk's data without the CRLF after it (a CR at the end of the data
    // is data).
    for (std::size_t lf = waiting.find('\n'); lf != std::string_view::npos; lf = waiting.find('\n', lf + 1))
        if (lf == 0 || waiting[lf - 1] != '\r') return ChunkFault::bare_line_feed;
    return waiting.size() > limit ? ChunkFault::too_long : ChunkFault::none;
}

ChunkFault chunk_refusal_fault(std::string_view unparsed) {
    // To the end of the refused line, past the CRLF that ends the chunk
    // data before it.
    const std::size_t crlf = unparsed.find("\r\n", 1);
    // Searching from 1 steps over a CRLF at the very start: "\r\nzz\r\nrest" is cut after
    // "zz\r\n". Without a later CRLF the whole text is checked.
    const std::string_view line = unparsed.substr(0, crlf == std::string_view::npos ? crlf : crlf + 2);
    // The npos limit rules out too_long, leaving only the bare LF to be found.
    return chunk_wait_fault(line, std::string_view::npos) == ChunkFault::bare_line_feed ? ChunkFault::bare_line_feed
                                                                                        : ChunkFault::none;
}

ChunkFault chunk_extensions_fault(std::string_view extensions) {
    // The line ended at the first CRLF, so an LF here is a bare one.
    if (extensions.find('\n') != std::string_view::npos) return ChunkFault::bare_line_feed;
    for (char c : extensions)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return ChunkFault::control_character;
    return ChunkFault::none;
}

} // namespace velmora::http
