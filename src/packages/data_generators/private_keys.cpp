/*
 * Replaces a private key in PEM text with a new one of the same kind, as far as the old one can be
 * recognised. generate_private_key_like() normalises the line breaks, reads the old key, generates
 * a fresh one with matching type and size or curve, and writes it back in the old container format
 * and line-break style. An unreadable key is not an error: its label then decides the type.
 * Failures while generating or writing do raise, through check().
 */
#include "packages/data_generators/private_keys.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <memory>

#include "packages/data_generators/openssl_handles.hpp"
#include "support/errors.hpp"

namespace sanitize {
namespace {

using namespace openssl;

void check(bool ok, std::string_view what) {
    openssl::check(ok, "private key generation", what);
}

// No pass phrase is ever given: an encrypted block is not read.
int no_pass_phrase(char*, int, int, void*) {
    // Having a callback at all matters: without one, OpenSSL's default would prompt for a pass
    // phrase on the terminal.
    return 0;
}

// The key a block holds, or nothing when it cannot be read.
PkeyPtr read_key(const std::string& text) {
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    check(bio != nullptr, "memory BIO");
    PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
    // A failed read is an expected outcome here. Its queued errors must go, because fail() reports
    // the oldest entry and would blame a later step on this one.
    ERR_clear_error();
    return key;
}

// params may be null for types that have nothing to choose. Otherwise the array must end with
// OSSL_PARAM_construct_end(), and the values it points to must live until this returns.
PkeyPtr generate(const char* type, const OSSL_PARAM* params) {
    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    check(context != nullptr, "key context");
    check(EVP_PKEY_keygen_init(context.get()) == 1, "key generation set-up");
    if (params != nullptr) {
        check(EVP_PKEY_CTX_set_params(context.get(), params) == 1, "key parameters");
    }
    EVP_PKEY* raw = nullptr;
    check(EVP_PKEY_generate(context.get(), &raw) == 1, "key generation");
    return PkeyPtr(raw);
}

PkeyPtr generate_rsa(unsigned bits) {
    unsigned exponent = 65537;
    const std::array<OSSL_PARAM, 3> params = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bits),
                                              OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
                                              OSSL_PARAM_construct_end()};
    return generate("RSA", params.data());
}

// Takes the curve by value because OSSL_PARAM needs a writable pointer that stays valid during
// generate(). The size 0 lets OpenSSL measure the NUL-terminated name.
PkeyPtr generate_ec(std::string curve) {
    const std::array<OSSL_PARAM, 2> params = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve.data(), 0), OSSL_PARAM_construct_end()};
    return generate("EC", params.data());
}

PkeyPtr fresh_key_like(const EVP_PKEY* old, std::string_view pem) {
    if (old == nullptr) {
        // Unreadable: its label tells the type, if anything does.
        return pem.find("EC PRIVATE KEY") != std::string_view::npos ? generate_ec("prime256v1") : generate_rsa(2048);
    }
    if (EVP_PKEY_is_a(old, "RSA")) {
        const int bits = EVP_PKEY_get_bits(old);
        // A size from 1024 to 8192 is kept, so 3072 stays 3072, while 512 or 16384 becomes 2048.
        // The upper bound also limits how long generation can take.
        return generate_rsa(bits >= 1024 && bits <= 8192 ? static_cast<unsigned>(bits) : 2048U);
    }
    if (EVP_PKEY_is_a(old, "EC")) {
        std::array<char, 80> curve{};
        std::size_t length = 0;
        if (EVP_PKEY_get_utf8_string_param(old, OSSL_PKEY_PARAM_GROUP_NAME, curve.data(), curve.size(), &length) ==
            1) {
            return generate_ec(std::string(curve.data(), length));
        }
        // No curve name could be read. The queue is cleared so that a later failure does not
        // report this one.
        ERR_clear_error();
        return generate_ec("prime256v1");
    }
    // These types have a fixed size, so the name alone is enough.
    for (const char* type : {"ED25519", "ED448", "X25519", "X448"}) {
        if (EVP_PKEY_is_a(old, type)) {
            return generate(type, nullptr);
        }
    }
    // Other readable types, such as DSA, are replaced by an RSA key.
    return generate_rsa(2048);
}

// The traditional form exists for RSA and EC but not for types such as ED25519, for which no
// encoder would be found and the check would raise. The caller therefore sets the flag by key type
// as well as by label.
std::string write_pem(EVP_PKEY* key, bool traditional) {
    EncoderCtxPtr encoder(OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM",
                                                        traditional ? "type-specific" : "PrivateKeyInfo", nullptr));
    check(encoder != nullptr && OSSL_ENCODER_CTX_get_num_encoders(encoder.get()) > 0, "no PEM encoder");
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr, "memory BIO");
    check(OSSL_ENCODER_to_bio(encoder.get(), bio.get()) == 1, "writing the private key");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    check(length > 0 && data != nullptr, "reading PEM text");
    return std::string(data, static_cast<std::size_t>(length));
}

// Builds a new string and goes on searching behind each match, so inserted text is not searched
// again; that matters when "\n" becomes "\r\n". from must not be empty, or the search would never
// advance.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    for (std::size_t at = 0;;) {
        const std::size_t next = text.find(from, at);
        out.append(text, at, next == std::string::npos ? std::string::npos : next - at);
        if (next == std::string::npos) {
            return out;
        }
        out += to;
        at = next + from.size();
    }
}

}  // namespace

std::string generate_private_key_like(std::string_view pem) {
    // The line breaks of the block, as written in its text.
    std::string_view line_break = "\n";
    // Order matters: "\n" is also found inside "\r\n", so the longer form is tried first, and
    // likewise for the escaped pair. The escaped forms are a literal backslash and letter, as in a
    // key kept on one line of a JSON string.
    for (std::string_view candidate : {"\r\n", "\\r\\n", "\\n", "\n"}) {
        if (pem.find(candidate) != std::string_view::npos) {
            line_break = candidate;
            break;
        }
    }
    std::string readable(pem);
    if (line_break != "\n") {
        readable = replace_all(std::move(readable), line_break, "\n");
    }
    const PkeyPtr old = read_key(readable);
    PkeyPtr fresh = fresh_key_like(old.get(), pem);
    // Label and new type must agree. An EC key under a plain "PRIVATE KEY" label is written as
    // PKCS #8.
    const bool traditional = (pem.find("RSA PRIVATE KEY") != std::string_view::npos && EVP_PKEY_is_a(fresh.get(), "RSA")) ||
                             (pem.find("EC PRIVATE KEY") != std::string_view::npos && EVP_PKEY_is_a(fresh.get(), "EC"));
    std::string text = write_pem(fresh.get(), traditional);
    // Trailing breaks are dropped even if the old text ended with one. This must come before the
    // conversion below, since the loop would not recognise escaped breaks.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    if (line_break != "\n") {
        text = replace_all(std::move(text), "\n", line_break);
    }
    return text;
}

}  // namespace sanitize
