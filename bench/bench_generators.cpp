// Times the two expensive generators: folder secrets as the transfers rule makes them (one per
// row) and self-signed certificates (two per application settings object).
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

#include "packages/data_generators/certificates.hpp"
#include "packages/data_generators/secrets.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <typename Body>
void time_items(const char* what, std::size_t count, Body body) {
    std::size_t sink = 0;  // keeps the work observable
    const auto start = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        sink += body();
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    std::printf("%-16s %6zu items  %9.3f s  %10.1f us/item  (%zu bytes)\n", what, count, elapsed.count(),
                elapsed.count() * 1e6 / static_cast<double>(count), sink);
}

}  // namespace

int main() {
    time_items("folder secrets", 10000, [] {
        const sanitize::SyncSecretV4 secret;
        return secret.get_folder_id().size() + secret.get_rw_string().size() + secret.get_ro_string().size();
    });
    time_items("certificates", 10, [] {
        const auto [key, certificate] = sanitize::generate_self_signed_cert();
        return key.size() + certificate.size();
    });
    return 0;
}
