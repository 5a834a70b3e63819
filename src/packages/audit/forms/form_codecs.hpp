#pragma once
// What the files of the forms share: the builder of decoded bytes, and each family's decoders
// and encoders (text escapes, runs of base64, base32 and hexadecimal, compressed streams,
// UTF-16), which the table of forms in encoded_forms.cpp puts in rows.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "packages/audit/forms/encoded_forms.hpp"
#include "support/encoding.hpp"

namespace sanitize::encoded::detail {

using OnDecoded = std::function<void(Decoded&)>;

// Base64 lines longer than this are not taken for a block of lines (nor their padding, by
// quoted-printable, for anything but a soft line break).
constexpr std::size_t MAX_BASE64_LINE = 1024;

inline bool hex_pair_at(std::string_view text, std::size_t at) {
    return at + 1 < text.size() && hex_digit_value(static_cast<unsigned char>(text[at])) >= 0 &&
           hex_digit_value(static_cast<unsigned char>(text[at + 1])) >= 0;
}

inline int pair_value(std::string_view text, std::size_t at) {
    return hex_digit_value(static_cast<unsigned char>(text[at])) * 16 +
           hex_digit_value(static_cast<unsigned char>(text[at + 1]));
}

inline void append_hex_byte(std::string& out, unsigned value, bool upper) {
    out += hex_digit(value >> 4, upper);
    out += hex_digit(value, upper);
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

// A form whose every unit is written on its own: whether a text may hold one of its units
// (a cheap test before it is decoded), the characters every unit begins with, and the
// decoding of a stretch unit by unit.
struct UnitDecoder {
    bool (*may_hold)(std::string_view text) = nullptr;
    std::string_view markers;
    void (*decode)(std::string_view text, Builder& out) = nullptr;
};

// `replacement` written in the form of `decoded`, found in `source` (see encode_like).
using EncoderFunction = std::string(const Decoded& decoded, std::string_view source, std::size_t origin_start,
                                    std::size_t origin_end, std::string_view replacement);
using Encoder = EncoderFunction*;

// ---------------------------------------------------------------- text escapes (text_escapes.cpp)
extern const UnitDecoder PERCENT_DECODER;
extern const UnitDecoder HTML_DECODER;
extern const UnitDecoder JSON_ESCAPE_DECODER;
extern const UnitDecoder QUOTED_PRINTABLE_DECODER;
EncoderFunction encode_percent_like;
EncoderFunction encode_html_like;
EncoderFunction encode_json_like;

// ---------------------------------------------------------------- runs (runs.cpp)
// Runs of base64, base32 and hexadecimal characters, found in one scan of the text.
void decode_runs(std::string_view text, const OnDecoded& on_decoded);
// Hexadecimal pairs with one separator between them ("41:50:49", "41 50 49", "41-50-49").
void decode_separated_hex(std::string_view text, const OnDecoded& on_decoded);
EncoderFunction encode_base64_like;
EncoderFunction encode_base32_like;
EncoderFunction encode_hex_like;

// ---------------------------------------------------------------- streams (streams.cpp)
bool is_zlib(std::string_view bytes);
bool is_gzip(std::string_view bytes);
// The zlib and gzip streams of a blob, and with `anywhere` the entries of a zip archive in it.
void decode_streams(std::string_view bytes, bool anywhere, const Limits& limits, const OnDecoded& on_decoded);
EncoderFunction encode_stream_like;

// ---------------------------------------------------------------- UTF-16 (utf16.cpp)
// A blob read as UTF-16 in each byte order and alignment.
void decode_utf16_forms(std::string_view bytes, const OnDecoded& on_decoded);
EncoderFunction encode_utf16_like;

}  // namespace sanitize::encoded::detail
