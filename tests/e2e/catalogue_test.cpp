// The exhibition catalogue as a client meets it: the public lists and
// details, the admin's profession upsert and delete, scene package upload
// and download, and booth pictures.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "json/reader.hpp"
#include "support/database.hpp"
#include "support/server.hpp"

using e2e::HttpRequest;
using e2e::HttpResponse;
using e2e::TestServer;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

// Used both to bootstrap the server's admin account and in the login request, so the two must stay
// the same pair. They are pasted into the login JSON unescaped, which rules out quotes and
// backslashes here.
constexpr const char* kAdmin = "katalog-admin";
constexpr const char* kPassword = "Ausstellung-2025!";
// Goes into the request header by send_form() and between the parts by form(). A part body that
// held this text after a line break and two dashes would be cut there, so test payloads must not
// contain it.
constexpr const char* kBoundary = "velmora-e2e-boundary";

// Added to a server's environment by env(true). A test that calls login() has to start its server
// that way, or the account does not exist.
TestServer::Env admin_env() { return {{"BOOTSTRAP_ADMIN_USERNAME", kAdmin}, {"BOOTSTRAP_ADMIN_PASSWORD", kPassword}}; }

// Lower-case hex digest, two characters per byte, so 32 digest bytes give 64 characters. The tests
// compare it with hashes the server reports and also build stored file names from it.
std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        // High half first: a byte of 0xaf gives 'a' (10) and then 'f' (15). The array is unsigned,
        // so the shift cannot bring in sign bits.
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// Returns the "error" text of an answer. Without one it returns a marker holding the whole body
// rather than failing here, so the caller's comparison fails and prints what the server really
// sent.
std::string error_of(const HttpResponse& res) {
    auto v = velmora::json::parse_value(res.body);
    if (!v || !v->find("error")) return "<no error body: " + res.body + ">";
    return v->find("error")->as_string();
}

