/*
 * Checks the random address and port generators together with ipv6_text and ipv4_text, which turn
 * numeric addresses into text. The writers are matched against fixed tables, and the IPv6 one also
 * against inet_ntop. The generators return text, so their tests parse it with inet_pton and write
 * it again: an unchanged string shows that the generator gave the canonical form. The parse
 * helpers record a failure and return zeros for text the C library rejects, so a caller goes on to
 * its own comparison.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <string>

#include "packages/data_generators/network.hpp"
#include "support/errors.hpp"

namespace sanitize {
namespace {

using Groups = std::array<std::uint16_t, 8>;

// The groups are host-order values, the most significant first. The text is a view of a string
// literal, which lets the whole table be constexpr.
struct Ipv6Case {
    Groups groups;
    std::string_view text;
};

// RFC 5952 section 4 examples, the tie and single-zero rules, the ends of the address space and
// the IPv4-embedding forms that must stay hexadecimal.
constexpr Ipv6Case IPV6_CASES[] = {
    {{0x2001, 0x0db8, 0, 0, 0, 0, 0, 0x0001}, "2001:db8::1"},               // 4.1, 4.2.1
    {{0x2001, 0x0db8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},           // 4.2.2
    {{0x2001, 0, 0, 1, 0, 0, 0, 1}, "2001:0:0:1::1"},                       // 4.2.3 longest
    {{0x2001, 0x0db8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},              // 4.2.3 first
    {{0x2001, 0x0DB8, 0, 0, 0, 0, 0xAAAA, 0xBBBB}, "2001:db8::aaaa:bbbb"},  // 4.3
    {{1, 0, 0, 1, 0, 0, 0, 1}, "1:0:0:1::1"},
    {{1, 0, 0, 1, 0, 0, 1, 1}, "1::1:0:0:1:1"},
    {{1, 0, 1, 1, 1, 1, 1, 1}, "1:0:1:1:1:1:1:1"},
    {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
    {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
    {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
    {{0, 0, 1, 0, 0, 0, 0, 0}, "0:0:1::"},
    {{0, 0, 1, 1, 1, 1, 0, 0}, "::1:1:1:1:0:0"},
    {{0, 1, 1, 1, 1, 1, 1, 0}, "0:1:1:1:1:1:1:0"},
    {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    {{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "::ffff:102:304"},  // IPv4-mapped
    {{0, 0, 0, 0, 0, 0, 0x0102, 0x0304}, "::102:304"},            // IPv4-compatible
    {{0x0010, 0x0100, 0x1000, 0x000f, 0x00f0, 0x0f00, 0xf000, 0x0abc}, "10:100:1000:f:f0:f00:f000:abc"},
};

TEST(Ipv6Text, WritesTheRfc5952Form) {
    for (const auto& c : IPV6_CASES) {
        EXPECT_EQ(ipv6_text(c.groups), c.text);
    }
}

// ADD_FAILURE is used because the ASSERT macros need a function that returns void.
Groups parse_ipv6(const std::string& text) {
    in6_addr address{};
    if (inet_pton(AF_INET6, text.c_str(), &address) != 1) {
        ADD_FAILURE() << "not an IPv6 address: " << text;
        return {};
    }
    Groups groups{};
    for (std::size_t i = 0; i < 8; ++i) {
        // s6_addr holds network order, high byte first: 0x20 and 0x01 give 0x20 << 8 | 0x01 =
        // 0x2001.
        groups[i] = static_cast<std::uint16_t>(address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1]);
    }
    return groups;
}

// The inverse of parse_ipv6, with the C library choosing the text form.
std::string inet_ntop6(const Groups& groups) {
    in6_addr address{};
    for (std::size_t i = 0; i < 8; ++i) {
        address.s6_addr[2 * i] = static_cast<unsigned char>(groups[i] >> 8);
        // The cast keeps the low eight bits, so 0x2001 is stored as 0x20 followed by 0x01.
        address.s6_addr[2 * i + 1] = static_cast<unsigned char>(groups[i]);
    }
    // INET6_ADDRSTRLEN covers the longest text with its terminating null, so inet_ntop has room
    // and does not return null, which std::string could not take.
    char buffer[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &address, buffer, sizeof buffer);
}

// The C library writes the same form except for its dotted IPv4 tails, so it serves as the
// reference everywhere else; zero groups are made frequent so that runs and ties occur.
TEST(Ipv6Text, AgreesWithTheCLibraryOnAddressesWithZeroRuns) {
    // A fixed seed makes a failing round come back on the next run.
    std::mt19937 generator(5952);
    std::uniform_int_distribution<int> coin(0, 1);
    // Starting at 1 leaves zero groups to the coin alone, so half of them are expected to be zero.
    std::uniform_int_distribution<int> group(1, 0xffff);
    for (int round = 0; round < 20000; ++round) {
        Groups groups{};
        for (auto& g : groups) {
            g = coin(generator) != 0 ? 0 : static_cast<std::uint16_t>(group(generator));
        }
        const std::string text = ipv6_text(groups);
        // Reading the text back checks the value in each round, also in those where the reference
        // is skipped below.
        ASSERT_EQ(parse_ipv6(text), groups) << text;
        const std::string reference = inet_ntop6(groups);
        if (reference.find('.') == std::string::npos) {
            ASSERT_EQ(text, reference);
        }
    }
}

TEST(Ipv4Text, WritesDottedDecimal) {
    // The top byte comes first: 0xC0A80101 splits into C0, A8, 01, 01, which is 192.168.1.1.
    const std::pair<std::uint32_t, std::string_view> cases[] = {
        {0x00000000, "0.0.0.0"}, {0xFFFFFFFF, "255.255.255.255"}, {0xC0A80101, "192.168.1.1"}, {0x0A000001, "10.0.0.1"},
        {0x01020304, "1.2.3.4"}, {0x7F000001, "127.0.0.1"},       {0x00FF0A64, "0.255.10.100"}};
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(ipv4_text(value), text);
    }
}

std::uint32_t parse_ipv4(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) {
        ADD_FAILURE() << "not an IPv4 address: " << text;
        return 0;
    }
    // inet_pton stores network order; ntohl gives the host-order value that ipv4_text takes.
    return ntohl(address.s_addr);
}

TEST(RandomAddresses, Ipv4AddressesAreCanonicalAndVary) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string text = generate_random_ipv4_address();
        EXPECT_EQ(ipv4_text(parse_ipv4(text)), text);
        seen.insert(text);
    }
    // Leaves room for up to nine repeats among the 1000 draws.
    EXPECT_GT(seen.size(), 990U);
}

TEST(RandomAddresses, Ipv6AddressesAreCanonicalAndVary) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string text = generate_random_ipv6_address();
        EXPECT_EQ(ipv6_text(parse_ipv6(text)), text);
        // A dot would mean an IPv4 tail, which must stay hexadecimal here.
        EXPECT_EQ(text.find('.'), std::string::npos);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000U);
}

TEST(RandomAddresses, NetworksAreSingleAddresses) {
    for (int i = 0; i < 200; ++i) {
        const std::string v4 = generate_random_ipv4_network();
        // Without this stop, size() - 3 would wrap around on a shorter text and substr would
        // throw.
        ASSERT_GT(v4.size(), 3U);
        EXPECT_EQ(v4.substr(v4.size() - 3), "/32");
        const std::string v4_address = v4.substr(0, v4.size() - 3);
        EXPECT_EQ(ipv4_text(parse_ipv4(v4_address)), v4_address);

        const std::string v6 = generate_random_ipv6_network();
        ASSERT_GT(v6.size(), 4U);
        EXPECT_EQ(v6.substr(v6.size() - 4), "/128");
        const std::string v6_address = v6.substr(0, v6.size() - 4);
        EXPECT_EQ(ipv6_text(parse_ipv6(v6_address)), v6_address);
    }
}

// 20,000 uniform draws over 256 values miss a given one with probability (255/256)^20000,
// about e^-78: every address, both ends included, must show up.
TEST(RandomAddresses, LocalAddressesCoverTheWholeNetwork) {
    std::set<std::uint32_t> seen;
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t address = parse_ipv4(generate_local_ipv4_address());
        // The mask keeps the upper 24 bits, which must be 192.168.1; the last byte is free.
        ASSERT_EQ(address & 0xFFFFFF00U, 0xC0A80100U);
        seen.insert(address);
    }
    // With the upper bits fixed above, 256 distinct values mean that every last byte came up.
    EXPECT_EQ(seen.size(), 256U);
    EXPECT_EQ(seen.count(0xC0A80100U), 1U);  // 192.168.1.0
    EXPECT_EQ(seen.count(0xC0A801FFU), 1U);  // 192.168.1.255
}

// 10^6 draws over 16384 ports miss one end with probability about e^-61.
TEST(RandomPort, DefaultsReachBothEnds) {
    // Both start values lie outside the range on the far side, so the first draw replaces them
    // both.
    std::int64_t lowest = 70000;
    std::int64_t highest = 0;
    for (int i = 0; i < 1000000; ++i) {
        const std::int64_t port = generate_random_port();
        ASSERT_GE(port, 49152);
        ASSERT_LE(port, 65535);
        lowest = std::min(lowest, port);
        highest = std::max(highest, port);
    }
    EXPECT_EQ(lowest, 49152);
    EXPECT_EQ(highest, 65535);
}

TEST(RandomPort, GivenRanges) {
    for (int i = 0; i < 100; ++i) {
        // Equal bounds are a valid range of one port.
        EXPECT_EQ(generate_random_port(8080, 8080), 8080);
    }
    std::set<std::int64_t> seen;
    for (int i = 0; i < 200; ++i) {
        seen.insert(generate_random_port(0, 1));
    }
    // Both bounds belong to the range: 0 and 1 must each turn up within 200 draws.
    EXPECT_EQ(seen, (std::set<std::int64_t>{0, 1}));
    // A lower bound above the upper one is an error; the bounds are not swapped.
    EXPECT_THROW(generate_random_port(2, 1), ValueError);
}

TEST(RandomAddresses, AddressPairHasAnAddressAndADefaultPort) {
    for (int i = 0; i < 200; ++i) {
        const auto [address, port] = get_random_address();
        EXPECT_EQ(ipv4_text(parse_ipv4(address)), address);
        EXPECT_GE(port, 49152);
        EXPECT_LE(port, 65535);
    }
}

}  // namespace
}  // namespace sanitize
