// A folder secret built from any read-write text: an error, an invalid secret, or a
// complete one whose own read-write text rebuilds the same secret.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "packages/data_generators/secrets.hpp"
#include "support/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sanitize;
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        SyncSecretV4 secret(text);
        if (!secret.is_valid()) return 0;
        SyncSecretV4 again(secret.get_rw_string());
        if (again.get_ro_string() != secret.get_ro_string() || again.get_folder_id() != secret.get_folder_id()) {
            std::abort();
        }
    } catch (const Error&) {
    }
    return 0;
}
