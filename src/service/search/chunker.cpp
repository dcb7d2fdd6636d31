#include "service/search/chunker.h"

#include <algorithm>
#include <utility>

#include "common/utf8.h"
#include "service/documents/docmeta_excerpt.h"

namespace qel {

namespace {

constexpr size_t kChunkMax = 1200;     // characters of a chunk before a cut
constexpr size_t kChunkMin = 200;      // a shorter buffer is never emitted before a line
constexpr size_t kChunkOverlap = 150;  // characters carried into the next chunk
constexpr size_t kLongLineStep = kChunkMax - kChunkOverlap;

// The last n code points of s.
std::string_view LastRunes(std::string_view s, size_t n) {
  const size_t count = utf8::RuneCount(s);
  if (count <= n) return s;
  return s.substr(utf8::RuneOffset(s, count - n));
}

struct heading {
  int level = 0;
  std::string text;
};

// The state of one chunkDocument run. The buffer holds views into the
// cleaned text, or into carry_ for the tail carried over from the last
// chunk; the text is copied once, into the chunk it ends up in.
class Chunker {
 public:
  std::vector<chunkPiece> Run(std::string_view markdown) {
    clean_ = StripImageRefs(markdown);
    const std::string_view text = utf8::TrimSpace(clean_);
    if (text.empty()) return {};
    size_t start = 0;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string_view::npos) nl = text.size();
      Line(text.substr(start, nl - start));
      start = nl + 1;
    }
    Emit();
    return std::move(out_);
  }

 private:
  void Line(std::string_view line) {
    if (line.find('#') != std::string_view::npos && utf8::TrimSpace(line).starts_with('#')) {
      if (count_ >= kChunkMin) Emit();
      Heading(utf8::TrimSpace(line));
    }
    size_t n = utf8::RuneCount(line);
    if (count_ + n > kChunkMax && count_ >= kChunkMin) {
      const std::string_view emitted = Emit();
      if (!emitted.empty()) {
        carry_.assign(LastRunes(emitted, kChunkOverlap));
        pieces_.emplace_back(carry_);
        count_ = utf8::RuneCount(carry_);
        path_ = current_path_;
      }
    }
    while (n > kChunkMax) {
      if (pieces_.empty()) path_ = current_path_;
      pieces_.emplace_back(line.substr(0, utf8::RuneOffset(line, kChunkMax)));
      Emit();
      line.remove_prefix(utf8::RuneOffset(line, kLongLineStep));
      n -= kLongLineStep;
    }
    if (pieces_.empty()) path_ = current_path_;
    pieces_.emplace_back(line);
    count_ += n;
  }

  // A line that begins with "#" after trimming: a heading of 1 to 6 "#"
  // with a title changes the path; any other such line leaves it.
  void Heading(std::string_view trimmed) {
    const size_t level = trimmed.find_first_not_of('#');
    const size_t hashes = level == std::string_view::npos ? trimmed.size() : level;
    std::string_view title = trimmed;
    while (title.starts_with('#')) title.remove_prefix(1);
    while (title.ends_with('#')) title.remove_suffix(1);
    title = utf8::TrimSpace(title);
    if (hashes > 6 || title.empty()) return;
    while (!stack_.empty() && stack_.back().level >= static_cast<int>(hashes)) stack_.pop_back();
    stack_.push_back({static_cast<int>(hashes), std::string(title)});
    current_path_.clear();
    for (const heading& h : stack_) {
      if (!current_path_.empty()) current_path_ += kHeadingPathSep;
      current_path_ += h.text;
    }
  }

  // Appends the buffer as a chunk (unless it is blank) and empties it;
  // returns the chunk's text, valid until the next Emit.
  std::string_view Emit() {
    joined_.clear();
    for (size_t i = 0; i < pieces_.size(); ++i) {
      if (i > 0) joined_ += '\n';
      joined_ += pieces_[i];
    }
    pieces_.clear();
    count_ = 0;
    const std::string_view text = utf8::TrimSpace(joined_);
    if (!text.empty()) out_.push_back({path_, std::string(text)});
    return text;
  }

  std::string clean_;  // the text without image references
  std::vector<std::string_view> pieces_;
  std::string carry_;   // the tail of the last chunk, when pieces_ starts with it
  std::string joined_;  // Emit's buffer, kept for its capacity
  size_t count_ = 0;
  std::string path_;          // the heading path of the chunk being built
  std::string current_path_;  // the path of stack_
  std::vector<heading> stack_;
  std::vector<chunkPiece> out_;
};

}  // namespace

std::vector<chunkPiece> chunkDocument(std::string_view markdown) { return Chunker().Run(markdown); }

std::string snippetOf(std::string_view text, size_t n) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  const std::string_view trimmed = utf8::TrimSpace(flat);
  if (utf8::RuneCount(trimmed) <= n) return std::string(trimmed);
  return utf8::TruncateRunes(trimmed, n) + "\xE2\x80\xA6";
}

}  // namespace qel
