/*
 * Plays a sequence of operations on a real table and on an in-memory model of its rows, and
 * reports the first step at which the two disagree. A Scenario comes from the caller or is drawn
 * from a seed by Drawer; Runner creates a new table for it, applies each operation to the table
 * first and then to state_, and lets check_now compare counts, scans, filters, pages and nearest
 * rows. advanced must follow the change to state_, because it files that state under the table's
 * new version, for the later checkouts to be compared with. Filters carry SQL text and a C++
 * predicate side by side, and the two must mean the same. A failing scenario can be cut down by
 * shrink, which runs shorter and shorter variants from the start.
 */
#include "table_model.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <sstream>

#include "pv/base/random.h"
#include "pv/columnar/builder.h"
#include "pv/query/stream.h"
#include "test_support.h"
#include "vexildb/connection.h"

namespace vexildb::model {

namespace col = pv::columnar;
using testing::run;

namespace {

// One fixed name is enough, since each run has a directory of its own; create and Reopen must
// agree on it.
constexpr const char* kTable = "model";

// ---- filters

std::string fmt_score(double v) { return fmt::format("{:.1f}", v); }

// A quote inside the text is doubled, as SQL asks: it's becomes 'it''s'.
std::string sql_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Draws one comparison as SQL and as a predicate over Row. The prefix goes before the column name,
// as in "target.id < 5". A predicate answers nullopt where SQL would answer unknown, which here is
// a comparison with a null name.
Filter atom(std::mt19937_64& g, int64_t id_bound, const std::string& prefix) {
  std::uniform_int_distribution<int> pick(0, 7);
  // The upper end is at least 1, so the range is valid even before an id was handed out. The bound
  // may equal id_bound itself, and then "id >= bound" can select nothing.
  auto bound = std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(id_bound, 1))(g);
  switch (pick(g)) {
    case 0:
      return {fmt::format("{}id >= {}", prefix, bound), [bound](const Row& r) { return r.id >= bound; }};
    case 1:
      return {fmt::format("{}id < {}", prefix, bound), [bound](const Row& r) { return r.id < bound; }};
    case 2: {
      int64_t m = std::uniform_int_distribution<int64_t>(2, 5)(g);
      // The remainder stays below the divisor, so a non-negative id can match it.
      int64_t k = std::uniform_int_distribution<int64_t>(0, m - 1)(g);
      return {fmt::format("{}id % {} = {}", prefix, m, k), [m, k](const Row& r) { return r.id % m == k; }};
    }
    case 3: {
      // Halves such as -3 / 2 = -1.5 are exact both in binary and with one decimal, so the SQL
      // text and the predicate compare with the same number.
      double x = double(std::uniform_int_distribution<int>(-10, 10)(g)) / 2;
      return {fmt::format("{}score > {}", prefix, fmt_score(x)), [x](const Row& r) { return r.score > x; }};
    }
    case 4: {
      // The same n0 to n9 that random_row gives, so that the filter often finds rows.
      std::string n = "n" + std::to_string(std::uniform_int_distribution<int>(0, 9)(g));
      return {fmt::format("{}name = {}", prefix, sql_quoted(n)), [n](const Row& r) -> std::optional<bool> {
                // Not false but unknown: under NOT, a null name must still not be selected.
                if (!r.name) return std::nullopt;
                return *r.name == n;
              }};
    }
    case 5:
      // The one test of a name that has an answer for null too, hence a plain bool.
      return {fmt::format("{}name IS NULL", prefix), [](const Row& r) { return !r.name.has_value(); }};
    case 6:
      // The literal is written with its quote already doubled, while the predicate compares with
      // the plain text.
      return {fmt::format("{}name = 'it''s'", prefix), [](const Row& r) -> std::optional<bool> {
                if (!r.name) return std::nullopt;
                return *r.name == "it's";
              }};
    default:
      // Gives thresholds from -2.5 to 3.5 in whole steps: a bound of 10 leaves 3, so the filter is
      // score <= 0.5.
      return {fmt::format("{}score <= {}", prefix, fmt_score(double(bound % 7) - 2.5)),
              [x = double(bound % 7) - 2.5](const Row& r) { return r.score <= x; }};
  }
}

// Two draws in five give a plain atom, the others one AND, OR or NOT over atoms; it nests no
// deeper. The predicates combine by SQL's three-valued logic, since a null name makes an operand
// unknown.
Filter random_filter(std::mt19937_64& g, int64_t id_bound, const std::string& prefix = "") {
  Filter a = atom(g, id_bound, prefix);
  switch (std::uniform_int_distribution<int>(0, 4)(g)) {
    case 0: {
      Filter b = atom(g, id_bound, prefix);
      return {"(" + a.sql + ") AND (" + b.sql + ")", [a, b](const Row& r) -> std::optional<bool> {
                auto x = a.eval(r), y = b.eval(r);
                // A false operand settles AND even if the other is unknown, so this test must come
                // before the one for unknown.
                if ((x && !*x) || (y && !*y)) return false;
                if (!x || !y) return std::nullopt;
                return true;
              }};
    }
    case 1: {
      Filter b = atom(g, id_bound, prefix);
      return {"(" + a.sql + ") OR (" + b.sql + ")", [a, b](const Row& r) -> std::optional<bool> {
                auto x = a.eval(r), y = b.eval(r);
                // The mirror image for OR: one true operand is enough, whatever the other is.
                if ((x && *x) || (y && *y)) return true;
                if (!x || !y) return std::nullopt;
                return false;
              }};
    }
    case 2:
      return {"NOT (" + a.sql + ")", [a](const Row& r) -> std::optional<bool> {
                auto x = a.eval(r);
                // The negation of unknown is unknown, so the row stays unselected with and without
                // the NOT.
                if (!x) return std::nullopt;
                return !*x;
              }};
    default:
      return a;
  }
}

// ---- rows and batches

Row random_row(int64_t id, std::mt19937_64& g) {
  Row r;
  r.id = id;
  // Of the 13 values, 0 to 9 give plain names, 10 the name with a quote, and 11 and 12 leave the
  // name null.
  int n = std::uniform_int_distribution<int>(0, 12)(g);
  if (n < 10) r.name = "n" + std::to_string(n);
  if (n == 10) r.name = "it's";
  // Scores are halves from -5 to 5, so adding other halves to them stays exact and the model can
  // be compared without a tolerance.
  r.score = double(std::uniform_int_distribution<int>(-10, 10)(g)) / 2;
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (auto& x : r.vec) x = d(g);
  // Drawn even when the table has no added column; reader_of then leaves it out and difference
  // ignores it.
  r.extra = std::uniform_int_distribution<int64_t>(-1000, 1000)(g);
  return r;
}

// The columns of a table before any is added. Only id is declared non-null, and the model uses it
// as the key of a row.
col::SchemaRef base_schema() {
  return col::Schema::make({col::Field::make("id", col::DataType::int64(), false),
                            col::Field::make("name", col::DataType::utf8(), true),
                            col::Field::make("score", col::DataType::float64(), true),
                            col::Field::make("vec", col::DataType::fixed_size_list_of(col::DataType::float32(), kDim),
                                             true)});
}

// The rows as one batch of `schema` (the table's own, so that added
// columns are filled too).
Result<std::unique_ptr<col::RecordBatchReader>> reader_of(const col::SchemaRef& schema, const std::vector<Row>& rows,
                                                          const std::optional<std::string>& extra) {
  // The arrays are collected in the order of the schema's fields, because the batch pairs them
  // with the fields by position.
  std::vector<col::ArrayRef> columns;
  for (const auto& f : schema->fields()) {
    const std::string& name = f->name();
    if (name == "id") {
      col::Int64Builder b;
      for (const auto& r : rows) b.append_value(r.id);
      columns.push_back(b.finish());
    } else if (name == "name") {
      col::StringBuilder b;
      for (const auto& r : rows) {
        if (r.name) {
          // A missing name must still append an entry, or this column would be shorter than the
          // others.
          b.append_value(*r.name);
        } else {
          b.append_null();
        }
      }
      columns.push_back(b.finish().value());
    } else if (name == "score") {
      col::Float64Builder b;
      for (const auto& r : rows) b.append_value(r.score);
      columns.push_back(b.finish());
    } else if (name == "vec") {
      // The vectors go end to end into one float array, which from_values then cuts into lists of
      // kDim items, one for each row.
      col::Float32Builder b;
      for (const auto& r : rows)
        for (float x : r.vec) b.append_value(x);
      // The added column goes by its current name, which RenameColumn changes, so the caller
      // passes it in.
      columns.push_back(col::FixedSizeListArray::from_values(b.finish(), kDim).value());
    } else if (extra && name == *extra) {
      col::Int64Builder b;
      for (const auto& r : rows) b.append_value(r.extra);
      columns.push_back(b.finish());
    } else {
      // Reached when the table has a column the model did not add, or still has one the model
      // dropped or renamed.
      return pv::Err(Error::invalid_input("the model knows no column " + name));
    }
  }
  auto batch = col::RecordBatch::try_new(schema, std::move(columns));
  if (!batch) return pv::Err(Error::invalid_input("batch: " + batch.error().display()));
  std::unique_ptr<col::RecordBatchReader> r =
      std::make_unique<col::VectorRecordBatchReader>(schema, std::vector<col::RecordBatch>{std::move(batch).value()});
  return r;
}

// Rows read back, by id; a failure text when a column is missing, a value
// has the wrong type or an id comes twice.
std::variant<std::map<int64_t, Row>, std::string> rows_of(const std::vector<col::RecordBatch>& batches,
                                                          const std::optional<std::string>& extra) {
  std::map<int64_t, Row> out;
  for (const auto& b : batches) {
    // The cast gives null for a column of another type, so one test below covers both a wrong type
    // and a missing column.
    auto id = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
    auto name = b.column_by_name("name");
    auto score = std::dynamic_pointer_cast<const col::Float64Array>(b.column_by_name("score"));
    auto vec = std::dynamic_pointer_cast<const col::FixedSizeListArray>(b.column_by_name("vec"));
    std::shared_ptr<const col::Int64Array> ex;
    if (extra) ex = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name(*extra));
    // For name only presence is tested, since its values are read as text through the general
    // array interface.
    if (!id || !name || !score || !vec || (extra && !ex)) return std::string("a column is missing or of another type");
    // Catches a column that is still there after a drop, which the lookups by name would not
    // notice.
    if (!extra && b.num_columns() != 4)
      return fmt::format("{} columns where the table has 4", b.num_columns());
    auto items = std::dynamic_pointer_cast<const col::Float32Array>(vec->values());
    if (!items) return std::string("vector items are not float32");
    for (int64_t i = 0; i < b.num_rows(); ++i) {
      Row r;
      r.id = id->value(i);
      if (!name->is_null(i)) r.name = name->value_to_string(i);
      r.score = score->value(i);
      // The child array is not shifted when a list array is a slice, so the slice's offset is
      // added first: with offset 3, row 2 starts at item 5 * kDim.
      for (int j = 0; j < kDim; ++j) r.vec[size_t(j)] = items->value((vec->offset() + i) * kDim + j);
      if (ex) r.extra = ex->value(i);
      // emplace does not replace an existing entry, so a second row with the same id shows up here
      // instead of hiding the first.
      if (!out.emplace(r.id, r).second) return fmt::format("row {} read twice", r.id);
    }
  }
  return out;
}

