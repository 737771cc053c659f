#pragma once
// The one router of the server: every API and WebSocket route with its
// request-body limit, the JSON catch-alls under /api and /ws, the JSON 405
// for a wrong method, the layers every API request passes through (request
// id, the "http" trace span, four fixed response headers) and, behind all
// that, the static web sites.
//
// Each subsystem hands in its ready route table; a table left empty is
// simply not served, so wiring a new group is one assignment.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "api/web.hpp"
#include "http/router.hpp"

namespace velmora::api {

inline constexpr std::size_t main_body_limit = 1'048'576;
inline constexpr std::size_t catalogue_body_limit = 1'048'576;
inline constexpr std::size_t booth_media_body_limit = 5'242'880;
inline constexpr std::size_t career_world_body_limit = 1'048'576;
inline constexpr std::size_t scene_upload_body_limit = 537'919'488;  // 512 MiB plus 1 MiB of form overhead
// What the Content-Length guard lets through.
inline constexpr std::uint64_t declared_length_limit = 1'048'576;

struct ApiRoutes {
    // Main API group (body limit and Content-Length guard applied here):
    http::Router health;       // GET /api/health
    http::Router auth;         // auth_routes
    http::Router assessment;   // assessment_routes
    http::Router matching;     // POST /api/matching/recommend
    http::Router ai;           // ai_routes
    http::Router halls;        // GET /api/halls
    http::Router progress;     // POST /api/progress/submit
    http::Router users;        // users_routes
    http::Router groups;       // the routes under /api/groups and /api/invite-codes
    http::Router ws;           // ws_routes
    // Tables that carry their own body groups (see apply_body_group):
    http::Router professions;    // profession_routes
    http::Router career_worlds;  // career_world_routes
};

// Give every route of the router registered so far a body limit and, when
// guarded, the Content-Length guard outside it.
http::Router& apply_body_group(http::Router& router, std::size_t body_limit, bool length_guard);

// Answers of the router itself (ApiError JSON bodies).
http::Response route_not_found(const http::Request& req);
http::Response method_not_allowed(const http::Request& req);
// The Content-Length guard: a declared body over 1,048,576 bytes is refused
// with 413 "Die Anfrage ist zu groß." before any of it is read.
http::Response payload_too_large(http::Request& req, const http::Handler& next);

// The static sites use the web-font hosts `fonts`.
http::Router build_router(ApiRoutes routes, std::optional<std::filesystem::path> web_dir,
                          std::optional<std::filesystem::path> site_dir, const FontHosts& fonts = {});

} // namespace velmora::api
