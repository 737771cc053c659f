#include "http/client.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "http/blocking_pool.hpp"
#include "util/atomic_lower.hpp"
#include "util/job.hpp"
#include "util/thread_safety.hpp"

namespace velmora::http {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
using Result = std::expected<ClientResponse, ClientError>;

ClientError fail(ClientError::Kind kind, std::string message) { return {kind, std::move(message)}; }

// One connection to one origin, plain or TLS.
struct Connection {
    Connection(asio::io_context& io, ssl::context* tls_context) {
        if (tls_context) tls = std::make_unique<ssl::stream<tcp::socket>>(io, *tls_context);
        else plain.emplace(io);
    }
    tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
    void close() {
        error_code ec;
        socket().close(ec);
    }

    template <class Buffer> auto write(const Buffer& buffer) {
        return tls ? asio::async_write(*tls, buffer, nothrow) : asio::async_write(*plain, buffer, nothrow);
    }
    template <class Buffer> auto read_some(const Buffer& buffer) {
        return tls ? tls->async_read_some(buffer, nothrow) : plain->async_read_some(buffer, nothrow);
    }

    // A kept connection is worth using again only while the peer has neither
    // closed it nor sent anything unasked.
    bool still_quiet() {
        pollfd p{socket().native_handle(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    std::optional<tcp::socket> plain;
    std::unique_ptr<ssl::stream<tcp::socket>> tls;
    std::chrono::steady_clock::time_point idle_since;
};

// A name look-up under way. The look-up thread hands its result to the I/O
// thread, which wakes the call waiting on `done`; a call given up on is
// woken at once, and the result that comes later is dropped.
struct Lookup {
    explicit Lookup(asio::io_context& io) : done(io, asio::steady_timer::time_point::max()) {}
    asio::steady_timer done;
    bool answered = false;
    error_code error;
    tcp::resolver::results_type endpoints;
};

// One request in flight. The first of the coroutine, the deadline and the
// stop to finish it sets the result; the caller's thread waits for that.
struct Call {
    Call(asio::io_context& io, ClientUrl u, std::string bytes)
        : url(std::move(u)), request(std::move(bytes)), timer(io) {}

    bool finish(Result r) EXCLUDES(mutex) {
        util::MutexLock lock(mutex);
        if (result) return false;
        result = std::move(r);
        done.notify_all();
        return true;
    }

    ClientUrl url;
    std::string request;
    // Touched only on the client's I/O thread:
    asio::steady_timer timer;
    std::shared_ptr<Lookup> lookup; // while its name is looked up
    Connection* connection = nullptr;
    // The deadline or the stop gave up on it: its connection is not kept.
    bool abandoned = false;

    util::Mutex mutex;
    util::CondVar done;
    std::optional<Result> result GUARDED_BY(mutex);
};

std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

// Gives up on a call under way: what it waits for ends (a name look-up
// runs on to its end, unheard), its connection is closed, and its caller
// gets `error`. On the client's I/O thread.
void abandon(const std::shared_ptr<Call>& call, ClientError error) {
    call->abandoned = true;
    if (call->lookup) call->lookup->done.cancel();
    if (call->connection) call->connection->close();
    call->finish(std::unexpected(std::move(error)));
}

std::string tls_failure_text(Connection& c, const error_code& ec) {
    long verify = SSL_get_verify_result(c.tls->native_handle());
    if (verify != X509_V_OK) return X509_verify_cert_error_string(verify);
    return ec.message();
}

} // namespace

struct HttpClient::Impl {
    explicit Impl(ClientOptions o) : options(std::move(o)), work(asio::make_work_guard(io)), stop_timer(io) {}

    // The look-up thread, then the I/O thread. When one is refused, the
    // reason; the look-up thread ends with the client.
    std::expected<void, std::string> start() {
        try {
            lookups.emplace(1, options.start_thread);
        } catch (const std::exception& e) {
            return std::unexpected("cannot start the HTTP client's look-up thread: " + std::string(e.what()));
        }
        auto started = util::start_thread(options.start_thread, [this] {
            io.run();
            ran_out();
        });
        if (!started) return std::unexpected("cannot start the HTTP client's I/O thread: " + started.error());
        thread = std::move(*started);
        return {};
    }

    // The TLS set-up reads the certificate authorities, which takes a while;
    // it is made on the first https call (on the I/O thread).
    ssl::context* tls() {
        if (tls_context || !tls_error.empty()) return tls_context ? &*tls_context : nullptr;
        try {
            tls_context.emplace(ssl::context::tls_client);
            SSL_CTX* ctx = tls_context->native_handle();
            SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
            tls_context->set_verify_mode(ssl::verify_peer);
            error_code ec;
            if (options.ca_file) tls_context->load_verify_file(options.ca_file->string(), ec);
            else tls_context->set_default_verify_paths(ec);
            if (ec) {
                tls_error = "could not load the trusted certificate authorities: " + ec.message();
                tls_context.reset();
            }
        } catch (const std::exception& e) {
            tls_error = std::string("could not set up TLS: ") + e.what();
            tls_context.reset();
        }
        return tls_context ? &*tls_context : nullptr;
    }

    // Frees the idle connections and lets the I/O thread end (no call is in
    // flight: each caller holds the client while its call runs); true once
    // it has, false when it has not within `wait`.
    bool wind_down(std::chrono::milliseconds wait) EXCLUDES(end_mutex) {
        work.reset();
        asio::post(io, [this] {
            idle.clear();
            stop_timer.cancel();
        });
        const auto give_up = std::chrono::steady_clock::now() + wait;
        util::MutexLock lock(end_mutex);
        while (!ended)
            if (!ended_cv.wait_until(end_mutex, give_up)) break;
        return ended;
    }

    // On the I/O thread once it has nothing left to run: the client that
    // let go of it before (orphan) is freed here.
    void ran_out() EXCLUDES(end_mutex) {
        std::unique_ptr<Impl> self;
        {
            util::MutexLock lock(end_mutex);
            ended = true;
            self = std::move(orphan);
        }
        ended_cv.notify_all();
    }

    ~Impl() {
        if (thread.joinable()) thread.join();
    }

    std::unique_ptr<Connection> take_idle(const std::string& origin) {
        auto it = idle.find(origin);
        if (it == idle.end()) return nullptr;
        auto& list = it->second;
        const auto now = std::chrono::steady_clock::now();
        while (!list.empty()) {
            std::unique_ptr<Connection> c = std::move(list.back());
            list.pop_back();
            if (now - c->idle_since < options.idle_timeout && c->still_quiet()) return c;
            c->close();
        }
        return nullptr;
    }

    void put_idle(const std::string& origin, std::unique_ptr<Connection> c) {
        auto& list = idle[origin];
        if (list.size() >= options.max_idle_per_origin) return;
        c->idle_since = std::chrono::steady_clock::now();
        list.push_back(std::move(c));
    }

    // The addresses of the host, looked up on the look-up thread.
    asio::awaitable<std::tuple<error_code, tcp::resolver::results_type>> look_up(Call& call);
    asio::awaitable<Result> perform(Call& call);
    asio::awaitable<void> run(std::shared_ptr<Call> call);
    // Sets the stop timer to the end of the calls; when it passes, the
    // calls in flight are broken off.
    void arm_stop();

    std::chrono::steady_clock::time_point calls_end() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(calls_end_.load()));
    }

