/*
 * Builds, replaces and stops the provider that advice requests share, together with the settings
 * it was made from. A change builds the new provider first and installs it through replace only
 * when that worked, so a failure leaves the running pair in place. save_ai_settings also writes
 * the settings to the database between these two steps. An end time set by stop_calls is
 * remembered, and replace passes it on to providers installed later.
 */
#include "ai/state.hpp"

#include "domain/stored_text.hpp"

#include "util/time.hpp"

namespace velmora::ai {

std::expected<std::shared_ptr<SharedAiState>, std::string> new_ai_state(records::AiSettings settings,
                                                                        const std::optional<std::string>& server_secret,
                                                                        util::ThreadStarter::Start start_thread) {
    auto provider = build_ai_provider(settings, start_thread);
    if (!provider) return std::unexpected(std::move(provider.error()));
    return std::make_shared<SharedAiState>(AiState{std::move(settings), std::move(*provider)}, server_secret,
                                           std::move(start_thread));
}

// The swap puts the old state into the parameter, which is destroyed after the lock is released.
// If that drops the last reference to the old provider, its client is torn down without holding up
// readers.
void SharedAiState::replace(AiState next) {
    const std::shared_ptr<const AiProvider> installed = next.provider;
    std::optional<std::chrono::steady_clock::time_point> end;
    {
        util::WriteLock lock(mutex_);
        std::swap(state_, next);
        // The list holds weak pointers, so it does not keep replaced providers alive, yet
        // stop_calls still reaches those with calls under way. Removing expired entries here stops
        // it from growing with each change.
        std::erase_if(providers_, [](const std::weak_ptr<const AiProvider>& p) { return p.expired(); });
        providers_.push_back(installed);
        // Read under the same lock that adds the provider to the list. Whichever of replace and
        // stop_calls comes second sees the other's change, so no provider misses the end time.
        end = calls_end_;
    }
    if (end && installed) installed->end_calls_at(*end);
}

void SharedAiState::stop_calls(std::chrono::milliseconds budget) {
    std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + budget;
    std::vector<std::shared_ptr<const AiProvider>> live;
    {
        util::WriteLock lock(mutex_);
        // The earlier end wins: after an end 5 seconds away, a call one second later with a budget
        // of 10 seconds changes nothing.
        if (calls_end_ && *calls_end_ < end) end = *calls_end_;
        calls_end_ = end;
        // Strong references keep the providers alive while they are called below, outside the
        // lock.
        for (const auto& weak : providers_)
            if (auto p = weak.lock()) live.push_back(std::move(p));
    }
    for (const auto& p : live) p->end_calls_at(end);
}

bool ai_available(const SharedAiState& ai) { return ai.available(); }

std::expected<void, std::string> apply_ai_settings(SharedAiState& ai, records::AiSettings settings) {
    auto provider = build_ai_provider(settings, ai.thread_start());
    if (!provider) return std::unexpected(std::move(provider.error()));
    ai.replace(AiState{std::move(settings), std::move(*provider)});
    return {};
}

std::expected<records::AiSettings, domain::ai_settings::AiSettingsError> save_ai_settings(
    const db::Db& db, SharedAiState& ai, const domain::ai_advice::UpdateAiSettingsBody& body) {
    using namespace domain::ai_settings;
    if (auto refusal = domain::nul_refusal_in(body))
        return std::unexpected(AiSettingsError::bad_request(std::move(*refusal)));
    auto id = update_provider_id(body.provider);
    if (!id) return std::unexpected(std::move(id.error()));
    // Held until the return, so reading, merging, writing and installing form one step. Otherwise
    // two saves could merge into the same base and one would lose its fields.
    util::MutexLock serialised(ai.updates());
    auto base = current_ai_settings(db, ai);
    if (!base) return std::unexpected(AiSettingsError::db(std::move(base.error())));
    records::AiSettings merged = merge_ai_settings(*base, body, std::move(*id));
    // Built before the write, so a refused provider leaves both the stored and the running
    // settings as they were.
    auto provider = build_ai_provider(merged, ai.thread_start());
    if (!provider) return std::unexpected(AiSettingsError::unavailable(std::move(provider.error())));
    if (auto w = upsert_ai_settings(db, merged, ai.vault(), util::now_rfc3339()); !w)
        return std::unexpected(AiSettingsError::db(std::move(w.error())));
    ai.replace(AiState{merged, std::move(*provider)});
    return merged;
}

std::expected<records::AiSettings, db::DbError> current_ai_settings(const db::Db& db, const SharedAiState& ai) {
    return domain::ai_settings::current_ai_settings(db, ai.vault(), ai.environment_settings());
}

// A failed read is reported as a database error and a provider that cannot be built as
// unavailable; either way the state in place stays.
std::expected<void, domain::ai_settings::AiSettingsError> load_ai_state(const db::Db& db, SharedAiState& ai) {
    using domain::ai_settings::AiSettingsError;
    auto settings = current_ai_settings(db, ai);
    if (!settings) return std::unexpected(AiSettingsError::db(std::move(settings.error())));
    if (auto applied = apply_ai_settings(ai, std::move(*settings)); !applied)
        return std::unexpected(AiSettingsError::unavailable(std::move(applied.error())));
    return {};
}

} // namespace velmora::ai
