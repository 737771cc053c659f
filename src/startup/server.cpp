#include "startup/server.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

#include <malloc.h>

#include "api/router.hpp"
#include "api/routes.hpp"
#include "api/web.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "startup/config.hpp"
#include "startup/readiness.hpp"
#include "startup/state.hpp"
#include "startup/stop_budget.hpp"
#include "util/dotenv.hpp"
#include "util/heap_trimmer.hpp"
#include "util/thread_safety.hpp"

namespace velmora::startup {

namespace {
constexpr const char* kTarget = "velmora::startup";

// glibc hands the free top of a thread's heap back to the system as soon as
// it passes 128 KiB, and the next answers fault the same pages in again;
// with many threads each hand-back also stops every core for a TLB flush.
// Answers of tens of KiB, made on one thread and freed on another, spent
// more than half their time there. Up to 1 MiB of free top is kept per heap
// instead; blocks of 256 KiB and more are mapped for themselves and
// unmapped when freed, so large bodies never stay behind.
//
// That top stays even after a trim (malloc_trim gives back the free pages
// inside a thread's heap, not its top), so the number of heaps bounds what
// the server keeps once a burst is over. glibc makes up to eight per core,
// one for each thread as long as it may: with the blocking pool's 64
// threads, the I/O and hashing threads and the database's, that is dozens
// of heaps that each keep a top and a cache of freed blocks. With two per
// core the I/O threads and the database's workers, which make and free the
// answers, still find a heap nearly to themselves (the catalogue answers as
// fast as with one per thread), and the threads that seldom allocate share.
void tune_allocator() {
    mallopt(M_TRIM_THRESHOLD, 1 << 20);
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    mallopt(M_ARENA_MAX, static_cast<int>(2 * std::max(1u, std::thread::hardware_concurrency())));
}
// The journal holds standard output and standard error alike, and an
// administrator looks there for the lines with a level: the error that ends
// the process is also logged at ERROR, in one line, its outermost message
// as the message and the causes below it, joined by ": ", as `cause`. The
// report on standard error follows unchanged.
void log_failure(const Report& report) {
    const auto& chain = report.chain();
    if (chain.size() == 1) {
        log::error(kTarget, chain.front());
        return;
    }
    std::string causes;
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (i > 1) causes += ": ";
        causes += chain[i];
    }
    log::error(kTarget, chain.front(), {{"cause", causes}});
}

// The start goes on without what the file could not give, but says so: a
// setting left out (a BIND_ADDR for loopback, the first admin) changes what
// the server does without any other trace.
void log_dotenv_trouble(const util::DotenvTrouble& trouble) {
    const std::string file = trouble.file.string();
    if (!trouble.stop) {
        log::warn(kTarget, "cannot read .env", {{"file", file}, {"error", trouble.error}});
        return;
    }
    log::warn(kTarget, "malformed .env line: it and the lines after it were not read",
              {{"file", file},
               {"line", static_cast<unsigned long long>(trouble.stop->line)},
               {"reason", trouble.stop->reason}});
}

// The one starter of every thread the server starts, at its start and
// later: the given one (std::thread's own when empty), remembering why the
// system refused a thread. A start that fails for want of one says that in
// one line, whichever of its parts asked for the thread.
class ServerThreads {
public:
    explicit ServerThreads(util::ThreadStarter::Start start) : state_(std::make_shared<State>(std::move(start))) {}

    util::ThreadStarter::Start starter() const {
        return [state = state_](std::function<void()> body) {
            try {
                return state->start ? state->start(std::move(body)) : std::thread(std::move(body));
            } catch (const std::system_error& e) {
                state->refused(os_error_text(e.code()));
                throw;
            }
        };
    }

    // What a part of the start that failed reports, or instead the one line
    // on the refused thread it failed for: the start needs every thread it
    // asks for (none is of a pool that may go on without it), so a refusal
    // before the failure is its cause. Only for a failure of the start.
    Report start_failure(Report report) const { return state_->start_failure(std::move(report)); }

private:
    struct State {
        explicit State(util::ThreadStarter::Start s) : start(std::move(s)) {}
        void refused(std::string why) EXCLUDES(mutex) {
            util::MutexLock lock(mutex);
            if (!refusal) refusal = std::move(why);
        }
        Report start_failure(Report report) EXCLUDES(mutex) {
            util::MutexLock lock(mutex);
            if (!refusal) return report;
            return Report("the system refused a thread the server needs to start (" + *refusal +
                          "); the allowance of threads (ulimit -u, LimitNPROC=, TasksMax=) may be too small");
        }
        const util::ThreadStarter::Start start;
        util::Mutex mutex;
        std::optional<std::string> refusal GUARDED_BY(mutex);
    };
    std::shared_ptr<State> state_;
};

// The thread of the session sync, asked to stop and joined when it goes.
class SessionSyncThread {
public:
    [[nodiscard]] std::expected<void, std::string> start(const util::ThreadStarter::Start& starter,
                                                         std::shared_ptr<domain::session_sync::SessionSync> sync,
                                                         std::optional<std::string> news_url) {
        auto started = util::start_thread(starter, [sync = std::move(sync), news_url = std::move(news_url),
                                                    stop = stop_.get_token()] { sync->run(stop, news_url); });
        if (!started) return std::unexpected("cannot start the session sync's thread: " + started.error());
        thread_ = std::move(*started);
        return {};
    }
    void stop() {
        stop_.request_stop();
        if (thread_.joinable()) thread_.join();
    }
    ~SessionSyncThread() { stop(); }

private:
    std::stop_source stop_;
    std::thread thread_;
};
} // namespace

