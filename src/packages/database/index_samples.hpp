#pragma once
// SQLite's samples of indexed values: sqlite_stat4 and sqlite_stat3 hold raw copies of them.
#include "packages/database/sqlite.hpp"

namespace sanitize {

// Deletes every row of sqlite_stat4 and sqlite_stat3 (the tables stay). Logs on the Audit
// logger how many rows went, when any did.
void clear_index_samples(Cursor& cursor);

}  // namespace sanitize
