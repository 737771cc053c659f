#pragma once
// Messages tagged by a "type" member: a std::variant of records, each
// alternative named in json::Tagged<V>. The tag may stand anywhere among the
// members (or first in the array form); the other members are the chosen
// record's fields.
//
//     using ClientMessage = std::variant<client::PositionUpdate, client::ChatBubble>;
//     template <> struct velmora::json::Tagged<ClientMessage> {
//         static constexpr std::string_view name = "ClientMessage";
//         static constexpr std::array<std::string_view, 2> variants{"PositionUpdate", "ChatBubble"};
//     };
//
// Faults of the text and of the tag carry their position; faults in the
// chosen record's fields carry none (they are judged after the text is read).

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace velmora::json {

template <class V> struct Tagged;

template <class V> struct TaggedCodec {
    static constexpr auto& names = Tagged<V>::variants;
    static constexpr std::size_t N = std::variant_size_v<V>;

    static std::string unknown(std::string_view name) { return msg_unknown_variant(name, names.data(), names.size()); }

    // Checks the tag value at hand; the index of the variant it names.
    static bool tag_index(TextReader& r, const Value& tag, std::size_t& idx) {
        if (!tag.is_string()) return r.data(msg_invalid_type(unexpected_of(tag), "variant identifier"));
        for (idx = 0; idx < N; ++idx)
            if (names[idx] == tag.as_string()) return true;
        return r.data(unknown(tag.as_string()));
    }

    template <class Fn> static bool emplace(std::size_t idx, V& out, Fn&& fn) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            bool ok = true;
            (void)((idx == I ? (ok = fn(out.template emplace<I>()), true) : false) || ...);
            return ok;
        }(std::make_index_sequence<N>{});
    }

    [[nodiscard]] static std::expected<V, ReadError> read_text(std::string_view text) {
        TextReader r(text, false);
        V out;
        ReadError field_error;
        bool fields_ok = true;
        int c = r.peek_ws();
        if (c == '{') {
            if (!r.enter()) return std::unexpected(r.take_error());
            std::vector<std::pair<std::string, Value>> pairs;
            bool first = true, have_tag = false;
            std::size_t idx = 0;
            std::string key;
            for (;;) {
                int k = r.next_key(first, key);
                if (k < 0) return std::unexpected(r.take_error());
                if (k == 0) break;
                if (key == "type" && have_tag) {
                    r.data(msg_duplicate("type"));
                    return std::unexpected(r.take_error());
                }
                Value v;
                if (!r.colon() || !r.parse_value(v)) return std::unexpected(r.take_error());
                if (key == "type") {
                    have_tag = true;
                    if (!tag_index(r, v, idx)) return std::unexpected(r.take_error());
                } else {
                    pairs.emplace_back(std::move(key), std::move(v));
                }
            }
            if (!have_tag) {
                r.data(msg_missing("type"));
                return std::unexpected(r.take_error());
            }
            fields_ok = emplace(idx, out, [&](auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                return RecordCodec<A>::read_pairs(pairs, alt, field_error);
            });
        } else if (c == '[') {
            Value all;
            if (!r.parse_value(all)) return std::unexpected(r.take_error());
            Array& a = all.as_array();
            if (a.empty()) {
                r.data(msg_missing("type"));
                return std::unexpected(r.take_error());
            }
            std::size_t idx = 0;
            if (!tag_index(r, a[0], idx)) return std::unexpected(r.take_error());
            Value rest(Array(std::make_move_iterator(a.begin() + 1), std::make_move_iterator(a.end())));
            fields_ok = emplace(idx, out, [&](auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                return RecordCodec<A>::read(rest, alt, field_error);
            });
        } else {
            if (c == -1) r.eof_value();
            else r.invalid_type("internally tagged enum " + std::string(Tagged<V>::name));
            return std::unexpected(r.take_error());
        }
        if (!fields_ok) return std::unexpected(std::move(field_error));
        if (!r.end_document()) return std::unexpected(r.take_error());
        return out;
    }

    static void write(Writer& w, const V& v) {
        std::visit(
            [&](const auto& alt) {
                using A = std::remove_cvref_t<decltype(alt)>;
                w.raw("{\"type\":");
                w.string(names[v.index()]);
                RecordCodec<A>::write_members(w, alt, false);
                w.raw('}');
            },
            v);
    }
};

template <class V> [[nodiscard]] std::expected<V, ReadError> read_tagged(std::string_view text) {
    return TaggedCodec<V>::read_text(text);
}

template <class V> std::string write_tagged(const V& v) {
    Writer w;
    TaggedCodec<V>::write(w, v);
    return w.take();
}

} // namespace velmora::json
