/*
 * Matches a request path to a registered pattern and runs the handler behind it. Setup calls such
 * as route(), merge() and nest() add routes; layer(), body_limit() and the other group settings
 * change just the routes present at that moment, so the order of calls decides what they cover.
 * For a request, dispatch() picks route, endpoint and plan without running a handler, and handle()
 * or refuse() then acts on that Dispatch, which points into this router. A refusal takes the same
 * way, with req.stand_in making the innermost wrapper answer in the handler's place.
 */
#include "http/router.hpp"

#include "util/encoding.hpp"
#include "util/unicode.hpp"

#include <algorithm>

namespace velmora::http {

namespace {

// The numeric order is the precedence better_than() compares: a lower value is more specific and
// wins.
enum class SegKind { Literal = 0, Param = 1, Rest = 2 };

struct Segment {
    SegKind kind;
    std::string text;  // literal text or parameter name
};

// Empty segments are kept, so "/a/" gives "a" and "", and "/" gives one empty segment. The views
// point into path, which matches() relies on to compute offsets.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

std::vector<Segment> parse_pattern(std::string_view pattern) {
    std::vector<Segment> segs;
    for (auto s : split_path(pattern)) {
        // At least one character must stand between the braces, so "{}" stays literal text. "{id}"
        // becomes a Param named "id", and "{*rest}" a Rest named "rest".
        if (s.size() >= 3 && s.front() == '{' && s.back() == '}') {
            if (s[1] == '*') segs.push_back({SegKind::Rest, std::string(s.substr(2, s.size() - 3))});
            else segs.push_back({SegKind::Param, std::string(s.substr(1, s.size() - 2))});
        } else {
            segs.push_back({SegKind::Literal, std::string(s)});
        }
    }
    return segs;
}

// The handler, or the stand-in of a refused request. Every handler a router
// is given is wrapped so, but for a nested router, whose own handlers are.
Handler unless_refused(Handler handler) {
    // The check sits inside any layers added later, so a refused request still passes through them
    // while the handler itself does not run.
    return [handler = std::move(handler)](Request& req) { return req.stand_in ? (*req.stand_in)() : handler(req); };
}

Handler through(std::shared_ptr<const Router> inner) {
    return [inner = std::move(inner)](Request& req) { return inner->handle(req); };
}

} // namespace

// One handler of a route, with what the server needs to know before it runs.
struct Router::Endpoint {
    Handler handler;
    std::function<bool(const Request&)> inline_when;  // runs on the I/O thread when it says so
    bool always_inline = false;
    bool streamed = false;
    // Unset means no group has chosen a limit, and dispatch() falls back to default_body_limit.
    std::optional<std::size_t> body_limit;
    std::shared_ptr<const JobRunner> runner;

    // An endpoint without a handler counts as absent; this is how an unset any is told apart.
    explicit operator bool() const { return static_cast<bool>(handler); }
    bool runs_inline(const Request& req) const { return always_inline || (inline_when && inline_when(req)); }
};

struct Router::Route {
    std::string pattern;
    std::vector<Segment> segs;
    std::vector<std::pair<std::string, Endpoint>> methods;
    Endpoint any;
    Handler not_allowed;
    bool nested = false;  // a nested service reads the raw path itself

    // An exact method wins, then GET serves HEAD, and any comes last. So HEAD reaches a GET
    // handler even when the route also has an any handler.
    const Endpoint* endpoint_for(std::string_view method) const {
        for (const auto& [m, e] : methods)
            if (m == method) return &e;
        if (method == "HEAD")
            for (const auto& [m, e] : methods)
                if (m == "GET") return &e;
        if (any) return &any;
        return nullptr;
    }

    // The body limit of a wrong-method answer: the route group's.
    std::optional<std::size_t> group_limit() const {
        for (const auto& [m, e] : methods)
            if (e.body_limit) return e.body_limit;
        return any.body_limit;
    }

    template <class F> void for_each_endpoint(F&& f) {
        for (auto& [m, e] : methods) f(e);
        if (any) f(any);
    }

    std::string allow_header() const {
        std::string out;
        bool has_head = false;
        // Looked up first so that an explicit HEAD is not listed twice. GET and POST alone give
        // "GET,HEAD,POST".
        for (const auto& [m, e] : methods) has_head |= m == "HEAD";
        for (const auto& [m, e] : methods) {
            if (!out.empty()) out += ',';
            out += m;
            if (m == "GET" && !has_head) out += ",HEAD";
        }
        return out;
    }

