/*
 * Checks a generated RSA key and its self-signed certificate by reading their PEM text back with
 * OpenSSL and comparing the decoded fields. The suite's setup makes two pairs once, and the
 * fixture's tests share them without changing them. Tests that need objects parse the text through
 * a memory BIO into unique_ptr owners, and assert that the result is not null before using it. The
 * last test stands apart from the fixture: it checks the arithmetic that turns a random draw into
 * a serial number.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "packages/data_generators/certificates.hpp"

namespace sanitize {
namespace {

// The release function is a template argument, so the deleter holds no state and each alias below
// is tied to its own OpenSSL free function at compile time.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BasicConstraintsPtr = std::unique_ptr<BASIC_CONSTRAINTS, Deleter<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// OPENSSL_free is a macro, not a function with an address, so it cannot be an argument of Deleter.
// Taking void* lets one type free both the char and the unsigned char buffers.
struct OpenSslFree {
    void operator()(void* p) const { OPENSSL_free(p); }
};

// The BIO reads the string's own memory and does not copy it, so the text must outlive the
// returned pointer.
BioPtr bio_of(const std::string& text) {
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Refuses to be asked: the key must read back without a pass phrase.
int no_pass_phrase(char*, int, int, void*) {
    // A negative result tells OpenSSL that there is no pass phrase, so an encrypted key fails to
    // load instead of waiting at the terminal prompt of the default callback.
    return -1;
}

// OpenSSL allocates the number because value starts as null, and the returned pointer owns it. A
// missing parameter records a failure and gives a null pointer, while the test runs on.
BnPtr bn_param(const EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &value), 1) << name;
    return BnPtr(value);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline drops the line feed alone, so a carriage return would stay and fail the layout
    // checks. A final line feed adds no empty line: "a\nb\n" gives two lines.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A fatal assertion in here ends this helper and not the test that called it.
void expect_pem_layout(const std::string& text, const std::string& label) {
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 is negative and would pass the comparison
        // without the cast.
        ASSERT_TRUE(static_cast<unsigned char>(c) < 0x80) << "non-ASCII byte";
    }
    const auto lines = lines_of(text);
    // Three lines are the least a PEM block can have: header, one body line and footer.
    ASSERT_GE(lines.size(), 3U);
    EXPECT_EQ(lines.front(), "-----BEGIN " + label + "-----");
    EXPECT_EQ(lines.back(), "-----END " + label + "-----");
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 64U);
        // Just the last body line may be short. With five lines, i runs from 1 to 3, and i + 2
        // equals 5 at i = 3 alone.
        EXPECT_TRUE(i + 2 == lines.size() || lines[i].size() == 64U) << "short inner line";
        EXPECT_EQ(lines[i].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
    }
}

struct Generated {
    std::string key_text;
    std::string certificate_text;
    std::time_t before = 0;
    std::time_t after = 0;
};

class SelfSignedCertificate : public testing::Test {
protected:
    // Runs once before the suite's first test, because making RSA keys is slow. The clock is read
    // on both sides of the call, so the certificate's start time can be checked against a range.
    static void SetUpTestSuite() {
        for (auto& generated : s_generated) {
            generated.before = std::time(nullptr);
            std::tie(generated.key_text, generated.certificate_text) = generate_self_signed_cert();
            generated.after = std::time(nullptr);
        }
    }
    static X509Ptr certificate(const Generated& generated) {
        const BioPtr bio = bio_of(generated.certificate_text);
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        EXPECT_NE(cert, nullptr);
        return cert;
    }
    static PkeyPtr key(const Generated& generated) {
        const BioPtr bio = bio_of(generated.key_text);
        PkeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
        EXPECT_NE(pkey, nullptr);
        return pkey;
    }

    // Static, since the framework builds a new fixture object for each test. There are two so that
    // one call's result can be compared with another's.
    static inline Generated s_generated[2];
};

TEST_F(SelfSignedCertificate, TextsArePemOfTheRightKinds) {
    for (const auto& generated : s_generated) {
        expect_pem_layout(generated.key_text, "RSA PRIVATE KEY");
        expect_pem_layout(generated.certificate_text, "CERTIFICATE");
    }
}

TEST_F(SelfSignedCertificate, KeyIsTraditionalPkcs1Rsa2048) {
    for (const auto& generated : s_generated) {
        // The PEM body must be an RSAPrivateKey: SEQUENCE { INTEGER 0, INTEGER modulus, ... },
        // not PKCS #8, whose second element is the algorithm SEQUENCE.
        const BioPtr bio = bio_of(generated.key_text);
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        ASSERT_EQ(PEM_read_bio(bio.get(), &name, &header, &data, &length), 1);
        // The three buffers belong to the caller after a successful read, so they get owners
        // before any further assertion can leave the test.
        const std::unique_ptr<char, OpenSslFree> name_owner(name);
        const std::unique_ptr<char, OpenSslFree> header_owner(header);
        const std::unique_ptr<unsigned char, OpenSslFree> data_owner(data);
        EXPECT_STREQ(name, "RSA PRIVATE KEY");
        EXPECT_STREQ(header, "");  // no encryption header lines
        ASSERT_GT(length, 8);
        EXPECT_EQ(data[0], 0x30);
        // In DER a length byte with its high bit set gives, in its low seven bits, the number of
        // length bytes that follow. A 2048-bit key's body starts 0x30 0x82, so skip is 2 + 2 = 4
        // and the last index read below is 7, within the length asserted above.
        const long skip = (data[1] & 0x80) != 0 ? 2 + (data[1] & 0x7F) : 2;
        EXPECT_EQ(data[skip], 0x02);  // version INTEGER
        EXPECT_EQ(data[skip + 1], 0x01);
        EXPECT_EQ(data[skip + 2], 0x00);  // two-prime
        EXPECT_EQ(data[skip + 3], 0x02);  // modulus INTEGER

        const PkeyPtr pkey = key(generated);
        ASSERT_NE(pkey, nullptr);
        EXPECT_EQ(EVP_PKEY_get_base_id(pkey.get()), EVP_PKEY_RSA);
        EXPECT_EQ(EVP_PKEY_get_bits(pkey.get()), 2048);
        const BnPtr e = bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E);
        EXPECT_EQ(BN_get_word(e.get()), 65537U);
        // All CRT components are present.
        for (const char* part :
             {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
              OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_D}) {
            EXPECT_NE(bn_param(pkey.get(), part), nullptr) << part;
        }
        const X509Ptr cert = certificate(generated);
        ASSERT_NE(cert, nullptr);
        // Compares the public halves, which shows that the certificate was made for this key. A
        // mismatch gives 0 and keys that cannot be compared give a negative number, hence the test
        // for exactly 1.
        EXPECT_EQ(EVP_PKEY_eq(pkey.get(), X509_get0_pubkey(cert.get())), 1);
    }
}

TEST_F(SelfSignedCertificate, CertificateFields) {
    const std::pair<int, std::string_view> expected_name[] = {{NID_countryName, "US"},
                                                              {NID_stateOrProvinceName, "SF"},
                                                              {NID_organizationName, "Velmora Inc."},
                                                              {NID_organizationalUnitName, "velmora"},
                                                              {NID_commonName, "localhost"}};
    for (const auto& generated : s_generated) {
        const X509Ptr cert = certificate(generated);
        ASSERT_NE(cert, nullptr);
        X509* x = cert.get();
        EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
        EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
        // Verifying with the certificate's own public key is what proves it self-signed; equal
        // subject and issuer names alone would not.
        EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);

        const X509_NAME* subject = X509_get_subject_name(x);
        EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x)), 0);
        ASSERT_EQ(X509_NAME_entry_count(subject), 5);
        for (int i = 0; i < 5; ++i) {
            const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
            // The function returns the index of the RDN that holds the entry, so two attributes
            // packed into one RDN would share a number and fail.
            EXPECT_EQ(X509_NAME_ENTRY_set(entry), i) << "each attribute its own RDN";
            EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), expected_name[i].first);
            const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
            EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                       static_cast<std::size_t>(ASN1_STRING_length(value))),
                      expected_name[i].second);
        }

        const ASN1_INTEGER* serial_number = X509_get0_serialNumber(x);
        // A value that does not fit a long comes back as -1, which the lower bound rejects.
        const long serial = ASN1_INTEGER_get(serial_number);
        EXPECT_GE(serial, 1);
        EXPECT_LE(serial, 2147483646);

        // Starting values that differ from the expected ones, so a call that wrote nothing could
        // not pass.
        int days = -1;
        int seconds = -1;
        ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
        EXPECT_EQ(days, 3650);
        EXPECT_EQ(seconds, 0);
        // Not before is the time of the call, to the second.
        EXPECT_GE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x), generated.before), 0);
        // The comparison returns -2 on error, which this upper bound alone would accept. The lower
        // bound above rejects it, so the two belong together.
        EXPECT_LE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x), generated.after), 0);
    }
}

TEST_F(SelfSignedCertificate, ExactlyTheTwoExtensionsNeitherCritical) {
    for (const auto& generated : s_generated) {
        const X509Ptr cert = certificate(generated);
        ASSERT_NE(cert, nullptr);
        X509* x = cert.get();
        ASSERT_EQ(X509_get_ext_count(x), 2);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x, 0))), NID_basic_constraints);
        EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x, 1))), NID_subject_alt_name);

        // OpenSSL writes 0 or 1 for an extension it finds once, and a negative number when it is
        // absent or repeated. The value is set again before the second lookup so that the first
        // result cannot carry over.
        int critical = -2;
        const BasicConstraintsPtr constraints(
            static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, &critical, nullptr)));
        ASSERT_NE(constraints, nullptr);
        EXPECT_EQ(critical, 0);
        EXPECT_NE(constraints->ca, 0);
        // An absent path length means no limit, which is not the same as 0, so the pointer is
        // checked before the number.
        ASSERT_NE(constraints->pathlen, nullptr);
        EXPECT_EQ(ASN1_INTEGER_get(constraints->pathlen), 0);

        critical = -2;
        const GeneralNamesPtr names(
            static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, &critical, nullptr)));
        ASSERT_NE(names, nullptr);
        EXPECT_EQ(critical, 0);
        ASSERT_EQ(sk_GENERAL_NAME_num(names.get()), 1);
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), 0);
        // d is a union, so the type has to be known before dNSName may be read.
        ASSERT_EQ(name->type, GEN_DNS);
        const ASN1_IA5STRING* dns = name->d.dNSName;
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                   static_cast<std::size_t>(ASN1_STRING_length(dns))),
                  "localhost");
    }
}

TEST_F(SelfSignedCertificate, EveryCallMakesANewKey) {
    const PkeyPtr first = key(s_generated[0]);
    const PkeyPtr second = key(s_generated[1]);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const BnPtr n1 = bn_param(first.get(), OSSL_PKEY_PARAM_RSA_N);
    const BnPtr n2 = bn_param(second.get(), OSSL_PKEY_PARAM_RSA_N);
    EXPECT_NE(BN_cmp(n1.get(), n2.get()), 0);
    EXPECT_NE(s_generated[0].certificate_text, s_generated[1].certificate_text);
}

TEST(CertificateSerial, FollowsTheDrawRule) {
    const double step = std::ldexp(1.0, -31);
    // 2^-53 is the gap between 1.0 and the largest double below it, so 1.0 - ulp is the highest
    // draw under one.
    const double ulp = std::ldexp(1.0, -53);
    const std::pair<double, std::int64_t> cases[] = {
        {0.0, -1},
        {ulp, 0},             // cut toward zero, not down
        {2 * step - ulp, 0},  // just below 2^-30
        {2 * step, 1},        // (n + 1) * 2^-31 gives n
        {0.5, 1073741823},
        {1000 * step, 999},
        {1001 * step - ulp, 999},
        {1.0 - ulp, 2147483646},  // the largest draw never reaches 2^31 - 1
    };
    // The cases fit draw * 2^31 - 1 cut toward zero. For 0.5 that is 1073741824 - 1 = 1073741823;
    // for ulp it is just above -1, which becomes 0, where rounding down would give -1.
    for (const auto& [draw, serial] : cases) {
        EXPECT_EQ(certificate_serial_of(draw), serial) << draw;
    }
}

}  // namespace
}  // namespace sanitize
