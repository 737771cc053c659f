#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "http/json_body.hpp"
#include "http/static_files.hpp"

using namespace velmora::http;
namespace fs = std::filesystem;

TEST(HttpStatic, PathResolutionStaysInsideRoot) {
    const fs::path root = "/srv/site";
    struct Case {
        std::string path;
        std::optional<std::string> resolved;
    };
    // An empty result means the path is refused. Repeated slashes collapse, but an encoded slash
    // or backslash is refused rather than decoded into a separator: "/a%2F..%2F..%2Fx" would
    // otherwise become "/a/../../x" and climb out of the root. A dot matters only at the front of
    // a name, so "/a.b/c." resolves.
    const Case cases[] = {
        {"/", "/srv/site"},
        {"/index.html", "/srv/site/index.html"},
        {"/a/b.js", "/srv/site/a/b.js"},
        {"//a///b", "/srv/site/a/b"},
        {"/caf%C3%A9.png", "/srv/site/caf\xC3\xA9.png"},
        {"/a.b/c.", "/srv/site/a.b/c."},
        // Hidden names, in any part of the path, encoded or not.
        {"/.well-known/x", std::nullopt},
        {"/.env", std::nullopt},
        {"/.git/config", std::nullopt},
        {"/app/.hidden/x", std::nullopt},
        {"/%2egit/config", std::nullopt},
        {"/a/...", std::nullopt},
        {"/../etc/passwd", std::nullopt},
        {"/a/../../x", std::nullopt},
        {"/%2e%2e/x", std::nullopt},
        {"/%2E%2E/x", std::nullopt},
        {"/./x", std::nullopt},
        {"/a%2F..%2F..%2Fx", std::nullopt},
        {"/a%2fb", std::nullopt},
        {"/a%5C..%5Cx", std::nullopt},
        {"/a\\b", std::nullopt},
        {"/a%00b", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = resolve_static_path(root, c.path);
        if (c.resolved) {
            // ASSERT leaves the test here, so the next line never dereferences an empty result.
            ASSERT_TRUE(got) << c.path;
            EXPECT_EQ(got->string(), *c.resolved) << c.path;
        } else {
            EXPECT_FALSE(got) << c.path << " -> " << (got ? got->string() : "");
        }
    }
}

TEST(HttpStatic, HiddenNamesAnywhereInThePath) {
    // True needs a name that starts with a dot and is neither "." nor "..". Those two give false
    // here although resolve_static_path refuses them, while "..." counts as an ordinary hidden
    // name.
    const std::pair<std::string, bool>
        cases[] =
            {
                {"/", false},         {"/index.html", false}, {"/a.b/c", false},        {"/x.", false},
                {"/.env", true},      {"/.git/config", true}, {"/app/.hidden/x", true}, {"//.env", true},
                {"/%2Eenv", true},    {"/a/...", true},       {"/a/%2e%2e/b", false},   {"/a/./b", false},
                {"/%252eenv", false}, // decoded once: "%2eenv", no dot in front
            };
    for (const auto& [path, hidden] : cases) EXPECT_EQ(names_hidden_file(path), hidden) << path;
}

TEST(HttpStatic, RangeParsing) {
    using K = RangeSpec::Kind;
    struct Case {
        std::string header;
        std::uint64_t size;
        K kind;
        // Compared only for satisfiable ranges; the zeros in the other rows are fillers.
        std::uint64_t start, length;
    };
    // Both ends are inclusive, so 0-99 is 100 bytes. An open end runs to the last byte (1000 - 100
    // = 900), a suffix counts back from the end (-100 starts at 900), and either is cut to the
    // file: 900-5000 leaves 100 bytes. A start at or past the size is unsatisfiable, which makes
    // "0-" fail on an empty file. Reversed, malformed, multiple or non-byte ranges give None
    // instead, a separate outcome from unsatisfiable.
    const Case cases[] = {
        {"bytes=0-99", 1000, K::Satisfiable, 0, 100},
        {"bytes=100-", 1000, K::Satisfiable, 100, 900},
        {"bytes=-100", 1000, K::Satisfiable, 900, 100},
        {"bytes=-5000", 1000, K::Satisfiable, 0, 1000},
        {"bytes=900-5000", 1000, K::Satisfiable, 900, 100},
        {"Bytes=0-0", 1000, K::Satisfiable, 0, 1},
        {"bytes=999-999", 1000, K::Satisfiable, 999, 1},
        {"bytes=1000-", 1000, K::Unsatisfiable, 0, 0},
        {"bytes=5000-6000", 1000, K::Unsatisfiable, 0, 0},
        {"bytes=-0", 1000, K::Unsatisfiable, 0, 0},
        {"bytes=0-", 0, K::Unsatisfiable, 0, 0},
        {"bytes=5-2", 1000, K::None, 0, 0},
        {"bytes=0-1,5-6", 1000, K::None, 0, 0},
        {"items=0-1", 1000, K::None, 0, 0},
        {"bytes=a-b", 1000, K::None, 0, 0},
        {"bytes=", 1000, K::None, 0, 0},
        {"bytes=-", 1000, K::None, 0, 0},
    };
    for (const auto& c : cases) {
        auto r = parse_range(c.header, c.size);
        EXPECT_EQ(r.kind, c.kind) << c.header;
        if (c.kind == K::Satisfiable) {
            EXPECT_EQ(r.range.start, c.start) << c.header;
            EXPECT_EQ(r.range.length, c.length) << c.header;
        }
    }
}

TEST(HttpStatic, ContentTypesAndDates) {
    EXPECT_EQ(content_type_for("index.html"), "text/html; charset=utf-8");
    // The extension is matched without regard to case. An unlisted extension, or a name with none,
    // falls back to application/octet-stream.
    EXPECT_EQ(content_type_for("game.WASM"), "application/wasm");
    EXPECT_EQ(content_type_for("game.pck"), "application/octet-stream");
    EXPECT_EQ(content_type_for("a/b.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("x.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_for("x.webp"), "image/webp");
    EXPECT_EQ(content_type_for("Makefile"), "application/octet-stream");
    EXPECT_EQ(format_http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), std::optional<std::time_t>(784111777));
    // The older form with a full weekday and two-digit year is not accepted, and an unknown month
    // name yields no value rather than a wrong date.
    EXPECT_FALSE(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"));
    EXPECT_FALSE(parse_http_date("Sun, 06 Foo 1994 08:49:37 GMT"));
    // The last second the four-digit year can write, and the leap second
    // after it, which would be year 10000.
    EXPECT_EQ(parse_http_date("Fri, 31 Dec 9999 23:59:59 GMT"), std::optional<std::time_t>(253402300799));
    EXPECT_EQ(format_http_date(253402300799), "Fri, 31 Dec 9999 23:59:59 GMT");
    EXPECT_FALSE(parse_http_date("Sat, 31 Dec 9999 23:59:60 GMT"));
}

class ServeDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's trees.
        base = fs::temp_directory_path() / ("velmora_static_" + std::to_string(::getpid()));
        // A run that died before TearDown may have left a tree under a reused id, and
        // create_symlink would then throw on the existing links.
        fs::remove_all(base);
        root = base / "site";
        fs::create_directories(root / "sub");
        write(root / "index.html", "<h1>home</h1>");
        write(root / "sub" / "index.html", "sub home");
        // Still 1000 bytes long, but with a distinct start, so a range from offset 0 can be told
        // from one taken elsewhere.
        write(root / "data.bin", std::string(1000, 'x').replace(0, 3, "abc"));
        write(root / ".env", "SECRET=1");
        fs::create_directories(root / ".git");
        write(root / ".git" / "config", "[core]");
        write(root / "sub" / ".hidden", "hidden");
        write(base / "secret.txt", "secret");
        // This link leads out of the root and must answer 404; the next one stays inside and must
        // be served.
        fs::create_symlink(base / "secret.txt", root / "leak.txt");
        fs::create_symlink(root / "data.bin", root / "alias.bin");
    }
    void TearDown() override { fs::remove_all(base); }
    // The temporary stream is closed at the end of the statement, so the contents are on file
    // before the next step.
    static void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

    Response get(const Handler& h, std::string target, Headers headers = {}, std::string method = "GET") {
        Request req = make_request(std::move(method), std::move(target), std::move(headers));
        return h(req);
    }
    static std::string read(const Response& r) {
        // A file response carries an open file with an offset and length instead of a body, so
        // only that slice is read.
        if (!r.file) return r.body;
        std::string out(r.file->length, '\0');
        auto n = ::pread(r.file->file->fd(), out.data(), out.size(), static_cast<off_t>(r.file->offset));
        // A short read trims the string and a failed one empties it, so either shows up as a body
        // mismatch.
        out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return out;
    }

    // base also holds secret.txt beside the site, a real target for the escape attempts; only root
    // is served.
    fs::path base, root;
};

