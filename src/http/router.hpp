#pragma once
// Request routing. A route pattern is a path of segments: literal text,
// "{name}" (one non-empty segment) or "{*name}" (one or more characters up to
// the end of the path). When several routes match, a literal segment beats a
// parameter and a parameter beats a rest segment, compared from the left, so
// "/api/health" wins over "/api/{*rest}". A GET route also answers HEAD.
//
// Handlers are plain synchronous functions; middleware is a function taking
// the request and the rest of the chain. layer(), body_limit(),
// on_io_thread(), stream_body() and run_with() apply to the routes registered
// so far, so routes added later (for example static sites mounted after the
// API) stay outside them.
//
// Before a request is handled, the server asks the router for its plan
// (dispatch()): whether handling may block and where it then runs, how large
// a body the route takes and whether the body is read before the handler runs
// or streamed to it.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "util/job.hpp"

namespace velmora::http {

using Handler = std::function<Response(Request&)>;
using Middleware = std::function<Response(Request&, const Handler& next)>;
// A service with threads of its own that runs the handlers of some routes
// instead of the blocking pool: it takes the handler's job and runs it once,
// at once or after the jobs it holds already, telling it which
// (util/job.hpp). Until then the request waits on its I/O thread and holds
// no thread. A request that had to wait for a thread is handled only for a
// client that is still there; one that no thread will take is refused
// (Router::refuse) on the thread that posted it.
using JobRunner = std::function<void(util::Job job)>;

// What handling one request needs from the server.
struct RoutePlan {
    // The handler may block (database, files): it runs on the blocking pool,
    // or through `runner` when the route has one. Otherwise it is answered
    // at once on the connection's I/O thread.
    bool blocking = true;
    const JobRunner* runner = nullptr;  // valid while the router lives
    // The largest body the route takes.
    std::size_t body_limit = default_body_limit;
    // The handler takes the body as it arrives, through a BodySink
    // (Response::after_body); otherwise the server reads the body (up to the
    // limit) before the handler runs.
    bool streamed_body = false;
};

// One registered route: its method, or none for a route that takes every
// method (any(), nest()), and its pattern as registered. The HEAD a GET
// route also answers is not a route of its own.
struct RouteEntry {
    std::optional<std::string> method;
    std::string pattern;
    friend bool operator==(const RouteEntry&, const RouteEntry&) = default;
};

struct RouteMatch {
    std::string pattern;
    // Raw (still percent-encoded) parameter values, in path order.
    std::vector<std::pair<std::string, std::string>> params;
};

class Router {
public:
    struct Route;
    struct Endpoint;

    Router();

    Router& route(std::string_view method, std::string_view pattern, Handler handler);
    Router& get(std::string_view pattern, Handler h) { return route("GET", pattern, std::move(h)); }
    Router& post(std::string_view pattern, Handler h) { return route("POST", pattern, std::move(h)); }
    Router& put(std::string_view pattern, Handler h) { return route("PUT", pattern, std::move(h)); }
    Router& patch(std::string_view pattern, Handler h) { return route("PATCH", pattern, std::move(h)); }
    Router& del(std::string_view pattern, Handler h) { return route("DELETE", pattern, std::move(h)); }
    // Every method.
    Router& any(std::string_view pattern, Handler handler);

    // Take over the routes of another router (same pattern: methods merged).
    Router& merge(Router other);
    // Wrap every handler registered so far, the default not-found answer
    // included; the last layer applied is the outermost.
    Router& layer(Middleware middleware);
    // The largest request body the routes registered so far accept.
    Router& body_limit(std::size_t bytes);
    // The answer for a wrong method on every route registered so far; the
    // response gets an Allow header naming the route's methods.
    Router& method_not_allowed(Handler handler);
    // The answer for a path no route matches (replaces the default empty 404,
    // and is not wrapped by layers applied before). A handler of this
    // router, as a route's is: a refusal (below) stands in its place.
    Router& fallback(Handler handler);
    // The same with a router of its own: its layers and its routes serve,
    // refusals included (a handler that calls another router would be
    // refused outside that router's layers).
    Router& fallback(std::shared_ptr<const Router> inner);
    // The answer for a request that is refused instead of handled: its
    // handler had not started when the server began to stop (it would wait
    // for what the stop no longer waits for), or no thread will take it
    // (its runner could start none). A nested router (nest(), fallback())
    // refuses with its own answer when it has one, else with that of the
    // router it is nested in. Default: 503 "Service Unavailable" as plain
    // text.
    Router& unavailable(std::function<Response()> answer);
    // Serve "prefix", "prefix/" and everything below with a router of its
    // own, the prefix removed from the request's path ("/app" becomes "/"),
    // as fallback() takes one. A single service is nested as a router whose
    // fallback it is.
    Router& nest(std::string_view prefix, std::shared_ptr<const Router> inner);
    // The handlers registered so far do no blocking work (for the requests
    // `when` accepts, or for every request): the server runs them on its I/O
    // thread. Wrong-method answers and the default not-found answer always
    // run there; their handlers must not block either.
    Router& on_io_thread(std::function<bool(const Request&)> when = {});
    // The handlers registered so far take their body through a BodySink.
    Router& stream_body();
    // The handlers registered so far run through this runner, not on the
    // blocking pool.
    Router& run_with(JobRunner runner);

    // The route a request takes, matched once, with what handling it needs.
    class Dispatch {
    public:
        const RoutePlan& plan() const { return plan_; }

    private:
        friend class Router;
        enum class Kind { Endpoint, NotAllowed, Fallback };
        Kind kind_ = Kind::Fallback;
        const Route* route_ = nullptr;
        const Endpoint* endpoint_ = nullptr;
        std::vector<std::pair<std::string, std::string>> raw_params_;
        RoutePlan plan_;
    };
    Dispatch dispatch(const Request& req) const;
    // Handle a request along the route dispatch() chose for it.
    Response handle(Request& req, const Dispatch& dispatch) const;
    Response handle(Request& req) const;
    // Refuse it along that route: its layers run as for any request, those
    // of a nested router included, and the unavailable answer stands where
    // the handler would answer (Request::stand_in). So the refusal carries
    // what every answer of the route carries (its headers, a request id)
    // and is logged as any answer of the route is.
    Response refuse(Request& req, const Dispatch& dispatch) const;
    // The route that would serve this path, if any.
    std::optional<RouteMatch> match(std::string_view path) const;
    // Every (method, pattern) pair registered so far, in the order the
    // patterns were first registered; what the fallback serves is not among
    // them.
    std::vector<RouteEntry> routes() const;

private:
    Route& entry(std::string_view pattern);
    // Takes the service as it is to run, refusals included.
    Router& fallback_service(Handler service);
    const Route* find(std::string_view path, std::vector<std::pair<std::string, std::string>>& params) const;

    std::vector<std::shared_ptr<Route>> routes_;
    Handler fallback_;
    bool custom_fallback_ = false;
    bool fallback_inline_ = true;  // the default empty 404 does not block
    std::optional<std::size_t> fallback_limit_;
    std::function<Response()> unavailable_;
    bool custom_unavailable_ = false;
};

// Percent-decoding of one path segment or parameter. Malformed escapes are
// kept as written; the result must be valid UTF-8, else nullopt.
std::optional<std::string> percent_decode(std::string_view text);
// Percent-decoding without the UTF-8 check (bytes as decoded).
std::string percent_decode_bytes(std::string_view text);

} // namespace velmora::http
