#include "packages/audit/audit.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "loggers.hpp"
#include "packages/audit/cell_search.hpp"
#include "packages/audit/connection.hpp"
#include "packages/audit/customer_domains.hpp"
#include "packages/audit/detectors.hpp"
#include "packages/audit/full_text.hpp"
#include "packages/audit/scrub.hpp"
#include "packages/audit/search_plan.hpp"
#include "packages/audit/spellings.hpp"
#include "packages/audit/warnings.hpp"
#include "packages/data_generators/fake_domains.hpp"
#include "packages/database/raw_reading.hpp"
#include "packages/database/rule.hpp"
#include "packages/database/scan_guard.hpp"
#include "packages/database/table_layout.hpp"
#include "support/executor.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/platform.hpp"
#include "support/utf8.hpp"

namespace sanitize::audit {
namespace {

using log::AUDIT;

// ---------------------------------------------------------------- JSON-escaped forms

// The escapes that other writers of JSON make: \uXXXX for characters outside ASCII or not,
// in small letters or capitals, and "/" as "\/" or as itself.
struct EscapedForm {
    bool non_ascii;
    bool upper_hex;
    bool slash;
};
constexpr std::array<EscapedForm, 5> ESCAPED_FORMS{{
    {true, false, false},
    {true, true, false},
    {true, false, true},
    {false, false, false},
    {false, false, true},
}};

bool needs_escaping(std::string_view text) {
    // Every replaced value passes here, most of them plain ASCII: one table lookup per byte.
    static constexpr auto ESCAPED = [] {
        std::array<bool, 256> escaped{};
        for (int b = 0; b < 256; ++b) {
            escaped[b] = b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '/';
        }
        return escaped;
    }();
    return std::any_of(text.begin(), text.end(), [](char c) { return ESCAPED[static_cast<unsigned char>(c)]; });
}

}  // namespace

// ---------------------------------------------------------------- public

std::vector<std::string> json_escaped_forms(std::string_view text) {
    std::vector<std::string> forms;
    if (!needs_escaping(text)) {
        return forms;
    }
    for (const EscapedForm& escaped : ESCAPED_FORMS) {
        json::EscapeStyle style;
        style.non_ascii = escaped.non_ascii;
        style.upper_hex = escaped.upper_hex;
        style.ascii.set('/', escaped.slash);
        // Bytes that are no UTF-8 stay as the value has them.
        style.invalid = json::InvalidBytes::Keep;
        std::string form;
        json::append_escaped(form, text, style);
        if (form != text && std::find(forms.begin(), forms.end(), form) == forms.end()) {
            forms.push_back(std::move(form));
        }
    }
    return forms;
}

LeakAudit::LeakAudit(bool keep_replacements, const encoded::Limits& inflate_limits, bool fakes_from_copy,
                     bool searching)
    : m_written(false),
      m_generated(false),
      m_keep_replacements(keep_replacements),
      m_fakes_from_copy(keep_replacements && fakes_from_copy),
      m_searching(searching),
      m_inflate_limits(inflate_limits) {}

void LeakAudit::begin_copy(const std::string& work_path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_copies.push_back(work_path);
    m_current_copy = m_copies.size() - 1;
}

void LeakAudit::remember(std::string_view original, std::string_view fake, const CellPlace* place,
                         const Numbered* numbered) {
    if (numbered != nullptr && m_fakes_from_copy) {
        if (const std::optional<std::uint16_t> spot = spot_of(numbered->fakes)) {
            if (m_replacements.remember_at(original,
                                           Replacements::Place{*spot, static_cast<std::int64_t>(numbered->number)})) {
                return;
            }
        }
    }
    if (place != nullptr && m_fakes_from_copy) {
        if (const std::optional<std::uint16_t> spot = spot_of(*place)) {
            if (m_replacements.remember_at(original, Replacements::Place{*spot, place->row})) {
                return;
            }
        }
    }
    m_replacements.remember(original, fake);
}

std::optional<std::uint16_t> LeakAudit::spot_of(const CellPlace& place) {
    const auto same = [&](const Spot& spot) {
        return !spot.numbered && spot.copy == m_current_copy && spot.table == place.table &&
               spot.column == place.column && spot.spelling == place.spelling;
    };
    if (m_last_spot < m_spots.size() && same(m_spots[m_last_spot])) {
        return static_cast<std::uint16_t>(m_last_spot);
    }
    for (std::size_t i = 0; i < m_spots.size(); ++i) {
        if (same(m_spots[i])) {
            m_last_spot = i;
            return static_cast<std::uint16_t>(i);
        }
    }
    if (m_copies.empty() || m_spots.size() > std::numeric_limits<std::uint16_t>::max()) {
        return std::nullopt;
    }
    m_spots.push_back(
        Spot{m_current_copy, std::string(place.table), std::string(place.column), place.spelling, nullptr});
    m_last_spot = m_spots.size() - 1;
    return static_cast<std::uint16_t>(m_last_spot);
}

std::optional<std::uint16_t> LeakAudit::spot_of(const std::shared_ptr<const NumberedFakes>& fakes) {
    for (std::size_t i = 0; i < m_spots.size(); ++i) {
        if (m_spots[i].numbered == fakes) {
            return static_cast<std::uint16_t>(i);
        }
    }
    if (m_spots.size() > std::numeric_limits<std::uint16_t>::max()) {
        return std::nullopt;
    }
    // The rule's own list holds the fakes, whichever copy it ran on.
    m_spots.push_back(Spot{0, std::string(), std::string(), nullptr, fakes});
    return static_cast<std::uint16_t>(m_spots.size() - 1);
}

std::optional<std::string> LeakAudit::read_fake(const Replacements::Place& place) const {
    if (const Spot& spot = m_spots[place.spot]; spot.numbered) {
        return spot.numbered->fake(static_cast<std::uint64_t>(place.row));
    }
    // A value found in many cells is read once: the copy no longer changes.
    std::lock_guard<std::mutex> lock(m_read_mutex);
    const auto known = m_read_fakes.find({place.spot, place.row});
    if (known != m_read_fakes.end()) {
        return known->second;
    }
    std::optional<std::string> fake = read_fake_once(place);
    m_read_fakes.emplace(std::make_pair(place.spot, place.row), fake);
    return fake;
}

std::optional<std::string> LeakAudit::read_fake_once(const Replacements::Place& place) const {
    const Spot& spot = m_spots[place.spot];
    try {
        Connection db = open_for_reading(m_copies[spot.copy]);
        const std::optional<std::string_view> rowid = free_rowid_name(table_columns(db.get(), spot.table));
        if (!rowid) {
            return std::nullopt;
        }
        StatementHandle cell =
            try_prepare(db.get(), "SELECT " + quote_identifier(spot.column) + " FROM " + quote_identifier(spot.table) +
                                      " WHERE " + std::string(*rowid) + " = ?1");
        if (!cell || sqlite3_bind_int64(cell.get(), 1, place.row) != SQLITE_OK || !step(db.get(), cell.get())) {
            return std::nullopt;
        }
        const int type = sqlite3_column_type(cell.get(), 0);
        if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
            return std::nullopt;
        }
        std::string text(cell_bytes(cell.get(), 0));
        return spot.spelling != nullptr ? spot.spelling(text) : text;
    } catch (const Error&) {
        return std::nullopt;
    }
}

