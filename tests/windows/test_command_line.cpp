// The command line as Windows hands it over: UTF-16 text, quotes as a shell leaves them.
#include <windows.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "support/spine_fixtures.hpp"
#include "support/system_windows.hpp"

namespace {

using namespace testing_support;

// Adds the quotes and escapes nothing, which is enough for file names because Windows allows no
// double quote in them. A path ending in a backslash would still escape the closing quote.
std::wstring quoted(const fs::path& path) {
    return L"\"" + path.wstring() + L"\"";
}

// In C++20 u8string returns char8_t text, which does not convert to std::string, so the bytes are
// copied one by one.
std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

TEST(WindowsCommandLine, NonAsciiFolderNamesArriveIntactAndAreMirrored) {
    Workspace space;
    // Source folders named in scripts outside every single-byte code page.
    const fs::path source = space.source() / u8"Kunden" / u8"Müller";
    fs::create_directories(source / u8"客户");
    make_simple_db(source / "data.db", "FOLDERMUELLER", "Sicherung Müller");
    make_simple_db(source / u8"客户" / "data.db", "FOLDERKEHU", "客户备份");
    // The test builds the whole line itself, the program's own path first, as wide text, so the
    // folder names are not narrowed on the way in.
    const RunResult result = run_command_line(space.tool(), quoted(space.tool()) + L" " + quoted(source));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(integrity_of(space.output() / "data.sanitized0.db"), "ok");
    EXPECT_EQ(integrity_of(space.output() / u8"客户" / "data.sanitized0.db"), "ok");
    // The log names the folders in UTF-8, on standard error and in output.log alike.
    const std::string expected = "Processing '" + utf8(source / u8"客户" / "data.db") + "'...";
    EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
    EXPECT_NE(space.log().find(expected), std::string::npos);
    // The map is written in ASCII with JSON escapes: 客户 is U+5BA2 U+6237. The doubled backslashes
    // make the search look for the escape text itself, not for the characters.
    EXPECT_NE(read_file(space.output() / u8"客户" / "transfers_info.json").find("\\u5ba2\\u6237"), std::string::npos);
}

TEST(WindowsCommandLine, TrailingDoubleQuotesAreDropped) {
    // A shell turns "C:\data\" into C:\data" (the backslash escapes the closing quote).
    struct Case {
        const char* name;
        std::wstring tail;
    };
    // What follows the opening quote decides the parse: \" gives a literal quote and leaves the
    // argument open to the end of the line, \"\" gives two literal quotes, and \"" gives one and
    // then really closes. In each case the folder name arrives with at least one quote too many.
    const Case cases[] = {
        {"one quote after a backslash", L"\\\""},
        {"two quotes", L"\\\"\\\""},
        {"a quote without a backslash", L"\\\"\""},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        Workspace space;
        make_simple_db(space.source() / "data.db", "FOLDERQUOTE", "Quoted");
        // Only the source argument is malformed: it gets an opening quote here and the tail in
        // place of the closing one.
        const std::wstring line = quoted(space.tool()) + L" \"" + space.source().wstring() + item.tail;
        const RunResult result = run_command_line(space.tool(), line);
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(integrity_of(space.output() / "data.sanitized0.db"), "ok");
    }
}

TEST(WindowsCommandLine, PathsLongerThan260CharactersWork) {
    Workspace space;
    fs::path source = space.source();
    // Deep enough that the source and the mirrored output pass 260 characters.
    for (int level = 0; source.native().size() < 320; ++level) {
        source /= std::string(40, static_cast<char>('a' + level));
    }
    fs::create_directories(source);
    make_simple_db(source / "data.db", "FOLDERLONG", "Long");
    // --scrub keeps work files of its own beside the copy.
    const std::vector<std::vector<std::string>> runs = {{space.source().string()},
                                                        {"--scrub", space.source().string()}};
    for (std::size_t run = 0; run < runs.size(); ++run) {
        SCOPED_TRACE(runs[run].front());
        const RunResult result = run_program(space.tool(), runs[run]);
        ASSERT_EQ(result.status, 0) << result.err;
        const fs::path copy =
            space.output() / fs::relative(source, space.source()) / ("data.sanitized" + std::to_string(run) + ".db");
        EXPECT_GT(copy.native().size(), 260u);
        EXPECT_EQ(integrity_of(copy), "ok");
        EXPECT_TRUE(fs::exists(copy.parent_path() / "transfers_info.json"));
    }
}

TEST(WindowsCommandLine, TheOutputFolderLiesBesideTheExecutableWhereverTheRunStarts) {
    Workspace space;
    make_simple_db(space.source() / "data.db", "FOLDERBESIDE", "Beside");
    const fs::path elsewhere = space.root() / "elsewhere";
    fs::create_directories(elsewhere);
    // The last argument is the folder the run starts in. It must still be empty afterwards, so
    // output placed relative to it would be noticed.
    const RunResult result = run_program(space.tool(), {space.source().string()}, elsewhere);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(integrity_of(space.tool().parent_path() / "sanitizer_output" / "data.sanitized0.db"), "ok");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // --output-dir is taken relative to the working folder, as on Linux.
    const RunResult chosen = run_program(space.tool(), {"--output-dir", "chosen", space.source().string()}, elsewhere);
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_EQ(integrity_of(elsewhere / "chosen" / "data.sanitized0.db"), "ok");
}

std::wstring upper(std::wstring text) {
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    return text;
}

// The warning for an output folder at or inside the source knows the folder however it is
// spelled: in other letter case, with the \\?\ prefix, by its short name, through a link.
TEST(WindowsCommandLine, AnOutputFolderInsideTheSourceIsKnownByItsIdentity) {
    struct Case {
        const char* name;
        // The output folder, from the source folder and the workspace root; empty skips.
        std::function<std::wstring(const fs::path& source, const fs::path& root)> output;
        bool warned;
    };
    const Case cases[] = {
        {"the source in capitals", [](const fs::path& source, const fs::path&) { return upper(source.wstring()); },
         true},
        {"inside, in capitals",
         [](const fs::path& source, const fs::path&) { return upper((source / L"innen" / L"aus2").wstring()); }, true},
        {"with the long-path prefix",
         [](const fs::path& source, const fs::path&) { return L"\\\\?\\" + (source / L"aus").wstring(); }, true},
        {"by its short name",
         [](const fs::path& source, const fs::path&) {
             std::wstring shortened(1024, L'\0');
             const DWORD length = GetShortPathNameW(source.c_str(), shortened.data(), 1024);
             shortened.resize(length);
             return length == 0 || shortened == source.wstring() ? std::wstring() : shortened + L"\\aus";
         },
         true},
        {"through a link to it",
         [](const fs::path& source, const fs::path& root) {
             const fs::path link = root / L"verweis";
             // Wine makes the link but does not follow it.
             if (!CreateSymbolicLinkW(link.c_str(), source.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) ||
                 !fs::equivalent(link, source)) {
                 return std::wstring();
             }
             return (link / L"aus").wstring();
         },
         true},
        {"a sibling in capitals",
         [](const fs::path& source, const fs::path&) { return upper(source.wstring() + L"-aus"); }, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        Workspace space;
        // A long name, so that the system gives it a short one where it makes short names.
        const fs::path source = space.root() / L"Quelle mit langem Namen";
        fs::create_directories(source);
        make_simple_db(source / "data.db", "FOLDERINSIDE", "Inside");
        const std::wstring output = item.output(source, space.root());
        if (output.empty()) {
            std::cout << "[ SKIPPED  ] " << item.name << ": not possible on this system\n";
            continue;
        }
        const RunResult result =
            run_command_line(space.tool(), quoted(space.tool()) + L" -o \"" + output + L"\" " + quoted(source));
        ASSERT_EQ(result.status, 0) << result.err;
        const bool warned = result.err.find("' is the source folder or lies inside it") != std::string::npos;
        EXPECT_EQ(warned, item.warned) << result.err;
    }
}

}  // namespace
