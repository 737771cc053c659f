#pragma once
// Small helpers for talking JSON to the API: reading answers, checking the
// error body, building bearer headers and JSON strings.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/server.hpp"

namespace e2e {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The answer body as a value; JSON null when it is no JSON.
inline velmora::json::Value parse(const HttpResponse& res) {
    auto v = velmora::json::parse_value(res.body);
    if (!v) return velmora::json::Value(nullptr);
    return std::move(*v);
}

// A string member of an object, or a "<missing key>" marker.
inline std::string str(const velmora::json::Value& v, std::string_view key) {
    const velmora::json::Value* f = v.is_object() ? v.find(key) : nullptr;
    return f && f->is_string() ? f->as_string() : std::string("<missing ") + std::string(key) + ">";
}

// An ApiError answer: the status and {"error": text}, nothing else.
inline void expect_error(const HttpResponse& res, unsigned status, const std::string& text,
                         int line = __builtin_LINE()) {
    SCOPED_TRACE("checked at line " + std::to_string(line));
    EXPECT_EQ(res.status, status) << res.body;
    EXPECT_EQ(res.body, "{\"error\":\"" + text + "\"}");
}

inline Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

inline std::string repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

// A JSON string literal of the text, escaped as the server's writer does.
inline std::string json_string(std::string_view s) {
    std::string out;
    velmora::json::append_escaped(out, s);
    return out;
}

// Signs a staff account in; its session token.
inline std::string login(TestServer& server, const std::string& user, const std::string& password) {
    auto res = server.post_json("/api/auth/login",
                                "{\"username\":" + json_string(user) + ",\"password\":" + json_string(password) + "}");
    EXPECT_EQ(res.status, 200u) << res.body;
    return str(parse(res), "token");
}

// Creates a staff account through the administration; its id.
inline std::string create_user(TestServer& server, const std::string& admin_token, const std::string& name,
                               const std::string& password, const std::string& role) {
    auto res = server.post_json("/api/admin/users",
                                "{\"username\":" + json_string(name) + ",\"password\":" + json_string(password) +
                                    ",\"role\":" + json_string(role) + "}",
                                bearer(admin_token));
    EXPECT_EQ(res.status, 200u) << res.body;
    return str(parse(res), "user_id");
}

} // namespace e2e
