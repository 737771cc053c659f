#pragma once
// The error value of every HTTP handler: a message and a status. 4xx answers
// carry their message to the client; 5xx answers log it and send a fixed
// text instead, so internal details never leave the server.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "content_store/content_store.hpp"
#include "db/error.hpp"
#include "http/response.hpp"

namespace velmora::api {

inline constexpr std::string_view server_error_text =
    "Auf dem Server ist ein Fehler aufgetreten. Bitte später erneut versuchen.";

struct ApiError {
    std::string message;
    std::uint16_t status = 500;

    static ApiError bad_request(std::string_view m) { return {std::string(m), 400}; }
    static ApiError unauthorized(std::string_view m) { return {std::string(m), 401}; }
    static ApiError forbidden(std::string_view m) { return {std::string(m), 403}; }
    static ApiError not_found(std::string_view m) { return {std::string(m), 404}; }
    static ApiError conflict(std::string_view m) { return {std::string(m), 409}; }
    static ApiError too_large(std::string_view m) { return {std::string(m), 413}; }
    static ApiError too_many_requests(std::string_view m) { return {std::string(m), 429}; }
    static ApiError internal(std::string_view m) { return {std::string(m), 500}; }
    // The server lacks what the request needs right now (a thread the
    // system refused): the answer of a request that no thread will take.
    static ApiError unavailable(std::string_view m) { return {std::string(m), 503}; }

    // The JSON answer {"error": message}; for 500..599 logs "request failed"
    // with status and cause (target velmora::api::error) and sends the fixed
    // server-error text.
    http::Response into_response() const;
};

// Runs a handler body that yields a response or an ApiError, and answers
// with the one or the other.
template <class F> http::Response respond(F&& body) {
    std::expected<http::Response, ApiError> r = std::forward<F>(body)();
    if (!r) return r.error().into_response();
    return std::move(*r);
}

// Every database failure is the server's fault: 500, the driver's text only
// in the log.
ApiError db_error_response(const db::DbError& error);
// NotFound 404 "scene package not found for hash ..."; Root and Io 500.
ApiError content_store_error_response(const content_store::ContentStoreError& error);

} // namespace velmora::api
