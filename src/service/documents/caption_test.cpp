/*
 * Runs the caption functions on a test vault with a fake AI provider that answers from scripted
 * replies. The chat and vision settings point to the same provider and path, so vision calls are
 * told apart by their model name, vis-m. Pictures are mostly short strings written as files, which
 * is enough where only their hash matters. Metadata timers are collected instead of started, and
 * their jobs run when a test calls RunTimers, so hashes and timer counts can be checked in
 * between.
 */
#include "service/documents/caption.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/image_codec.h"
#include "common/image_test_support.h"
#include "common/logger.h"
#include "models/chunk.h"
#include "models/document.h"
#include "models/image_caption.h"
#include "service/ai/ai_test_env.h"
#include "service/ai/fake_provider.h"
#include "service/documents/docmeta.h"
#include "service/documents/docmeta_test_util.h"
#include "service/documents/docpath.h"
#include "service/documents/document.h"
#include "service/documents/fts_due.h"
#include "service/vault/test_vault.h"

namespace qel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A blank inside an address survives only between angle brackets; elsewhere the first blank or tab
// ends it. An unclosed "<" is kept as part of the address.
TEST(ImageURLFromRefTest, TakesTheAddressOfATarget) {
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"http://h/a.png", "http://h/a.png"},
      {"  http://h/a.png \"A title\"", "http://h/a.png"},
      {"http://h/a.png\t'title'", "http://h/a.png"},
      {"<http://h/a b.png> \"title\"", "http://h/a b.png"},
      {"<http://h/a.png", "<http://h/a.png"},
      {"<>", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(imageURLFromRef(c.target), c.want) << c.target;
}

constexpr char kChatPath[] = "/v1/chat/completions";

// A chat completion reply with `content` as its only choice. The usage numbers are fixed and not
// checked by these tests.
FakeReply Answer(const std::string& content) {
  json body = {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}},
               {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}}}};
  return PlainReply(200, body.dump());
}

// The form captions take inside a document, with blank lines on both sides. The full-text form has
// none after the caption, so that test spells it out.
std::string Block(const std::string& caption) { return "\n\n[图片内容] " + caption + "\n\n"; }

bool Logged(const ScopedLogCapture& log, std::string_view text) {
  for (const std::string& line : log.Lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Sets up the vault, the provider and the configuration for each test. The replaced start_timer
// captures this object, so the default dependencies must be back in place before it is destroyed.
class CaptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_.MakeCurrent();
    Configure("");
    SetDocMetaDepsForTest(HeldTimerDeps());
  }
  // The real calls, with the metadata timers held until RunTimers.
  DocMetaDeps HeldTimerDeps() {
    DocMetaDeps deps = DefaultDocMetaDeps();
    // The delay is ignored, so no test waits for it. The function handed back does nothing, which
    // means that a stored callback stays until RunTimers takes it.
    deps.start_timer = [this](std::chrono::milliseconds, std::function<void()> fn) -> std::function<void()> {
      std::lock_guard<std::mutex> lock(timers_mu_);
      timers_.push_back(std::move(fn));
      return [] {};
    };
    return deps;
  }
  void TearDown() override {
    // Held replies go first, since a job still waiting for one could keep the idle wait below from
    // ending. The dependencies are reset last, once the work that may use them has stopped.
    fake_.ReleaseHeld();
    WaitDocMetaIdleForTest();
    stopDocMetaWork(vault_.session());
    SetDocMetaDepsForTest(DefaultDocMetaDeps());
  }

  // `extra` is appended as further configuration lines, such as "image_ocr: false\n". Calling this
  // again within a test writes the whole configuration anew.
  void Configure(const std::string& extra) {
    const std::string base = fake_.BaseURL();
    ai_.Write("api_base: " + base + "\napi_key: sk-test\nmodel: chat-m\nvision_api_base: " + base +
              "\nvision_api_key: sk-test\nvision_model: vis-m\n" + extra);
  }
  // Writes a picture under the attachments folder; returns its URL.
  std::string Put(const std::string& rel, const std::string& bytes) {
    const fs::path p = vault_.Full("personal/attachments/" + rel);
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the URL is returned. An existing file is overwritten.
    std::ofstream(p, std::ios::binary) << bytes;
    return "/attachments/" + rel;
  }
  // Looks the caption up by the picture's bytes and not by its path, as the code under test does.
  std::optional<ImageCaption> Row(const std::string& bytes) {
    return GetImageCaption(vault_.db(), HashContent(bytes)).value();
  }
  std::vector<FakeRequest> VisionCalls() const {
    std::vector<FakeRequest> out;
    for (const FakeRequest& r : fake_.Requests()) {
      // Summary requests go to the same path with the model chat-m and must not be counted here.
      if (r.path == kChatPath && json::parse(r.body)["model"] == "vis-m") out.push_back(r);
    }
    return out;
  }
  CaptionedText Inline(std::string_view text) {
    return InlineImageCaptions(Context::Background(), vault_.session(), text);
  }
  Document Doc(const std::string& rel) { return FindDocByPath(vault_.db(), rel).value(); }
  // Runs the metadata timers armed so far, then the jobs to their end.
  void RunTimers() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> lock(timers_mu_);
      // Taken out under the lock and run without it: a callback may arm a new timer, which locks
      // the same mutex. Timers armed during the run wait for the next call.
      due.swap(timers_);
    }
    for (auto& fn : due) fn();
    WaitDocMetaIdleForTest();
  }
  size_t ArmedTimers() {
    std::lock_guard<std::mutex> lock(timers_mu_);
    return timers_.size();
  }

  ScopedAIConfig ai_;
  FakeProvider fake_;
  TestVault vault_{"caption_test"};
  std::mutex timers_mu_;
  // Callbacks in the order they were armed, guarded by timers_mu_.
  std::vector<std::function<void()>> timers_;
};