    // Does the path match? Fills the raw parameter values when it does.
    bool matches(const std::vector<std::string_view>& parts, std::string_view path,
                 std::vector<std::pair<std::string, std::string>>& params) const {
        // A failed match can leave some values behind, so each attempt starts from an empty list.
        params.clear();
        std::size_t i = 0;
        for (const auto& seg : segs) {
            if (seg.kind == SegKind::Rest) {
                if (i >= parts.size()) return false;
                // Everything from this segment to the end of the path.
                std::size_t offset = static_cast<std::size_t>(parts[i].data() - path.data());
                // For the pattern "/a/{*p}" and the path "/a/b/c", the part "b" starts at offset 3
                // and the value is "b/c", slashes included. "/a/" leaves nothing to capture and
                // does not match.
                std::string_view rest = path.substr(offset);
                if (rest.empty()) return false;
                params.emplace_back(seg.text, std::string(rest));
                return true;
            }
            if (i >= parts.size()) return false;
            if (seg.kind == SegKind::Literal) {
                if (parts[i] != seg.text) return false;
            } else {
                if (parts[i].empty()) return false;
                params.emplace_back(seg.text, std::string(parts[i]));
            }
            ++i;
        }
        // Path segments left over mean the pattern covers just a prefix, which is no match.
        return i == parts.size();
    }

    bool better_than(const Route& other) const {
        std::size_t n = std::min(segs.size(), other.segs.size());
        for (std::size_t i = 0; i < n; ++i) {
            // The first differing kind decides: "/users/me" beats "/users/{id}" because Literal is
            // lower than Param at index 1.
            if (segs[i].kind != other.segs[i].kind) return segs[i].kind < other.segs[i].kind;
        }
        return segs.size() > other.segs.size();
    }
};

Router::Router()
    : fallback_(unless_refused([](Request&) { return Response::empty(404); })),
      unavailable_([] { return Response::text(503, "Service Unavailable"); }) {}

// Patterns are compared as text, so "/a/{x}" and "/a/{y}" are two routes. The reference outlives
// growth of routes_, which holds pointers to the routes.
Router::Route& Router::entry(std::string_view pattern) {
    for (auto& r : routes_)
        if (r->pattern == pattern) return *r;
    auto r = std::make_shared<Route>();
    r->pattern = std::string(pattern);
    r->segs = parse_pattern(pattern);
    routes_.push_back(r);
    return *r;
}

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
    auto& r = entry(pattern);
    for (auto& [m, e] : r.methods) {
        if (m == method) {
            // Replacing the whole Endpoint also drops the layers, limit, runner and thread choice
            // applied to the earlier handler.
            e = Endpoint{unless_refused(std::move(handler))};
            return *this;
        }
    }
    r.methods.emplace_back(std::string(method), Endpoint{unless_refused(std::move(handler))});
    return *this;
}

Router& Router::any(std::string_view pattern, Handler handler) {
    entry(pattern).any = Endpoint{unless_refused(std::move(handler))};
    return *this;
}

// On the same pattern and method the other router's handler wins, while a custom fallback or
// unavailable answer already set here is kept. Handlers arrive with the layers they were wrapped
// in.
Router& Router::merge(Router other) {
    for (auto& theirs : other.routes_) {
        auto& mine = entry(theirs->pattern);
        for (auto& [m, e] : theirs->methods) {
            auto it =
                std::find_if(mine.methods.begin(), mine.methods.end(), [&](const auto& p) { return p.first == m; });
            if (it != mine.methods.end()) it->second = std::move(e);
            else mine.methods.emplace_back(m, std::move(e));
        }
        if (theirs->any) mine.any = std::move(theirs->any);
        if (theirs->not_allowed) mine.not_allowed = std::move(theirs->not_allowed);
        mine.nested = mine.nested || theirs->nested;
    }
    if (other.custom_fallback_ && !custom_fallback_) {
        fallback_ = std::move(other.fallback_);
        custom_fallback_ = true;
        fallback_inline_ = other.fallback_inline_;
        fallback_limit_ = other.fallback_limit_;
    }
    if (other.custom_unavailable_ && !custom_unavailable_) {
        unavailable_ = std::move(other.unavailable_);
        custom_unavailable_ = true;
    }
    return *this;
}

