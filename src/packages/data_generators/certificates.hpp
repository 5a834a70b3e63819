#pragma once
// Self-signed certificates for "localhost" with fresh RSA keys, as PEM text.
#include <cstdint>
#include <string>
#include <utility>

namespace sanitize {

// A new 2048-bit RSA key (exponent 65537) and a self-signed X.509 v3 CA certificate made with
// it: (key PEM in the traditional PKCS #1 form, certificate PEM). Raises CryptoError when
// OpenSSL fails.
std::pair<std::string, std::string> generate_self_signed_cert();

// The serial number a uniform draw u in [0, 1) stands for: trunc(u * 2^31 - 1). That is
// 1 .. 2^31 - 2 for almost every draw, 0 for 0 < u < 2^-30 and -1 for u == 0.
std::int64_t certificate_serial_of(double draw);

}  // namespace sanitize
