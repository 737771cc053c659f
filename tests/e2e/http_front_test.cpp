// The HTTP front as a client meets it: the fixed API headers and request
// ids, the JSON catch-alls, the body guards and refusals, robustness against
// broken clients, the request log lines, rate limiting and a graceful Ctrl-C.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include <unistd.h>

#include "json/reader.hpp"
#include "support/raw_client.hpp"
#include "support/server.hpp"

using e2e::HttpRequest;
using e2e::HttpResponse;
using e2e::raw_request;
using e2e::RawClient;
using e2e::TestServer;
using namespace std::chrono_literals;

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The 500 test compares the whole JSON body with this text, so the masked message has to match
// byte for byte, umlaut included.
constexpr std::string_view kServerErrorText =
    "Auf dem Server ist ein Fehler aufgetreten. Bitte später erneut versuchen.";

// A final newline yields no empty last entry: "a\nb\n" gives {"a", "b"}, while "a\n\nb" keeps the
// empty line in the middle. Empty text gives an empty vector. The shutdown tests rely on this when
// they take back() as the last line logged.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        // A last line without a newline still counts. With nl set to the size, start then passes
        // the end and the loop stops.
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Only the first matching line comes back, so a needle has to be unique in the log, which is why
// the tests use distinct account names and request ids. Without a match the result is an empty
// string, and a later find on it fails its expectation and prints an empty line.
std::string line_with(const std::string& log, std::string_view needle) {
    for (auto& l : lines(log))
        if (l.find(needle) != std::string::npos) return l;
    return {};
}

// Checks the shape only: 36 characters, hyphens at 8, 13, 18 and 23, lower-case hex elsewhere.
// Upper-case hex is refused. The length test has to come first, as the later indexes count on it.
bool is_uuid_v4(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-') return false;
        } else if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) {
            return false;
        }
    }
    // Index 14 holds the version digit. Index 19 holds the variant, whose two top bits are 10,
    // which leaves 8, 9, a and b as the possible digits.
    return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

// The message is inserted without JSON escaping, so it must hold no quote or backslash. The result
// is compared as text, which also pins the spacing and the single key of the error body.
std::string error_json(std::string_view message) { return "{\"error\":\"" + std::string(message) + "\"}"; }

// A missing header is replaced by "-", so it fails as an ordinary mismatch and not as an access to
// an empty optional. These are EXPECT checks, so one call reports all the wrong headers of an
// answer, and what tells which case it was.
void expect_api_headers(const HttpResponse& res, const std::string& what) {
    EXPECT_EQ(res.header("cache-control").value_or("-"), "no-store") << what;
    EXPECT_EQ(res.header("x-content-type-options").value_or("-"), "nosniff") << what;
    EXPECT_EQ(res.header("cross-origin-resource-policy").value_or("-"), "same-origin") << what;
    EXPECT_EQ(res.header("referrer-policy").value_or("-"), "strict-origin-when-cross-origin") << what;
    EXPECT_TRUE(res.header("x-request-id").has_value()) << what;
}

// Frames a body in HTTP chunked coding: chunked("abcde", 2) gives chunks of 2, 2 and 1 bytes and
// then the closing zero chunk. An empty body gives only the closing chunk. The piece size must be
// above zero, because it is the step of the loop.
std::string chunked(const std::string& body, std::size_t piece) {
    std::string out;
    char size[32];
    for (std::size_t i = 0; i < body.size(); i += piece) {
        std::size_t n = std::min(piece, body.size() - i);
        // Chunk sizes are written in hex, as the coding demands: a piece of 65536 bytes is
        // announced as 10000.
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        out += size;
        out.append(body, i, n);
        out += "\r\n";
    }
    // The zero-size chunk followed by an empty line marks the end of the body. Without it the
    // server would go on waiting for more chunks.
    return out + "0\r\n\r\n";
}

// A JSON route that reads its body before it asks for a session, so every
// body refusal reaches a client without an account.
constexpr const char* kJsonRoute = "/api/admin/professions/some-job";

// One server for every test that leaves no state behind that another test
// could notice; tests that need their own environment start their own.
class HttpFront : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share one process and one log. A
    // search in that log can therefore meet lines written by earlier tests.
    static void SetUpTestSuite() { server_ = std::make_unique<TestServer>(); }
    static void TearDownTestSuite() {
        // A clean end also proves that nothing above crashed the process.
        EXPECT_EQ(server_->interrupt_and_wait(), 0) << server_->stderr_text();
        // Checked after the process has ended, so this covers the whole suite: a single line on
        // stderr from whichever test fails the teardown.
        EXPECT_EQ(server_->stderr_text(), "");
        server_.reset();
    }
    // Valid only between SetUpTestSuite and TearDownTestSuite, since the pointer is empty before
    // and after.
    static TestServer& server() { return *server_; }
    // For requests that are complete and well formed. Tests that need a wrong length, a missing
    // body or broken bytes write through RawClient instead.
    static HttpResponse send(const std::string& method, const std::string& target, Headers headers = {},
                             std::string body = {}) {
        return server_->request(HttpRequest{method, target, std::move(headers), std::move(body)});
    }
    // Called at the end of tests that mistreat the server. It turns a crash or a hang into a
    // failure of the test that caused it, and not of the next one or of the teardown.
    static void expect_still_serving() {
        auto res = server_->get("/api/health");
        EXPECT_EQ(res.status, 200u);
    }

private:
    static inline std::unique_ptr<TestServer> server_;
};

// ---------------------------------------------------------------- headers and ids

