// The JSON reader and the one text style every writer uses.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/errors.hpp"
#include "support/json.hpp"

namespace json = sanitize::json;

namespace {

// Runs reader and writer in one step, so an expected text covers both. An error thrown by either
// one leaves this helper and fails the calling test.
std::string round_trip(const std::string& text) {
    return json::dump(json::parse(text));
}

struct StyleCase {
    const char* input;
    const char* expected;
};

TEST(JsonStyle, WritesTheToolsTextStyle) {
    // The spelling decides the kind of number: "-0" has neither fraction nor exponent, so it is an
    // integer and loses its sign, while "-0.0" is a real and keeps it. 1e999 is itself beyond a
    // double's range, so reading the written text again gives the same result.
    const StyleCase cases[] = {
        {R"({"b":1,"a":[1,2,{"c":null}]})", R"({"b": 1, "a": [1, 2, {"c": null}]})"},
        {"  {\n\"x\" :\ttrue , \"y\":false}  ", R"({"x": true, "y": false})"},
        {"{}", "{}"},
        {"[]", "[]"},
        {R"("plain")", R"("plain")"},
        // Repeated key: the later value at the earlier place.
        {R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
        // Integers keep their exact digits at any size.
        {"123456789012345678901234567890", "123456789012345678901234567890"},
        {"-98765432109876543210", "-98765432109876543210"},
        {"-0", "0"},
        // Reals keep a fraction or exponent and read back to the same double.
        {"1.0", "1.0"},
        {"1e2", "100.0"},
        {"1E2", "100.0"},
        {"-0.0", "-0.0"},
        {"0.1", "0.1"},
        {"2.5e-8", "2.5e-08"},
        {"1e400", "1e999"},
        {"-1e400", "-1e999"},
        {"1e-400", "0.0"},
        // Numbers beyond a double's range next to look-alikes inside strings.
        {R"(["a\"1e400", 1e400, {"k": -2E+999}, 0.5])", R"(["a\"1e400", 1e999, {"k": -1e999}, 0.5])"},
        // Escapes: quote, backslash, the five short forms, other controls as \u00XX.
        {R"("q\" b\\ \b\f\n\r\t \u0001 \u001f")", R"("q\" b\\ \b\f\n\r\t \u0001 \u001f")"},
        // The slash and U+007F stay as they are.
        {R"("a\/b)"
         "\x7f"
         R"(")",
         "\"a/b\x7f\""},
        // Everything outside ASCII as lowercase \uXXXX, above U+FFFF as a surrogate pair.
        {"\"\xC3\xA9\"", R"("\u00e9")"},
        {"\"\xE2\x82\xAC\"", R"("\u20ac")"},
        {"\"\xF0\x9F\x98\x80\"", R"("\ud83d\ude00")"},
        {R"("\u00E9")", R"("\u00e9")"},
        {R"({"\u00fcber": "x"})", R"({"\u00fcber": "x"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_trip(c.input), c.expected) << "input: " << c.input;
    }
}

TEST(JsonStyle, HugeIntegersKeepEveryDigit) {
    // 400 digits exceed what a double can hold (about 1.8e308, 309 digits), so a detour through a
    // double would lose them. Beside 1e400 in one array, the integer must stay untouched while the
    // real becomes 1e999.
    std::string digits = "9" + std::string(399, '7');
    EXPECT_EQ(round_trip("[" + digits + ", 1e400]"), "[" + digits + ", 1e999]");
    EXPECT_EQ(round_trip("-" + digits), "-" + digits);
}

TEST(JsonStyle, WrittenRealsReadBackToTheSameDouble) {
    const double values[] = {0.1, 1.0 / 3.0, 1e300, 5e-324, 123456.789, 1e16, 1e15, 2.0, -7.25e-5};
    for (double value : values) {
        std::string text = json::dump(json::Value::real(value));
        json::Value back = json::parse(text);
        ASSERT_TRUE(back.is_real()) << text;
        // Compared without tolerance: too few digits, such as 0.3333 for 1.0 / 3.0, would read
        // back as another double.
        EXPECT_EQ(back.as_real(), value) << text;
        // Either character is enough. Without one, 2.0 would be written as "2" and read back as an
        // integer.
        EXPECT_NE(text.find_first_of(".e"), std::string::npos) << text;
    }
}