TEST_F(ServeDirTest, ServesFilesIndexesAndRefusesEscapes) {
    Handler dir = serve_dir(root);
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"/", 200, "<h1>home</h1>"},
        {"/index.html", 200, "<h1>home</h1>"},
        {"/sub/", 200, "sub home"},
        {"/alias.bin", 200, std::string(1000, 'x').replace(0, 3, "abc")},
        {"/missing.txt", 404, ""},
        {"/leak.txt", 404, ""},
        {"/../secret.txt", 404, ""},
        {"/%2e%2e/secret.txt", 404, ""},
        // Hidden files and folders answer as missing ones.
        {"/.env", 404, ""},
        {"/%2eenv", 404, ""},
        {"/.git/config", 404, ""},
        {"/.git/", 404, ""},
        {"/sub/.hidden", 404, ""},
    };
    for (const auto& c : cases) {
        Response r = get(dir, c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(read(r), c.body) << c.target;
    }
    // A folder without its trailing slash is redirected, not served, so relative links in its
    // index resolve below "/sub/". The query string must survive.
    Response redirect = get(dir, "/sub?x=1");
    EXPECT_EQ(redirect.status, 307u);
    EXPECT_EQ(redirect.headers.get("location").value_or(""), "/sub/?x=1");
    Response post = get(dir, "/", {}, "POST");
    EXPECT_EQ(post.status, 405u);
    EXPECT_EQ(get(dir, "/index.html").headers.get("content-type").value_or(""), "text/html; charset=utf-8");
}