TEST_F(HttpFront, EveryApiAnswerCarriesTheFixedHeadersAndAFreshRequestId) {
    struct Case {
        const char* method;
        const char* target;
        Headers headers;
        std::string body;
        unsigned status;
    };
    // The table is chosen to reach different places that produce an answer: a working route, the
    // two JSON catch-alls, the content type check, the JSON reader and the length guard. The
    // headers have to be present whichever of them answers.
    const std::vector<Case> cases = {
        {"GET", "/api/health", {}, "", 200},
        {"GET", "/api/nothing-here", {}, "", 404},
        {"DELETE", "/api/halls", {}, "", 405},
        {"OPTIONS",
         "/api/health",
         {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "GET"}},
         "",
         405},
        {"GET", "/ws", {}, "", 404},
        {"PUT", kJsonRoute, {{"Content-Type", "text/plain"}}, "{}", 415},
        {"PUT", kJsonRoute, {{"Content-Type", "application/json"}}, "{", 400},
        {"PUT", kJsonRoute, {{"Content-Type", "application/json"}}, "{}", 422},
        {"PUT", kJsonRoute, {{"Content-Type", "application/json"}}, R"({"slug":"some-job"})", 422},
        {"PUT", kJsonRoute, {{"Content-Length", "2000000"}}, "", 413},
    };
    // Collects the generated ids, as none of the cases sends an id of its own. A set drops
    // repeats, so its final size tells whether two answers shared one.
    std::set<std::string> ids;
    for (const auto& c : cases) {
        std::string what = std::string(c.method) + " " + c.target;
        HttpResponse res;
        // The 413 case declares 2000000 bytes and supplies none, so it is written raw and the
        // answer has to arrive while the body is still outstanding.
        if (c.status == 413) {
            // The declared body is never sent: the guard answers without it.
            RawClient raw(server().port());
            raw.write(raw_request(c.method, c.target, c.headers));
            auto got = raw.read_response();
            ASSERT_TRUE(got.has_value()) << what;
            res = *got;
        } else {
            res = send(c.method, c.target, c.headers, c.body);
        }
        EXPECT_EQ(res.status, c.status) << what;
        expect_api_headers(res, what);
        auto id = res.header("x-request-id").value_or("");
        EXPECT_TRUE(is_uuid_v4(id)) << what << ": " << id;
        ids.insert(id);
        // The OPTIONS case looks like a browser preflight from a foreign origin. It must get the
        // plain 405 with no permission for that origin, and so must the other cases.
        EXPECT_FALSE(res.header("access-control-allow-origin").has_value()) << what;
    }
    // Ten cases need ten different entries. A missing id was stored as an empty string, so two
    // missing ones would lower the count as well.
    EXPECT_EQ(ids.size(), cases.size()) << "request ids must not repeat";
}

TEST_F(HttpFront, AGivenRequestIdComesBackUnchanged) {
    // The values run from one character to 200 and include inner blanks and non-ASCII bytes, so an
    // id that is shortened, re-encoded or replaced by a generated one shows up.
    const std::vector<std::string> given = {
        "abc-123",
        "  padded id  ",  // the HTTP parser trims the outer blanks of a value
        std::string(200, 'x'),
        "id-\xc3\xa4-utf8",  // not plain header text: still echoed as sent
        "0",
    };
    for (const auto& id : given) {
        auto res = send("GET", "/api/nothing-here", {{"x-request-id", id}});
        EXPECT_EQ(res.status, 404u);
        std::string expected = id;
        // Only the padded entry starts with a blank. Its outer blanks are gone while the one
        // between the two words has to stay. front() needs a non-empty id, so keep empty strings
        // out of the list.
        if (id.front() == ' ') expected = "padded id";
        EXPECT_EQ(res.header("x-request-id").value_or(""), expected);
    }
    expect_still_serving();
}

TEST_F(HttpFront, RequestSpanNamesMethodPathAndIdOnLinesLoggedDuringTheRequest) {
    // An unknown account is rejected with a WARN line inside the request.
    auto res = send("POST", "/api/auth/login?from=test",
                    {{"Content-Type", "application/json"}, {"x-request-id", "trace-me-42"}},
                    R"({"username":"nobody-span","password":"x"})");
    EXPECT_EQ(res.status, 401u) << res.body;
    // The log comes from another process and may lag behind the answer, so the test waits for the
    // line before it takes the text. The unusual account name doubles as the search key for this
    // one request.
    ASSERT_TRUE(server().wait_for_log("nobody-span"));
    auto line = line_with(server().stdout_text(), "nobody-span");
    EXPECT_NE(line.find(" WARN http{method=POST uri=/api/auth/login request_id=trace-me-42}: "), std::string::npos)
        << line;
    // The request was sent with ?from=test, while the span above shows the bare path. This makes
    // sure the query does not turn up elsewhere on the line either.
    EXPECT_EQ(line.find("from=test"), std::string::npos) << "the query string is not logged: " << line;

    // An id with a byte outside plain header text is echoed but not logged.
    res = send("POST", "/api/auth/login", {{"Content-Type", "application/json"}, {"x-request-id", "bad-\xc3\xa4"}},
               R"({"username":"nobody-badid","password":"x"})");
    EXPECT_EQ(res.header("x-request-id").value_or(""), "bad-\xc3\xa4");
    ASSERT_TRUE(server().wait_for_log("nobody-badid"));
    line = line_with(server().stdout_text(), "nobody-badid");
    // The id field stays in the span with nothing after the equals sign, so the layout of the line
    // is the same for readable and unreadable ids.
    EXPECT_NE(line.find("http{method=POST uri=/api/auth/login request_id=}: "), std::string::npos) << line;

    // Nothing is logged when a request starts: a plain health check at the
    // info level leaves no line behind.
    auto before = lines(server().stdout_text()).size();
    send("GET", "/api/health", {{"x-request-id", "quiet-health"}});
    // There is no event to wait for when a line must not appear, so the test grants 100 ms for a
    // late one to arrive.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server().stdout_text().find("quiet-health"), std::string::npos);
    // The line count also catches a line that was logged without the request id, which the search
    // above would miss. It holds because no other request reaches this server in the meantime.
    EXPECT_EQ(lines(server().stdout_text()).size(), before);
}

// ---------------------------------------------------------------- catch-alls

