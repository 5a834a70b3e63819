#pragma once
// Fake values that need nothing from the row they replace, made ahead on the executor while
// the rule reads and writes rows on its own thread (the only one that touches the database).
// Each value is made by the same generator as before and used once; only which row gets which
// value depends on timing.
#include <cstddef>
#include <memory>
#include <string>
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
    static constexpr std::size_t FOLDER_SECRETS_AHEAD = 65536;

    FolderSecretTexts next() { return m_supply.next(); }
    // Stops and joins the workers; secrets not yet taken are dropped.
    void stop() noexcept { m_supply.stop(); }

private:
    ValueSupply<FolderSecretTexts> m_supply;
};

// Two self-signed certificate pairs (key text, certificate text), each with its own new key,
// made at the same time: one on the calling thread, the other on a worker of the executor
// when one is free. An error of either is raised after both are done.
std::pair<std::pair<std::string, std::string>, std::pair<std::string, std::string>> generate_self_signed_cert_pair();

// The certificate pairs of `pairs` settings, made on every core the executor has once start()
// is called (RSA keys take long and uneven times), for the first `pairs` calls of take(). A
// take() that comes before its pair is ready makes keys too, rather than wait idle; every
// call after those gets a pair made at once. What was made and not taken goes with the
// object, whose workers end first.
class CertificatePairSupply {
public:
    using Pair = std::pair<std::pair<std::string, std::string>, std::pair<std::string, std::string>>;
    explicit CertificatePairSupply(std::size_t pairs);
    // Begins making the pairs; only the first call does anything.
    void start() { m_supply.start_ahead(); }
    // The next pair (raising the error that making it raised).
    Pair take();

private:
    ValueSupply<std::pair<std::string, std::string>> m_supply;
};

}  // namespace sanitize
