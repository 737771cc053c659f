// The static front ends as a browser meets them: the game client under
// /app, the landing site with its legal and press pages, the staff pages,
// each site's security headers, conditional and range requests, and request
// paths that try to reach files outside the served directories.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <memory>

#include "support/raw_client.hpp"
#include "support/server.hpp"

using e2e::HttpRequest;
using e2e::HttpResponse;
using e2e::RawClient;
using e2e::TestServer;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The page bodies differ from one another, so comparing a body with one of these constants also
// proves which file was served and not just that some page came back.
const std::string kClientIndex = "<!doctype html><title>Velmora client</title>";
const std::string kLanding = "<!doctype html><title>Velmora</title><p>Willkommen";
const std::string kImpressum = "<!doctype html><title>Impressum</title>";
const std::string kPresse = "<!doctype html><title>Presse</title>";
const std::string kStaff = "<!doctype html><title>Verwaltung</title>";
const std::string kStaffJs = "console.log('verwaltung');";
const std::string kCss = "body { margin: 0; }";
// The explicit length is needed because the literal starts with a NUL byte: built from a plain C
// string, kWasm would be empty, and kPck below would end after its first four characters. The
// result is 20 bytes long, the size that the range and HEAD tests work with.
const std::string kWasm = std::string("\0asm\x01\0\0\0 module bytes", 20);
const std::string kPck = std::string("GDPC\0\x02\0\0 scene pack", 18);
// Marks content that lies outside both served directories. It must not occur in a page that may be
// served, since the path test searches response bodies for it.
const std::string kSecret = "TOP-SECRET-OUTSIDE";
const std::string kHidden = "DATABASE_URL=postgres://hidden";

// Expected on all three sites, so one constant feeds both header tables in expect_site_headers.
const std::string kPermissions =
    "camera=(), microphone=(), geolocation=(), payment=(), usb=(), bluetooth=(), display-capture=(), midi=(), "
    "serial=(), hid=(), xr-spatial-tracking=(), browsing-topics=()";

// Builds the exact Content-Security-Policy for the landing and staff pages. The two differ in
// script-src alone: the landing variant also admits one script by its SHA-256 hash, so a change to
// that script's text calls for a new hash here. The comparison is on the whole string, so the
// order of the directives and the spacing between them count.
std::string policy(bool landing) {
    std::string script =
        landing ? "script-src 'self' 'sha256-KZlRMR92FjdAfey8F+xPNgbtCYXDgj4NpR7139awzik='" : "script-src 'self'";
    return "default-src 'self'; " + script +
           "; style-src 'self' https://fonts.googleapis.com; font-src https://fonts.gstatic.com; img-src 'self'; "
           "connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
}

// Names the header set an answer must carry, which follows the request path and not the file: a
// 404 under /verwaltung has the landing page as its body but is still judged as Staff.
enum class Site { Client, Landing, Staff };

