#include "support/platform.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>

#include "support/errors.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace sanitize::platform {

namespace fs = std::filesystem;

namespace {
[[noreturn]] void fail(const std::string& what, const fs::path& path, int error) {
    throw FileSystemError(what + " '" + path.string() + "': " + std::generic_category().message(error));
}

using PathChar = fs::path::value_type;

// Room for the longest path the system takes, plus the longest side-file suffix.
constexpr std::size_t WORK_PATH_CAPACITY = 4096;
constexpr std::size_t SIDE_SUFFIX_CAPACITY = 16;

// One slot: two buffers, of which `active` names the one that holds the path (-1: none). A
// new path is written into the other buffer and then published with one atomic store, so a
// handler running at any moment sees a complete path or none.
struct WorkFileSlot {
    PathChar paths[2][WORK_PATH_CAPACITY + SIDE_SUFFIX_CAPACITY]{};
    std::atomic<int> active{-1};
};
WorkFileSlot g_work_files[WORK_SLOT_COUNT];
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

void publish_work_file(WorkSlot slot, const fs::path& path) {
    WorkFileSlot& target = g_work_files[static_cast<int>(slot)];
    const fs::path::string_type& text = path.native();
    if (text.empty() || text.size() >= WORK_PATH_CAPACITY) {
        target.active.store(-1);
        return;
    }
    const int next = target.active.load() == 0 ? 1 : 0;
    std::memcpy(target.paths[next], text.c_str(), (text.size() + 1) * sizeof(PathChar));
    target.active.store(next);
}

// Removes every work file and its side files. Async-signal-safe on POSIX: no allocation, no
// lock, only unlink.
template <typename Remove>
void remove_work_files(Remove&& remove) noexcept {
    for (WorkFileSlot& slot : g_work_files) {
        const int active = slot.active.load();
        if (active < 0) {
            continue;
        }
        const PathChar* base = slot.paths[active];
        const std::size_t length = path_length(base);
        PathChar name[WORK_PATH_CAPACITY + SIDE_SUFFIX_CAPACITY];
        std::memcpy(name, base, (length + 1) * sizeof(PathChar));
        remove(name);
        for (const char* suffix : SQLITE_SIDE_SUFFIXES) {
            // The endings are ASCII: each character widens to a path character as it is.
            std::size_t end = length;
            for (const char* c = suffix; *c != '\0' && end + 1 < std::size(name); ++c) {
                name[end++] = static_cast<PathChar>(*c);
            }
            name[end] = 0;
            remove(name);
        }
    }
}

// The line written when a signal ends the run, one per signal the tool handles.
constexpr const char* INTERRUPT_LINE_INT =
    "Interrupted: SIGINT (signal 2) received; no unfinished copy is left, finished copies stay\n";
constexpr const char* INTERRUPT_LINE_TERM =
    "Interrupted: SIGTERM (signal 15) received; no unfinished copy is left, finished copies stay\n";
constexpr const char* INTERRUPT_LINE_HUP =
    "Interrupted: SIGHUP (signal 1) received; no unfinished copy is left, finished copies stay\n";
}  // namespace

void set_work_file(WorkSlot slot, const fs::path& path) {
#ifdef _WIN32
    publish_work_file(slot, path);
#else
    // The handler must not run in this thread while the slot changes.
    sigset_t blocked;
    sigset_t previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    publish_work_file(slot, path);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#endif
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

#ifdef _WIN32

fs::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) {
            throw FileSystemError("cannot determine the executable's path");
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    return fs::canonical(fs::path(buffer));
}

void write_stderr(std::string_view bytes) {
    (void)_write(2, bytes.data(), static_cast<unsigned>(bytes.size()));
}

OutputFile::OutputFile(const fs::path& path, FileAccess) : m_path(path) {
    // A new file takes the access rules of its folder, whichever access is asked for.
    std::error_code ignored;
    if (fs::is_symlink(path, ignored)) {
        throw FileSystemError("cannot open '" + path.string() + "': it is a symbolic link, which is never followed");
    }
    m_fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (m_fd < 0) fail("cannot open", path, errno);
}

OutputFile::~OutputFile() {
    if (m_fd >= 0) _close(m_fd);
}

void OutputFile::write(std::string_view bytes) {
    (void)_write(m_fd, bytes.data(), static_cast<unsigned>(bytes.size()));
}

void OutputFile::write_all(std::string_view bytes) {
    if (_write(m_fd, bytes.data(), static_cast<unsigned>(bytes.size())) != static_cast<int>(bytes.size())) {
        fail("cannot write", m_path, errno);
    }
}

void OutputFile::close() {
    int fd = m_fd;
    m_fd = -1;
    if (fd >= 0 && _close(fd) != 0) fail("cannot write", m_path, errno);
}

