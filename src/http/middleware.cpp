/*
 * Builds the layers that wrap a handler: each returned lambda does its work on the request, calls
 * next, and hooks the rest onto the response with then, so that it also covers answers made later.
 * The id layer has to run outside the trace and propagation layers for a generated id to reach the
 * log and the response, as those two only read the request's header.
 */
#include "http/middleware.hpp"

#include <chrono>
#include <cstdio>
#include <memory>

#include "log/log.hpp"
#include "util/ascii.hpp"
#include "util/uuid.hpp"

namespace velmora::http {

// Request ids only need to be unique enough to correlate log lines.
std::string random_uuid_v4() { return util::uuid_text(util::non_secret_uuid_v4()); }

Middleware request_id_layer() {
    return [](Request& req, const Handler& next) {
        // Only a missing header gets a new id; one that is present but empty counts as present and
        // stays.
        if (!req.headers.contains("x-request-id")) req.headers.set("x-request-id", random_uuid_v4());
        return next(req);
    };
}

Middleware propagate_request_id_layer() {
    return [](Request& req, const Handler& next) {
        Response res = next(req);
        // Read after next has run, so an id set further in is seen too. The copy is owned because
        // the answer may be made after this call has returned.
        std::string id(req.headers.get("x-request-id").value_or(""));
        if (req.headers.contains("x-request-id"))
            res.then([id = std::move(id)](Response& r) {
                if (!r.headers.contains("x-request-id")) r.headers.set("x-request-id", id);
            });
        return res;
    };
}

namespace {

// The cast cuts off fractions: 1999 microseconds give "1 ms".
std::string millis_text(std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

} // namespace

Middleware trace_layer(std::string target) {
    return [target = std::move(target)](Request& req, const Handler& next) {
        std::string id(req.headers.get("x-request-id").value_or(""));
        // An id that is not plain header text is logged as empty; the request's own header is left
        // as it came.
        if (!util::ascii::is_plain_header_text(id)) id.clear();
        log::Span span(
            "http",
            {{"method", req.method}, {"uri", log::client_text(req.path)}, {"request_id", log::client_text(id)}});
        // The clock covers the inner layers and, for a deferred answer, the wait until it is made.
        const auto start = std::chrono::steady_clock::now();
        Response res = next(req);
        // An answer made after the body is logged once it is made, inside
        // the span of its request.
        auto spans = res.deferred() ? log::current_spans() : std::vector<log::SpanData>{};
        res.then([target, start, spans = std::move(spans)](Response& r) {
            std::optional<log::SpanRestore> restore;
            // An answer that is already there needs no restore, as the span opened above is still
            // current then.
            if (!spans.empty()) restore.emplace(spans);
            const auto latency = std::chrono::steady_clock::now() - start;
            if (log::enabled(log::Level::Debug, target))
                log::debug(target, "finished processing request",
                           {{"latency", millis_text(latency)}, {"status", r.status}});
            if (r.status >= 500 && r.status <= 599) {
                std::string cls = "Status code: ";
                cls += std::to_string(r.status);
                if (auto phrase = reason_phrase(r.status); !phrase.empty()) {
                    cls += ' ';
                    cls += phrase;
                }
                log::warn(target, "response failed", {{"classification", cls}, {"latency", millis_text(latency)}});
            }
            if (r.file) {
                // The body is sent later on the I/O thread; carry the span there.
                auto stream_spans = log::current_spans();
                // A hook set further in is wrapped, not lost: it runs first, within the restored
                // span.
                auto inner = std::move(r.on_stream_end);
                r.on_stream_end = [stream_spans = std::move(stream_spans), inner = std::move(inner), target, start,
                                   status = r.status]() {
                    log::SpanRestore restore(stream_spans);
                    if (inner) inner();
                    log::debug(target, "end of stream",
                               {{"stream_duration", millis_text(std::chrono::steady_clock::now() - start)},
                                {"status", status}});
                };
            }
        });
        return res;
    };
}

Middleware set_response_header_layer(std::string name, std::string value) {
    return [name = std::move(name), value = std::move(value)](Request& req, const Handler& next) {
        Response res = next(req);
        res.then([&name, &value](Response& r) { r.headers.set(name, value); });
        return res;
    };
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    if (!util::ascii::is_plain_header_text(value)) return std::nullopt;
    // Just one sign is taken off, so "+42" is read as 42.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    return util::ascii::parse_decimal(value);
}

} // namespace velmora::http
