#include "pv/query/aggregate.h"

#include <array>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>

#include "pv/columnar/compute.h"
#include "pv/query/internal/partitions.h"
#include "pv/query/row_key.h"

namespace pv::query {
namespace cl = pv::columnar;

namespace {

using Item = QResult<RecordBatch>;
// Columns of one row per expression: a few, held in place.
using ArrayRefs = boost::container::small_vector<cl::ArrayRef, 2>;
using DataTypes = boost::container::small_vector<cl::DataType, 2>;
using Accumulators = boost::container::small_vector<std::unique_ptr<GroupsAccumulator>, 2>;

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The groups seen so far: their key values (as columns) and the table from
// encoded keys to group numbers.
class GroupTable {
 public:
  explicit GroupTable(std::span<const cl::DataType> key_types) : parts_(key_types.size()) {
    // One 64-bit integer key (a row id, most often) is looked up by its
    // value, without encoding it.
    if (key_types.size() == 1) {
      if (key_types[0] == cl::DataType::uint64()) integer_key_ = IntegerKey::unsigned64;
      if (key_types[0] == cl::DataType::int64()) integer_key_ = IntegerKey::signed64;
    }
  }

  size_t size() const noexcept { return count_; }
  size_t memory() const noexcept { return table_bytes_ + parts_bytes_; }

  // The group number of every row; new keys become new groups.
  QResult<std::vector<uint32_t>> intern(std::span<const cl::ArrayRef> keys, int64_t rows) {
    if (integer_key_ == IntegerKey::none) return intern_encoded(keys, rows);
    const cl::Array& key = *keys[0];
    if (integer_key_ == IntegerKey::unsigned64) {
      if (const auto* a = cl::as_primitive<cl::UInt64Type>(key)) return intern_integers(*a, keys, rows);
    } else if (const auto* a = cl::as_primitive<cl::Int64Type>(key)) {
      return intern_integers(*a, keys, rows);
    }
    return pv::Err(QueryError::internal("a group column of type " + key.type().to_string() +
                                        " does not hold the values of its expression's type"));
  }

  // The key columns, one row per group, in group order, with room for
  // `more` columns after them.
  QResult<std::vector<cl::ArrayRef>> keys(std::span<const cl::DataType> types, size_t more) const {
    std::vector<cl::ArrayRef> out;
    out.reserve(parts_.size() + more);
    for (size_t c = 0; c < parts_.size(); ++c) {
      if (parts_[c].empty()) {
        out.push_back(cl::new_empty_array(types[c]));
        continue;
      }
      if (parts_[c].size() == 1) {
        out.push_back(parts_[c][0]);
        continue;
      }
      out.push_back(PV_TRY(from_columnar(cl::concat(std::vector<cl::ArrayRef>(parts_[c].begin(), parts_[c].end())))));
    }
    return out;
  }

 private:
  enum class IntegerKey { none, unsigned64, signed64 };

  static QResult<void> check_room(size_t count) {
    if (count == std::numeric_limits<uint32_t>::max())
      return pv::Err(QueryError::execution("an aggregation cannot hold more than 4294967295 groups"));
    return {};
  }

  // The key values of the rows that opened groups, kept as the groups' keys.
  QResult<void> keep_first_rows(std::span<const cl::ArrayRef> keys, const std::vector<uint32_t>& first_rows) {
    if (first_rows.empty()) return {};
    for (size_t c = 0; c < keys.size(); ++c) {
      auto part = PV_TRY(from_columnar(cl::take_u32(*keys[c], first_rows)));
      parts_bytes_ += part->get_array_memory_size();
      parts_[c].push_back(std::move(part));
    }
    return {};
  }

  // The group of a key value seen before, if any.
  std::optional<uint32_t> find_integer(uint64_t v) const {
    if (integers_.empty()) {
      for (size_t i = 0; i < few_count_; ++i)
        if (few_integers_[i].first == v) return few_integers_[i].second;
      return std::nullopt;
    }
    if (auto it = integers_.find(v); it != integers_.end()) return it->second;
    return std::nullopt;
  }

  // A few keys are looked up in a short list; more move into the table.
  void add_integer(uint64_t v, uint32_t group) {
    if (integers_.empty() && few_count_ < kFewIntegers) {
      few_integers_[few_count_++] = {v, group};
      return;
    }
    if (integers_.empty()) {
      integers_.reserve(2 * kFewIntegers);
      for (size_t i = 0; i < few_count_; ++i) integers_.emplace(few_integers_[i].first, few_integers_[i].second);
      few_count_ = 0;
    }
    integers_.emplace(v, group);
  }

