#include "packages/database/locked_copy.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "packages/database/sqlite_handles.hpp"
#include "support/errors.hpp"
#include "support/platform.hpp"

namespace sanitize {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t HEADER_SIZE = 100;
// Bytes 18 and 19 of the header: the file format versions for writing and reading; 2 is WAL.
constexpr std::size_t WRITE_VERSION_AT = 18;
constexpr std::size_t READ_VERSION_AT = 19;
constexpr unsigned char WAL_FORMAT = 2;
constexpr std::size_t PIECE = std::size_t{1} << 20;

bool says_wal(const char* header) {
    return static_cast<unsigned char>(header[WRITE_VERSION_AT]) == WAL_FORMAT ||
           static_cast<unsigned char>(header[READ_VERSION_AT]) == WAL_FORMAT;
}

// Whether the header says WAL mode. A file too short for a header, or unreadable, says no;
// SQLite itself judges it when it opens the file.
bool header_says_wal(const fs::path& source) {
    std::ifstream in(platform::long_form(source), std::ios::binary);
    std::array<char, HEADER_SIZE> header{};
    return in.read(header.data(), header.size()) && says_wal(header.data());
}

struct Waiting {
    Clock::time_point deadline;
    const CopyWaiting* report = nullptr;
};

// SQLite's busy handler: pause and try again until the deadline.
int wait_for_writer(void* context, int attempt) {
    const auto& waiting = *static_cast<const Waiting*>(context);
    const auto now = Clock::now();
    if (now >= waiting.deadline) {
        return 0;
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(waiting.deadline - now);
    std::this_thread::sleep_for(std::min(backoff_pause(attempt), remaining + std::chrono::milliseconds(1)));
    if (waiting.report != nullptr && *waiting.report) {
        (*waiting.report)();
    }
    return 1;
}

bool is_busy(int rc) {
    return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED;
}

// Takes the shared lock of the read transaction that is open: it reads the first page, and
// holds the lock until the transaction ends. SQLITE_OK once it is held; otherwise SQLite's
// result code (busy, a hot journal, not a database, ...).
int read_first_page(sqlite3* db) {
    int rc = SQLITE_OK;
    const StatementHandle count = prepare_statement(db, "SELECT count(*) FROM sqlite_master", rc);
    if (rc == SQLITE_OK) {
        rc = step_statement(count.get());
        rc = rc == SQLITE_ROW ? SQLITE_OK : rc;
    }
    return rc;
}

// The file's bytes through SQLite's own handle, so that no second descriptor on the file
// exists while the lock is held: closing one would drop every lock the process holds on it.
// False, with nothing written, when the file turned to WAL mode before the lock was taken.
bool copy_bytes(sqlite3* db, const fs::path& source, const fs::path& copy, const CopyProgress& progress) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr) {
        throw FileSystemError("cannot read '" + source.string() + "': SQLite gave no handle on it");
    }
    std::array<char, HEADER_SIZE> header{};
    if (file->pMethods->xRead(file, header.data(), static_cast<int>(header.size()), 0) == SQLITE_OK &&
        says_wal(header.data())) {
        return false;
    }
    sqlite3_int64 size = 0;
    if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 0) {
        throw FileSystemError("cannot read '" + source.string() + "': its size is unknown");
    }
    // Owner-only, as every file that holds what the source holds, until the copy is sealed.
    platform::OutputFile out(copy, platform::FileAccess::OwnerOnly);
    std::vector<char> buffer(PIECE);
    const auto total = static_cast<std::uint64_t>(size);
    for (std::uint64_t done = 0; done < total;) {
        const auto length = static_cast<int>(std::min<std::uint64_t>(PIECE, total - done));
        if (file->pMethods->xRead(file, buffer.data(), length, static_cast<sqlite3_int64>(done)) != SQLITE_OK) {
            throw FileSystemError("cannot read '" + source.string() + "'");
        }
        out.write_all(std::string_view(buffer.data(), static_cast<std::size_t>(length)));
        done += static_cast<std::uint64_t>(length);
        if (progress) {
            progress(done, total);
        }
    }
    out.close();
    return true;
}

}  // namespace

std::chrono::milliseconds backoff_pause(int attempt) {
    static constexpr std::array<int, 4> FIRST{1, 2, 3, 5};
    if (attempt >= 0 && attempt < static_cast<int>(FIRST.size())) {
        return std::chrono::milliseconds(FIRST[static_cast<std::size_t>(attempt)]);
    }
    // Then 5 to 10 ms, varied so that the tries never keep step with a writer's commits.
    return std::chrono::milliseconds(5 + (attempt * 7) % 6);
}

LockedCopyOutcome copy_under_shared_lock(const fs::path& source, const fs::path& copy, Clock::time_point deadline,
                                         const CopyProgress& progress, const CopyWaiting& waiting) {
    {
        // A named pipe under the name would block SQLite's open; the caller reports it.
        std::error_code error;
        if (!platform::is_regular_file(source) || header_says_wal(source)) {
            return LockedCopyOutcome::NotApplicable;
        }
    }
    Connection db;
    try {
        db = open_connection(platform::sqlite_file_name(source), SQLITE_OPEN_READONLY);
    } catch (const DatabaseError&) {
        return LockedCopyOutcome::NotApplicable;
    }
    Waiting wait{deadline, &waiting};
    sqlite3_busy_handler(db.get(), &wait_for_writer, &wait);
    // After the connection and the handler's context: the read ends while both are there.
    std::optional<Transaction> read;
    for (int attempt = 0;; ++attempt) {
        read.emplace(db.get());
        const int rc = read_first_page(db.get());
        if (rc == SQLITE_OK) {
            break;
        }
        read.reset();
        if (!is_busy(rc)) {
            return LockedCopyOutcome::NotApplicable;
        }
        // Some busy answers come without the handler (a writer that is just recovering).
        if (Clock::now() >= deadline) {
            return LockedCopyOutcome::StillBusy;
        }
        std::this_thread::sleep_for(backoff_pause(attempt));
        if (waiting) {
            waiting();
        }
    }
    // A server may have switched the file to WAL meanwhile: its readers go another way.
    const bool copied = copy_bytes(db.get(), source, copy, progress);
    read->commit();
    return copied ? LockedCopyOutcome::Copied : LockedCopyOutcome::NotApplicable;
}

}  // namespace sanitize
