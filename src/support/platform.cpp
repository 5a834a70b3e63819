#include "support/platform.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>

#include "support/errors.hpp"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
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
    // The handler removes the files by a name that works at any length.
    const fs::path::string_type text = path.empty() ? fs::path::string_type() : long_form(path).native();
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

namespace {
// Owns a handle of the Windows API.
class Handle {
public:
    explicit Handle(HANDLE handle) : m_handle(handle) {}
    ~Handle() {
        if (valid()) {
            CloseHandle(m_handle);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle(Handle&& other) noexcept : m_handle(other.release()) {}
    Handle& operator=(Handle&&) = delete;
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
    HANDLE get() const { return m_handle; }
    HANDLE release() {
        HANDLE handle = m_handle;
        m_handle = INVALID_HANDLE_VALUE;
        return handle;
    }

private:
    HANDLE m_handle;
};

[[noreturn]] void fail_system(const std::string& what, const fs::path& path, DWORD error) {
    std::string message = std::system_category().message(static_cast<int>(error));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    throw FileSystemError(what + " '" + path.string() + "': " + message);
}

std::string utf8_from_wide(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
    return out;
}

std::wstring wide_from_utf8(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

// 0 when every byte was written to the C runtime's descriptor, else the error number.
int write_fd(int fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(left, 1u << 30));
        const int written = _write(fd, data, piece);
        if (written < 0) {
            return errno;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return 0;
}

bool is_console(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

// The security of a file that only the user the process runs as may open: a protected access
// list (nothing inherited from the folder) with one entry, that user with full access.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            fail_access(GetLastError());
        }
        const Handle owned_token(token);
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        m_user.resize(size);
        if (!GetTokenInformation(token, TokenUser, m_user.data(), size, &size)) {
            fail_access(GetLastError());
        }
        PSID user = reinterpret_cast<TOKEN_USER*>(m_user.data())->User.Sid;
        const DWORD acl_bytes = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user);
        m_acl.resize((acl_bytes + sizeof(DWORD) - 1) / sizeof(DWORD));
        if (!InitializeAcl(acl(), acl_bytes, ACL_REVISION) ||
            !AddAccessAllowedAce(acl(), ACL_REVISION, FILE_ALL_ACCESS, user) ||
            !InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl(), FALSE) ||
            !SetSecurityDescriptorControl(&m_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            fail_access(GetLastError());
        }
        m_attributes.nLength = sizeof m_attributes;
        m_attributes.lpSecurityDescriptor = &m_descriptor;
        m_attributes.bInheritHandle = FALSE;
    }
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

    SECURITY_ATTRIBUTES* attributes() { return &m_attributes; }
    // For a file that exists already; the handle needs WRITE_DAC.
    void apply_to(HANDLE file, const fs::path& path) {
        const DWORD error =
            SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, acl(), nullptr);
        if (error != ERROR_SUCCESS) {
            fail_system("cannot restrict access to", path, error);
        }
    }

private:
    ACL* acl() { return reinterpret_cast<ACL*>(m_acl.data()); }
    [[noreturn]] static void fail_access(DWORD error) {
        throw FileSystemError("cannot build an owner-only access list: " +
                              std::system_category().message(static_cast<int>(error)));
    }

    std::vector<unsigned char> m_user;
    // DWORD elements keep the list aligned as the system wants it.
    std::vector<DWORD> m_acl;
    SECURITY_DESCRIPTOR m_descriptor{};
    SECURITY_ATTRIBUTES m_attributes{};
};

// Creates the new file `path` (an existing name fails) with owner-only access.
Handle create_new_private(const fs::path& path, DWORD access) {
    OwnerOnlySecurity security;
    Handle file(CreateFileW(long_form(path).c_str(), access, 0, security.attributes(), CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
            fail("cannot create", path, EEXIST);
        }
        fail_system("cannot create", path, error);
    }
    return file;
}

// The console mode of standard error before the run, put back at exit.
DWORD g_original_console_mode = 0;
bool g_console_mode_changed = false;

void restore_console() {
    if (g_console_mode_changed) {
        SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), g_original_console_mode);
    }
}
}  // namespace

