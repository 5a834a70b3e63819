// The Windows branch of the platform layer, called directly.
#include <windows.h>

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "packages/database/side_files.hpp"
#include "support/errors.hpp"
#include "support/platform.hpp"
#include "support/system_windows.hpp"
#include "support/test_helpers.hpp"
#include "support/work_files.hpp"

namespace {

using namespace testing_support;
namespace platform = sanitize::platform;

// The entries of a file's own access list (inherited ones left out), and whether the list
// is protected from what its folder hands down.
struct OwnAccess {
    std::vector<std::wstring> allowed;  // the accounts allowed in, as SID text
    // Set when the list carries SE_DACL_PROTECTED, which blocks inheritance: later changes to the
    // folder's rules then do not reach the file.
    bool protected_list = false;
    // Counts handed-down entries of every type, refusing ones too; their accounts are not kept, so
    // two files are compared here by number alone.
    std::size_t inherited = 0;
};

// Walks the file's access list once and sorts its entries into inherited ones, which are counted,
// and own allowing ones, whose accounts are kept in list order. An own entry of another type, such
// as a refusal, appears in neither. If the list cannot be read, the running test is marked as
// failed and the result is empty.
OwnAccess own_access_of(const fs::path& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    OwnAccess access;
    // The list returned in dacl lies inside the descriptor's memory, so the descriptor is the one
    // thing to free, and only after the last entry has been read.
    const DWORD error = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                              &dacl, nullptr, &descriptor);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS));
    // EXPECT_EQ records the failure but does not leave the function, and ASSERT_EQ cannot be used
    // in a function that returns a value, hence the separate return.
    if (error != ERROR_SUCCESS) {
        return access;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    access.protected_list = (control & SE_DACL_PROTECTED) != 0;
    // A null list means that Windows restricts nobody. It yields no entries here, so it still
    // differs from the one-entry list expected of an owner-only file.
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        GetAce(dacl, i, reinterpret_cast<void**>(&header));
        if ((header->AceFlags & INHERITED_ACE) != 0) {
            ++access.inherited;
            continue;
        }
        // The cast below holds for this entry type only; other types may be laid out differently
        // after the header.
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
            LPWSTR text = nullptr;
            // The SID is stored inline at the end of the entry and SidStart is merely its first
            // four bytes, so the address of that field is the SID.
            ConvertSidToStringSidW(reinterpret_cast<PSID>(&ace->SidStart), &text);
            access.allowed.emplace_back(text);
            LocalFree(text);
        }
    }
    LocalFree(descriptor);
    return access;
}

// Gives the SID text of the account this process runs as, in the same form as own_access_of, so
// that the two can be compared as strings.
std::wstring current_user_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    // Room for the TOKEN_USER structure and the SID that follows it; a SID takes at most 68 bytes.
    // User.Sid points into this buffer, which must therefore outlive the conversion to text.
    std::vector<unsigned char> buffer(256);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size);
    CloseHandle(token);
    LPWSTR text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text);
    std::wstring sid = text;
    LocalFree(text);
    return sid;
}

