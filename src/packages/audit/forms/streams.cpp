// Compressed streams: zlib and gzip streams, at a blob's start or after other bytes, and the
// deflated entries of a zip archive; all inflated within the limits of one blob.
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "packages/audit/forms/form_codecs.hpp"

namespace sanitize::encoded::detail {
namespace {

struct InflateEnd {
    void operator()(z_stream* stream) const noexcept { inflateEnd(stream); }
};

struct DeflateEnd {
    void operator()(z_stream* stream) const noexcept { deflateEnd(stream); }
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

// Every stream of the bytes, at their start or after other data (a header of a format of
// its own, the members of a gzip file one after another), together within `left`; counts the
// streams tried in `attempts`.
void decode_zlib_and_gzip(std::string_view bytes, bool anywhere, Limits& left, std::size_t& attempts,
                          const OnDecoded& on_decoded) {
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
}

// The entries of a zip archive, each its own raw deflate stream, within the same limits.
void decode_zip_entries(std::string_view bytes, bool anywhere, Limits& left, std::size_t& attempts,
                        const OnDecoded& on_decoded) {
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
}

}  // namespace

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

void decode_streams(std::string_view bytes, bool anywhere, const Limits& limits, const OnDecoded& on_decoded) {
    // A text holds a stream only as a whole.
    Limits left = limits;
    std::size_t attempts = limits.streams ? 0 : MAX_STREAM_ATTEMPTS;
    decode_zlib_and_gzip(bytes, anywhere, left, attempts, on_decoded);
    decode_zip_entries(bytes, anywhere, left, attempts, on_decoded);
}

std::string encode_stream_like(const Decoded& decoded, std::string_view /*source*/, std::size_t /*origin_start*/,
                               std::size_t /*origin_end*/, std::string_view replacement) {
    return deflate(decoded.form, replacement);
}

}  // namespace sanitize::encoded::detail

namespace sanitize::encoded {

std::string deflate(Form form, std::string_view bytes) {
    z_stream stream{};
    const int window = form == Form::Gzip ? 16 + MAX_WBITS : MAX_WBITS;
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
    }
    std::unique_ptr<z_stream, detail::DeflateEnd> owner(&stream);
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