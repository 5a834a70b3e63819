#include "support/random.hpp"

#include <sodium.h>

#include <array>
#include <cstring>
#include <random>

#include "support/errors.hpp"
#include "support/per_thread.hpp"

namespace sanitize::random {
namespace {

void ensure_sodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) {
            throw CryptoError("libsodium could not be initialised");
        }
        return true;
    }();
    (void)ready;
}

std::mt19937_64& engine() {
    // One generator per thread, so that values made on worker threads need no lock; each is
    // seeded from the system's strong source when its thread first draws, so every run differs.
    thread_local std::mt19937_64 generator = [] {
        ensure_sodium();
        std::uint64_t seed_words[4];
        randombytes_buf(seed_words, sizeof seed_words);
        std::seed_seq seq{seed_words[0], seed_words[1], seed_words[2], seed_words[3]};
        return std::mt19937_64(seq);
    }();
    return generator;
}

}  // namespace

std::int64_t uniform_int(std::int64_t low, std::int64_t high) {
    if (low > high) {
        throw ValueError("empty range for a random integer");
    }
    // uniform_int_distribution rejects out-of-range draws: no modulo bias.
    std::uniform_int_distribution<std::int64_t> distribution(low, high);
    return distribution(engine());
}

std::uint64_t bits64() {
    return engine()();
}

std::uint32_t bits32() {
    return static_cast<std::uint32_t>(engine()() >> 32);
}

double uniform_real() {
    return static_cast<double>(engine()() >> 11) * 0x1.0p-53;
}

std::size_t uniform_index(std::size_t size) {
    std::uniform_int_distribution<std::size_t> distribution(0, size - 1);
    return distribution(engine());
}

namespace {

// Strong bytes are asked for a few dozen at a time (a seed, a token) and often: each thread
// takes them POOL_BYTES at a time, in place of one system call for each. A byte handed out
// is wiped from the pool at once, and what is left goes when the thread ends. (The tool
// starts no child process, which would inherit a copy of the pools.)
class StrongPool {
public:
    static constexpr std::size_t POOL_BYTES = 4096;
    // Larger requests go to the system directly.
    static constexpr std::size_t LARGEST_FROM_POOL = 256;

    StrongPool() = default;
    StrongPool(const StrongPool&) = delete;
    StrongPool& operator=(const StrongPool&) = delete;
    ~StrongPool() { sodium_memzero(m_bytes.data(), m_bytes.size()); }

    void fill(unsigned char* out, std::size_t count) {
        if (count > m_bytes.size() - m_used) {
            refill();
        }
        std::memcpy(out, m_bytes.data() + m_used, count);
        sodium_memzero(m_bytes.data() + m_used, count);
        m_used += count;
    }

private:
    // The ChaCha20 stream of a new key of the system's: one system call for the whole pool
    // (the system hands out at most 256 bytes a call).
    void refill() {
        std::array<unsigned char, randombytes_SEEDBYTES> seed{};
        randombytes_buf(seed.data(), seed.size());
        randombytes_buf_deterministic(m_bytes.data(), m_bytes.size(), seed.data());
        sodium_memzero(seed.data(), seed.size());
        m_used = 0;
    }

    std::array<unsigned char, POOL_BYTES> m_bytes{};
    std::size_t m_used = POOL_BYTES;
};

// The calling thread's pool, wiped and freed when the thread ends (support/per_thread.hpp).
StrongPool& thread_pool() {
    static PerThread<StrongPool>& pools = *new PerThread<StrongPool>();
    return pools.get();
}

}  // namespace

void secure_fill(unsigned char* out, std::size_t count) {
    ensure_sodium();
    if (count > StrongPool::LARGEST_FROM_POOL) {
        randombytes_buf(out, count);
        return;
    }
    thread_pool().fill(out, count);
}

std::vector<unsigned char> secure_bytes(std::size_t count) {
    std::vector<unsigned char> bytes(count);
    secure_fill(bytes.data(), count);
    return bytes;
}

}  // namespace sanitize::random
