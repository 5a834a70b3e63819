#include "packages/audit/forms/encoded_forms.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <memory>
#include <new>

#include "support/encoding.hpp"
#include "support/errors.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace sanitize::encoded {
namespace {

int hex_value(unsigned char c) {
    return hex_digit_value(c);
}

bool hex_pair_at(std::string_view text, std::size_t at) {
    return at + 1 < text.size() && hex_value(static_cast<unsigned char>(text[at])) >= 0 &&
           hex_value(static_cast<unsigned char>(text[at + 1])) >= 0;
}

int pair_value(std::string_view text, std::size_t at) {
    return hex_value(static_cast<unsigned char>(text[at])) * 16 + hex_value(static_cast<unsigned char>(text[at + 1]));
}

// Builds decoded bytes, with the origin of each when asked for.
// Origins are kept where the decoded part begins in the whole text (`offset`), so that a part
// decoded on its own maps back into the text it was taken from.
class Builder {
public:
    Builder(Decoded& decoded, bool origins, std::size_t offset = 0)
        : m_decoded(decoded), m_origins(origins), m_offset(offset) {}
    void unit(std::size_t origin, std::string_view bytes) {
        m_decoded.bytes.append(bytes);
        if (m_origins) {
            m_decoded.origins.insert(m_decoded.origins.end(), bytes.size(),
                                     static_cast<std::uint32_t>(m_offset + origin));
        }
    }
    void unit(std::size_t origin, char byte) { unit(origin, std::string_view(&byte, 1)); }
    void finish(std::size_t end) {
        if (m_origins) {
            m_decoded.origins.push_back(static_cast<std::uint32_t>(m_offset + end));
        }
    }

private:
    Decoded& m_decoded;
    bool m_origins;
    std::size_t m_offset;
};

// ---------------------------------------------------------------- unit forms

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
        const std::size_t digits_start = i;
        std::uint32_t value = 0;
        while (i < text.size() && i - digits_start < 8) {
            const int digit = hex ? hex_value(static_cast<unsigned char>(text[i]))
                                  : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
            if (digit < 0) {
                break;
            }
            value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
            ++i;
        }
        if (i == digits_start || value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return 0;
        }
        if (i < text.size() && text[i] == ';') {
            ++i;
        }
        code = value;
        return i - at;
    }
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
        const std::size_t length = text[i] == '&' ? html_reference(text, i, code) : 0;
        if (length == 0) {
            out.unit(i, text[i]);
            ++i;
            continue;
        }
        character.clear();
        utf8::append(character, code);
        out.unit(i, character);
        i += length;
    }
}

void decode_json_escapes(std::string_view text, Builder& out) {
    std::string character;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out.unit(i, text[i]);
            ++i;
            continue;
        }
        const char next = text[i + 1];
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

// Base64 lines longer than this are not taken for a block of lines (nor their padding for
// anything but a soft line break).
constexpr std::size_t MAX_BASE64_LINE = 1024;

// Whether the "=" at `at`, at the end of a line, is the padding of a line of base64 (the line
// all base64 characters and padding, a multiple of four long, no longer than a base64 line
// is) rather than a soft line break. It looks back no farther than such a line reaches, so a
// part of a text decodes as the whole text does there.
bool pads_base64_line(std::string_view text, std::size_t at) {
    const std::size_t reach = at > MAX_BASE64_LINE + 2 ? at - MAX_BASE64_LINE - 2 : 0;
    const std::size_t line = text.substr(0, at).rfind('\n');
    if (line == std::string_view::npos ? reach > 0 : line < reach) {
        return false;
    }
    const std::size_t start = line == std::string_view::npos ? 0 : line + 1;
    std::size_t end = at + 1;
    while (end < text.size() && end - at < 2 && text[end] == '=') {
        ++end;
    }
    const std::string_view content = text.substr(start, end - start);
    return content.size() >= 8 && content.size() % 4 == 0 && std::all_of(content.begin(), content.end(), [](char c) {
               return c == '=' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '+' || c == '/';
           });
}

bool soft_line_break_at(std::string_view text, std::size_t at) {
    return text[at] == '=' && (text.substr(at + 1).starts_with("\r\n") || text.substr(at + 1).starts_with("\n")) &&
           !pads_base64_line(text, at);
}