TEST_F(HttpFront, UnknownPathsAndWrongMethodsAnswerJsonErrors) {
    struct Case {
        const char* method;
        const char* target;
        unsigned status;
        std::string body;
    };
    // The 404 and 405 texts name the method and the path without the query: ?x=1&y=2 is missing
    // from the expected body. A 405 needs a known path with a wrong method, while an unknown path
    // gives 404 for whatever method is used.
    const std::vector<Case> cases = {
        {"GET", "/api/nothing-here", 404, error_json("no route for GET /api/nothing-here")},
        {"GET", "/api/nothing-here?x=1&y=2", 404, error_json("no route for GET /api/nothing-here")},
        {"POST", "/api", 404, error_json("no route for POST /api")},
        {"PATCH", "/api/a/b/c", 404, error_json("no route for PATCH /api/a/b/c")},
        {"GET", "/ws", 404, error_json("no route for GET /ws")},
        {"GET", "/ws/x/y", 404, error_json("no route for GET /ws/x/y")},
        {"DELETE", "/api/halls", 405, error_json("DELETE is not allowed for /api/halls")},
        {"OPTIONS", "/api/health", 405, error_json("OPTIONS is not allowed for /api/health")},
        {"POST", "/api/health?x=1", 405, error_json("POST is not allowed for /api/health")},
        {"GET", kJsonRoute, 405, error_json("GET is not allowed for /api/admin/professions/some-job")},
        {"PUT", "/api/professions", 405, error_json("PUT is not allowed for /api/professions")},
        {"POST", "/api/career-worlds", 405, error_json("POST is not allowed for /api/career-worlds")},
        // Neither /api nor /api/{rest}: the general fallback, and without a
        // landing site that is an empty 404.
        {"GET", "/api/", 404, ""},
        {"GET", "/", 404, ""},
        {"GET", "/app", 404, ""},
    };
    for (const auto& c : cases) {
        std::string what = std::string(c.method) + " " + c.target;
        auto res = send(c.method, c.target);
        EXPECT_EQ(res.status, c.status) << what;
        EXPECT_EQ(res.body, c.body) << what;
        // The general fallback answers with an empty body, so a JSON content type is demanded only
        // where there is JSON to describe.
        if (!c.body.empty()) {
            EXPECT_EQ(res.header("content-type").value_or(""), "application/json") << what;
        }
    }
}

// A HEAD answer has to look like the GET answer in status and headers. An unknown path must stay a
// 404, so HEAD may not turn into a blanket success.
TEST_F(HttpFront, HeadOnAGetRouteAnswersItsHeadersWithoutBody) {
    auto get = send("GET", "/api/health");
    auto head = send("HEAD", "/api/health");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("content-type").value_or(""), "application/json");
    expect_api_headers(head, "HEAD /api/health");
    EXPECT_EQ(send("HEAD", "/api/nothing-here").status, 404u);
    // The same connection stays usable after a body-less answer.
    e2e::HttpConnection conn("127.0.0.1", server().port());
    // If body bytes followed the HEAD answer, the client would take them for the start of the next
    // one, and the GET below would fail.
    EXPECT_EQ(conn.send({"HEAD", "/api/halls", {}, {}}).status, 200u);
    // Only the first 15 characters are compared, so values further back in the health body may
    // differ between the two calls.
    EXPECT_EQ(conn.send({"GET", "/api/health", {}, {}}).body.substr(0, 15), get.body.substr(0, 15));
}

// ---------------------------------------------------------------- body guards

TEST_F(HttpFront, DeclaredBodyOverTheLimitIsRefusedBeforeItIsRead) {
    struct Case {
        const char* method;
        const char* target;
        const char* length;
        bool refused;
    };
    // 1048577 is one byte above the limit of 1048576. 18446744073709551615 is the largest unsigned
    // 64-bit number, so the comparison must not wrap around or go negative. The remaining rows
    // show that the guard also covers GET requests and paths without a route.
    const std::vector<Case> cases = {
        {"PUT", kJsonRoute, "1048577", true},           {"PUT", kJsonRoute, "18446744073709551615", true},
        {"GET", "/api/health", "1048577", true},                    // main API group
        {"POST", "/api/nothing-here", "2000000", true},               // catch-all group
        {"GET", "/api/career-worlds", "2000000", true},               // career-world group
    };
    for (const auto& c : cases) {
        std::string what = std::string(c.target) + " with Content-Length " + c.length;
        // A new connection for each case, since the promised body is never delivered and the old
        // connection could not carry another request.
        RawClient raw(server().port());
        raw.write(
            raw_request(c.method, c.target, {{"Content-Type", "application/json"}, {"Content-Length", c.length}}));
        auto res = raw.read_response(5s);
        // ASSERT and not EXPECT, because the optional is dereferenced right below. No answer
        // within five seconds means the server was waiting for the body.
        ASSERT_TRUE(res.has_value()) << what << ": no answer without the body";
        EXPECT_EQ(res->status, 413u) << what;
        EXPECT_EQ(res->body, error_json("Die Anfrage ist zu groß.")) << what;
        EXPECT_EQ(res->header("content-type").value_or(""), "application/json") << what;
        expect_api_headers(*res, what);
    }
    expect_still_serving();
}

TEST_F(HttpFront, ContentLengthThatIsNoPlainNumberIsRefusedAndTheConnectionEnds) {
    // Digits only: a sign (also on a length the guard would refuse), a blank
    // between the digits, or nothing at all is refused before any route sees
    // the request. raw_request puts one blank after the colon.
    for (const char* length : {"+0", "+5", " +5", "5 5", "5\t5", "", " \t ", "+2000000"}) {
        const std::string what = std::string("Content-Length '") + length + "'";
        RawClient raw(server().port());
        // The body is five bytes long, so a parser that read "+5" as 5 would find a complete
        // request and pass it on to the route. The 400 therefore comes from the spelling of the
        // length and not from a body that is too short.
        raw.write(raw_request("PUT", kJsonRoute, {{"Content-Type", "application/json"}, {"Content-Length", length}},
                              "{}{}{"));
        auto res = raw.read_response(5s);
        ASSERT_TRUE(res.has_value()) << what;
        EXPECT_EQ(res->status, 400u) << what;
        // A plain text answer, unlike the JSON errors of the routes. The fixed API headers are not
        // checked here, as the request is refused before it gets to a route.
        EXPECT_EQ(res->body, "Bad Request: Content-Length is not a plain number") << what;
        // With no usable length the server cannot tell where the next request starts, so the
        // connection has to close after the answer.
        EXPECT_TRUE(raw.wait_closed(5s)) << what;
    }
    expect_still_serving();
}

TEST_F(HttpFront, ContentLengthWithBlanksAndTabsAroundItIsOneNumber) {
    // Optional white space of any length on either side: the body is read
    // by that length, and the request after it on the same connection is
    // the next one.
    const std::string body = R"({"slug":"x"})";
    // The object is exactly 12 bytes: the braces, the six-byte key, the colon and the three-byte
    // value. A length taken too small would cut the JSON, and one taken too large would swallow
    // the start of the second request.
    for (const char* length : {" 12", "\t12", " \t \t12", "12 \t ", "\t  12\t  "}) {
        SCOPED_TRACE(std::string("Content-Length ' ") + length + "'");
        RawClient raw(server().port());
        // Both requests leave in one write, so the second one is already waiting behind the body
        // and only correct framing separates the two.
        raw.write(
            raw_request("PUT", kJsonRoute, {{"Content-Type", "application/json"}, {"Content-Length", length}}, body) +
            raw_request("GET", "/api/health", {}));
        auto read = raw.read_response(5s);
        ASSERT_TRUE(read.has_value());
        // The whole object, and nothing after it, reached the JSON reader.
        EXPECT_EQ(read->status, 422u) << read->body;
        // rfind with position 0 tries the start of the text alone, so this is a test for a prefix.
        // The name of the missing field is left open.
        EXPECT_EQ(read->body.rfind("Failed to deserialize the JSON body into the target type: missing field `", 0), 0u)
            << read->body;
        auto next = raw.read_response(5s);
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->status, 200u) << next->body;
    }
}

