// Chinese word segmentation over a prefix dictionary.
//
//   Segmenter seg;
//   if (Error err = seg.LoadDictionary(EmbeddedSegDict())) QLOG("%v", err);
//   for (std::string_view w : seg.CutForSearch("我们的数据库配置", true)) ...
//
// A text is cut into blocks of word characters (Han, letters, digits and
// "+#&._%-") and the rest; the rest comes out one character (or one run of
// white space) at a time. Inside a block every dictionary word that starts
// at a character is an edge of a word graph, and the route through the
// graph with the highest sum of log frequencies wins. Single characters the
// route leaves between dictionary words are, when they do not form a word
// themselves, handed to a four-state hidden-Markov model (Begin, Middle,
// End, Single) whose most likely state sequence (Viterbi) groups them into
// words; runs of letters and digits among them stay whole. Search mode adds,
// before each word longer than two characters, its two- and three-character
// sub-words that the dictionary holds.
//
// Letter case is kept. Once loaded, a Segmenter is read-only and safe for
// concurrent use; the views it returns point into the text it was given.
#ifndef QEL_COMMON_SEGMENTER_H_
#define QEL_COMMON_SEGMENTER_H_

#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace qel {

class Segmenter {
 public:
  Segmenter();
  ~Segmenter();
  Segmenter(const Segmenter&) = delete;
  Segmenter& operator=(const Segmenter&) = delete;

  // Reads a dictionary blob made by the build tool qel_pack_segdict where it
  // lies (a blob at an address its tables cannot be read from is copied):
  // the blob must outlast the segmenter. On an error the segmenter keeps
  // what it had (none: every character is a word of its own, and the model
  // groups nothing).
  Error LoadDictionary(std::string_view blob);
  // One stop word per line; blank lines and lines starting with "#" skipped.
  Error LoadStopWords(std::string_view text);

  // The words of text in order; with hmm, runs missing from the dictionary
  // are grouped by the model.
  std::vector<std::string_view> Cut(std::string_view text, bool hmm) const;
  // Cut plus the dictionary's 2- and 3-character sub-words of longer words,
  // each sub-word before the word it is part of.
  std::vector<std::string_view> CutForSearch(std::string_view text, bool hmm) const;

  bool IsStopWord(std::string_view word) const;
  // A dictionary word with a frequency above zero.
  bool HasWord(std::string_view word) const;
  size_t WordCount() const;
  size_t StopWordCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The dictionary blob and the stop-word list built into the executable.
std::string_view EmbeddedSegDict();
std::string_view EmbeddedStopWords();

}  // namespace qel

#endif  // QEL_COMMON_SEGMENTER_H_
