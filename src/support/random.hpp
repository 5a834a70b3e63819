#pragma once
// The two random sources of the tool: a general pseudo-random generator, seeded
// unpredictably once per run and thread, and cryptographically strong bytes from the system.
// Both may be used from any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sanitize::random {

// Uniform integer in [low, high], both ends included; raises ValueError when low > high.
std::int64_t uniform_int(std::int64_t low, std::int64_t high);
// Uniform 64 random bits.
std::uint64_t bits64();
// Uniform 32 random bits.
std::uint32_t bits32();
// Uniform real in [0, 1), a multiple of 2^-53.
double uniform_real();
// Index into a sequence of `size` elements, uniform, size > 0.
std::size_t uniform_index(std::size_t size);

// `count` cryptographically strong bytes: from the system's source, or for a small request
// from a ChaCha20 stream that a new key of the system's starts every 4 KiB.
std::vector<unsigned char> secure_bytes(std::size_t count);
void secure_fill(unsigned char* out, std::size_t count);

}  // namespace sanitize::random
