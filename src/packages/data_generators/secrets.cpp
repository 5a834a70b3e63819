/*
 * Derives a chain of values from one 32-byte seed: an Ed25519 public key, its digest as the
 * read-only secret, and the digest of that as the folder id. The V4 constructor draws the seed or
 * decodes it from text and hands it to construct, which fills the fields and marks the object
 * valid. Reading a value checks that mark first, so a secret whose text decoded to a wrong length
 * raises ValueError only when it is used.
 */
#include "packages/data_generators/secrets.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/encoding.hpp"
#include "support/errors.hpp"
#include "support/per_thread.hpp"
#include "support/random.hpp"

namespace sanitize {
namespace {

constexpr std::size_t SEED_BYTES = 32;
constexpr std::string_view V4_DIGEST = "sha256";

struct MdDeleter {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

std::vector<unsigned char> digest(const EVP_MD* md, const std::vector<unsigned char>& data) {
    // Sized for the largest digest OpenSSL produces, then cut to the length it reports, 32 bytes
    // for SHA-256.
    std::vector<unsigned char> out(static_cast<std::size_t>(EVP_MAX_MD_SIZE));
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, md, nullptr) != 1) {
        throw CryptoError("digest of a folder secret failed");
    }
    out.resize(length);
    return out;
}

// The digest of that name, fetched from the provider once per thread: a fetch takes locks
// and looks through the provider's tables, which every one of many secrets would repeat.
const EVP_MD* fetched_digest(std::string_view name) {
    struct Fetched {
        std::string name;
        std::unique_ptr<EVP_MD, MdDeleter> md;
    };
    static PerThread<std::vector<Fetched>>& per_thread = *new PerThread<std::vector<Fetched>>();
    std::vector<Fetched>& fetched = per_thread.get();
    for (const Fetched& known : fetched) {
        if (known.name == name) {
            return known.md.get();
        }
    }
    std::string digest_name(name);
    std::unique_ptr<EVP_MD, MdDeleter> md(EVP_MD_fetch(nullptr, digest_name.c_str(), nullptr));
    if (!md) {
        throw CryptoError("digest not available: " + digest_name);
    }
    // Growing the vector moves the owners, not the EVP_MD objects, so pointers handed out earlier
    // stay usable; callers must not free them.
    fetched.push_back(Fetched{std::move(digest_name), std::move(md)});
    return fetched.back().md.get();
}

}  // namespace

void SyncSecret::construct(std::vector<unsigned char> rw_secret, const std::vector<unsigned char>& seed,
                           std::string_view hash_function) {
    // crypto_sign_seed_keypair takes a bare pointer and reads 32 bytes from it, so the size has to
    // be settled first.
    if (seed.size() != crypto_sign_SEEDBYTES) {
        throw ValueError("an Ed25519 seed has 32 bytes");
    }
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) {
        throw CryptoError("libsodium could not be initialised");
    }
    const EVP_MD* md = fetched_digest(hash_function);

    std::vector<unsigned char> public_key(crypto_sign_PUBLICKEYBYTES);
    std::vector<unsigned char> secret_key(crypto_sign_SECRETKEYBYTES);
    if (crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data()) != 0) {
        sodium_memzero(secret_key.data(), secret_key.size());
        throw CryptoError("Ed25519 key pair could not be derived");
    }
    // libsodium's secret key is the seed followed by the public key; the RFC 8032 private key
    // is the seed alone.
    std::vector<unsigned char> private_key(secret_key.begin(), secret_key.begin() + crypto_sign_SEEDBYTES);
    sodium_memzero(secret_key.data(), secret_key.size());

    // Both digests run over raw bytes, not base32 text; hashing the read-only secret lets its
    // holder compute the folder id without the seed.
    std::vector<unsigned char> ro_secret = digest(md, public_key);
    std::vector<unsigned char> folder_id = digest(md, ro_secret);

    // Nothing is stored until every derivation has succeeded, and m_valid comes last, so a failed
    // derivation leaves the object as it was.
    m_private_key = std::move(private_key);
    m_public_key = std::move(public_key);
    m_rw_secret = std::move(rw_secret);
    m_ro_secret = std::move(ro_secret);
    m_type = std::string(Types::RW);
    m_folder_id = std::move(folder_id);
    m_valid = true;
}

void SyncSecret::require_valid() const {
    if (!m_valid) {
        throw ValueError("the folder secret is not valid");
    }
}

std::string SyncSecret::get_folder_id(bool encode) const {
    require_valid();
    if (encode) {
        return hex_lower(m_folder_id);
    }
    return std::string(m_folder_id.begin(), m_folder_id.end());
}

std::vector<unsigned char> SyncSecret::get_rw() const {
    require_valid();
    return m_rw_secret;
}

std::vector<unsigned char> SyncSecret::get_ro() const {
    require_valid();
    return m_ro_secret;
}

std::string SyncSecret::encode_secret(const std::vector<unsigned char>& bytes) {
    std::string text = base32_encode(bytes);
    // Without padding, find gives npos, which min clamps to the size, so erase removes nothing
    // instead of throwing out_of_range.
    text.erase(std::min(text.find('='), text.size()));
    return text;
}

std::string SyncSecret::get_type() const {
    require_valid();
    return m_type;
}

bool SyncSecret::is_rw() const {
    // Going through get_type makes an invalid secret raise ValueError here rather than answer
    // false.
    return get_type() == Types::RW;
}

SyncSecretV4::SyncSecretV4(std::optional<std::string> secret) {
    std::vector<unsigned char> seed;
    if (!secret || secret->empty()) {
        seed = random::secure_bytes(SEED_BYTES);
    } else {
        if (secret->substr(0, 1) != get_rw_prefix()) {
            throw ValueError();
        }
        // The text carries no padding; four "=" restore it for the 52 characters of 32 bytes.
        seed = base32_decode(secret->substr(1) + "====");
        if (seed.size() != SEED_BYTES) {
            return;  // stays invalid
        }
    }
    // The read-write secret is the seed itself, so the text from get_rw_string, passed back in,
    // yields the same keys and folder id.
    construct(seed, seed, V4_DIGEST);
}

std::string SyncSecretV4::get_rw_string() const {
    std::string text = get_rw_prefix();
    text += encode_secret(get_rw());
    return text;
}

std::string SyncSecretV4::get_ro_string() const {
    std::string text = get_ro_prefix();
    text += encode_secret(get_ro());
    return text;
}

std::string SyncSecretV4::get_rw_prefix() {
    return "G";
}

std::string SyncSecretV4::get_ro_prefix() {
    return "H";
}

}  // namespace sanitize
