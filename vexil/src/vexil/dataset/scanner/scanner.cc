// The scanner record: its settings and their checks, the output its
// projection gives, and the running and counting of its plan.

#include "vexil/dataset/scanner/scanner.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "pv/base/debug.h"
#include "pv/columnar/cast.h"
#include "pv/query/aggregate.h"
#include "pv/query/functions.h"
#include "pv/query/nodes.h"
#include "pv/runtime/scope.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/subscribers.h"
#include "pv/tracing/tracing.h"
#include "vexil/dataset/scanner/column_types.h"
#include "vexil/dataset/scanner/plan_support.h"
#include "vexil/io/exec/scalar_index.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_query/exec.h"
#include "vexil_query/planner.h"

namespace vexil::dataset::scanner {

static bool is_plain_reference(const std::string& name, const std::string& text);

// A column that exists only under the setting that adds it (a distance, a
// score, row addresses). A projection naming one is never kept for the
// version: whether it is taken depends on the scanner's own settings, which
// the version's kept projections do not record.
static bool added_by_settings(std::string_view name) {
  return name == io::exec::kDistance || name == io::exec::kScore || name == io::exec::kRowAddr;
}

using io::exec::utils::env_number;

uint64_t default_io_buffer_size() {
  static const uint64_t v = env_number("VEXIL_DEFAULT_IO_BUFFER_SIZE").value_or(kDefaultIoBufferSize);
  return v;
}

std::optional<size_t> default_batch_size() {
  auto n = env_number("VEXIL_DEFAULT_BATCH_SIZE");
  if (!n || *n == 0) return std::nullopt;
  return size_t(*n);
}

void OrderingColumn::debug_fmt(pv::DebugWriter& w) const {
  w.record("OrderingColumn")
      .field("column_name", column_name)
      .field("ascending", ascending)
      .field("nulls_first", nulls_first)
      .finish();
}

// The record the index nodes carry renders it.
void Query::debug_fmt(pv::DebugWriter& w) const { as_index_query(*this).debug_fmt(w); }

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

// The read-ahead of batches is the compute thread count, asked as each
// scanner is made; a thread setting that cannot be read leaves one, as the
// compute pool then runs one thread.
static size_t compute_threads_now() {
  auto n = vexil_core::utils::runtime::compute_cpu_count();
  return n ? size_t(*n) : size_t(1);
}

Scanner::Scanner(DatasetSourceRef dataset)
    : dataset_(query_hold(std::move(dataset))), batch_readahead_(compute_threads_now()) {}

Scanner scan(DatasetSourceRef dataset) { return Scanner(std::move(dataset)); }

// ---------------------------------------------------------------------------
// Setters

// A column name as a reference: every dot-separated part between
// backticks, so "meta.author" names the child author of the struct meta and
// names that are not plain identifiers (spaces, capitals) stay as written.
// A backtick inside a name is doubled, as the dialect reads it: left alone
// it would end the quoted part, and the rest of the name would be read as
// expression text ("id`+`id" would give the sum of two columns under that
// name instead of the column of that name).
static std::string quote_column_path(std::string_view name) {
  std::string out = "`";
  for (char ch : name) {
    if (ch == '.') {
      out += "`.`";
    } else if (ch == '`') {
      out += "``";
    } else {
      out += ch;
    }
  }
  out += '`';
  return out;
}

namespace {

// A column name that its quoted path refers to as a plain reference (see
// `is_plain_reference`): no dots or backticks, not a column another
// setting adds.
bool plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '.' || c == '`') return false;
  return !added_by_settings(name);
}

// What a source keeps of a projection of plain column names: the pairs of
// name and reference the names give, and their output (a `Scanner::Output`).
struct KeptColumns {
  std::shared_ptr<const std::vector<std::pair<std::string, std::string>>> projection;
  std::shared_ptr<const void> output;
};

}  // namespace

Status Scanner::project_owned_columns(std::vector<std::string> columns) {
  return project_names(std::vector<std::string_view>(columns.begin(), columns.end()));
}

Status Scanner::project_str_columns(const std::vector<std::string_view>& columns) { return project_names(columns); }

