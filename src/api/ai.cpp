/*
 * Serves the AI routes: the status, the admin's settings and the advice itself. The handlers work
 * inside respond, which turns a returned ApiError into the answer, and they leave at the first
 * step that fails. Settings are read and saved through velmora::ai, which works with the database
 * and the shared state in state.ai. Advice combines the professions, the caller's question and, if
 * shared, the profile into a system prompt, then makes one provider call under the cap on
 * concurrent calls.
 */
#include "api/ai.hpp"

#include "ai/advice.hpp"
#include "ai/state.hpp"
#include "api/admin_auth.hpp"
#include "api/catalogue_errors.hpp"
#include "api/record_body.hpp"
#include "domain/ai_advice.hpp"
#include "domain/professions.hpp"

namespace velmora::api::ai {

namespace {
using velmora::ai::AiError;
using Result = std::expected<http::Response, ApiError>;

constexpr std::string_view kNotConfigured = "KI-Beratung ist nicht konfiguriert (AI_PROVIDER/AI_API_KEY)";
constexpr std::string_view kTooManyQuestions = "Zu viele Fragen an ALVO. Bitte in ein paar Minuten erneut versuchen.";
} // namespace

ApiError ai_error_response(const AiError& error) {
    switch (error.kind) {
    case AiError::Kind::NotConfigured: return ApiError::bad_request(kNotConfigured);
    case AiError::Kind::BadRequest: return ApiError::bad_request(error.message);
    case AiError::Kind::Upstream: break;
    }
    return ApiError::internal(error.message);
}

// An error of kind Db must carry its database error, as the pointer is dereferenced here. The
// return after the switch answers a kind that no case names.
ApiError ai_settings_error_response(const domain::ai_settings::AiSettingsError& error) {
    using Kind = domain::ai_settings::AiSettingsError::Kind;
    switch (error.kind()) {
    case Kind::BadRequest: return ApiError::bad_request(error.text());
    case Kind::Db: return db_error_response(*error.db_error());
    case Kind::Unavailable: return ApiError::unavailable(error.text());
    }
    return ApiError::internal(error.message());
}

http::Response ai_status(const AppState& state, http::Request& req) {
    return respond([&]() -> Result {
        if (auto session = admin_auth::require_session(state, req); !session) return std::unexpected(session.error());
        return record_response(domain::ai_advice::AiStatus{velmora::ai::ai_available(*state.ai)});
    });
}

http::Response get_ai_settings(const AppState& state, http::Request& req) {
    return respond([&]() -> Result {
        if (auto guard = admin_auth::require_admin(state, req); !guard) return std::unexpected(guard.error());
        auto settings = velmora::ai::current_ai_settings(*state.db, *state.ai);
        if (!settings) return std::unexpected(db_error_response(settings.error()));
        return record_response(domain::ai_settings::ai_settings_view(*settings));
    });
}

// The body is parsed before the guard runs, so a malformed body gets its own refusal even when the
// caller is no admin. Nothing is saved until the guard has passed.
http::Response update_ai_settings(const AppState& state, http::Request& req) {
    auto body = read_record_body<domain::ai_advice::UpdateAiSettingsBody>(req);
    if (!body) return std::move(body.error());
    return respond([&]() -> Result {
        if (auto guard = admin_auth::require_admin(state, req); !guard) return std::unexpected(guard.error());
        auto stored = velmora::ai::save_ai_settings(*state.db, *state.ai, *body);
        if (!stored) return std::unexpected(ai_settings_error_response(stored.error()));
        return record_response(domain::ai_settings::ai_settings_view(*stored));
    });
}

// Messages are validated before the limiter is asked, so an invalid conversation uses up none of
// the session's allowance.
http::Response advise(const AppState& state, http::Request& req) {
    namespace advice = velmora::ai;
    auto body = read_record_body<domain::ai_advice::AdviseRequest>(req);
    if (!body) return std::move(body.error());
    return respond([&]() -> Result {
        auto session = admin_auth::require_session(state, req);
        if (!session) return std::unexpected(session.error());
        if (auto valid = advice::validate_messages(body->messages); !valid)
            return std::unexpected(ai_error_response(valid.error()));
        // From here on every request counts, also one that fails later.
        if (!state.auth->limiter.check_advise(session->first))
            return std::unexpected(ApiError::too_many_requests(kTooManyQuestions));
        if (!advice::ai_available(*state.ai)) return std::unexpected(ai_error_response(AiError::not_configured()));

        auto professions = domain::professions::list_professions(*state.db);
        if (!professions) return std::unexpected(profession_error_response(professions.error()));
        // Taken now because the messages are moved into the chat request further down and cannot
        // be relied on after that.
        const std::string question = advice::advice_question(body->messages);
        // Stays without a value when the profile is not shared, which is distinct from an empty
        // list of recommendations. The profile then reaches neither the context nor the prompt.
        std::optional<std::vector<std::string>> recommended;
        if (body->share_profile) recommended = advice::recommend_for_advice(body->profile, *professions);
        const std::string context =
            advice::build_context(*professions, question, recommended, advice::advice_detail_limit);
        std::optional<std::string> profile_block;
        if (body->share_profile) profile_block = advice::advice_profile_block(body->profile, recommended);

        const auto settings = state.ai->settings();
        advice::ChatRequest request{
            std::move(body->messages),
            advice::build_system_prompt(settings.system_prompt, profile_block, body->booth_slug, context)};
        // The shared pointer keeps this provider alive until the reply is back, even if a settings
        // save installs another one meanwhile.
        const auto provider = state.ai->provider();
        // Nobody waits for a free slot: with the cap at 32, a request that finds 31 calls running
        // takes the last slot, and one that finds 32 gets an internal error at once. The slot
        // lives to the end of this lambda, so it is given back after a failed call too.
        auto slot = state.ai->try_begin_call();
        if (!slot) return std::unexpected(ai_error_response(AiError::upstream("too many provider calls in flight")));
        auto reply = provider->complete(std::move(request));
        if (!reply) return std::unexpected(ai_error_response(reply.error()));
        return record_response(domain::ai_advice::AdviseReply{std::move(reply->content)});
    });
}

// Each route captures its own copy of the state, so the handlers do not depend on the reference
// passed in here.
http::Router ai_routes(const AppState& state) {
    http::Router r;
    r.get("/api/ai/status", [state](http::Request& req) { return ai_status(state, req); });
    r.post("/api/ai/advise", [state](http::Request& req) { return advise(state, req); });
    r.get("/api/admin/ai/settings", [state](http::Request& req) { return get_ai_settings(state, req); });
    r.put("/api/admin/ai/settings", [state](http::Request& req) { return update_ai_settings(state, req); });
    return r;
}

} // namespace velmora::api::ai
