#pragma once
// The meta-schemas of the supported drafts (with the vocabulary documents of
// 2019-09 and 2020-12), which every schema may reference without registering.

#include <string_view>
#include <vector>

namespace velmora::schema {

struct BuiltinDocument {
    std::string_view uri;
    std::string_view text; // JSON
};

const std::vector<BuiltinDocument>& builtin_documents();

} // namespace velmora::schema
