#pragma once
// The AI-advice configuration and its derivation from the AI variables of
// the process configuration.

#include <optional>
#include <string>

#include "records/ai_settings.hpp"

namespace velmora::domain::ai_settings {

// The hosted and the local default endpoints of an OpenAI-compatible API.
inline constexpr const char* kHostedBaseUrl = "https://api.openai.com/v1";
inline constexpr const char* kOllamaBaseUrl = "http://127.0.0.1:11434/v1";
inline constexpr const char* kDefaultModel = "gpt-4o-mini";

// AI_PROVIDER, AI_BASE_URL, AI_MODEL and AI_API_KEY as the configuration
// read them: unchanged (nothing trimmed); nothing when unset.
struct AiVariables {
    std::optional<std::string> provider;
    std::optional<std::string> base_url;
    std::optional<std::string> model;
    std::optional<std::string> api_key;
};

// Settings from the four variables: the provider lower-cased ("noop" when
// unset), the base URL of the provider's kind and the default model when
// unset, enabled when the provider is not "noop" and the key is not blank.
// Never fails.
records::AiSettings ai_settings_from_variables(const AiVariables& variables);

} // namespace velmora::domain::ai_settings
