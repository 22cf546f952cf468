#include "vexil/dataset/scanner/scanner.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <typeinfo>
#include <unordered_set>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "pv/base/debug.h"
#include "pv/columnar/cast.h"
#include "pv/query/aggregate.h"
#include "pv/query/functions.h"
#include "pv/query/nodes.h"
#include "pv/tracing/subscribers.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/scanner/column_types.h"
#include "vexil/dataset/scanner/index_access.h"
#include "vexil/io/exec/ann.h"
#include "vexil/io/exec/fts.h"
#include "vexil/io/exec/knn.h"
#include "vexil/io/exec/optimizer.h"
#include "vexil/io/exec/projection.h"
#include "vexil/io/exec/pushdown_scan.h"
#include "vexil/io/exec/rowids.h"
#include "vexil/io/exec/scalar_index.h"
#include "vexil/io/exec/take.h"
#include "vexil_query/exec.h"
#include "vexil_query/planner.h"

namespace vexil::dataset::scanner {

namespace q = pv::query;
namespace sch = vexil_core::datatypes::schema;
namespace fld = vexil_core::datatypes::field;
using vexil_core::datatypes::Field;
using vexil_core::datatypes::MissingFieldPolicy;
using vexil_core::datatypes::Projection;
using vexil_core::datatypes::SchemaProjectionBase;
using vexil_core::error::invalid_input_from_string;

static std::vector<std::string> sorted_columns(const q::ExprRef& e);
static bool is_plain_reference(const std::string& name, const std::string& text);

namespace {

constexpr std::string_view kTarget = "vexil::dataset::scanner";

std::optional<uint64_t> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    out = out * 10 + uint64_t(c - '0');
  }
  return out;
}

template <class T>
q::QResult<T> qr(Result<T> r) {
  if (!r.has_value()) return pv::Err(io::exec::to_query_error(std::move(r).error()));
  return std::move(r).value();
}

Error plan_error(q::QueryError e) { return vexil_core::error_from_query_engine_error(std::move(e)); }

template <class T>
Result<T> er(q::QResult<T> r) {
  if (!r.has_value()) return pv::Err(plan_error(std::move(r).error()));
  return std::move(r).value();
}

std::shared_ptr<const vexil_core::datatypes::ProjectionBase> base_of(const DatasetSourceRef& d) {
  return io::exec::utils::source_projection_base(d);
}

Result<q::PhysicalExprRef> physical(const q::ExprRef& e, const col::Schema& schema) {
  return er(q::create_physical_expr(*e, schema));
}

// References to the columns the plans add, made once: a logical expression
// never changes once made.
const q::ExprRef& row_id_column() {
  static const q::ExprRef e = q::col(std::string(io::exec::kRowId));
  return e;
}
const q::ExprRef& score_column() {
  static const q::ExprRef e = q::col(std::string(io::exec::kScore));
  return e;
}

// The row id and score columns compiled over the search's own schema, once:
// the full-text plans group and sort rows of that schema. None for another
// schema, whose columns are compiled where they are used.
struct ScoredColumns {
  // The search's schema they are compiled over.
  col::SchemaRef searched;
  q::PhysicalExprRef row_id;
  q::PhysicalExprRef score;
  // The best score of a row: max(_score), named _score.
  std::optional<q::AggregateFunctionExpr> best;
  // What grouping the search's rows by row id with `best` gives, and its
  // score column compiled over it.
  col::SchemaRef grouped;
  q::PhysicalExprRef grouped_score;
  // Whether `grouped` is the search's own schema: rows that need no
  // grouping then keep the columns a grouping would give.
  bool grouped_as_searched = false;
};
const ScoredColumns* scored_columns_over(const col::Schema& schema) {
  static const std::optional<ScoredColumns> compiled = []() -> std::optional<ScoredColumns> {
    const auto& search = io::exec::fts::fts_schema();
    auto row_id = physical(row_id_column(), *search);
    auto score = physical(score_column(), *search);
    if (!row_id.has_value() || !score.has_value()) return std::nullopt;
    auto max = q::FunctionRegistry::defaults().get_aggregate("max");
    if (!max.has_value()) return std::nullopt;
    auto best =
        q::AggregateFunctionExpr::try_new(std::move(max).value(), {score.value()}, std::string(io::exec::kScore));
    if (!best.has_value()) return std::nullopt;
    std::vector<q::AggregateExec::NamedExpr> group_by;
    group_by.emplace_back(row_id.value(), std::string(io::exec::kRowId));
    auto grouped = q::AggregateExec::try_new(q::AggregateMode::Single, std::move(group_by), {best.value()},
                                             std::make_shared<const q::EmptyExec>(search));
    if (!grouped.has_value()) return std::nullopt;
    auto grouped_score = physical(score_column(), *grouped.value()->schema());
    if (!grouped_score.has_value()) return std::nullopt;
    const bool same = *grouped.value()->schema() == *search;
    return ScoredColumns{search,
                         std::move(row_id).value(),
                         std::move(score).value(),
                         std::move(best).value(),
                         grouped.value()->schema(),
                         std::move(grouped_score).value(),
                         same};
  }();
  if (!compiled || (&schema != compiled->searched.get() && !(schema == *compiled->searched))) return nullptr;
  return &*compiled;
}
const q::ExprRef& distance_column() {
  static const q::ExprRef e = q::col(std::string(io::exec::kDistance));
  return e;
}
const q::ExprRef& row_addr_column() {
  static const q::ExprRef e = q::col(std::string(io::exec::kRowAddr));
  return e;
}
// The reference to one of the columns the plans add, or null for another name.
const q::ExprRef* added_column(std::string_view name) {
  if (name == io::exec::kRowId) return &row_id_column();
  if (name == io::exec::kScore) return &score_column();
  if (name == io::exec::kDistance) return &distance_column();
  if (name == io::exec::kRowAddr) return &row_addr_column();
  return nullptr;
}
const q::ExprRef& distance_not_null() {
  static const q::ExprRef e = q::unary(q::ExprKind::IsNotNull, q::col(std::string(io::exec::kDistance)));
  return e;
}

// What an exact top-k over an input of given fields works out from those
// fields alone, kept by the version's source: where the distance node finds
// its columns and what it gives, and the predicate that drops the rows of
// null distance (deleted rows).
struct KeptExactTopK {
  std::string column;
  col::Fields input;
  col::Metadata metadata;
  std::shared_ptr<const io::exec::knn::DistanceLayout> layout;
  q::PhysicalExprRef not_null;
};

// The `k` rows of `input` nearest to `key` by `metric` over `column`, rows of
// null distance dropped; without the vector column unless `keep_vectors`.
Result<q::ExecutionPlanRef> exact_top_k(q::ExecutionPlanRef input, const std::string& column, col::ArrayRef key,
                                        DistanceType metric, size_t k, bool keep_vectors,
                                        const vexil_core::utils::DerivedValues& keep) {
  const auto& schema = input->schema();
  vexil_core::utils::DerivedKey name("exact-top-k");
  name.append(keep_vectors ? 'v' : '-')
      .append_name(column)
      .append_number(static_cast<long long>(schema->num_fields()))
      .append('|');
  for (const auto& f : schema->fields()) name.append_name(f->name());
  auto kept = keep.get_as<KeptExactTopK>(name.view());
  const bool matches = kept && kept->column == column && kept->layout->keeps_vectors == keep_vectors &&
                       col::fields_equal(kept->input, schema->fields()) && kept->metadata == schema->metadata();
  q::ExecutionPlanRef top;
  q::PhysicalExprRef not_null;
  if (matches) {
    q::PlanProperties props = input->properties();
    props.equivalence = q::EquivalenceProperties{kept->layout->output};
    auto knn = std::make_shared<const io::exec::knn::KNNVectorDistanceExec>(std::move(input), std::move(key), column,
                                                                            metric, kept->layout, std::move(props));
    top = PV_TRY(io::exec::knn::DistanceTopKExec::try_new(std::move(knn), k));
    not_null = kept->not_null;
  } else {
    auto knn = PV_TRY(io::exec::knn::new_knn_distance_exec(input, column, std::move(key), metric, keep_vectors));
    top = PV_TRY(io::exec::knn::DistanceTopKExec::try_new(knn, k));
    not_null = PV_TRY(physical(distance_not_null(), *top->schema()));
    // A key already taken by other fields (same names, other types) keeps
    // its first value; this plan is then worked out each time.
    if (!kept)
      keep.put(name.view(), std::make_shared<const KeptExactTopK>(KeptExactTopK{
                                column, schema->fields(), schema->metadata(), knn->layout(), not_null}));
  }
  return q::ExecutionPlanRef(PV_TRY(er(q::FilterExec::try_new(std::move(not_null), std::move(top)))));
}

}  // namespace

std::optional<size_t> default_fragment_readahead() {
  static const std::optional<size_t> v = [] {
    auto n = env_number("VEXIL_DEFAULT_FRAGMENT_READAHEAD");
    return n ? std::optional<size_t>(size_t(*n)) : std::nullopt;
  }();
  return v;
}

uint64_t default_io_buffer_size() {
  static const uint64_t v = env_number("VEXIL_DEFAULT_IO_BUFFER_SIZE").value_or(kDefaultIoBufferSize);
  return v;
}

std::optional<size_t> default_batch_size() {
  auto n = env_number("VEXIL_DEFAULT_BATCH_SIZE");
  if (!n || *n == 0) return std::nullopt;
  return size_t(*n);
}

void ColumnOrdering::debug_fmt(pv::DebugWriter& w) const {
  w.record("ColumnOrdering")
      .field("ascending", ascending)
      .field("nulls_first", nulls_first)
      .field("column_name", column_name)
      .finish();
}

void Query::debug_fmt(pv::DebugWriter& w) const {
  w.record("Query")
      .field("column", column)
      .field_with("key", [&](pv::DebugWriter& d) { d.write(key ? key->to_string() : "None"); })
      .field("k", k)
      .field("lower_bound_k", lower_bound_k)
      .field("nprobes", nprobes)
      .field("ef", ef)
      .field("refine_factor", refine_factor)
      .field("metric_type", metric_type)
      .field("use_index", use_index)
      .finish();
}

namespace {
// The scanner's hold on the source, which the plan it makes shares: the
// plan's nodes and streams copy this handle several times a query, and
// those copies count on a hold that belongs to the query, not on the
// source itself, which every query of the version shares across threads.
DatasetSourceRef query_hold(DatasetSourceRef source) {
  if (!source) return source;
  auto hold = std::make_shared<const DatasetSourceRef>(std::move(source));
  const DatasetSourceRef::element_type* at = hold->get();
  return DatasetSourceRef(std::move(hold), at);
}
}  // namespace

Scanner::Scanner(DatasetSourceRef dataset) : dataset_(query_hold(std::move(dataset))) {}

Scanner scan(DatasetSourceRef dataset) { return Scanner(std::move(dataset)); }

// ---------------------------------------------------------------------------
// Setters

// A column name as a reference: every dot-separated part between
// backticks, so "meta.author" names the child author of the struct meta and
// names that are not plain identifiers (spaces, capitals) stay as written.
static std::string quoted_path(const std::string& name) {
  std::string out = "`";
  for (char ch : name) {
    if (ch == '.') {
      out += "`.`";
    } else {
      out += ch;
    }
  }
  out += '`';
  return out;
}

// The first top-level field of a non-default storage class (a blob
// column), or null.
static const Field* first_blob_field(const Schema& schema) {
  for (const auto& f : schema.fields)
    if (f.storage_class != vexil_core::datatypes::StorageClass::Default) return &f;
  return nullptr;
}

// Blob columns are read through their own dataset, never by a filter.
static Status refuse_blob_filter_columns(const Projection& read_early) {
  if (first_blob_field(sch::projection_to_schema(read_early))) {
    return pv::Err(Error::not_supported(
        vexil_core::error::box_text("non-default storage columns cannot be used as filters")));
  }
  return {};
}

namespace {

// A column name that its quoted path refers to as a plain reference (see
// `is_plain_reference`): no dots or backticks, not a column another
// setting adds.
bool plain_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '.' || c == '`') return false;
  return name != io::exec::kDistance && name != io::exec::kRowAddr;
}

// What a source keeps of a projection of plain column names: the pairs of
// name and reference the names give, and their output (a `Scanner::Output`).
struct KeptColumns {
  std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> projection;
  std::shared_ptr<const void> output;
};

}  // namespace

