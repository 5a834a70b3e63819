/*
 * Turns a failed OpenSSL step into a CryptoError that names the task, the step and, if one is
 * queued, OpenSSL's reason.
 */
#include "packages/data_generators/openssl_handles.hpp"

#include <openssl/err.h>

#include <array>
#include <string>

#include "support/errors.hpp"

namespace sanitize::openssl {

void fail(std::string_view task, std::string_view what) {
    std::string message(task);
    message += " failed: ";
    message += what;
    const unsigned long code = ERR_get_error();
    if (code != 0) {
        std::array<char, 256> reason{};
        ERR_error_string_n(code, reason.data(), reason.size());
        message += " (";
        message += reason.data();
        message += ')';
    }
    // ERR_get_error removed just one entry; this drops the rest.
    ERR_clear_error();
    throw CryptoError(message);
}

}  // namespace sanitize::openssl