// Signs in as the bootstrapped admin and returns the session token, or an empty string when the
// answer has none. It uses EXPECT because a fatal ASSERT cannot return from a function with a
// result; callers therefore assert that the token is not empty before going on.
std::string login(TestServer& server) {
    auto res = server.post_json("/api/auth/login",
                                std::string(R"({"username":")") + kAdmin + R"(","password":")" + kPassword + R"("})");
    EXPECT_EQ(res.status, 200u) << res.body;
    auto v = velmora::json::parse_value(res.body);
    if (!v || !v->find("token")) return {};
    return v->find("token")->as_string();
}

// An empty token still yields a header, "Bearer " with nothing after it. That is what the
// anonymous uploads through send_form() carry, as opposed to the plain requests that have no
// Authorization header at all.
Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

struct Part {
    std::string name; // empty: no name parameter
    std::string body;
    // Empty: the part gets no Content-Type line.
    std::string content_type;
};

// Builds a multipart body by hand so that tests can also send parts a normal client would not
// produce. An empty list gives just the closing delimiter: a readable form with no fields, which
// the tests use for "nothing was sent".
std::string form(const std::vector<Part>& parts) {
    std::string out;
    for (const auto& p : parts) {
        out += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data";
        // A part without a name loses its file name too, leaving a bare "form-data" disposition.
        // The server then reports the unexpected field with an empty name.
        if (!p.name.empty()) out += "; name=\"" + p.name + "\"; filename=\"x.bin\"";
        out += "\r\n";
        if (!p.content_type.empty()) out += "Content-Type: " + p.content_type + "\r\n";
        // The first line break ends the part's headers with a blank line; the one after the body
        // belongs to the next delimiter and is not part of the content. Hashes of uploaded bytes
        // match because of that split.
        out += "\r\n" + p.body + "\r\n";
    }
    out += std::string("--") + kBoundary + "--\r\n";
    return out;
}

// Sends a finished body with the matching boundary header. The body is taken as is, so it must
// come from form() or use kBoundary itself.
HttpResponse send_form(TestServer& server, const std::string& method, const std::string& target,
                       const std::string& token, std::string body) {
    Headers h = bearer(token);
    h.emplace_back("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    return server.request(HttpRequest{method, target, std::move(h), std::move(body)});
}

// The fixed seed gives the same bytes on each run, so a failure can be repeated. Each draw is cut
// down to its low byte, which puts arbitrary binary values into the payload.
std::string random_bytes(std::size_t n) {
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// The eight bytes of the PNG signature followed by plain text. It is no decodable picture, yet the
// server accepts it and serves it as image/png, so these tests rely on the type being told from
// the leading bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "e2e picture bytes";

// Every catalogue test runs on SQLite and, when TEST_DATABASE_URL names a
// server, on a fresh PostgreSQL database; both start with the sample content.
class Catalogue : public ::testing::TestWithParam<std::string> {
protected:
    // Runs before each test on a new fixture object, so on PostgreSQL each test asks for its own
    // database. Settings must be in place here because the test bodies pass them to the server at
    // start.
    void SetUp() override {
        base_ = {{"RUN_SEED", "1"}};
        if (postgres()) {
            auto url = e2e::fresh_postgres_url();
            // Skipping in SetUp also keeps the test body from running, so nothing later looks up
            // the missing DATABASE_URL. Runs without a PostgreSQL server show these tests as
            // skipped, not as failed.
            if (!url) GTEST_SKIP() << "TEST_DATABASE_URL not set";
            base_["DATABASE_URL"] = *url;
            base_["PROGRESS_HMAC_SECRET"] = "test-secret";
        }
    }
    bool postgres() const { return GetParam() == "postgres"; }
    // The database of a server started with env().
    e2e::Sql sql(const TestServer& server) const {
        // The SQLite file lies in the server's own directory, so the server object has to exist
        // first. With it a test can change rows behind the server's back.
        return postgres() ? e2e::Sql::postgres(*base_.at("DATABASE_URL"))
                          : e2e::Sql::sqlite(server.dir() / "velmora.db");
    }
    // Returns a copy, so a test can add settings of its own without touching the base. The admin
    // account is opt-in: tests that need no login run without it.
    TestServer::Env env(bool with_admin = false) const {
        TestServer::Env e = base_;
        if (with_admin)
            for (auto& [k, v] : admin_env()) e[k] = v;
        return e;
    }

private:
    TestServer::Env base_;
};

} // namespace

TEST_P(Catalogue, PublicReadsNeedNoSession) {
    TestServer server(env());
    auto list = server.get("/api/professions");
    ASSERT_EQ(list.status, 200u);
    auto v = velmora::json::parse_value(list.body);
    ASSERT_TRUE(v && v->is_array()) << list.body;
    ASSERT_FALSE(v->as_array().empty()) << "the sample content is seeded on SQLite";
    // Starts as the empty string, and the comparison below is strict. The loop thus checks the
    // sort order and at the same time that no slug is empty or listed twice.
    std::string previous;
    for (const auto& p : v->as_array()) {
        EXPECT_EQ(p.find("dialog"), nullptr) << "the list never carries dialogues";
        // `from_content` marks exactly the professions with a booth file in
        // the content directory (the catalogue files give none).
        const std::string slug = p.find("slug")->as_string();
        const bool booth = std::filesystem::is_regular_file(std::filesystem::path(VELMORA_SOURCE_DIR) / "content" /
                                                            "booths" / slug / "profession.yaml");
        // The key must be missing for professions without a booth file; a value of false would
        // fail here. For the others the next check asks for true.
        EXPECT_EQ(p.find("from_content") != nullptr, booth) << slug;
        if (booth) {
            EXPECT_TRUE(p.find("from_content")->as_bool()) << slug;
        }
        EXPECT_LT(previous, p.find("slug")->as_string());
        previous = p.find("slug")->as_string();
    }
    const std::string slug = v->as_array()[0].find("slug")->as_string();

    auto detail = server.get("/api/professions/" + slug);
    ASSERT_EQ(detail.status, 200u);
    // Finding the text at position 0 is a prefix test. "booth" comes first alphabetically, so an
    // answer in declared order, which starts with "slug", would fail.
    EXPECT_EQ(detail.body.rfind("{\"booth\":", 0), 0u) << "keys come sorted: " << detail.body;

    // The %20 decodes to a leading space. Reads take the slug literally, unlike the admin upsert,
    // which trims it. Hence two spaces in the expected message: one from the sentence, one from
    // the slug.
    auto padded = server.get("/api/professions/%20" + slug);
    EXPECT_EQ(padded.status, 404u);
    EXPECT_EQ(error_of(padded), "Diesen Beruf gibt es nicht:  " + slug);

    auto halls = server.get("/api/halls");
    ASSERT_EQ(halls.status, 200u);
    // Halls keep their declared key order: sorted keys would put "description" before "slug".
    EXPECT_EQ(halls.body.rfind("[{\"slug\":", 0), 0u) << halls.body;
    auto hall_list = velmora::json::parse_value(halls.body);
    ASSERT_TRUE(hall_list && hall_list->is_array() && !hall_list->as_array().empty()) << halls.body;
    // Pairs compare by floor first and by slug on a tie. The start value lies far below any real
    // floor, so the first hall passes, and the strict comparison also rules out a repeated floor
    // and slug.
    std::pair<double, std::string> previous_hall{-1e9, ""};
    for (const auto& h : hall_list->as_array()) {
        std::pair<double, std::string> at{h.find("floor")->as_double(), h.find("slug")->as_string()};
        EXPECT_LT(previous_hall, at) << "halls come by floor, then slug: " << halls.body;
        previous_hall = at;
        EXPECT_NE(h.find("description"), nullptr);
        EXPECT_NE(h.find("max_booths"), nullptr);
    }

    // The kind is matched with its case: the capital A alone makes it a 400, although the
    // profession exists.
    auto bad_kind = server.get("/api/professions/" + slug + "/media/Advertisement");
    EXPECT_EQ(bad_kind.status, 400u);
    EXPECT_EQ(error_of(bad_kind), "Medienart muss \u201elogo\u201c oder \u201eadvertisement\u201c sein.");
    // On this public route an unknown profession gets the same answer as a known one without a
    // picture. The admin upload tells them apart and names the missing profession.
    auto unknown = server.get("/api/professions/gibt-es-nicht/media/logo");
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(error_of(unknown), "Zu diesem Beruf ist kein Bild hinterlegt.");

    // A seeded booth picture is served with its stored type and hash.
    auto booth = v->as_array()[0].find("booth");
    if (booth && booth->find("logo_hash")) {
        auto logo = server.get("/api/professions/" + slug + "/media/logo");
        ASSERT_EQ(logo.status, 200u);
        // Together the two checks tie three values to each other: the digest of the bytes
        // received, the announced header and the hash shown in the list.
        EXPECT_EQ(logo.header("x-content-hash").value_or(""), sha256_hex(logo.body));
        EXPECT_EQ(logo.header("x-content-hash").value_or(""), booth->find("logo_hash")->as_string());
        EXPECT_EQ(logo.header("content-type").value_or(""), "image/png");
    }
}

TEST_P(Catalogue, AdminUpsertAndDeleteOfAProfession) {
    TestServer server(env(true));
    // The blanks around the slug and the capital in " B " are deliberate: the answer must show
    // "e2e-beruf" and "b". The x value of 0.1 is there for the number format checked further down.
    const std::string body =
        R"({"slug":" e2e-beruf ","title":"E2E","description":"Ein Testberuf","stats":{"interest":["digital"],)"
        R"("difficulty":2},"booth":{"x":0.1,"avatar_id":" B "},"hall":"technik-und-digitales"})";
    const std::string path = "/api/admin/professions/e2e-beruf";
    // Sends the same path and body each time and varies just the headers, so a different status
    // comes from the token or the content type. An empty content type would leave that header out.
    auto put = [&](const Headers& h, std::string content_type = "application/json") {
        Headers all = h;
        if (!content_type.empty()) all.emplace_back("Content-Type", content_type);
        return server.request(HttpRequest{"PUT", path, all, body});
    };

    // The body reader answers before the guard.
    auto no_json = put({}, "text/plain");
    EXPECT_EQ(no_json.status, 415u) << no_json.body;
    auto anonymous = put({});
    EXPECT_EQ(anonymous.status, 401u) << anonymous.body;

    // A declared body over 1 MiB is refused before anything is read.
    e2e::HttpConnection raw("127.0.0.1", server.port());
    // 1048577 is 1024 * 1024 + 1, one byte over the limit, while just the two bytes "{}" follow. A
    // server that waited for the declared body would not answer within the five seconds, so the
    // reply shows that the declared length decides.
    std::string reply = raw.send_raw("PUT " + path +
                                         " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                         "Content-Length: 1048577\r\nConnection: close\r\n\r\n{}",
                                     std::chrono::seconds(5));
    EXPECT_EQ(reply.rfind("HTTP/1.1 413", 0), 0u) << reply;
    EXPECT_NE(reply.find("{\"error\":\"Die Anfrage ist zu gro\u00df.\"}"), std::string::npos) << reply;
    // The picture routes have no such guard: the handler (here its admin
    // check) decides.
    e2e::HttpConnection raw_media("127.0.0.1", server.port());
    // Declares 2000000 bytes, well over 1 MiB, and again sends just a few. A 413 here would mean
    // that the JSON routes' limit had spread to the picture routes, which have to take larger
    // bodies.
    reply =
        raw_media.send_raw("PUT " + path +
                               "/media/logo HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                               "Content-Length: 2000000\r\nConnection: close\r\n\r\n--b",
                           std::chrono::seconds(5));
    EXPECT_EQ(reply.rfind("HTTP/1.1 401", 0), 0u) << reply;

    const std::string token = login(server);
    ASSERT_FALSE(token.empty());
    auto created = put(bearer(token));
    ASSERT_EQ(created.status, 200u) << created.body;
    auto view = velmora::json::parse_value(created.body);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->find("slug")->as_string(), "e2e-beruf");
    EXPECT_EQ(view->find("booth")->find("avatar_id")->as_string(), "b");
    // 0.1 is held as a 32-bit float and written with the digits of a double, giving
    // 0.10000000149011612. The picture answers write the same value as 0.1, so the two formats
    // must not be mixed up.
    EXPECT_NE(created.body.find("\"x\":0.10000000149011612"), std::string::npos) << created.body;
    EXPECT_EQ(view->find("from_content"), nullptr);

    auto listed = server.get("/api/professions/e2e-beruf");
    EXPECT_EQ(listed.status, 200u);
    // Compared byte for byte: the answer to the write and a later public read must agree in key
    // order and number format, not just in content.
    EXPECT_EQ(listed.body, created.body);

    // The body still names e2e-beruf while the path says "anders". The earlier upserts passed with
    // blanks around the body's slug, so the comparison is made after trimming.
    auto mismatch = server.request(HttpRequest{"PUT", "/api/admin/professions/anders",
                                               [&] {
                                                   Headers h = bearer(token);
                                                   h.emplace_back("Content-Type", "application/json");
                                                   return h;
                                               }(),
                                               body});
    EXPECT_EQ(mismatch.status, 400u);
    EXPECT_EQ(error_of(mismatch), "path slug must match body slug");

    auto del = server.request(HttpRequest{"DELETE", path, bearer(token), {}});
    ASSERT_EQ(del.status, 200u);
    EXPECT_EQ(del.body, R"({"ok":true,"slug":"e2e-beruf"})");
    // Deleting twice is not answered alike: the second call finds no row and gets a 404. This also
    // proves that the first one really removed it.
    auto again = server.request(HttpRequest{"DELETE", path, bearer(token), {}});
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(error_of(again), "Diesen Beruf gibt es nicht: e2e-beruf");
}

TEST_P(Catalogue, ScenePackageUploadAndByteIdenticalDownload) {
    TestServer server(env(true));
    const std::string token = login(server);
    ASSERT_FALSE(token.empty());
    // 307217 bytes, deliberately not a multiple of 1024, so that a short last block lost on the
    // way up or down would change the length and the hash.
    const std::string scene = random_bytes(300 * 1024 + 17);

    // The form is empty as well, which alone would be a 400. The 401 shows that the session is
    // checked before the form's contents are judged.
    auto anonymous = send_form(server, "POST", "/api/admin/career-worlds", "", form({}));
    EXPECT_EQ(anonymous.status, 401u);

    // Covers three rules at once: slug and version are trimmed, an unknown metadata key such as
    // "title" is ignored, and of two "scene" parts the later one wins. The hash check below would
    // catch the first package being kept or both being joined.
    auto up =
        send_form(server, "POST", "/api/admin/career-worlds", token,
                  form({{"metadata", R"({"slug":" e2e-welt ","version":" 7 ","title":"ignored"})", "application/json"},
                        {"scene", "first package, replaced by the next part", ""},
                        {"scene", scene, "application/octet-stream"}}));
    ASSERT_EQ(up.status, 200u) << up.body;
    auto row = velmora::json::parse_value(up.body);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->find("slug")->as_string(), "e2e-welt");
    EXPECT_EQ(row->find("version")->as_string(), "7");
    EXPECT_EQ(row->find("content_hash")->as_string(), sha256_hex(scene));
    EXPECT_EQ(up.body.rfind("{\"slug\":\"e2e-welt\",\"version\":\"7\",\"content_hash\":", 0), 0u) << up.body;

    auto list = server.get("/api/career-worlds", bearer(token));
    ASSERT_EQ(list.status, 200u);
    // The answer carries the time as written; on PostgreSQL the list shows
    // the database's own text of the stored timestamp instead.
    const std::string written_at = row->find("uploaded_at")->as_string();
    EXPECT_TRUE(written_at.ends_with("+00:00")) << written_at;
    // Cuts the answer just before the upload time, leaving the part that must appear unchanged in
    // the list on both databases.
    const std::string row_head = up.body.substr(0, up.body.find(",\"uploaded_at\":"));
    EXPECT_NE(list.body.find(row_head), std::string::npos) << list.body;
    // Compares two truth values, so it demands a difference as well as a match: the full row must
    // be in the list on SQLite and must not be there on PostgreSQL.
    EXPECT_EQ(list.body.find(up.body) != std::string::npos, !postgres()) << list.body;

    auto down = server.get("/api/career-worlds/e2e-welt/download", bearer(token));
    ASSERT_EQ(down.status, 200u) << down.body;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not some 300 KB of binary
    // data.
    EXPECT_TRUE(down.body == scene) << "downloaded " << down.body.size() << " bytes";
    EXPECT_EQ(down.header("x-content-hash").value_or(""), sha256_hex(scene));
    EXPECT_EQ(down.header("x-scene-version").value_or(""), "7");
    EXPECT_EQ(down.header("content-type").value_or(""), "application/octet-stream");
    EXPECT_EQ(down.header("content-disposition").value_or(""), "attachment; filename=\"e2e-welt.pck\"");

    EXPECT_EQ(server.get("/api/career-worlds/e2e-welt/download").status, 401u);
    auto missing = server.get("/api/career-worlds/keine-welt/download", bearer(token));
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(error_of(missing), "Diese Tessara gibt es nicht: keine-welt");

    // Twenty downloads per session in the window; the refused and the
    // missing ones above did not count.
    for (int i = 2; i <= 20; ++i)
        ASSERT_EQ(server.get("/api/career-worlds/e2e-welt/download", bearer(token)).status, 200u) << "download " << i;
    // The download near the top was number 1 and the loop made numbers 2 to 20, so this is the
    // twenty-first. Another successful download added above would make the loop hit the limit
    // early.
    auto limited = server.get("/api/career-worlds/e2e-welt/download", bearer(token));
    EXPECT_EQ(limited.status, 429u);
    EXPECT_EQ(error_of(limited), "Zu viele Downloads. Bitte in ein paar Minuten erneut versuchen.");
}

