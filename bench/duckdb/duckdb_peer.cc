/*
 * Loads DuckDB's C library at run time and wraps its handles and results in owning C++ types. The
 * first call that needs the library resolves its functions into one table shared by the whole
 * process, and every later call goes through that table. A Database holds the database and
 * connection handles; its statements all pass through query(), whose Result owns the C record
 * until it is destroyed. Failures print a message and abort, so callers get no error value to
 * check.
 */
#include "duckdb_peer.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace pv_bench::duckdb {

namespace {

// The C interface's records, as its header lays them out.
using idx_t = uint64_t;
// The library fills this record through a pointer, so field order, types and size must match its C
// layout. The code here hands it back to the accessor functions and reads no field itself.
struct RawResult {
  idx_t deprecated_column_count;
  idx_t deprecated_row_count;
  idx_t deprecated_rows_changed;
  void* deprecated_columns;
  char* deprecated_error_message;
  void* internal_data;
};
constexpr int kSuccess = 0;

// The compiler cannot check these signatures against the loaded library: a wrong parameter or
// return type still binds and only misbehaves when called.
struct Api {
  const char* (*library_version)();
  int (*open)(const char*, void**);
  void (*close)(void**);
  int (*connect)(void*, void**);
  void (*disconnect)(void**);
  int (*query)(void*, const char*, RawResult*);
  void (*destroy_result)(RawResult*);
  const char* (*result_error)(RawResult*);
  idx_t (*row_count)(RawResult*);
  idx_t (*column_count)(RawResult*);
  idx_t (*rows_changed)(RawResult*);
  bool (*value_is_null)(RawResult*, idx_t, idx_t);
  int64_t (*value_int64)(RawResult*, idx_t, idx_t);
  double (*value_double)(RawResult*, idx_t, idx_t);
  char* (*value_varchar)(RawResult*, idx_t, idx_t);
  void (*free)(void*);
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "duckdb: %s\n", what.c_str());
  std::abort();
}

// F is deduced from the slot, so the untyped symbol address takes the type declared in Api.
template <class F>
void bind(void* lib, const char* name, F& slot) {
  void* p = dlsym(lib, name);
  if (!p) fail(std::string("the library has no ") + name);
  slot = reinterpret_cast<F>(p);
}

// The library is never unloaded, which keeps the pointers valid for results and databases
// destroyed late in the process.
const Api& api() {
  static Api a;
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string path = library_path();
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) fail("cannot load " + path + " (" + dlerror() + "); run `npm install` in testing/node");
    bind(lib, "duckdb_library_version", a.library_version);
    bind(lib, "duckdb_open", a.open);
    bind(lib, "duckdb_close", a.close);
    bind(lib, "duckdb_connect", a.connect);
    bind(lib, "duckdb_disconnect", a.disconnect);
    bind(lib, "duckdb_query", a.query);
    bind(lib, "duckdb_destroy_result", a.destroy_result);
    bind(lib, "duckdb_result_error", a.result_error);
    bind(lib, "duckdb_row_count", a.row_count);
    bind(lib, "duckdb_column_count", a.column_count);
    bind(lib, "duckdb_rows_changed", a.rows_changed);
    bind(lib, "duckdb_value_is_null", a.value_is_null);
    bind(lib, "duckdb_value_int64", a.value_int64);
    bind(lib, "duckdb_value_double", a.value_double);
    bind(lib, "duckdb_value_varchar", a.value_varchar);
    bind(lib, "duckdb_free", a.free);
  });
  return a;
}

}  // namespace

std::string library_path() {
  if (const char* e = std::getenv("PV_DUCKDB_LIBRARY"); e && *e) return e;
  return PV_DUCKDB_DEFAULT_LIBRARY;
}

std::string library_version() { return api().library_version(); }

// Held through a unique_ptr, so moving a Result moves only the pointer and the C record is
// released once.
struct Result::Raw {
  RawResult r{};
  ~Raw() { api().destroy_result(&r); }
};

// These members are defined here because Raw is an incomplete type in the header.
Result::Result(std::unique_ptr<Raw> raw) : raw_(std::move(raw)) {}
Result::Result(Result&&) noexcept = default;
Result& Result::operator=(Result&&) noexcept = default;
Result::~Result() = default;

uint64_t Result::rows() const { return api().row_count(&raw_->r); }
uint64_t Result::columns() const { return api().column_count(&raw_->r); }
uint64_t Result::rows_changed() const { return api().rows_changed(&raw_->r); }
// Column comes before row: int64_at(1, 0) is the second column of the first row.
bool Result::is_null(uint64_t column, uint64_t row) const { return api().value_is_null(&raw_->r, column, row); }
int64_t Result::int64_at(uint64_t column, uint64_t row) const { return api().value_int64(&raw_->r, column, row); }
double Result::double_at(uint64_t column, uint64_t row) const { return api().value_double(&raw_->r, column, row); }

// The library allocates the text, so it is copied and then released with the library's own free. A
// null pointer becomes an empty string; is_null() tells the two apart.
std::string Result::string_at(uint64_t column, uint64_t row) const {
  char* s = api().value_varchar(&raw_->r, column, row);
  if (!s) return {};
  std::string out(s);
  api().free(s);
  return out;
}

std::vector<int64_t> Result::int64_column(uint64_t column) const {
  std::vector<int64_t> out(rows());
  for (uint64_t i = 0; i < out.size(); ++i) out[i] = int64_at(column, i);
  return out;
}

std::unique_ptr<Database> Database::open(const std::string& path, int threads) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Database> d(new Database());
  if (api().open(path.c_str(), &d->db_) != kSuccess) fail("cannot open " + path);
  if (api().connect(d->db_, &d->conn_) != kSuccess) fail("cannot connect to " + path);
  // Needs the connection made above, since exec() runs on it.
  if (threads > 0) d->exec("SET threads TO " + std::to_string(threads));
  return d;
}

// The connection is closed before the database it belongs to.
Database::~Database() {
  if (conn_) api().disconnect(&conn_);
  if (db_) api().close(&db_);
}

Result Database::query(const std::string& sql) {
  auto raw = std::make_unique<Result::Raw>();
  if (api().query(conn_, sql.c_str(), &raw->r) != kSuccess) {
    // The message belongs to the result record, so it is copied into a string. The statement is
    // cut to 300 characters because callers may pass long ones, such as an IN list of 1000 ids.
    const char* e = api().result_error(&raw->r);
    fail(std::string(e ? e : "query failed") + "\n  in: " + sql.substr(0, 300));
  }
  return Result(std::move(raw));
}

uint64_t Database::exec(const std::string& sql) { return query(sql).rows_changed(); }

int64_t Database::scalar_int64(const std::string& sql) {
  auto r = query(sql);
  if (r.rows() == 0 || r.columns() == 0) fail("no value from: " + sql);
  return r.int64_at(0, 0);
}

double Database::scalar_double(const std::string& sql) {
  auto r = query(sql);
  if (r.rows() == 0 || r.columns() == 0) fail("no value from: " + sql);
  return r.double_at(0, 0);
}

bool Database::has_table(const std::string& name) {
  return scalar_int64("SELECT count(*) FROM information_schema.tables WHERE table_name = " + quoted(name)) > 0;
}

// Doubles each single quote, so it's becomes 'it''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace pv_bench::duckdb
