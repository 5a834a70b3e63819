#include "copy_passes.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>

#include "loggers.hpp"
#include "packages/audit/connection.hpp"
#include "packages/audit/full_text.hpp"
#include "packages/audit/scrub.hpp"
#include "packages/database/index_samples.hpp"
#include "packages/database/locked_copy.hpp"
#include "packages/database/side_files.hpp"
#include "packages/user_rules/file_rules.hpp"
#include "sanitize_databases.hpp"
#include "support/errors.hpp"
#include "support/log.hpp"
#include "support/work_files.hpp"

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

void remove_leftovers(const fs::path& file) noexcept {
    platform::remove_file(file);
    remove_side_files(file);
}

// Waits for a job, keeping the display's clock going; raises what the job raised.
void wait_showing_progress(Job& done) {
    if (progress::enabled()) {
        while (!done.wait_for(std::chrono::milliseconds(50))) {
            progress::tick();
        }
    }
    done.wait();
}

// The reason a copy is removed under --strict: how much was found and which tables and
// columns are at fault, never a value.
std::string strict_failure(const audit::AuditResult& result,
                           const std::map<std::string, std::vector<std::string>>& unnamed_columns) {
    std::string message = "the copy is removed: the audit found ";
    message += std::to_string(result.findings) + (result.findings == 1 ? " leftover" : " leftovers");
    if (!result.unregistered_with_rows.empty()) {
        message += ", and tables without a rule hold rows:";
        for (std::size_t i = 0; i < result.unregistered_with_rows.size(); ++i) {
            const std::string& table = result.unregistered_with_rows[i];
            message += (i == 0 ? " '" : ", '") + table + "'";
            if (auto unnamed = unnamed_columns.find(table); unnamed != unnamed_columns.end()) {
                message += " (columns the rules file does not name:";
                for (std::size_t c = 0; c < unnamed->second.size(); ++c) {
                    message += (c == 0 ? " '" : ", '") + unnamed->second[c] + "'";
                }
                message += ")";
            }
        }
    }
    if (!result.missing_columns.empty()) {
        message += "; tables lack columns that their rules write, so those columns were not sanitized:";
        for (std::size_t i = 0; i < result.missing_columns.size(); ++i) {
            const MissingColumn& missing = result.missing_columns[i];
            message += (i == 0 ? " '" : ", '") + missing.column + "' of '" + missing.table + "'";
        }
    }
    return message;
}

// The same reasons, for the run's report.
report::Refusal refusal(const audit::AuditResult& result,
                        const std::map<std::string, std::vector<std::string>>& unnamed_columns) {
    report::Refusal refusal{result.findings, {}, result.missing_columns};
    for (const std::string& table : result.unregistered_with_rows) {
        auto unnamed = unnamed_columns.find(table);
        refusal.tables_without_rule.emplace_back(
            table, unnamed == unnamed_columns.end() ? std::nullopt : std::optional(unnamed->second));
    }
    return refusal;
}

// What the audit is told of the registry: the rule of a table, by name.
audit::InspectOptions inspect_options() {
    audit::InspectOptions options;
    options.rules = &TablesFactory::find;
    return options;
}

// The one line about a copy whose file SQLite finds damaged, naming the source as the user
// gave it.
DatabaseError damaged(const CopyContext& context, const std::string& complaint) {
    return DatabaseError("'" + context.source.string() + "' is damaged: " + complaint);
}

// The copy's full-text indexes, before any rule runs: where one cannot be built anew from
// its text, the audit keeps the form each replaced value takes in its terms.
void list_full_text_indexes(CopyContext& context) {
    try {
        context.full_text = audit::list_full_text(context.database->cursor().handle());
    } catch (const DatabaseError& error) {
        if (context.database->met_damage()) {
            throw damaged(context, error.what());
        }
        throw;
    }
    if (context.options.enabled &&
        std::any_of(context.full_text.begin(), context.full_text.end(),
                    [](const audit::FullTextIndex& index) { return !index.rebuildable(); })) {
        context.audit->keep_term_forms();
    }
}

// ---------------------------------------------------------------- the passes

void copy(CopyContext& context) {
    copy_database_files(
        context.source, context.work_path,
        [](std::uint64_t done, std::uint64_t total) { progress::update(done, total); }, [] { progress::tick(); });
    CRASH_POINT("copied");
}

