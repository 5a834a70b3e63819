// The e-mail test on any text: it answers, never crashes or hangs, and a text with a line
// feed added matches exactly when the text does.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "packages/database/email_address.hpp"
#include "support/errors.hpp"
#include "support/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sanitize;
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        bool plain = matches_email(text);
        if (utf8::is_valid(text) && (text.empty() || text.back() != '\n')) {
            if (matches_email(text + "\n") != plain) std::abort();
        }
    } catch (const Error&) {
    }
    return 0;
}
