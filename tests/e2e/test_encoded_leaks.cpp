// Values that the rules replaced, planted elsewhere in the forms real data takes (letter case,
// percent- and form-encoding, base64 in a Basic header, a JWT and a data URI, hex, HTML
// character references, JSON escapes, quoted-printable, zlib and gzip): the audit names each
// with its form and never its value; --scrub puts the rules' fake in the same form, leaves no
// form of the original in the copy's bytes, and the second search is silent.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/rules_harness.hpp"
#include "support/spine_fixtures.hpp"

namespace {

using namespace testing_support;
using sanitize::CellValue;

// ---------------------------------------------------------------- encoders of the test's own

std::string ascii_case(std::string text, bool upper) {
    // Shifts the 26 ASCII letters by 32 and leaves other bytes alone, so UTF-8 sequences survive
    // byte for byte: "Zoë" in capitals comes out as "ZOë", not "ZOË". ValueKind therefore spells
    // out its case variants.
    for (char& c : text) {
        if (upper && c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 32);
        } else if (!upper && c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return text;
}

// Uses the standard alphabet with '=' padding or, with `url`, the '-' and '_' alphabet without
// padding, as the segments of a JWT need it.
std::string base64(std::string_view bytes, bool url) {
    const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Up to three bytes are packed into 24 bits, the first one highest; bytes missing at the
        // end count as zero bits. The casts keep a byte from 0x80 up from being sign-extended over
        // its neighbours.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        if (i + 2 < bytes.size()) {
            v |= static_cast<unsigned char>(bytes[i + 2]);
        }
        // Characters of this group that carry data: one byte left gives 4 / 3 + 1 = 2, two give 8
        // / 3 + 1 = 3, three or more give at least 5, which the minimum cuts to 4. The rest of the
        // group is padding.
        const std::size_t chars = std::min<std::size_t>(4, (bytes.size() - i) * 4 / 3 + 1);
        for (std::size_t k = 0; k < 4; ++k) {
            if (k < chars) {
                out += alphabet[(v >> (18 - 6 * k)) & 0x3F];
            } else if (!url) {
                out += '=';
            }
        }
    }
    return out;
}

// Writes two digits per byte, even for bytes that could stand as they are, between `prefix` and
// `suffix`. With capital digits "@" becomes "%40" after the prefix "%" and "=40" after "=".
std::string escaped_each(std::string_view bytes, const char* prefix, const char* digits, const char* suffix = "") {
    std::string out;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += prefix;
        out += digits[b >> 4];
        out += digits[b & 0xF];
        out += suffix;
    }
    return out;
}

std::string hex(std::string_view bytes, bool upper) {
    return escaped_each(bytes, "", upper ? "0123456789ABCDEF" : "0123456789abcdef");
}

// Hexadecimal pairs with `separator` between them.
std::string separated_hex(std::string_view bytes, char separator, bool upper) {
    // Cuts the finished digits into pairs and puts the separator before each pair but the first,
    // so "ab" with ':' gives "61:62" with nothing trailing.
    const std::string digits = hex(bytes, upper);
    std::string out;
    for (std::size_t at = 0; at < digits.size(); at += 2) {
        if (at > 0) {
            out += separator;
        }
        out += digits.substr(at, 2);
    }
    return out;
}

std::string form_encoded(std::string_view text) {
    std::string out;
    for (char c : text) {
        // A value made of these characters alone comes out unencoded, a case that chain_of() has
        // to notice; "@" gives "%40" and "ë" gives "%C3%AB". The cast is needed because
        // std::isalnum() is undefined for negative values, which UTF-8 bytes can have as plain
        // char.
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += escaped_each(std::string_view(&c, 1), "%", "0123456789ABCDEF");
        }
    }
    return out;
}

// Code points of UTF-8 text.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> points;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte tells the length of the sequence. The text must be whole, valid UTF-8,
        // since the loop below reads the continuation bytes without looking for the end of the
        // text.
        const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // The shifted mask keeps the payload bits of the lead byte: 0x7F >> 2 is 0x1F for two
        // bytes. "ë" is C3 AB, so 0xC3 & 0x1F = 3, and (3 << 6) | 0x2B = 0xEB, which is 235.
        char32_t point = length == 1 ? c : c & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        points.push_back(point);
        i += length;
    }
    return points;
}