Status Scanner::project(const std::vector<std::string>& columns) {
  // Plain names are looked up as they are: their references are built and
  // checked once per version.
  const bool plain = dataset_ && std::all_of(columns.begin(), columns.end(), plain_name);
  std::optional<vexil_core::utils::DerivedKey> key;
  if (plain) {
    // Built in place: the key is the kind, then each name.
    key.emplace("scanner-columns");
    for (const auto& name : columns) key->append_name(name);
    if (const auto* held = dataset_->derived().find_as<KeptColumns>(key->view())) {
      // The source keeps both: counted on the query's hold of the source.
      projection_ = std::shared_ptr<const ProjectionPairs>(dataset_, held->projection.get());
      planned_output_ = std::shared_ptr<const Output>(dataset_, static_cast<const Output*>(held->output.get()));
      return {};
    }
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(columns.size());
  for (const auto& c : columns) pairs.emplace_back(c, quoted_path(c));
  PV_TRY(project_owned(std::move(pairs)));
  if (key && planned_output_) {
    dataset_->derived().put_as<KeptColumns>(
        key->view(), std::make_shared<const KeptColumns>(KeptColumns{projection_, planned_output_}));
  }
  return {};
}

namespace {

// The key under which a source keeps the output of a projection of plain
// column references: the pairs of output name and reference, in order.
vexil_core::utils::DerivedKey output_key(const std::vector<std::pair<std::string, std::string>>& columns) {
  vexil_core::utils::DerivedKey key("scanner-output");
  for (const auto& [name, text] : columns) key.append_name(name).append_name(text);
  return key;
}

// The key of the output of every column, in the schema's order.
std::string_view every_column_key() { return "scanner-output*"; }

}  // namespace

Status Scanner::project_with_exprs(const std::vector<std::pair<std::string, std::string>>& columns) {
  return project_owned(columns);
}

Status Scanner::project_owned(std::vector<std::pair<std::string, std::string>> columns) {
  // Expressions are parsed against the columns the other settings add (a
  // distance, a score): only plain references keep their output, which
  // then depends on the version's schema and the columns alone.
  const bool plain =
      std::all_of(columns.begin(), columns.end(), [](const auto& c) { return is_plain_reference(c.first, c.second); });
  std::optional<vexil_core::utils::DerivedKey> key;
  if (plain && dataset_) {
    key.emplace(output_key(columns));
    if (auto held = dataset_->derived().get_as<Output>(key->view())) {
      projection_ = std::make_shared<const ProjectionPairs>(std::move(columns));
      planned_output_ = std::move(held);
      return {};
    }
  }
  std::set<std::string> seen;
  for (const auto& [name, _] : columns) {
    if (!seen.insert(name).second) {
      return pv::Err(Error::io(vexil_core::error::box_text(fmt::format("Duplicate column name: {}", name))));
    }
  }
  auto saved = std::move(projection_);
  projection_ = std::make_shared<const ProjectionPairs>(std::move(columns));
  auto checked = output();
  if (checked.has_value() && first_blob_field(checked.value().physical)) {
    // The projection is kept: planning refuses it again, naming the column.
    planned_output_ = nullptr;
    return pv::Err(Error::not_supported(
        vexil_core::error::box_text("Scanning columns with non-default storage class is not yet supported")));
  }
  if (!checked.has_value()) {
    projection_ = std::move(saved);
    return pv::Err(std::move(checked).error());
  }
  planned_output_ = plain ? std::make_shared<const Output>(std::move(checked).value()) : nullptr;
  if (planned_output_ && key) planned_output_ = dataset_->derived().put_as<Output>(key->view(), planned_output_);
  return {};
}

Status Scanner::filter(std::string sql) {
  filter_sql_ = std::move(sql);
  filter_expr_.reset();
  return {};
}

Scanner& Scanner::filter_expr(q::ExprRef expr) {
  filter_sql_.reset();
  filter_expr_ = std::move(expr);
  return *this;
}

Status Scanner::limit(std::optional<int64_t> limit, std::optional<int64_t> offset) {
  if (limit && *limit < 0) return pv::Err(invalid_input_from_string("Limit must be non-negative"));
  if (offset && *offset < 0) return pv::Err(invalid_input_from_string("Offset must be non-negative"));
  limit_ = limit;
  offset_ = offset;
  return {};
}

Scanner& Scanner::with_row_id() {
  with_row_id_ = true;
  return *this;
}
Scanner& Scanner::with_row_address() {
  with_row_address_ = true;
  return *this;
}
Status Scanner::batch_size(size_t n) {
  if (n == 0) return pv::Err(invalid_input_from_string("batch_size must be positive"));
  batch_size_ = n;
  return {};
}
Scanner& Scanner::batch_readahead(size_t n) {
  batch_readahead_ = n;
  return *this;
}
Scanner& Scanner::fragment_readahead(size_t n) {
  fragment_readahead_ = n;
  return *this;
}
Scanner& Scanner::io_buffer_size(uint64_t n) {
  io_buffer_size_ = n;
  return *this;
}
Scanner& Scanner::scan_in_order(bool ordered) {
  ordered_ = ordered;
  return *this;
}
Scanner& Scanner::prefilter(bool on) {
  prefilter_ = on;
  return *this;
}
Scanner& Scanner::use_stats(bool on) {
  use_stats_ = on;
  return *this;
}
Scanner& Scanner::use_scalar_index(bool on) {
  use_scalar_index_ = on;
  return *this;
}
Scanner& Scanner::early_load_rule(EarlyLoadRule rule) {
  early_load_rule_ = std::move(rule);
  return *this;
}
Scanner& Scanner::with_fragments(std::vector<Fragment> fragments) {
  fragments_ = std::move(fragments);
  return *this;
}

Status Scanner::order_by(std::optional<std::vector<ColumnOrdering>> ordering) {
  if (ordering && ordering->empty()) ordering.reset();
  if (ordering) {
    for (const auto& o : *ordering) {
      if (!sch::schema_field_by_path(dataset_->schema(), o.column_name)) {
        return pv::Err(invalid_input_from_string(fmt::format("Column {} not found", o.column_name)));
      }
    }
  }
  ordering_ = std::move(ordering);
  return {};
}

namespace {

template <class A>
std::optional<int64_t> first_non_finite_of(const col::Array& a) {
  const auto* typed = dynamic_cast<const A*>(&a);
  if (!typed) return std::nullopt;
  const auto values = typed->values();
  const bool nullable = typed->null_count() != 0;
  for (size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i]) && !(nullable && typed->is_null(int64_t(i)))) return int64_t(i);
  return std::nullopt;
}

// The first NaN or infinite value of a float query vector: no distance to
// it orders rows, so such a query is refused instead of answered at random.
std::optional<int64_t> first_non_finite(const col::ArrayRef& key) {
  switch (key->type().id()) {
    case col::TypeId::Float32:
      return first_non_finite_of<col::Float32Array>(*key);
    case col::TypeId::Float64:
      return first_non_finite_of<col::Float64Array>(*key);
    case col::TypeId::Float16: {
      auto wide = col::cast(*key, col::DataType::float32());
      if (!wide) return std::nullopt;
      return first_non_finite_of<col::Float32Array>(**wide);
    }
    default:
      return std::nullopt;
  }
}

// A search runs over fixed-size lists of floats or bytes only; the query's
// setter takes any fixed-size list whose items match the query. The
// column's Arrow type is the one the version's source keeps.
Status check_vector_column(const io::exec::DatasetSource& source, const std::string& column) {
  auto kept = kept_column_type(source, column);
  if (!kept) return pv::Err(invalid_input_from_string(fmt::format("Vector search error: column {} not found", column)));
  const col::DataType& type = *kept;
  if (type.id() == col::TypeId::FixedSizeList) {
    switch (type.item_field()->type().id()) {
      case col::TypeId::Float16:
      case col::TypeId::Float32:
      case col::TypeId::Float64:
      case col::TypeId::UInt8:
        return {};
      default:
        break;
    }
  }
  return pv::Err(invalid_input_from_string(fmt::format(
      "Vector search error: column {} is not a vector type: expected FixedSizeList<Float32>, got {}", column,
      type.to_string())));
}

}  // namespace

Status Scanner::nearest(const std::string& column, col::ArrayRef key, size_t k) {
  if (!prefilter_ && fragments_) {
    return pv::Err(Error::io(vexil_core::error::box_text("This operation is not supported for fragment scan")));
  }
  if (k == 0) return pv::Err(invalid_input_from_string("k must be positive"));
  if (!key || key->len() == 0) return pv::Err(invalid_input_from_string("Query vector must have non-zero length"));
  auto kept = kept_column_type(*dataset_, column);
  if (!kept) return pv::Err(invalid_input_from_string(fmt::format("Column {} not found", column)));
  const col::DataType& type = *kept;
  if (type.id() != col::TypeId::FixedSizeList) {
    return pv::Err(invalid_input_from_string(
        fmt::format("Column {} is not a vector column (type: {})", column, type.to_string())));
  }
  if (auto at = first_non_finite(key)) {
    return pv::Err(invalid_input_from_string(
        fmt::format("Query vector holds a value that is not a finite number (NaN or infinity) at position {}", *at)));
  }
  const col::DataType& item = type.item_field()->type();
  col::ArrayRef use = key;
  if (item != key->type()) {
    bool float_item = item.id() == col::TypeId::Float16 || item.id() == col::TypeId::Float64;
    if (float_item && key->type().id() == col::TypeId::Float32) {
      use = VEXIL_TRY_ARROW(col::cast(*key, item));
    } else {
      return pv::Err(invalid_input_from_string(fmt::format("Column {} has element type {} and the query vector is {}",
                                                           column, item.to_string(), key->type().to_string())));
    }
  }
  Query qv;
  qv.column = column;
  qv.key = std::move(use);
  qv.k = k;
  // A new query starts from the defaults: nothing of an earlier one's
  // search settings is kept.
  qv.metric_type = item.id() == col::TypeId::UInt8 ? DistanceType::Hamming : DistanceType::L2;
  nearest_ = std::move(qv);
  return {};
}

Status Scanner::distance_metric(DistanceType metric) {
  if (!nearest_) return pv::Err(invalid_input_from_string("distance_metric requires a nearest query"));
  nearest_->metric_type = metric;
  return {};
}
Status Scanner::nprobes(size_t n) {
  if (!nearest_) return pv::Err(invalid_input_from_string("nprobes requires a nearest query"));
  nearest_->nprobes = n;
  return {};
}
Status Scanner::ef(size_t ef) {
  if (!nearest_) return pv::Err(invalid_input_from_string("ef requires a nearest query"));
  nearest_->ef = ef;
  return {};
}
Status Scanner::refine(uint32_t factor) {
  if (!nearest_) return pv::Err(invalid_input_from_string("refine requires a nearest query"));
  nearest_->refine_factor = factor;
  return {};
}
Status Scanner::full_text_search(FullTextSearchQuery query) {
  for (const auto& c : query.columns) {
    if (!sch::schema_field_by_path(dataset_->schema(), c)) {
      return pv::Err(invalid_input_from_string(fmt::format("Column {} not found", c)));
    }
  }
  full_text_query_ = std::move(query);
  return {};
}

Scanner& Scanner::fast_search(bool on) {
  fast_search_ = on;
  return *this;
}

Scanner& Scanner::use_index(bool on) {
  if (nearest_) nearest_->use_index = on;
  return *this;
}

// ---------------------------------------------------------------------------
// Schemas

Result<std::shared_ptr<const Scanner::PlanningSchema>> Scanner::planning_schema() const {
  // A key of one length: the three settings as letters.
  char bytes[] = "scanner-planning:---";
  char* flags = bytes + sizeof bytes - 4;
  if (nearest_) flags[0] = 'd';
  if (full_text_query_) flags[1] = 's';
  if (with_row_address_) flags[2] = 'a';
  const std::string_view key(bytes, sizeof bytes - 1);
  if (auto held = dataset_->derived().get_as<PlanningSchema>(key)) return held;
  auto arrow = sch::schema_to_arrow_schema(dataset_->schema());
  col::Fields fields = arrow.fields();
  if (nearest_) fields.push_back(col::Field::make(std::string(io::exec::kDistance), col::DataType::float32(), true));
  if (full_text_query_) {
    fields.push_back(col::Field::make(std::string(io::exec::kScore), col::DataType::float32(), true));
  }
  fields.push_back(vexil_core::row_id_field());
  if (with_row_address_) fields.push_back(vexil_core::row_addr_field());
  auto planning = PV_TRY(sch::schema_from_arrow_schema(col::Schema(std::move(fields), arrow.metadata())));
  auto made = std::make_shared<PlanningSchema>();
  made->arrow = sch::schema_to_arrow_schema_ref(planning);
  made->fields = std::make_shared<const Schema>(std::move(planning));
  return dataset_->derived().put_as<PlanningSchema>(key, std::move(made));
}

Result<vexil_query::planner::Planner> Scanner::planning_planner() const {
  auto planning = PV_TRY(planning_schema());
  return vexil_query::planner::new_planner(planning->arrow, planning->fields);
}

// The node adds its filter's columns to what it reads by top-level name:
// a filter on a child of a struct the read already holds in part ("s.c"
// beside "s.b") needs that child in the read itself.
static Result<Projection> add_filtered_children(Projection read, const q::ExprRef& filter) {
  const Schema reads = sch::projection_to_schema(read);
  for (const auto& c : sorted_columns(filter)) {
    const auto dot = c.find('.');
    if (dot == std::string::npos) continue;
    const std::string top = c.substr(0, dot);
    if (std::none_of(reads.fields.begin(), reads.fields.end(), [&](const Field& f) { return f.name == top; })) continue;
    read = PV_TRY(sch::projection_union_column(std::move(read), c, MissingFieldPolicy::Skip));
  }
  return read;
}

// A projection entry that names one top-level column by its quoted name
// (as `project` writes them), which needs no parsing.
static bool is_plain_reference(const std::string& name, const std::string& text) {
  if (name.empty() || name.find_first_of(".`") != std::string::npos) return false;
  // The distance and row addresses exist only under the settings that add
  // them: they are resolved against the scan's columns.
  if (name == io::exec::kDistance || name == io::exec::kRowAddr) return false;
  return text.size() == name.size() + 2 && text.front() == '`' && text.back() == '`' &&
         text.compare(1, name.size(), name) == 0;
}

static void add_descendants(const Field& f, std::vector<int32_t>& ids) {
  for (const auto& c : f.children) {
    ids.push_back(c.id);
    add_descendants(c, ids);
  }
}

namespace {

// The default rule: local reads are cheap enough that only small values are
// worth reading before the filter; on remote stores every fixed-width column
// is.
bool early_by_width(const col::DataType& t, bool local) {
  auto width = t.primitive_width();
  if (!width) return false;
  return *width < (local ? 10 : 1000);
}
bool early_by_width(const Field& f, bool local) { return early_by_width(fld::field_arrow_data_type(f), local); }

// The ids of the fields below `f` that the default rule reads early.
void add_early_children(const Field& f, bool local, std::vector<int32_t>& ids) {
  for (const auto& c : f.children) {
    if (c.id >= 0 && early_by_width(c, local)) ids.push_back(c.id);
    add_early_children(c, local, ids);
  }
}

}  // namespace

