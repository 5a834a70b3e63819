// Finding, decoding and writing again the encoded forms of a text.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "packages/audit/forms/encoded_forms.hpp"

namespace {

using sanitize::encoded::Decoded;
using sanitize::encoded::Form;
namespace encoded = sanitize::encoded;

std::vector<Decoded> text_forms(std::string_view text) {
    std::vector<Decoded> all;
    encoded::decode_text_forms(text, true, [&](Decoded& d) { all.push_back(d); });
    return all;
}

const Decoded* find_form(const std::vector<Decoded>& all, Form form) {
    for (const Decoded& d : all) {
        if (d.form == form) {
            return &d;
        }
    }
    return nullptr;
}

struct DecodeCase {
    const char* text;
    Form form;
    std::string decoded;
};

TEST(EncodedForms, DecodesEachTextForm) {
    const std::vector<DecodeCase> cases{
        {"a%40b.example%2Fx", Form::Percent, "a@b.example/x"},
        {"first+last%20name", Form::Percent, "first last name"},
        {"%zz stays", Form::Percent, "%zz stays"},  // with the "+"-less text, no form at all
        {"&#64;&#x41;&#X42;&amp;&lt;&gt;&quot;&apos;&nope;", Form::HtmlReference, "@AB&<>\"'&nope;"},
        {"&#0; &#xD800; &#1114112;", Form::HtmlReference, "&#0; &#xD800; &#1114112;"},
        {R"(\u00eb\"\\\/\n\ud83d\ude00)", Form::JsonEscape, "\xc3\xab\"\\/\n\xf0\x9f\x98\x80"},
        // A lone surrogate stands for no character: it stays as written.
        {R"(\ud800x)", Form::JsonEscape, R"(\ud800x)"},
        {"a=40b=\r\nc=3d", Form::QuotedPrintable, "a@bc="},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.text);
        const auto all = text_forms(c.text);
        const Decoded* d = find_form(all, c.form);
        if (c.decoded == c.text) {
            EXPECT_EQ(d, nullptr) << "a text that decodes to itself is no form";
            continue;
        }
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->bytes, c.decoded);
        ASSERT_EQ(d->origins.size(), d->bytes.size() + 1);
        EXPECT_EQ(d->origins.back(), std::string_view(c.text).size());
    }
}

TEST(EncodedForms, DecodesRunsOfBase64AndHex) {
    // "any carnal pleasure." in both alphabets, padded or not, and hex of either case.
    for (const char* text : {"x YW55IGNhcm5hbCBwbGVhc3VyZS4= y", "x YW55IGNhcm5hbCBwbGVhc3VyZS4 y"}) {
        const auto all = text_forms(text);
        const Decoded* d = find_form(all, Form::Base64);
        ASSERT_NE(d, nullptr) << text;
        EXPECT_EQ(d->bytes, "any carnal pleasure.");
    }
    const auto url = text_forms("eyJzdWIiOiJhQGIuZXhhbXBsZSJ9.c2ln");
    ASSERT_NE(find_form(url, Form::Base64), nullptr);
    EXPECT_EQ(find_form(url, Form::Base64)->bytes, R"({"sub":"a@b.example"})");
    for (const char* text : {"0x6f70732d7465616d40", "6F70732D7465616D40"}) {
        const auto all = text_forms(text);
        const Decoded* d = find_form(all, Form::Hex);
        ASSERT_NE(d, nullptr) << text;
        EXPECT_EQ(d->bytes, "ops-team@");
    }
    // Short runs, and runs of only base32 or hexadecimal letters, are not read as base64.
    EXPECT_EQ(find_form(text_forms("Zm9vYmFy"), Form::Base64), nullptr);
    EXPECT_EQ(find_form(text_forms("GORIGINALRWSECRETAAAAAAAAAAAAAAAAAAAAAA"), Form::Base64), nullptr);
}

