// What the platform layer does the same way on every system, on top of the primitives that
// platform_posix.cpp and platform_windows.cpp define (platform_internal.hpp).
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "support/errors.hpp"
#include "support/platform.hpp"
#include "support/platform_internal.hpp"

namespace sanitize::platform {

namespace fs = std::filesystem;

std::string error_reason(int error) {
    std::string reason = std::generic_category().message(error);
#ifdef EDQUOT
    const bool full = error == ENOSPC || error == EDQUOT;
#else
    const bool full = error == ENOSPC;
#endif
    return full ? "the disk is full (" + reason + ")" : reason;
}

void detail::fail(const std::string& what, const fs::path& path, int error) {
    throw FileSystemError(what + " '" + path.string() + "': " + error_reason(error));
}

namespace {
using detail::PathChar;

// Room for the longest path the system takes, plus the longest side-file ending.
constexpr std::size_t WORK_PATH_CAPACITY = 4096;
constexpr std::size_t SIDE_ENDING_CAPACITY = 16;

// One work file as the handlers read it.
struct WorkFileEntry {
    PathChar path[WORK_PATH_CAPACITY + SIDE_ENDING_CAPACITY]{};
    std::span<const char* const> side_endings;
};

// The place of one WorkFileScope: two entries, of which `active` names the one that holds the
// file (-1: none). A new file is written into the other entry and then published with one
// atomic store, so a handler running at any moment sees a complete entry or none.
struct WorkFileSlot {
    std::atomic<bool> taken{false};
    std::atomic<int> active{-1};
    // The entry written last; only the scope that holds the slot touches it.
    int last = 1;
    WorkFileEntry entries[2];
};
WorkFileSlot g_work_files[MAX_WORK_FILES];

// What the handlers never read: the name a slot's file is known by to those who make it, and the
// lock that its maker holds on it. Guarded by g_work_file_locks_mutex.
struct WorkFileLock {
    fs::path::string_type name;
    detail::LockHolder holder = detail::NO_LOCK;
};
WorkFileLock g_work_file_locks[MAX_WORK_FILES];
std::mutex g_work_file_locks_mutex;
std::atomic<bool> g_interrupt_erases_line{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the interrupt handler reads these without locks");

std::size_t path_length(const PathChar* text) {
    std::size_t length = 0;
    while (text[length] != 0) {
        ++length;
    }
    return length;
}

// Takes a free slot for `path` and publishes the file there.
std::size_t hold_work_file(const fs::path& path, std::span<const char* const> side_endings) {
    // The handlers remove the files by a name that works at any length.
    const fs::path::string_type text = path.empty() ? fs::path::string_type() : long_form(path).native();
    std::size_t index = 0;
    for (bool taken = false; !g_work_files[index].taken.compare_exchange_strong(taken, true); taken = false) {
        if (++index == MAX_WORK_FILES) {
            throw std::length_error("more work files at once than the interrupt handler holds");
        }
    }
    {
        const std::lock_guard guard(g_work_file_locks_mutex);
        g_work_file_locks[index].name = text;
    }
    WorkFileSlot& slot = g_work_files[index];
    if (text.empty() || text.size() >= WORK_PATH_CAPACITY) {
        return index;
    }
    detail::without_interrupts([&] {
        slot.last = slot.last == 0 ? 1 : 0;
        WorkFileEntry& entry = slot.entries[slot.last];
        std::memcpy(entry.path, text.c_str(), (text.size() + 1) * sizeof(PathChar));
        entry.side_endings = side_endings;
        slot.active.store(slot.last);
    });
    return index;
}

// The signals that end a run, each with the line that install_interrupt_handlers made for it.
// The lines are never destroyed: a handler may still run while the process's static objects are.
struct InterruptSignal {
    const char* name;
    int number;
};
constexpr InterruptSignal INTERRUPT_SIGNALS[] = {
    {"SIGINT", detail::SIGNAL_INTERRUPT}, {"SIGTERM", detail::SIGNAL_TERMINATE}, {"SIGHUP", detail::SIGNAL_HANGUP}};
std::string* const g_interrupt_lines = new std::string[std::size(INTERRUPT_SIGNALS)];
}  // namespace

WorkFileScope::WorkFileScope(const fs::path& path, std::span<const char* const> side_endings)
    : m_slot(hold_work_file(path, side_endings)) {}

WorkFileScope::~WorkFileScope() {
    WorkFileSlot& slot = g_work_files[m_slot];
    detail::without_interrupts([&slot] { slot.active.store(-1); });
    detail::LockHolder holder = detail::NO_LOCK;
    {
        const std::lock_guard guard(g_work_file_locks_mutex);
        WorkFileLock& lock = g_work_file_locks[m_slot];
        lock.name.clear();
        std::swap(holder, lock.holder);
    }
    detail::unlock_work_file(holder);
    slot.taken.store(false);
}

bool detail::lock_if_work_file(const fs::path& path) {
    const fs::path::string_type text = long_form(path).native();
    const std::lock_guard guard(g_work_file_locks_mutex);
    for (WorkFileLock& lock : g_work_file_locks) {
        if (!lock.name.empty() && lock.name == text) {
            // The lock of a file made under this name before goes first: the two would be two
            // holders of one byte, and the new one would wait for the old one for good.
            unlock_work_file(lock.holder);
            lock.holder = NO_LOCK;
            const LockHolder holder = lock_work_file(path);
            if (holder == REMOVED_MEANWHILE) {
                return false;
            }
            lock.holder = holder;
            return true;
        }
    }
    return true;
}

void detail::fail_removed_meanwhile(const fs::path& path) {
    throw FileSystemError("cannot keep '" + path.string() +
                          "': another run kept removing it as a leftover while this run made it");
}

void detail::remove_work_files(void (*remove)(const PathChar* name)) noexcept {
    for (WorkFileSlot& slot : g_work_files) {
        const int active = slot.active.load();
        if (active < 0) {
            continue;
        }
        const WorkFileEntry& entry = slot.entries[active];
        const std::size_t length = path_length(entry.path);
        PathChar name[WORK_PATH_CAPACITY + SIDE_ENDING_CAPACITY];
        std::memcpy(name, entry.path, (length + 1) * sizeof(PathChar));
        remove(name);
        for (const char* ending : entry.side_endings) {
            // The endings are ASCII: each character widens to a path character as it is.
            std::size_t end = length;
            const char* c = ending;
            for (; *c != '\0' && end + 1 < std::size(name); ++c) {
                name[end++] = static_cast<PathChar>(*c);
            }
            // An ending cut short would name another file.
            if (*c != '\0') {
                continue;
            }
            name[end] = 0;
            remove(name);
        }
    }
}

void detail::make_interrupt_lines(const InterruptLine& line) {
    for (std::size_t i = 0; i < std::size(INTERRUPT_SIGNALS); ++i) {
        g_interrupt_lines[i] = line(INTERRUPT_SIGNALS[i].name, INTERRUPT_SIGNALS[i].number) + "\n";
    }
}

const char* detail::interrupt_line(int signal_number) noexcept {
    std::size_t i = 0;
    while (i + 1 < std::size(INTERRUPT_SIGNALS) && INTERRUPT_SIGNALS[i].number != signal_number) {
        ++i;
    }
    return g_interrupt_lines[i].c_str();
}

bool detail::interrupt_erases_line() noexcept {
    return g_interrupt_erases_line.load();
}

void set_interrupt_erases_line(bool erase) {
    g_interrupt_erases_line.store(erase);
}

std::string strip_trailing_quotes(std::string argument, bool windows) {
    if (windows) {
        while (!argument.empty() && argument.back() == '"') {
            argument.pop_back();
        }
    }
    return argument;
}

int detail::write_fd(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const std::int64_t written = write_some(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return 0;
}

OutputFile::~OutputFile() {
    if (m_fd >= 0) {
        (void)detail::close_fd(m_fd);
    }
}

int OutputFile::write(std::string_view bytes) {
    return m_fd < 0 ? EBADF : detail::write_fd(m_fd, bytes);
}

void OutputFile::write_all(std::string_view bytes) {
    if (int error = detail::write_fd(m_fd, bytes); error != 0) {
        detail::fail("cannot write", m_path, error);
    }
}

int OutputFile::rewrite_from(std::uint64_t offset, std::string_view bytes) {
    if (m_fd < 0 || !detail::seek_fd(m_fd, static_cast<std::int64_t>(offset), SEEK_SET)) {
        return m_fd < 0 ? EBADF : errno;
    }
    const int error = detail::write_fd(m_fd, bytes);
    detail::truncate_fd(m_fd, offset + bytes.size());
    (void)detail::seek_fd(m_fd, 0, SEEK_END);
    return error;
}

void OutputFile::close() {
    const int fd = m_fd;
    m_fd = -1;
    if (fd >= 0 && detail::close_fd(fd) != 0) {
        detail::fail("cannot write", m_path, errno);
    }
}

std::unique_ptr<OutputFile> take_name_for_output(const fs::path& path, FileAccess access) {
    detail::refuse_link(path);
    fs::path temporary = path;
    temporary += ".tmp-" + std::to_string(process_id());
    // An interrupt before it has its name removes it.
    const WorkFileScope work_file(temporary);
    auto file = std::make_unique<OutputFile>(temporary, access);
    if (detail::replace_by_rename(temporary, path)) {
        file->m_path = path;
        return file;
    }
    file.reset();
    remove_file(temporary);
    return std::make_unique<OutputFile>(path, access);
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
    if (!try_rename_no_replace(from, to)) {
        detail::fail("cannot create", to, EEXIST);
    }
}

void write_file_atomically(const fs::path& path, std::string_view content, FileAccess access, Existing existing) {
    write_file_atomically(
        path, [content](const PieceWriter& write) { write(content); }, access, existing);
}

void write_file_atomically(const fs::path& path, const std::function<void(const PieceWriter&)>& produce,
                           FileAccess access, Existing existing) {
    fs::path temporary = path;
    temporary += ".tmp-" + std::to_string(process_id());
    // An interrupt while it is written removes the temporary file.
    const WorkFileScope work_file(temporary);
    std::error_code error;
    try {
        // Private while it is written: what it holds may be sensitive.
        OutputFile file(temporary, FileAccess::OwnerOnly);
        produce([&file](std::string_view piece) { file.write_all(piece); });
        file.close();
        if (access == FileAccess::Default) {
            give_default_access(temporary);
        }
    } catch (...) {
        remove_file(temporary);
        throw;
    }
    if (existing == Existing::Refuse) {
        try {
            rename_no_replace(temporary, path);
        } catch (...) {
            remove_file(temporary);
            throw;
        }
        return;
    }
    fs::rename(long_form(temporary), long_form(path), error);
    if (error) {
        remove_file(temporary);
        throw FileSystemError("cannot write '" + path.string() + "'");
    }
}

}  // namespace sanitize::platform
