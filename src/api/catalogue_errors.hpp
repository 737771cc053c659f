#pragma once
// The answers to the catalogue's domain errors: each kind gets its fixed
// status; database and store failures are the server's fault (500, the
// cause only in the log).

#include "api/error.hpp"
#include "domain/booth_media.hpp"
#include "domain/career_worlds.hpp"
#include "domain/professions.hpp"

namespace velmora::api {

// NotFound 404 "Diesen Beruf gibt es nicht: <slug>", BadRequest 400, Db 500.
ApiError profession_error_response(const domain::professions::ProfessionError& error);
// NotFound 404 "Diese Tessara gibt es nicht: <slug>", Validation 400, Db
// 500, Content as content_store_error_response.
ApiError career_world_error_response(const domain::career_worlds::CareerWorldError& error);
// UnknownProfession 404 "Diesen Beruf gibt es nicht: <slug>", NoImage 404,
// BadRequest 400, Db 500, Store as content_store_error_response.
ApiError booth_media_error_response(const domain::booth_media::BoothMediaError& error);

} // namespace velmora::api
