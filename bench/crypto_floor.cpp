// The cryptographic work that every transfer row costs any correct sanitizer: a new 32-byte
// seed from the system's strong random source, the Ed25519 key pair of that seed, and two
// SHA-256 digests of 32 bytes (public key -> read-only secret -> folder id). Times it for N rows
// and prints the seconds; nothing else (text encodings, database work) is counted.
//
//   bench_crypto_floor [N]      (N defaults to 200000)
//
// Output, one line:  crypto_floor n=<N> keypairs=<N> sha256=<2N> seconds=<s>
#include <openssl/sha.h>
#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    long long count = 200000;
    if (argc > 2) {
        std::fprintf(stderr, "usage: %s [N]\n", argv[0]);
        return 2;
    }
    if (argc == 2) {
        char* end = nullptr;
        count = std::strtoll(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || count < 0) {
            std::fprintf(stderr, "%s: N must be a whole number, not '%s'\n", argv[0], argv[1]);
            return 2;
        }
    }
    if (sodium_init() < 0) {
        std::fprintf(stderr, "%s: libsodium could not be initialised\n", argv[0]);
        return 1;
    }

    std::array<unsigned char, 32> seed{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> public_key{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key{};
    std::array<unsigned char, SHA256_DIGEST_LENGTH> ro_secret{};
    std::array<unsigned char, SHA256_DIGEST_LENGTH> folder_id{};
    volatile unsigned sink = 0;  // keeps the results observable so that nothing is optimised away

    const auto start = std::chrono::steady_clock::now();
    for (long long i = 0; i < count; ++i) {
        randombytes_buf(seed.data(), seed.size());
        crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
        SHA256(public_key.data(), public_key.size(), ro_secret.data());
        SHA256(ro_secret.data(), ro_secret.size(), folder_id.data());
        sink = sink + folder_id[0];
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    std::printf("crypto_floor n=%lld keypairs=%lld sha256=%lld seconds=%.3f\n", count, count, 2 * count,
                elapsed.count());
    return 0;
}
