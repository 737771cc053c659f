/*
 * Exercises routing, layers and header helpers in memory, with no socket: a request is built by
 * make_request, passed to Router::handle or dispatch, and the response or plan is compared with a
 * table. Handlers made by named() answer with their own name and parameters, so the body tells
 * which route ran. The order of calls on a router matters throughout, since a layer, limit or
 * thread rule covers the routes registered before it and leaves later ones alone. Routers are also
 * merged and nested, to show which of these settings travel with their routes.
 */
#include <gtest/gtest.h>

#include <memory>

#include "http/middleware.hpp"
#include "http/router.hpp"

using namespace velmora::http;

namespace {

// The body is the name followed by the bound parameters in the order req.params yields them, as in
// "media slug=baecker kind=logo". The name is captured by value, so the handler can outlive the
// call that made it.
Handler named(std::string name) {
    return [name](Request& req) {
        std::string body = name;
        for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
        return Response::text(200, body);
    };
}

Headers one_header(std::string_view name, std::string_view value) {
    Headers h;
    h.set(name, value);
    return h;
}

// The patterns overlap on purpose: "/api/health" fits its literal route and "/api/{*rest}" as
// well, so the answer shows which one has priority. "/api" needs a route of its own because the
// rest pattern does not match without at least one character.
Router sample() {
    Router r;
    r.get("/api/health", named("health"));
    r.get("/api/groups", named("list_groups"));
    r.post("/api/groups", named("create_group"));
    r.get("/api/groups/{group_id}/invite-codes", named("list_codes"));
    r.post("/api/groups/{group_id}/invite-codes/batch", named("batch"));
    r.patch("/api/invite-codes/{code}", named("patch_invite"));
    r.get("/api/professions/{slug}/media/{kind}", named("media"));
    r.any("/api", named("catch_all"));
    r.any("/api/{*rest}", named("catch_all"));
    return r;
}

} // namespace

TEST(HttpRouter, MatchesByPriorityAndDecodesParams) {
    struct Case {
        std::string method, target;
        unsigned status;
        std::string body;
    };
    // Percent escapes are decoded after the path is split, so "a%2Fb" stays one segment and
    // arrives as "a/b". An empty segment does not fill a parameter: "/api/groups//invite-codes"
    // falls through to the rest route. HEAD is served by the GET route, and the query takes no
    // part in matching.
    const Case cases[] = {
        {"GET", "/api/health", 200, "health"},
        {"HEAD", "/api/health", 200, "health"},
        {"GET", "/api/health?x=1", 200, "health"},
        {"GET", "/api/groups", 200, "list_groups"},
        {"POST", "/api/groups", 200, "create_group"},
        {"GET", "/api/groups/g1/invite-codes", 200, "list_codes group_id=g1"},
        {"GET", "/api/groups/a%20b/invite-codes", 200, "list_codes group_id=a b"},
        {"GET", "/api/groups/a%2Fb/invite-codes", 200, "list_codes group_id=a/b"},
        {"GET", "/api/groups/%C3%A4/invite-codes", 200, "list_codes group_id=\xC3\xA4"},
        {"POST", "/api/groups/g1/invite-codes/batch", 200, "batch group_id=g1"},
        {"PATCH", "/api/invite-codes/ABC", 200, "patch_invite code=ABC"},
        {"GET", "/api/professions/baecker/media/logo", 200, "media slug=baecker kind=logo"},
        // no literal or parameter route fits: the rest route takes it
        {"GET", "/api/nothing-here", 200, "catch_all rest=nothing-here"},
        {"GET", "/api/groups/g1", 200, "catch_all rest=groups/g1"},
        {"GET", "/api/health/", 200, "catch_all rest=health/"},
        {"GET", "/api/groups//invite-codes", 200, "catch_all rest=groups//invite-codes"},
        {"DELETE", "/api", 200, "catch_all"},
        // a rest segment needs at least one character
        {"GET", "/api/", 404, ""},
        {"GET", "/", 404, ""},
        {"GET", "/apix", 404, ""},
    };
    Router r = sample();
    for (const auto& c : cases) {
        Request req = make_request(c.method, c.target);
        Response res = r.handle(req);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
    }
}