// Text for failure messages. Only the first two vector items are printed, and the ellipsis stands
// for the rest.
std::string show(const Row& r, bool extra) {
  std::string v;
  for (size_t j = 0; j < 2; ++j) v += fmt::format("{}{:.4f}", j ? "," : "", r.vec[j]);
  return fmt::format("{{id {}, name {}, score {}, vec [{},…]{}}}", r.id, r.name ? sql_quoted(*r.name) : "null", r.score, v,
                     extra ? fmt::format(", extra {}", r.extra) : "");
}

// The first difference between two row sets, or empty.
std::string difference(const std::map<int64_t, Row>& want, const std::map<int64_t, Row>& got, bool extra) {
  // This pass finds rows that are missing or changed, in order of id; the one after it finds rows
  // that are too many. Both are needed, as neither sees the other's case.
  for (const auto& [id, r] : want) {
    auto it = got.find(id);
    if (it == got.end()) return fmt::format("row {} is missing ({} rows read, {} expected)", id, got.size(), want.size());
    Row a = r, b = it->second;
    // Without an added column the model's rows may still hold a drawn or dropped value, while rows
    // read back never had one set. Both are cleared so that == looks only at real columns.
    if (!extra) a.extra = b.extra = 0;
    if (!(a == b)) return fmt::format("row {} reads {} where the model has {}", id, show(b, extra), show(a, extra));
  }
  for (const auto& [id, r] : got)
    if (!want.count(id)) return fmt::format("row {} should not be there ({} rows read, {} expected)", id, got.size(), want.size());
  return {};
}