TEST(JsonObject, SetKeepsPlacesAndAppendsNewMembersInOrder) {
    json::Value value = json::parse(R"({"a": 1, "b": 2})");
    // A reference into value, so the changes made through it show up when value is dumped.
    auto& object = value.as_object();
    object.set("a", json::Value::string("x"));
    object.set("c", json::Value::integer(3));
    object.set("d", json::Value::null());
    EXPECT_EQ(json::dump(value), R"({"a": "x", "b": 2, "c": 3, "d": null})");
}

TEST(JsonObject, LargeObjectsStayFastAndKeepTheLastDuplicate) {
    std::string text = "{";
    const int count = 200000;
    for (int i = 0; i < count; ++i) {
        // The remainder makes each key occur twice: "k0" comes with 0 and again with 100000. That
        // leaves 100000 members, with "k0" holding the later number but still standing first.
        text += "\"k" + std::to_string(i % (count / 2)) + "\": " + std::to_string(i) + ",";
    }
    // Overwrites the comma after the last member, which JSON does not allow, with the closing
    // brace.
    text.back() = '}';
    json::Value value = json::parse(text);
    const auto& object = value.as_object();
    EXPECT_EQ(object.size(), static_cast<std::size_t>(count / 2));
    EXPECT_EQ(object.at("k0").integer_digits(), std::to_string(count / 2));
    EXPECT_EQ(object.begin()->first, "k0");
}

TEST(JsonRead, RejectsWhatIsNotJson) {
    // Two entries begin with a complete value, "[1] 2" and "{\"a\":1}}", and must fail because of
    // what follows it. The tab entry holds a real tab character, which a JSON string may contain
    // only in escaped form.
    const char* bad[] = {"",    "{",        "[1,]",  "{\"a\" 1}", "nul",           "01",        "1.", "'x'",
                         "NaN", "Infinity", "[1] 2", "\"\\x\"",   "\"tab\there\"", "{\"a\":1}}"};
    for (const char* text : bad) {
        EXPECT_THROW(json::parse(text), sanitize::JsonDecodeError) << "input: " << text;
    }
}

// A text read in place, its buffer spent, gives the value a copy of it gives, whatever the
// text: a string that is most of it (which takes the buffer) anywhere in the tree, with
// escapes, beside later siblings, given again under the same key; texts that need a second
// reading (a number too big for the reader, a lone surrogate); texts that are no JSON.
TEST(JsonRead, ReadingInPlaceGivesWhatACopyGives) {
    const std::string long_text(200000, 'a');
    const std::string escaped = std::string(150000, 'b') + "\\n\\u00e9\\\"" + std::string(150000, 'c');
    const std::string texts[] = {
        "\"" + long_text + "\"",
        "[\"" + long_text + "\", 1, \"after\", [true, null], {\"k\": \"v\"}]",
        "{\"a\": {\"list\": \"" + escaped + "\", \"n\": -12.5}, \"b\": [\"x\", \"y\"]}",
        "{\"a\": \"" + long_text + "\", \"a\": \"short\"}",
        "{\"a\": \"short\", \"a\": \"" + long_text + "\"}",
        "{\"a\": \"" + long_text + "\", \"a\": \"a string too long to be kept inside\", \"b\": \"next\"}",
        "{\"a\": \"" + long_text + "\", \"a\": [1, {\"c\": \"d\"}], \"b\": \"next\"}",
        "[\"" + long_text + "\", \"" + long_text + "\"]",
        "[\"" + long_text + "\", 1e400, 123456789012345678901234567890]",
        "[\"" + long_text + "\", \"\\ud800\", \"\\ud83d\\ude00\"]",
        "{\"small\": [1, 2.5, \"\\u0041\"], \"key\\u00e9\": false}",
        "[\"" + long_text + "\", ]",
        "[\"" + long_text + "\"] 2",
        std::string("[\"a\"]\0[2]", 9),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        std::string spent = text;
        std::string expected;
        std::string expected_error;
        try {
            expected = json::dump(json::parse(text));
        } catch (const sanitize::JsonDecodeError& error) {
            expected_error = error.report();
        }
        try {
            EXPECT_EQ(json::dump(json::parse_spending(spent)), expected);
            EXPECT_TRUE(expected_error.empty());
        } catch (const sanitize::JsonDecodeError& error) {
            EXPECT_EQ(error.report(), expected_error);
        }
    }
}

