/*
 * Turns a Response into the bytes of its status line and header block. serialize_head() checks
 * each handler header as it appends it, so one bad field discards the whole head, and then adds
 * the fields the server decides itself, taking the date from a per-thread cache.
 */
#include "http/response_head.hpp"

#include <ctime>

#include "http/static_files.hpp"

namespace velmora::http {

namespace {

bool is_token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case to lower: 'A' (0x41) becomes 0x61. Neighbours stay outside
    // the range: '@' gives 0x60 and '[' gives 0x7B.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_field_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!is_token_char(static_cast<unsigned char>(c))) return false;
    return true;
}

void add_field(std::string& out, std::string_view name, std::string_view value) {
    out.append(name);
    out.append(": ");
    out.append(value);
    out.append("\r\n");
}

} // namespace

bool status_has_body(unsigned status) noexcept { return !(status < 200 || status == 204 || status == 304); }

std::string_view http_date_now() {
    thread_local std::time_t second = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != second) {
        text = format_http_date(now);
        second = now;
    }
    // The view points into this thread's buffer, so it must be used or copied before a later call
    // here reformats the text.
    return text;
}

std::expected<std::string, std::string> serialize_head(const Response& res, bool keep_alive, unsigned version) {
    std::string out;
    out.reserve(256);
    out.append(version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    out.append(std::to_string(res.status));
    out.push_back(' ');
    out.append(reason_phrase(res.status));
    out.append("\r\n");
    bool has_date = false;
    for (const auto& [name, value] : res.headers) {
        if (!is_field_name(name)) return std::unexpected("header name " + name + " is not a token");
        if (!is_header_value(value)) return std::unexpected("header " + name + " holds a control character");
        // The framing is the server's to decide.
        if (iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection"))
            continue;
        has_date = has_date || iequals(name, "date");
        add_field(out, name, value);
    }
    if (!has_date) add_field(out, "Date", http_date_now());
    // HTTP/1.1 keeps connections open by default and HTTP/1.0 closes them, so the field is written
    // just where the choice departs from the default.
    if (version >= 11 && !keep_alive) add_field(out, "Connection", "close");
    if (version < 11 && keep_alive) add_field(out, "Connection", "keep-alive");
    if (status_has_body(res.status)) add_field(out, "Content-Length", std::to_string(res.body_size()));
    out.append("\r\n");
    return out;
}

} // namespace velmora::http