Status Scanner::project_ref_columns(const std::vector<const std::string*>& columns) {
  std::vector<std::string_view> names;
  names.reserve(columns.size());
  for (const std::string* c : columns) names.emplace_back(*c);
  return project_names(names);
}

Status Scanner::project_names(const std::vector<std::string_view>& columns) {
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
  for (const auto& c : columns) pairs.emplace_back(std::string(c), quote_column_path(c));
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

Result<std::optional<Schema>> fields_outside_schema(const Scanner& scanner, const Schema& base,
                                                    const std::vector<std::string>& columns) {
  const Schema named = PV_TRY(sch::schema_project_strings(scanner.dataset()->schema(), columns, true));
  Schema outside = PV_TRY(sch::schema_exclude(named, base));
  if (outside.fields.empty()) return std::optional<Schema>();
  return std::optional<Schema>(std::move(outside));
}

std::optional<std::string> is_string_field(const Field& field) {
  const auto id = fld::field_arrow_data_type(field).id();
  if (id != col::TypeId::Utf8 && id != col::TypeId::LargeUtf8) return std::nullopt;
  return field.name;
}

Scanner& Scanner::set_sql_filter(std::string sql) {
  filter_sql_ = std::move(sql);
  filter_substrait_.reset();
  filter_expr_.reset();
  return *this;
}

Scanner& Scanner::set_filter_expr(q::ExprRef expr) {
  filter_substrait_.reset();
  filter_sql_.reset();
  filter_expr_ = std::move(expr);
  return *this;
}

Scanner& Scanner::set_filter(ScanFilter filter) {
  switch (filter.kind) {
    case ScanFilter::Kind::Sql:
      set_sql_filter(std::move(filter.sql));
      break;
    case ScanFilter::Kind::Expression:
      set_filter_expr(std::move(filter.expr));
      break;
    case ScanFilter::Kind::Substrait:
      filter_sql_.reset();
      filter_expr_.reset();
      filter_substrait_ = std::move(filter.substrait);
      break;
  }
  return *this;
}

Status Scanner::set_limit_offset(std::optional<int64_t> limit, std::optional<int64_t> offset) {
  if (limit && *limit < 0) return pv::Err(invalid_input_from_string("Limit must be non-negative"));
  if (offset && *offset < 0) return pv::Err(invalid_input_from_string("Offset must be non-negative"));
  limit_ = limit;
  offset_ = offset;
  return {};
}

Scanner& Scanner::set_with_row_id() {
  with_row_id_ = true;
  return *this;
}
Scanner& Scanner::with_row_address() {
  with_row_address_ = true;
  return *this;
}
Scanner& Scanner::batch_size(size_t n) {
  // A plain value: the readers refuse a batch of no rows when they start.
  batch_size_ = n;
  return *this;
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
Scanner& Scanner::set_ordered(bool ordered) {
  ordered_ = ordered;
  return *this;
}
Scanner& Scanner::prefilter(bool on) {
  prefilter_ = on;
  return *this;
}
Scanner& Scanner::use_statistics(bool on) {
  use_statistics_ = on;
  return *this;
}
Scanner& Scanner::use_scalar_indices(bool on) {
  use_scalar_indices_ = on;
  return *this;
}
Scanner& Scanner::materialization_style(MaterializationStyle style) {
  materialization_style_ = std::move(style);
  return *this;
}
Scanner& Scanner::set_fragments(std::vector<Fragment> fragments) {
  fragments_ = std::move(fragments);
  return *this;
}

Status Scanner::set_ordering(std::optional<std::vector<OrderingColumn>> ordering) {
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

// The first NaN or infinite value of a float query vector. Such a value
// makes every distance to the query NaN, and rows ranked by NaN distances
// come out in an arbitrary order: a wrong answer given as the nearest rows.
// The query is refused instead.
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

}  // namespace

Status Scanner::set_nearest(const std::string& column, col::ArrayRef key, size_t k) {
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
  const col::DataType& item = type.item_field()->type();
  col::ArrayRef use = key;
  if (item != key->type()) {
    // A column of floats takes the query converted to its own float type,
    // value by value; any other element type must be the query's own.
    bool float_item =
        item.id() == col::TypeId::Float16 || item.id() == col::TypeId::Float32 || item.id() == col::TypeId::Float64;
    if (!float_item) {
      return pv::Err(invalid_input_from_string(fmt::format("Column {} has element type {} and the query vector is {}",
                                                           column, item.to_string(), key->type().to_string())));
    }
    // Only numbers convert: a cast would read a vector of texts ("1.5") or
    // of booleans as numbers and search with it.
    if (!key->type().is_numeric()) {
      return pv::Err(invalid_input_from_string(fmt::format("Query vector of type {} cannot be converted to {} values",
                                                           key->type().to_string(), item.to_string())));
    }
    use = VEXIL_TRY_ARROW(col::cast(*key, item));
  }
  // A null element has no value: the distances would be measured with
  // whatever its slot holds, and the rows ranked by them given as the
  // nearest. The query is refused instead.
  if (use->null_count() != 0) {
    int64_t at = 0;
    while (at < use->len() && !use->is_null(at)) ++at;
    return pv::Err(invalid_input_from_string(fmt::format("Query vector holds a null value at position {}", at)));
  }
  // A NaN or infinite value makes every distance NaN or infinite, and the
  // rows would be ranked in an arbitrary order and given as the nearest:
  // the query is refused instead. Checked as stored: a value that the
  // conversion took out of range is no more a finite number than one given
  // so.
  if (auto at = first_non_finite(use)) {
    return pv::Err(invalid_input_from_string(
        fmt::format("Query vector holds a value that is not a finite number (NaN or infinity) at position {}", *at)));
  }
  Query qv;
  qv.column = column;
  qv.key = std::move(use);
  qv.k = k;
  // A new query starts from the defaults: nothing of an earlier one's
  // search settings is kept. The metric is L2 for every column; a column of
  // bytes is searched once its caller sets Hamming, the one metric the
  // distance kernels measure bytes by.
  qv.metric_type = DistanceType::L2;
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
Status Scanner::set_full_text_query(FullTextSearchQuery query) {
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

Result<std::shared_ptr<const Scanner::PlanningSchema>> Scanner::planning_schema(bool with_row_id) const {
  // A key of one length: the four settings as letters.
  char bytes[] = "scanner-planning:----";
  char* flags = bytes + sizeof bytes - 5;
  if (nearest_) flags[0] = 'd';
  if (full_text_query_) flags[1] = 's';
  if (with_row_id) flags[2] = 'i';
  if (with_row_address_) flags[3] = 'a';
  const std::string_view key(bytes, sizeof bytes - 1);
  if (auto held = dataset_->derived().get_as<PlanningSchema>(key)) return held;
  auto arrow = sch::schema_to_arrow_schema(dataset_->schema());
  col::Fields fields = arrow.fields();
  if (nearest_) fields.push_back(col::Field::make(std::string(io::exec::kDistance), col::DataType::float32(), true));
  if (full_text_query_) {
    fields.push_back(col::Field::make(std::string(io::exec::kScore), col::DataType::float32(), true));
  }
  if (with_row_id) fields.push_back(vexil_core::row_id_field());
  if (with_row_address_) fields.push_back(vexil_core::row_addr_field());
  auto planning = PV_TRY(sch::schema_from_arrow_schema(col::Schema(std::move(fields), arrow.metadata())));
  auto made = std::make_shared<PlanningSchema>();
  made->arrow = sch::schema_to_arrow_schema_ref(planning);
  made->fields = std::make_shared<const Schema>(std::move(planning));
  return dataset_->derived().put_as<PlanningSchema>(key, std::move(made));
}

Result<vexil_query::planner::Planner> Scanner::planning_planner(bool with_row_id) const {
  auto planning = PV_TRY(planning_schema(with_row_id));
  return vexil_query::planner::new_planner(planning->arrow, planning->fields);
}

// A projection entry that names one top-level column by its quoted name
// (as the column projection writes them), which needs no parsing.
static bool is_plain_reference(const std::string& name, const std::string& text) {
  if (name.empty() || name.find_first_of(".`") != std::string::npos) return false;
  // The distance, the score and row addresses exist only under the settings
  // that add them: they are resolved against the scan's columns.
  if (added_by_settings(name)) return false;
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

// The default rule: local and in-memory reads are cheap enough that only
// small values are worth reading before the filter; on cloud stores every
// fixed-width column is. A fixed-size list is as wide as its values
// together; one of values without a fixed width has none.
bool early_by_width(const col::DataType& t, bool local) {
  auto width = vexil_arrow::fixed_stride_byte_width_opt(t);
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
    // Every column of the default storage class, as read; blob columns are
    // read only when asked for by name (and refused then).
    const Schema& read = dataset_->read_schema();
    out.physical = first_blob_field(read) ? sch::schema_partition_by_storage_class(read).first : read;
    out.physical_only = true;
  } else {
    std::optional<vexil_query::planner::Planner> planner;
    // The columns read, each once, in the order they are first named (an
    // expression's own columns by name): the order the scan reads them in.
    std::vector<std::string> names;
    std::set<std::string> named;
    auto add_name = [&](std::string n) {
      if (named.insert(n).second) names.push_back(std::move(n));
    };
    std::set<std::string> seen;
    // A plain reference to a column the planner's schema holds needs no
    // parsing; any other name is left to the planner, which refuses it.
    auto plain_known = [&](const std::string& name) {
      if (name == io::exec::kRowId) return true;
      return sch::schema_field_by_path(ds, name) != nullptr;
    };
    for (const auto& [name, text] : *projection_) {
      // Each pair is checked for a repeated name before it is parsed.
      if (!seen.insert(name).second) {
        return pv::Err(Error::io(vexil_core::error::box_text(fmt::format("Duplicate column name: {}", name))));
      }
      if (is_plain_reference(name, text) && plain_known(name)) {
        // What the text parses to: the column itself.
        add_name(name);
        out.exprs.emplace_back(q::col(name), name);
        continue;
      }
      if (!planner) planner.emplace(PV_TRY(output_planner()));
      auto e = PV_TRY(vexil_query::planner::parse_expr(*planner, text));
      e = PV_TRY(vexil_query::planner::optimize_expr(*planner, e));
      // The planner resolves the expression's columns: one the scan's
      // columns lack is its refusal.
      PV_TRY(vexil_query::planner::create_physical_expr(*planner, e));
      for (auto& c : vexil_query::planner::column_names_in_expr(e)) add_name(std::move(c));
      out.exprs.emplace_back(std::move(e), name);
    }
    std::vector<std::string> data;
    for (const auto& n : names) {
      if (n == io::exec::kRowId) out.reads_row_id = true;
      if (n == io::exec::kRowAddr) out.reads_row_addr = true;
      // A distance, a score and row addresses exist only under the settings
      // that add them.
      if ((n == io::exec::kDistance && !nearest_) || (n == io::exec::kScore && !full_text_query_) ||
          (n == io::exec::kRowAddr && !with_row_address_)) {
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
    // The top-level columns in the order they were first named.
    auto first_named = [&](const Field& f) {
      for (size_t i = 0; i < data.size(); ++i)
        if (data[i].compare(0, data[i].find('.'), f.name) == 0) return i;
      return data.size();
    };
    std::stable_sort(out.physical.fields.begin(), out.physical.fields.end(),
                     [&](const Field& a, const Field& b) { return first_named(a) < first_named(b); });
  }
  out.physical_columns = sch::schema_to_arrow_schema_ref(out.physical);
  out.read_ids = sch::projection_union_schema(sch::projection_empty(base_of(dataset_)), out.physical).field_ids;
  // A top-level field's width is read from the arrow type just made for
  // it rather than from a second one built per field.
  const bool local = !dataset_->is_cloud();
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
  switch (materialization_style_.kind) {
    case MaterializationStyle::Kind::LateAll:
      return false;
    case MaterializationStyle::Kind::EarlyAll:
      return true;
    case MaterializationStyle::Kind::EarlyAllExcept:
      // The listed fields are the ones left for after the filter.
      return std::find(materialization_style_.ids.begin(), materialization_style_.ids.end(), f.id) ==
             materialization_style_.ids.end();
    case MaterializationStyle::Kind::WidthHeuristic:
      break;
  }
  return early_by_width(f, !dataset_->is_cloud());
}

Projection Scanner::early_columns(const Output& out) const {
  const auto base = base_of(dataset_);
  if (materialization_style_.kind == MaterializationStyle::Kind::WidthHeuristic) {
    return Projection{base, out.read_early_ids};
  }
  return sch::projection_retain_fields(Projection{base, out.read_ids},
                                       [this](const Field& f) { return loads_early(f); });
}

Result<col::SchemaRef> Scanner::schema() const {
  auto plan = pv::runtime::block_on(create_plan());
  if (!plan.has_value()) return pv::Err(std::move(plan).error());
  return plan.value()->schema();
}

Result<q::ExprRef> Scanner::filter_expression() const {
  // The filter is turned into an expression under a span of its own.
  const auto span = pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, "filter_to_df");
  const auto entered = span.enter();
  if (filter_substrait_)
    return pv::Err(vexil_core::error::not_supported_from_str("Substrait filter is not supported in this build"));
  if (filter_expr_) return filter_expr_;
  if (!filter_sql_) return q::ExprRef();
  auto planner = PV_TRY(filter_planner());
  auto e = PV_TRY(vexil_query::planner::parse_filter(planner, *filter_sql_));
  return vexil_query::planner::optimize_expr(planner, e);
}

// An info span of the scanner; its names are made only when info spans are
// recorded.
static pv::tracing::Span info_span(const char* name) {
  if (!pv::tracing::enabled(pv::tracing::Level::info)) return pv::tracing::Span();
  return pv::tracing::Span::make(pv::tracing::Level::info, kTarget, name);
}

// The stream's span is made under the caller's span, and is current for the
// whole of each request: a request answered in hand runs inside it, one that
// waits runs each of its steps inside it.
DatasetRecordBatchStream::DatasetRecordBatchStream(q::SendableRecordBatchStream inner)
    : span_(info_span("DatasetRecordBatchStream")), inner_(std::move(inner)) {
  if (!span_.is_none()) scope_ = std::make_shared<const pv::tracing::SpanScope>(span_);
}

// The inner stream's next item, asked inside the span.
pv::runtime::Task<std::optional<q::RecordBatchStream::Item>> DatasetRecordBatchStream::inner_next() {
  if (!scope_) return inner_->next();
  return pv::runtime::in_scope(scope_, inner_->next());
}

// An error of the running plan as the scan's reader gets it: the query
// engine's kind does not survive, its text does.
static Error running_plan_error(const q::QueryError& e) { return Error::io(vexil_core::error::box_text(e.display())); }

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
  auto item = co_await inner_next();
  auto entered = span_.enter();
  co_return as_batch(std::move(item));
}

// A request answered in hand is made inside the span whole.
pv::query::InHand<Result<col::RecordBatch>> DatasetRecordBatchStream::next_batch_in_hand() {
  using Out = pv::query::InHand<Result<col::RecordBatch>>;
  auto entered = span_.enter();
  auto now = inner_->next_in_hand();
  if (!now.ready) return Out::later();
  return Out::of(as_batch(std::move(now.item)));
}

pv::runtime::Task<std::optional<q::RecordBatchStream::Item>> DatasetRecordBatchStream::next() {
  auto item = co_await inner_next();
  auto entered = span_.enter();
  co_return as_item(std::move(item));
}

pv::query::InHand<q::RecordBatchStream::Item> DatasetRecordBatchStream::next_in_hand() {
  auto entered = span_.enter();
  auto now = inner_->next_in_hand();
  if (!now.ready) return pv::query::InHand<Item>::later();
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
static Result<DatasetRecordBatchStreamPtr> start_scan(const pv::tracing::Span& span, q::ExecutionPlanRef plan,
                                                      vexil_query::exec::ExecutionOptions options = {}) {
  auto entered = span.enter();
  auto stream = vexil_query::exec::run_plan_stream(std::move(plan), options);
  if (!stream.has_value()) return pv::Err(std::move(stream).error());
  return new_dataset_record_batch_stream(std::move(stream).value());
}

// The stream's span is made as it is asked, under the caller's span, and
// entered for each step between the waits (planning is made inside it).
pv::runtime::Task<Result<DatasetRecordBatchStreamPtr>> Scanner::try_into_dataset_stream() const {
  return [](const Scanner* self, pv::tracing::Span span) -> pv::runtime::Task<Result<DatasetRecordBatchStreamPtr>> {
    auto plan = co_await pv::tracing::call_in_span(span, [&] { return self->create_plan(); });
    if (!plan.has_value()) co_return pv::Err(std::move(plan).error());
    co_return start_scan(span, std::move(plan).value());
  }(this, info_span("try_into_stream"));
}

pv::runtime::Task<Result<q::SendableRecordBatchStream>> Scanner::try_into_stream() const {
  return try_into_stream(vexil_query::exec::ExecutionOptions{});
}

pv::runtime::Task<Result<q::SendableRecordBatchStream>> Scanner::try_into_stream(
    vexil_query::exec::ExecutionOptions options) const {
  return [](const Scanner* self, pv::tracing::Span span,
            vexil_query::exec::ExecutionOptions options) -> pv::runtime::Task<Result<q::SendableRecordBatchStream>> {
    auto plan = co_await pv::tracing::call_in_span(span, [&] { return self->create_plan(); });
    if (!plan.has_value()) co_return pv::Err(std::move(plan).error());
    auto stream = start_scan(span, std::move(plan).value(), options);
    if (!stream.has_value()) co_return pv::Err(std::move(stream).error());
    co_return q::SendableRecordBatchStream(std::move(stream).value());
  }(this, info_span("try_into_stream"), std::move(options));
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

// The count's span is made as it is asked, under the caller's span, and is
// entered for each step of its work between the waits (a span is never kept
// entered across a wait: the thread goes on to other work meanwhile).
pv::runtime::Task<Result<uint64_t>> Scanner::count_rows() const { return count_in(info_span("count_rows")); }

pv::runtime::Task<Result<uint64_t>> Scanner::count_in(pv::tracing::Span span, pv::tracing::Span planning,
                                                      std::optional<PlannedFilter> planned) const {
  // The count's plan is planned inside a "create_plan" span of the count's
  // own, as a planned scan is: the roads that build the plan through
  // `create_plan` have that span from it, the others make it here (once for
  // a count, the scan of the fragments an index does not cover included).
  // A statistics scan of this scanner without row ids cannot fetch an
  // ordering column outside the output: the count is that of the scanner's
  // own plan, whose refusal is the count's.
  const bool own_plan = counts_own_plan();
  const bool plans_through_create = nearest_ || full_text_query_ || limit_ || offset_ || own_plan;
  if (planning.is_none() && !plans_through_create)
    planning = span.in_scope([] { return pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, "create_plan"); });
  // The count is that of the scanner's plan: what the plan refuses for the
  // scanner as set is refused first, whatever road counts the rows.
  {
    const auto entered = span.enter();
    const auto planned = planning.enter();
    auto out = plan_output();
    if (!out.has_value()) co_return pv::Err(std::move(out).error());
    auto checked = check_output(*out.value());
    if (!checked.has_value()) co_return pv::Err(std::move(checked).error());
    auto ordered = check_plain_ordering(*out.value());
    if (!ordered.has_value()) co_return pv::Err(std::move(ordered).error());
  }
  bool plain = !has_filter() && !nearest_ && !full_text_query_ && !limit_ && !offset_;
  if (plain) {
    // A plan over every row of the fragments is planned with the checks
    // above; the rows are counted outside its span.
    planning = pv::tracing::Span();
    co_return co_await count_live_rows_of(dataset_, scan_fragments(), span);
  }
  // Count the rows of the plan over no data column.
  Scanner counting = *this;
  counting.projection_ = std::make_shared<const ProjectionPairs>();
  counting.planned_output_.reset();
  counting.with_row_id_ = true;
  // Its filter is read as this scanner reads it.
  counting.count_row_ids_only_ = !with_row_id_;
  Result<q::ExecutionPlanRef> plan = pv::Err(Error::internal("no count plan"));
  if (!plans_through_create) {
    Result<PlannedFilter> filter = pv::Err(Error::internal("no planned filter"));
    if (planned) {
      filter = std::move(*planned);
    } else {
      filter = co_await counting.plan_filter(planning);
    }
    if (!filter.has_value()) co_return pv::Err(std::move(filter).error());
    if (filter.value().index_query && !filter.value().refine) {
      // The indexes answer the whole filter: their result is counted as it
      // is, and only fragments they do not cover are scanned.
      co_return co_await counting.count_indexed(filter.value(), span, planning);
    }
    const auto entered = span.enter();
    const auto planned = planning.enter();
    // A scan counts the rows of the filter's own columns: no row id is read
    // for the rows it drops.
    if (!filter.value().index_query && filter.value().refine && !ordering_) {
      auto columns = sorted_columns(filter.value().refine);
      const Schema& ds = dataset_->schema();
      const bool plain = !columns.empty() && std::all_of(columns.begin(), columns.end(), [&](const std::string& c) {
        return c != io::exec::kRowId && c != io::exec::kRowAddr && c.find('.') == std::string::npos &&
               sch::schema_field_by_path(ds, c);
      });
      if (plain && counting.project_owned_columns(columns).has_value()) {
        counting.planned_output_.reset();
        counting.with_row_id_ = false;
        counting.counts_only_ = true;
      }
    }
    plan = counting.assemble(std::nullopt, std::move(filter).value());
    if (plan.has_value()) {
      // Planning ends with the plan: the count runs outside its span.
      planning = pv::tracing::Span();
    }
  } else {
    // Planning is a step of the count: its span is made inside this one.
    const Scanner& planned_by = own_plan ? *this : counting;
    plan = co_await pv::tracing::call_in_span(span, [&] { return planned_by.create_plan(); });
  }
  if (!plan.has_value()) co_return pv::Err(std::move(plan).error());
  std::optional<pv::tracing::Span::Entered> entered(span.enter());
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
  entered.reset();
  // The plan runs inside the count's span.
  auto batches = co_await pv::tracing::in_span(span, q::collect(std::move(stream).value()));
  entered.emplace(span.enter());
  if (!batches.has_value()) co_return pv::Err(io::exec::from_query_error(std::move(batches).error()));
  const auto& b = batches.value();
  // A stream that ends without a batch counts nothing.
  if (b.empty()) co_return uint64_t{0};
  const auto* counts = dynamic_cast<const col::Int64Array*>(b[0].column(0).get());
  if (!counts || counts->len() < 1)
    co_return pv::Err(Error::io(vexil_core::error::box_text("Count plan did not return a UInt64Array")));
  co_return uint64_t(counts->value(0));
}

bool Scanner::counts_own_plan() const {
  if (with_row_id_ || !ordering_ || !has_filter() || nearest_ || full_text_query_ || !pushdown_allowed()) return false;
  auto out = plan_output();
  return out.has_value() && !out.value()->reads_row_id && orders_outside(*out.value());
}

pv::runtime::Task<Result<uint64_t>> Scanner::count_indexed(const PlannedFilter& filter, pv::tracing::Span span,
                                                           pv::tracing::Span planning) const {
  auto [covered, uncovered] = split_by_coverage(filter);
  auto access = io::exec::scalar_index::index_access_of(dataset_);
  if (!access.has_value()) co_return pv::Err(std::move(access).error());
  auto n = co_await pv::tracing::call_in_span(span, [&] {
    return io::exec::scalar_index::count_scalar_index(filter.index_query, access.value(), covered, filter.indexes);
  });
  if (!n.has_value() || uncovered.empty()) co_return n;
  Scanner rest = *this;
  rest.fragments_ = std::move(uncovered);
  rest.use_scalar_indices_ = false;
  // The rest is read row by row with the filter as already planned: the
  // count has one plan, its filter made once.
  PlannedFilter whole;
  whole.refine = filter.full;
  whole.full = filter.full;
  auto more = co_await rest.count_in(std::move(span), std::move(planning), std::move(whole));
  if (!more.has_value()) co_return more;
  co_return n.value() + more.value();
}

pv::runtime::Task<Result<std::string>> Scanner::explain_plan(bool verbose) const {
  auto plan = co_await create_plan();
  if (!plan.has_value()) co_return pv::Err(std::move(plan).error());
  co_return q::display_plan(*plan.value(), verbose ? q::DisplayFormat::Verbose : q::DisplayFormat::Default);
}

}  // namespace vexil::dataset::scanner
