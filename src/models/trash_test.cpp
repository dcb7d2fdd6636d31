/*
 * Takes two trash records through create, list, get and delete, and checks that a deleted id reads
 * as ErrRecordNotFound.
 */
#include "models/trash.h"

#include <gtest/gtest.h>

#include "models/model_test_db.h"

namespace qel {
namespace {

TEST(TrashRecordTest, CreateReadListNewestFirstAndDelete) {
  TestDatabase db;
  TrashDoc a;
  a.Title = "A";
  a.RelPath = "personal/post/a.md";
  a.TrashName = "1_a.md";
  // Clears the struct's default so that CreateTrashDoc has to fill in "doc" itself, both in the
  // row and in a.
  a.Kind = "";
  ASSERT_TRUE(CreateTrashDoc(*db, a).ok());
  EXPECT_GT(a.ID, 0u);
  EXPECT_EQ(a.Kind, "doc");
  TrashDoc b;
  b.Kind = "whiteboard";
  b.RelPath = "personal/whiteboard/p.excalidraw.json";
  b.TrashName = "2_p.excalidraw.json";
  ASSERT_TRUE(CreateTrashDoc(*db, b).ok());
  std::vector<TrashDoc> list = ListTrashDocs(*db).value();
  ASSERT_EQ(list.size(), 2u);
  // b was stamped after a, so the newest-first list starts with it.
  EXPECT_EQ(list[0].ID, b.ID);
  EXPECT_EQ(list[1].Kind, "doc");
  EXPECT_EQ(GetTrashDoc(*db, a.ID).value().TrashName, "1_a.md");
  ASSERT_TRUE(DeleteTrashDoc(*db, a.ID).ok());
  EXPECT_TRUE(IsError(GetTrashDoc(*db, a.ID).error(), ErrRecordNotFound()));
}

}  // namespace
}  // namespace qel
