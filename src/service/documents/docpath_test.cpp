#include "service/documents/docpath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <string>
#include <vector>

#include "common/test_support.h"
#include "common/vault_paths.h"
#include "localize/translate.h"
#include "service/vault/test_vault.h"
#include "service/vault/vault_session.h"

namespace qel {
namespace {

TEST(DocPathTest, SafeRelPathCanonicalForms) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"personal\\post\\a.md", "personal/post/a.md"},
      {"personal//post/./a.md", "personal/post/a.md"},
      {"personal/post/x/../a.md", "personal/post/a.md"},
      {"personal\\post/mixed\\..\\a.md", "personal/post/a.md"},
      {"personal/post/../../x", "x"},
      {"personal/post/dir/", "personal/post/dir"},
      {"./a.md", "a.md"},
      // No check of area, extension or characters here.
      {"system/a.md", "system/a.md"},
      {"personal/whiteboard/x.excalidraw.json", "personal/whiteboard/x.excalidraw.json"},
      {"notes.txt", "notes.txt"},
      {"C:x", "C:x"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = SafeRelPath(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(DocPathTest, SafeRelPathRefusalsNameThePathAsSent) {
  for (const std::string& in :
       std::vector<std::string>{"../x", "..", ".", "", "/x", "\\x", "C:\\x", "C:/x", "\\\\server\\share", "//x", "\\/x",
                                "a/../..", "a\\..\\..\\b", std::string("a.md\0.txt", 9)}) {
    Result<std::string> got = SafeRelPath(in);
    ASSERT_FALSE(got.ok()) << in << " passed as " << got.value();
    EXPECT_EQ(got.error().id(), "service.error.illegal_path_s_017175") << in;
    EXPECT_EQ(got.error().message(), "非法路径: " + in);
  }
}

TEST(DocPathTest, GetDocFullPathJoinsUnderTheRoot) {
  VaultSession session;
  session.vault = std::make_shared<VaultSnapshot>(VaultSnapshot{1, DeriveVaultPaths("/v/root"), ""});
  EXPECT_EQ(GetDocFullPath(session, "personal/post/a.md"), "/v/root/personal/post/a.md");
  // No vault: never a relative name that would land in the working folder.
  EXPECT_EQ(GetDocFullPath(VaultSession{}, "a.md"), "");
  EXPECT_EQ(GetDocFullPath(VaultPaths{}, "a.md"), "");
}

// A vault with links out of it (to a folder and to a file), links that stay
// inside, a pipe and hidden folders, for the one path check.
class CheckVaultPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(vault_.Full("personal/post/notes"));
    fs::create_directories(vault_.Full("system"));
    fs::create_directories(outside_.Sub("dir"));
    std::ofstream(vault_.Full("personal/post/notes/a.md")) << "# A\n";
    std::ofstream(vault_.Full("system/s.md")) << "# S\n";
    std::ofstream(outside_.Sub("secret.md")) << "secret";
    fs::create_directory_symlink(outside_.Sub("dir"), vault_.Full("personal/post/out"));
    fs::create_symlink(outside_.Sub("secret.md"), vault_.Full("personal/post/out.md"));
    fs::create_symlink("notes/a.md", vault_.Full("personal/post/in.md"));
    fs::create_directory_symlink(vault_.Full("personal/post/notes"), vault_.Full("personal/post/indir"));
    fs::create_symlink(vault_.Full("system/s.md"), vault_.Full("personal/post/sys.md"));
    fs::create_symlink(vault_.Full("personal/post/gone"), vault_.Full("personal/post/dangling"));
    ASSERT_EQ(::mkfifo(vault_.Full("personal/post/pipe.md").c_str(), 0644), 0);
  }

  TestVault vault_{"docpath_test"};
  ScopedTempDir outside_{"docpath_outside"};
};

TEST_F(CheckVaultPathTest, RefusesWhatLeavesTheWallsBeforeAnyEffect) {
  const struct {
    const char* path;
    const char* area;
  } cases[] = {
      {".qel/qel.db", ""},
      {".git/config", ""},
      {"personal/post/.qelorder.json", ""},
      {"personal/post/notes/.a.md.tags.json", ""},
      {".trash", ""},
      {"personal/post/out", ""},         // a link out to a folder
      {"personal/post/out/new.md", ""},  // a create through it
      {"personal/post/out/deep/er/new.md", ""},
      {"personal/post/out.md", ""},  // a link out to a file
      {"personal/post/pipe.md", ""},
      {"personal/post/dangling/new.md", ""},      // a create through a dangling link
      {"personal/post/sys.md", "personal/post"},  // inside the vault, outside the area
      {"../x", ""},
  };
  for (const auto& c : cases) {
    Result<VaultPath> got = CheckVaultPath(vault_.session(), c.path, c.area);
    ASSERT_FALSE(got.ok()) << c.path << " passed";
    EXPECT_EQ(got.error().id(), "service.error.illegal_path_s_017175") << c.path;
    EXPECT_EQ(got.error().message(), std::string("非法路径: ") + c.path);
    EXPECT_TRUE(IsBadPathError(Errorf("save: %w", got.error()))) << c.path;
  }
  EXPECT_FALSE(std::filesystem::exists(outside_.Sub("dir/deep")));
}

TEST_F(CheckVaultPathTest, PassesWhatStaysInside) {
  const struct {
    const char* path;
    const char* area;
    const char* rel;
    mode_t type;  // of the entry itself (lstat); 0: nothing there
  } cases[] = {
      {"personal\\post\\notes\\a.md", "personal/post", "personal/post/notes/a.md", S_IFREG},
      {"personal/post/in.md", "personal/post", "personal/post/in.md", S_IFLNK},
      {"personal/post/indir/a.md", "personal/post", "personal/post/indir/a.md", S_IFREG},
      {"personal/post/sys.md", "", "personal/post/sys.md", S_IFLNK},
      {"personal/post/new/deeper/b.md", "personal/post", "personal/post/new/deeper/b.md", 0},
      {"personal/post/dangling", "", "personal/post/dangling", S_IFLNK},
      {"personal/post", "personal/post", "personal/post", S_IFDIR},
      {"personal/whiteboard/x.excalidraw.json", "personal/whiteboard", "personal/whiteboard/x.excalidraw.json", 0},
  };
  for (const auto& c : cases) {
    Result<VaultPath> got = CheckVaultPath(vault_.session(), c.path, c.area);
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.error().message();
    EXPECT_EQ(got->rel, c.rel);
    EXPECT_EQ(got->full, vault_.Full(c.rel));
    EXPECT_EQ(got->st.st_mode & S_IFMT, c.type) << c.path;
  }
}

TEST(DocPathTest, BadPathErrorsAreTheClientsOnly) {
  EXPECT_TRUE(IsBadPathError(SafeRelPath("../x").error()));
  EXPECT_TRUE(IsBadPathError(ValidateEntryName("a?b")));
  EXPECT_TRUE(IsBadPathError(Errorf("rename: %w", ValidateEntryName(".x"))));
  EXPECT_FALSE(IsBadPathError(Error::New("disk full")));
  EXPECT_FALSE(IsBadPathError(Error()));
}

TEST(DocPathTest, ValidateEntryNameChecksInOrder) {
  const std::string kEmpty = "service.error.name_cannot_be_empty_ca8984";
  const std::string kSep = "service.error.name_cannot_contain_path_separator_862ec6";
  const std::string kDot = "service.error.the_name_cannot_start_with_467ad9";
  const std::string kChars = "service.error.name_cannot_contain_characters_616140";
  const struct {
    std::string name;
    std::string want;  // error id, or "" for accepted
  } cases[] = {
      {"", kEmpty},
      {"./x", kSep},  // separator before the leading dot
      {"a\\b", kSep},
      {".x", kDot},
      {".a?b", kDot},  // the dot before the characters
      {"a?b", kChars},
      {"a<b", kChars},
      {"a>b", kChars},
      {"C:name", kChars},
      {"say \"hi\"", kChars},
      {"a|b", kChars},
      {"a*", kChars},
      {std::string("a\0b", 3), kChars},
      // Accepted: device names, trailing dots and spaces, no trimming, any length.
      {"con", ""},
      {"name.", ""},
      {"name ", ""},
      {" padded ", ""},
      {std::string(300, 'n'), ""},
      {"笔记 2024.md", ""},
  };
  for (const auto& c : cases) {
    Error err = ValidateEntryName(c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.id(), c.want) << c.name;
    }
  }
  EXPECT_EQ(ValidateEntryName("").message(), "名称不能为空");
  EXPECT_EQ(ValidateEntryName(".x").message(), "名称不能以 . 开头");
  // The character refusal keeps its Chinese text and has an English one.
  const Error chars = ValidateEntryName("a?b");
  EXPECT_EQ(chars.message(), "名称不能包含 < > : \" | ? * 字符");
  EXPECT_EQ(Translate("en-US", chars.message()), "A name cannot contain < > : \" | ? *");
  EXPECT_EQ(Translate("zh-CN", chars.message()), chars.message());
}

