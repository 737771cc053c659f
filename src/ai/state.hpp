#pragma once
// The AI settings in force together with the provider built from them, as
// every request sees them through AppState.ai. Settings and provider are
// replaced together under the write lock, never one without the other.
//
// Locks, in the order they are taken:
//   1. the update mutex: held by a settings save from reading the current
//      settings to applying the new ones, so that two saves cannot leave the
//      row and the running state disagreeing;
//   2. the state lock (read-write): held only to copy or swap the settings
//      and the provider handle, and for the list of providers a stop
//      reaches, never across a database query or a provider call.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/provider.hpp"
#include "db/db.hpp"
#include "db/error.hpp"
#include "domain/ai_settings.hpp"
#include "domain/ai_settings_store.hpp"
#include "util/thread_safety.hpp"
#include "util/thread_starter.hpp"

namespace velmora::ai {

struct AiState {
    records::AiSettings settings;
    std::shared_ptr<const AiProvider> provider;
};

// Provider calls allowed at once. A stalled service holds a request thread
// per call for up to the provider's deadline; the cap keeps enough threads
// for everything else.
inline constexpr std::size_t max_provider_calls = 32;

// The shared AI state: lives for the whole process; only its contents are
// ever replaced.
class SharedAiState {
public:
    // `state` holds the settings of the AI variables; they stay the fallback
    // whenever the stored row is missing. The providers built later start
    // their threads through `start_thread` (empty: std::thread's own).
    SharedAiState(AiState state, const std::optional<std::string>& server_secret,
                  util::ThreadStarter::Start start_thread = {})
        : state_(std::move(state)), environment_(state_.settings), vault_(server_secret),
          start_thread_(std::move(start_thread)) {
        providers_.push_back(state_.provider);
    }
    SharedAiState(const SharedAiState&) = delete;
    SharedAiState& operator=(const SharedAiState&) = delete;

    // Short copies under the read lock.
    records::AiSettings settings() const EXCLUDES(mutex_) {
        util::ReadLock lock(mutex_);
        return state_.settings;
    }
    std::shared_ptr<const AiProvider> provider() const EXCLUDES(mutex_) {
        util::ReadLock lock(mutex_);
        return state_.provider;
    }
    // Advice is on and the provider is not the no-op one (the provider's
    // name is asked only when advice is on).
    bool available() const EXCLUDES(mutex_) {
        util::ReadLock lock(mutex_);
        return state_.settings.enabled && state_.provider->name() != "noop";
    }
    // Swaps in the new pair; the old provider is let go outside the lock.
    // During a stop, the new provider's calls end with the others'.
    void replace(AiState next) EXCLUDES(mutex_);

    // The process is stopping: the provider calls still under way `budget`
    // from now are broken off then, and those begun later fail at once
    // (AiProvider::end_calls_at), as when the service fails. This holds for
    // every provider with calls: the one in force, one that a settings save
    // replaced while a call on it was under way, and one that a save during
    // the stop installs. Returns at once; a later call may only bring the
    // end forward.
    void stop_calls(std::chrono::milliseconds budget) EXCLUDES(mutex_);

    const domain::ai_settings::ApiKeyVault& vault() const noexcept { return vault_; }
    // The settings of the AI variables, as read at start.
    const records::AiSettings& environment_settings() const noexcept { return environment_; }
    // What the providers' clients start their threads with.
    const util::ThreadStarter::Start& thread_start() const noexcept { return start_thread_; }

    // Held by a settings save from reading the base settings to applying.
    util::Mutex& updates() RETURN_CAPABILITY(update_mutex_) { return update_mutex_; }

    // One of the max_provider_calls slots, given back when it goes.
    class CallSlot {
    public:
        explicit CallSlot(std::atomic<std::size_t>& count) : count_(&count) {}
        CallSlot(CallSlot&& o) noexcept : count_(std::exchange(o.count_, nullptr)) {}
        CallSlot& operator=(CallSlot&&) = delete;
        ~CallSlot() {
            if (count_) count_->fetch_sub(1);
        }

    private:
        std::atomic<std::size_t>* count_;
    };
    // A slot, or nothing when max_provider_calls calls are already running.
    std::optional<CallSlot> try_begin_call() {
        std::size_t n = calls_.load();
        while (n < max_provider_calls)
            if (calls_.compare_exchange_weak(n, n + 1)) return CallSlot(calls_);
        return std::nullopt;
    }

private:
    util::Mutex update_mutex_ ACQUIRED_BEFORE(mutex_);
    mutable util::SharedMutex mutex_;
    AiState state_ GUARDED_BY(mutex_);
    // Every provider installed that may still be in use (a request holds
    // the provider it calls), for a stop to reach; and the end of the calls
    // that a stop set.
    std::vector<std::weak_ptr<const AiProvider>> providers_ GUARDED_BY(mutex_);
    std::optional<std::chrono::steady_clock::time_point> calls_end_ GUARDED_BY(mutex_);
    const records::AiSettings environment_;
    std::atomic<std::size_t> calls_{0};
    domain::ai_settings::ApiKeyVault vault_;
    const util::ThreadStarter::Start start_thread_;
};

// A new AI state holding the settings of the AI variables and the provider
// built from them, its threads and those of every later provider started
// through `start_thread`. The server secret, when set, seals the provider
// key in the stored row. Fails when the system refuses the provider's
// threads, with the reason.
[[nodiscard]] std::expected<std::shared_ptr<SharedAiState>, std::string> new_ai_state(
    records::AiSettings settings, const std::optional<std::string>& server_secret,
    util::ThreadStarter::Start start_thread = {});

// Advice is on and the provider in force is not the no-op one.
bool ai_available(const SharedAiState& ai);

// Builds the provider for the settings (outside the lock) and installs both;
// when the provider cannot be built (its threads are refused), the reason,
// and the state in force stays.
[[nodiscard]] std::expected<void, std::string> apply_ai_settings(SharedAiState& ai, records::AiSettings settings);

// An admin's settings update: the provider id first (nothing is read
// before it is known to be there), then, serialised against every other
// save, the settings in force, the merge, the provider for them, the row
// and only after the row was written the running state. A provider that
// cannot be built (the system refuses its threads) fails the save as
// Unavailable before the row is written: a save is made whole or not at
// all. Gives the settings now stored.
[[nodiscard]] std::expected<records::AiSettings, domain::ai_settings::AiSettingsError> save_ai_settings(
    const db::Db& db, SharedAiState& ai, const domain::ai_advice::UpdateAiSettingsBody& body);

// The settings in force: the stored row, else those of the AI variables.
[[nodiscard]] std::expected<records::AiSettings, db::DbError> current_ai_settings(const db::Db& db,
                                                                                  const SharedAiState& ai);

// Start-up: the settings in force (the row, else the environment) into the
// running state; Unavailable when their provider cannot be built.
[[nodiscard]] std::expected<void, domain::ai_settings::AiSettingsError> load_ai_state(const db::Db& db,
                                                                                      SharedAiState& ai);

} // namespace velmora::ai