// A writer that writes some strings itself gets them where they stand, and every other value
// as dump writes it.
TEST(JsonWrite, ACallerMayWriteAStringItself) {
    json::Value root = json::parse(R"({"a": ["x", "list", 1], "b": {"c": "list"}, "d": "other"})");
    const json::Value* mine = &root.as_object().at("a").as_array()[1];
    std::string out;
    json::dump_to(out, root, [&](std::string& text, const json::Value& value) {
        if (&value != mine) {
            return false;
        }
        text += "\"written\"";
        return true;
    });
    EXPECT_EQ(out, R"({"a": ["x", "written", 1], "b": {"c": "list"}, "d": "other"})");
}

TEST(JsonValue, SetStringReplacesAnyValue) {
    json::Value values[] = {json::Value::string(std::string(100000, 'z')), json::parse("[1, [2]]"),
                            json::parse(R"({"a": "b"})"), json::Value::integer(7), json::Value()};
    for (json::Value& value : values) {
        value.set_string("new");
        ASSERT_TRUE(value.is_string());
        EXPECT_EQ(value.as_string(), "new");
        EXPECT_EQ(json::dump(value), "\"new\"");
    }
}

TEST(JsonRead, NulByteEndsNothing) {
    // The length of 7 carries the text past the NUL. A reader that stopped there would see a valid
    // "[1]" and not throw.
    std::string text("[1]\0[2]", 7);
    EXPECT_THROW(json::parse(text), sanitize::JsonDecodeError);
}

TEST(JsonRead, DeepNestingIsAnErrorNotACrash) {
    const std::size_t depth = 100000;
    // The brackets are balanced, so depth is the only reason for refusal. Objects get a text of
    // their own below, since a limit kept for arrays alone would let them through.
    std::string arrays(depth, '[');
    arrays += std::string(depth, ']');
    EXPECT_THROW(json::parse(arrays), sanitize::JsonDecodeError);
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    EXPECT_THROW(json::parse(objects), sanitize::JsonDecodeError);
    // Nesting within the limit reads and writes back.
    std::string fine(json::MAX_DEPTH, '[');
    fine += std::string(json::MAX_DEPTH, ']');
    // Exactly MAX_DEPTH levels must be accepted. Nested arrays holding nothing else are written
    // without spaces, so the output has the same length as the input.
    EXPECT_EQ(json::dump(json::parse(fine)).size(), 2 * json::MAX_DEPTH);
}

TEST(JsonRead, InvalidUtf8IsAnError) {
    // 0xC3 announces a two-byte sequence, but 0x28 is not a continuation byte.
    EXPECT_THROW(json::parse("\"\xC3\x28\""), sanitize::JsonDecodeError);
    EXPECT_THROW(json::parse("\"\xED\xA0\x80\""), sanitize::JsonDecodeError);  // encoded surrogate
}

// JSON's grammar allows an escaped lone surrogate, as text cut inside a UTF-16 pair has it:
// it is read, and written back as the escape it was.
TEST(JsonRead, LoneSurrogateEscapesAreReadAndWrittenBack) {
    // A null written marks a text that must be refused instead of written back.
    const struct {
        const char* text;
        const char* written;
    } cases[] = {
        {R"({"k":"\ud800x"})", R"({"k": "\ud800x"})"},
        {R"({"k":"\uDFFF"})", R"({"k": "\udfff"})"},
        {R"({"\udc00":1})", R"({"\udc00": 1})"},
        {R"(["\ud800\ud800", "\udc00\ud800"])", R"(["\ud800\ud800", "\udc00\ud800"])"},
        {R"(["a\ud83d", "\ud83d\ude00", "\\ud800"])", R"(["a\ud83d", "\ud83d\ude00", "\\ud800"])"},
        {R"({"big": 1e400, "s": "\ud800"})", R"({"big": 1e999, "s": "\ud800"})"},
        {R"({"edge": "\udbff\udfff", "s": "\udbff"})", nullptr},  // holds a stand-in character itself
    };
    for (const auto& c : cases) {
        if (c.written == nullptr) {
            EXPECT_THROW(json::parse(c.text), sanitize::JsonDecodeError) << c.text;
            continue;
        }
        EXPECT_EQ(json::dump(json::parse(c.text)), c.written) << c.text;
    }
    // In memory the lone surrogate takes the three bytes that UTF-8's pattern gives for U+D800.
    // The same bytes placed raw in the input are refused, so only the escape leads to them.
    EXPECT_EQ(json::parse(R"("\ud800")").as_string(), "\xED\xA0\x80");
}