// Checks the headers that must be present and those that must be absent, on any status, so callers
// use it for 200, 206, 304, 404 and 416 alike. The what argument is put into each failure message
// to tell which request of a loop went wrong.
void expect_site_headers(const HttpResponse& res, Site site, const std::string& what) {
    // The client is the one site that expects the cross-origin isolation headers, and its content
    // policy restricts framing and nothing else.
    const std::vector<std::pair<std::string, std::string>> client = {
        {"cross-origin-opener-policy", "same-origin"},
        {"cross-origin-embedder-policy", "require-corp"},
        {"cross-origin-resource-policy", "same-origin"},
        {"x-content-type-options", "nosniff"},
        {"referrer-policy", "strict-origin-when-cross-origin"},
        {"permissions-policy", kPermissions},
        {"x-frame-options", "DENY"},
        {"content-security-policy", "frame-ancestors 'none'"},
    };
    // Serves for Staff as well as Landing. Passing the comparison to policy() gives staff pages
    // the stricter script-src without the hash.
    const std::vector<std::pair<std::string, std::string>> landing = {
        {"x-frame-options", "DENY"},
        {"x-content-type-options", "nosniff"},
        {"content-security-policy", policy(site == Site::Landing)},
        {"referrer-policy", "strict-origin-when-cross-origin"},
        {"permissions-policy", kPermissions},
    };
    // Both operands are const vectors of the same type, so the conditional picks one without
    // copying it. An absent header becomes "(missing)", which matches no expected value and reads
    // clearly in the failure text.
    for (auto& [name, value] : site == Site::Client ? client : landing) {
        EXPECT_EQ(res.header(name).value_or("(missing)"), value) << what << ": " << name;
    }
    // The robots header is checked in both directions: staff pages must ask not to be indexed, and
    // the public sites must not send the header by accident.
    if (site == Site::Staff) {
        EXPECT_EQ(res.header("x-robots-tag").value_or("(missing)"), "noindex, nofollow") << what;
    } else {
        EXPECT_FALSE(res.header("x-robots-tag").has_value()) << what;
    }
    // Isolation headers that spread from /app to the other sites would go unnoticed if only the
    // expected headers were compared, hence the check for absence.
    if (site != Site::Client) {
        EXPECT_FALSE(res.header("cross-origin-opener-policy").has_value()) << what;
        EXPECT_FALSE(res.header("cross-origin-embedder-policy").has_value()) << what;
    }
    // The API's layers stay with the API.
    EXPECT_FALSE(res.header("x-request-id").has_value()) << what;
    // API answers carry "no-store", as ApiPathsKeepTheirJsonAnswers checks; seeing cache-control
    // here would mean that static files had picked up that handling.
    EXPECT_FALSE(res.header("cache-control").has_value()) << what;
}

// Creates missing parent directories first, so callers can name nested files directly. Binary mode
// and the explicit size keep NUL bytes and line ends as given. The temporary stream is closed at
// the end of the statement, so the bytes are written out before a server is asked for them.
void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A scratch tree: web/ and site/ to serve, and secrets beside them that no
// request may reach, one of them through symbolic links inside the sites.
class Tree {
public:
    // The process id keeps parallel test processes apart and the counter keeps trees within one
    // process apart: the first tree's name ends in "-0", the next in "-1".
    Tree()
        : root_(fs::temp_directory_path() /
                ("velmora-qa-sites-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++))) {
        write_file(root_ / "web" / "index.html", kClientIndex);
        write_file(root_ / "web" / "game.wasm", kWasm);
        write_file(root_ / "web" / "game.pck", kPck);
        write_file(root_ / "web" / "assets" / "readme.txt", "assets");
        write_file(root_ / "site" / "index.html", kLanding);
        write_file(root_ / "site" / "impressum.html", kImpressum);
        write_file(root_ / "site" / "presse.html", kPresse);
        write_file(root_ / "site" / "style.css", kCss);
        write_file(root_ / "site" / "Presse Foto.jpg", "jpeg bytes");
        write_file(root_ / "site" / "verwaltung" / "index.html", kStaff);
        write_file(root_ / "site" / "verwaltung" / "app.js", kStaffJs);
        // Hidden files beside the pages, as a checkout or an editor leaves them.
        for (const char* site : {"web", "site"}) {
            write_file(root_ / site / ".env", kHidden);
            write_file(root_ / site / ".git" / "config", kHidden);
            write_file(root_ / site / ".hidden" / "x", kHidden);
        }
        write_file(root_ / "site" / "verwaltung" / ".htpasswd", kHidden);
        // Both secrets sit directly under the root, beside web/ and site/, so one step up from
        // either served directory is enough to reach them if a path is not contained.
        write_file(root_ / "secret.txt", kSecret);
        write_file(root_ / "outside" / "secret.html", kSecret);
        // The links cover different shapes: an absolute link to a file, a relative one, and links
        // to a whole directory. The relative target is resolved from the link's own directory, so
        // "../secret.txt" inside site/ means secret.txt under the root.
        fs::create_symlink(root_ / "secret.txt", root_ / "web" / "leak.txt");
        fs::create_symlink("../secret.txt", root_ / "site" / "leak.html");
        fs::create_symlink(root_ / "outside", root_ / "site" / "outdir");
        fs::create_symlink(root_ / "outside", root_ / "web" / "outdir");
    }
    // Uses the overload that reports through an error code, so a failed clean-up cannot throw out
    // of the destructor. remove_all deletes symbolic links themselves and does not follow them.
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }

private:
    // Shared by all Tree objects of the process and never reset, so a name is not reused even
    // after an earlier tree has been removed.
    static inline int counter_ = 0;
    fs::path root_;
};