TEST_P(Catalogue, MalformedSceneUploadsAreRefusedWithTheirReason) {
    TestServer server(env(true));
    const std::string token = login(server);
    ASSERT_FALSE(token.empty());
    const std::string meta = R"({"slug":"welt","version":"1"})";
    // An empty content_type stands for the usual multipart header with kBoundary, not for a
    // missing header.
    struct Case {
        std::string body;
        std::string content_type;
        std::string message;
    };
    // Some cases break more than one rule and so fix which one is reported. "Scene" with a capital
    // is named as an unexpected field although metadata is missing too. Column 15 is the closing
    // brace of {"slug":"welt"}, where the parser learns that no version is coming. The last body
    // stops without a closing delimiter, so reading the scene fails before the missing metadata
    // can be noticed.
    const std::vector<Case> cases = {
        {"{}", "application/json", "Der Upload ist unlesbar: Invalid `boundary` for `multipart/form-data` request"},
        {form({}), "", "Es wurden keine Metadaten mitgeschickt."},
        {form({{"scene", "bytes", ""}}), "", "Es wurden keine Metadaten mitgeschickt."},
        {form({{"metadata", meta, ""}}), "", "Es wurde keine Szenendatei mitgeschickt."},
        {form({{"Scene", "bytes", ""}}), "", "Unerwartetes Feld im Upload: Scene"},
        {form({{"", "bytes", ""}}), "", "Unerwartetes Feld im Upload: "},
        {form({{"metadata", R"({"slug":"welt"})", ""}, {"scene", "x", ""}}), "",
         "Die Metadaten sind kein g\u00fcltiges JSON: missing field `version` at line 1 column 15"},
        {form({{"metadata", meta, ""}, {"scene", "", ""}}), "", "scene package is empty"},
        {form({{"metadata", R"({"slug":"My-World","version":"1"})", ""}, {"scene", "x", ""}}), "",
         "slug must be lowercase kebab-case"},
        {std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"scene\"\r\n\r\ncut off", "",
         "Die Szenendatei konnte nicht gelesen werden: Error parsing `multipart/form-data` request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Headers h = bearer(token);
        h.emplace_back("Content-Type", c.content_type.empty()
                                           ? std::string("multipart/form-data; boundary=") + kBoundary
                                           : c.content_type);
        auto res = server.request(HttpRequest{"POST", "/api/admin/career-worlds", h, c.body});
        EXPECT_EQ(res.status, 400u) << res.body;
        EXPECT_EQ(error_of(res), c.message);
    }
    // Refused uploads count too: ten in the window, the eleventh is turned away.
    ASSERT_EQ(cases.size(), 10u);
    // A complete form this time, with metadata and a non-empty scene, so the refusal comes from
    // the count and not from the content.
    auto limited = send_form(server, "POST", "/api/admin/career-worlds", token,
                             form({{"metadata", meta, ""}, {"scene", "bytes", ""}}));
    EXPECT_EQ(limited.status, 429u);
    EXPECT_EQ(error_of(limited), "Zu viele Uploads. Bitte in ein paar Minuten erneut versuchen.");
}

TEST_P(Catalogue, BoothPictureUploadReadAndDelete) {
    TestServer server(env(true));
    const std::string token = login(server);
    ASSERT_FALSE(token.empty());
    auto list = velmora::json::parse_value(server.get("/api/professions").body);
    ASSERT_TRUE(list && list->is_array() && !list->as_array().empty());
    const std::string slug = list->as_array()[0].find("slug")->as_string();
    const std::string media = "/api/admin/professions/" + slug + "/media/";

    // Declared as image/jpeg on purpose while the bytes start as PNG. The read below must answer
    // image/png, which shows that the declared type is not what is stored.
    auto up = send_form(server, "PUT", media + "advertisement", token, form({{"file", kPng, "image/jpeg"}}));
    ASSERT_EQ(up.status, 200u) << up.body;
    EXPECT_EQ(up.body.rfind("{\"slug\":\"" + slug + "\",", 0), 0u) << "declared key order: " << up.body;
    EXPECT_EQ(up.body.find("from_content"), std::string::npos);
    EXPECT_NE(up.body.find("\"advertisement_hash\":\"" + sha256_hex(kPng) + "\""), std::string::npos) << up.body;

    auto read = server.get("/api/professions/" + slug + "/media/advertisement");
    ASSERT_EQ(read.status, 200u);
    EXPECT_TRUE(read.body == kPng);
    EXPECT_EQ(read.header("content-type").value_or(""), "image/png");
    EXPECT_EQ(read.header("x-content-hash").value_or(""), sha256_hex(kPng));

    struct Case {
        std::string kind;
        std::string body;
        std::string message;
    };
    // Each entry passes the checks before the one it is meant for. The oversized picture is kPng's
    // 25 bytes plus 2097152 more, so it starts as a valid PNG and fails on size alone; the GIF is
    // small and not empty, so it fails on its type.
    const std::vector<Case> refusals = {
        {"Logo", form({{"file", kPng, ""}}), "Medienart muss \u201elogo\u201c oder \u201eadvertisement\u201c sein."},
        {"logo", form({{"File", kPng, ""}}), "Unerwartetes Feld im Upload: File"},
        {"logo", form({}), "Es wurde keine Datei mitgeschickt."},
        {"logo", form({{"file", "", ""}}), "empty image body"},
        {"logo", form({{"file", kPng + std::string(2'097'152, 'x'), ""}}), "image exceeds max size of 2097152 bytes"},
        {"logo", form({{"file", "GIF89a....", "image/gif"}}), "unsupported image type (png, jpeg, webp only)"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.message);
        auto res = send_form(server, "PUT", media + c.kind, token, c.body);
        EXPECT_EQ(res.status, 400u) << res.body;
        EXPECT_EQ(error_of(res), c.message);
    }
    auto unknown =
        send_form(server, "PUT", "/api/admin/professions/gibt-es-nicht/media/logo", token, form({{"file", kPng, ""}}));
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(error_of(unknown), "Diesen Beruf gibt es nicht: gibt-es-nicht");
    auto anonymous = send_form(server, "PUT", media + "logo", "", form({{"file", kPng, ""}}));
    EXPECT_EQ(anonymous.status, 401u);

    // The picture answers write the record itself: declared key order, the
    // booth numbers in their shortest 32-bit form, the new hash in the booth.
    Headers json_headers = bearer(token);
    json_headers.emplace_back("Content-Type", "application/json");
    // Leaves out y and rot_y, which must come back as 0.0 in the answer to the logo upload. The
    // profession also gives the final checks a logo of their own, apart from the seeded one used
    // above.
    auto stand = server.request(HttpRequest{
        "PUT", "/api/admin/professions/e2e-stand", json_headers,
        R"({"slug":"e2e-stand","title":"T","description":"D","stats":{"interest":["sozial"],"difficulty":1},)"
        R"("booth":{"x":0.1,"z":-2.5,"avatar_id":"r"},"hall":"technik-und-digitales"})"});
    ASSERT_EQ(stand.status, 200u) << stand.body;
    auto logo = send_form(server, "PUT", "/api/admin/professions/e2e-stand/media/logo", token,
                          form({{"file", kPng, "image/png"}}));
    ASSERT_EQ(logo.status, 200u) << logo.body;
    // Compares the whole text, since key order and number format are the point. Reward and career
    // world are written as null when absent, whereas riasec, the dialogue and the advertisement
    // hash are left out entirely.
    EXPECT_EQ(logo.body,
              R"({"slug":"e2e-stand","title":"T","description":"D","stats":{"interest":["sozial"],)"
              R"("difficulty":1},"reward":null,"career_world_scene_slug":null,"hall":"technik-und-digitales",)"
              R"("booth":{"x":0.1,"y":0.0,"z":-2.5,"rot_y":0.0,"avatar_id":"r","logo_hash":")" +
                  sha256_hex(kPng) + R"("}})");

    auto del = server.request(HttpRequest{"DELETE", media + "advertisement", bearer(token), {}});
    ASSERT_EQ(del.status, 200u) << del.body;
    EXPECT_EQ(del.body.find("advertisement_hash"), std::string::npos) << del.body;
    auto after = server.get("/api/professions/" + slug + "/media/advertisement");
    EXPECT_EQ(after.status, 404u);
    EXPECT_EQ(error_of(after), "Zu diesem Beruf ist kein Bild hinterlegt.");

    // Thirty picture uploads per session in the window. Counted so far: the
    // first upload, the five refusals past the kind check and the logo of
    // e2e-stand; the wrong kind, the unknown profession and the anonymous
    // request were turned away before the limit.
    for (int i = 8; i <= 30; ++i)
        ASSERT_EQ(send_form(server, "PUT", media + "logo", token, form({{"file", "", ""}})).status, 400u) << i;
    // Seven uploads were counted before the loop and it adds 23, numbers 8 to 30, so this is the
    // thirty-first. The picture is valid, so the content cannot be the reason. Reads and the
    // picture delete do not count.
    auto limited = send_form(server, "PUT", media + "logo", token, form({{"file", kPng, ""}}));
    EXPECT_EQ(limited.status, 429u);
    EXPECT_EQ(error_of(limited), "Zu viele Standbilder. Bitte in ein paar Minuten erneut versuchen.");

    // The stored path is what is served: a picture whose file went missing
    // from the store is not found, the columns still pointing at it.
    std::filesystem::remove(server.dir() / "scenes" / "media" / (sha256_hex(kPng) + ".png"));
    auto gone = server.get("/api/professions/e2e-stand/media/logo");
    EXPECT_EQ(gone.status, 404u) << gone.body;
    // The status is the same as for a profession without a picture, so only a different message
    // shows that the row was found and the file was not.
    EXPECT_NE(error_of(gone), "Zu diesem Beruf ist kein Bild hinterlegt.");
}