TEST(DocPathTest, NewEntryNamesAndPaths) {
  const std::string kIllegal = "service.error.illegal_path_s_017175";
  const std::string kSep = "service.error.name_cannot_contain_path_separator_862ec6";
  const std::string kDot = "service.error.the_name_cannot_start_with_467ad9";
  const std::string kControl = "service.error.name_cannot_contain_control_characters_29005e";
  const std::string kLong = "service.error.name_is_too_long_at_most_255_bytes_5cb2c7";
  const std::string kChars = "service.error.name_cannot_contain_characters_616140";
  const std::string n251(251, 'n');
  const struct {
    std::string path;
    std::string ext;
    std::string want;  // error id, or "" for accepted
  } cases[] = {
      {"personal/post/plan.md", "", ""},
      {"Plans/GTD", ".excalidraw.json", ""},
      {"笔记 2024.md", "", ""},
      {n251 + ".md", "", ""},  // 254 bytes
      {"personal/post/" + n251 + "x.md", "", ""},  // 255 bytes, the folders not counted
      // Paths a cleaning would move elsewhere.
      {"personal/post/Projects/../../../README.md", "", kIllegal},
      {"../escape", ".smm.json", kIllegal},
      {"a/./b", "", kIllegal},
      {"..", "", kIllegal},
      {"personal//post/a.md", "", kIllegal},
      {"/personal/post/a.md", "", kIllegal},
      {"personal/post/", "", kIllegal},
      {"", "", kIllegal},
      {"personal\\post\\a.md", "", kSep},
      // The last element as a name.
      {"personal/post/.hidden.md", "", kDot},
      {"Plans/a?b", ".excalidraw.json", kChars},
      {"personal/post/tab\there.md", "", kControl},
      {"line\nfeed", "", kControl},
      {"del\x7f", "", kControl},
      {std::string("nul\0x", 5), "", kChars},
      {"personal/post/" + n251 + "xy.md", "", kLong},  // 256 bytes
      {n251 + "xy", ".excalidraw.json", kLong},
      {"Plans/" + std::string(240, 'n'), ".excalidraw.json", kLong},  // 256 with the extension
  };
  for (const auto& c : cases) {
    Error err = ValidateNewEntryPath(c.path, c.ext);
    const std::string shown = c.path.substr(0, 60);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << shown << ": " << err.message();
    } else {
      EXPECT_EQ(err.id(), c.want) << shown;
      EXPECT_TRUE(IsBadPathError(err)) << shown;  // a 400, never a 500
    }
  }
  // A name alone: the entry-name rule first, then the two new checks.
  EXPECT_EQ(ValidateNewEntryName("a/b").id(), kSep);
  EXPECT_EQ(ValidateNewEntryName("\t").id(), kControl);
  EXPECT_TRUE(ValidateNewEntryName(std::string(255, 'n')).ok());
  EXPECT_EQ(ValidateNewEntryName(std::string(246, 'n'), ".sheet.json").id(), kLong);
  EXPECT_EQ(ValidateNewEntryName("\t").message(), "名称不能包含控制字符");
  EXPECT_EQ(ValidateNewEntryName(std::string(256, 'n')).message(), "名称过长（最多 255 字节）");
}