// No square root is taken: the _distance column is compared with this value directly, and the
// order of rows is the same either way.
float squared_l2(const std::array<float, kDim>& a, const std::array<float, kDim>& b) {
  float s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return s;
}

// ---- running a scenario

class Runner {
 public:
  // Checks draw from a generator of their own, so the choice of filters, pages and vectors can be
  // repeated with check_seed apart from the seed that drew the scenario.
  Runner(Location location, uint64_t check_seed) : location_(std::move(location)), checks_(check_seed) {}

  // Step 0 is the creation and operation i counts as step i + 1, the numbering that render prints
  // and shrink relies on. The thorough check is made after creation and after the last operation
  // only, to keep long scenarios cheap.
  Outcome run_all(const Scenario& s) {
    fixed_ = s.filters;
    if (auto f = create(s.initial)) return failed(0, *f);
    if (auto f = check_now(true)) return failed(0, *f);
    for (size_t i = 0; i < s.ops.size(); ++i) {
      if (auto f = apply(s.ops[i])) return failed(i + 1, describe(s.ops[i]) + ": " + *f);
      if (auto f = check_now(i + 1 == s.ops.size())) return failed(i + 1, describe(s.ops[i]) + ", then " + *f);
    }
    // Comes last because it moves the table through its old versions. A failure here is charged to
    // the last step, so shrink keeps all operations at first.
    if (auto f = check_old_versions()) return failed(s.ops.size(), "older versions: " + *f);
    return Outcome{};
  }

 private:
  static Outcome failed(size_t step, std::string text) { return Outcome{false, step, std::move(text)}; }

  // Here and in the methods below an empty optional means success and a string is the failure
  // text. It replaces db_, so Reopen gets a new connection to the same directory.
  std::optional<std::string> connect() {
    auto req = connection::connect(uri_);
    req.storage_options = location_.storage_options;
    auto db = run(req.execute());
    if (!db) return "connect: " + db.error().display();
    db_ = std::move(db).value();
    return std::nullopt;
  }

  std::optional<std::string> create(const std::vector<Row>& rows) {
    // A new directory for each run: the many trials of one shrink must not find tables left by
    // earlier ones.
    uri_ = location_.root + "/run-" + pv::uuid_v4();
    if (auto f = connect()) return f;
    auto reader = reader_of(base_schema(), rows, std::nullopt);
    if (!reader) return reader.error().display();
    connection::TableCreateOptions o;
    o.name = kTable;
    auto t = run(db_->create_table(std::move(o), std::move(reader).value()));
    if (!t) return "create: " + t.error().display();
    table_.emplace(std::move(t).value());
    for (const auto& r : rows) state_.rows[r.id] = r;
    // The creation is the table's version 1, and its rows are filed so that a later checkout of 1
    // can be compared.
    version_ = 1;
    versions_[1] = state_;
    return std::nullopt;
  }

  // Valid only once create has succeeded, since it dereferences the optional.
  const Table& table() const { return *table_; }

  Result<col::SchemaRef> schema() const { return run(table().schema()); }

  // Moves the model to the table's new version: exactly one more for
  // `commits_one`, else any number of commits that left the rows as the
  // model has them (versions in between hold the rows of before).
  std::optional<std::string> advanced(bool commits_one, const State& before) {
    // The caller must have brought state_ up to date already. With the model at 4 and the table at
    // 7, versions 5 and 6 are filed with the rows of before and 7 with state_. If nothing was
    // committed, the loop does not run and the current version is filed again.
    auto v = run(table()->version());
    if (!v) return "version: " + v.error().display();
    uint64_t now = v.value();
    if (commits_one && now != version_ + 1)
      return fmt::format("the table is at version {} after version {}", now, version_);
    if (now < version_) return fmt::format("the table went back from version {} to {}", version_, now);
    for (uint64_t k = version_ + 1; k < now; ++k) versions_[k] = before;
    version_ = now;
    versions_[now] = state_;
    return std::nullopt;
  }

  std::optional<std::string> apply(const Op& o) {
    // A copy, because the handlers change state_ in place while versions made on the way still
    // hold these rows.
    State before = state_;
    return std::visit([&](const auto& x) { return apply_one(x, before); }, o);
  }

  // Writes to the table only; the caller changes state_ afterwards. The batch follows the schema
  // the table reports now, so an added column is written too.
  std::optional<std::string> add(const std::vector<Row>& rows, table::AddDataMode mode) {
    auto s = schema();
    if (!s) return "schema: " + s.error().display();
    auto reader = reader_of(s.value(), rows, state_.extra);
    if (!reader) return reader.error().display();
    table::AddDataOptions opts;
    opts.mode = mode;
    auto r = run(table().add(std::move(reader).value(), opts));
    if (!r) return r.error().display();
    return std::nullopt;
  }

