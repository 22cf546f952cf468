// Equality joins by hashing: the left input is collected whole into a hash
// table on its key columns, then the right input streams through it.
//
// The output has the left input's columns, then the right input's, in one
// partition. Matched pairs come in right-input order (for each right row,
// its left rows in left-input order); with `Full`, right rows without a
// match come at their place with null left columns; with `Left` and `Full`,
// the left rows no right row matched come last, with null right columns.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pv/query/plan.h"

namespace pv::query {

enum class JoinType { Inner, Left, Full };

std::string_view join_type_name(JoinType t);  // "Inner", "Left", "Full"

class HashJoinExec final : public ExecutionPlan {
 public:
  // `on` pairs a left column position with a right one; both must exist and
  // have one type, and at least one pair is needed. Rows with a null key
  // match nothing unless `null_equals_null`. The collected left side is
  // accounted in the session's memory pool under `reservation`; a pool that
  // refuses it ends the stream with its error.
  static QResult<std::shared_ptr<const HashJoinExec>> try_new(ExecutionPlanRef left, ExecutionPlanRef right,
                                                              std::vector<std::pair<size_t, size_t>> on,
                                                              JoinType join_type, bool null_equals_null,
                                                              std::string reservation = "HashJoinInput");
  HashJoinExec(ExecutionPlanRef left, ExecutionPlanRef right, std::vector<std::pair<size_t, size_t>> on,
               JoinType join_type, bool null_equals_null, std::string reservation, SchemaRef schema);

  const ExecutionPlanRef& left() const noexcept { return left_; }
  const ExecutionPlanRef& right() const noexcept { return right_; }
  const std::vector<std::pair<size_t, size_t>>& on() const noexcept { return on_; }
  JoinType join_type() const noexcept { return join_type_; }
  bool null_equals_null() const noexcept { return null_equals_null_; }

  // "HashJoinExec: mode=CollectLeft, join_type=Full, on=[(id@0, id@1)]".
  std::string display_line(DisplayFormat format) const override;
  std::string_view name() const override { return "HashJoinExec"; }
  const PlanProperties& properties() const override { return props_; }
  std::vector<Distribution> required_input_distribution() const override {
    return {Distribution::SinglePartition, Distribution::UnspecifiedDistribution};
  }
  std::vector<bool> maintains_input_order() const override { return {false, false}; }
  std::vector<ExecutionPlanRef> children() const override { return {left_, right_}; }
  QResult<ExecutionPlanRef> with_new_children(std::vector<ExecutionPlanRef> children) const override;
  // Every partition of the left input is collected, then every partition
  // of the right input is read in turn.
  QResult<SendableRecordBatchStream> execute(size_t partition, TaskContextRef context) const override;

 private:
  ExecutionPlanRef left_;
  ExecutionPlanRef right_;
  std::vector<std::pair<size_t, size_t>> on_;
  JoinType join_type_;
  bool null_equals_null_;
  std::string reservation_;
  PlanProperties props_;
};

// The positions of the named columns in the two schemas, paired in order;
// a name missing on either side is a plan error.
QResult<std::vector<std::pair<size_t, size_t>>> join_columns_by_name(const columnar::Schema& left,
                                                                     const columnar::Schema& right,
                                                                     const std::vector<std::string>& left_names,
                                                                     const std::vector<std::string>& right_names);

}  // namespace pv::query