// The names Windows cannot hold, refused for a new entry only: an entry
// already in the vault is read and kept under its name (ValidateEntryName
// takes them all).
TEST(DocPathTest, NewNamesWindowsCannotHold) {
  const std::string kTrail = "service.error.name_cannot_end_with_a_dot_or_a_space_90273b";
  const std::string kDevice = "service.error.s_is_a_device_name_windows_reserves_eec3ad";
  const std::string kControl = "service.error.name_cannot_contain_control_characters_29005e";
  const struct {
    std::string name;
    std::string ext;   // of the file the name gets
    std::string want;  // error id, or "" for accepted
  } cases[] = {
      {"folder.", "", kTrail},
      {"folder ", "", kTrail},
      {"plan.md.", "", kTrail},
      {"a .", "", kTrail},
      {"CON", "", kDevice},
      {"con", ".md", kDevice},
      {"nul.md", "", kDevice},
      {"con.txt", "", kDevice},
      {"Aux.tar.gz", "", kDevice},
      {"prn", ".excalidraw.json", kDevice},
      {"con .md", "", kDevice},  // spaces before the extension do not help
      {"COM1", "", kDevice},
      {"com9.md", "", kDevice},
      {"LpT1", ".sheet.json", kDevice},
      {"lpt9", "", kDevice},
      {"COM¹", "", kDevice},
      {"lpt³.md", "", kDevice},
      {"a\x01" "b", "", kControl},
      {"a\x1f", "", kControl},
      {"a\x1f" "b.md", "", kControl},
      // Accepted.
      {"con tent", "", ""},
      {"console.md", "", ""},
      {"a.con", "", ""},
      {"a.b", "", ""},
      {"COM10", "", ""},
      {"COM0", "", ""},
      {"LPT", ".md", ""},
      {"nul-2.md", "", ""},
      {"plan.", ".md", ""},  // the file is "plan..md"
      {"周报 2024", ".md", ""},
      {"ＣＯＮ", "", ""},  // full-width letters are no device name
      {"Über.md", "", ""},
  };
  for (const auto& c : cases) {
    Error err = ValidateNewEntryName(c.name, c.ext);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << c.ext << ": " << err.message();
    } else {
      EXPECT_EQ(err.id(), c.want) << c.name << c.ext;
      EXPECT_TRUE(IsBadPathError(err)) << c.name;  // a 400, never a 500
    }
    EXPECT_TRUE(ValidateEntryName(c.name).ok()) << c.name;
  }
  // The refusal names the device as typed, in both languages.
  const Error nul = ValidateNewEntryName("Nul.md");
  EXPECT_EQ(nul.message(), "“Nul”是 Windows 保留的设备名（CON、PRN、AUX、NUL、COM1–9、LPT1–9），加扩展名也不行");
  EXPECT_EQ(Translate("en-US", nul.message()),
            "“Nul” is a device name Windows reserves (CON, PRN, AUX, NUL, COM1–9, LPT1–9), also with an extension");
  EXPECT_EQ(Translate("en-US", ValidateNewEntryName("x.").message()), "A name cannot end with a dot or a space");
  // A new path: its last element as a name.
  EXPECT_EQ(ValidateNewEntryPath("personal/post/aux.md").id(), kDevice);
  EXPECT_EQ(ValidateNewEntryPath("Plans/lpt1", ".excalidraw.json").id(), kDevice);
  EXPECT_TRUE(ValidateNewEntryPath("personal/con/a.md").ok());  // folders are CheckNewEntries'
}

