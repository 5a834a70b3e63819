/*
 * Empties SQLite's two sample tables where they exist, looking each one up in the catalogue first
 * because a DELETE on a missing table would fail.
 */
#include "packages/database/index_samples.hpp"

#include <string>

#include "loggers.hpp"
#include "support/log.hpp"

namespace sanitize {

void clear_index_samples(Cursor& cursor) {
    for (const char* name : {"sqlite_stat4", "sqlite_stat3"}) {
        Statement& exists = cursor.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
        exists.run({CellValue(std::string(name))});
        const bool found = exists.step();
        // Ends the lookup's read of the catalogue before the DELETE starts.
        exists.reset();
        if (!found) {
            continue;
        }
        cursor.begin_if_needed();
        cursor.execute("DELETE FROM " + quote_identifier(name));
        // Read straight after the DELETE, since the next changing statement would replace this
        // count.
        const auto removed = sqlite3_changes64(cursor.handle());
        if (removed > 0) {
            log::AUDIT.info("Removed " + std::to_string(removed) + " row(s) of '" + name +
                            "': SQLite's samples of indexed values hold copies of them");
        }
    }
}

}  // namespace sanitize
