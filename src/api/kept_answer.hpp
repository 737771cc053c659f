#pragma once
// The last answer of a list, kept with the data version it was made from
// (the database's data_version), so that the next read of data nobody has changed
// since answers with the same bytes instead of decoding every row and
// writing every record again. The version is asked for before the data is
// read, and a kept answer is used only while the version is still the same:
// a write, of this process or of another, changes it before anyone can read
// what it wrote, so a kept answer never stands in for data a write has
// replaced.
//
// An answer may tell of more than the database (the profession list tells
// which booths have their file): what it told of that is kept beside it as
// its `Facts`, and looked at again on every use.
//
// Only for answers that are the same for every caller: one answer is kept
// per route, and whoever asks next gets its bytes. An answer that depends on
// the caller's session, role, query or headers must never be kept here.
//
// Thread-safe: one answer, replaced whole; readers share it.

#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "app_state/app_state.hpp"
#include "http/response.hpp"
#include "util/thread_safety.hpp"

namespace velmora::api {

struct NoFacts {};

template <class Facts = NoFacts> class AnswerKeeper {
public:
    // An answer as made from the data: its JSON body and what it told beyond
    // the database.
    struct Made {
        std::string body;
        Facts facts{};
    };

    // The answer of the route: the kept one while the data version is the
    // one it was made from and `still_true(facts)` holds; else `make()`
    // (std::expected<Made, http::Response>, the error being the refusal to
    // send) reads the data anew, and what it made is kept for the next call.
    // When the version cannot be read, the answer is made and not kept.
    template <class StillTrue, class Make>
        requires std::predicate<StillTrue&, const Facts&> &&
                 std::same_as<std::invoke_result_t<Make&>, std::expected<Made, http::Response>>
    http::Response answer(const AppState& state, StillTrue still_true, Make make) {
        // Asked before the rows are read: rows read after it may be newer
        // than it says, never older.
        auto version = state.db->data_version();
        if (version)
            if (auto kept = kept_for(*version); kept && still_true(kept->made.facts))
                return http::Response::json(200, kept->made.body);
        auto made = make();
        if (!made) return std::move(made.error());
        http::Response answer = http::Response::json(200, made->body);
        if (version) keep(std::make_shared<const Kept>(Kept{std::move(*version), std::move(*made)}));
        return answer;
    }

private:
    struct Kept {
        std::string version; // the data version it was made from
        Made made;
    };

    std::shared_ptr<const Kept> kept_for(const std::string& version) const EXCLUDES(mutex_) {
        util::MutexLock lock(mutex_);
        if (kept_ && kept_->version == version) return kept_;
        return nullptr;
    }
    void keep(std::shared_ptr<const Kept> kept) EXCLUDES(mutex_) {
        util::MutexLock lock(mutex_);
        kept_ = std::move(kept);
    }

    mutable util::Mutex mutex_;
    std::shared_ptr<const Kept> kept_ GUARDED_BY(mutex_);
};

} // namespace velmora::api
