/*
 * Packs a word list and a hidden-Markov model into the single blob that the segmenter reads in
 * place. Words are decoded to characters and entered in a trie held in a hash table, first to
 * count the keys and then at the final size, when the filter and the per-character table are
 * filled too. The header and sections are then copied to aligned offsets. The layout and hash
 * functions are shared with the reader, so a change to either must suit both sides.
 */
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/segdict_format.h"
#include "common/utf8.h"

namespace qel::segdict {

namespace {

// Rounds up to a multiple of kAlign: 65 becomes 128, while 64 stays 64.
size_t Aligned(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// The characters of a word, or none when it is not valid UTF-8 or holds a
// NUL.
std::vector<char32_t> Chars(std::string_view word) {
  std::vector<char32_t> cps;
  if (!utf8::Valid(word)) return cps;
  for (size_t i = 0; i < word.size();) {
    size_t len = 0;
    const char32_t c = utf8::DecodeRune(word.substr(i), &len);
    // A NUL drops the whole word, not just the characters after it.
    if (c == 0) return {};
    cps.push_back(c);
    i += len;
  }
  return cps;
}

}  // namespace

std::string Pack(const std::map<std::string, long long>& words, const Model& model) {
  // Every word's characters; its prefixes share their parents' slots, so a
  // word adds at most one key per character beyond what is already there.
  std::vector<std::vector<char32_t>> chars_of;
  chars_of.reserve(words.size());
  double total = 0;
  size_t bound = 0;
  for (const auto& [w, f] : words) {
    chars_of.push_back(Chars(w));
    total += static_cast<double>(f);
    bound += chars_of.back().size();
  }
  // Subtracted from each word's own logarithm: frequency 50 in a total of 1000 gives log(0.05),
  // about -3.0. An empty list would otherwise take the logarithm of zero.
  const double log_sum = total > 0 ? std::log(total) : 0;

  // The table is built twice: once at a size no dictionary fills, to count
  // the keys, then at the size their number asks for.
  const auto build = [&](uint64_t slot_count, std::vector<Slot>& slots, std::vector<uint64_t>* filter,
                         std::vector<CharInfo>* chars) {
    // Clears what the first pass left and sets the exact size, on which the copy into the blob
    // relies.
    slots.assign(slot_count, Slot{});
    uint64_t keys = 0, word_count = 0;
    const uint64_t filter_words = filter ? filter->size() : 0;
    size_t wi = 0;
    for (const auto& [w, f] : words) {
      // wi must advance even for a word that is left out, or later words would be paired with the
      // wrong characters.
      const std::vector<char32_t>& cps = chars_of[wi++];
      if (cps.empty()) continue;
      uint32_t node = kRoot;
      for (char32_t cp : cps) {
        const uint64_t h = KeyHash(node, cp);
        uint64_t i = FirstSlot(h, slot_count);
        // Probing wraps from the last slot to the first. It ends because both table sizes exceed
        // the number of keys, so an empty slot remains.
        for (;; i = i + 1 == slot_count ? 0 : i + 1) {
          Slot& s = slots[i];
          if (s.parent == kEmpty) {
            s.parent = node;
            s.cp = cp;
            ++keys;
            // The hash includes the parent's slot number, which depends on the table size, so
            // filter bits are valid only for the final pass.
            if (filter) {
              const uint64_t bit = FilterBit(h, filter_words);
              (*filter)[bit / 64] |= uint64_t{1} << (bit % 64);
            }
            break;
          }
          if (s.parent == node && s.cp == cp) break;
        }
        // The slot found becomes the parent of the next character. Entries never move within a
        // pass, so these numbers stay good.
        node = static_cast<uint32_t>(i);
      }
      const bool is_word = f > 0;
      const float logp = is_word ? static_cast<float>(std::log(static_cast<double>(f)) - log_sum) : 0;
      if (is_word) {
        word_count += slots[node].is_word == 0;
        slots[node].is_word = 1;
        slots[node].logp = logp;
      }
      if (chars && cps[0] < 0x10000) {
        CharInfo& ci = (*chars)[cps[0]];
        // Set even when the longer word has frequency 0. Without this mark the segmenter does not
        // look for longer words from this character.
        if (cps.size() > 1) {
          ci.starts_longer = 1;
        } else if (is_word) {
          ci.is_word = 1;
          ci.logp = logp;
        }
      }
    }
    return std::pair{keys, word_count};
  };
  std::vector<Slot> slots;
  // The keys are the distinct prefixes, so their number is the same at both sizes. With 1000 of
  // them the final table gets 1000 + 400 + 16 = 1416 slots.
  const uint64_t distinct = build(bound + 16, slots, nullptr, nullptr).first;
  // A table a little over two thirds full.
  const uint64_t slot_count = distinct + distinct * 2 / 5 + 16;
  // Doubled until there are at least 16 bits per key: 1000 keys need 16000 bits, so 256 words
  // (16384 bits). FilterBit masks with the size, hence the power of two.
  uint64_t filter_words = 16;
  while (filter_words * 64 < distinct * 16) filter_words <<= 1;
  std::vector<uint64_t> filter(filter_words, 0);
  std::vector<CharInfo> chars(0x10000);
  const uint64_t word_count = build(slot_count, slots, &filter, &chars).second;
  // One-character keys that are mere prefixes get their slot too, since the segmenter goes on from
  // it to longer words.
  for (uint32_t i = 0; i < slot_count; ++i) {
    if (slots[i].parent == kRoot && slots[i].cp < 0x10000) chars[slots[i].cp].slot = i;
  }

  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.slots_off = Aligned(sizeof(Header));
  h.slot_count = slot_count;
  h.filter_off = Aligned(h.slots_off + slot_count * sizeof(Slot));
  h.filter_words = filter_words;
  h.chars_off = Aligned(h.filter_off + filter_words * sizeof(uint64_t));
  h.emit_off = Aligned(h.chars_off + chars.size() * sizeof(CharInfo));
  h.emit_count = model.emit.size();
  // Not rounded up, as no section follows; the loader requires this to equal the blob's length.
  h.size = h.emit_off + model.emit.size() * sizeof(Emission);
  h.words = word_count;
  h.log_total = log_sum;
  std::memcpy(h.start, model.start, sizeof h.start);
  std::memcpy(h.trans, model.trans, sizeof h.trans);

  std::string blob(h.size, '\0');
  std::memcpy(blob.data(), &h, sizeof h);
  std::memcpy(blob.data() + h.slots_off, slots.data(), slots.size() * sizeof(Slot));
  std::memcpy(blob.data() + h.filter_off, filter.data(), filter.size() * sizeof(uint64_t));
  std::memcpy(blob.data() + h.chars_off, chars.data(), chars.size() * sizeof(CharInfo));
  size_t at = h.emit_off;
  // The map yields ascending code points, which the segmenter's binary search needs. The key, not
  // the stored cp, is what gets written.
  for (const auto& [cp, e] : model.emit) {
    Emission out = e;
    out.cp = cp;
    std::memcpy(blob.data() + at, &out, sizeof out);
    at += sizeof out;
  }
  return blob;
}

}  // namespace qel::segdict
