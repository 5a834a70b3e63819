#pragma once
// The work on one database copy: a list of passes over one context. Each pass has a name, the
// reason it is there, the step the progress line shows while it runs and a function; a pass
// that runs beside the others has a start and a join. The runner shows each pass's step and,
// on any error, gives the copy up: no work file is left.
//
// The copy is worked on under a name that does not look finished, so that a file named
// *.sanitized<N>.db never holds unsanitized data, whatever happens to the process. So is the
// compacted file that replaces it at the end. Both, and the side files SQLite keeps beside
// them (which take their mode), are readable by their owner only until the copy is sealed.
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packages/audit/audit.hpp"
#include "packages/audit/full_text.hpp"
#include "packages/database/db.hpp"
#include "packages/database/rule_columns.hpp"
#include "packages/database/transfers_info.hpp"
#include "packages/report/run_report.hpp"
#include "packages/user_rules/rules_file.hpp"
#include "support/executor.hpp"
#include "support/platform.hpp"
#include "support/progress.hpp"

namespace sanitize {

// What the leak audit does with each copy.
struct AuditOptions {
    // Search each copy for what its rules replaced and for secrets no rule knows.
    bool enabled = true;
    // A finding, an unregistered table that holds rows, or a column missing from a rule's
    // table removes the copy and ends the run.
    bool strict = false;
    // Rewrite every finding in the copy before it is sealed, then search it again.
    bool scrub = false;
    // What the compressed streams of one cell may inflate to, in MiB, for input the user
    // trusts; 0 keeps the default limits (64 MiB, and 200 times the cell's size).
    std::size_t inflate_limit_mib = 0;
    // The user's rules file, when one is given: its rules run after the built-in ones, and
    // under --strict a table without a built-in rule passes when it names all its columns.
    const user_rules::RulesFile* rules = nullptr;
};

// Whether the rules tell a store of fakes what they replaced: for the audit, and for a rules
// file's columns, which take the built-in rules' fakes also without the audit.
bool keeps_fakes(const AuditOptions& options);

// What the copies of one source folder share (a server's data.db and history.db): one leak
// audit, which keeps what the rules of every copy replaced and searches every copy for all of
// it, with the one store of fakes of the folder. Two folders (two customers) never share one.
struct FolderMemory {
    // The places of the fakes are kept in a work file beside the first copy.
    FolderMemory(const std::filesystem::path& first_copy, const AuditOptions& options);
    FolderMemory(const FolderMemory&) = delete;
    FolderMemory& operator=(const FolderMemory&) = delete;
    // The folder's copies are given up or sealed first. The log keeps no more lines.
    ~FolderMemory();

    const std::filesystem::path places_path;
    platform::WorkFileScope places_file;
    std::optional<audit::LeakAudit> audit;
};

// Everything the passes over one copy share.
struct CopyContext {
    CopyContext(const std::filesystem::path& source, const std::filesystem::path& copy_path,
                const AuditOptions& options, audit::LeakAudit& folder_audit);
    CopyContext(const CopyContext&) = delete;
    CopyContext& operator=(const CopyContext&) = delete;
    // Gives the copy up unless it was sealed; removes the work copy in any case.
    ~CopyContext();

    // After a failure of any pass: the database is given up, what runs beside ends, and the
    // work files go. Never raises.
    void give_up() noexcept;
    void remove_work_files() noexcept;

    const std::filesystem::path source;
    const AuditOptions options;
    // The copy under its work name, the compacted file that replaces it, and the name the
    // finished copy gets (the next free one when another run took it meanwhile). The work copy
    // stays until the folder is done: the fakes of its cells are read from it.
    const std::filesystem::path work_path;
    const std::filesystem::path compact_path;
    std::filesystem::path final_path;
    bool sealed = false;
    // An interrupting signal removes the work files before the process ends.
    platform::WorkFileScope work_file;
    platform::WorkFileScope compact_file;

    // The folder's leak audit: the sink of what the rules replace, and the search of the copy.
    audit::LeakAudit* audit;
    std::optional<ServerDatabase> database;
    // The transfers info read before any rule ran.
    TransfersInfo transfers_info;
    // Columns that rules write and their tables lack, in the order the rules ran.
    std::vector<MissingColumn> missing_columns;
    // The columns the rules file leaves unnamed in each table without a built-in rule that it
    // has rules for.
    std::map<std::string, std::vector<std::string>> unnamed_columns;
    // What the audit found, and what is left after a scrub.
    audit::AuditResult result;
    // Whether a scrub rewrote the compacted file.
    bool rewritten = false;
    // The copy's full-text indexes, and what the search of the terms of those that cannot be
    // built anew found and left (reported with the audit's findings at the end).
    std::vector<audit::FullTextIndex> full_text;
    audit::AuditResult term_findings;
    // The sync of the compacted file, while the audit finishes.
    Job synced;
    // SQLite's check of the copy, on a connection of its own while the transfers info is
    // read; what it found wrong, if anything.
    Job checked;
    std::optional<std::string> damage;
    // Where the passes tell the run's report what they did, when a report is written.
    report::DatabaseRecord* record = nullptr;
};

struct Pass {
    // A pass that runs in its turn, or with `join` one that runs beside the others.
    constexpr Pass(std::string_view name, std::string_view reason, std::string_view step, progress::Unit unit,
                   bool (*wanted)(const CopyContext&), void (*run)(CopyContext&), void (*join)(CopyContext&) = nullptr,
                   std::string_view joins_before = {})
        : name(name),
          reason(reason),
          step(step),
          unit(unit),
          wanted(wanted),
          run(run),
          join(join),
          joins_before(joins_before) {}

    std::string_view name;
    // Why the pass is there, in one line.
    std::string_view reason;
    // The step the progress line shows while the pass runs (for a pass beside the others,
    // while it is joined); empty where the pass shows its own (the tables' rows).
    std::string_view step;
    progress::Unit unit = progress::Unit::None;
    // Whether the pass runs for this copy; nullptr for always.
    bool (*wanted)(const CopyContext&) = nullptr;
    // The pass, or for a pass beside the others its start.
    void (*run)(CopyContext&) = nullptr;
    // For a pass beside the others: waits for it to end. It is joined when the pass named
    // `joins_before` comes (whether that one is wanted or not), in the order started.
    void (*join)(CopyContext&) = nullptr;
    std::string_view joins_before;
};

// The passes over each copy, in order.
std::span<const Pass> copy_passes();
// The copies of a folder go through the passes in stages: every copy ends a stage before any
// begins the next. Every copy is opened before any rule runs (a full-text index of one copy
// decides what is kept of the values the rules of all of them replace), and checked and its
// transfers info read (the folder's info waits on disk while the rules run); the built-in rules of
// all of them run before any rules file's rule, which gives a value the fake a built-in rule
// gave it in either database; and all rules before any search, which looks in every copy for
// what the rules of any of them replaced.
inline constexpr std::string_view STAGE_STARTS[] = {"check", "rules", "rules file", "audit"};
// The passes of each stage, in order.
std::vector<std::span<const Pass>> pass_stages();
// Whether the stage reads the transfers info: once every copy has ended it, the folder's
// info is complete.
bool reads_transfers_info(std::span<const Pass> stage);

// Runs the wanted passes in order on `context`; on any error gives the copy up and passes
// the error on. The seconds of each pass go to the context's record.
void run_passes(std::span<const Pass> passes, CopyContext& context);

}  // namespace sanitize