// A folder holding names in several cases, some of them as an older sync
// left them (two names that differ only in case, a device name).
class CaseTwinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(dir_.Sub("Projects/Sub"));
    fs::create_directories(dir_.Sub("con"));
    std::ofstream(dir_.Sub("Weekly Review.md")) << "a";
    std::ofstream(dir_.Sub("weekly review.md")) << "b";  // made elsewhere
    std::ofstream(dir_.Sub("ΣΑΣ.md")) << "c";
    std::ofstream(dir_.Sub("Plan.excalidraw.json")) << "{}";
  }
  std::string Dir() const { return dir_.path(); }

  ScopedTempDir dir_{"case_twin_test"};
};

TEST_F(CaseTwinTest, NewNameBesideAnotherCaseIsRefused) {
  const std::string kTwin = "service.error.this_folder_already_holds_s_names_may_not_diff_c4a8bc";
  const struct {
    std::string name;
    std::string self;  // the entry a rename renames
    std::string ext;
    std::string twin;  // the entry named by the refusal, "" when accepted
  } cases[] = {
      {"projects", "", "", "Projects"},
      {"PROJECTS", "", "", "Projects"},
      {"σας.md", "", "", "ΣΑΣ.md"},  // Unicode folding, final sigma included
      {"plan.excalidraw.json", "", ".excalidraw.json", "Plan"},
      {"WEEKLY REVIEW.md", "Weekly Review.md", "", "weekly review.md"},  // the other one of a pair
      // Accepted: the names themselves (a taken name is its caller's
      // refusal), another case of the renamed entry's own name, other names.
      {"Projects", "", "", ""},
      {"σας.md", "ΣΑΣ.md", "", ""},
      {"projects 2", "", "", ""},
      {"Projects.md", "", "", ""},
      {"strasse.md", "", "", ""},
  };
  for (const auto& c : cases) {
    Error err = CheckNoCaseTwin(Dir(), c.name, c.self, c.ext);
    if (c.twin.empty()) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
    } else {
      EXPECT_EQ(err.id(), kTwin) << c.name;
      EXPECT_EQ(err.message(), "此文件夹中已有“" + c.twin + "”，名称不能仅大小写不同") << c.name;
    }
  }
  EXPECT_EQ(Translate("en-US", CheckNoCaseTwin(Dir(), "projects").message()),
            "This folder already holds “Projects”: names may not differ only in letter case");
  EXPECT_TRUE(CheckNoCaseTwin(dir_.Sub("missing"), "x").ok());
}

