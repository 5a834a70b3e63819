#include "sanitize_databases.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "loggers.hpp"
#include "packages/audit/audit.hpp"
#include "packages/data_generators/fake_domains.hpp"
#include "packages/data_generators/fake_email.hpp"
#include "packages/database/side_files.hpp"
#include "packages/user_rules/draft.hpp"
#include "packages/user_rules/rules_file.hpp"
#include "support/errors.hpp"
#include "support/escape.hpp"
#include "support/log.hpp"
#include "support/platform.hpp"
#include "support/progress.hpp"
#include "support/work_files.hpp"
#include "version.hpp"

namespace sanitize {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> QUALIFYING_NAMES{"data.db", "history.db"};
// What a copy's name adds to its database's name, before the number and the extension.
constexpr std::string_view COPY_NAME_MARK = ".sanitized";

bool qualifies(const std::string& name) {
    for (std::string_view wanted : QUALIFYING_NAMES) {
        if (name == wanted) {
            return true;
        }
    }
    return false;
}

// The databases among a folder's entries, in listing order.
std::vector<std::string> database_files(const std::vector<platform::FolderEntry>& entries) {
    std::vector<std::string> files;
    for (const platform::FolderEntry& entry : entries) {
        if (!entry.is_directory && qualifies(entry.name)) {
            files.push_back(entry.name);
        }
    }
    return files;
}

// Before anything is created: a source that cannot be listed would otherwise give a run that
// copies nothing and still ends as a success.
void require_source_folder(const std::string& source_dir) {
    const platform::FolderListing listing = platform::list_folder(platform::utf8_path(source_dir));
    if (!listing.failure) {
        return;
    }
    if (listing.failure->no_folder) {
        FileNotFoundError error("Source directory '" + source_dir + "' not found!");
        // A database given in place of its folder: the folder is what the tool walks.
        if (platform::is_regular_file(platform::utf8_path(source_dir))) {
            const fs::path parent = platform::utf8_path(source_dir).parent_path();
            error.set_hint("'" + source_dir + "' is a file: give the folder that holds it" +
                           (parent.empty() ? std::string() : " ('" + parent.string() + "')"));
        }
        throw error;
    }
    throw FileSystemError("cannot list the source folder '" + source_dir + "': " + listing.failure->reason);
}

using FolderVisit = std::function<void(const fs::path& directory, const fs::path& relative,
                                       const std::vector<platform::FolderEntry>& entries)>;

// Top-down and depth first: a folder is handled completely (a run's, its transfers info
// included) before its subfolders are entered in listing order. Links to folders below the
// start are not entered. A folder that cannot be listed is named in a warning and the walk
// goes on with the others: its databases are missing from the copies, and the user must know.
void walk(const std::string& source_dir, const FolderVisit& visit) {
    struct Pending {
        fs::path directory;
        fs::path relative;
    };
    std::vector<Pending> stack{{platform::utf8_path(source_dir), fs::path()}};
    while (!stack.empty()) {
        Pending current = std::move(stack.back());
        stack.pop_back();
        const platform::FolderListing listing = platform::list_folder(current.directory);
        if (listing.failure) {
            log::SANITIZER.warning("Cannot list the folder '" + current.directory.string() +
                                   "': " + listing.failure->reason + "; its databases and subfolders were skipped");
            continue;
        }
        visit(current.directory, current.relative, listing.entries);
        for (auto it = listing.entries.rbegin(); it != listing.entries.rend(); ++it) {
            if (it->is_directory && !it->is_symlink) {
                const fs::path name = platform::utf8_path(it->name);
                stack.push_back({current.directory / name, current.relative / name});
            }
        }
    }
}

// Copying onto a folder or another non-file entry fails, as writing to it would.
void check_copy_target(const fs::path& copy_path) {
    std::error_code error;
    auto status = fs::symlink_status(platform::long_form(copy_path), error);
    if (!error && fs::exists(status) && !platform::is_regular_file(copy_path)) {
        throw FileSystemError("cannot create '" + copy_path.string() +
                              "': " + std::make_error_code(std::errc::file_exists).message());
    }
}

// A folder's transfers info once every database's has been read: millions of folder ids need
// not stay in memory while the copies are worked on, so they wait in an owner-only work file,
// which takes the final name once the folder is done. An info without a JSON form stays in
// memory, so that writing it fails where it always did: after the copies are sealed.
class ParkedTransfersInfo {
public:
    explicit ParkedTransfersInfo(const fs::path& final_path)
        : m_final(final_path), m_work(work_files::incomplete_path(final_path)) {}
    ParkedTransfersInfo(const ParkedTransfersInfo&) = delete;
    ParkedTransfersInfo& operator=(const ParkedTransfersInfo&) = delete;
    ~ParkedTransfersInfo() {
        if (m_scope) {
            platform::remove_file(m_work);
        }
    }