fs::path long_form(const fs::path& path) {
    const std::wstring& text = path.native();
    if (text.rfind(LR"(\\?\)", 0) == 0) {
        return path;
    }
    std::wstring absolute = fs::absolute(path).make_preferred().native();
    // A share (\\server\share\...) takes the form \\?\UNC\server\share\...
    if (absolute.rfind(LR"(\\)", 0) == 0) {
        return fs::path(LR"(\\?\UNC\)" + absolute.substr(2));
    }
    return fs::path(LR"(\\?\)" + absolute);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return {argv, argv + argc};
    }
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        arguments.push_back(utf8_from_wide(wide[i]));
    }
    LocalFree(wide);
    return arguments;
}

void prepare_console() {
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
    // The progress line moves the cursor with the same control sequences as on Linux.
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (GetConsoleMode(error, &g_original_console_mode) &&
        SetConsoleMode(error, g_original_console_mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        g_console_mode_changed = true;
        std::atexit(restore_console);
    }
}

fs::path executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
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
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (is_console(handle)) {
        const std::wstring wide = wide_from_utf8(bytes);
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    (void)write_fd(2, bytes);
}

OutputFile::OutputFile(const fs::path& path, FileAccess access) : m_path(path) {
    const bool owner_only = access == FileAccess::OwnerOnly;
    const std::wstring name = long_form(path).native();
    std::optional<OwnerOnlySecurity> security;
    if (owner_only) {
        security.emplace();
    }
    // The name itself is opened, never what a link there points to; refused below.
    Handle file(CreateFileW(name.c_str(), GENERIC_WRITE | (owner_only ? WRITE_DAC : 0),
                            FILE_SHARE_READ | FILE_SHARE_WRITE, security ? security->attributes() : nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    const bool existed = file.valid() && GetLastError() == ERROR_ALREADY_EXISTS;
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throw FileSystemError("cannot open '" + path.string() +
                              "': it is a symbolic link or junction, which is never followed");
    }
    if (!file.valid()) {
        fail_system("cannot open", path, GetLastError());
    }
    // A file that was there already keeps its access list when it is opened.
    if (security && existed) {
        security->apply_to(file.get(), path);
    }
    // Emptied only now that it is known to be the file itself.
    if (!SetEndOfFile(file.get())) {
        fail_system("cannot write", path, GetLastError());
    }
    m_fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_WRONLY | _O_BINARY);
    if (m_fd < 0) {
        fail("cannot open", path, errno);
    }
    file.release();
}

OutputFile::~OutputFile() {
    if (m_fd >= 0) {
        _close(m_fd);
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

void OutputFile::rewrite_from(std::uint64_t offset, std::string_view bytes) {
    if (m_fd < 0 || _lseeki64(m_fd, static_cast<__int64>(offset), SEEK_SET) < 0) {
        return;
    }
    (void)write_fd(m_fd, bytes);
    (void)_chsize_s(m_fd, static_cast<__int64>(offset + bytes.size()));
    (void)_lseeki64(m_fd, 0, SEEK_END);
}

void OutputFile::close() {
    const int fd = m_fd;
    m_fd = -1;
    if (fd >= 0 && _close(fd) != 0) {
        fail("cannot write", m_path, errno);
    }
}

void copy_file_content(const fs::path& from, const fs::path& to) {
    // Every sharing mode: a server that holds the file open with write or delete access
    // would otherwise make the open fail, and it must not be hindered while it is read.
    const std::wstring from_name = long_form(from).native();
    Handle in(CreateFileW(from_name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in.valid()) {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(from_name.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            fail("cannot copy", from, EISDIR);
        }
        fail_system("cannot open", from, error);
    }
    if (GetFileType(in.get()) != FILE_TYPE_DISK) {
        throw FileSystemError("cannot copy '" + from.string() + "': not a regular file");
    }
    Handle out = create_new_private(to, GENERIC_WRITE);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            fail_system("cannot read", from, GetLastError());
        }
        if (got == 0) {
            break;
        }
        const char* data = buffer.data();
        while (got > 0) {
            DWORD written = 0;
            if (!WriteFile(out.get(), data, got, &written, nullptr)) {
                fail_system("cannot write", to, GetLastError());
            }
            data += written;
            got -= written;
        }
    }
    if (!CloseHandle(out.release())) {
        fail_system("cannot write", to, GetLastError());
    }
}

void create_private_file(const fs::path& path) {
    Handle file = create_new_private(path, GENERIC_WRITE);
    if (!CloseHandle(file.release())) {
        fail_system("cannot write", path, GetLastError());
    }
}

void give_default_access(const fs::path& path) {
    // An empty list of its own, and the protection against inheritance lifted: what is left
    // is what the folder hands down, as for a file created there.
    ACL empty;
    if (!InitializeAcl(&empty, sizeof empty, ACL_REVISION)) {
        fail_system("cannot change the access of", path, GetLastError());
    }
    std::wstring name = long_form(path).native();
    const DWORD error = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                              DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                                              nullptr, nullptr, &empty, nullptr);
    if (error != ERROR_SUCCESS) {
        fail_system("cannot change the access of", path, error);
    }
}

long process_id() {
    return static_cast<long>(GetCurrentProcessId());
}

std::tm local_time(std::time_t seconds) {
    std::tm local{};
    localtime_s(&local, &seconds);
    return local;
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
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the target exists, in one step.
    if (MoveFileExW(long_form(from).c_str(), long_form(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
        return false;
    }
    fail_system("cannot create", to, error);
}

bool process_running(long pid) {
    if (pid <= 0) {
        return false;
    }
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
    return is_console(GetStdHandle(STD_ERROR_HANDLE));
}

int terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        return info.srWindow.Right - info.srWindow.Left + 1;
    }
    return 80;
}

namespace {
bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// Closes this process's handles to the file `name`. SQLite opens its files without delete
// sharing, so a work file cannot be removed while its connection holds it; the process ends
// right after, and nothing else gets to use the closed handles.
void close_own_handles_to(const wchar_t* name) {
    // Asking only for attributes conflicts with no sharing mode.
    HANDLE probe = CreateFileW(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        return;
    }
    BY_HANDLE_FILE_INFORMATION target;
    const bool known = GetFileInformationByHandle(probe, &target) != 0;
    CloseHandle(probe);
    if (!known) {
        return;
    }
    // Kernel handles are multiples of four; a process like this one holds a few hundred.
    for (std::uintptr_t value = 4; value < (1u << 16); value += 4) {
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        if (GetFileType(handle) != FILE_TYPE_DISK) {
            continue;
        }
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileInformationByHandle(handle, &info) && same_file(info, target)) {
            CloseHandle(handle);
        }
    }
}

void remove_work_file(const wchar_t* name) {
    if (DeleteFileW(name) || GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND) {
        return;
    }
    close_own_handles_to(name);
    DeleteFileW(name);
}

// Runs on a thread of its own, which the system starts for the event. Console events take
// the exit statuses of the signals they stand for: Ctrl-C 130 (SIGINT), Ctrl-Break 143
// (SIGTERM), closing the console 129 (SIGHUP).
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
    remove_work_files(remove_work_file);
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

namespace {
// The process is lost: its work files go, then the system handles the exception as it would
// have without this filter.
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS*) {
    remove_work_files(remove_work_file);
    return EXCEPTION_CONTINUE_SEARCH;
}

// abort() (and so std::terminate) raises SIGABRT first; the runtime ends the process when
// this returns.
extern "C" void on_abort(int) {
    remove_work_files(remove_work_file);
}
}  // namespace

