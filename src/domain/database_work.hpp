#pragma once
// Work handed to the database's own worker threads, where the statements it
// runs share one pooled connection (the handlers' way to db::Db::post).

#include "util/job.hpp"

namespace velmora::db {
class Db;
} // namespace velmora::db

namespace velmora::domain {

// Run the job on one of db's worker threads and return at once. The Db must
// outlive the job.
void post_database_work(const db::Db& db, util::Job job);

} // namespace velmora::domain
