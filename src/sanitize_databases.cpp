#include "sanitize_databases.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "packages/audit/audit.hpp"
#include "packages/audit/scrub.hpp"
#include "packages/database/side_files.hpp"
#include "packages/database/sqlite.hpp"
#include "support/errors.hpp"
#include "support/escape.hpp"
#include "support/executor.hpp"
#include "support/log.hpp"
#include "support/platform.hpp"
#include "support/progress.hpp"
#include "support/work_files.hpp"
#include "version.hpp"

// A build made for the tests crashes for real at named places (tests/crash); the tool has
// no such places.
#ifdef SANITIZE_DATABASES_CRASH_POINTS
#include "crash_points.hpp"
#define CRASH_POINT(place) ::sanitize_tests::crash_point(place)
#else
#define CRASH_POINT(place) static_cast<void>(0)
#endif

namespace sanitize {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> QUALIFYING_NAMES{"data.db", "history.db"};

bool qualifies(const std::string& name) {
    for (std::string_view wanted : QUALIFYING_NAMES) {
        if (name == wanted) {
            return true;
        }
    }
    return false;
}

// Turns library errors into the tool's kinds, so every report starts with a kind.
template <typename Action>
void with_context(const std::string& context, Action&& action) {
    try {
        action();
    } catch (Error& error) {
        error.add_context(context);
        throw;
    } catch (const fs::filesystem_error& error) {
        FileSystemError wrapped(error.what());
        wrapped.add_context(context);
        throw wrapped;
    }
}

void remove_leftovers(const fs::path& file) noexcept {
    platform::remove_file(file);
    remove_side_files(file);
}

// Syncs a finished file beside the work that follows; waiting for the job raises what the
// sync raised.
Job start_sync(const fs::path& file) {
    return Executor::shared().submit_blocking([file] { platform::sync_file(file); });
}

// Waits for a sync, keeping the display's clock going.
void wait_showing_progress(Job& done) {
    if (progress::enabled()) {
        while (!done.wait_for(std::chrono::milliseconds(50))) {
            progress::tick();
        }
    }
    done.wait();
}

void process_directory(const fs::path& directory, const fs::path& relative,
                       const std::vector<platform::FolderEntry>& entries, const fs::path& output_dir,
                       const AuditOptions& audit) {
    std::vector<std::string> files;
    for (const platform::FolderEntry& entry : entries) {
        if (!entry.is_directory && qualifies(entry.name)) {
            files.push_back(entry.name);
        }
    }
    if (files.empty()) {
        return;
    }

    const fs::path target = relative.empty() ? output_dir : output_dir / relative;
    platform::create_directories(target);
    // A run killed without warning leaves its work files; nobody else removes them.
    for (const work_files::StaleFile& stale : work_files::remove_stale(target, SQLITE_SIDE_SUFFIXES)) {
        log::SANITIZER.info("Removed '" + stale.path.string() + "', left behind by process " +
                            std::to_string(stale.pid) + ", which no longer runs");
    }

    TransfersInfo info;
    for (const std::string& file : files) {
        const fs::path source = directory / file;
        fs::path copy_path = target / get_file_name(target.string(), file);
        log::SANITIZER.info("Processing '" + source.string() + "'...");
        progress::begin_database((relative / file).string());
        with_context("while sanitizing '" + source.string() + "'",
                     [&] { copy_path = sanitize_database(source, copy_path, info, audit); });
        progress::end_database();
        log::SANITIZER.info("Done with '" + source.string() + "'. Sanitized db saved to '" + copy_path.string() + "'");
    }

    const fs::path info_path = target / TRANSFERS_INFO_FILE_NAME;
    with_context("while writing '" + info_path.string() + "'", [&] {
        // It holds the original folder ids: owner-only, also once it has its name.
        platform::write_file_atomically(
            info_path, [&](const auto& write) { info.write_json(write); }, platform::FileAccess::OwnerOnly);
    });
    log::SANITIZER.info("Original transfers data saved to '" + info_path.string() + "'");
}

// Whether `output` is `source` or lies below it, links resolved. Both exist.
bool is_same_or_inside(const fs::path& output, const fs::path& source) {
    std::error_code error;
    const fs::path real_source = fs::canonical(source, error);
    if (error) {
        return false;
    }
    const fs::path real_output = fs::canonical(output, error);
    if (error) {
        return false;
    }
    const auto mismatch = std::mismatch(real_source.begin(), real_source.end(), real_output.begin(), real_output.end());
    return mismatch.first == real_source.end();
}

// The reason a copy is removed under --strict: how much was found and which tables and
// columns are at fault, never a value.
std::string strict_failure(const audit::AuditResult& result) {
    std::string message = "the copy is removed: the audit found ";
    message += std::to_string(result.findings) + (result.findings == 1 ? " leftover" : " leftovers");
    if (!result.unregistered_with_rows.empty()) {
        message += ", and tables without a rule hold rows:";
        for (std::size_t i = 0; i < result.unregistered_with_rows.size(); ++i) {
            message += (i == 0 ? " '" : ", '") + result.unregistered_with_rows[i] + "'";
        }
    }
    if (!result.missing_columns.empty()) {
        message += "; tables lack columns that their rules write, so those columns were not sanitized:";
        for (std::size_t i = 0; i < result.missing_columns.size(); ++i) {
            const audit::MissingColumn& missing = result.missing_columns[i];
            message += (i == 0 ? " '" : ", '") + missing.column + "' of '" + missing.table + "'";
        }
    }
    return message;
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
        candidate += ".sanitized" + std::to_string(n);
        candidate += extension;
        // Only a regular file (or a link to one) makes a name taken.
        if (!platform::is_regular_file(platform::utf8_path(file_path) / candidate)) {
            return candidate;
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

// The work on one database, pass by pass, and what the passes hand each other.
//
// The copy is worked on under a name that does not look finished, so that a file named
// *.sanitized<N>.db never holds unsanitized data, whatever happens to the process. So is the
// compacted file that replaces it at the end. Both, and the side files SQLite keeps beside
// them (which take their mode), are readable by their owner only until the copy is sealed.
//
// What runs beside what, on the executor's workers: the transfers rule's folder secrets are
// made while the transfers info is read and the rules run; the audit plans and searches the
// committed copy while the compacted file is written from it; the compacted file is synced
// while the audit finishes.
class DatabaseStep {
public:
    DatabaseStep(const fs::path& source, const fs::path& copy_path, const AuditOptions& audit)
        : m_source(source),
          m_audit_options(audit),
          m_work_path(work_files::incomplete_path(copy_path)),
          m_compact_path(work_files::incomplete_path(fs::path(copy_path) += ".compact")),
          m_final_path(copy_path),
          m_work_file(m_work_path, SQLITE_SIDE_SUFFIXES),
          m_compact_file(m_compact_path, SQLITE_SIDE_SUFFIXES) {
        remove_work_files();
        encoded::Limits inflate_limits;
        if (audit.inflate_limit_mib != 0) {
            inflate_limits.max_inflated = audit.inflate_limit_mib << 20;
            inflate_limits.max_ratio = 0;
        }
        m_audit.emplace(audit.enabled && audit.scrub, inflate_limits);
        // A scrub gives the log's lines of this database the fakes too, once they are known.
        if (audit.enabled && audit.scrub) {
            log::keep_file_lines();
        }
        if (progress::enabled()) {
            m_audit->report_progress(
                [](std::uint64_t searched, std::uint64_t total) { progress::update(searched, total); });
        }
    }

    // With the WAL or hot journal beside the source, so the copy holds exactly the
    // transactions that the source had committed.
    void copy() {
        progress::begin_step("copying", progress::Unit::Bytes);
        copy_database_files(
            m_source, m_work_path, [](std::uint64_t done, std::uint64_t total) { progress::update(done, total); },
            [] { progress::tick(); });
    }

    void connect() {
        m_database.emplace(m_work_path.string());
        m_database->connect();
        m_database->start_folder_secrets();
    }

    // Read before any rule runs: the map keeps the folder ids the source held.
    void read_transfers_info() { m_transfers_info = m_database->get_transfers_data(); }

    void run_rules() {
        std::optional<audit::ScopedSink> collecting;
        if (m_audit_options.enabled) {
            collecting.emplace(*m_audit);
        }
        for (auto& table : m_database->tables()) {
            with_context("table '" + table->name() + "'", [&] {
                table->sanitize();
                // Reported after the rule, which ends the run itself where a missing column is
                // an error. Also without the audit: this is about what the rule did, not about
                // what a search finds.
                for (audit::MissingColumn& missing : audit::check_rule_columns(m_database->cursor(), table->name())) {
                    m_missing_columns.push_back(std::move(missing));
                }
            });
        }
    }

    void clear_index_samples() { audit::clear_index_samples(m_database->cursor()); }

    // Compacts the copy into a file made beforehand, owner-only like the copy (SQLite would
    // create it readable by everyone the umask lets in), and closes the database. The audit
    // begins as soon as the copy is committed, beside the compaction: both read the same rows,
    // with the same row ids.
    void compact() {
        platform::create_private_file(m_compact_path);
        std::function<void(std::uint64_t)> while_compacting;
        if (progress::enabled()) {
            while_compacting = [this, begun = false](std::uint64_t expected) mutable {
                if (!begun) {
                    progress::begin_step("compacting", progress::Unit::Bytes, expected);
                    begun = true;
                } else if (progress::due()) {
                    // The compacted file grows as it is written.
                    std::error_code unknown;
                    const std::uintmax_t written = fs::file_size(platform::long_form(m_compact_path), unknown);
                    progress::update(unknown ? 0 : written, expected);
                }
            };
        }
        m_database->release_into(
            m_compact_path.string(),
            [this] {
                if (m_audit_options.enabled) {
                    // A scrub rewrites what the first search finds; only what it leaves is
                    // reported.
                    audit::InspectOptions options;
                    options.collect_cells = m_audit_options.scrub;
                    options.log_findings = !m_audit_options.scrub;
                    m_audit->begin(m_work_path.string(), options);
                }
                CRASH_POINT("compacting");
            },
            while_compacting);
        m_database.reset();
    }

    // Finishes the audit while the compacted file is synced; with --scrub, rewrites what it
    // found and searches again. Under --strict a finding ends the step.
    void audit_and_sync() {
        if (!m_audit_options.enabled) {
            sync();
            return;
        }
        Job synced = start_sync(m_compact_path);
        progress::begin_step("audit", progress::Unit::Rows);
        audit::AuditResult result = m_audit->finish();
        progress::begin_step("syncing", progress::Unit::None);
        wait_showing_progress(synced);
        if (m_audit_options.scrub && !result.cells.empty()) {
            // Every finding is rewritten in the copy that is to be sealed, which is then
            // searched once more: what is left is reported.
            progress::begin_step("scrubbing", progress::Unit::None);
            m_audit->scrub(m_compact_path.string(), result);
            progress::begin_step("audit", progress::Unit::Rows);
            result = m_audit->inspect(m_compact_path.string());
            progress::begin_step("syncing", progress::Unit::None);
            platform::sync_file(m_compact_path);
        } else if (m_audit_options.scrub) {
            // Nothing that can be rewritten (what the schema holds cannot): what was found is
            // reported as it stands.
            audit::log_findings(result);
        }
        if (m_audit_options.scrub) {
            log::rewrite_kept_lines([this](std::string_view line) { return m_audit->with_fakes(line); });
        }
        result.missing_columns = std::move(m_missing_columns);
        if (m_audit_options.strict && !result.clean()) {
            throw audit::AuditError(strict_failure(result));
        }
    }

    // Gives the compacted file its final name, and the access a new file has.
    void seal() {
        remove_leftovers(m_work_path);
        // What is left beside the compacted file (the WAL files of the connection that set
        // its mode) goes with the work name.
        remove_side_files(m_compact_path);
        // An earlier copy is never overwritten, not even one that appeared meanwhile: a name
        // another run took in the meantime passes on to the next free one.
        while (!platform::try_rename_no_replace(m_compact_path, m_final_path)) {
            fs::path next = m_final_path.parent_path() /
                            get_file_name(m_final_path.parent_path().string(), m_source.filename().string());
            if (next == m_final_path) {
                // Taken by something that is not a file, which the next free name skips.
                throw FileSystemError("cannot create '" + m_final_path.string() +
                                      "': " + std::make_error_code(std::errc::file_exists).message());
            }
            m_final_path = std::move(next);
        }
        // Until now only the owner could read what held the originals; the sealed copy is as
        // readable as any new file. Not before it has its name: a work file is never open to
        // others, not even for a moment.
        platform::give_default_access(m_final_path);
    }

    // After a failure of any pass: the database is given up and the audit's jobs, which
    // read the files, end before the files go.
    void give_up() noexcept {
        log::drop_kept_lines();
        if (m_database) {
            m_database->abandon();
            m_database.reset();
        }
        m_audit.reset();
        remove_work_files();
    }

    TransfersInfo take_transfers_info() { return std::move(m_transfers_info); }
    const fs::path& final_path() const { return m_final_path; }

private:
    void remove_work_files() noexcept {
        remove_leftovers(m_work_path);
        remove_leftovers(m_compact_path);
    }

    void sync() {
        if (!progress::enabled()) {
            platform::sync_file(m_compact_path);
            return;
        }
        Job synced = start_sync(m_compact_path);
        progress::begin_step("syncing", progress::Unit::None);
        wait_showing_progress(synced);
    }

    const fs::path m_source;
    const AuditOptions m_audit_options;
    const fs::path m_work_path;
    const fs::path m_compact_path;
    fs::path m_final_path;
    // An interrupting signal removes the work files before the process ends.
    platform::WorkFileScope m_work_file;
    platform::WorkFileScope m_compact_file;
    std::optional<audit::LeakAudit> m_audit;
    std::optional<ServerDatabase> m_database;
    TransfersInfo m_transfers_info;
    std::vector<audit::MissingColumn> m_missing_columns;
};

fs::path sanitize_database(const fs::path& source, const fs::path& copy_path, TransfersInfo& info,
                           const AuditOptions& audit) {
    check_copy_target(copy_path);
    fs::path final_path;
    TransfersInfo database_info;
    {
        DatabaseStep step(source, copy_path, audit);
        try {
            step.copy();
            CRASH_POINT("copied");
            step.connect();
            step.read_transfers_info();
            step.run_rules();
            step.clear_index_samples();
            step.compact();
            step.audit_and_sync();
            step.seal();
        } catch (...) {
            step.give_up();
            throw;
        }
        final_path = step.final_path();
        database_info = step.take_transfers_info();
    }
    info.merge(std::move(database_info));
    return final_path;
}

void run(const std::string& source_dir, const fs::path& output_dir, const AuditOptions& audit,
         bool default_output_dir) {
    {
        if (!platform::is_directory(platform::utf8_path(source_dir))) {
            throw FileNotFoundError("Source directory '" + source_dir + "' not found!");
        }
    }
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
    if (is_same_or_inside(output_dir, source_dir)) {
        log::SANITIZER.warning("The output folder '" + output_dir.string() +
                               "' is the source folder or lies inside it: the source databases stand beside the "
                               "copies there, so share only the copies (*.sanitized<N>.db)");
    }

    // Top-down and depth first: a folder is handled completely, its transfers info
    // included, before its subfolders are entered in listing order. Links to folders below
    // the start are not entered.
    struct Pending {
        fs::path directory;
        fs::path relative;
    };
    std::vector<Pending> stack{{platform::utf8_path(source_dir), fs::path()}};
    while (!stack.empty()) {
        Pending current = std::move(stack.back());
        stack.pop_back();
        auto entries = platform::list_folder(current.directory);
        if (!entries) {
            continue;
        }
        process_directory(current.directory, current.relative, *entries, output_dir, audit);
        for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
            if (it->is_directory && !it->is_symlink) {
                const fs::path name = platform::utf8_path(it->name);
                stack.push_back({current.directory / name, current.relative / name});
            }
        }
    }
}

namespace {

struct ExitStatus {
    const char* codes;
    const char* meaning;
};

// Every exit status of the tool, as --help lists them.
constexpr ExitStatus EXIT_STATUSES[] = {
    {"0", "every database was sanitized (or --help or --version was shown)"},
    {"1", "an error ended the run: one line on standard error"},
    {"2", "a usage error; nothing was created"},
    {"3",
     "--strict only: the audit found something, a table without a rule holds rows, or a table lacks a column "
     "that its rule writes; that copy is removed"},
    {"130, 143, 129", "interrupted by SIGINT, SIGTERM or SIGHUP; no unfinished copy is left"},
};

std::string exit_status_text() {
    std::string text = "Exit status:\n";
    for (const ExitStatus& status : EXIT_STATUSES) {
        std::string codes = status.codes;
        codes.resize(std::max<std::size_t>(codes.size(), 16), ' ');
        text += "  " + codes + status.meaning + "\n";
    }
    return text;
}

// The usage line exactly as the help shows it, for the error reports.
std::string usage_line(const CLI::App& app) {
    const std::string help = app.help();
    const auto start = help.find("Usage:");
    if (start == std::string::npos) {
        return "Usage: sanitize_databases [OPTIONS] path";
    }
    return help.substr(start, help.find('\n', start) - start);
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
        } else {
            message += "unexpected argument '" + argument + "'";
        }
    }
    if (message.empty()) {
        message = error.what();
    }
    return escape_control_characters(message);
}

}  // namespace