// Builds UTF-16 (unit 2) or UTF-32 (unit 4) bytes in either byte order, optionally starting with a
// byte order mark.
std::vector<unsigned char> encode(const std::u32string& text, int unit, bool big_endian, bool bom) {
    std::vector<unsigned char> out;
    auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            // Big endian takes the highest byte first: for 0xFEFF in two bytes the shifts are 8
            // and 0, giving FE FF. Little endian uses 0 and 8, giving FF FE.
            int shift = big_endian ? 8 * (size - 1 - i) : 8 * i;
            out.push_back(static_cast<unsigned char>(value >> shift));
        }
    };
    if (bom) put(0xFEFF, unit);
    for (char32_t c : text) {
        // UTF-16 needs a surrogate pair above U+FFFF. For U+1F600 the rest is 0xF600: its upper
        // bits 0x3D give D83D, its lower ten bits 0x200 give DE00.
        if (unit == 2 && c > 0xFFFF) {
            put(0xD800 + ((c - 0x10000) >> 10), 2);
            put(0xDC00 + ((c - 0x10000) & 0x3FF), 2);
        } else {
            put(c, unit);
        }
    }
    return out;
}

TEST(JsonRead, RecognisesTheEncodingOfBytes) {
    const std::u32string text = U"{\"k\": \"\u00e9\U0001F600\"}";
    const std::string expected = R"({"k": "\u00e9\ud83d\ude00"})";
    for (int unit : {2, 4}) {
        for (bool big_endian : {true, false}) {
            // Without a mark, only the zero bytes around the leading ASCII characters reveal the
            // encoding: "{" starts as 00 7B in big-endian UTF-16 and as 7B 00 00 00 in
            // little-endian UTF-32. With one, little-endian UTF-32 starts FF FE 00 00, which also
            // begins with the UTF-16 mark FF FE.
            for (bool bom : {true, false}) {
                auto bytes = encode(text, unit, big_endian, bom);
                EXPECT_EQ(json::dump(json::parse_bytes(bytes.data(), bytes.size())), expected)
                    << "unit " << unit << " big endian " << big_endian << " bom " << bom;
            }
        }
    }
    const std::string utf8_bom = "\xEF\xBB\xBF{\"k\": 1}";
    EXPECT_EQ(json::dump(json::parse_bytes(reinterpret_cast<const unsigned char*>(utf8_bom.data()), utf8_bom.size())),
              R"({"k": 1})");
    // Two-byte texts: a digit in UTF-16.
    const unsigned char one_be[] = {0x00, '7'};
    // Two bytes are the whole input, so recognition cannot rely on having four to look at.
    EXPECT_EQ(json::dump(json::parse_bytes(one_be, 2)), "7");
    // A lone surrogate is not UTF-16.
    const unsigned char lone[] = {0x00, '"', 0xD8, 0x00, 0x00, '"'};
    EXPECT_THROW(json::parse_bytes(lone, sizeof lone), sanitize::JsonDecodeError);
}

