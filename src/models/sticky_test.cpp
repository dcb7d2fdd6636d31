/*
 * Pins down how a wall card is stored, cleaned up and sent to the page. One fully placed card
 * feeds the serialising, round-trip and JSON tests, while a table of literal file bytes drives the
 * parser alone, so an error shared by writer and parser cannot hide. Writing is tried on a real
 * temporary directory and then with a failing rename. The sanitising tests change one input card
 * step by step, so later checks there depend on the earlier assignments.
 */
#include "models/sticky.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "common/fileio_fake.h"
#include "common/test_support.h"

namespace qel {
namespace {

using json = nlohmann::json;

// W, Collapsed and Archived are left unset on purpose: the file format omits them, but the JSON
// writes them as 0 and false. Col and Row of 0 are real positions, as an unset one is -1.
Sticky Placed() {
  Sticky c;
  c.ID = "a1";
  c.List = "To Do";
  c.Text = "Buy milk";
  c.Color = "yellow";
  c.Look = "tape-top";
  c.X = 10;
  c.Y = 10;
  c.H = 191;
  c.Col = 0;
  c.Row = 0;
  c.Pinned = true;
  c.Created = "2026-09-01T08:00";
  c.Updated = "2026-09-06T09:46";
  c.Seq = 45;
  return c;
}

// Whole strings are compared, so order, quoting and blank lines are all part of the format. The
// key "y" is quoted because YAML 1.1 reads a bare y as a boolean. The id is not in the bytes.
TEST(StickyFileTest, SerialisesInTheFixedOrderAndSpelling) {
  EXPECT_EQ(SerializeSticky(Placed()),
            "---\nlist: To Do\ncolor: yellow\nlook: tape-top\nx: 10\n\"y\": 10\nh: 191\ncol: 0\nrow: 0\n"
            "pinned: true\ncreated: 2026-09-01T08:00\nupdated: 2026-09-06T09:46\nseq: 45\n---\n\nBuy milk\n");

  // An empty color is still written while an empty look is left out, and with no text the file
  // ends right after the closing dashes.
  Sticky c;
  c.ID = "b";
  c.X = 0.35;
  c.Y = 0;
  c.Seq = 0;
  c.Collapsed = c.Archived = true;
  c.W = 300;
  c.Folded = {0, 3};
  c.ColW = {{0, {120, 80}}, {2, {90}}};
  c.AIRev = 2;
  c.List = "yes";            // would read as a boolean
  c.Created = "2026-09-01";  // would read as a date
  EXPECT_EQ(SerializeSticky(c),
            "---\nlist: \"yes\"\ncolor: \"\"\nx: 0.35\n\"y\": 0\nw: 300\ncollapsed: true\nfolded: [0, 3]\n"
            "colw: {0: [120, 80], 2: [90]}\narchived: true\ncreated: \"2026-09-01\"\nseq: 0\nai_rev: 2\n---\n");

  // x -1 writes neither x nor y; col without row writes neither.
  Sticky d;
  d.ID = "d";
  d.Y = 5;
  d.Col = 3;
  d.Seq = -1;
  EXPECT_EQ(SerializeSticky(d), "---\ncolor: \"\"\nseq: -1\n---\n");
}

// The id is passed in separately because the bytes do not carry it. The text holds its own ---
// line, which must survive: only the first one after the opening line closes the header.
TEST(StickyFileTest, ParseRoundTripsWhatItWrites) {
  Sticky c = Placed();
  c.Folded = {1};
  c.ColW = {{1, {100, 200}}};
  c.AIRev = 7;
  c.X = 12.3457;
  c.Text = "# Title\n\n---\nmore";
  std::optional<Sticky> back = ParseStickyFile("a1", SerializeSticky(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

// The defaults in Case are what a card holds when its header says nothing, so a row spells out
// values only as far as the last one it needs. Coordinates count in pairs: x: 5 without y reads
// back as -1 for both. A fractional y is cut to 1 here, though a posted card with one is refused.
TEST(StickyFileTest, ParseTable) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::string text;
    double x = -1;
    int64_t y = -1, col = -1, row = -1, w = 0, seq = -1, ai_rev = 0;
    std::string color = "";
  };
  const Case cases[] = {
      {"no header", "  hello\nworld \n", true, "hello\nworld"},
      {"first line not exactly ---", "--- \ncolor: blue\n---\nx", true, "--- \ncolor: blue\n---\nx"},
      {"unclosed", "---\ncolor: blue\n", false, ""},
      {"empty header", "---\n---\nbody", true, "body"},
      {"--- inside the text", "---\ncolor: blue\n---\n\na\n---\nb\n", true, "a\n---\nb", -1, -1, -1, -1, 0, -1, 0,
       "blue"},
      {"CRLF", "---\r\ncolor: pink\r\nseq: 4\r\n---\r\n\r\ntext\r\n", true, "text", -1, -1, -1, -1, 0, 4, 0, "pink"},
      {"x without y", "---\nx: 5\ncol: 1\n---\n", true, "", -1, -1, -1, -1},
      {"both pairs", "---\nx: 5.5\n\"y\": 6\ncol: 1\nrow: 2\nseq: -3\n---\n", true, "", 5.5, 6, 1, 2, 0, -3},
      {"unquoted y key", "---\nx: 1\ny: 2\n---\n", true, "", 1, 2},
      {"ai_rev not positive", "---\nai_rev: -2\n---\n", true, ""},
      {"ai_rev", "---\nai_rev: 3\n---\n", true, "", -1, -1, -1, -1, 0, -1, 3},
      {"word for w", "---\nw: wide\n---\n", false, ""},
      {"fraction for y", "---\nx: 1\n\"y\": 1.5\n---\n", true, "", 1, 1},
      {"list for color", "---\ncolor: [a]\n---\n", false, ""},
      {"not a mapping", "---\n- a\n---\n", false, ""},
      {"bad yaml", "---\ncolor: [blue\n---\n", false, ""},
      {"repeated key", "---\nseq: 1\nseq: 2\n---\n", false, ""},
      {"unknown key", "---\nmood: happy\nw: 20\n---\n", true, "", -1, -1, -1, -1, 20},
  };
  for (const Case& c : cases) {
    std::optional<Sticky> card = ParseStickyFile("id", c.bytes);
    ASSERT_EQ(card.has_value(), c.ok) << c.name;
    if (!card) continue;
    EXPECT_EQ(card->ID, "id") << c.name;
    EXPECT_EQ(card->Text, c.text) << c.name;
    EXPECT_EQ(card->X, c.x) << c.name;
    EXPECT_EQ(card->Y, c.y) << c.name;
    EXPECT_EQ(card->Col, c.col) << c.name;
    EXPECT_EQ(card->Row, c.row) << c.name;
    EXPECT_EQ(card->W, c.w) << c.name;
    EXPECT_EQ(card->Seq, c.seq) << c.name;
    EXPECT_EQ(card->AIRev, c.ai_rev) << c.name;
    EXPECT_EQ(card->Color, c.color) << c.name;
  }
}

// The new text must reach the final name only by a rename. When that rename fails, the old
// contents stay whole and the temporary file is removed.
TEST(StickyFileTest, WriteIsAtomicAndPrivate) {
  ScopedTempDir dir;
  ASSERT_TRUE(WriteStickyFile(dir.path(), "a", "old").ok());
  struct stat st;
  ASSERT_EQ(::stat(dir.Sub("a.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  FaultyFileSystem fake;
  fake.FailNth(FaultyFileSystem::Op::kRename, 1, EIO);
  {
    // The override ends with this block, so the checks below look at the real directory.
    ScopedFileSystemOverride use(fake.fs());
    EXPECT_FALSE(WriteStickyFile(dir.path(), "a", "new").ok());
  }
  EXPECT_EQ(*ReadFile(dir.Sub("a.md")), "old");
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.exists();
  EXPECT_EQ(files, 1u);  // no temporary file left
}

// Ids become file names, so Windows device names are refused in any letter case, but only exact
// ones: com9 is refused, com10 is not. The longest valid id is 64 bytes.
TEST(StickyIdTest, ValidityAndNewIds) {
  for (const char* bad : {"", "CON", "Lpt1", "com9", "a b", "é", "a.b"}) EXPECT_FALSE(ValidStickyID(bad)) << bad;
  EXPECT_FALSE(ValidStickyID(std::string(65, 'a')));
  for (const char* good : {"con1", "a_b-9", "lpt0", "com10"}) EXPECT_TRUE(ValidStickyID(good)) << good;
  EXPECT_TRUE(ValidStickyID(std::string(64, 'a')));

  const std::string id = UniqueStickyID({});
  EXPECT_EQ(id.size(), 8u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string color = RandomStickyColor();
  EXPECT_NE(std::find(kStickyColors.begin(), kStickyColors.end(), color), kStickyColors.end());
  const std::string now = StickyNow();
  // Minutes are the finest unit, as in 2026-09-01T08:00: 16 characters with the T at index 10.
  EXPECT_EQ(now.size(), 16u);
  EXPECT_EQ(now[10], 'T');
}

TEST(StickySanitizeTest, Values) {
  Sticky in;
  in.ID = "keep";
  in.X = 12.34567;
  in.W = -5;
  in.Row = 100001;
  in.Y = -7;
  in.Color = "Yellow";
  in.Look = "tape-side";
  // Folded rows out of range are dropped, not clamped, and the rest are sorted without repeats,
  // giving {0, 3}.
  in.Folded = {3, -1, 3, 100001, 0};
  // A zero width or an empty list drops the whole entry, as does a negative key, but a width that
  // is too large is clamped: 200000 becomes 100000.
  in.ColW = {{0, {120, 0}}, {1, {120, 200000}}, {-1, {5}}, {2, {}}};
  in.List = "a\tb\n";
  in.Created = "2026-09-01 08:00";
  in.Updated = "a=b";
  // Trimming has to come before the cut: cutting first would spend two of the 20000 characters on
  // the leading spaces and leave 19998.
  in.Text = "  " + std::string(20001, 'x') + " ";
  in.Seq = 9;
  in.AIRev = -3;
  Sticky out = SanitizeSticky(in);
  EXPECT_EQ(out.ID, "keep");
  EXPECT_EQ(out.X, 12.3457);
  EXPECT_EQ(out.W, 0);
  EXPECT_EQ(out.Row, 100000);
  EXPECT_EQ(out.Y, -1);
  EXPECT_EQ(out.Color, "yellow");
  EXPECT_EQ(out.Look, "tape-side");
  EXPECT_EQ(out.Folded, (std::vector<int64_t>{0, 3}));
  EXPECT_EQ(out.ColW, (std::map<int64_t, std::vector<int64_t>>{{1, {120, 100000}}}));
  EXPECT_EQ(out.List, "a b");
  EXPECT_EQ(out.Created, "2026-09-0108:00");
  EXPECT_EQ(out.Updated, "ab");
  EXPECT_EQ(out.Text.size(), 20000u);
  EXPECT_EQ(out.Seq, 0);
  EXPECT_EQ(out.AIRev, 0);

  // A negative coordinate means not placed, so it becomes -1 and not 0; one that is too large is
  // clamped.
  in.X = -0.5;
  EXPECT_EQ(SanitizeSticky(in).X, -1);
  in.X = 250000;
  EXPECT_EQ(SanitizeSticky(in).X, 100000);
  in.List = std::string(81, 'L');
  EXPECT_EQ(SanitizeSticky(in).List, std::string(80, 'L'));
  in.Look = "sticker";
  EXPECT_EQ(SanitizeSticky(in).Look, "");
  // The token stops once it holds 64 bytes: a last multi-byte character may
  // take it past.
  EXPECT_EQ(SanitizeStickyToken(std::string(63, 'a') + "中b"), std::string(63, 'a') + "中");
}

// Ids are compared without regard to case, so "A" repeats "a" and gets a new id while the first
// card keeps its own. "con" is replaced for being a device name.
TEST(StickySanitizeTest, ListGivesNewIdsToBadAndRepeatedOnes) {
  std::vector<Sticky> cards(3);
  cards[0].ID = "a";
  cards[1].ID = "A";
  cards[2].ID = "con";
  std::vector<Sticky> out = SanitizeStickies(cards);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].ID, "a");
  EXPECT_EQ(out[1].ID.size(), 8u);
  EXPECT_EQ(out[2].ID.size(), 8u);
  EXPECT_NE(out[1].ID, out[2].ID);

  std::vector<Sticky> many(kMaxStickies + 1);
  for (size_t i = 0; i < many.size(); ++i) many[i].ID = "c" + std::to_string(i);
  EXPECT_EQ(SanitizeStickies(many).size(), kMaxStickies);
}

// (Binding a posted card is the route's: controller/sticky_test.cpp.)
TEST(StickyJSONTest, WritesTheMembers) {
  // Seq is not sent, and folded, colw and ai_rev are left out when empty or zero.
  const std::string out = StickyToJSON(Placed()).dump();
  EXPECT_EQ(out,
            R"({"id":"a1","list":"To Do","text":"Buy milk","color":"yellow","look":"tape-top","x":10,"y":10,"w":0,)"
            R"("h":191,"col":0,"row":0,"pinned":true,"collapsed":false,"archived":false,)"
            R"("created":"2026-09-01T08:00","updated":"2026-09-06T09:46"})");
  Sticky d = Placed();
  d.ColW = {{2, {1}}, {10, {2}}};
  d.AIRev = 1;
  d.X = 0.5;
  const json j = json::parse(StickyToJSON(d).dump());
  EXPECT_EQ(j["x"], 0.5);
  // Column numbers become string keys, which nlohmann::json sorts as text, so "10" comes before
  // "2".
  EXPECT_EQ(j["colw"].dump(), R"({"10":[2],"2":[1]})");
  EXPECT_EQ(j["ai_rev"], 1);
}

}  // namespace
}  // namespace qel
