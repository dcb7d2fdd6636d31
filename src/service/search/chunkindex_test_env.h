// For tests of the chunk index: a vault, and an AI configuration whose
// embedding model answers on a fake provider. Header-only.
#ifndef QEL_SERVICE_SEARCH_CHUNKINDEX_TEST_ENV_H_
#define QEL_SERVICE_SEARCH_CHUNKINDEX_TEST_ENV_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "models/document.h"
#include "service/ai/embedding_test_env.h"
#include "service/search/vectorcache.h"
#include "service/vault/test_vault.h"

namespace qel {

class ChunkIndexTestBase : public EmbeddingTestBase {
 protected:
  uint64_t AddDoc(const std::string& rel, const std::string& title = "T") {
    Document d;
    d.RelPath = rel;
    d.Title = title;
    d.Category = "personal";
    return UpsertDoc(vault_.db(), d).value();
  }

  TestVault vault_;
};

}  // namespace qel

#endif  // QEL_SERVICE_SEARCH_CHUNKINDEX_TEST_ENV_H_
