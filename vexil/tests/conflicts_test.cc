/*
 * Checks, one pair at a time, whether an operation can still be committed after another one has
 * landed first, and how long to wait before a retry. Two parallel lists of sample operations are
 * run against a table of expected verdicts, and a second table covers single overlaps of
 * fragments, config keys and metadata that the matrix can't separate. Argument order matters
 * throughout: the first transaction is the one being committed, the second is already in place,
 * and swapping them can change the answer. The remaining tests cover the errors built from a
 * verdict and the bounds of the retry delay.
 */
#include "vexil/io/commit/conflicts.h"

#include <gtest/gtest.h>

#include <functional>

namespace vexil::io::commit {
namespace {

namespace op = dataset::op;
using dataset::Fragment;
using dataset::Operation;
using dataset::StringMap;
using vexil_core::ErrorKind;

// Sets the id alone and leaves the rest at its defaults, so fragments built here differ only by
// id.
Fragment frag(uint64_t id) {
  Fragment f;
  f.id = id;
  return f;
}

// Gives every transaction the same surrounding fields, so a verdict can differ between two of them
// only through the operation.
Transaction t(Operation o) { return Transaction{1, "u", std::move(o), std::nullopt, std::nullopt}; }

// One operation of each kind; the fragment-level kinds all touch fragment 1
// and the configuration kinds all upsert key "a", so every conditional
// cell of the matrix conflicts with these.
std::vector<Transaction> overlapping() {
  // Position is the link to kExpected: entry n here, entry n of disjoint() and row and column n of
  // the table must be the same kind. A new kind has to go in at the same index in all three, and
  // the loop bounds of 11 must grow with them.
  return {
      t(Operation{op::Append{{frag(9)}}}),
      t(Operation{op::Delete{{}, {1}, "x"}}),
      t(Operation{op::Overwrite{{frag(0)}, {}, StringMap{{"a", "1"}}}}),
      t(Operation{op::CreateIndex{}}),
      t(Operation{op::Rewrite{{dataset::RewriteGroup{{frag(1)}, {frag(10)}}}, {}}}),
      t(Operation{op::Merge{{frag(1)}, {}}}),
      t(Operation{op::Restore{1}}),
      t(Operation{op::ReserveFragments{2}}),
      t(Operation{op::Update{{1}, {}, {frag(11)}}}),
      t(Operation{op::Project{}}),
      t(Operation{op::UpdateConfig{StringMap{{"a", "2"}}, std::nullopt, std::nullopt, std::nullopt}}),
  };
}

// The same kinds touching nothing in common with the first set: fragment 2
// and key "b".
std::vector<Transaction> disjoint() {
  // Two entries share ids with the first list on purpose of the verdict: Overwrite again carries
  // fragment 0, and Update adds a new fragment 1. Both must still count as disjoint, since an
  // Overwrite is compared by its config keys and an Update by the fragments it removes or changes.
  // Kinds without a 'c' in their row, such as CreateIndex, can stay as they are.
  return {
      t(Operation{op::Append{{frag(12)}}}),
      t(Operation{op::Delete{{frag(2)}, {}, "x"}}),
      t(Operation{op::Overwrite{{frag(0)}, {}, StringMap{{"b", "1"}}}}),
      t(Operation{op::CreateIndex{}}),
      t(Operation{op::Rewrite{{dataset::RewriteGroup{{frag(2)}, {frag(13)}}}, {}}}),
      t(Operation{op::Merge{{frag(2)}, {}}}),
      t(Operation{op::Restore{1}}),
      t(Operation{op::ReserveFragments{2}}),
      t(Operation{op::Update{{2}, {}, {frag(1)}}}),
      t(Operation{op::Project{}}),
      t(Operation{op::UpdateConfig{StringMap{{"b", "2"}}, std::nullopt, std::nullopt, std::nullopt}}),
  };
}

// Rows: this transaction; columns: the committed one. 1 = conflict, 0 =
// none, c = conflict only when the two overlap.
constexpr const char* kExpected[11] = {
    // App Del Ovw CrI Rwr Mrg Rst Rsv Upd Prj Cfg
    "00100110000",  // Append
    "0c10c110c00",  // Delete
    "00c0000000c",  // Overwrite
    "00101010010",  // CreateIndex
    "0c11c110c00",  // Rewrite
    "11101110110",  // Merge
    "00000000000",  // Restore
    "00100010000",  // ReserveFragments
    "0c10c110c00",  // Update
    "11001111110",  // Project
    "00c0000000c",  // UpdateConfig
};

// The table is not symmetric: Append against a committed Overwrite is '1', while Overwrite against
// a committed Append is '0'.
TEST(ConflictMatrix, EveryPairOfKinds) {
  const auto hit = overlapping();
  const auto miss = disjoint();
  for (size_t row = 0; row < 11; ++row) {
    for (size_t col = 0; col < 11; ++col) {
      const char cell = kExpected[row][col];
      // The casts only label failures; they give the right names as long as OperationKind counts
      // from 0 in the order of the lists.
      const std::string where =
          fmt::format("{} against committed {}", dataset::operation_kind_name(static_cast<dataset::OperationKind>(row)),
                      dataset::operation_kind_name(static_cast<dataset::OperationKind>(col)));
      // With overlapping operands both '1' and 'c' mean a conflict. Delete against Delete is 'c',
      // and both remove fragment 1, so true is expected.
      EXPECT_EQ(conflicts_with(hit[row], hit[col]), cell != '0') << where << " (overlapping)";
      // Only this side changes to the disjoint list, so 'c' now means no conflict: a Delete
      // updating fragment 2 passes a committed Delete of fragment 1. A '1' such as Project against
      // Append holds regardless.
      EXPECT_EQ(conflicts_with(miss[row], hit[col]), cell == '1') << where << " (disjoint)";
    }
  }
}

TEST(ConflictMatrix, FragmentAndKeyVariants) {
  // The verdict is for self being committed after committed, not for the reverse.
  struct Case {
    const char* name;
    Operation self;
    Operation committed;
    bool conflict;
  };
  // Config keys clash by name, even when both sides write the same value, but two deletions of one
  // key agree and pass. Schema metadata clashes as a whole, so keys m and n still conflict,
  // whereas field metadata is compared by field id: 3 against 3 conflicts, 3 against 4 does not.
  std::vector<Case> cases = {
      {"delete 3 vs update changing 4", Operation{op::Delete{{}, {3}, ""}}, Operation{op::Update{{}, {frag(4)}, {}}},
       false},
      {"delete 3 vs update removing 3", Operation{op::Delete{{}, {3}, ""}}, Operation{op::Update{{3}, {}, {}}}, true},
      {"delete updating 5 vs rewrite of 5", Operation{op::Delete{{frag(5)}, {}, ""}},
       Operation{op::Rewrite{{dataset::RewriteGroup{{frag(5)}, {}}}, {}}}, true},
      {"update's new fragments are not touched", Operation{op::Update{{}, {}, {frag(6)}}},
       Operation{op::Delete{{}, {6}, ""}}, false},
      {"rewrite's new fragments are not touched", Operation{op::Rewrite{{dataset::RewriteGroup{{}, {frag(7)}}}, {}}},
       Operation{op::Delete{{}, {7}, ""}}, false},
      {"two overwrites without config", Operation{op::Overwrite{}}, Operation{op::Overwrite{}}, false},
      {"overwrites a:1 vs a:1", Operation{op::Overwrite{{}, {}, StringMap{{"a", "1"}}}},
       Operation{op::Overwrite{{}, {}, StringMap{{"a", "1"}}}}, true},
      {"config deletes a vs deletes a",
       Operation{op::UpdateConfig{std::nullopt, std::vector<std::string>{"a"}, std::nullopt, std::nullopt}},
       Operation{op::UpdateConfig{std::nullopt, std::vector<std::string>{"a"}, std::nullopt, std::nullopt}}, false},
      {"config deletes a vs upserts a",
       Operation{op::UpdateConfig{std::nullopt, std::vector<std::string>{"a"}, std::nullopt, std::nullopt}},
       Operation{op::UpdateConfig{StringMap{{"a", "1"}}, std::nullopt, std::nullopt, std::nullopt}}, true},
      {"config upserts a vs overwrite deleting nothing",
       Operation{op::UpdateConfig{StringMap{{"a", "1"}}, std::nullopt, std::nullopt, std::nullopt}},
       Operation{op::Overwrite{{}, {}, StringMap{{"b", "1"}}}}, false},
      {"overwrite upserting a vs config deleting a", Operation{op::Overwrite{{}, {}, StringMap{{"a", "1"}}}},
       Operation{op::UpdateConfig{std::nullopt, std::vector<std::string>{"a"}, std::nullopt, std::nullopt}}, true},
      {"schema metadata vs any overwrite",
       Operation{op::UpdateConfig{std::nullopt, std::nullopt, StringMap{{"m", "1"}}, std::nullopt}},
       Operation{op::Overwrite{}}, true},
      {"field metadata vs any overwrite",
       Operation{op::UpdateConfig{std::nullopt, std::nullopt, std::nullopt, std::map<uint32_t, StringMap>{{1, {}}}}},
       Operation{op::Overwrite{}}, true},
      {"schema metadata on both sides",
       Operation{op::UpdateConfig{std::nullopt, std::nullopt, StringMap{{"m", "1"}}, std::nullopt}},
       Operation{op::UpdateConfig{std::nullopt, std::nullopt, StringMap{{"n", "2"}}, std::nullopt}}, true},
      {"schema metadata on one side only",
       Operation{op::UpdateConfig{std::nullopt, std::nullopt, StringMap{{"m", "1"}}, std::nullopt}},
       Operation{op::UpdateConfig{StringMap{{"b", "1"}}, std::nullopt, std::nullopt, std::nullopt}}, false},
      {"field metadata of one field id",
       Operation{op::UpdateConfig{std::nullopt, std::nullopt, std::nullopt, std::map<uint32_t, StringMap>{{3, {}}}}},
       Operation{op::UpdateConfig{std::nullopt, std::nullopt, std::nullopt, std::map<uint32_t, StringMap>{{3, {}}}}},
       true},
      {"field metadata of different field ids",
       Operation{op::UpdateConfig{std::nullopt, std::nullopt, std::nullopt, std::map<uint32_t, StringMap>{{3, {}}}}},
       Operation{op::UpdateConfig{std::nullopt, std::nullopt, std::nullopt, std::map<uint32_t, StringMap>{{4, {}}}}},
       false},
  };
  // The loop variable is a non-const reference because both operations are moved out; each case
  // can be evaluated only once.
  for (auto& c : cases) {
    EXPECT_EQ(conflicts_with(t(std::move(c.self)), t(std::move(c.committed))), c.conflict) << c.name;
  }
}

TEST(CheckTransactionConflict, MissingConflictingAndClear) {
  auto append = t(Operation{op::Append{}});
  // A null committed transaction is reported as an error rather than taken as no conflict, because
  // nothing is there to compare against.
  auto missing = check_transaction_conflict(append, 12, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(missing.error().message(),
            "There was a conflicting transaction at version 12, and it was missing transaction metadata.");

  auto overwrite = t(Operation{op::Overwrite{}});
  auto conflict = check_transaction_conflict(append, 13, &overwrite);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().kind(), ErrorKind::CommitConflict);
  EXPECT_EQ(conflict.error().version(), 13u);
  // Has to be an ASSERT, as the next check dereferences the pointer.
  ASSERT_NE(conflict.error().boxed(), nullptr);
  EXPECT_EQ(conflict.error().boxed()->display(),
            "There was a concurrent commit that conflicts with this one and it cannot be automatically resolved. "
            "Please rerun the operation off the latest version of the table.\n Transaction: " +
                pv::debug_string(append) + "\n Conflicting Transaction: Some(" + pv::debug_string(overwrite) + ")");

  // The same pair the other way round is clear, which would fail if the two arguments were swapped
  // on their way to the matrix.
  EXPECT_TRUE(check_transaction_conflict(overwrite, 13, &append).has_value());
}

TEST(RetryDelay, StaysWithinEachAttemptsRange) {
  struct Range {
    uint32_t attempt;
    int64_t lo, hi;
  };
  // Bounds are inclusive. For attempts 1 to 5 the lower one is 100 * (2^n - 1) and the upper one
  // 199 more: attempt 3 gives 700 to 899. Attempt 0 would start at 0 but is held to at least 10,
  // and attempt 6 would start at 6300 but is held to 5000. The huge attempts must reach that same
  // cap instead of overflowing.
  const Range ranges[] = {{0, 10, 199},    {1, 100, 299},   {2, 300, 499},    {3, 700, 899},           {4, 1500, 1699},
                          {5, 3100, 3299}, {6, 5000, 5000}, {40, 5000, 5000}, {UINT32_MAX, 5000, 5000}};
  for (const auto& r : ranges) {
    // The delay may vary between calls, so each attempt is sampled repeatedly; from attempt 6 on
    // the two bounds meet and every draw must be exactly 5000.
    for (int i = 0; i < 200; ++i) {
      const auto d = retry_delay(r.attempt).count();
      ASSERT_GE(d, r.lo) << "attempt " << r.attempt;
      ASSERT_LE(d, r.hi) << "attempt " << r.attempt;
    }
  }
}

}  // namespace
}  // namespace vexil::io::commit
