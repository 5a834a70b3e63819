// Text escapes: percent- and form-encoding, HTML character references, JSON backslash escapes
// and quoted-printable; every character is a unit of its own, escaped or not.
#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <string>

#include "packages/audit/forms/form_codecs.hpp"
#include "support/encoding.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace sanitize::encoded::detail {
namespace {

// A "%" followed by two hex digits gives one byte, a "+" gives a space, and a "%" without its two
// digits stays as it is. The offset handed over with a unit is where its spelling begins in the
// text: "%41+b" gives "A b" from the offsets 0, 3 and 4.
void decode_percent(std::string_view text, Builder& out) {
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '%' && hex_pair_at(text, i + 1)) {
            out.unit(i, static_cast<char>(pair_value(text, i + 1)));
            i += 3;
        } else {
            out.unit(i, text[i] == '+' ? ' ' : text[i]);
            ++i;
        }
    }
}

struct NamedReference {
    std::string_view name;  // with its ";"
    char character;
};
// The ";" belongs to the name, so "&amp" without it stays plain text, while html_reference takes a
// numeric reference with or without its ";".
constexpr std::array<NamedReference, 5> NAMED_REFERENCES{
    {{"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}}};

// The length of a character reference at `at` (which holds "&") and its code point, or 0.
std::size_t html_reference(std::string_view text, std::size_t at, char32_t& code) {
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '#') {
        ++i;
        const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
        if (hex) {
            ++i;
        }
        // Reading stops after eight digits, which keeps the 32-bit value from overflowing: eight
        // hex digits reach 0xFFFFFFFF at most, eight decimal ones 99999999.
        const std::size_t digits_start = i;
        std::uint32_t value = 0;
        while (i < text.size() && i - digits_start < 8) {
            const int digit = hex ? hex_digit_value(static_cast<unsigned char>(text[i]))
                                  : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
            if (digit < 0) {
                break;
            }
            value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
            ++i;
        }
        // A reference with no digits, or one that names zero, a surrogate or a number beyond
        // Unicode, is refused. The 0 makes decode_html keep the "&" as a plain unit and go on with
        // the character after it.
        if (i == digits_start || value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return 0;
        }
        if (i < text.size() && text[i] == ';') {
            ++i;
        }
        code = value;
        return i - at;
    }
    // No name in the table is the start of another, so their order does not matter. The 1 in the
    // length counts the "&": "&lt;" is 4 long.
    for (const NamedReference& named : NAMED_REFERENCES) {
        if (text.substr(at + 1).starts_with(named.name)) {
            code = static_cast<unsigned char>(named.character);
            return 1 + named.name.size();
        }
    }
    return 0;
}

void decode_html(std::string_view text, Builder& out) {
    std::string character;
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        // A length of 0 covers both an ordinary character and an "&" that begins no reference;
        // either way one byte is passed on, so the loop moves forward.
        const std::size_t length = text[i] == '&' ? html_reference(text, i, code) : 0;
        if (length == 0) {
            out.unit(i, text[i]);
            ++i;
            continue;
        }
        character.clear();
        utf8::append(character, code);
        // The whole character goes out as one unit, however many bytes it takes: "&#233;" becomes
        // the two bytes C3 A9, both with the offset of the "&".
        out.unit(i, character);
        i += length;
    }
}

void decode_json_escapes(std::string_view text, Builder& out) {
    std::string character;
    for (std::size_t i = 0; i < text.size();) {
        // A backslash that ends the text has nothing to escape and is kept as a plain unit; the
        // test also keeps the read of text[i + 1] in range.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out.unit(i, text[i]);
            ++i;
            continue;
        }
        const char next = text[i + 1];
        // Zero means "not a short escape". It is free for that use because none of the short
        // escapes stands for a NUL.
        char simple = 0;
        switch (next) {
            case '"':
            case '\\':
            case '/':
                simple = next;
                break;
            case 'b':
                simple = '\b';
                break;
            case 'f':
                simple = '\f';
                break;
            case 'n':
                simple = '\n';
                break;
            case 'r':
                simple = '\r';
                break;
            case 't':
                simple = '\t';
                break;
            default:
                break;
        }
        if (simple != 0) {
            out.unit(i, simple);
            i += 2;
            continue;
        }
        const long unit = json::u_escape_at(text, i);
        if (unit < 0) {
            out.unit(i, text[i]);
            ++i;
            continue;
        }
        long code = unit;
        std::size_t length = 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const long low = json::u_escape_at(text, i + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                length = 12;
            }
        }
        if (code >= 0xD800 && code <= 0xDFFF) {
            // A lone surrogate stands for no character: it stays as it is written.
            out.unit(i, text.substr(i, 6));
            i += 6;
            continue;
        }
        character.clear();
        utf8::append(character, static_cast<char32_t>(code));
        out.unit(i, character);
        i += length;
    }
}