// Five images cover a title, an address with a blank, a repeat, a web address and a missing file.
// Two replies are scripted for the three that get a caption.
TEST_F(CaptionTest, EveryImageBecomesItsCaptionOrGoes) {
  const std::string a = Put("2025/a.png", "picture a");
  Put("2025/b c.png", "picture b");
  // The blanks and the line break around the answer must be gone from both the text and the row.
  fake_.Script(kChatPath, Answer("  cap A \n"));
  fake_.Script(kChatPath, Answer("cap B"));
  const std::string text =
      "# T\n![one](" + a + " \"A title\")\nx\n![two](</attachments/2025/b c.png>)\n![again](" + a +
      ")\n![web](https://example.com/x.png)\n![gone](/attachments/2025/none.png)\nend";

  CaptionedText got = Inline(text);
  EXPECT_TRUE(got.failure.ok()) << got.failure.message();
  // The last two images vanish, but the line breaks around them stay, which leaves three in a row
  // before "end".
  EXPECT_EQ(got.text, "# T\n" + Block("cap A") + "\nx\n" + Block("cap B") + "\n" + Block("cap A") + "\n\n\nend");
  EXPECT_EQ(got.count, 3);
  EXPECT_EQ(VisionCalls().size(), 2u);  // the second "a" came from the cache
  const std::optional<ImageCaption> row = Row("picture a");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Caption, "cap A");
  EXPECT_EQ(row->Rel, "2025/a.png");
  EXPECT_EQ(row->Model, "vis-m");
  EXPECT_EQ(row->Source, "auto");
  EXPECT_FALSE(row->Pinned);

  // Recognition off: the text as it is, nothing asked.
  Configure("image_ocr: false\n");
  // With recognition off, the captions already stored are not put into the text either.
  got = Inline(text);
  EXPECT_EQ(got.text, text);
  EXPECT_EQ(got.count, 0);
  EXPECT_EQ(VisionCalls().size(), 2u);
}

// Both files are captioned in one pass: the row stored for the first must already serve the
// second, as only one reply is scripted.
TEST_F(CaptionTest, IdenticalBytesShareOneCaption) {
  const std::string a = Put("2025/a.png", "same bytes");
  const std::string b = Put("2026/copy.png", "same bytes");
  fake_.Script(kChatPath, Answer("one"));
  CaptionedText got = Inline("![](" + a + ")![](" + b + ")");
  EXPECT_EQ(got.text, Block("one") + Block("one"));
  EXPECT_EQ(VisionCalls().size(), 1u);
}

// A passing failure returns the text with its image so that a later run can start from it; a
// refused key or a blank answer drops the image and reports no failure.
TEST_F(CaptionTest, PassingFailuresAskForALaterRunOthersDropThePicture) {
  struct Case {
    FakeReply reply;
    bool passing;
  } cases[] = {
      {PlainReply(503, R"({"error":{"message":"busy"}})"), true},
      {PlainReply(429, R"({"error":{"message":"slow down"}})"), true},
      {PlainReply(401, R"({"error":{"message":"bad key"}})"), false},
      {Answer("   "), false},
  };
  int n = 0;
  for (Case& c : cases) {
    // Different bytes for each case, so that no case could be answered from another's row.
    const std::string bytes = "picture " + std::to_string(n);
    const std::string url = Put("2025/p" + std::to_string(n++) + ".png", bytes);
    SCOPED_TRACE(url);
    fake_.Rescript(kChatPath, c.reply);
    const std::string text = "a ![x](" + url + ") b";
    CaptionedText got = Inline(text);
    EXPECT_EQ(!got.failure.ok(), c.passing) << got.failure.message();
    // The two blanks in "a  b" are those that stood before and after the image.
    EXPECT_EQ(got.text, c.passing ? text : "a  b");
    EXPECT_EQ(got.count, 0);
    // Holds for the blank answer too: an empty caption is not stored.
    EXPECT_FALSE(Row(bytes).has_value());
  }
}

