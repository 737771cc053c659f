#pragma once
// The AI-advice configuration and its derivation from the environment.

#include <string>

namespace velmora::domain::ai_settings {

struct AiSettings {
    std::string provider;
    std::string base_url;
    std::string model;
    std::string api_key;
    std::string system_prompt;
    bool enabled = false;
};

// The hosted and the local default endpoints of an OpenAI-compatible API.
inline constexpr const char* kHostedBaseUrl = "https://api.openai.com/v1";
inline constexpr const char* kOllamaBaseUrl = "http://127.0.0.1:11434/v1";
inline constexpr const char* kDefaultModel = "gpt-4o-mini";

// Settings from AI_PROVIDER, AI_BASE_URL, AI_MODEL and AI_API_KEY as they are
// now. Values are taken unchanged (nothing trimmed); never fails.
AiSettings ai_settings_from_env();

// The same derivation over explicit values (nullptr = unset), for tests.
AiSettings ai_settings_from_values(const char* provider, const char* base_url, const char* model,
                                   const char* api_key);

} // namespace velmora::domain::ai_settings
