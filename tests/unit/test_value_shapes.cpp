// The shapes that the draft of a rules file tells apart in single values, and the share of a
// column's values that makes a shape the column's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/user_rules/value_shapes.hpp"

namespace sanitize::user_rules {
namespace {

const char* shape_name(Shape shape) {
    static constexpr const char* NAMES[SHAPE_COUNT] = {"empty",       "number",      "binary",       "plain",
                                                       "email",       "address",     "address_list", "url",
                                                       "certificate", "private_key", "token",        "json"};
    return NAMES[static_cast<std::size_t>(shape)];
}

TEST(ValueShapes, EachValueHasTheShapeItLooksLike) {
    const struct {
        std::string text;
        Shape shape;
    } cases[] = {
        {"", Shape::Empty},
        {"8443", Shape::Number},
        {"-12", Shape::Number},
        {std::string("\xff\xfe\x00\x81", 4), Shape::Binary},
        {"Main office", Shape::Plain},
        {"jane.doe@acme-corp.com", Shape::Email},
        {"name+tag@company.consulting", Shape::Email},
        {"it@nas.local", Shape::Email},
        {"logo@2x.png", Shape::Plain},
        {"10.20.30.40", Shape::Address},
        {"10.20.30.40:3839", Shape::Address},
        {"files.acme-corp.com", Shape::Address},
        {"files.acme-corp.com:3839", Shape::Address},
        {"nas.local:445", Shape::Address},
        {"localhost", Shape::Address},
        {"2001:db8::7", Shape::Address},
        {"[2001:db8::7]:443", Shape::Address},
        {"::ffff:10.1.2.3", Shape::Address},
        {"256.1.1.1", Shape::Plain},
        {"10.20.30", Shape::Plain},
        {"files.acme-corp.com:99999", Shape::Plain},
        {"config.json", Shape::Plain},
        {"v1.2.3", Shape::Plain},
        {"a.acme-corp.com:1;10.20.30.40;;[2001:db8::7]:443", Shape::AddressList},
        {"10.0.0.1;", Shape::AddressList},
        {"a;b", Shape::Plain},
        {"https://svc:S3cret@files.acme-corp.com:8443/share?sig=abc", Shape::Url},
        {"sftp://files.acme-corp.com", Shape::Url},
        {"C://x", Shape::Plain},
        {"-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n", Shape::Certificate},
        {"-----BEGIN CERTIFICATE-----\nMIIB\n", Shape::Plain},
        {"\n-----BEGIN EC PRIVATE KEY-----\nMHcC\n-----END EC PRIVATE KEY-----\n", Shape::PrivateKey},
        {"-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----", Shape::PrivateKey},
        {"3f0e9c1a4b5d6e7f8091a2b3c4d5e6f7", Shape::Token},
        {"3F0E9C1A4B5D6E7F8091A2B3C4D5E6F7", Shape::Token},
        {"GAYTEMZUGU3DOOBZGAYTEMZUGU3DOOBZGAYTEMZUGU3DOOBZGAYTE", Shape::Token},
        {"qBQETUbVAaMBeRmq5vxfbea3KxbsU66CWCppHtn6", Shape::Token},
        {"dGhpcyBpcyBhIHNlY3JldCB2YWx1ZQ==", Shape::Token},
        {"3f0e9c1a4b5d6e7f809", Shape::Plain},  // 19 characters
        {"SyncFolder2024BackupJob", Shape::Plain},
        {"Documents2024/Quarterly/Reports", Shape::Plain},
        {"aaaaaaaaaaaaaaaaaaaa1", Shape::Plain},
        {"12345678901234567890", Shape::Plain},  // digits only, and too many for a number
        {"3f2a9c10-7b4d-4e8f-9a1b-2c3d4e5f6a7b", Shape::Plain},
        {R"({"ldap": {"password": "x"}})", Shape::Json},
        {R"([1, 2])", Shape::Json},
        {R"({"broken": )", Shape::Plain},
        {"null", Shape::Plain},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(shape_name(shape_of(c.text)), shape_name(c.shape)) << c.text;
    }
}

TEST(ValueShapes, NineValuesInTenMakeAColumnsShapeEmptyTextsAside) {
    const struct {
        std::size_t emails;
        std::size_t words;
        std::size_t empty;
        Kind kind;
    } cases[] = {
        {9, 1, 0, Kind::Email},  // nine in ten
        {8, 2, 0, Kind::Text},   // no one shape, but e-mail addresses among them
        {9, 1, 30, Kind::Email}, {0, 10, 0, Kind::Keep}, {0, 0, 5, Kind::Keep},
    };
    for (const auto& c : cases) {
        ColumnValues values;
        for (std::size_t i = 0; i < c.emails; ++i) {
            values.add_bytes("person" + std::to_string(i) + "@acme-corp.com");
        }
        for (std::size_t i = 0; i < c.words; ++i) {
            values.add_bytes("no address " + std::to_string(i));
        }
        for (std::size_t i = 0; i < c.empty; ++i) {
            values.add_bytes("");
        }
        const Suggestion suggestion = suggest("contact", values);
        EXPECT_EQ(kind_name(suggestion.kind), kind_name(c.kind))
            << c.emails << " addresses, " << c.words << " words, " << c.empty << " empty: " << suggestion.reason;
    }
}

TEST(ValueShapes, CountsSetTheirThousandsApart) {
    EXPECT_EQ(count_text(0), "0");
    EXPECT_EQ(count_text(999), "999");
    EXPECT_EQ(count_text(1204), "1 204");
    EXPECT_EQ(count_text(1234567), "1 234 567");
}

}  // namespace
}  // namespace sanitize::user_rules