  // Whether every key of `key` (no null among them) is above the one
  // before it, the first above every key seen so far.
  template <class T>
  bool rises_on(const cl::PrimitiveArray<T>& key) const {
    using Native = typename cl::PrimitiveArray<T>::Native;
    if (key.null_count() > 0) return false;
    const auto values = key.values();
    if (count_ > 0 && !(Native(last_key_) < values[0])) return false;
    for (size_t i = 1; i < values.size(); ++i)
      if (!(values[i - 1] < values[i])) return false;
    return true;
  }

  // The groups of the ascending keys kept so far, put in the table.
  template <class T>
  void index_ascending_keys() {
    using Native = typename cl::PrimitiveArray<T>::Native;
    uint32_t group = 0;
    for (const auto& part : parts_[0]) {
      for (const Native v : static_cast<const cl::PrimitiveArray<T>&>(*part).values()) {
        add_integer(uint64_t(v), group++);
        table_bytes_ += sizeof(uint64_t) + sizeof(uint32_t) + 3 * sizeof(void*);
      }
    }
  }

  template <class T>
  QResult<std::vector<uint32_t>> intern_integers(const cl::PrimitiveArray<T>& key, std::span<const cl::ArrayRef> keys,
                                                 int64_t rows) {
    std::vector<uint32_t> groups(size_t(rows), 0);
    if (rows == 0) return groups;
    if (ascending_) {
      // Keys that keep rising (the row ids of a search, in id order) are
      // all new groups, numbered on: no table to build or look up, and the
      // key column is the groups' keys as it is.
      if (count_ + size_t(rows) < std::numeric_limits<uint32_t>::max() && rises_on(key)) {
        std::iota(groups.begin(), groups.end(), uint32_t(count_));
        count_ += size_t(rows);
        last_key_ = uint64_t(key.values().back());
        parts_bytes_ += size_t(rows) * sizeof(typename cl::PrimitiveArray<T>::Native);
        parts_[0].push_back(keys[0]);
        return groups;
      }
      // From here on keys are looked up: those seen so far go in first.
      ascending_ = false;
      if (count_ > kFewIntegers) integers_.reserve(count_ + size_t(rows));
      index_ascending_keys<T>();
    }
    // The rows that opened groups; while every row opens one they are only
    // counted (`all_new` rows from the first).
    std::vector<uint32_t> first_rows;
    size_t all_new = 0;
    bool only_new = true;
    auto opened = [&](size_t i) {
      if (only_new) {
        ++all_new;
      } else {
        first_rows.push_back(uint32_t(i));
      }
    };
    auto repeated = [&] {
      if (!only_new) return;
      only_new = false;
      first_rows.resize(all_new);
      std::iota(first_rows.begin(), first_rows.end(), 0u);
    };
    const auto values = key.values();
    const bool has_nulls = key.null_count() > 0;
    if (integers_.empty() && size_t(rows) > kFewIntegers) integers_.reserve(size_t(rows));
    for (size_t i = 0; i < groups.size(); ++i) {
      if (has_nulls && key.is_null(int64_t(i))) {
        // Null keys are one group of their own.
        if (!null_group_) {
          PV_TRY(check_room(count_));
          null_group_ = uint32_t(count_++);
          opened(i);
          table_bytes_ += sizeof(uint32_t);
        } else {
          repeated();
        }
        groups[i] = *null_group_;
        continue;
      }
      const auto v = uint64_t(values[i]);
      if (auto g = find_integer(v)) {
        repeated();
        groups[i] = *g;
        continue;
      }
      PV_TRY(check_room(count_));
      add_integer(v, uint32_t(count_));
      groups[i] = uint32_t(count_++);
      opened(i);
      // The key, the group number, the node and its bucket.
      table_bytes_ += sizeof(uint64_t) + sizeof(uint32_t) + 3 * sizeof(void*);
    }
    // Every row opened a group, in order: the key column is the groups'
    // keys as it is.
    if (only_new) {
      if (all_new == 0) return groups;
      parts_bytes_ += all_new * sizeof(T) + (has_nulls ? (all_new + 7) / 8 : 0);
      parts_[0].push_back(keys[0]);
      return groups;
    }
    PV_TRY(keep_first_rows(keys, first_rows));
    return groups;
  }