void decode_quoted_printable(std::string_view text, Builder& out) {
    for (std::size_t i = 0; i < text.size();) {
        const bool escape = text[i] == '=';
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

// ---------------------------------------------------------------- runs

// Both alphabets at once: "+" and "-" are 62, "/" and "_" are 63.
constexpr std::array<signed char, 256> BASE64_VALUES = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
        values[static_cast<unsigned char>(ALPHABET[i])] = static_cast<signed char>(i);
    }
    values['+'] = values['-'] = 62;
    values['/'] = values['_'] = 63;
    return values;
}();

bool is_base64(unsigned char c) {
    return BASE64_VALUES[c] >= 0;
}

// Decodes base64 characters (either alphabet) from `from` to `to`; a last lone character
// gives nothing.
void base64_bytes(std::string_view text, std::size_t from, std::size_t to, std::string& out) {
    out.clear();
    out.reserve((to - from) * 3 / 4 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = from; i < to; ++i) {
        buffer = (buffer << 6) | static_cast<std::uint32_t>(BASE64_VALUES[static_cast<unsigned char>(text[i])]);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
}

void hex_bytes(std::string_view text, std::size_t from, std::size_t to, std::string& out) {
    out.clear();
    out.reserve((to - from) / 2);
    for (std::size_t i = from; i + 1 < to; i += 2) {
        out += static_cast<char>(pair_value(text, i));
    }
}

// The value of a base32 character (RFC 4648's alphabet, either case), or -1.
int base32_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a';
    }
    if (c >= '2' && c <= '7') {
        return c - '2' + 26;
    }
    return -1;
}

// A run of base32 in one letter case (folder secrets, one-time-password seeds): no base64 of
// text, which mixes the cases, and no hexadecimal, which has 0, 1, 8 and 9.
bool is_base32_run(std::string_view run) {
    bool upper = false;
    bool lower = false;
    for (const char c : run) {
        if (base32_value(static_cast<unsigned char>(c)) < 0) {
            return false;
        }
        upper = upper || (c >= 'A' && c <= 'Z');
        lower = lower || (c >= 'a' && c <= 'z');
    }
    return !(upper && lower);
}

void base32_bytes(std::string_view text, std::size_t from, std::size_t to, std::string& out) {
    out.clear();
    out.reserve((to - from) * 5 / 8 + 1);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = from; i < to; ++i) {
        buffer = (buffer << 5) | static_cast<std::uint32_t>(base32_value(static_cast<unsigned char>(text[i])));
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
}

// Base64 of text almost always holds a lower-case letter or a character outside the base32
// and hexadecimal alphabets; runs of only those (folder ids, secrets, digests) are left to
// the hexadecimal decoding, which saves decoding most of the values the rules write.
// A run that mixes the two alphabets ("/" with "-" or "_", "+" with either: paths, names)
// is no base64 of one of them.
bool worth_base64(std::string_view run) {
    const bool standard = run.find_first_of("+/") != std::string_view::npos;
    const bool url = run.find_first_of("-_") != std::string_view::npos;
    if (standard && url) {
        return false;
    }
    return std::any_of(run.begin(), run.end(), [](char c) {
        return (c >= 'g' && c <= 'z') || c == '0' || c == '1' || c == '8' || c == '9' || c == '+' || c == '/' ||
               c == '-' || c == '_';
    });
}

// Base64 lines shorter than this are not taken for a block of lines either.
constexpr std::size_t MIN_BASE64_LINE = 40;

// The line break at `at` ("\n" or "\r\n"), or "".
std::string_view line_break_at(std::string_view text, std::size_t at) {
    if (at < text.size() && text[at] == '\n') {
        return "\n";
    }
    if (at + 1 < text.size() && text[at] == '\r' && text[at + 1] == '\n') {
        return "\r\n";
    }
    return {};
}

// A block of base64 lines that begins with the run [start, end): every line but the
// last has the first one's length and the same break after it; the last may be shorter and
// padded. Fills `joined` with the characters without the breaks and returns where the block
// ends (after the padding), or 0 when the line is no block's first.
std::size_t base64_block(std::string_view text, std::size_t start, std::size_t end, std::string& joined,
                         std::string_view& line_break) {
    const std::size_t length = end - start;
    if (length < MIN_BASE64_LINE || length > MAX_BASE64_LINE || length % 4 != 0) {
        return 0;
    }
    line_break = line_break_at(text, end);
    if (line_break.empty()) {
        return 0;
    }
    joined.assign(text.substr(start, length));
    std::size_t line = end + line_break.size();
    std::size_t block_end = end;
    std::size_t lines = 1;
    while (line < text.size()) {
        std::size_t next = line;
        while (next < text.size() && next - line < length && is_base64(static_cast<unsigned char>(text[next]))) {
            ++next;
        }
        if (next == line) {
            break;
        }
        joined.append(text.substr(line, next - line));
        block_end = next;
        ++lines;
        if (next - line == length && line_break_at(text, next) == line_break &&
            next + line_break.size() < text.size() &&
            is_base64(static_cast<unsigned char>(text[next + line_break.size()]))) {
            line = next + line_break.size();
            continue;
        }
        while (block_end < text.size() && block_end - next < 2 && text[block_end] == '=') {
            ++block_end;
        }
        break;
    }
    return lines >= 2 ? block_end : 0;
}