Result<Scanner::Output> Scanner::output() const {
  Output out;
  const Schema& ds = dataset_->schema();
  if (!projection_) {
    // Every column of the default storage class; blob columns are read
    // only when asked for by name (and refused then).
    out.physical = first_blob_field(ds) ? sch::schema_partition_by_storage_class(ds).first : ds;
    out.physical_only = true;
  } else {
    std::optional<vexil_query::planner::Planner> planner;
    std::set<std::string> names;
    for (const auto& [name, text] : *projection_) {
      if (is_plain_reference(name, text)) {
        // What the text parses to: the column itself.
        names.insert(name);
        out.exprs.emplace_back(q::col(name), name);
        continue;
      }
      if (!planner) planner.emplace(PV_TRY(planning_planner()));
      auto e = PV_TRY(vexil_query::planner::parse_expr(*planner, text));
      e = PV_TRY(vexil_query::planner::optimize_expr(*planner, e));
      for (auto& c : vexil_query::planner::column_names_in_expr(e)) names.insert(c);
      out.exprs.emplace_back(std::move(e), name);
    }
    std::vector<std::string> data;
    for (const auto& n : names) {
      if (n == io::exec::kRowId) out.reads_row_id = true;
      if (n == io::exec::kRowAddr) out.reads_row_addr = true;
      // A distance and row addresses exist only under the settings that add
      // them. A score may be named before its search is set: the table sets
      // its projection first.
      if ((n == io::exec::kDistance && !nearest_) || (n == io::exec::kRowAddr && !with_row_address_)) {
        return pv::Err(Error::schema(fmt::format("Column {} does not exist", n)));
      }
      if (n == io::exec::kRowId || n == io::exec::kRowAddr || n == io::exec::kDistance || n == io::exec::kScore) {
        continue;
      }
      if (!sch::schema_field_by_path(ds, n)) {
        return pv::Err(Error::schema(fmt::format("Column {} does not exist", n)));
      }
      data.push_back(n);
    }
    auto p = PV_TRY(
        sch::projection_union_owned_columns(sch::projection_empty(base_of(dataset_)), data, MissingFieldPolicy::Fail));
    // A struct named whole keeps every child, even beside one of its
    // children named alone ("s" with "s.b").
    std::vector<int32_t> descendants;
    for (const auto& n : data) add_descendants(*sch::schema_field_by_path(ds, n), descendants);
    p.field_ids.insert_all(vexil_core::datatypes::FieldIdSet::from_unsorted(std::move(descendants)));
    out.physical = sch::projection_to_schema(p);
  }
  out.physical_columns = sch::schema_to_arrow_schema_ref(out.physical);
  out.read_ids = sch::projection_union_schema(sch::projection_empty(base_of(dataset_)), out.physical).field_ids;
  // A top-level field's width is read from the arrow type just made for
  // it rather than from a second one built per field.
  const bool local = dataset_->is_local();
  std::vector<int32_t> early;
  for (size_t i = 0; i < out.physical.fields.size(); ++i) {
    const Field& f = out.physical.fields[i];
    if (f.id >= 0 && early_by_width(out.physical_columns->field(i).type(), local)) early.push_back(f.id);
    add_early_children(f, local, early);
  }
  out.read_early_ids = vexil_core::datatypes::FieldIdSet::from_unsorted(std::move(early));
  return out;
}

bool Scanner::loads_early(const Field& f) const {
  switch (early_load_rule_.kind) {
    case EarlyLoadRule::Kind::AlwaysLate:
      return false;
    case EarlyLoadRule::Kind::AlwaysEarly:
      return true;
    case EarlyLoadRule::Kind::EarlyForIds:
      return std::find(early_load_rule_.ids.begin(), early_load_rule_.ids.end(), f.id) != early_load_rule_.ids.end();
    case EarlyLoadRule::Kind::ByWidth:
      break;
  }
  return early_by_width(f, dataset_->is_local());
}

Projection Scanner::early_columns(const Output& out) const {
  const auto base = base_of(dataset_);
  if (early_load_rule_.kind == EarlyLoadRule::Kind::ByWidth) return Projection{base, out.read_early_ids};
  return sch::projection_retain_fields(Projection{base, out.read_ids},
                                       [this](const Field& f) { return loads_early(f); });
}

Result<col::SchemaRef> Scanner::schema() const {
  auto plan = pv::runtime::block_on(create_plan());
  if (!plan.has_value()) return pv::Err(std::move(plan).error());
  return plan.value()->schema();
}

io::exec::FragmentList Scanner::scan_fragments() const {
  if (fragments_) return std::make_shared<const std::vector<Fragment>>(*fragments_);
  return dataset_->fragments();
}

std::shared_ptr<const io::exec::scan::VexilScanExec> Scanner::make_scan_node(
    bool with_row_id, bool with_row_address, bool make_deletions_null,
    std::optional<std::pair<uint64_t, uint64_t>> range, Schema projection, bool ordered, col::SchemaRef columns) const {
  return make_scan_over(scan_fragments(), with_row_id, with_row_address, make_deletions_null, range,
                        std::move(projection), ordered, std::move(columns));
}

std::optional<size_t> Scanner::limited_fragment_readahead(const std::vector<Fragment>& fragments) const {
  // Only an unordered limit stops the scan early; an ordering reads
  // every row before the first comes out.
  if (!limit_ || ordering_ || nearest_ || full_text_query_) return std::nullopt;
  // The fewest fragments that can give the rows the limit wants, were every
  // row to match: the scan reads no more of them at once. Each keeps its
  // own reads in flight, and a fragment finished early makes room for the
  // next, so a sparse match is read on while the wanted rows are gathered.
  const uint64_t wanted = uint64_t(*limit_) + uint64_t(offset_.value_or(0));
  uint64_t rows = 0;
  size_t needed = 0;
  for (const auto& f : fragments) {
    if (f.files.empty()) continue;
    if (!f.physical_rows) return std::nullopt;
    ++needed;
    rows += *f.physical_rows;
    if (rows >= wanted) break;
  }
  return std::max<size_t>(needed, 1);
}

std::shared_ptr<const io::exec::scan::VexilScanExec> Scanner::make_scan_over(
    io::exec::FragmentList fragments, bool with_row_id, bool with_row_address, bool make_deletions_null,
    std::optional<std::pair<uint64_t, uint64_t>> range, Schema projection, bool ordered, col::SchemaRef columns,
    size_t batch_rows) const {
  io::exec::scan::VexilScanConfig config;
  config.batch_size = batch_rows ? batch_rows : effective_batch_size();
  config.batch_readahead = batch_readahead_;
  config.fragment_readahead = fragment_readahead_ ? fragment_readahead_ : default_fragment_readahead();
  if (!config.fragment_readahead) config.fragment_readahead = limited_fragment_readahead(*fragments);
  config.io_buffer_size = io_buffer_size_.value_or(default_io_buffer_size());
  config.with_row_id = with_row_id;
  config.with_row_address = with_row_address;
  config.with_make_deletions_null = make_deletions_null;
  config.ordered_output = ordered;
  return io::exec::scan::new_scan_exec(dataset_, std::move(fragments), range,
                                       std::make_shared<const Schema>(std::move(projection)), config,
                                       std::move(columns));
}

// The rows the scan of an exact search reads at once. The top-k node above
// it hands on only the nearest rows, so the scan's batches never reach the
// caller, and each costs its passes through the scan's streams and its
// hand-off to the compute pool whatever its rows: the scan reads about
// kExactSearchBatchBytes of vectors at once (as much as a job of the pool
// measures), within the scanner's batch size and the default one.
// Measured on an exact search of 200,000 vectors of 128 floats (100 MB) in
// batches of 1,024 and 8,192 rows, engine and peer beside it, load 5-7: one
// caller's p50 4.1 and 3.2 ms, eight callers' throughput 540 and 589 a
// second, processor time a query unchanged (18.6 and 18.9 ms).
constexpr size_t kExactSearchBatchBytes = size_t(4) << 20;
constexpr size_t kExactSearchBatchRows = 8192;

std::shared_ptr<const io::exec::scan::VexilScanExec> Scanner::make_exact_search_scan(io::exec::FragmentList fragments,
                                                                                     const std::string& column,
                                                                                     Schema projection) const {
  size_t rows = effective_batch_size();
  if (!default_batch_size()) {
    size_t vector_bytes = 0;
    if (const auto* f = sch::schema_field_by_path(dataset_->schema(), column)) {
      const col::DataType type = fld::field_arrow_data_type(*f);
      if (type.id() == col::TypeId::FixedSizeList)
        if (auto w = type.item_type().primitive_width()) vector_bytes = size_t(*w) * size_t(type.fixed_size());
    }
    if (vector_bytes) rows = std::max(rows, std::min(kExactSearchBatchRows, kExactSearchBatchBytes / vector_bytes));
  }
  if (!fragments) fragments = scan_fragments();
  return make_scan_over(std::move(fragments), true, false, true, std::nullopt, std::move(projection), false, nullptr,
                        rows);
}

size_t Scanner::effective_batch_size() const {
  if (auto env = default_batch_size()) return *env;
  if (batch_size_) return *batch_size_;
  return std::max<size_t>(dataset_->block_size() / 4, 8192);
}

Result<q::ExecutionPlanRef> Scanner::plan_take(q::ExecutionPlanRef plan, const Projection& projection,
                                               const col::Schema* gives) const {
  auto coalesce = [this](q::ExecutionPlanRef input) -> q::ExecutionPlanRef {
    // The top rows of a sort come out whole, in one batch of the session's
    // size the scanner's plans run with: there is nothing to gather.
    // The sort node is final: its exact type says it without a cast's walk.
    if (typeid(*input) == typeid(q::SortExec)) {
      const auto& sort = static_cast<const q::SortExec&>(*input);
      if (sort.fetch() && *sort.fetch() <= q::SessionConfig{}.batch_size) return input;
    }
    return std::make_shared<const q::CoalesceBatchesExec>(std::move(input), effective_batch_size());
  };
  auto node =
      PV_TRY(er(io::exec::take::new_take_exec_over(dataset_, plan, projection, batch_readahead_, coalesce, gives)));
  if (!node) return plan;
  return q::ExecutionPlanRef(*node);
}

Result<q::ExprRef> Scanner::filter_expression() const {
  if (filter_expr_) return filter_expr_;
  if (!filter_sql_) return q::ExprRef();
  auto planner = PV_TRY(planning_planner());
  auto e = PV_TRY(vexil_query::planner::parse_filter(planner, *filter_sql_));
  return vexil_query::planner::optimize_expr(planner, e);
}

