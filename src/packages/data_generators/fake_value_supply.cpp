#include "packages/data_generators/fake_value_supply.hpp"

#include <algorithm>

#include "packages/data_generators/certificates.hpp"
#include "packages/data_generators/secrets.hpp"

namespace sanitize {

FolderSecretTexts generate_folder_secret_texts() {
    const SyncSecretV4 secret;
    return FolderSecretTexts{secret.get_folder_id(), secret.get_rw_string(), secret.get_ro_string()};
}

FolderSecretSupply::FolderSecretSupply(SupplyOptions options) : m_supply(generate_folder_secret_texts, options) {}

std::unique_ptr<FolderSecretSupply> FolderSecretSupply::started_for(std::size_t count) {
    SupplyOptions options;
    options.limit = count;
    const std::size_t ahead = std::min(count, FOLDER_SECRETS_AHEAD);
    options.batches_ahead = std::max<std::size_t>(1, (ahead + options.batch - 1) / options.batch);
    auto supply = std::make_unique<FolderSecretSupply>(options);
    supply->m_supply.start_ahead();
    return supply;
}

std::pair<std::pair<std::string, std::string>, std::pair<std::string, std::string>> generate_self_signed_cert_pair() {
    std::pair<std::string, std::string> other;
    // RSA key generation takes a long and uneven time: the second key is made beside the first.
    Job job = Executor::shared().submit([&other] { other = generate_self_signed_cert(); });
    std::pair<std::string, std::string> first;
    try {
        first = generate_self_signed_cert();
    } catch (...) {
        try {
            job.wait();
        } catch (...) {
            // the first error is the one raised
        }
        throw;
    }
    job.wait();
    return {std::move(first), std::move(other)};
}

namespace {

SupplyOptions certificate_options(std::size_t pairs) {
    SupplyOptions options;
    options.batch = 1;
    options.limit = 2 * pairs;
    options.batches_ahead = std::max<std::size_t>(1, 2 * pairs);
    // Keys of very uneven cost: a taker with nothing ready makes keys of the supply's own
    // instead of one of its own beside them, in the job that is left queued for it: one job
    // for each core, the taker's included.
    options.help_when_empty = false;
    options.workers = Executor::shared().cores();
    return options;
}

}  // namespace

CertificatePairSupply::CertificatePairSupply(std::size_t pairs)
    : m_supply(generate_self_signed_cert, certificate_options(pairs)) {}

CertificatePairSupply::Pair CertificatePairSupply::take() {
    std::pair<std::string, std::string> first = m_supply.next();
    std::pair<std::string, std::string> second = m_supply.next();
    return {std::move(first), std::move(second)};
}

}  // namespace sanitize
