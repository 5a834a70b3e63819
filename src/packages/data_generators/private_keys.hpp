#pragma once
// Fresh private keys that take the place of a PEM private-key block found in a copy.
#include <string>
#include <string_view>

namespace sanitize {

// A new private key of the type of the PEM block `pem` ("-----BEGIN ... PRIVATE KEY-----"
// up to its end line): RSA of the same size, EC on the same curve, Ed25519, Ed448, X25519 or
// X448. It is written in the block's form: the traditional form for "RSA PRIVATE KEY" and
// "EC PRIVATE KEY", PKCS #8 otherwise (an encrypted or unreadable block gets a key of the
// type its label names, else a 2048-bit RSA key), with the block's line breaks (CRLF, LF, or the escapes \r\n and \n of a JSON text) and
// without a line break after its end line. Raises CryptoError when OpenSSL fails.
std::string generate_private_key_like(std::string_view pem);

}  // namespace sanitize