    void park(TransfersInfo& info) {
        m_scope.emplace(m_work);
        try {
            platform::OutputFile file(m_work, platform::FileAccess::OwnerOnly);
            info.write_json([&file](std::string_view piece) { file.write_all(piece); });
            file.close();
        } catch (const JsonEncodeError&) {
            platform::remove_file(m_work);
            m_scope.reset();
            return;
        } catch (...) {
            platform::remove_file(m_work);
            m_scope.reset();
            throw;
        }
        info = TransfersInfo();
    }

    // `info` under the final name, or the parked file.
    void write(const TransfersInfo& info) {
        if (!m_scope) {
            // It holds the original folder ids: owner-only, also once it has its name.
            platform::write_file_atomically(
                m_final, [&](const auto& write) { info.write_json(write); }, platform::FileAccess::OwnerOnly);
            return;
        }
        std::error_code error;
        fs::rename(platform::long_form(m_work), platform::long_form(m_final), error);
        if (error) {
            throw FileSystemError("cannot write '" + m_final.string() + "': " + error.message());
        }
        m_scope.reset();
    }

private:
    fs::path m_final;
    fs::path m_work;
    std::optional<platform::WorkFileScope> m_scope;
};

// The copies of one folder, worked on together, stage by stage: every copy ends a stage before
// any begins the next (the built-in rules of each, the rules file's, then the search of each
// for what the rules of all of them replaced, and the seal). A copy's log lines keep their
// order and come together: the lines of a later copy are held back until the earlier one is
// done.
class FolderRun {
public:
    FolderRun(const fs::path& directory, const fs::path& relative, const std::vector<std::string>& files,
              const fs::path& target, const AuditOptions& options, report::RunReport* report)
        : m_directory(directory),
          m_relative(relative),
          m_files(files),
          m_target(target),
          m_options(options),
          m_report(report),
          m_memory(target / get_file_name(target.string(), files.front()), options),
          m_held(files.size()) {}
    FolderRun(const FolderRun&) = delete;
    FolderRun& operator=(const FolderRun&) = delete;
    // After a failure: every copy is given up before the folder's memory goes, and the lines
    // held back reach the log, which holds every line logged before the failure.
    ~FolderRun() {
        log::hold_lines_in(nullptr);
        m_copies.clear();
        try {
            for (log::HeldLines& held : m_held) {
                log::write_held_lines(held);
            }
            if (m_memory.audit->searched_once()) {
                give_the_log_fakes();
            }
        } catch (...) {
            // The failure that ended the folder is the one reported.
        }
    }

