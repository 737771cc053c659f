#pragma once
// Staff passwords are stored only as Argon2id hashes in the PHC string form
// ("$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>"). A stored string is
// verified with the parameters it carries itself, so hashes made with other
// costs keep working when the defaults change.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "auth/error.hpp"
#include "util/job.hpp"
#include "util/thread_safety.hpp"
#include "util/thread_starter.hpp"

namespace velmora::auth {

// Every Argon2 computation of the process runs here: on one of the hasher's
// own threads, at most limit() at once. Each takes its memory cost (19 MiB
// for the strings made here) and tens of milliseconds of one core, so a
// burst of logins must not start one per request; the requests beyond the
// limit wait in the queue, holding neither a thread nor that memory. The
// memory of a computation is mapped for it alone and given back to the
// system at its end: the allocator would keep freed blocks of this size in
// its arenas for good, one per thread that ever hashed.
//
// The threads start as jobs need them, through util::ThreadStarter: a job
// goes to the thread that went idle last, or to a thread started for it
// while below the limit, or waits in the queue for a busy one; each is told
// which (util::JobTurn). The system may refuse a thread (out of threads or
// memory): the job then waits for a busy thread, or, when the hasher has
// none, is refused (logged), and a hash or check asked for then fails.
//
// Once a burst is over (jobs had to wait for a thread, and now every
// thread is idle and the queue empty) the hasher says so through
// on_burst_drained: the requests that waited, and what the jobs allocated,
// have been freed by then, and their memory can be given back.
//
// Locking: mutex_ is held for the queue work of one call only, never while
// a job runs, nor while on_burst_drained runs, nor while anything is
// logged.
class PasswordHasher {
public:
    using Job = util::Job;
    // Starts a thread running the body; throws std::system_error when the
    // system refuses, as std::thread does (tests make it refuse).
    using ThreadStart = util::ThreadStarter::Start;

    // One computation per hardware thread, at least two.
    static std::size_t default_limit();

    // An empty `start` is std::thread's own.
    explicit PasswordHasher(std::size_t limit = default_limit(), ThreadStart start = {});
    // Runs the jobs still queued, then ends the threads.
    ~PasswordHasher();
    PasswordHasher(const PasswordHasher&) = delete;
    PasswordHasher& operator=(const PasswordHasher&) = delete;

    std::size_t limit() const { return limit_; }

    // Runs `hook` on the hashing thread that finds a burst drained: at
    // least limit() jobs were waiting at once, and now none is left and no
    // thread is busy. Set before the first job is posted.
    void on_burst_drained(std::function<void()> hook) EXCLUDES(mutex_);

    // Hands a job to a hashing thread and returns at once; a refused job
    // has run (on the caller's thread) by then. At most limit() jobs run at
    // a time, and those that wait start in the order they were posted; the
    // password functions called inside one compute on its thread directly.
    void post(Job job) EXCLUDES(mutex_);

    // The Argon2id hash of the password (used exactly as given, never
    // trimmed) with a fresh 16-byte salt; Internal with the hasher's text on
    // failure, or when no hashing thread could be started. The caller waits
    // while a hashing thread computes it.
    [[nodiscard]] std::expected<std::string, AuthError> hash_password(std::string_view password);

    // True when the password matches the stored string. A blank stored
    // string is an account without a password (false). A string that is not
    // a PHC string at all is an Internal error; a well-formed string with an
    // unsupported algorithm, version or parameter, or a missing salt or
    // hash, is simply no match. The caller waits as for hash_password, and
    // it fails as that does when no hashing thread could be started.
    [[nodiscard]] std::expected<bool, AuthError> verify_password(std::string_view password, std::string_view stored);

private:
    struct Worker {
        util::CondVar wake;
        Job handed; // given to it by post() while idle; none: stopping
        std::thread thread;
    };

    template <class T, class F> T on_hashing_thread(F fn);
    // `job`: the first job of a thread started for it.
    void run(Worker& self, Job job) EXCLUDES(mutex_);
    // The job that has waited longest, for a thread done with its own; none
    // when none waits.
    Job next_waiting() REQUIRES(mutex_);

    const std::size_t limit_;
    util::Mutex mutex_;
    util::ThreadStarter starter_ GUARDED_BY(mutex_);
    std::list<Worker> workers_ GUARDED_BY(mutex_); // stable addresses
    std::vector<Worker*> idle_ GUARDED_BY(mutex_); // the last to go idle at the back
    std::deque<Job> queue_ GUARDED_BY(mutex_);     // jobs no thread was free for
    bool stopping_ GUARDED_BY(mutex_) = false;
    // The most jobs waiting at once since the queue was last drained.
    std::size_t waiting_peak_ GUARDED_BY(mutex_) = 0;
    std::function<void()> drained_hook_ GUARDED_BY(mutex_);
};

// The fields of a PHC string, as far as its syntax goes.
struct PhcString {
    std::string algorithm;
    std::optional<std::uint32_t> version;
    std::vector<std::pair<std::string, std::string>> params; // in written order
    std::optional<std::string> salt;                         // still Base64
    std::optional<std::string> hash;                         // decoded bytes
};

// Parses the PHC syntax; the error text says what is malformed.
[[nodiscard]] std::expected<PhcString, std::string> parse_phc(std::string_view s);

} // namespace velmora::auth