// With a margin, a unit form is decoded only around its escapes, each part with its place in
// the whole text; without one, as a whole.
TEST(EncodedForms, DecodesUnitFormsAroundTheirEscapesWithAMargin) {
    std::string text(std::size_t{1} << 20, 'w');
    text.replace(1000, 6, "%41%42");
    text.replace(600000, 3, "%43");
    std::vector<Decoded> parts;
    encoded::decode_text_forms(
        text, true,
        [&](Decoded& d) {
            if (d.form == Form::Percent) {
                parts.push_back(d);
            }
        },
        256);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].start, 1000u - 256);
    EXPECT_EQ(parts[0].end, 1003u + 256);
    EXPECT_EQ(parts[1].start, 600000u - 256);
    EXPECT_EQ(parts[1].end, 600000u + 256);
    for (const Decoded& part : parts) {
        ASSERT_EQ(part.origins.size(), part.bytes.size() + 1);
        EXPECT_EQ(part.origins.front(), part.start);
        EXPECT_EQ(part.origins.back(), part.end);
    }
    EXPECT_EQ(parts[0].bytes.substr(256, 2), "AB");
    EXPECT_EQ(parts[0].origins[257], 1003u);
    EXPECT_EQ(parts[1].bytes.substr(256, 1), "C");
    const auto whole = text_forms(text);
    ASSERT_NE(find_form(whole, Form::Percent), nullptr);
    EXPECT_EQ(find_form(whole, Form::Percent)->bytes.size(), text.size() - 6);
}

// Runs of base32 in one letter case: RFC 4648's vectors inside a text, read and written again
// in the same case and padding.
TEST(EncodedForms, ReadsAndWritesBase32Runs) {
    const struct {
        const char* text = nullptr;
        const char* decoded = nullptr;
    } cases[]{
        {"seed MZXW6YTBOI====== end", "foobar"},  // RFC 4648, section 10 (too short alone)
        {"seed KRUGKIDROVUWG2ZAMJZG653OEBTG66BA end", "The quick brown fox "},
        {"seed krugkidrovuwg2zamjzg653oebtg66ba end", "The quick brown fox "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto all = text_forms(c.text);
        const Decoded* d = find_form(all, Form::Base32);
        if (std::string_view(c.decoded).size() < 10) {
            EXPECT_EQ(d, nullptr) << "a run under 16 characters is left alone";
            continue;
        }
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->bytes, c.decoded);
        const std::string again = encoded::encode_like(*d, c.text, 0, 0, d->bytes);
        EXPECT_EQ(again, std::string_view(c.text).substr(d->start, d->end - d->start));
    }
    // Mixed letter case is no base32, and hexadecimal stays hexadecimal.
    EXPECT_EQ(find_form(text_forms("seed KRUGKIDROVUWG2zamjzg653oebtg66ba end"), Form::Base32), nullptr);
    EXPECT_EQ(find_form(text_forms("deadbeefdeadbeefdeadbeef"), Form::Base32), nullptr);
}

// Base64 in lines of one length (MIME's 76, PEM's 64, with "\n" or "\r\n") is one run, so a
// value that a line break cuts is read whole; it is written again in lines of that length
// with those breaks. Hexadecimal pairs with ":", " " or "-" between them are one run too.
TEST(EncodedForms, ReadsAndWritesRunsBrokenBySeparators) {
    std::string bytes;
    for (int i = 0; i < 100; ++i) {
        bytes += "line-" + std::to_string(i) + " holds ops-team@acme-corp.example; ";
    }
    Decoded plain;
    plain.form = Form::Base64;
    const std::string base64 = encoded::encode_like(plain, "AAAA", 0, 0, bytes);
    for (const std::size_t length : {std::size_t{76}, std::size_t{64}}) {
        for (const std::string_view line_break : {std::string_view("\n"), std::string_view("\r\n")}) {
            SCOPED_TRACE(std::to_string(length) + (line_break.size() == 2 ? " CRLF" : " LF"));
            std::string lines;
            for (std::size_t at = 0; at < base64.size(); at += length) {
                lines += base64.substr(at, length);
                lines += line_break;
            }
            const std::string text = "part: base64\n\n" + lines + "--end--";
            const auto all = text_forms(text);
            const Decoded* d = find_form(all, Form::Base64);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->bytes, bytes);
            EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Decoded& x) { return x.form == Form::Base64; }),
                      1);
            EXPECT_EQ(text.substr(d->start, d->end - d->start) + std::string(line_break), lines);
            // Written again with other bytes of the same length: the same lines.
            std::string other = bytes;
            other[0] = 'L';
            const std::string written = encoded::encode_like(*d, text, 0, 0, other);
            EXPECT_EQ(written.size(), d->end - d->start);
            EXPECT_EQ(written.find(line_break), length);
            std::string rewritten = text;
            rewritten.replace(d->start, d->end - d->start, written);
            const auto again = text_forms(rewritten);
            ASSERT_NE(find_form(again, Form::Base64), nullptr);
            EXPECT_EQ(find_form(again, Form::Base64)->bytes, other);
        }
    }
    for (const char* text :
         {"key 6f:70:73:2d:74:65:61:6d:40 end", "6F 70 73 2D 74 65 61 6D 40", "6f-70-73-2d-74-65-61-6d-40"}) {
        SCOPED_TRACE(text);
        const auto all = text_forms(text);
        const Decoded* d = find_form(all, Form::Hex);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->bytes, "ops-team@");
        const std::string written = encoded::encode_like(*d, text, 0, 0, "OPS-TEAM!");
        EXPECT_EQ(written.size(), d->end - d->start);
        EXPECT_EQ(written[2], d->separator);
    }
    // Fewer than eight pairs, or a digit that breaks the pairs, is no run: times, MAC addresses.
    for (const char* text : {"12:30:45", "aa:bb:cc:dd:ee:ff", "41:50:49:41:50:49:41:505"}) {
        EXPECT_EQ(find_form(text_forms(text), Form::Hex), nullptr) << text;
    }
}

