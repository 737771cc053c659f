#pragma once
// The glue between the HTTP front and the records: a handler names the
// record it takes, and a refused body or query becomes the front's plain-text
// answer (400/413/415/422) before the handler runs.
//
//     auto body = api::read_record_body<auth::LoginBody>(req);
//     if (!body) return std::move(body.error());
//     ...
//     return api::record_response(view);

#include <expected>
#include <string_view>
#include <utility>

#include "http/json_body.hpp"
#include "json/query.hpp"
#include "json/reader.hpp"

namespace velmora::api {

template <class T> [[nodiscard]] std::expected<T, http::Response> read_record_body(http::Request& req) {
    return http::read_json_body<T>(req, [](std::string_view text) -> std::expected<T, http::JsonReadFailure> {
        auto r = json::read_body<T>(text);
        if (r) return std::move(*r);
        return std::unexpected(http::JsonReadFailure{r.error().is_syntax() ? http::JsonReadFailure::Kind::Syntax
                                                                           : http::JsonReadFailure::Kind::Data,
                                                     r.error().text()});
    });
}

// `query` is the text after the first "?" (empty when there is none).
template <class T> [[nodiscard]] std::expected<T, http::Response> read_record_query(std::string_view query) {
    auto r = json::read_query<T>(query);
    if (r) return std::move(*r);
    return std::unexpected(http::query_refusal(r.error().text()));
}

// A record (or a list of records) as the whole JSON answer: compact text in
// declaration order with the JSON content type.
template <class T> http::Response record_response(const T& record, unsigned status = 200) {
    return http::Response::json(status, json::to_json(record));
}

} // namespace velmora::api
