// The scanner: every read of a dataset version. Its settings (columns,
// filter, limit and offset, ordering, row columns, fragments, a nearest
// neighbour query) become one plan, which runs into a stream or is counted.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pv/query/expr.h"
#include "pv/query/plan.h"
#include "pv/query/stream.h"
#include "pv/tracing/tracing.h"
#include "vexil/io/exec/fts.h"
#include "vexil/io/exec/index_access.h"
#include "vexil/io/exec/scan.h"
#include "vexil/io/exec/source.h"
#include "vexil/io/exec/utils.h"
#include "vexil_index/scalar/expression.h"
#include "vexil_index/scalar/inverted.h"
#include "vexil_linalg/distance/distance_type.h"
#include "vexil_query/exec.h"

namespace pv::runtime {
class WorkScope;
}

namespace vexil::dataset::scanner {

namespace col = pv::columnar;
using io::exec::DatasetSourceRef;
using io::exec::Fragment;
using vexil_core::Error;
using vexil_core::Result;
using vexil_core::Status;
using vexil_core::datatypes::Schema;
using vexil_linalg::distance::DistanceType;

inline constexpr uint64_t kDefaultIoBufferSize = 2147483648ull;

// VEXIL_DEFAULT_FRAGMENT_READAHEAD, as the scan node reads it.
using io::exec::scan::default_fragment_readahead;
// VEXIL_DEFAULT_IO_BUFFER_SIZE, 2147483648 when unset.
uint64_t default_io_buffer_size();
// VEXIL_DEFAULT_BATCH_SIZE, read at each call.
std::optional<size_t> default_batch_size();

struct OrderingColumn {
  std::string column_name;
  bool ascending = true;
  bool nulls_first = false;
  static OrderingColumn asc_nulls_first(std::string c) { return {std::move(c), true, true}; }
  static OrderingColumn asc_nulls_last(std::string c) { return {std::move(c), true, false}; }
  static OrderingColumn desc_nulls_first(std::string c) { return {std::move(c), false, true}; }
  static OrderingColumn desc_nulls_last(std::string c) { return {std::move(c), false, false}; }
  void debug_fmt(pv::DebugWriter& w) const;
};

// The stream of a running scan: the plan's batches as they come, read
// under a span ("DatasetRecordBatchStream") that lives as long as the
// stream. An error of the running plan is the engine's IO error carrying
// the query engine's text (`next_batch`); read as a query-engine stream
// (`next`), that IO error travels as the query engine's execution error.
class DatasetRecordBatchStream final : public pv::query::RecordBatchStream {
 public:
  explicit DatasetRecordBatchStream(pv::query::SendableRecordBatchStream inner);

  col::SchemaRef schema() const override { return inner_->schema(); }
  pv::query::SizeHint size_hint() const override { return inner_->size_hint(); }
  pv::runtime::Task<std::optional<Item>> next() override;
  pv::query::InHand<Item> next_in_hand() override;
  pv::runtime::Task<std::optional<Result<col::RecordBatch>>> next_batch();
  // The next batch (or the end) when the plan has it in hand, as
  // `next_batch` gives it; else not ready, and `next_batch` is to be asked.
  pv::query::InHand<Result<col::RecordBatch>> next_batch_in_hand();

 private:
  pv::runtime::Task<std::optional<Item>> inner_next();
  // An item of the running plan as each entry hands it out.
  std::optional<Item> as_item(std::optional<Item>&& item) const;
  std::optional<Result<col::RecordBatch>> as_batch(std::optional<Item>&& item) const;

