// The English vault of 10,000 documents with synthetic AI data that the
// graph and report benchmarks share: 3 to 5 AI tags a document from 3,000
// terms and a summary (its first 300 bytes), a topic vector of 1,024
// dimensions per term, 10 chunk vectors of 1,024 dimensions per document
// (topics plus noise, as in chunk_bench), and 500 conversations with
// topics, tokens and read documents. Built once in $QEL_BENCH_DIR/graph-vault.
#ifndef QEL_BENCH_GRAPH_VAULT_H_
#define QEL_BENCH_GRAPH_VAULT_H_

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_corpus.h"
#include "common/format.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "models/chunk.h"
#include "models/conversation.h"
#include "models/db.h"
#include "models/document.h"
#include "models/topicvec.h"
#include "service/documents/docpath.h"
#include "service/search/vectorcache.h"

namespace qel::bench {

namespace fs = std::filesystem;

// Builds a repeatable vault on disk and hands back its root path, so that benchmarks can open the
// same data run after run. GraphVault unpacks the corpus, then fills the database in one
// transaction: documents with their chunks first, then topic vectors, then conversations that cite
// the document paths gathered on the way. One generator with a fixed seed is passed through all of
// it, so adding, dropping or moving a draw changes every random value after it. A marker file
// written last tells a finished vault from an interrupted build, and failures end the process.
inline constexpr int kTerms = 3000;
inline constexpr size_t kDim = 1024;
inline constexpr int kChunksPerDoc = 10;
inline constexpr int kChunkTopics = 50;
inline constexpr int kConversations = 500;
[[noreturn]] inline void GraphVaultFail(const std::string& what) {
  std::cerr << "graph vault: " << what << "\n";
  std::exit(1);
}

struct Lcg {
  uint64_t s;
  // The low bits of such a generator are the weakest, so the low 33 are dropped and 31 remain.
  uint64_t Raw() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 33;
  }
  // Uses 24 bits, which a float holds exactly, and gives -0.5 to 0.5 with both ends included.
  float Next() { return static_cast<float>(Raw() & 0xFFFFFF) / static_cast<float>(0xFFFFFF) - 0.5f; }
  // Gives 0 to n - 1; n must be positive, since it is the divisor.
  int Below(int n) { return static_cast<int>(Raw() % static_cast<uint64_t>(n)); }
};

inline std::string Term(int i) { return Sprintf("Term %04d", i); }

// Each component moves by at most half of noise: 0.6 shifts it by up to 0.3 either way. Draws one
// number per component from the caller's generator.
inline std::vector<float> Noisy(const std::vector<float>& base, Lcg& rng, float noise) {
  std::vector<float> v(base.size());
  for (size_t i = 0; i < v.size(); ++i) v[i] = base[i] + noise * rng.Next();
  return v;
}

