/*
 * Plain structs hold the bodies that come in and go out, and a json::Record specialisation for
 * each of them ties JSON field names to members. Fields of incoming bodies are marked
 * never_written and state whether they are required or what stands in for them; outgoing ones give
 * name and member alone. The structs know nothing of JSON, so a member added to one does not
 * travel until its Record lists it too.
 */
#pragma once
// The AI advice conversation and the AI settings administration as they
// travel over the API. The settings view never carries the provider key:
// `api_key_set` is its only trace.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "domain/matching.hpp"
#include "json/record.hpp"
#include "util/unicode.hpp"

namespace velmora::domain::ai_advice {

struct ChatMessage {
    std::string role;    // which roles are accepted is the advice route's rule
    std::string content;
};

struct AdviseRequest {
    std::vector<ChatMessage> messages;
    std::optional<matching::MatchProfile> profile;
    std::optional<std::string> booth_slug;
    // The Record below repeats this default with default_to(false); keep the two the same, so that
    // a body built in code and one read without the field agree.
    bool share_profile = false;
};

struct AdviseReply {
    std::string content;
};

struct AiStatus {
    bool enabled = false;
};

struct UpdateAiSettingsBody {
    // The field is required in JSON, so this initialiser matters only for a body built in code.
    bool enabled = false;
    std::string provider;
    std::string base_url;
    std::string model;
    std::string system_prompt;
    std::optional<std::string> api_key; // nothing or blank: keep the stored key
    // Wins over api_key: merge_ai_settings tests it first, so a body with both this flag and a new
    // key ends with no key.
    bool clear_api_key = false;
};

// ai_settings_view fills this by position. Four neighbouring members are strings, so reordering
// them here without changing that function would still compile and show values under the wrong
// names.
struct AiSettingsView {
    bool enabled = false;
    std::string provider;
    std::string base_url;
    std::string model;
    std::string system_prompt;
    bool api_key_set = false;
};

// True when the key, with white space removed at both ends, is not empty.
inline bool api_key_is_set(std::string_view key) { return !util::unicode::trim(key).empty(); }

} // namespace velmora::domain::ai_advice

namespace velmora::json {

template <> struct Record<domain::ai_advice::ChatMessage> {
    using R = domain::ai_advice::ChatMessage;
    static constexpr std::string_view name = "ChatMessage";
    static constexpr auto fields = std::make_tuple(field("role", &R::role, required, never_written),
                                                   field("content", &R::content, required, never_written));
};
template <> struct Record<domain::ai_advice::AdviseRequest> {
    using R = domain::ai_advice::AdviseRequest;
    static constexpr std::string_view name = "AdviseRequest";
    static constexpr auto fields =
        std::make_tuple(field("messages", &R::messages, required, never_written),
                        field("profile", &R::profile, default_nothing, never_written),
                        field("booth_slug", &R::booth_slug, default_nothing, never_written),
                        field("share_profile", &R::share_profile, default_to(false), never_written));
};
template <> struct Record<domain::ai_advice::AdviseReply> {
    using R = domain::ai_advice::AdviseReply;
    static constexpr std::string_view name = "AdviseReply";
    static constexpr auto fields = std::make_tuple(field("content", &R::content));
};
template <> struct Record<domain::ai_advice::AiStatus> {
    using R = domain::ai_advice::AiStatus;
    static constexpr std::string_view name = "AiStatus";
    static constexpr auto fields = std::make_tuple(field("enabled", &R::enabled));
};
// The prompt may be left out but is not kept then: it becomes empty, and merge_ai_settings copies
// it over the old one. Only api_key has a "keep" meaning, which is why it is optional and defaults
// to nothing.
template <> struct Record<domain::ai_advice::UpdateAiSettingsBody> {
    using R = domain::ai_advice::UpdateAiSettingsBody;
    static constexpr std::string_view name = "UpdateAiSettingsBody";
    static constexpr auto fields = std::make_tuple(
        field("enabled", &R::enabled, required, never_written),
        field("provider", &R::provider, required, never_written),
        field("base_url", &R::base_url, required, never_written), field("model", &R::model, required, never_written),
        field("system_prompt", &R::system_prompt, default_empty, never_written),
        field("api_key", &R::api_key, default_nothing, never_written),
        field("clear_api_key", &R::clear_api_key, default_to(false), never_written));
};
// No entry is marked never_written here, so anything added to this list is shown to the admin.
template <> struct Record<domain::ai_advice::AiSettingsView> {
    using R = domain::ai_advice::AiSettingsView;
    static constexpr std::string_view name = "AiSettingsView";
    static constexpr auto fields = std::make_tuple(
        field("enabled", &R::enabled), field("provider", &R::provider), field("base_url", &R::base_url),
        field("model", &R::model), field("system_prompt", &R::system_prompt), field("api_key_set", &R::api_key_set));
};

} // namespace velmora::json