// These paths also fit "/api/{*rest}", which takes any method, yet the request does not fall
// through to it: once a more specific pattern matches the path, a missing method is answered with
// 405.
TEST(HttpRouter, WrongMethodOnKnownPathIsNotAllowed) {
    Router r = sample();
    // The handler sets just a status and a body, so the Allow value checked below must be added by
    // the router. It is built from the methods registered for the pattern, with HEAD listed
    // wherever GET is.
    r.method_not_allowed([](Request& req) { return Response::text(405, req.method + " no"); });
    struct Case {
        std::string method, target, allow;
    };
    const Case cases[] = {
        {"DELETE", "/api/health", "GET,HEAD"},
        {"OPTIONS", "/api/health", "GET,HEAD"},
        {"PUT", "/api/groups", "GET,HEAD,POST"},
        {"GET", "/api/invite-codes/x", "PATCH"},
    };
    for (const auto& c : cases) {
        Request req = make_request(c.method, c.target);
        Response res = r.handle(req);
        EXPECT_EQ(res.status, 405u) << c.target;
        EXPECT_EQ(res.body, c.method + " no");
        EXPECT_EQ(res.headers.get("allow").value_or(""), c.allow) << c.target;
    }
}

// %FF decodes to a byte that cannot occur in UTF-8. The request is refused with 400 before a
// handler sees the parameter, and it is not passed on to the catch-all route either.
TEST(HttpRouter, InvalidUtf8InParameterIsRefused) {
    Router r = sample();
    Request req = make_request("GET", "/api/groups/%FF/invite-codes");
    Response res = r.handle(req);
    EXPECT_EQ(res.status, 400u);
    EXPECT_EQ(res.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
}

// Each layer() call wraps what is already there, so the second layer is the outer one. Both add
// their value after next() returns, which makes the inner value come first; add() appends, where
// set() would leave one value.
TEST(HttpRouter, LayersWrapOnlyRoutesRegisteredBefore) {
    Router r;
    r.get("/a", named("a"));
    r.layer([](Request& req, const Handler& next) {
        Response res = next(req);
        res.headers.add("x-order", "inner");
        return res;
    });
    r.layer([](Request& req, const Handler& next) {
        Response res = next(req);
        res.headers.add("x-order", "outer");
        return res;
    });
    r.get("/b", named("b"));

    Request a = make_request("GET", "/a");
    Response ra = r.handle(a);
    auto order = ra.headers.get_all("x-order");
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], "inner");
    EXPECT_EQ(order[1], "outer");

    Request b = make_request("GET", "/b");
    EXPECT_FALSE(r.handle(b).headers.contains("x-order"));

    // The default not-found answer passes through the layers too.
    Request missing = make_request("GET", "/zzz");
    Response rm = r.handle(missing);
    EXPECT_EQ(rm.status, 404u);
    EXPECT_EQ(rm.headers.get_all("x-order").size(), 2u);
}

// The limit of 5000 is attached to /upload before the merge, so the later limit of 100 on the
// outer router covers /small and does not replace it.
TEST(HttpRouter, InnerBodyLimitWinsAndMergeKeepsIt) {
    // Answers with the limit in force for this request, so that the test can read it from the
    // body.
    auto limit_of = [](Request& req) { return Response::text(200, std::to_string(req.effective_body_limit())); };
    Router big;
    big.post("/upload", limit_of);
    big.body_limit(5000);
    Router outer;
    outer.post("/small", limit_of);
    outer.merge(std::move(big));
    outer.body_limit(100);

    Request up = make_request("POST", "/upload");
    EXPECT_EQ(outer.handle(up).body, "5000");
    Request small = make_request("POST", "/small");
    EXPECT_EQ(outer.handle(small).body, "100");
}

// A router that serves every request with one handler, as a single service
// is nested.
std::shared_ptr<const Router> serving(Handler handler) {
    auto inner = std::make_shared<Router>();
    inner->fallback(std::move(handler));
    return inner;
}

