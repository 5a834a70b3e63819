// JSON Pointers against the examples of RFC 6901, section 5, and the patterns with "*" that
// rule declarations use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/errors.hpp"
#include "support/json.hpp"
#include "support/json_pointer.hpp"

namespace sanitize {
namespace {

// The document of RFC 6901, section 5.
constexpr const char* RFC_6901_DOCUMENT = R"({
  "foo": ["bar", "baz"],
  "": 0,
  "a/b": 1,
  "c%d": 2,
  "e^f": 3,
  "g|h": 4,
  "i\\j": 5,
  "k\"l": 6,
  " ": 7,
  "m~n": 8
})";

TEST(JsonPointer, ResolvesEveryExampleOfTheRfc) {
    const json::Value document = json::parse(RFC_6901_DOCUMENT);
    // A pointer with no tokens names the whole document. "/" differs: it has one empty token, so
    // the table below finds the member named "" with the value 0.
    EXPECT_EQ(json::dump(*json_pointer::resolve(document, "")), json::dump(document));
    EXPECT_EQ(json::dump(*json_pointer::resolve(document, "/foo")), R"(["bar", "baz"])");
    EXPECT_EQ(json::dump(*json_pointer::resolve(document, "/foo/0")), R"("bar")");
    const struct {
        const char* pointer;
        const char* value;
    } numbers[] = {{"/", "0"},     {"/a~1b", "1"}, {"/c%d", "2"}, {"/e^f", "3"}, {"/g|h", "4"},
                   {"/i\\j", "5"}, {"/k\"l", "6"}, {"/ ", "7"},   {"/m~0n", "8"}};
    for (const auto& number : numbers) {
        // The result points to the value or is null, so the assertion must stop the test before
        // the line that reads through it.
        const json::Value* value = json_pointer::resolve(document, number.pointer);
        ASSERT_NE(value, nullptr) << number.pointer;
        EXPECT_EQ(json::dump(*value), number.value) << number.pointer;
        // Formatting the parsed tokens gives the pointer back.
        EXPECT_EQ(json_pointer::format(json_pointer::parse(number.pointer)), number.pointer);
    }
}

TEST(JsonPointer, NamesNothingWhereTheDocumentHasNothing) {
    const json::Value document = json::parse(RFC_6901_DOCUMENT);
    // "/foo/2" is one past the two elements, "-" and "01" are no element's index, and the long
    // number is beyond 64 bits, so it must not wrap round to an index that exists. "/foo/0/deeper"
    // goes on below a string. "/a/b" splits into the tokens "a" and "b", while the member "a/b" is
    // reached only as "/a~1b".
    for (const char* pointer : {"/missing", "/foo/2", "/foo/-", "/foo/01", "/foo/x", "/foo/0/deeper",
                                "/foo/99999999999999999999999", "/a/b"}) {
        EXPECT_EQ(json_pointer::resolve(document, pointer), nullptr) << pointer;
    }
}

TEST(JsonPointer, RefusesTextThatIsNoPointer) {
    // The first two do not begin with "/". In the others a "~" stands without the 0 or 1 that must
    // follow it: before "2", at the end, and before the next "/".
    for (const char* text : {"foo", "#/foo", "/~2", "/a~", "/~/"}) {
        EXPECT_THROW(json_pointer::parse(text), ValueError) << text;
    }
    // The order of unescaping: "~01" is "~1", never "/".
    EXPECT_EQ(json_pointer::parse("/~01"), std::vector<std::string>{"~1"});
}

TEST(JsonPointer, APatternCoversTheValuesItNamesAndWhatLiesBeneath) {
    // A pattern is parsed like a pointer, so "*" arrives as an ordinary token and gets its meaning
    // in covers().
    const auto pattern = json_pointer::parse("/bindInterfaces/*/address");
    const struct {
        const char* path;
        bool covered;
    } cases[] = {
        {"/bindInterfaces/0/address", true},
        {"/bindInterfaces/12/address", true},
        {"/bindInterfaces/0/address/inner", true},
        {"/bindInterfaces/0/port", false},
        {"/bindInterfaces/x/address", false},  // "*" stands for array elements only
        {"/bindInterfaces/0", false},
        {"/bindInterfaces", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_pointer::covers(pattern, json_pointer::parse(c.path)), c.covered) << c.path;
    }
    // A member name with a dot is one token.
    EXPECT_TRUE(json_pointer::covers(json_pointer::parse("/settings/*/values/folder_defaults.known_hosts"),
                                     {"settings", "3", "values", "folder_defaults.known_hosts"}));
}

}  // namespace
}  // namespace sanitize