int main_entry(int argc, char** argv) {
    configure_sqlite();
    platform::prepare_console();
    CLI::App app{"Sanitize customer's databases.", "sanitize_databases"};
    // A path such as /data/server is a path on every system, never a "/option".
    app.allow_windows_style_options(false);
    std::string path;
    std::string output_dir;
    bool no_progress = false;
    app.add_option("path", path, "path to directory with databases")->required();
    app.add_option("-o,--output-dir", output_dir,
                   "output folder, created when missing "
                   "(default: sanitizer_output beside the executable)")
        ->type_name("DIR");
    app.add_flag("--no-progress", no_progress, "no progress display, even when standard error is a terminal");
    // Options of later features go here, in the same style.
    AuditOptions audit;
    bool no_audit = false;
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
    app.add_flag("--no-audit", no_audit, "do not search the copies for values left behind")
        ->excludes(strict)
        ->excludes(scrub)
        ->excludes(inflate_limit);
    app.set_version_flag("--version", std::string("sanitize_databases ") + SANITIZE_DATABASES_VERSION,
                         "print the version and exit");
    app.footer(exit_status_text());
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help() << std::flush;
        return 0;
    } catch (const CLI::CallForVersion& version) {
        std::cout << version.what() << std::endl;
        return 0;
    } catch (const CLI::ParseError& error) {
        std::cerr << usage_line(app) << "\nsanitize_databases: error: " << usage_error(app, error)
                  << "\nRun with --help for more information." << std::endl;
        return 2;
    }

    platform::install_interrupt_handlers([](std::string_view signal_name, int signal_number) {
        return "Interrupted: " + std::string(signal_name) + " (signal " + std::to_string(signal_number) +
               ") received; no unfinished copy is left, finished copies stay";
    });
    platform::install_crash_handlers();
    platform::return_large_blocks_when_freed();
    progress::enable(!no_progress && platform::stderr_is_terminal());
    // The progress line shares the terminal with the log; each log line takes its place.
    log::set_terminal_sharer(&progress::erase);
    try {
        path = platform::strip_trailing_quotes(path, platform::IS_WINDOWS);
        audit.enabled = !no_audit;
        if (output_dir.empty()) {
            run(path, platform::utf8_path(get_output_path()), audit, true);
        } else {
            run(path, platform::utf8_path(output_dir), audit);
        }
        return 0;
    } catch (const audit::AuditError& error) {
        progress::erase();
        platform::write_stderr(escape_control_characters(error.report()) + "\n");
        return AUDIT_FAILED_STATUS;
    } catch (const Error& error) {
        progress::erase();
        platform::write_stderr(escape_control_characters(error.report()) + "\n");
    } catch (const fs::filesystem_error& error) {
        progress::erase();
        platform::write_stderr(escape_control_characters(std::string("FileSystemError: ") + error.what()) + "\n");
    } catch (const std::bad_alloc&) {
        progress::erase();
        platform::write_stderr("MemoryError: out of memory\n");
    } catch (const std::exception& error) {
        progress::erase();
        platform::write_stderr(escape_control_characters(std::string("Error: ") + error.what()) + "\n");
    }
    return 1;
}

}  // namespace sanitize

#ifdef SANITIZE_DATABASES_MAIN
int main(int argc, char** argv) {
    // main_entry reports every error itself; what could still escape is writing that report.
    try {
        std::vector<std::string> arguments = sanitize::platform::utf8_arguments(argc, argv);
        std::vector<char*> pointers;
        pointers.reserve(arguments.size() + 1);
        for (std::string& argument : arguments) {
            pointers.push_back(argument.data());
        }
        pointers.push_back(nullptr);
        return sanitize::main_entry(static_cast<int>(arguments.size()), pointers.data());
    } catch (...) {
        return 1;
    }
}
#endif