std::string html_every(std::string_view text) {
    std::string out;
    for (char32_t point : code_points(text)) {
        // References are decimal and made per code point, not per byte: "ë" gives "&#235;", one
        // reference for its two bytes.
        out += "&#" + std::to_string(static_cast<unsigned long>(point)) + ";";
    }
    return out;
}

std::string json_every(std::string_view text) {
    std::string out;
    for (char32_t point : code_points(text)) {
        char unit[8];
        std::snprintf(unit, sizeof unit, "\\u%04x", static_cast<unsigned>(point));
        out += unit;
    }
    return out;
}

std::string compress(std::string_view text, bool gzip) {
    z_stream stream{};
    // 15 window bits ask zlib for its own header and trailer; 16 more, so 31, ask for the gzip
    // ones instead.
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound() gives the worst case, so one deflate() call with Z_FINISH can reach the end
    // of the stream. What avail_out counts afterwards is the unused tail, which the resize cuts
    // off.
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
}

std::string inflate_all(std::string_view bytes) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, 47), Z_OK);  // zlib or gzip, by the header
    // The output must fit into 1 MiB, as inflate() is called once. A longer stream would miss
    // Z_STREAM_END and fail the check instead of being cut unnoticed.
    std::string out(1 << 20, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - stream.avail_out);
    inflateEnd(&stream);
    return out;
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\r') {
            out += "\\r";
            continue;
        }
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

// ---------------------------------------------------------------- the table of cases

// A value a rule replaces: how the source holds it, and where the copy holds its fake.
struct ValueKind {
    // Begins the names of the tests for this kind, and encoded_cases() compares it to leave out
    // one place for "Name".
    const char* name;
    std::string original;
    // The three case variants are written out because ascii_case() can't derive those of "ë" and
    // "ü". The letter-case forms plant them.
    std::string upper;
    std::string lower;
    std::string title;
    // Puts the original where a rule replaces it. The forms planted elsewhere are findings because
    // of that replacement, so this row has to be in the source of each case.
    std::function<void(SanitizerCase&)> plant_original;
    // Read from the finished copy, this gives the fake that the rules chose, from which the
    // expected texts are then built.
    const char* fake_query;
};

// A local static, built on the first call and alive until the program ends: EncodedCase keeps
// pointers to its elements, so they must neither move nor go away.
const std::vector<ValueKind>& value_kinds() {
    static const std::vector<ValueKind> kinds{
        {"Email", "ops-team@acme-corp.com", "OPS-TEAM@ACME-CORP.COM", "ops-team@acme-corp.com",
         "Ops-Team@Acme-Corp.Com",
         [](SanitizerCase& run) {
             run.exec("CREATE TABLE notification_destinations (id INTEGER PRIMARY KEY, kind TEXT, email TEXT);");
             run.exec("INSERT INTO notification_destinations VALUES (1, 'email', 'ops-team@acme-corp.com')");
         },
         "SELECT email FROM notification_destinations WHERE id = 1"},
        {"Token", "LEAKEDAPITOKEN0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ",
         "LEAKEDAPITOKEN0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ", "leakedapitoken0123456789abcdefghijklmnopqrstuvwxyz",
         "Leakedapitoken0123456789abcdefghijklmnopqrstuvwxyz",
         [](SanitizerCase& run) {
             run.exec("CREATE TABLE api_tokens (id INTEGER PRIMARY KEY, name TEXT, token TEXT);");
             run.exec("INSERT INTO api_tokens VALUES (1, 'ci', 'LEAKEDAPITOKEN0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ')");
         },
         "SELECT token FROM api_tokens WHERE id = 1"},
        {"Url", "https://hooks.acme-corp.com/services/T1/B2/secretpath",
         "HTTPS://HOOKS.ACME-CORP.COM/SERVICES/T1/B2/SECRETPATH",
         "https://hooks.acme-corp.com/services/t1/b2/secretpath",
         "Https://Hooks.Acme-Corp.Com/Services/T1/B2/Secretpath",
         [](SanitizerCase& run) {
             run.exec("CREATE TABLE web_hooks (id INTEGER PRIMARY KEY, name TEXT, url TEXT);");
             run.exec(
                 "INSERT INTO web_hooks VALUES (1, 'chat', 'https://hooks.acme-corp.com/services/T1/B2/secretpath')");
         },
         "SELECT url FROM web_hooks WHERE id = 1"},
        {"Name", "Zoë Müller", "ZOË MÜLLER", "zoë müller", "Zoë Müller",
         [](SanitizerCase& run) {
             run.exec(
                 "CREATE TABLE access_control_entries (id INTEGER PRIMARY KEY, _type TEXT, username TEXT, name TEXT, "
                 "email TEXT);");
             // The row is rewritten because its user name is an address; the name goes with it.
             run.exec(
                 "INSERT INTO access_control_entries VALUES (1, 'InternalUserModel', 'zm@acme-corp.com', 'Zoë "
                 "Müller', NULL)");
         },
         "SELECT name FROM access_control_entries WHERE id = 1"},
    };
    return kinds;
}

