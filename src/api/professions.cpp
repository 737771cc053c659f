/*
 * Serves the profession catalogue and its booth pictures: the list, single professions and their
 * media for reading, and changes to them behind an admin check. The list is a kept answer, reused
 * only while the data version and the presence of the booth files it told of are unchanged. An
 * upload runs in two stages: the checks that need no body come first, then the form streams into a
 * FileForm and a callback stores the picture it gathered. Errors of the domain layer become
 * answers through the shared error mappers.
 */
#include "api/professions.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/admin_auth.hpp"
#include "api/catalogue_errors.hpp"
#include "api/database_runner.hpp"
#include "api/multipart_form.hpp"
#include "api/record_body.hpp"
#include "api/router.hpp"
#include "api/stored_file.hpp"
#include "domain/booth_media.hpp"
#include "domain/booth_files.hpp"
#include "json/writer.hpp"
#include "util/ascii.hpp"

namespace velmora::api::professions {
namespace {

// The answer of a profession's removal.
struct DeletedAnswer {
    bool ok = true;
    std::string slug;
};

} // namespace
} // namespace velmora::api::professions

// Must stand before delete_profession writes its answer, since a specialization declared after its
// first use is ill-formed. It can't be declared inside this API namespace, which is why that is
// closed and reopened around it.
template <> struct velmora::json::Record<velmora::api::professions::DeletedAnswer> {
    using R = velmora::api::professions::DeletedAnswer;
    static constexpr std::string_view name = "DeletedAnswer";
    static constexpr auto fields = std::make_tuple(json::field("ok", &R::ok), json::field("slug", &R::slug));
};

namespace velmora::api::professions {
namespace {

constexpr std::string_view bad_kind_text = "Medienart muss \u201elogo\u201c oder \u201eadvertisement\u201c sein.";
constexpr std::string_view too_many_media = "Zu viele Standbilder. Bitte in ein paar Minuten erneut versuchen.";
constexpr std::string_view picture_file_missing = "Die Bilddatei zu diesem Beruf wurde nicht gefunden.";

// A missing parameter becomes an empty string, so callers have no separate case for it. The copy
// also lets the upload carry the slug on into its callback.
std::string param(const http::Request& req, std::string_view name) { return std::string(req.param(name).value_or("")); }

// Turns the path's {kind} into a MediaKind; a text the domain does not know ends as a bad request.
[[nodiscard]] std::expected<domain::booth_media::MediaKind, ApiError> media_kind(const http::Request& req) {
    auto kind = domain::booth_media::media_kind_from_text(param(req, "kind"));
    if (!kind) return std::unexpected(ApiError::bad_request(bad_kind_text));
    return *kind;
}

// Whether the booth has its file is not read from the record but asked of the view, so the caller
// decides which moment the answer describes.
void write_view(json::Writer& w, const domain::content::BoothFiles::View& booths, const records::Profession& p) {
    domain::professions::write_profession_json(w, p, booths.has_file(p.slug));
}

// Shared by the single read and the admin's save, so both answer in the same form.
http::Response view_ok(const AppState& state, const records::Profession& p) {
    json::Writer w;
    write_view(w, state.booths->look(), p);
    return http::Response::json(200, w.take());
}

// What the form of one picture upload has delivered so far.
struct FileForm {
    // True from the start of a file part to its end; parse_refusal picks its text by it.
    bool in_file = false;
    // Nothing here means that no file part came. A file part without content leaves an empty
    // string instead, which store_form passes on to the domain.
    std::optional<std::string> bytes;
    std::optional<std::string> declared_type;
    // Set just before a callback stops the form.
    std::optional<ApiError> refusal;

