#pragma once
// The tool's handle on one SQLite file: the connection and its shared cursor, the schema
// catalogue, table objects built by the registry, and the transfers lookups.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "constants.hpp"
#include "packages/data_generators/fake_value_supply.hpp"
#include "packages/database/entry.hpp"
#include "packages/database/registry.hpp"
#include "packages/database/sqlite.hpp"
#include "packages/database/transfers_info.hpp"

namespace sanitize {

// A lookup of the database found no table, or no row, of the kind it looked for.
SANITIZE_DEFINE_ERROR(TableNotFoundException);
SANITIZE_DEFINE_ERROR(EntryNotFoundException);

class Database {
public:
    explicit Database(std::string db_path);
    virtual ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Opens the file and reads the table list once (which warns about unknown tables and
    // fails for a file that is not a database).
    void connect();
    // Commits every change, removes what is left of replaced and freed data from the file,
    // and closes it.
    void release();
    // Commits every change so far; the file stays open.
    void commit();
    // Commits every change, then writes the result to `compact_path` (which must not exist,
    // or be an empty file, whose mode the result keeps) from the live rows only: nothing of
    // a replaced value, and nothing of what the source had already freed, is in that file,
    // and every row keeps its row id. `after_commit` runs between the two, so that readers
    // of the committed file can work meanwhile. Closes the file, which stays as committed. A
    // copy in WAL mode gives a compacted file in WAL mode. `while_compacting`, when given, is
    // called now and then while the file is written, with the size the compacted file will
    // have, about.
    void release_into(const std::string& compact_path, const std::function<void()>& after_commit = {},
                      const std::function<void(std::uint64_t expected_bytes)>& while_compacting = {});
    // Whether the last failure on the connection was SQLite's finding the file damaged.
    bool met_damage() const noexcept;
    // Rolls every change back and closes the file; never raises.
    void abandon() noexcept;

    // Tables outside the registry that the user's rules file covers: noted, not warned about.
    void set_covered_by_rules_file(std::function<bool(std::string_view)> covered) { m_covered = std::move(covered); }
    bool covered_by_rules_file(std::string_view table) const { return m_covered && m_covered(table); }

    Cursor& cursor();
    // Runs a statement on the shared cursor and returns it positioned before its first row.
    Statement& execute(const std::string& sql, const std::vector<CellValue>& parameters = {});
    // A new list at every request, rebuilt from the catalogue.
    virtual std::vector<std::unique_ptr<Table>> tables();
    std::vector<Index> indices();
    // The catalogue's rows of the tables, read anew; nothing is warned about.
    std::vector<CatalogueRow> table_rows() { return _get_data_from_master(constants::DataStructure::TABLE); }
    // Kept for rules that remove a table of their own; no rule of the tool calls it today.
    void drop_table(std::string_view name);
    const std::string& db_path() const { return m_db_path; }

protected:
    bool is_wal_database();
    std::vector<CatalogueRow> _get_data_from_master(std::string_view type);
    // A table object of every table in `rows`, each made with `supplies`.
    std::vector<std::unique_ptr<Table>> make_tables(const std::vector<CatalogueRow>& rows, RuleSupplies& supplies);
    // The table list, whose rules take nothing from the run.
    std::vector<std::unique_ptr<Table>> _get_tables();
    std::vector<Index> _get_indices();

    std::string m_db_path;
    std::unique_ptr<Cursor> m_cursor;
    bool m_wal = false;
    std::function<bool(std::string_view)> m_covered;
};

class ServerDatabase : public Database {
public:
    using Database::Database;

    // Starts deriving the new folder secrets of the transfers rule on the worker threads, one
    // per row of table transfers, so that they are made while this thread reads the transfers
    // info. No thread starts when the table is missing or empty. The first transfers table of
    // a later table list takes them; they are dropped (and the workers joined) with this object.
    void start_folder_secrets();
    // Where the rules of every later table list tell what they replaced.
    void report_replacements_to(ReplacedValues& replaced) { m_supplies.m_replaced = &replaced; }
    // The table list whose rules take what the run made for them: the first transfers rule
    // the folder secrets, the application settings' rule certificate pairs made on every core
    // once the transfers rule is done.
    std::vector<std::unique_ptr<Table>> tables() override;

    std::unique_ptr<Table> get_transfers_table();
    std::unique_ptr<Table> get_job_runs_table();
    Entry get_job_run(const CellValue& job_run_id);
    // Which job run each transfer belongs to, keyed on the upper-cased first 40 characters
    // of its folder id. The job runs are indexed once, so the cost stays linear.
    TransfersInfo get_transfers_data();

private:
    class Supplies final : public RuleSupplies {
    public:
        explicit Supplies(ServerDatabase& database) : m_database(database) {}
        ReplacedValues& replaced() override { return *m_replaced; }
        std::unique_ptr<FolderSecretSupply> take_folder_secrets() override { return std::move(m_folder_secrets); }
        void folder_secrets_done() override;
        std::shared_ptr<CertificatePairSupply> certificate_pairs(const Table& table) override;

        ServerDatabase& m_database;
        ReplacedValues* m_replaced = &ReplacedValues::none();
        std::unique_ptr<FolderSecretSupply> m_folder_secrets;
        // Whether the list being made has a transfers rule, whose secrets keep the cores busy.
        bool m_transfers_in_list = false;
        // Certificate pairs that start once the transfers rule is done.
        std::vector<std::shared_ptr<CertificatePairSupply>> m_waiting_pairs;
    };

    // How many settings of the application's configuration hold a certificate.
    std::size_t certificate_rows(const Table& app_config);

    Supplies m_supplies{*this};
};

class AgentFilesDatabase : public Database {
public:
    using Database::Database;

    // The rows of table `files`, at most `limit` of them when given.
    RowReader get_files(std::optional<std::int64_t> limit = std::nullopt);
    bool check_path_exists(const std::string& path, const std::string& table_name);
};

}  // namespace sanitize