TEST_F(HttpFront, BodyAtTheLimitOrWithoutReadableLengthPassesTheGuard) {
    // Exactly the limit: read in full and judged by the JSON reader.
    std::string body = "{}";
    // The two braces and 1048574 blanks make 1048576 bytes. JSON allows blanks after a value, so
    // size is the only unusual thing about this body, and the refusal has to come from the missing
    // fields.
    body.resize(1048576, ' ');
    auto res = send("PUT", kJsonRoute, {{"Content-Type", "application/json"}}, body);
    EXPECT_EQ(res.status, 422u) << res.body;
    EXPECT_EQ(res.body.rfind("Failed to deserialize the JSON body into the target type: missing field `", 0), 0u)
        << res.body;

    // Lengths that are no number pass the guard; the HTTP parser then
    // refuses the request itself or the body is read by its real framing.
    for (const char* length : {"-5", "1 0", "abc"}) {
        RawClient raw(server().port());
        raw.write(raw_request("PUT", kJsonRoute, {{"Content-Type", "application/json"}, {"Content-Length", length}}));
        auto got = raw.read_response(5s);
        // Having no answer is accepted too. If there is one, it has to be an error other than the
        // size refusal of the guard.
        if (got) {
            EXPECT_NE(got->body, error_json("Die Anfrage ist zu groß.")) << length;
            EXPECT_GE(got->status, 400u) << length;
        }
    }
    expect_still_serving();
}

TEST_F(HttpFront, ChunkedBodyOverTheLimitIsStoppedByTheBodyReader) {
    // With the key and the closing characters this makes 2000011 bytes, well above 1048576.
    // Chunked coding announces no total, so the excess shows only while the body is being read.
    std::string body = "{\"name\":\"" + std::string(2000000, 'a') + "\"}";
    const std::vector<std::pair<const char*, const char*>> routes = {{"PUT", kJsonRoute}, {"POST", "/api/auth/login"}};
    for (auto [method, target] : routes) {
        RawClient raw(server().port());
        raw.write(
            raw_request(method, target, {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}));
        // The server may answer before it has taken the whole body; a
        // refused write after the answer is fine.
        raw.write(chunked(body, 65536), 3s);
        auto res = raw.read_response(10s);
        ASSERT_TRUE(res.has_value()) << target << ": no answer (connection reset before the answer was read?)";
        EXPECT_EQ(res->status, 413u) << target;
        // This is the plain text of the body reader. The German JSON message would mean that the
        // length guard had answered.
        EXPECT_EQ(res->body, "Failed to buffer the request body: length limit exceeded") << target;
        EXPECT_EQ(res->header("content-type").value_or(""), "text/plain; charset=utf-8") << target;
        expect_api_headers(*res, target);
    }
    expect_still_serving();
}

TEST_F(HttpFront, BoothMediaUploadHasNoContentLengthGuard) {
    // That group's limit is 5 MiB and it has no guard, so the request is
    // answered by the handler (no admin session here), not by the guard.
    // The handler may answer before the whole body has been taken.
    RawClient raw(server().port());
    // 3000000 lies between the 1 MiB limit of the other groups and the 5 MiB of this one. A 413
    // here would mean that the upload route had come under the smaller limit.
    raw.write(raw_request("PUT", "/api/admin/professions/some-job/media/logo",
                          {{"Content-Type", "image/png"}, {"Content-Length", "3000000"}}));
    raw.write(std::string(3000000, 'x'), 3s);
    auto res = raw.read_response();
    ASSERT_TRUE(res.has_value()) << "no answer (connection reset before the answer could be read?)";
    // The missing session is the reason for the refusal, which shows that the request got as far
    // as the handler in spite of its size.
    EXPECT_EQ(res->status, 401u) << res->body;
    expect_still_serving();
}

// One refused body and the answer it must get. Without a content_type the header is left out
// altogether, which differs from sending an empty one.
struct BodyCase {
    const char* name;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string text;  // whole body, or its start when prefix_only
    // For texts whose tail the test does not want to pin, such as the name of the first missing
    // field. With the default the whole body has to match.
    bool prefix_only = false;
};

// The three texts go with three statuses: 415 for the media type, 422 for JSON that does not fit
// the record, and 400 for input that is not valid JSON.
const std::string kMediaText = "Expected request with `Content-Type: application/json`";
const std::string kDataText = "Failed to deserialize the JSON body into the target type: ";
const std::string kSyntaxText = "Failed to parse the request body as JSON: ";

// Shared by the route and the login tests. ASSERT leaves only this function, so a case without an
// answer skips the remaining cases while the calling test carries on. Requests are written raw,
// which leaves the choice of headers entirely to the table.
void expect_body_refusals(std::uint16_t port, const char* method, const char* target,
                          const std::vector<BodyCase>& cases) {
    for (const auto& c : cases) {
        Headers h;
        if (c.content_type) h.emplace_back("Content-Type", *c.content_type);
        // A body is always framed so the request is complete.
        h.emplace_back("Content-Length", std::to_string(c.body.size()));
        RawClient raw(port);
        raw.write(raw_request(method, target, h, c.body));
        auto res = raw.read_response();
        ASSERT_TRUE(res.has_value()) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
        // Both branches print or compare the real body, so a changed wording is easy to read from
        // the failure.
        if (c.prefix_only) {
            EXPECT_EQ(res->body.rfind(c.text, 0), 0u) << c.name << ": " << res->body;
        } else {
            EXPECT_EQ(res->body, c.text) << c.name;
        }
        EXPECT_EQ(res->header("content-type").value_or(""), "text/plain; charset=utf-8") << c.name;
        expect_api_headers(*res, c.name);
    }
}

