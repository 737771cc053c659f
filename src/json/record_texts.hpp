#pragma once
// Every text a record holds, found through its field table: members that are
// texts or single characters, the items of lists, the keys and values of
// maps, the members of nested records and whatever a JSON value member holds
// (strings and object keys). Each text comes with its place in the record's
// JSON form, named as a client writes it: "name", "labels[2]",
// "dialog.nodes.start.text". A key is reported at the place of its map.
//
//     bool all = json::visit_texts(profession, [](std::string_view place, std::string_view text) {
//         return text.find('\0') == std::string_view::npos; // false stops the walk
//     });

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"

namespace velmora::json {

namespace texts_detail {

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsTextMap : std::false_type {};
template <class V, class C, class A> struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A> struct IsTextMap<std::unordered_map<std::string, V, H, E, A>>
    : std::true_type {};

inline std::string member_place(std::string_view place, std::string_view key) {
    std::string out(place);
    if (!out.empty()) out += '.';
    out += key;
    return out;
}

inline std::string item_place(std::string_view place, std::size_t index) {
    return std::string(place) + "[" + std::to_string(index) + "]";
}

template <class Visit> bool walk_value(const Value& v, const std::string& place, Visit& visit) {
    if (v.is_string()) return visit(std::string_view(place), std::string_view(v.as_string()));
    if (v.is_array()) {
        const Array& items = v.as_array();
        for (std::size_t i = 0; i < items.size(); ++i)
            if (!walk_value(items[i], item_place(place, i), visit)) return false;
    } else if (v.is_object()) {
        for (const auto& [key, member] : v.as_object()) {
            if (!visit(std::string_view(place), std::string_view(key))) return false;
            if (!walk_value(member, member_place(place, key), visit)) return false;
        }
    }
    return true;
}

template <class T, class Visit> bool walk(const T& v, const std::string& place, Visit& visit) {
    if constexpr (std::is_same_v<T, std::string>) {
        return visit(std::string_view(place), std::string_view(v));
    } else if constexpr (std::is_same_v<T, char32_t>) {
        const std::string text = scalar_to_utf8(v);
        return visit(std::string_view(place), std::string_view(text));
    } else if constexpr (std::is_same_v<T, Value>) {
        return walk_value(v, place, visit);
    } else if constexpr (IsOptional<T>::value) {
        return !v || walk(*v, place, visit);
    } else if constexpr (IsVector<T>::value) {
        for (std::size_t i = 0; i < v.size(); ++i)
            if (!walk(v[i], item_place(place, i), visit)) return false;
        return true;
    } else if constexpr (IsTextMap<T>::value) {
        for (const auto& [key, member] : v) {
            if (!visit(std::string_view(place), std::string_view(key))) return false;
            if (!walk(member, member_place(place, key), visit)) return false;
        }
        return true;
    } else if constexpr (IsRecord<T>) {
        return std::apply(
            [&](const auto&... f) { return (walk(v.*(f.member), member_place(place, f.key), visit) && ...); },
            Record<T>::fields);
    } else {
        // A member type that could hold text must be walked above.
        static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>, "visit_texts does not know this member type");
        return true;
    }
}

} // namespace texts_detail

// Calls visit(place, text) for every text of the value (a record, or any
// member type a record may have), in field order, until visit returns
// false; false when it stopped early.
template <class T, class Visit> bool visit_texts(const T& value, Visit&& visit) {
    return texts_detail::walk(value, std::string(), visit);
}

} // namespace velmora::json
