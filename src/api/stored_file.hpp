#pragma once
// An opened stored file as the body of an answer: the HTTP server sends it
// from disk in chunks while the client reads, so no download or picture is
// ever held in memory whole.

#include <fcntl.h>

#include <expected>
#include <memory>

#include "api/error.hpp"
#include "content_store/content_store.hpp"
#include "http/response.hpp"

namespace velmora::api {

// The answer keeps a descriptor of its own, so the file stays open for as
// long as the body is being sent, whatever becomes of `file`.
[[nodiscard]] inline std::expected<http::FileRegion, ApiError> stored_file_region(
    const content_store::ContentFile& file) {
    int fd = ::fcntl(file.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(ApiError::internal("cannot hand on an opened stored file"));
    return http::FileRegion{std::make_shared<http::FileHandle>(fd), 0, file.size()};
}

} // namespace velmora::api
