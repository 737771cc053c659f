#pragma once
// The advice back end: a no-op provider when advice is off and an
// OpenAI-compatible chat-completions provider otherwise.

#include "domain/ai_settings.hpp"

#include <memory>
#include <string>

namespace velmora::ai {

class AiProvider {
public:
    virtual ~AiProvider() = default;
    virtual std::string name() const = 0;
    virtual std::string model() const = 0;
};

class NoopProvider final : public AiProvider {
public:
    std::string name() const override { return "noop"; }
    std::string model() const override { return "none"; }
};

class OpenAiCompatibleProvider final : public AiProvider {
public:
    OpenAiCompatibleProvider(std::string name, std::string model, std::string base_url, std::string api_key,
                             int timeout_secs);
    std::string name() const override { return name_; }
    std::string model() const override { return model_; }
    const std::string& base_url() const { return base_url_; }
    const std::string& api_key() const { return api_key_; }
    int timeout_secs() const { return timeout_secs_; }

private:
    std::string name_;
    std::string model_;
    std::string base_url_;
    std::string api_key_;
    int timeout_secs_;
};

// Picks the provider for the settings; never fails (an unknown id or
// disabled advice gives the no-op provider).
std::shared_ptr<const AiProvider> build_ai_provider(const domain::ai_settings::AiSettings& settings);

} // namespace velmora::ai