void LeakAudit::keep_places_in(const std::filesystem::path& path) {
    if (!m_fakes_from_copy) {
        return;
    }
    platform::create_private_file(path);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replacements.keep_places_in(path);
}

void LeakAudit::keep_term_forms() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_splitter) {
        m_splitter = std::make_unique<TermSplitter>();
    }
}

void LeakAudit::add_term_form(std::string_view value) {
    if (!m_splitter) {
        return;
    }
    // A value of one term of ASCII letters and digits is found as it is, in any letter case.
    std::string terms = m_splitter->terms_of(value);
    if (terms.size() >= PatternSet::MIN_LENGTH && terms != utf8::ascii_lower(value)) {
        m_terms.add(terms);
    }
}

TermSearch LeakAudit::search_terms(const std::string& path, const std::vector<FullTextIndex>& indexes,
                                   bool every_row_id) const {
    Connection db = open_for_reading(path);
    return search_term_streams(db.get(), indexes, {&m_originals, &m_terms}, every_row_id);
}

void LeakAudit::note_replaced(std::string_view original, std::string_view replacement) {
    note(nullptr, original, replacement);
}

void LeakAudit::note_replaced_at(const CellPlace& place, std::string_view original, std::string_view replacement) {
    note(&place, original, replacement);
}

void LeakAudit::note_replaced_numbered(const std::shared_ptr<const NumberedFakes>& fakes, std::uint64_t number,
                                       std::string_view original, std::string_view replacement) {
    const Numbered numbered{fakes, number};
    note(nullptr, original, replacement, &numbered);
}

