#pragma once
// The files SQLite keeps beside a database: the write-ahead log (-wal), its index (-shm) and
// the rollback journal (-journal). A database copied while its server runs holds committed
// transactions in its WAL, or a transaction in progress that its hot journal undoes; the
// copy is only faithful together with them.
#include <filesystem>

namespace sanitize {

// Copies the database file `source` to the new file `copy`, and the WAL and a non-empty
// rollback journal beside it to the copy's own side files, byte for byte, so that SQLite
// replays the WAL (or rolls the journal back) when the copy is opened. The source and its
// side files are only read. When the source's main file or journal changed while they were
// copied, the copy is taken again. Raises FileSystemError.
void copy_database_files(const std::filesystem::path& source, const std::filesystem::path& copy);

// Removes the side files of `database` (not the database itself); never raises.
void remove_side_files(const std::filesystem::path& database) noexcept;

}  // namespace sanitize