TEST_F(CaseTwinTest, NewEntriesAreCheckedExistingOnesLeftAlone) {
  const std::string kTwin = "service.error.this_folder_already_holds_s_names_may_not_diff_c4a8bc";
  const std::string kDevice = "service.error.s_is_a_device_name_windows_reserves_eec3ad";
  const std::string kTrail = "service.error.name_cannot_end_with_a_dot_or_a_space_90273b";
  const struct {
    std::string rel;
    std::string ext;
    std::string want;
  } cases[] = {
      {"projects/new.md", "", kTwin},  // the first new folder beside Projects
      {"Projects/sub/x.md", "", kTwin},
      {"Projects/Sub/x.md", "", ""},
      {"Projects/Sub/deeper/still/x.md", "", ""},
      {"Projects/aux/x.md", "", kDevice},  // a new folder Windows cannot hold
      {"Projects/new/deeper./x.md", "", kTrail},
      {"con/x.md", "", ""},  // a folder already there is not looked at again
      {"Weekly Review.md", "", ""},  // nor is the entry itself: the creation refuses it
      {"PLAN", ".excalidraw.json", kTwin},
      {"Plan 2", ".excalidraw.json", ""},
  };
  for (const auto& c : cases) {
    Error err = CheckNewEntries(Dir(), c.rel, c.ext);
    if (c.want.empty()) {
      EXPECT_TRUE(err.ok()) << c.rel << ": " << err.message();
    } else {
      EXPECT_EQ(err.id(), c.want) << c.rel;
    }
  }
  EXPECT_EQ(CheckNewEntries(Dir(), "PLAN", ".excalidraw.json").message(), "此文件夹中已有“Plan”，名称不能仅大小写不同");
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("Projects/new")));  // checks make nothing
}

TEST(DocPathTest, ExtractTitle) {
  const struct {
    const char* text;
    const char* file;
    const char* want;
  } cases[] = {
      {"  #   My Title  \nbody", "a.md", "My Title"},
      {"\n\n \t\r\n# Plan\r\nbody", "a.md", "Plan"},
      {"# Plan\r\n", "a.md", "Plan"},
      {"\u3000# 标题\u3000\n", "a.md", "标题"},  // Unicode white space trimmed
      {"## Sub\n# Later", "a.md", "a"},
      {"#Title", "a.md", "a"},
      {"# ", "a.md", "a"},
      {"---\ntitle: x\n---\n# Heading", "a.md", "a"},
      {"intro\n# Heading", "a.md", "a"},
      {"", "Plan.md", "Plan"},
      {"  \n\t\n", "Plan.md", "Plan"},
      {"", "Plan.MD", "Plan.MD"},
      {"", "notes", "notes"},
      {"", "x.md.md", "x.md"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractTitle(c.text, c.file), c.want) << QuoteString(c.text) << " " << c.file;
  }
}

}  // namespace
}  // namespace qel
