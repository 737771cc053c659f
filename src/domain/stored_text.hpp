#pragma once
// What every text the server stores must meet on both databases: no U+0000.
// PostgreSQL keeps none, neither in a text column (a parameter ends at the
// NUL, so the rest would be lost without a word) nor in a json or jsonb
// value (it refuses "\u0000" there); SQLite would keep it. Refusing it on
// both keeps the two backends alike. Every write path of the API asks here
// before it stores anything, so a refused request leaves nothing behind.

#include <optional>
#include <string>
#include <string_view>

#include "json/record_texts.hpp"

namespace velmora::domain {

// "<field> must not contain NUL (U+0000)".
inline std::string nul_refusal_text(std::string_view field) {
    return std::string(field) + " must not contain NUL (U+0000)";
}

// The refusal when the text holds U+0000; nothing when it is fine.
inline std::optional<std::string> nul_refusal(std::string_view field, std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return std::nullopt;
    return nul_refusal_text(field);
}

// Whether a key from outside (a path's slug or id, a typed code) can name
// nothing stored: no stored text holds U+0000. Ask before looking it up, for
// PostgreSQL would look it up cut at the NUL and find, change or delete
// another row than the one named.
inline bool names_nothing_stored(std::string_view key) { return key.find('\0') != std::string_view::npos; }

// The same for every text of a record (members, list items, map keys and
// values, nested records, JSON values); the field is named by its place in
// the record's JSON form ("labels[2]", "dialog.nodes.start.text").
template <class Record> std::optional<std::string> nul_refusal_in(const Record& record) {
    std::optional<std::string> refusal;
    json::visit_texts(record, [&](std::string_view place, std::string_view text) {
        refusal = nul_refusal(place, text);
        return !refusal;
    });
    return refusal;
}

} // namespace velmora::domain