void LeakAudit::note(const CellPlace* place, std::string_view original, std::string_view replacement,
                     const Numbered* numbered) {
    // A value that stays what it was hides nothing (a fixed text written over itself).
    if (original == replacement) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (original.size() >= PatternSet::MIN_LENGTH) {
        // Forms of JSON escapes are found by decoding them; ASCII letters in any case by the
        // search itself. Other letters are looked for in all capitals and all small letters.
        add_original(original);
        if (m_keep_replacements) {
            remember(original, replacement, place, numbered);
        }
        add_term_form(original);
        const bool ascii =
            std::all_of(original.begin(), original.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (!ascii && utf8::is_valid(original)) {
            for (const bool upper : {true, false}) {
                const std::string form = upper ? utf8::to_upper(original) : utf8::to_lower(original);
                if (form != original) {
                    add_original(form);
                    if (m_keep_replacements && utf8::is_valid(replacement)) {
                        m_replacements.remember(form,
                                                upper ? utf8::to_upper(replacement) : utf8::to_lower(replacement));
                    }
                }
            }
        }
    }
    // Where the copy may hold the value in another spelling (its host without the port, a
    // URL's query values, its base64 when too short to be decoded), each spelling is searched
    // for too and takes the same spelling of the fake.
    for (const Spelling& spelling : other_spellings(original, replacement)) {
        add_original(spelling.original);
        if (m_keep_replacements) {
            m_replacements.remember(spelling.original, spelling.fake);
        }
    }
    // The customer's own domain, where the value names one: other hosts and addresses of it
    // name the customer too. It takes the same fake in the whole run.
    if (std::optional<std::string> domain = customer_domain(original)) {
        add_original(*domain);
        add_term_form(*domain);
        if (m_keep_replacements) {
            m_replacements.remember(*domain, run_fake_domains().fake_for(*domain));
        }
    }
    // A fake that a rule wrote whole into a cell, where it noted the cell (the transfers'
    // folder ids and secrets: random texts of 128 bits and more, millions of them), holds no
    // original, and none can be told inside it: it is not kept among the written values.
    if (!m_searching || place != nullptr) {
        return;
    }
    if (replacement.size() >= PatternSet::MIN_LENGTH) {
        m_written.add(replacement);
        std::vector<std::string> forms = json_escaped_forms(replacement);
        for (const std::string& form : forms) {
            m_written.add(form);
        }
        if (may_hold_detectable(replacement)) {
            forms.emplace_back(replacement);
            for (const std::string& form : forms) {
                detect(form, [&](Finding, std::size_t at, std::size_t length) {
                    m_generated.add(std::string_view(form).substr(at, length));
                });
            }
        }
    } else if (!replacement.empty()) {
        m_short_written.insert(utf8::ascii_lower(replacement));
    }
}

std::optional<std::string> LeakAudit::fake_for(std::string_view original) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_replacements.fake_for(original);
}

