// Build tool: converts the dictionary and hidden-Markov model of a
// prefix-dictionary word segmenter (the data files of Debian's
// python3-jieba: dict.txt and finalseg/prob_{start,trans,emit}.py) into the
// ready blob that common/segmenter.h reads in place (common/segdict_format.h).
//
//   qel_pack_segdict <dict.txt> <prob_start.py> <prob_trans.py> <prob_emit.py> <out.blob>
//
// The model files are Python dictionary literals of texts and numbers; only
// that much of the syntax is read.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/segdict_format.h"
#include "common/utf8.h"
#include "tools/read_file.h"

namespace {

using qel::tools::ReadFile;

// A value of the literal: a number, or a dictionary from texts to values.
struct Value;
using Dict = std::vector<std::pair<std::string, std::unique_ptr<Value>>>;
struct Value {
  double number = 0;
  // Null marks a number; an empty dictionary literal still gives a non-null, empty Dict, so
  // callers test this pointer to tell the two apart.
  std::unique_ptr<Dict> dict;
};

// Recursive descent over one text with a single cursor, pos_. Each step starts by skipping white
// space and leaves the cursor just past what it read; after a false the cursor and the output are
// part-way and must not be used.
class LiteralParser {
 public:
  explicit LiteralParser(const std::string& s) : s_(s) {}

  bool Parse(Value* out) {
    // The match is literal, with no space before the equals sign; whatever precedes the first "P="
    // is skipped, and text after the value is not looked at.
    const size_t at = s_.find("P=");
    if (at == std::string::npos) return false;
    pos_ = at + 2;
    return ParseValue(out);
  }

 private:
  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) {
      ++pos_;
    }
  }

  // Appends to `out`, so the caller passes an empty string. Either quote style opens a text, and
  // the same one must close it.
  bool ParseString(std::string* out) {
    SkipSpace();
    if (pos_ >= s_.size() || (s_[pos_] != '\'' && s_[pos_] != '"')) return false;
    const char quote = s_[pos_++];
    while (pos_ < s_.size() && s_[pos_] != quote) {
      char c = s_[pos_++];
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      c = s_[pos_++];
      if (c == 'u' || c == 'U') {
        const size_t n = c == 'u' ? 4 : 8;
        if (pos_ + n > s_.size()) return false;
        qel::utf8::AppendRune(*out, static_cast<char32_t>(std::strtoul(s_.substr(pos_, n).c_str(), nullptr, 16)));
        pos_ += n;
      } else if (c == 'n') {
        *out += '\n';
      } else if (c == 't') {
        *out += '\t';
      } else {
        *out += c;
      }
    }
    if (pos_ >= s_.size()) return false;
    ++pos_;
    return true;
  }

  bool ParseValue(Value* out) {
    SkipSpace();
    if (pos_ >= s_.size()) return false;
    if (s_[pos_] != '{') {
      char* end = nullptr;
      out->number = std::strtod(s_.c_str() + pos_, &end);
      // strtod leaves `end` at its start when it finds no number, which makes any other kind of
      // value a parse failure.
      if (end == s_.c_str() + pos_) return false;
      pos_ = static_cast<size_t>(end - s_.c_str());
      return true;
    }
    ++pos_;
    out->dict = std::make_unique<Dict>();
    for (;;) {
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      std::string key;
      if (!ParseString(&key)) return false;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      auto v = std::make_unique<Value>();
      if (!ParseValue(v.get())) return false;
      // Repeated keys are all kept, in file order; main assigns them in that order, so the last
      // one takes effect.
      out->dict->emplace_back(std::move(key), std::move(v));
      SkipSpace();
      // The comma is optional here, and the closing brace is tested at the top of the loop, so a
      // trailing comma is accepted. A text that ends before the brace fails in ParseString.
      if (pos_ < s_.size() && s_[pos_] == ',') ++pos_;
    }
  }

  // A reference, not a copy: the text must outlive the parser.
  const std::string& s_;
  size_t pos_ = 0;
};