void copy_file_content(const fs::path& from, const fs::path& to) {
    if (fs::exists(to)) fail("cannot create", to, EEXIST);
    std::error_code error;
    fs::copy_file(from, to, error);
    if (error) throw FileSystemError("cannot copy '" + from.string() + "': " + error.message());
    // Only the content is copied: a read-only source must not give a read-only copy.
    fs::permissions(to, fs::perms::owner_write, fs::perm_options::add, error);
}

void create_private_file(const fs::path& path) {
    const int fd = _wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) fail("cannot create", path, errno);
    _close(fd);
}

void give_default_access(const fs::path&) {}

long process_id() {
    return _getpid();
}

std::size_t usable_cores() noexcept {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
        std::size_t count = 0;
        for (; process_mask != 0; process_mask &= process_mask - 1) {
            ++count;
        }
        return count;
    }
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

bool try_rename_no_replace(const fs::path& from, const fs::path& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists.
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
        return false;
    }
    throw FileSystemError("cannot create '" + to.string() + "': error " + std::to_string(error));
}

bool process_running(long pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        // Access denied means the process is there.
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

bool stderr_is_terminal() {
    return _isatty(2) != 0;
}

int terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        return info.srWindow.Right - info.srWindow.Left + 1;
    }
    return 80;
}

namespace {
// Runs on a thread of its own. Files that are still open elsewhere in the process may
// resist deletion here; the next run removes what is left, as after a killed process.
BOOL WINAPI on_console_event(DWORD event) {
    const char* line = nullptr;
    int status = 0;
    switch (event) {
        case CTRL_C_EVENT:
            line = INTERRUPT_LINE_INT;
            status = 128 + 2;
            break;
        case CTRL_BREAK_EVENT:
            line = INTERRUPT_LINE_TERM;
            status = 128 + 15;
            break;
        case CTRL_CLOSE_EVENT:
            line = INTERRUPT_LINE_HUP;
            status = 128 + 1;
            break;
        default:
            return FALSE;
    }
    remove_work_files([](const wchar_t* name) { DeleteFileW(name); });
    if (g_interrupt_erases_line.load()) {
        (void)_write(2, ERASE_LINE, static_cast<unsigned>(std::strlen(ERASE_LINE)));
    }
    (void)_write(2, line, static_cast<unsigned>(std::strlen(line)));
    ExitProcess(static_cast<UINT>(status));
    return TRUE;
}
}  // namespace

void install_interrupt_handlers() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void sync_file(const fs::path& path) {
    int fd = _wopen(path.c_str(), _O_RDWR | _O_BINARY);
    if (fd < 0) fail("cannot open", path, errno);
    int rc = _commit(fd);
    int error = errno;
    _close(fd);
    if (rc != 0) fail("cannot write", path, error);
}

void return_large_blocks_when_freed() noexcept {}

#else

fs::path executable_path() {
    return fs::canonical("/proc/self/exe");
}

namespace {
// 0 when every byte was written, else the error number.
int write_fd(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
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
}  // namespace

void write_stderr(std::string_view bytes) {
    (void)write_fd(2, bytes);
}

OutputFile::OutputFile(const fs::path& path, FileAccess access) : m_path(path) {
    const bool owner_only = access == FileAccess::OwnerOnly;
    // A link planted under the name must not lead the run to empty its target.
    m_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, owner_only ? 0600 : 0666);
    if (m_fd < 0) {
        if (errno == ELOOP) {
            throw FileSystemError("cannot open '" + path.string() +
                                  "': it is a symbolic link, which is never followed");
        }
        fail("cannot open", path, errno);
    }
    // A file that was there already keeps its mode when it is opened.
    if (owner_only && ::fchmod(m_fd, 0600) != 0) {
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        fail("cannot restrict access to", path, error);
    }
}

OutputFile::~OutputFile() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void OutputFile::write(std::string_view bytes) {
    (void)write_fd(m_fd, bytes);
}

void OutputFile::write_all(std::string_view bytes) {
    if (int error = write_fd(m_fd, bytes); error != 0) {
        fail("cannot write", m_path, error);
    }
}

void OutputFile::close() {
    int fd = m_fd;
    m_fd = -1;
    if (fd >= 0 && ::close(fd) != 0) {
        fail("cannot write", m_path, errno);
    }
}

namespace {
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release_close() {
        int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};
}  // namespace

