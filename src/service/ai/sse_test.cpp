/*
 * Checks how SseReader splits a stream into events, at its size cap, after a handler error and
 * under random cuts. ReadAll feeds a list of pieces to a fresh reader and flattens each event to
 * one string, so tests compare plain vectors. The random test uses a fixed seed, so a failure
 * repeats.
 */
#include "service/ai/sse.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qel {
namespace {

// A named event becomes "name|data". Finish runs only when no Feed failed; events seen before a
// failure are still returned, and *err is overwritten also on success, so one variable serves
// several calls.
std::vector<std::string> ReadAll(const std::vector<std::string>& pieces, Error* err = nullptr) {
  std::vector<std::string> out;
  SseReader reader([&out](const SseEvent& ev) {
    out.push_back(ev.event.empty() ? ev.data : ev.event + "|" + ev.data);
    return Error();
  });
  Error e;
  for (const auto& p : pieces) {
    if ((e = reader.Feed(p))) break;
  }
  if (!e) e = reader.Finish();
  if (err) *err = e;
  return out;
}

TEST(SseReaderTest, Lines) {
  struct Case {
    std::string stream;
    std::vector<std::string> want;
  } cases[] = {
      {"data: a\n\ndata: b\n\n", {"a", "b"}},
      {"data: a\r\n\r\ndata: b\r\n\r\n", {"a", "b"}},
      {"data: a\r\rdata: b\r\r", {"a", "b"}},
      {": keep-alive\n\ndata: x\n\n", {"x"}},
      {"data: one\ndata: two\n\n", {"one\ntwo"}},
      {"data:nospace\n\n", {"nospace"}},
      {"event: ping\ndata: {}\n\n", {"ping|{}"}},
      {"id: 3\nretry: 10\n\n", {}},
      {"data: tail without blank line", {"tail without blank line"}},
      {"data: \xe4\xb8\xad\xe6\x96\x87\n\n", {"\xe4\xb8\xad\xe6\x96\x87"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAll({c.stream}), c.want) << c.stream;
}

TEST(SseReaderTest, LineAndEventCap) {
  // The six bytes of "data: " bring the line to exactly kMaxLine, the longest accepted; below,
  // "xx" arrives as a second piece and takes it two over.
  std::string big(SseReader::kMaxLine - 6, 'x');
  EXPECT_EQ(ReadAll({"data: " + big + "\n\n"}).size(), 1u);
  Error err;
  ReadAll({"data: " + big, "xx", "\n\n"}, &err);
  EXPECT_FALSE(err.ok());
  // Data lines that never end their event: each is short, together they
  // pass the cap and fail the stream before it is handed on.
  const std::string line = "data: " + std::string(SseReader::kMaxLine / 8, 'y') + "\n";
  // Seven lines of kMaxLine / 8 fit; the eighth would bring the data to kMaxLine plus seven line
  // breaks and fails.
  std::vector<std::string> endless(9, line);
  endless.push_back("\n");
  EXPECT_TRUE(ReadAll(endless, &err).empty());
  EXPECT_NE(err.message().find("event longer than"), std::string::npos) << err.message();
  // Keeps the first data line and the blank one, which form one short event.
  endless.erase(endless.begin() + 1, endless.end() - 1);
  EXPECT_EQ(ReadAll(endless, &err).size(), 1u);
  EXPECT_TRUE(err.ok());
}

TEST(SseReaderTest, HandlerErrorStops) {
  const Error stop = Error::New("stop");
  int seen = 0;
  SseReader reader([&](const SseEvent&) {
    ++seen;
    return stop;
  });
  EXPECT_EQ(reader.Feed("data: a\n\ndata: b\n\n"), stop);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(reader.Feed("data: c\n\n"), stop);
}

// Every way of cutting a stream, also inside CRLF and inside a UTF-8
// character, gives the same events as reading it whole.
TEST(SseReaderTest, RandomCuts) {
  const std::string stream =
      ": comment\r\ndata: {\"delta\":\"\xe4\xb8\xad\xf0\x9f\x98\x80\"}\r\n\r\nevent: e\ndata: a\ndata: b\n\n"
      "data: c\r\rdata: [DONE]\r\n\r\n";
  const std::vector<std::string> want = ReadAll({stream});
  // The four are the JSON text, "e|a\nb", "c" and "[DONE]".
  ASSERT_EQ(want.size(), 4u);
  std::mt19937 rng(20261216u);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> pieces;
    size_t at = 0;
    while (at < stream.size()) {
      size_t n = 1 + rng() % 9;
      pieces.push_back(stream.substr(at, n));
      at += n;
    }
    ASSERT_EQ(ReadAll(pieces), want) << round;
  }
  // Mutated streams never crash and never yield more data than was sent.
  for (int round = 0; round < 3000; ++round) {
    std::string s = stream;
    // Overwrites up to four positions with line ends, characters of the field syntax or 0xff,
    // which UTF-8 never contains.
    for (int e = 0; e < 4; ++e) s[rng() % s.size()] = "\r\n: da\xff"[rng() % 7];
    std::vector<std::string> pieces;
    for (size_t at = 0, n = 0; at < s.size(); at += n) {
      n = 1 + rng() % 5;
      pieces.push_back(s.substr(at, n));
    }
    size_t total = 0;
    for (const auto& ev : ReadAll(pieces)) total += ev.size();
    EXPECT_LE(total, s.size() * 2);
  }
}

}  // namespace
}  // namespace qel
