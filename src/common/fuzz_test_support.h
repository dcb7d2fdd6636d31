// For tests only: deterministic mutation fuzzing of a parser.
//
//   Fuzz({"bytes=0-99", "bytes=-5"}, 3000, [](const std::string& h) { (void)Parse(h); });
//
// Under the sanitizer build a crash, an overflow or a leak fails the test.
#ifndef QEL_COMMON_FUZZ_TEST_SUPPORT_H_
#define QEL_COMMON_FUZZ_TEST_SUPPORT_H_

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace qel {

// Runs `fn` on `rounds` mutations of the seeds (and on the seeds). For a
// longer local run set QEL_FUZZ_SEED and QEL_FUZZ_SCALE (a multiplier).
inline void Fuzz(const std::vector<std::string>& seeds, int rounds, const std::function<void(const std::string&)>& fn) {
  const char* seed = std::getenv("QEL_FUZZ_SEED");
  const char* scale = std::getenv("QEL_FUZZ_SCALE");
  std::mt19937 rng(seed ? static_cast<uint32_t>(std::strtoul(seed, nullptr, 10)) : 20261215u);
  if (scale) rounds *= std::max(1, std::atoi(scale));
  using namespace std::string_literals;
  const std::string specials = "\0\"\\{}[]:,-#&*!|>'%@`\n\r\t ~.+eE0123456789\xff\xc3\xa9\xe4\xb8\xad"s;
  for (const auto& s : seeds) fn(s);
  for (int r = 0; r < rounds; ++r) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 5) {
        case 0:  // replace a byte
          if (!s.empty() && pos < s.size()) s[pos] = specials[rng() % specials.size()];
          break;
        case 1:  // insert a byte
          s.insert(pos, 1, specials[rng() % specials.size()]);
          break;
        case 2:  // delete a run
          if (pos < s.size()) s.erase(pos, 1 + rng() % 8);
          break;
        case 3: {  // duplicate a run
          if (s.empty()) break;
          size_t from = rng() % s.size();
          std::string run = s.substr(from, 1 + rng() % 16);
          s.insert(pos, run);
          break;
        }
        default:  // a random byte anywhere
          s.insert(pos, 1, static_cast<char>(rng() & 0xFF));
      }
    }
    if (s.size() > 1 << 16) s.resize(1 << 16);
    fn(s);
  }
}

}  // namespace qel

#endif  // QEL_COMMON_FUZZ_TEST_SUPPORT_H_