  QResult<std::vector<uint32_t>> intern_encoded(std::span<const cl::ArrayRef> keys, int64_t rows) {
    std::vector<uint32_t> groups(size_t(rows), 0);
    std::vector<RowKeyEncoder> encoders;
    for (const auto& k : keys) encoders.push_back(encode_column(*k));
    std::vector<uint32_t> first_rows;
    std::string key;
    for (size_t i = 0; i < groups.size(); ++i) {
      key.clear();
      for (const auto& e : encoders) e(i, key);
      if (auto it = table_.find(std::string_view(key)); it != table_.end()) {
        groups[i] = it->second;
        continue;
      }
      PV_TRY(check_room(count_));
      auto it = table_.emplace(key, uint32_t(count_)).first;
      groups[i] = uint32_t(count_++);
      first_rows.push_back(uint32_t(i));
      // Key bytes, the node and its bucket.
      table_bytes_ += it->first.capacity() + sizeof(std::string) + sizeof(uint32_t) + 3 * sizeof(void*);
    }
    PV_TRY(keep_first_rows(keys, first_rows));
    return groups;
  }

  static constexpr size_t kFewIntegers = 16;
  IntegerKey integer_key_ = IntegerKey::none;
  // While every integer key came in rising order, with no null, the keys
  // are kept only as columns (`parts_`), the largest in `last_key_` (its
  // bits, in the key's own type); the first batch that breaks the order
  // puts them in the table.
  bool ascending_ = true;
  uint64_t last_key_ = 0;
  std::array<std::pair<uint64_t, uint32_t>, kFewIntegers> few_integers_;
  size_t few_count_ = 0;
  std::unordered_map<uint64_t, uint32_t> integers_;
  std::optional<uint32_t> null_group_;
  std::unordered_map<std::string, uint32_t, KeyHash, std::equal_to<>> table_;
  // Per key column, the key values of the groups, batch by batch.
  boost::container::small_vector<boost::container::small_vector<cl::ArrayRef, 1>, 2> parts_;
  size_t count_ = 0;
  size_t table_bytes_ = 0;
  size_t parts_bytes_ = 0;
};

// The input's partitions are read one after the other, each item taken
// where it lies when the stream has it in hand and awaited otherwise: over
// an input whose items are all in hand the whole aggregation, and its
// output, come without a wait (`next_in_hand`).
class AggregateStream final : public RecordBatchStream {
 public:
  // The expressions are read from the node, which the stream keeps.
  AggregateStream(SchemaRef schema, std::shared_ptr<const AggregateExec> node, TaskContextRef context)
      : schema_(std::move(schema)),
        node_(std::move(node)),
        input_(node_->input()),
        group_by_(node_->group_expr()),
        aggr_(node_->aggr_expr()),
        context_(std::move(context)) {}
  SchemaRef schema() const override { return schema_; }

  runtime::Task<std::optional<Item>> next() override {
    if (!built_) {
      auto read = read_in_hand();
      while (read.has_value() && !read.value()) {
        auto item = co_await reading_->next();
        if (!item) {
          read = true;
          break;
        }
        auto taken = take(std::move(*item));
        if (!taken.has_value()) {
          read = pv::Err(std::move(taken.error()));
          break;
        }
        read = read_in_hand();
      }
      build(read.has_value() ? QResult<void>() : QResult<void>(pv::Err(std::move(read.error()))));
    }
    if (output_) {
      auto item = co_await output_->next();
      // The group table's share is held until the last batch is out.
      if (!item) reservation_.reset();
      co_return item;
    }
    co_return handed_out();
  }

  InHand<Item> next_in_hand() override {
    if (!built_) {
      auto read = read_in_hand();
      if (read.has_value() && !read.value()) return InHand<Item>::later();
      build(read.has_value() ? QResult<void>() : QResult<void>(pv::Err(std::move(read.error()))));
    }
    if (output_) {
      auto now = output_->next_in_hand();
      if (now.ready && !now.item) reservation_.reset();
      return now;
    }
    return InHand<Item>::of(handed_out());
  }

 private:
  // One accumulator per aggregate, before the first row; the group table is
  // made when a row needs it (see `passed_`).
  QResult<void> start() {
    reservation_ = context_->memory_pool()->reserve("AggregateExec");
    for (const auto& [e, name] : group_by_) key_types_.push_back(e->data_type());
    for (const auto& a : aggr_) {
      DataTypes types;
      for (const auto& e : a.args()) types.push_back(e->data_type());
      accumulators_.push_back(PV_TRY(a.fun()->create_accumulator(types)));
    }
    return {};
  }