// Written again: the standard alphabet padded, as RFC 4648 section 10 shows it; the URL
// alphabet as the original was (here unpadded).
TEST(EncodedForms, WritesBase64AsRfc4648) {
    const std::vector<std::pair<std::string, std::string>> vectors{{"", ""},
                                                                   {"f", "Zg=="},
                                                                   {"fo", "Zm8="},
                                                                   {"foo", "Zm9v"},
                                                                   {"foob", "Zm9vYg=="},
                                                                   {"fooba", "Zm9vYmE="},
                                                                   {"foobar", "Zm9vYmFy"}};
    const std::string source = "YW55IGNhcm5hbCBwbGVhc3VyZS4=";
    Decoded padded;
    padded.form = Form::Base64;
    padded.start = 0;
    padded.end = source.size();
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(encoded::encode_like(padded, source, 0, 0, bytes), text);
    }
    const std::string url_source = "YW55IGNhcm5hbC-_bGVhc3VyZS4";
    Decoded url = padded;
    url.end = url_source.size();
    EXPECT_EQ(encoded::encode_like(url, url_source, 0, 0, "\xfb\xff"), "-_8");
}

struct StyleCase {
    const char* source;  // one unit form, the whole text replaced
    Form form;
    const char* replacement;
    const char* written;
};

TEST(EncodedForms, WritesAUnitFormInTheStyleOfItsUnits) {
    const std::vector<StyleCase> cases{
        // Only what was escaped, and what must be.
        {"ops-team%40acme-corp.com", Form::Percent, "kai.x1@example.org", "kai.x1%40example.org"},
        {"Zo%C3%AB+M%C3%BCller", Form::Percent, "a b@c.d", "a+b%40c.d"},
        // Every character, where every one was; the digits' case kept.
        {"%6f%70%73%40", Form::Percent, "k@", "%6b%40"},
        {"&#111;&#112;&#115;", Form::HtmlReference, "k@", "&#107;&#64;"},
        {"ops&#x40;x", Form::HtmlReference, "a@b", "a&#x40;b"},
        {R"(\u006f\u0070)", Form::JsonEscape, "k\xc3\xab", R"(\u006b\u00eb)"},
        {R"(Zo\u00eb)", Form::JsonEscape, "M\xc3\xbc\"x", R"(M\u00fc\"x)"},
        {"=6F=70=73", Form::QuotedPrintable, "k=", "=6B=3D"},
    };
    for (const StyleCase& c : cases) {
        SCOPED_TRACE(c.source);
        const auto all = text_forms(c.source);
        const Decoded* d = find_form(all, c.form);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(encoded::encode_like(*d, c.source, 0, std::string_view(c.source).size(), c.replacement), c.written);
    }
}

