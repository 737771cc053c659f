#pragma once
// Career-world scene packages: the stored row as the API writes it, the
// metadata that accompanies an upload and a booth's package file. The
// upload and its rules are in domain/career_worlds.hpp.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace velmora::records {

struct CareerWorldRow {
    std::string slug;
    std::string version;
    std::string content_hash; // hex SHA-256 of the package, or the seed's built-in marker
    std::string file_path;    // relative to the content store's root
    std::string uploaded_at;  // passed through as the database gives it
    friend bool operator==(const CareerWorldRow&, const CareerWorldRow&) = default;
};

// The multipart field `metadata` of an upload; slug form and a non-blank
// version are the upload's checks.
struct CareerWorldUploadMeta {
    std::string slug;
    std::string version;
};

// A booth's career-world.json in the content directory: the career_worlds
// row the seed writes for the booth. `bundled` marks a scene built into the
// game client, for which the booth ships no package; it only matters when
// career-world.pck is absent.
struct PackMeta {
    std::string slug;
    std::string version;
    std::optional<bool> bundled; // absent or null: false
};

} // namespace velmora::records

template <> struct velmora::json::Record<velmora::records::CareerWorldRow> {
    using R = velmora::records::CareerWorldRow;
    static constexpr std::string_view name = "CareerWorldRow";
    static constexpr auto fields =
        std::make_tuple(json::field("slug", &R::slug), json::field("version", &R::version),
                        json::field("content_hash", &R::content_hash), json::field("file_path", &R::file_path),
                        json::field("uploaded_at", &R::uploaded_at));
};

template <> struct velmora::json::Record<velmora::records::CareerWorldUploadMeta> {
    using R = velmora::records::CareerWorldUploadMeta;
    static constexpr std::string_view name = "CareerWorldUploadMeta";
    static constexpr auto fields =
        std::make_tuple(json::field("slug", &R::slug, json::required, json::never_written),
                        json::field("version", &R::version, json::required, json::never_written));
};

template <> struct velmora::json::Record<velmora::records::PackMeta> {
    using R = velmora::records::PackMeta;
    static constexpr std::string_view name = "PackMeta";
    static constexpr auto fields = std::make_tuple(json::field("slug", &R::slug), json::field("version", &R::version),
                                                   json::field("bundled", &R::bundled, json::default_nothing));
};