  std::optional<std::string> apply_one(const op::Append& o, const State& before) {
    // An empty batch is sent to neither side, so no new version is expected.
    if (o.rows.empty()) return std::nullopt;
    if (auto f = add(o.rows, table::AddDataMode::Append)) return f;
    // Appended ids must not be in the table yet: the table would then hold two rows of one id,
    // where the map here keeps one.
    for (const auto& r : o.rows) state_.rows[r.id] = r;
    return advanced(true, before);
  }
  std::optional<std::string> apply_one(const op::Overwrite& o, const State& before) {
    if (o.rows.empty()) return std::nullopt;
    if (auto f = add(o.rows, table::AddDataMode::Overwrite)) return f;
    // Only the rows are replaced. state_.extra stays, since the new batch was built with the
    // table's current columns, the added one included.
    state_.rows.clear();
    for (const auto& r : o.rows) state_.rows[r.id] = r;
    return advanced(true, before);
  }
  std::optional<std::string> apply_one(const op::Delete& o, const State& before) {
    auto r = run(table().delete_rows(o.where.sql));
    if (!r) return r.error().display();
    // The number of commits is left open below, so a delete that selects no row passes whether or
    // not it makes a version.
    std::erase_if(state_.rows, [&](const auto& e) { return o.where.selects(e.second); });
    return advanced(false, before);
  }
  // Shared by both update operations: value is an SQL expression for the table and change is its
  // counterpart for the model. They must have the same effect on a row.
  std::optional<std::string> update(const Filter& where, std::string column, std::string value,
                                    const std::function<void(Row&)>& change, const State& before) {
    table::TableUpdate req;
    req.filter = where.sql;
    req.columns = {{std::move(column), std::move(value)}};
    auto r = run(table()->update(std::move(req)));
    if (!r) return r.error().display();
    uint64_t n = 0;
    // The filter sees each row before that row is changed, as in SQL. Raising score by 1 where
    // score <= 1 therefore moves a row from 1 to 2 once and does not ask again.
    for (auto& [id, row] : state_.rows)
      if (where.selects(row)) {
        change(row);
        ++n;
      }
    // The table's own count of updated rows is compared as well, which finds a wrong answer even
    // if the rows came out right.
    if (r.value() != n) return fmt::format("{} rows updated where the model updates {}", r.value(), n);
    return advanced(false, before);
  }
  std::optional<std::string> apply_one(const op::UpdateName& o, const State& before) {
    std::string name = o.name;
    // The new value is read as an expression, so the name has to be quoted like any literal.
    return update(o.where, "name", sql_quoted(name), [name](Row& r) { r.name = name; }, before);
  }
  std::optional<std::string> apply_one(const op::UpdateScore& o, const State& before) {
    double plus = o.plus;
    // The amount is sent with one decimal, so it must be exact in that form. Halves are; 0.25
    // would reach the table as 0.2 while the model added the full value.
    return update(o.where, "score", "score + " + fmt_score(plus), [plus](Row& r) { r.score += plus; }, before);
  }
  // Sends the merge and then replays it row by row on the model. Modes UpdateDeleteIf and UpdateIf
  // need a condition to be set, as it is dereferenced without a test. The source must name each id
  // at most once.
  std::optional<std::string> apply_one(const op::Merge& o, const State& before) {
    using M = op::MergeMode;
    table::MergeInsertRequest req;
    req.on_columns = {"id"};
    req.update_matched = o.mode != M::InsertOnly;
    req.insert_unmatched = o.mode == M::Upsert || o.mode == M::InsertOnly || o.mode == M::UpsertDeleteAll;
    req.delete_unmatched_by_source = o.mode == M::UpdateDeleteIf || o.mode == M::UpsertDeleteAll;
    if (o.mode == M::UpdateDeleteIf) req.delete_condition = o.condition->sql;
    if (o.mode == M::UpdateIf) req.update_condition = o.condition->sql;
    auto s = schema();
    if (!s) return "schema: " + s.error().display();
    auto reader = reader_of(s.value(), o.source, state_.extra);
    if (!reader) return reader.error().display();
    auto r = run(table()->merge_insert(std::move(req), std::move(reader).value()));
    if (!r) return r.error().display();
    // Ids that were in the table before the merge. A row counts as matched even if the mode or the
    // condition then leaves it unchanged, which protects it from the deletion below.
    std::set<int64_t> matched;
    for (const auto& src : o.source) {
      auto it = state_.rows.find(src.id);
      if (it == state_.rows.end()) {
        if (o.mode == M::Upsert || o.mode == M::InsertOnly || o.mode == M::UpsertDeleteAll) state_.rows[src.id] = src;
        continue;
      }
      matched.insert(src.id);
      if (o.mode == M::InsertOnly) continue;
      // The condition is asked of the row in the table, not of the source row; this is why Drawer
      // writes it with the prefix "target.".
      if (o.mode == M::UpdateIf && !o.condition->selects(it->second)) continue;
      Row updated = src;
      // With no added column the source's extra was never written, so the model's own value stays.
      if (!state_.extra) updated.extra = it->second.extra;
      it->second = updated;
    }
    if (req.delete_unmatched_by_source) {
      // Deletes what the source does not name. Rows just inserted are already in the map but not
      // in matched, hence the second look through the source. For UpsertDeleteAll with rows 1 to 5
      // and source ids 3 and 50, row 3 is matched, 50 is new, and 1, 2, 4 and 5 go.
      std::erase_if(state_.rows, [&](const auto& e) {
        if (matched.count(e.first)) return false;
        for (const auto& src : o.source)
          if (src.id == e.first) return false;  // inserted now
        return o.mode == M::UpsertDeleteAll || o.condition->selects(e.second);
      });
    }
    return advanced(false, before);
  }
  std::optional<std::string> apply_one(const op::AddColumn&, const State& before) {
    // The model knows at most one added column, so a second addition is skipped on both sides.
    if (state_.extra) return std::nullopt;
    auto r = run(table()->add_columns(vexil::dataset::schema_evolution::FromSql{{{"extra", "id * 3"}}}, std::nullopt));
    if (!r) return r.error().display();
    state_.extra = "extra";
    // The same expression as in the SQL above: row 7 gets 21. Rows written later bring their own
    // drawn value instead.
    for (auto& [id, row] : state_.rows) row.extra = id * 3;
    return advanced(true, before);
  }
  std::optional<std::string> apply_one(const op::RenameColumn&, const State& before) {
    if (!state_.extra) return std::nullopt;
    // Switches between two names, so a second rename leads back to the first. The values in the
    // rows are untouched.
    std::string to = *state_.extra == "extra" ? "extra_b" : "extra";
    table::ColumnAlteration a;
    a.path = *state_.extra;
    a.rename = to;
    auto r = run(table()->alter_columns({a}));
    if (!r) return r.error().display();
    state_.extra = to;
    return advanced(true, before);
  }
  std::optional<std::string> apply_one(const op::DropColumn&, const State& before) {
    if (!state_.extra) return std::nullopt;
    auto r = run(table()->drop_columns({*state_.extra}));
    if (!r) return r.error().display();
    // The old values stay in the rows, where difference ignores them; a later AddColumn overwrites
    // them.
    state_.extra.reset();
    return advanced(true, before);
  }
  // An index must not change what the table answers, so state_ is left alone and the checks after
  // this step compare with the same rows as before.
  std::optional<std::string> apply_one(const op::CreateIndex& o, const State& before) {
    IndexRequest req;
    switch (o.kind) {
      case op::IndexKind::BTreeId:
        req.index = index::BTree{};
        req.columns = {"id"};
        break;
      case op::IndexKind::BitmapName:
        req.index = index::Bitmap{};
        req.columns = {"name"};
        break;
      case op::IndexKind::BTreeScore:
        req.index = index::BTree{};
        req.columns = {"score"};
        break;
      case op::IndexKind::IvfFlat:
        // Two partitions need two rows to train on.
        if (state_.rows.size() < 2) return std::nullopt;
        req.index = index::IvfFlat{vexil_linalg::distance::DistanceType::L2, 2};
        req.columns = {"vec"};
        break;
    }
    auto r = run(table()->create_index(std::move(req)));
    if (state_.rows.empty() && o.kind != op::IndexKind::IvfFlat) {
      // A scalar index is trained on at least one value; none is a refusal
      // that changes nothing.
      if (r) return std::string("a scalar index was built over no rows");
      // The wording is tested too, so that some other failure is not taken for the expected
      // refusal.
      if (r.error().display().find("Empty iterator passed to ScalarValue::iter_to_array") == std::string::npos)
        return "refused with another error: " + r.error().display();
      return advanced(false, before);
    }
    if (!r) return r.error().display();
    return advanced(true, before);
  }
  std::optional<std::string> apply_one(const op::Compact& o, const State& before) {
    table::optimize::Compact c;
    // Compaction may rewrite the stored files but not the rows. state_ therefore stays as it is,
    // and a lost or doubled row shows in the next check. The number of commits is left open.
    c.options.target_rows_per_fragment = o.target_rows;
    c.options.materialize_deletions = o.materialize_deletions;
    auto r = run(table()->optimize(c));
    if (!r) return r.error().display();
    return advanced(false, before);
  }
  std::optional<std::string> apply_one(const op::Prune&, const State& before) {
    table::optimize::PruneVersions p;
    // An age of zero makes every version but the newest old enough to be removed.
    p.age_limit = std::chrono::seconds(0);
    p.delete_unverified_files = true;
    auto r = run(table()->optimize(p));
    if (!r) return r.error().display();
    // Must run before the erase below, which keeps the entry of version_: with a stale number it
    // would drop the newest version's rows from the model.
    if (auto f = advanced(false, before)) return f;
    // Every version before the newest is gone.
    std::erase_if(versions_, [&](const auto& e) { return e.first != version_; });
    // The table must list just the one version that is left.
    return list_matches();
  }
  std::optional<std::string> apply_one(const op::OptimizeIndexes&, const State& before) {
    auto r = run(table()->optimize(table::optimize::OptimizeIndices{}));
    if (!r) return r.error().display();
    return advanced(false, before);
  }
  std::optional<std::string> apply_one(const op::OptimizeAll&, const State& before) {
    auto r = run(table()->optimize(table::optimize::All{}));
    if (!r) return r.error().display();
    return advanced(false, before);
  }
  std::optional<std::string> apply_one(const op::Checkout& o, const State& before) {
    // The wanted number may have been pruned or may not exist yet, so the first known version from
    // it on is taken. With versions 1, 2, 5 and 6, asking for 3 gives 5, while 6 or 40 is skipped
    // because only versions before the current one count.
    auto it = versions_.lower_bound(o.version);
    if (it == versions_.end() || it->first >= version_) return std::nullopt;
    uint64_t v = it->first;
    State old = it->second;
    auto c = run(table()->checkout(v));
    if (!c) return fmt::format("checkout {}: {}", v, c.error().display());
    // check_now compares with state_, so the old state takes its place for the time of the check.
    // The swap back comes before the result is looked at, so a failure leaves the model in order
    // as well.
    std::swap(state_, old);
    auto f = check_now(false);
    std::swap(state_, old);
    if (f) return fmt::format("at version {}: {}", v, *f);
    if (o.restore) {
      auto r = run(table()->restore());
      if (!r) return "restore: " + r.error().display();
      // A restored version brings back its columns as well as its rows, and State holds both. The
      // restore itself is one new version on top of the others.
      state_ = versions_[v];
      return advanced(true, before);
    }
    // The table must leave the old version again, as the steps that follow work on the newest one.
    auto back = run(table()->checkout_latest());
    if (!back) return "checkout_latest: " + back.error().display();
    return advanced(false, before);
  }
  std::optional<std::string> apply_one(const op::Reopen&, const State&) {
    if (auto f = connect()) return f;
    auto t = run(db_->open_table(kTable));
    if (!t) return "open: " + t.error().display();
    table_.emplace(std::move(t).value());
    auto v = run(table()->version());
    if (!v) return "version: " + v.error().display();
    // Opening must not commit anything and must find all earlier commits, so the version has to be
    // the same and advanced is not called.
    if (v.value() != version_) return fmt::format("reopened at version {} instead of {}", v.value(), version_);
    return std::nullopt;
  }

