#pragma once
// The start-up bootstrap: the first admin account, the staff-account check,
// the questionnaire and AI-settings rows, and the optional content seed.

#include <expected>

#include "app_state/app_state.hpp"
#include "util/report.hpp"

namespace velmora::startup {

[[nodiscard]] std::expected<void, Report> bootstrap(AppState& state);

} // namespace velmora::startup
