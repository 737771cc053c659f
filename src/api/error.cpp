#include "api/error.hpp"

#include <cstdio>

#include "log/log.hpp"

namespace velmora::api {

std::string json_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
    return out;
}

http::Response ApiError::into_response() const {
    std::string_view shown = message;
    if (status >= 500 && status <= 599) {
        log::error("velmora::api::error", "request failed", {{"status", static_cast<unsigned>(status)}, {"cause", message}});
        shown = server_error_text;
    }
    return http::Response::json(status, "{\"error\":" + json_quote(shown) + "}");
}

} // namespace velmora::api