  // ---- checks

  Result<std::vector<col::RecordBatch>> query(TableQuery q) const {
    auto stream = run(table().query(std::move(q)));
    if (!stream) return pv::Err(std::move(stream).error());
    auto batches = run(pv::query::collect(std::move(stream).value()));
    if (!batches) return pv::Err(Error::runtime(batches.error().display()));
    return std::move(batches).value();
  }

  std::optional<std::string> list_matches() {
    auto listed = run(table()->list_versions());
    if (!listed) return "list_versions: " + listed.error().display();
    std::vector<uint64_t> got, want;
    // The numbers are compared in order as well: the map gives them rising, so the table has to
    // list them that way too.
    for (const auto& v : listed.value()) got.push_back(v.version);
    for (const auto& [v, s] : versions_) want.push_back(v);
    if (got != want) return fmt::format("versions listed [{}] where the model has [{}]", fmt::join(got, ", "),
                                        fmt::join(want, ", "));
    return std::nullopt;
  }

  // `thorough`: every page of a scan, not one; `light`: rows and one
  // filter only (older versions).
  std::optional<std::string> check_now(bool thorough, bool light = false) {
    // Compares the table as it stands now with state_. The checks on older versions use it too, by
    // putting the old state into state_ first.
    auto n = run(table().count_rows());
    if (!n) return "count_rows: " + n.error().display();
    if (n.value() != state_.rows.size())
      return fmt::format("count_rows answers {} where the model holds {}", n.value(), state_.rows.size());

    auto all = query(TableQuery{});
    if (!all) return "scan: " + all.error().display();
    auto rows = rows_of(all.value(), state_.extra);
    if (auto* text = std::get_if<std::string>(&rows)) return "scan: " + *text;
    if (auto d = difference(state_.rows, std::get<0>(rows), state_.extra.has_value()); !d.empty()) return "scan: " + d;

    // One past the highest id, so that drawn filters cut through the rows that exist: with 41 as
    // the highest it is 42. An empty table gets 10, just to have a range.
    int64_t bound = state_.rows.empty() ? 10 : state_.rows.rbegin()->first + 1;
    // Drawn once and used again for the nearest rows below, so a filter that fails there has
    // already passed as a plain read.
    Filter f = random_filter(checks_, bound);
    for (const auto& fixed : fixed_)
      if (auto e = check_filter(fixed)) return e;
    if (auto e = check_filter(f)) return e;
    if (light) return std::nullopt;
    if (auto p = check_pages(thorough)) return p;
    const bool filtered = std::bernoulli_distribution(0.5)(checks_);
    // Each call draws its own vector and number of rows, so the passes without and with the index
    // put different questions, each answered by the model.
    for (bool use_index : {false, true}) {
      if (auto k = check_nearest(filtered ? &f : nullptr, use_index)) return k;
      for (const auto& fixed : fixed_)
        if (auto k = check_nearest(&fixed, use_index)) return k;
    }
    return std::nullopt;
  }

