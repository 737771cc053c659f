// Router matching and keep-alive request throughput of the HTTP layer, run
// by hand: built with the benchmarks (README, "Benchmarks") as
// build-bench/bench/http_server_bench.
// Prints route matches per second and requests per second over 8 keep-alive
// connections.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "http/router.hpp"
#include "http/server.hpp"

using namespace velmora::http;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// Builds a routing table of literal paths, paths with one or two parameters and a catch-all, every
// route sharing one fixed JSON handler, so the figures hold routing and transport cost but no
// application work.
Router api_like_router() {
    Router r;
    auto ok = [](Request&) { return Response::json(200, "{\"status\":\"ok\"}"); };
    for (const char* p :
         {"/api/health", "/api/auth/login", "/api/auth/me", "/api/halls", "/api/professions", "/api/groups",
          "/api/groups/{group_id}/invite-codes", "/api/groups/{group_id}/invite-codes/batch",
          "/api/invite-codes/{code}", "/api/professions/{slug}", "/api/professions/{slug}/media/{kind}",
          "/api/admin/professions/{slug}", "/api/admin/users/{user_id}/role", "/ws/room/{room_id}"})
        r.get(p, ok);
    // Takes what no listed pattern covers, such as /api/nothing/here in the match loop below.
    r.any("/api/{*rest}", ok);
    return r;
}

} // namespace

int main() {
    Router router = api_like_router();
    {
        const char* paths[] = {"/api/health", "/api/groups/abc/invite-codes", "/api/professions/koch/media/logo",
                               "/api/nothing/here"};
        const int rounds = 400000;
        auto start = std::chrono::steady_clock::now();
        std::size_t hits = 0;
        // Each of the four paths is matched 100,000 times. Summing the results into hits, which is
        // printed, keeps the matching from being optimised away.
        for (int i = 0; i < rounds; ++i) hits += router.match(paths[i % 4]).has_value();
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("route matches: %.0f/s (%zu hits)\n", rounds / secs, hits);
    }

    // The router is moved from here, so direct matching has to be finished by now.
    auto shared = std::make_shared<Router>(std::move(router));
    auto made = Server::make(shared, {});
    if (!made) return 1;
    // A reference into made, which must therefore outlive the serving task.
    Server& server = **made;
    // Port 0 lets the system pick a free port; it is read back before the listener is moved into
    // the serving task.
    auto listener = Listener::bind("127.0.0.1", 0);
    if (!listener) return 1;
    const auto port = listener->port();
    auto serving =
        std::async(std::launch::async, [&, l = std::move(*listener)]() mutable { return server.serve(std::move(l)); });

    const int clients = 8, per_client = 20000;
    std::atomic<int> done{0};
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            asio::io_context ioc;
            asio::ip::tcp::socket s(ioc);
            s.connect({asio::ip::make_address("127.0.0.1"), port});
            // Kept across the loop because a read may take in bytes beyond the current answer,
            // which the next read needs.
            boost::beast::flat_buffer buf;
            // 11 means HTTP/1.1, where connections persist by default, so one socket carries all
            // 20,000 requests of its thread.
            bhttp::request<bhttp::empty_body> req{bhttp::verb::get, "/api/groups/abc/invite-codes", 11};
            req.set(bhttp::field::host, "bench");
            for (int i = 0; i < per_client; ++i) {
                bhttp::write(s, req);
                bhttp::response<bhttp::string_body> res;
                bhttp::read(s, buf, res);
                ++done;
            }
        });
    }
    for (auto& t : threads) t.join();
    // The span includes starting the threads and connecting, spread over 160,000 requests.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("keep-alive requests: %.0f/s over %d connections\n", done.load() / secs, clients);
    // Shutdown comes before the wait, which blocks until serve() returns.
    server.shutdown();
    serving.wait();
}