Router& Router::layer(Middleware middleware) {
    auto shared = std::make_shared<Middleware>(std::move(middleware));
    auto wrap = [&](Handler& h) {
        if (!h) return;
        // The old handler is moved into the closure before h is overwritten, so each call adds one
        // wrapper outside the previous ones. All wrapped handlers share one middleware object.
        h = [shared, inner = std::move(h)](Request& req) { return (*shared)(req, inner); };
    };
    for (auto& r : routes_) {
        r->for_each_endpoint([&](Endpoint& e) { wrap(e.handler); });
        wrap(r->not_allowed);
    }
    wrap(fallback_);
    return *this;
}

Router& Router::body_limit(std::size_t bytes) {
    // The plan keeps the innermost limit too: the one applied first.
    for (auto& r : routes_)
        r->for_each_endpoint([&](Endpoint& e) {
            // With an inner limit of 1000 and then an outer one of 5000, the plan stays at 1000.
            // At run time the outer layer writes 5000 first and the inner one overwrites it with
            // 1000, so both agree.
            if (!e.body_limit) e.body_limit = bytes;
        });
    if (!fallback_limit_) fallback_limit_ = bytes;
    // Layers run outside-in, so a limit applied first (closer to the
    // handler) runs last and wins over an outer group's limit.
    return layer([bytes](Request& req, const Handler& next) {
        req.body_limit = bytes;
        return next(req);
    });
}

Router& Router::on_io_thread(std::function<bool(const Request&)> when) {
    for (auto& r : routes_)
        r->for_each_endpoint([&](Endpoint& e) {
            // An empty predicate means always. A predicate given later does not undo that, since
            // runs_inline() tests always_inline first.
            if (when) e.inline_when = when;
            else e.always_inline = true;
        });
    return *this;
}

Router& Router::stream_body() {
    for (auto& r : routes_) r->for_each_endpoint([](Endpoint& e) { e.streamed = true; });
    return *this;
}

Router& Router::run_with(JobRunner runner) {
    auto shared = std::make_shared<const JobRunner>(std::move(runner));
    for (auto& r : routes_) r->for_each_endpoint([&](Endpoint& e) { e.runner = shared; });
    return *this;
}

Router& Router::method_not_allowed(Handler handler) {
    auto shared = std::make_shared<Handler>(std::move(handler));
    for (auto& r : routes_) {
        // A route with an any handler accepts every method, so it can never reach this answer.
        if (r->any) continue;
        // The Allow list is computed now, so methods added to the route afterwards are not in it.
        r->not_allowed = unless_refused([shared, allow = r->allow_header()](Request& req) {
            Response res = (*shared)(req);
            if (!allow.empty()) res.headers.set("allow", allow);
            return res;
        });
    }
    return *this;
}

Router& Router::fallback(Handler handler) { return fallback_service(unless_refused(std::move(handler))); }

Router& Router::fallback(std::shared_ptr<const Router> inner) { return fallback_service(through(std::move(inner))); }

Router& Router::fallback_service(Handler service) {
    fallback_ = std::move(service);
    custom_fallback_ = true;
    fallback_inline_ = false;
    return *this;
}

Router& Router::unavailable(std::function<Response()> answer) {
    unavailable_ = std::move(answer);
    custom_unavailable_ = true;
    return *this;
}

Router& Router::nest(std::string_view prefix, std::shared_ptr<const Router> inner) {
    std::string p(prefix);
    while (!p.empty() && p.back() == '/') p.pop_back();
    // For the prefix "/api/", n is 4: "/api/users" becomes "/users" and "/api" becomes "/". The
    // min() keeps substr() from throwing on a shorter path. Parameters are cleared because the
    // inner router fills in its own.
    auto strip = [inner = std::move(inner), n = p.size()](Request& req) {
        std::string below = req.path.substr(std::min(n, req.path.size()));
        req.path = below.empty() ? "/" : below;
        req.params.clear();
        return inner->handle(req);
    };
    // Three patterns are needed because a Rest segment does not match an empty remainder: the bare
    // prefix and the prefix with a slash need entries of their own.
    for (const std::string& pattern : {p, p + "/", p + "/{*nested_path}"}) {
        Route& r = entry(pattern);
        r.any = Endpoint{strip};
        r.nested = true;
    }
    return *this;
}