void connect(CopyContext& context) {
    context.database.emplace(context.work_path.string());
    if (const user_rules::RulesFile* rules = context.options.rules) {
        context.database->set_covered_by_rules_file(
            [rules, file = context.source.filename().string()](std::string_view table) {
                const user_rules::TableRules* covering = rules->find(table);
                return covering != nullptr && covering->applies_to(file);
            });
    }
    try {
        context.database->connect();
    } catch (const DatabaseError& error) {
        // A file whose schema SQLite cannot even read is damaged as surely as one the check
        // finds fault with; a file that is no database at all fails as it is.
        if (context.database->met_damage()) {
            throw damaged(context, error.what());
        }
        throw;
    }
    // The rules tell the folder's store what they replaced, for the search and for the fakes
    // of every place no built-in rule writes, also in a run without the audit.
    if (keeps_fakes(context.options)) {
        context.audit->begin_copy(context.work_path.string());
        context.database->report_replacements_to(*context.audit);
    }
    list_full_text_indexes(context);
}

// A damaged b-tree can give a scan the same rows again and again, or rows that a copy cannot
// hold in order: no rule reads a file that SQLite does not find sound. The check reads every
// page, on its own connection beside the transfers info, which only reads too.
void start_check(CopyContext& context) {
    context.checked = Executor::shared().submit([&context] {
        Connection reader = audit::open_for_reading(context.work_path.string());
        context.damage = first_damage(reader.get());
    });
}

void end_check(CopyContext& context) {
    context.checked.wait();
    if (context.damage) {
        throw damaged(context, *context.damage);
    }
}

void read_transfers_info(CopyContext& context) {
    // What the read meets in a damaged file is told as the check tells it.
    try {
        context.database->start_folder_secrets();
        context.transfers_info = context.database->get_transfers_data();
    } catch (const Error&) {
        end_check(context);
        throw;
    }
}

void run_rules(CopyContext& context) {
    for (auto& table : context.database->tables()) {
        with_context("table '" + table->name() + "'", [&] {
            table->sanitize();
            // Reported after the rule, which ends the run itself where a missing column is an
            // error. Also without the audit: this is about what the rule did, not about what a
            // search finds.
            std::vector<MissingColumn> missing = check_rule_columns(context.database->cursor(), table->name());
            if (context.record != nullptr) {
                context.record->add_table(*table, missing);
            }
            std::move(missing.begin(), missing.end(), std::back_inserter(context.missing_columns));
        });
    }
}

bool has_rules_file(const CopyContext& context) {
    return context.options.rules != nullptr;
}

void run_file_rules(CopyContext& context) {
    user_rules::FileRules rules(
        *context.options.rules, context.source.filename().string(),
        keeps_fakes(context.options) ? static_cast<ReplacedValues&>(*context.audit) : ReplacedValues::none());
    rules.run(*context.database);
    context.unnamed_columns = rules.unnamed_columns();
    if (context.record != nullptr) {
        context.record->add_file_rules(rules.outcomes());
    }
}

void clear_samples(CopyContext& context) {
    clear_index_samples(context.database->cursor());
}

bool has_full_text(const CopyContext& context) {
    return !context.full_text.empty();
}

// Each index that fails to be built anew is searched by its terms instead, as one that
// cannot be.
void rebuild_full_text_in(sqlite3* db, CopyContext& context) {
    std::vector<std::string> before;
    for (const audit::FullTextIndex& index : context.full_text) {
        before.push_back(index.complaint);
    }
    audit::rebuild_indexes(db, context.full_text);
    for (std::size_t i = 0; i < context.full_text.size(); ++i) {
        const audit::FullTextIndex& index = context.full_text[i];
        if (before[i].empty() && !index.complaint.empty()) {
            log::AUDIT.warning("Table '" + index.name + "': the " + std::string(audit::module_name(index.module)) +
                               " index cannot be built anew (" + index.complaint + "): its terms are searched instead");
        }
    }
}

void rebuild_full_text(CopyContext& context) {
    rebuild_full_text_in(context.database->cursor().handle(), context);
}

void commit(CopyContext& context) {
    context.database->commit();
}

bool auditing(const CopyContext& context) {
    return context.options.enabled;
}

