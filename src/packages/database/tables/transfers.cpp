#include "packages/data_generators/secrets.hpp"
#include "packages/database/table.hpp"
#include "packages/database/tables/rule_support.hpp"

namespace sanitize {

namespace {
void replace(Entry& entry, std::string_view column, std::string value) {
    CellValue fresh(std::move(value));
    rules::note_replaced(entry.has(column) ? entry[column] : CellValue{}, fresh);
    entry.set(column, std::move(fresh));
}
}  // namespace

void TransfersTable::sanitize() {
    trace("sanitizing...");
    for_each_entry([this](Entry& entry) {
        // Every transfer gets its own secret: folder id and both secrets belong together.
        SyncSecretV4 secret;
        replace(entry, "folderid", secret.get_folder_id());
        replace(entry, "rw_secret", secret.get_rw_string());
        replace(entry, "ro_secret", secret.get_ro_string());
        write_back(entry);
    });
}

}  // namespace sanitize
