#include "http/request_head.hpp"

#include <vector>

namespace velmora::http {

std::size_t end_of_head(std::string_view bytes) {
    auto crlf = bytes.find("\r\n\r\n");
    auto lf = bytes.find("\n\n");
    std::size_t end = std::string_view::npos;
    if (crlf != std::string_view::npos) end = crlf + 4;
    if (lf != std::string_view::npos && (end == std::string_view::npos || lf + 2 < end)) end = lf + 2;
    return end;
}

bool unsign_content_lengths(char* head, std::size_t size) {
    bool changed = false;
    std::string_view all(head, size);
    std::size_t line = all.find('\n');
    while (line != std::string_view::npos && line + 1 < size) {
        std::size_t start = line + 1;
        std::size_t next = all.find('\n', start);
        std::string_view text = all.substr(start, (next == std::string_view::npos ? size : next) - start);
        constexpr std::string_view name = "content-length:";
        if (text.size() > name.size() && iequals(text.substr(0, name.size()), name)) {
            std::size_t v = name.size();
            while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
            std::size_t d = v + 1;
            while (d < text.size() && text[d] >= '0' && text[d] <= '9') ++d;
            std::size_t rest = d;
            while (rest < text.size() && (text[rest] == ' ' || text[rest] == '\t' || text[rest] == '\r')) ++rest;
            if (v < text.size() && text[v] == '+' && d > v + 1 && rest == text.size()) {
                head[start + v] = ' ';
                changed = true;
            }
        }
        line = next;
    }
    return changed;
}

bool split_target(Request& req) {
    std::string_view t = req.target;
    if (t == "*") {
        req.path.assign(1, '*');
    } else if (!t.empty() && t.front() == '/') {
        auto q = t.find('?');
        req.path = std::string(t.substr(0, q));
        if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
    } else {
        // absolute-form: scheme://authority/path?query
        auto scheme = t.find("://");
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
    std::vector<std::string_view> codings;
    bool has_transfer_encoding = false;
    for (const auto& [name, value] : req.headers) {
        if (iequals(name, "host")) {
            ++hosts;
        } else if (iequals(name, "transfer-encoding")) {
            has_transfer_encoding = true;
            for (std::string_view c : header_list(value)) codings.push_back(c);
        }
    }
    if (hosts > 1) return Refusal{400, "Bad Request: more than one Host header"};
    if (hosts == 0 && req.version >= 11) return Refusal{400, "Bad Request: missing Host header"};
    if (!has_transfer_encoding) return std::nullopt;

    if (req.version < 11) return Refusal{400, "Bad Request: Transfer-Encoding in an HTTP/1.0 request"};
    if (req.headers.contains("content-length"))
        return Refusal{400, "Bad Request: both Content-Length and Transfer-Encoding"};
    if (codings.empty() || !iequals(codings.back(), "chunked"))
        return Refusal{400, "Bad Request: Transfer-Encoding does not end with chunked"};
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
        if (iequals(codings[i], "chunked")) return Refusal{400, "Bad Request: chunked applied more than once"};
        // Compressed request bodies are not taken.
        return Refusal{501, "Not Implemented: unsupported transfer coding"};
    }
    return std::nullopt;
}

} // namespace velmora::http
