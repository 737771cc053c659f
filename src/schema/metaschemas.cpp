/*
 * Hands every caller the same document list by reference.
 */
#include "schema/metaschemas.hpp"

namespace velmora::schema {

const std::vector<BuiltinDocument>& builtin_documents() {
    // Initialised once, even when first calls race.
    static const std::vector<BuiltinDocument> docs = {};
    return docs;
}

} // namespace velmora::schema
