#include "domain/ai_settings.hpp"

#include "json/unicode.hpp"

#include <cstdlib>

namespace velmora::domain::ai_settings {

namespace {
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A variable that is not valid UTF-8 counts as unset.
const char* env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v && !json::unicode::is_valid_utf8(v)) return nullptr;
    return v;
}
} // namespace

AiSettings ai_settings_from_values(const char* provider, const char* base_url, const char* model,
                                   const char* api_key) {
    AiSettings s;
    s.provider = ascii_lower(provider ? provider : "noop");
    if (base_url) s.base_url = base_url;
    else s.base_url = s.provider == "ollama" ? kOllamaBaseUrl : kHostedBaseUrl;
    s.model = model ? model : kDefaultModel;
    s.api_key = api_key ? api_key : "";
    s.system_prompt.clear();
    s.enabled = s.provider != "noop" && !json::unicode::trim(s.api_key).empty();
    return s;
}

AiSettings ai_settings_from_env() {
    const char* provider = env_text("AI_PROVIDER");
    const char* base_url = env_text("AI_BASE_URL");
    const char* model = env_text("AI_MODEL");
    const char* api_key = env_text("AI_API_KEY");
    return ai_settings_from_values(provider, base_url, model, api_key);
}

} // namespace velmora::domain::ai_settings
