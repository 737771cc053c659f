#pragma once
// Reading a whole small file (content files, seed media) into memory, and
// the quiet file-system tests the loaders and the static sites make.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace velmora::util {

// The file's bytes, or the system's error. Plain POSIX calls, so that a
// directory named like a file fails with the system's own "Is a directory"
// instead of reading as empty; interrupted calls are retried.
[[nodiscard]] std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

// Whether the path names a regular file, or a directory (links followed);
// any error counts as no.
bool is_file(const std::filesystem::path& path) noexcept;
bool is_dir(const std::filesystem::path& path) noexcept;

} // namespace velmora::util
