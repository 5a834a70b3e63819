// storage_configs: the cloud credentials, bucket, account and endpoint of each configuration
// become fakes of their kind; every other member is reported, never shown.
#include <array>
#include <string>

#include "constants.hpp"
#include "loggers.hpp"
#include "packages/data_generators/cloud_storage.hpp"
#include "packages/data_generators/network.hpp"
#include "packages/database/registry.hpp"
#include "packages/database/tables/rule_support.hpp"
#include "support/log.hpp"

namespace sanitize {
namespace {

constexpr std::string_view CONFIG_COLUMN = "config";

std::string s3c_endpoint() {
    std::string endpoint = generate_local_ipv4_address();
    endpoint += ':' + std::to_string(generate_random_port());
    return endpoint;
}

// The new endpoint for a storage type, or nothing when the endpoint stays as it is.
std::optional<std::string> new_endpoint(const CellValue& type) {
    const auto* text = std::get_if<std::string>(&type);
    if (text == nullptr) {
        return std::nullopt;
    }
    if (*text == constants::StorageType::S3C) {
        return s3c_endpoint();
    }
    if (*text == constants::StorageType::AZURE) {
        return std::string(constants::AZURE_BLOB_ENDPOINT);
    }
    if (*text == constants::StorageType::AF) {
        return std::string(constants::AZURE_FILE_ENDPOINT);
    }
    return std::nullopt;
}

struct Replacement {
    std::string_view key;
    std::string (*make)();
};

// The members replaced when filled, each with a value drawn anew.
const std::array<Replacement, 9> REPLACEMENTS{{
    {"accessID", &AwsS3FakeData::get_access_key_id},
    {"accessSecret", &AwsS3FakeData::get_secret_access_key},
    {"bucket", &AwsS3FakeData::get_bucket},
    {"project", &GoogleStorageFakeData::get_project},
    {"account", &AzureStorageFakeData::get_storage_account},
    {"container", &AzureStorageFakeData::get_container},
    {"key", &AzureStorageFakeData::get_storage_key},
    {"sasToken", &AzureStorageFakeData::get_sas_token},
    {"region", &AwsS3FakeData::get_region},
}};

std::string storage_name(const CellValue& name) {
    if (const auto* text = std::get_if<std::string>(&name)) {
        return *text;
    }
    return cell_to_string(name);
}

class StorageConfigsTable final : public ChangingTable {
public:
    using ChangingTable::ChangingTable;
    std::string_view class_name() const override { return "StorageConfigsTable"; }
    void sanitize() override;

private:
    // One pass to collect, one to write.
    unsigned row_scans() const override { return 2; }
};

void StorageConfigsTable::sanitize() {
    trace("sanitizing...");
    // Every row is read (and its cells checked) before the first warning, as a rule that reads
    // the whole table first would; the rows are then handled as the second pass brings them,
    // so the table is held in memory only where its ids can repeat.
    {
        RowReader reader = rows();
        while (reader.next()) {
        }
    }
    for_each_entry([&](Entry& entry) {
        json::Value config = rules::parse_json_object_cell(entry[CONFIG_COLUMN], CONFIG_COLUMN);
        const CellValue& type = entry["type"];
        for (auto& [key, value] : config.as_object()) {
            if (value.is_empty_value()) {
                continue;
            }
            if (key == "endpoint") {
                if (auto endpoint = new_endpoint(type)) {
                    json::Value fresh = json::Value::string(std::move(*endpoint));
                    rules::note_replaced(replaced(), value, fresh);
                    value = std::move(fresh);
                }
                continue;
            }
            const Replacement* replacement = nullptr;
            for (const Replacement& candidate : REPLACEMENTS) {
                if (candidate.key == key) {
                    replacement = &candidate;
                }
            }
            if (replacement != nullptr) {
                json::Value fresh = json::Value::string(replacement->make());
                rules::note_replaced(replaced(), value, fresh);
                value = std::move(fresh);
                continue;
            }
            if (key == "authType") {
                continue;
            }
            // The value itself is never shown: the log is handed out with the copies and an
            // unknown member may hold a secret.
            log::TABLE.warning("[" + storage_name(entry["name"]) + "] config parameter " + key +
                               "=*** was not changed");
        }
        entry.set(CONFIG_COLUMN, rules::json_cell(config));
        write_back(entry);
    });
}

constexpr std::string_view COLUMNS[] = {CONFIG_COLUMN};
constexpr MemberWrite MEMBERS[] = {
    {CONFIG_COLUMN, "/endpoint"},  {CONFIG_COLUMN, "/accessID"}, {CONFIG_COLUMN, "/accessSecret"},
    {CONFIG_COLUMN, "/bucket"},    {CONFIG_COLUMN, "/project"},  {CONFIG_COLUMN, "/account"},
    {CONFIG_COLUMN, "/container"}, {CONFIG_COLUMN, "/key"},      {CONFIG_COLUMN, "/sasToken"},
    {CONFIG_COLUMN, "/region"},
};

}  // namespace

constexpr std::string_view READS[] = {"type", "name"};
const RuleDeclaration tables::STORAGE_CONFIGS{"storage_configs", "StorageConfigsTable",           COLUMNS,
                                              MEMBERS,           &make_rule<StorageConfigsTable>, READS};

}  // namespace sanitize
