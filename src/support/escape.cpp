/*
 * Both public functions walk the text character by character through plain_length, which returns
 * how far to step, or 0 where an escape is needed. has_control_characters stops at the first 0.
 * escape_control_characters asks it first, so text without anything to escape is copied whole, and
 * otherwise copies plain stretches and writes escapes between them.
 */
#include "support/escape.hpp"

#include "support/encoding.hpp"
#include "support/utf8.hpp"

namespace sanitize {
namespace {

bool is_c0_control(unsigned char byte) {
    return byte < 0x20 || byte == 0x7f;
}

// How many bytes at `at` stand as they are (0 when the byte there is to be escaped); a C1
// control character (U+0080 to U+009F) comes back in `c1` as its code.
std::size_t plain_length(std::string_view text, std::size_t at, unsigned& c1) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
        return is_c0_control(byte) ? 0 : 1;
    }
    char32_t code = 0;
    const std::size_t length = utf8::decode(text, at, code);
    if (length != 0 && code >= 0x80 && code <= 0x9f) {
        c1 = static_cast<unsigned>(code);
        return 0;
    }
    // Malformed UTF-8 gives 0 here with `c1` untouched, which makes the caller escape that single
    // byte and try again at the next.
    return length;
}

void append_hex_escape(std::string& out, unsigned code) {
    out += "\\x";
    // hex_digit keeps only the low four bits, so a code up to 0xFF needs no mask: 0x9b gives \x9b.
    out += hex_digit(code >> 4);
    out += hex_digit(code);
}

}  // namespace

bool has_control_characters(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        unsigned c1 = 0;
        const std::size_t length = plain_length(text, i, c1);
        if (length == 0) {
            return true;
        }
        i += length;
    }
    return false;
}

std::string escape_control_characters(std::string_view text) {
    if (!has_control_characters(text)) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        unsigned c1 = 0;
        const std::size_t length = plain_length(text, i, c1);
        if (length > 0) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (c1 != 0) {
            append_hex_escape(out, c1);
            // U+0085 is the two bytes C2 85 but one escape, \x85, so both are passed over.
            i += 2;
            continue;
        } else {
            append_hex_escape(out, byte);
        }
        ++i;
    }
    return out;
}

}  // namespace sanitize
