// For tests of the record operations: a fresh vault database in a
// temporary folder.
#ifndef QEL_MODELS_MODEL_TEST_DB_H_
#define QEL_MODELS_MODEL_TEST_DB_H_

#include <memory>
#include <stdexcept>
#include <string>

#include "common/test_support.h"
#include "models/db.h"

namespace qel {

class TestDatabase {
 public:
  TestDatabase() : dir_("qel_model_test") {
    auto db = Database::Open(dir_.Sub(".qel/qel.db"));
    if (!db.ok()) throw std::runtime_error(db.error().message());
    db_ = *db;
  }
  ~TestDatabase() { db_->Close(); }
  Database& operator*() const { return *db_; }
  Database* operator->() const { return db_.get(); }

 private:
  ScopedTempDir dir_;
  std::shared_ptr<Database> db_;
};

}  // namespace qel

#endif  // QEL_MODELS_MODEL_TEST_DB_H_