void begin_audit(CopyContext& context) {
    // A scrub rewrites what the first search finds; only what it leaves is reported.
    audit::InspectOptions options = inspect_options();
    options.collect_cells = context.options.scrub;
    options.log_findings = !context.options.scrub;
    options.every_row_id = context.record != nullptr;
    context.audit->begin(context.work_path.string(), options);
}

void finish_audit(CopyContext& context) {
    context.result = context.audit->finish();
    if (context.record != nullptr) {
        context.record->audited = true;
        context.record->scrubbing = context.options.scrub;
        context.record->findings = context.result.groups;
    }
}

// Into a file made beforehand, owner-only like the copy (SQLite would create it readable by
// everyone the umask lets in). Closes the database.
void compact(CopyContext& context) {
    platform::create_private_file(context.compact_path);
    CRASH_POINT("compacting");
    std::function<void(std::uint64_t)> while_compacting;
    if (progress::enabled()) {
        while_compacting = [&context, begun = false](std::uint64_t expected) mutable {
            if (!begun || progress::due()) {
                // The compacted file grows as it is written.
                std::error_code unknown;
                const std::uintmax_t written =
                    begun ? fs::file_size(platform::long_form(context.compact_path), unknown) : 0;
                progress::update(unknown ? 0 : written, expected);
                begun = true;
            }
        };
    }
    context.database->release_into(context.compact_path.string(), {}, while_compacting);
    context.database.reset();
}

void start_sync(CopyContext& context) {
    context.synced = Executor::shared().submit_blocking([file = context.compact_path] { platform::sync_file(file); });
}

void wait_for_sync(CopyContext& context) {
    wait_showing_progress(context.synced);
}

bool scrubbing(const CopyContext& context) {
    return context.options.enabled && context.options.scrub;
}

// Only what can be rewritten: what the schema holds is reported as it stands.
bool rewriting(const CopyContext& context) {
    return scrubbing(context) && !context.result.cells.empty();
}

bool reporting_unrewritten(const CopyContext& context) {
    return scrubbing(context) && !context.rewritten;
}

void scrub(CopyContext& context) {
    audit::ScrubOutcome outcome = context.audit->scrub(context.compact_path.string(), context.result);
    context.rewritten = true;
    if (context.record != nullptr) {
        context.record->scrubbed = std::move(outcome);
    }
}

bool rewritten(const CopyContext& context) {
    return context.rewritten;
}

bool rebuilding_rewritten(const CopyContext& context) {
    return context.rewritten && std::any_of(context.full_text.begin(), context.full_text.end(),
                                            [](const audit::FullTextIndex& index) { return index.rebuildable(); });
}

void rebuild_rewritten_full_text(CopyContext& context) {
    Connection db = audit::open_for_writing(context.compact_path.string());
    Transaction transaction(db.get(), TransactionKind::Immediate);
    rebuild_full_text_in(db.get(), context);
    transaction.commit();
}

bool searching_terms(const CopyContext& context) {
    return auditing(context) && std::any_of(context.full_text.begin(), context.full_text.end(),
                                            [](const audit::FullTextIndex& index) { return !index.rebuildable(); });
}