TEST_F(HttpFront, JsonRoutesRefuseWrongBodiesWithPlainText) {
    // The rows show the order of the checks. The media type comes first, so a valid "{}" under
    // text/plain is a 415. Parameters, upper case and a +json suffix are accepted, but json inside
    // a parameter is not. Then broken syntax gives 400 and a bad record 422.
    expect_body_refusals(
        server().port(), "PUT", kJsonRoute,
        {
            {"no content type", std::nullopt, "{}", 415, kMediaText},
            {"text/plain", "text/plain", "{}", 415, kMediaText},
            {"json in a form", "application/x-www-form-urlencoded", "{}", 415, kMediaText},
            {"json subtype of text", "text/json", "{}", 415, kMediaText},
            {"json as a parameter only", "text/plain; format=json", "{}", 415, kMediaText},
            {"empty object", "application/json", "{}", 422, kDataText + "missing field `", true},
            {"charset parameter", "application/json; charset=utf-8", "{}", 422, kDataText + "missing field `", true},
            {"+json suffix", "application/vnd.velmora+json", "{}", 422, kDataText + "missing field `", true},
            {"upper-case media type", "Application/JSON", "{}", 422, kDataText, true},
            {"wrong type", "application/json", "\"just text\"", 422, kDataText + "invalid type: string", true},
            {"empty body", "application/json", "", 400, kSyntaxText + "EOF while parsing a value at line 1 column 0"},
            {"broken json", "application/json", "{\"slug\":", 400, kSyntaxText, true},
            // The record is judged before the reader looks past its end.
            {"bad record, trailing bytes", "application/json", "{} x", 422, kDataText + "missing field `", true},
            {"not utf-8", "application/json", "{\"slug\":\"\xff\"}", 400, kSyntaxText, true},
        });
}

TEST_F(HttpFront, LoginBodyRefusalsNameTheFieldAndPosition) {
    // Columns count the bytes read so far. In {"username":"a"} the closing brace is byte 16, where
    // the missing password is noticed. In {"username":5} the number is byte 13. For the duplicate,
    // the first pair ends at byte 15, the comma is 16 and the repeated ten-byte key ends at 26.
    expect_body_refusals(
        server().port(), "POST", "/api/auth/login",
        {
            {"no content type", std::nullopt, R"({"username":"a","password":"b"})", 415, kMediaText},
            {"empty object", "application/json", "{}", 422, kDataText + "missing field `username` at line 1 column 2"},
            {"charset parameter", "application/json; charset=utf-8", R"({"username":"a"})", 422,
             kDataText + "missing field `password` at line 1 column 16"},
            {"+json suffix", "application/vnd.velmora+json", R"({"username":5})", 422,
             kDataText + "username: invalid type: integer `5`, expected a string at line 1 column 13"},
            {"null for a default", "application/json", R"({"username":"a","password":"b","remember_me":null})", 422,
             kDataText + "remember_me: invalid type: null, expected a boolean", true},
            {"duplicate key", "application/json", R"({"username":"a","username":"b","password":"c"})", 422,
             kDataText + "duplicate field `username` at line 1 column 26"},
            {"array of one", "application/json", R"(["a"])", 422,
             kDataText + "invalid length 1, expected struct LoginBody with 3 elements", true},
            {"empty body", "application/json", "", 400, kSyntaxText + "EOF while parsing a value at line 1 column 0"},
            {"trailing bytes", "application/json", R"({"username":"a","password":"b"}x)", 400,
             kSyntaxText + "trailing characters", true},
        });
}

TEST_F(HttpFront, AnUnreadBodyIsNeverTakenForTheNextRequest) {
    // Bytes of a refused body that look like a request must not be served
    // as one: the server either reads past the body or ends the connection.
    const std::string smuggled = raw_request("GET", "/api/smuggled-in-body", {});
    struct Case {
        const char* name;
        std::string head;
        std::string body;
    };
    // The first case announces 2000000 bytes but delivers only the embedded request. The second
    // delivers exactly what it announced, the embedded request and ten filler bytes, so there the
    // body is complete and still unread when the answer goes out.
    const std::vector<Case> cases = {
        {"length guard",
         raw_request("PUT", kJsonRoute, {{"Content-Type", "application/json"}, {"Content-Length", "2000000"}}),
         smuggled},
        {"answered before the body",
         raw_request("PUT", "/api/admin/professions/some-job/media/logo",
                     {{"Content-Type", "image/png"}, {"Content-Length", std::to_string(smuggled.size() + 10)}}),
         smuggled + std::string(10, 'x')},
    };
    for (const auto& c : cases) {
        RawClient raw(server().port());
        raw.write(c.head);
        // Sent apart from the head, because the server may already have answered or closed by
        // then. The write gets a limit of its own, so that it cannot block the test.
        raw.write(c.body, 3s);
        auto first = raw.read_response(5s);
        ASSERT_TRUE(first.has_value()) << c.name;
        EXPECT_GE(first->status, 400u) << c.name;
        auto second = raw.read_response(1s);
        // The catch-all repeats the path in its 404 text, so finding the name in a second answer
        // would prove that body bytes were served as a request. A second answer without it is
        // allowed, and so is none.
        if (second) {
            EXPECT_EQ(second->body.find("smuggled-in-body"), std::string::npos) << c.name << ": " << second->body;
        }
    }
    EXPECT_FALSE(server().wait_for_log("smuggled-in-body", 100ms));
    expect_still_serving();
}

// ---------------------------------------------------------------- robustness