  pv::tracing::Span span_;
  pv::query::SendableRecordBatchStream inner_;
  // The span made current around each step of a request that waits; none
  // when the span is not recorded.
  std::shared_ptr<const pv::runtime::WorkScope> scope_;
};
using DatasetRecordBatchStreamPtr = std::unique_ptr<DatasetRecordBatchStream>;

DatasetRecordBatchStreamPtr new_dataset_record_batch_stream(pv::query::SendableRecordBatchStream inner);
// Every batch of the stream, or its first error (a stream that says nothing
// follows is not asked again).
pv::runtime::Task<Result<std::vector<col::RecordBatch>>> collect_batches(DatasetRecordBatchStreamPtr stream);

// A nearest-neighbour query over a vector column.
struct Query {
  std::string column;
  col::ArrayRef key;
  size_t k = 10;
  size_t nprobes = 1;
  // The candidate-list size of a graph sub-index search; absent: one and a
  // half times the number of rows the search asks for.
  std::optional<size_t> ef;
  std::optional<uint32_t> refine_factor;
  DistanceType metric_type = DistanceType::L2;
  bool use_index = true;
  void debug_fmt(pv::DebugWriter& w) const;
};

// Which columns a filtered scan reads before the filter (with it) and which
// after it, fetched by row id for the rows that passed: by the width of
// their values, all after, all before, or all before except the fields
// whose ids are listed.
struct MaterializationStyle {
  enum class Kind { WidthHeuristic, LateAll, EarlyAll, EarlyAllExcept };
  Kind kind = Kind::WidthHeuristic;
  std::vector<int32_t> ids;
};

// A scan's filter split between the scalar indexes and the rows: the index
// query the indexes answer, the refine expression tested row by row, the
// whole filter, and the fragments every index `index_query` consults covers
// (null: none), shared with the version's index list when one column's
// index answers.
struct PlannedFilter {
  pv::query::ExprRef refine;
  pv::query::ExprRef full;
  vexil_index::scalar::expression::ScalarIndexExprRef index_query;
  std::shared_ptr<const vexil_core::utils::mask::Bitmap> covered;
  // Opens the indexes of `index_query` once for the estimate and the plan's
  // search (set with `index_query`).
  std::shared_ptr<const vexil_index::scalar::expression::ScalarIndexOpener> indexes;
  // `index_query` as one index query (ranges of one column merged), null
  // when it is not one; worked out once for the estimate and the search
  // (set with `index_query` by the planning, unset elsewhere).
  std::optional<vexil_index::scalar::expression::ScalarIndexExprRef> single;

  bool empty() const { return !refine && !index_query; }
};

// A column a full-text search reads: the entries of its inverted index and
// the version's fragments none of them covers.
struct FullTextColumn {
  std::string column;
  // Shared with every plan of the version.
  io::exec::fts::IndexEntries entries;
  std::vector<Fragment> unindexed;
};

using vexil_index::scalar::inverted::FullTextSearchQuery;

// The vector index a nearest-neighbour search uses: its entries (the index
// and its deltas) and the version's fragments none of them covers.
struct VectorIndexPlan {
  // Shared with every plan of the version.
  io::exec::VectorIndexEntriesRef index;
  // The index's metric, which re-ranking and the merge of uncovered rows
  // use (known when either is planned).
  std::optional<DistanceType> metric;
  // The entries opened while planning, in list order (the first one when
  // the metric was needed): the plan's search nodes use them as they are.
  std::vector<io::exec::VectorIndexRef> opened;
};

class Scanner {
 public:
  explicit Scanner(DatasetSourceRef dataset);