std::string zlib_of(const std::string& text) {
    uLongf size = compressBound(text.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
    out.resize(size);
    return out;
}

TEST(EncodedForms, InflatesStreamsWithinTheLimits) {
    const std::string text = "a token in a stream";
    std::vector<Decoded> found;
    encoded::decode_blob_forms(zlib_of(text), false, true, {}, [&](Decoded& d) { found.push_back(d); });
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].form, Form::Zlib);
    EXPECT_EQ(found[0].bytes, text);
    EXPECT_FALSE(found[0].truncated);

    // The same stream written again as gzip reads back the same.
    const std::string gzip = encoded::deflate(Form::Gzip, text);
    found.clear();
    encoded::decode_blob_forms(gzip, false, true, {}, [&](Decoded& d) { found.push_back(d); });
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].form, Form::Gzip);
    EXPECT_EQ(found[0].bytes, text);

    // 16 MiB of zeros in about 16 KiB: the floor of the ratio limit stops it at 1 MiB.
    const std::string bomb = zlib_of(std::string(std::size_t{16} << 20, '\0'));
    found.clear();
    encoded::decode_blob_forms(bomb, false, true, {}, [&](Decoded& d) { found.push_back(d); });
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0].truncated);
    EXPECT_EQ(found[0].bytes.size(), std::max<std::size_t>(std::size_t{1} << 20, bomb.size() * 200));

    // A header without a stream after it is searched as it is.
    found.clear();
    encoded::decode_blob_forms(std::string("\x78\x9c garbage here", 15), false, true, {},
                               [&](Decoded& d) { found.push_back(d); });
    EXPECT_TRUE(found.empty());
}

// Streams after other bytes (a header of a format of its own), and the members of a gzip file
// one after another, are each found, with where they end; in a text only a stream at its start
// is. Together they stay within the limits.
TEST(EncodedForms, FindsEveryStreamOfABlob) {
    const std::string first = "the first member";
    const std::string second = "the second member";
    const std::string header("\x00\x00\x01\x2a", 4);
    const std::string blob = header + zlib_of(first) + encoded::deflate(Form::Gzip, first) +
                             encoded::deflate(Form::Gzip, second) + std::string("\x00trailer", 8);
    std::vector<Decoded> found;
    encoded::decode_blob_forms(blob, false, true, {}, [&](Decoded& d) { found.push_back(d); });
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].form, Form::Zlib);
    EXPECT_EQ(found[0].start, header.size());
    EXPECT_EQ(found[0].end, header.size() + zlib_of(first).size());
    EXPECT_EQ(found[0].bytes, first);
    EXPECT_EQ(found[1].form, Form::Gzip);
    EXPECT_EQ(found[1].start, found[0].end);
    EXPECT_EQ(found[1].bytes, first);
    EXPECT_EQ(found[2].form, Form::Gzip);
    EXPECT_EQ(found[2].bytes, second);
    EXPECT_EQ(found[2].end, blob.size() - 8);

    found.clear();
    encoded::decode_blob_forms(blob, false, false, {}, [&](Decoded& d) { found.push_back(d); });
    EXPECT_TRUE(found.empty()) << "not at the start of a text";

    // An entry of a zip archive: its local header, then its data as a raw deflate stream.
    std::string raw = zlib_of(second);
    raw = raw.substr(2, raw.size() - 6);  // without zlib's header and checksum
    std::string zip("PK\3\4\x14\0\0\0\x08\0", 10);
    zip += std::string(16, '\0');
    zip += std::string("\x08\0\0\0", 4) + "note.txt" + raw + std::string("PK\1\2", 4);
    found.clear();
    encoded::decode_blob_forms(zip, false, true, {}, [&](Decoded& d) { found.push_back(d); });
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].form, Form::ZipEntry);
    EXPECT_EQ(found[0].bytes, second);
    EXPECT_EQ(found[0].start, 38u);

    // Two bombs share the limits: the second is cut before its first byte, and says so.
    const std::string bomb = zlib_of(std::string(std::size_t{4} << 20, '\0'));
    encoded::Limits limits;
    limits.max_inflated = std::size_t{3} << 20;
    limits.max_ratio = 0;
    found.clear();
    encoded::decode_blob_forms(bomb + bomb, false, true, limits, [&](Decoded& d) { found.push_back(d); });
    ASSERT_EQ(found.size(), 1u) << "the first is cut, so where it ends is not known";
    EXPECT_TRUE(found[0].truncated);
    EXPECT_EQ(found[0].bytes.size(), limits.max_inflated);
}

TEST(EncodedForms, ReadsUtf16InBothByteOrders) {
    const std::string le("a\0@\0", 4);
    std::vector<Decoded> found;
    encoded::decode_blob_forms(le, true, false, {}, [&](Decoded& d) { found.push_back(d); });
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0].bytes, "a@");
    EXPECT_EQ(encoded::encode_like(found[0], le, 0, 0, "b\xc3\xab"), std::string("b\0\xeb\0", 4));
}

}  // namespace
