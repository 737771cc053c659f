#pragma once
// The attendant's dialog at a booth: nodes keyed by id, each a line with the
// answers the player may pick, each answer optionally leading on. The readers
// judge shape and types only; whether `start` and every `goto` name a node is
// the content loader's and the admin update's rule.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace velmora::records {

struct DialogChoice {
    std::string text;
    std::optional<std::string> goto_; // JSON key "goto"; nothing: the answer ends the dialog
    friend bool operator==(const DialogChoice&, const DialogChoice&) = default;
};

struct DialogNode {
    std::string text;
    std::vector<DialogChoice> choices;
    friend bool operator==(const DialogNode&, const DialogNode&) = default;
};

struct DialogTree {
    std::string slug;
    std::string start;
    // Ordered by the ids' bytes, so every writer emits the nodes in one
    // fixed order whatever order the input had.
    std::map<std::string, DialogNode> nodes;
    friend bool operator==(const DialogTree&, const DialogTree&) = default;
};

} // namespace velmora::records

template <> struct velmora::json::Record<velmora::records::DialogChoice> {
    using R = velmora::records::DialogChoice;
    static constexpr std::string_view name = "DialogChoice";
    static constexpr auto fields = std::make_tuple(
        json::field("text", &R::text), json::field("goto", &R::goto_, json::nothing, json::null_when_nothing));
};
template <> struct velmora::json::Record<velmora::records::DialogNode> {
    using R = velmora::records::DialogNode;
    static constexpr std::string_view name = "DialogNode";
    static constexpr auto fields = std::make_tuple(json::field("text", &R::text), json::field("choices", &R::choices));
};
template <> struct velmora::json::Record<velmora::records::DialogTree> {
    using R = velmora::records::DialogTree;
    static constexpr std::string_view name = "DialogTree";
    static constexpr auto fields = std::make_tuple(json::field("slug", &R::slug), json::field("start", &R::start),
                                                   json::field("nodes", &R::nodes));
};

namespace velmora::records {

// The SQLite column text: compact, declaration order, nodes by id.
inline std::string dialog_tree_to_json(const DialogTree& t) { return json::to_json(t); }
// The PostgreSQL column value (keys ascending wherever it is written).
inline json::Value dialog_tree_to_value(const DialogTree& t) { return json::to_value(t); }

// Reading a stored column back. The text is read whole, untrimmed: blanks
// only or the text null fail (the database layer decides beforehand which
// column values mean "no dialog").
[[nodiscard]] inline std::expected<DialogTree, json::ReadError> dialog_tree_from_text(std::string_view text) {
    return json::read_text<DialogTree>(text);
}

} // namespace velmora::records