// Whether the "=" at `at`, at the end of a line, is the padding of a line of base64 (the line
// all base64 characters and padding, a multiple of four long, no longer than a base64 line
// is) rather than a soft line break. It looks back no farther than such a line reaches, so a
// part of a text decodes as the whole text does there.
bool pads_base64_line(std::string_view text, std::size_t at) {
    // The earliest offset at which the line's preceding newline may stand. Near the start of the
    // text it is 0, as the unsigned subtraction would wrap there.
    const std::size_t reach = at > MAX_BASE64_LINE + 2 ? at - MAX_BASE64_LINE - 2 : 0;
    const std::size_t line = text.substr(0, at).rfind('\n');
    // Without a newline, the start of the text counts as the start of the line, provided it is
    // within reach. A newline before the reach means the line is too long for base64.
    if (line == std::string_view::npos ? reach > 0 : line < reach) {
        return false;
    }
    const std::size_t start = line == std::string_view::npos ? 0 : line + 1;
    std::size_t end = at + 1;
    while (end < text.size() && end - at < 2 && text[end] == '=') {
        ++end;
    }
    const std::string_view content = text.substr(start, end - start);
    // The "=" that ends "SGVsbG8=" is padding: eight characters, a multiple of four, all from the
    // alphabet. The one that ends "Hello=" is not, since six is no multiple of four, and "abc=" is
    // too short with its four.
    return content.size() >= 8 && content.size() % 4 == 0 && std::all_of(content.begin(), content.end(), [](char c) {
               return c == '=' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '/';
           });
}

// The base64 test comes last, as it is the costly one and matters just for a "=" right before a
// line end. For a "=" that ends the text, at + 1 equals the size, which substr still accepts.
bool soft_line_break_at(std::string_view text, std::size_t at) {
    return text[at] == '=' && (text.substr(at + 1).starts_with("\r\n") || text.substr(at + 1).starts_with("\n")) &&
           !pads_base64_line(text, at);
}

void decode_quoted_printable(std::string_view text, Builder& out) {
    for (std::size_t i = 0; i < text.size();) {
        const bool escape = text[i] == '=';
        // The hex pair is tried first, then the soft line break; a "=" that is neither falls
        // through and is kept. A soft break passes no unit to the builder, so the text on both
        // sides of it joins: "ab=", a newline and "cd" give "abcd".
        if (escape && hex_pair_at(text, i + 1)) {
            out.unit(i, static_cast<char>(pair_value(text, i + 1)));
            i += 3;
        } else if (escape && soft_line_break_at(text, i)) {
            // A soft line break stands for nothing.
            i += text[i + 1] == '\r' ? 3 : 2;
        } else {
            out.unit(i, text[i]);
            ++i;
        }
    }
}

// ---------------------------------------------------------------- writing again

struct UnitStyle {
    std::bitset<256> escaped;  // bytes (or, for JSON and HTML, ASCII characters) escaped
    std::bitset<256> plain;    // bytes written as themselves
    bool all = false;          // every unit escaped
    bool any_non_ascii_escaped = false;
    // Set by the first letter from A to F, in either case, found in an escaped unit; it stays true
    // when there is none, as in "%20".
    bool upper_digits = true;
    bool hex_reference = false;  // HTML: &#x rather than &#
    bool plus_for_space = false;
};

