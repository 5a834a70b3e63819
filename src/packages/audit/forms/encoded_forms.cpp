#include "packages/audit/forms/encoded_forms.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "packages/audit/forms/form_codecs.hpp"
#include "support/utf8.hpp"

namespace sanitize::encoded {
namespace {

using detail::Encoder;
using detail::OnDecoded;
using detail::UnitDecoder;

// A form: how a value stands in it (for messages), its name in machine-readable output, how
// it is decoded unit by unit (unit forms only: the other forms are found by the scans of their
// family below) and how a replacement is written in it (none: never written again).
struct FormRow {
    Form form;
    std::string_view words;
    std::string_view name;
    const UnitDecoder* units;
    Encoder encode;
};

// One row for each form, in the order of the forms: a form without its row fails to build.
// Unit forms are decoded in this order.
constexpr std::array<FormRow, FORM_COUNT> FORMS{{
    {Form::Percent, "percent-encoded", "percent", &detail::PERCENT_DECODER, detail::encode_percent_like},
    {Form::HtmlReference, "written as HTML character references", "html_reference", &detail::HTML_DECODER,
     detail::encode_html_like},
    {Form::JsonEscape, "JSON-escaped", "json_escape", &detail::JSON_ESCAPE_DECODER, detail::encode_json_like},
    {Form::QuotedPrintable, "quoted-printable", "quoted_printable", &detail::QUOTED_PRINTABLE_DECODER,
     detail::encode_percent_like},
    {Form::Base64, "base64-encoded", "base64", nullptr, detail::encode_base64_like},
    {Form::Hex, "hex-encoded", "hex", nullptr, detail::encode_hex_like},
    {Form::Utf16, "UTF-16-encoded", "utf16", nullptr, detail::encode_utf16_like},
    {Form::Zlib, "zlib-compressed", "zlib", nullptr, detail::encode_stream_like},
    {Form::Gzip, "gzip-compressed", "gzip", nullptr, detail::encode_stream_like},
    // The archive holds the entry's size and checksum: it is never written again.
    {Form::ZipEntry, "in a zip archive", "zip_entry", nullptr, nullptr},
    {Form::Base32, "base32-encoded", "base32", nullptr, detail::encode_base32_like},
    // An index is emptied, never written term by term.
    {Form::FullTextTerms, "in the terms of a full-text index", "full_text_terms", nullptr, nullptr},
}};

constexpr bool every_form_has_its_row() {
    for (std::size_t i = 0; i < FORMS.size(); ++i) {
        if (FORMS[i].form != static_cast<Form>(i) || FORMS[i].words.empty() || FORMS[i].name.empty()) {
            return false;
        }
    }
    return true;
}
static_assert(every_form_has_its_row(), "FORMS needs one row for each form, in the order of the forms");

const FormRow& row_of(Form form) {
    return FORMS[static_cast<std::size_t>(form)];
}

// The scans of a text for the forms found by their characters rather than unit by unit, in
// the order their stretches are reported.
constexpr std::array<void (*)(std::string_view, const OnDecoded&), 2> TEXT_SCANS{
    detail::decode_runs,
    detail::decode_separated_hex,
};

// One stretch of `text` decoded unit by unit; reported when it decodes to something else.
void decode_part(std::string_view text, const FormRow& row, bool origins, std::size_t start, std::size_t end,
                 const OnDecoded& on_decoded) {
    const std::string_view part = text.substr(start, end - start);
    Decoded decoded;
    decoded.form = row.form;
    decoded.start = start;
    decoded.end = end;
    // About as long as the text: grown once, not step by step.
    decoded.bytes.reserve(part.size());
    if (origins) {
        decoded.origins.reserve(part.size() + 1);
    }
    detail::Builder builder(decoded, origins, start);
    row.units->decode(part, builder);
    builder.finish(part.size());
    if (decoded.bytes != part) {
        on_decoded(decoded);
    }
}

// The whole text as one stretch; with a margin, each stretch that holds the form's markers,
// `margin` bytes on either side, on its own. Every unit begins with a marker, so no unit is
// cut where a stretch ends: the text between stretches holds none.
void decode_unit_form(std::string_view text, const FormRow& row, bool origins, std::size_t margin,
                      const OnDecoded& on_decoded) {
    if (margin == 0) {
        decode_part(text, row, origins, 0, text.size(), on_decoded);
        return;
    }
    const std::string_view markers = row.units->markers;
    std::size_t start = 0;
    std::size_t end = 0;
    bool open = false;
    for (std::size_t at = text.find_first_of(markers); at != std::string_view::npos;
         at = text.find_first_of(markers, at + 1)) {
        const std::size_t from = at > margin ? at - margin : 0;
        if (open && from > end) {
            decode_part(text, row, origins, start, end, on_decoded);
            open = false;
        }
        if (!open) {
            start = from;
            open = true;
        }
        end = std::min(text.size(), at + margin);
    }
    if (open) {
        decode_part(text, row, origins, start, end, on_decoded);
    }
}

}  // namespace

std::size_t Limits::allowed(std::size_t size) const {
    if (max_ratio == 0) {
        return max_inflated;
    }
    const std::size_t by_ratio = size > max_inflated / max_ratio ? max_inflated : size * max_ratio;
    return std::min(max_inflated, std::max(ratio_floor, by_ratio));
}

std::string_view describe(Form form) {
    return row_of(form).words;
}

std::string_view form_name(Form form) {
    return row_of(form).name;
}

bool is_unit_form(Form form) {
    return row_of(form).units != nullptr;
}

void decode_text_forms(std::string_view text, bool origins, const std::function<void(Decoded&)>& on_decoded,
                       std::size_t margin) {
    if (text.size() > UINT32_MAX - 1) {
        return;  // origins are 32 bits; no cell is this large
    }
    // Which forms the text may hold, by searches for their markers (which the library does
    // many bytes at a time); a run of base64 or hexadecimal is looked for by its own scan.
    for (const FormRow& row : FORMS) {
        if (row.units != nullptr && row.units->may_hold(text)) {
            decode_unit_form(text, row, origins, margin, on_decoded);
        }
    }
    if (text.size() >= MIN_RUN) {
        for (const auto scan : TEXT_SCANS) {
            scan(text, on_decoded);
        }
    }
}

bool begins_stream(std::string_view bytes) {
    return detail::is_zlib(bytes) || detail::is_gzip(bytes);
}

void decode_blob_forms(std::string_view bytes, bool utf16, bool anywhere, const Limits& limits,
                       const std::function<void(Decoded&)>& on_decoded) {
    detail::decode_streams(bytes, anywhere, limits, on_decoded);
    if (utf16 && bytes.size() >= 2) {
        detail::decode_utf16_forms(bytes, on_decoded);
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
    const Encoder encode = row_of(decoded.form).encode;
    return encode != nullptr ? encode(decoded, source, origin_start, origin_end, replacement)
                             : std::string(replacement);
}

}  // namespace sanitize::encoded
