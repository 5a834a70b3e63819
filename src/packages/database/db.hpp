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

#include "packages/data_generators/fake_value_supply.hpp"
#include "packages/database/entry.hpp"
#include "packages/database/sqlite.hpp"
#include "packages/database/table.hpp"
#include "support/interned_strings.hpp"

namespace sanitize {

// A key of the transfers info: text, or bytes when the folder id was a blob (which has no
// JSON form and fails when the map is written).
struct TransfersKey {
    bool is_blob = false;
    std::string bytes;
    friend bool operator==(const TransfersKey&, const TransfersKey&) = default;
};

// Ordered map from folder-id key to job run name. Setting a present key keeps its place. A
// million transfers are kept in a few tens of megabytes: every key and every distinct name is
// stored once, in shared buffers, and a key refers to its name by number.
class TransfersInfo {
public:
    void set(const TransfersKey& key, const CellValue& value);
    // The place of `key`, appended (without a value yet) when it is new.
    std::size_t place_of(const TransfersKey& key);
    // The number of a job run name, for set_at; equal names share one number.
    std::uint32_t name_number(const CellValue& name);
    void set_at(std::size_t place, std::uint32_t name);
    // Entries of `other` in their order, by the same rule.
    void merge(TransfersInfo&& other);
    // The entries in order, as keys and values.
    std::vector<std::pair<TransfersKey, CellValue>> entries() const;
    std::size_t size() const { return m_keys.size(); }
    void shrink_to_fit();
    // The JSON text of the map in the tool's style, handed to `write` in pieces of about 64
    // kilobytes, so the whole text is never held; JsonEncodeError for a blob key or value.
    void write_json(const std::function<void(std::string_view)>& write) const;
    std::string to_json() const;

private:
    InternedStrings m_keys;               // "T" or "B" (blob), then the key's bytes
    std::vector<std::uint32_t> m_values;  // name number + 1 per key; 0 while it has none
    InternedStrings m_names;              // one kind letter, then the value's bytes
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
    // Rolls every change back and closes the file; never raises.
    void abandon() noexcept;
    bool connected() const { return m_cursor != nullptr; }

    Cursor& cursor();
    // Runs a statement on the shared cursor and returns it positioned before its first row.
    Statement& execute(const std::string& sql, const std::vector<CellValue>& parameters = {});
    // A new list at every request, rebuilt from the catalogue.
    virtual std::vector<std::unique_ptr<Table>> tables();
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
    bool m_wal = false;
};

class ServerDatabase : public Database {
public:
    using Database::Database;

    // Starts deriving the new folder secrets of the transfers rule on the worker threads, one
    // per row of table transfers, so that they are made while this thread reads the transfers
    // info. No thread starts when the table is missing or empty. The first transfers table of
    // a later table list takes them; they are dropped (and the workers joined) with this object.
    void start_folder_secrets();
    std::vector<std::unique_ptr<Table>> tables() override;

    std::unique_ptr<Table> get_transfers_table();
    std::unique_ptr<Table> get_job_runs_table();
    Entry get_job_run(const CellValue& job_run_id);
    // Which job run each transfer belongs to, keyed on the upper-cased first 40 characters
    // of its folder id. The job runs are indexed once, so the cost stays linear.
    TransfersInfo get_transfers_data();

private:
    std::unique_ptr<FolderSecretSupply> m_folder_secrets;
    // Whether some settings of the application's configuration hold a certificate.
    bool holds_certificates(const Table& app_config);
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
