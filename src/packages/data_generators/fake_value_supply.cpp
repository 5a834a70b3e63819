#include "packages/data_generators/fake_value_supply.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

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
    std::exception_ptr other_error;
    // RSA key generation takes a long and uneven time: the second key is made beside the first.
    std::thread worker([&other, &other_error] {
        try {
            other = generate_self_signed_cert();
        } catch (...) {
            other_error = std::current_exception();
        }
    });
    std::pair<std::string, std::string> first;
    try {
        first = generate_self_signed_cert();
    } catch (...) {
        worker.join();
        throw;
    }
    worker.join();
    if (other_error) {
        std::rethrow_exception(other_error);
    }
    return {std::move(first), std::move(other)};
}

CertificatePairAhead::~CertificatePairAhead() {
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void CertificatePairAhead::start() noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_started || m_taken) {
        return;
    }
    try {
        m_thread = std::thread([this] {
            try {
                m_pair = generate_self_signed_cert_pair();
            } catch (...) {
                m_error = std::current_exception();
            }
        });
        m_started = true;
    } catch (const std::system_error&) {
        // Nothing is made ahead; take() makes the pair.
    }
}

CertificatePairAhead::Pair CertificatePairAhead::take() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool ready = m_started && !m_taken;
        m_taken = true;
        if (ready) {
            m_thread.join();
            if (m_error) {
                std::rethrow_exception(m_error);
            }
            return std::move(m_pair);
        }
    }
    return generate_self_signed_cert_pair();
}

}  // namespace sanitize
