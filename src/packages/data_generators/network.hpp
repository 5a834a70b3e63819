#pragma once
// Fake network values: addresses, single-address networks, local addresses and ports. Each call
// draws anew from the general pseudo-random source.
#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace sanitize {

// Uniform over all 2^32 addresses, dotted decimal.
std::string generate_random_ipv4_address();
// Uniform over all 2^128 addresses, RFC 5952 text.
std::string generate_random_ipv6_address();
// Uniform in [start, finish]; raises ValueError when start > finish.
std::int64_t generate_random_port(std::int64_t start = 49152, std::int64_t finish = 65535);
// A random address as a network of itself: "<address>/32".
std::string generate_random_ipv4_network();
// "<address>/128".
std::string generate_random_ipv6_network();
// Uniform over the 256 addresses of 192.168.1.0/24, both ends included.
std::string generate_local_ipv4_address();
// A random IPv4 address and a port with the defaults of generate_random_port.
std::pair<std::string, std::int64_t> get_random_address();

// Dotted decimal; the most significant byte first.
std::string ipv4_text(std::uint32_t address);
// RFC 5952 section 4: lowercase groups without leading zeros, the first longest run of two or
// more zero groups written "::", and never a dotted-decimal tail.
std::string ipv6_text(const std::array<std::uint16_t, 8>& groups);

}  // namespace sanitize