void LeakAudit::note_other_spelling(std::string_view original, std::string_view fake) {
    note_spelling(nullptr, original, fake);
}

void LeakAudit::note_other_spelling_at(const CellPlace& place, std::string_view original, std::string_view fake) {
    note_spelling(&place, original, fake);
}

void LeakAudit::note_spelling(const CellPlace* place, std::string_view original, std::string_view fake) {
    if (original == fake) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    add_original(original);
    if (m_keep_replacements) {
        remember(original, fake, place);
    }
}

void LeakAudit::add_original(std::string_view original) {
    if (m_searching) {
        m_originals.add(original);
    }
}

// One search of a finished copy: its plan, its pieces' results, and the jobs that help.
struct LeakAudit::Inspection {
    std::string path;
    InspectOptions options;
    // The catalogue and the pieces, once planned; a planning error instead.
    std::vector<TableInfo> tables;
    std::vector<Unit> units;
    std::vector<UnitResult> results;
    std::exception_ptr plan_error;
    bool planned = false;
    std::mutex plan_mutex;
    std::condition_variable plan_done;
    std::atomic<std::size_t> next_unit{0};
    std::atomic<bool> stop{false};
    // The first plans, then searches; the others are submitted by it once there is a plan.
    Job planner;
    std::mutex helpers_mutex;
    std::vector<Job> helpers;
    // For the display: rows searched by every thread, rows in all (counted only when a
    // report is wanted), and the jobs that still search.
    bool count_rows = false;
    std::uint64_t rows_total = 0;
    std::atomic<std::uint64_t> rows_searched{0};
    std::atomic<unsigned> helpers_running{0};

    std::vector<Job> all_jobs() {
        std::lock_guard<std::mutex> lock(helpers_mutex);
        std::vector<Job> jobs = helpers;
        jobs.push_back(planner);
        return jobs;
    }
    // Waits for every job; one that no thread has begun runs here, and finds no piece left
    // once `stop` is set or every piece is taken.
    void join() noexcept {
        planner.wait_quietly();
        for (Job& job : all_jobs()) {
            job.wait_quietly();
        }
    }
};

namespace {

// The plan becomes the inspection's, with a result for each piece.
void adopt_plan(LeakAudit::Inspection& inspection, SearchPlan plan) {
    inspection.tables = std::move(plan.tables);
    inspection.units = std::move(plan.units);
    inspection.rows_total = plan.rows_total;
    inspection.results.resize(inspection.units.size());
}

// Every thread takes the next piece nobody has taken yet. After an error no new piece is
// begun; every piece before it has been taken by then and is finished, so the error of the
// first failing piece is the one raised, as when one thread searches alone.
void search_pieces(const Searched& sets, LeakAudit::Inspection& inspection, sqlite3* connection,
                   const std::function<void()>* tick = nullptr) noexcept {
    while (!inspection.stop.load()) {
        const std::size_t u = inspection.next_unit.fetch_add(1);
        if (u >= inspection.units.size()) {
            return;
        }
        try {
            search_unit(sets, connection, inspection.tables[inspection.units[u].table], inspection.units[u],
                        inspection.results[u], inspection.options, inspection.rows_searched, tick);
        } catch (...) {
            inspection.results[u].error = std::current_exception();
            inspection.stop.store(true);
        }
    }
}

}  // namespace

LeakAudit::~LeakAudit() {
    stop_searching();
}

void LeakAudit::stop_searching() noexcept {
    if (m_inspection) {
        m_inspection->stop.store(true);
        m_inspection->join();
        m_inspection.reset();
    }
}

std::optional<std::string> LeakAudit::fake_of_finding(Finding kind, std::string_view found) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::optional<std::string> known = m_replacements.fake_for(found)) {
        return known;
    }
    std::optional<std::string> fake = scrub_fake(kind, found);
    // E-mail addresses keep their fakes in the folder's own list already.
    if (fake && kind != Finding::Email) {
        m_replacements.remember(found, *fake);
    }
    return fake;
}

