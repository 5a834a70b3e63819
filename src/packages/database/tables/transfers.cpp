// transfers: every transfer gets a new folder id and folder secrets, which belong together.
#include <memory>
#include <optional>
#include <string>

#include "packages/data_generators/fake_value_supply.hpp"
#include "packages/database/registry.hpp"
#include "packages/database/tables/rule_support.hpp"
#include "packages/database/transfers_info.hpp"
#include "support/utf8.hpp"

namespace sanitize {
namespace {

// The key transfers_info.json would give the fake folder id (hexadecimal digits).
std::string folder_key_of_fake(std::string_view folder_id) {
    return utf8::ascii_upper(folder_id.substr(0, 40));
}

// Takes the new folder secrets from the supply the run started ahead (while the transfers info
// was read), or else from one of its own.
class TransfersTable final : public ChangingTable {
public:
    TransfersTable(const CatalogueRow& row, Cursor& cursor, RuleSupplies& supplies)
        : ChangingTable(row, cursor, supplies), m_secrets(supplies.take_folder_secrets()) {}
    std::string_view class_name() const override { return "TransfersTable"; }
    void sanitize() override;

private:
    std::unique_ptr<FolderSecretSupply> m_secrets;
};

void TransfersTable::sanitize() {
    trace("sanitizing...");
    // The secrets are derived on the other cores while this thread reads and writes rows. The
    // supply ends with this pass, on every path: its workers never outlive the rule.
    std::unique_ptr<FolderSecretSupply> secrets = std::move(m_secrets);
    if (!secrets) {
        secrets = std::make_unique<FolderSecretSupply>();
    }
    for_each_entry([&](Entry& entry) {
        // Every transfer gets its own secret: folder id and both secrets belong together.
        FolderSecretTexts secret = secrets->next();
        // A million of them: where the copy holds each fake, so that it need not be kept.
        const std::optional<std::int64_t> row = visited_rowid();
        const auto replace = [&](std::string_view column, std::string fake) {
            if (row && entry.has(column)) {
                replaced().note_replaced_at(ReplacedValues::CellPlace{name(), column, *row},
                                            rules::bytes_of(entry[column]), fake);
                entry.set(column, CellValue(std::move(fake)));
            } else {
                rules::replace_cell(replaced(), entry, column, CellValue(std::move(fake)));
            }
        };
        // transfers_info.json keys the folder by the first 40 characters of its id in capitals,
        // a form that other tables may hold too (a job run named after it).
        if (entry.has("folderid") && std::holds_alternative<std::string>(entry["folderid"])) {
            std::string key = transfers_key(entry["folderid"]).bytes;
            std::string fake_key = folder_key_of_fake(secret.folder_id);
            if (row) {
                replaced().note_other_spelling_at(
                    ReplacedValues::CellPlace{name(), "folderid", *row, &folder_key_of_fake}, key, fake_key);
            } else {
                replaced().note_other_spelling(key, fake_key);
            }
        }
        replace("folderid", std::move(secret.folder_id));
        replace("rw_secret", std::move(secret.rw_secret));
        replace("ro_secret", std::move(secret.ro_secret));
        write_back(entry);
    });
    secrets.reset();
    supplies().folder_secrets_done();
}

constexpr std::string_view COLUMNS[] = {"folderid", "rw_secret", "ro_secret"};

}  // namespace

const RuleDeclaration tables::TRANSFERS{"transfers", "TransfersTable", COLUMNS, {}, &make_rule<TransfersTable>};

}  // namespace sanitize
