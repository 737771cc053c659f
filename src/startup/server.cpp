#include "startup/server.hpp"

#include <cstdio>

#include "api/router.hpp"
#include "api/routes.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "startup/config.hpp"
#include "startup/state.hpp"
#include "util/dotenv.hpp"

namespace velmora::startup {

namespace {
constexpr const char* kTarget = "velmora::startup";
} // namespace

std::expected<void, Report> run_server() {
    util::load_dotenv();
    log::install_from_env();

    auto addr = env_bind_addr();
    if (!addr) return std::unexpected(std::move(addr.error()));

    auto state = build_state();
    if (!state) return std::unexpected(std::move(state.error()));

    auto web_dir = env_dir("WEB_DIR");
    auto site_dir = env_dir("SITE_DIR");
    auto router = std::make_shared<http::Router>(api::build_router(api::api_routes(*state), web_dir, site_dir));

    http::ServeOptions options;
    options.handle_signals = true;
    options.on_shutdown_signal = [] { log::info(kTarget, "shutdown signal received"); };
    http::Server server([router](http::Request& req) { return router->handle(req); }, options);

    std::expected<void, Report> result;
    auto listener = http::Listener::bind(addr->ip, addr->port);
    if (!listener) {
        result = std::unexpected(Report(listener.error()).context("failed to bind " + addr->to_string()));
    } else {
        log::info(kTarget, "listening", {{"addr", addr->to_string()}});
        if (auto served = server.serve(std::move(*listener)); !served)
            result = std::unexpected(Report(served.error()).context("server error"));
    }

    state->db->close();
    log::info(kTarget, "stopped");
    return result;
}

int main_entry() {
    auto result = run_server();
    if (result) return 0;
    std::string report = result.error().render();
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
}

} // namespace velmora::startup
