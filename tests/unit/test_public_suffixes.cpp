// The public suffix list: registrable domains, the private section, listed suffixes, and the
// list itself, which must be Debian's in both builds so that they find the same domains.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "packages/audit/customer_domains.hpp"
#include "packages/audit/public_suffixes.hpp"

namespace {

namespace psl = sanitize::public_suffixes;

TEST(PublicSuffixes, TheBuiltInListIsDebians) {
#ifdef PUBLIC_SUFFIX_LIST_SHA1
    EXPECT_EQ(psl::list_checksum(), PUBLIC_SUFFIX_LIST_SHA1);
#else
    GTEST_SKIP() << "no public suffix list on the build machine";
#endif
}

TEST(PublicSuffixes, RegistrableDomainsAndTheirSections) {
    const struct {
        const char* host = nullptr;
        std::optional<std::string> registrable;
        bool private_suffix = false;
    } cases[]{
        {"files.ACME-corp.com", "acme-corp.com", false},
        {"www.acme.co.uk", "acme.co.uk", false},
        {"x.acme.blogspot.com", "acme.blogspot.com", true},
        {"co.uk", std::nullopt, false},
        {"com", std::nullopt, false},
        {"10.20.30.40", std::nullopt, false},
        {"b\xC3\xBCro.example", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(psl::registrable_domain(c.host), c.registrable);
        if (c.registrable) {
            EXPECT_EQ(psl::under_private_suffix(*c.registrable), c.private_suffix);
        }
    }
    EXPECT_TRUE(psl::has_listed_suffix("company.consulting"));
    EXPECT_TRUE(psl::has_listed_suffix("mail.ACME.DE"));
    EXPECT_FALSE(psl::has_listed_suffix("2x.png"));
    EXPECT_FALSE(psl::has_listed_suffix("host.c0m"));
}

TEST(CustomerDomains, OfHostsAndAddressesThatAreTheCustomersOwn) {
    const struct {
        const char* value = nullptr;
        std::optional<std::string> domain;
    } cases[]{
        {"ops-team@acme-corp.com", "acme-corp.com"},
        {"https://user@hooks.acme-corp.com:8443/x?y=1", "acme-corp.com"},
        {"files.acme.co.uk:3839", "acme.co.uk"},
        {"nas07.ACME-CORP.COM", "acme-corp.com"},
        // Public mail and cloud services, hosting providers' users, the names for examples.
        {"acme.ops@gmail.com", std::nullopt},
        {"acme.blob.core.windows.net", std::nullopt},
        {"acme.s3.amazonaws.com", std::nullopt},
        {"acme.blogspot.com", std::nullopt},
        {"sam.x1y2z3w4@example.com", std::nullopt},
        {"nas07.branch.example", std::nullopt},
        // No host: addresses, words, texts.
        {"10.20.30.40:3839", std::nullopt},
        {"backup", std::nullopt},
        {"two words.com", std::nullopt},
        {"a@b@acme-corp.com", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitize::audit::customer_domain(c.value), c.domain) << c.value;
    }
}

}  // namespace