// In the compacted file, whose indexes are those of the copy; under --scrub an index with a
// finding is emptied there.
void search_terms(CopyContext& context) {
    audit::TermSearch found =
        context.audit->search_terms(context.compact_path.string(), context.full_text, context.record != nullptr);
    audit::AuditResult& left = context.term_findings;
    if (context.record != nullptr && scrubbing(context)) {
        context.record->findings.insert(context.record->findings.end(), found.groups.begin(), found.groups.end());
    }
    std::vector<std::string> emptied;
    if (scrubbing(context) && !found.indexes_with_findings.empty()) {
        Connection db = audit::open_for_writing(context.compact_path.string());
        for (const std::string& name : found.indexes_with_findings) {
            const auto index =
                std::find_if(context.full_text.begin(), context.full_text.end(),
                             [&](const audit::FullTextIndex& candidate) { return candidate.name == name; });
            try {
                Transaction transaction(db.get(), TransactionKind::Immediate);
                audit::empty_index(db.get(), *index);
                transaction.commit();
            } catch (const DatabaseError& error) {
                log::AUDIT.warning("Table '" + name + "': the " + std::string(audit::module_name(index->module)) +
                                   " index cannot be emptied (" + error.what() + ")");
                continue;
            }
            log::AUDIT.warning("Table '" + name + "': the " + std::string(audit::module_name(index->module)) +
                               " index held values that rules replaced and cannot be built anew (" +
                               audit::describe_content(*index) + "): it is emptied");
            emptied.push_back(name);
            context.rewritten = true;
        }
    }
    for (std::size_t g = 0; g < found.groups.size(); ++g) {
        if (std::find(emptied.begin(), emptied.end(), found.groups[g].table) != emptied.end()) {
            continue;
        }
        log::AUDIT.warning(found.warnings[g]);
        left.groups.push_back(std::move(found.groups[g]));
        left.warnings.push_back(std::move(found.warnings[g]));
        ++left.findings;
    }
    for (const auto& [name, complaint] : found.unreadable) {
        std::string message = "Table '" + name + "': the full-text index cannot be read (";
        message += complaint;
        message += "), so its terms were not searched";
        log::AUDIT.warning(message);
        left.warnings.push_back(std::move(message));
        ++left.findings;
    }
}

bool terms_left(const CopyContext& context) {
    return context.term_findings.findings > 0;
}

// After the search again, which finds the rest anew.
void add_term_findings(CopyContext& context) {
    audit::AuditResult& left = context.term_findings;
    context.result.findings += left.findings;
    std::move(left.warnings.begin(), left.warnings.end(), std::back_inserter(context.result.warnings));
    // Under --scrub the report has every finding of the terms already, with what the audit
    // found first; what is left is what the second search found.
    if (context.record != nullptr) {
        if (!scrubbing(context)) {
            context.record->findings.insert(context.record->findings.end(), left.groups.begin(), left.groups.end());
        } else if (context.record->findings_after_scrub) {
            context.record->findings_after_scrub->insert(context.record->findings_after_scrub->end(),
                                                         left.groups.begin(), left.groups.end());
        }
    }
    std::move(left.groups.begin(), left.groups.end(), std::back_inserter(context.result.groups));
    left = {};
}

void search_again(CopyContext& context) {
    audit::InspectOptions options = inspect_options();
    options.every_row_id = context.record != nullptr;
    context.result = context.audit->inspect(context.compact_path.string(), options);
    if (context.record != nullptr) {
        context.record->findings_after_scrub = context.result.groups;
    }
}

void sync_again(CopyContext& context) {
    platform::sync_file(context.compact_path);
}

void report_findings(CopyContext& context) {
    audit::log_findings(context.result);
}

bool strict(const CopyContext& context) {
    return context.options.enabled && context.options.strict;
}

void judge(CopyContext& context) {
    context.result.missing_columns = context.missing_columns;
    // A table that the rules file covers column by column has had every column decided.
    std::vector<std::string>& unregistered = context.result.unregistered_with_rows;
    unregistered.erase(std::remove_if(unregistered.begin(), unregistered.end(),
                                      [&](const std::string& table) {
                                          auto unnamed = context.unnamed_columns.find(table);
                                          return unnamed != context.unnamed_columns.end() && unnamed->second.empty();
                                      }),
                       unregistered.end());
    if (!context.result.clean()) {
        if (context.record != nullptr) {
            context.record->refusal = refusal(context.result, context.unnamed_columns);
        }
        throw audit::AuditError(strict_failure(context.result, context.unnamed_columns));
    }
}

void seal(CopyContext& context) {
    // The work copy stays until the folder is done: the fakes of its cells are read from there
    // for the other copies and the log. What is left beside the compacted file (the WAL files of the connection that
    // set its mode) goes with the work name.
    remove_side_files(context.compact_path);
    // An earlier copy is never overwritten, not even one that appeared meanwhile: a name
    // another run took in the meantime passes on to the next free one.
    while (!platform::try_rename_no_replace(context.compact_path, context.final_path)) {
        fs::path next = context.final_path.parent_path() /
                        get_file_name(context.final_path.parent_path().string(), context.source.filename().string());
        if (next == context.final_path) {
            // Taken by something that is not a file, which the next free name skips.
            throw FileSystemError("cannot create '" + context.final_path.string() +
                                  "': " + std::make_error_code(std::errc::file_exists).message());
        }
        context.final_path = std::move(next);
    }
    // Until now only the owner could read what held the originals; the sealed copy is as
    // readable as any new file. Not before it has its name: a work file is never open to
    // others, not even for a moment.
    platform::give_default_access(context.final_path);
    context.sealed = true;
}