// Runs each test of the fixture once per value, including those defined further down, because
// googletest combines tests and values at start-up. The values double as test name suffixes and
// must match the word that postgres() compares with.
INSTANTIATE_TEST_SUITE_P(Backends, Catalogue, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// The JSON columns (reward, riasec, dialogue) and the career-world link go
// through both databases' own column types and come back as sent.
TEST_P(Catalogue, ProfessionJsonColumnsRoundTripAndTheDialogueSurvivesALaterPut) {
    TestServer server(env(true));
    const std::string token = login(server);
    ASSERT_FALSE(token.empty());
    // Uploaded first so that the profession below can link to a career world that exists.
    auto world = send_form(server, "POST", "/api/admin/career-worlds", token,
                           form({{"metadata", R"({"slug":"e2e-werkstatt","version":"1"})", ""}, {"scene", "pck", ""}}));
    ASSERT_EQ(world.status, 200u) << world.body;

    Headers json_headers = bearer(token);
    json_headers.emplace_back("Content-Type", "application/json");
    const std::string path = "/api/admin/professions/e2e-json";
    // An unfinished object: it ends in a comma, and each request appends its remaining fields and
    // the closing brace. The doubled "natur" checks that repeated interests are kept as sent.
    const std::string head =
        R"({"slug":"e2e-json","title":"T","description":"D","stats":{"interest":["natur","natur"],"difficulty":5},)";
    // The keys are deliberately unsorted ("z" before "a", node "b" before "a"), with a null inside
    // the reward and a last choice without "goto". These are the places where a JSON column could
    // reorder, drop or fill in something.
    const std::string first =
        head +
        R"("reward":{"z":[1,"zwei"],"a":null},"riasec":{"code":"RIA"},"career_world_scene_slug":" e2e-werkstatt ",)"
        R"("hall":"ohne-stand","dialog":{"slug":"e2e-json","start":"b","nodes":{"b":{"text":"Hallo","choices":[)"
        R"({"text":"weiter","goto":"a"}]},"a":{"text":"Ende","choices":[{"text":"tschüss"}]}}}})";
    auto put = server.request(HttpRequest{"PUT", path, json_headers, first});
    ASSERT_EQ(put.status, 200u) << put.body;
    // Object keys come back sorted at each level while arrays keep their order, so [1,"zwei"] is
    // unchanged. The choice sent without "goto" returns with an explicit null, and the blanks
    // around the career world are gone.
    const std::string expected =
        R"({"booth":null,"career_world_scene_slug":"e2e-werkstatt","description":"D","dialog":{"nodes":{"a":)"
        R"({"choices":[{"goto":null,"text":"tschüss"}],"text":"Ende"},"b":{"choices":[{"goto":"a","text":"weiter"}],)"
        R"("text":"Hallo"}},"slug":"e2e-json","start":"b"},"reward":{"a":null,"z":[1,"zwei"]},"riasec":{"code":"RIA"},)"
        R"("slug":"e2e-json","stats":{"difficulty":5,"interest":["natur","natur"]},"title":"T"})";
    EXPECT_EQ(put.body, expected) << "no booth: the hall is dropped";
    // The first comparison could pass on an answer built from the request alone; this one reads
    // the profession back through the public route.
    EXPECT_EQ(server.get("/api/professions/e2e-json").body, expected);

    // Without a dialogue and with a blank career world: the stored dialogue
    // stays, the link is cleared.
    auto second = server.request(HttpRequest{"PUT", path, json_headers, head + R"("career_world_scene_slug":"  "})"});
    ASSERT_EQ(second.status, 200u) << second.body;
    auto view = velmora::json::parse_value(second.body);
    ASSERT_TRUE(view.has_value());
    // The dialogue is the exception: the other fields left out of the second request are reset.
    // Reward becomes null and riasec disappears from the answer, which is why the checks below
    // differ.
    EXPECT_NE(view->find("dialog"), nullptr) << second.body;
    EXPECT_TRUE(view->find("career_world_scene_slug")->is_null()) << second.body;
    EXPECT_TRUE(view->find("reward")->is_null()) << second.body;
    EXPECT_EQ(view->find("riasec"), nullptr) << second.body;

    auto list = server.get("/api/professions");
    ASSERT_EQ(list.status, 200u);
    EXPECT_NE(list.body.find(R"("slug":"e2e-json")"), std::string::npos);
    // The start node "b" occurs in the dialogue and nowhere else in what was sent, so finding it
    // would mean that the dialogue had leaked into the list.
    EXPECT_EQ(list.body.find(R"("start":"b")"), std::string::npos) << "the list leaves dialogues out";
}

// A download that finds its row but cannot serve it: a seeded stub has no
// package file; a version with a line break (which uploads refuse, but an
// older row can hold) cannot be sent as a header.
TEST_P(Catalogue, DownloadsThatFindTheRowButCannotServeIt) {
    TestServer server(env(true));
    const std::string token = login(server);
    ASSERT_FALSE(token.empty());
    // This world comes from the sample content. Its stored hash is the text
    // "bundled:station-pflege" and not a digest, so no package file can match it, and the message
    // repeats it.
    auto stub = server.get("/api/career-worlds/station-pflege/download", bearer(token));
    EXPECT_EQ(stub.status, 404u) << stub.body;
    EXPECT_EQ(error_of(stub), "scene package not found for hash bundled:station-pflege");

    auto up = send_form(server, "POST", "/api/admin/career-worlds", token,
                        form({{"metadata", R"({"slug":"e2e-zeilen","version":"1"})", ""}, {"scene", "pck", ""}}));
    ASSERT_EQ(up.status, 200u) << up.body;
    // Written straight to the database because the upload would refuse it. The \n is a real line
    // break inside the SQL text, not a backslash sequence.
    sql(server).exec("UPDATE career_worlds SET version = '1\n2' WHERE slug = 'e2e-zeilen'");
    auto broken = server.get("/api/career-worlds/e2e-zeilen/download", bearer(token));
    EXPECT_EQ(broken.status, 500u);
    // The client gets the general message; the reason, a version that cannot be a header, is not
    // told.
    EXPECT_EQ(error_of(broken), "Auf dem Server ist ein Fehler aufgetreten. Bitte sp\u00e4ter erneut versuchen.");
}

// The version goes back out as a header of every download: one that could
// not is refused at upload, and nothing is stored; every other one comes
// back byte for byte.
TEST_P(Catalogue, SceneVersionsMustBeSendableAsAHeader) {
    TestServer server(env(true));
    const std::string token = login(server);
    ASSERT_FALSE(token.empty());
    struct Case {
        std::string name;
        std::string version_json;  // as written in the metadata
        std::string stored;        // what the download announces; empty: refused
        // Defaulted so that the accepted cases can leave it out.
        std::string refusal = {};
    };
    const std::vector<Case> cases = {
        {"cr-lf", R"("1\r\n2")", "", "version must not contain control characters"},
        {"nul", R"("1\u00002")", "", "version must not contain control characters"},
        {"too-long", "\"" + std::string(129, 'v') + "\"", "", "version exceeds 128 bytes"},
        {"longest", "\"" + std::string(128, 'v') + "\"", std::string(128, 'v')},
        {"tab-inside", R"("1\t2")", "1\t2"},
        {"umlaut", "\"Fr\u00fchling 2.0\"", "Fr\u00fchling 2.0"},
        {"plain", R"(" 3.1.4 ")", "3.1.4"},
    };
    for (const auto& c : cases) {
        const std::string slug = "e2e-version-" + c.name;
        // Each case has its own content and so its own hash. The file check for a refused upload
        // therefore cannot be misled by a package that another case stored.
        const std::string scene = "scene of " + c.name;
        auto up = send_form(server, "POST", "/api/admin/career-worlds", token,
                            form({{"metadata", R"({"slug":")" + slug + R"(","version":)" + c.version_json + "}", ""},
                                  {"scene", scene, ""}}));
        // Requested after refused uploads too: a 404 there shows that no row was written.
        auto down = server.get("/api/career-worlds/" + slug + "/download", bearer(token));
        if (c.stored.empty()) {
            EXPECT_EQ(up.status, 400u) << c.name << ": " << up.body;
            EXPECT_EQ(error_of(up), c.refusal) << c.name;
            EXPECT_EQ(down.status, 404u) << c.name;
            EXPECT_FALSE(std::filesystem::exists(server.dir() / "scenes" / (sha256_hex(scene) + ".pck"))) << c.name;
        } else {
            EXPECT_EQ(up.status, 200u) << c.name << ": " << up.body;
            EXPECT_EQ(down.status, 200u) << c.name << ": " << down.body;
            // The fallback text keeps a missing header apart from one that is present but empty.
            EXPECT_EQ(down.header("x-scene-version").value_or("<none>"), c.stored) << c.name;
            EXPECT_EQ(down.body, scene) << c.name;
        }
    }
    // Looks at what is left after refused and accepted uploads alike: no file with the ending
    // ".partial" may remain in the store.
    for (const auto& entry : std::filesystem::directory_iterator(server.dir() / "scenes"))
        EXPECT_FALSE(entry.path().string().ends_with(".partial")) << entry.path();
}

// While other clients keep reading the list, every profession an admin
// writes is in the very next list read, and every one it deletes is gone
// from it: no answer is served from before the write.
// The lists are answered again from what was made for the last read only
// while nothing has changed: a write of another process on the database and
// a booth file removed or put back are in the very next read.
TEST_P(Catalogue, ChangesMadeOutsideTheServerAreInTheNextListRead) {
    namespace fs = std::filesystem;
    // The test renames booth files, so it works on a copy and leaves the source tree alone. The
    // process id keeps parallel runs apart. Both backends may run in one process and share the
    // path, hence the clearing before the copy.
    const fs::path content = fs::temp_directory_path() / ("velmora-catalogue-content-" + std::to_string(::getpid()));
    fs::remove_all(content);
    fs::copy(fs::path(VELMORA_SOURCE_DIR) / "content", content, fs::copy_options::recursive);
    TestServer::Env e = env();
    e["CONTENT_DIR"] = content.string();
    TestServer server(e);
    // Stands in for another process: its writes do not pass through the server, which gets no
    // notice of them.
    const e2e::Sql db = sql(server);

    // Fetches the list anew on each call and returns a copy of the entry, as the parsed answer
    // ends with the call. A missing slug is recorded as a failure and gives an empty value, since
    // a lambda with a result cannot use ASSERT.
    auto profession = [&](const std::string& slug) {
        auto res = server.get("/api/professions");
        EXPECT_EQ(res.status, 200u);
        auto v = velmora::json::parse_value(res.body);
        if (v && v->is_array())
            for (const auto& p : v->as_array())
                if (p.find("slug")->as_string() == slug) return p;
        ADD_FAILURE() << slug << " is not listed: " << res.body;
        return velmora::json::Value();
    };
    auto title_of = [](const velmora::json::Value& p) { return p.find("title") ? p.find("title")->as_string() : ""; };
    const std::string slug = "gaertner";
    const fs::path booth_file = content / "booths" / slug / "profession.yaml";
    ASSERT_TRUE(fs::is_regular_file(booth_file));

    // Repeated because the first change meets an answer made at start, while later rounds meet one
    // that was itself rebuilt after a change. The number in the title makes each update a real
    // one.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string title = "Von draussen " + std::to_string(round);
        (void)profession(slug); // twice, so that the second is the kept answer
        // Makes sure that the new title is not there yet; otherwise the check after the update
        // could pass without the update having any effect.
        EXPECT_NE(title_of(profession(slug)), title);
        db.exec("UPDATE professions SET title = '" + title + "' WHERE slug = '" + slug + "'");
        EXPECT_EQ(title_of(profession(slug)), title);

        EXPECT_NE(profession(slug).find("from_content"), nullptr);
        // No row changes here, just the file, so a server that watched the database alone would
        // keep showing from_content. Renaming it back must bring the mark back just as promptly.
        fs::rename(booth_file, booth_file.string() + ".away");
        EXPECT_EQ(profession(slug).find("from_content"), nullptr);
        fs::rename(booth_file.string() + ".away", booth_file);
        EXPECT_NE(profession(slug).find("from_content"), nullptr);

        const std::string hall = "Halle von draussen " + std::to_string(round);
        (void)server.get("/api/halls");
        EXPECT_EQ(server.get("/api/halls").body.find(hall), std::string::npos);
        // Changes every hall on the lowest floor, so no hall slug has to be known here. The read
        // just before has checked that the new title was absent.
        db.exec("UPDATE halls SET title = '" + hall + "' WHERE floor = (SELECT MIN(floor) FROM halls)");
        EXPECT_NE(server.get("/api/halls").body.find(hall), std::string::npos);
    }
    fs::remove_all(content);
}