    // Every stage of every copy; the transfers info of each goes into `info` as it is read,
    // in the walk's order. Under --scrub the log's lines of the folder get the fakes that the
    // copies got, once every copy is sealed.
    void run(TransfersInfo& info, ParkedTransfersInfo& parked) {
        const std::vector<std::span<const Pass>> stages = pass_stages();
        const bool several = m_files.size() > 1;
        for (std::size_t stage = 0; stage < stages.size(); ++stage) {
            const bool first = stage == 0;
            const bool last = stage + 1 == stages.size();
            for (std::size_t i = 0; i < m_files.size(); ++i) {
                const fs::path source = m_directory / m_files[i];
                const std::string name = (m_relative / m_files[i]).string();
                if (last) {
                    log::hold_lines_in(nullptr);
                    log::write_held_lines(m_held[i]);
                } else {
                    log::hold_lines_in(i == 0 ? nullptr : &m_held[i]);
                }
                if (first) {
                    log::SANITIZER.info("Processing '" + source.string() + "'...");
                }
                // The display goes on where a database's work does.
                if (first || several) {
                    progress::begin_database(name);
                }
                if (first) {
                    m_records.push_back(m_report != nullptr ? &m_report->begin_database(name) : nullptr);
                } else if (m_report != nullptr) {
                    m_report->now_on(*m_records[i]);
                }
                with_context("while sanitizing '" + source.string() + "'", [&] {
                    if (first) {
                        const fs::path copy_path = m_target / get_file_name(m_target.string(), m_files[i]);
                        check_copy_target(copy_path);
                        m_copies.push_back(
                            std::make_unique<CopyContext>(source, copy_path, m_options, *m_memory.audit));
                        m_copies.back()->record = m_records.back();
                    }
                    run_passes(stages[stage], *m_copies[i]);
                    if (m_copies[i]->transfers_info.size() != 0) {
                        info.merge(std::move(m_copies[i]->transfers_info));
                    }
                });
                if (last && m_report != nullptr) {
                    m_report->database_done(*m_records[i], m_copies[i]->final_path);
                }
                if (last || several) {
                    progress::end_database();
                }
                if (last) {
                    log::SANITIZER.info("Done with '" + source.string() + "'. Sanitized db saved to '" +
                                        m_copies[i]->final_path.string() + "'");
                }
            }
            if (reads_transfers_info(stages[stage])) {
                with_context("while writing '" + (m_target / TRANSFERS_INFO_FILE_NAME).string() + "'",
                             [&] { parked.park(info); });
            }
        }
        m_copies.clear();
        give_the_log_fakes();
    }

private:
    void give_the_log_fakes() {
        // The driver's own lines name the files as the user gave them.
        static constexpr std::string_view DRIVER_MARK = " [Sanitizer] ";
        log::rewrite_kept_lines([this](std::string_view line) {
            return line.find(DRIVER_MARK) != std::string_view::npos ? std::string(line)
                                                                    : m_memory.audit->with_fakes(line);
        });
    }

    const fs::path& m_directory;
    const fs::path& m_relative;
    const std::vector<std::string>& m_files;
    const fs::path& m_target;
    const AuditOptions& m_options;
    report::RunReport* m_report;
    FolderMemory m_memory;
    std::vector<log::HeldLines> m_held;
    std::vector<report::DatabaseRecord*> m_records;
    std::vector<std::unique_ptr<CopyContext>> m_copies;
};

void process_directory(const fs::path& directory, const fs::path& relative,
                       const std::vector<platform::FolderEntry>& entries, const fs::path& output_dir,
                       const AuditOptions& audit, report::RunReport* report) {
    const std::vector<std::string> files = database_files(entries);
    if (files.empty()) {
        return;
    }

    const fs::path target = relative.empty() ? output_dir : output_dir / relative;
    platform::create_directories(target);

    // Another customer: no fake of the last folder is given again.
    forget_run_fake_emails();
    forget_run_fake_domains();
    const fs::path info_path = target / TRANSFERS_INFO_FILE_NAME;
    TransfersInfo info;
    ParkedTransfersInfo parked(info_path);
    FolderRun(directory, relative, files, target, audit, report).run(info, parked);

    with_context("while writing '" + info_path.string() + "'", [&] { parked.write(info); });
    log::SANITIZER.info("Original transfers data saved to '" + info_path.string() + "'");
    if (report != nullptr) {
        report->folder_done(info_path);
    }
}

void log_removed(const std::vector<work_files::StaleFile>& removed) {
    for (const work_files::StaleFile& stale : removed) {
        log::SANITIZER.info("Removed '" + stale.path.string() + "', left behind by process " +
                            std::to_string(stale.pid) + ", which no longer runs");
    }
}

// The source folder relative to the output folder, when it lies strictly below it.
std::optional<fs::path> source_below(const fs::path& source, const fs::path& output_dir) {
    std::error_code error;
    const fs::path inner = fs::weakly_canonical(source, error);
    if (error) {
        return std::nullopt;
    }
    const fs::path outer = fs::weakly_canonical(output_dir, error);
    if (error) {
        return std::nullopt;
    }
    const fs::path relative = inner.lexically_relative(outer);
    if (relative.empty() || relative == "." || *relative.begin() == "..") {
        return std::nullopt;
    }
    return relative;
}

// The final names of the work files that a run makes in the output folder: its copies (with their
// compacted file and their places), its transfers info, its log and, on Windows, the older log
// that a new one moves aside. Whatever else a folder there holds is nobody's leftover.
bool made_by_a_run(std::string_view final_name) {
    constexpr std::string_view ASIDE_ENDING = ".old";
    if (final_name.find(COPY_NAME_MARK) != std::string_view::npos) {
        return true;
    }
    if (final_name.ends_with(ASIDE_ENDING)) {
        final_name.remove_suffix(ASIDE_ENDING.size());
    }
    return final_name == TRANSFERS_INFO_FILE_NAME || final_name == LOG_FILE_NAME;
}

void remove_leftovers_of_killed_runs(const fs::path& output_dir, const fs::path& source) {
    // A run killed without warning leaves its work files, anywhere in the output folder: whoever
    // shares the folder would share them. The source is only read, also where it lies inside.
    log_removed(work_files::remove_stale_below(output_dir, SQLITE_SIDE_SUFFIXES, made_by_a_run,
                                               source_below(source, output_dir)));
}

}  // namespace

