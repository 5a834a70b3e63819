#pragma once
// Fake values that need nothing from the row they replace, made ahead on worker threads while
// the rule reads and writes rows on its own thread (the only one that touches the database).
// Each value is made by the same generator as before and used once; only which row gets which
// value depends on timing.
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "support/value_supply.hpp"

namespace sanitize {

// The three texts of one new version 4 folder secret.
struct FolderSecretTexts {
    std::string folder_id;
    std::string rw_secret;
    std::string ro_secret;
};

// A new SyncSecretV4 without text, as its folder id, read-write and read-only texts.
FolderSecretTexts generate_folder_secret_texts();

// New folder secrets, one for every call of next(). The worker threads start at the first
// call and are stopped and joined when the supply goes out of scope, on every path.
class FolderSecretSupply {
public:
    explicit FolderSecretSupply(SupplyOptions options = {});
    // The secrets of `count` rows, made from now on, before the first is asked for. The
    // workers make no more than `count` in all and hold at most FOLDER_SECRETS_AHEAD of them
    // ready, so that a large table costs little memory.
    static std::unique_ptr<FolderSecretSupply> started_for(std::size_t count);
    static constexpr std::size_t FOLDER_SECRETS_AHEAD = 32768;

    FolderSecretTexts next() { return m_supply.next(); }
    // Stops and joins the workers; secrets not yet taken are dropped.
    void stop() noexcept { m_supply.stop(); }

private:
    ValueSupply<FolderSecretTexts> m_supply;
};

// Two self-signed certificate pairs (key text, certificate text), each with its own new key,
// made at the same time on two threads: first the one made on the calling thread, then the
// other. An error of either is raised after both threads are done.
std::pair<std::pair<std::string, std::string>, std::pair<std::string, std::string>> generate_self_signed_cert_pair();

// A certificate pair made by generate_self_signed_cert_pair() on a thread of its own once
// start() is called, for the first caller of take(), who waits no longer than for a pair made
// at once. Every later caller, and a caller before start(), gets a pair made at once. The
// threads are joined when the object goes, on every path.
class CertificatePairAhead {
public:
    using Pair = std::pair<std::pair<std::string, std::string>, std::pair<std::string, std::string>>;
    CertificatePairAhead() = default;
    ~CertificatePairAhead();
    CertificatePairAhead(const CertificatePairAhead&) = delete;
    CertificatePairAhead& operator=(const CertificatePairAhead&) = delete;
    // Begins making the pair; only the first call does anything. Without a thread to spare,
    // nothing is made ahead.
    void start() noexcept;
    // The pair made ahead (waiting for it, and raising its error), or else a new one.
    Pair take();

private:
    std::mutex m_mutex;
    std::thread m_thread;
    bool m_started = false;
    bool m_taken = false;
    Pair m_pair;
    std::exception_ptr m_error;
};

}  // namespace sanitize
