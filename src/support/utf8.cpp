/*
 * Decodes, checks and writes UTF-8 by hand, and leaves case mapping and normalization of non-ASCII
 * text to ICU. decode() is the base of the checking side: first_invalid() and prefix_chars() walk
 * a text by the lengths it returns, 0 standing for a malformed sequence. The ICU side goes from
 * UTF-8 to UTF-16, through the mapping and back, and a failure on the way is raised as ValueError.
 * Pure ASCII text takes a short cut past all of that.
 */
#include "support/utf8.hpp"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "support/errors.hpp"

namespace sanitize::utf8 {

namespace {
// U_FAILURE leaves ICU's warnings alone, which matters here: a buffer filled to its last unit
// without a terminator gives a warning, not an error.
void check_icu(UErrorCode status) {
    if (U_FAILURE(status)) {
        throw ValueError(std::string("cannot upper-case text: ") + u_errorName(status));
    }
}
}  // namespace

// Returns the bytes taken, 1 to 4, and sets `code` only then; on 0 it is left untouched. `pos`
// must lie inside the text, since the first byte is read unchecked.
std::size_t decode(std::string_view text, std::size_t pos, char32_t& code) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const std::size_t left = text.size() - pos;
    const unsigned char c = s[0];
    if (c < 0x80) {
        code = c;
        return 1;
    }
    // The bound is tested before the byte is read, so a sequence cut off by the end of the text
    // gives 0 instead of a read past it.
    auto cont = [&](std::size_t i) { return i < left && (s[i] & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII; like a stray continuation byte they
    // fall through to the final return 0.
    if (c >= 0xC2 && c <= 0xDF) {
        if (!cont(1)) {
            return 0;
        }
        // For C3 A9: 0x03 << 6 is 0xC0, and with 0x29 that makes U+00E9.
        code = (char32_t(c & 0x1F) << 6) | (s[1] & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) {
            return 0;
        }
        // E0 9F BF would give 0x7FF, which fits in two bytes.
        if (c == 0xE0 && s[1] < 0xA0) {
            return 0;  // overlong
        }
        // ED A0 80 would give 0xD800, the first surrogate.
        if (c == 0xED && s[1] >= 0xA0) {
            return 0;  // surrogate
        }
        code = (char32_t(c & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) {
            return 0;
        }
        // F0 8F BF BF would give 0xFFFF, which fits in three bytes.
        if (c == 0xF0 && s[1] < 0x90) {
            return 0;  // overlong
        }
        // F4 90 80 80 would give 0x110000.
        if (c == 0xF4 && s[1] >= 0x90) {
            return 0;  // above U+10FFFF
        }
        code =
            (char32_t(c & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) | (char32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
        return 4;
    }
    return 0;
}

// The offset returned is that of the lead byte of the malformed sequence, not of the byte that
// broke it; the size of the text means that none was found.
std::size_t first_invalid(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Fast path over ASCII, eight bytes at a time.
        while (i + 8 <= n) {
            // Copied rather than read through a cast pointer, as the text may start at any
            // alignment. The mask tests the top bit of each byte, so byte order does not matter.
            std::uint64_t word;
            __builtin_memcpy(&word, text.data() + i, 8);
            if (word & 0x8080808080808080ULL) {
                break;
            }
            i += 8;
        }
        // The fast path may have used up the text exactly, as with 16 ASCII bytes; text[i] below
        // would then lie past the end.
        if (i >= n) {
            break;
        }
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t code;
        std::size_t length = decode(text, i, code);
        if (length == 0) {
            return i;
        }
        i += length;
    }
    return n;
}

bool is_valid(std::string_view text) {
    return first_invalid(text) == text.size();
}

// Needs two bytes from `at` on, and moves `at` by 2, or by 4 for a surrogate pair. A surrogate
// without its partner is returned as it stands, so a caller can receive 0xD800 to 0xDFFF.
char32_t next_utf16(std::string_view bytes, std::size_t& at, bool big_endian) {
    const auto unit_at = [&](std::size_t k) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[k]);
        const auto b = static_cast<unsigned char>(bytes[k + 1]);
        return big_endian ? static_cast<char32_t>((a << 8) | b) : static_cast<char32_t>((b << 8) | a);
    };
    const char32_t unit = unit_at(at);
    at += 2;
    if (unit >= 0xD800 && unit <= 0xDBFF && at + 1 < bytes.size()) {
        const char32_t low = unit_at(at);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            at += 2;
            // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    return unit;
}

// The range of `code` is not checked: a surrogate is written as three bytes, which decode()
// refuses. U+20AC becomes E2 82 AC.
void append(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::string_view prefix_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        char32_t code;
        std::size_t length = decode(text, i, code);
        // A malformed byte counts as one character, so the walk moves on and ends on any input.
        i += length == 0 ? 1 : length;
    }
    return text.substr(0, i);
}

namespace {

// ICU's full case mapping with the root locale: every one-to-many mapping (a sharp s, the
// ligatures, Greek letters with iota subscript, Armenian ligatures, letters whose upper case
// has no precomposed form) gives all of its characters.
using CaseMapping = std::int32_t (*)(UChar*, std::int32_t, const UChar*, std::int32_t, const char*, UErrorCode*);

std::u16string to_utf16(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t utf16_length = 0;
    // Measures only: with no buffer, ICU reports the length needed and an overflow, which is
    // expected here. Malformed UTF-8 shows up as another failure.
    u_strFromUTF8(nullptr, 0, &utf16_length, text.data(), static_cast<std::int32_t>(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
        throw ValueError(std::string("cannot read text as UTF-8: ") + u_errorName(status));
    }
    std::u16string source(static_cast<std::size_t>(utf16_length), u'\0');
    // ICU functions return at once when handed a failed status, so the overflow must be cleared
    // before the real conversion.
    status = U_ZERO_ERROR;
    u_strFromUTF8(source.data(), utf16_length, nullptr, text.data(), static_cast<std::int32_t>(text.size()), &status);
    check_icu(status);
    return source;
}

std::string from_utf16(const std::u16string& text) {
    // One UTF-16 unit takes at most three bytes of UTF-8, and a surrogate pair four for its two
    // units, so a single call has room enough.
    std::string out(text.size() * 3, '\0');
    std::int32_t out_length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, text.data(),
                static_cast<std::int32_t>(text.size()), &status);
    check_icu(status);
    out.resize(static_cast<std::size_t>(out_length));
    return out;
}

std::string map_case(std::string_view text, CaseMapping mapping) {
    const std::u16string source = to_utf16(text);
    // Full case mapping grows a text at most threefold; the first call reports the length
    // when a buffer is still too small.
    std::u16string mapped(source.size() * 3 + 1, u'\0');
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        const std::int32_t length = mapping(mapped.data(), static_cast<std::int32_t>(mapped.size()), source.data(),
                                            static_cast<std::int32_t>(source.size()), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // Sized to the reported length, with one unit for the terminator, so that the next
            // round fits.
            mapped.assign(static_cast<std::size_t>(length) + 1, u'\0');
            continue;
        }
        check_icu(status);
        mapped.resize(static_cast<std::size_t>(length));
        break;
    }
    return from_utf16(mapped);
}

// The canonical decomposition or composition, whose data is part of ICU's common library.
std::string normalize(std::string_view text, bool compose) {
    UErrorCode status = U_ZERO_ERROR;
    // Both instances are shared ones that belong to ICU and must not be closed here.
    const UNormalizer2* normalizer = compose ? unorm2_getNFCInstance(&status) : unorm2_getNFDInstance(&status);
    check_icu(status);
    const std::u16string source = to_utf16(text);
    // A decomposition grows a text at most fourfold per character here; the call reports the
    // length when a buffer is still too small.
    std::u16string normalized(source.size() * 4 + 1, u'\0');
    for (;;) {
        // Reset in each round, or the overflow of the last one would make ICU return without doing
        // anything.
        status = U_ZERO_ERROR;
        const std::int32_t length =
            unorm2_normalize(normalizer, source.data(), static_cast<std::int32_t>(source.size()), normalized.data(),
                             static_cast<std::int32_t>(normalized.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            normalized.assign(static_cast<std::size_t>(length) + 1, u'\0');
            continue;
        }
        check_icu(status);
        normalized.resize(static_cast<std::size_t>(length));
        break;
    }
    return from_utf16(normalized);
}

bool is_ascii(std::string_view text) {
    // Without the cast, a signed char holding a byte from 0x80 up would be negative and pass as
    // ASCII.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// An ASCII text maps as ASCII in the root locale: no ICU round trip for it.
std::string to_upper(std::string_view text) {
    // Text that is not ASCII must be valid UTF-8, or to_utf16() raises ValueError; the same holds
    // for the three functions below.
    return is_ascii(text) ? ascii_upper(text) : map_case(text, u_strToUpper);
}

std::string to_lower(std::string_view text) {
    return is_ascii(text) ? ascii_lower(text) : map_case(text, u_strToLower);
}

// U+00E9 becomes "e" and U+0301; to_nfc() joins them again. ASCII is the same in both forms.
std::string to_nfd(std::string_view text) {
    return is_ascii(text) ? std::string(text) : normalize(text, false);
}

std::string to_nfc(std::string_view text) {
    return is_ascii(text) ? std::string(text) : normalize(text, true);
}

// Bytes of multi-byte characters are all 0x80 or above, so they stay as they are, and the length
// never changes.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - ('a' - 'A'));
        }
    }
    return out;
}

// Replacements hashes long originals through this, so a change in what it folds changes which
// values count as the same.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + ('a' - 'A'));
        }
    }
    return out;
}

}  // namespace sanitize::utf8
