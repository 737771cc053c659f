// Any bytes as the target of a request line, taken the way the server takes
// it: split into path and query, routed (path parameters percent-decoded),
// the query decoded into pairs and read as a record, the path resolved below
// a static site's directory. No crash; decoded texts are UTF-8, and no
// resolved path leaves the directory.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "http/request_head.hpp"
#include "http/router.hpp"
#include "http/static_files.hpp"
#include "json/query.hpp"
#include "presence/ws_query.hpp"
#include "util/unicode.hpp"

namespace http = velmora::http;
using velmora::util::unicode::is_valid_utf8;

namespace {

const http::Router& router() {
    static const http::Router r = [] {
        auto echo = [](http::Request& req) {
            std::string out;
            for (const auto& [name, value] : req.params) {
                if (!is_valid_utf8(value)) std::abort();
                out += name + "=" + value + "\n";
            }
            return http::Response::text(200, out);
        };
        http::Router r;
        r.get("/api/health", echo);
        r.get("/api/professions/{slug}", echo);
        r.put("/api/professions/{slug}/media/{kind}", echo);
        r.get("/api/{*rest}", echo);
        r.get("/ws/room/{room_id}", echo);
        auto app = std::make_shared<http::Router>();
        app->fallback([](http::Request& req) {
            if (req.path.empty() || req.path.front() != '/') std::abort();
            return http::Response::empty(204);
        });
        r.nest("/app", app);
        return r;
    }();
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    http::Request req;
    req.method = "GET";
    req.target.assign(reinterpret_cast<const char*>(data), size);
    if (!http::split_target(req)) return 0;
    if (req.path.empty() || (req.path.front() != '/' && req.path != "*")) std::abort();
    if (req.query.find('#') != std::string::npos) std::abort();

    http::Request routed = req;
    (void)router().handle(routed);

    for (const auto& [key, value] : velmora::json::decode_query(req.query))
        if (!is_valid_utf8(key) || !is_valid_utf8(value)) std::abort();
    (void)velmora::json::read_query<velmora::presence::WsQuery>(req.query);

    const std::filesystem::path root = "/srv/site";
    if (auto p = http::resolve_static_path(root, req.path)) {
        for (const auto& part : p->lexically_relative(root))
            if (part == "..") std::abort();
        if (p->lexically_normal().string().rfind(root.string(), 0) != 0) std::abort();
    }
    return 0;
}