  // The filter's count and rows.
  std::optional<std::string> check_filter(const Filter& f) {
    // The same text is sent once as a count and once as a read, and both answers are held against
    // the rows the predicate selects.
    std::map<int64_t, Row> selected;
    for (const auto& [id, r] : state_.rows)
      if (f.selects(r)) selected[id] = r;
    auto counted = run(table().count_rows(f.sql));
    if (!counted) return "count_rows(" + f.sql + "): " + counted.error().display();
    if (counted.value() != selected.size())
      return fmt::format("count_rows(\"{}\") answers {} where the model has {}", f.sql, counted.value(),
                         selected.size());

    TableQuery filtered;
    filtered.filter = f.sql;
    auto read = query(filtered);
    if (!read) return "read where " + f.sql + ": " + read.error().display();
    auto got = rows_of(read.value(), state_.extra);
    if (auto* text = std::get_if<std::string>(&got)) return "read where " + f.sql + ": " + *text;
    if (auto d = difference(selected, std::get<0>(got), state_.extra.has_value()); !d.empty())
      return "read where " + f.sql + ": " + d;
    return std::nullopt;
  }

  // Pages of a plain scan: each of the right size; all of them together
  // hold every row once.
  std::optional<std::string> check_pages(bool every_page) {
    const uint64_t n = state_.rows.size();
    const uint64_t size = std::uniform_int_distribution<uint64_t>(1, 12)(checks_);
    std::vector<uint64_t> offsets;
    if (every_page) {
      // Runs on past the end so that one empty page is asked for too. With 10 rows and pages of 4
      // the offsets are 0, 4, 8 and 12, which must hold 4, 4, 2 and 0 rows.
      for (uint64_t o = 0; o < n + size; o += size) offsets.push_back(o);
    } else {
      // May lie up to two rows past the end, where the page has to be empty.
      offsets.push_back(std::uniform_int_distribution<uint64_t>(0, n + 2)(checks_));
    }
    std::set<int64_t> seen;
    for (uint64_t offset : offsets) {
      TableQuery q;
      q.limit = size;
      // The first page goes without an offset, so a query with only a limit is tested too.
      if (offset) q.offset = offset;
      q.select = select::Columns{{"id"}};
      auto page = query(q);
      if (!page) return fmt::format("page limit {} offset {}: {}", size, offset, page.error().display());
      uint64_t rows = 0;
      for (const auto& b : page.value()) {
        auto ids = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
        if (!ids) return std::string("page without ids");
        for (int64_t i = 0; i < b.num_rows(); ++i) {
          ++rows;
          if (!state_.rows.count(ids->value(i)))
            return fmt::format("page limit {} offset {} holds row {} that is not there", size, offset, ids->value(i));
          // The set spans all pages, so a scan whose order changes from query to query is found
          // here as a repeated row.
          if (!seen.insert(ids->value(i)).second)
            return fmt::format("row {} on two pages of {} rows", ids->value(i), size);
        }
      }
      // The test for the end comes first because the numbers are unsigned: with 10 rows and offset
      // 12, n - offset would wrap to a huge value.
      uint64_t want = offset >= n ? 0 : std::min(size, n - offset);
      if (rows != want)
        return fmt::format("page limit {} offset {} holds {} rows, not {}", size, offset, rows, want);
    }
    // With a single page the set holds just a part of the rows, so the total means something only
    // when all were read.
    if (every_page && seen.size() != n) return fmt::format("pages of {} rows hold {} of {} rows", size, seen.size(), n);
    return std::nullopt;
  }

  // The nearest rows to a random vector (through the vector index when
  // asked and there is one), among the rows of `filter` when given.
  std::optional<std::string> check_nearest(const Filter* filter, bool use_index) {
    std::array<float, kDim> q{};
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (auto& x : q) x = d(checks_);
    const bool filtered = filter != nullptr;
    const uint64_t k = std::uniform_int_distribution<uint64_t>(1, 6)(checks_);
    // Distance first and id second, so sorting puts the nearest row in front and breaks equal
    // distances by the lower id.
    std::vector<std::pair<float, int64_t>> want;
    for (const auto& [id, r] : state_.rows)
      if (!filtered || filter->selects(r)) want.emplace_back(squared_l2(q, r.vec), id);
    std::sort(want.begin(), want.end());
    // With fewer than k candidates all of them are expected, and the table must return that same
    // smaller number.
    if (want.size() > k) want.resize(k);

    auto vq = VectorSearchQuery::nearest_to(std::vector<float>(q.begin(), q.end()), k);
    vq.use_index = use_index;
    if (filtered) {
      vq.base.filter = filter->sql;
      // The filter has to act before the search. Applied afterwards it would thin out the k
      // nearest of all rows, and the result could be shorter than the model's.
      vq.base.prefilter = true;
    }
    auto found = run(table().vector_search(std::move(vq)));
    std::string what = fmt::format("nearest {} ({}index{})", k, use_index ? "" : "no ",
                                   filtered ? ", where " + filter->sql : std::string());
    if (!found) return what + ": " + found.error().display();
    std::vector<std::pair<float, int64_t>> got;
    for (const auto& b : found.value()) {
      auto ids = std::dynamic_pointer_cast<const col::Int64Array>(b.column_by_name("id"));
      auto dist = std::dynamic_pointer_cast<const col::Float32Array>(b.column_by_name("_distance"));
      if (!ids || !dist) return what + ": no id or _distance column";
      for (int64_t i = 0; i < b.num_rows(); ++i) got.emplace_back(dist->value(i), ids->value(i));
    }
    if (got.size() != want.size()) return fmt::format("{}: {} rows, not {}", what, got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // The ids must agree rank by rank, with the index as well as without. Only the distance has
      // some slack for float rounding, which grows with its size: at distance 3 it is 0.0004.
      if (got[i].second != want[i].second || std::fabs(got[i].first - want[i].first) > 1e-4f * (1 + want[i].first))
        return fmt::format("{}: rank {} is row {} at {:.6f}, the model's is row {} at {:.6f}", what, i, got[i].second,
                           got[i].first, want[i].second, want[i].first);
    }
    return std::nullopt;
  }