TEST(WindowsPlatform, OwnerOnlyFilesListOnlyTheUserUntilGivenDefaultAccess) {
    TempDir dir;
    write_file(dir / "source.db", "originals");
    platform::create_private_file(dir / "created");
    platform::copy_file_content(dir / "source.db", dir / "copied");
    // A file that was there already is restricted when it is opened owner-only.
    write_file(dir / "reopened", "old");
    // Opening alone must restrict the file: nothing is written, and the temporary is closed at
    // once so that the list can be read afterwards.
    platform::OutputFile(dir / "reopened", platform::FileAccess::OwnerOnly).close();
    // Written whole and named, and owner-only still (the transfers info).
    platform::write_file_atomically(dir / "written", "{}", platform::FileAccess::OwnerOnly);
    // The well-known SID of the group Everyone.
    const std::wstring everyone = L"S-1-1-0";
    for (const char* name : {"created", "copied", "reopened", "written"}) {
        SCOPED_TRACE(name);
        const OwnAccess access = own_access_of(dir / name);
        if (under_wine()) {
            // Wine keeps a file's access as its Unix mode and shows a list made from it.
            if (std::string(name) != "reopened") {
                EXPECT_EQ(std::count(access.allowed.begin(), access.allowed.end(), everyone), 0);
            }
            continue;
        }
        EXPECT_TRUE(access.protected_list) << "nothing of the folder's rules may reach it";
        EXPECT_EQ(access.inherited, 0u);
        // Comparing the whole vector also fails on a second entry, even one for the same user.
        EXPECT_EQ(access.allowed, std::vector<std::wstring>{current_user_sid()});
    }
    // Sealed: its own list is gone and the folder's rules apply, as to any new file there.
    platform::give_default_access(dir / "copied");
    // Made in the same folder by the same user, this file shows what the folder hands down on this
    // machine, so no particular rules need to be assumed.
    write_file(dir / "plain", "x");
    const OwnAccess sealed = own_access_of(dir / "copied");
    const OwnAccess plain = own_access_of(dir / "plain");
    EXPECT_FALSE(sealed.protected_list);
    EXPECT_EQ(sealed.allowed, plain.allowed);
    EXPECT_EQ(sealed.inherited, plain.inherited);
    EXPECT_EQ(read_file(dir / "copied"), "originals");
    if (under_wine()) {
        // The skip comes last so that the checks above still run under Wine; a failure among them
        // still counts as a failure.
        GTEST_SKIP() << "checked under Wine only as far as it keeps access (a Unix mode: nobody but the user and "
                        "SYSTEM on a new file, the folder's rules once sealed); the protected list itself, and the "
                        "list set on a file that existed, need Windows";
    }
}

TEST(WindowsPlatform, Utf8TextAndPathsConvertBothWays) {
    // The bytes C3 BC are U+00FC, and E5 AE A2 is U+5BA2. Going out again through string() must
    // give the same UTF-8, and the forward slashes stay as written.
    const fs::path path = platform::utf8_path("Kunden/M\xC3\xBCller/\xE5\xAE\xA2\xE6\x88\xB7");
    EXPECT_EQ(path.wstring(), L"Kunden/M\u00fcller/\u5ba2\u6237");
    EXPECT_EQ(path.string(), "Kunden/M\xC3\xBCller/\xE5\xAE\xA2\xE6\x88\xB7");
}

TEST(WindowsPlatform, RenameNeverReplaces) {
    TempDir dir;
    write_file(dir / "from", "new");
    write_file(dir / "taken", "old");
    // A taken target is an ordinary answer, false, from the try form and an exception from the
    // other. Both must leave the source where it was, since the last rename still needs it.
    EXPECT_FALSE(platform::try_rename_no_replace(dir / "from", dir / "taken"));
    EXPECT_EQ(read_file(dir / "taken"), "old");
    EXPECT_EQ(read_file(dir / "from"), "new");
    EXPECT_THROW(platform::rename_no_replace(dir / "from", dir / "taken"), sanitize::FileSystemError);
    EXPECT_TRUE(platform::try_rename_no_replace(dir / "from", dir / "free"));
    EXPECT_EQ(read_file(dir / "free"), "new");
    EXPECT_FALSE(fs::exists(dir / "from"));
}