TEST_F(CaptionTest, TheModelSeesAShrunkJPEGKeyedByTheFilesHash) {
  const std::string bytes = EncodeTestJPEG(4000, 3000, SolidPixels(4000, 3000, 200, 30, 30));
  const std::string url = Put("2025/big.jpg", bytes);
  fake_.Script(kChatPath, Answer("a red field"));
  Result<std::string> got = ResolveImageCaption(Context::Background(), vault_.session(), url);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "a red field");
  ASSERT_EQ(VisionCalls().size(), 1u);
  // The picture is the second part of the message's content, given as a data URI.
  const std::string uri = json::parse(VisionCalls()[0].body)["messages"][0]["content"][1]["image_url"]["url"];
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_TRUE(uri.starts_with(prefix)) << uri.substr(0, 40);
  const std::optional<std::string> sent = Base64Decode(std::string_view(uri).substr(prefix.size()));
  ASSERT_TRUE(sent.has_value());
  const std::optional<ImageSize> size = ReadImageSize(*sent);
  ASSERT_TRUE(size.has_value());
  // The longer side is brought down to 1568, a factor of 0.392, and 3000 * 0.392 is 1176.
  EXPECT_EQ(size->width, 1568);
  EXPECT_EQ(size->height, 1176);
  // Found under the hash of the full-size bytes, although the model was sent other ones.
  ASSERT_TRUE(Row(bytes).has_value());
  EXPECT_EQ(Row(bytes)->Caption, "a red field");
}

TEST_F(CaptionTest, ManualCaptionsAreStoredAndSendReferencingDocumentsBack) {
  const std::string url = Put("2025/a.png", "picture a");
  const std::string lone = Put("2025/lone.png", "picture lone");
  ASSERT_TRUE(SaveDoc(vault_.session(), "personal/post/a.md", "# A\n![](" + url + ")").ok());
  ASSERT_TRUE(SaveDoc(vault_.session(), "personal/post/b.md", "# B\nsee ![pic](" + url + " \"t\")").ok());
  ASSERT_TRUE(SaveDoc(vault_.session(), "personal/post/c.md", "# C\nno picture").ok());
  // Marks all three documents as up to date, so that cleared hashes show which ones were sent
  // back.
  for (const char* rel : {"personal/post/a.md", "personal/post/b.md", "personal/post/c.md"}) {
    const Document d = Doc(rel);
    ASSERT_TRUE(UpdateDocMeta(vault_.db(), d.ID, "s", "t", d.ContentHash).ok());
    ASSERT_TRUE(UpdateDocVecHash(vault_.db(), d.ID, "v3:" + d.ContentHash).ok());
  }

  Result<ImageCaptionInfo> none = GetImageCaptionInfo(vault_.session(), url);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->cached);
  EXPECT_EQ(none->caption, "");

  Result<int> blank = SetImageCaption(vault_.session(), url, " \t\n");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message(), "描述内容不能为空");
  // The blank caption is refused before anything is written.
  EXPECT_FALSE(Row("picture a").has_value());

  ScopedLogCapture log;
  Result<int> set = SetImageCaption(vault_.session(), url, "  my words ");
  ASSERT_TRUE(set.ok()) << set.error().message();
  // Documents a and b show the picture, b with a title after the address; c does not.
  EXPECT_EQ(*set, 2);
  // This counts the timers armed since the test began, so the three saves above armed none.
  EXPECT_EQ(ArmedTimers(), 2u);
  EXPECT_TRUE(Logged(log, "[ocr] caption change: 2 referencing document(s) scheduled for re-derivation"));
  for (const char* rel : {"personal/post/a.md", "personal/post/b.md"}) {
    EXPECT_EQ(Doc(rel).MetaHash, "") << rel;
    EXPECT_EQ(Doc(rel).VecHash, "") << rel;
  }
  // c still carries its own content hash and is not summarised again for a picture it does not
  // show.
  EXPECT_EQ(Doc("personal/post/c.md").MetaHash, Doc("personal/post/c.md").ContentHash);
  Result<ImageCaptionInfo> info = GetImageCaptionInfo(vault_.session(), url);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->caption, "my words");
  EXPECT_EQ(info->model, "");
  EXPECT_EQ(info->source, "manual");
  EXPECT_TRUE(info->pinned);
  EXPECT_TRUE(info->cached);

  // A picture no document shows: nothing scheduled, nothing logged.
  ScopedLogCapture quiet;
  Result<int> alone = SetImageCaption(vault_.session(), lone, "nobody's");
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(*alone, 0);
  EXPECT_FALSE(Logged(quiet, "[ocr]"));
  // Still the two timers from the first picture.
  EXPECT_EQ(ArmedTimers(), 2u);

  // A path that climbs out of the attachments folder is refused when the picture is read, before
  // any row is written.
  Result<int> outside = SetImageCaption(vault_.session(), "/attachments/../secret.png", "x");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().message(), "非法图片路径");
}

