/*
 * Runs SQL on a DuckDB database file through the library's C functions, looked up at run time with
 * dlopen and dlsym. The first call of api() loads the library and fills one function table, which
 * the rest of the process shares. A Database holds one open database and one connection, and its
 * statements go through Impl::run, which turns DuckDB errors into exceptions. After a successful
 * run the caller reads what it needs from the result and then destroys it.
 */
#include "duckdb_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace pv_bench::duckdb {

namespace {

using idx_t = uint64_t;
using State = int;  // 0: success
using Handle = void*;
// The result record is filled by the library; it is smaller than this.
struct alignas(16) Result {
  unsigned char bytes[256];
};

struct Api {
  void* lib = nullptr;
  std::string path;
  State (*open)(const char*, Handle*) = nullptr;
  void (*close)(Handle*) = nullptr;
  State (*connect)(Handle, Handle*) = nullptr;
  void (*disconnect)(Handle*) = nullptr;
  State (*query)(Handle, const char*, Result*) = nullptr;
  void (*destroy_result)(Result*) = nullptr;
  const char* (*result_error)(Result*) = nullptr;
  idx_t (*rows_changed)(Result*) = nullptr;
  idx_t (*row_count)(Result*) = nullptr;
  int64_t (*value_int64)(Result*, idx_t, idx_t) = nullptr;
  double (*value_double)(Result*, idx_t, idx_t) = nullptr;
  const char* (*library_version)() = nullptr;
};

// A variable that is set but empty counts as unset, so the path under the source tree is used.
std::string default_library() {
  if (const char* p = std::getenv("PV_BENCH_LIBDUCKDB"); p && *p) return p;
  return std::string(PV_SOURCE_DIR) + "/testing/node/node_modules/@duckdb/node-bindings-linux-x64/libduckdb.so";
}

// F is deduced from the field, so the cast takes its signature from Api; dlsym checks the name
// alone, so each declaration there must match the C function.
template <class F>
void bind(Api& api, F& fn, const char* name) {
  fn = reinterpret_cast<F>(dlsym(api.lib, name));
  if (!fn) throw std::runtime_error(std::string("libduckdb lacks ") + name);
}

const Api& api() {
  static std::once_flag once;
  static Api a;
  static std::string failure;
  // Failures are stored, not thrown: an exception leaving call_once would leave the flag unset and
  // the next call would load again. This way every later call throws the same message.
  std::call_once(once, [] {
    a.path = default_library();
    if (!std::filesystem::exists(a.path)) {
      failure = "no DuckDB library at " + a.path +
                " (run npm install in testing/node, or set PV_BENCH_LIBDUCKDB to a libduckdb.so)";
      return;
    }
    // RTLD_NOW resolves the library's undefined functions here, so a missing one is reported as a
    // load failure and not in the middle of a statement.
    a.lib = dlopen(a.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!a.lib) {
      failure = std::string("cannot load ") + a.path + ": " + dlerror();
      return;
    }
    try {
      bind(a, a.open, "duckdb_open");
      bind(a, a.close, "duckdb_close");
      bind(a, a.connect, "duckdb_connect");
      bind(a, a.disconnect, "duckdb_disconnect");
      bind(a, a.query, "duckdb_query");
      bind(a, a.destroy_result, "duckdb_destroy_result");
      bind(a, a.result_error, "duckdb_result_error");
      bind(a, a.rows_changed, "duckdb_rows_changed");
      bind(a, a.row_count, "duckdb_row_count");
      bind(a, a.value_int64, "duckdb_value_int64");
      bind(a, a.value_double, "duckdb_value_double");
      bind(a, a.library_version, "duckdb_library_version");
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!failure.empty()) throw std::runtime_error(failure);
  return a;
}

}  // namespace

struct Database::Impl {
  Handle db = nullptr;
  Handle conn = nullptr;

  // Runs `sql` into `out`; throws with the error text (the result freed).
  void run(const std::string& sql, Result& out) {
    const Api& a = api();
    if (a.query(conn, sql.c_str(), &out) != 0) {
      // The error text belongs to the result, so it is copied before the result is destroyed. A
      // statement of 1,000 characters is quoted by its first 200.
      const char* e = a.result_error(&out);
      std::string text = "DuckDB: " + std::string(e ? e : "error") + " in: " + sql.substr(0, 200);
      a.destroy_result(&out);
      throw std::runtime_error(text);
    }
  }
};

Database::Database(const std::string& path) : impl_(std::make_unique<Impl>()) {
  const Api& a = api();
  if (a.open(path.c_str(), &impl_->db) != 0) throw std::runtime_error("DuckDB cannot open " + path);
  if (a.connect(impl_->db, &impl_->conn) != 0) {
    // The destructor does not run when the constructor throws, so the opened database is closed
    // here.
    a.close(&impl_->db);
    throw std::runtime_error("DuckDB cannot connect to " + path);
  }
}

Database::~Database() {
  const Api& a = api();
  // The connection goes before the database it belongs to.
  if (impl_->conn) a.disconnect(&impl_->conn);
  if (impl_->db) a.close(&impl_->db);
}

uint64_t Database::execute(const std::string& sql) {
  Result r{};
  impl_->run(sql, r);
  const uint64_t n = api().rows_changed(&r);
  api().destroy_result(&r);
  return n;
}

namespace {

// The first column of the first row of `sql`'s result, read by `get`.
template <class T>
T first_value(Database::Impl& impl, const std::string& sql, T (*get)(Result*, idx_t, idx_t)) {
  Result r{};
  impl.run(sql, r);
  const bool any = api().row_count(&r) > 0;
  // The value is read while the result is alive; with no rows, T() only fills in until the throw
  // below, after the result is freed.
  const T v = any ? get(&r, 0, 0) : T();
  api().destroy_result(&r);
  if (!any) throw std::runtime_error("DuckDB: no row from: " + sql);
  return v;
}

}  // namespace

int64_t Database::scalar_int(const std::string& sql) { return first_value(*impl_, sql, api().value_int64); }

double Database::scalar_double(const std::string& sql) { return first_value(*impl_, sql, api().value_double); }

std::string Database::library_path() { return api().path; }
std::string Database::version() { return api().library_version(); }

}  // namespace pv_bench::duckdb