// Columns an expression reads, ascending, each once.
static std::vector<std::string> sorted_columns(const q::ExprRef& e) {
  auto names = vexil_query::planner::column_names_in_expr(e);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Adds the named columns to a projection: dataset columns by name, the row
// columns as flags, other names (a distance) left to the plan.
static Result<Projection> add_columns(Projection p, const std::vector<std::string>& names, const Schema& ds) {
  std::vector<std::string> data;
  for (const auto& n : names) {
    if (n == io::exec::kRowId) {
      p.with_row_id = true;
    } else if (n == io::exec::kRowAddr) {
      p.with_row_addr = true;
    } else if (sch::schema_field_by_path(ds, n)) {
      data.push_back(n);
    }
  }
  return sch::projection_union_owned_columns(std::move(p), data, MissingFieldPolicy::Skip);
}

// Adds the columns an ordering sorts by.
static Result<Projection> add_ordering_columns(Projection p, const std::optional<std::vector<ColumnOrdering>>& ordering,
                                               const Schema& ds) {
  if (!ordering) return p;
  std::vector<std::string> names;
  for (const auto& o : *ordering) names.push_back(o.column_name);
  return add_columns(std::move(p), names, ds);
}

Result<q::ExecutionPlanRef> Scanner::plan_nearest(const PlannedFilter* inside, bool keep_vectors) const {
  const Query& qv = *nearest_;
  const Schema& ds = dataset_->schema();
  q::ExprRef prefilter = inside ? inside->refine : q::ExprRef();
  std::vector<std::string> cols{qv.column};
  if (prefilter) {
    for (auto& c : sorted_columns(prefilter)) {
      // The search reads dataset columns only: a filter on the row columns
      // cannot run before it.
      if (!sch::schema_field_by_path(ds, c)) return pv::Err(Error::schema(fmt::format("Column {} does not exist", c)));
      cols.push_back(c);
    }
  }
  auto p = add_columns(sch::projection_empty(base_of(dataset_)), cols, ds);
  if (!p.has_value()) return pv::Err(std::move(p).error());
  q::ExecutionPlanRef plan;
  if (inside && inside->index_query) {
    // The rows the indexes select, with the vector and the residual's
    // columns; deleted rows never come out of the indexed read.
    auto r = plan_indexed_read(*inside, std::move(p).value());
    if (!r.has_value()) return pv::Err(std::move(r).error());
    plan = std::move(r).value();
  } else {
    // Deleted rows come as null rows with a null `_rowid`: their distance is
    // null and the filter above the top-k drops them.
    plan = make_exact_search_scan(nullptr, qv.column, sch::projection_to_schema(p.value()));
  }
  if (prefilter) {
    auto pred = physical(prefilter, *plan->schema());
    if (!pred.has_value()) return pv::Err(std::move(pred).error());
    auto f = er(q::FilterExec::try_new(std::move(pred).value(), plan));
    if (!f.has_value()) return pv::Err(std::move(f).error());
    plan = std::move(f).value();
  }
  return exact_top_k(std::move(plan), qv.column, qv.key, qv.metric_type, qv.k, keep_vectors, dataset_->derived());
}

bool Scanner::pushdown_allowed(const q::ExprRef& refine) const {
  if (!use_stats_ || batch_size_) return false;
  auto frags = scan_fragments();
  if (frags->empty()) return false;
  for (const auto& f : *frags)
    if (f.files.empty() || !io::exec::scan::is_legacy_fragment(f)) return false;
  for (const auto& c : sorted_columns(refine))
    if (!sch::schema_field_by_path(dataset_->schema(), c)) return false;
  return true;
}

bool Scanner::wants_row_range() const {
  if (nearest_ || full_text_query_ || filter_sql_ || filter_expr_ || ordering_ || !(limit_ || offset_)) return false;
  auto frags = scan_fragments();
  return std::none_of(frags->begin(), frags->end(),
                      [](const Fragment& f) { return !f.files.empty() && io::exec::scan::is_legacy_fragment(f); });
}

std::optional<Result<q::ExecutionPlanRef>> Scanner::plan_at_once() const {
  // A full-text search wants no row range: only its columns could need
  // reading.
  if (!full_text_query_ || nearest_ || filter_may_use_indexes()) return std::nullopt;
  auto kept = kept_full_text_columns();
  if (!kept) return std::nullopt;
  PV_DEBUG(kTarget, "create_plan");
  return assemble_unfiltered(std::nullopt, kept.get());
}

// A plan known at once, as a task.
static pv::runtime::Task<Result<q::ExecutionPlanRef>> ready_plan(Result<q::ExecutionPlanRef> plan) {
  co_return std::move(plan);
}

// Only counting live rows and listing the full-text columns a version does
// not keep suspend here: without them the filtered planning's own task is
// the plan's, with no frame of this step around it.
pv::runtime::Task<Result<q::ExecutionPlanRef>> Scanner::create_plan() const {
  if (auto now = plan_at_once()) return ready_plan(std::move(*now));
  PV_DEBUG(kTarget, "create_plan");
  if (nearest_) {
    auto checked = check_vector_column(*dataset_, nearest_->column);
    if (!checked.has_value()) return ready_plan(pv::Err(std::move(checked).error()));
  }
  const bool unfiltered_text = full_text_query_ && !nearest_ && !filter_may_use_indexes();
  if (!unfiltered_text && !wants_row_range()) return plan_filtered(std::nullopt);
  return [](const Scanner* self, bool unfiltered_text) -> pv::runtime::Task<Result<q::ExecutionPlanRef>> {
    std::optional<uint64_t> live_rows;
    if (self->wants_row_range()) {
      uint64_t n = 0;
      // The list is held for the whole loop: a list of chosen fragments is a
      // fresh copy.
      auto frags = self->scan_fragments();
      for (const auto& f : *frags) {
        auto c = co_await self->dataset_->count_live_rows(f);
        if (!c.has_value()) co_return pv::Err(std::move(c).error());
        n += c.value();
      }
      live_rows = n;
    }
    if (unfiltered_text) {
      // Without a filter there is nothing for the indexes to answer: the
      // filter is planned with the rest, outside a coroutine frame (a planned
      // filter held in a frame makes it an over-aligned allocation). Columns
      // the version keeps already need no task.
      auto kept = self->kept_full_text_columns();
      if (!kept) {
        auto columns = co_await self->full_text_columns();
        if (!columns.has_value()) co_return pv::Err(std::move(columns).error());
        kept = std::move(columns).value();
      }
      co_return self->assemble_unfiltered(live_rows, kept.get());
    }
    co_return co_await self->plan_filtered(live_rows);
  }(this, unfiltered_text);
}

pv::runtime::Task<Result<q::ExecutionPlanRef>> Scanner::plan_filtered(std::optional<uint64_t> live_rows) const {
  auto filter = co_await plan_filter();
  if (!filter.has_value()) co_return pv::Err(std::move(filter).error());
  if (full_text_query_ && !nearest_) {
    auto columns = co_await full_text_columns();
    if (!columns.has_value()) co_return pv::Err(std::move(columns).error());
    co_return assemble(live_rows, std::move(filter).value(), columns.value().get());
  }
  if (nearest_ && nearest_->use_index) {
    auto index = co_await vector_index_plan();
    if (!index.has_value()) co_return pv::Err(std::move(index).error());
    if (index.value()) co_return assemble(live_rows, std::move(filter).value(), nullptr, &*index.value());
  }
  co_return assemble(live_rows, std::move(filter).value());
}

bool Scanner::filter_may_use_indexes() const {
  // No filter set: nothing to parse.
  if (!filter_expr_ && !filter_sql_) return false;
  auto base = refine_only_filter();
  return !base.has_value() || base.value().full;
}

namespace {

// The planned filter of a scan that has none.
const PlannedFilter kNoFilter{};

}  // namespace

Result<q::ExecutionPlanRef> Scanner::assemble_unfiltered(std::optional<uint64_t> live_rows,
                                                         const std::vector<FullTextColumn>* full_text) const {
  // No filter set: nothing to parse or split.
  if (!filter_expr_ && !filter_sql_) return assemble(live_rows, kNoFilter, full_text);
  auto filter = refine_only_filter();
  if (!filter.has_value()) return pv::Err(std::move(filter).error());
  return assemble(live_rows, std::move(filter).value(), full_text);
}

Result<PlannedFilter> Scanner::refine_only_filter() const {
  auto e = PV_TRY(filter_expression());
  PlannedFilter f;
  f.refine = e;
  f.full = e;
  return f;
}

namespace {

namespace ex = vexil_index::scalar::expression;

// The columns of the expression's leaves, each once, in the order met: a
// filter names one or a few.
using LeafColumns = boost::container::small_vector<const std::string*, 2>;
void leaf_columns(const ex::ScalarIndexExpr& e, LeafColumns& out) {
  if (e.kind == ex::ScalarIndexExpr::Kind::Query) {
    for (const std::string* c : out)
      if (*c == e.column) return;
    out.push_back(&e.column);
    return;
  }
  for (const auto& c : e.children) leaf_columns(*c, out);
}

// Whether the indexes should answer a read or count that they estimate at
// `estimated` rows of the `covered` rows they cover. Past a sixteenth of
// them (6.25 %) a scan of the filter's columns costs less than the rows
// fetched one by one; on fewer than `kScanFallbackRows` rows both roads
// take microseconds and the indexes keep the read.
// The share is where the roads cross over a string range on a bitmap index
// (10M rows, a range of n % of 100,000 distinct values read with one more
// column; index / scan ms at load 10): 1 % 16.8 / 126, 2 % 38.4 / 117,
// 5 % 82.7 / 120, 10 % 185 / 117 — about 18 ms a percent against a scan of
// 117-126 ms. Its count, answered from the set sizes, stays below the scan
// to 10 % (70.8 / 112). An Int64 range on a B-tree crosses sooner, at about
// 2 % (1 % 12.8 / 14.3, 2 % 15.3 / 15.4, 5 % 31.8 / 22.0): the scan of one
// Int64 column is that cheap.
constexpr uint64_t kScanFallbackShare = 16;
constexpr uint64_t kScanFallbackRows = 1 << 16;
bool index_read_pays(uint64_t estimated, uint64_t covered) {
  return covered < kScanFallbackRows || estimated * kScanFallbackShare <= covered;
}

using ColumnCoverage = boost::container::small_vector<
    std::pair<const std::string*, std::shared_ptr<const vexil_core::utils::mask::Bitmap>>, 2>;

// The fragment ids every index the expression consults covers, from each
// leaf column's (`coverage`); null when none of them records its
// fragments. Leaves on one column share one set.
std::shared_ptr<const vexil_core::utils::mask::Bitmap> covered_ids(const ex::ScalarIndexExpr& e,
                                                                   const ColumnCoverage& coverage) {
  if (e.kind == ex::ScalarIndexExpr::Kind::Query) {
    for (const auto& [column, ids] : coverage)
      if (*column == e.column) return ids;
    return nullptr;
  }
  std::shared_ptr<const vexil_core::utils::mask::Bitmap> out;
  for (const auto& c : e.children) {
    auto ids = covered_ids(*c, coverage);
    if (!ids || ids == out) continue;
    if (!out) {
      out = std::move(ids);
    } else {
      auto both = std::make_shared<vexil_core::utils::mask::Bitmap>(*out);
      *both &= *ids;
      out = std::move(both);
    }
  }
  return out;
}

}  // namespace

uint64_t Scanner::covered_rows(const PlannedFilter& filter) const {
  const auto& ids = filter.covered;
  uint64_t n = 0;
  const auto frags = scan_fragments();
  for (const auto& f : *frags)
    if (!ids || ids->contains(uint32_t(f.id))) n += f.physical_rows.value_or(0);
  return n;
}

pv::runtime::Task<Result<PlannedFilter>> Scanner::plan_filter() const {
  auto base = refine_only_filter();
  if (!base.has_value() || !base.value().full) co_return base;
  const auto& access = dataset_->index_access();
  // Scalar indexes answer the filter of a read, or of a search that is
  // prefiltered.
  bool allowed = use_scalar_index_ && (prefilter_ || !nearest_) && access;
  if (!allowed) co_return base;
  // Without a recorded physical row count a fragment's rows cannot be
  // enumerated from an index result.
  auto frags = scan_fragments();
  for (const auto& f : *frags)
    if (!f.physical_rows) co_return base;
  // What the access holds already is read without a task.
  io::exec::IndexedColumnMapRef info = access->held_scalar_index_info();
  if (!info) {
    auto found = co_await access->scalar_index_info();
    if (!found.has_value()) co_return pv::Err(std::move(found).error());
    info = std::move(found).value();
  }
  // A filter text is simplified as it is parsed; an expression set as it
  // stands is simplified here.
  Result<ex::FilterPlan> split = [&]() -> Result<ex::FilterPlan> {
    if (!filter_expr_) return ex::split_filter_plan(base.value().full, *info);
    auto planner = PV_TRY(planning_planner());
    return ex::build_filter_plan(planner, base.value().full, *info, true);
  }();
  if (!split.has_value()) co_return pv::Err(std::move(split).error());
  PlannedFilter out;
  out.refine = std::move(split.value().refine_filter);
  out.full = std::move(split.value().full_filter);
  out.index_query = std::move(split.value().index_query);
  if (out.index_query) {
    out.indexes = io::exec::scalar_index::plan_index_opener(access);
    out.single = ex::single_index_query(out.index_query);
    {
      // The index query's leaves live as long as `out`.
      LeafColumns columns;
      leaf_columns(*out.index_query, columns);
      ColumnCoverage coverage;
      for (const std::string* c : columns) {
        auto ids = access->index_coverage_at_once(*c);
        if (!ids) {
          auto found = co_await access->index_coverage(*c);
          if (!found.has_value()) co_return pv::Err(std::move(found).error());
          ids = std::move(found).value();
        }
        coverage.emplace_back(c, std::move(*ids));
      }
      out.covered = coverage.size() == 1 ? std::move(coverage[0].second) : covered_ids(*out.index_query, coverage);
    }
    // A read or count the indexes would answer with most of the rows costs
    // more through them than a scan of the filter's columns.
    if (!nearest_ && !full_text_query_) {
      // The one query estimates as the expression does, its ranges merged
      // once for the estimate and the search; a leaf is its index's own
      // estimate, asked here without a walk of its own.
      const ex::ScalarIndexExprRef& estimated = *out.single ? *out.single : out.index_query;
      std::optional<uint64_t> n;
      if (estimated->kind == ex::ScalarIndexExpr::Kind::Query) {
        auto index = co_await out.indexes->open_index(estimated->column);
        if (!index.has_value()) co_return pv::Err(std::move(index).error());
        n = index.value()->estimated_rows(*estimated->query);
      } else {
        auto walked = co_await ex::estimate_scalar_index_expr(estimated, out.indexes);
        if (!walked.has_value()) co_return pv::Err(std::move(walked).error());
        n = walked.value();
      }
      if (n && !index_read_pays(*n, covered_rows(out))) co_return base;
    }
  }
  co_return out;
}

std::pair<io::exec::FragmentList, std::vector<Fragment>> Scanner::split_by_coverage(
    const PlannedFilter& filter) const {
  auto candidates = scan_fragments();
  const auto& ids = filter.covered;
  const auto is_covered = [&](const Fragment& f) { return !ids || ids->contains(uint32_t(f.id)); };
  // Every fragment covered: the scan's own list, not a copy of it.
  if (std::all_of(candidates->begin(), candidates->end(), is_covered)) return {std::move(candidates), {}};
  std::vector<Fragment> covered, uncovered;
  for (const auto& f : *candidates) (is_covered(f) ? covered : uncovered).push_back(f);
  return {std::make_shared<const std::vector<Fragment>>(std::move(covered)), std::move(uncovered)};
}

Result<q::ExecutionPlanRef> Scanner::plan_indexed_read(const PlannedFilter& filter, const Projection& asked,
                                                       const col::Schema* gives) const {
  const Schema& ds = dataset_->schema();
  auto [covered, uncovered] = split_by_coverage(filter);
  q::ExecutionPlanRef plan = io::exec::scalar_index::new_materialize_index_exec(dataset_, filter.index_query, covered,
                                                                                filter.indexes, filter.single);
  // Row ids come from the index; the row columns of the projection are not
  // data to take.
  std::optional<Projection> data_only;
  if (asked.with_row_id || asked.with_row_addr) {
    data_only.emplace(asked);
    data_only->with_row_id = false;
    data_only->with_row_addr = false;
  }
  const Projection& projection = data_only ? *data_only : asked;
  if (!projection.field_ids.empty()) {
    // The take gives the read's columns only when nothing joins it below.
    auto t = plan_take(plan, projection, uncovered.empty() && !with_row_address_ ? gives : nullptr);
    if (!t.has_value()) return pv::Err(std::move(t).error());
    plan = std::move(t).value();
  }
  if (with_row_address_) {
    auto a = er(io::exec::rowids::new_add_row_addr_exec(plan, dataset_, 0));
    if (!a.has_value()) return pv::Err(std::move(a).error());
    plan = std::move(a).value();
  }
  if (uncovered.empty()) return plan;
  // Fragments an index does not cover yet: scanned, and the index query
  // applied as an ordinary predicate.
  auto predicate = PV_TRY(ex::scalar_index_expr_to_expr(*filter.index_query));
  auto scan_p = PV_TRY(add_columns(projection, sorted_columns(predicate), ds));
  for (const auto& c : sorted_columns(predicate)) {
    if (!sch::schema_field_by_path(ds, c)) return pv::Err(Error::schema(fmt::format("Column {} does not exist", c)));
  }
  Schema scan_schema = sch::projection_to_schema(scan_p);
  io::exec::scan::VexilScanConfig config =
      make_scan_node(true, with_row_address_, false, std::nullopt, Schema{}, false)->config();
  q::ExecutionPlanRef scan =
      io::exec::scan::new_scan_exec(dataset_, std::make_shared<const std::vector<Fragment>>(std::move(uncovered)),
                                    std::nullopt, std::make_shared<const Schema>(std::move(scan_schema)), config);
  auto planner = vexil_query::planner::new_planner(scan->schema());
  auto simplified = PV_TRY(vexil_query::planner::optimize_expr(planner, predicate));
  auto pred = PV_TRY(physical(simplified, *scan->schema()));
  auto filtered = PV_TRY(er(q::FilterExec::try_new(std::move(pred), scan)));
  auto reshaped = PV_TRY(er(io::exec::project_plan(filtered, *plan->schema(), &dataset_->derived())));
  auto both = PV_TRY(er(q::UnionExec::try_new({plan, reshaped})));
  auto one = PV_TRY(er(q::RepartitionExec::try_new(both, q::Partitioning::round_robin(1))));
  return q::ExecutionPlanRef(std::move(one));
}

Result<io::exec::PrefilterPlanSource> Scanner::plan_prefilter_source(const PlannedFilter& filter) const {
  using Source = io::exec::PrefilterPlanSource;
  const Schema& ds = dataset_->schema();
  auto filter_projection = [&]() -> Result<Projection> {
    for (const auto& c : sorted_columns(filter.refine)) {
      if (c != io::exec::kRowId && c != io::exec::kRowAddr && !sch::schema_field_by_path(ds, c)) {
        return pv::Err(Error::schema(fmt::format("Column {} does not exist", c)));
      }
    }
    return add_columns(sch::projection_empty(base_of(dataset_)), sorted_columns(filter.refine), ds);
  };
  if (filter.index_query && filter.refine) {
    auto p = PV_TRY(filter_projection());
    PlannedFilter index_part = filter;
    index_part.refine.reset();
    auto read = PV_TRY(plan_indexed_read(index_part, std::move(p)));
    auto pred = PV_TRY(physical(filter.refine, *read->schema()));
    auto f = PV_TRY(er(q::FilterExec::try_new(std::move(pred), read)));
    return Source::filtered_row_ids(std::move(f));
  }
  if (filter.index_query && prefilter_) {
    if (fragments_) {
      return pv::Err(Error::io(vexil_core::error::box_text("This operation is not supported for fragment scan")));
    }
    // The index's mask allows only rows it holds: with fragments it does
    // not cover yet, their rows are read and filtered beside it.
    if (!split_by_coverage(filter).second.empty()) {
      auto read = PV_TRY(plan_indexed_read(filter, sch::projection_empty(base_of(dataset_))));
      return Source::filtered_row_ids(std::move(read));
    }
    return Source::scalar_index_query(io::exec::scalar_index::new_scalar_index_exec(dataset_, filter.index_query));
  }
  if (!filter.index_query && filter.refine && prefilter_) {
    auto p = PV_TRY(filter_projection());
    q::ExecutionPlanRef scan = make_scan_node(true, false, true, std::nullopt, sch::projection_to_schema(p), false);
    auto pred = PV_TRY(physical(filter.refine, *scan->schema()));
    auto f = PV_TRY(er(q::FilterExec::try_new(std::move(pred), scan)));
    return Source::filtered_row_ids(std::move(f));
  }
  return Source::none();
}

namespace {

// The key prefix of the full-text columns kept per version, and the whole
// key when the query names no column.
const std::string& every_full_text_column_key() {
  static const std::string key = "full-text-columns:";
  return key;
}

// The key of the full-text columns of a query naming `columns`.
std::string full_text_columns_key(const std::vector<std::string>& columns) {
  std::string key = every_full_text_column_key();
  for (const auto& c : columns) key += fmt::format("{}:{};", c.size(), c);
  return key;
}

// The columns kept under the version's lookups for a query naming
// `columns`, or null. The key of a search of every indexed column is the
// same text each time: it is made once.
std::shared_ptr<const std::vector<FullTextColumn>> held_full_text_columns(
    const vexil::index::VersionIndexes& lookups, const std::vector<std::string>& columns) {
  auto held = columns.empty() ? lookups.derived(every_full_text_column_key())
                              : lookups.derived(full_text_columns_key(columns));
  return std::static_pointer_cast<const std::vector<FullTextColumn>>(held);
}

// The dataset's own index access, or null for another kind. The class is
// final: its exact type answers what a cast would.
const DatasetIndexAccess* own_index_access(const io::exec::IndexAccess* access) {
  if (!access || typeid(*access) != typeid(DatasetIndexAccess)) return nullptr;
  return static_cast<const DatasetIndexAccess*>(access);
}

}  // namespace

std::shared_ptr<const std::vector<FullTextColumn>> Scanner::kept_full_text_columns() const {
  const auto& access = dataset_->index_access();
  const auto* own = own_index_access(access.get());
  auto lookups = own ? own->held_lookups() : nullptr;
  return lookups ? held_full_text_columns(*lookups, full_text_query_->columns) : nullptr;
}

pv::runtime::Task<Result<std::shared_ptr<const std::vector<FullTextColumn>>>> Scanner::full_text_columns() const {
  using Columns = std::shared_ptr<const std::vector<FullTextColumn>>;
  const auto& access = dataset_->index_access();
  const auto* own = own_index_access(access.get());
  vexil::index::VersionIndexesRef lookups;
  if (own) {
    // Kept under the version's lookups: another version, dataset or
    // session has lookups of its own. A failed look-up is left to the
    // search below, which reports it.
    auto found = co_await own->lookups();
    if (found.has_value()) lookups = std::move(found).value();
  }
  if (lookups) {
    if (auto held = held_full_text_columns(*lookups, full_text_query_->columns)) co_return held;
  }
  const std::string key = full_text_columns_key(full_text_query_->columns);
  auto columns = co_await find_full_text_columns();
  if (!columns.has_value()) co_return pv::Err(std::move(columns).error());
  Columns out = std::make_shared<const std::vector<FullTextColumn>>(std::move(columns).value());
  if (lookups) out = std::static_pointer_cast<const std::vector<FullTextColumn>>(lookups->put_derived(key, out));
  co_return out;
}

pv::runtime::Task<Result<std::vector<FullTextColumn>>> Scanner::find_full_text_columns() const {
  const auto& query = *full_text_query_;
  const auto& access = dataset_->index_access();
  std::vector<std::string> names;
  // Indexes already looked up while choosing the columns.
  std::map<std::string, io::exec::IndexMetadata> known;
  if (!query.columns.empty()) {
    for (const auto& c : query.columns)
      if (std::find(names.begin(), names.end(), c) == names.end()) names.push_back(c);
  } else if (access) {
    // Every top-level string column whose index is a full-text index.
    for (const auto& f : dataset_->schema().fields) {
      auto type = fld::field_arrow_data_type(f);
      if (type.id() != col::TypeId::Utf8 && type.id() != col::TypeId::LargeUtf8) continue;
      auto meta = co_await access->index_for_column(f.name);
      if (!meta.has_value()) co_return pv::Err(std::move(meta).error());
      if (!meta.value()) continue;
      auto kind = co_await access->index_kind(*meta.value(), f.name);
      if (!kind.has_value()) co_return pv::Err(std::move(kind).error());
      if (kind.value() == vexil_index::scalar::ScalarIndexKind::Inverted) {
        names.push_back(f.name);
        known.emplace(f.name, std::move(*meta.value()));
      }
    }
  }
  if (names.empty()) {
    co_return pv::Err(invalid_input_from_string(
        "Cannot perform full text search unless an INVERTED index has been created on at least one column"));
  }
  std::vector<FullTextColumn> out;
  for (const auto& name : names) {
    std::optional<vexil_table::format::IndexMetadata> found;
    if (auto it = known.find(name); it != known.end()) {
      found = std::move(it->second);
    } else if (access) {
      auto meta = co_await access->index_for_column(name);
      if (!meta.has_value()) co_return pv::Err(std::move(meta).error());
      found = meta.value();
    }
    if (!found) co_return pv::Err(invalid_input_from_string(fmt::format("Column {} has no inverted index", name)));
    auto entries = co_await access->index_deltas(found->name);
    if (!entries.has_value()) co_return pv::Err(std::move(entries).error());
    vexil_core::utils::mask::Bitmap covered;
    for (const auto& e : entries.value()) {
      if (!e.fragment_bitmap) {
        co_return pv::Err(Error::index(fmt::format("Index {} does not record the fragments it covers", e.name)));
      }
      covered |= *e.fragment_bitmap;
    }
    FullTextColumn c;
    c.column = name;
    c.entries = std::move(entries).value();
    // Fragments of the whole version: a fragment list plays no part here.
    const auto fragments = dataset_->fragments();
    for (const auto& f : *fragments)
      if (!covered.contains(uint32_t(f.id))) c.unindexed.push_back(f);
    out.push_back(std::move(c));
  }
  co_return out;
}

namespace {

// The rows of `one` once each, with the best score found for it (a row found
// in several columns, or in both halves of the search), best first.
Result<q::ExecutionPlanRef> best_scores_first(q::ExecutionPlanRef one, std::optional<size_t> fetch) {
  q::PhysicalSortExpr key;
  key.options.descending = true;
  key.options.nulls_first = false;
  q::ExecutionPlanRef grouped;
  if (const ScoredColumns* kept = scored_columns_over(*one->schema())) {
    std::vector<q::AggregateExec::NamedExpr> group_by;
    group_by.emplace_back(kept->row_id, std::string(io::exec::kRowId));
    grouped = std::make_shared<const q::AggregateExec>(q::AggregateMode::Single, std::move(group_by),
                                                       std::vector<q::AggregateFunctionExpr>{*kept->best}, one,
                                                       kept->grouped);
    key.expr = kept->grouped_score;
  } else {
    auto row_id = PV_TRY(physical(row_id_column(), *one->schema()));
    auto score = PV_TRY(physical(score_column(), *one->schema()));
    auto max = PV_TRY(er(q::FunctionRegistry::defaults().get_aggregate("max")));
    auto best = PV_TRY(
        er(q::AggregateFunctionExpr::try_new(std::move(max), {std::move(score)}, std::string(io::exec::kScore))));
    std::vector<q::AggregateExec::NamedExpr> group_by;
    group_by.emplace_back(std::move(row_id), std::string(io::exec::kRowId));
    std::vector<q::AggregateFunctionExpr> aggregates;
    aggregates.push_back(std::move(best));
    grouped = PV_TRY(
        er(q::AggregateExec::try_new(q::AggregateMode::Single, std::move(group_by), std::move(aggregates), one)));
    key.expr = PV_TRY(physical(score_column(), *grouped->schema()));
  }
  return q::ExecutionPlanRef(
      std::make_shared<const q::SortExec>(std::vector<q::PhysicalSortExpr>{key}, grouped, fetch));
}

}  // namespace

Result<q::ExecutionPlanRef> Scanner::unindexed_text_input(const FullTextColumn& column, const q::ExprRef& full) const {
  if (column.unindexed.empty()) {
    return q::ExecutionPlanRef(std::make_shared<const q::EmptyExec>(io::exec::fts::fts_schema()));
  }
  const Schema& ds = dataset_->schema();
  std::vector<std::string> names{column.column};
  if (full) {
    for (auto& n : sorted_columns(full)) {
      if (!sch::schema_field_by_path(ds, n)) {
        return pv::Err(Error::schema(fmt::format("Column {} does not exist", n)));
      }
      names.push_back(n);
    }
  }
  auto p = PV_TRY(add_columns(sch::projection_empty(base_of(dataset_)), names, ds));
  q::ExecutionPlanRef input = make_scan_over(std::make_shared<const std::vector<Fragment>>(column.unindexed), true,
                                             false, true, std::nullopt, sch::projection_to_schema(p), false);
  if (full) {
    auto pred = PV_TRY(physical(full, *input->schema()));
    input = PV_TRY(er(q::FilterExec::try_new(std::move(pred), input)));
  }
  return input;
}

Result<q::ExecutionPlanRef> Scanner::plan_full_text_search(const PlannedFilter* inside,
                                                           const std::vector<FullTextColumn>& columns) const {
  // The rows skipped by an offset are fetched too, so that `limit` rows
  // remain after them.
  std::optional<size_t> fetch;
  if (limit_) fetch = size_t(*limit_) + size_t(offset_.value_or(0));
  // One query for both halves of the search.
  auto shared = std::make_shared<FullTextSearchQuery>(*full_text_query_);
  shared->columns.clear();
  shared->columns.reserve(columns.size());
  for (const auto& c : columns) shared->columns.push_back(c.column);
  shared->limit = fetch ? std::optional<int64_t>(int64_t(*fetch)) : std::nullopt;
  io::exec::fts::FullTextSearchQueryRef query = std::move(shared);
  // Every fragment indexed: the brute-force half has no row to score, and
  // the search's one partition goes straight on.
  const bool all_indexed =
      std::all_of(columns.begin(), columns.end(), [](const FullTextColumn& c) { return c.unindexed.empty(); });
  io::exec::fts::ColumnIndices indices;
  indices.reserve(columns.size());
  for (const auto& c : columns) indices.emplace_back(c.column, c.entries);
  io::exec::fts::FlatColumnInputs flat;
  if (!all_indexed) {
    flat.reserve(columns.size());
    const q::ExprRef& full = inside ? inside->full : kNoFilter.full;
    for (const auto& c : columns) {
      auto input = PV_TRY(unindexed_text_input(c, full));
      flat.push_back({c.column, c.entries, std::move(input)});
    }
  }
  // Without a filter the search has no rows to hold back.
  io::exec::PrefilterPlanSource source;
  if (inside) source = PV_TRY(plan_prefilter_source(*inside));
  // One index searched once gives each row at most once: nothing to merge.
  const bool one_search = all_indexed && columns.size() == 1 && columns.front().entries.size() == 1;
  q::ExecutionPlanRef searched = io::exec::fts::new_fts_exec(dataset_, std::move(indices), query, std::move(source));
  if (one_search) {
    if (const ScoredColumns* kept = scored_columns_over(*searched->schema()); kept && kept->grouped_as_searched) {
      // The search ranks its own best rows, in the sort's order (equal
      // scores by row id): the sort has nothing left to do.
      std::vector<q::PhysicalSortExpr> keys(1);
      keys.front().expr = kept->score;
      keys.front().options.descending = true;
      keys.front().options.nulls_first = false;
      return q::ExecutionPlanRef(q::SortExec::over_sorted(std::move(keys), std::move(searched), fetch));
    }
  }
  if (all_indexed) return best_scores_first(std::move(searched), fetch);
  q::ExecutionPlanRef scored = io::exec::fts::new_flat_fts_exec(dataset_, std::move(flat), std::move(query));
  auto both = PV_TRY(er(q::UnionExec::try_new({searched, scored})));
  auto one = PV_TRY(er(q::RepartitionExec::try_new(both, q::Partitioning::round_robin(1))));
  return best_scores_first(std::move(one), fetch);
}

pv::runtime::Task<Result<std::optional<VectorIndexPlan>>> Scanner::vector_index_plan() const {
  using Out = std::optional<VectorIndexPlan>;
  const auto& access = dataset_->index_access();
  if (!access) co_return Out();
  VectorIndexPlan plan;
  if (const io::exec::VectorIndexEntriesRef* kept = access->kept_vector_index_entries(nearest_->column)) {
    // Kept by the access, which the source keeps: counted on the query's
    // hold of the source.
    if (!*kept) co_return Out();
    plan.index = io::exec::VectorIndexEntriesRef(dataset_, kept->get());
  } else {
    auto found = co_await access->vector_index_entries(nearest_->column, dataset_->fragments());
    if (!found.has_value()) co_return pv::Err(std::move(found).error());
    if (!found.value()) co_return Out();
    plan.index = std::move(found).value();
  }
  const auto& entries = plan.index->entries;
  if (!entries.empty() && (nearest_->refine_factor || (!plan.index->unindexed.empty() && !fast_search_))) {
    std::string uuid = vexil_table::format::uuid_to_string(entries.front().uuid);
    auto opened = co_await access->open_vector_index(nearest_->column, std::move(uuid));
    if (!opened.has_value()) co_return pv::Err(std::move(opened).error());
    plan.metric = opened.value()->distance_type();
    plan.opened.push_back(std::move(opened).value());
  }
  co_return Out(std::move(plan));
}

namespace {

// Whether a search of `index` also searches, exactly, the fragments the
// index does not cover yet.
bool searches_uncovered(const VectorIndexPlan& index, bool fast_search) {
  return !index.index->unindexed.empty() && !fast_search;
}

}  // namespace

Result<q::ExecutionPlanRef> Scanner::plan_ann(const PlannedFilter* inside, const VectorIndexPlan& index,
                                              const Projection* kept, bool keep_vectors) const {
  const Query& qv = *nearest_;
  // The index would hand no candidate to re-rank.
  if (qv.refine_factor == 0u) return pv::Err(invalid_input_from_string("Refine factor can not be zero"));
  const Schema& ds = dataset_->schema();
  PlannedFilter none;
  auto source = PV_TRY(plan_prefilter_source(inside ? *inside : none));
  io::exec::knn::AnnQuery a;
  a.column = qv.column;
  a.key = qv.key;
  a.k = qv.k;
  a.nprobes = qv.nprobes;
  a.ef = qv.ef;
  a.refine_factor = qv.refine_factor;
  q::ExecutionPlanRef plan = PV_TRY(io::exec::knn::new_ann_ivf_search_plan(
      dataset_, io::exec::knn::IndexDeltasRef(index.index, &index.index->entries), a, source, index.opened));
  // Candidates are re-ranked, and uncovered rows searched, by the index's
  // own metric.
  const DistanceType metric = index.metric.value_or(qv.metric_type);
  auto top_k = [&](q::ExecutionPlanRef input, bool vectors) {
    return exact_top_k(std::move(input), qv.column, qv.key, metric, qv.k, vectors, dataset_->derived());
  };
  const bool merge = searches_uncovered(index, fast_search_);
  if (qv.refine_factor || merge) {
    // Exact distances over the stored vectors of the candidates. A re-rank
    // of the index's candidates alone reads the result's cheap columns in
    // the same take: the k rows that stay then hold them already.
    Projection base = merge || !kept ? sch::projection_empty(base_of(dataset_)) : *kept;
    auto vector_projection = PV_TRY(add_columns(std::move(base), {qv.column}, ds));
    plan = PV_TRY(plan_take(plan, std::move(vector_projection)));
  }
  if (merge) {
    // Fragments the index does not cover yet: searched exactly, under the
    // whole filter when the search is prefiltered.
    std::vector<std::string> cols{qv.column};
    q::ExprRef full = inside ? inside->full : q::ExprRef();
    if (full)
      for (auto& c : sorted_columns(full)) cols.push_back(c);
    auto p = PV_TRY(add_columns(sch::projection_empty(base_of(dataset_)), cols, ds));
    q::ExecutionPlanRef scan = make_exact_search_scan(io::exec::FragmentList(index.index, &index.index->unindexed),
                                                      qv.column, sch::projection_to_schema(p));
    if (full) {
      auto pred = PV_TRY(physical(full, *scan->schema()));
      scan = PV_TRY(er(q::FilterExec::try_new(std::move(pred), scan)));
    }
    // Its rows meet the index's candidates, which hold their vectors.
    auto flat = PV_TRY(top_k(scan, true));
    auto reshaped = PV_TRY(er(io::exec::project_plan(flat, *plan->schema(), &dataset_->derived())));
    // The exact half first, the index half second.
    auto both = PV_TRY(er(q::UnionExec::try_new({reshaped, plan})));
    plan = PV_TRY(er(q::RepartitionExec::try_new(both, q::Partitioning::round_robin(1))));
    return top_k(plan, keep_vectors);
  }
  if (qv.refine_factor) return top_k(plan, keep_vectors);
  return plan;
}

namespace {

// What a version keeps of the plan above a search of one index with no
// filter: that part depends on the output, the row columns asked, the
// limit, the offset and the take's read-ahead, never on the searched text.
// `output` is the address of the output it was planned for, which the
// version keeps too (the address is in the key, so it names no other output
// while this is kept); no handle on it is kept here, as a scanner's handle
// on it may count on a hold of the source, which keeps this. The top node is
// a take over the search, kept as its schemas and settings (a node holds
// the source, which keeps this), or none when the search plan is the whole
// plan.
struct KeptSearchTop {
  const void* output = nullptr;
  col::SchemaRef searched;
  struct Take {
    io::exec::SchemaPtr original;
    io::exec::SchemaPtr to_take;
    col::SchemaRef output;
    size_t batch_readahead = 0;
    bool picks_columns = false;
    // Depends on the searched and output schemas alone, both kept here.
    bool input_lacks_output = false;
  };
  std::optional<Take> take;
};

// The node as a take, or null. The class is final: its exact type answers
// what a cast would.
const io::exec::take::TakeExec* take_node(const q::ExecutionPlan& plan) {
  if (typeid(plan) != typeid(io::exec::take::TakeExec)) return nullptr;
  return static_cast<const io::exec::take::TakeExec*>(&plan);
}

// A search plan whose part above may be kept: the sort of a search whose
// prefilter runs no plan of its own (no rule of the optimizer can change it).
// Both node classes are final: their exact types answer what casts would.
bool searched_alone(const q::ExecutionPlan& plan) {
  if (typeid(plan) != typeid(q::SortExec)) return false;
  const q::ExecutionPlan& input = *static_cast<const q::SortExec&>(plan).input();
  if (typeid(input) != typeid(io::exec::fts::FtsExec)) return false;
  return !static_cast<const io::exec::fts::FtsExec&>(input).prefilter_source().has_plan();
}

}  // namespace

Result<q::ExecutionPlanRef> Scanner::build_plan(std::optional<uint64_t> live_rows) const {
  auto filter = refine_only_filter();
  if (!filter.has_value()) return pv::Err(std::move(filter).error());
  return assemble(live_rows, std::move(filter).value());
}

bool Scanner::Output::names(std::string_view name) const {
  if (physical_only)
    return std::any_of(physical.fields.begin(), physical.fields.end(), [&](const Field& f) { return f.name == name; });
  return std::any_of(exprs.begin(), exprs.end(), [&](const auto& e) { return e.second == name; });
}

bool Scanner::gives_input_unchanged(const Output& out, const col::Schema& input) const {
  // The expressions in output order, each a plain reference to the input
  // column at its own place. The output's names are distinct, so the input
  // column at that place is the first of its name when all before it
  // matched too.
  size_t at = 0;
  auto at_place = [&](std::string_view name) {
    if (at >= input.num_fields() || input.field(at).name() != name) return false;
    ++at;
    return true;
  };
  auto in_place = [&](const q::Expr* e, std::string_view name) {
    return e && e->kind == q::ExprKind::Column && e->name == name && at_place(name);
  };
  if (out.physical_only) {
    for (const auto& f : out.physical.fields)
      if (!at_place(f.name)) return false;
  }
  for (const auto& [e, name] : out.exprs)
    if (!in_place(e.get(), name)) return false;
  for (auto [on, name] :
       {std::pair{bool(nearest_), io::exec::kDistance}, std::pair{bool(full_text_query_), io::exec::kScore},
        std::pair{with_row_id_ && !implicit_row_id_, io::exec::kRowId},
        std::pair{with_row_address_ && !implicit_row_address_, io::exec::kRowAddr}}) {
    if (!on) continue;
    if (out.names(name)) continue;
    const q::ExprRef* added = added_column(name);
    if (!added || !in_place(added->get(), name)) return false;
  }
  return at == input.num_fields();
}

Result<q::ExecutionPlanRef> Scanner::assemble(std::optional<uint64_t> live_rows, const PlannedFilter& filter,
                                              const std::vector<FullTextColumn>* full_text,
                                              const VectorIndexPlan* ann) const {
  std::shared_ptr<const Output> kept = planned_output_;
  // Every column of the version: the source keeps that output too.
  const bool every_column = !projection_;
  // The output is one the version keeps (a projection of plain references
  // is kept when it is set).
  const bool output_kept = kept || every_column;
  if (!kept && every_column) kept = dataset_->derived().get_as<Output>(every_column_key());
  if (!kept) {
    auto out_r = output();
    if (!out_r.has_value()) return pv::Err(std::move(out_r).error());
    kept = std::make_shared<const Output>(std::move(out_r).value());
    if (every_column) kept = dataset_->derived().put_as<Output>(every_column_key(), kept);
  }
  const Output& out = *kept;
  const Schema& ds = dataset_->schema();
  if ((out.reads_row_id && !with_row_id_) || (out.reads_row_addr && !with_row_address_)) {
    // Output expressions over the row columns: every source then carries
    // them, and only the expressions name them in the output.
    Scanner widened = *this;
    widened.implicit_row_id_ = out.reads_row_id && !with_row_id_;
    widened.implicit_row_address_ = out.reads_row_addr && !with_row_address_;
    widened.with_row_id_ = with_row_id_ || out.reads_row_id;
    widened.with_row_address_ = with_row_address_ || out.reads_row_addr;
    return widened.assemble(live_rows, filter, full_text, ann);
  }
  if (nearest_ && full_text_query_) {
    return pv::Err(invalid_input_from_string("Cannot have both nearest and full text search"));
  }
  if (out.physical.fields.empty() && !with_row_id_ && !with_row_address_ && !nearest_ && !full_text_query_) {
    return pv::Err(
        invalid_input_from_string("no columns were selected and with_row_id is false, there is nothing to scan"));
  }
  if (const Field* blob = first_blob_field(out.physical)) {
    return pv::Err(Error::not_supported(
        vexil_core::error::box_text(fmt::format("Scanning blob columns such as \"{}\" is not yet supported", blob->name))));
  }
  // The version's columns the projections below are over, made once for
  // the plan (a search's kept top needs none).
  std::shared_ptr<const vexil_core::datatypes::ProjectionBase> base;
  q::ExprRef refine = filter.refine;

  // The result's columns over a plan giving `s`: the output's dataset
  // columns, then the extras `s` holds. A take on top fetches output
  // columns only, never an extra: it is built giving these columns.
  auto result_over = [&](const col::Schema& s) {
    col::Fields result = out.physical_columns->fields();
    auto add_extra = [&](std::string_view name) {
      if (auto pos = s.index_of(name)) result.push_back(s.field_ref(*pos));
    };
    if (nearest_) add_extra(io::exec::kDistance);
    if (full_text_query_) add_extra(io::exec::kScore);
    if (with_row_id_) add_extra(io::exec::kRowId);
    if (with_row_address_) add_extra(io::exec::kRowAddr);
    return col::Schema(std::move(result));
  };
  // What the take on top, if one is built, is to give, and the plan under
  // that take, whose extras they hold.
  std::optional<col::Schema> top_gives;
  q::ExecutionPlanRef under_top;
  q::ExecutionPlanRef plan;
  bool limit_applied = false;
  // The plan holds every output column: no take is left to build.
  bool read_whole = false;
  // The plan is a plain scan of every output column and every ordering
  // column: a take over it would find nothing left to fetch.
  bool scan_reads_all = false;
  // The key of the part above a search that the version may keep, with the
  // search plan it is planned over.
  std::optional<std::pair<std::string, q::ExecutionPlanRef>> search_top;
  // The search plan holds the cheap output columns already: a re-rank of
  // the index's candidates alone read them with the vectors.
  bool early_read = false;
  // The finished plan; the part above the search is kept when it is the
  // search plan itself or one take over it.
  auto finish = [&](q::ExecutionPlanRef top) -> Result<q::ExecutionPlanRef> {
    auto done = er(io::exec::optimizer::optimize_plan(std::move(top)));
    if (!done.has_value() || !search_top) return done;
    const auto& [key, searched] = *search_top;
    const q::ExecutionPlanRef& final_plan = done.value();
    std::optional<KeptSearchTop::Take> take;
    if (final_plan != searched) {
      const auto* t = take_node(*final_plan);
      if (!t || t->input() != searched) return done;
      take = KeptSearchTop::Take{t->original_projection(), t->schema_to_take(), t->schema(),
                                 t->batch_readahead(),     t->picks_columns(),  t->input_lacks_output()};
    }
    dataset_->derived().put_as<KeptSearchTop>(
        key, std::make_shared<const KeptSearchTop>(KeptSearchTop{kept.get(), searched->schema(), std::move(take)}));
    return done;
  };
  if (nearest_) {
    std::optional<PlannedFilter> inside;
    if (prefilter_) {
      if (!filter.empty()) inside = filter;
      refine.reset();
    } else {
      // The search sees no filter: the whole filter applies to its rows.
      refine = filter.full;
    }
    // A re-rank fetches the cheap output columns, which the early take
    // below would fetch, with the candidates' vectors.
    std::optional<Projection> cheap;
    if (ann && nearest_->refine_factor) cheap = early_columns(out);
    early_read = cheap && !searches_uncovered(*ann, fast_search_);
    // The vectors stay with the nearest rows only when the result reads
    // them: the re-rank and the exact search need them for the distances
    // alone.
    const Field* vectors = sch::schema_field_by_path(ds, nearest_->column);
    const bool keep_vectors = !vectors || out.read_ids.count(vectors->id) > 0;
    auto p = ann ? plan_ann(inside ? &*inside : nullptr, *ann, cheap ? &*cheap : nullptr, keep_vectors)
                 : plan_nearest(inside ? &*inside : nullptr, keep_vectors);
    if (!p.has_value()) return pv::Err(std::move(p).error());
    plan = std::move(p).value();
    // Every search plan ends in its k nearest rows: a limit of k or more
    // with no offset to skip has nothing to cut.
    limit_applied = limit_ && *limit_ >= 0 && uint64_t(*limit_) >= nearest_->k && offset_.value_or(0) == 0;
    if (with_row_address_) {
      auto a = er(io::exec::rowids::new_add_row_addr_exec(plan, dataset_, plan->schema()->num_fields()));
      if (!a.has_value()) return pv::Err(std::move(a).error());
      plan = std::move(a).value();
    }
  } else if (full_text_query_) {
    if (!full_text) {
      return pv::Err(invalid_input_from_string("a full-text search is planned only through create_plan"));
    }
    std::optional<PlannedFilter> inside;
    if (prefilter_) {
      if (!filter.empty()) inside = filter;
      refine.reset();
    } else {
      refine = filter.full;
    }
    auto p = plan_full_text_search(inside ? &*inside : nullptr, *full_text);
    if (!p.has_value()) return pv::Err(std::move(p).error());
    plan = std::move(p).value();
    // The search's sort keeps the best `limit` rows; with no offset to skip
    // nothing above it has more to cut.
    limit_applied = limit_ && offset_.value_or(0) == 0;
    if (output_kept && !filter.refine && !filter.full && !filter.index_query && !ordering_ && !with_row_address_ &&
        early_load_rule_.kind == EarlyLoadRule::Kind::ByWidth && searched_alone(*plan)) {
      // The settings as fixed-width bytes: a key of one length, read by no
      // one but this lookup.
      const uint64_t fields[] = {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(kept.get())),
                                 static_cast<uint64_t>(limit_ ? *limit_ : -1),
                                 static_cast<uint64_t>(offset_ ? *offset_ : -1),
                                 static_cast<uint64_t>(batch_readahead_),
                                 uint64_t(with_row_id_) | uint64_t(implicit_row_id_) << 1 |
                                     uint64_t(implicit_row_address_) << 2};
      static constexpr std::string_view kind = "scanner-search-top";
      char bytes[kind.size() + sizeof fields];
      std::memcpy(bytes, kind.data(), kind.size());
      std::memcpy(bytes + kind.size(), fields, sizeof fields);
      const std::string_view key(bytes, sizeof bytes);
      const auto& schema = plan->schema();
      if (const auto* top = dataset_->derived().find_as<KeptSearchTop>(key);
          top && top->output == kept.get() && (top->searched == schema || *top->searched == *schema)) {
        if (!top->take) return plan;
        const auto& t = *top->take;
        return q::ExecutionPlanRef(
            std::make_shared<const io::exec::take::TakeExec>(dataset_, t.original, t.to_take, std::move(plan), t.output,
                                                             t.batch_readahead, t.picks_columns, t.input_lacks_output));
      }
      search_top.emplace(std::string(key), plan);
    }
    if (with_row_address_) {
      auto a = er(io::exec::rowids::new_add_row_addr_exec(plan, dataset_, plan->schema()->num_fields()));
      if (!a.has_value()) return pv::Err(std::move(a).error());
      plan = std::move(a).value();
    }
  } else if (filter.index_query) {
    // Scalar indexes answer the filter, or its index part: rows come by id,
    // with the output columns, or with the cheap ones and the residual's.
    base = base_of(dataset_);
    Projection p{base, out.read_ids};
    if (refine) {
      auto with_filter = add_columns(sch::projection_empty(base), sorted_columns(refine), ds);
      if (!with_filter.has_value()) return pv::Err(std::move(with_filter).error());
      p = sch::projection_union_matching_fields(std::move(with_filter).value(),
                                                [this](const Field& f) { return loads_early(f); });
      PV_TRY(refuse_blob_filter_columns(p));
    }
    // With neither a residual filter, an ordering nor a limit, this read
    // fetches every output column and its take is the top: it gives the
    // result's columns itself, and the takes below have nothing to fetch.
    read_whole = !refine && !ordering_ && !limit_ && !offset_;
    if (read_whole) top_gives = result_over(*io::exec::scalar_index::row_id_schema());
    auto r = plan_indexed_read(filter, p, top_gives ? &*top_gives : nullptr);
    if (!r.has_value()) return pv::Err(std::move(r).error());
    plan = std::move(r).value();
  } else if (refine && pushdown_allowed(refine)) {
    // First-format files keep statistics per batch: the scan reads only the
    // batches the filter may pass, and applies the filter itself.
    io::exec::scan::VexilScanConfig config;
    config.batch_readahead = batch_readahead_;
    config.fragment_readahead = fragment_readahead_.value_or(4);
    config.with_row_id = with_row_id_;
    config.with_row_address = with_row_address_;
    config.ordered_output = ordered_;
    // The node reads every column the plan needs above it (the ordering's
    // too): it gives no row ids to take the others by unless asked.
    base = base_of(dataset_);
    Projection read = sch::projection_union_schema(sch::projection_empty(base), out.physical);
    read = PV_TRY(add_ordering_columns(std::move(read), ordering_, ds));
    read = PV_TRY(add_filtered_children(std::move(read), refine));
    plan = PV_TRY(er(io::exec::pushdown_scan::VexilPushdownScanExec::try_new(
        dataset_, scan_fragments(), std::make_shared<const Schema>(sch::projection_to_schema(read)), refine, config)));
    refine.reset();
  } else if (refine) {
    // Filtered scan: the filter's columns and the cheap columns first, the
    // rest fetched for the rows that pass. A count reads the filter's
    // columns alone, without row ids: nothing is fetched after the filter.
    base = base_of(dataset_);
    Projection p = sch::projection_empty(base);
    auto with_filter = add_columns(std::move(p), sorted_columns(refine), ds);
    if (!with_filter.has_value()) return pv::Err(std::move(with_filter).error());
    p = std::move(with_filter).value();
    if (!counts_only_)
      p = sch::projection_union_matching_fields(std::move(p), [this](const Field& f) { return loads_early(f); });
    PV_TRY(refuse_blob_filter_columns(p));
    // Row ids are made only when something above the filter reads them: a
    // take of columns the scan leaves out, or the caller. Otherwise every
    // row the filter drops would have its id written for nothing.
    bool ids = with_row_id_ || p.with_row_id;
    if (!counts_only_ && !ids) {
      Projection above = sch::projection_union_schema(sch::projection_empty(base), out.physical);
      above = PV_TRY(add_ordering_columns(std::move(above), ordering_, ds));
      ids = std::any_of(above.field_ids.begin(), above.field_ids.end(),
                        [&](int32_t id) { return !p.field_ids.count(id); });
    }
    plan = make_scan_node(ids, with_row_address_ || p.with_row_addr, false, std::nullopt, sch::projection_to_schema(p),
                          ordered_ && !ordering_);
  } else {
    std::optional<std::pair<uint64_t, uint64_t>> range;
    auto frags = scan_fragments();
    bool legacy = std::any_of(frags->begin(), frags->end(), [](const Fragment& f) {
      return !f.files.empty() && io::exec::scan::is_legacy_fragment(f);
    });
    if ((limit_ || offset_) && !ordering_ && !legacy && live_rows) {
      uint64_t n = *live_rows;
      int64_t N = int64_t(n);
      int64_t start = offset_ ? std::min(*offset_, N) : 0;
      int64_t end = limit_ ? std::min(start + *limit_, N) : N;
      range = std::pair<uint64_t, uint64_t>(uint64_t(start), uint64_t(end));
      limit_applied = true;
    }
    // A column the ordering adds is fetched by row id: without row ids a
    // plain scan has none to fetch it by.
    if (ordering_ && !with_row_id_) {
      for (const auto& o : *ordering_) {
        if (sch::schema_field_by_path(out.physical, o.column_name)) continue;
        return pv::Err(io::exec::from_query_error(
            q::QueryError::plan("TakeExec requires the input plan to have a column named '_rowid'")));
      }
    }
    // The ordering's columns are read with the output's.
    base = base_of(dataset_);
    Projection read = sch::projection_union_schema(sch::projection_empty(base), out.physical);
    read = PV_TRY(add_ordering_columns(std::move(read), ordering_, ds));
    // Without ordering columns of its own the scan reads the output's
    // columns, under the output's Arrow form.
    if (read.field_ids.size() == out.read_ids.size()) {
      plan = make_scan_node(with_row_id_, with_row_address_, false, range, out.physical, ordered_ && !ordering_,
                            out.physical_columns);
    } else {
      plan = make_scan_node(with_row_id_, with_row_address_, false, range, sch::projection_to_schema(read),
                            ordered_ && !ordering_);
    }
    scan_reads_all = true;
  }

  // Early take: cheap output columns, the filter's and the ordering's.
  if (!base) base = base_of(dataset_);
  // A read that fetched the whole output has no late take: its columns
  // are not copied for one.
  Projection late{base, {}};
  bool late_needed = !read_whole;
  if (!read_whole) {
    late.field_ids = out.read_ids;
    Projection p = early_columns(out);
    if (refine) {
      auto r = add_columns(std::move(p), sorted_columns(refine), ds);
      if (!r.has_value()) return pv::Err(std::move(r).error());
      p = std::move(r).value();
    }
    p = PV_TRY(add_ordering_columns(std::move(p), ordering_, ds));
    p.with_row_id = false;
    p.with_row_addr = false;
    // Every output column among these: the plan holds them all after this
    // take, and the late take has nothing left to fetch.
    late_needed =
        std::any_of(late.field_ids.begin(), late.field_ids.end(), [&](int32_t id) { return !p.field_ids.count(id); });
    // Nothing above this take: neither a filter, a sort, a limit nor the
    // late take.
    if (!late_needed && !refine && !ordering_ && (limit_applied || !(limit_ || offset_))) {
      top_gives = result_over(*plan->schema());
      under_top = plan;
    }
    // With no filter or ordering column to add, the early take would fetch
    // nothing the plan lacks.
    if (!(early_read && !refine && !ordering_) && !scan_reads_all) {
      auto t = plan_take(plan, p, top_gives ? &*top_gives : nullptr);
      if (!t.has_value()) return pv::Err(std::move(t).error());
      plan = std::move(t).value();
    }
  }
  if (refine) {
    auto pred = physical(refine, *plan->schema());
    if (!pred.has_value()) return pv::Err(std::move(pred).error());
    auto f = er(q::FilterExec::try_new(std::move(pred).value(), plan));
    if (!f.has_value()) return pv::Err(std::move(f).error());
    plan = std::move(f).value();
  }
  if (ordering_) {
    std::vector<q::PhysicalSortExpr> keys;
    for (const auto& o : *ordering_) {
      auto e = physical(q::col(o.column_name), *plan->schema());
      if (!e.has_value()) return pv::Err(std::move(e).error());
      q::PhysicalSortExpr k;
      k.expr = std::move(e).value();
      k.options.descending = !o.ascending;
      k.options.nulls_first = o.nulls_first;
      keys.push_back(std::move(k));
    }
    plan = std::make_shared<const q::SortExec>(std::move(keys), plan);
  }
  // A limit of 0 gives no row; skip and fetch apply once.
  if (!limit_applied && (limit_ || offset_)) {
    std::optional<size_t> fetch;
    if (limit_) fetch = size_t(*limit_);
    plan = std::make_shared<const q::GlobalLimitExec>(plan, size_t(offset_.value_or(0)), fetch);
  }
  // Late take: the remaining output columns.
  if (late_needed) {
    top_gives = result_over(*plan->schema());
    under_top = plan;
    if (!scan_reads_all) {
      auto t = plan_take(plan, late, &*top_gives);
      if (!t.has_value()) return pv::Err(std::move(t).error());
      plan = std::move(t).value();
    }
  }
  // Exact result schema: the output's dataset columns, then the extras.
  {
    // The take on top gives them, or none was built: the plan is the one
    // they were worked out over.
    const bool gives_them = top_gives && plan != under_top && plan->schema()->fields_equal(*top_gives);
    const bool known = top_gives && (plan == under_top || gives_them);
    col::Schema target = known ? std::move(*top_gives) : result_over(*plan->schema());
    // A take on top that was not built giving them (one a search planned
    // under a take that fetched nothing) picks the result's columns itself.
    if (const auto* take = take_node(*plan); take && !gives_them && !take->schema()->fields_equal(target)) {
      if (auto narrowed = io::exec::take::take_giving(*take, target)) plan = std::move(*narrowed);
    }
    // A take found giving them already is left as it is.
    if (!gives_them) {
      auto r = er(io::exec::project_plan(plan, target, &dataset_->derived()));
      if (!r.has_value()) return pv::Err(std::move(r).error());
      plan = std::move(r).value();
    }
  }
  // Final projection: the requested expressions, then the extras not
  // already there by name.
  if (gives_input_unchanged(out, *plan->schema())) return finish(std::move(plan));
  std::vector<q::ProjectionExec::NamedExpr> exprs;
  std::set<std::string> names;
  auto requested = [&](const q::ExprRef& e, const std::string& name) -> Status {
    auto pe = PV_TRY(physical(e, *plan->schema()));
    exprs.emplace_back(std::move(pe), name);
    names.insert(name);
    return {};
  };
  if (out.physical_only) {
    for (const auto& f : out.physical.fields) PV_TRY(requested(q::col(f.name), f.name));
  }
  for (const auto& [e, name] : out.exprs) PV_TRY(requested(e, name));
  auto extra = [&](bool on, std::string_view name) -> Status {
    if (!on || names.count(std::string(name))) return {};
    const q::ExprRef* added = added_column(name);
    auto pe = PV_TRY(physical(added ? *added : q::col(std::string(name)), *plan->schema()));
    exprs.emplace_back(std::move(pe), std::string(name));
    return {};
  };
  for (auto [on, name] :
       {std::pair{bool(nearest_), io::exec::kDistance}, std::pair{bool(full_text_query_), io::exec::kScore},
        std::pair{with_row_id_ && !implicit_row_id_, io::exec::kRowId},
        std::pair{with_row_address_ && !implicit_row_address_, io::exec::kRowAddr}}) {
    auto st = extra(on, name);
    if (!st.has_value()) return pv::Err(std::move(st).error());
  }
  // A projection giving every input column in place, under its own name,
  // is left out: it would return its input unchanged.
  bool identity = exprs.size() == plan->schema()->num_fields();
  for (size_t i = 0; identity && i < exprs.size(); ++i) {
    const auto c = exprs[i].first->as_column();
    identity = c && c->index == i && c->name == exprs[i].second && plan->schema()->field(i).name() == c->name;
  }
  if (!identity) {
    auto node = er(q::ProjectionExec::try_new(std::move(exprs), plan));
    if (!node.has_value()) return pv::Err(std::move(node).error());
    plan = std::move(node).value();
  }
  return finish(std::move(plan));
}

