#pragma once
// Folder secrets: a read-write secret, the read-only secret derived from it through an Ed25519
// public key, and the folder id derived from the read-only secret.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sanitize {

class SyncSecret {
public:
    struct Types {
        static constexpr std::string_view RO = "RO";
        static constexpr std::string_view RW = "RW";
    };

    SyncSecret(const SyncSecret&) = default;
    SyncSecret& operator=(const SyncSecret&) = default;
    SyncSecret(SyncSecret&&) = default;
    SyncSecret& operator=(SyncSecret&&) = default;
    virtual ~SyncSecret() = default;

    // Lowercase hexadecimal text of the folder id, or its raw bytes (in a std::string) when
    // `encode` is false.
    std::string get_folder_id(bool encode = true) const;
    virtual std::string get_rw_string() const = 0;
    virtual std::string get_ro_string() const = 0;
    std::vector<unsigned char> get_rw() const;
    std::vector<unsigned char> get_ro() const;
    // Upper-case base32, cut before the first "=".
    static std::string encode_secret(const std::vector<unsigned char>& bytes);
    std::string get_type() const;
    bool is_rw() const;
    bool is_valid() const noexcept { return m_valid; }

protected:
    // An invalid secret: every getter but is_valid raises ValueError.
    SyncSecret() = default;
    // Derives every field from the 32-byte Ed25519 seed; `hash_function` names the digest of
    // both derivations ("sha256"). Raises CryptoError when a library call fails.
    void construct(std::vector<unsigned char> rw_secret, const std::vector<unsigned char>& seed,
                   std::string_view hash_function);

private:
    void require_valid() const;

    bool m_valid = false;
    std::vector<unsigned char> m_private_key;
    std::vector<unsigned char> m_public_key;
    std::vector<unsigned char> m_rw_secret;
    std::vector<unsigned char> m_ro_secret;
    std::vector<unsigned char> m_folder_id;
    std::string m_type;
};

// Version 4: read-write text "G" + base32 of the 32-byte seed, read-only text "H" + base32 of
// SHA-256 of the seed's public key.
class SyncSecretV4 : public SyncSecret {
public:
    // Without text (or with an empty one) a fresh seed is drawn from the strong random source.
    // A text must be a read-write text: a first character other than "G" raises ValueError
    // without message, a remainder that is not base32 raises the decoder's ValueError, and one
    // that decodes to other than 32 bytes gives an invalid secret.
    explicit SyncSecretV4(std::optional<std::string> secret = std::nullopt);

    std::string get_rw_string() const override;
    std::string get_ro_string() const override;
    static std::string get_rw_prefix();
    static std::string get_ro_prefix();
};

}  // namespace sanitize