    ClientOptions options;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    // Only touched on the I/O thread, like the pool.
    std::optional<ssl::context> tls_context;
    std::string tls_error;
    // Only touched on the I/O thread.
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;
    // The end of the calls that a stop set (end_calls_at), its type's
    // greatest value until then; the timer that breaks off the calls in
    // flight then, and those calls (both only on the I/O thread).
    std::atomic<std::chrono::steady_clock::rep> calls_end_{
        std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
    asio::steady_timer stop_timer;
    std::set<std::shared_ptr<Call>> in_flight;
    // Whether the I/O thread has run out of work, and the client it is to
    // free then, when that let go of it first.
    util::Mutex end_mutex;
    util::CondVar ended_cv;
    bool ended GUARDED_BY(end_mutex) = false;
    std::unique_ptr<Impl> orphan GUARDED_BY(end_mutex);
    // Its one thread runs the look-ups in turn, as they come; it ends (after
    // io's last handler, before io) with the client.
    std::optional<BlockingPool> lookups;
    std::thread thread;
};

asio::awaitable<std::tuple<error_code, tcp::resolver::results_type>> HttpClient::Impl::look_up(Call& call) {
    auto lookup = std::make_shared<Lookup>(io);
    call.lookup = lookup;
    // The look-up holds the I/O thread's work until its result is handed
    // over: a client let go of meanwhile is freed only after that.
    lookups->post([lookup, work = asio::make_work_guard(io), host = call.url.host,
                   port = std::to_string(call.url.port)](util::JobTurn) mutable {
        error_code error;
        tcp::resolver::results_type endpoints;
        try {
            // The blocking form runs getaddrinfo on this thread; Asio's own
            // asynchronous form would start a thread of its own for it.
            tcp::resolver resolver(work.get_executor());
            endpoints = resolver.resolve(host, port, error);
        } catch (const std::exception&) {
            error = asio::error::no_memory;
        }
        asio::post(work.get_executor(),
                   [lookup = std::move(lookup), error, endpoints = std::move(endpoints)]() mutable {
                       lookup->answered = true;
                       lookup->error = error;
                       lookup->endpoints = std::move(endpoints);
                       lookup->done.cancel();
                   });
    });
    co_await lookup->done.async_wait(nothrow);
    call.lookup.reset();
    if (!lookup->answered)
        co_return std::tuple(error_code(asio::error::operation_aborted), tcp::resolver::results_type());
    co_return std::tuple(lookup->error, std::move(lookup->endpoints));
}

asio::awaitable<Result> HttpClient::Impl::perform(Call& call) {
    using Kind = ClientError::Kind;
    const ClientUrl& url = call.url;
    const std::string origin = (url.tls ? "https://" : "http://") + url.authority();
    std::unique_ptr<Connection> conn = take_idle(origin);
    if (!conn) {
        ssl::context* tls_setup = url.tls ? tls() : nullptr;
        if (url.tls && !tls_setup) co_return std::unexpected(fail(Kind::Tls, tls_error));
        auto [rec, endpoints] = co_await look_up(call);
        if (rec) co_return std::unexpected(fail(Kind::Resolve, "failed to resolve " + url.host + ": " + rec.message()));
        conn = std::make_unique<Connection>(io, tls_setup);
        call.connection = conn.get();
        if (call.abandoned) conn->close();
        auto [cec, endpoint] = co_await asio::async_connect(conn->socket(), endpoints, nothrow);
        if (cec)
            co_return std::unexpected(
                fail(Kind::Connect, "failed to connect to " + url.authority() + ": " + cec.message()));
        error_code ignored;
        conn->socket().set_option(tcp::no_delay(true), ignored);
        if (url.tls) {
            SSL* s = conn->tls->native_handle();
            SSL_set_hostflags(s, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            bool named = false;
            if (url.host_is_ip) {
                named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), url.host.c_str()) == 1;
            } else {
                // SNI carries names only, never an address.
                named = SSL_set_tlsext_host_name(s, url.host.c_str()) == 1 && SSL_set1_host(s, url.host.c_str()) == 1;
            }
            if (!named) co_return std::unexpected(fail(Kind::Tls, "could not set the TLS peer name " + url.host));
            auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, nothrow);
            if (hec)
                co_return std::unexpected(fail(Kind::Tls, "TLS handshake with " + url.authority() +
                                                              " failed: " + tls_failure_text(*conn, hec)));
            // The handshake already checks chain and name; ask once more so
            // that no setting elsewhere can turn the check off unnoticed.
            X509* peer = SSL_get0_peer_certificate(s);
            if (!peer || SSL_get_verify_result(s) != X509_V_OK)
                co_return std::unexpected(fail(Kind::Tls, "TLS peer of " + url.authority() + " is not verified"));
        }
    }
    call.connection = conn.get();
    if (call.abandoned) conn->close();