// Looks at how the source spells the units between two source offsets, so that the encoders below
// can write a replacement in the same manner. The sets are indexed by the first decoded byte of a
// unit, and a byte may end up in both when the span spells it both ways.
UnitStyle style_of(const Decoded& decoded, std::string_view source, std::size_t from, std::size_t to) {
    UnitStyle style;
    bool any_unit = false;
    bool all_escaped = true;
    bool digits_seen = false;
    // The units of the span: origins is ascending, each unit's bytes share one origin.
    const auto& origins = decoded.origins;
    // The last origin closes the final unit and begins none, so both the search and the loop stop
    // short of it.
    std::size_t k =
        static_cast<std::size_t>(std::lower_bound(origins.begin(), origins.end() - 1, from) - origins.begin());
    while (k + 1 < origins.size() && origins[k] < to) {
        const std::size_t unit_start = origins[k];
        std::size_t next = k + 1;
        // Steps over the further bytes of the same unit, such as the second byte of a decoded
        // "&#233;"; the next differing origin is where the unit's spelling ends.
        while (next + 1 < origins.size() && origins[next] == origins[k]) {
            ++next;
        }
        const std::size_t unit_end = origins[next];
        const std::string_view unit = source.substr(unit_start, unit_end - unit_start);
        const auto first_byte = static_cast<unsigned char>(decoded.bytes[k]);
        // A spelling longer than one character is an escape: in "%41b" the unit "%41" is escaped
        // and "b" is plain. The "+" of form data is the exception, an escape of one character.
        const bool escaped = unit.size() > 1 || (decoded.form == Form::Percent && unit == "+");
        any_unit = true;
        if (escaped) {
            style.escaped.set(first_byte);
            style.any_non_ascii_escaped = style.any_non_ascii_escaped || first_byte >= 0x80;
            style.plus_for_space = style.plus_for_space || unit == "+";
            if (decoded.form == Form::HtmlReference && unit.size() > 2 && (unit[2] == 'x' || unit[2] == 'X')) {
                style.hex_reference = true;
            }
            for (char c : unit.substr(1)) {
                if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
                    if (!digits_seen) {
                        // In ASCII the upper-case letters come before the lower-case ones, so
                        // within the two ranges tested above, c <= 'F' holds just for upper case.
                        style.upper_digits = c <= 'F';
                        digits_seen = true;
                    }
                }
            }
        } else {
            style.plain.set(first_byte);
            all_escaped = false;
        }
        k = next;
    }
    // A span without units must not count as fully escaped, hence any_unit.
    style.all = any_unit && all_escaped;
    // When the span has no "+" of its own, the whole source decides: in "q=a+b" a "+" occurs and
    // "%20" does not, so a space in the replacement is written as "+" too.
    if (decoded.form == Form::Percent && !style.plus_for_space) {
        style.plus_for_space =
            source.find('+') != std::string_view::npos && source.find("%20") == std::string_view::npos;
    }
    return style;
}

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Serves both percent-encoding and quoted-printable, which differ in their mark and in the extra
// rules for "+", spaces and reserved characters.
std::string encode_percent(const UnitStyle& style, std::string_view replacement, bool quoted_printable) {
    std::string out;
    for (char ch : replacement) {
        const auto c = static_cast<unsigned char>(ch);
        const char mark = quoted_printable ? '=' : '%';
        // Besides what the span escaped, control bytes, bytes from 0x80 up and the mark itself are
        // escaped. A mark left bare could be read as the start of an escape when the text is
        // decoded again.
        bool escape =
            style.all || style.escaped.test(c) || c >= 0x80 || c < 0x20 || c == static_cast<unsigned char>(mark);
        if (!quoted_printable) {
            // A literal "+" has to become "%2B", or it would decode as a space. Other reserved
            // characters stay bare just where the span had them bare: "/" becomes "%2F" unless the
            // found text held a plain "/" and no escaped one.
            escape = escape || c == '+' || (!unreserved(c) && !style.plain.test(c));
            // This comes before the escape below because a space found as "+" is also in the
            // escaped set. A fully escaped span gets "%20" instead.
            if (c == ' ' && style.plus_for_space && !style.all) {
                out += '+';
                continue;
            }
        }
        if (escape) {
            out += mark;
            append_hex_byte(out, c, style.upper_digits);
        } else {
            out += ch;
        }
    }
    return out;
}