TEST_P(Catalogue, AWriteIsInTheNextListReadWhileOthersLoadTheList) {
    TestServer server(env(true));
    const std::string token = login(server);
    ASSERT_FALSE(token.empty());

    std::atomic<bool> stop{false};
    // The loader threads count and the main thread judges after joining them, so a bad answer
    // under load shows up as one number.
    std::atomic<int> reads{0}, bad_reads{0};
    std::vector<std::thread> loaders;
    for (int i = 0; i < 6; ++i)
        loaders.emplace_back([&] {
            // One connection per thread, kept open for the whole run, so that the six loaders
            // really read side by side.
            e2e::HttpConnection conn("127.0.0.1", server.port());
            while (!stop) {
                auto res = conn.send(HttpRequest{"GET", "/api/professions", {}, {}});
                auto v = velmora::json::parse_value(res.body);
                if (res.status != 200 || !v || !v->is_array()) ++bad_reads;
                ++reads;
            }
        });

    // Returns the slugs of one fresh list read. In a set, count() gives 0 or 1, which the checks
    // below use as "gone" and "listed".
    auto slugs_listed = [&](e2e::HttpConnection& conn) {
        std::set<std::string> slugs;
        auto res = conn.send(HttpRequest{"GET", "/api/professions", {}, {}});
        EXPECT_EQ(res.status, 200u);
        auto v = velmora::json::parse_value(res.body);
        if (v && v->is_array())
            for (const auto& p : v->as_array()) slugs.insert(p.find("slug")->as_string());
        return slugs;
    };
    Headers admin = bearer(token);
    admin.emplace_back("Content-Type", "application/json");
    // Writing and reading go over separate connections, so a change must be visible to other
    // clients and not just on the connection that made it.
    e2e::HttpConnection writer("127.0.0.1", server.port());
    e2e::HttpConnection reader("127.0.0.1", server.port());
    for (int round = 0; round < 15; ++round) {
        const std::string slug = "e2e-last-" + std::to_string(round);
        const std::string title = "Runde " + std::to_string(round);
        auto put =
            writer.send(HttpRequest{"PUT", "/api/admin/professions/" + slug, admin,
                                    R"({"slug":")" + slug + R"(","title":")" + title +
                                        R"(","description":"D","stats":{"interest":["technik"],"difficulty":1}})"});
        ASSERT_EQ(put.status, 200u) << put.body;
        // The read starts after the write was answered. Whatever the loaders caused to be kept in
        // the meantime, the new slug has to be in it.
        EXPECT_EQ(slugs_listed(reader).count(slug), 1u) << "round " << round;
        auto detail = reader.send(HttpRequest{"GET", "/api/professions/" + slug, {}, {}});
        EXPECT_NE(detail.body.find(title), std::string::npos) << detail.body;
        // Rounds 2, 5, 8, 11 and 14 delete what they just wrote; the other ten leave it, so the
        // list grows and shrinks during the test.
        if (round % 3 == 2) {
            auto del = writer.send(HttpRequest{"DELETE", "/api/admin/professions/" + slug, bearer(token), {}});
            ASSERT_EQ(del.status, 200u) << del.body;
            EXPECT_EQ(slugs_listed(reader).count(slug), 0u) << "round " << round;
        }
    }
    // The order matters: the flag ends the loops, the joins wait for the last reads, and only then
    // are the counters final.
    stop = true;
    for (auto& t : loaders) t.join();
    EXPECT_EQ(bad_reads.load(), 0);
    // Without any reads the check for bad ones would pass with nothing tested.
    EXPECT_GT(reads.load(), 0);
}
