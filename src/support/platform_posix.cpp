// The platform layer on Linux and the other POSIX systems.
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

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>
#include <thread>

#include "support/errors.hpp"
#include "support/platform.hpp"
#include "support/platform_internal.hpp"

namespace sanitize::platform {

namespace fs = std::filesystem;
using detail::fail;

static_assert(SIGHUP == detail::SIGNAL_HANGUP && SIGINT == detail::SIGNAL_INTERRUPT &&
                  SIGTERM == detail::SIGNAL_TERMINATE,
              "the interrupt lines and exit statuses take the signals' numbers");

fs::path long_form(const fs::path& path) {
    return path;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return {argv, argv + argc};
}

void prepare_console() {}

fs::path executable_path() {
    return fs::canonical("/proc/self/exe");
}

std::int64_t detail::write_some(int fd, const char* data, std::size_t size) {
    return ::write(fd, data, size);
}

bool detail::seek_fd(int fd, std::int64_t offset, int origin) {
    return ::lseek(fd, static_cast<off_t>(offset), origin) >= 0;
}

void detail::truncate_fd(int fd, std::uint64_t size) {
    (void)::ftruncate(fd, static_cast<off_t>(size));
}

int detail::close_fd(int fd) {
    return ::close(fd);
}

namespace {
// The signals that end a run.
sigset_t interrupt_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}
}  // namespace

void detail::without_interrupts(const std::function<void()>& change) {
    const sigset_t blocked = interrupt_signals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    change();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void write_stderr(std::string_view bytes) {
    (void)detail::write_fd(2, bytes);
}

OutputFile::OutputFile(const fs::path& path, FileAccess access) : m_path(path) {
    const bool owner_only = access == FileAccess::OwnerOnly;
    for (int attempt = 1;; ++attempt) {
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
        if (detail::lock_if_work_file(path)) {
            return;
        }
        ::close(m_fd);
        m_fd = -1;
        if (attempt == detail::WORK_FILE_ATTEMPTS) {
            detail::fail_removed_meanwhile(path);
        }
    }
}

std::string system_error_reason(int error) {
    return error_reason(error);
}

namespace detail {

void refuse_link(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        throw FileSystemError("cannot open '" + path.string() + "': it is a symbolic link, which is never followed");
    }
}

bool replace_by_rename(const fs::path& from, const fs::path& to) noexcept {
    return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace detail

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
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    int release_close() {
        int rc = ::close(m_fd);
        m_fd = -1;
        return rc;
    }

private:
    int m_fd;
};
}  // namespace

namespace {
// Creates the new file `path` (an existing name fails), owner-only, and takes its work-file lock
// when a WorkFileScope holds it. Returns its descriptor, open for writing.
int create_locked(const fs::path& path) {
    for (int attempt = 1;; ++attempt) {
        Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (file.get() < 0) {
            fail("cannot create", path, errno);
        }
        if (detail::lock_if_work_file(path)) {
            return file.release();
        }
        if (attempt == detail::WORK_FILE_ATTEMPTS) {
            detail::fail_removed_meanwhile(path);
        }
    }
}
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
    // Locked before the first byte: a sweep must not take a copy being made for a leftover.
    Fd out(create_locked(to));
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
    Fd file(create_locked(path));
    if (file.release_close() != 0) {
        fail("cannot write", path, errno);
    }
}

namespace {
// The work-file lock's byte, as fcntl takes it: `type` F_WRLCK for the maker, F_RDLCK for a
// sweep's test. Open-file-description locks, not classic POSIX ones: those belong to the process
// and all go when any of its descriptors of the file closes, which SQLite does many times.
struct flock work_file_lock(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(detail::WORK_FILE_LOCK_OFFSET);
    lock.l_len = 1;
    return lock;
}

}  // namespace

detail::LockHolder detail::lock_work_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        return errno == ENOENT ? REMOVED_MEANWHILE : NO_LOCK;
    }
    struct flock lock = work_file_lock(F_WRLCK);
    int result = 0;
    while ((result = ::fcntl(fd, F_OFD_SETLKW, &lock)) != 0 && errno == EINTR) {
    }
    if (result != 0) {
        ::close(fd);
        return NO_LOCK;
    }
    // A sweep that held the byte first has removed the file while this process waited.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_nlink == 0) {
        ::close(fd);
        return REMOVED_MEANWHILE;
    }
    return fd;
}

void detail::unlock_work_file(LockHolder holder) noexcept {
    if (holder != NO_LOCK) {
        ::close(static_cast<int>(holder));
    }
}

bool remove_abandoned(const fs::path& path, LeftoverKind kind) noexcept {
    // Without blocking: a FIFO under such a name must not hang the sweep.
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) {
        return false;
    }
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
        return false;
    }
    if (kind == LeftoverKind::WorkFile) {
        struct flock lock = work_file_lock(F_RDLCK);
        if (::fcntl(file.get(), F_OFD_SETLK, &lock) != 0) {
            return false;
        }
    }
    // The name still leads to the file tested, and it goes while the lock is held: a maker that
    // waits for the byte finds its file removed.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        return false;
    }
    return ::unlink(path.c_str()) == 0;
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

