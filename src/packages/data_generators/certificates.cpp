/*
 * Makes a fresh RSA key and a certificate for localhost signed with that same key, and hands both
 * back as PEM text. generate_self_signed_cert() drives the helpers: key, name and serial come
 * first, then the certificate is filled in, signed last and written out. OpenSSL objects sit in
 * owning pointers, so an error raised half-way frees what was made before it. A failed OpenSSL
 * step raises through check(), so later lines can rely on the earlier ones having worked.
 */
#include "packages/data_generators/certificates.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <memory>
#include <string_view>

#include "packages/data_generators/openssl_handles.hpp"
#include "support/errors.hpp"
#include "support/random.hpp"

namespace sanitize {
namespace {

constexpr unsigned int RSA_BITS = 2048;
constexpr unsigned int RSA_PUBLIC_EXPONENT = 65537;
constexpr int VALIDITY_DAYS = 3650;  // days of 24 hours, not calendar years

struct NameAttribute {
    const char* field;
    const char* value;
};
// Subject and issuer, each attribute in a relative distinguished name of its own, in this order.
constexpr std::array<NameAttribute, 5> SUBJECT = {
    {{"C", "US"}, {"ST", "SF"}, {"O", "Velmora Inc."}, {"OU", "velmora"}, {"CN", "localhost"}}};

struct Extension {
    int nid;
    const char* value;
};
// With pathlen:0 the certificate may sign end-entity certificates but no further CA. The values
// use OpenSSL's configuration syntax; lacking a "critical," prefix, both extensions are
// non-critical.
constexpr std::array<Extension, 2> EXTENSIONS = {
    {{NID_basic_constraints, "CA:TRUE,pathlen:0"}, {NID_subject_alt_name, "DNS:localhost"}}};

using namespace openssl;

// Fixes the task part of the message, so a failed step reads "certificate generation failed:
// signing (...)".
void check(bool ok, std::string_view what) {
    openssl::check(ok, "certificate generation", what);
}

PkeyPtr generate_rsa_key() {
    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    check(context != nullptr, "RSA key context");
    check(EVP_PKEY_keygen_init(context.get()) == 1, "RSA key generation set-up");
    // The OSSL_PARAM entries hold the addresses of these two locals, not their values, so both
    // must stay alive until EVP_PKEY_CTX_set_params has read them.
    unsigned int bits = RSA_BITS;
    unsigned int exponent = RSA_PUBLIC_EXPONENT;
    const std::array<OSSL_PARAM, 3> params = {OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &bits),
                                              OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
                                              OSSL_PARAM_construct_end()};
    check(EVP_PKEY_CTX_set_params(context.get(), params.data()) == 1, "RSA key parameters");
    // Starting from null makes EVP_PKEY_generate allocate the key; the returned PkeyPtr becomes
    // its owner.
    EVP_PKEY* raw = nullptr;
    check(EVP_PKEY_generate(context.get(), &raw) == 1, "RSA key generation");
    return PkeyPtr(raw);
}

NamePtr subject_name() {
    NamePtr name(X509_NAME_new());
    check(name != nullptr, "name allocation");
    for (const NameAttribute& attribute : SUBJECT) {
        // loc -1 appends; set 0 opens a new relative distinguished name.
        check(X509_NAME_add_entry_by_txt(name.get(), attribute.field, MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(attribute.value), -1, -1, 0) == 1,
              "name attribute");
    }
    return name;
}

std::int64_t draw_serial() {
    // RFC 5280 wants a positive serial; the rare draws that map to 0 or -1 are drawn again.
    for (;;) {
        const std::int64_t serial = certificate_serial_of(random::uniform_real());
        if (serial > 0) {
            return serial;
        }
    }
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    check(length >= 0 && (length == 0 || data != nullptr), "reading PEM text");
    // data points into the BIO's own buffer, so the text is copied before the caller's BioPtr
    // frees it.
    return std::string(data, static_cast<std::size_t>(length));
}

std::string private_key_pem(EVP_PKEY* key) {
    // "type-specific" is the traditional PKCS #1 RSAPrivateKey, not PKCS #8.
    EncoderCtxPtr encoder(OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr));
    // OpenSSL can return a context that holds no matching encoder, so a non-null pointer alone
    // does not prove that the key can be written.
    check(encoder != nullptr && OSSL_ENCODER_CTX_get_num_encoders(encoder.get()) > 0, "no PKCS #1 PEM encoder");
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr, "memory BIO");
    check(OSSL_ENCODER_to_bio(encoder.get(), bio.get()) == 1, "writing the private key");
    return bio_text(bio.get());
}

std::string certificate_pem(X509* certificate) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(bio != nullptr, "memory BIO");
    check(PEM_write_bio_X509(bio.get(), certificate) == 1, "writing the certificate");
    return bio_text(bio.get());
}

}  // namespace

std::int64_t certificate_serial_of(double draw) {
    // The cast cuts toward zero: 0.5 gives 1073741823, 2^-32 gives -0.5 and so 0, and 0.0 gives
    // -1. draw_serial() rejects the last two.
    return static_cast<std::int64_t>(draw * 2147483648.0 - 1.0);
}

std::pair<std::string, std::string> generate_self_signed_cert() {
    const PkeyPtr key = generate_rsa_key();
    const NamePtr name = subject_name();
    const std::int64_t serial = draw_serial();
    const std::time_t now = std::time(nullptr);
    check(now != static_cast<std::time_t>(-1), "reading the clock");

    X509Ptr certificate(X509_new());
    check(certificate != nullptr, "certificate allocation");
    X509* cert = certificate.get();
    check(X509_set_version(cert, X509_VERSION_3) == 1, "version");
    // The serial is at most 2^31 - 2, so the cast loses nothing even where long has 32 bits.
    check(ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(serial)) == 1, "serial");
    check(X509_set_subject_name(cert, name.get()) == 1, "subject");
    // Issuer equals subject, as a self-signed certificate needs. Both setters copy the name, so it
    // stays owned here.
    check(X509_set_issuer_name(cert, name.get()) == 1, "issuer");
    // One clock reading for both ends; ASN1_TIME_adj picks UTCTime or GeneralizedTime by year.
    check(ASN1_TIME_set(X509_getm_notBefore(cert), now) != nullptr, "not-before time");
    check(ASN1_TIME_adj(X509_getm_notAfter(cert), now, VALIDITY_DAYS, 0) != nullptr, "not-after time");
    check(X509_set_pubkey(cert, key.get()) == 1, "public key");

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is passed as both issuer and subject, since it vouches for itself.
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    for (const Extension& extension : EXTENSIONS) {
        ExtensionPtr made(X509V3_EXT_nconf_nid(nullptr, &context, extension.nid, extension.value));
        check(made != nullptr, "extension");
        // X509_add_ext stores a copy, so the original is still freed at the end of each round.
        check(X509_add_ext(cert, made.get(), -1) == 1, "adding an extension");
    }

    // The signature covers the fields and extensions set above, so a change after this point would
    // invalidate it. X509_sign returns the signature length, 256 for a 2048-bit key, hence the
    // test for > 0 and not == 1.
    check(X509_sign(cert, key.get(), EVP_sha256()) > 0, "signing");
    return {private_key_pem(key.get()), certificate_pem(cert)};
}

}  // namespace sanitize