std::expected<void, Report> run_server(const Overrides& overrides) {
    auto dotenv_trouble = util::load_dotenv(raw_env());
    auto config = std::make_shared<const Config>(read_config());
    auto c_str = [](const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; };
    log::install(log::Filter::from_env_value(c_str(config->log_filter)),
                 log::colour_from_env_value(c_str(config->no_color)));
    if (dotenv_trouble) log_dotenv_trouble(*dotenv_trouble);

    auto addr = parse_bind_addr(*config);
    if (!addr) return std::unexpected(std::move(addr.error()));

    const ServerThreads threads(overrides.start_thread);
    auth::AuthService::Limits auth_limits;
    if (overrides.max_sessions) auth_limits.max_sessions = *overrides.max_sessions;
    if (overrides.max_rate_keys) auth_limits.max_rate_keys = *overrides.max_rate_keys;
    auth_limits.start_hashing_thread = threads.starter();
    auto state = build_state(config, auth_limits, threads.starter());
    if (!state) return std::unexpected(threads.start_failure(std::move(state.error())));
    // What a part of the start that failed leaves behind goes with the state;
    // the database closes first.
    auto start_failed = [&](std::string why) {
        state->db->close();
        return std::unexpected(threads.start_failure(Report(std::move(why))));
    };
    // A burst of logins and a crowd of room sockets leave their memory free
    // in the middle of the heaps of the threads they ran on; it is given
    // back once they are over. The hooks hold the trimmer while the threads
    // that call them live.
    auto started_trimmer = util::HeapTrimmer::start(threads.starter());
    if (!started_trimmer) return start_failed(std::move(started_trimmer.error()));
    std::shared_ptr<util::HeapTrimmer> trimmer = std::move(*started_trimmer);
    state->auth->passwords.on_burst_drained([trimmer] { trimmer->request(); });

    auto fonts = api::font_hosts(config->font_style_host, config->font_file_host);
    auto router = std::make_shared<const http::Router>(
        api::build_router(api::api_routes(*state), config->web_dir, config->site_dir, fonts));

    // Shared with the signal handler, which may still run while the server
    // is torn down.
    auto readiness = std::make_shared<ReadinessNotifier>(config->notify_socket);

    http::ServeOptions options;
    options.handle_signals = true;
    options.on_shutdown_signal = [readiness] {
        log::info(kTarget, "shutdown signal received");
        readiness->stopping();
    };
    const auto grace = overrides.database_grace.value_or(kDatabaseGrace);
    const auto budget = overrides.stop_budget.value_or(kStopBudget);
    options.stop_client_grace = kClientGrace;
    options.stop_budget = budget;
    options.on_shutdown = [db = state->db, ai = state->ai, grace, budget] {
        db->stop_waiting(grace, budget);
        ai->stop_calls(budget);
    };
    options.on_websockets_dropped = [trimmer] { trimmer->request(); };
    if (overrides.write_timeout) options.write_timeout = *overrides.write_timeout;
    if (overrides.body_deadline) options.body_deadline = options.stream_deadline = *overrides.body_deadline;
    options.start_thread = threads.starter();
    auto made = http::Server::make(router, options);
    if (!made) return start_failed(std::move(made.error()));
    http::Server& server = **made;

    // Sessions that other servers on the database end, ended here too; on
    // PostgreSQL through the news it listens for, on both through the rows.
    std::optional<std::string> news_url;
    if (state->db->is_postgres()) news_url = config->database_url;
    SessionSyncThread session_sync;
    if (auto started = session_sync.start(threads.starter(), state->session_sync, news_url); !started)
        return start_failed(std::move(started.error()));

    std::expected<void, Report> result;
    auto listener = http::Listener::bind(addr->ip, addr->port);
    if (!listener) {
        result = std::unexpected(Report(listener.error()).context("failed to bind " + addr->to_string()));
    } else {
        // The address actually bound: with port 0 the system picks the port.
        util::SocketAddr bound = *addr;
        bound.port = listener->port();
        log::info(kTarget, "listening", {{"addr", bound.to_string()}});
        // Connections made from now on wait in the listen queue until the
        // accept loop takes them, so the server counts as ready before it.
        readiness->ready();
        if (auto served = server.serve(std::move(*listener)); !served)
            result = std::unexpected(Report(served.error()).context("server error"));
        // A shutdown without a signal (the accept loop failed) stops too.
        readiness->stopping();
    }

    // A stop that did not begin with the server's shutdown (the bind
    // failed) bounds the waits on the database as well.
    state->db->stop_waiting(grace, budget);
    session_sync.stop();
    state->db->close();
    log::info(kTarget, "stopped");
    return result;
}

int main_entry(const Overrides& overrides) {
    tune_allocator();
    auto result = run_server(overrides);
    if (result) return 0;
    log_failure(result.error());
    std::string report = result.error().render();
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
}

} // namespace velmora::startup
