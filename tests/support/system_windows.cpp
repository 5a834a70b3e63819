// The Windows side of the test helpers: temporary folders and child processes, started with
// CreateProcessW as a Windows user's shell would start them.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

#include "support/system_windows.hpp"
#include "test_helpers.hpp"

namespace testing_support {

namespace {
// SIGKILL and SIGALRM have no Windows names; the statuses stand for the same endings.
constexpr int KILLED = 9;
constexpr int WATCHDOG_FIRED = 14;

// Handles of started programs by process id, kept until their results are collected.
std::mutex g_processes_mutex;
std::map<int, HANDLE> g_processes;

std::wstring wide_of(const std::string& utf8) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), length);
    return out;
}

// One argument quoted so that the C runtime's parser gives it back unchanged.
void append_quoted(std::wstring& line, const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// A temporary file that standard output or standard error of a child goes to; removed when
// its last handle is closed. Returned as a C runtime descriptor.
int temporary_output_file() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const fs::path name = fs::temp_directory_path() / ("sanitize-run-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                       std::to_string(std::random_device{}()));
    HANDLE file =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    &inherit, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot create a temporary output file");
    }
    return _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
}

std::string drain(int fd) {
    HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    std::string out;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        out.append(buffer, got);
    }
    return out;
}

int spawn(const fs::path& program, const std::wstring& command_line, const fs::path& working_dir, int out_fd,
          int err_fd, DWORD flags) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE null_input =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input;
    startup.hStdOutput = reinterpret_cast<HANDLE>(_get_osfhandle(out_fd));
    startup.hStdError = reinterpret_cast<HANDLE>(_get_osfhandle(err_fd));
    PROCESS_INFORMATION process{};
    std::wstring line = command_line;
    const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                        working_dir.empty() ? nullptr : working_dir.c_str(), &startup, &process);
    CloseHandle(null_input);
    if (!started) {
        ADD_FAILURE() << "cannot start " << program.string() << ": error " << GetLastError();
        return -1;
    }
    CloseHandle(process.hThread);
    std::lock_guard<std::mutex> lock(g_processes_mutex);
    g_processes[static_cast<int>(process.dwProcessId)] = process.hProcess;
    return static_cast<int>(process.dwProcessId);
}

HANDLE take_process(int pid) {
    std::lock_guard<std::mutex> lock(g_processes_mutex);
    auto it = g_processes.find(pid);
    if (it == g_processes.end()) {
        return nullptr;
    }
    HANDLE process = it->second;
    g_processes.erase(it);
    return process;
}

HANDLE process_of(int pid) {
    std::lock_guard<std::mutex> lock(g_processes_mutex);
    auto it = g_processes.find(pid);
    return it == g_processes.end() ? nullptr : it->second;
}

RunResult collect(int pid, int out_fd, int err_fd, unsigned watchdog_seconds = WATCHDOG_SECONDS) {
    RunResult result;
    HANDLE process = take_process(pid);
    if (process != nullptr) {
        // A tool that hangs is ended, so the test sees it instead of blocking the whole run.
        if (WaitForSingleObject(process, watchdog_seconds * 1000) == WAIT_TIMEOUT) {
            TerminateProcess(process, 128 + WATCHDOG_FIRED);
            WaitForSingleObject(process, INFINITE);
            result.signal = WATCHDOG_FIRED;
        } else {
            DWORD code = 0;
            GetExitCodeProcess(process, &code);
            result.status = static_cast<int>(code);
        }
        CloseHandle(process);
    }
    result.out = drain(out_fd);
    result.err = drain(err_fd);
    return result;
}

std::wstring command_line_of(const fs::path& program, const std::vector<std::string>& arguments) {
    std::wstring line;
    append_quoted(line, program.wstring());
    for (const std::string& argument : arguments) {
        line += L' ';
        append_quoted(line, wide_of(argument));
    }
    return line;
}
}  // namespace

fs::path current_executable() {
    std::wstring buffer(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    buffer.resize(length);
    return fs::path(buffer);
}

TempDir::TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() / ("sanitize-test-" + std::to_string(random()));
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

namespace {
RunResult run_with_watchdog(const fs::path& program, const std::wstring& command_line, const fs::path& working_dir,
                            unsigned watchdog_seconds) {
    int out_fd = temporary_output_file();
    int err_fd = temporary_output_file();
    const int pid = spawn(program, command_line, working_dir, out_fd, err_fd, 0);
    RunResult result = collect(pid, out_fd, err_fd, watchdog_seconds);
    _close(out_fd);
    _close(err_fd);
    return result;
}
}  // namespace

RunResult run_command_line(const fs::path& program, const std::wstring& command_line, const fs::path& working_dir) {
    return run_with_watchdog(program, command_line, working_dir, WATCHDOG_SECONDS);
}

RunResult run_program(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& working_dir,
                      std::optional<RunAs> user, unsigned watchdog_seconds) {
    if (user) {
        // No other user to switch to: what run_program_as reads as "cannot change user".
        RunResult refused;
        refused.status = CANNOT_CHANGE_USER;
        return refused;
    }
    return run_with_watchdog(program, command_line_of(program, arguments), working_dir, watchdog_seconds);
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::string& value) : m_name(std::move(name)) {
    _putenv_s(m_name.c_str(), value.c_str());
}

ScopedEnvironment::~ScopedEnvironment() {
    // An empty value removes the variable.
    _putenv_s(m_name.c_str(), "");
}

StartedProgram::StartedProgram(const fs::path& program, const std::vector<std::string>& arguments,
                               const fs::path& working_dir)
    : m_out_fd(temporary_output_file()), m_err_fd(temporary_output_file()) {
    // A group of its own, so that a console event can be sent to it alone.
    m_pid =
        spawn(program, command_line_of(program, arguments), working_dir, m_out_fd, m_err_fd, CREATE_NEW_PROCESS_GROUP);
}

StartedProgram::~StartedProgram() {
    if (!m_waited && m_pid > 0) {
        if (HANDLE process = take_process(m_pid)) {
            TerminateProcess(process, 128 + KILLED);
            WaitForSingleObject(process, INFINITE);
            CloseHandle(process);
        }
    }
    _close(m_out_fd);
    _close(m_err_fd);
}

void StartedProgram::send(int signal_number) const {
    if (signal_number == SIGINT || signal_number == SIGTERM) {
        // Ctrl-Break reaches a process group; Ctrl-C is off in a new group.
        GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(m_pid));
        return;
    }
    if (HANDLE process = process_of(m_pid)) {
        TerminateProcess(process, 128 + KILLED);
    }
}

bool deny_folder_listing(const std::filesystem::path& folder, bool denied) {
    // Deny entries come first: the listing right (0x1) goes, the rest stays allowed.
    const wchar_t* text = denied ? L"D:P(D;;0x1;;;WD)(A;OICI;FA;;;WD)" : L"D:P(A;OICI;FA;;;WD)";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &descriptor, nullptr)) {
        return false;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    bool changed = false;
    if (GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
        std::wstring name = folder.native();
        changed = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, dacl, nullptr) == ERROR_SUCCESS;
    }
    LocalFree(descriptor);
    return changed;
}

bool under_wine() {
    // Wine says who it is through an export of its ntdll that Windows' has not.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

RunResult StartedProgram::collect_results() {
    return collect(m_pid, m_out_fd, m_err_fd);
}

}  // namespace testing_support
