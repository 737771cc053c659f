#include "ai/state.hpp"

namespace velmora::ai {

std::shared_ptr<AiStateLock> new_ai_state(domain::ai_settings::AiSettings settings) {
    auto provider = build_ai_provider(settings);
    return std::make_shared<AiStateLock>(AiState{std::move(settings), std::move(provider)});
}

void apply_ai_settings(AiStateLock& lock, domain::ai_settings::AiSettings settings) {
    auto provider = build_ai_provider(settings);
    lock.replace(AiState{std::move(settings), std::move(provider)});
}

} // namespace velmora::ai