std::tm local_time(std::time_t seconds) {
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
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

void hold_own_console() {}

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

void unlink_work_file(const char* name) {
    ::unlink(name);
}

// Only async-signal-safe calls: unlink, write, _exit. The work is done here rather than in
// the main thread, so a signal that arrives deep inside a library call still ends the run at
// once.
extern "C" void on_interrupt(int signal_number) {
    detail::remove_work_files(unlink_work_file);
    if (detail::interrupt_erases_line()) {
        write_all_signal_safe(ERASE_LINE);
    }
    write_all_signal_safe(detail::interrupt_line(signal_number));
    ::_exit(128 + signal_number);
}
}  // namespace

void install_interrupt_handlers(const InterruptLine& line) {
    detail::make_interrupt_lines(line);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    // While one signal is handled, the others wait: the handler ends the process anyway.
    action.sa_mask = interrupt_signals();
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            continue;
        }
        ::sigaction(signal_number, &action, nullptr);
    }
}

namespace {
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_previous_crash_actions[std::size(CRASH_SIGNALS)];
constexpr std::size_t CRASH_STACK_SIZE = std::size_t{64} * 1024;

// Only async-signal-safe calls: unlink, write, sigaction, raise.
extern "C" void on_crash(int signal_number, siginfo_t* info, void*) {
    detail::remove_work_files(unlink_work_file);
    if (detail::interrupt_erases_line()) {
        write_all_signal_safe(ERASE_LINE);
    }
    for (std::size_t i = 0; i < std::size(CRASH_SIGNALS); ++i) {
        if (CRASH_SIGNALS[i] == signal_number) {
            ::sigaction(signal_number, &g_previous_crash_actions[i], nullptr);
        }
    }
    // A fault of the processor comes again when its instruction runs again, now to the
    // handler that was there before, with what it needs to know of the fault; a signal that
    // was sent (abort, kill) is sent again, and waits until this handler returns.
    if (signal_number == SIGABRT || info == nullptr || info->si_code <= 0) {
        ::raise(signal_number);
    }
}
}  // namespace

void install_crash_handlers() {
    static CrashStack main_stack;
    struct sigaction action {};
    action.sa_sigaction = on_crash;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // An interrupt does not cut into the removal.
    action.sa_mask = interrupt_signals();
    for (std::size_t i = 0; i < std::size(CRASH_SIGNALS); ++i) {
        ::sigaction(CRASH_SIGNALS[i], &action, &g_previous_crash_actions[i]);
    }
}

CrashStack::CrashStack() {
    void* memory = std::malloc(CRASH_STACK_SIZE);
    if (memory == nullptr) {
        return;
    }
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = CRASH_STACK_SIZE;
    if (::sigaltstack(&stack, nullptr) != 0) {
        std::free(memory);
        return;
    }
    m_stack = memory;
}

CrashStack::~CrashStack() {
    if (m_stack == nullptr) {
        return;
    }
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    std::free(m_stack);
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

namespace {
FolderListing listing_failure(const std::error_code& error) {
    const bool no_folder = error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
    return {{}, ListingFailure{error.message(), no_folder}};
}
}  // namespace

FolderListing list_folder(const fs::path& path) {
    std::error_code error;
    fs::directory_iterator it(path, error);
    if (error) {
        return listing_failure(error);
    }
    FolderListing listing;
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            return listing_failure(error);
        }
        FolderEntry entry;
        entry.name = it->path().filename().string();
        std::error_code ignored;
        entry.is_directory = it->is_directory(ignored);
        entry.is_symlink = it->is_symlink(ignored);
        listing.entries.push_back(std::move(entry));
    }
    if (error) {
        return listing_failure(error);
    }
    return listing;
}

bool is_directory(const fs::path& path) noexcept {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool is_regular_file(const fs::path& path) noexcept {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

bool is_same_or_inside(const fs::path& inner, const fs::path& outer) {
    struct stat target {};
    if (::stat(outer.c_str(), &target) != 0) {
        return false;
    }
    std::error_code error;
    // Links resolved, so that each parent below is a real one.
    fs::path at = fs::canonical(inner, error);
    if (error) {
        return false;
    }
    for (;;) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0 && info.st_dev == target.st_dev && info.st_ino == target.st_ino) {
            return true;
        }
        fs::path parent = at.parent_path();
        if (parent.empty() || parent == at) {
            return false;
        }
        at = std::move(parent);
    }
}

void create_directories(const fs::path& path) {
    if (platform::is_directory(path)) {
        return;
    }
    std::error_code error;
    fs::create_directories(path, error);
    if (error) {
        throw FileSystemError("cannot create directory '" + path.string() + "': " + error.message());
    }
}

bool remove_file(const fs::path& path) noexcept {
    std::error_code error;
    return fs::remove(path, error);
}

std::string sqlite_file_name(const fs::path& path) {
    return fs::absolute(path).string();
}

const char* sqlite_vfs() noexcept {
    return nullptr;
}

void return_large_blocks_when_freed() noexcept {
#if defined(__GLIBC__)
    // A fixed threshold: blocks from 256 KiB up are mapped on their own and unmapped when
    // freed (glibc raises a dynamic threshold past them after the first few are freed).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void return_freed_memory() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace sanitize::platform