TEST(JsonValue, EmptyValues) {
    const char* empty[] = {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"};
    // What counts is whether there is content, not what it is: "[0]" and an object whose only
    // member is null are filled, and so is a string holding one blank.
    const char* filled[] = {"true", "1", "0.5", "\"0\"", "\" \"", "[0]", "{\"a\": null}"};
    for (const char* text : empty)
        EXPECT_TRUE(json::parse(text).is_empty_value()) << text;
    for (const char* text : filled)
        EXPECT_FALSE(json::parse(text).is_empty_value()) << text;
}

TEST(JsonWrite, RefusesWhatHasNoJsonForm) {
    // 0xFF occurs nowhere in valid UTF-8, and NaN has no JSON spelling. Numbers that overflow
    // differ, since 1e999 can express them.
    EXPECT_THROW(json::dump(json::Value::string("\xFF")), sanitize::JsonEncodeError);
    EXPECT_THROW(json::dump(json::Value::real(std::nan(""))), sanitize::JsonEncodeError);
}

json::EscapeStyle escape_style(bool non_ascii, const char* ascii, bool short_forms, bool upper_hex,
                               json::InvalidBytes invalid) {
    json::EscapeStyle style;
    style.non_ascii = non_ascii;
    for (const char* c = ascii; *c != '\0'; ++c) {
        style.ascii.set(static_cast<unsigned char>(*c));
    }
    style.short_forms = short_forms;
    style.upper_hex = upper_hex;
    style.invalid = invalid;
    return style;
}

// The one escaper of the tool writes the tool's style and the styles of the other writers
// whose texts the audit looks for and the scrub writes again.
TEST(JsonWrite, EachEscapeStyleWritesItsOwnEscapes) {
    using json::InvalidBytes;
    const struct {
        json::EscapeStyle style;
        const char* text = nullptr;
        const char* escaped = nullptr;
    } cases[] = {
        {{}, "a\"\\/\n\x01\x7F", "a\\\"\\\\/\\n\\u0001\x7F"},
        {{}, "Zo\xC3\xAB \xF0\x9F\x98\x80", R"(Zo\u00eb \ud83d\ude00)"},
        {{}, "\xED\xA0\x80", R"(\ud800)"},  // a lone surrogate, as reading its escape leaves it
        {escape_style(false, "", true, false, InvalidBytes::Keep), "Zo\xC3\xAB\t\xFF", "Zo\xC3\xAB\\t\xFF"},
        {escape_style(true, "/", true, true, InvalidBytes::Keep), "/\xC3\xAB\x1F\xFF", "\\/\\u00EB\\u001F\xFF"},
        {escape_style(true, "a/", false, true, InvalidBytes::EscapeAsReplacement), "a/\nb\"\xFF",
         R"(\u0061\u002F\u000Ab\"\uFFFD)"},
        {escape_style(false, "", false, false, InvalidBytes::EscapeAsReplacement), "\xFF\xC3\xAB\n",
         "\xFF\xC3\xAB\\u000a"},
    };
    for (const auto& c : cases) {
        std::string out = "kept ";
        json::append_escaped(out, c.text, c.style);
        EXPECT_EQ(out, std::string("kept ") + c.escaped) << c.text;
    }
    std::string out;
    EXPECT_THROW(json::append_escaped(out, "ok\xFF"), sanitize::JsonEncodeError);
}

// The public JSON parsing test suite: every y_ case reads and round-trips through the
// writer, every n_ case is refused, and i_ cases end either way without a crash.
TEST(JsonTestSuite, AcceptsValidAndRefusesInvalidTexts) {
    const std::filesystem::path folder = JSON_TEST_SUITE_DIR;
    // A missing folder skips the test instead of failing it, so the other tests can run without
    // the suite.
    if (!std::filesystem::is_directory(folder)) GTEST_SKIP() << "no JSON test suite at " << folder;
    int checked = 0;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        const std::string name = file.path().filename().string();
        // Binary mode keeps the bytes exact, with no line-end translation, which matters for cases
        // that are not plain text.
        std::ifstream in(file.path(), std::ios::binary);
        std::stringstream buffer;
        buffer << in.rdbuf();
        const std::string bytes = buffer.str();
        const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
        ++checked;
        if (name.rfind("y_", 0) == 0) {
            try {
                json::Value value = json::parse_bytes(data, bytes.size());
                std::string written = json::dump(value);
                // Compares the written text with its own second pass, not with the file, whose
                // spacing and number spelling may differ from the writer's style.
                EXPECT_EQ(json::dump(json::parse(written)), written) << name;
            } catch (const sanitize::Error& error) {
                // Records the failure and lets the loop go on, so one run names each valid file
                // that was refused.
                ADD_FAILURE() << name << " refused: " << error.report();
            }
        } else if (name.rfind("n_", 0) == 0) {
            EXPECT_THROW(json::parse_bytes(data, bytes.size()), sanitize::Error) << name;
        } else {
            // Takes names with neither prefix. Only sanitize::Error is an accepted refusal; an
            // exception of another type still fails the test.
            try {
                json::dump(json::parse_bytes(data, bytes.size()));
            } catch (const sanitize::Error&) {
            }
        }
    }
    // Guards against a folder that exists but is empty or nearly so, where the loop would pass
    // without testing much.
    EXPECT_GT(checked, 100);
}

}  // namespace