// The nested handler sees the path without its prefix, or "/" when nothing is left, while
// original_path keeps the whole. "/appx" shares the letters but not the segment, so it goes to the
// outer fallback.
TEST(HttpRouter, NestStripsPrefixAndFallbackCatchesTheRest) {
    Router r;
    r.get("/api/x", named("x"));
    r.nest("/app",
           serving([](Request& req) { return Response::text(200, "app:" + req.path + ":" + req.original_path); }));
    r.fallback([](Request& req) { return Response::text(404, "site:" + req.path); });
    struct Case {
        std::string target, body;
    };
    const Case cases[] = {
        {"/app", "app:/:/app"},  {"/app/", "app:/:/app/"}, {"/app/levels/3", "app:/levels/3:/app/levels/3"},
        {"/appx", "site:/appx"}, {"/", "site:/"},
    };
    for (const auto& c : cases) {
        Request req = make_request("GET", c.target);
        EXPECT_EQ(r.handle(req).body, c.body) << c.target;
    }
}

// Entries are grouped by pattern in the order the patterns first appeared, so the merged PUT
// stands beside the other "/api/groups" methods and not at the end. An empty method stands for any
// method. One nest yields three patterns, and the fallback is not listed.
TEST(HttpRouter, ListsEveryRegisteredMethodAndPatternOnce) {
    Router r = sample();
    Router more;
    more.put("/api/groups", named("replace"));
    more.post("/api/groups", named("create_again")); // replaces, is not listed twice
    r.merge(std::move(more));
    r.nest("/app", serving(named("app")));
    r.fallback(named("site"));
    const std::vector<RouteEntry> expected = {
        {"GET", "/api/health"},
        {"GET", "/api/groups"},
        {"POST", "/api/groups"},
        {"PUT", "/api/groups"},
        {"GET", "/api/groups/{group_id}/invite-codes"},
        {"POST", "/api/groups/{group_id}/invite-codes/batch"},
        {"PATCH", "/api/invite-codes/{code}"},
        {"GET", "/api/professions/{slug}/media/{kind}"},
        {std::nullopt, "/api"},
        {std::nullopt, "/api/{*rest}"},
        {std::nullopt, "/app"},
        {std::nullopt, "/app/"},
        {std::nullopt, "/app/{*nested_path}"},
    };
    EXPECT_EQ(r.routes(), expected);
}

// A plan is read from dispatch() before any handler runs. It says whether the request needs a
// thread that may block, whether the body is streamed, and how long the body may be.
TEST(HttpRouter, PlansTellWhereAndHowARequestIsHandled) {
    Router r;
    r.get("/health", named("health"));
    // With a predicate, the choice is made per request: without an authorization header /health
    // stays on the I/O thread, with one it is planned as blocking. The rule covers /health, the
    // one route registered so far.
    r.on_io_thread([](const Request& req) { return !req.headers.contains("authorization"); });
    Router uploads;
    uploads.post("/upload", named("upload"));
    // Set before the merge, so streaming stays with /upload and does not spread to /json.
    uploads.stream_body();
    r.merge(std::move(uploads));
    r.put("/json", named("json"));
    r.body_limit(1000);
    r.get("/static-later", named("static"));
    struct Case {
        std::string method, target;
        Headers headers;
        bool blocking, streamed;
        std::size_t limit;
    };
    const Case cases[] = {
        {"GET", "/health", {}, false, false, 1000},
        {"GET", "/health", one_header("authorization", "Bearer x"), true, false, 1000},
        {"POST", "/upload", {}, true, true, 1000},
        {"PUT", "/json", {}, true, false, 1000},
        // wrong method and the default not-found answer need nothing that blocks
        {"DELETE", "/json", {}, false, false, 1000},
        {"GET", "/nowhere", {}, false, false, 1000},
        // registered after the layers: none of them applies
        {"GET", "/static-later", {}, true, false, default_body_limit},
    };
    for (const auto& c : cases) {
        Request req = make_request(c.method, c.target, c.headers);
        auto plan = r.dispatch(req).plan();
        EXPECT_EQ(plan.blocking, c.blocking) << c.method << " " << c.target;
        EXPECT_EQ(plan.streamed_body, c.streamed) << c.method << " " << c.target;
        EXPECT_EQ(plan.body_limit, c.limit) << c.method << " " << c.target;
    }
    // A custom fallback (a static site, say) may block.
    r.fallback(named("site"));
    Request missing = make_request("GET", "/nowhere");
    EXPECT_TRUE(r.dispatch(missing).plan().blocking);
    EXPECT_EQ(r.handle(missing).body, "site");
}