std::string get_output_path() {
    return (platform::executable_path().parent_path() / OUTPUT_FOLDER_NAME).string();
}

std::string get_file_name(const std::string& file_path, const std::string& name) {
    const auto dot = name.rfind('.');
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    for (unsigned long long n = 0;; ++n) {
        std::string candidate = base;
        candidate += std::string(COPY_NAME_MARK) + std::to_string(n);
        candidate += extension;
        // Only a regular file (or a link to one) makes a name taken.
        if (!platform::is_regular_file(platform::utf8_path(file_path) / candidate)) {
            return candidate;
        }
    }
}

fs::path sanitize_database(const fs::path& source, const fs::path& copy_path, TransfersInfo& info,
                           const AuditOptions& audit, report::DatabaseRecord* record) {
    check_copy_target(copy_path);
    fs::path final_path;
    TransfersInfo database_info;
    {
        FolderMemory memory(copy_path, audit);
        CopyContext context(source, copy_path, audit, *memory.audit);
        context.record = record;
        for (const std::span<const Pass> stage : pass_stages()) {
            run_passes(stage, context);
        }
        final_path = context.final_path;
        database_info = std::move(context.transfers_info);
    }
    info.merge(std::move(database_info));
    return final_path;
}

void run(const std::string& source_dir, const fs::path& output_dir, const AuditOptions& audit, bool default_output_dir,
         report::RunReport* report) {
    require_source_folder(source_dir);
    if (default_output_dir) {
        try {
            platform::create_directories(output_dir);
        } catch (const FileSystemError& error) {
            // Installed in a system folder, the tool cannot write beside itself.
            throw FileSystemError(std::string(error.what()) +
                                  " (the default output folder, beside the executable; choose another with "
                                  "--output-dir)");
        }
    } else {
        platform::create_directories(output_dir);
    }
    log::set_log_file(output_dir / LOG_FILE_NAME);
    if (report != nullptr) {
        report->set_output_dir(output_dir);
    }
    if (platform::is_same_or_inside(output_dir, platform::utf8_path(source_dir))) {
        log::SANITIZER.warning("The output folder '" + output_dir.string() +
                               "' is the source folder or lies inside it: the source databases stand beside the "
                               "copies there, so share only the copies (*.sanitized<N>.db)");
    }
    remove_leftovers_of_killed_runs(output_dir, platform::utf8_path(source_dir));
    if (audit.rules != nullptr) {
        for (const std::string& refinement : audit.rules->refinements) {
            log::TABLE.info(refinement);
        }
    }

    walk(source_dir,
         [&](const fs::path& directory, const fs::path& relative, const std::vector<platform::FolderEntry>& entries) {
             process_directory(directory, relative, entries, output_dir, audit, report);
         });
}

void write_rules_draft(const std::string& source_dir, const std::string& destination) {
    require_source_folder(source_dir);
    // The copies are read in the system's temporary folder: there is no output folder.
    user_rules::RulesDraft draft(std::string("sanitize_databases ") + SANITIZE_DATABASES_VERSION,
                                 fs::temp_directory_path());
    walk(source_dir,
         [&](const fs::path& directory, const fs::path& relative, const std::vector<platform::FolderEntry>& entries) {
             for (const std::string& file : database_files(entries)) {
                 const fs::path source = directory / file;
                 progress::begin_database((relative / file).string());
                 with_context("while reading '" + source.string() + "'", [&] { draft.read_database(source, file); });
                 progress::end_database();
             }
         });
    user_rules::write_draft(draft, destination);
}

