// transfers: every transfer gets a new folder id and folder secrets, which belong together.
#include <memory>

#include "packages/data_generators/fake_value_supply.hpp"
#include "packages/database/registry.hpp"
#include "packages/database/tables/rule_support.hpp"
#include "packages/database/transfers_info.hpp"
#include "support/utf8.hpp"

namespace sanitize {
namespace {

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
        // transfers_info.json keys the folder by the first 40 characters of its id in capitals,
        // a form that other tables may hold too (a job run named after it).
        if (entry.has("folderid") && std::holds_alternative<std::string>(entry["folderid"])) {
            replaced().note_other_spelling(transfers_key(entry["folderid"]).bytes,
                                           utf8::ascii_upper(std::string_view(secret.folder_id).substr(0, 40)));
        }
        rules::replace_cell(replaced(), entry, "folderid", CellValue(std::move(secret.folder_id)));
        rules::replace_cell(replaced(), entry, "rw_secret", CellValue(std::move(secret.rw_secret)));
        rules::replace_cell(replaced(), entry, "ro_secret", CellValue(std::move(secret.ro_secret)));
        write_back(entry);
    });
    secrets.reset();
    supplies().folder_secrets_done();
}

constexpr std::string_view COLUMNS[] = {"folderid", "rw_secret", "ro_secret"};

}  // namespace

const RuleDeclaration tables::TRANSFERS{"transfers", "TransfersTable", COLUMNS, {}, &make_rule<TransfersTable>};

}  // namespace sanitize