bool ReadModel(const std::string& path, Value* out) {
  std::string text;
  if (!ReadFile(path, &text)) {
    std::cerr << "qel_pack_segdict: cannot read " << path << "\n";
    return false;
  }
  // The top level must be a dictionary, since main dereferences `dict` of all three models without
  // a test.
  if (!LiteralParser(text).Parse(out) || !out->dict) {
    std::cerr << "qel_pack_segdict: cannot parse " << path << "\n";
    return false;
  }
  return true;
}

// The model's index of a state's name ("B", "E", "M", "S"), or -1.
int StateIndex(const std::string& s) {
  if (s == "B") return qel::segdict::kBegin;
  if (s == "E") return qel::segdict::kEnd;
  if (s == "M") return qel::segdict::kMiddle;
  if (s == "S") return qel::segdict::kSingle;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: qel_pack_segdict <dict.txt> <prob_start.py> <prob_trans.py> <prob_emit.py> <out.blob>\n";
    return 2;
  }
  std::string dict_text;
  if (!ReadFile(argv[1], &dict_text)) {
    std::cerr << "qel_pack_segdict: cannot read " << argv[1] << "\n";
    return 1;
  }
  // "word frequency [tag]" per line; a later line for the same word wins.
  std::map<std::string, long long> words;
  size_t start = 0;
  while (start < dict_text.size()) {
    size_t end = dict_text.find('\n', start);
    if (end == std::string::npos) end = dict_text.size();
    std::string line = dict_text.substr(start, end - start);
    // For a last line without a newline, end is the text's size, so start passes it and the loop
    // stops.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t sp = line.find(' ');
    if (sp == std::string::npos || sp == 0) continue;
    const std::string word = line.substr(0, sp);
    if (word.find('\t') != std::string::npos) continue;
    // atoll stops at the first non-digit, so "word 12 n" gives 12 and the tag is dropped; a
    // missing number gives 0, and the word is kept.
    const long long freq = std::atoll(line.c_str() + sp + 1);
    if (freq < 0) continue;
    words[word] = freq;
  }
  Value start_p, trans_p, emit_p;
  if (!ReadModel(argv[2], &start_p) || !ReadModel(argv[3], &trans_p) || !ReadModel(argv[4], &emit_p)) {
    return 1;
  }

  qel::segdict::Model model;
  // Fill start and transitions with the floor first, so that states and pairs the model files
  // leave out hold kMinLogP.
  for (double& p : model.start) p = qel::segdict::kMinLogP;
  for (auto& row : model.trans) {
    for (double& p : row) p = qel::segdict::kMinLogP;
  }
  for (const auto& [state, v] : *start_p.dict) {
    if (const int s = StateIndex(state); s >= 0) model.start[s] = v->number;
  }
  for (const auto& [from, row] : *trans_p.dict) {
    // Unknown states are dropped here, before StateIndex's -1 could be used as an array index.
    if (!row->dict || StateIndex(from) < 0) continue;
    for (const auto& [to, v] : *row->dict) {
      if (const int s = StateIndex(to); s >= 0) model.trans[StateIndex(from)][s] = v->number;
    }
  }
  for (const auto& [state, row] : *emit_p.dict) {
    if (!row->dict || StateIndex(state) < 0) continue;
    for (const auto& [ch, v] : *row->dict) {
      size_t len = 0;
      const auto cp = static_cast<uint32_t>(qel::utf8::DecodeRune(ch, &len));
      // The emission file is grouped by state, then character; this turns it round, gathering the
      // values of one code point under one entry.
      model.emit[cp].logp[StateIndex(state)] = v->number;
    }
  }
  // The std::map hands Pack each word once, in ascending byte order, whatever the order of the
  // dictionary file.
  const std::string blob = qel::segdict::Pack(words, model);
  // Written beside the target and then renamed, so a failed write leaves an existing blob
  // untouched. The inner block closes the stream before the rename.
  const std::string tmp = std::string(argv[5]) + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    if (!f) {
      std::cerr << "qel_pack_segdict: cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), argv[5]) != 0) {
    std::cerr << "qel_pack_segdict: cannot rename to " << argv[5] << "\n";
    return 1;
  }
  return 0;
}