// Hexadecimal pairs with one separator between them ("41:50:49", "41 50 49", "41-50-49"), at
// least MIN_RUN / 2 pairs: each as one stretch.
void decode_separated_hex(std::string_view text, const std::function<void(Decoded&)>& on_decoded) {
    constexpr std::size_t MIN_PAIRS = MIN_RUN / 2;
    Decoded decoded;
    for (const char separator : {':', ' ', '-'}) {
        for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, at + 1)) {
            // `at` separates two pairs, and no pair comes before the first.
            if (at < 2 || !hex_pair_at(text, at - 2) || !hex_pair_at(text, at + 1) ||
                (at >= 3 && hex_value(static_cast<unsigned char>(text[at - 3])) >= 0) ||
                (at >= 5 && text[at - 3] == separator && hex_pair_at(text, at - 5))) {
                continue;
            }
            const std::size_t start = at - 2;
            std::size_t end = at + 3;
            std::size_t pairs = 2;
            while (end + 2 < text.size() && text[end] == separator && hex_pair_at(text, end + 1)) {
                end += 3;
                ++pairs;
            }
            // A pair must end the run: "41:50:495" is no run of pairs.
            if (pairs < MIN_PAIRS || (end < text.size() && hex_value(static_cast<unsigned char>(text[end])) >= 0)) {
                at = end;
                continue;
            }
            decoded.form = Form::Hex;
            decoded.start = start;
            decoded.end = end;
            decoded.separator = separator;
            decoded.bytes.clear();
            for (std::size_t pair = start; pair < end; pair += 3) {
                decoded.bytes += static_cast<char>(pair_value(text, pair));
            }
            on_decoded(decoded);
            at = end;
        }
    }
}

void decode_runs(std::string_view text, const std::function<void(Decoded&)>& on_decoded) {
    const std::size_t size = text.size();
    // One set of buffers for every run of the text.
    Decoded decoded;
    std::string joined;
    const auto base64_at = [&](std::size_t at) { return is_base64(static_cast<unsigned char>(text[at])); };
    // Runs shorter than MIN_RUN (most words) are stepped over without being read whole: a run
    // of MIN_RUN or more that begins in [i, i + MIN_RUN) holds the byte at i + MIN_RUN - 1.
    // Every run begins at i or after a byte that is not base64, as when read byte by byte.
    for (std::size_t i = 0; i + MIN_RUN <= size;) {
        const std::size_t probe = i + MIN_RUN - 1;
        if (!base64_at(probe)) {
            i = probe + 1;
            continue;
        }
        std::size_t start = probe;
        while (start > i && base64_at(start - 1)) {
            --start;
        }
        std::size_t end = probe + 1;
        while (end < size && base64_at(end)) {
            ++end;
        }
        if (end - start < MIN_RUN) {
            i = end + 1;  // past the byte that ends the run
            continue;
        }
        bool all_hex = true;
        bool long_hex = false;
        std::size_t hex_run = 0;
        for (std::size_t k = start; k < end; ++k) {
            const bool hex = hex_value(static_cast<unsigned char>(text[k])) >= 0;
            all_hex = all_hex && hex;
            hex_run = hex ? hex_run + 1 : 0;
            long_hex = long_hex || hex_run >= MIN_RUN;
        }
        std::size_t padded = end;
        while (padded < size && padded - end < 2 && text[padded] == '=') {
            ++padded;
        }
        const std::string_view run = text.substr(start, end - start);
        if (!all_hex && padded == end) {
            std::string_view line_break;
            const std::size_t block_end = base64_block(text, start, end, joined, line_break);
            if (block_end != 0 && worth_base64(joined)) {
                decoded.form = Form::Base64;
                decoded.start = start;
                decoded.end = block_end;
                decoded.line_length = end - start;
                decoded.line_break = line_break;
                std::size_t characters = joined.size();
                while (characters > 0 && joined[characters - 1] == '=') {
                    --characters;
                }
                base64_bytes(joined, 0, characters, decoded.bytes);
                on_decoded(decoded);
                decoded.line_length = 0;
                decoded.line_break = {};
                i = block_end;
                continue;
            }
        }
        if (!all_hex && is_base32_run(run)) {
            decoded.form = Form::Base32;
            decoded.start = start;
            decoded.end = padded;
            base32_bytes(text, start, end, decoded.bytes);
            on_decoded(decoded);
        }
        if (!all_hex && worth_base64(run)) {
            // The run's length (with its padding) tells where its groups of four begin.
            const std::size_t skip = (padded - start) % 4 == 0 || padded == end ? 0 : (padded - start) % 4;
            decoded.form = Form::Base64;
            decoded.start = start + skip;
            decoded.end = padded;
            base64_bytes(text, start + skip, end, decoded.bytes);
            on_decoded(decoded);
        }
        // Hexadecimal runs stand inside base64 ones, or are all of one.
        for (std::size_t h = start; long_hex && h < end;) {
            if (hex_value(static_cast<unsigned char>(text[h])) < 0) {
                ++h;
                continue;
            }
            std::size_t h_end = h;
            while (h_end < end && hex_value(static_cast<unsigned char>(text[h_end])) >= 0) {
                ++h_end;
            }
            if (h_end - h >= MIN_RUN) {
                for (std::size_t offset = 0; offset < 2 && offset <= (h_end - h) % 2; ++offset) {
                    decoded.form = Form::Hex;
                    decoded.start = h + offset;
                    decoded.end = h + offset + (h_end - h - offset) / 2 * 2;
                    hex_bytes(text, decoded.start, decoded.end, decoded.bytes);
                    on_decoded(decoded);
                }
            }
            h = h_end;
        }
        i = padded;
    }
}

