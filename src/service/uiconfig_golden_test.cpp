// The preferences' observable output held against a recorded fixture,
// testdata/uiconfig_golden.txt. Each case there is an input and what it led
// to:
//   === file [rich]      a stored file; then its decoded record written as
//                        YAML and as the JSON reply, or the decode error
//   === update rich|defaults
//                        an update body applied to the stored records (the
//                        rich file's on both sides, or the defaults); then
//                        the refusal, or the global and vault files written
//                        and the reply
// The inputs include broken files and bodies with values that the checks
// drop, clamp or refuse. The outputs were recorded by the code before the
// field tables drove these paths: a byte that moves is a change of the
// stored files or of the replies.
//
// To record the outputs again after an intended change (the inputs stay):
//   QEL_UICONFIG_GOLDEN_WRITE=1 qel_tests --gtest_filter='UIConfigGolden*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "models/uiconfig.h"
#include "service/uiconfig_normalize.h"

namespace qel {
namespace uiconfig_golden {

// The vault path rule stand-in: refuses absolute paths and "..", turns "\"
// into "/" and drops a trailing "/".
Result<std::string> RelPath(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (s.empty() || s[0] == '/' || s.find("..") != std::string::npos) return Error::New("Illegal path: " + s);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

struct Case {
  std::string header;  // "file", "file rich", "update rich", "update defaults"
  std::string input;   // the file's text, or the body
};

// The cases of a fixture text, without their outputs.
std::vector<Case> Cases(const std::string& text) {
  std::vector<Case> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\n=== ", at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string block = text.substr(at + 4, end - at - 4);
    const size_t line = block.find('\n');
    Case c{block.substr(0, line), block.substr(line + 1)};
    // A file's text ends with its line end, a body does not.
    const bool file = c.header.starts_with("file");
    const size_t output = file ? ("\n" + c.input).find("\n--- decoded\n") : c.input.find("\n--- ");
    c.input.resize(output);
    out.push_back(std::move(c));
    at = end;
  }
  return out;
}

std::string FileOutput(const std::string& text) {
  std::ostringstream out;
  out << "--- decoded\n";
  Result<UIConfig> cfg = DecodeUIConfigYAML(text);
  if (!cfg.ok()) {
    out << "error: " << cfg.error().message() << "\n";
  } else {
    out << EncodeUIConfigYAML(*cfg) << "--- json\n" << UIConfigToJSON(*cfg) << "\n";
  }
  return out.str();
}

std::string UpdateOutput(const UIConfig& start, const std::string& body) {
  std::ostringstream out;
  out << "\n";
  Result<UIConfigUpdate> up = ParseUIConfigUpdate(body);
  if (!up.ok()) {
    out << "--- refused: " << up.error().message() << "\n";
    return out.str();
  }
  UIConfig global = start;
  UIConfig vault = start;
  if (up->HasGlobalPart()) {
    if (Error err = ApplyGlobalUpdate(global, *up)) {
      out << "--- refused: " << err.message() << "\n";
      return out.str();
    }
    out << "--- global\n" << EncodeUIConfigYAML(global);
  }
  if (up->HasVaultPart()) {
    ApplyVaultUpdate(vault, *up, RelPath);
    out << "--- vault\n" << EncodeUIConfigYAML(vault);
  }
  CopyGlobalSections(global, vault);
  out << "--- reply\n" << UIConfigToJSON(vault) << "\n";
  return out.str();
}

// Every case with the output the code gives now.
std::string Record(const std::vector<Case>& cases) {
  UIConfig rich = DefaultUIConfig();
  for (const Case& c : cases) {
    if (c.header == "file rich") rich = *DecodeUIConfigYAML(c.input);
  }
  std::string out;
  for (const Case& c : cases) {
    out += "=== " + c.header + "\n" + c.input;
    if (c.header.starts_with("file")) {
      out += FileOutput(c.input);
    } else {
      out += UpdateOutput(c.header == "update rich" ? rich : DefaultUIConfig(), c.input);
    }
  }
  return out;
}

TEST(UIConfigGoldenTest, FilesAndUpdatesGiveTheRecordedBytes) {
  const std::string fixture = std::string(QEL_SOURCE_DIR) + "/src/service/testdata/uiconfig_golden.txt";
  std::ifstream in(fixture, std::ios::binary);
  ASSERT_TRUE(in) << fixture;
  const std::string want((std::istreambuf_iterator<char>(in)), {});
  const std::vector<Case> cases = Cases(want);
  const std::string got = Record(cases);
  if (std::getenv("QEL_UICONFIG_GOLDEN_WRITE")) {
    std::ofstream(fixture, std::ios::binary) << got;
    GTEST_SKIP() << "fixture written: " << fixture;
  }
  if (got == want) return;
  // Point at the first case that differs rather than printing both texts.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const size_t start = want.rfind("=== ", at);
  const size_t from = start == std::string::npos ? 0 : start;
  FAIL() << "output differs at byte " << at << " in the case\n"
         << want.substr(from, want.find("\n=== ", at) - from) << "\n--- got from there\n"
         << got.substr(from, got.find("\n=== ", at) - from);
}

}  // namespace uiconfig_golden
}  // namespace qel
