#pragma once
// The encoded forms in which a text stands inside another one: percent- and form-encoding,
// HTML character references, JSON backslash escapes, quoted-printable, base64 and base64url,
// base32, hexadecimal, UTF-16, and zlib or gzip streams. Each can be found in a text, decoded, and
// written again in the same style, so that a value found inside a form can be replaced in it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sanitize::encoded {

enum class Form {
    Percent,          // %XX, and "+" for a space
    HtmlReference,    // &#DDD; &#xHH; and the five named references
    JsonEscape,       // \uXXXX (surrogate pairs included) and the other backslash escapes
    QuotedPrintable,  // =XX and soft line breaks
    Base64,           // runs of the standard or the URL alphabet, padded or not
    Hex,              // runs of hexadecimal digits, in either case
    Utf16,            // a blob that spells text in UTF-16 (either byte order)
    Zlib,             // a zlib stream
    Gzip,             // a gzip stream
    ZipEntry,         // the deflated data of an entry of a zip archive (read only, never written)
    Base32,           // runs of RFC 4648's base32 alphabet in one letter case, padded or not
    FullTextTerms,    // the terms a full-text index keeps of a text (never decoded from a cell)
};
// How many forms there are: every table of forms has a row for each, in this order.
inline constexpr std::size_t FORM_COUNT = static_cast<std::size_t>(Form::FullTextTerms) + 1;

// How a value stands in the form, for messages: "base64-encoded", "gzip-compressed", ...
std::string_view describe(Form form);
// The form's name in machine-readable output: "base64", "gzip", "json_escape", ...
std::string_view form_name(Form form);

// Forms whose every character is written on its own (a unit of one or a few bytes): a part
// of such a text can be replaced without touching the rest.
bool is_unit_form(Form form);

// A stretch of a text in one form, and what it decodes to.
struct Decoded {
    Form form = Form::Percent;
    std::size_t start = 0;  // the stretch in the text it was found in
    std::size_t end = 0;
    std::string bytes;  // what it decodes to
    // Unit forms only, when asked for: where in the text the unit of each decoded byte begins,
    // and one more entry, `end`. The bytes of one unit share its beginning.
    std::vector<std::uint32_t> origins;
    // Bytes order of UTF-16 (Utf16), or whether a stream was cut by the limits, and so not
    // searched whole (Zlib, Gzip).
    bool big_endian = false;
    bool truncated = false;
    // Base64 in lines (MIME, PEM): the characters of each full line and the break after it
    // ("\n" or "\r\n"); 0 for one run.
    std::size_t line_length = 0;
    std::string_view line_break;
    // Hexadecimal pairs with a character between them ("41:50", "41 50", "41-50"); 0 for none.
    char separator = 0;
};

struct Limits {
    // At most this many bytes out of one compressed stream...
    std::size_t max_inflated = std::size_t{64} << 20;
    // ...and at most this many times its own size (with a floor of `ratio_floor` bytes);
    // 0 for no limit by size.
    std::size_t max_ratio = 200;
    std::size_t ratio_floor = std::size_t{1} << 20;
    // False: no stream is inflated at all (in bytes that are a copy of others, whose streams
    // are read there).
    bool streams = true;

    // What the limits allow out of a stream of `size` bytes.
    std::size_t allowed(std::size_t size) const;
};

// Shortest run of base64 or hexadecimal characters that is decoded.
constexpr std::size_t MIN_RUN = 16;

// Calls on_decoded for every stretch of `text` in one of the text forms (percent, HTML, JSON
// escapes, quoted-printable, base64, base32, hex) that decodes to something else. Base64 broken into
// lines of one length (MIME's 76 characters, PEM's 64) is one stretch, and so are hexadecimal
// pairs with ":", " " or "-" between them. A unit form covers
// the whole text as one stretch; with a `margin`, each part of the text that holds its escapes,
// with `margin` bytes before the first and after the last, is a stretch of its own (a large
// text with few escapes is decoded, and searched, only around them). With `origins`, unit
// forms fill in their origins (where in the whole text each unit begins).
void decode_text_forms(std::string_view text, bool origins, const std::function<void(Decoded&)>& on_decoded,
                       std::size_t margin = 0);

// Calls on_decoded for what a blob holds: a zlib or gzip stream at its start, and with
// `anywhere` every stream after other bytes too (a header of another format, the next member
// of a gzip file), all of them together inflated within the limits (a stream that does not
// inflate gives nothing; one cut by the limits is `truncated`); and UTF-16 text in each byte
// order and alignment (when `utf16`).
void decode_blob_forms(std::string_view bytes, bool utf16, bool anywhere, const Limits& limits,
                       const std::function<void(Decoded&)>& on_decoded);

// Whether bytes read as text: valid UTF-8 without control characters other than white space.
bool reads_as_text(std::string_view bytes);

// Whether bytes begin with the header of a zlib or gzip stream, which decode_blob_forms inflates.
bool begins_stream(std::string_view bytes);

// `replacement` written in the form of `decoded`: for a unit form, in the style of the units of
// source[origin_start, origin_end) (the same characters escaped, the same digits' case); for
// the other forms, the whole stretch again (the same alphabet and padding, the same case, the
// same byte order, the same stream format). `source` is the text the stretch was found in.
std::string encode_like(const Decoded& decoded, std::string_view source, std::size_t origin_start,
                        std::size_t origin_end, std::string_view replacement);

// Bytes compressed as a zlib or gzip stream (`form`), at the library's default level.
std::string deflate(Form form, std::string_view bytes);

}  // namespace sanitize::encoded
