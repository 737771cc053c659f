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
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "auth/error.hpp"
#include "util/job.hpp"
#include "util/thread_safety.hpp"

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
// Once a burst is over (jobs had to wait for a thread, and now every
// thread is idle and the queue empty) the hasher says so through
// on_burst_drained: the requests that waited, and what the jobs allocated,
// have been freed by then, and their memory can be given back.
//
// Locking: mutex_ is held for the queue work of one call only, never while
// a job runs, nor while on_burst_drained runs.
class PasswordHasher {
public:
    using Job = util::Job;

    // One computation per hardware thread, at least two.
    static std::size_t default_limit();

    explicit PasswordHasher(std::size_t limit = default_limit());
    // Runs the jobs still queued, then ends the threads.
    ~PasswordHasher();
    PasswordHasher(const PasswordHasher&) = delete;
    PasswordHasher& operator=(const PasswordHasher&) = delete;

    std::size_t limit() const { return limit_; }

    // Runs `hook` on the hashing thread that finds a burst drained: at
    // least limit() jobs were waiting at once, and now none is left and no
    // thread is busy. Set before the first job is posted.
    void on_burst_drained(std::function<void()> hook) EXCLUDES(mutex_);

    // Queues a job for a hashing thread and returns at once. Jobs start in
    // the order they were queued, at most limit() at a time; the password
    // functions called inside one compute on its thread directly. The
    // threads are started as the queue first needs them.
    void post(Job job);

    // The Argon2id hash of the password (used exactly as given, never
    // trimmed) with a fresh 16-byte salt; Internal with the hasher's text on
    // failure. The caller waits while a hashing thread computes it.
    [[nodiscard]] std::expected<std::string, AuthError> hash_password(std::string_view password);

    // True when the password matches the stored string. A blank stored
    // string is an account without a password (false). A string that is not
    // a PHC string at all is an Internal error; a well-formed string with an
    // unsupported algorithm, version or parameter, or a missing salt or
    // hash, is simply no match. The caller waits as for hash_password.
    [[nodiscard]] std::expected<bool, AuthError> verify_password(std::string_view password, std::string_view stored);

private:
    template <class T, class F> T on_hashing_thread(F fn);
    void work();

    // A job and whether it had to wait: no thread was idle and none could
    // start when it came (its turn, for the job to hear).
    struct Queued {
        Job job;
        bool waited;
    };

    const std::size_t limit_;
    util::Mutex mutex_;
    util::CondVar wake_;
    std::deque<Queued> queue_ GUARDED_BY(mutex_);
    std::vector<std::thread> threads_ GUARDED_BY(mutex_);
    std::size_t idle_ GUARDED_BY(mutex_) = 0;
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