  // Output columns: dataset columns by name, in the given order; a dotted
  // name reaches a nested field. The three differ only in how the caller
  // holds the names.
  Status project_owned_columns(std::vector<std::string> columns);
  Status project_str_columns(const std::vector<std::string_view>& columns);
  Status project_ref_columns(const std::vector<const std::string*>& columns);
  // Output columns as (name, SQL expression) pairs.
  Status project_with_exprs(const std::vector<std::pair<std::string, std::string>>& columns);
  // The same selections under their shorter names: `project` takes column
  // names, `project_with_transforms` (name, expression) pairs.
  Status project(std::vector<std::string> columns) { return project_owned_columns(std::move(columns)); }
  Status project(const std::vector<std::string_view>& columns) { return project_str_columns(columns); }
  Status project(const std::vector<const std::string*>& columns) { return project_ref_columns(columns); }
  Status project(std::initializer_list<std::string_view> columns) {
    return project_str_columns(std::vector<std::string_view>(columns));
  }
  Status project_with_transforms(const std::vector<std::pair<std::string, std::string>>& columns) {
    return project_with_exprs(columns);
  }
  // A filter as SQL text (the body of a WHERE clause); replaces any earlier.
  Scanner& set_sql_filter(std::string sql);
  Scanner& set_filter_expr(pv::query::ExprRef expr);
  // A filter in any of its forms; replaces any earlier. A Substrait
  // expression is kept, and refused when the scan is planned.
  struct ScanFilter {
    enum class Kind { Sql, Substrait, Expression };
    Kind kind = Kind::Sql;
    std::string sql;
    std::vector<uint8_t> substrait;
    pv::query::ExprRef expr;
  };
  Scanner& set_filter(ScanFilter filter);
  // Negative values are refused.
  Status set_limit_offset(std::optional<int64_t> limit, std::optional<int64_t> offset);
  Scanner& set_with_row_id();
  Scanner& with_row_address();
  // Zero is taken; the readers refuse it when the scan starts.
  Scanner& batch_size(size_t n);
  Scanner& batch_readahead(size_t n);
  Scanner& fragment_readahead(size_t n);
  Scanner& io_buffer_size(uint64_t n);
  Scanner& set_ordered(bool ordered);
  Scanner& prefilter(bool on);
  Scanner& use_statistics(bool on);
  Scanner& use_scalar_indices(bool on);
  Scanner& materialization_style(MaterializationStyle style);
  // Only these fragments, in this order.
  Scanner& set_fragments(std::vector<Fragment> fragments);
  // Sort by these columns; nothing (or an empty list) for storage order.
  Status set_ordering(std::optional<std::vector<OrderingColumn>> ordering);
  // The k nearest rows to `key` in `column` (a fixed-size list of floats, or
  // of bytes for Hamming), by L2 until `distance_metric` sets another. The
  // key must be a float or byte array of the column's dimension.
  Status set_nearest(const std::string& column, col::ArrayRef key, size_t k);
  Status distance_metric(DistanceType metric);
  Status nprobes(size_t n);
  // A graph sub-index search below the rows it asks for is refused by the
  // search itself.
  Status ef(size_t ef);
  Status refine(uint32_t factor);
  Scanner& use_index(bool on);
  // An indexed search answers from the index alone: fragments it does not
  // cover are not searched.
  Scanner& fast_search(bool on);
  // The rows matching a text query in columns with inverted indexes (all
  // such string columns when the query names none), best `_score` first.
  Status set_full_text_query(FullTextSearchQuery query);

  // The Arrow schema of the output.
  Result<col::SchemaRef> schema() const;
  pv::runtime::Task<Result<pv::query::ExecutionPlanRef>> create_plan() const;
  // The same plan made on the caller's frame when making it reads and waits
  // for nothing (a full-text search under no filter whose columns the
  // version keeps); none otherwise.
  std::optional<Result<pv::query::ExecutionPlanRef>> plan_at_once() const;
  // The same plan built without reading: limit and offset stay a limit node
  // instead of a row range unless the live rows of the scanned fragments are
  // given.
  Result<pv::query::ExecutionPlanRef> build_plan(std::optional<uint64_t> live_rows = std::nullopt) const;
  // The plan run into the scan's stream.
  pv::runtime::Task<Result<DatasetRecordBatchStreamPtr>> try_into_dataset_stream() const;
  // The same stream, read as a query-engine stream.
  pv::runtime::Task<Result<pv::query::SendableRecordBatchStream>> try_into_stream() const;
  // That stream with the plan run under `options` (a spilling memory pool
  // for sorts, say).
  pv::runtime::Task<Result<pv::query::SendableRecordBatchStream>> try_into_stream(
      vexil_query::exec::ExecutionOptions options) const;
  pv::runtime::Task<Result<std::vector<col::RecordBatch>>> try_into_batches() const;
  pv::runtime::Task<Result<uint64_t>> count_rows() const;
  // The plan, indented, one node a line.
  pv::runtime::Task<Result<std::string>> explain_plan(bool verbose) const;

  const DatasetSourceRef& dataset() const { return dataset_; }

