#pragma once
// Serialises, within this process, everything that reads an invite code and
// then acts on the session it names: a redemption (read the code, end the
// seat's previous session, start the new one, bind it) and a revocation
// (read the code, mark it revoked, end its session). Without it a redemption
// running between a revocation's read and its update would leave a live
// pupil session on a revoked seat, and two redemptions of one seat at once
// would both keep their sessions.
//
// The mutexes are stripes: a code maps to one of a fixed number of them by a
// keyed hash of its normalised text, so unrelated codes rarely wait for each
// other and memory stays fixed however many codes exist.
//
// Lock order: a stripe is taken before any session-store lock and before any
// database statement of the step it guards; nobody holds two stripes at
// once. A stripe is held across the step's database statements (on the
// request's blocking thread), never across an asynchronous suspension; no
// holder of a database connection ever waits for a stripe, so the pool and
// the stripes cannot wait for each other.
//
// To the thread-safety analysis all stripes are one lock, the CodeLocks
// object: holding two at once is then a compile error, as it should be.

#include <array>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "util/keyed_hash.hpp"
#include "util/thread_safety.hpp"

namespace velmora::auth {

class CAPABILITY("invite code stripe") CodeLocks {
public:
    static constexpr std::size_t stripe_count = 64;

    CodeLocks() = default;
    CodeLocks(const CodeLocks&) = delete;
    CodeLocks& operator=(const CodeLocks&) = delete;

    // Holds the stripe of the code (already normalised by the caller) while
    // it lives.
    class SCOPED_CAPABILITY Held {
    public:
        Held(CodeLocks& locks, std::string_view normalized_code) ACQUIRE(locks)
            : lock_(locks.stripes_[locks.hash_(normalized_code) % stripe_count]) {}
        ~Held() RELEASE() {}
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

    private:
        std::lock_guard<std::mutex> lock_;
    };

private:
    util::KeyedHash hash_;
    std::array<std::mutex, stripe_count> stripes_;
};

} // namespace velmora::auth