    auto [wec, written] = co_await conn->write(asio::buffer(call.request));
    (void)written;
    if (wec) co_return std::unexpected(fail(Kind::Io, "failed to send the request: " + wec.message()));

    // Beast's parser (inside the reader) takes the bytes as they come off
    // the socket or the TLS stream; the reader holds back nothing but an
    // unfinished head, chunk line or trailer, each bounded by the head limit.
    ResponseReader reader(options.limits);
    std::vector<char> buffer(16 * 1024);
    bool leftover = false;
    while (!reader.done()) {
        auto [rec, n] = co_await conn->read_some(asio::buffer(buffer));
        if (rec == asio::error::eof) {
            if (auto f = reader.finish(); !f) co_return std::unexpected(fail(Kind::Io, std::move(f.error())));
            break;
        }
        if (rec == ssl::error::stream_truncated)
            co_return std::unexpected(
                fail(Kind::Io, "the TLS connection was cut off before the response was complete"));
        if (rec) co_return std::unexpected(fail(Kind::Io, "failed to read the response: " + rec.message()));
        auto used = reader.feed(std::string_view(buffer.data(), n));
        if (!used) co_return std::unexpected(fail(Kind::Protocol, std::move(used.error())));
        leftover = *used < n;
    }
    call.connection = nullptr;
    const bool reuse = reader.reusable() && !leftover && !call.abandoned;
    ClientResponse response = reader.take();
    if (reuse) put_idle(origin, std::move(conn));
    co_return response;
}

