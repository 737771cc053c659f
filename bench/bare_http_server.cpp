// The yardstick of bench/http_load.sh: a bare Beast coroutine server that
// answers fixed bytes, threaded like the real server (one I/O thread and
// io_context per core, the acceptor on the main thread handing connections
// round robin), with the same keep-alive and a read deadline per request.
// What the real server does beyond this is its own cost.
//
//   bare_http_server PORT PATH=FILE...
// Each FILE holds a whole answer as sent (status line, headers, blank line,
// body); a path not given answers 404. Runs until killed.

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

using Answers = std::map<std::string, std::string, std::less<>>;

asio::awaitable<void> serve(std::shared_ptr<const Answers> answers, tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        bhttp::request<bhttp::empty_body> req;
        stream.expires_after(std::chrono::seconds(60));
        auto [ec, n] = co_await bhttp::async_read(stream, buffer, req, use_tuple);
        (void)n;
        if (ec) break;
        auto it = answers->find(req.target());
        const std::string& bytes = it == answers->end() ? not_found : it->second;
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(bytes), use_tuple);
        (void)wn;
        if (wec || !req.keep_alive()) break;
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<void> accept(tcp::acceptor& acceptor, std::vector<std::unique_ptr<asio::io_context>>& workers,
                             std::shared_ptr<const Answers> answers) {
    std::size_t next = 0;
    for (;;) {
        auto& ctx = *workers[next++ % workers.size()];
        auto [ec, socket] = co_await acceptor.async_accept(ctx, use_tuple);
        if (ec) continue;
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(ctx, serve(answers, std::move(socket)), asio::detached);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT PATH=FILE...\n", argv[0]);
        return 2;
    }
    auto answers = std::make_shared<Answers>();
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        auto eq = arg.find('=');
        if (eq == std::string::npos) return 2;
        std::ifstream in(arg.substr(eq + 1), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        (*answers)[arg.substr(0, eq)] = bytes.str();
    }

    std::vector<std::unique_ptr<asio::io_context>> workers;
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
        workers.push_back(std::make_unique<asio::io_context>(1));
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto& w : workers) guards.emplace_back(w->get_executor());
    for (auto& w : workers) threads.emplace_back([&ctx = *w] { ctx.run(); });

    asio::io_context main_ctx(1);
    tcp::acceptor acceptor(main_ctx,
                           {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(argv[1]))});
    asio::co_spawn(main_ctx, accept(acceptor, workers, answers), asio::detached);
    std::printf("listening\n");
    std::fflush(stdout);
    main_ctx.run();
}