// ---------------------------------------------------------------- blobs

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

bool is_zlib(std::string_view bytes) {
    if (bytes.size() < 6) {
        return false;
    }
    const auto cmf = static_cast<unsigned char>(bytes[0]);
    const auto flg = static_cast<unsigned char>(bytes[1]);
    return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0 && (flg & 0x20) == 0;
}

bool is_gzip(std::string_view bytes) {
    return bytes.size() >= 18 && static_cast<unsigned char>(bytes[0]) == 0x1F &&
           static_cast<unsigned char>(bytes[1]) == 0x8B && bytes[2] == 8;
}

struct InflateEnd {
    void operator()(z_stream* stream) const noexcept { inflateEnd(stream); }
};

// Inflates within the limits; false when the stream does not inflate at all.
bool inflate_stream(std::string_view bytes, bool gzip, const Limits& limits, Decoded& decoded, bool raw = false) {
    z_stream stream{};
    if (inflateInit2(&stream, raw ? -MAX_WBITS : gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) {
        throw std::bad_alloc();
    }
    std::unique_ptr<z_stream, InflateEnd> owner(&stream);
    const std::size_t limit = limits.allowed(bytes.size());
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
    std::string& out = decoded.bytes;
    constexpr std::size_t CHUNK = std::size_t{64} * 1024;
    int rc = Z_OK;
    while (rc == Z_OK) {
        if (out.size() >= limit) {
            decoded.truncated = true;
            break;
        }
        const std::size_t before = out.size();
        const std::size_t room = std::min(CHUNK, limit - before);
        out.resize(before + room);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
        stream.avail_out = static_cast<uInt>(room);
        rc = inflate(&stream, Z_NO_FLUSH);
        out.resize(before + room - stream.avail_out);
        if (rc == Z_BUF_ERROR && stream.avail_in == 0) {
            break;  // cut short: what came out is searched
        }
    }
    // Where the stream ended in the bytes: a stream inside a blob is followed by other data.
    // One cut by the limits is taken to reach to the end of the bytes: where it ends is not
    // known, and nothing after its start is read as another stream.
    decoded.end = decoded.start + (decoded.truncated ? bytes.size() : static_cast<std::size_t>(stream.total_in));
    // A stream that the limits cut before its first byte still counts: it was not searched.
    return !out.empty() || decoded.truncated;
}

// The deflated data of the zip entry whose local header begins at `at` ("PK\3\4", compression
// method 8), or "" when there is none there.
std::string_view zip_entry_data(std::string_view bytes, std::size_t at) {
    constexpr std::size_t HEADER = 30;
    if (bytes.size() < at + HEADER || bytes.substr(at, 4) != std::string_view("PK\3\4", 4)) {
        return {};
    }
    const auto u16 = [&](std::size_t offset) {
        return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + offset])) |
               static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + offset + 1])) << 8;
    };
    if (u16(8) != 8) {
        return {};  // stored, or a method zlib does not know
    }
    const std::size_t data = at + HEADER + u16(26) + u16(28);
    return data < bytes.size() ? bytes.substr(data) : std::string_view();
}

