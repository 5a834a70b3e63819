#pragma once
// A byte-for-byte copy of a database in rollback-journal mode that a server may be writing:
// the bytes are read through SQLite's own handle on the file while a read transaction holds
// SQLite's shared lock, so no commit can land in the middle of the copy. The source is opened
// read-only: nothing is ever rolled back, written or created beside it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace sanitize {

// Bytes copied so far and bytes in all; called after every piece.
using CopyProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;
// Called now and then while the copy waits for a writer to finish its commit.
using CopyWaiting = std::function<void()>;

enum class LockedCopyOutcome {
    Copied,
    // Not a case for the shared lock, nothing written: a database in WAL mode (whose readers
    // would write into its -shm), a hot journal (which only a writer may roll back), a file
    // that is no database or cannot be opened. The caller copies the files as they are.
    NotApplicable,
    // Writers held the file until `deadline`; nothing written.
    StillBusy,
};

// Copies `source` into the new file `copy` under SQLite's shared lock, waiting for writers
// with a growing pause until `deadline`. Raises FileSystemError when the bytes cannot be
// read or written; the copy may then be left partly written.
LockedCopyOutcome copy_under_shared_lock(const std::filesystem::path& source, const std::filesystem::path& copy,
                                         std::chrono::steady_clock::time_point deadline,
                                         const CopyProgress& progress = {}, const CopyWaiting& waiting = {});

// The pause before the attempt after `attempt` (0 first): it grows from 1 ms to 5 to 10 ms
// and stays there. A server that commits without pause holds its write lock nearly all the
// time; only frequent tries find the moments between its commits, and a try costs a lock
// request, nothing more.
std::chrono::milliseconds backoff_pause(int attempt);

}  // namespace sanitize
