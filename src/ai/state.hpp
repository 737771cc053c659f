#pragma once
// The AI settings in force together with the provider built from them. Both
// are replaced together under the write lock, never one without the other.

#include "ai/provider.hpp"
#include "domain/ai_settings.hpp"

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace velmora::ai {

struct AiState {
    domain::ai_settings::AiSettings settings;
    std::shared_ptr<const AiProvider> provider;
};

// The shared read-write lock over the AI state; the handle lives for the whole
// process and only its contents are replaced.
class AiStateLock {
public:
    explicit AiStateLock(AiState state) : state_(std::move(state)) {}

    AiState read() const {
        std::shared_lock lock(mutex_);
        return state_;
    }
    void replace(AiState next) {
        {
            std::unique_lock lock(mutex_);
            std::swap(state_, next);
        }
        // The previous provider is released outside the lock.
    }

private:
    mutable std::shared_mutex mutex_;
    AiState state_;
};

// A new AI state holding these settings and the provider built from them.
std::shared_ptr<AiStateLock> new_ai_state(domain::ai_settings::AiSettings settings);

// Builds the provider for the settings and installs both.
void apply_ai_settings(AiStateLock& lock, domain::ai_settings::AiSettings settings);

} // namespace velmora::ai
