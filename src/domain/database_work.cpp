/*
 * Forwards a job to the database's post, moving it along.
 */
#include "domain/database_work.hpp"

#include <utility>

#include "db/db.hpp"

namespace velmora::domain {

void post_database_work(const db::Db& db, util::Job job) { db.post(std::move(job)); }

} // namespace velmora::domain
