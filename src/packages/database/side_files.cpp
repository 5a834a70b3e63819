#include "packages/database/side_files.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>

#include "packages/database/locked_copy.hpp"
#include "support/errors.hpp"
#include "support/platform.hpp"

namespace sanitize {

namespace fs = std::filesystem;

namespace {

constexpr const char* JOURNAL_SUFFIX = SQLITE_SIDE_SUFFIXES[0];
constexpr const char* WAL_SUFFIX = SQLITE_SIDE_SUFFIXES[1];

fs::path with_suffix(const fs::path& path, const char* suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

// What tells that a file was written: whether it exists, its size and its change time.
struct FileState {
    bool exists = false;
    std::uintmax_t size = 0;
    fs::file_time_type written{};
    friend bool operator==(const FileState&, const FileState&) = default;
};

FileState state_of(const fs::path& path) {
    FileState state;
    std::error_code error;
    state.size = fs::file_size(platform::long_form(path), error);
    if (error) {
        return FileState{};
    }
    state.written = fs::last_write_time(platform::long_form(path), error);
    state.exists = !error;
    return state;
}

bool exists_nonempty(const FileState& state) {
    return state.exists && state.size > 0;
}

// "30 s", or "400 ms" for a wait that is not a whole number of seconds.
std::string duration_text(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0) {
        return std::to_string(wait.count() / 1000) + " s";
    }
    return std::to_string(wait.count()) + " ms";
}

}  // namespace

void remove_side_files(const fs::path& database) noexcept {
    for (const char* suffix : SQLITE_SIDE_SUFFIXES) {
        platform::remove_file(with_suffix(database, suffix));
    }
}

void copy_database_files(const fs::path& source, const fs::path& copy, const CopyProgress& progress,
                         const CopyWaiting& waiting, std::chrono::milliseconds wait_limit) {
    const auto deadline = std::chrono::steady_clock::now() + wait_limit;
    auto kept_changing = [&] {
        return FileSystemError("cannot copy '" + source.string() + "': it kept changing while it was copied (for " +
                               duration_text(wait_limit) + ")");
    };
    switch (copy_under_shared_lock(source, copy, deadline, progress, waiting)) {
        case LockedCopyOutcome::Copied:
            return;
        case LockedCopyOutcome::StillBusy:
            // Not one byte could be read: a writer held its lock all along.
            throw FileSystemError("'" + source.string() + "' stayed locked by another process for " +
                                  duration_text(wait_limit));
        case LockedCopyOutcome::NotApplicable:
            break;
    }
    // A WAL, or a hot journal left by a server that stopped in a transaction: the files go as
    // they are, and the copy is taken again when the main file or journal changed meanwhile.
    const fs::path wal = with_suffix(source, WAL_SUFFIX);
    const fs::path journal = with_suffix(source, JOURNAL_SUFFIX);
    for (int attempt = 0;; ++attempt) {
        const FileState main_before = state_of(source);
        const FileState journal_before = state_of(journal);
        platform::copy_file_content(source, copy);
        if (progress) {
            progress(main_before.size, main_before.size);
        }
        bool changed = false;
        // A side file that goes away (or is made anew) meanwhile was folded into the main
        // file: a new attempt. One that stays as it was and still fails is a fault of its own.
        auto copy_side_file = [&](const fs::path& side, const char* suffix) {
            const FileState before = state_of(side);
            try {
                platform::copy_file_content(side, with_suffix(copy, suffix));
            } catch (const FileSystemError&) {
                if (state_of(side) == before) {
                    throw;
                }
                changed = true;
            }
        };
        // The WAL after the main file: a WAL only grows until a checkpoint has written it
        // into the main file, which the check below notices.
        if (state_of(wal).exists) {
            copy_side_file(wal, WAL_SUFFIX);
        }
        // An empty journal holds no transaction; SQLite itself tells whether a non-empty one
        // is hot (and otherwise leaves it alone).
        if (!changed && exists_nonempty(journal_before)) {
            copy_side_file(journal, JOURNAL_SUFFIX);
        }
        if (!changed && state_of(source) == main_before && state_of(journal) == journal_before) {
            return;
        }
        std::error_code ignored;
        fs::remove(copy, ignored);
        remove_side_files(copy);
        if (std::chrono::steady_clock::now() >= deadline) {
            throw kept_changing();
        }
        std::this_thread::sleep_for(backoff_pause(attempt));
        if (waiting) {
            waiting();
        }
    }
}

}  // namespace sanitize
