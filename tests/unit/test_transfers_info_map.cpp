#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packages/database/db.hpp"
#include "support/errors.hpp"

namespace sanitize {
namespace {

TransfersKey text_key(const std::string& bytes) {
    return TransfersKey{false, bytes};
}

TEST(TransfersInfoMap, ValuesOfEveryKindKeepTheirPlacesThroughAMerge) {
    TransfersInfo first;
    first.set(text_key("A"), CellValue(std::string("run one")));
    first.set(text_key("B"), CellValue(std::int64_t{-7}));
    first.set(text_key("C"), CellValue(2.5));
    first.set(text_key("D"), CellValue{});
    TransfersInfo second;
    second.set(text_key("C"), CellValue(std::string("run one")));
    second.set(text_key("E"), CellValue(std::string("run \"two\"\n")));
    // C is in both maps: it takes the second map's value but keeps its third place, while E, new
    // to the first map, goes to the end.
    first.merge(std::move(second));
    const std::vector<std::pair<TransfersKey, CellValue>> expected{
        {text_key("A"), CellValue(std::string("run one"))},       {text_key("B"), CellValue(std::int64_t{-7})},
        {text_key("C"), CellValue(std::string("run one"))},       {text_key("D"), CellValue{}},
        {text_key("E"), CellValue(std::string("run \"two\"\n"))},
    };
    EXPECT_EQ(first.entries(), expected);
    EXPECT_EQ(first.to_json(),
              "{\"A\": \"run one\", \"B\": -7, \"C\": \"run one\", \"D\": null, \"E\": \"run \\\"two\\\"\\n\"}");
}

TEST(TransfersInfoMap, ALargeMapIsWrittenInPiecesThatMakeTheWholeText) {
    TransfersInfo info;
    std::string expected = "{";
    // Number order is not byte order (KEY10 sorts before KEY2), so the expected text also shows
    // that entries are written as they were set, not sorted.
    for (int i = 0; i < 20000; ++i) {
        const std::string key = "KEY" + std::to_string(i);
        const std::string name = "run " + std::to_string(i % 300);
        info.set(text_key(key), CellValue(name));
        expected += (i > 0 ? ", \"" : "\"") + key + "\": \"" + name + "\"";
    }
    expected += "}";
    std::string joined;
    int pieces = 0;
    info.write_json([&](std::string_view piece) {
        joined += piece;
        ++pieces;
    });
    EXPECT_EQ(joined, expected);
    // One single piece would join to the right text as well; only the count shows that the output
    // is split.
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(info.to_json(), expected);
}

// Keys of hexadecimal digits, the usual folder ids, are kept packed: each comes back as it
// was, stays apart from keys that differ in form alone, and keeps its place through a merge
// with a map read and shrunk before it.
TEST(TransfersInfoMap, KeysOfHexadecimalDigitsComeBackAsTheyWere) {
    const std::vector<TransfersKey> keys{
        text_key("00FF9A"),
        text_key("00ff9a"),
        text_key("00FF9"),
        text_key("0"),
        text_key(""),
        text_key("00FF9G"),
        text_key("FF"),
        text_key("0FF"),
        text_key("FF00"),
        TransfersKey{true, "00FF9A"},
        text_key(std::string(40, 'F')),
    };
    TransfersInfo first;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        first.set(keys[i], CellValue(static_cast<std::int64_t>(i)));
    }
    first.shrink_to_fit();
    TransfersInfo second;
    second.set(text_key("FF"), CellValue(std::string("again")));
    second.set(text_key("ABCD"), CellValue(std::string("new")));
    first.merge(std::move(second));
    std::vector<std::pair<TransfersKey, CellValue>> expected;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        expected.emplace_back(keys[i], CellValue(static_cast<std::int64_t>(i)));
    }
    expected[6].second = CellValue(std::string("again"));
    expected.emplace_back(text_key("ABCD"), CellValue(std::string("new")));
    EXPECT_EQ(first.entries(), expected);
    TransfersInfo texts;
    texts.set(text_key("00FF9A"), CellValue{});
    texts.set(text_key("0ff"), CellValue{});
    EXPECT_EQ(texts.to_json(), "{\"00FF9A\": null, \"0ff\": null}");
}

TEST(TransfersInfoMap, BlobKeysAndBlobNamesHaveNoJsonForm) {
    TransfersInfo blob_key;
    // The explicit length 4 keeps the zero byte and the C after it; built from the literal alone,
    // the key would end at AB.
    blob_key.set(TransfersKey{true, std::string("AB\0C", 4)}, CellValue(std::string("run")));
    EXPECT_EQ(blob_key.entries()[0].first, (TransfersKey{true, std::string("AB\0C", 4)}));
    EXPECT_THROW(blob_key.to_json(), JsonEncodeError);
    TransfersInfo blob_name;
    blob_name.set(text_key("A"), CellValue(Blob{{1, 2, 3}}));
    EXPECT_EQ(blob_name.entries()[0].second, CellValue(Blob{{1, 2, 3}}));
    EXPECT_THROW(blob_name.to_json(), JsonEncodeError);
}

}  // namespace
}  // namespace sanitize