TEST(WindowsPlatform, CopyReadsAFileOpenForWritingAndDeletingElsewhere) {
    TempDir dir;
    write_file(dir / "busy.db", "content of a busy file");
    // Windows checks sharing per handle, not per process, so a second handle in this process is
    // enough. The copy can open the file only if it in turn shares writing and deleting, which
    // this handle already holds.
    HANDLE holder = CreateFileW((dir / "busy.db").c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    platform::copy_file_content(dir / "busy.db", dir / "copy.db");
    CloseHandle(holder);
    EXPECT_EQ(read_file(dir / "copy.db"), "content of a busy file");
    // The target must be new.
    EXPECT_THROW(platform::copy_file_content(dir / "busy.db", dir / "copy.db"), sanitize::FileSystemError);
    // A folder as the source must fail as a FileSystemError too.
    EXPECT_THROW(platform::copy_file_content(dir.path(), dir / "folder.db"), sanitize::FileSystemError);
}

TEST(WindowsPlatform, OnlyWorkFilesWhoseLockIsFreeAreRemovedWhateverProcessTheirNameNames) {
    // A process that has ended and whose handle is closed: its id names no process now.
    long gone = 0;
    {
        StartedProgram ended(L"C:\\windows\\system32\\cmd.exe", {"/c", "exit", "0"});
        gone = ended.pid();
        ASSERT_EQ(ended.wait().status, 0);
    }
    TempDir dir;
    const std::string dead = std::to_string(gone);
    // Another process makes a work file as a run does, and holds its lock until it is ended.
    const fs::path held = dir / ("data.sanitized1.db.incomplete-" + dead);
    // Optional, so that the holder can be ended in the middle of the test by reset().
    std::optional<StartedProgram> holder;
    holder.emplace(current_executable(), std::vector<std::string>{"--hold-work-file", held.string()});
    // The holder writes its marker after making the work file, so once the marker is there the
    // lock is held.
    ASSERT_TRUE(wait_until([&] { return fs::exists(held.string() + ".held"); }, 30));
    write_file(held.string() + "-wal", "the held file's WAL");
    // The name of a process that runs is only a hint: nobody holds this file's lock.
    const std::string live = std::to_string(holder->pid());
    write_file(dir / ("data.sanitized0.db.incomplete-" + dead), "x");
    write_file(dir / ("data.sanitized0.db.incomplete-" + dead + "-journal"), "x");
    write_file(dir / ("data.sanitized2.db.incomplete-" + live), "x");
    const auto removed = sanitize::work_files::remove_stale(dir.path(), sanitize::SQLITE_SIDE_SUFFIXES);
    // The three are the sanitized0 file, its journal, and the sanitized2 file that bears a running
    // process's id.
    EXPECT_EQ(removed.size(), 3u);
    EXPECT_TRUE(fs::exists(held)) << "its lock is held";
    EXPECT_TRUE(fs::exists(held.string() + "-wal")) << "its work file is held";
    EXPECT_FALSE(fs::exists(dir / ("data.sanitized2.db.incomplete-" + live)));

    // Once its maker is killed (TerminateProcess, as the scope's end does), nothing holds it.
    holder.reset();
    const auto after = sanitize::work_files::remove_stale(dir.path(), sanitize::SQLITE_SIDE_SUFFIXES);
    // The formerly held file and its WAL; the ".held" marker beside them is not counted as a
    // leftover.
    EXPECT_EQ(after.size(), 2u);
    EXPECT_FALSE(fs::exists(held));
}

TEST(WindowsPlatform, AHeldWorkFileIsOpenedBySqliteRenamedAndRemovedByItsOwnRun) {
    TempDir dir;
    const fs::path work = dir / "data.sanitized0.db.incomplete-1";
    {
        // The scope comes before the file, as in the --hold-work-file mode, so that the file is
        // made as a held one.
        const platform::WorkFileScope scope(work, sanitize::SQLITE_SIDE_SUFFIXES);
        platform::create_private_file(work);
        // The lock counts even against the process that holds it: a run's own cleanup cannot take
        // its current work file for a leftover.
        EXPECT_FALSE(platform::remove_abandoned(work, platform::LeftoverKind::WorkFile));
        {
            // The inner block closes the connection before the rename, because SQLite on Windows
            // opens its files without sharing deletion, which a rename needs.
            Sqlite db(work);
            db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);");
        }
        platform::rename_no_replace(work, dir / "renamed.db");
        EXPECT_EQ(std::get<std::int64_t>(Sqlite(dir / "renamed.db").scalar("SELECT x FROM t")), 1);
        EXPECT_TRUE(platform::remove_file(dir / "renamed.db"));
    }
    // Equal to the end iterator, so the folder is empty: neither SQLite's side files nor anything
    // of the scope's own may outlive it.
    EXPECT_TRUE(fs::directory_iterator(dir.path()) == fs::directory_iterator());
}