const Router::Route* Router::find(std::string_view path,
                                  std::vector<std::pair<std::string, std::string>>& params) const {
    auto parts = split_path(path);
    const Route* best = nullptr;
    std::vector<std::pair<std::string, std::string>> scratch;
    for (const auto& r : routes_) {
        if (!r->matches(parts, path, scratch)) continue;
        // On a tie the route registered first stays. After the swap, scratch holds the former
        // best's values, which the next matches() call clears.
        if (!best || r->better_than(*best)) {
            best = r.get();
            params.swap(scratch);
        }
    }
    return best;
}

// The parameter values are returned raw, still percent-encoded; handle() is where they are
// decoded.
std::optional<RouteMatch> Router::match(std::string_view path) const {
    RouteMatch m;
    const Route* r = find(path, m.params);
    if (!r) return std::nullopt;
    m.pattern = r->pattern;
    return m;
}

std::vector<RouteEntry> Router::routes() const {
    std::vector<RouteEntry> out;
    for (const auto& r : routes_) {
        for (const auto& [m, e] : r->methods)
            if (e) out.push_back({m, r->pattern});
        if (r->any) out.push_back({std::nullopt, r->pattern});
    }
    return out;
}

// The result holds plain pointers to the route, endpoint and runner, so the router must outlive it
// and its routes must not be changed meanwhile.
Router::Dispatch Router::dispatch(const Request& req) const {
    Dispatch d;
    d.route_ = find(req.path, d.raw_params_);
    if (!d.route_) {
        d.kind_ = Dispatch::Kind::Fallback;
        d.plan_.blocking = !fallback_inline_;
        d.plan_.body_limit = fallback_limit_.value_or(default_body_limit);
        return d;
    }
    const Endpoint* e = d.route_->endpoint_for(req.method);
    if (!e) {
        d.kind_ = Dispatch::Kind::NotAllowed;
        d.plan_.blocking = false;
        d.plan_.body_limit = d.route_->group_limit().value_or(default_body_limit);
        return d;
    }
    d.kind_ = Dispatch::Kind::Endpoint;
    d.endpoint_ = e;
    d.plan_.blocking = !e->runs_inline(req);
    d.plan_.body_limit = e->body_limit.value_or(default_body_limit);
    d.plan_.streamed_body = e->streamed;
    d.plan_.runner = e->runner.get();
    return d;
}

Response Router::handle(Request& req) const { return handle(req, dispatch(req)); }

Response Router::refuse(Request& req, const Dispatch& d) const {
    // The pointer refers to this router's own member and stays in the request after the call.
    req.stand_in = &unavailable_;
    return handle(req, d);
}

Response Router::handle(Request& req, const Dispatch& d) const {
    // A refusal that reaches a nested router with an answer of its own is
    // answered with that one.
    if (req.stand_in && custom_unavailable_) req.stand_in = &unavailable_;
    if (d.kind_ == Dispatch::Kind::Fallback) return fallback_(req);
    const Route* r = d.route_;
    if (d.kind_ == Dispatch::Kind::NotAllowed) {
        if (r->not_allowed) return r->not_allowed(req);
        Response res = Response::empty(405);
        res.headers.set("allow", r->allow_header());
        return res;
    }
    // Decoding comes after matching, so an encoded slash (%2F) in a value does not split a
    // segment. A nested service is skipped because its inner router matches the raw path and
    // decodes for itself.
    if (!r->nested) {
        std::vector<std::pair<std::string, std::string>> decoded;
        decoded.reserve(d.raw_params_.size());
        for (const auto& [name, value] : d.raw_params_) {
            auto text = percent_decode(value);
            if (!text) return Response::text(400, "Invalid URL: Cannot parse `" + value + "` as UTF-8 text");
            decoded.emplace_back(name, std::move(*text));
        }
        // Assigned once every value has decoded, so a 400 leaves the request's parameters as they
        // were.
        req.params = std::move(decoded);
    }
    return d.endpoint_->handler(req);
}

std::string percent_decode_bytes(std::string_view text) { return util::percent_decode(text); }

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out = percent_decode_bytes(text);
    // Checked after decoding, since one character can span several escapes: "%C3%A9" is valid as a
    // pair, while "%C3" alone gives nullopt.
    if (!util::unicode::is_valid_utf8(out)) return std::nullopt;
    return out;
}

} // namespace velmora::http