  // Folds the items the input has in hand, its partitions one after the
  // other: true once every partition is read, false when the next item is
  // to be awaited.
  QResult<bool> read_in_hand() {
    if (!reading_) {
      PV_TRY(start());
      reading_ = internal::sequential_partitions(input_, context_);
    }
    return internal::take_in_hand(*reading_, [this](Item item) -> QResult<bool> {
      PV_TRY(take(std::move(item)));
      return true;
    });
  }

  // Folds one item of the input.
  QResult<void> take(Item item) {
    if (!item.has_value()) return pv::Err(std::move(item.error()));
    return update(item.value());
  }

  // Once the input is read (or failed): the output, in batches of the
  // session's batch size, or the error that ended the aggregation.
  void build(QResult<void> read) {
    built_ = true;
    reading_.reset();
    auto out = read.has_value() ? finish() : QResult<RecordBatch>(pv::Err(std::move(read.error())));
    if (!out.has_value()) {
      reservation_.reset();
      failed_ = std::move(out.error());
      return;
    }
    const auto rows = std::max<size_t>(1, context_->config().batch_size);
    const auto groups = size_t(out.value().num_rows());
    if (groups > rows) {
      output_ = split_batch_stream(memory_stream(schema_, {std::move(out.value())}), rows);
    } else if (groups > 0) {
      // One batch: nothing to split, handed out from here.
      small_ = std::move(out.value());
    }
  }

  // The next item of a built aggregation held here: its error, its one
  // batch, then the end.
  std::optional<Item> handed_out() {
    if (failed_) {
      QueryError e = std::move(*failed_);
      failed_.reset();
      return std::optional<Item>(pv::Err(std::move(e)));
    }
    if (small_) {
      RecordBatch out = std::move(*small_);
      small_.reset();
      return std::optional<Item>(std::move(out));
    }
    reservation_.reset();
    return std::nullopt;
  }

  // A batch's group keys and aggregate arguments, evaluated.
  struct Evaluated {
    ArrayRefs keys;
    boost::container::small_vector<ArrayRefs, 1> args;
    int64_t rows = 0;
  };

  QResult<void> update(const RecordBatch& batch) {
    Evaluated read;
    read.rows = batch.num_rows();
    for (const auto& [e, name] : group_by_)
      read.keys.push_back(PV_TRY(PV_TRY(e->evaluate(batch)).into_array(read.rows)));
    read.args.resize(aggr_.size());
    for (size_t a = 0; a < aggr_.size(); ++a)
      for (const auto& e : aggr_[a].args())
        read.args[a].push_back(PV_TRY(PV_TRY(e->evaluate(batch)).into_array(read.rows)));
    if (!groups_) {
      // Nothing folded yet: the first batch may be the result as it is.
      if (!passed_ && passes_as_is(read)) {
        size_t used = 0;
        for (const auto& k : read.keys) used += k->get_array_memory_size();
        for (const auto& args : read.args) used += args[0]->get_array_memory_size();
        passed_ = std::move(read);
        return reservation_->try_grow(used);
      }
      groups_ = std::make_unique<GroupTable>(key_types_);
      if (passed_) {
        Evaluated before = std::move(*passed_);
        passed_.reset();
        PV_TRY(fold(before));
      }
    }
    return fold(read);
  }

  // Whether the rows of `read`, the first of a final aggregation, are its
  // result as they are: each row a group of its own (one integer key,
  // rising, no null) whose partial results are none of them null. Merging
  // one partial result that is not null gives that result (the count of
  // one part of the rows is that part's count, its maximum the maximum).
  bool passes_as_is(const Evaluated& read) const {
    if (node_->mode() != AggregateMode::Final || read.keys.size() != 1 || read.rows == 0) return false;
    for (size_t a = 0; a < aggr_.size(); ++a) {
      const auto& args = read.args[a];
      if (args.size() != 1 || args[0]->logical_null_count() > 0 ||
          !args[0]->type().equals_datatype(aggr_[a].data_type()))
        return false;
    }
    const cl::Array& key = *read.keys[0];
    if (const auto* u = cl::as_primitive<cl::UInt64Type>(key)) return strictly_rising(*u);
    if (const auto* i = cl::as_primitive<cl::Int64Type>(key)) return strictly_rising(*i);
    return false;
  }
  template <class T>
  static bool strictly_rising(const cl::PrimitiveArray<T>& key) {
    if (key.null_count() > 0) return false;
    const auto values = key.values();
    for (size_t i = 1; i < values.size(); ++i)
      if (!(values[i - 1] < values[i])) return false;
    return true;
  }

