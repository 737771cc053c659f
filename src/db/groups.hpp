#pragma once
// Queries over the classes in `groups`. Pupils enter a class with one of its
// invite codes (db/invite_codes.hpp); who may see a class is the class
// rules' business.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"

namespace velmora::db {

class Db;

struct GroupRow {
    std::string id;         // UUID v4, lowercase and hyphenated
    std::string name;
    std::string created_by; // user id of the staff account that created it
    std::string created_at; // RFC 3339

    friend bool operator==(const GroupRow&, const GroupRow&) = default;
};

// Stores a class; the values are bound unchanged.
[[nodiscard]] std::expected<void, DbError> insert_group(const Db& db, const GroupRow& row);
// Every class, newest first.
[[nodiscard]] std::expected<std::vector<GroupRow>, DbError> all_groups(const Db& db);
// The classes this account created, newest first.
[[nodiscard]] std::expected<std::vector<GroupRow>, DbError> groups_created_by(const Db& db, std::string_view user_id);
// The class with this id, trimmed; a blank id finds nothing without a
// statement.
[[nodiscard]] std::expected<std::optional<GroupRow>, DbError> group_by_id(const Db& db, std::string_view id);

} // namespace velmora::db
