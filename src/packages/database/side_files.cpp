#include "packages/database/side_files.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <system_error>

#include "support/errors.hpp"
#include "support/platform.hpp"

namespace sanitize {

namespace fs = std::filesystem;

namespace {

constexpr const char* WAL_SUFFIX = "-wal";
constexpr const char* JOURNAL_SUFFIX = "-journal";
constexpr std::array<const char*, 3> SIDE_SUFFIXES{"-wal", "-shm", "-journal"};
// A server that writes without pause could make every copy inconsistent; after this many
// attempts the run ends with an error rather than a copy of mixed states.
constexpr int COPY_ATTEMPTS = 5;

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
    state.size = fs::file_size(path, error);
    if (error) {
        return FileState{};
    }
    state.written = fs::last_write_time(path, error);
    state.exists = !error;
    return state;
}

bool exists_nonempty(const FileState& state) {
    return state.exists && state.size > 0;
}

}  // namespace

void remove_side_files(const fs::path& database) noexcept {
    std::error_code ignored;
    for (const char* suffix : SIDE_SUFFIXES) {
        fs::remove(with_suffix(database, suffix), ignored);
    }
}

void copy_database_files(const fs::path& source, const fs::path& copy) {
    const fs::path wal = with_suffix(source, WAL_SUFFIX);
    const fs::path journal = with_suffix(source, JOURNAL_SUFFIX);
    for (int attempt = 1;; ++attempt) {
        const FileState main_before = state_of(source);
        const FileState journal_before = state_of(journal);
        platform::copy_file_content(source, copy);
        bool vanished = false;
        // A side file that goes away meanwhile was folded into the main file: a new attempt.
        auto copy_side_file = [&](const fs::path& side, const char* suffix) {
            try {
                platform::copy_file_content(side, with_suffix(copy, suffix));
            } catch (const FileSystemError&) {
                if (state_of(side).exists) {
                    throw;
                }
                vanished = true;
            }
        };
        // The WAL after the main file: a WAL only grows until a checkpoint has written it
        // into the main file, which the check below notices.
        if (state_of(wal).exists) {
            copy_side_file(wal, WAL_SUFFIX);
        }
        // An empty journal holds no transaction; SQLite itself tells whether a non-empty one
        // is hot (and otherwise leaves it alone).
        if (exists_nonempty(journal_before)) {
            copy_side_file(journal, JOURNAL_SUFFIX);
        }
        if (!vanished && state_of(source) == main_before && state_of(journal) == journal_before) {
            return;
        }
        std::error_code ignored;
        fs::remove(copy, ignored);
        remove_side_files(copy);
        if (attempt == COPY_ATTEMPTS) {
            throw FileSystemError("cannot copy '" + source.string() + "': it kept changing while it was copied (" +
                                  std::to_string(COPY_ATTEMPTS) + " attempts)");
        }
    }
}

}  // namespace sanitize
