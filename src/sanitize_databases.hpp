#pragma once
// The run driver: walks the source tree, copies every data.db and history.db into the
// mirrored output tree beside the executable, sanitizes each copy and writes the transfers
// info of every folder that held databases.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "copy_passes.hpp"
#include "packages/database/transfers_info.hpp"
#include "packages/report/run_report.hpp"

namespace sanitize {

inline constexpr const char* OUTPUT_FOLDER_NAME = "sanitizer_output";
inline constexpr const char* LOG_FILE_NAME = "output.log";
inline constexpr const char* TRANSFERS_INFO_FILE_NAME = "transfers_info.json";

// Exit status of a run ended by the audit under --strict.
inline constexpr int AUDIT_FAILED_STATUS = 3;

// The output folder: `sanitizer_output` beside the executable (links resolved).
std::string get_output_path();
// The first free copy name "<base>.sanitized<N><extension>" for `name` in `file_path`.
std::string get_file_name(const std::string& file_path, const std::string& name);

// Copies `source` to `copy_path`, sanitizes the copy and merges its transfers info into
// `info`. The copy gets its final name only when it is complete; on any failure nothing of
// it is left (no copy, no journal), and the error passes on. Returns the name the copy got:
// `copy_path`, or the next free name when another run took it meanwhile.
// SQLite's samples of indexed values are always removed, and every column that a rule writes
// and its table lacks is always logged; the audit runs as `audit` says, and under --strict
// such a column fails it too. The copy's files are owner-only until it gets its name. With
// `record`, the passes tell it what they did, also when one fails.
std::filesystem::path sanitize_database(const std::filesystem::path& source, const std::filesystem::path& copy_path,
                                        TransfersInfo& info, const AuditOptions& audit = {},
                                        report::DatabaseRecord* record = nullptr);

// The whole run over one source folder, output to `output_dir`. Raises on failure; when
// `default_output_dir` is set, an output folder that cannot be created is reported as the
// default one, with the option that chooses another. A source that is no folder
// (FileNotFoundError) or cannot be listed (FileSystemError) fails before anything is created;
// a folder below it that cannot be listed is named in a warning and skipped. With `report`,
// every database goes into it as it is worked on.
void run(const std::string& source_dir, const std::filesystem::path& output_dir, const AuditOptions& audit = {},
         bool default_output_dir = false, report::RunReport* report = nullptr);

// --write-rules: walks `source_dir` as run() does, reads each database through the copy a run
// makes of it, and writes a draft of a rules file for the tables without a built-in rule to
// `destination` ("-": standard output), which must not exist. Creates no output folder and no
// output.log. Raises on failure.
void write_rules_draft(const std::string& source_dir, const std::string& destination);

// The exit statuses as --help lists them; on Windows the interrupting events have their
// Windows names.
std::string exit_status_text(bool windows);
// The line that ends a run stopped by a signal (on Windows by a console event: Ctrl-C,
// Ctrl-Break, closing the console, which stand for SIGINT, SIGTERM and SIGHUP).
std::string interrupt_line(std::string_view signal_name, int signal_number, bool windows, bool drafting);
// A path argument as the shell handed it over: on Windows, the quotes cmd leaves behind a
// trailing backslash are dropped, and a quote left inside is a usage error, returned as its
// message (`option` names the argument).
std::optional<std::string> path_argument(std::string& path, std::string_view option, bool windows);

// The command line: parses the arguments, runs, reports. Returns the exit status: 0 done,
// 1 any error (one line on standard error), 2 a usage error, 3 the audit found leftovers
// under --strict. With --report, the run's report is written once the run ends, unless it
// ends with a usage error.
int main_entry(int argc, char** argv);

}  // namespace sanitize
