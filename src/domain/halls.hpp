#pragma once
// The hall list of the catalogue.

#include <expected>
#include <vector>

#include "db/error.hpp"
#include "records/halls.hpp"

namespace velmora::db {
class Executor;
} // namespace velmora::db

namespace velmora::domain::halls {

// Every hall, floor by floor and by slug within a floor.
[[nodiscard]] std::expected<std::vector<records::Hall>, db::DbError> list_halls(const db::Executor& db);

} // namespace velmora::domain::halls
