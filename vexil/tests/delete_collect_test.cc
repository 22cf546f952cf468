/*
 * Feeds hand-made streams to the two collectors of a delete and checks what they leave in their
 * output arguments. One turns batches of row addresses into a deletion vector, which is empty, a
 * set or a bitmap depending on the count and on how the rows arrive. The other sorts the outcome
 * for each fragment into updated fragments and deleted ids. A queue wrapped as a pull function
 * stands in for the real stream, so a test decides the batch sizes, the order and the place of an
 * error. Extending a vector with a ready bitmap is tested directly, without a stream.
 */
#include <gtest/gtest.h>

#include <deque>
#include <unordered_set>

#include "pv/columnar/array.h"
#include "pv/runtime/runtime.h"
#include "vexil/dataset/delete.h"

namespace vexil::dataset {
namespace {

namespace col = pv::columnar;
namespace deletion = vexil_core::utils::deletion;
using pv::runtime::block_on;
using vexil_core::Error;
using vexil_core::Result;

// Hands out the items front to back, then gives nullopt on each further call, which marks the end
// of the stream.
template <class T>
PullFn<T> pull_from(std::vector<T> items) {
  // The queue is shared, so copies of the function continue one stream and do not start it again.
  // Items are moved in.
  auto q =
      std::make_shared<std::deque<T>>(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  // The coroutine reaches the queue through the lambda object, so the function must stay alive
  // until the task it returned has finished.
  return [q]() -> Task<std::optional<T>> {
    if (q->empty()) co_return std::nullopt;
    T v = std::move(q->front());
    q->pop_front();
    co_return std::optional<T>(std::move(v));
  };
}

// One non-null column named _rowaddr with unsigned 64-bit values. The return type is a Result so
// that a batch can be put straight into a stream next to errors.
Result<col::RecordBatch> rowaddr_batch(std::vector<uint64_t> addrs) {
  auto schema = col::Schema::make({col::Field::make("_rowaddr", col::DataType::uint64(), false)});
  auto column = col::UInt64Array::from_values(std::move(addrs));
  return col::RecordBatch::try_new(schema, {column}).value();
}

TEST(CollectDeletedRowOffsets, OffsetsAndForms) {
  {
    // A stream without batches must leave the vector as it was, with no deletions.
    auto dv = deletion::DeletionVector::none();
    ASSERT_TRUE(
        block_on(fragment::collect_deleted_row_offsets(pull_from(std::vector<Result<col::RecordBatch>>{}), dv)));
    EXPECT_TRUE(std::holds_alternative<deletion::NoDeletions>(dv.value));
  }
  {
    auto dv = deletion::DeletionVector::none();
    std::vector<Result<col::RecordBatch>> items;
    // A row address has the fragment id in its upper 32 bits and the row offset in its lower 32.
    // Only the offsets 7 and 9 may remain, and fragment id 3 is dropped.
    items.push_back(rowaddr_batch({(3ull << 32) | 7, (3ull << 32) | 9}));
    auto batches = pull_from(std::move(items));
    ASSERT_TRUE(block_on(fragment::collect_deleted_row_offsets(batches, dv)));
    EXPECT_EQ(deletion::deletion_vector_to_sorted_iter(dv), (std::vector<uint32_t>{7, 9}));
  }
  struct Case {
    std::vector<size_t> batch_sizes;
    bool bitmap;
  };
  // The limit of 5000 works differently for the first batch and for later ones. A first batch of
  // 5000 becomes a bitmap at once, but 2500 + 2500 = 5000 stays a set, and it takes 2500 + 2501 =
  // 5001 to turn that set into a bitmap. An empty batch afterwards does not turn a bitmap back.
  for (const Case& c : std::vector<Case>{{{4999}, false},
                                         {{5000}, true},
                                         {{5001}, true},
                                         {{5000, 0}, true},
                                         {{2500, 2500}, false},
                                         {{2500, 2501}, true}}) {
    auto dv = deletion::DeletionVector::none();
    std::vector<Result<col::RecordBatch>> items;
    // Runs on across the batches, so no address repeats and its final value is the expected number
    // of deletions. The addresses stay below 2^32, so they equal their offsets.
    uint64_t next = 0;
    for (size_t n : c.batch_sizes) {
      std::vector<uint64_t> addrs;
      for (size_t i = 0; i < n; ++i) addrs.push_back(next++);
      items.push_back(rowaddr_batch(addrs));
    }
    ASSERT_TRUE(block_on(fragment::collect_deleted_row_offsets(pull_from(std::move(items)), dv)));
    EXPECT_EQ(std::holds_alternative<vexil_core::utils::mask::Bitmap>(dv.value), c.bitmap) << c.batch_sizes.size();
    EXPECT_EQ(deletion::deletion_vector_len(dv), next);
  }
}

// A bitmap of offsets picks the vector's form by its count: from nothing, a
// bitmap at kDeletionSetMaxLen offsets or more, a set below, nothing for an
// empty one; a set grows into a bitmap past the threshold, never back.
TEST(ExtendDeletionsWithBitmap, FormFollowsTheCount) {
  using Bitmap = vexil_core::utils::mask::Bitmap;
  // The upper end is not included: range(0, 4999) holds 4999 offsets.
  auto range = [](uint32_t from, uint32_t to) {
    Bitmap b;
    b.addRange(from, to);
    return b;
  };
  // Sets the form directly, whatever the count. This is how a set of exactly 5000 can be a
  // starting point, though 5000 offsets added to nothing would give a bitmap.
  auto set_of = [](uint32_t from, uint32_t to) {
    deletion::DeletionVector dv = deletion::DeletionVector::none();
    std::unordered_set<uint32_t> s;
    for (uint32_t v = from; v < to; ++v) s.insert(v);
    dv.value = std::move(s);
    return dv;
  };
  // Also allows a bitmap far below the limit, to check that a small one is not turned into a set.
  auto bitmap_of = [&](uint32_t from, uint32_t to) {
    deletion::DeletionVector dv = deletion::DeletionVector::none();
    dv.value = range(from, to);
    return dv;
  };
  enum class Form { None, Set, Bitmap };
  struct Case {
    const char* name;
    deletion::DeletionVector start;
    Bitmap added;
    Form form;
    uint64_t len;
  };
  std::vector<Case> cases;
  cases.push_back({"nothing added to nothing", deletion::DeletionVector::none(), Bitmap(), Form::None, 0});
  cases.push_back({"4999 to nothing", deletion::DeletionVector::none(), range(0, 4999), Form::Set, 4999});
  cases.push_back({"5000 to nothing", deletion::DeletionVector::none(), range(0, 5000), Form::Bitmap, 5000});
  // 4000 + 1000 = 5000 reaches the limit but does not pass it, so the set stays a set. The next
  // case, with 5500, passes it.
  cases.push_back({"set of 4000 and 1000 more", set_of(0, 4000), range(4000, 5000), Form::Set, 5000});
  cases.push_back({"set of 4000 and 1500 more", set_of(0, 4000), range(4000, 5500), Form::Bitmap, 5500});
  // The ten offsets are already in the set, so the count stays 5000. Adding up the two sizes would
  // give 5010 and wrongly ask for a bitmap.
  cases.push_back({"set and offsets it holds", set_of(0, 5000), range(10, 20), Form::Set, 5000});
  cases.push_back({"bitmap of three and two more", bitmap_of(0, 3), range(3, 5), Form::Bitmap, 5});
  // Not const, because each starting vector is moved out of its case.
  for (auto& c : cases) {
    deletion::DeletionVector dv = std::move(c.start);
    fragment::extend_deletions_with_bitmap(dv, c.added);
    Form form = std::holds_alternative<Bitmap>(dv.value)                         ? Form::Bitmap
                : std::holds_alternative<std::unordered_set<uint32_t>>(dv.value) ? Form::Set
                                                                                 : Form::None;
    EXPECT_EQ(form, c.form) << c.name;
    EXPECT_EQ(deletion::deletion_vector_len(dv), c.len) << c.name;
    // Checks the added offsets one by one. Those held from the start are covered only by the
    // length.
    for (uint32_t v : c.added) EXPECT_TRUE(deletion::deletion_vector_contains(dv, v)) << c.name << " " << v;
  }
}

TEST(CollectDeletedRowOffsets, StreamErrorsAndBadBatches) {
  auto dv = deletion::DeletionVector::none();
  std::vector<Result<col::RecordBatch>> items;
  // A good batch comes first, so the error meets a collector that has already taken in a row. Its
  // kind must reach the caller unchanged.
  items.push_back(rowaddr_batch({1}));
  items.push_back(pv::Err(Error::io(pv::BoxError::msg("boom"))));
  auto r = block_on(fragment::collect_deleted_row_offsets(pull_from(std::move(items)), dv));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::IO);

  // The column has the right name but signed values, which is reported as an internal error and
  // not converted.
  auto schema = col::Schema::make({col::Field::make("_rowaddr", col::DataType::int64(), false)});
  auto wrong = col::RecordBatch::try_new(schema, {col::Int64Array::from_values({1})}).value();
  std::vector<Result<col::RecordBatch>> one;
  one.push_back(wrong);
  auto r2 = block_on(fragment::collect_deleted_row_offsets(pull_from(std::move(one)), dv));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind(), vexil_core::ErrorKind::Internal);
}

// Without a count the fragment has no deletion file. With one, the file differs between calls only
// in that count, so frag(2, 1) and frag(2, 4) are unequal through this single field.
Fragment frag(uint64_t id, std::optional<uint64_t> deleted_rows = std::nullopt) {
  Fragment f;
  f.id = id;
  f.physical_rows = 10;
  f.files.push_back({"data/" + std::to_string(id) + ".vexil", {0}, {0}, 2, 0});
  if (deleted_rows) f.deletion_file = vexil_table::format::DeletionFile{1, 77, {}, deleted_rows};
  return f;
}

// An outcome pairs the fragment before the delete with the one after. No fragment after means that
// all its rows went and its id is listed as deleted, an equal one is left out, and a different one
// counts as updated. Both outputs keep arrival order, so 5 comes before 2.
TEST(CollectDeleteResults, SortsOutcomesInArrivalOrder) {
  std::vector<Result<FragmentDeleteOutcome>> outcomes;
  outcomes.push_back(FragmentDeleteOutcome{frag(5), frag(5, 2)});     // changed
  outcomes.push_back(FragmentDeleteOutcome{frag(9, 1), frag(9, 1)});  // unchanged
  outcomes.push_back(FragmentDeleteOutcome{frag(3), std::nullopt});   // emptied
  outcomes.push_back(FragmentDeleteOutcome{frag(2, 1), frag(2, 4)});  // only num_deleted_rows differs
  outcomes.push_back(FragmentDeleteOutcome{frag(8), std::nullopt});
  std::vector<Fragment> updated;
  std::vector<uint64_t> deleted;
  ASSERT_TRUE(block_on(collect_delete_results(pull_from(std::move(outcomes)), updated, deleted)));
  ASSERT_EQ(updated.size(), 2u);
  EXPECT_EQ(updated[0], frag(5, 2));
  EXPECT_EQ(updated[1], frag(2, 4));
  EXPECT_EQ(deleted, (std::vector<uint64_t>{3, 8}));
}

// The outputs are filled as outcomes arrive and are not cleared on failure. Fragment 1 stays
// listed while fragment 2, behind the error, is not, so after an error the lists are only partial.
TEST(CollectDeleteResults, ErrorKeepsWhatCameBefore) {
  std::vector<Result<FragmentDeleteOutcome>> outcomes;
  outcomes.push_back(FragmentDeleteOutcome{frag(1), std::nullopt});
  outcomes.push_back(pv::Err(Error::commit_conflict(3, pv::BoxError::msg("x"))));
  outcomes.push_back(FragmentDeleteOutcome{frag(2), std::nullopt});
  std::vector<Fragment> updated;
  std::vector<uint64_t> deleted;
  auto r = block_on(collect_delete_results(pull_from(std::move(outcomes)), updated, deleted));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::CommitConflict);
  EXPECT_EQ(deleted, (std::vector<uint64_t>{1}));
  EXPECT_TRUE(updated.empty());
}

}  // namespace
}  // namespace vexil::dataset
