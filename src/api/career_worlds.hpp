#pragma once
// The career-world API: the admin's scene package upload and list, and the
// download of a package by any signed-in user.

#include <expected>
#include <functional>

#include "api/error.hpp"
#include "domain/career_worlds.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "app_state/app_state.hpp"

namespace velmora::api::career_worlds {

// GET /api/career-worlds (admin): every row, by slug.
http::Response list_career_worlds(const AppState& state, http::Request& req);
// GET /api/career-worlds/{slug}/download (any session): the package file.
http::Response download_career_world(const AppState& state, http::Request& req);
// POST /api/admin/career-worlds (admin): multipart "metadata" + "scene".
http::Response post_career_world(const AppState& state, http::Request& req);
// The upload's work, its answer made by `answer` from the row as written or
// the refusal. The refusals before the body come at once; the rest follows
// the body, which the route streams.
using UploadAnswer = std::function<http::Response(std::expected<records::CareerWorldRow, ApiError>)>;
http::Response upload_career_world(const AppState& state, http::Request& req, UploadAnswer answer);

// The three routes; the reading routes carry the 1 MiB body limit with the
// Content-Length guard, the upload its own 512 MiB + 1 MiB limit without.
http::Router career_world_routes(const AppState& state);

} // namespace velmora::api::career_worlds