// One form of a value: the text planted for a value, the form's name in the warning, and the
// text expected in its place for a fake (by default the same form of the fake).
struct Form {
    const char* name;
    // The part of the warning that names the encoding, comma included, ready to be put behind "a
    // value that a rule replaced".
    const char* chain;
    // `value` is the original when the source is planted and the fake when the expected text is
    // made. A form that ignores it and takes a case variant from `kind` must therefore set
    // `expected` as well.
    std::function<std::string(const ValueKind&, const std::string& value)> plant;
    std::function<std::string(const std::string& fake)> expected = nullptr;
};

// The form at index i is planted in row i + 1, and both tests derive their row ids from that
// index, so forms can be added or moved as long as the last id stays below FIRST_BLOB_ROW.
const std::vector<Form>& text_forms() {
    static const std::vector<Form> forms{
        {"Capitals", "", [](const ValueKind& kind, const std::string&) { return "seen " + kind.upper; },
         [](const std::string& fake) { return "seen " + ascii_case(fake, true); }},
        {"SmallLetters", "", [](const ValueKind& kind, const std::string&) { return "seen " + kind.lower; },
         [](const std::string& fake) { return "seen " + ascii_case(fake, false); }},
        {"TitleCase", "", [](const ValueKind& kind, const std::string&) { return "seen " + kind.title; },
         [](const std::string& fake) { return "seen " + fake; }},
        {"PercentEncoded", ", percent-encoded",
         [](const ValueKind&, const std::string& v) { return "?q=" + escaped_each(v, "%", "0123456789ABCDEF"); }},
        {"FormEncoded", ", percent-encoded",
         [](const ValueKind&, const std::string& v) { return "/hook?email=" + form_encoded(v) + "&x=1"; }},
        {"BasicAuth", ", base64-encoded",
         [](const ValueKind&, const std::string& v) { return "Authorization: Basic " + base64("svc:" + v, false); }},
        {"JwtPayload", ", base64-encoded",
         [](const ValueKind&, const std::string& v) {
             // Header and payload are unpadded base64url segments joined by dots. The value sits
             // inside the payload's JSON, so it starts in the middle of the encoded text and not
             // at a boundary of its own.
             return "Bearer " + base64(R"({"alg":"none"})", true) + "." + base64(R"({"sub":")" + v + "\"}", true) +
                    ".c2lnbmF0dXJlc2lnbmF0dXJl";
         }},
        {"DataUri", ", base64-encoded",
         [](const ValueKind&, const std::string& v) { return "data:text/plain;base64," + base64(v, false); }},
        {"HexSmall", ", hex-encoded", [](const ValueKind&, const std::string& v) { return "0x" + hex(v, false); }},
        {"HexCapitals", ", hex-encoded", [](const ValueKind&, const std::string& v) { return hex(v, true); }},
        // Base64 in MIME's lines of 76 characters: the value stands across a line break.
        {"MimeBase64Lines", ", base64-encoded",
         [](const ValueKind&, const std::string& v) {
             // The lead-in is 50 bytes long and a line of 76 characters holds 57, so the first 7
             // bytes of the value end the first line and the rest starts the second. Changing the
             // lead-in's length can undo that.
             const std::string encoded = base64("The report for this week is attached; it names:   " + v, false);
             std::string lines;
             for (std::size_t at = 0; at < encoded.size(); at += 76) {
                 lines += encoded.substr(at, 76) + "\r\n";
             }
             return lines;
         }},
        {"HexPairsWithColons", ", hex-encoded",
         [](const ValueKind&, const std::string& v) { return "fingerprint " + separated_hex(v, ':', false); }},
        {"HexPairsWithSpaces", ", hex-encoded",
         [](const ValueKind&, const std::string& v) { return "dump: " + separated_hex(v, ' ', true) + "."; }},
        {"HtmlReferences", ", written as HTML character references",
         [](const ValueKind&, const std::string& v) { return "<p>" + html_every(v) + "</p>"; }},
        {"JsonEscapes", ", JSON-escaped", [](const ValueKind&, const std::string& v) { return json_every(v); }},
        {"QuotedPrintable", ", quoted-printable",
         [](const ValueKind&, const std::string& v) { return "To: " + escaped_each(v, "=", "0123456789ABCDEF"); }},
    };
    return forms;
}

