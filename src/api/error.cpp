/*
 * Turns an ApiError into its JSON answer and maps database and content store errors to ApiErrors.
 * What the client reads and what stays in the log is decided in into_response alone, so the
 * mappings can put internal detail into a 500.
 */
#include "api/error.hpp"

#include "api/error_body.hpp"
#include "log/log.hpp"

namespace velmora::api {

http::Response ApiError::into_response() const {
    std::string_view shown = message;
    // A 404 leaves with its own message; a 503 is logged and leaves with the fixed text.
    if (status >= 500 && status <= 599) {
        log::error("velmora::api::error", "request failed",
                   {{"status", static_cast<unsigned>(status)}, {"cause", message}});
        shown = server_error_text;
    }
    return http::Response::json(status, error_body_json(shown));
}

ApiError db_error_response(const db::DbError& error) { return ApiError::internal(error.message()); }

ApiError content_store_error_response(const content_store::ContentStoreError& error) {
    using Kind = content_store::ContentStoreError::Kind;
    switch (error.kind()) {
    case Kind::NotFound: return ApiError::not_found("scene package not found for hash " + error.text());
    case Kind::Root: return ApiError::internal("content store root error: " + error.text());
    case Kind::Io: return ApiError::internal(error.io_error().message());
    }
    return ApiError::internal(error.message());
}

} // namespace velmora::api