using progress::Unit;

// What runs beside what, on the executor's workers: the check of the copy while the transfers
// info is read; the transfers rule's folder secrets are made while the transfers info is read
// and the rules run (the database starts them); the audit plans and searches the committed
// copy while the compacted file is written from it; the compacted file is synced while the
// audit finishes.
constexpr Pass PASSES[] = {
    {"copy", "the source with its WAL or hot journal: the copy holds what the source committed", "copying", Unit::Bytes,
     nullptr, &copy},
    {"connect", "opens the copy (a file that is not a database fails here)", "", Unit::None, nullptr, &connect},
    {"check", "SQLite's check of every page and key: a damaged copy fails before any rule reads it", "", Unit::None,
     nullptr, &start_check, &end_check, "rules"},
    {"transfers info",
     "starts the folder secrets, then reads the info before any rule runs: the map keeps the folder ids the source "
     "held",
     "", Unit::Rows, nullptr, &read_transfers_info},
    {"rules", "each table's rule, then whether the table has every column its rule writes", "", Unit::Rows, nullptr,
     &run_rules},
    {"rules file", "the user's rules, after the built-in ones: tables and columns the tool has no rule for", "",
     Unit::Rows, &has_rules_file, &run_file_rules},
    {"index samples", "SQLite's samples of indexed values are raw copies of them", "", Unit::None, nullptr,
     &clear_samples},
    {"full-text indexes", "each full-text index whose text lives in a table is built anew from what the rules wrote",
     "", Unit::None, &has_full_text, &rebuild_full_text},
    {"commit", "the rules' changes, for the audit's own connections to read", "", Unit::None, nullptr, &commit},
    {"audit", "searches the committed copy for what the rules replaced and for secrets no rule knows", "audit",
     Unit::Rows, &auditing, &begin_audit, &finish_audit, "scrub"},
    {"compact", "writes the copy anew from its live rows: nothing of a replaced value stays in free pages",
     "compacting", Unit::Bytes, nullptr, &compact},
    {"sync", "the compacted file reaches the disk", "syncing", Unit::None, nullptr, &start_sync, &wait_for_sync,
     "scrub"},
    {"scrub", "--scrub: every finding is rewritten in the compacted file", "scrubbing", Unit::None, &rewriting, &scrub},
    {"full-text indexes again", "--scrub: the indexes follow the rewritten text", "", Unit::None, &rebuilding_rewritten,
     &rebuild_rewritten_full_text},
    {"full-text terms",
     "the terms of indexes without a text to build them from are searched; --scrub empties those with a finding", "",
     Unit::None, &searching_terms, &search_terms},
    {"search again", "--scrub: what the rewrite left is reported", "audit", Unit::Rows, &rewritten, &search_again},
    {"sync again", "--scrub: the rewritten file reaches the disk", "syncing", Unit::None, &rewritten, &sync_again},
    {"report", "--scrub: what the schema holds cannot be rewritten and is reported as it stands", "", Unit::None,
     &reporting_unrewritten, &report_findings},
    {"full-text findings", "what the search of the terms left counts with the audit's findings", "", Unit::None,
     &terms_left, &add_term_findings},
    {"verdict", "--strict: a finding, a table without a rule that holds rows or a missing column ends the run", "",
     Unit::None, &strict, &judge},
    {"seal", "gives the compacted file its final name, and the access a new file has", "", Unit::None, nullptr, &seal},
};

}  // namespace

bool keeps_fakes(const AuditOptions& options) {
    return options.enabled || options.rules != nullptr;
}