// The layers run when the handler returns, but the real answer does not exist until the body has
// ended. Their edits are therefore kept with the deferred response and applied to the finished one
// by finish_deferred().
TEST(HttpRouter, AnswersMadeAfterTheBodyGetTheLayersEditsWhenMade) {
    struct Sink final : BodySink {
        Flow write(std::string_view) override { return Flow::proceed; }
        Response finish(std::optional<BodyError>) override {
            Response res = Response::text(201, "made");
            // The same field is set here as in the layer, so the check below proves that the
            // layer's edit comes last.
            res.headers.set("x-layer", "from the handler");
            return res;
        }
    };
    Router r;
    r.post("/upload", [](Request&) { return Response::after_body(std::make_shared<Sink>()); });
    r.layer(set_response_header_layer("x-layer", "from the layer"));
    r.layer(propagate_request_id_layer());
    Request req = make_request("POST", "/upload", one_header("x-request-id", "id-1"));
    Response deferred = r.handle(req);
    ASSERT_TRUE(deferred.deferred());
    EXPECT_FALSE(deferred.headers.contains("x-layer"));
    // An empty optional means that the body arrived without an error. The answer must be made
    // first, because finish_deferred() then edits it in place.
    Response made = deferred.body_sink->finish(std::nullopt);
    deferred.finish_deferred(made);
    EXPECT_EQ(made.status, 201u);
    EXPECT_EQ(made.headers.get("x-layer").value_or(""), "from the layer");
    EXPECT_EQ(made.headers.get("x-request-id").value_or(""), "id-1");
}

TEST(HttpRouter, RequestBodyLimitIsEnforcedWhileReading) {
    struct Case {
        std::size_t body_size, limit;
        bool ok;
    };
    // The limit is inclusive: 10 bytes pass a limit of 10, and 11 are refused. An empty body is a
    // success, not an error.
    const Case cases[] = {{0, 10, true}, {10, 10, true}, {11, 10, false}, {100000, 65536, false}};
    for (const auto& c : cases) {
        Request req = make_request("POST", "/", {}, std::string(c.body_size, 'x'));
        req.body_limit = c.limit;
        auto body = req.read_body();
        EXPECT_EQ(body.has_value(), c.ok) << c.body_size;
        if (body) EXPECT_EQ(body->size(), c.body_size);
        else EXPECT_EQ(body.error().kind, BodyError::Kind::TooLarge);
    }
}

// This parser is more lenient than content_length_refusal(): it takes one leading plus sign, so
// "+2000000" is 2000000 here but would be refused in a request head. 18446744073709551615 is the
// largest 64-bit value; one more gives no number instead of wrapping to 0.
TEST(HttpMiddleware, ContentLengthNumberRules) {
    struct Case {
        std::string value;
        std::optional<std::uint64_t> n;
    };
    const Case cases[] = {
        {"0", 0},
        {"1048577", 1048577},
        {"+2000000", 2000000},
        {"007", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"-5", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"", std::nullopt},
        {"1 2", std::nullopt},
        {" 12", std::nullopt},
        {"++1", std::nullopt},
        {"12a", std::nullopt},
        {"1\x01", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_content_length(c.value), c.n) << "'" << c.value << "'";
}

TEST(HttpMiddleware, RequestIdIsMadeOrKept) {
    Router r;
    r.get("/",
          [](Request& req) { return Response::text(200, std::string(req.headers.get("x-request-id").value_or(""))); });
    r.layer(propagate_request_id_layer());
    // Added last, so it is the outermost layer and sees the request first. The propagating layer
    // inside it then finds an id to copy to the response, whether made here or sent by the client.
    r.layer(request_id_layer());

    Request fresh = make_request("GET", "/");
    Response res = r.handle(fresh);
    std::string id(res.headers.get("x-request-id").value_or(""));
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(res.body, id);
    // Eight digits, a dash, four digits and a dash take up indexes 0 to 13, so index 14 is the
    // version digit of the UUID.
    EXPECT_EQ(id[14], '4');
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
    EXPECT_NE(random_uuid_v4(), random_uuid_v4());

    Headers h;
    // The id is kept byte for byte, blank and non-ASCII letter included. It is set under a
    // mixed-case name and read in lower case, so lookup ignores case.
    h.set("X-Request-Id", "client id \xC3\xA4");
    Request sent = make_request("GET", "/", h);
    EXPECT_EQ(r.handle(sent).headers.get("x-request-id").value_or(""), "client id \xC3\xA4");
}