std::string LeakAudit::with_fakes(std::string_view text) {
    if (!m_keep_replacements || m_replacements.empty()) {
        return std::string(text);
    }
    const Searched sets = searched();
    // A secret that no scrub met takes a fake of its own, and keeps it for the next line.
    CellWalk walk(sets, [this](Finding kind, std::string_view found) { return fake_of_finding(kind, found); });
    return apply_cell_edits(text, walk.edits(text, false));
}

void LeakAudit::seal_sets() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_sealed) {
        return;
    }
    // The rules freed their many small pieces; the sets about to be sealed take large ones.
    platform::return_freed_memory();
    m_originals.seal();
    m_written.seal();
    m_generated.seal();
    m_terms.seal();
    m_sealed = true;
}

void LeakAudit::begin(const std::string& path, const InspectOptions& options) {
    if (m_inspection) {
        throw std::logic_error("an inspection of the copy is already running");
    }
    m_inspection = std::make_unique<Inspection>();
    Inspection& inspection = *m_inspection;
    inspection.path = path;
    // The fakes of cells are read from the copy searched first, which stays as the rules left
    // it until the copy is sealed.
    if (m_fakes_from_copy && !m_reading_places) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_replacements.close_places();
        }
        m_reading_places = true;
        m_replacements.read_places_with([this](const Replacements::Place& place) { return read_fake(place); });
    }
    inspection.options = options;
    inspection.count_rows = static_cast<bool>(m_report);
    const auto cores = static_cast<unsigned>(Executor::shared().cores());
    const unsigned threads = options.threads == 0 ? cores : options.threads;
    if (threads < 2) {
        return;  // finish() does it all
    }
    // The planner seals the sets and plans the pieces while the caller goes on with other
    // work, then hands the pieces to more jobs and searches with them.
    const auto search = [this, &inspection](Connection connection) {
        struct Leaving {
            std::atomic<unsigned>& running;
            ~Leaving() { running.fetch_sub(1); }
        } leaving{inspection.helpers_running};
        if (inspection.plan_error || inspection.units.empty() || inspection.stop.load()) {
            return;
        }
        try {
            if (!connection) {
                connection = open_for_reading(inspection.path);
            }
        } catch (...) {
            return;  // fewer threads share the work
        }
        // The sets were sealed before the plan was published, and never change now.
        search_pieces(searched(), inspection, connection.get());
    };
    inspection.helpers_running.fetch_add(1);
    inspection.planner = Executor::shared().submit([this, &inspection, threads, search] {
        if (inspection.stop.load()) {
            search(nullptr);  // abandoned before it began: nothing to plan
            return;
        }
        Connection connection;
        try {
            seal_sets();
            connection = open_for_reading(inspection.path);
            adopt_plan(inspection, plan_search(connection.get(), inspection.options, inspection.count_rows));
        } catch (...) {
            inspection.plan_error = std::current_exception();
        }
        if (!inspection.plan_error) {
            std::lock_guard<std::mutex> lock(inspection.helpers_mutex);
            for (unsigned i = 2; i < threads && !inspection.units.empty(); ++i) {
                inspection.helpers_running.fetch_add(1);
                inspection.helpers.push_back(Executor::shared().submit([search] { search(nullptr); }));
            }
        }
        {
            std::lock_guard<std::mutex> lock(inspection.plan_mutex);
            inspection.planned = true;
        }
        inspection.plan_done.notify_all();
        search(std::move(connection));
    });
}

