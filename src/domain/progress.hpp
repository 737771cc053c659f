#pragma once
// A pupil's progress export and the signed answer. The digest is taken over
// bytes that depend only on the values read, never on how the request spelt
// them (white space, key order, escapes), so the same progress always gives
// the same digest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace velmora::domain::progress {

struct ProgressPayload {
    std::uint32_t schema_version = 0; // the route accepts only 1
    std::string anonymous_id;
    std::vector<std::string> completed_career_worlds;
    std::vector<std::string> visited_professions;
    std::optional<std::string> exported_at; // not parsed as a time
    friend bool operator==(const ProgressPayload&, const ProgressPayload&) = default;
};

struct SignedProgress {
    ProgressPayload payload;
    std::string digest;                   // hex SHA-256 of progress_payload_to_json
    std::optional<std::string> signature; // nothing without a signing secret
    std::optional<std::string> signed_at; // nothing exactly when signature is nothing
};

} // namespace velmora::domain::progress

namespace velmora::json {

template <> struct Record<domain::progress::ProgressPayload> {
    using R = domain::progress::ProgressPayload;
    static constexpr std::string_view name = "ProgressPayload";
    static constexpr auto fields =
        std::make_tuple(field("schema_version", &R::schema_version), field("anonymous_id", &R::anonymous_id),
                        field("completed_career_worlds", &R::completed_career_worlds),
                        field("visited_professions", &R::visited_professions),
                        field("exported_at", &R::exported_at, default_nothing, null_when_nothing));
};
template <> struct Record<domain::progress::SignedProgress> {
    using R = domain::progress::SignedProgress;
    static constexpr std::string_view name = "SignedProgress";
    static constexpr auto fields = std::make_tuple(field("payload", &R::payload), field("digest", &R::digest),
                                                   field("signature", &R::signature, nothing, null_when_nothing),
                                                   field("signed_at", &R::signed_at, nothing, null_when_nothing));
};

} // namespace velmora::json

namespace velmora::domain::progress {

// The digested bytes: compact, all five members in declaration order,
// exported_at as null when nothing. The `payload` of the signed answer is
// written by the same writer, so it is byte for byte these bytes.
inline std::string progress_payload_to_json(const ProgressPayload& p) { return json::to_json(p); }

inline std::string signed_progress_to_json(const SignedProgress& s) { return json::to_json(s); }

} // namespace velmora::domain::progress
