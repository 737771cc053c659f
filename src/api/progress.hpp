#pragma once
// The progress export: a signed-in client hands in its own progress record
// and gets it back with the SHA-256 digest of its canonical JSON text and,
// when the server holds a signing secret, an HMAC-SHA256 signature of that
// digest and the signing time. The server keeps nothing of it.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "domain/progress.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "app_state/app_state.hpp"
#include "util/time.hpp"

namespace velmora::api::progress {

using domain::progress::ProgressPayload;
using domain::progress::SignedProgress;

// Checks the payload (the first failing check's English text is the
// refusal), digests its canonical text and, with a non-empty secret, signs
// the digest's hex text; the signing time is read once, after the signature.
[[nodiscard]] std::expected<SignedProgress, std::string> sign_progress(const ProgressPayload& payload,
                                                                       const std::optional<std::string>& secret);
// The same with the clock given.
[[nodiscard]] std::expected<SignedProgress, std::string> sign_progress(const ProgressPayload& payload,
                                                                       const std::optional<std::string>& secret,
                                                                       const std::function<util::UtcTime()>& now);

// POST /api/progress/submit: body, session, 20 per 900 s per session, sign.
http::Response submit_progress(const AppState& state, http::Request& req);

} // namespace velmora::api::progress
