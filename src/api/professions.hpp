#pragma once
// The profession catalogue API: the public list, detail and booth pictures,
// and the admin's profession upsert and delete and picture upload and
// removal.

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "api/error.hpp"
#include "api/kept_answer.hpp"
#include "domain/content_dir.hpp"
#include "domain/professions.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "app_state/app_state.hpp"

namespace velmora::api::professions {

// The public view of a profession is written with keys sorted at every
// level, with `from_content` when the content directory (resolved at start)
// holds the profession's booth.

// What a profession list told of the booth files, which the database does
// not know: each profession's slug, in the list's order, and whether its
// booth had its file.
struct BoothFacts {
    std::vector<std::string> slugs;
    std::vector<bool> files;
};
using ProfessionListKeeper = AnswerKeeper<BoothFacts>;

// GET /api/professions and GET /api/professions/{slug} (public). The list
// uses the answer `keeper` holds while the data and the booth files are as
// they were for it, and leaves its own there.
http::Response list_professions(const AppState& state, ProfessionListKeeper& keeper);
http::Response get_profession(const AppState& state, http::Request& req);
// PUT and DELETE /api/admin/professions/{slug} (admin).
http::Response put_profession(const AppState& state, http::Request& req);
http::Response delete_profession(const AppState& state, http::Request& req);

// GET /api/professions/{slug}/media/{kind} (public): the stored picture.
http::Response get_booth_media(const AppState& state, http::Request& req);
// PUT /api/admin/professions/{slug}/media/{kind} (admin): multipart "file".
http::Response put_booth_media(const AppState& state, http::Request& req);
// The upload's work, its answer made by `answer` from the stored profession
// or the refusal; what follows the refusals before the body comes after the
// body, which the route streams.
using MediaAnswer = std::function<http::Response(std::expected<records::Profession, ApiError>)>;
http::Response upload_booth_media(const AppState& state, http::Request& req, MediaAnswer answer);
// DELETE /api/admin/professions/{slug}/media/{kind} (admin).
http::Response delete_booth_media(const AppState& state, http::Request& req);

// Every profession and booth-media route: the reading and profession
// routes with the 1 MiB body limit and the Content-Length guard, the two
// picture routes with a 5 MiB limit and no guard.
http::Router profession_routes(const AppState& state);

} // namespace velmora::api::professions