// An info span of the scanner; its names are made only when info spans are
// recorded.
static pv::tracing::Span info_span(const char* name) {
  if (!pv::tracing::enabled(pv::tracing::Level::info)) return pv::tracing::Span();
  return pv::tracing::Span::make(pv::tracing::Level::info, kTarget, name);
}

// The stream's span is entered only once a batch is in hand, where nothing
// records an event: only a subscriber, told of each new span, ever sees it.
// With none installed it is not made.
DatasetRecordBatchStream::DatasetRecordBatchStream(q::SendableRecordBatchStream inner)
    : span_(pv::tracing::has_subscribers() ? info_span("DatasetRecordBatchStream") : pv::tracing::Span()),
      inner_(std::move(inner)) {}

// An error of the running plan as the scan's reader gets it: the query
// engine's kind does not survive, its text does.
static Error running_plan_error(const q::QueryError& e) {
  return Error::io(vexil_core::error::box_text(e.display()));
}

std::optional<Result<col::RecordBatch>> DatasetRecordBatchStream::as_batch(std::optional<Item>&& item) const {
  using Out = std::optional<Result<col::RecordBatch>>;
  if (!item) return Out();
  if (!item->has_value()) return Out(pv::Err(running_plan_error(item->error())));
  return Out(std::move(*item).value());
}

