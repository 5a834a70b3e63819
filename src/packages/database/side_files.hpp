#pragma once
// The files SQLite keeps beside a database: the write-ahead log (-wal), its index (-shm) and
// the rollback journal (-journal). A database copied while its server runs holds committed
// transactions in its WAL, or a transaction in progress that its hot journal undoes; the
// copy is only faithful together with them.
#include <chrono>
#include <filesystem>

#include "packages/database/locked_copy.hpp"

namespace sanitize {

// The side files SQLite may keep beside a database file, by the endings of their names: the
// rollback journal, the write-ahead log and its index.
inline constexpr const char* SQLITE_SIDE_SUFFIXES[] = {"-journal", "-wal", "-shm"};

// How long a copy waits, in all, for a source that a server keeps writing.
inline constexpr std::chrono::seconds SOURCE_WAIT_LIMIT{30};

// Copies the database file `source` to the new file `copy`, byte for byte, as one committed
// state. In rollback-journal mode the bytes are read under SQLite's shared lock, so a server
// that writes meanwhile waits for the copy (and the copy for its commit). Otherwise the WAL
// and a hot journal beside the source go along to the copy's own side files, so that SQLite
// replays the WAL (or rolls the journal back) when the copy is opened; when the source's main
// file or journal changed while they were copied, or a side file vanished, the copy is taken
// again. The source and its side files are only read. Waiting, with growing pauses, ends at
// `wait_limit` with a FileSystemError that says the source stayed locked by another process
// (rollback-journal mode) or kept changing (a WAL or hot journal); other failures raise
// FileSystemError too.
void copy_database_files(const std::filesystem::path& source, const std::filesystem::path& copy,
                         const CopyProgress& progress = {}, const CopyWaiting& waiting = {},
                         std::chrono::milliseconds wait_limit = SOURCE_WAIT_LIMIT);

// Removes the side files of `database` (not the database itself); never raises.
void remove_side_files(const std::filesystem::path& database) noexcept;

}  // namespace sanitize
