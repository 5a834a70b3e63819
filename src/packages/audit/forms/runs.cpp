// Runs of base64 (either alphabet, in one run or in lines), base32 (one letter case) and
// hexadecimal digits (in one run or in separated pairs), found in one scan of a text.
#include <algorithm>
#include <cstdint>
#include <string>

#include "packages/audit/forms/form_codecs.hpp"
#include "support/encoding.hpp"

namespace sanitize::encoded::detail {
namespace {

bool is_base64(unsigned char c) {
    return base64_digit_value(c) >= 0;
}

void hex_bytes(std::string_view text, std::size_t from, std::size_t to, std::string& out) {
    out.clear();
    out.reserve((to - from) / 2);
    for (std::size_t i = from; i + 1 < to; i += 2) {
        out += static_cast<char>(pair_value(text, i));
    }
}

// A run of base32 in one letter case (folder secrets, one-time-password seeds): no base64 of
// text, which mixes the cases, and no hexadecimal, which has 0, 1, 8 and 9.
bool is_base32_run(std::string_view run) {
    bool upper = false;
    bool lower = false;
    for (const char c : run) {
        if (base32_digit_value(static_cast<unsigned char>(c)) < 0) {
            return false;
        }
        upper = upper || (c >= 'A' && c <= 'Z');
        lower = lower || (c >= 'a' && c <= 'z');
    }
    return !(upper && lower);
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

// A run of base64 characters in a text, and what its characters are.
struct Run {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t padded = 0;  // after the "=" (at most two) that follow it
    bool all_hex = true;
    bool long_hex = false;  // MIN_RUN hexadecimal digits in a row, or more
};

// The next run of MIN_RUN base64 characters or more at or after `from`, in `run`. Runs
// shorter than MIN_RUN (most words) are stepped over without being read whole: a run of
// MIN_RUN or more that begins in [i, i + MIN_RUN) holds the byte at i + MIN_RUN - 1. Every run
// begins at `from` or after a byte that is not base64, as when read byte by byte.
bool next_run(std::string_view text, std::size_t from, Run& run) {
    const std::size_t size = text.size();
    const auto base64_at = [&](std::size_t at) { return is_base64(static_cast<unsigned char>(text[at])); };
    for (std::size_t i = from; i + MIN_RUN <= size;) {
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
        run.start = start;
        run.end = end;
        return true;
    }
    return false;
}

// Which of the run's characters are hexadecimal digits, and where its padding ends.
void measure_run(std::string_view text, Run& run) {
    run.all_hex = true;
    run.long_hex = false;
    std::size_t hex_run = 0;
    for (std::size_t k = run.start; k < run.end; ++k) {
        const bool hex = hex_digit_value(static_cast<unsigned char>(text[k])) >= 0;
        run.all_hex = run.all_hex && hex;
        hex_run = hex ? hex_run + 1 : 0;
        run.long_hex = run.long_hex || hex_run >= MIN_RUN;
    }
    run.padded = run.end;
    while (run.padded < text.size() && run.padded - run.end < 2 && text[run.padded] == '=') {
        ++run.padded;
    }
}

// The block of base64 lines (MIME, PEM) that the run begins, as one stretch: where it ends,
// or 0 when the run begins none worth decoding.
std::size_t decode_base64_lines(std::string_view text, const Run& run, Decoded& decoded, std::string& joined,
                                const OnDecoded& on_decoded) {
    std::string_view line_break;
    const std::size_t block_end = base64_block(text, run.start, run.end, joined, line_break);
    if (block_end == 0 || !worth_base64(joined)) {
        return 0;
    }
    decoded.form = Form::Base64;
    decoded.start = run.start;
    decoded.end = block_end;
    decoded.line_length = run.end - run.start;
    decoded.line_break = line_break;
    std::size_t characters = joined.size();
    while (characters > 0 && joined[characters - 1] == '=') {
        --characters;
    }
    base64_decode(std::string_view(joined).substr(0, characters), Decoding::Lenient, decoded.bytes);
    on_decoded(decoded);
    decoded.line_length = 0;
    decoded.line_break = {};
    return block_end;
}

void decode_base32_run(std::string_view text, const Run& run, Decoded& decoded, const OnDecoded& on_decoded) {
    decoded.form = Form::Base32;
    decoded.start = run.start;
    decoded.end = run.padded;
    base32_decode(text.substr(run.start, run.end - run.start), Decoding::Lenient, decoded.bytes);
    on_decoded(decoded);
}

void decode_base64_run(std::string_view text, const Run& run, Decoded& decoded, const OnDecoded& on_decoded) {
    // The run's length (with its padding) tells where its groups of four begin.
    const std::size_t length = run.padded - run.start;
    const std::size_t skip = length % 4 == 0 || run.padded == run.end ? 0 : length % 4;
    decoded.form = Form::Base64;
    decoded.start = run.start + skip;
    decoded.end = run.padded;
    base64_decode(text.substr(decoded.start, run.end - decoded.start), Decoding::Lenient, decoded.bytes);
    on_decoded(decoded);
}

// Hexadecimal runs stand inside base64 ones, or are all of one: each of MIN_RUN digits or
// more, in both alignments when its length is odd.
void decode_hex_runs(std::string_view text, const Run& run, Decoded& decoded, const OnDecoded& on_decoded) {
    for (std::size_t h = run.start; h < run.end;) {
        if (hex_digit_value(static_cast<unsigned char>(text[h])) < 0) {
            ++h;
            continue;
        }
        std::size_t h_end = h;
        while (h_end < run.end && hex_digit_value(static_cast<unsigned char>(text[h_end])) >= 0) {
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
}

// `in_segments`: the run stands between dots, as the parts of a JSON web token do, which are
// never padded.
std::string encode_base64(std::string_view original, std::string_view bytes, bool in_segments) {
    const bool url = original.find_first_of("-_") != std::string_view::npos;
    // Padded where the original was, or could have been (the standard alphabet's way).
    const bool padded = original.ends_with('=') || (!url && !in_segments && original.size() % 4 == 0);
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         url ? Base64Alphabet::Url : Base64Alphabet::Standard, padded);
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

}  // namespace

void decode_runs(std::string_view text, const OnDecoded& on_decoded) {
    // One set of buffers for every run of the text.
    Decoded decoded;
    std::string joined;
    Run run;
    for (std::size_t i = 0; next_run(text, i, run);) {
        measure_run(text, run);
        const std::string_view characters = text.substr(run.start, run.end - run.start);
        if (!run.all_hex && run.padded == run.end) {
            if (const std::size_t block_end = decode_base64_lines(text, run, decoded, joined, on_decoded)) {
                i = block_end;
                continue;
            }
        }
        if (!run.all_hex && is_base32_run(characters)) {
            decode_base32_run(text, run, decoded, on_decoded);
        }
        if (!run.all_hex && worth_base64(characters)) {
            decode_base64_run(text, run, decoded, on_decoded);
        }
        if (run.long_hex) {
            decode_hex_runs(text, run, decoded, on_decoded);
        }
        i = run.padded;
    }
}

// least MIN_RUN / 2 pairs: each as one stretch.
void decode_separated_hex(std::string_view text, const OnDecoded& on_decoded) {
    constexpr std::size_t MIN_PAIRS = MIN_RUN / 2;
    Decoded decoded;
    for (const char separator : {':', ' ', '-'}) {
        for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, at + 1)) {
            // `at` separates two pairs, and no pair comes before the first.
            if (at < 2 || !hex_pair_at(text, at - 2) || !hex_pair_at(text, at + 1) ||
                (at >= 3 && hex_digit_value(static_cast<unsigned char>(text[at - 3])) >= 0) ||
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
            if (pairs < MIN_PAIRS ||
                (end < text.size() && hex_digit_value(static_cast<unsigned char>(text[end])) >= 0)) {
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

std::string encode_base64_like(const Decoded& decoded, std::string_view source, std::size_t /*origin_start*/,
                               std::size_t /*origin_end*/, std::string_view replacement) {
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

std::string encode_hex_like(const Decoded& decoded, std::string_view source, std::size_t /*origin_start*/,
                            std::size_t /*origin_end*/, std::string_view replacement) {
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

std::string encode_base32_like(const Decoded& decoded, std::string_view source, std::size_t /*origin_start*/,
                               std::size_t /*origin_end*/, std::string_view replacement) {
    // In the same letter case, padded where the original was.
    const std::string_view original = source.substr(decoded.start, decoded.end - decoded.start);
    std::string encoded = base32_encode(reinterpret_cast<const unsigned char*>(replacement.data()), replacement.size());
    if (original.find('=') == std::string_view::npos) {
        encoded.erase(encoded.find_last_not_of('=') + 1);
    }
    const bool lower = std::any_of(original.begin(), original.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    if (lower) {
        for (char& c : encoded) {
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        }
    }
    return encoded;
}

}  // namespace sanitize::encoded::detail
