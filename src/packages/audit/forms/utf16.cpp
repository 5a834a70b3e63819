// Text spelled in UTF-16, in either byte order: a blob read in each byte order and alignment,
// and a replacement written in the order the blob was read in.
#include <string>

#include "packages/audit/forms/form_codecs.hpp"
#include "support/utf8.hpp"

namespace sanitize::encoded::detail {
namespace {

// Reads from the offset on and writes UTF-8 into the caller's string, which is cleared first.
// next_utf16 moves the position forward itself, and a single byte left at the end is not read.
void decode_utf16(std::string_view bytes, std::size_t offset, bool big_endian, std::string& out) {
    out.clear();
    for (std::size_t at = offset; at + 1 < bytes.size();) {
        const char32_t code = utf8::next_utf16(bytes, at, big_endian);
        if (code >= 0xD800 && code <= 0xDFFF) {
            out += '\xFF';  // a byte no UTF-8 text holds
        } else {
            utf8::append(out, code);
        }
    }
}

std::string encode_utf16(std::string_view text, bool big_endian) {
    std::string out;
    // Writes one 16-bit unit in the chosen order: U+0041 becomes 41 00 in little-endian and 00 41
    // in big-endian.
    auto put = [&](unsigned unit) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        out += big_endian ? high : low;
        out += big_endian ? low : high;
    };
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        std::size_t length = utf8::decode(text, i, code);
        // A byte that is no UTF-8 is written as U+FFFD, the replacement character, one for each
        // such byte.
        if (length == 0) {
            code = 0xFFFD;
            length = 1;
        }
        // Above U+FFFF a character takes two units. For U+1F600, v is 0xF600, which gives D83D
        // from its upper bits and DE00 from its lower ten.
        if (code >= 0x10000) {
            const char32_t v = code - 0x10000;
            put(static_cast<unsigned>(0xD800 + (v >> 10)));
            put(static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        } else {
            put(static_cast<unsigned>(code));
        }
        i += length;
    }
    return out;
}

}  // namespace

void decode_utf16_forms(std::string_view bytes, const OnDecoded& on_decoded) {
    for (bool big_endian : {false, true}) {
        for (std::size_t offset : {0, 1}) {
            Decoded decoded;
            decoded.form = Form::Utf16;
            decoded.big_endian = big_endian;
            decoded.start = offset;
            // Covers whole units alone: in a blob of 7 bytes the reading from 0 ends at 6, the one
            // from 1 ends at 7.
            decoded.end = offset + (bytes.size() - offset) / 2 * 2;
            decode_utf16(bytes, offset, big_endian, decoded.bytes);
            on_decoded(decoded);
        }
    }
}

// The byte order is all that is taken from the found text; UTF-16 has no choice of spelling, so
// the source and the span are not looked at.
std::string encode_utf16_like(const Decoded& decoded, std::string_view /*source*/, std::size_t /*origin_start*/,
                              std::size_t /*origin_end*/, std::string_view replacement) {
    return encode_utf16(replacement, decoded.big_endian);
}

}  // namespace sanitize::encoded::detail
