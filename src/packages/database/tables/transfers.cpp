#include "packages/data_generators/fake_value_supply.hpp"
#include "packages/database/table.hpp"

namespace sanitize {

void TransfersTable::sanitize() {
    trace("sanitizing...");
    // The secrets are derived on the other cores while this thread reads and writes rows.
    FolderSecretSupply secrets;
    for_each_entry([&](Entry& entry) {
        // Every transfer gets its own secret: folder id and both secrets belong together.
        FolderSecretTexts secret = secrets.next();
        entry.set("folderid", std::move(secret.folder_id));
        entry.set("rw_secret", std::move(secret.rw_secret));
        entry.set("ro_secret", std::move(secret.ro_secret));
        write_back(entry);
    });
}

}  // namespace sanitize