std::optional<q::RecordBatchStream::Item> DatasetRecordBatchStream::as_item(std::optional<Item>&& item) const {
  if (item && !item->has_value()) {
    return std::optional<Item>(pv::Err(io::exec::to_query_error(running_plan_error(item->error()))));
  }
  return std::move(item);
}

pv::runtime::Task<std::optional<Result<col::RecordBatch>>> DatasetRecordBatchStream::next_batch() {
  auto item = co_await inner_->next();
  // The span is current only while this frame runs (the await hands the
  // thread to other work).
  auto entered = span_.enter();
  co_return as_batch(std::move(item));
}

pv::query::InHand<Result<col::RecordBatch>> DatasetRecordBatchStream::next_batch_in_hand() {
  using Out = pv::query::InHand<Result<col::RecordBatch>>;
  auto now = inner_->next_in_hand();
  if (!now.ready) return Out::later();
  auto entered = span_.enter();
  return Out::of(as_batch(std::move(now.item)));
}

pv::runtime::Task<std::optional<q::RecordBatchStream::Item>> DatasetRecordBatchStream::next() {
  auto item = co_await inner_->next();
  auto entered = span_.enter();
  co_return as_item(std::move(item));
}

pv::query::InHand<q::RecordBatchStream::Item> DatasetRecordBatchStream::next_in_hand() {
  auto now = inner_->next_in_hand();
  if (!now.ready) return pv::query::InHand<Item>::later();
  auto entered = span_.enter();
  return pv::query::InHand<Item>::of(as_item(std::move(now.item)));
}

