#pragma once
// Fixtures for the tests of the run driver and the database layer: small server databases,
// a workspace with the installed tool and a source tree, and readers for its results.
#include <optional>
#include <string>
#include <vector>

#include "support/test_helpers.hpp"

namespace testing_support {

struct JobRunRow {
    sanitize::CellValue id;
    sanitize::CellValue name;
};

struct TransferRow {
    sanitize::CellValue job_run_id;
    sanitize::CellValue folderid;
};

// A server database with job_runs(id, name) and
// transfers(id, job_run_id, folderid, rw_secret, ro_secret). The columns have no type
// affinity, so every value keeps the storage class it is given. `extra_sql` runs last.
void make_server_db(const fs::path& path, const std::vector<JobRunRow>& job_runs,
                    const std::vector<TransferRow>& transfers, const std::string& extra_sql = "");

// A server database with one job run named `job_name` and one transfer of `folderid`.
void make_simple_db(const fs::path& path, const std::string& folderid, const std::string& job_name);

// A server database whose sanitizing takes a while: `transfers` transfers of one job run
// ("Nightly"), with folder ids SOURCEFOLDER00000001 and up.
void make_many_transfers_db(const fs::path& path, int transfers);

// The tool installed in <temp>/tool (output in <temp>/tool/sanitizer_output) and an empty
// source folder <temp>/source.
class Workspace {
public:
    Workspace();
    const fs::path& root() const { return m_temp.path(); }
    const fs::path& tool() const { return m_tool; }
    const fs::path& source() const { return m_source; }
    fs::path output() const { return m_tool.parent_path() / "sanitizer_output"; }
    fs::path log_path() const { return output() / "output.log"; }
    std::string log() const { return read_file(log_path()); }
    // Runs the tool on the source folder.
    RunResult run() const { return run_program(m_tool, {m_source.string()}); }
    RunResult run(const std::vector<std::string>& arguments, const fs::path& working_dir = {}) const {
        return run_program(m_tool, arguments, working_dir);
    }

private:
    TempDir m_temp;
    fs::path m_tool;
    fs::path m_source;
};

// Whether a line has the log layout "[YYYY-MM-DD HH:MM:SS,mmm] LEVEL [logger] message".
bool is_log_line(const std::string& line);
// The lines of a text that have the log layout, and those that do not.
std::vector<std::string> log_lines(const std::string& text);
std::vector<std::string> other_lines(const std::string& text);

struct LogLine {
    std::string level;   // INFO or WARNING
    std::string logger;  // Sanitizer, Table or Audit
    std::string message;
};
// The log lines of a text, taken apart.
std::vector<LogLine> parse_log(const std::string& text);
// The messages of one logger, in order.
std::vector<std::string> messages_of(const std::string& text, const std::string& logger);

// Every entry below `root` (relative paths, sorted) whose file name contains `needle`.
std::vector<std::string> entries_containing(const fs::path& root, const std::string& needle);

// PRAGMA integrity_check of a database file ("ok" when sound).
std::string integrity_of(const fs::path& database);

// Runs a program as another user (fork, drop to `uid`/`gid`, exec). Nothing when the
// process cannot change its user (always on Windows).
std::optional<RunResult> run_program_as(unsigned uid, unsigned gid, const fs::path& program,
                                        const std::vector<std::string>& arguments);

// The user "nobody", as whom a test that runs as root runs the tool where permissions must
// stop it; nothing when the system has no such user.
std::optional<RunAs> unprivileged_user();

}  // namespace testing_support