namespace {

struct ExitStatus {
    const char* codes;
    const char* meaning;
};

// Every exit status of the tool, as --help lists them.
constexpr ExitStatus EXIT_STATUSES[] = {
    {"0", "every database was sanitized, or --write-rules wrote its draft (or --help or --version was shown)"},
    {"1", "an error ended the run: one line on standard error"},
    {"2", "a usage error; nothing was created"},
    {"3",
     "--strict only: the audit found something, a table without a rule holds rows, or a table lacks a column "
     "that its rule writes; that copy is removed"},
    {"130, 143, 129", "interrupted by SIGINT, SIGTERM or SIGHUP; no unfinished copy is left"},
};

// Windows has no signals: the same statuses stand for its console's events.
constexpr ExitStatus WINDOWS_INTERRUPTED = {
    "130, 143, 129", "interrupted by Ctrl-C, Ctrl-Break or closing the console; no unfinished copy is left"};

// The usage line exactly as the help shows it, for the error reports.
std::string usage_line(const CLI::App& app) {
    const std::string help = app.help();
    const auto start = help.find("Usage:");
    if (start == std::string::npos) {
        return "Usage: sanitize_databases [OPTIONS] path";
    }
    return help.substr(start, help.find('\n', start) - start);
}

// How many letters must be added, dropped or changed to turn one text into the other.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The tool's option nearest to a mistyped one ("--strcit"), when one is near enough to be meant.
std::optional<std::string> nearest_option(const CLI::App& app, std::string_view typed) {
    const std::string_view name = typed.substr(0, typed.find('='));
    std::optional<std::string> best;
    std::size_t best_distance = std::max<std::size_t>(2, name.size() / 4) + 1;
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& long_name : option->get_lnames()) {
            const std::string candidate = "--" + long_name;
            if (const std::size_t distance = edit_distance(name, candidate); distance < best_distance) {
                best_distance = distance;
                best = candidate;
            }
        }
    }
    return best;
}

// A usage error: what was wrong, named. Arguments the parser did not take are named first,
// since they are why anything else is missing.
std::string usage_error(const CLI::App& app, const CLI::ParseError& error) {
    std::string message;
    for (const std::string& argument : app.remaining()) {
        if (!message.empty()) {
            message += "; ";
        }
        if (argument.size() > 1 && argument[0] == '-') {
            message += "unknown option '" + argument + "'";
            if (const std::optional<std::string> meant = nearest_option(app, argument)) {
                message += " (did you mean '" + *meant + "'?)";
            }
        } else {
            message += "unexpected argument '" + argument + "'";
        }
    }
    if (message.empty()) {
        message = error.what();
    }
    return message;
}

constexpr int USAGE_ERROR_STATUS = 2;

// Where a usage error lies: in the command line itself, which the usage line and the way to the
// help answer, or in a file or destination that an option names, whose fault one line tells.
enum class UsageFault { InCommandLine, InNamedFile };

// Every usage error is told here, on standard error; returns the exit status of one.
int usage_failure(const CLI::App& app, UsageFault fault, std::string_view message) {
    const std::string line = "sanitize_databases: error: " + escape_control_characters(message);
    if (fault == UsageFault::InNamedFile) {
        std::cerr << line << std::endl;
    } else {
        std::cerr << usage_line(app) << "\n" << line << "\nRun with --help for more information." << std::endl;
    }
    return USAGE_ERROR_STATUS;
}

// The one line of an error that ended the run, on standard error in place of the progress line.
// Returns the line as written.
std::string report_error(const std::string& text) {
    progress::erase();
    std::string line = escape_control_characters(text);
    platform::write_stderr(line + "\n");
    return line;
}

// Ends the run's report and writes it; a report that cannot be written ends the run as any
// error does. Returns the exit status.
int write_run_report(report::RunReport& run_report, const std::string& destination, const fs::path& output_dir,
                     int status, const std::optional<report::ErrorLine>& failure) {
    try {
        run_report.end(status, failure);
        report::write_report(run_report, destination, output_dir);
        return status;
    } catch (const Error& error) {
        report_error(error.report());
    } catch (const std::exception& error) {
        report_error(std::string("Error: ") + error.what());
    }
    return 1;
}

}  // namespace