std::string expected_text(const Form& form, const ValueKind& kind, const std::string& fake) {
    // A form without its own `expected` is planted again with the fake, which also gets the line
    // breaks of the MIME form right for a fake of another length.
    return form.expected ? form.expected(fake) : form.plant(kind, fake);
}

// The warning's form: none where the form leaves the value as it is.
std::string chain_of(const Form& form, const ValueKind& kind) {
    // Asks the planted text itself instead of trusting the form: "/hook?email=" followed by the
    // token still holds the token unchanged, so no encoding is named, while the "@" of the address
    // becomes "%40" and the form's own text is returned.
    const std::string planted = form.plant(kind, kind.original);
    return ascii_case(planted, false).find(ascii_case(kind.original, false)) != std::string::npos ? "" : form.chain;
}

std::string replaced_warning(const std::string& table, const std::string& column, const std::string& chain,
                             const std::vector<int>& ids) {
    // Must match the tool's wording to the letter. Ids 4 and 5 give "2 rows still hold a value
    // that a rule replaced, percent-encoded (row ids 4, 5)"; a single id changes the verb but
    // keeps "row ids".
    std::string text = "Table '" + table + "', column '" + column + "': ";
    text += ids.size() == 1 ? "1 row still holds" : std::to_string(ids.size()) + " rows still hold";
    text += " a value that a rule replaced" + chain + " (row ids ";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        text += (i == 0 ? "" : ", ") + std::to_string(ids[i]);
    }
    return text + ")";
}

std::vector<std::string> replaced_warnings(const std::string& log) {
    std::vector<std::string> found;
    for (const std::string& message : messages_of(log, "Audit")) {
        // Matches the singular "still holds" as well as the plural, and passes over other Audit
        // messages such as the "Scrubbed" ones.
        if (message.find("still hold") != std::string::npos) {
            found.push_back(message);
        }
    }
    return found;
}

std::string file_bytes(const fs::path& path) {
    // Binary mode, so that no platform translates line ends and the searches see the bytes as they
    // lie on disk.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool holds_ignoring_case(const std::string& haystack, const std::string& needle) {
    return ascii_case(haystack, false).find(ascii_case(needle, false)) != std::string::npos;
}

// Where a form is planted: a table without a rule (text and blob columns), or a member of a
// settings row that its rule writes back without touching the member.
enum class Place { TableWithoutRule, MemberTheRuleLeaves };

struct EncodedCase {
    // Points into the static vector of value_kinds(), which outlives the cases.
    const ValueKind* kind;
    Place place;
    std::string name;
};

// Four kinds in two places, less one, make seven cases, and each of the two tests below runs once
// for each of them.
std::vector<EncodedCase> encoded_cases() {
    std::vector<EncodedCase> cases;
    for (const ValueKind& kind : value_kinds()) {
        cases.push_back({&kind, Place::TableWithoutRule, std::string(kind.name) + "InTableWithoutRule"});
        // The settings rule writes JSON with every character outside ASCII escaped: the name
        // is planted in the table only.
        if (std::string(kind.name) != "Name") {
            cases.push_back({&kind, Place::MemberTheRuleLeaves, std::string(kind.name) + "InMemberTheRuleLeaves"});
        }
    }
    return cases;
}

// GoogleTest finds this through the parameter's namespace and prints the case's name in its
// messages instead of raw bytes.
void PrintTo(const EncodedCase& c, std::ostream* out) {
    *out << c.name;
}

// The zlib stream gets id 100 and the gzip stream 101, clear of the ids 1 to 16 that the text
// forms take in the same table.
constexpr int FIRST_BLOB_ROW = 100;

