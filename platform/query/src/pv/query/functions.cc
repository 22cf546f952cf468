#include "pv/query/functions.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "pv/columnar/builder.h"
#include "pv/columnar/cast.h"
#include "pv/query/physical_expr.h"

namespace pv::query {

namespace cl = pv::columnar;

namespace {

template <class T>
QResult<T> arrow(cl::Result<T> r) {
  if (!r.has_value()) return pv::Err(QueryError::arrow(r.error()));
  return std::move(r).value();
}

QResult<bool> arrow(cl::Status s) {
  if (!s.has_value()) return pv::Err(QueryError::arrow(s.error()));
  return true;
}

bool all_scalar(std::span<const ColumnarValue> args) {
  for (const auto& a : args)
    if (!a.is_scalar) return false;
  return true;
}

// Arguments as arrays; when every argument is a scalar they stay one row
// long and the result is a scalar too.
struct Rows {
  std::vector<cl::ArrayRef> arrays;
  int64_t len = 0;
  bool scalar = false;
};
QResult<Rows> rows_of(std::span<const ColumnarValue> args, int64_t num_rows) {
  Rows r;
  r.scalar = all_scalar(args);
  r.len = r.scalar ? 1 : num_rows;
  for (const auto& a : args) r.arrays.push_back(PV_TRY(a.into_array(r.len)));
  return r;
}

std::optional<std::string_view> text_at(const cl::Array& a, int64_t i) {
  if (a.is_null(i)) return std::nullopt;
  if (const auto* s = cl::as_string(a)) return s->value(i);
  if (const auto* s = cl::as_large_string(a)) return s->value(i);
  return std::nullopt;
}

QResult<bool> expect_arity(const std::string& name, std::span<const ArgInfo> args, size_t min, size_t max) {
  if (args.size() < min || args.size() > max)
    return pv::Err(QueryError::plan(fmt::format("{} takes {} arguments, got {}", name,
                                                min == max ? fmt::format("{}", min) : fmt::format("{} to {}", min, max),
                                                args.size())));
  return true;
}

QResult<bool> expect_string(const std::string& name, const ArgInfo& a) {
  if (a.type.is_string() || a.type.id() == cl::TypeId::Null) return true;
  return pv::Err(QueryError::plan(fmt::format("{} needs a string argument, got {}", name, a.type.to_string())));
}

// ---- get_field

class GetField final : public ScalarFunction {
 public:
  std::string name() const override { return "get_field"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 2, 2));
    auto idx = PV_TRY(index(args[0].type, args[1]));
    return args[0].type.fields()[idx]->type();
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t) const override {
    const auto* s = cl::as_struct(*args[0].array);
    if (!s) return pv::Err(QueryError::execution("get_field needs a struct value"));
    ArgInfo key{args[1].array->type(), cl::ScalarValue::from_array(*args[1].array, 0)};
    auto idx = PV_TRY(index(s->type(), key));
    cl::ArrayRef child = s->column(idx);
    if (s->null_count() == 0) return ColumnarValue{child, args[0].is_scalar};
    // A null struct makes its children null too.
    auto builder = PV_TRY(arrow(cl::make_builder(child->type(), size_t(child->len()))));
    for (int64_t i = 0; i < s->len(); ++i) {
      if (s->is_null(i))
        builder->append_null();
      else
        PV_TRY(arrow(builder->append_array(*child, i, 1)));
    }
    return ColumnarValue{PV_TRY(arrow(builder->finish())), args[0].is_scalar};
  }

 private:
  static QResult<size_t> index(const cl::DataType& t, const ArgInfo& key) {
    if (!key.literal || !key.literal->as_str() || !key.literal->type().is_string())
      return pv::Err(QueryError::plan("get_field needs a field name given as a text literal"));
    if (t.id() != cl::TypeId::Struct)
      return pv::Err(QueryError::plan(fmt::format("get_field needs a struct, got {}", t.to_string())));
    auto name = *key.literal->as_str();
    std::vector<std::string> names;
    for (size_t i = 0; i < t.fields().size(); ++i) {
      if (t.fields()[i]->name() == name) return i;
      names.push_back(t.fields()[i]->name());
    }
    return pv::Err(
        QueryError::plan(fmt::format("Field {} not found in a struct of the fields {}", name, fmt::join(names, ", "))));
  }
};

// ---- named_struct

class NamedStruct final : public ScalarFunction {
 public:
  std::string name() const override { return "named_struct"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    return cl::DataType::struct_(PV_TRY(fields(args)));
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    std::vector<ArgInfo> info;
    for (const auto& a : args) info.push_back({a.array->type(), cl::ScalarValue::from_array(*a.array, 0)});
    auto fs = PV_TRY(fields(info));
    auto rows = PV_TRY(rows_of(args, num_rows));
    std::vector<cl::ArrayRef> columns;
    for (size_t i = 1; i < rows.arrays.size(); i += 2) columns.push_back(rows.arrays[i]);
    auto s = PV_TRY(arrow(cl::StructArray::try_new(fs, columns, std::nullopt)));
    return ColumnarValue{s, rows.scalar};
  }