std::string exit_status_text(bool windows) {
    std::string text = "Exit status:\n";
    for (ExitStatus status : EXIT_STATUSES) {
        if (windows && std::string_view(status.codes) == WINDOWS_INTERRUPTED.codes) {
            status = WINDOWS_INTERRUPTED;
        }
        std::string codes = status.codes;
        codes.resize(std::max<std::size_t>(codes.size(), 16), ' ');
        text += "  " + codes + status.meaning + "\n";
    }
    return text;
}

std::string interrupt_line(std::string_view signal_name, int signal_number, bool windows, bool drafting) {
    const std::string outcome = drafting ? "no draft was written" : "no unfinished copy is left, finished copies stay";
    if (windows) {
        const char* event = signal_number == 2 ? "Ctrl-C" : signal_number == 15 ? "Ctrl-Break" : "closing the console";
        return std::string("Interrupted by ") + event + " (exit status " + std::to_string(128 + signal_number) + "); " +
               outcome;
    }
    return "Interrupted: " + std::string(signal_name) + " (signal " + std::to_string(signal_number) + ") received; " +
           outcome;
}

std::optional<std::string> path_argument(std::string& path, std::string_view option, bool windows) {
    path = platform::strip_trailing_quotes(path, windows);
    if (windows && path.find('"') != std::string::npos) {
        return std::string(option) + " '" + escape_control_characters(path) +
               "' holds a '\"': cmd ends a quoted path that ends in a backslash at the next '\"' and takes "
               "the next argument into it; leave out the trailing backslash, or double it";
    }
    return std::nullopt;
}

namespace {

// What the command line asks for, as the parser fills it in.
struct Request {
    std::string path;
    std::string output_dir;
    std::vector<std::string> rules_paths;
    std::string report_path;
    std::string draft_path;
    bool no_progress = false;
    bool no_audit = false;
    // Whether --report and --inflate-limit were given: an empty --report is given too, and fails.
    bool report_given = false;
    bool inflate_limit_given = false;
    AuditOptions audit;
};

// What the checks make ready before any work.
struct Prepared {
    std::optional<user_rules::RulesFile> rules;
    std::optional<report::RunReport> run_report;
    // The run's output folder, which a report may lie in before the run makes it.
    fs::path report_output_dir;
};

// The help without what CLI11 adds of the options that exclude one another: the options'
// texts say which go together.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* option) const override {
        std::string text = CLI::Formatter::make_option_opts(option);
        if (const std::size_t at = text.find(" " + get_label("Excludes") + ":"); at != std::string::npos) {
            text.erase(at);
        }
        return text;
    }
};

// What --help shows below the options: two commands to start from, then the exit statuses.
std::string help_footer() {
    const bool windows = platform::IS_WINDOWS;
    const std::string tool = windows ? "sanitize_databases.exe" : "sanitize_databases";
    const std::string source = windows ? "C:\\Cases\\12345\\server" : "/srv/backup";
    const std::string output = windows ? "D:\\Shared\\12345" : "~/sanitized";
    return "Examples:\n  " + tool + " --scrub --strict -o " + output + " " + source +
           "\n      copies safe to share, or none, of every data.db and history.db below " + source + "\n  " + tool +
           " --write-rules rules.yaml " + source +
           "\n      a first rules file for the tables the tool has no rule for (then: --rules rules.yaml)\n\n" +
           exit_status_text(windows);
}

