#pragma once
// The AI-advice settings as they are stored in their single row and held in
// the AI state. How they are derived from the configuration is
// domain/ai_settings.hpp's.

#include <string>

namespace velmora::records {

struct AiSettings {
    std::string provider;
    std::string base_url;
    std::string model;
    std::string api_key;
    std::string system_prompt;
    bool enabled = false;
};

} // namespace velmora::records
