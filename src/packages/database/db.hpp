#pragma once
// The tool's handle on one SQLite file: the connection and its shared cursor, the schema
// catalogue, table objects built by the registry, and the transfers lookups.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "packages/database/entry.hpp"
#include "packages/database/sqlite.hpp"
#include "packages/database/table.hpp"

namespace sanitize {

// A key of the transfers info: text, or bytes when the folder id was a blob (which has no
// JSON form and fails when the map is written).
struct TransfersKey {
    bool is_blob = false;
    std::string bytes;
    friend bool operator==(const TransfersKey&, const TransfersKey&) = default;
};

// A cell value shared by every transfer of one job run, so a big map holds each name once.
using SharedCell = std::shared_ptr<const CellValue>;

// Ordered map from folder-id key to job run name. Setting a present key keeps its place.
class TransfersInfo {
public:
    void set(TransfersKey key, CellValue value);
    // The place of `key`, appended (without a value yet) when it is new.
    std::size_t place_of(TransfersKey&& key);
    void set_at(std::size_t place, SharedCell value);
    // Entries of `other` in their order, by the same rule.
    void merge(TransfersInfo&& other);
    // The entries in order, as keys and values.
    std::vector<std::pair<TransfersKey, CellValue>> entries() const;
    std::size_t size() const { return m_keys.size(); }
    void shrink_to_fit();
    // The JSON text of the map in the tool's style; JsonEncodeError for a blob key or value.
    std::string to_json() const;

private:
    std::ptrdiff_t find(const TransfersKey& key) const;
    void grow();

    std::vector<TransfersKey> m_keys;
    std::vector<SharedCell> m_values;
    // Open addressing over the places (place + 1; 0 is free): a few bytes per key.
    std::vector<std::uint32_t> m_slots;
};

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
    // Rolls every change back and closes the file; never raises.
    void abandon() noexcept;
    bool connected() const { return m_cursor != nullptr; }

    Cursor& cursor();
    // Runs a statement on the shared cursor and returns it positioned before its first row.
    Statement& execute(const std::string& sql, const std::vector<CellValue>& parameters = {});
    // A new list at every request, rebuilt from the catalogue.
    std::vector<std::unique_ptr<Table>> tables();
    std::vector<Index> indices();
    void drop_table(std::string_view name);
    const std::string& db_path() const { return m_db_path; }

protected:
    bool is_wal_database();
    std::vector<CatalogueRow> _get_data_from_master(std::string_view type);
    std::vector<std::unique_ptr<Table>> _get_tables();
    std::vector<Index> _get_indices();

    std::string m_db_path;
    std::unique_ptr<Cursor> m_cursor;
};

class ServerDatabase : public Database {
public:
    using Database::Database;

    std::unique_ptr<Table> get_transfers_table();
    std::unique_ptr<Table> get_job_runs_table();
    Entry get_job_run(const CellValue& job_run_id);
    // Which job run each transfer belongs to, keyed on the upper-cased first 40 characters
    // of its folder id. The job runs are indexed once, so the cost stays linear.
    TransfersInfo get_transfers_data();
};

class AgentFilesDatabase : public Database {
public:
    using Database::Database;

    // The rows of table `files`, at most `limit` of them when given.
    RowReader get_files(std::optional<std::int64_t> limit = std::nullopt);
    bool check_path_exists(const std::string& path, const std::string& table_name);
};

// The key of a folder id: its first 40 characters, upper-cased. TypeError for a null or a
// number.
TransfersKey transfers_key(const CellValue& folder_id);

}  // namespace sanitize