TEST(WindowsPlatform, AListingSaysWhyItFailedAndWhetherNoFolderIsThere) {
    TempDir dir;
    write_file(dir / "plain_file", "not a folder");
    // Past 260 characters, listed through its long form.
    fs::path deep = dir.path();
    // Each level adds 23 characters with its separator, so the loop stops between 301 and 323
    // unless the temporary folder is longer already.
    while (deep.native().size() <= 300) {
        deep /= "a_level_of_a_long_path";
    }
    platform::create_directories(deep / "inner");
    const platform::FolderListing long_listing = platform::list_folder(deep);
    ASSERT_FALSE(long_listing.failure) << long_listing.failure->reason;
    ASSERT_EQ(long_listing.entries.size(), 1u);
    EXPECT_EQ(long_listing.entries[0].name, "inner");
    EXPECT_TRUE(long_listing.entries[0].is_directory);

    // Nothing there, nothing above it either, a file in its place, and a file in the place of its
    // parent: all must be reported as no folder.
    for (const fs::path& path :
         {dir / "missing", dir / "missing" / "deeper", dir / "plain_file", dir / "plain_file" / "inner"}) {
        SCOPED_TRACE(path.string());
        const platform::FolderListing listing = platform::list_folder(path);
        ASSERT_TRUE(listing.failure);
        EXPECT_TRUE(listing.failure->no_folder) << listing.failure->reason;
        const std::string& reason = listing.failure->reason;
        ASSERT_FALSE(reason.empty());
        // System messages usually end in a period and a line break. The reason is put in the
        // middle of one-line messages, so both must be cut: "Access is denied." becomes "Access is
        // denied".
        EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos) << reason;
        EXPECT_NE(reason.back(), '.') << reason;
    }

    fs::create_directory(dir / "denied");
    write_file(dir / "denied" / "data.db", "x");
    ASSERT_TRUE(deny_folder_listing(dir / "denied", true));
    const platform::FolderListing denied = platform::list_folder(dir / "denied");
    // Listing is allowed again before anything is checked, so that a failed check or the skip
    // cannot leave behind a folder that TempDir is unable to empty.
    ASSERT_TRUE(deny_folder_listing(dir / "denied", false));
    if (!denied.failure && under_wine()) {
        GTEST_SKIP() << "Wine keeps an access list but does not enforce it: the refused listing needs Windows";
    }
    ASSERT_TRUE(denied.failure);
    // The folder exists but is refused, which callers must be able to tell from a missing one.
    EXPECT_FALSE(denied.failure->no_folder);
    EXPECT_EQ(denied.failure->reason, "Access is denied");
}

TEST(WindowsPlatform, TheOutputFileRefusesASymbolicLink) {
    TempDir dir;
    write_file(dir / "victim.txt", "keep me");
    if (!CreateSymbolicLinkW((dir / "output.log").c_str(), (dir / "victim.txt").c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        GTEST_SKIP() << "no symbolic link can be made here (error " << GetLastError()
                     << "): needs developer mode or the privilege on Windows";
    }
    // GetFileAttributesW describes the link itself, not its target, so the reparse flag shows
    // whether the system really presents a link here.
    const DWORD attributes = GetFileAttributesW((dir / "output.log").c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        GTEST_SKIP() << "this system does not show the link it made as a reparse point (Wine), so the refusal "
                        "cannot be seen here";
    }
    EXPECT_THROW(platform::OutputFile(dir / "output.log"), sanitize::FileSystemError);
    // Had the link been followed, opening the log could have emptied or extended this file.
    EXPECT_EQ(read_file(dir / "victim.txt"), "keep me");
}

}  // namespace
