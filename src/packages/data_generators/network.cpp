/*
 * Turns random bits into the text of IPv4 and IPv6 addresses, single-address networks and ports.
 * The generators draw the bits and pass them to ipv4_text or ipv6_text, which are deterministic
 * and do all the address formatting. No state is kept here between calls.
 */
#include "packages/data_generators/network.hpp"

#include <cstddef>

#include "support/encoding.hpp"
#include "support/random.hpp"

namespace sanitize {
namespace {

constexpr std::uint32_t LOCAL_NETWORK = 0xC0A80100;  // 192.168.1.0
constexpr unsigned LOCAL_PREFIX_LENGTH = 24;

std::array<std::uint16_t, 8> random_ipv6_groups() {
    const std::uint64_t high = random::bits64();
    const std::uint64_t low = random::bits64();
    std::array<std::uint16_t, 8> groups{};
    for (std::size_t i = 0; i < 4; ++i) {
        // The shifts are 48, 32, 16 and 0, and the cast keeps the low 16 bits of each result, so
        // the two draws fill the eight groups without sharing a bit.
        groups[i] = static_cast<std::uint16_t>(high >> (48 - 16 * i));
        groups[i + 4] = static_cast<std::uint16_t>(low >> (48 - 16 * i));
    }
    return groups;
}

void append_hex_group(std::string& out, std::uint16_t group) {
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
        const unsigned digit = (group >> shift) & 0xFU;
        // Leading zeros are skipped, but the last digit is written even when it is zero: 0x00a0
        // gives "a0" and 0 gives "0".
        if (digit != 0 || started || shift == 0) {
            out += hex_digit(digit);
            started = true;
        }
    }
}

}  // namespace

std::string ipv4_text(std::uint32_t address) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        text += std::to_string((address >> shift) & 0xFFU);
        if (shift != 0) {
            text += '.';
        }
    }
    return text;
}

std::string ipv6_text(const std::array<std::uint16_t, 8>& groups) {
    // Longest run of zero groups; on a tie the first one stays, since only a longer run wins.
    std::size_t best_start = groups.size();
    std::size_t best_length = 0;
    for (std::size_t i = 0; i < groups.size();) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < groups.size() && groups[end] == 0) {
            ++end;
        }
        if (end - i > best_length) {
            best_start = i;
            best_length = end - i;
        }
        i = end;
    }
    if (best_length < 2) {
        // No index in the loop below reaches this value, so nothing is shortened.
        best_start = groups.size();  // a lone zero group is written "0"
    }

    std::string text;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i == best_start) {
            text += "::";
            // Together with the loop's own increment this steps past the whole run. For
            // 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5, so i becomes 6, then 7, and
            // the text ends as "2001:db8::1".
            i += best_length - 1;
            continue;
        }
        // After "::" the separator is already there; another colon would make the address invalid.
        if (!text.empty() && text.back() != ':') {
            text += ':';
        }
        append_hex_group(text, groups[i]);
    }
    return text;
}

std::string generate_random_ipv4_address() {
    return ipv4_text(random::bits32());
}

std::string generate_random_ipv6_address() {
    return ipv6_text(random_ipv6_groups());
}

std::int64_t generate_random_port(std::int64_t start, std::int64_t finish) {
    return random::uniform_int(start, finish);
}

std::string generate_random_ipv4_network() {
    return ipv4_text(random::bits32()) + "/32";
}

std::string generate_random_ipv6_network() {
    return ipv6_text(random_ipv6_groups()) + "/128";
}

std::string generate_local_ipv4_address() {
    // As many random bits as the network has host bits.
    const std::uint32_t host = random::bits32() >> LOCAL_PREFIX_LENGTH;
    return ipv4_text(LOCAL_NETWORK + host);
}

std::pair<std::string, std::int64_t> get_random_address() {
    std::string address = generate_random_ipv4_address();
    const std::int64_t port = generate_random_port();
    return {std::move(address), port};
}

}  // namespace sanitize