// The tool's options, each bound to its field of `request`.
void add_options(CLI::App& app, Request& request) {
    app.formatter(std::make_shared<HelpFormatter>());
    // A path such as /data/server is a path on every system, never a "/option".
    app.allow_windows_style_options(false);
    AuditOptions& audit = request.audit;
    app.add_option("path", request.path, "path to directory with databases")->required();
    app.add_option("-o,--output-dir", request.output_dir,
                   "output folder, created when missing "
                   "(default: sanitizer_output beside the executable)")
        ->type_name("DIR");
    app.add_flag("--no-progress", request.no_progress, "no progress display, even when standard error is a terminal");
    // Options of later features go here, in the same style.
    CLI::Option* strict =
        app.add_flag("--strict", audit.strict,
                     "end the run with exit status 3 when the audit finds anything, a table without a rule "
                     "holds rows, or a table lacks a column that its rule writes; that copy is removed");
    CLI::Option* scrub = app.add_flag("--scrub", audit.scrub,
                                      "rewrite what the audit finds in each copy before it is sealed, then search "
                                      "it again; with --strict, the way to make a copy for sharing");
    CLI::Option* inflate_limit =
        app.add_option("--inflate-limit", audit.inflate_limit_mib,
                       "search compressed streams up to MIB mebibytes a cell, however large their ratio "
                       "(default: 64, and 200 times the cell's size), for input you trust")
            ->type_name("MIB")
            ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
    app.add_option("--rules", request.rules_paths,
                   "also sanitize the tables and columns that FILE names (YAML; see the README), after the "
                   "tool's own rules; under --strict a table without a rule then passes when FILE names every "
                   "one of its columns. Given again, the files are read in order: a later file's rule for a table "
                   "and column replaces an earlier one's")
        ->type_name("FILE")
        // One file an occurrence, so that the path after it stays the path.
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    CLI::Option* report_option =
        app.add_option("--report", request.report_path,
                       "also write a JSON report of the run to FILE ('-': standard output) when it ends, also "
                       "after an error (see the README)")
            ->type_name("FILE");
    app.add_flag("--no-audit", request.no_audit, "do not search the copies for values left behind")
        ->excludes(strict)
        ->excludes(scrub)
        ->excludes(inflate_limit);
    app.add_option("--write-rules", request.draft_path,
                   "make no copy: write a first draft of a rules file to FILE ('-' for standard output), naming "
                   "every table without a rule that holds rows and each of its columns with a suggested kind; "
                   "never replaces a file, and logs to standard error only")
        ->type_name("FILE")
        ->excludes("--rules")
        ->excludes(strict)
        ->excludes(scrub)
        ->excludes("--output-dir")
        ->excludes("--no-audit")
        ->excludes(inflate_limit)
        // A draft is no run: there is nothing to report, and both would want standard output.
        ->excludes(report_option);
    app.set_version_flag("--version", std::string("sanitize_databases ") + SANITIZE_DATABASES_VERSION,
                         "print the version and exit");
    app.footer(help_footer());
}

// Parses the command line into `request`: the exit status where that ends the run (the help,
// the version, a usage error), or nothing.
std::optional<int> parse_command_line(CLI::App& app, Request& request, int argc, char** argv) {
    add_options(app, request);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help() << std::flush;
        return 0;
    } catch (const CLI::CallForVersion& version) {
        std::cout << version.what() << std::endl;
        return 0;
    } catch (const CLI::ParseError& error) {
        return usage_failure(app, UsageFault::InCommandLine, usage_error(app, error));
    }
    request.report_given = app.count("--report") > 0;
    request.inflate_limit_given = app.count("--inflate-limit") > 0;
    return std::nullopt;
}

// Checks the arguments before any work, reading the rules file and beginning the report: the
// exit status of a usage error, or nothing.
std::optional<int> check_arguments(const CLI::App& app, Request& request, Prepared& prepared) {
    // Every path as cmd hands it over: a quote it left behind a trailing backslash goes.
    std::vector<std::pair<std::string*, std::string_view>> paths = {{&request.path, "the path"},
                                                                    {&request.output_dir, "--output-dir"},
                                                                    {&request.draft_path, "--write-rules"},
                                                                    {&request.report_path, "--report"}};
    for (std::string& rules_path : request.rules_paths) {
        paths.emplace_back(&rules_path, "--rules");
    }
    for (auto& [argument, option] : paths) {
        if (std::optional<std::string> problem = path_argument(*argument, option, platform::IS_WINDOWS)) {
            return usage_failure(app, UsageFault::InCommandLine, *problem);
        }
    }

    // The rules files are read and checked before any work: a bad one is a usage error.
    if (!request.rules_paths.empty()) {
        std::vector<user_rules::RulesFile> files;
        try {
            for (const std::string& rules_path : request.rules_paths) {
                files.push_back(user_rules::read_rules_file(platform::utf8_path(rules_path)));
            }
        } catch (const Error& error) {
            return usage_failure(app, UsageFault::InNamedFile, error.what());
        }
        prepared.rules = user_rules::combine_rules(std::move(files));
        request.audit.rules = &*prepared.rules;
    }
    if (!request.draft_path.empty()) {
        if (std::optional<std::string> problem = user_rules::draft_destination_problem(request.draft_path)) {
            return usage_failure(app, UsageFault::InNamedFile, *problem);
        }
    }

    // Written once the run ends: a destination that cannot take it is a usage error before any
    // work.
    const std::string& output_dir = request.output_dir;
    prepared.report_output_dir = !request.draft_path.empty()
                                     ? fs::path()
                                     : platform::utf8_path(output_dir.empty() ? get_output_path() : output_dir);
    if (request.report_given) {
        try {
            report::check_destination(request.report_path, prepared.report_output_dir);
        } catch (const Error& error) {
            return usage_failure(app, UsageFault::InNamedFile, error.what());
        }
        const AuditOptions& audit = request.audit;
        prepared.run_report.emplace(report::RunOptions{
            request.path, output_dir.empty() ? std::nullopt : std::optional(output_dir), audit.strict, audit.scrub,
            request.no_audit, request.no_progress, request.rules_paths,
            request.inflate_limit_given ? std::optional(audit.inflate_limit_mib) : std::nullopt, request.report_path});
    }
    return std::nullopt;
}

