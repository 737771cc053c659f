#pragma once
// Reading a whole small file (content files, seed media) into memory.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace velmora::util {

// The file's bytes, or the system's error. Plain POSIX calls, so that a
// directory named like a file fails with the system's own "Is a directory"
// instead of reading as empty; interrupted calls are retried.
std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path);

} // namespace velmora::util