std::string encode_html(const UnitStyle& style, std::string_view replacement) {
    std::string out;
    for (std::size_t i = 0; i < replacement.size();) {
        char32_t code = 0;
        std::size_t length = utf8::decode(replacement, i, code);
        // A byte that does not decode as UTF-8 is taken as one unit with its own value, so that
        // the loop moves on.
        if (length == 0) {
            code = static_cast<unsigned char>(replacement[i]);
            length = 1;
        }
        // "&" and "<" are escaped whatever the found text did, since bare they could begin a
        // reference or a tag. What is escaped comes out as a number, even if the source used a
        // name: "&lt;" is answered with "&#60;".
        const bool escape = style.all || (code < 0x80 && style.escaped.test(code)) || code == '&' || code == '<' ||
                            (code >= 0x80 && style.any_non_ascii_escaped);
        if (!escape) {
            out.append(replacement, i, length);
        } else if (style.hex_reference) {
            std::string digits;
            // Takes the digits from the lowest up and puts each in front of the earlier ones: 0xE9
            // gives "9", then "E9".
            for (char32_t v = code; v != 0; v >>= 4) {
                digits.insert(digits.begin(), hex_digit(v, style.upper_digits));
            }
            out += "&#x" + digits + ";";
        } else {
            out += "&#" + std::to_string(static_cast<std::uint32_t>(code)) + ";";
        }
        i += length;
    }
    return out;
}

std::string encode_json(const UnitStyle& style, std::string_view replacement) {
    json::EscapeStyle json_style;
    // Escaped as the found text escapes them: every character, or those that were escaped.
    json_style.non_ascii = style.all || style.any_non_ascii_escaped;
    // Carries the escaped set over to the JSON writer one ASCII character at a time; a fully
    // escaped span turns the whole table on.
    for (std::size_t c = 0; c < json_style.ascii.size(); ++c) {
        json_style.ascii[c] = style.all || style.escaped[c];
    }
    json_style.short_forms = false;
    json_style.upper_hex = style.upper_digits;
    json_style.invalid = json::InvalidBytes::EscapeAsReplacement;
    std::string out;
    json::append_escaped(out, replacement, json_style);
    return out;
}

// `in_segments`: the run stands between dots, as the parts of a JSON web token do, which are

bool may_hold_percent(std::string_view text) {
    // Uses the same tests as decode_percent, so it answers true just when decoding would change
    // something: "100%" has neither a hex pair nor a "+" and is passed over.
    for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
        if (hex_pair_at(text, at + 1)) {
            return true;
        }
    }
    return text.find('+') != std::string_view::npos;
}

// A coarse test: a bare "&" passes too, and decode_html then hands it on unchanged.
bool may_hold_html(std::string_view text) {
    return text.find('&') != std::string_view::npos;
}

bool may_hold_json_escape(std::string_view text) {
    return text.find('\\') != std::string_view::npos;
}

bool may_hold_quoted_printable(std::string_view text) {
    // Asks the same two questions as decode_quoted_printable, so a text with "=" signs that are
    // neither escapes nor soft line breaks is turned away before any decoding.
    for (std::size_t at = text.find('='); at != std::string_view::npos; at = text.find('=', at + 1)) {
        if (hex_pair_at(text, at + 1) || soft_line_break_at(text, at)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Each decoder joins a quick test, the characters at which an escape may begin, and the function
// that decodes. The characters have to agree with the function: "+" is listed here because
// decode_percent changes it as well.
const UnitDecoder PERCENT_DECODER{may_hold_percent, "%+", decode_percent};
const UnitDecoder HTML_DECODER{may_hold_html, "&", decode_html};
const UnitDecoder JSON_ESCAPE_DECODER{may_hold_json_escape, "\\", decode_json_escapes};
const UnitDecoder QUOTED_PRINTABLE_DECODER{may_hold_quoted_printable, "=", decode_quoted_printable};

// The origins are offsets into the encoded source, not into the decoded bytes; style_of compares
// them with decoded.origins.
std::string encode_percent_like(const Decoded& decoded, std::string_view source, std::size_t origin_start,
                                std::size_t origin_end, std::string_view replacement) {
    return encode_percent(style_of(decoded, source, origin_start, origin_end), replacement,
                          decoded.form == Form::QuotedPrintable);
}

std::string encode_html_like(const Decoded& decoded, std::string_view source, std::size_t origin_start,
                             std::size_t origin_end, std::string_view replacement) {
    return encode_html(style_of(decoded, source, origin_start, origin_end), replacement);
}

std::string encode_json_like(const Decoded& decoded, std::string_view source, std::size_t origin_start,
                             std::size_t origin_end, std::string_view replacement) {
    return encode_json(style_of(decoded, source, origin_start, origin_end), replacement);
}

}  // namespace sanitize::encoded::detail