TEST_F(ServeDirTest, RangesAndConditionalRequests) {
    Handler file = serve_file(root / "data.bin");
    Headers range;
    range.set("range", "bytes=0-2");
    // serve_file answers with its one file whatever path is requested.
    Response part = get(file, "/whatever", range);
    EXPECT_EQ(part.status, 206u);
    EXPECT_EQ(read(part), "abc");
    EXPECT_EQ(part.headers.get("content-range").value_or(""), "bytes 0-2/1000");

    Headers beyond;
    beyond.set("range", "bytes=2000-");
    Response unsat = get(file, "/", beyond);
    EXPECT_EQ(unsat.status, 416u);
    // A 416 carries no range, only the full size, so the client can ask again.
    EXPECT_EQ(unsat.headers.get("content-range").value_or(""), "bytes */1000");

    Response full = get(file, "/");
    ASSERT_EQ(full.status, 200u);
    std::string last_modified(full.headers.get("last-modified").value_or(""));
    ASSERT_FALSE(last_modified.empty());

    Headers ims;
    // The server's own date sent back counts as unmodified: equal is enough for 304.
    ims.set("if-modified-since", last_modified);
    EXPECT_EQ(get(file, "/", ims).status, 304u);
    Headers old;
    old.set("if-modified-since", "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(get(file, "/", old).status, 200u);

    // A stale If-Range means the client's copy changed: send it whole.
    Headers stale = range;
    stale.set("if-range", "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(get(file, "/", stale).status, 200u);
}

TEST_F(ServeDirTest, FallbackAndNotFoundServices) {
    Handler with_fallback = serve_dir(
        root, {.fallback = [](Request& req) { return Response::text(200, "spa " + req.path); }, .not_found = {}});
    EXPECT_EQ(get(with_fallback, "/levels/3").body, "spa /levels/3");
    // serve_file alone would answer 200; as the not_found service its body is kept but the status
    // becomes 404.
    Handler with_not_found = serve_dir(root, {.fallback = {}, .not_found = serve_file(root / "index.html")});
    // A hidden file that exists gets the same answer as a missing one.
    for (const char* target : {"/nothing-here", "/.env"}) {
        Response r = get(with_not_found, target);
        EXPECT_EQ(r.status, 404u) << target;
        EXPECT_EQ(read(r), "<h1>home</h1>") << target;
    }
}

TEST(HttpJsonBody, RefusalsBeforeTheHandler) {
    struct Rec {
        std::string name;
    };
    // Stands in for a real parser: "{" fails as syntax, "{}" as data that does not fit the type,
    // and other text becomes the name unchanged, so a success can be checked against the body.
    auto reader = [](std::string_view text) -> std::expected<Rec, JsonReadFailure> {
        if (text == "{")
            return std::unexpected(
                JsonReadFailure{JsonReadFailure::Kind::Syntax, "EOF while parsing an object at line 1 column 1"});
        if (text == "{}")
            return std::unexpected(
                JsonReadFailure{JsonReadFailure::Kind::Data, "missing field `name` at line 1 column 2"});
        return Rec{std::string(text)};
    };
    struct Case {
        std::optional<std::string> content_type;
        std::string body;
        std::size_t limit;
        // Zero means the body is accepted and no refusal is expected.
        unsigned status;
        std::string text;
    };
    // Parameters and letter case are ignored and a "+json" suffix counts, but not with nothing
    // before the plus. The 101-byte body is one over its limit. Syntax failures map to 400 and
    // data failures to 422, each with its own prefix before the parser's message.
    const Case cases[] = {
        {"application/json", "ok", 100, 0, ""},
        {"application/json; charset=utf-8", "ok", 100, 0, ""},
        {"Application/Problem+JSON", "ok", 100, 0, ""},
        {std::nullopt, "ok", 100, 415, "Expected request with `Content-Type: application/json`"},
        {"text/plain", "ok", 100, 415, "Expected request with `Content-Type: application/json`"},
        {"application/jsonx", "ok", 100, 415, "Expected request with `Content-Type: application/json`"},
        {"application/+json", "ok", 100, 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", std::string(101, 'x'), 100, 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"application/json", "{", 100, 400,
         "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
        {"application/json", "{}", 100, 422,
         "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 2"},
    };
    for (const auto& c : cases) {
        Headers h;
        if (c.content_type) h.set("content-type", *c.content_type);
        Request req = make_request("POST", "/", h, c.body);
        req.body_limit = c.limit;
        auto rec = read_json_body<Rec>(req, reader);
        if (c.status == 0) {
            ASSERT_TRUE(rec) << c.body;
            EXPECT_EQ(rec->name, c.body);
        } else {
            // Must stop the test on a success, since error() may not be called on a result that
            // holds a value.
            ASSERT_FALSE(rec) << c.body;
            EXPECT_EQ(rec.error().status, c.status);
            EXPECT_EQ(rec.error().body, c.text);
            EXPECT_EQ(rec.error().headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
        }
    }
}