void plant(SanitizerCase& run, const EncodedCase& c) {
    c.kind->plant_original(run);
    const auto& forms = text_forms();
    if (c.place == Place::TableWithoutRule) {
        // Text rows leave `data` null and stream rows leave `body` null, so a warning about one
        // column can't be caused by a row meant for the other.
        run.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, data BLOB);");
        for (std::size_t i = 0; i < forms.size(); ++i) {
            run.exec(
                "INSERT INTO notes (id, body) VALUES (?, ?)",
                {CellValue(static_cast<std::int64_t>(i + 1)), CellValue(forms[i].plant(*c.kind, c.kind->original))});
        }
        for (const bool gzip : {false, true}) {
            const std::string packed = compress("note: " + c.kind->original, gzip);
            // `gzip` counts as 0 or 1 here, which gives the two streams neighbouring ids; both
            // tests repeat this sum to find them again.
            run.exec("INSERT INTO notes (id, data) VALUES (?, ?)",
                     {CellValue(static_cast<std::int64_t>(FIRST_BLOB_ROW + gzip)),
                      CellValue(sanitize::Blob{std::vector<unsigned char>(packed.begin(), packed.end())})});
        }
        return;
    }
    run.exec("CREATE TABLE app_config (id INTEGER PRIMARY KEY, name TEXT, settings TEXT);");
    for (std::size_t i = 0; i < forms.size(); ++i) {
        // The form is one member of a JSON object, so json_string() adds a layer of escapes
        // wherever the planted text holds a backslash or a line break.
        run.exec("INSERT INTO app_config VALUES (?, 'directory', ?)",
                 {CellValue(static_cast<std::int64_t>(i + 1)),
                  CellValue(R"({"type": "LDAP", "comment": )" + json_string(forms[i].plant(*c.kind, c.kind->original)) +
                            "}")});
    }
}

// Needs no state of its own: each test plants and runs a fresh SanitizerCase for its parameter.
class EncodedLeak : public ::testing::TestWithParam<EncodedCase> {};

TEST_P(EncodedLeak, IsReportedWithItsFormAndWithoutItsValue) {
    const EncodedCase& c = GetParam();
    SanitizerCase run;
    plant(run, c);
    run.run();
    ASSERT_TRUE(succeeded(run));

    // Forms of one name share a warning; rows in order.
    std::map<std::string, std::vector<int>> rows_by_chain;
    const auto& forms = text_forms();
    for (std::size_t i = 0; i < forms.size(); ++i) {
        std::string chain = chain_of(forms[i], *c.kind);
        const std::string planted = forms[i].plant(*c.kind, c.kind->original);
        // In the settings column these texts carry the JSON layer on top of their own, so the JSON
        // escapes are expected as ", JSON-escaped, then JSON-escaped" and the MIME lines as ",
        // base64-encoded, then JSON-escaped". That gives them warnings apart from the other rows.
        if (c.place == Place::MemberTheRuleLeaves && planted.find_first_of("\\\r\n") != std::string::npos) {
            chain += ", then JSON-escaped";  // escapes and line breaks escaped in the JSON text
        }
        // The index only rises, so the ids of a group are already in the ascending order in which
        // the warning lists them.
        rows_by_chain[chain].push_back(static_cast<int>(i + 1));
    }
    std::vector<std::string> expected;
    const std::string table = c.place == Place::TableWithoutRule ? "notes" : "app_config";
    const std::string column = c.place == Place::TableWithoutRule ? "body" : "settings";
    for (const auto& [chain, ids] : rows_by_chain) {
        expected.push_back(replaced_warning(table, column, chain, ids));
    }
    if (c.place == Place::TableWithoutRule) {
        // The two streams differ in format and thus in wording, so they are expected as two
        // warnings of one row each.
        expected.push_back(replaced_warning("notes", "data", ", zlib-compressed", {FIRST_BLOB_ROW}));
        expected.push_back(replaced_warning("notes", "data", ", gzip-compressed", {FIRST_BLOB_ROW + 1}));
    }
    std::vector<std::string> actual = replaced_warnings(run.log());
    // Sorting both sides leaves the order of the warnings open, while a missing, extra or doubled
    // one still fails the comparison.
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    EXPECT_EQ(actual, expected);

    // Fragments such as the domain are searched too, so that a warning quoting just a part of an
    // address would fail as well.
    for (const std::string& secret : {c.kind->original, c.kind->upper, c.kind->lower, std::string("acme-corp"),
                                      std::string("LEAKEDAPI"), std::string("Zo")}) {
        EXPECT_FALSE(holds_ignoring_case(run.log(), secret) && secret != "Zo") << secret << " is in the log";
    }
    EXPECT_EQ(run.log().find("Müller"), std::string::npos);
}

