#pragma once
// Small pieces shared by the account handlers: reading a JSON request body
// into its record with the HTTP front's refusals, and JSON answers.

#include <expected>
#include <string_view>
#include <utility>

#include "api/error.hpp"
#include "http/json_body.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace velmora::api::account {

// The record from the request body, or the plain-text refusal to send.
template <class T>
std::expected<T, http::Response> read_record(http::Request& req) {
    return http::read_json_body<T>(req, [](std::string_view text) -> std::expected<T, http::JsonReadFailure> {
        auto r = json::read_body<T>(text);
        if (!r) {
            auto kind = r.error().is_syntax() ? http::JsonReadFailure::Kind::Syntax : http::JsonReadFailure::Kind::Data;
            return std::unexpected(http::JsonReadFailure{kind, r.error().text()});
        }
        return std::move(*r);
    });
}

// A free-form answer: written from the value model, so keys come out sorted.
inline http::Response json_ok(const json::Value& v) { return http::Response::json(200, json::to_json(v)); }

template <class T>
http::Response record_ok(const T& record) {
    return http::Response::json(200, json::to_json(record));
}

// Runs a handler body that yields a response or an ApiError.
template <class F>
http::Response respond(F&& body) {
    std::expected<http::Response, ApiError> r = std::forward<F>(body)();
    if (!r) return r.error().into_response();
    return std::move(*r);
}

} // namespace velmora::api::account