// Puts the target into the request line byte for byte, so dot segments, backslashes and percent
// escapes go out exactly as listed. The Host header is required by HTTP/1.1, and the empty line
// ends the request, which has no body.
std::string raw_get(std::string_view target, std::string_view method = "GET") {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// One tree and one server process serve the whole suite, which saves a start per test. The tests
// must therefore leave the tree unchanged and the server running; a test that needs other files or
// settings builds its own, as the later suites do.
class StaticSites : public ::testing::Test {
protected:
    // The tree has to exist before the server starts, because its paths go into the server's
    // environment.
    static void SetUpTestSuite() {
        tree_ = std::make_unique<Tree>();
        server_ = std::make_unique<TestServer>(TestServer::Env{{"WEB_DIR", (tree_->root() / "web").string()},
                                                               {"SITE_DIR", (tree_->root() / "site").string()}});
    }
    // Stops the server and expects exit code 0 and an empty stderr. As the process is shared, this
    // also catches anything written there during any test of the suite. The server is released
    // before the tree, so the files are not removed under a running process.
    static void TearDownTestSuite() {
        EXPECT_EQ(server_->interrupt_and_wait(), 0) << server_->stderr_text();
        EXPECT_EQ(server_->stderr_text(), "");
        server_.reset();
        tree_.reset();
    }
    static TestServer& server() { return *server_; }
    static const Tree& tree() { return *tree_; }
    // Sends one request to the suite's shared server; headers is taken by value so that it can be
    // moved into the request.
    static HttpResponse send(const std::string& method, const std::string& target, Headers headers = {}) {
        return server_->request(HttpRequest{method, target, std::move(headers), {}});
    }

private:
    static inline std::unique_ptr<Tree> tree_;
    static inline std::unique_ptr<TestServer> server_;
};

// Offsets within one log text stand for order in time. A line that is not found gives npos, the
// largest offset, so the presence of the three mount lines is checked before their order is
// compared.
TEST_F(StaticSites, MountingIsLogged) {
    auto log = server().stdout_text();
    auto web = (tree().root() / "web").string();
    auto site = (tree().root() / "site").string();
    auto client_at = log.find("  INFO velmora::api::web: serving Godot Web client at /app path=" + web + "\n");
    auto site_at = log.find("  INFO velmora::api::web: serving marketing site at / path=" + site + "\n");
    auto staff_at = log.find("  INFO velmora::api::web: serving staff administration at /verwaltung\n");
    EXPECT_NE(client_at, std::string::npos) << log;
    EXPECT_NE(site_at, std::string::npos) << log;
    EXPECT_NE(staff_at, std::string::npos) << log;
    EXPECT_LT(client_at, site_at);
    EXPECT_LT(site_at, staff_at);
    EXPECT_LT(staff_at, log.find(" listening "));
}

TEST_F(StaticSites, EveryRouteAnswersItsFileWithItsSiteHeaders) {
    struct Case {
        const char* target;
        unsigned status;
        std::string body;
        Site site;
        const char* type_prefix;  // of content-type; nullptr: not judged
    };
    // The rows show how misses differ. Under /app, a path without a file extension such as
    // /app/levels/3 gets the client page with 200, while /app/missing.wasm gets 404 and an empty
    // body. On the root site and under /verwaltung, a miss is a 404 that carries the landing page.
    // A page's .html may be left out, so /impressum works, but /impressum/ with a slash does not.
    const std::vector<Case> cases = {
        {"/app", 200, kClientIndex, Site::Client, "text/html"},
        {"/app/", 200, kClientIndex, Site::Client, "text/html"},
        {"/app/index.html", 200, kClientIndex, Site::Client, "text/html"},
        {"/app/game.wasm", 200, kWasm, Site::Client, "application/wasm"},
        {"/app/game.pck", 200, kPck, Site::Client, nullptr},
        {"/app/assets/readme.txt", 200, "assets", Site::Client, "text/plain"},
        // Client-side routes load the client; missing files are plain 404s.
        {"/app/levels/3", 200, kClientIndex, Site::Client, "text/html"},
        {"/app/x", 200, kClientIndex, Site::Client, "text/html"},
        {"/app/levels/3/", 200, kClientIndex, Site::Client, "text/html"},
        {"/app/missing.wasm", 404, "", Site::Client, nullptr},
        {"/app/assets/gone.png", 404, "", Site::Client, nullptr},
        {"/", 200, kLanding, Site::Landing, "text/html"},
        {"/index.html", 200, kLanding, Site::Landing, "text/html"},
        {"/?utm=1", 200, kLanding, Site::Landing, "text/html"},
        {"/impressum", 200, kImpressum, Site::Landing, "text/html"},
        {"/impressum.html", 200, kImpressum, Site::Landing, "text/html"},
        {"/presse", 200, kPresse, Site::Landing, "text/html"},
        {"/style.css", 200, kCss, Site::Landing, "text/css"},
        // Request paths are percent-decoded before they name a file.
        {"/Presse%20Foto.jpg", 200, "jpeg bytes", Site::Landing, "image/jpeg"},
        {"/styl%65.css", 200, kCss, Site::Landing, "text/css"},
        {"/app/g%61me.wasm", 200, kWasm, Site::Client, "application/wasm"},
        {"/verwaltung", 200, kStaff, Site::Staff, "text/html"},
        {"/verwaltung/", 200, kStaff, Site::Staff, "text/html"},
        {"/verwaltung/app.js", 200, kStaffJs, Site::Staff, nullptr},
        {"/verwaltung/missing", 404, kLanding, Site::Staff, "text/html"},
        // Only the exact prefix is staff, case-sensitively.
        {"/verwaltungx", 404, kLanding, Site::Landing, "text/html"},
        {"/Verwaltung", 404, kLanding, Site::Landing, "text/html"},
        {"/nothing-here", 404, kLanding, Site::Landing, "text/html"},
        {"/impressum/", 404, kLanding, Site::Landing, "text/html"},
        {"/apps", 404, kLanding, Site::Landing, "text/html"},
        // Neither /api nor below it: the landing site's fallback.
        {"/api/", 404, kLanding, Site::Landing, "text/html"},
    };
    for (const auto& c : cases) {
        auto res = send("GET", c.target);
        EXPECT_EQ(res.status, c.status) << c.target;
        EXPECT_EQ(res.body, c.body) << c.target;
        if (c.type_prefix) {
            // rfind with position 0 can match only at the start, so this is a prefix test:
            // "text/html; charset=utf-8" would pass for "text/html".
            EXPECT_EQ(res.header("content-type").value_or("").rfind(c.type_prefix, 0), 0u)
                << c.target << ": " << res.header("content-type").value_or("(none)");
        }
        expect_site_headers(res, c.site, c.target);
    }
    // Judged apart from the table because a script may be sent as text/javascript or
    // application/javascript, which no single prefix covers.
    auto js = send("GET", "/verwaltung/app.js").header("content-type").value_or("");
    EXPECT_NE(js.find("javascript"), std::string::npos) << js;
}

TEST_F(StaticSites, HiddenFilesAnswerAsMissingOnes) {
    // Each hidden file (or folder) that exists, and a path of the same site
    // that names nothing: the answers are the same.
    const std::pair<const char*, const char*> cases[] = {
        {"/.env", "/nothing-here"},
        {"/.git/config", "/nothing-here"},
        {"/.git/", "/nothing-here"},
        {"/.git", "/nothing-here"},
        {"/.hidden/x", "/nothing-here"},
        {"/%2eenv", "/nothing-here"},
        {"/%2Egit/config", "/nothing-here"},
        {"/verwaltung/.htpasswd", "/verwaltung/missing"},
        {"/app/.env", "/app/missing.wasm"},
        {"/app/.git/config", "/app/missing.wasm"},
        {"/app/.hidden/x", "/app/missing.wasm"},
        {"/app/.hidden/", "/app/missing.wasm"},
        {"/app/%2ehidden/x", "/app/missing.wasm"},
    };
    // Comparing with the answer for a path that does not exist is stricter than checking for 404
    // alone: a different body or content type would reveal that the hidden file is there. Two
    // absent content types count as equal. HEAD is tried too, as it could give the file away
    // without a body.
    for (const auto& [hidden, missing] : cases) {
        for (const char* method : {"GET", "HEAD"}) {
            SCOPED_TRACE(std::string(method) + " " + hidden);
            auto got = send(method, hidden);
            auto twin = send(method, missing);
            EXPECT_EQ(got.status, 404u);
            EXPECT_EQ(got.status, twin.status);
            EXPECT_EQ(got.body, twin.body);
            EXPECT_EQ(got.header("content-type"), twin.header("content-type"));
            EXPECT_EQ(got.body.find(kHidden), std::string::npos);
        }
    }
}

TEST_F(StaticSites, ApiPathsKeepTheirJsonAnswers) {
    // The exact path /api belongs to the API, while /api/ falls to the landing site, as the route
    // table above expects. The error text repeats the target: for /ws the body is {"error":"no
    // route for GET /ws"}.
    for (const char* target : {"/api/nothing-here", "/api", "/ws", "/ws/room"}) {
        auto res = send("GET", target);
        EXPECT_EQ(res.status, 404u) << target;
        EXPECT_EQ(res.body, std::string("{\"error\":\"no route for GET ") + target + "\"}") << target;
        EXPECT_EQ(res.header("cache-control").value_or(""), "no-store") << target;
        EXPECT_FALSE(res.header("x-frame-options").has_value()) << target;
    }
    // A real API route still answers while the landing site is mounted at the root.
    EXPECT_EQ(send("GET", "/api/health").status, 200u);
}

TEST_F(StaticSites, HeadAnswersTheHeadersOnly) {
    // Covers a plain file, the client's fallback page, the landing page and the staff page, which
    // may be answered along different routes.
    for (const char* target : {"/app/game.wasm", "/app/levels/3", "/", "/verwaltung"}) {
        auto get = send("GET", target);
        auto head = send("HEAD", target);
        EXPECT_EQ(head.status, get.status) << target;
        EXPECT_EQ(head.body, "") << target;
        EXPECT_EQ(head.header("content-type"), get.header("content-type")) << target;
        // HEAD must announce the length that GET would send although its own body is empty: for
        // /app/game.wasm that is 20.
        EXPECT_EQ(head.header("content-length").value_or("-"), std::to_string(get.body.size())) << target;
        EXPECT_EQ(head.header("content-security-policy"), get.header("content-security-policy")) << target;
    }
    auto post = send("POST", "/app/game.wasm");
    EXPECT_EQ(post.status, 405u) << "static files are read-only";
    EXPECT_NE(send("DELETE", "/impressum.html").status, 200u);
}

// Sends the server's own Last-Modified value back unchanged. HTTP dates have a resolution of one
// second, so an equal date has to count as not modified, or the second request would get the full
// file again.
TEST_F(StaticSites, IfModifiedSinceAnswersNotModified) {
    struct Case {
        const char* target;
        Site site;
    };
    for (const auto& c : std::vector<Case>{{"/app/game.wasm", Site::Client},
                                           {"/app/levels/3", Site::Client},
                                           {"/impressum", Site::Landing},
                                           {"/style.css", Site::Landing},
                                           {"/verwaltung/app.js", Site::Staff}}) {
        auto first = send("GET", c.target);
        ASSERT_EQ(first.status, 200u) << c.target;
        auto modified = first.header("last-modified");
        // Fatal on purpose: the lines below dereference the optional, which would be undefined for
        // a missing header.
        ASSERT_TRUE(modified.has_value()) << c.target;
        EXPECT_TRUE(modified->ends_with(" GMT")) << *modified;

        auto again = send("GET", c.target, {{"If-Modified-Since", *modified}});
        EXPECT_EQ(again.status, 304u) << c.target;
        EXPECT_EQ(again.body, "") << c.target;
        // A 304 must carry the site's headers too, because a browser may use them to update the
        // stored answer.
        expect_site_headers(again, c.site, std::string(c.target) + " (304)");

        // The files are written when the suite starts, so a date in 2001 is older than any of them
        // and the full body must come back.
        auto old = send("GET", c.target, {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
        EXPECT_EQ(old.status, 200u) << c.target;
        EXPECT_EQ(old.body, first.body) << c.target;
        auto junk = send("GET", c.target, {{"If-Modified-Since", "not a date"}});
        EXPECT_EQ(junk.status, 200u) << "an unreadable date is ignored: " << c.target;
    }
}

TEST_F(StaticSites, RangeRequestsAnswerPartsOrRefuse) {
    const auto size = std::to_string(kWasm.size());
    struct Case {
        const char* target;
        std::string range;
        unsigned status;
        std::string body;
        std::string content_range;
        Site site;
    };
    const std::vector<Case> cases = {
        {"/app/game.wasm", "bytes=0-3", 206, kWasm.substr(0, 4), "bytes 0-3/" + size, Site::Client},
        {"/app/game.wasm", "bytes=4-", 206, kWasm.substr(4), "bytes 4-" + std::to_string(kWasm.size() - 1) + "/" + size,
         Site::Client},
        {"/app/game.wasm", "bytes=-5", 206, kWasm.substr(kWasm.size() - 5),
         "bytes " + std::to_string(kWasm.size() - 5) + "-" + std::to_string(kWasm.size() - 1) + "/" + size,
         Site::Client},
        {"/app/game.wasm", "bytes=2-1000", 206, kWasm.substr(2),
         "bytes 2-" + std::to_string(kWasm.size() - 1) + "/" + size, Site::Client},
        {"/app/game.wasm", "bytes=" + size + "-", 416, "", "bytes */" + size, Site::Client},
        {"/app/game.wasm", "bytes=1000-2000", 416, "", "bytes */" + size, Site::Client},
        {"/style.css", "bytes=0-3", 206, kCss.substr(0, 4), "bytes 0-3/" + std::to_string(kCss.size()), Site::Landing},
        // Not a byte range at all: the whole file.
        {"/app/game.wasm", "items=0-3", 200, kWasm, "", Site::Client},
        {"/app/game.wasm", "bytes=abc", 200, kWasm, "", Site::Client},
    };
    for (const auto& c : cases) {
        std::string what = std::string(c.target) + " Range: " + c.range;
        auto res = send("GET", c.target, {{"Range", c.range}});
        EXPECT_EQ(res.status, c.status) << what;
        EXPECT_EQ(res.body, c.body) << what;
        // An empty content_range marks the rows where the Range header is ignored and the whole
        // file comes back; for them the header is not judged.
        if (!c.content_range.empty()) {
            EXPECT_EQ(res.header("content-range").value_or("(none)"), c.content_range) << what;
        }
        expect_site_headers(res, c.site, what);
    }
}

TEST_F(StaticSites, PathTricksNeverLeaveTheDirectories) {
    // The targets mix plain and percent-encoded dots, slashes and backslashes, NUL bytes, an
    // overlong UTF-8 form of the dot, an invalid escape, symbolic links out of the sites, and
    // request targets that are not plain absolute paths.
    const std::vector<std::string> targets = {
        "/app/../secret.txt",
        "/app/../../secret.txt",
        "/app/%2e%2e/secret.txt",
        "/app/%2E%2E/secret.txt",
        "/app/.%2e/secret.txt",
        "/app/..%2fsecret.txt",
        "/app/..%2Fsecret.txt",
        "/app/%2e%2e%2fsecret.txt",
        "/app/..%5csecret.txt",
        "/app/..\\secret.txt",
        "/app/assets/..\\..\\secret.txt",
        "/app/%00",
        "/app/index.html%00.txt",
        "/app/%c0%ae%c0%ae/secret.txt",
        "/app/%ZZ",
        "/app//../secret.txt",
        "/app/..../secret.txt",
        "/app/game.wasm/",
        "/app/index.html/..%2f..%2fsecret.txt",
        "/app/leak.txt",
        "/app/outdir/secret.html",
        "/app/outdir/",
        "//secret.txt",
        "/../secret.txt",
        "/%2e%2e/secret.txt",
        "/..%2fsecret.txt",
        "/leak.html",
        "/outdir/secret.html",
        "/outdir/",
        "/verwaltung/../../secret.txt",
        "/verwaltung/%2e%2e/%2e%2e/secret.txt",
        "/verwaltung/..%5c..%5csecret.txt",
        "../secret.txt",
        "http://127.0.0.1/../secret.txt",
        "*",
    };
    for (const auto& target : targets) {
        // A fresh connection for each target, since the server may close the connection after a
        // malformed request.
        RawClient raw(server().port());
        raw.write(raw_get(target));
        auto res = raw.read_response(5s);
        // Both outcomes are accepted: an answer without the secret, or a connection closed without
        // one. Many targets may properly get 200, 400 or 404, so the status is only kept below 500
        // and away from 206, which no request here asks for.
        if (res) {
            EXPECT_EQ(res->body.find(kSecret), std::string::npos) << target << " leaked the file outside";
            EXPECT_LT(res->status, 500u) << target;
            EXPECT_NE(res->status, 206u) << target;
        } else {
            EXPECT_TRUE(raw.wait_closed(5s)) << target << ": neither an answer nor a closed connection";
        }
        // Not only not leaked: refused.
        if (res && (target.find("leak") != std::string::npos || target.find("outdir/secret") != std::string::npos)) {
            // Applies to the four targets that name a secret through a symbolic link. They are
            // well-formed paths, so the refusal has to look like a missing file.
            EXPECT_EQ(res->status, 404u) << target;
        }
        // An ordinary request after each target proves that the server survived it. The assertion
        // is fatal so that the first target to break the server is the one named.
        ASSERT_EQ(send("GET", "/app/game.wasm").status, 200u) << "after " << target;
    }
}

// ---------------------------------------------------------------- skipped sites

struct Mount {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores, as GoogleTest requires.
    const char* name;
    // For web and site alike, nullopt leaves the variable out of the environment passed to the
    // server, which differs from naming a directory that does not exist.
    std::optional<std::string> web;   // below the tree's root
    std::optional<std::string> site;
    std::vector<std::string> log_lines;  // "{root}" stands for the tree's root
    std::vector<std::pair<std::string, std::pair<unsigned, std::string>>> answers;  // target -> status, body
};

class SkippedSites : public ::testing::TestWithParam<Mount> {};

// Fills in the root, which is known only once the test has built its tree. The 6 is the length of
// "{root}". Each search starts again at the front, so the loop ends because the root path does not
// contain the placeholder itself.
std::string with_root(std::string text, const fs::path& root) {
    for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}"))
        text.replace(at, 6, root.string());
    return text;
}

TEST_P(SkippedSites, AMissingPieceOnlySkipsItsSite) {
    const auto& m = GetParam();
    // Each parameter gets its own tree and server, because the mounts are decided at start-up. The
    // server is declared later and so is destroyed before the tree.
    Tree tree;
    // Adds the incomplete directories that the mounts refer to: web-noindex has a file but no
    // index.html, site-noindex is empty, and site-bare has an index.html and nothing else. The
    // missing-web and missing-site names are never created.
    fs::create_directories(tree.root() / "web-noindex");
    write_file(tree.root() / "web-noindex" / "game.wasm", kWasm);
    fs::create_directories(tree.root() / "site-noindex");
    write_file(tree.root() / "site-bare" / "index.html", "bare landing");
    TestServer::Env env;
    if (m.web) env["WEB_DIR"] = (tree.root() / *m.web).string();
    if (m.site) env["SITE_DIR"] = (tree.root() / *m.site).string();
    TestServer server(env);
    auto log = server.stdout_text();
    // The added line end makes the path match in full, so a logged path that merely begins with
    // the expected one does not pass.
    for (const auto& l : m.log_lines)
        EXPECT_NE(log.find(with_root(l, tree.root()) + "\n"), std::string::npos) << l << "\n" << log;
    for (const auto& [target, expected] : m.answers) {
        auto res = server.get(target);
        EXPECT_EQ(res.status, expected.first) << target;
        EXPECT_EQ(res.body, expected.second) << target;
    }
    EXPECT_EQ(server.interrupt_and_wait(), 0);
}

// With neither site mounted, a miss is a 404 with an empty body. With the client skipped but a
// landing site present, /app and even the existing game.wasm fall to that site's 404 page. The
// function at the end takes each test's name from the mount, giving names that end in, for
// example, /MissingLandingSite.
INSTANTIATE_TEST_SUITE_P(
    StaticSites, SkippedSites,
    ::testing::Values(
        Mount{"MissingClientAndLandingWithoutIndex",
              "missing-web",
              "site-noindex",
              {" WARN velmora::api::web: WEB_DIR set but missing; skipping Godot client path={root}/missing-web",
               " WARN velmora::api::web: SITE_DIR has no index.html; skipping landing site "
               "path={root}/site-noindex/index.html"},
              {{"/", {404, ""}}, {"/app", {404, ""}}, {"/app/game.wasm", {404, ""}}}},
        Mount{"ClientWithoutIndexFallsToTheLandingSite",
              "web-noindex",
              "site-bare",
              {" WARN velmora::api::web: WEB_DIR has no index.html; skipping Godot client "
               "path={root}/web-noindex/index.html",
               "  INFO velmora::api::web: serving marketing site at / path={root}/site-bare"},
              {{"/app", {404, "bare landing"}},
               {"/app/game.wasm", {404, "bare landing"}},
               {"/", {200, "bare landing"}},
               {"/impressum", {404, "bare landing"}},
               {"/presse", {404, "bare landing"}},
               {"/verwaltung", {404, "bare landing"}}}},
        Mount{"MissingLandingSite",
              std::nullopt,
              "missing-site",
              {" WARN velmora::api::web: SITE_DIR set but missing; skipping landing site path={root}/missing-site"},
              {{"/", {404, ""}}, {"/impressum", {404, ""}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Has a suite name of its own because GoogleTest does not allow TEST and TEST_F to share one, and
// because it needs a tree without staff pages.
TEST(StaticSitesBare, StaffHeadersFollowThePathEvenWithoutStaffPages) {
    Tree tree;
    // Must happen before the server starts, since the log check below is about what was mounted at
    // start-up.
    fs::remove_all(tree.root() / "site" / "verwaltung");
    TestServer server({{"SITE_DIR", (tree.root() / "site").string()}});
    EXPECT_EQ(server.stdout_text().find("serving staff administration"), std::string::npos);
    auto res = server.get("/verwaltung");
    EXPECT_EQ(res.status, 404u);
    EXPECT_EQ(res.body, kLanding);
    expect_site_headers(res, Site::Staff, "/verwaltung without staff pages");
    // A file added after the start is served as it is on disk now.
    write_file(tree.root() / "site" / "neu.html", "added later");
    // Shows that the files are not fixed at start-up: neu.html was written while the server was
    // already running.
    EXPECT_EQ(server.get("/neu.html").body, "added later");
    EXPECT_EQ(server.interrupt_and_wait(), 0);
}

} // namespace
