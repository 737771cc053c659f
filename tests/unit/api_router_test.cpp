/*
 * Sends requests straight into http::Router::handle and compares status, body and headers with
 * literal values. sample_routes gives a small route table, build_router puts catch-alls, fixed
 * headers, a length guard and a log span around it, and mount_static_sites adds the client,
 * landing and staff pages. call makes one request, and body_of turns an answer into text even when
 * its content lies in a file. Error texts are compared to the letter, so a change of wording in
 * the answers has to be made here too.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "api/error.hpp"
#include "api/router.hpp"
#include "api/web.hpp"

using namespace velmora;
using http::Request;
using http::Response;
namespace fs = std::filesystem;

namespace {

// What a client reads in place of the cause of a server error. The umlaut is spelled as its two
// UTF-8 bytes; \xA4 ends there only because t is no hex digit, so a following letter from a to f
// would be drawn into the escape.
const std::string server_error_json =
    "{\"error\":\"Auf dem Server ist ein Fehler aufgetreten. Bitte sp\xC3\xA4ter erneut versuchen.\"}";

// A file answer holds a descriptor, an offset and a length instead of bytes. pread reads that
// range without moving the descriptor's own position.
std::string body_of(const Response& r) {
    if (!r.file) return r.body;
    std::string out(r.file->length, '\0');
    auto n = ::pread(r.file->file->fd(), out.data(), out.size(), static_cast<off_t>(r.file->offset));
    // pread gives -1 on failure and may deliver less than asked. Cutting to n turns a failed read
    // into an empty string and keeps the zero bytes of the buffer out of the comparison.
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

Response call(const http::Router& r, std::string method, std::string target, http::Headers h = {}) {
    Request req = http::make_request(std::move(method), std::move(target), std::move(h));
    return r.handle(req);
}

api::ApiRoutes sample_routes() {
    api::ApiRoutes routes;
    routes.health.get("/api/health", [](Request&) { return Response::json(200, "{\"status\":\"ok\"}"); });
    routes.halls.get("/api/halls", [](Request&) { return Response::json(200, "[]"); });
    routes.auth.post("/api/auth/login", [](Request&) { return Response::json(200, "{}"); });
    // The cause goes into the error but must not come out in the answer; the log test looks for
    // this same text on stdout.
    routes.groups.get("/api/broken", [](Request&) { return api::ApiError::internal("disk on fire").into_response(); });
    http::Router media;
    // Answers with the body limit in force for the request, so that a test can read the limit from
    // the response body.
    media.put("/api/admin/professions/{slug}/media/{kind}",
              [](Request& req) { return Response::text(200, std::to_string(req.effective_body_limit())); });
    // Applied while media holds just the upload route; after the merge the call would have to go
    // to the whole professions group.
    api::apply_body_group(media, api::booth_media_body_limit, false);
    routes.professions.merge(std::move(media));
    return routes;
}

} // namespace

// Statuses 500 to 599 swap the message for the general text, all others in the table show it as
// given. The rows at 499, 500, 599 and 600 stand on both sides of each limit, and the row with
// quotes, newline and backslash checks the JSON escaping.
TEST(ApiError, StatusDecidesWhatTheClientSees) {
    struct Case {
        std::string message;
        std::uint16_t status;
        std::string body;
    };
    const Case cases[] = {
        {"not your group", 403, "{\"error\":\"not your group\"}"},
        {"", 400, "{\"error\":\"\"}"},
        {"odd", 499, "{\"error\":\"odd\"}"},
        {"say \"hi\"\n\\", 400, "{\"error\":\"say \\\"hi\\\"\\n\\\\\"}"},
        {"driver exploded", 500, server_error_json},
        {"gateway", 599, server_error_json},
        {"six hundred", 600, "{\"error\":\"six hundred\"}"},
    };
    for (const auto& c : cases) {
        Response r = api::ApiError{c.message, c.status}.into_response();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body) << c.message;
        EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
    }
    EXPECT_EQ(api::ApiError::bad_request("x").status, 400);
    EXPECT_EQ(api::ApiError::unauthorized("x").status, 401);
    EXPECT_EQ(api::ApiError::forbidden("x").status, 403);
    EXPECT_EQ(api::ApiError::too_large("x").status, 413);
    EXPECT_EQ(api::ApiError::too_many_requests("x").status, 429);
}

// The conversions yield an ApiError whose message still names the cause. Only into_response
// replaces it, which is why the database case is checked after that step.
TEST(ApiError, StoreAndDatabaseConversions) {
    auto nf = api::content_store_error_response(content_store::ContentStoreError::not_found("abc"));
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.message, "scene package not found for hash abc");
    auto root = api::content_store_error_response(content_store::ContentStoreError::root("/x (denied)"));
    EXPECT_EQ(root.status, 500);
    EXPECT_EQ(root.message, "content store root error: /x (denied)");
    auto db = api::db_error_response(db::DbError::message("no such table: users"));
    EXPECT_EQ(db.status, 500);
    EXPECT_EQ(db.into_response().body, server_error_json);
}

TEST(ApiRouter, CatchAllsAndWrongMethodsAnswerJson) {
    http::Router r = api::build_router(sample_routes(), std::nullopt, std::nullopt);
    struct Case {
        std::string method, target;
        unsigned status;
        std::string body;
    };
    // A known path with the wrong method gets 405 and does not fall through to the catch-all's
    // 404. HEAD keeps the body of GET at this level, OPTIONS has no answer of its own, and the 404
    // text names the path without its query string.
    const Case cases[] = {
        {"GET", "/api/health", 200, "{\"status\":\"ok\"}"},
        {"HEAD", "/api/health", 200, "{\"status\":\"ok\"}"},
        {"GET", "/api/nothing-here", 404, "{\"error\":\"no route for GET /api/nothing-here\"}"},
        {"GET", "/api/nothing-here?x=1", 404, "{\"error\":\"no route for GET /api/nothing-here\"}"},
        {"POST", "/api", 404, "{\"error\":\"no route for POST /api\"}"},
        {"GET", "/ws", 404, "{\"error\":\"no route for GET /ws\"}"},
        {"GET", "/ws/room", 404, "{\"error\":\"no route for GET /ws/room\"}"},
        {"DELETE", "/api/halls", 405, "{\"error\":\"DELETE is not allowed for /api/halls\"}"},
        {"OPTIONS", "/api/health", 405, "{\"error\":\"OPTIONS is not allowed for /api/health\"}"},
        {"GET", "/api/broken", 500, server_error_json},
        // neither /api nor /api/{*rest}: the general fallback
        {"GET", "/api/", 404, ""},
        {"GET", "/", 404, ""},
    };
    for (const auto& c : cases) {
        Response res = call(r, c.method, c.target);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
        // Every answer of the API router, errors and fallback included, has
        // the fixed headers and a request id.
        EXPECT_EQ(res.headers.get("cache-control").value_or(""), "no-store") << c.target;
        EXPECT_EQ(res.headers.get("x-content-type-options").value_or(""), "nosniff");
        EXPECT_EQ(res.headers.get("cross-origin-resource-policy").value_or(""), "same-origin");
        EXPECT_EQ(res.headers.get("referrer-policy").value_or(""), "strict-origin-when-cross-origin");
        // No request in the table sends an id, so the router supplied this one; its length is
        // checked because its text is not known beforehand.
        EXPECT_EQ(res.headers.get("x-request-id").value_or("").size(), 36u) << c.target;
    }
    // An id sent by the client comes back unchanged instead of being replaced.
    http::Headers h;
    h.set("x-request-id", "my-own-id");
    EXPECT_EQ(call(r, "GET", "/api/health", h).headers.get("x-request-id").value_or(""), "my-own-id");
}

TEST(ApiRouter, DeclaredLengthGuardPerGroup) {
    http::Router r = api::build_router(sample_routes(), std::nullopt, std::nullopt);
    const std::string too_large = "{\"error\":\"Die Anfrage ist zu gro\xC3\x9F.\"}";
    struct Case {
        std::string method, target, length;
        unsigned status;
    };
    // The guard judges the declared length alone, as no body is sent here. The limit is inclusive:
    // 1048576 passes, 1048577 does not. A leading plus still counts as a number, whereas "-5" and
    // "20 00000" are not taken as a size and pass. /api/nothing gets 413 rather than 404, so the
    // guard comes before the catch-all.
    const Case cases[] = {
        {"POST", "/api/auth/login", "1048577", 413},
        {"POST", "/api/auth/login", "1048576", 200},
        {"POST", "/api/auth/login", "+2000000", 413},
        {"POST", "/api/auth/login", "-5", 200},
        {"POST", "/api/auth/login", "20 00000", 200},
        {"POST", "/api/nothing", "99999999", 413},
        // the booth-media upload group has no guard
        {"PUT", "/api/admin/professions/x/media/logo", "3000000", 200},
    };
    for (const auto& c : cases) {
        http::Headers h;
        h.set("content-length", c.length);
        Response res = call(r, c.method, c.target, h);
        EXPECT_EQ(res.status, c.status) << c.target << " " << c.length;
        if (c.status == 413) {
            EXPECT_EQ(res.body, too_large);
        }
    }
    // 5242880 is 5 * 1048576: the handler sees the limit of its own group, which is higher than
    // the 1048576 of the guarded routes.
    EXPECT_EQ(call(r, "PUT", "/api/admin/professions/x/media/logo").body, "5242880");
}

// Gives each test a fresh tree with a client and a site directory. The process id in the path
// keeps test processes running at the same time apart.
class WebSitesTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::temp_directory_path() / ("velmora_web_" + std::to_string(::getpid()));
        // A directory left by an earlier process with the same id would otherwise add its files to
        // the tree.
        fs::remove_all(base);
        fs::create_directories(base / "client");
        fs::create_directories(base / "site" / "verwaltung");
        // Each file holds a different short word, so the body of an answer tells which file was
        // served.
        write(base / "client" / "index.html", "client");
        write(base / "client" / "game.wasm", "wasm");
        write(base / "site" / "index.html", "landing");
        write(base / "site" / "impressum.html", "impressum");
        write(base / "site" / "verwaltung" / "index.html", "staff");
        write(base / "site" / "verwaltung" / "app.js", "js");
        fonts.style_host = "https://fonts.example.org";
        fonts.file_host = "https://files.example.org";
    }
    void TearDown() override { fs::remove_all(base); }
    // The temporary stream is closed at the end of the statement, so the text is on file before a
    // router looks for it. An ofstream creates no directories; they have to exist first.
    static void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }
    // Call this once the tree is as the test wants it; the test for missing pieces deletes a file
    // beforehand.
    http::Router mounted() {
        return api::mount_static_sites(api::build_router(sample_routes(), std::nullopt, std::nullopt), base / "client",
                                       base / "site", fonts);
    }
    fs::path base;
    // The two hosts differ so that a policy with style-src and font-src mixed up would not compare
    // equal.
    api::FontHosts fonts;
};

TEST_F(WebSitesTest, PoliciesAreComposedFromTheFontHosts) {
    EXPECT_EQ(api::landing_content_security_policy(fonts),
              "default-src 'self'; script-src 'self' 'sha256-KZlRMR92FjdAfey8F+xPNgbtCYXDgj4NpR7139awzik='; "
              "style-src 'self' https://fonts.example.org; font-src https://files.example.org; img-src 'self'; "
              "connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'");
    EXPECT_EQ(api::staff_content_security_policy(fonts),
              "default-src 'self'; script-src 'self'; style-src 'self' https://fonts.example.org; "
              "font-src https://files.example.org; img-src 'self'; connect-src 'self'; object-src 'none'; "
              "base-uri 'self'; form-action 'self'; frame-ancestors 'none'");
    // The page test compares the header with this same constant and would not notice an edit to
    // it; the fixed length catches one that adds or drops characters.
    EXPECT_EQ(api::permissions_policy.size(), 166u);
    // An origin is scheme and host without a path. A semicolon has to be refused because it ends a
    // directive in a content security policy, and the text after it would be read as a new one.
    EXPECT_TRUE(api::is_https_origin("https://fonts.googleapis.com"));
    EXPECT_FALSE(api::is_https_origin("http://fonts.googleapis.com"));
    EXPECT_FALSE(api::is_https_origin("https://a.org/path"));
    EXPECT_FALSE(api::is_https_origin("https://a.org; script-src *"));
}

TEST_F(WebSitesTest, ClientLandingAndStaffPages) {
    http::Router r = mounted();
    enum Site { Client, Landing, Staff, Api };
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
        Site site;
    };
    // /app/levels/3 names no file and still gets the client page with 200, while /app/missing.wasm
    // is an empty 404. On the landing site an unknown path shows the landing page with status 404,
    // and /impressum finds impressum.html. /verwaltungx and /Verwaltung show that the staff prefix
    // must match a whole segment and its case.
    const Case cases[] = {
        {"/app/", 200, "client", Client},
        {"/app", 200, "client", Client},
        {"/app/levels/3", 200, "client", Client},
        {"/app/game.wasm", 200, "wasm", Client},
        {"/app/missing.wasm", 404, "", Client},
        {"/", 200, "landing", Landing},
        {"/nothing-here", 404, "landing", Landing},
        {"/impressum", 200, "impressum", Landing},
        {"/presse", 404, "landing", Landing},
        {"/verwaltung", 200, "staff", Staff},
        {"/verwaltung/", 200, "staff", Staff},
        {"/verwaltung/app.js", 200, "js", Staff},
        {"/verwaltungx", 404, "landing", Landing},
        {"/Verwaltung", 404, "landing", Landing},
        {"/api/nothing-here", 404, "{\"error\":\"no route for GET /api/nothing-here\"}", Api},
    };
    for (const auto& c : cases) {
        Response res = call(r, "GET", c.target);
        EXPECT_EQ(res.status, c.status) << c.target;
        EXPECT_EQ(body_of(res), c.body) << c.target;
        // An absent header reads as an empty string here, so checks for absence use contains
        // instead.
        auto h = [&](std::string_view name) { return std::string(res.headers.get(name).value_or("")); };
        if (c.site == Api) {
            EXPECT_EQ(h("cache-control"), "no-store");
            continue;
        }
        // The fixed headers of the API router must not spill over onto the pages mounted beside
        // it.
        EXPECT_FALSE(res.headers.contains("x-request-id")) << c.target;
        EXPECT_FALSE(res.headers.contains("cache-control")) << c.target;
        EXPECT_EQ(h("x-frame-options"), "DENY") << c.target;
        EXPECT_EQ(h("permissions-policy"), std::string(api::permissions_policy));
        if (c.site == Client) {
            // Together these two headers make the page cross-origin isolated, which browsers
            // demand before they offer shared memory to WebAssembly.
            EXPECT_EQ(h("cross-origin-opener-policy"), "same-origin") << c.target;
            EXPECT_EQ(h("cross-origin-embedder-policy"), "require-corp");
            EXPECT_EQ(h("content-security-policy"), "frame-ancestors 'none'");
        } else {
            EXPECT_FALSE(res.headers.contains("cross-origin-opener-policy"));
            EXPECT_EQ(h("content-security-policy"), c.site == Staff ? api::staff_content_security_policy(fonts)
                                                                    : api::landing_content_security_policy(fonts))
                << c.target;
            EXPECT_EQ(h("x-robots-tag"), c.site == Staff ? "noindex, nofollow" : "") << c.target;
        }
    }
}

TEST_F(WebSitesTest, MissingPiecesOnlySkipTheirSite) {
    // Without its index.html the client drops out and /app/ is treated like an unknown path of the
    // landing site: its page, status 404.
    fs::remove(base / "client" / "index.html");
    http::Router r = mounted();
    Response app = call(r, "GET", "/app/");
    EXPECT_EQ(app.status, 404u);
    EXPECT_EQ(body_of(app), "landing");

    // With neither site present, / ends at the API router's general fallback, which has an empty
    // body.
    http::Router bare = api::mount_static_sites(api::build_router(sample_routes(), std::nullopt, std::nullopt),
                                                base / "nope", std::nullopt, fonts);
    Response root = call(bare, "GET", "/");
    EXPECT_EQ(root.status, 404u);
    EXPECT_EQ(root.body, "");
}

TEST(ApiRouter, ServerErrorsAreLoggedInsideTheRequestSpan) {
    http::Router r = api::build_router(sample_routes(), std::nullopt, std::nullopt);
    http::Headers h;
    h.set("x-request-id", "req-1");
    // Capture has to start before the request and be fetched before the next one starts, since
    // googletest allows one stdout capture at a time.
    testing::internal::CaptureStdout();
    Response res = call(r, "GET", "/api/broken?secret=1", h);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(res.status, 500u);
    // Both log lines must carry this prefix. The uri is the path alone, so ?secret=1 is missing
    // from it.
    const std::string span = "http{method=GET uri=/api/broken request_id=req-1}: ";
    EXPECT_NE(out.find(span + "velmora::api::error: request failed status=500 cause=disk on fire"), std::string::npos)
        << out;
    EXPECT_NE(out.find(span + "velmora::api: response failed classification="), std::string::npos) << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << "the query string is not logged";

    // A client id with bytes outside visible ASCII is not put into the log.
    h.set("x-request-id", "bad\x01id");
    // The field stays in the span with nothing after the equals sign, rather than being left out.
    testing::internal::CaptureStdout();
    call(r, "GET", "/api/broken", h);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("http{method=GET uri=/api/broken request_id=}"), std::string::npos) << out;
}
