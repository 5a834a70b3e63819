// The platform layer on Windows.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

#include "support/errors.hpp"
#include "support/platform.hpp"
#include "support/platform_internal.hpp"

namespace sanitize::platform {

namespace fs = std::filesystem;
using detail::fail;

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

// The system's text for an error of GetLastError, without the full stop and line end it
// brings, so that it reads as the POSIX texts do inside one line.
std::string system_message(DWORD error) {
    std::string message = std::system_category().message(static_cast<int>(error));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return message;
}

// The same, a full disk named first.
std::string windows_reason(DWORD error) {
    const bool full = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
    return full ? "the disk is full (" + system_message(error) + ")" : system_message(error);
}

[[noreturn]] void fail_system(const std::string& what, const fs::path& path, DWORD error) {
    throw FileSystemError(what + " '" + path.string() + "': " + windows_reason(error));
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

std::string system_error_reason(int error) {
    return windows_reason(static_cast<DWORD>(error));
}

std::int64_t detail::write_some(int fd, const char* data, std::size_t size) {
    return _write(fd, data, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}

bool detail::seek_fd(int fd, std::int64_t offset, int origin) {
    return _lseeki64(fd, offset, origin) >= 0;
}

void detail::truncate_fd(int fd, std::uint64_t size) {
    (void)_chsize_s(fd, static_cast<__int64>(size));
}

int detail::close_fd(int fd) {
    return _close(fd);
}

// The console handler runs on a thread of its own, never in the middle of the caller's code.
void detail::without_interrupts(const std::function<void()>& change) {
    change();
}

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
    (void)detail::write_fd(2, bytes);
}

namespace detail {

void refuse_link(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(long_form(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throw FileSystemError("cannot open '" + path.string() +
                              "': it is a symbolic link or junction, which is never followed");
    }
}

bool replace_by_rename(const fs::path& from, const fs::path& to) noexcept {
    try {
        const std::wstring source = long_form(from).native();
        const std::wstring target = long_form(to).native();
        // The file under the name is moved aside first when another process holds it open:
        // Windows renames a file that is open with delete sharing, but replaces none. The moved
        // file is deleted as soon as its last writer closes it.
        const std::wstring aside = target + L".old.tmp-" + std::to_wstring(GetCurrentProcessId());
        for (int attempt = 0; attempt < 8; ++attempt) {
            if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                return true;
            }
            if (GetLastError() != ERROR_ACCESS_DENIED || !MoveFileExW(target.c_str(), aside.c_str(), 0)) {
                return false;
            }
            DeleteFileW(aside.c_str());
        }
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace detail

namespace {
// Whether the file is marked for deletion: a sweep of another run took it for a leftover.
bool delete_pending(HANDLE file) {
    FILE_STANDARD_INFO info{};
    return GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) && info.DeletePending;
}
}  // namespace

OutputFile::OutputFile(const fs::path& path, FileAccess access) : m_path(path) {
    const bool owner_only = access == FileAccess::OwnerOnly;
    const std::wstring name = long_form(path).native();
    std::optional<OwnerOnlySecurity> security;
    if (owner_only) {
        security.emplace();
    }
    for (int attempt = 1;; ++attempt) {
        // The name itself is opened, never what a link there points to; refused below. Delete
        // sharing lets another run's log take the name while this one still writes.
        Handle file(CreateFileW(name.c_str(), GENERIC_WRITE | (owner_only ? WRITE_DAC : 0),
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                security ? security->attributes() : nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        const bool existed = file.valid() && GetLastError() == ERROR_ALREADY_EXISTS;
        detail::refuse_link(path);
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
        // Its sharing lets the lock's own handle open it beside this one, and a sweep too.
        if (!detail::lock_if_work_file(path) || delete_pending(file.get())) {
            if (attempt == detail::WORK_FILE_ATTEMPTS) {
                detail::fail_removed_meanwhile(path);
            }
            continue;
        }
        m_fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_WRONLY | _O_BINARY);
        if (m_fd < 0) {
            fail("cannot open", path, errno);
        }
        file.release();
        return;
    }
}

namespace {
void copy_file_content_once(const fs::path& from, const fs::path& to) {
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
}  // namespace

// Locked once its writer, which shares nothing, has closed it: until then no sweep can open it.
void copy_file_content(const fs::path& from, const fs::path& to) {
    for (int attempt = 1;; ++attempt) {
        copy_file_content_once(from, to);
        if (detail::lock_if_work_file(to)) {
            return;
        }
        if (attempt == detail::WORK_FILE_ATTEMPTS) {
            detail::fail_removed_meanwhile(to);
        }
    }
}

void create_private_file(const fs::path& path) {
    for (int attempt = 1;; ++attempt) {
        Handle file = create_new_private(path, GENERIC_WRITE);
        if (!CloseHandle(file.release())) {
            fail_system("cannot write", path, GetLastError());
        }
        if (detail::lock_if_work_file(path)) {
            return;
        }
        if (attempt == detail::WORK_FILE_ATTEMPTS) {
            detail::fail_removed_meanwhile(path);
        }
    }
}

namespace {
// Every kind of sharing: SQLite opens the file beside the lock's handle, and the run renames and
// removes it while the handle is open.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The work-file lock's byte, as LockFileEx and UnlockFileEx take it.
OVERLAPPED work_file_lock_place() {
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(detail::WORK_FILE_LOCK_OFFSET & 0xFFFFFFFFU);
    place.OffsetHigh = static_cast<DWORD>(detail::WORK_FILE_LOCK_OFFSET >> 32U);
    return place;
}

}  // namespace

// A byte-range lock on a handle of its own, not the handle alone: a handle that shared no delete
// access would keep the run from renaming and removing its own file, and one that shares every
// access tells nobody that the file is in use.
detail::LockHolder detail::lock_work_file(const fs::path& path) {
    Handle file(CreateFileW(long_form(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        // A file marked for deletion refuses every new handle with "access denied"; this
        // process's own new file refuses nothing else.
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_ACCESS_DENIED) {
            return REMOVED_MEANWHILE;
        }
        return NO_LOCK;
    }
    OVERLAPPED place = work_file_lock_place();
    if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &place)) {
        return NO_LOCK;
    }
    // A sweep that held the byte first has marked the file for deletion while this process waited.
    if (delete_pending(file.get())) {
        return REMOVED_MEANWHILE;
    }
    return reinterpret_cast<LockHolder>(file.release());
}

void detail::unlock_work_file(LockHolder holder) noexcept {
    if (holder != NO_LOCK) {
        // Closing the handle ends its locks.
        CloseHandle(reinterpret_cast<HANDLE>(holder));
    }
}

// The owner of a file is not compared with the user: files made by an administrator are owned by
// the Administrators group, not by the user, so the test would keep every leftover of such runs.
bool remove_abandoned(const fs::path& path, LeftoverKind kind) noexcept {
    try {
        Handle file(CreateFileW(long_form(path).c_str(), GENERIC_READ | DELETE, SHARE_ALL, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        // A maker that still writes it shares nothing (sharing violation): it stays.
        if (!file.valid() || GetFileType(file.get()) != FILE_TYPE_DISK) {
            return false;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(file.get(), &info) ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
            return false;
        }
        if (kind == LeftoverKind::WorkFile) {
            OVERLAPPED place = work_file_lock_place();
            if (!LockFileEx(file.get(), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place)) {
                return false;
            }
        }
        // Deleted through the handle that was tested, so the test and the removal meet one file.
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        return SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition) != 0;
    } catch (...) {
        return false;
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

void hold_own_console() {
    std::array<DWORD, 2> processes{};
    // A console without a visible window (a scheduled task) has no one to read it.
    const HWND window = GetConsoleWindow();
    if (GetConsoleProcessList(processes.data(), static_cast<DWORD>(processes.size())) != 1 || window == nullptr ||
        !IsWindowVisible(window)) {
        return;
    }
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == nullptr || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) {
        return;
    }
    write_stderr("\nPress any key to close this window.\n");
    FlushConsoleInputBuffer(input);
    INPUT_RECORD record{};
    DWORD read = 0;
    while (ReadConsoleInputW(input, &record, 1, &read) && read == 1) {
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) {
            return;
        }
    }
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

// Closes this process's handles to the file `name`. A file that this process holds open without
// delete sharing (as SQLite opens its files) cannot be removed; the process ends right after,
// and nothing else gets to use the closed handles.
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
    int signal_number = 0;
    switch (event) {
        case CTRL_C_EVENT:
            signal_number = detail::SIGNAL_INTERRUPT;
            break;
        case CTRL_BREAK_EVENT:
            signal_number = detail::SIGNAL_TERMINATE;
            break;
        case CTRL_CLOSE_EVENT:
            signal_number = detail::SIGNAL_HANGUP;
            break;
        default:
            return FALSE;
    }
    detail::remove_work_files(remove_work_file);
    if (detail::interrupt_erases_line()) {
        (void)_write(2, ERASE_LINE, static_cast<unsigned>(std::strlen(ERASE_LINE)));
    }
    const char* line = detail::interrupt_line(signal_number);
    (void)_write(2, line, static_cast<unsigned>(std::strlen(line)));
    ExitProcess(static_cast<UINT>(128 + signal_number));
    return TRUE;
}
}  // namespace

void install_interrupt_handlers(const InterruptLine& line) {
    detail::make_interrupt_lines(line);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

namespace {
// The process is lost: its work files go, then the system handles the exception as it would
// have without this filter.
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS*) {
    detail::remove_work_files(remove_work_file);
    return EXCEPTION_CONTINUE_SEARCH;
}

// abort() (and so std::terminate) raises SIGABRT first; the runtime ends the process when
// this returns.
extern "C" void on_abort(int) {
    detail::remove_work_files(remove_work_file);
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

namespace {
// The errors that say no folder stands under a path: nothing by its name or on the way to
// it, a file in its place ("The directory name is invalid"), a name the system cannot
// hold, a network share that is not there.
constexpr DWORD NO_FOLDER_ERRORS[] = {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_DIRECTORY,
                                      ERROR_INVALID_NAME,   ERROR_BAD_NETPATH,    ERROR_BAD_NET_NAME};

FolderListing listing_failure(const fs::path& path, DWORD error) {
    bool no_folder =
        std::find(std::begin(NO_FOLDER_ERRORS), std::end(NO_FOLDER_ERRORS), error) != std::end(NO_FOLDER_ERRORS);
    if (!no_folder) {
        // A file in place of the folder may give other errors than ERROR_DIRECTORY.
        const auto attributes = followed_attributes(path);
        no_folder = attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }
    return {{}, ListingFailure{system_message(error), no_folder}};
}
}  // namespace

FolderListing list_folder(const fs::path& path) {
    std::wstring pattern = long_form(path).native();
    if (pattern.back() != L'\\') {
        pattern += L'\\';
    }
    pattern += L'*';
    WIN32_FIND_DATAW found;
    HANDLE first = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (first == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A drive's root has no "." and "..": empty, it matches nothing.
        if (error == ERROR_FILE_NOT_FOUND && platform::is_directory(path)) {
            return {};
        }
        return listing_failure(path, error);
    }
    const Search search(first);
    FolderListing listing;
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
        listing.entries.push_back(std::move(entry));
    } while (FindNextFileW(first, &found));
    if (const DWORD error = GetLastError(); error != ERROR_NO_MORE_FILES) {
        return {{}, ListingFailure{system_message(error), false}};
    }
    return listing;
}

bool is_directory(const fs::path& path) noexcept {
    const auto attributes = followed_attributes(path);
    return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool is_regular_file(const fs::path& path) noexcept {
    const auto attributes = followed_attributes(path);
    return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

namespace {
// A handle that reads only the identity of a file or folder, links and junctions followed;
// it conflicts with no sharing mode.
Handle open_for_identity(const fs::path& path) {
    return Handle(CreateFileW(long_form(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// The name the system resolved for an open handle: links and junctions followed, short
// names long, the letter case as stored, with the \\?\ prefix.
std::optional<fs::path> final_name(HANDLE handle) {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            return std::nullopt;
        }
        if (length < name.size()) {
            name.resize(length);
            return fs::path(name);
        }
        name.resize(length + 1);
    }
}
}  // namespace

bool is_same_or_inside(const fs::path& inner, const fs::path& outer) {
    BY_HANDLE_FILE_INFORMATION target;
    {
        const Handle folder = open_for_identity(outer);
        if (!folder.valid() || !GetFileInformationByHandle(folder.get(), &target)) {
            return false;
        }
    }
    std::optional<fs::path> at;
    {
        const Handle folder = open_for_identity(inner);
        BY_HANDLE_FILE_INFORMATION info;
        if (!folder.valid() || !GetFileInformationByHandle(folder.get(), &info)) {
            return false;
        }
        if (same_file(info, target)) {
            return true;
        }
        at = final_name(folder.get());
    }
    if (!at) {
        return false;
    }
    // The parents of the resolved name are real folders, each opened in turn.
    for (fs::path parent = at->parent_path(); !parent.empty() && parent != *at; parent = at->parent_path()) {
        at = parent;
        const Handle folder = open_for_identity(*at);
        BY_HANDLE_FILE_INFORMATION info;
        if (folder.valid() && GetFileInformationByHandle(folder.get(), &info) && same_file(info, target)) {
            return true;
        }
    }
    return false;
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

void return_freed_memory() noexcept {}

}  // namespace sanitize::platform