 private:
  QResult<cl::Fields> fields(std::span<const ArgInfo> args) const {
    if (args.empty() || args.size() % 2 != 0)
      return pv::Err(QueryError::plan("named_struct needs pairs of a name and a value"));
    cl::Fields fs;
    for (size_t i = 0; i < args.size(); i += 2) {
      const auto& n = args[i].literal;
      if (!n || !n->type().is_string() || !n->as_str())
        return pv::Err(QueryError::plan("named_struct needs each name as a text literal"));
      fs.push_back(cl::Field::make(std::string(*n->as_str()), args[i + 1].type));
    }
    return fs;
  }
};

// ---- regexp_match

class RegexpMatch final : public ScalarFunction {
 public:
  std::string name() const override { return "regexp_match"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 2, 3));
    for (const auto& a : args) PV_TRY(expect_string(name(), a));
    return cl::DataType::list_of(cl::DataType::utf8());
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    auto rows = PV_TRY(rows_of(args, num_rows));
    std::vector<int32_t> offsets{0};
    cl::StringBuilder values;
    cl::BooleanBufferBuilder valid(size_t(rows.len));
    // A scalar pattern is compiled once; patterns that vary by row, per row.
    std::unique_ptr<RE2> shared;
    auto compile = [&](int64_t i) -> QResult<std::unique_ptr<RE2>> {
      auto p = text_at(*rows.arrays[1], i);
      auto flags = rows.arrays.size() > 2 ? text_at(*rows.arrays[2], i) : std::optional<std::string_view>("");
      if (!p || !flags) return std::unique_ptr<RE2>();
      RE2::Options opts;
      opts.set_log_errors(false);
      for (char f : *flags) {
        if (f == 'i')
          opts.set_case_sensitive(false);
        else if (f == 's')
          opts.set_dot_nl(true);
        else if (f == 'm')
          opts.set_never_nl(false);
        else
          return pv::Err(QueryError::execution(fmt::format("regexp_match does not support the flag '{}'", f)));
      }
      auto re = std::make_unique<RE2>(*p, opts);
      if (!re->ok())
        return pv::Err(QueryError::execution(fmt::format("Regular expression did not compile: {}", re->error())));
      return re;
    };
    if (args[1].is_scalar && (args.size() < 3 || args[2].is_scalar)) shared = PV_TRY(compile(0));
    for (int64_t i = 0; i < rows.len; ++i) {
      std::unique_ptr<RE2> own;
      const RE2* re = shared.get();
      if (!args[1].is_scalar || (args.size() > 2 && !args[2].is_scalar)) {
        own = PV_TRY(compile(i));
        re = own.get();
      }
      auto text = text_at(*rows.arrays[0], i);
      bool matched = false;
      if (re && text) {
        int groups = re->NumberOfCapturingGroups();
        std::vector<re2::StringPiece> sub(size_t(groups + 1));
        if (re->Match(*text, 0, text->size(), RE2::UNANCHORED, sub.data(), groups + 1)) {
          matched = true;
          for (int g = groups == 0 ? 0 : 1; g <= groups; ++g) {
            if (sub[size_t(g)].data() == nullptr)
              values.append_null();
            else
              values.append_value(std::string_view(sub[size_t(g)].data(), sub[size_t(g)].size()));
          }
        }
      }
      valid.append(matched);
      offsets.push_back(int32_t(values.len()));
    }
    auto items = PV_TRY(arrow(values.finish()));
    auto nulls = cl::NullBuffer::from_bits_if_nulls(valid.finish());
    auto list = PV_TRY(arrow(cl::ListArray::try_new(cl::Field::make("item", cl::DataType::utf8()),
                                                    cl::Buffer::from_vector(offsets), items, nulls)));
    return ColumnarValue{list, rows.scalar};
  }
};

// ---- array_has_any, array_has_all

std::optional<cl::ArrayRef> list_at(const cl::Array& a, int64_t i) {
  if (a.is_null(i)) return std::nullopt;
  if (const auto* l = cl::as_list(a)) return l->value(i);
  if (const auto* l = cl::as_large_list(a)) return l->value(i);
  if (const auto* l = cl::as_fixed_size_list(a)) return l->value(i);
  return std::nullopt;
}

