#include "support/utf8.hpp"

#include <utf8proc.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace sanitize::utf8 {

std::size_t decode(std::string_view text, std::size_t pos, char32_t& code) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
    const std::size_t left = text.size() - pos;
    const unsigned char c = s[0];
    if (c < 0x80) {
        code = c;
        return 1;
    }
    auto cont = [&](std::size_t i) { return i < left && (s[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
        if (!cont(1)) {
            return 0;
        }
        code = (char32_t(c & 0x1F) << 6) | (s[1] & 0x3F);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) {
            return 0;
        }
        if (c == 0xE0 && s[1] < 0xA0) {
            return 0;  // overlong
        }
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
        if (c == 0xF0 && s[1] < 0x90) {
            return 0;  // overlong
        }
        if (c == 0xF4 && s[1] >= 0x90) {
            return 0;  // above U+10FFFF
        }
        code =
            (char32_t(c & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) | (char32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
        return 4;
    }
    return 0;
}

std::size_t first_invalid(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Fast path over ASCII, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            __builtin_memcpy(&word, text.data() + i, 8);
            if (word & 0x8080808080808080ULL) {
                break;
            }
            i += 8;
        }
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
        i += length == 0 ? 1 : length;
    }
    return text.substr(0, i);
}

namespace {
// Letters whose upper-case form is more than one character (unconditional special casing).
struct SpecialUpper {
    char32_t code;
    std::u32string_view upper;
};
constexpr std::array<SpecialUpper, 8> SPECIAL_UPPER{{
    {0x00DF, U"SS"},  // sharp s
    {0xFB00, U"FF"},
    {0xFB01, U"FI"},
    {0xFB02, U"FL"},
    {0xFB03, U"FFI"},
    {0xFB04, U"FFL"},
    {0xFB05, U"ST"},
    {0xFB06, U"ST"},
}};
}  // namespace

std::string to_upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t code;
        std::size_t length = decode(text, i, code);
        if (length == 0) {
            out += text[i++];
            continue;
        }
        i += length;
        if (code < 0x80) {
            out += (code >= 'a' && code <= 'z') ? static_cast<char>(code - 32) : static_cast<char>(code);
            continue;
        }
        bool special = false;
        for (const auto& entry : SPECIAL_UPPER) {
            if (entry.code == code) {
                for (char32_t u : entry.upper) {
                    append(out, u);
                }
                special = true;
                break;
            }
        }
        if (!special) {
            append(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(code))));
        }
    }
    return out;
}

}  // namespace sanitize::utf8
