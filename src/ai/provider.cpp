#include "ai/provider.hpp"

#include "util/unicode.hpp"

namespace velmora::ai {

OpenAiCompatibleProvider::OpenAiCompatibleProvider(std::string name, std::string model, std::string base_url,
                                                   std::string api_key, int timeout_secs)
    : name_(std::move(name)), model_(std::move(model)), base_url_(std::move(base_url)),
      api_key_(std::move(api_key)), timeout_secs_(timeout_secs) {
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::shared_ptr<const AiProvider> build_ai_provider(const domain::ai_settings::AiSettings& settings) {
    using namespace domain::ai_settings;
    if (!settings.enabled) return std::make_shared<NoopProvider>();
    std::string id(util::unicode::trim(settings.provider));
    for (char& c : id)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (id != "openai" && id != "ollama" && id != "openrouter" && id != "openai_compatible")
        return std::make_shared<NoopProvider>();
    std::string base = util::unicode::trim(settings.base_url).empty()
                           ? std::string(id == "ollama" ? kOllamaBaseUrl : kHostedBaseUrl)
                           : settings.base_url;
    std::string model = util::unicode::trim(settings.model).empty() ? std::string(kDefaultModel) : settings.model;
    return std::make_shared<OpenAiCompatibleProvider>(id, model, base, settings.api_key, 30);
}

} // namespace velmora::ai