    http::Flow begin(const http::PartHeaders& h) {
        const std::string name = h.name.value_or("");
        // A part without a name has the empty name here and is refused like an unknown field.
        if (name != "file") {
            refusal = ApiError::bad_request("Unerwartetes Feld im Upload: " + name);
            return http::Flow::stop;
        }
        in_file = true;
        declared_type = h.content_type; // the last file field's type goes with its bytes
        // Starts afresh for each file part, so the last one wins: after parts of 10 and then 4
        // bytes, 4 bytes are left.
        bytes.emplace();
        return http::Flow::proceed;
    }
    http::Flow data(std::string_view chunk) {
        // A part can arrive in several chunks, so they are joined. The optional surely holds a
        // string here, because begin fills it whenever it sets in_file.
        if (in_file) bytes->append(chunk);
        return http::Flow::proceed;
    }
    http::Flow end() {
        in_file = false;
        return http::Flow::proceed;
    }
    ApiError parse_refusal(const http::MultipartError& e) const {
        // Blames the file only when the error struck inside its part; a bad boundary or an error
        // outside the file part is put down to the upload as a whole.
        if (e.kind != http::MultipartError::Kind::InvalidBoundary && e.in_part && in_file)
            return ApiError::bad_request("Die Datei konnte nicht gelesen werden: " + e.message());
        return ApiError::bad_request("Der Upload ist unlesbar: " + e.message());
    }
};

} // namespace

http::Response list_professions(const AppState& state, ProfessionListKeeper& keeper) {
    // The booth files as they are now, looked at once for the whole list.
    const auto booths = state.booths->look();
    // The data version covers only the database, so the booth files need a check of their own.
    // files[i] belongs to slugs[i]: if the list told true for a slug and the view now says false,
    // the list is made anew.
    auto same_files = [&](const BoothFacts& told) {
        for (std::size_t i = 0; i < told.slugs.size(); ++i)
            if (booths.has_file(told.slugs[i]) != told.files[i]) return false;
        return true;
    };
    return keeper.answer(state, same_files, [&]() -> std::expected<ProfessionListKeeper::Made, http::Response> {
        auto list = domain::professions::list_professions(*state.db);
        if (!list) return std::unexpected(profession_error_response(list.error()).into_response());
        ProfessionListKeeper::Made made;
        json::Writer w;
        // About a kilobyte per profession: one allocation instead of a dozen
        // regrowths of the answer.
        w.str().reserve(list->size() * 1024 + 2);
        w.raw('[');
        for (std::size_t i = 0; i < list->size(); ++i) {
            const records::Profession& p = (*list)[i];
            // The comma precedes each element but the first, so an empty catalogue gives [].
            if (i) w.raw(',');
            // Asked once and used for both the JSON and the facts, so what is compared later is
            // exactly what was told.
            const bool has_file = booths.has_file(p.slug);
            domain::professions::write_profession_json(w, p, has_file);
            // Both lists must grow together, as same_files pairs them by index.
            made.facts.slugs.push_back(p.slug);
            made.facts.files.push_back(has_file);
        }
        w.raw(']');
        made.body = w.take();
        return made;
    });
}

http::Response get_profession(const AppState& state, http::Request& req) {
    auto p = domain::professions::profession_detail(*state.db, param(req, "slug"));
    if (!p) return profession_error_response(p.error()).into_response();
    return view_ok(state, *p);
}

http::Response put_profession(const AppState& state, http::Request& req) {
    // The body is read first: a request the JSON reader refuses gets its
    // plain-text answer whoever sent it.
    auto body = read_record_body<records::Profession>(req);
    if (!body) return std::move(body.error());
    if (auto admin = admin_auth::require_admin(state, req); !admin) return admin.error().into_response();
    auto stored = domain::professions::put_profession(*state.db, param(req, "slug"), std::move(*body));
    if (!stored) return profession_error_response(stored.error()).into_response();
    // Answers with the record the domain returned, not with the body that was sent.
    return view_ok(state, *stored);
}

http::Response delete_profession(const AppState& state, http::Request& req) {
    if (auto admin = admin_auth::require_admin(state, req); !admin) return admin.error().into_response();
    // Copied out because the answer names the slug again after the removal.
    std::string slug = param(req, "slug");
    if (auto r = domain::professions::delete_profession(*state.db, slug); !r)
        return profession_error_response(r.error()).into_response();
    return record_response(DeletedAnswer{true, std::move(slug)});
}

http::Response get_booth_media(const AppState& state, http::Request& req) {
    return respond([&]() -> std::expected<http::Response, ApiError> {
        auto kind = media_kind(req);
        if (!kind) return std::unexpected(std::move(kind.error()));
        auto media = domain::booth_media::find_booth_media(*state.db, param(req, "slug"), *kind);
        if (!media) return std::unexpected(booth_media_error_response(media.error()));

        // The stored path is what is opened; the name is not rebuilt from
        // the hash.
        auto file = state.content->open_media(media->file_path);
        if (!file) {
            // A picture known to the database whose file is gone gets a not-found with its own
            // text; other storage errors go through the mapper.
            if (file.error().kind() == content_store::ContentStoreError::Kind::NotFound)
                return std::unexpected(ApiError::not_found(picture_file_missing));
            return std::unexpected(content_store_error_response(file.error()));
        }
        // Both texts are stored data about to become header values, where a line break would end
        // the header early. Unfit text turns into an internal error before a response is built.
        if (!util::ascii::is_plain_header_text(media->content_type) ||
            !util::ascii::is_plain_header_text(media->content_hash))
            return std::unexpected(ApiError::internal("stored picture text is not a valid header value"));
        auto region = stored_file_region(*file);
        if (!region) return std::unexpected(std::move(region.error()));

        http::Response res;
        res.status = 200;
        res.headers.set("content-type", media->content_type);
        res.headers.set("x-content-hash", media->content_hash);
        // The picture leaves as a file region instead of a body string filled here.
        res.file = std::move(*region);
        return res;
    });
}

namespace {

// Steps after the form has been read: the picture it delivered, stored.
[[nodiscard]] std::expected<records::Profession, ApiError> store_form(const AppState& state, const std::string& slug,
                                                                      domain::booth_media::MediaKind kind,
                                                                      FileForm& form,
                                                                      std::expected<void, ApiError> read) {
    // The outcome is checked before the bytes, since a form that broke off may have left half a
    // picture in them.
    if (!read) return std::unexpected(std::move(read.error()));
    if (!form.bytes) return std::unexpected(ApiError::bad_request("Es wurde keine Datei mitgeschickt."));

    // A part without a type passes on nothing rather than an empty text. The view borrows from
    // `form`, which must stay unchanged until the store call returns.
    std::optional<std::string_view> declared;
    if (form.declared_type) declared = *form.declared_type;
    auto stored = domain::booth_media::store_booth_media(*state.db, *state.content, slug, kind, *form.bytes, declared);
    if (!stored) return std::unexpected(booth_media_error_response(stored.error()));
    return std::move(*stored);
}

} // namespace

// Each path ends in `answer`, at once for an early refusal or after the body for a form, so the
// caller alone shapes the response.
http::Response upload_booth_media(const AppState& state, http::Request& req, MediaAnswer answer) {
    if (auto admin = admin_auth::require_admin(state, req); !admin)
        return answer(std::unexpected(std::move(admin.error())));
    auto kind = media_kind(req);
    if (!kind) return answer(std::unexpected(std::move(kind.error())));
    std::string slug = param(req, "slug");
    // The profession is looked up before the rate limit, so requests for
    // unknown professions are not counted.
    auto known = domain::professions::profession_detail(*state.db, slug);
    if (!known) {
        // A database failure must not pass for an unknown profession; the other error kinds are
        // told as one. The dereference relies on db_error() being set for Kind::Db.
        if (known.error().kind() == domain::professions::ProfessionError::Kind::Db)
            return answer(std::unexpected(
                booth_media_error_response(domain::booth_media::BoothMediaError::db(*known.error().db_error()))));
        return answer(std::unexpected(
            booth_media_error_response(domain::booth_media::BoothMediaError::unknown_profession(slug))));
    }
    // The upload limit is counted per bearer token, so the token itself is needed here besides the
    // admin check.
    auto token = admin_auth::bearer_token(req);
    if (!token) return answer(std::unexpected(std::move(token.error())));
    if (!state.auth->limiter.check_media_upload(*token))
        return answer(std::unexpected(ApiError::too_many_requests(too_many_media)));

    // Shared because the parser's callbacks fill it and the lambda below reads it afterwards. That
    // lambda runs once the body is in, when this function has returned, so it owns copies of all
    // it uses and must not capture by reference.
    auto form = std::make_shared<FileForm>();
    return multipart_form::read_form_into(req, form,
                                          [state, slug = std::move(slug), kind = *kind, form,
                                           answer = std::move(answer)](std::expected<void, ApiError> read) {
                                              return answer(store_form(state, slug, kind, *form, std::move(read)));
                                          });
}

http::Response put_booth_media(const AppState& state, http::Request& req) {
    return upload_booth_media(state, req, [](std::expected<records::Profession, ApiError> p) {
        if (!p) return p.error().into_response();
        // The booth-media answers carry the record itself, in its declared
        // key order, without `from_content`.
        return record_response(*p);
    });
}

http::Response delete_booth_media(const AppState& state, http::Request& req) {
    return respond([&]() -> std::expected<http::Response, ApiError> {
        if (auto admin = admin_auth::require_admin(state, req); !admin)
            return std::unexpected(std::move(admin.error()));
        auto kind = media_kind(req);
        if (!kind) return std::unexpected(std::move(kind.error()));
        // Clearing a picture is not counted against the upload limit, which only
        // upload_booth_media asks.
        auto p = domain::booth_media::clear_booth_media(*state.db, param(req, "slug"), *kind);
        if (!p) return std::unexpected(booth_media_error_response(p.error()));
        return record_response(*p);
    });
}

http::Router profession_routes(const AppState& state) {
    // Each handler holds its own copy of the state, so it does not depend on the reference given
    // to this function.
    auto bind = [state](http::Response (*h)(const AppState&, http::Request&)) {
        return [state, h](http::Request& req) { return h(state, req); };
    };
    http::Router catalogue;
    // Made once with the route; a keeper made per request would never have an answer to reuse.
    catalogue.get("/api/professions", [state, keeper = std::make_shared<ProfessionListKeeper>()](http::Request&) {
        return list_professions(state, *keeper);
    });
    catalogue.get("/api/professions/{slug}", bind(get_profession));
    catalogue.get("/api/professions/{slug}/media/{kind}", bind(get_booth_media));
    catalogue.run_with(database_runner(state));
    catalogue.put("/api/admin/professions/{slug}", bind(put_profession));
    catalogue.del("/api/admin/professions/{slug}", bind(delete_profession));
    // The last argument asks for the Content-Length guard, which the media group below goes
    // without.
    apply_body_group(catalogue, catalogue_body_limit, true);

    // Pictures are checked against their own per-kind limits by the upload,
    // so this group has no Content-Length guard.
    http::Router media;
    media.put("/api/admin/professions/{slug}/media/{kind}", bind(put_booth_media));
    // The upload answers through read_form, whose response follows the body, so its route has to
    // stream.
    media.stream_body();
    media.del("/api/admin/professions/{slug}/media/{kind}", bind(delete_booth_media));
    apply_body_group(media, booth_media_body_limit, false);

    http::Router router;
    // Joined only after each group has its own body limit and guard setting.
    router.merge(std::move(catalogue));
    router.merge(std::move(media));
    return router;
}

} // namespace velmora::api::professions
