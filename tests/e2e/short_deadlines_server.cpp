// The server with shorter HTTP deadlines, a smaller session store or smaller
// rate-limiter zones, for the end-to-end tests of clients that trickle a body
// or stop reading, which cannot wait minutes for the server's own deadlines,
// and of a full session store or limiter zone, which cannot make 20,000
// sessions or keys, with a shorter grace for the database and a shorter
// budget at a stop, for the tests of a stop during work that outlasts them,
// with an SQLite file on a slow disk, for the tests of writes that queue on
// its lock, and with an allowance of threads, for the tests of a server that
// the system refuses threads: `--write-timeout-ms N`, `--body-deadline-ms N`,
// `--max-sessions N`, `--max-rate-keys N`, `--database-grace-ms N`,
// `--stop-budget-ms N`, `--sqlite-sync-delay-ms N` and `--thread-allowance N`,
// whole numbers above zero. Apart from those, this is the server's own
// entry; the server itself has no setting for them.

#include <sqlite3.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "startup/server.hpp"

namespace {

// A disk on which every sync takes `delay` more: the default VFS of the
// process becomes one that passes every call to the system's own and waits
// before each sync of a file. SQLite syncs the log at each commit, so each
// write that stores a row holds the write lock for that long more. (SQLite
// initialises itself here, before the server configures it: its memory
// statistics stay on, which costs only time.)
class SlowSyncVfs {
public:
    static void install(std::chrono::milliseconds delay) {
        static SlowSyncVfs vfs(delay);
        (void)sqlite3_vfs_register(&vfs.vfs_, 1);
    }
    SlowSyncVfs(const SlowSyncVfs&) = delete;
    SlowSyncVfs& operator=(const SlowSyncVfs&) = delete;

private:
    explicit SlowSyncVfs(std::chrono::milliseconds delay) : delay_(delay), base_(sqlite3_vfs_find(nullptr)) {
        vfs_ = *base_;
        vfs_.zName = "slow-sync";
        vfs_.xOpen = &SlowSyncVfs::open;
        self_ = this;
    }

    // The file is the system VFS's own, with a copy of its methods in which
    // the sync waits first: one copy per table of methods its files use.
    static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
        SlowSyncVfs& self = *self_;
        const int rc = self.base_->xOpen(self.base_, name, file, flags, out_flags);
        if (rc != SQLITE_OK || !file->pMethods) return rc;
        std::lock_guard lock(self.mutex_);
        auto [at, made] = self.methods_.try_emplace(file->pMethods, *file->pMethods);
        if (made) {
            self.syncs_[&at->second] = file->pMethods->xSync;
            at->second.xSync = &SlowSyncVfs::sync;
        }
        file->pMethods = &at->second;
        return rc;
    }

    static int sync(sqlite3_file* file, int flags) {
        SlowSyncVfs& self = *self_;
        std::this_thread::sleep_for(self.delay_);
        int (*base_sync)(sqlite3_file*, int) = nullptr;
        {
            std::lock_guard lock(self.mutex_);
            base_sync = self.syncs_.at(file->pMethods);
        }
        return base_sync(file, flags);
    }

    static inline SlowSyncVfs* self_ = nullptr;
    const std::chrono::milliseconds delay_;
    sqlite3_vfs* const base_;
    sqlite3_vfs vfs_{};
    std::mutex mutex_;
    std::map<const sqlite3_io_methods*, sqlite3_io_methods> methods_;
    std::map<const sqlite3_io_methods*, int (*)(sqlite3_file*, int)> syncs_;
};

// The threads started through the allowance below, by their task ids: a
// task of the process that is neither the main thread nor one of these was
// started some other way.
class StartedThreads {
public:
    // Runs `body` on a new thread, known as started here before this returns.
    std::thread start(std::function<void()> body) {
        auto known = std::make_shared<std::promise<void>>();
        std::future<void> recorded = known->get_future();
        std::thread thread([this, known, body = std::move(body)] {
            {
                std::lock_guard lock(mutex_);
                tids_.insert(static_cast<pid_t>(::syscall(SYS_gettid)));
            }
            known->set_value();
            body();
        });
        recorded.wait();
        return thread;
    }

    // The tasks of the process now, and those of them started otherwise:
    // each is named once on standard error, which the tests read.
    std::size_t tasks() {
        std::size_t count = 0;
        std::lock_guard lock(mutex_);
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            ++count;
            const pid_t tid = std::stoi(task.path().filename().string());
            if (tid == ::getpid() || tids_.contains(tid) || !named_.insert(tid).second) continue;
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            std::fprintf(stderr, "a thread was started without the server's starter: task %d (%s)\n", tid,
                         name.c_str());
        }
        return count;
    }

private:
    std::mutex mutex_;
    std::set<pid_t> tids_;  // started here (a reused id aside)
    std::set<pid_t> named_; // reported
};

// The system's allowance of threads as a user with no other process meets it
// (ulimit -u): a thread is refused, with the error pthread_create gives, once
// the process has `allowance` of them, the main thread counted. The server
// starts every thread of its own through this; one that it started in some
// other way is counted, never refused, and named on standard error as the
// next thread is asked for.
velmora::util::ThreadStarter::Start thread_allowance(std::size_t allowance) {
    return [allowance, mutex = std::make_shared<std::mutex>(),
            started = std::make_shared<StartedThreads>()](std::function<void()> body) {
        std::lock_guard lock(*mutex);
        if (started->tasks() >= allowance)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return started->start(std::move(body));
    };
}

} // namespace

int main(int argc, char** argv) {
    velmora::startup::Overrides overrides;
    for (int i = 1; i < argc; i += 2) {
        const std::string_view flag = argv[i];
        const std::string_view value = i + 1 < argc ? argv[i + 1] : "";
        long long n = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
        const bool valid = !value.empty() && ec == std::errc() && end == value.data() + value.size() && n > 0;
        if (valid && flag == "--write-timeout-ms") overrides.write_timeout = std::chrono::milliseconds(n);
        else if (valid && flag == "--body-deadline-ms") overrides.body_deadline = std::chrono::milliseconds(n);
        else if (valid && flag == "--max-sessions") overrides.max_sessions = static_cast<std::size_t>(n);
        else if (valid && flag == "--max-rate-keys") overrides.max_rate_keys = static_cast<std::size_t>(n);
        else if (valid && flag == "--database-grace-ms") overrides.database_grace = std::chrono::milliseconds(n);
        else if (valid && flag == "--stop-budget-ms") overrides.stop_budget = std::chrono::milliseconds(n);
        else if (valid && flag == "--sqlite-sync-delay-ms") SlowSyncVfs::install(std::chrono::milliseconds(n));
        else if (valid && flag == "--thread-allowance")
            overrides.start_thread = thread_allowance(static_cast<std::size_t>(n));
        else {
            std::fprintf(stderr,
                         "usage: %s [--write-timeout-ms N] [--body-deadline-ms N] [--max-sessions N] "
                         "[--max-rate-keys N] [--database-grace-ms N] [--stop-budget-ms N] "
                         "[--sqlite-sync-delay-ms N] [--thread-allowance N]\n",
                         argv[0]);
            return 2;
        }
    }
    return velmora::startup::main_entry(overrides);
}
