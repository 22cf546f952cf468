// Memory sizes of transactions as the metadata cache weighs them, and copies
// of operations.
#include <gtest/gtest.h>

#include "dataset_test_support.h"
#include "vexil/dataset/transaction.h"

namespace vexil::dataset {
namespace {

using namespace vexil::dataset::testing;

// Sizes are compared with capacities, not lengths, since the capacity is what a string or vector
// really holds on the heap.
TEST(TransactionSizes, CountedByTheParts) {
  // Restore carries just a version number, so the uuid is the one part of this transaction that
  // adds to its size.
  Transaction restore{3, std::string(36, 'u'), Operation{op::Restore{2}}, std::nullopt, std::nullopt};
  EXPECT_EQ(transaction_heap_size(restore), restore.uuid.capacity());
  EXPECT_EQ(operation_heap_size(Operation{op::ReserveFragments{4}}), 0u);

  Transaction tagged = restore;
  tagged.tag = "ten chars!";
  // Pushes the capacity well past the ten characters of the tag, so a count by length would give a
  // different sum.
  tagged.tag->reserve(64);
  EXPECT_EQ(transaction_heap_size(tagged), restore.uuid.capacity() + tagged.tag->capacity());
  EXPECT_GE(tagged.tag->capacity(), 64u);

  std::vector<tf::Fragment> fs = {fragment(1, 10), fragment(2, 10)};
  Operation append{op::Append{fs}};
  // The copy made for the operation has its own capacity.
  const auto& copied = std::get<op::Append>(append.value).fragments;
  // Spare slots of the vector count at full struct size, then each fragment adds what it owns on
  // the heap itself.
  size_t want = copied.capacity() * sizeof(tf::Fragment);
  for (const auto& f : copied) want += tf::fragment_memory(f);
  EXPECT_EQ(operation_heap_size(append), want);

  op::UpdateConfig none;
  EXPECT_EQ(operation_heap_size(Operation{none}), 0u);
  op::UpdateConfig some;
  // One map entry counts as one value_type, and the short strings in it add nothing. The empty key
  // list adds nothing, and the field entry counts once although its inner map is empty.
  some.upsert_values = StringMap{{"k", "v"}};
  some.delete_keys = std::vector<std::string>{};
  some.field_metadata = std::map<uint32_t, StringMap>{{1, {}}};
  EXPECT_EQ(operation_heap_size(Operation{some}),
            sizeof(StringMap::value_type) + sizeof(std::map<uint32_t, StringMap>::value_type));

  Transaction with_blobs = restore;
  with_blobs.blobs_op = append;
  EXPECT_EQ(transaction_heap_size(with_blobs), restore.uuid.capacity() + operation_heap_size(append));
  // The cache's figure is the heap size plus the transaction struct itself, counted once.
  EXPECT_EQ(vexil_core::cache::sized_record_size(with_blobs), sizeof(Transaction) + transaction_heap_size(with_blobs));
}

TEST(OperationCopies, ShareNothingWithTheOriginal) {
  op::Delete d{{fragment(1, 10)}, {}, "x > 1"};
  Operation original{d};
  Operation copy = original;
  // The helper gives each fragment one data file, so a shared file list would show up as zero
  // files in the original.
  std::get<op::Delete>(copy.value).updated_fragments[0].files.clear();
  std::get<op::Delete>(copy.value).predicate += " and y";
  EXPECT_EQ(std::get<op::Delete>(original.value).updated_fragments[0].files.size(), 1u);
  EXPECT_EQ(std::get<op::Delete>(original.value).predicate, "x > 1");
  EXPECT_TRUE(std::get<op::Delete>(copy.value).deleted_fragment_ids.empty());

  op::UpdateConfig u;
  // A list that is set but empty differs from one that is not set, and a copy has to keep that
  // difference.
  u.delete_keys = std::vector<std::string>{};
  Operation uc{u};
  Operation uc_copy = uc;
  const auto& c = std::get<op::UpdateConfig>(uc_copy.value);
  EXPECT_FALSE(c.upsert_values.has_value());
  EXPECT_FALSE(c.schema_metadata.has_value());
  EXPECT_FALSE(c.field_metadata.has_value());
  ASSERT_TRUE(c.delete_keys.has_value());
  EXPECT_TRUE(c.delete_keys->empty());

  Operation ow{op::Overwrite{{fragment(0, 1)}, two_columns(), StringMap{{"a", "b"}}}};
  Operation ow_copy = ow;
  // The changes go through a nested schema field and a map value, the places where a shallow copy
  // would reach the original.
  auto& oc = std::get<op::Overwrite>(ow_copy.value);
  oc.schema.fields[0].name = "renamed";
  (*oc.config_upsert_values)["a"] = "c";
  EXPECT_EQ(std::get<op::Overwrite>(ow.value).schema.fields[0].name, "id");
  EXPECT_EQ(std::get<op::Overwrite>(ow.value).config_upsert_values->at("a"), "b");

  tf::IndexMetadata index;
  index.name = "idx";
  index.fields = {1};
  tf::IndexMetadata index_copy = index;
  EXPECT_FALSE(index_copy.fragment_bitmap.has_value());
  EXPECT_FALSE(index_copy.index_details.has_value());
  // The original keeps its single field only if the copy owns its list.
  index_copy.fields.push_back(2);
  EXPECT_EQ(index.fields.size(), 1u);
}

}  // namespace
}  // namespace vexil::dataset
