#include "api/router.hpp"

#include "api/error.hpp"
#include "api/error_body.hpp"
#include "api/web.hpp"
#include "http/middleware.hpp"

namespace velmora::api {

http::Response route_not_found(const http::Request& req) {
    return ApiError{"no route for " + req.method + " " + req.original_path, 404}.into_response();
}

http::Response method_not_allowed(const http::Request& req) {
    return ApiError{req.method + " is not allowed for " + req.original_path, 405}.into_response();
}

http::Response payload_too_large(http::Request& req, const http::Handler& next) {
    if (auto v = req.headers.get("content-length")) {
        if (auto n = http::parse_content_length(*v); n && *n > declared_length_limit)
            return ApiError::too_large("Die Anfrage ist zu groß.").into_response();
    }
    return next(req);
}

http::Router& apply_body_group(http::Router& router, std::size_t body_limit, bool length_guard) {
    router.body_limit(body_limit);
    if (length_guard) router.layer(payload_too_large);
    return router;
}

http::Router build_router(ApiRoutes routes, std::optional<std::filesystem::path> web_dir,
                          std::optional<std::filesystem::path> site_dir, const FontHosts& fonts) {
    http::Router main_group;
    for (http::Router* part : {&routes.health, &routes.auth, &routes.assessment, &routes.matching, &routes.ai,
                               &routes.halls, &routes.progress, &routes.users, &routes.groups, &routes.ws})
        main_group.merge(std::move(*part));
    apply_body_group(main_group, main_body_limit, true);

    http::Router catch_all;
    auto not_found = [](http::Request& req) { return route_not_found(req); };
    for (const char* pattern : {"/api", "/api/{*rest}", "/ws", "/ws/{*rest}"}) catch_all.any(pattern, not_found);
    catch_all.on_io_thread();
    apply_body_group(catch_all, main_body_limit, true);

    http::Router router;
    router.merge(std::move(main_group));
    router.merge(std::move(routes.professions));
    router.merge(std::move(routes.career_worlds));
    router.merge(std::move(catch_all));
    router.method_not_allowed([](http::Request& req) { return method_not_allowed(req); });
    // A request left unhandled by a stop, or one that no thread will take
    // (a sign-in when the system refuses the password threads a thread),
    // gets what every 5xx of the API shows: the server's fixed text, which
    // already asks to try again later, inside the layers below, so with the
    // headers and the request id of every answer, and the trace's line for
    // a 5xx. Not the line of a failed request: nothing ran; the server
    // counts the stop's refusals in one line of its own, and the password
    // threads log the thread they could not start. The static sites refuse
    // with their own answer, inside their own layers (web.cpp).
    router.unavailable([] { return http::Response::json(503, error_body_json(server_error_text)); });

    // The layer stack, innermost first (the last layer applied runs first).
    router.layer(http::set_response_header_layer("cache-control", "no-store"));
    router.layer(http::set_response_header_layer("x-content-type-options", "nosniff"));
    router.layer(http::set_response_header_layer("cross-origin-resource-policy", "same-origin"));
    router.layer(http::set_response_header_layer("referrer-policy", "strict-origin-when-cross-origin"));
    router.layer(http::propagate_request_id_layer());
    router.layer(http::trace_layer("velmora::api"));
    router.layer(http::request_id_layer());

    return mount_static_sites(std::move(router), std::move(web_dir), std::move(site_dir), fonts);
}

} // namespace velmora::api