  // Folds evaluated rows into the group table and the accumulators.
  QResult<void> fold(const Evaluated& read) {
    const auto rows = read.rows;
    GroupTable& groups = *groups_;
    std::vector<uint32_t> interned;
    std::span<const uint32_t> indices;
    size_t total_groups = 1;
    if (group_by_.empty()) {
      // One group: every row's index is 0, from one buffer kept for the
      // whole query.
      if (one_group_.size() < size_t(rows)) one_group_.resize(size_t(rows), 0);
      indices = std::span<const uint32_t>(one_group_).first(size_t(rows));
    } else {
      interned = PV_TRY(groups.intern(read.keys, rows));
      indices = interned;
      total_groups = groups.size();
    }
    const bool merging = node_->mode() == AggregateMode::Final;
    for (size_t a = 0; a < aggr_.size(); ++a) {
      if (merging) {
        PV_TRY(accumulators_[a]->merge_batch(read.args[a], indices, total_groups));
      } else {
        PV_TRY(accumulators_[a]->update_batch(read.args[a], indices, total_groups));
      }
    }
    // The group table cannot spill: a pool that refuses it ends the query.
    MemoryReservation& reservation = *reservation_;
    size_t used = groups.memory();
    for (const auto& acc : accumulators_) used += acc->size();
    if (used > reservation.size()) return reservation.try_grow(used - reservation.size());
    reservation.shrink(reservation.size() - used);
    return {};
  }

  QResult<RecordBatch> finish() {
    cl::RecordBatchOptions options;
    if (passed_) {
      // One batch of groups of a row each: its columns are the result.
      std::vector<cl::ArrayRef> columns;
      columns.reserve(1 + aggr_.size());
      columns.push_back(std::move(passed_->keys[0]));
      for (auto& args : passed_->args) columns.push_back(std::move(args[0]));
      options.row_count = passed_->rows;
      passed_.reset();
      return from_columnar(RecordBatch::try_new(schema_, std::move(columns), options));
    }
    if (!groups_) groups_ = std::make_unique<GroupTable>(key_types_);
    // Without group expressions there is one group, rows or not.
    const size_t total = group_by_.empty() ? 1 : groups_->size();
    auto columns = PV_TRY(groups_->keys(key_types_, accumulators_.size()));
    for (auto& acc : accumulators_) columns.push_back(PV_TRY(acc->evaluate(total)));
    options.row_count = int64_t(total);
    return from_columnar(RecordBatch::try_new(schema_, std::move(columns), options));
  }