TEST_F(HttpFront, BrokenRequestsAreRefusedAndTheServerKeepsServing) {
    struct Case {
        const char* name;
        std::string bytes;
        bool may_succeed = false;  // within the parser's limits: any clean answer
    };
    // 2000 small fields probe the number of headers, while the oversize case in the table probes a
    // single field of 1 MiB.
    std::string many_headers = "GET /api/health HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 2000; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": some value here\r\n";
    many_headers += "\r\n";
    // The two strings that contain a NUL are built with an explicit length of 9 and 38 bytes,
    // because the constructor would otherwise stop at the NUL. Change the number whenever such a
    // literal is edited.
    const std::vector<Case> cases = {
        {"garbage line", "GARBAGE\r\n\r\n"},
        {"missing target", "GET\r\n\r\n"},
        {"unknown version", "GET /api/health HTTP/9.9\r\nHost: x\r\n\r\n"},
        {"binary", std::string("\x00\x01\x02\xff\xfe\r\n\r\n", 9)},
        {"nul in target", std::string("GET /api/he\0alth HTTP/1.1\r\nHost: x\r\n\r\n", 38)},
        {"header without colon", "GET /api/health HTTP/1.1\r\nHost: x\r\nNoColonHere\r\n\r\n"},
        {"oversize header", "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n"},
        {"many headers", many_headers, true},
        {"both length and chunked",
         "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 3\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"bad chunk size", "POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        RawClient raw(server().port());
        raw.write(c.bytes);
        // A clear refusal, or a closed connection; never a success.
        auto res = raw.read_response(5s);
        // Two endings are fine: an answer, or a connection closed without one. Silence on an open
        // connection is the failure, as the client would then hang.
        if (res) {
            if (!c.may_succeed) {
                EXPECT_GE(res->status, 400u) << c.name;
            }
            // This also holds for the case that may succeed: broken input is the client's error
            // and must not be reported as a failure of the server.
            EXPECT_LT(res->status, 500u) << c.name;
        } else {
            EXPECT_TRUE(raw.wait_closed(5s)) << c.name << ": neither an answer nor a closed connection";
        }
        // Asked after each case and not once at the end, so that the broken request that brought
        // the server down is the one named in the output.
        expect_still_serving();
    }
}

TEST_F(HttpFront, ClientsThatVanishMidRequestDoNotDisturbOthers) {
    {
        RawClient raw(server().port());
        // Announces 1000 bytes and sends 8, so the server is waiting for the rest of the body when
        // the connection goes away.
        raw.write(raw_request("PUT", kJsonRoute, {{"Content-Type", "application/json"}, {"Content-Length", "1000"}},
                              R"({"slug":)"));
        raw.abort();
    }
    {
        RawClient raw(server().port());
        // The chunk size 10 is hex for 16 bytes, of which only 11 are sent. Here the client goes
        // by leaving its scope and not by abort(), so the server meets a different kind of ending.
        raw.write(raw_request("PUT", kJsonRoute,
                              {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}},
                              "10\r\n{\"slug\":\"ab"));
    }  // clean close half-way through a chunk
    {
        RawClient raw(server().port());
        raw.write("GET /api/hea");
    }  // half a request line
    {
        // A reader that goes away before it has read its answer.
        RawClient raw(server().port());
        raw.write(raw_request("GET", "/api/professions", {}));
        raw.abort();
    }
    expect_still_serving();
}

TEST_F(HttpFront, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
    RawClient raw(server().port());
    // All three are sent before an answer is read. They have different outcomes, 404, 200 and 405,
    // so an answer out of order would be noticed.
    raw.write(raw_request("GET", "/api/nothing-1", {}) + raw_request("GET", "/api/health", {}) +
              raw_request("DELETE", "/api/halls", {}));
    auto first = raw.read_response();
    auto second = raw.read_response();
    auto third = raw.read_response();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->body, error_json("no route for GET /api/nothing-1"));
    EXPECT_EQ(second->status, 200u);
    EXPECT_EQ(third->status, 405u);
    // An HTTP/1.0 request without keep-alive is closed after its answer.
    RawClient old(server().port());
    // HTTP/1.0 closes by default and needs no Host header, so this request is complete as it
    // stands.
    old.write("GET /api/health HTTP/1.0\r\n\r\n");
    auto res = old.read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200u);
    EXPECT_TRUE(old.wait_closed(5s));
}

// ---------------------------------------------------------------- server errors

