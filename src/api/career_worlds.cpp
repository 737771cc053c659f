/*
 * Serves scene packages: a list for admins, a download for signed-in users and an admin upload
 * sent as a multipart form. List and download run inside respond, which turns a returned ApiError
 * into its answer. The upload works in two stages: the guard and the rate limit come before the
 * body, then the form reader feeds the body piece by piece into a shared SceneForm, and save_form
 * passes the result to the domain. Only a form that was read without error and holds both parts
 * gets as far as the store.
 */
#include "api/career_worlds.hpp"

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
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace velmora::api::career_worlds {
namespace {

constexpr std::string_view too_many_uploads = "Zu viele Uploads. Bitte in ein paar Minuten erneut versuchen.";
constexpr std::string_view too_many_downloads = "Zu viele Downloads. Bitte in ein paar Minuten erneut versuchen.";
constexpr std::string_view unreadable_prefix = "Der Upload ist unlesbar: ";
constexpr std::string_view unexpected_field_prefix = "Unerwartetes Feld im Upload: ";
constexpr std::string_view metadata_unreadable_prefix = "Die Metadaten konnten nicht gelesen werden: ";
constexpr std::string_view metadata_invalid_prefix = "Die Metadaten sind kein gültiges JSON: ";
constexpr std::string_view scene_unreadable_prefix = "Die Szenendatei konnte nicht gelesen werden: ";

// The metadata is two short texts; more than this is no metadata, and
// holding it would let one request fill the server's memory.
constexpr std::size_t metadata_limit = 1'048'576;

// Two string views have no operator+, so the first is copied into an owned string and the second
// appended.
std::string concat(std::string_view a, std::string_view b) {
    std::string s(a);
    s.append(b);
    return s;
}

// What the form of one upload has delivered so far.
struct SceneForm {
    // None covers the time outside a known part: before the first one begins and after each one
    // ends. parse_refusal uses this state to tell which field a broken form stopped in.
    enum class Part { None, Metadata, Scene };

    explicit SceneForm(const content_store::ContentStore& s) : store(&s) {}

    // Not owned: the content store must outlive the form, because begin builds a package on it for
    // each scene part.
    const content_store::ContentStore* store;
    Part current = Part::None;
    std::string meta_bytes;
    std::optional<std::string> meta_type;
    // Empty until a metadata part has ended and parsed. A later metadata part that also parses
    // replaces the value.
    std::optional<records::CareerWorldUploadMeta> meta;
    std::optional<domain::career_worlds::ScenePackage> scene;
    std::optional<ApiError> refusal;

    // Stores the reason and stops the flow in one step, so a form stopped here carries the text
    // for its answer.
    http::Flow refuse(std::string message) {
        refusal = ApiError::bad_request(message);
        return http::Flow::stop;
    }

    // A part without a name counts as one with an empty name and is refused like an unknown field.
    // Setting `current` here is what steers data and end for the rest of the part.
    http::Flow begin(const http::PartHeaders& h) {
        const std::string name = h.name.value_or("");
        if (name == "metadata") {
            current = Part::Metadata;
            // A repeated metadata part starts from nothing; otherwise its JSON would be appended
            // to the earlier text, and the size limit would count both.
            meta_bytes.clear();
            meta_type = h.content_type;
        } else if (name == "scene") {
            current = Part::Scene;
            scene.emplace(*store); // the last scene part wins; an earlier one is dropped
        } else {
            return refuse(concat(unexpected_field_prefix, name));
        }
        return http::Flow::proceed;
    }

    http::Flow data(std::string_view bytes) {
        if (current == Part::Scene) {
            // Scene bytes go straight to the package and are not gathered here. The optional holds
            // a value at this point, because begin fills it whenever it selects Part::Scene.
            scene->write(bytes);
        } else if (current == Part::Metadata) {
            // Checked before appending, so the buffer stays within the limit. With 1,048,000 bytes
            // held, a piece of 576 just fits (1,048,576), while one of 577 is refused.
            if (meta_bytes.size() + bytes.size() > metadata_limit)
                return refuse(concat(metadata_unreadable_prefix, http::kMultipartParseText));
            meta_bytes.append(bytes);
        }
        return http::Flow::proceed;
    }

    http::Flow end() {
        if (current == Part::Metadata) {
            // Decoding waits for the end of the part, since a piece may stop in the middle of a
            // multi-byte character or a JSON token.
            std::string text = http::decode_text(meta_bytes, meta_type);
            auto read = json::read_text<records::CareerWorldUploadMeta>(text);
            if (!read) return refuse(concat(metadata_invalid_prefix, read.error().message_with_position()));
            meta = std::move(*read);
        }
        current = Part::None;
        return http::Flow::proceed;
    }

    // The answer to a form the parser could not read, by where it broke.
    ApiError parse_refusal(const http::MultipartError& e) const {
        // Only an error inside a part is put down to that part's field. A bad boundary concerns
        // the whole form, so it gets the general prefix whatever `current` says.
        if (e.kind != http::MultipartError::Kind::InvalidBoundary && e.in_part) {
            if (current == Part::Metadata)
                return ApiError::bad_request(concat(metadata_unreadable_prefix, e.message()));
            if (current == Part::Scene) return ApiError::bad_request(concat(scene_unreadable_prefix, e.message()));
        }
        return ApiError::bad_request(concat(unreadable_prefix, e.message()));
    }
};

} // namespace

http::Response list_career_worlds(const AppState& state, http::Request& req) {
    return respond([&]() -> std::expected<http::Response, ApiError> {
        if (auto admin = admin_auth::require_admin(state, req); !admin)
            return std::unexpected(std::move(admin.error()));
        // A failed read is wrapped as a CareerWorldError first, so that it takes the same mapping
        // as the other errors of this domain and ends as a 500.
        auto rows = domain::career_worlds::fetch_career_worlds(*state.db);
        if (!rows)
            return std::unexpected(
                career_world_error_response(domain::career_worlds::CareerWorldError::db(std::move(rows.error()))));
        return record_response(*rows);
    });
}

http::Response download_career_world(const AppState& state, http::Request& req) {
    return respond([&]() -> std::expected<http::Response, ApiError> {
        auto session = admin_auth::require_session(state, req);
        if (!session) return std::unexpected(std::move(session.error()));
        std::string slug(req.param("slug").value_or(""));

        // The result has two layers: the outer one fails when the database does (500), the inner
        // one is empty when no row has this slug (404). Both must be checked before the row is
        // used.
        auto row = domain::career_worlds::fetch_career_world(*state.db, slug);
        if (!row)
            return std::unexpected(
                career_world_error_response(domain::career_worlds::CareerWorldError::db(std::move(row.error()))));
        if (!*row)
            return std::unexpected(
                career_world_error_response(domain::career_worlds::CareerWorldError::not_found(slug)));
        // Counted after the lookup: asking for packages that do not exist
        // costs nothing, every real download does.
        if (!state.auth->limiter.check_download(session->first))
            return std::unexpected(ApiError::too_many_requests(too_many_downloads));

        // The package is found by the row's content hash, not by its slug, so the bytes sent match
        // the hash announced in x-content-hash.
        auto file = state.content->open_pack((*row)->content_hash);
        if (!file) return std::unexpected(content_store_error_response(file.error()));

        // A slug of "bakery" gives attachment; filename="bakery.pck". This value, the hash and the
        // version come from stored text, so all three are checked before a response is built; one
        // unfit value ends the request with a 500 and no header is set.
        std::string disposition = "attachment; filename=\"" + (*row)->slug + ".pck\"";
        for (std::string_view v : {std::string_view(disposition), std::string_view((*row)->content_hash),
                                   std::string_view((*row)->version)}) {
            if (!http::is_header_value(v))
                return std::unexpected(ApiError::internal("stored career world text is not a valid header value"));
        }
        auto region = stored_file_region(*file);
        if (!region) return std::unexpected(std::move(region.error()));

        http::Response res;
        res.status = 200;
        res.headers.set("content-type", "application/octet-stream");
        res.headers.set("content-disposition", disposition);
        res.headers.set("x-content-hash", (*row)->content_hash);
        res.headers.set("x-scene-version", (*row)->version);
        res.file = std::move(*region);
        return res;
    });
}

namespace {

// Steps after the form has been read: what it delivered, then the store.
[[nodiscard]] std::expected<records::CareerWorldRow, ApiError> save_form(const AppState& state, SceneForm& form,
                                                                         std::expected<void, ApiError> read) {
    // The read error comes first: a form that broke off may lack a part as well, and the client
    // should hear the cause rather than that a file is missing.
    if (!read) return std::unexpected(std::move(read.error()));
    if (!form.meta) return std::unexpected(ApiError::bad_request("Es wurden keine Metadaten mitgeschickt."));
    if (!form.scene) return std::unexpected(ApiError::bad_request("Es wurde keine Szenendatei mitgeschickt."));
    // The package is moved out of the form, so one form can be saved only once.
    auto row = domain::career_worlds::save_career_world(*state.db, *form.meta, std::move(*form.scene));
    if (!row) return std::unexpected(career_world_error_response(row.error()));
    return std::move(*row);
}

} // namespace

// Every outcome goes through `answer`, refusals included, so the caller shapes both. After the
// early checks it is moved into the callback and must not be used here again.
http::Response upload_career_world(const AppState& state, http::Request& req, UploadAnswer answer) {
    if (auto admin = admin_auth::require_admin(state, req); !admin)
        return answer(std::unexpected(std::move(admin.error())));
    // The guard yields the admin, but the limiter counts by token, so the token is read from the
    // request separately.
    auto token = admin_auth::bearer_token(req);
    if (!token) return answer(std::unexpected(std::move(token.error())));
    // Before any byte of the body: every upload attempt past the guard counts.
    if (!state.auth->limiter.check_upload(*token))
        return answer(std::unexpected(ApiError::too_many_requests(too_many_uploads)));

    // Shared, because the form reader fills it and the callback reads it afterwards, possibly when
    // this function has returned. For the same reason the callback holds its own copy of `state`.
    auto form = std::make_shared<SceneForm>(*state.content);
    return multipart_form::read_form_into(
        req, form, [state, form, answer = std::move(answer)](std::expected<void, ApiError> read) {
            return answer(save_form(state, *form, std::move(read)));
        });
}

http::Response post_career_world(const AppState& state, http::Request& req) {
    return upload_career_world(state, req, [](std::expected<records::CareerWorldRow, ApiError> row) {
        if (!row) return row.error().into_response();
        return record_response(*row);
    });
}

http::Router career_world_routes(const AppState& state) {
    http::Router reading;
    reading.get("/api/career-worlds", [state](http::Request& req) { return list_career_worlds(state, req); });
    reading.get("/api/career-worlds/{slug}/download",
                [state](http::Request& req) { return download_career_world(state, req); });
    // Both reading handlers begin with short database reads, so they run on the database's
    // threads.
    reading.run_with(database_runner(state));
    apply_body_group(reading, career_world_body_limit, true);

    // A router of its own, because its settings differ from the reading routes: the body is
    // streamed, the limit is larger, and no database runner is set, which would tie up a database
    // thread while a long upload comes in.
    http::Router upload;
    upload.post("/api/admin/career-worlds", [state](http::Request& req) { return post_career_world(state, req); });
    upload.stream_body();
    apply_body_group(upload, scene_upload_body_limit, false);

    // Merged only once each group has its own runner, streaming and limit settings.
    http::Router router;
    router.merge(std::move(reading));
    router.merge(std::move(upload));
    return router;
}

} // namespace velmora::api::career_worlds