  // The filter planned against the version's scalar indexes (when allowed
  // and the source has any).
  // `span` is the span of the operation it is a step of: entered for the
  // step's own work, between its waits.
  pv::runtime::Task<Result<PlannedFilter>> plan_filter(pv::tracing::Span span = {}) const;
  // Whether planning the filter may consult the indexes (or fails): false
  // when there is no filter at all.
  bool filter_may_use_indexes() const;
  // The plan once the filter is planned.
  pv::runtime::Task<Result<pv::query::ExecutionPlanRef>> plan_filtered(std::optional<uint64_t> live_rows,
                                                                       pv::tracing::Span span = {}) const;
  // The plan under no filter (see `filter_may_use_indexes`).
  Result<pv::query::ExecutionPlanRef> assemble_unfiltered(std::optional<uint64_t> live_rows,
                                                          const std::vector<FullTextColumn>* full_text) const;
  // The rows the index query selects, with the projection's columns: the
  // covered fragments through the indexes, the others scanned and filtered
  // with the same query as a predicate.
  Result<pv::query::ExecutionPlanRef> plan_indexed_read(const PlannedFilter& filter,
                                                        const vexil_core::datatypes::Projection& projection) const;
  // The same with the columns in the order given: the scan of the fragments
  // the indexes do not cover reads them in that order, then those the
  // predicate alone reads.
  Result<pv::query::ExecutionPlanRef> plan_indexed_read(const PlannedFilter& filter, const Schema& projection) const;
  // The filter input of an index search over this scan's filter.
  Result<io::exec::PrefilterPlanSource> plan_prefilter_source(const PlannedFilter& filter) const;
  // The columns of the full-text query with their index entries and the
  // fragments no entry covers. For the columns chosen, they depend on the
  // version only: worked out once per version and kept beside its index
  // lookups. A query naming no column chooses by the kinds of the indexes,
  // asked of the session's kind cache at every planning.
  pv::runtime::Task<Result<std::shared_ptr<const std::vector<FullTextColumn>>>> full_text_columns() const;
  // The same when the version keeps them and the kinds are known without
  // storage (no task needed), or the refusal those kinds give; none
  // otherwise, and then no kind lookup was counted.
  std::optional<Result<std::shared_ptr<const std::vector<FullTextColumn>>>> kept_full_text_columns() const;
  // The columns `names`, worked out afresh; `known` holds indexes already
  // found for some of them.
  pv::runtime::Task<Result<std::vector<FullTextColumn>>> find_full_text_columns(
      std::vector<std::string> names, std::map<std::string, io::exec::IndexMetadata> known) const;
  // The full-text source: both halves of every column, the best score of
  // each row, best first.
  Result<pv::query::ExecutionPlanRef> plan_full_text_search(const PlannedFilter* inside,
                                                            const std::vector<FullTextColumn>& columns) const;
  // The rows of a filter the indexes answer whole: counted from the index
  // result in the covered fragments, by a scan in the others.
  pv::runtime::Task<Result<uint64_t>> count_indexed(const PlannedFilter& filter, pv::tracing::Span span,
                                                    pv::tracing::Span planning) const;
  // True when the count must run on this scanner's own plan: a
  // statistics scan without row ids that orders by a column outside the
  // output, which the count's plan over row ids would read.
  bool counts_own_plan() const;
  // The count, its work done inside `span` (see `count_rows`) and its
  // planning inside `planning` (made under `span` when none is given), its
  // filter as `planned` when the caller planned it already.
  pv::runtime::Task<Result<uint64_t>> count_in(pv::tracing::Span span, pv::tracing::Span planning = {},
                                               std::optional<PlannedFilter> planned = std::nullopt) const;
  // The fragments of the scan the index query's indexes all cover (the
  // scan's own list when they cover every one), and the others.
  std::pair<io::exec::FragmentList, std::vector<Fragment>> split_by_coverage(const PlannedFilter& filter) const;

  // The node that reads the given fragments (all of the version when none
  // are set) with this scanner's settings.
  std::shared_ptr<const io::exec::scan::VexilScanExec> make_scan_node(
      bool with_row_id, bool with_row_address, bool make_deletions_null,
      std::optional<std::pair<uint64_t, uint64_t>> range, Schema projection, bool ordered,
      pv::columnar::SchemaRef columns = nullptr) const;

