#pragma once
// Content files: one YAML document turned into the JSON value model.
// Scalars are resolved by how they were written (plain or quoted), so "007"
// quoted or plain, yes, and 1.0 each come out as the content author meant.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace velmora::json {

struct YamlError {
    std::string message;
};

struct YamlLimits {
    // Nodes produced in all, aliases counted at their full size, so a small
    // file of nested aliases cannot expand into an enormous value.
    std::size_t max_nodes = 250'000;
    // Mappings and sequences inside one another.
    int max_depth = 128;
};

[[nodiscard]] std::expected<Value, YamlError> parse_yaml(std::string_view text, const YamlLimits& limits = {});

// How a plain (unquoted) scalar resolves: null, boolean, integer, float
// (infinities and not-a-number become null) or text.
[[nodiscard]] std::expected<Value, YamlError> resolve_plain_scalar(std::string_view s);

} // namespace velmora::json
