/*
 * Hands the database layer's hall list, or its error, to the caller unchanged.
 */
#include "domain/halls.hpp"

#include "db/catalogue.hpp"

namespace velmora::domain::halls {

std::expected<std::vector<records::Hall>, db::DbError> list_halls(const db::Executor& db) {
    return db::fetch_halls(db);
}

} // namespace velmora::domain::halls