TEST_F(CaptionTest, TheFullTextRowHoldsTheStoredCaptionsOfItsPictures) {
  const std::string url = Put("2025/a.png", "picture a");
  const std::string text = "# A\n![](" + url + ") and ![again](" + url + ") ![far](https://h/x.png)";
  auto indexed = [&] {
    AwaitDueFullText(vault_.session());  // as every reader of the index does
    // Remains when the query finds no row, which keeps a missing row apart from an empty one.
    std::string content = "<none>";
    // Query returns an Error, which is true when it failed, so false is the good outcome.
    EXPECT_FALSE(vault_.db().Query("SELECT content FROM documents_fts WHERE rowid = ?", {Doc("personal/post/a.md").ID},
                                   [&](const DbRow& row) -> Error {
                                     content = row.Text(0);
                                     return Error();
                                   }));
    return content;
  };
  ASSERT_TRUE(SaveDoc(vault_.session(), "personal/post/a.md", text).ok());
  EXPECT_EQ(indexed(), text) << "no caption yet";
  // A caption set by hand is in the row at once, once for the picture.
  ASSERT_TRUE(SetImageCaption(vault_.session(), url, "a red bicycle").ok());
  // The picture is referenced twice but adds its caption once, and the web image adds nothing.
  EXPECT_EQ(indexed(), text + "\n\n[图片内容] a red bicycle");
  ASSERT_TRUE(SaveDoc(vault_.session(), "personal/post/a.md", text + "\nmore").ok());
  // Saving builds the row anew from the file's text, and the stored caption must be added again.
  EXPECT_EQ(indexed(), text + "\nmore\n\n[图片内容] a red bicycle");
  // Other bytes in the file: the caption of the old picture is not theirs.
  Put("2025/a.png", "another picture, longer");
  // The new bytes are 23 long instead of 9, so the remembered hash is not used even if both writes
  // carry the same time. The new hash has no caption, and the row is the bare text.
  ASSERT_TRUE(SaveDoc(vault_.session(), "personal/post/a.md", text).ok());
  EXPECT_EQ(indexed(), text);
}

// Starts from a manual, pinned caption and asks the model three times: an error and a blank answer
// must keep it, and only real text may replace it.
TEST_F(CaptionTest, ARedoReplacesTheCaptionOnlyWithANewOne) {
  const std::string url = Put("2025/a.png", "picture a");
  ASSERT_TRUE(SaveDoc(vault_.session(), "personal/post/a.md", "# A\n![](" + url + ")").ok());
  ASSERT_TRUE(SetImageCaption(vault_.session(), url, "mine").ok());
  auto redo = [&] { return ReOCRImage(Context::Background(), vault_.session(), url); };

  fake_.Rescript(kChatPath, PlainReply(500, R"({"error":{"message":"down"}})"));
  EXPECT_FALSE(redo().ok());
  EXPECT_EQ(Row("picture a")->Caption, "mine");
  fake_.Rescript(kChatPath, Answer(" "));
  Result<ReOCRResult> empty = redo();
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(empty->caption, "");
  // Without a new caption there is nothing to bring up to date, so no document is sent back.
  EXPECT_EQ(empty->reindexed, 0);
  EXPECT_EQ(Row("picture a")->Caption, "mine");
  EXPECT_EQ(Row("picture a")->Source, "manual");

  fake_.Rescript(kChatPath, Answer("seen anew"));
  Result<ReOCRResult> fresh = redo();
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  EXPECT_EQ(fresh->caption, "seen anew");
  EXPECT_EQ(fresh->reindexed, 1);
  const std::optional<ImageCaption> row = Row("picture a");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Caption, "seen anew");
  // The new row is an ordinary automatic one: the manual source and the pin go together with the
  // old text.
  EXPECT_EQ(row->Source, "auto");
  EXPECT_FALSE(row->Pinned);
  EXPECT_EQ(row->Model, "vis-m");
  // One request for each redo. The stored caption never stands in for a call, and the 500 was not
  // asked again within its own.
  EXPECT_EQ(VisionCalls().size(), 3u);
}

