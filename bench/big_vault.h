// Vaults of 1,000, 10,000 and 100,000 documents made from the English
// corpus of ../shared/bench, for the benchmarks of a large vault.
//
// The 100,000 are ten copies of the corpus, copy k in personal/post/c<k>/;
// the 10,000 are copy 0 and the 1,000 the first thousand files of copy 0
// (by name). Every file ends in one line of its own, "Bench copy K, file
// NNNNN.", so no two files of a vault have the same text. The files are
// written once into $QEL_BENCH_DIR/big-vault-<n> (default /tmp/qel-bench)
// and kept for later runs; the marker $QEL_BENCH_DIR/big-vault-<n>.built
// says they are complete. The vault's index (.qel) is left to whoever
// opens it: the first open indexes it, later ones find it in place.
//
// Shell scripts get the folder from `build-release/bench/big_vault N`.
#ifndef QEL_BENCH_BIG_VAULT_H_
#define QEL_BENCH_BIG_VAULT_H_

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_corpus.h"

namespace qel::bench {

inline constexpr int kBigVaultSizes[] = {1000, 10000, 100000};

// The folder of the vault of `n` documents (one of kBigVaultSizes),
// written first if it is not there yet. Exits with a message when the
// corpus cannot be read.
inline std::string BigVault(int n) {
  namespace fs = std::filesystem;
  const auto fail = [](const std::string& what) {
    std::cerr << "big vault: " << what << "\n";
    std::exit(1);
  };
  if (std::find(std::begin(kBigVaultSizes), std::end(kBigVaultSizes), n) == std::end(kBigVaultSizes)) {
    fail("no vault of " + std::to_string(n) + " documents (1000, 10000 or 100000)");
  }
  const std::string root = BenchDir() + "/big-vault-" + std::to_string(n);
  const std::string done = root + ".built";
  if (fs::exists(done)) return root;
  fs::remove_all(root);
  const std::string scratch = root + ".unpack";
  fs::remove_all(scratch);
  if (!UnpackEnglishCorpus(scratch)) fail("cannot unpack corpus-en-10k.tar.gz from " + CorpusDir());
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(scratch)) {
    if (e.is_regular_file() && e.path().extension() == ".md") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  if (files.size() > static_cast<size_t>(std::min(n, 10000))) files.resize(std::min(n, 10000));
  std::vector<std::string> texts;
  texts.reserve(files.size());
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const int copies = std::max(1, n / 10000);
  for (int k = 0; k < copies; ++k) {
    const fs::path dir = fs::path(root) / "personal" / "post" / ("c" + std::to_string(k));
    fs::create_directories(dir);
    for (size_t i = 0; i < files.size(); ++i) {
      std::string text = texts[i];
      if (!text.empty() && text.back() != '\n') text += '\n';
      char line[64];
      std::snprintf(line, sizeof line, "\nBench copy %d, file %05zu.\n", k, i);
      text += line;
      std::ofstream out(dir / files[i].filename(), std::ios::binary);
      out << text;
      if (!out) fail("cannot write " + (dir / files[i].filename()).string());
    }
  }
  fs::remove_all(scratch);
  std::ofstream(done) << "ok";
  return root;
}

}  // namespace qel::bench

#endif  // QEL_BENCH_BIG_VAULT_H_
