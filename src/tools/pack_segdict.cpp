// Build tool: converts the dictionary and hidden-Markov model of a
// prefix-dictionary word segmenter (the data files of Debian's
// python3-jieba: dict.txt and finalseg/prob_{start,trans,emit}.py) into the
// zlib-compressed blob that common/segmenter.h reads.
//
//   qel_pack_segdict <dict.txt> <prob_start.py> <prob_trans.py> <prob_emit.py> <out.blob>
//
// The blob, before compression, is lines of tab-separated fields:
//
//   #qelseg 1
//   #dict                   then "word<TAB>frequency", sorted by bytes, unique
//   #start                  then "state<TAB>log p" for B, E, M, S
//   #trans                  then "from<TAB>to<TAB>log p"
//   #emit                   then "state<TAB>code point in hex<TAB>log p"
//
// The model files are Python dictionary literals of texts and numbers; only
// that much of the syntax is read.
#include <zlib.h>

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

#include "common/utf8.h"

namespace {

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A value of the literal: a number, or a dictionary from texts to values.
struct Value;
using Dict = std::vector<std::pair<std::string, std::unique_ptr<Value>>>;
struct Value {
  double number = 0;
  std::unique_ptr<Dict> dict;
};

class LiteralParser {
 public:
  explicit LiteralParser(const std::string& s) : s_(s) {}

  bool Parse(Value* out) {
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
      out->dict->emplace_back(std::move(key), std::move(v));
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') ++pos_;
    }
  }

  const std::string& s_;
  size_t pos_ = 0;
};

bool ReadModel(const std::string& path, Value* out) {
  std::string text;
  if (!ReadFile(path, &text)) {
    std::cerr << "qel_pack_segdict: cannot read " << path << "\n";
    return false;
  }
  if (!LiteralParser(text).Parse(out) || !out->dict) {
    std::cerr << "qel_pack_segdict: cannot parse " << path << "\n";
    return false;
  }
  return true;
}

void Fmt(double v, char* buf, size_t n) { std::snprintf(buf, n, "%.17g", v); }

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
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t sp = line.find(' ');
    if (sp == std::string::npos || sp == 0) continue;
    const std::string word = line.substr(0, sp);
    if (word.find('\t') != std::string::npos) continue;
    const long long freq = std::atoll(line.c_str() + sp + 1);
    if (freq < 0) continue;
    words[word] = freq;
  }
  Value start_p, trans_p, emit_p;
  if (!ReadModel(argv[2], &start_p) || !ReadModel(argv[3], &trans_p) || !ReadModel(argv[4], &emit_p)) {
    return 1;
  }

  std::string out = "#qelseg 1\n#dict\n";
  for (const auto& [w, f] : words) {
    out += w;
    out += '\t';
    out += std::to_string(f);
    out += '\n';
  }
  char num[64];
  out += "#start\n";
  for (const auto& [state, v] : *start_p.dict) {
    Fmt(v->number, num, sizeof num);
    out += state + "\t" + num + "\n";
  }
  out += "#trans\n";
  for (const auto& [from, row] : *trans_p.dict) {
    if (!row->dict) continue;
    for (const auto& [to, v] : *row->dict) {
      Fmt(v->number, num, sizeof num);
      out += from + "\t" + to + "\t" + num + "\n";
    }
  }
  out += "#emit\n";
  for (const auto& [state, row] : *emit_p.dict) {
    if (!row->dict) continue;
    for (const auto& [ch, v] : *row->dict) {
      Fmt(v->number, num, sizeof num);
      size_t len = 0;
      char cp[16];
      std::snprintf(cp, sizeof cp, "%lx", static_cast<unsigned long>(qel::utf8::DecodeRune(ch, &len)));
      out += state + "\t" + cp + "\t" + num + "\n";
    }
  }

  uLongf packed_len = compressBound(out.size());
  std::string packed(packed_len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_len, reinterpret_cast<const Bytef*>(out.data()),
                out.size(), 9) != Z_OK) {
    std::cerr << "qel_pack_segdict: compression failed\n";
    return 1;
  }
  packed.resize(packed_len);
  // Size of the plain text first (8 bytes, little-endian), then the zlib stream.
  std::string blob;
  for (int i = 0; i < 8; ++i)
    blob += static_cast<char>((static_cast<unsigned long long>(out.size()) >> (8 * i)) & 0xFF);
  blob += packed;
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