namespace {

// Waits for the planner's plan; a planner that no thread has begun plans here.
void wait_for_the_plan(LeakAudit::Inspection& inspection) {
    if (!inspection.planner.run_here_if_waiting()) {
        std::unique_lock<std::mutex> lock(inspection.plan_mutex);
        inspection.plan_done.wait(lock, [&] { return inspection.planned; });
    }
}

// Searches pieces on this thread too until none is left, then waits for every job, telling the
// display now and then how many rows all of them have searched.
void search_to_the_end(const Searched& sets, LeakAudit::Inspection& inspection, sqlite3* connection,
                       const LeakAudit::ProgressReport& report) {
    std::function<void()> tick;
    if (report) {
        tick = [&] { report(inspection.rows_searched.load(std::memory_order_relaxed), inspection.rows_total); };
    }
    search_pieces(sets, inspection, connection, tick ? &tick : nullptr);
    // Every piece has been taken: a job no thread has begun finds none; the others finish
    // theirs.
    std::vector<Job> jobs = inspection.all_jobs();
    for (Job& job : jobs) {
        job.run_here_if_waiting();
    }
    while (tick && inspection.helpers_running.load() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tick();
    }
    inspection.join();
    if (tick) {
        tick();  // every row counted
    }
    for (const UnitResult& result : inspection.results) {
        if (result.error) {
            std::rethrow_exception(result.error);
        }
    }
}

// What the pieces found, merged by table, column, kind and forms.
struct MergedFindings {
    std::map<std::pair<std::size_t, GroupKey>, Group> groups;
    std::map<unsigned, Chain> chains;
    // By table: whether any of its pieces had rows.
    std::vector<bool> has_rows;
};

// Merges the pieces' results in order, their row ids following each other as in one scan of
// each table; the cells with a finding go to `result`.
MergedFindings merge_pieces(const LeakAudit::Inspection& inspection, AuditResult& result) {
    const std::vector<TableInfo>& tables = inspection.tables;
    const std::vector<Unit>& units = inspection.units;
    const std::vector<UnitResult>& results = inspection.results;
    MergedFindings merged;
    merged.has_rows.assign(tables.size(), false);
    for (std::size_t u = 0; u < units.size(); ++u) {
        const std::size_t t = units[u].table;
        merged.has_rows[t] = merged.has_rows[t] || results[u].has_rows;
        for (const auto& [key, found] : results[u].groups) {
            Group& group = merged.groups[{t, key}];
            group.rows += found.rows;
            for (std::size_t i = 0; i < found.ids.size() && group.ids.size() < SHOWN_ROW_IDS; ++i) {
                group.ids.push_back(found.ids[i]);
            }
            for (const RowRange& rows : found.ranges) {
                add_rows(group.ranges, rows);
            }
        }
        merged.chains.insert(results[u].chains.begin(), results[u].chains.end());
        for (const FoundCell& cell : results[u].cells) {
            const TableInfo& table = tables[cell.table];
            // The schema is reported, never rewritten.
            if (!table.schema) {
                result.cells.push_back(
                    CellAddress{table.name, table.columns[cell.column], cell.row, table.by_position});
            }
        }
    }
    return merged;
}

// Lists the tables that hold rows and have no rule, in catalogue order.
void list_tables_without_rule(const LeakAudit::Inspection& inspection, const std::vector<bool>& has_rows,
                              sqlite3* connection, AuditResult& result) {
    const std::vector<TableInfo>& tables = inspection.tables;
    for (std::size_t t = 0; t < tables.size(); ++t) {
        // A shadow table counts as its virtual table, registered or not by its own name, and
        // holding rows or not by its own rows (an empty full-text table keeps its settings).
        const bool shadow = !tables[t].owner.empty();
        const std::string& name = shadow ? tables[t].owner : tables[t].name;
        if (has_rows[t] && !tables[t].schema && name != "sqlite_stat1" &&
            (!inspection.options.rules || inspection.options.rules(name) == nullptr) &&
            std::find(result.unregistered_with_rows.begin(), result.unregistered_with_rows.end(), name) ==
                result.unregistered_with_rows.end() &&
            (!shadow || virtual_table_holds_rows(connection, name))) {
            result.unregistered_with_rows.push_back(name);
        }
    }
}

// The warning of one group, as the log and the report tell it.

// Turns every merged group into its finding and its warning, logged when asked for.
void tell_findings(const LeakAudit::Inspection& inspection, MergedFindings& merged, AuditResult& result) {
    for (auto& [key, group] : merged.groups) {
        const auto& [t, what] = key;
        const TableInfo& table = inspection.tables[t];
        FindingGroup found{table.name, table.columns[what.column], what.kind, {}, group.rows, table.by_position, {}};
        const Chain& chain = merged.chains[what.chain];
        for (std::size_t i = chain.depth; i-- > 0;) {
            found.forms.push_back(chain.forms[i]);
        }
        sort_ranges(group.ranges);
        found.row_ids = std::move(group.ranges);
        result.groups.push_back(std::move(found));
        std::string message = group_warning(table, what, group, chain);
        if (inspection.options.log_findings) {
            AUDIT.warning(message);
        }
        result.warnings.push_back(std::move(message));
        ++result.findings;
    }
}

}  // namespace

