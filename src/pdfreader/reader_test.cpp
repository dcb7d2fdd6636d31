/*
 * Tests that build small PDFs in memory, or load fixtures, and check what the reader makes of
 * them, from the header and cross-reference data to filters and decryption. Failures surface in
 * two ways: opening a file returns a Result whose message is compared, while following references
 * or reading streams after a successful open throws Abort. Byte offsets are computed from the
 * pieces as they are joined, so a change to one piece must keep every offset after it in step.
 * Damaged variants are mostly made by editing a valid file, so that a single fault is under test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pdfreader/crypt.h"
#include "pdfreader/pdf.h"
#include "pdfreader/pdf_test_support.h"

namespace qel::pdf {
namespace {

using testing::BuildPdf;
using testing::Deflate;
using testing::Fixture;
using testing::StreamObj;

// An empty result means the file opened. The reader is dropped at once, so only faults found while
// opening show up here.
std::string OpenError(const std::string& data) {
  auto r = NewReader(data);
  return r.ok() ? "" : r.error().message();
}

// A count of zero or below ends the loop, so a read failure looks the same as the end of the data
// and whatever came before it is still returned.
std::string ReadAll(Source src) {
  std::string out;
  char buf[1000];
  for (;;) {
    ptrdiff_t n = src(buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(PdfReaderTest, HeaderTailAndStartxref) {
  std::string good = BuildPdf({"<< /Type /Catalog >>"});
  EXPECT_EQ(OpenError(good), "");
  std::string cr = good;
  // "%PDF-1.x" fills bytes 0 to 7, so byte 8 is the line ending. A carriage return is accepted
  // there as well as a newline, but the first case below shows that a space is not.
  cr[8] = '\r';
  EXPECT_EQ(OpenError(cr), "");
  // Each case breaks one thing in the valid file. The 120 spaces push the keyword more than 120
  // bytes from the end, where it counts as missing. Offset 0 leads to the header, which the lexer
  // skips as a comment, so object 1 is what gets reported in place of a table.
  struct Case {
    std::string data, want;
  } cases[] = {
      {"%PDF-1.7 " + good.substr(9), "not a PDF file: invalid header"},
      {"%PDF-1.8\n" + good.substr(9), "not a PDF file: invalid header"},
      {" " + good, "not a PDF file: invalid header"},
      {good + "x", "not a PDF file: missing %%EOF"},
      {"%PDF-1.4\n%%EOF", "not a PDF file: missing %%EOF"},
      {good.substr(0, good.find("startxref")) + "startxref\n" + std::string(120, ' ') + "9\n%%EOF",
       "malformed PDF file: missing final startxref"},
      {good.substr(0, good.find("startxref")) + "startxref\nx\n%%EOF",
       "malformed PDF file: startxref not followed by integer"},
      {good.substr(0, good.find("startxref")) + "startxref\n0\n%%EOF",
       "malformed PDF: cross-reference table not found: {1 0 obj}<</Type /Catalog>>"},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenError(c.data), c.want);
  // White space after the end marker is allowed, unlike the stray "x" above.
  EXPECT_EQ(OpenError(good + "\r\n  \t"), "");
}

TEST(PdfReaderTest, IncrementalUpdateAndPrevLoop) {
  std::string base = BuildPdf({"<< /Type /Catalog /V 1 >>", "(old two)"});
  // The leading newline keeps the search from matching inside "startxref", and adding 1 moves the
  // offset onto the "x" of the table keyword.
  size_t firstXref = base.rfind("\nxref") + 1;
  std::string upd = base;
  // Each offset is taken just before its piece is appended: `off` for the new object 1, `x2` for
  // the new table.
  size_t off = upd.size();
  upd += "1 0 obj\n<< /Type /Catalog /V 2 >>\nendobj\n";
  size_t x2 = upd.size();
  // The offset is padded with zeros to ten digits because a table entry has a fixed width of 20
  // bytes. This section lists objects 0 and 1 only, so object 2 can be found only through Prev.
  upd += "xref\n0 1\n0000000000 65535 f \n1 1\n" + std::string(10 - std::to_string(off).size(), '0') +
         std::to_string(off) + " 00000 n \ntrailer\n<< /Size 3 /Root 1 0 R /Prev " + std::to_string(firstXref) +
         " >>\nstartxref\n" + std::to_string(x2) + "\n%%EOF\n";
  auto r = NewReader(upd);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The newest section wins for object 1, while object 2 still comes from the base file.
  EXPECT_EQ((*r)->Trailer().Key("Root").Key("V").Int64(), 2);
  EXPECT_EQ((*r)->resolve({}, object{objptr{2, 0}}).RawString(), "old two");

  // A Prev that points at its own section ends the chain.
  std::string loop = upd.substr(0, x2) + "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 3 /Root 1 0 R /Prev " +
                     std::to_string(x2) + " >>\nstartxref\n" + std::to_string(x2) + "\n%%EOF\n";
  // The file is cut at `x2` before the new table is added, so `x2` is both the start of that table
  // and its Prev. The open must finish rather than go round for ever.
  EXPECT_EQ(OpenError(loop), "");
}

TEST(PdfReaderTest, CrossReferenceStreams) {
  // Objects 1 (catalog) and 2 (a string) at offsets given by an xref stream
  // with W [1 2 1]; object 3 is that stream.
  std::string head = "%PDF-1.5\n";
  std::string o1 = "1 0 obj\n<< /Type /Catalog >>\nendobj\n";
  std::string o2 = "2 0 obj\n(two)\nendobj\n";
  // With these strings the offsets are a = 9, b = 9 + 36 = 45 and c = 45 + 21 = 66.
  size_t a = head.size(), b = a + o1.size(), c = b + o2.size();
  // One row matches W [1 2 1]: a type byte, a two-byte big-endian field and a final byte. Offset
  // 66 in a type 1 row gives the bytes 01 00 42 00. Two bytes limit the offsets to 65535.
  auto row = [](int t, size_t f2, int f3) {
    return std::string{static_cast<char>(t), static_cast<char>(f2 >> 8), static_cast<char>(f2 & 0xFF),
                       static_cast<char>(f3)};
  };
  // A row's place is its object number, so row 0 is the free entry and row 3 describes the stream
  // that holds the table.
  std::string rows = row(0, 0, 0) + row(1, a, 0) + row(1, b, 0) + row(1, c, 0);
  std::string o3 = "3 0 obj\n" + StreamObj("/Type /XRef /Size 4 /W [1 2 1] /Root 1 0 R", rows) + "\nendobj\n";
  std::string file = head + o1 + o2 + o3 + "startxref\n" + std::to_string(c) + "\n%%EOF\n";
  auto r = NewReader(file);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->resolve({}, object{objptr{2, 0}}).RawString(), "two");
  // The stream's own dictionary serves as the trailer, so the trailer carries that object's
  // number.
  EXPECT_EQ((*r)->Trailer().ptr(), (objptr{3, 0}));
  // A free entry, a wrong generation and a number beyond the table each resolve to null instead of
  // throwing.
  EXPECT_TRUE((*r)->resolve({}, object{objptr{0, 0}}).IsNull());
  EXPECT_TRUE((*r)->resolve({}, object{objptr{2, 1}}).IsNull());
  EXPECT_TRUE((*r)->resolve({}, object{objptr{9, 0}}).IsNull());

  std::string badW = file;
  // The replacement is one byte longer, but it lies after the start of object 3, so the startxref
  // offset still holds.
  badW.replace(badW.find("/W [1 2 1]"), 10, "/W [1 -2 1]");
  EXPECT_EQ(OpenError(badW), "malformed PDF: invalid W array [1 -2 1]");
  std::string huge = file;
  huge.replace(huge.find("/Size 4"), 7, "/Size 999999999");
  EXPECT_NE(OpenError(huge), "");

  // A /Prev back at the same stream ends the chain; one that is no offset
  // fails the open.
  auto withPrev = [&](const std::string& prev) {
    // Only object 3 changes, and `c` is where it starts, so the rows and startxref stay right
    // whatever the length of `prev`.
    return head + o1 + o2 + "3 0 obj\n" + StreamObj("/Type /XRef /Size 4 /W [1 2 1] /Root 1 0 R /Prev " + prev, rows) +
           "\nendobj\nstartxref\n" + std::to_string(c) + "\n%%EOF\n";
  };
  EXPECT_EQ(OpenError(withPrev(std::to_string(c))), "");
  EXPECT_EQ(OpenError(withPrev("/Here")), "malformed PDF: xref Prev is not integer: /Here");
}

TEST(PdfReaderTest, ResolutionFaults) {
  // The table's entry for 2 points at object 1's definition.
  std::string file = BuildPdf({"<< /Type /Catalog >>", "(x)", "<< /A 2 0 R >>"});
  // The search finds the line of the free entry; the next line is the entry for object 1, and 20
  // bytes further is the one for object 2. Copying the ten digits from 20 bytes back gives both
  // objects the same offset.
  size_t e2 = file.find("\n", file.find("0000000000 65535 f")) + 1 + 20;
  file.replace(e2, 10, file.substr(e2 - 20, 10));
  auto r = NewReader(file);
  ASSERT_TRUE(r.ok());
  // The open succeeds because the bad entry is not followed until Key resolves the reference, and
  // then the number found in the object header does not match.
  try {
    (void)(*r)->resolve({}, object{objptr{3, 0}}).Key("A");
    ADD_FAILURE();
  } catch (const Abort& a) {
    EXPECT_EQ(std::string(a.what()), "loading {2 0}: found {1 0}");
  }
}

TEST(PdfReaderTest, ObjectStreams) {
  // Object 4 is an object stream holding objects 2 and 3 ("three" first, so
  // the stream's own order, not the xref index, finds each).
  auto build = [](const std::string& pairs, const std::string& extra) {
    // The pairs give an object number and an offset counted from First, which is the length of the
    // pair list. "(three) " takes 8 bytes, so the pair "2 8" leads to "(two)".
    std::string data = pairs + "(three) (two)";
    std::string head = "%PDF-1.5\n";
    std::string o1 = "1 0 obj\n<< /Type /Catalog >>\nendobj\n";
    std::string o4 =
        "4 0 obj\n" +
        StreamObj("/Type /ObjStm /N 2 /First " + std::to_string(pairs.size()) + " /Filter /FlateDecode " + extra,
                  Deflate(data)) +
        "\nendobj\n";
    size_t a = head.size(), d = a + o1.size(), x = d + o4.size();
    auto row = [](int t, size_t f2, int f3) {
      return std::string{static_cast<char>(t), static_cast<char>(f2 >> 8), static_cast<char>(f2 & 0xFF),
                         static_cast<char>(f3)};
    };
    // Rows 2 and 3 are of type 2 and name stream 4 plus an index. Object 2 is given index 5 though
    // the stream holds two objects, so a lookup that relied on the index would fail.
    std::string rows = row(0, 0, 0) + row(1, a, 0) + row(2, 4, 5) + row(2, 4, 0) + row(1, d, 0) + row(1, x, 0);
    std::string o5 = "5 0 obj\n" + StreamObj("/Type /XRef /Size 6 /W [1 2 1] /Root 1 0 R", rows) + "\nendobj\n";
    return head + o1 + o4 + o5 + "startxref\n" + std::to_string(x) + "\n%%EOF\n";
  };
  std::string file = build("3 0 2 8 ", "");
  auto r = NewReader(file);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ((*r)->resolve({}, object{objptr{2, 0}}).RawString(), "two");
  EXPECT_EQ((*r)->resolve({}, object{objptr{3, 0}}).RawString(), "three");

  // A pair whose offset lies before the end of the pair list (a backward
  // seek): not found.
  std::string back = build("3 0 2 -8 ", "");
  auto rb = NewReader(back);
  ASSERT_TRUE(rb.ok());
  // The pair list is 9 bytes long here, so offset -8 gives position 9 - 8 = 1, inside the list.
  // The result is null, not an Abort.
  EXPECT_TRUE((*rb)->resolve({}, object{objptr{2, 0}}).IsNull());

  // Not in the stream, and an Extends chain that leads back to it.
  for (const std::string extra : {"", "/Extends 4 0 R"}) {
    // The pairs name objects 3 and 9, while the cross-reference row still sends object 2 to this
    // stream. With Extends pointing at the stream itself, the search must stop with the same error
    // and not loop.
    std::string missing = build("3 0 9 8 ", extra);
    auto rm = NewReader(missing);
    ASSERT_TRUE(rm.ok());
    try {
      (void)(*rm)->resolve({}, object{objptr{2, 0}});
      ADD_FAILURE() << extra;
    } catch (const Abort& a) {
      EXPECT_EQ(std::string(a.what()), "cannot find object in stream");
    }
  }
}

TEST(PdfFilterTest, FlatePredictorAscii85AndArrays) {
  // The stream is read to its end before the lambda returns, while the reader still exists. EXPECT
  // is used because ASSERT needs a function returning void. An Abort passes through to the caller,
  // which the error cases below depend on.
  auto streamOf = [](const std::string& dict, const std::string& data) {
    std::string file = BuildPdf({"<< /Type /Catalog >>", StreamObj(dict, data), "7"});
    auto r = NewReader(file);
    EXPECT_TRUE(r.ok());
    std::string out = ReadAll((*r)->resolve({}, object{objptr{2, 0}}).Reader());
    return out;
  };
  EXPECT_EQ(streamOf("/Filter /FlateDecode", Deflate("hello")), "hello");
  // Each row is a PNG filter byte, here 2 for "up", and four data bytes. The second row adds 1 to
  // each byte above it, so 1 2 3 4 becomes 2 3 4 5.
  std::string rows = std::string("\x02\x01\x02\x03\x04\x02\x01\x01\x01\x01", 10);
  EXPECT_EQ(streamOf("/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 4 >>", Deflate(rows)),
            std::string("\x01\x02\x03\x04\x02\x03\x04\x05", 8));
  // Line breaks inside the data are skipped, "z" stands for four zero bytes and nothing after "~>"
  // is read. The explicit length of 16 keeps the trailing zeros in the expected string.
  EXPECT_EQ(streamOf("/Filter /ASCII85Decode", "87cU\nRD]j7\nBEbo80z~>ignored"),
            std::string("Hello world!\0\0\0\0", 16));
  EXPECT_EQ(streamOf("/Filter [/ASCII85Decode /FlateDecode]", "GhPXq"), "");  // damaged data: a read failure
  {
    // The empty entries are padding that makes the last one object 9, which holds the length of
    // stream 3. Length decides how much is read, so 0 gives nothing and 2 gives "ab", although
    // "abc" comes before endstream.
    std::string file = BuildPdf({"<< /Type /Catalog >>", "<< /Length 0 >>\nstream\nabc\nendstream",
                                 "<< /Length 9 0 R >>\nstream\nabc\nendstream", "", "", "", "", "", "2"});
    auto r = NewReader(file);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(ReadAll((*r)->resolve({}, object{objptr{2, 0}}).Reader()), "");
    EXPECT_EQ(ReadAll((*r)->resolve({}, object{objptr{3, 0}}).Reader()), "ab");
  }

  // A missing Columns counts as 0 and is refused, and ASCII85 refuses even an empty DecodeParms.
  for (const auto& [dict, want] : std::vector<std::pair<std::string, std::string>>{
           {"/Filter /LZWDecode", "unknown filter LZWDecode"},
           {"/Filter /FlateDecode /DecodeParms << /Predictor 15 >>", "unsupported predictor 15 with 0 columns"},
           {"/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns -1 >>",
            "unsupported predictor 12 with -1 columns"},
           {"/Filter /ASCII85Decode /DecodeParms << >>", "not expected DecodeParms for ascii85"},
           {"/Filter 5", "unsupported filter 5"}}) {
    try {
      streamOf(dict, Deflate("x"));
      ADD_FAILURE() << dict;
    } catch (const Abort& a) {
      EXPECT_EQ(std::string(a.what()), want);
    }
  }

  std::string file =
      BuildPdf({"<< /Type /Catalog >>", StreamObj("", "one"), StreamObj("", "two"), "[2 0 R 3 0 R]", "[2 0 R 5 0 R]"});
  auto r = NewReader(file);
  ASSERT_TRUE(r.ok());
  // Streams in an array are joined with a newline after each, so the last token of one cannot run
  // into the first of the next.
  EXPECT_EQ(ReadAll((*r)->resolve({}, object{objptr{4, 0}}).Reader()), "one\ntwo\n");
  EXPECT_EQ(ReadAll((*r)->resolve({}, object{objptr{5, 0}}).Reader()), "one\n");  // holds itself: cut
  // A value that is not a stream reads as empty.
  EXPECT_EQ(ReadAll(Value(nullptr, {}, object{int64_t{5}}).Reader()), "");
}

TEST(PdfCryptTest, RC4MatchesRFC6229) {
  // XOR with zero bytes leaves the bare key stream. It is produced from the start and only the
  // part from `offset` is printed, so the second check also proves that state carries on past 16
  // bytes. The cast keeps bytes from 0x80 up from turning negative where char is signed.
  auto stream = [](const std::string& key, size_t offset, size_t n) {
    std::string z(offset + n, '\0');
    rc4(key).xorKeyStream(z.data(), z.size());
    std::string hex;
    for (size_t i = offset; i < z.size(); ++i) hex += Sprintf("%02x", static_cast<unsigned char>(z[i]));
    return hex;
  };
  EXPECT_EQ(stream("\x01\x02\x03\x04\x05", 0, 16), "b2396305f03dc027ccc3524a0a1118a8");
  EXPECT_EQ(stream("\x01\x02\x03\x04\x05", 16, 16), "6982944f18fc82d589c403a47a0d0919");
  EXPECT_EQ(stream("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 0, 16),
            "9ac7cc9a609d1ef7b2932899cde41b97");
}

TEST(PdfCryptTest, EncryptedFixtures) {
  // The unencrypted file supplies the expected text, and the check after it stops the comparisons
  // from passing on empty text.
  std::string plain = *(*NewReader(Fixture("latin-objstm.pdf")))->Page(1).GetPlainText();
  ASSERT_NE(plain.find("Quarterly review"), std::string::npos);
  for (const char* name : {"enc-rc4-40.pdf", "enc-rc4-128.pdf", "enc-aes-128.pdf"}) {
    std::string data = Fixture(name);
    auto r = NewReader(data);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().message();
    EXPECT_FALSE((*r)->key.empty());
    auto text = (*r)->Page(1).GetPlainText();
    ASSERT_TRUE(text.ok()) << name << ": " << text.error().message();
    EXPECT_EQ(*text, plain) << name;
    // Strings of indirect objects decrypt too (AESV2 included).
    EXPECT_EQ((*r)->Outline().Child.at(0).Title, "Review") << name;
  }
  EXPECT_EQ(OpenError(Fixture("enc-aes-256.pdf")), "malformed PDF: 256-bit encryption key");

  std::string user = Fixture("enc-user-rc4.pdf");
  EXPECT_EQ(OpenError(user), "encrypted PDF: invalid password");
  // Answers are taken from the back: the first is wrong, the second opens the file, and one stays
  // unused, which shows that asking stops on success.
  std::vector<std::string> answers = {"", "secret", "wrong"};
  auto ask = [&] {
    std::string a = answers.back();
    answers.pop_back();
    return a;
  };
  auto r = NewReaderEncrypted(user, ask);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(answers.size(), 1u);
  // After one wrong answer the empty one must end the asking, since a third call would read from
  // an empty vector.
  answers = {"", "nope"};
  auto bad = NewReaderEncrypted(user, ask);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), ErrInvalidPassword());
}

TEST(PdfCryptTest, EncryptionDictionaryChecks) {
  // Object 2 is the encryption dictionary. The ID is a parameter so that one case can leave it
  // out.
  auto withEncrypt = [](const std::string& enc, const std::string& id = " /ID [(0123456789abcdef) (x)]") {
    return OpenError(BuildPdf({"<< /Type /Catalog >>", enc}, "/Root 1 0 R /Encrypt 2 0 R" + id));
  };
  // Both strings have 32 bytes and so pass the length check, but their content fits no password.
  // This lets the last case get as far as the password check.
  std::string ou = " /O (" + std::string(32, 'o') + ") /U (" + std::string(32, 'u') + ")";
  EXPECT_EQ(withEncrypt("<< /Filter /Other >>"), "unsupported PDF: encryption filter /Other");
  EXPECT_EQ(withEncrypt("<< /Filter /Standard /Length 44 >>"), "malformed PDF: 44-bit encryption key");
  // The message prints the dictionary with its keys in alphabetical order, not in the order
  // written.
  EXPECT_EQ(withEncrypt("<< /Filter /Standard /V 4 /Length 128 /CF << /A << /CFM /V2 >> >> /StmF /A /StrF /A >>"),
            "unsupported PDF: encryption version V=4; <</CF <</A <</CFM /V2>>>> /Filter /Standard /Length 128 "
            "/StmF /A /StrF /A /V 4>>");
  EXPECT_EQ(withEncrypt("<< /Filter /Standard /V 2 /R 3" + ou + " >>", ""), "malformed PDF: missing ID in trailer");
  EXPECT_EQ(withEncrypt("<< /Filter /Standard /V 2 /R 5" + ou + " >>"), "unsupported PDF: encryption revision R=5");
  // One-byte O and U values are reported in the same way as missing ones.
  EXPECT_EQ(withEncrypt("<< /Filter /Standard /V 2 /R 3 /O (x) /U (y) >>"),
            "malformed PDF: missing O= or U= encryption parameters");
  EXPECT_EQ(withEncrypt("<< /Filter /Standard /V 2 /R 3" + ou + " >>"), "encrypted PDF: invalid password");
}

}  // namespace
}  // namespace qel::pdf