class ArrayHas final : public ScalarFunction {
 public:
  explicit ArrayHas(bool all) : all_(all) {}
  std::string name() const override { return all_ ? "array_has_all" : "array_has_any"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 2, 2));
    for (const auto& a : args) {
      auto id = a.type.id();
      if (id != cl::TypeId::List && id != cl::TypeId::LargeList && id != cl::TypeId::FixedSizeList)
        return pv::Err(QueryError::plan(fmt::format("{} needs list arguments, got {}", name(), a.type.to_string())));
    }
    if (args[0].type.item_type() != args[1].type.item_type())
      return pv::Err(QueryError::plan(fmt::format("{} needs lists of one item type, got {} and {}", name(),
                                                  args[0].type.to_string(), args[1].type.to_string())));
    return cl::DataType::boolean();
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    auto rows = PV_TRY(rows_of(args, num_rows));
    cl::BooleanBuilder out(size_t(rows.len));
    for (int64_t i = 0; i < rows.len; ++i) {
      auto hay = list_at(*rows.arrays[0], i);
      auto needles = list_at(*rows.arrays[1], i);
      if (!hay || !needles) {
        out.append_null();
        continue;
      }
      // Null items match nothing.
      std::vector<cl::ScalarValue> present;
      for (int64_t j = 0; j < (*hay)->len(); ++j)
        if (!(*hay)->is_null(j)) present.push_back(cl::ScalarValue::from_array(**hay, j));
      bool any = false, all = true;
      for (int64_t j = 0; j < (*needles)->len(); ++j) {
        bool found = false;
        if (!(*needles)->is_null(j)) {
          auto v = cl::ScalarValue::from_array(**needles, j);
          for (const auto& p : present)
            if (p == v) {
              found = true;
              break;
            }
        }
        any = any || found;
        all = all && found;
      }
      out.append_value(all_ ? all : any);
    }
    return ColumnarValue{out.finish(), rows.scalar};
  }

 private:
  bool all_;
};

// ---- upper, lower, length

class CaseMap final : public ScalarFunction {
 public:
  explicit CaseMap(bool upper) : upper_(upper) {}
  std::string name() const override { return upper_ ? "upper" : "lower"; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 1, 1));
    PV_TRY(expect_string(name(), args[0]));
    return args[0].type.id() == cl::TypeId::Null ? cl::DataType::utf8() : args[0].type;
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    auto rows = PV_TRY(rows_of(args, num_rows));
    auto builder = PV_TRY(arrow(cl::make_builder(
        rows.arrays[0]->type().id() == cl::TypeId::Null ? cl::DataType::utf8() : rows.arrays[0]->type(),
        size_t(rows.len))));
    for (int64_t i = 0; i < rows.len; ++i) {
      auto t = text_at(*rows.arrays[0], i);
      if (!t) {
        builder->append_null();
        continue;
      }
      auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(t->data(), int32_t(t->size())));
      if (upper_)
        u.toUpper(icu::Locale::getRoot());
      else
        u.toLower(icu::Locale::getRoot());
      std::string mapped;
      u.toUTF8String(mapped);
      PV_TRY(arrow(builder->append_scalar(cl::ScalarValue::utf8(mapped))));
    }
    auto out = PV_TRY(arrow(builder->finish()));
    if (out->type() != rows.arrays[0]->type() && rows.arrays[0]->type().id() != cl::TypeId::Null)
      out = PV_TRY(arrow(cl::cast(*out, rows.arrays[0]->type())));
    return ColumnarValue{out, rows.scalar};
  }

 private:
  bool upper_;
};

class Length final : public ScalarFunction {
 public:
  explicit Length(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  QResult<cl::DataType> return_type(std::span<const ArgInfo> args) const override {
    PV_TRY(expect_arity(name(), args, 1, 1));
    PV_TRY(expect_string(name(), args[0]));
    return args[0].type.id() == cl::TypeId::LargeUtf8 ? cl::DataType::int64() : cl::DataType::int32();
  }
  QResult<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t num_rows) const override {
    auto rows = PV_TRY(rows_of(args, num_rows));
    cl::Int64Builder out(size_t(rows.len));
    for (int64_t i = 0; i < rows.len; ++i) {
      auto t = text_at(*rows.arrays[0], i);
      if (!t) {
        out.append_null();
        continue;
      }
      int64_t n = 0;
      for (char c : *t) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
      out.append_value(n);
    }
    cl::ArrayRef a = out.finish();
    if (rows.arrays[0]->type().id() != cl::TypeId::LargeUtf8) a = PV_TRY(arrow(cl::cast(*a, cl::DataType::int32())));
    return ColumnarValue{a, rows.scalar};
  }

 private:
  std::string name_;
};

}  // namespace

const FunctionRegistry& FunctionRegistry::defaults() {
  static const FunctionRegistry registry = [] {
    FunctionRegistry r;
    r.add(std::make_shared<GetField>());
    r.add(std::make_shared<NamedStruct>());
    r.add(std::make_shared<RegexpMatch>());
    r.add(std::make_shared<ArrayHas>(false));
    r.add(std::make_shared<ArrayHas>(true));
    r.add(std::make_shared<CaseMap>(true));
    r.add(std::make_shared<CaseMap>(false));
    r.add(std::make_shared<Length>("length"));
    r.add(std::make_shared<Length>("character_length"));
    return r;
  }();
  return registry;
}

void FunctionRegistry::add(ScalarFunctionRef f) {
  auto n = f->name();
  functions_[n] = std::move(f);
}

QResult<ScalarFunctionRef> FunctionRegistry::get(const std::string& name) const {
  auto it = functions_.find(name);
  if (it == functions_.end()) return pv::Err(QueryError::plan(fmt::format("Invalid function '{}'", name)));
  return it->second;
}

std::vector<std::string> FunctionRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& [n, f] : functions_) out.push_back(n);
  return out;
}

}  // namespace pv::query