TEST(HttpFrontErrors, ServerErrorsAreMaskedAndLoggedInsideTheRequestSpan) {
    // A server of its own, because the renamed table stays broken for the rest of its life.
    TestServer server;
    // Shows that the route works before the damage, so the later 500 can only come from the
    // missing table.
    ASSERT_EQ(server.get("/api/halls").status, 200u);
    // Take the table away under the running server: its next query fails.
    sqlite3* h = nullptr;
    // A second connection to the same database file, opened by the test process while the server
    // keeps running on its own.
    ASSERT_EQ(sqlite3_open((server.dir() / "velmora.db").c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    // Renaming makes the next query fail at the database, and the old name then appears in the
    // cause. The checks below use that name to tell the client's answer from the log.
    ASSERT_EQ(sqlite3_exec(h, "ALTER TABLE halls RENAME TO halls_gone", nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "");
    // Closed before the next request, so that the server's failure comes from the missing table
    // and not from this handle.
    sqlite3_close(h);

    auto res = server.get("/api/halls", {{"x-request-id", "fail-7"}});
    EXPECT_EQ(res.status, 500u);
    EXPECT_EQ(res.body, error_json(kServerErrorText));
    EXPECT_EQ(res.header("content-type").value_or(""), "application/json");
    expect_api_headers(res, "500");
    EXPECT_EQ(res.body.find("halls"), std::string::npos) << "the cause must not reach the client";

    // Two lines belong to one failure: an ERROR with the cause and a WARN with classification and
    // latency. The test waits for the WARN line and then looks up both in one copy of the log.
    ASSERT_TRUE(server.wait_for_log("response failed"));
    auto log = server.stdout_text();
    auto error_line = line_with(log, "request failed");
    EXPECT_NE(error_line.find("ERROR http{method=GET uri=/api/halls request_id=fail-7}: velmora::api::error: "
                              "request failed status=500 cause="),
              std::string::npos)
        << error_line;
    EXPECT_NE(error_line.find("halls"), std::string::npos) << "the cause goes to the log: " << error_line;
    auto warn_line = line_with(log, "response failed");
    EXPECT_NE(warn_line.find(" WARN http{method=GET uri=/api/halls request_id=fail-7}: "), std::string::npos)
        << warn_line;
    EXPECT_NE(warn_line.find("classification="), std::string::npos) << warn_line;
    EXPECT_NE(warn_line.find("500"), std::string::npos) << warn_line;
    EXPECT_NE(warn_line.find("latency="), std::string::npos) << warn_line;

    // An id with a byte outside plain header text is echoed to the client
    // but logged as an empty text.
    auto bad_id = server.get("/api/halls", {{"x-request-id", "bad-\xc3\xa4"}});
    EXPECT_EQ(bad_id.status, 500u);
    EXPECT_EQ(bad_id.header("x-request-id").value_or(""), "bad-\xc3\xa4");
    // An empty id leaves the closing brace right behind the equals sign. The earlier request was
    // logged with fail-7, so this text can only come from the second one.
    ASSERT_TRUE(server.wait_for_log("request_id=}"));
    EXPECT_NE(server.stdout_text().find("ERROR http{method=GET uri=/api/halls request_id=}: velmora::api::error: "
                                        "request failed status=500"),
              std::string::npos)
        << server.stdout_text();
    // The whole log is searched, so the raw bytes may not appear in the cause or on another line
    // either.
    EXPECT_EQ(server.stdout_text().find("bad-\xc3\xa4"), std::string::npos);

    EXPECT_EQ(server.get("/api/health").status, 200u);
    EXPECT_EQ(server.interrupt_and_wait(), 0);
}

TEST(HttpFrontErrors, EveryFinishedRequestIsLoggedAtDebugLevel) {
    // The level is set through the environment when the process starts, so this test cannot use
    // the shared server, where a plain request leaves no line.
    TestServer server(TestServer::Env{{"VELMORA_LOG", "debug"}});
    EXPECT_EQ(server.get("/api/health", {{"x-request-id", "dbg-1"}}).status, 200u);
    EXPECT_EQ(server.get("/api/nothing?q=1", {{"x-request-id", "dbg-2"}}).status, 404u);
    // Waiting for the line of the second request leaves time for both to arrive. The brace in the
    // needle ties the match to the end of the span.
    ASSERT_TRUE(server.wait_for_log("request_id=dbg-2}"));
    auto log = server.stdout_text();
    auto ok = line_with(log, "request_id=dbg-1}");
    EXPECT_NE(ok.find("DEBUG http{method=GET uri=/api/health request_id=dbg-1}: velmora::api: "
                      "finished processing request latency="),
              std::string::npos)
        << ok;
    // The status has to be the last field of the line. The latency before it changes from run to
    // run, so the line is checked in two parts.
    EXPECT_TRUE(ok.ends_with(" status=200")) << ok;
    auto missing = line_with(log, "request_id=dbg-2}");
    EXPECT_NE(missing.find("http{method=GET uri=/api/nothing request_id=dbg-2}: "), std::string::npos) << missing;
    EXPECT_TRUE(missing.ends_with(" status=404")) << missing;
    // A 4xx answer is no failure of the server.
    EXPECT_EQ(log.find("response failed"), std::string::npos);
    EXPECT_EQ(server.interrupt_and_wait(), 0);
}

// ---------------------------------------------------------------- accounts

TEST(HttpFrontAccounts, StaffSeeCountsInHealthAndLoginsAreRateLimited) {
    // The account is created from the environment at the start. The test also uses up the login
    // limit for its own address, which would disturb other tests on a shared server.
    TestServer server({{"BOOTSTRAP_ADMIN_USERNAME", "chefin"}, {"BOOTSTRAP_ADMIN_PASSWORD", "Sehr-geheim-2026!"}});
    auto login = server.post_json("/api/auth/login", R"({"username":"chefin","password":"Sehr-geheim-2026!"})");
    ASSERT_EQ(login.status, 200u) << login.body;
    expect_api_headers(login, "login");
    auto body = velmora::json::parse_value(login.body);
    // Checked before the token is read, since both the parsed value and the member may be absent.
    ASSERT_TRUE(body && body->find("token")) << login.body;
    std::string token = body->find("token")->as_string();

    struct HealthCase {
        const char* name;
        std::optional<std::string> authorization;
        bool staff;
    };
    // Only a live token under the Bearer scheme shows the additional counts. The other rows, among
    // them the right token under a wrong scheme or with none, still get 200 and the short body, so
    // a bad header does not make the health check fail.
    const std::vector<HealthCase> health_cases = {
        {"no header", std::nullopt, false},
        {"staff token", "Bearer " + token, true},
        {"unknown token", "Bearer not-a-live-token", false},
        {"other scheme", "Basic " + token, false},
        {"bare token", token, false},
    };
    for (const auto& c : health_cases) {
        Headers h;
        if (c.authorization) h.emplace_back("Authorization", *c.authorization);
        auto res = server.get("/api/health", h);
        EXPECT_EQ(res.status, 200u) << c.name;
        auto v = velmora::json::parse_value(res.body);
        ASSERT_TRUE(v && v->is_object()) << c.name << ": " << res.body;
        // Staff see five members and everybody else three. Checking the exact number also catches
        // an additional field that reaches the public answer.
        if (c.staff) {
            EXPECT_EQ(v->as_object().size(), 5u) << res.body;
            ASSERT_TRUE(v->find("sessions") && v->find("presence_players")) << res.body;
            EXPECT_GE(v->find("sessions")->as_unsigned(), 1u) << res.body;
            EXPECT_EQ(v->find("presence_players")->as_unsigned(), 0u) << res.body;
            EXPECT_NE(res.body.find("\"uptime_secs\":"), std::string::npos);
            // Key order is compared by position in the raw text, because the parsed value is only
            // asked for members by name.
            EXPECT_LT(res.body.find("\"uptime_secs\":"), res.body.find("\"sessions\":")) << "key order: " << res.body;
        } else {
            EXPECT_EQ(v->as_object().size(), 3u) << c.name << ": " << res.body;
        }
    }

    // Ten attempts per client address and per name in the window: the one
    // good login above and nine wrong ones; the eleventh is refused even
    // with the right password.
    for (int i = 0; i < 9; ++i) {
        // The name is sent in capitals with blanks around it and has to be refused like any wrong
        // password. All attempts come from the same client, so its count reaches 1 + 9 = 10
        // however the name is spelled.
        auto res = server.post_json("/api/auth/login", R"({"username":"  CHEFIN ","password":"wrong"})");
        EXPECT_EQ(res.status, 401u) << i << ": " << res.body;
    }
    // The same credentials that worked at the top of the test, so the 429 is due to the count
    // alone.
    auto refused = server.post_json("/api/auth/login", R"({"username":"chefin","password":"Sehr-geheim-2026!"})");
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(refused.body, error_json("Zu viele Versuche. Bitte in ein paar Minuten erneut versuchen."));
    expect_api_headers(refused, "429");
    // Body refusals happen before the handler and are never rate limited.
    EXPECT_EQ(server.post_json("/api/auth/login", "{}").status, 422u);
    EXPECT_EQ(server.interrupt_and_wait(), 0);
}

// ---------------------------------------------------------------- shutdown

TEST(HttpFrontShutdown, IdleKeepAliveConnectionsAreClosedAtOnce) {
    TestServer server;
    // Two kinds of idle connection: this one has had its answer and is kept open, the other below
    // has not sent a byte. Neither has a request in flight that the shutdown would need to wait
    // for.
    RawClient idle(server.port());
    idle.write(raw_request("GET", "/api/health", {}));
    ASSERT_TRUE(idle.read_response().has_value());
    RawClient never_sent(server.port());  // connected, no request at all

    // The 20 seconds are an upper bound for the exit. A drain that waited for these clients would
    // run into it, as neither of them sends anything more.
    EXPECT_EQ(server.interrupt_and_wait(20s), 0) << "idle connections must not hold up the drain";
    EXPECT_TRUE(idle.wait_closed(2s));
    EXPECT_TRUE(never_sent.wait_closed(2s));
    auto ls = lines(server.stdout_text());
    // Guards the index ls.size() - 2 below, which would wrap around on a shorter log.
    ASSERT_GE(ls.size(), 2u);
    // The last two lines must be the signal and the stop, in this order and with nothing logged
    // after them.
    EXPECT_NE(ls[ls.size() - 2].find("INFO velmora::startup: shutdown signal received"), std::string::npos);
    EXPECT_NE(ls.back().find("INFO velmora::startup: stopped"), std::string::npos);
    EXPECT_FALSE(e2e::can_connect(server.port()));
}

TEST(HttpFrontShutdown, ABodyStillBeingSentIsAnsweredBeforeTheExit) {
    TestServer server;
    // Valid JSON that still lacks fields of the record, so a 422 proves that the body was read to
    // its end after the signal.
    std::string body = R"({"slug":"late-sender","title":"Spät"})";
    RawClient raw(server.port());
    // The first ten bytes end inside the slug value. The length counts bytes and not letters, so
    // the umlaut adds two.
    raw.write(raw_request("PUT", kJsonRoute,
                          {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}},
                          body.substr(0, 10)));
    std::this_thread::sleep_for(100ms);  // let the server start reading the body
    ASSERT_TRUE(server.running());
    // interrupt_and_wait blocks until the process has ended, and the process waits for the rest of
    // the body that this thread has yet to send. Called directly, the two would wait for each
    // other until the 30 seconds had passed.
    std::thread interrupt([&] { server.interrupt_and_wait(30s); });
    ASSERT_TRUE(server.wait_for_log("shutdown signal received"));
    // Gives a server that wrongly skips the drain time to stop, so that the next check can notice
    // it.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(server.stdout_text().find("velmora::startup: stopped") == std::string::npos)
        << "the drain must wait for the request in flight";
    raw.write(body.substr(10));
    auto res = raw.read_response();
    // Joined before the ASSERT below, since leaving the test with a thread that is still joinable
    // would end the whole test program.
    interrupt.join();
    ASSERT_TRUE(res.has_value()) << "the request in flight must get its answer";
    EXPECT_EQ(res->status, 422u) << res->body;
    EXPECT_TRUE(raw.wait_closed(2s));
    // The thread drops the result of its own wait, so the exit code is checked here.
    EXPECT_EQ(server.wait_exit(), 0);
    auto ls = lines(server.stdout_text());
    ASSERT_FALSE(ls.empty());
    EXPECT_NE(ls.back().find("INFO velmora::startup: stopped"), std::string::npos) << server.stdout_text();
}

TEST(HttpFrontShutdown, ASlowDownloadCompletesAndNewConnectionsAreRefused) {
    // A file far larger than the socket buffers, so the server cannot finish
    // sending while the client holds back.
    auto root = std::filesystem::temp_directory_path() / ("velmora-qa-slow-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "web");
    // 48 << 20 is 50331648 bytes, the size the finished download is measured against.
    std::string big(48u << 20, '\0');
    // The term i / 4096 shifts the letters by one more step in each block of 4096 bytes, so a lost
    // or swapped block changes the content. Byte 0 is 'a', byte 1 is 'h' (7), and byte 4096 is 'v'
    // (28673 % 26 = 21).
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    {
        // Both streams are temporaries that close at the end of their statement, so the files are
        // complete before the server starts.
        std::ofstream(root / "web" / "index.html") << "<!doctype html><title>client</title>";
        std::ofstream(root / "web" / "game.pck", std::ios::binary)
            .write(big.data(), static_cast<std::streamsize>(big.size()));
    }
    {
        TestServer server({{"WEB_DIR", (root / "web").string()}});
        RawClient raw(server.port(), 4096);
        raw.write(raw_request("GET", "/app/game.pck", {}));
        // Reads a first part and then holds back. The part may already contain file bytes behind
        // the headers, which is why it is kept as the start of received further down.
        std::string head = raw.read_some(4096);
        ASSERT_NE(head.find("200"), std::string::npos) << head.substr(0, 200);

        // On a thread of its own, because the server cannot exit until this thread has read the
        // rest of the download.
        std::thread interrupt([&] { server.interrupt_and_wait(60s); });
        ASSERT_TRUE(server.wait_for_log("shutdown signal received"));
        // The listener stops accepting once the drain has begun.
        bool refused = false;
        // The listener may close a moment after the log line, so the test asks again up to 100
        // times with 20 ms between, about two seconds in all.
        for (int i = 0; i < 100 && !refused; ++i) {
            refused = !e2e::can_connect(server.port());
            if (!refused) std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(refused) << "new connections are still accepted during the drain";
        EXPECT_EQ(server.stdout_text().find("velmora::startup: stopped"), std::string::npos)
            << "the drain must wait for the download";

        std::string received = head;
        // An empty piece ends the loop, and the size check below decides whether the file had
        // arrived in full by then.
        for (;;) {
            std::string piece = raw.read_some(1 << 20, 20s);
            if (piece.empty()) break;
            received += piece;
        }
        interrupt.join();
        auto split = received.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos);
        // The four bytes are the blank line between the headers and the file. For a complete
        // download, what follows it is exactly as long as the file.
        EXPECT_EQ(received.size() - split - 4, big.size()) << "the download was cut short";
        // EXPECT_TRUE on the comparison keeps a failure from printing two strings of 48 MiB.
        EXPECT_TRUE(received.compare(split + 4, std::string::npos, big) == 0);
        EXPECT_EQ(server.wait_exit(), 0);
        auto ls = lines(server.stdout_text());
        ASSERT_FALSE(ls.empty());
        EXPECT_NE(ls.back().find("INFO velmora::startup: stopped"), std::string::npos);
    }
    std::error_code ec;
    // Runs after the server's scope has ended, so its files are no longer in use. With the error
    // code overload a failed removal does not throw and leaves the test result alone.
    std::filesystem::remove_all(root, ec);
}

} // namespace