// A file that cannot be opened reads as an empty string.
inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Builds the vault once: the corpus files, then every row.
inline std::string GraphVault() {
  const std::string root = bench::BenchDir() + "/graph-vault";
  const std::string done = root + "/.qel/built";
  if (fs::exists(done)) return root;
  // Without the marker, whatever lies here is a partial build, so it is cleared before unpacking.
  fs::remove_all(root);
  const std::string post = root + "/personal/post";
  if (!bench::UnpackEnglishCorpus(post)) GraphVaultFail("cannot unpack corpus-en-10k.tar.gz from " + bench::CorpusDir());
  auto opened = Database::Open(root + "/.qel/qel.db");
  if (!opened.ok()) GraphVaultFail(opened.error().message());
  Database& db = **opened;
  Lcg rng{7};
  std::vector<std::vector<float>> topics(kChunkTopics, std::vector<float>(kDim));
  for (auto& t : topics) {
    for (float& x : t) x = rng.Next();
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(post)) {
    if (e.is_regular_file() && e.path().extension() == ".md") files.push_back(e.path());
  }
  // Directory iteration has no fixed order; sorting ties each document to the same draws in every
  // build.
  std::sort(files.begin(), files.end());
  std::vector<std::string> paths;
  Error err = db.WithTransaction([&]() -> Error {
    for (const fs::path& p : files) {
      const std::string text = Slurp(p);
      Document doc;
      doc.RelPath = fs::relative(p, root).generic_string();
      doc.Title = extractTitle(text, p.filename().string());
      doc.FileSize = static_cast<int64_t>(text.size());
      doc.ContentHash = HashContent(text);
      doc.Summary = text.substr(0, std::min<size_t>(text.size(), 300));
      const int n = 3 + rng.Below(3);
      for (int k = 0; k < n; ++k) doc.Tags += (k ? "," : "") + Term(rng.Below(kTerms));
      Result<uint64_t> id = UpsertDoc(db, doc);
      if (!id.ok()) return id.error();
      // The document's position, taken before its path is added below. It picks the chunk topics:
      // document 48 gets topics 48, 49, then 0 to 7, so neighbouring documents share most of
      // theirs.
      const size_t d = paths.size();
      std::vector<DocChunk> rows(kChunksPerDoc);
      for (int c = 0; c < kChunksPerDoc; ++c) {
        rows[c].Text = Sprintf("Chunk %d of %s", c, doc.RelPath);
        rows[c].Model = "e@bench";
        rows[c].ChunkHash = HashContent(rows[c].Text);
        rows[c].Vector = EncodeVector(Noisy(topics[(d + c) % kChunkTopics], rng, 0.6f));
      }
      if (Error e = ReplaceDocChunks(db, *id, rows)) return e;
      paths.push_back(doc.RelPath);
    }
    std::vector<TopicVector> vectors;
    for (int t = 0; t < kTerms; ++t) {
      std::vector<float> v(kDim);
      for (float& x : v) x = rng.Next();
      // The key is the lowercased term, "term 0007", while document tags keep "Term 0007".
      vectors.push_back(TopicVector{utf8::ToLower(Term(t)), EncodeVector(v), "e", {}});
    }
    if (Error e = UpsertTopicVectors(db, vectors)) return e;
    for (int i = 0; i < kConversations; ++i) {
      Conversation c;
      c.Title = Sprintf("Conversation %d", i);
      c.UUID = Sprintf("bench-conv-%04d", i);
      c.CreatedAt = c.UpdatedAt = NowLocal();
      nlohmann::json tokens = nlohmann::json::object();
      const int n = 2 + rng.Below(3);
      for (int k = 0; k < n; ++k) {
        // The same term can be drawn twice; it then appears twice in Topics but once as a key in
        // tokens.
        const std::string topic = Term(rng.Below(kTerms));
        c.Topics += (k ? "," : "") + topic;
        tokens[topic] = {utf8::ToLower(topic)};
      }
      c.TopicTokens = tokens.dump();
      if (Error e = InsertConversation(db, c)) return e;
      for (int m = 0; m < 6; ++m) {
        ChatMessage msg;
        msg.ConversationID = c.ID;
        msg.Role = m % 2 ? "assistant" : "user";
        msg.Content = Sprintf("Message %d of conversation %d", m, i);
        msg.CreatedAt = c.CreatedAt;
        // Messages 1, 3 and 5 are the assistant's, so each conversation records three document
        // reads, possibly of the same document.
        if (m % 2) msg.ToolEvents.push_back(ToolEvent{"doc_read", paths[rng.Below(static_cast<int>(paths.size()))], {}, "", "", {}});
        if (Error e = InsertMessage(db, msg)) return e;
      }
    }
    return Error();
  });
  if (err) GraphVaultFail(err.message());
  db.Close();
  // Comes after the commit and the close, so the marker never stands beside an unfinished
  // database.
  std::ofstream(done) << "ok";
  return root;
}

}  // namespace qel::bench

#endif  // QEL_BENCH_GRAPH_VAULT_H_
