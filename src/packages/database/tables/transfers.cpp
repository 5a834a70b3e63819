#include <memory>

#include "packages/data_generators/fake_value_supply.hpp"
#include "packages/database/table.hpp"
#include "packages/database/tables/rule_support.hpp"
#include "packages/database/transfers_info.hpp"
#include "support/utf8.hpp"

namespace sanitize {

TransfersTable::TransfersTable(const CatalogueRow& row, Cursor& cursor) : Table(row, cursor) {}

TransfersTable::~TransfersTable() = default;

void TransfersTable::use_folder_secrets(std::unique_ptr<FolderSecretSupply> secrets) {
    m_secrets = std::move(secrets);
}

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
            rules::note_other_spelling(transfers_key(entry["folderid"]).bytes,
                                       utf8::ascii_upper(std::string_view(secret.folder_id).substr(0, 40)));
        }
        rules::replace_cell(entry, "folderid", CellValue(std::move(secret.folder_id)));
        rules::replace_cell(entry, "rw_secret", CellValue(std::move(secret.rw_secret)));
        rules::replace_cell(entry, "ro_secret", CellValue(std::move(secret.ro_secret)));
        write_back(entry);
    });
    secrets.reset();
    if (m_when_done) {
        m_when_done();
    }
}

}  // namespace sanitize