void copy_file_content(const fs::path& from, const fs::path& to) {
    // Opened without blocking, so that a FIFO or device under a database's name cannot
    // hang the run; only a regular file is copied.
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (in.get() < 0) {
        fail("cannot open", from, errno);
    }
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) {
        fail("cannot read", from, errno);
    }
    if (S_ISDIR(info.st_mode)) {
        fail("cannot copy", from, EISDIR);
    }
    if (!S_ISREG(info.st_mode)) {
        throw FileSystemError("cannot copy '" + from.string() + "': not a regular file");
    }
    int flags = ::fcntl(in.get(), F_GETFL);
    if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        fail("cannot read", from, errno);
    }
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        fail("cannot create", to, errno);
    }
    // The kernel copies the data (copy_file_range); read/write where it cannot.
    bool kernel_copy = true;
    for (;;) {
        if (kernel_copy) {
            ssize_t copied = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
            if (copied > 0) {
                continue;
            }
            if (copied == 0) {
                break;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
                kernel_copy = false;
                continue;
            }
            fail("cannot copy to", to, errno);
        }
        char buffer[1 << 16];
        ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got == 0) {
            break;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot read", from, errno);
        }
        const char* data = buffer;
        while (got > 0) {
            ssize_t written = ::write(out.get(), data, static_cast<std::size_t>(got));
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                fail("cannot write", to, errno);
            }
            data += written;
            got -= written;
        }
    }
    if (out.release_close() != 0) {
        fail("cannot write", to, errno);
    }
}

void create_private_file(const fs::path& path) {
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0) {
        fail("cannot create", path, errno);
    }
    if (file.release_close() != 0) {
        fail("cannot write", path, errno);
    }
}

namespace {
// The process's umask. Read from /proc where it is shown, since setting it to learn it would
// change it for a moment for every thread; set and set back where it is not.
mode_t process_umask() {
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, status) != nullptr) {
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        }
        std::fclose(status);
        if (found) {
            return static_cast<mode_t>(mask);
        }
    }
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return mask;
}
}  // namespace

void give_default_access(const fs::path& path) {
    if (::chmod(path.c_str(), 0666 & ~process_umask()) != 0) {
        fail("cannot change the access of", path, errno);
    }
}

long process_id() {
    return static_cast<long>(::getpid());
}

std::size_t usable_cores() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) {
            return static_cast<std::size_t>(count);
        }
    }
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

bool try_rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        fail("cannot create", to, errno);
    }
    // A file system without the flag: a hard link fails when the name is taken.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) {
            return false;
        }
        fail("cannot create", to, errno);
    }
    ::unlink(from.c_str());
    return true;
}

bool process_running(long pid) {
    if (pid <= 0) {
        return false;
    }
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

bool stderr_is_terminal() {
    return ::isatty(2) == 1;
}

int terminal_columns() {
    struct winsize size {};
    if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

namespace {
void write_all_signal_safe(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t written = ::write(2, text, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        text += written;
        left -= static_cast<std::size_t>(written);
    }
}

// Only async-signal-safe calls: unlink, write, _exit. The work is done here rather than in
// the main thread, so a signal that arrives deep inside SQLite or key generation still
// ends the run at once.
extern "C" void on_interrupt(int signal_number) {
    remove_work_files([](const char* name) { ::unlink(name); });
    if (g_interrupt_erases_line.load()) {
        write_all_signal_safe(ERASE_LINE);
    }
    switch (signal_number) {
        case SIGINT:
            write_all_signal_safe(INTERRUPT_LINE_INT);
            break;
        case SIGTERM:
            write_all_signal_safe(INTERRUPT_LINE_TERM);
            break;
        default:
            write_all_signal_safe(INTERRUPT_LINE_HUP);
            break;
    }
    ::_exit(128 + signal_number);
}
}  // namespace

void install_interrupt_handlers() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    // While one signal is handled, the others wait: the handler ends the process anyway.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        ::sigaction(signal_number, &action, nullptr);
    }
}

void sync_file(const fs::path& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        fail("cannot open", path, errno);
    }
    if (::fsync(file.get()) != 0) {
        fail("cannot write", path, errno);
    }
}

void return_large_blocks_when_freed() noexcept {
#if defined(__GLIBC__)
    // A fixed threshold: blocks from 256 KiB up are mapped on their own and unmapped when
    // freed (glibc raises a dynamic threshold past them after the first few are freed).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

#endif

void rename_no_replace(const fs::path& from, const fs::path& to) {
    if (!try_rename_no_replace(from, to)) {
        fail("cannot create", to, EEXIST);
    }
}

void write_file_atomically(const fs::path& path, std::string_view content) {
    write_file_atomically(path, [content](const PieceWriter& write) { write(content); });
}

void write_file_atomically(const fs::path& path, const std::function<void(const PieceWriter&)>& produce) {
    fs::path temporary = path;
    temporary += ".tmp-" + std::to_string(process_id());
    // An interrupt while it is written removes the temporary file.
    WorkFileScope work_file(WorkSlot::Temporary, temporary);
    std::error_code error;
    try {
        // Private while it is written: what it holds may be as sensitive as the sources.
        OutputFile file(temporary, FileAccess::OwnerOnly);
        produce([&file](std::string_view piece) { file.write_all(piece); });
        file.close();
        give_default_access(temporary);
    } catch (...) {
        fs::remove(temporary, error);
        throw;
    }
    fs::rename(temporary, path, error);
    if (error) {
        fs::remove(temporary, error);
        throw FileSystemError("cannot write '" + path.string() + "'");
    }
}

}  // namespace sanitize::platform