  // Every version the model knows, read again.
  std::optional<std::string> check_old_versions() {
    // The list is compared first, so the checkouts below ask only for versions the table says it
    // has.
    if (auto f = list_matches()) return f;
    for (const auto& [v, s] : versions_) {
      // The newest version was already checked in full after the last step.
      if (v == version_) continue;
      auto c = run(table()->checkout(v));
      if (!c) return fmt::format("checkout {}: {}", v, c.error().display());
      // Set aside and put back around the check, before its result is looked at. version_ is not
      // touched, so the test above still skips the right one.
      State keep = state_;
      state_ = s;
      // The light form reads rows and filters only, since there may be many versions to go
      // through.
      auto f = check_now(false, true);
      state_ = keep;
      if (f) return fmt::format("version {}: {}", v, *f);
    }
    auto back = run(table()->checkout_latest());
    if (!back) return "checkout_latest: " + back.error().display();
    return std::nullopt;
  }

  Location location_;
  // Advanced by each check, so adding or removing a draw in one check changes what all later ones
  // ask.
  std::mt19937_64 checks_;
  // Filters the scenario brings along, tried at every check in addition to the drawn one.
  std::vector<Filter> fixed_;
  std::string uri_;
  connection::DatabaseRef db_;
  // Empty until create; Reopen puts a newly opened table in its place.
  std::optional<Table> table_;
  // What the table should hold at version_: the rows by id and the name of the added column, if
  // there is one.
  State state_;
  uint64_t version_ = 0;
  // What each version still in the table should hold. Between steps the entry for version_ equals
  // state_; Prune removes the others.
  std::map<uint64_t, State> versions_;
};

// ---- drawing scenarios

class Drawer {
 public:
  // The seed alone decides the scenario, so a change in the number or order of the draws gives the
  // same seed another meaning.
  explicit Drawer(uint64_t seed) : g_(seed) {}

  Scenario draw(size_t n) {
    Scenario s;
    int64_t first = std::uniform_int_distribution<int64_t>(0, 40)(g_);
    s.initial = rows(first);
    // Operations are drawn without knowing what the table will hold by then. One that does not
    // fit, such as dropping a column that is not there, is skipped when it is run.
    for (size_t i = 0; i < n; ++i) s.ops.push_back(next());
    return s;
  }

 private:
  std::vector<Row> rows(int64_t count) {
    std::vector<Row> out;
    // Ids are handed out once per scenario and not reused, which is what Append relies on. Leaving
    // out operations while shrinking cannot break this, since the rows carry their ids with them.
    for (int64_t i = 0; i < count; ++i) out.push_back(random_row(next_id_++, g_));
    return out;
  }
  int64_t count() {
    // Mostly small batches, now and then a few hundred rows.
    if (std::bernoulli_distribution(0.1)(g_)) return std::uniform_int_distribution<int64_t>(100, 300)(g_);
    return std::uniform_int_distribution<int64_t>(1, 30)(g_);
  }
  Filter filter() { return random_filter(g_, next_id_); }

  Op next() {
    // Works as a percentage against rising limits: below 18 is an append (18 in 100), 18 to 20 an
    // overwrite (3 in 100), and so on, with 94 to 99 left for the reopen.
    int k = std::uniform_int_distribution<int>(0, 99)(g_);
    if (k < 18) return op::Append{rows(count())};
    if (k < 21) return op::Overwrite{rows(std::uniform_int_distribution<int64_t>(1, 40)(g_))};
    if (k < 29) return op::Delete{filter()};
    if (k < 33) return op::UpdateName{filter(), "it's"};
    if (k < 37) return op::UpdateScore{filter(), double(std::uniform_int_distribution<int>(1, 6)(g_)) / 2};
    if (k < 52) {
      op::Merge m;
      // Covers the values 0 to 5, so the range must follow the number of merge modes.
      m.mode = op::MergeMode(std::uniform_int_distribution<int>(0, 5)(g_));
      // Ids that may be in the table, and new ones.
      int64_t old_ids = next_id_ > 0 ? std::uniform_int_distribution<int64_t>(0, 6)(g_) : 0;
      for (int64_t i = 0; i < old_ids; ++i) {
        // Any id handed out so far. Its row may have been deleted since, in which case the merge
        // treats it as new.
        int64_t id = std::uniform_int_distribution<int64_t>(0, std::max<int64_t>(next_id_ - 1, 0))(g_);
        bool dup = false;
        for (const auto& r : m.source) dup |= r.id == id;
        // A repeated id is dropped rather than drawn again, so the source names each id once and
        // may end up shorter than planned.
        if (!dup) m.source.push_back(random_row(id, g_));
      }
      auto fresh = rows(std::uniform_int_distribution<int64_t>(0, 4)(g_));
      m.source.insert(m.source.end(), fresh.begin(), fresh.end());
      // Both draws can give nothing; one new row keeps the source from being empty.
      if (m.source.empty()) m.source = rows(1);
      if (m.mode == op::MergeMode::UpdateDeleteIf) m.condition = filter();
      // An update condition can speak of the source row or the table's row, so the columns need
      // the prefix; the delete condition above uses plain names.
      if (m.mode == op::MergeMode::UpdateIf) m.condition = random_filter(g_, next_id_, "target.");
      return m;
    }
    if (k < 55) return op::AddColumn{};
    if (k < 57) return op::RenameColumn{};
    if (k < 59) return op::DropColumn{};
    // Covers the values 0 to 3, one for each index kind, and must change along with them.
    if (k < 67) return op::CreateIndex{op::IndexKind(std::uniform_int_distribution<int>(0, 3)(g_))};
    if (k < 78) {
      const uint64_t targets[] = {8, 40, 82, 1024};
      return op::Compact{targets[std::uniform_int_distribution<int>(0, 3)(g_)], std::bernoulli_distribution(0.7)(g_)};
    }
    if (k < 80) return op::Prune{};
    if (k < 83) return op::OptimizeIndexes{};
    if (k < 86) return op::OptimizeAll{};
    if (k < 94)
      return op::Checkout{std::uniform_int_distribution<uint64_t>(1, 40)(g_), std::bernoulli_distribution(0.4)(g_)};
    return op::Reopen{};
  }

  std::mt19937_64 g_;
  // The next unused id; all smaller ones from 0 on have been given out. It also bounds the ids in
  // drawn filters.
  int64_t next_id_ = 0;
};

}  // namespace

// Rows with consecutive ids from first on; the same arguments give the same rows.
std::vector<Row> make_rows(int64_t first, int64_t n, uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<Row> out;
  for (int64_t i = 0; i < n; ++i) out.push_back(random_row(first + i, g));
  return out;
}