// Streams tried in one blob at the most: a blob of random bytes holds a header now and then.
constexpr std::size_t MAX_STREAM_ATTEMPTS = 64;

// Where a zlib or gzip stream may begin at or after `from`: gzip's magic bytes, or zlib's
// usual headers (deflate with a 32 KiB window, any level, no preset dictionary).
std::size_t next_stream_header(std::string_view bytes, std::size_t from) {
    for (std::size_t at = from; at + 2 < bytes.size(); ++at) {
        const auto b0 = static_cast<unsigned char>(bytes[at]);
        const auto b1 = static_cast<unsigned char>(bytes[at + 1]);
        if ((b0 == 0x1F && b1 == 0x8B && bytes[at + 2] == 8) ||
            (b0 == 0x78 && (b1 == 0x01 || b1 == 0x5E || b1 == 0x9C || b1 == 0xDA))) {
            return at;
        }
    }
    return std::string_view::npos;
}

// ---------------------------------------------------------------- writing again

struct UnitStyle {
    std::bitset<256> escaped;  // bytes (or, for JSON and HTML, ASCII characters) escaped
    std::bitset<256> plain;    // bytes written as themselves
    bool all = false;          // every unit escaped
    bool any_non_ascii_escaped = false;
    bool upper_digits = true;
    bool hex_reference = false;  // HTML: &#x rather than &#
    bool plus_for_space = false;
};