asio::awaitable<void> HttpClient::Impl::run(std::shared_ptr<Call> call) {
    // Begun once the stop has ended the calls: nothing is sent. (The stop
    // timer runs on this thread too, so a call begun before it passed is
    // in flight when it does.)
    if (std::chrono::steady_clock::now() >= calls_end()) {
        call->finish(
            std::unexpected(fail(ClientError::Kind::Stopped, "the request was not sent: the server is stopping")));
        co_return;
    }
    in_flight.insert(call);
    call->timer.expires_after(options.timeout);
    call->timer.async_wait([call, timeout = options.timeout](const error_code& ec) {
        if (ec) return;
        abandon(call, fail(ClientError::Kind::Timeout, "the request timed out after " + seconds_text(timeout)));
    });
    Result r = co_await perform(*call);
    in_flight.erase(call);
    call->connection = nullptr;
    call->timer.cancel();
    call->finish(std::move(r));
}

void HttpClient::Impl::arm_stop() {
    stop_timer.expires_at(calls_end());
    stop_timer.async_wait([this](const error_code& ec) {
        if (ec) return;
        for (const auto& call : in_flight)
            abandon(call, fail(ClientError::Kind::Stopped, "the request was broken off: the server is stopping"));
    });
}

std::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::open(ClientOptions options) {
    auto impl = std::make_unique<Impl>(std::move(options));
    if (auto started = impl->start(); !started) return std::unexpected(std::move(started.error()));
    return std::unique_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpClient::~HttpClient() {
    // A name look-up cannot be broken off: getaddrinfo runs on the look-up
    // thread, and the I/O thread runs out of work only when it returns.
    // With name servers that do not answer, that takes the resolver's own
    // time-outs (28 s for three of them with resolv.conf's defaults), which
    // neither a stop nor a settings save is to wait for. So the I/O thread
    // gets a moment; past it, it is left to end on its own, and frees the
    // client then.
    if (impl_->wind_down(kClientEndWait)) return;
    Impl* impl = impl_.get();
    util::MutexLock lock(impl->end_mutex);
    if (impl->ended) return;
    impl->thread.detach();
    impl->orphan = std::move(impl_);
}

void HttpClient::end_calls_at(std::chrono::steady_clock::time_point at) {
    util::lower(impl_->calls_end_, at.time_since_epoch().count());
    // The timer is re-armed on its own thread (a later end_calls_at moves it
    // to the earlier of the two, as calls_end_ holds).
    asio::post(impl_->io, [impl = impl_.get()] { impl->arm_stop(); });
}

std::expected<ClientResponse, ClientError> HttpClient::post(std::string_view url_text, const Headers& fields,
                                                            std::string body) {
    using Kind = ClientError::Kind;
    auto url = parse_client_url(url_text);
    if (!url) return std::unexpected(fail(Kind::InvalidRequest, "invalid URL: " + url.error()));
    for (const auto& [name, value] : fields) {
        if (!is_header_name(name)) return std::unexpected(fail(Kind::InvalidRequest, "invalid header name"));
        if (!is_sendable_header_value(value))
            return std::unexpected(
                fail(Kind::InvalidRequest, "the value of header " + name + " holds a byte that cannot be sent"));
    }
    std::string bytes = post_request_head(*url, fields, body.size());
    bytes += body;

    auto call = std::make_shared<Call>(impl_->io, std::move(*url), std::move(bytes));
    asio::co_spawn(impl_->io, impl_->run(call), [call](std::exception_ptr e) {
        if (e) call->finish(std::unexpected(fail(Kind::Io, "the request failed inside the client")));
    });
    // The deadline finishes every call; the margin only guards against a
    // stopped I/O thread.
    const auto give_up = std::chrono::steady_clock::now() + impl_->options.timeout + std::chrono::seconds(5);
    util::MutexLock lock(call->mutex);
    while (!call->result)
        if (!call->done.wait_until(call->mutex, give_up)) break;
    if (!call->result)
        return std::unexpected(
            fail(Kind::Timeout, "the request timed out after " + seconds_text(impl_->options.timeout)));
    return std::move(*call->result);
}

} // namespace velmora::http
