#include "packages/data_generators/secrets.hpp"
#include "packages/database/table.hpp"

namespace sanitize {

void TransfersTable::sanitize() {
    trace("sanitizing...");
    for_each_entry([this](Entry& entry) {
        // Every transfer gets its own secret: folder id and both secrets belong together.
        SyncSecretV4 secret;
        entry.set("folderid", secret.get_folder_id());
        entry.set("rw_secret", secret.get_rw_string());
        entry.set("ro_secret", secret.get_ro_string());
        write_back(entry);
    });
}

}  // namespace sanitize