  SchemaRef schema_;
  std::shared_ptr<const AggregateExec> node_;
  const ExecutionPlanRef& input_;
  const std::vector<AggregateExec::NamedExpr>& group_by_;
  const std::vector<AggregateFunctionExpr>& aggr_;
  TaskContextRef context_;
  std::unique_ptr<MemoryReservation> reservation_;
  // The aggregation's state while the input is read.
  DataTypes key_types_;
  // Made when the first rows are folded, out of the stream: a stream whose
  // input passes as it is has none.
  std::unique_ptr<GroupTable> groups_;
  Accumulators accumulators_;
  // The first batch of a final aggregation while it is its result as it is
  // (`passes_as_is`): the group table is made, and the batch folded into
  // it, only when another batch comes.
  std::optional<Evaluated> passed_;
  // The input's partitions being read.
  SendableRecordBatchStream reading_;
  // The output once the input is read.
  SendableRecordBatchStream output_;
  std::optional<RecordBatch> small_;
  std::optional<QueryError> failed_;
  // Group 0 for every row of a batch, when there are no group expressions.
  std::vector<uint32_t> one_group_;
  bool built_ = false;
};

}  // namespace

std::string_view aggregate_mode_name(AggregateMode mode) {
  switch (mode) {
    case AggregateMode::Single:
      return "Single";
    case AggregateMode::Final:
      return "Final";
  }
  return "Single";
}

QResult<AggregateFunctionExpr> AggregateFunctionExpr::try_new(AggregateFunctionRef fun,
                                                              std::vector<PhysicalExprRef> args, std::string name) {
  std::vector<ArgInfo> infos;
  for (const auto& a : args) infos.push_back(ArgInfo{a->data_type(), std::nullopt});
  auto type = PV_TRY(fun->return_type(infos));
  return AggregateFunctionExpr(std::move(fun), std::move(args), std::move(name), std::move(type));
}

std::string AggregateFunctionExpr::to_string() const {
  if (args_.empty()) return fun_->name() + "(*)";
  std::string out;
  for (const auto& a : args_) out += (out.empty() ? "" : ", ") + a->to_string();
  return fun_->name() + "(" + out + ")";
}

QResult<std::shared_ptr<const AggregateExec>> AggregateExec::try_new(AggregateMode mode,
                                                                     std::vector<NamedExpr> group_by,
                                                                     std::vector<AggregateFunctionExpr> aggr_expr,
                                                                     ExecutionPlanRef input) {
  for (const auto& [e, name] : group_by) {
    if (!e) return pv::Err(QueryError::internal("a group column has no expression: " + name));
    if (!groupable(e->data_type()))
      return pv::Err(QueryError::not_implemented(
          fmt::format("grouping by a column of type {} is not supported", e->data_type().to_string())));
  }
  if (mode == AggregateMode::Final) {
    // Each aggregate merges partial results of its own: one argument, of
    // the type the aggregate gives.
    for (const auto& a : aggr_expr) {
      if (a.args().size() != 1 || !a.args()[0]->data_type().equals_datatype(a.data_type())) {
        return pv::Err(QueryError::plan(fmt::format("a final aggregation merges one partial result of type {} for {}",
                                                    a.data_type().to_string(), a.to_string())));
      }
    }
  }
  cl::Fields fields;
  for (const auto& [e, name] : group_by) fields.push_back(cl::Field::make(name, e->data_type(), true));
  for (const auto& a : aggr_expr) fields.push_back(cl::Field::make(a.name(), a.data_type(), true));
  auto schema = cl::Schema::make(std::move(fields));
  return std::make_shared<const AggregateExec>(mode, std::move(group_by), std::move(aggr_expr), std::move(input),
                                               std::move(schema));
}

AggregateExec::AggregateExec(AggregateMode mode, std::vector<NamedExpr> group_by,
                             std::vector<AggregateFunctionExpr> aggr_expr, ExecutionPlanRef input, SchemaRef schema)
    : AggregateExec(mode, std::make_shared<const Exprs>(Exprs{std::move(group_by), std::move(aggr_expr)}),
                    std::move(input), std::move(schema)) {}

AggregateExec::AggregateExec(AggregateMode mode, ExprsRef exprs, ExecutionPlanRef input, SchemaRef schema)
    : mode_(mode),
      exprs_(std::move(exprs)),
      input_(std::move(input)),
      props_(PlanProperties::make(std::move(schema), Partitioning::unknown(1))) {}

std::string AggregateExec::display_line(DisplayFormat) const {
  std::string gby;
  for (const auto& [e, name] : exprs_->group_by) gby += (gby.empty() ? "" : ", ") + e->to_string() + " as " + name;
  std::string aggr;
  for (const auto& a : exprs_->aggr) {
    const auto text = a.to_string();
    aggr += (aggr.empty() ? "" : ", ") + text;
    if (text != a.name()) aggr += " as " + a.name();
  }
  return fmt::format("AggregateExec: mode={}, gby=[{}], aggr=[{}]", aggregate_mode_name(mode_), gby, aggr);
}

QResult<ExecutionPlanRef> AggregateExec::with_new_children(std::vector<ExecutionPlanRef> children) const {
  if (children.size() != 1)
    return pv::Err(
        QueryError::internal(fmt::format("AggregateExec takes 1 child(ren), {} were given", children.size())));
  return ExecutionPlanRef(std::make_shared<const AggregateExec>(mode_, exprs_, std::move(children[0]), schema()));
}

QResult<SendableRecordBatchStream> AggregateExec::execute(size_t partition, TaskContextRef context) const {
  PV_TRY(check_partition(partition));
  auto self = std::static_pointer_cast<const AggregateExec>(shared_from_this());
  return SendableRecordBatchStream(std::make_unique<AggregateStream>(schema(), std::move(self), std::move(context)));
}

QResult<Statistics> AggregateExec::statistics() const {
  Statistics s = Statistics::unknown(*schema());
  if (exprs_->group_by.empty()) s.num_rows = Precision<size_t>::exact(1);
  return s;
}

}  // namespace pv::query
