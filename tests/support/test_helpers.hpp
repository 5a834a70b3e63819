#pragma once
// Helpers shared by the tests: temporary folders, real SQLite files, and running the built
// executable as a user would.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "packages/database/entry.hpp"

namespace testing_support {

namespace fs = std::filesystem;

// A fresh temporary folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return m_path; }
    fs::path operator/(const std::string& name) const { return m_path / name; }

private:
    fs::path m_path;
};

// An open SQLite file for building fixtures and reading results.
class Sqlite {
public:
    explicit Sqlite(const fs::path& path);
    ~Sqlite();
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;
    // Runs one or more statements; fails the test on error.
    void exec(const std::string& sql);
    // Runs a statement with bound parameters.
    void exec(const std::string& sql, const std::vector<sanitize::CellValue>& parameters);
    // All rows of a query, every value as a cell value.
    std::vector<std::vector<sanitize::CellValue>> query(const std::string& sql,
                                                        const std::vector<sanitize::CellValue>& parameters = {});
    // The single value of a query that yields one row and one column.
    sanitize::CellValue scalar(const std::string& sql);
    std::string text(const std::string& sql);
    sqlite3* handle() const { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

struct RunResult {
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;   // the signal that ended it, if any
    std::string out;
    std::string err;
    // The most memory the child held resident at once, in KiB; 0 where the system does not
    // tell it.
    std::uint64_t peak_kib = 0;
};

// The user a program runs as (tests run as root, where permissions stop nothing).
struct RunAs {
    unsigned uid;
    unsigned gid;
};

// Seconds after which a program under test is ended by SIGALRM.
inline constexpr unsigned WATCHDOG_SECONDS = 60;

// Exit status of a child that could not switch to the wanted user.
inline constexpr int CANNOT_CHANGE_USER = 125;

// Runs a program with arguments, capturing standard output and standard error. It is ended
// after `watchdog_seconds`.
RunResult run_program(const fs::path& program, const std::vector<std::string>& arguments,
                      const fs::path& working_dir = {}, std::optional<RunAs> user = std::nullopt,
                      unsigned watchdog_seconds = WATCHDOG_SECONDS);

// A program started and left running, for tests that signal it or race it against others.
// Same set-up as run_program, watchdog included. A program still running when the object
// goes away is killed and reaped.
class StartedProgram {
public:
    StartedProgram(const fs::path& program, const std::vector<std::string>& arguments,
                   const fs::path& working_dir = {});
    ~StartedProgram();
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;
    int pid() const { return m_pid; }
    void send(int signal_number) const;
    // Waits for the end and collects the results (once).
    RunResult wait();

private:
    // The system's part of wait().
    RunResult collect_results();

    int m_pid = -1;
    int m_out_fd = -1;
    int m_err_fd = -1;
    bool m_waited = false;
};

// An environment variable set for the programs that the test starts, for the length of a
// scope; it is removed afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::string& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string m_name;
};

// Polls `condition` every few milliseconds until it holds (true) or `seconds` pass (false).
bool wait_until(const std::function<bool()>& condition, double seconds = 30);

// A copy of the built executable inside `folder`, so that its sanitizer_output lands there.
fs::path install_tool(const fs::path& folder);

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content);

// Hash of every file (path and content) below a folder, to prove it was not changed.
std::string tree_fingerprint(const fs::path& root);

// The lines of a text.
std::vector<std::string> lines_of(const std::string& text);
// How many lines contain `needle`.
std::size_t count_lines_containing(const std::string& text, const std::string& needle);

// The log line message part: what follows "] LEVEL [logger] ".
std::vector<std::string> log_messages(const std::string& log);

}  // namespace testing_support