UnitStyle style_of(const Decoded& decoded, std::string_view source, std::size_t from, std::size_t to) {
    UnitStyle style;
    bool any_unit = false;
    bool all_escaped = true;
    bool digits_seen = false;
    // The units of the span: origins is ascending, each unit's bytes share one origin.
    const auto& origins = decoded.origins;
    std::size_t k =
        static_cast<std::size_t>(std::lower_bound(origins.begin(), origins.end() - 1, from) - origins.begin());
    while (k + 1 < origins.size() && origins[k] < to) {
        const std::size_t unit_start = origins[k];
        std::size_t next = k + 1;
        while (next + 1 < origins.size() && origins[next] == origins[k]) {
            ++next;
        }
        const std::size_t unit_end = origins[next];
        const std::string_view unit = source.substr(unit_start, unit_end - unit_start);
        const auto first_byte = static_cast<unsigned char>(decoded.bytes[k]);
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
    style.all = any_unit && all_escaped;
    if (decoded.form == Form::Percent && !style.plus_for_space) {
        style.plus_for_space =
            source.find('+') != std::string_view::npos && source.find("%20") == std::string_view::npos;
    }
    return style;
}

void append_hex_byte(std::string& out, unsigned value, bool upper) {
    out += hex_digit(value >> 4, upper);
    out += hex_digit(value, upper);
}

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string encode_percent(const UnitStyle& style, std::string_view replacement, bool quoted_printable) {
    std::string out;
    for (char ch : replacement) {
        const auto c = static_cast<unsigned char>(ch);
        const char mark = quoted_printable ? '=' : '%';
        bool escape =
            style.all || style.escaped.test(c) || c >= 0x80 || c < 0x20 || c == static_cast<unsigned char>(mark);
        if (!quoted_printable) {
            escape = escape || c == '+' || (!unreserved(c) && !style.plain.test(c));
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
        if (length == 0) {
            code = static_cast<unsigned char>(replacement[i]);
            length = 1;
        }
        const bool escape = style.all || (code < 0x80 && style.escaped.test(code)) || code == '&' || code == '<' ||
                            (code >= 0x80 && style.any_non_ascii_escaped);
        if (!escape) {
            out.append(replacement, i, length);
        } else if (style.hex_reference) {
            std::string digits;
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
// never padded.
std::string encode_base64(std::string_view original, std::string_view bytes, bool in_segments) {
    const bool url = original.find_first_of("-_") != std::string_view::npos;
    // Padded where the original was, or could have been (the standard alphabet's way).
    const bool padded = original.ends_with('=') || (!url && !in_segments && original.size() % 4 == 0);
    const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char ch : bytes) {
        buffer = (buffer << 8) | static_cast<unsigned char>(ch);
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(buffer >> bits) & 0x3F];
        }
    }
    if (bits > 0) {
        out += alphabet[(buffer << (6 - bits)) & 0x3F];
    }
    while (padded && out.size() % 4 != 0) {
        out += '=';
    }
    return out;
}

std::string encode_hex(std::string_view original, std::string_view bytes) {
    const bool upper = original.find_first_of("ABCDEF") != std::string_view::npos &&
                       original.find_first_of("abcdef") == std::string_view::npos;
    std::string out;
    for (char ch : bytes) {
        append_hex_byte(out, static_cast<unsigned char>(ch), upper);
    }
    return out;
}

std::string encode_utf16(std::string_view text, bool big_endian) {
    std::string out;
    auto put = [&](unsigned unit) {
        const char high = static_cast<char>(unit >> 8);
        const char low = static_cast<char>(unit & 0xFF);
        out += big_endian ? high : low;
        out += big_endian ? low : high;
    };
    for (std::size_t i = 0; i < text.size();) {
        char32_t code = 0;
        std::size_t length = utf8::decode(text, i, code);
        if (length == 0) {
            code = 0xFFFD;
            length = 1;
        }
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

struct DeflateEnd {
    void operator()(z_stream* stream) const noexcept { deflateEnd(stream); }
};

}  // namespace

std::size_t Limits::allowed(std::size_t size) const {
    if (max_ratio == 0) {
        return max_inflated;
    }
    const std::size_t by_ratio = size > max_inflated / max_ratio ? max_inflated : size * max_ratio;
    return std::min(max_inflated, std::max(ratio_floor, by_ratio));
}

namespace {

struct FormWords {
    Form form;
    // How a value stands in it, for messages, and its name in machine-readable output.
    std::string_view words;
    std::string_view name;
};

// One row for each form, in the order of the forms: a form without its words fails to build.
constexpr std::array<FormWords, FORM_COUNT> FORM_WORDS{{
    {Form::Percent, "percent-encoded", "percent"},
    {Form::HtmlReference, "written as HTML character references", "html_reference"},
    {Form::JsonEscape, "JSON-escaped", "json_escape"},
    {Form::QuotedPrintable, "quoted-printable", "quoted_printable"},
    {Form::Base64, "base64-encoded", "base64"},
    {Form::Hex, "hex-encoded", "hex"},
    {Form::Utf16, "UTF-16-encoded", "utf16"},
    {Form::Zlib, "zlib-compressed", "zlib"},
    {Form::Gzip, "gzip-compressed", "gzip"},
    {Form::ZipEntry, "in a zip archive", "zip_entry"},
    {Form::Base32, "base32-encoded", "base32"},
    {Form::FullTextTerms, "in the terms of a full-text index", "full_text_terms"},
}};

constexpr bool every_form_has_its_row() {
    for (std::size_t i = 0; i < FORM_WORDS.size(); ++i) {
        if (FORM_WORDS[i].form != static_cast<Form>(i) || FORM_WORDS[i].words.empty() || FORM_WORDS[i].name.empty()) {
            return false;
        }
    }
    return true;
}
static_assert(every_form_has_its_row(), "FORM_WORDS needs one row for each form, in the order of the forms");

const FormWords& words_of(Form form) {
    return FORM_WORDS[static_cast<std::size_t>(form)];
}

}  // namespace

std::string_view describe(Form form) {
    return words_of(form).words;
}

std::string_view form_name(Form form) {
    return words_of(form).name;
}

bool is_unit_form(Form form) {
    return form == Form::Percent || form == Form::HtmlReference || form == Form::JsonEscape ||
           form == Form::QuotedPrintable;
}

void decode_text_forms(std::string_view text, bool origins, const std::function<void(Decoded&)>& on_decoded,
                       std::size_t margin) {
    if (text.size() > UINT32_MAX - 1) {
        return;  // origins are 32 bits; no cell is this large
    }
    // Which forms the text may hold, by searches for their markers (which the library does
    // many bytes at a time); a run of base64 or hexadecimal is looked for by its own scan.
    const auto any_at = [&](char marker, const auto& valid) {
        for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
            if (valid(at)) {
                return true;
            }
        }
        return false;
    };
    const auto always = [](std::size_t) { return true; };
    const bool percent = any_at('%', [&](std::size_t at) { return hex_pair_at(text, at + 1); });
    const bool plus = text.find('+') != std::string_view::npos;
    const bool ampersand = text.find('&') != std::string_view::npos;
    const bool backslash = any_at('\\', always);
    const bool equals =
        any_at('=', [&](std::size_t at) { return hex_pair_at(text, at + 1) || soft_line_break_at(text, at); });
    const bool long_run = text.size() >= MIN_RUN;
    const auto decode_part = [&](Form form, void (*decode)(std::string_view, Builder&), std::size_t start,
                                 std::size_t end) {
        const std::string_view part = text.substr(start, end - start);
        Decoded decoded;
        decoded.form = form;
        decoded.start = start;
        decoded.end = end;
        // About as long as the text: grown once, not step by step.
        decoded.bytes.reserve(part.size());
        if (origins) {
            decoded.origins.reserve(part.size() + 1);
        }
        Builder builder(decoded, origins, start);
        decode(part, builder);
        builder.finish(part.size());
        if (decoded.bytes != part) {
            on_decoded(decoded);
        }
    };
    // The whole text as one stretch; with a margin, each stretch that holds the form's markers,
    // `margin` bytes on either side, on its own. Every unit begins with a marker, so no unit is
    // cut where a stretch ends: the text between stretches holds none.
    auto unit_form = [&](Form form, void (*decode)(std::string_view, Builder&), std::string_view markers) {
        if (margin == 0) {
            decode_part(form, decode, 0, text.size());
            return;
        }
        std::size_t start = 0;
        std::size_t end = 0;
        bool open = false;
        for (std::size_t at = text.find_first_of(markers); at != std::string_view::npos;
             at = text.find_first_of(markers, at + 1)) {
            const std::size_t from = at > margin ? at - margin : 0;
            if (open && from > end) {
                decode_part(form, decode, start, end);
                open = false;
            }
            if (!open) {
                start = from;
                open = true;
            }
            end = std::min(text.size(), at + margin);
        }
        if (open) {
            decode_part(form, decode, start, end);
        }
    };
    if (percent || plus) {
        unit_form(Form::Percent, decode_percent, "%+");
    }
    if (ampersand) {
        unit_form(Form::HtmlReference, decode_html, "&");
    }
    if (backslash) {
        unit_form(Form::JsonEscape, decode_json_escapes, "\\");
    }
    if (equals) {
        unit_form(Form::QuotedPrintable, decode_quoted_printable, "=");
    }
    if (long_run) {
        decode_runs(text, on_decoded);
        decode_separated_hex(text, on_decoded);
    }
}

bool begins_stream(std::string_view bytes) {
    return is_zlib(bytes) || is_gzip(bytes);
}

void decode_blob_forms(std::string_view bytes, bool utf16, bool anywhere, const Limits& limits,
                       const std::function<void(Decoded&)>& on_decoded) {
    // Every stream of the bytes, at their start or after other data (a header of a format of
    // its own, the members of a gzip file one after another), together within the limits.
    // A text holds a stream only as a whole.
    Limits left = limits;
    std::size_t attempts = limits.streams ? 0 : MAX_STREAM_ATTEMPTS;
    for (std::size_t at = 0; at < bytes.size() && attempts < MAX_STREAM_ATTEMPTS;) {
        const std::string_view rest = bytes.substr(at);
        const bool gzip = is_gzip(rest);
        const bool stream = gzip || is_zlib(rest);
        Decoded decoded;
        decoded.form = gzip ? Form::Gzip : Form::Zlib;
        decoded.start = at;
        if (stream && inflate_stream(rest, gzip, left, decoded) && decoded.end > at) {
            left.max_inflated -= std::min(left.max_inflated, decoded.bytes.size());
            const std::size_t end = decoded.end;
            on_decoded(decoded);
            at = end;
        } else {
            ++at;
        }
        attempts += stream ? 1 : 0;
        if (!anywhere) {
            break;
        }
        at = next_stream_header(bytes, at);
    }
    // The entries of a zip archive, each its own raw deflate stream, within the same limits.
    for (std::size_t at = anywhere ? bytes.find("PK\3\4") : std::string_view::npos;
         at != std::string_view::npos && attempts < MAX_STREAM_ATTEMPTS; at = bytes.find("PK\3\4", at + 4)) {
        const std::string_view data = zip_entry_data(bytes, at);
        if (data.empty()) {
            continue;
        }
        ++attempts;
        Decoded decoded;
        decoded.form = Form::ZipEntry;
        decoded.start = static_cast<std::size_t>(data.data() - bytes.data());
        if (inflate_stream(data, false, left, decoded, true) && decoded.end > decoded.start) {
            left.max_inflated -= std::min(left.max_inflated, decoded.bytes.size());
            on_decoded(decoded);
        }
    }
    if (!utf16 || bytes.size() < 2) {
        return;
    }
    for (bool big_endian : {false, true}) {
        for (std::size_t offset : {0, 1}) {
            Decoded decoded;
            decoded.form = Form::Utf16;
            decoded.big_endian = big_endian;
            decoded.start = offset;
            decoded.end = offset + (bytes.size() - offset) / 2 * 2;
            decode_utf16(bytes, offset, big_endian, decoded.bytes);
            on_decoded(decoded);
        }
    }
}

bool reads_as_text(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            if (c < 0x20 && c != '\n' && c != '\r' && c != '\t') {
                return false;
            }
            ++i;
            continue;
        }
        char32_t code = 0;
        const std::size_t length = utf8::decode(bytes, i, code);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string encode_like(const Decoded& decoded, std::string_view source, std::size_t origin_start,
                        std::size_t origin_end, std::string_view replacement) {
    switch (decoded.form) {
        case Form::Percent:
        case Form::QuotedPrintable:
            return encode_percent(style_of(decoded, source, origin_start, origin_end), replacement,
                                  decoded.form == Form::QuotedPrintable);
        case Form::HtmlReference:
            return encode_html(style_of(decoded, source, origin_start, origin_end), replacement);
        case Form::JsonEscape:
            return encode_json(style_of(decoded, source, origin_start, origin_end), replacement);
        case Form::Base64: {
            const std::string_view original = source.substr(decoded.start, decoded.end - decoded.start);
            if (decoded.line_length == 0) {
                return encode_base64(original, replacement,
                                     (decoded.start > 0 && source[decoded.start - 1] == '.') ||
                                         (decoded.end < source.size() && source[decoded.end] == '.'));
            }
            // In lines of the same length, with the same breaks.
            std::string joined;
            for (char c : original) {
                if (c != '\r' && c != '\n') {
                    joined += c;
                }
            }
            const std::string encoded = encode_base64(joined, replacement, false);
            std::string lines;
            for (std::size_t at = 0; at < encoded.size(); at += decoded.line_length) {
                if (at > 0) {
                    lines += decoded.line_break;
                }
                lines.append(encoded, at, decoded.line_length);
            }
            return lines;
        }
        case Form::Hex: {
            const std::string_view original = source.substr(decoded.start, decoded.end - decoded.start);
            if (decoded.separator == 0) {
                return encode_hex(original, replacement);
            }
            std::string digits;
            for (char c : original) {
                if (c != decoded.separator) {
                    digits += c;
                }
            }
            const std::string encoded = encode_hex(digits, replacement);
            std::string pairs;
            for (std::size_t at = 0; at < encoded.size(); at += 2) {
                if (at > 0) {
                    pairs += decoded.separator;
                }
                pairs.append(encoded, at, 2);
            }
            return pairs;
        }
        case Form::Base32: {
            // In the same letter case, padded where the original was.
            const std::string_view original = source.substr(decoded.start, decoded.end - decoded.start);
            std::string encoded =
                base32_encode(reinterpret_cast<const unsigned char*>(replacement.data()), replacement.size());
            if (original.find('=') == std::string_view::npos) {
                encoded.erase(encoded.find_last_not_of('=') + 1);
            }
            const bool lower =
                std::any_of(original.begin(), original.end(), [](char c) { return c >= 'a' && c <= 'z'; });
            if (lower) {
                for (char& c : encoded) {
                    c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
                }
            }
            return encoded;
        }
        case Form::Utf16:
            return encode_utf16(replacement, decoded.big_endian);
        case Form::Zlib:
        case Form::Gzip:
            return deflate(decoded.form, replacement);
        case Form::ZipEntry:
            // The archive holds the entry's size and checksum: it is never written again.
        case Form::FullTextTerms:
            // An index is emptied, never written term by term.
            break;
    }
    return std::string(replacement);
}

std::string deflate(Form form, std::string_view bytes) {
    z_stream stream{};
    const int window = form == Form::Gzip ? 16 + MAX_WBITS : MAX_WBITS;
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
    }
    std::unique_ptr<z_stream, DeflateEnd> owner(&stream);
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (::deflate(&stream, Z_FINISH) != Z_STREAM_END) {
        throw std::bad_alloc();
    }
    out.resize(out.size() - stream.avail_out);
    return out;
}

}  // namespace sanitize::encoded