void install_crash_handlers() {
    SetUnhandledExceptionFilter(on_unhandled_exception);
    std::signal(SIGABRT, on_abort);
}

CrashStack::CrashStack() = default;
CrashStack::~CrashStack() = default;

void sync_file(const fs::path& path) {
    Handle file(CreateFileW(long_form(path).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        fail_system("cannot open", path, GetLastError());
    }
    if (!FlushFileBuffers(file.get())) {
        fail_system("cannot write", path, GetLastError());
    }
}

namespace {
// A file's attributes with links followed, as the file opened through them has them.
std::optional<DWORD> followed_attributes(const fs::path& path) noexcept {
    try {
        // Backup semantics let a folder be opened; asking only for attributes conflicts with
        // no sharing mode.
        Handle file(CreateFileW(long_form(path).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        BY_HANDLE_FILE_INFORMATION info;
        if (!file.valid() || GetFileType(file.get()) != FILE_TYPE_DISK ||
            !GetFileInformationByHandle(file.get(), &info)) {
            return std::nullopt;
        }
        return info.dwFileAttributes;
    } catch (...) {
        return std::nullopt;
    }
}

// Owns a search handle of FindFirstFileExW.
struct SearchCloser {
    void operator()(HANDLE search) const noexcept { FindClose(search); }
};
using Search = std::unique_ptr<std::remove_pointer_t<HANDLE>, SearchCloser>;
}  // namespace

std::optional<std::vector<FolderEntry>> list_folder(const fs::path& path) {
    std::wstring pattern = long_form(path).native();
    if (pattern.back() != L'\\') {
        pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW found;
    HANDLE first = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (first == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const Search search(first);
    std::vector<FolderEntry> entries;
    do {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        FolderEntry entry;
        entry.name = utf8_from_wide(name);
        const bool reparse = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        entry.is_symlink =
            reparse && (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK || found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
        entry.is_directory = reparse ? platform::is_directory(path / fs::path(name))
                                     : (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entries.push_back(std::move(entry));
    } while (FindNextFileW(first, &found));
    if (GetLastError() != ERROR_NO_MORE_FILES) {
        return std::nullopt;
    }
    return entries;
}

bool is_directory(const fs::path& path) noexcept {
    const auto attributes = followed_attributes(path);
    return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_regular_file(const fs::path& path) noexcept {
    const auto attributes = followed_attributes(path);
    return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void create_directories(const fs::path& path) {
    if (platform::is_directory(path)) {
        return;
    }
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        platform::create_directories(parent);
    }
    if (!CreateDirectoryW(long_form(path).c_str(), nullptr)) {
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS || !platform::is_directory(path)) {
            fail_system("cannot create directory", path, error);
        }
    }
}

bool remove_file(const fs::path& path) noexcept {
    try {
        return DeleteFileW(long_form(path).c_str()) != 0;
    } catch (...) {
        return false;
    }
}

std::string sqlite_file_name(const fs::path& path) {
    const std::u8string text = long_form(path).u8string();
    return {text.begin(), text.end()};
}

const char* sqlite_vfs() noexcept {
    return "win32-longpath";
}

void return_large_blocks_when_freed() noexcept {}

#else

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

void OutputFile::rewrite_from(std::uint64_t offset, std::string_view bytes) {
    if (m_fd < 0 || ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return;
    }
    (void)write_fd(m_fd, bytes);
    (void)::ftruncate(m_fd, static_cast<off_t>(offset + bytes.size()));
    (void)::lseek(m_fd, 0, SEEK_END);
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

namespace {
constexpr int CRASH_SIGNALS[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
struct sigaction g_previous_crash_actions[std::size(CRASH_SIGNALS)];
constexpr std::size_t CRASH_STACK_SIZE = std::size_t{64} * 1024;

// Only async-signal-safe calls: unlink, write, sigaction, raise.
extern "C" void on_crash(int signal_number, siginfo_t* info, void*) {
    remove_work_files([](const char* name) { ::unlink(name); });
    if (g_interrupt_erases_line.load()) {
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
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaddset(&action.sa_mask, SIGHUP);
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

std::optional<std::vector<FolderEntry>> list_folder(const fs::path& path) {
    std::error_code error;
    fs::directory_iterator it(path, error);
    if (error) {
        return std::nullopt;
    }
    std::vector<FolderEntry> entries;
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) {
            return std::nullopt;
        }
        FolderEntry entry;
        entry.name = it->path().filename().string();
        std::error_code ignored;
        entry.is_directory = it->is_directory(ignored);
        entry.is_symlink = it->is_symlink(ignored);
        entries.push_back(std::move(entry));
    }
    if (error) {
        return std::nullopt;
    }
    return entries;
}

bool is_directory(const fs::path& path) noexcept {
    std::error_code error;
    return fs::is_directory(path, error);
}

bool is_regular_file(const fs::path& path) noexcept {
    std::error_code error;
    return fs::is_regular_file(path, error);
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
    return path.string();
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

#endif

void rename_no_replace(const fs::path& from, const fs::path& to) {
    if (!try_rename_no_replace(from, to)) {
        fail("cannot create", to, EEXIST);
    }
}

void write_file_atomically(const fs::path& path, std::string_view content, FileAccess access) {
    write_file_atomically(
        path, [content](const PieceWriter& write) { write(content); }, access);
}

void write_file_atomically(const fs::path& path, const std::function<void(const PieceWriter&)>& produce,
                           FileAccess access) {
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
        if (access == FileAccess::Default) {
            give_default_access(temporary);
        }
    } catch (...) {
        remove_file(temporary);
        throw;
    }
    fs::rename(long_form(temporary), long_form(path), error);
    if (error) {
        remove_file(temporary);
        throw FileSystemError("cannot write '" + path.string() + "'");
    }
}

}  // namespace sanitize::platform