DatasetRecordBatchStreamPtr new_dataset_record_batch_stream(q::SendableRecordBatchStream inner) {
  return std::make_unique<DatasetRecordBatchStream>(std::move(inner));
}

pv::runtime::Task<Result<std::vector<col::RecordBatch>>> collect_batches(DatasetRecordBatchStreamPtr stream) {
  std::vector<col::RecordBatch> out;
  for (;;) {
    auto now = stream->next_batch_in_hand();
    std::optional<Result<col::RecordBatch>> batch;
    if (now.ready) {
      batch = std::move(now.item);
    } else {
      batch = co_await stream->next_batch();
    }
    if (!batch) break;
    if (!batch->has_value()) co_return pv::Err(std::move(*batch).error());
    out.push_back(std::move(*batch).value());
    if (stream->size_hint().second == size_t(0)) break;
  }
  co_return out;
}

// The plan started, its stream opened under the caller's span.
static Result<DatasetRecordBatchStreamPtr> start_scan(const pv::tracing::Span& span, q::ExecutionPlanRef plan) {
  auto entered = span.enter();
  auto stream = vexil_query::exec::run_plan_stream(std::move(plan));
  if (!stream.has_value()) return pv::Err(std::move(stream).error());
  return new_dataset_record_batch_stream(std::move(stream).value());
}