TEST_F(CaptionTest, AVaultClosedDuringCaptioningWritesNothing) {
  const std::string url = Put("2025/a.png", "picture a");
  FakeReply held = Answer("too late");
  held.hold = true;
  fake_.Script(kChatPath, held);
  CaptionedText got;
  std::thread run([&] { got = Inline("![](" + url + ")"); });
  // Waits until the request has reached the provider, so that the vault is closed in the middle of
  // the call and not before it.
  ASSERT_TRUE(fake_.WaitForHeld(1));
  SetupVault("");  // the vault closes while the model answers
  fake_.ReleaseHeld();
  // `got` is written by the other thread and may be read only after this join.
  run.join();
  EXPECT_FALSE(got.failure.ok());
  // The answer did arrive, but the caption is taken back and the count reset because the session
  // is no longer the current one.
  EXPECT_EQ(got.count, 0);
  EXPECT_FALSE(Row("picture a").has_value());
}

// The whole way through the worker: a vision call that runs out of time
// leaves the document's summary and a cooldown mark; the next sweep
// captions the picture, and its caption reaches the summary and the chunks.
TEST_F(CaptionTest, ACaptionThatTimedOutIsRetriedAndReachesTheChunks) {
  // An embedding model is needed for the last part of the test, where the chunks and the vector
  // hash are made.
  Configure("embedding_model: emb-m\n");
  DocMetaDeps deps = HeldTimerDeps();
  // Long enough for the request to reach the fake on a busy machine; its
  // held answer never comes in time.
  deps.caption_limit = std::chrono::seconds(2);
  SetDocMetaDepsForTest(deps);
  const std::string url = Put("2025/a.png", "picture a");
  ASSERT_TRUE(SaveDoc(vault_.session(), "personal/post/a.md", "# Plan\n![](" + url + ")").ok());
  const Document d = Doc("personal/post/a.md");
  // The empty hash leaves the document due for the sweep, while the old summary and tags show
  // whether a failed run overwrites them.
  ASSERT_TRUE(UpdateDocMeta(vault_.db(), d.ID, "old summary", "old", "").ok());

  FakeReply slow = Answer("late");
  slow.hold = true;  // until the test ends
  fake_.Script(kChatPath, slow);
  scheduleStaleDocMeta(vault_.session(), std::chrono::seconds(1));
  RunTimers();
  Document row = Doc("personal/post/a.md");
  // The mark holds the number 1 and the content hash, so it differs from the bare hash of a
  // finished document.
  EXPECT_EQ(row.MetaHash, "cooldown:1:" + d.ContentHash);
  EXPECT_EQ(row.Summary, "old summary");
  EXPECT_EQ(row.Tags, "old");
  EXPECT_EQ(fake_.Requests().size(), 1u);  // no summary without the picture

  deps.caption_limit = std::chrono::seconds(120);
  SetDocMetaDepsForTest(deps);
  // Vision and summary share one path, so the replies must be set in the order of the calls: first
  // the caption, then the summary made from the captioned text.
  fake_.Rescript(kChatPath, Answer("a red square"));
  fake_.Script(kChatPath, Answer(R"({"summary":"A plan with a square.","tags":["plan"]})"));
  json embedded = {{"data", {{{"object", "embedding"}, {"embedding", {1, 0, 0}}}}}};
  fake_.Script("/v1/embeddings", PlainReply(200, embedded.dump()));
  scheduleStaleDocMeta(vault_.session(), std::chrono::seconds(1));
  RunTimers();
  row = Doc("personal/post/a.md");
  EXPECT_EQ(row.MetaHash, d.ContentHash);
  EXPECT_EQ(row.Summary, "A plan with a square.");
  // The content hash is the one from before the caption was made, because the file itself has not
  // changed.
  EXPECT_EQ(row.VecHash, "v3:" + d.ContentHash);
  std::vector<DocChunk> chunks = ListChunksByDoc(vault_.db(), d.ID).value();
  ASSERT_FALSE(chunks.empty());
  std::string all;
  for (const DocChunk& c : chunks) all += c.Text;
  // The file holds only the image reference, so this text can have come into the chunks only
  // through the caption.
  EXPECT_NE(all.find("[图片内容] a red square"), std::string::npos) << all;
}

}  // namespace
}  // namespace qel
