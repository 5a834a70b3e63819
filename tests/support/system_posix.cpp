// The POSIX side of the test helpers: temporary folders and child processes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "test_helpers.hpp"

namespace testing_support {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "sanitize-test-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = made;
}

namespace {
std::string drain(int fd) {
    std::string out;
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(got));
    return out;
}
}  // namespace

namespace {
// Starts `program` with standard output and standard error going to the given files and
// standard input from /dev/null. Returns the child's id.
pid_t spawn(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& working_dir,
            std::optional<RunAs> user, int out_fd, int err_fd, unsigned watchdog_seconds = WATCHDOG_SECONDS) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        int null_fd = ::open("/dev/null", O_RDONLY);
        ::dup2(null_fd, 0);
        if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) ::_exit(127);
        if (user && (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0)) {
            ::_exit(CANNOT_CHANGE_USER);
        }
        std::vector<char*> argv;
        std::string program_text = program.string();
        argv.push_back(program_text.data());
        std::vector<std::string> copies = arguments;
        for (auto& a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // A tool that hangs ends by SIGALRM (the alarm survives exec), so the test sees a
        // signal instead of blocking the whole run.
        ::alarm(watchdog_seconds);
        ::execv(program_text.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

int temporary_output_file() {
    char name[] = "/tmp/sanitize-run-XXXXXX";
    int fd = ::mkstemp(name);
    ::unlink(name);
    return fd;
}

RunResult collect(pid_t pid, int out_fd, int err_fd) {
    RunResult result;
    int status = 0;
    // The child's own usage, not that of all children the test has waited for.
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    // Kilobytes on Linux; bytes on macOS.
#ifdef __APPLE__
    result.peak_kib = static_cast<std::uint64_t>(usage.ru_maxrss) / 1024;
#else
    result.peak_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
#endif
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    ::lseek(out_fd, 0, SEEK_SET);
    ::lseek(err_fd, 0, SEEK_SET);
    result.out = drain(out_fd);
    result.err = drain(err_fd);
    return result;
}
}  // namespace

RunResult run_program(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& working_dir,
                      std::optional<RunAs> user, unsigned watchdog_seconds) {
    // Output goes to temporary files, so a large log cannot block the child on a full pipe.
    int out_fd = temporary_output_file();
    int err_fd = temporary_output_file();
    const pid_t pid = spawn(program, arguments, working_dir, user, out_fd, err_fd, watchdog_seconds);
    RunResult result = collect(pid, out_fd, err_fd);
    ::close(out_fd);
    ::close(err_fd);
    return result;
}

ScopedEnvironment::ScopedEnvironment(std::string name, const std::string& value) : m_name(std::move(name)) {
    ::setenv(m_name.c_str(), value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
    ::unsetenv(m_name.c_str());
}

StartedProgram::StartedProgram(const fs::path& program, const std::vector<std::string>& arguments,
                               const fs::path& working_dir)
    : m_out_fd(temporary_output_file()), m_err_fd(temporary_output_file()) {
    m_pid = spawn(program, arguments, working_dir, std::nullopt, m_out_fd, m_err_fd);
}

StartedProgram::~StartedProgram() {
    if (!m_waited && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    ::close(m_out_fd);
    ::close(m_err_fd);
}

void StartedProgram::send(int signal_number) const {
    ::kill(m_pid, signal_number);
}

RunResult StartedProgram::collect_results() {
    return collect(m_pid, m_out_fd, m_err_fd);
}

}  // namespace testing_support