// The run (or the draft) of checked arguments, its one error line, and its report: the exit
// status.
int run_with_report(Request& request, Prepared& prepared) {
    const std::string& path = request.path;
    const std::string& output_dir = request.output_dir;
    const std::string& draft_path = request.draft_path;
    AuditOptions& audit = request.audit;
    platform::install_interrupt_handlers(
        [drafting = !draft_path.empty()](std::string_view signal_name, int signal_number) {
            return interrupt_line(signal_name, signal_number, platform::IS_WINDOWS, drafting);
        });
    platform::install_crash_handlers();
    platform::return_large_blocks_when_freed();
    progress::enable(!request.no_progress && platform::stderr_is_terminal());
    // The progress line shares the terminal with the log; each log line takes its place.
    log::set_terminal_sharer(&progress::erase);
    int status = 1;
    std::optional<report::ErrorLine> failure;
    std::string hint;
    try {
        if (!draft_path.empty()) {
            write_rules_draft(path, draft_path);
            return 0;
        }
        audit.enabled = !request.no_audit;
        report::RunReport* reported = prepared.run_report ? &*prepared.run_report : nullptr;
        if (output_dir.empty()) {
            run(path, platform::utf8_path(get_output_path()), audit, true, reported);
        } else {
            run(path, platform::utf8_path(output_dir), audit, false, reported);
        }
        status = 0;
    } catch (const audit::AuditError& error) {
        failure = report::ErrorLine{error.kind(), error.report()};
        status = AUDIT_FAILED_STATUS;
    } catch (const Error& error) {
        failure = report::ErrorLine{error.kind(), error.report()};
        hint = error.hint();
    } catch (const fs::filesystem_error& error) {
        failure = report::ErrorLine{"FileSystemError", std::string("FileSystemError: ") + error.what()};
    } catch (const std::bad_alloc&) {
        failure = report::ErrorLine{"MemoryError", "MemoryError: out of memory"};
    } catch (const std::exception& error) {
        failure = report::ErrorLine{"Error", std::string("Error: ") + error.what()};
    }
    // A log that lost lines is no complete run, even when every copy was made.
    if (status == 0) {
        if (std::optional<std::string> lost = log::file_failure()) {
            failure = report::ErrorLine{"FileSystemError", "FileSystemError: " + *lost};
            status = 1;
        }
    }
    if (failure) {
        failure->message = report_error(failure->message);
        if (!hint.empty()) {
            platform::write_stderr(escape_control_characters(hint) + "\n");
        }
    }
    return prepared.run_report ? write_run_report(*prepared.run_report, request.report_path, prepared.report_output_dir,
                                                  status, failure)
                               : status;
}

}  // namespace

int main_entry(int argc, char** argv) {
    configure_sqlite();
    platform::prepare_console();
    CLI::App app{"Sanitize customer's databases.", "sanitize_databases"};
    Request request;
    if (std::optional<int> status = parse_command_line(app, request, argc, argv)) {
        return *status;
    }
    Prepared prepared;
    if (std::optional<int> status = check_arguments(app, request, prepared)) {
        return *status;
    }
    return run_with_report(request, prepared);
}

}  // namespace sanitize