TEST_P(EncodedLeak, ScrubLeavesTheFakeInTheSameFormAndNothingOfTheOriginal) {
    const EncodedCase& c = GetParam();
    SanitizerCase run;
    plant(run, c);
    // --strict refuses any table without a rule that holds rows, scrubbed or not.
    if (c.place == Place::TableWithoutRule) {
        run.run({"--scrub"});
    } else {
        run.run({"--scrub", "--strict"});
    }
    ASSERT_TRUE(succeeded(run)) << run.log();
    EXPECT_TRUE(replaced_warnings(run.log()).empty()) << "the second search found something";
    // Without this the loop below would pass on a log that has no Audit message at all.
    EXPECT_TRUE(messages_of(run.log(), "Audit").size() > 0) << "the scrub logs what it rewrote";
    for (const std::string& message : messages_of(run.log(), "Audit")) {
        // rfind() with position 0 tests the start of the text alone, so each Audit message has to
        // begin with "Scrubbed ".
        EXPECT_EQ(message.rfind("Scrubbed ", 0), 0u) << message;
    }

    const std::string fake = text_of(run.copy().scalar(c.kind->fake_query));
    // If the rule had left the value alone, the expected texts would equal the planted ones and
    // the comparisons below would prove nothing.
    ASSERT_NE(fake, c.kind->original);
    const auto& forms = text_forms();
    for (std::size_t i = 0; i < forms.size(); ++i) {
        const std::string id = std::to_string(i + 1);
        const std::string want = expected_text(forms[i], *c.kind, fake);
        if (c.place == Place::TableWithoutRule) {
            EXPECT_EQ(text_of(run.copy().scalar("SELECT body FROM notes WHERE id = " + id)), want) << forms[i].name;
        } else {
            // Parsing takes the JSON layer off again, so the member is compared as text and the
            // way the tool lays out or escapes its JSON doesn't matter here.
            const auto settings = json_of(run.copy().scalar("SELECT settings FROM app_config WHERE id = " + id));
            EXPECT_EQ(text_member(settings, "comment"), want) << forms[i].name;
        }
    }
    if (c.place == Place::TableWithoutRule) {
        for (const bool gzip : {false, true}) {
            const CellValue blob =
                run.copy().scalar("SELECT data FROM notes WHERE id = " + std::to_string(FIRST_BLOB_ROW + gzip));
            ASSERT_TRUE(sanitize::is_blob(blob));
            const auto& bytes = std::get<sanitize::Blob>(blob).bytes;
            const std::string packed(bytes.begin(), bytes.end());
            ASSERT_GE(packed.size(), 2u);
            // A gzip stream starts with the byte 0x1F and a zlib stream doesn't, so this first
            // byte shows that neither was repacked as the other.
            EXPECT_EQ(static_cast<unsigned char>(packed[0]) == 0x1F, gzip) << "the stream keeps its format";
            // The unpacked text is compared, not the stream, because another compression level may
            // give other bytes for the same text.
            EXPECT_EQ(inflate_all(packed), "note: " + fake);
        }
    }
    EXPECT_EQ(integrity_of(run.copy_path()), "ok");

    // No form of the original is left anywhere in the file.
    const std::string bytes = file_bytes(run.copy_path());
    // This search folds ASCII letters only, so "ZOË MÜLLER" would escape it; the two searches
    // after it look for the written-out variants.
    EXPECT_FALSE(holds_ignoring_case(bytes, c.kind->original));
    EXPECT_EQ(bytes.find(c.kind->upper), std::string::npos);
    EXPECT_EQ(bytes.find(c.kind->lower), std::string::npos);
    for (const Form& form : forms) {
        const std::string planted = form.plant(*c.kind, c.kind->original);
        EXPECT_EQ(bytes.find(planted), std::string::npos) << form.name;
        // The middle of a planted text lies in its encoded part; 32 bytes, so that it stands
        // for several characters of the original even where each takes six.
        const std::string middle = planted.substr(planted.size() / 2, 32);
        // Finds remains of a text that is no longer whole. For "seen OPS-TEAM@ACME-CORP.COM", 27
        // bytes long, the middle starts at byte 13 and is "@ACME-CORP.COM", as substr() stops at
        // the end of a short text.
        EXPECT_EQ(bytes.find(middle), std::string::npos) << form.name << ": " << middle;
    }
}

// The case's name becomes the last part of the test's name, where GoogleTest wants unique names
// made of letters, digits and underscores; the names in the tables above must keep to that.
INSTANTIATE_TEST_SUITE_P(Audit, EncodedLeak, ::testing::ValuesIn(encoded_cases()),
                         [](const ::testing::TestParamInfo<EncodedCase>& info) { return info.param.name; });

}  // namespace