 private:
  struct Output {
    Schema physical;  // dataset columns the output reads
    // `physical` in Arrow form, whose fields are the result's first columns;
    // a scan of `physical` itself reads under it.
    pv::columnar::SchemaRef physical_columns;
    // The output's expressions and names; none when `physical_only`.
    std::vector<std::pair<pv::query::ExprRef, std::string>> exprs;
    // The output is each top-level column of `physical` as it is, in order:
    // its references are made only for a projection that needs them.
    bool physical_only = false;
    // Whether one of the output's columns is named `name`.
    bool names(std::string_view name) const;
    // The output expressions read the row columns.
    bool reads_row_id = false;
    bool reads_row_addr = false;
    // The field ids of `physical`, and of the part of it the default rule
    // (by width) reads before a filter or a take: both depend on the version
    // and the columns alone. Ids, not projections: a projection holds the
    // source, which keeps this.
    vexil_core::datatypes::FieldIdSet read_ids;
    vexil_core::datatypes::FieldIdSet read_early_ids;
  };
  Status project_owned(std::vector<std::pair<std::string, std::string>> columns);
  // The projection of the named columns, whichever way the caller holds them.
  Status project_names(const std::vector<std::string_view>& columns);
  Result<Output> output() const;
  // The output a plan is built for: the one kept when the projection was
  // set, every column's as the version keeps it, or worked out afresh.
  Result<std::shared_ptr<const Output>> plan_output() const;
  // The refusals of the output before anything is planned: no field and no
  // row column to read, a column of non-default storage.
  Status check_output(const Output& out) const;
  // The refusal of a plain scan's ordering by a column outside its output
  // when no row ids are read: the sort's take has none to fetch it by.
  Status check_plain_ordering(const Output& out) const;
  // Whether an ordering column lies outside the output's columns.
  bool orders_outside(const Output& out) const;
  // The output's columns the early-load rule reads before a filter or a
  // take (without the row columns).
  vexil_core::datatypes::Projection early_columns(const Output& out) const;
  // Whether the final projection of `out` over `input` holds plain
  // references to every input column in place, under their own names (it
  // is then left out of the plan).
  bool gives_input_unchanged(const Output& out, const pv::columnar::Schema& input) const;
  // The output of a projection of plain column references, worked out
  // when it was set (it depends on nothing else).
  std::shared_ptr<const Output> planned_output_;
  // The schema filters and expressions are planned against: the version's
  // columns and those the settings add, in the table's terms and as Arrow.
  // Output expressions may always name the row ids (`with_row_id` true
  // here); a filter only when the row ids are asked for.
  struct PlanningSchema {
    std::shared_ptr<const Schema> fields;
    pv::columnar::SchemaRef arrow;
  };
  // It depends on the version and four settings only: the version keeps it.
  Result<std::shared_ptr<const PlanningSchema>> planning_schema(bool with_row_id) const;
  Result<vexil_query::planner::Planner> planning_planner(bool with_row_id) const;
  // The planner of an output expression, and that of a filter.
  Result<vexil_query::planner::Planner> output_planner() const { return planning_planner(true); }
  Result<vexil_query::planner::Planner> filter_planner() const {
    return planning_planner(with_row_id_ && !count_row_ids_only_);
  }
  bool loads_early(const vexil_core::datatypes::Field& f) const;
  io::exec::FragmentList scan_fragments() const;
  // Rows per batch of the scan and take nodes: the environment's default,
  // else the scanner's setting, else a quarter of the store's block size
  // (at least 8,192).
  size_t effective_batch_size() const;
  // The take of the projection's columns the plan lacks, over the plan
  // coalesced to the batch size in force; the plan itself when it lacks
  // none. The take gives the plan's columns followed by the fetched ones.
  Result<pv::query::ExecutionPlanRef> plan_take(pv::query::ExecutionPlanRef plan,
                                                const vexil_core::datatypes::Projection& projection) const;
  Result<pv::query::ExecutionPlanRef> plan_nearest(const PlannedFilter* inside) const;
  // The rows of the version's fragments no entry of `column` covers, with
  // that column and `full`'s, filtered by `full` (when set): the input the
  // brute-force half of a full-text search scores.
  Result<pv::query::ExecutionPlanRef> unindexed_text_input(const FullTextColumn& column,
                                                           const pv::query::ExprRef& full) const;
  Result<pv::query::ExecutionPlanRef> plan_ann(const PlannedFilter* inside, const VectorIndexPlan& index) const;
  pv::runtime::Task<Result<std::optional<VectorIndexPlan>>> vector_index_plan() const;
  Result<pv::query::ExecutionPlanRef> assemble(std::optional<uint64_t> live_rows, const PlannedFilter& filter,
                                               const std::vector<FullTextColumn>* full_text = nullptr,
                                               const VectorIndexPlan* ann = nullptr) const;
  // Fragments a scan under this scanner's limit reads at once when no
  // setting says: none without a limit.
  std::optional<size_t> limited_fragment_readahead(const std::vector<Fragment>& fragments) const;
  std::shared_ptr<const io::exec::scan::VexilScanExec> make_scan_over(
      io::exec::FragmentList fragments, bool with_row_id, bool with_row_address, bool make_deletions_null,
      std::optional<std::pair<uint64_t, uint64_t>> range, Schema projection, bool ordered,
      pv::columnar::SchemaRef columns = nullptr, size_t batch_rows = 0) const;
  // The scan of an exact search over `fragments` (all of the version when
  // null): its rows, with their ids, go to the top-k node only.
  std::shared_ptr<const io::exec::scan::VexilScanExec> make_exact_search_scan(io::exec::FragmentList fragments,
                                                                              const std::string& column,
                                                                              Schema projection) const;
  Result<PlannedFilter> refine_only_filter() const;
  // plan_filter once the filter is known to have a part the scalar indexes
  // may answer (`base`).
  pv::runtime::Task<Result<PlannedFilter>> plan_filter_with_indexes(PlannedFilter base, pv::tracing::Span span) const;
  bool wants_row_range() const;
  bool pushdown_allowed() const;
  Result<pv::query::ExprRef> filter_expression() const;