FolderMemory::FolderMemory(const fs::path& first_copy, const AuditOptions& options)
    : places_path(work_files::incomplete_path(fs::path(first_copy) += ".places")), places_file(places_path) {
    platform::remove_file(places_path);
    encoded::Limits inflate_limits;
    if (options.inflate_limit_mib != 0) {
        inflate_limits.max_inflated = options.inflate_limit_mib << 20;
        inflate_limits.max_ratio = 0;
    }
    // The rules file's rules give a value the fake a built-in rule gave it: the fakes are kept.
    // Without a rules file no fake is asked for before the search: those written whole in
    // cells are read back from the copies then. Without the audit nothing is searched, but a
    // rules file still gives the built-in rules' fakes.
    const bool keep = (options.enabled && options.scrub) || options.rules != nullptr;
    audit.emplace(keep, inflate_limits, options.rules == nullptr, options.enabled);
    audit->keep_places_in(places_path);
    // A scrub gives the log's lines of this folder the fakes too, once they are known.
    if (options.enabled && options.scrub) {
        log::keep_file_lines();
    }
    if (progress::enabled()) {
        audit->report_progress([](std::uint64_t searched, std::uint64_t total) { progress::update(searched, total); });
    }
}

FolderMemory::~FolderMemory() {
    log::drop_kept_lines();
    audit.reset();
    platform::remove_file(places_path);
}

CopyContext::CopyContext(const fs::path& source, const fs::path& copy_path, const AuditOptions& options,
                         audit::LeakAudit& folder_audit)
    : source(source),
      options(options),
      work_path(work_files::incomplete_path(copy_path)),
      compact_path(work_files::incomplete_path(fs::path(copy_path) += ".compact")),
      final_path(copy_path),
      work_file(work_path, SQLITE_SIDE_SUFFIXES),
      compact_file(compact_path, SQLITE_SIDE_SUFFIXES),
      audit(&folder_audit) {
    remove_work_files();
}

CopyContext::~CopyContext() {
    if (!sealed) {
        give_up();
    } else {
        remove_work_files();
    }
}

void CopyContext::give_up() noexcept {
    if (checked.valid()) {
        checked.wait_quietly();
    }
    if (synced.valid()) {
        synced.wait_quietly();
    }
    if (database) {
        database->abandon();
        database.reset();
    }
    // The audit's jobs read the files: they end before the files go.
    audit->stop_searching();
    remove_work_files();
}

void CopyContext::remove_work_files() noexcept {
    remove_leftovers(work_path);
    remove_leftovers(compact_path);
}

std::span<const Pass> copy_passes() {
    return PASSES;
}

bool reads_transfers_info(std::span<const Pass> stage) {
    return std::any_of(stage.begin(), stage.end(), [](const Pass& pass) { return pass.run == &read_transfers_info; });
}

std::vector<std::span<const Pass>> pass_stages() {
    std::vector<std::span<const Pass>> stages;
    std::span<const Pass> rest = PASSES;
    for (std::string_view start : STAGE_STARTS) {
        const auto first = std::find_if(rest.begin(), rest.end(), [&](const Pass& pass) { return pass.name == start; });
        const auto at = static_cast<std::size_t>(first - rest.begin());
        stages.push_back(rest.first(at));
        rest = rest.subspan(at);
    }
    stages.push_back(rest);
    return stages;
}

void run_passes(std::span<const Pass> passes, CopyContext& context) {
    auto timed = [&context](const Pass& pass, void (*step)(CopyContext&)) {
        const auto begun = std::chrono::steady_clock::now();
        step(context);
        if (context.record != nullptr) {
            context.record->add_seconds(
                pass.name, std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
        }
    };
    std::vector<const Pass*> beside;
    auto join_before = [&](std::string_view name) {
        for (auto it = beside.begin(); it != beside.end();) {
            if (name.empty() || (*it)->joins_before == name) {
                const Pass& pass = **it;
                it = beside.erase(it);
                if (!pass.step.empty()) {
                    progress::begin_step(pass.step, pass.unit);
                }
                timed(pass, pass.join);
            } else {
                ++it;
            }
        }
    };
    try {
        for (const Pass& pass : passes) {
            join_before(pass.name);
            if (pass.wanted != nullptr && !pass.wanted(context)) {
                continue;
            }
            if (pass.join != nullptr) {
                timed(pass, pass.run);
                beside.push_back(&pass);
                continue;
            }
            if (!pass.step.empty()) {
                progress::begin_step(pass.step, pass.unit);
            }
            timed(pass, pass.run);
        }
        join_before({});
    } catch (...) {
        context.give_up();
        throw;
    }
}

}  // namespace sanitize