AuditResult LeakAudit::finish() {
    if (!m_inspection) {
        throw std::logic_error("no inspection of the copy is running");
    }
    std::unique_ptr<Inspection> running = std::move(m_inspection);
    Inspection& inspection = *running;
    // Every thread that started is joined, whatever happens here.
    struct Joiner {
        Inspection& inspection;
        ~Joiner() {
            inspection.stop.store(true);
            inspection.join();
        }
    } joiner{inspection};

    Connection connection;
    if (!inspection.planner.valid()) {
        seal_sets();
        connection = open_for_reading(inspection.path);
        adopt_plan(inspection, plan_search(connection.get(), inspection.options, inspection.count_rows));
    } else {
        wait_for_the_plan(inspection);
    }
    if (inspection.plan_error) {
        std::rethrow_exception(inspection.plan_error);
    }
    if (!connection) {
        connection = open_for_reading(inspection.path);
    }
    search_to_the_end(searched(), inspection, connection.get(), m_report);
    AuditResult result;
    MergedFindings merged = merge_pieces(inspection, result);
    list_tables_without_rule(inspection, merged.has_rows, connection.get(), result);
    tell_findings(inspection, merged, result);
    return result;
}

ScrubOutcome LeakAudit::scrub(const std::string& path, const AuditResult& found) {
    if (m_inspection) {
        throw std::logic_error("an inspection of the copy is running");
    }
    // The sets were sealed when the search began, and never change now.
    // The scrub's own fakes are never findings of a later search, short ones included (a
    // password "admin" of a secret member takes five random letters).
    std::vector<std::string> short_fakes;
    auto scrubbed = std::make_unique<PatternSet>(false);
    // A value met again, in this copy, another of the folder or a line of the log, takes the
    // fake it took first.
    const ScrubFakes fakes = [this](Finding kind, std::string_view found) { return fake_of_finding(kind, found); };
    ScrubOutcome outcome = scrub_cells(path, found.cells, searched(), fakes, [&](std::string_view text) {
        if (text.size() < PatternSet::MIN_LENGTH) {
            short_fakes.emplace_back(text);
        } else {
            scrubbed->add(text);
        }
    });
    for (const std::string& fake : short_fakes) {
        m_short_written.insert(utf8::ascii_lower(fake));
    }
    scrubbed->seal();
    m_scrubbed.push_back(std::move(scrubbed));
    return outcome;
}

Searched LeakAudit::searched() const {
    Searched sets{m_originals, m_written, m_short_written, m_generated, {}, m_inflate_limits};
    for (const std::unique_ptr<PatternSet>& scrubbed : m_scrubbed) {
        sets.scrubbed.push_back(scrubbed.get());
    }
    return sets;
}

AuditResult LeakAudit::inspect(const std::string& path, const InspectOptions& options) {
    begin(path, options);
    return finish();
}

}  // namespace sanitize::audit