// For predicates that can only say yes or no. Where the SQL would be unknown for a null, eval has
// to answer false.
Filter filter(std::string sql, std::function<bool(const Row&)> eval) {
  return Filter{std::move(sql), [eval = std::move(eval)](const Row& r) -> std::optional<bool> { return eval(r); }};
}

std::string describe(const Op& o) {
  using M = op::MergeMode;
  // More than eight rows are cut to the count and the first and last id, such as "30 rows, ids
  // 12..41". The ids between them need not be consecutive in a merge.
  auto list_ids = [](const std::vector<Row>& rows) {
    std::vector<int64_t> v;
    for (const auto& r : rows) v.push_back(r.id);
    if (v.size() > 8) return fmt::format("{} rows, ids {}..{}", v.size(), v.front(), v.back());
    return fmt::format("ids [{}]", fmt::join(v, ", "));
  };
  // A local struct cannot capture, so it holds a reference to the lambda, which outlives the
  // visit.
  struct V {
    decltype(list_ids)& ids;
    std::string operator()(const op::Append& x) const { return "append " + ids(x.rows); }
    std::string operator()(const op::Overwrite& x) const { return "overwrite with " + ids(x.rows); }
    std::string operator()(const op::Delete& x) const { return "delete where " + x.where.sql; }
    std::string operator()(const op::UpdateName& x) const {
      return fmt::format("update name = {} where {}", sql_quoted(x.name), x.where.sql);
    }
    std::string operator()(const op::UpdateScore& x) const {
      return fmt::format("update score = score + {} where {}", fmt_score(x.plus), x.where.sql);
    }
    std::string operator()(const op::Merge& x) const {
      // Indexed by the mode's number, so the order must be that of op::MergeMode. The two texts
      // ending in "where" are completed by the condition.
      const char* modes[] = {"upsert", "insert unmatched", "update matched",
                             "update matched, delete unmatched by source where", "upsert, delete unmatched by source",
                             "update matched where"};
      std::string mode = modes[int(x.mode)];
      if (x.condition) mode += " " + x.condition->sql;
      return fmt::format("merge_insert on id ({}) of {}", mode, ids(x.source));
    }
    std::string operator()(const op::AddColumn&) const { return "add column extra = id * 3"; }
    std::string operator()(const op::RenameColumn&) const { return "rename the added column"; }
    std::string operator()(const op::DropColumn&) const { return "drop the added column"; }
    std::string operator()(const op::CreateIndex& x) const {
      // In the order of op::IndexKind, for the same reason.
      const char* kinds[] = {"B-tree index on id", "bitmap index on name", "B-tree index on score",
                             "IVF_FLAT index (2 partitions) on vec"};
      return std::string("create ") + kinds[int(x.kind)];
    }
    std::string operator()(const op::Compact& x) const {
      return fmt::format("optimize compaction, target_rows_per_fragment = {}{}", x.target_rows,
                         x.materialize_deletions ? "" : ", deletions kept");
    }
    std::string operator()(const op::Prune&) const { return "optimize prune, older than 0 s"; }
    std::string operator()(const op::OptimizeIndexes&) const { return "optimize indexes"; }
    std::string operator()(const op::OptimizeAll&) const { return "optimize (all)"; }
    std::string operator()(const op::Checkout& x) const {
      return fmt::format("checkout the first version from {} on, then {}", x.version,
                         x.restore ? "restore it" : "the latest");
    }
    std::string operator()(const op::Reopen&) const { return "reopen through a new connection"; }
  };
  return std::visit(V{list_ids}, o);
}

// Numbers the operations from 1, so a failing step can be looked up directly; an empty start
// prints ids 0..0.
std::string render(const Scenario& s) {
  std::string out = fmt::format("  create {} rows (ids {}..{})\n", s.initial.size(),
                                s.initial.empty() ? 0 : s.initial.front().id,
                                s.initial.empty() ? 0 : s.initial.back().id);
  for (size_t i = 0; i < s.ops.size(); ++i) out += fmt::format("  {}. {}\n", i + 1, describe(s.ops[i]));
  return out;
}

Scenario random_scenario(uint64_t seed, size_t ops) { return Drawer(seed).draw(ops); }

// Each call has a new Runner and so a new table and a fresh model; nothing carries over from one
// run to the next.
Outcome run_scenario(const Location& location, const Scenario& scenario, uint64_t check_seed) {
  return Runner(location, check_seed).run_all(scenario);
}

// Looks for a shorter scenario that still fails by leaving out runs of operations. A trial
// replaces the best one only if it fails too, though perhaps in another way. A trial with fewer
// steps also draws other checks from the same seed. If the first run passes, the scenario comes
// back unchanged.
Scenario shrink(const Location& location, const Scenario& failing, uint64_t check_seed, size_t max_runs) {
  Scenario best = failing;
  // Only the operations up to the failing step matter.
  auto first = run_scenario(location, best, check_seed);
  // The run above counts towards max_runs too.
  size_t runs = 1;
  if (first.ok) return best;
  // A failure at step 5 needs operations 1 to 5 only. Step 0 means the creation failed, and then
  // all operations go.
  best.ops.resize(std::min(best.ops.size(), first.step));
  // Starts with half of the operations at once, so large useless parts go in few runs. For 8
  // operations the sizes are 4, 2 and 1, each used until a pass removes nothing.
  for (size_t chunk = std::max<size_t>(best.ops.size() / 2, 1); runs < max_runs;) {
    bool removed = false;
    for (size_t at = 0; at < best.ops.size() && runs < max_runs;) {
      Scenario trial = best;
      // The last chunk may be shorter, so the erase does not run past the end.
      size_t n = std::min(chunk, trial.ops.size() - at);
      trial.ops.erase(trial.ops.begin() + ptrdiff_t(at), trial.ops.begin() + ptrdiff_t(at + n));
      auto o = run_scenario(location, trial, check_seed);
      ++runs;
      if (!o.ok) {
        // The shorter trial may fail earlier than before, and what follows that step is cut as
        // well.
        trial.ops.resize(std::min(trial.ops.size(), o.step));
        best = std::move(trial);
        // The position stays where it is, because the operations behind the removed ones have
        // moved up to it.
        removed = true;
      } else {
        at += n;
      }
    }
    // A pass of single operations without a removal ends the search. This also stops it when no
    // operations are left, as the inner loop then does not run.
    if (chunk == 1 && !removed) break;
    if (!removed) chunk = std::max<size_t>(chunk / 2, 1);
  }
  return best;
}

}  // namespace vexildb::model
