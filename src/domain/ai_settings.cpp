/*
 * Builds an AiSettings record from four optional variables, with a fallback for each one unset.
 */
#include "domain/ai_settings.hpp"

#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace velmora::domain::ai_settings {

records::AiSettings ai_settings_from_variables(const AiVariables& v) {
    records::AiSettings s;
    // Lower-cased before the comparisons below, so "Ollama" without a base URL gets the local
    // endpoint.
    s.provider = util::ascii::lower(v.provider.value_or("noop"));
    if (v.base_url) s.base_url = *v.base_url;
    else s.base_url = s.provider == "ollama" ? kOllamaBaseUrl : kHostedBaseUrl;
    s.model = v.model.value_or(kDefaultModel);
    s.api_key = v.api_key.value_or("");
    s.system_prompt.clear();
    s.enabled = s.provider != "noop" && !util::unicode::trim(s.api_key).empty();
    return s;
}

} // namespace velmora::domain::ai_settings
