#include "http/middleware.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <iterator>
#include <random>

#include "log/log.hpp"

namespace velmora::http {

namespace {

// A generator per thread, seeded from the system's: an id only needs to be
// unique enough to correlate log lines, and the system generator costs a
// system call per id.
std::mt19937_64& id_generator() {
    thread_local std::mt19937_64 generator = [] {
        std::uint32_t seed[8];
        if (RAND_bytes(reinterpret_cast<unsigned char*>(seed), sizeof seed) != 1) {
            // The system generator failing is close to impossible.
            std::random_device rd;
            for (auto& x : seed) x = rd();
        }
        std::seed_seq seq(std::begin(seed), std::end(seed));
        return std::mt19937_64(seq);
    }();
    return generator;
}

} // namespace

std::string random_uuid_v4() {
    unsigned char b[16];
    auto& gen = id_generator();
    for (int half = 0; half < 2; ++half) {
        std::uint64_t bits = gen();
        for (int i = 0; i < 8; ++i) b[half * 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0F]);
    }
    return out;
}

Middleware request_id_layer() {
    return [](Request& req, const Handler& next) {
        if (!req.headers.contains("x-request-id")) req.headers.set("x-request-id", random_uuid_v4());
        return next(req);
    };
}

Middleware propagate_request_id_layer() {
    return [](Request& req, const Handler& next) {
        Response res = next(req);
        std::string id(req.headers.get("x-request-id").value_or(""));
        if (req.headers.contains("x-request-id"))
            res.then([id = std::move(id)](Response& r) {
                if (!r.headers.contains("x-request-id")) r.headers.set("x-request-id", id);
            });
        return res;
    };
}

namespace {

std::string millis_text(std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

} // namespace

Middleware trace_layer(std::string target) {
    return [target = std::move(target)](Request& req, const Handler& next) {
        std::string id(req.headers.get("x-request-id").value_or(""));
        if (!is_plain_header_text(id)) id.clear();
        log::Span span("http", {{"method", req.method}, {"uri", req.path}, {"request_id", id}});
        const auto start = std::chrono::steady_clock::now();
        Response res = next(req);
        // An answer made after the body is logged once it is made, inside
        // the span of its request.
        auto spans = res.deferred() ? log::current_spans() : std::vector<log::SpanData>{};
        res.then([target, start, spans = std::move(spans)](Response& r) {
            std::optional<log::SpanRestore> restore;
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
    if (!is_plain_header_text(value)) return std::nullopt;
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

Middleware content_length_guard(std::uint64_t max, Handler too_large) {
    auto answer = std::make_shared<Handler>(std::move(too_large));
    return [max, answer](Request& req, const Handler& next) {
        if (auto v = req.headers.get("content-length")) {
            if (auto n = parse_content_length(*v); n && *n > max) return (*answer)(req);
        }
        return next(req);
    };
}

} // namespace velmora::http