  DatasetSourceRef dataset_;
  // The output columns as (name, expression) pairs; null for every column.
  // Shared with the version's kept projections: never changed once set.
  using ProjectionPairs = std::vector<std::pair<std::string, std::string>>;
  std::shared_ptr<const ProjectionPairs> projection_;
  std::optional<std::string> filter_sql_;
  pv::query::ExprRef filter_expr_;
  std::optional<std::vector<uint8_t>> filter_substrait_;
  bool has_filter() const { return filter_sql_ || filter_expr_ || filter_substrait_; }
  std::optional<int64_t> limit_;
  std::optional<int64_t> offset_;
  bool with_row_id_ = false;
  bool with_row_address_ = false;
  // Row columns read only because the output expressions name them; they
  // are not appended as extra output columns.
  bool implicit_row_id_ = false;
  bool implicit_row_address_ = false;
  std::optional<size_t> batch_size_;
  size_t batch_readahead_;
  std::optional<size_t> fragment_readahead_;
  std::optional<uint64_t> io_buffer_size_;
  bool ordered_ = true;
  bool prefilter_ = false;
  bool use_statistics_ = true;
  bool use_scalar_indices_ = true;
  MaterializationStyle materialization_style_;
  // A plan for a count of the filter's rows over the filter's own columns:
  // its filtered scan reads no other column and no row id.
  bool counts_only_ = false;
  // The row ids are read for a count only, not asked for: a filter may not
  // name them.
  bool count_row_ids_only_ = false;
  std::optional<std::vector<Fragment>> fragments_;
  std::optional<std::vector<OrderingColumn>> ordering_;
  std::optional<Query> nearest_;
  std::optional<FullTextSearchQuery> full_text_query_;
  bool fast_search_ = false;
};

// A scanner over every column of the version.
Scanner scan(DatasetSourceRef dataset);

// The fields among the named columns of the scanner's dataset (a dotted name
// reaches a struct's child) that `base` lacks, in the order the names first
// mention them; none when `base` holds them all. A name the dataset lacks is
// a Schema error "Column {} does not exist".
Result<std::optional<Schema>> fields_outside_schema(const Scanner& scanner, const Schema& base,
                                                    const std::vector<std::string>& columns);

// The field's name when its values are text (Utf8 or LargeUtf8).
std::optional<std::string> is_string_field(const vexil_core::datatypes::Field& field);
inline Scanner new_scanner(DatasetSourceRef dataset) { return scan(std::move(dataset)); }

// The scanner's plan run at once under the caller's execution options (a
// spilling memory pool for sorts, say); errors of either step unchanged.
pv::runtime::Task<Result<pv::query::SendableRecordBatchStream>> plan_and_execute(
    const Scanner& scanner, vexil_query::exec::ExecutionOptions options);

}  // namespace vexil::dataset::scanner
