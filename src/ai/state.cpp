#include "ai/state.hpp"

#include "domain/stored_text.hpp"

#include "util/time.hpp"

namespace velmora::ai {

std::shared_ptr<SharedAiState> new_ai_state(records::AiSettings settings,
                                            const std::optional<std::string>& server_secret) {
    auto provider = build_ai_provider(settings);
    return std::make_shared<SharedAiState>(AiState{std::move(settings), std::move(provider)}, server_secret);
}

void SharedAiState::replace(AiState next) {
    const std::shared_ptr<const AiProvider> installed = next.provider;
    std::optional<std::chrono::steady_clock::time_point> end;
    {
        util::WriteLock lock(mutex_);
        std::swap(state_, next);
        std::erase_if(providers_, [](const std::weak_ptr<const AiProvider>& p) { return p.expired(); });
        providers_.push_back(installed);
        end = calls_end_;
    }
    if (end && installed) installed->end_calls_at(*end);
}

void SharedAiState::stop_calls(std::chrono::milliseconds budget) {
    std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + budget;
    std::vector<std::shared_ptr<const AiProvider>> live;
    {
        util::WriteLock lock(mutex_);
        if (calls_end_ && *calls_end_ < end) end = *calls_end_;
        calls_end_ = end;
        for (const auto& weak : providers_)
            if (auto p = weak.lock()) live.push_back(std::move(p));
    }
    for (const auto& p : live) p->end_calls_at(end);
}

bool ai_available(const SharedAiState& ai) { return ai.available(); }

void apply_ai_settings(SharedAiState& ai, records::AiSettings settings) {
    auto provider = build_ai_provider(settings);
    ai.replace(AiState{std::move(settings), std::move(provider)});
}

std::expected<records::AiSettings, domain::ai_settings::AiSettingsError> save_ai_settings(
    const db::Db& db, SharedAiState& ai, const domain::ai_advice::UpdateAiSettingsBody& body) {
    using namespace domain::ai_settings;
    if (auto refusal = domain::nul_refusal_in(body))
        return std::unexpected(AiSettingsError::bad_request(std::move(*refusal)));
    auto id = update_provider_id(body.provider);
    if (!id) return std::unexpected(std::move(id.error()));
    util::MutexLock serialised(ai.updates());
    auto base = current_ai_settings(db, ai);
    if (!base) return std::unexpected(AiSettingsError::db(std::move(base.error())));
    records::AiSettings merged = merge_ai_settings(*base, body, std::move(*id));
    if (auto w = upsert_ai_settings(db, merged, ai.vault(), util::now_rfc3339()); !w)
        return std::unexpected(AiSettingsError::db(std::move(w.error())));
    apply_ai_settings(ai, merged);
    return merged;
}

std::expected<records::AiSettings, db::DbError> current_ai_settings(const db::Db& db, const SharedAiState& ai) {
    return domain::ai_settings::current_ai_settings(db, ai.vault(), ai.environment_settings());
}

std::expected<void, db::DbError> load_ai_state(const db::Db& db, SharedAiState& ai) {
    auto settings = current_ai_settings(db, ai);
    if (!settings) return std::unexpected(std::move(settings.error()));
    apply_ai_settings(ai, std::move(*settings));
    return {};
}

} // namespace velmora::ai
