// The word segmenter's dictionary as the build packs it (the tool
// qel_pack_segdict) and the segmenter reads it where it lies: no parsing and
// no table to build, so that loading it costs next to nothing.
//
// The blob is one header and four sections, each at a multiple of 64
// bytes from the start, in the byte order of the machine that built it:
//
//   slots    the prefix table: every dictionary word and every prefix of
//            one, as a trie in one open-addressing table (linear probes).
//            A key is its parent's slot and its last character, so a key
//            is compared in its slot alone, and the word graph, which grows
//            a word one character at a time, looks up each step from the
//            slot of the one before.
//   filter   a bitmap of the keys' hashes: most texts that are no key stop
//            there instead of at an empty slot
//   chars    what the dictionary says of each character below U+10000,
//            with the slot of the one-character key
//   emit     the hidden-Markov model's emissions, by code point
//
// A blob is only ever read by the build that made it.
#ifndef QEL_COMMON_SEGDICT_FORMAT_H_
#define QEL_COMMON_SEGDICT_FORMAT_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qel::segdict {

inline constexpr char kMagic[8] = {'Q', 'E', 'L', 'S', 'E', 'G', '3', '\0'};
inline constexpr size_t kAlign = 64;
// States of the model, in the order of every array below.
enum State { kBegin = 0, kEnd = 1, kMiddle = 2, kSingle = 3 };
// The log probability of what the model has never seen.
inline constexpr double kMinLogP = -3.14e100;

// The parent of one-character keys, and the mark of an empty slot.
inline constexpr uint32_t kRoot = 0xFFFFFFFE;
inline constexpr uint32_t kEmpty = 0xFFFFFFFF;

inline uint64_t KeyHash(uint32_t parent, uint32_t cp) {
  uint64_t h = (uint64_t{parent} << 32 | cp) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  return h ^ (h >> 32);
}

struct Slot {
  uint32_t parent = kEmpty;  // a slot, or kRoot
  uint32_t cp = 0;           // the key's last character
  float logp = 0;            // log(frequency / total), for words
  uint32_t is_word = 0;
};
static_assert(sizeof(Slot) == 16);

struct CharInfo {
  float logp = 0;
  uint32_t slot = kEmpty;  // of the one-character key, when it is one
  uint8_t is_word = 0;
  uint8_t starts_longer = 0;  // some longer word begins with it
  uint8_t pad[2] = {};
};
static_assert(sizeof(CharInfo) == 12);

struct Emission {
  uint32_t cp = 0;
  uint32_t pad = 0;
  double logp[4] = {kMinLogP, kMinLogP, kMinLogP, kMinLogP};
};
static_assert(sizeof(Emission) == 40);

struct Header {
  char magic[8];
  uint64_t size;  // of the whole blob
  uint64_t slots_off, slot_count;
  uint64_t filter_off, filter_words;  // filter_words * 64 bits, a power of two
  uint64_t chars_off;                 // 0x10000 CharInfo
  uint64_t emit_off, emit_count;      // sorted by code point
  uint64_t words;                     // keys that are words
  double log_total;
  double start[4];
  double trans[4][4];
};

// The slot where probing for a hash begins.
inline uint64_t FirstSlot(uint64_t h, uint64_t slot_count) { return ((h & 0xFFFFFFFFull) * slot_count) >> 32; }
// The filter bit of a hash.
inline uint64_t FilterBit(uint64_t h, uint64_t filter_words) { return (h >> 32) & (filter_words * 64 - 1); }

// The model as the tool reads it.
struct Model {
  double start[4];
  double trans[4][4];
  std::map<uint32_t, Emission> emit;
};

// The blob of a dictionary (word -> frequency; a word of frequency 0 is a
// prefix only; words that are not valid UTF-8 or hold a NUL are left out)
// and a model.
std::string Pack(const std::map<std::string, long long>& words, const Model& model);

}  // namespace qel::segdict

#endif  // QEL_COMMON_SEGDICT_FORMAT_H_
