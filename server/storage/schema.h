#pragma once

#include <span>

namespace mek {

// The tables and indexes that both back ends keep, in SQL that SQLite and
// PostgreSQL read alike. Each statement leaves a database that has what it
// makes as it was, so a back end runs them all whenever its schema is older
// than its program; a change they cannot make is a migration step of the
// back end's own, run before them.
std::span<const char* const> schema_statements();

} // namespace mek