pv::runtime::Task<Result<DatasetRecordBatchStreamPtr>> Scanner::try_into_dataset_stream() const {
  auto span = info_span("try_into_stream");
  auto plan = co_await create_plan();
  if (!plan.has_value()) co_return pv::Err(std::move(plan).error());
  co_return start_scan(span, std::move(plan).value());
}

pv::runtime::Task<Result<q::SendableRecordBatchStream>> Scanner::try_into_stream() const {
  auto span = info_span("try_into_stream");
  auto plan = co_await create_plan();
  if (!plan.has_value()) co_return pv::Err(std::move(plan).error());
  auto stream = start_scan(span, std::move(plan).value());
  if (!stream.has_value()) co_return pv::Err(std::move(stream).error());
  co_return q::SendableRecordBatchStream(std::move(stream).value());
}

pv::runtime::Task<Result<q::SendableRecordBatchStream>> plan_and_execute(const Scanner& scanner,
                                                                         vexil_query::exec::ExecutionOptions options) {
  auto plan = co_await scanner.create_plan();
  if (!plan.has_value()) co_return pv::Err(std::move(plan).error());
  co_return vexil_query::exec::run_plan_stream(std::move(plan).value(), options);
}

pv::runtime::Task<Result<std::vector<col::RecordBatch>>> Scanner::try_into_batches() const {
  auto stream = co_await try_into_dataset_stream();
  if (!stream.has_value()) co_return pv::Err(std::move(stream).error());
  co_return co_await collect_batches(std::move(stream).value());
}

pv::runtime::Task<Result<uint64_t>> Scanner::count_rows() const {
  PV_INFO(kTarget, "count_rows");
  bool plain = !filter_sql_ && !filter_expr_ && !nearest_ && !full_text_query_ && !limit_ && !offset_;
  if (plain) {
    uint64_t n = 0;
    auto frags = scan_fragments();
    for (const auto& f : *frags) {
      auto c = co_await dataset_->count_live_rows(f);
      if (!c.has_value()) co_return pv::Err(std::move(c).error());
      n += c.value();
    }
    co_return n;
  }
  // Count the rows of the plan over no data column.
  Scanner counting = *this;
  counting.projection_ = std::make_shared<const ProjectionPairs>();
  counting.planned_output_.reset();
  counting.with_row_id_ = true;
  Result<q::ExecutionPlanRef> plan = pv::Err(Error::internal("no count plan"));
  if (!nearest_ && !full_text_query_ && !limit_ && !offset_) {
    auto filter = co_await counting.plan_filter();
    if (!filter.has_value()) co_return pv::Err(std::move(filter).error());
    if (filter.value().index_query && !filter.value().refine) {
      // The indexes answer the whole filter: their result is counted as it
      // is, and only fragments they do not cover are scanned.
      co_return co_await counting.count_indexed(filter.value());
    }
    // A scan counts the rows of the filter's own columns: no row id is read
    // for the rows it drops.
    if (!filter.value().index_query && filter.value().refine && !ordering_) {
      auto columns = sorted_columns(filter.value().refine);
      const Schema& ds = dataset_->schema();
      const bool plain = !columns.empty() && std::all_of(columns.begin(), columns.end(), [&](const std::string& c) {
        return c != io::exec::kRowId && c != io::exec::kRowAddr && c.find('.') == std::string::npos &&
               sch::schema_field_by_path(ds, c);
      });
      if (plain && counting.project(columns).has_value()) {
        counting.planned_output_.reset();
        counting.with_row_id_ = false;
        counting.counts_only_ = true;
      }
    }
    plan = counting.assemble(std::nullopt, std::move(filter).value());
  } else {
    plan = co_await counting.create_plan();
  }
  if (!plan.has_value()) co_return pv::Err(std::move(plan).error());
  auto fun = er(q::FunctionRegistry::defaults().get_aggregate("count"));
  if (!fun.has_value()) co_return pv::Err(std::move(fun).error());
  // Only the number of rows is read: a projection of no column passes on
  // how many rows a filter keeps, never the rows themselves.
  q::ExecutionPlanRef counted = plan.value();
  if (const auto* p = dynamic_cast<const q::ProjectionExec*>(counted.get())) {
    const bool plain = std::all_of(p->expr().begin(), p->expr().end(),
                                   [](const auto& named) { return bool(named.first->as_column()); });
    if (plain) counted = p->input();
  }
  auto rows_only = er(q::ProjectionExec::try_new({}, counted));
  if (!rows_only.has_value()) co_return pv::Err(std::move(rows_only).error());
  auto aggr = er(q::AggregateFunctionExpr::try_new(std::move(fun).value(), {}, "count_rows"));
  if (!aggr.has_value()) co_return pv::Err(std::move(aggr).error());
  auto node = er(q::AggregateExec::try_new(q::AggregateMode::Single, {}, {std::move(aggr).value()},
                                           q::ExecutionPlanRef(std::move(rows_only).value())));
  if (!node.has_value()) co_return pv::Err(std::move(node).error());
  auto stream = vexil_query::exec::run_plan_stream(std::move(node).value());
  if (!stream.has_value()) co_return pv::Err(std::move(stream).error());
  auto batches = co_await q::collect(std::move(stream).value());
  if (!batches.has_value()) co_return pv::Err(io::exec::from_query_error(std::move(batches).error()));
  const auto& b = batches.value();
  // A stream that ends without a batch counts nothing.
  if (b.empty()) co_return uint64_t{0};
  const auto* counts = dynamic_cast<const col::Int64Array*>(b[0].column(0).get());
  if (!counts || counts->len() < 1)
    co_return pv::Err(Error::io(vexil_core::error::box_text("Count plan did not return a UInt64Array")));
  co_return uint64_t(counts->value(0));
}

pv::runtime::Task<Result<uint64_t>> Scanner::count_indexed(const PlannedFilter& filter) const {
  auto [covered, uncovered] = split_by_coverage(filter);
  auto access = io::exec::scalar_index::index_access_of(dataset_);
  if (!access.has_value()) co_return pv::Err(std::move(access).error());
  auto n = co_await io::exec::scalar_index::count_scalar_index(filter.index_query, access.value(), covered,
                                                               filter.indexes);
  if (!n.has_value() || uncovered.empty()) co_return n;
  Scanner rest = *this;
  rest.fragments_ = std::move(uncovered);
  rest.use_scalar_index_ = false;
  auto more = co_await rest.count_rows();
  if (!more.has_value()) co_return more;
  co_return n.value() + more.value();
}

pv::runtime::Task<Result<std::string>> Scanner::explain_plan(bool verbose) const {
  auto plan = co_await create_plan();
  if (!plan.has_value()) co_return pv::Err(std::move(plan).error());
  co_return q::display_plan(*plan.value(), verbose ? q::DisplayFormat::Verbose : q::DisplayFormat::Default);
}

}  // namespace vexil::dataset::scanner
