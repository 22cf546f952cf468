#include "pv/query/physical_expr.h"

#include <mutex>

#include <fmt/format.h>

#include "pv/columnar/builder.h"
#include "pv/columnar/cast.h"
#include "pv/query/coercion.h"

namespace pv::query {

namespace cl = pv::columnar;

namespace {

QResult<cl::ArrayRef> arrow_array(cl::Result<cl::ArrayRef> r) { return from_columnar(std::move(r)); }

template <class A>
QResult<cl::ArrayRef> arrow_array(cl::Result<std::shared_ptr<A>> r) {
  if (!r.has_value()) return pv::Err(QueryError::arrow(r.error()));
  return cl::ArrayRef(std::move(r).value());
}

cl::Datum datum(const ColumnarValue& v) {
  cl::Datum d(v.array);
  d.is_scalar = v.is_scalar;
  return d;
}

ColumnarValue result(cl::ArrayRef a, bool scalar) { return ColumnarValue{std::move(a), scalar}; }

class Node final : public PhysicalExpr {
 public:
  ExprKind kind;
  Operator op = Operator::Eq;
  size_t column = 0;
  std::string name;
  cl::ScalarValue value;
  std::vector<PhysicalExprRef> args;
  bool negated = false;
  cl::LikeOptions like_options;
  cl::DataType type;
  ScalarFunctionRef function;
  // The logical expression a node is shown as, for the kinds shown as
  // written (tests, LIKE, IN lists, a negated BETWEEN).
  ExprRef shown;
  // A comparison's or arithmetic's operands before they met at one type,
  // when that changed them: the node is shown with these.
  std::vector<PhysicalExprRef> written;

  // Case: whether args[0] is the compared operand and the last argument
  // the ELSE value.
  bool with_operand = false;
  bool with_else = false;

  explicit Node(ExprKind k) : kind(k) {}

  const cl::DataType& data_type() const override { return type; }
  // Made when asked: texts are for plans and messages, most compiled
  // expressions are never shown.
  std::string to_string() const override {
    if (shown) return shown->to_string();
    switch (kind) {
      case ExprKind::Column:
        return fmt::format("{}@{}", name, column);
      case ExprKind::Literal:
        return value.to_string();
      case ExprKind::Binary: {
        const auto& operands = written.empty() ? args : written;
        return fmt::format("{} {} {}", operands[0]->to_string(), operator_sql(op), operands[1]->to_string());
      }
      case ExprKind::Not:
        return "NOT " + args[0]->to_string();
      case ExprKind::Negative:
        return "(- " + args[0]->to_string() + ")";
      case ExprKind::Cast:
        return fmt::format("CAST({} AS {})", args[0]->to_string(), type.to_string());
      case ExprKind::ScalarFunction: {
        std::vector<std::string> texts;
        for (const auto& a : args) texts.push_back(a->to_string());
        return fmt::format("{}({})", function->name(), fmt::join(texts, ", "));
      }
      default:
        return {};
    }
  }

  // An IN list's items as one set, made on the first evaluation and kept
  // for every later batch; none when the items cannot form one list (the
  // per-batch road then reports why).
  const cl::InListSet* list_set() const {
    std::call_once(set_made_, [this] {
      if (auto set = cl::InListSet::make(args[0]->data_type(), list_items()); set.has_value())
        in_set_ = std::move(set).value();
    });
    return in_set_.get();
  }
  // An IN list's items: its operands after the first, literals all, or
  // the items of its array.
  std::vector<cl::ScalarValue> list_items() const {
    std::vector<cl::ScalarValue> items;
    items.reserve(args.size() - 1 + (list ? size_t(list->len()) : 0));
    for (size_t i = 1; i < args.size(); ++i) items.push_back(static_cast<const Node&>(*args[i]).value);
    if (list)
      for (int64_t i = 0; i < list->len(); ++i) items.push_back(cl::ScalarValue::from_array(*list, i));
    return items;
  }
  // An IN list's items as one array of the tested operand's type, when
  // they were given so.
  cl::ArrayRef list;

  std::optional<ColumnRef> as_column() const override {
    if (kind != ExprKind::Column) return std::nullopt;
    return ColumnRef{column, name};
  }

  QResult<bool> nullable(const cl::Schema& input) const override {
    switch (kind) {
      case ExprKind::Column:
        if (column >= input.fields().size())
          return pv::Err(QueryError::internal(fmt::format("column {} is missing from the schema", name)));
        return input.field(column).nullable();
      case ExprKind::Literal:
        return value.is_null();
      case ExprKind::IsNull:
      case ExprKind::IsNotNull:
      case ExprKind::IsTrue:
      case ExprKind::IsFalse:
      case ExprKind::IsNotTrue:
      case ExprKind::IsNotFalse:
        return false;
      case ExprKind::Binary:
        if (op == Operator::IsDistinctFrom || op == Operator::IsNotDistinctFrom) return false;
        break;
      case ExprKind::ScalarFunction:
        // A function may make nulls of valid arguments.
        return true;
      case ExprKind::Case: {
        // A row that takes no branch is null; the conditions never show.
        if (!with_else) return true;
        for (size_t i = with_operand ? 2 : 1; i < args.size(); i += 2) {
          if (PV_TRY(args[i]->nullable(input))) return true;
        }
        return PV_TRY(args.back()->nullable(input));
      }
      default:
        break;
    }
    for (const auto& a : args) {
      if (PV_TRY(a->nullable(input))) return true;
    }
    return false;
  }

  QResult<ColumnarValue> evaluate(const cl::RecordBatch& batch) const override {
    switch (kind) {
      case ExprKind::Column:
        if (column >= batch.num_columns())
          return pv::Err(QueryError::internal(fmt::format("column {} is missing from the batch", name)));
        return result(batch.column(column), false);
      case ExprKind::Literal:
        return result(value.as_array(), true);
      case ExprKind::Binary:
        return eval_binary(batch);
      case ExprKind::Not: {
        auto v = PV_TRY(args[0]->evaluate(batch));
        return result(PV_TRY(arrow_array(cl::not_(*v.array))), v.is_scalar);
      }
      case ExprKind::Negative: {
        auto v = PV_TRY(args[0]->evaluate(batch));
        return result(PV_TRY(arrow_array(cl::negate(*v.array))), v.is_scalar);
      }
      case ExprKind::IsNull:
      case ExprKind::IsNotNull: {
        auto v = PV_TRY(args[0]->evaluate(batch));
        auto out = kind == ExprKind::IsNull ? cl::is_null(*v.array) : cl::is_not_null(*v.array);
        return result(out, v.is_scalar);
      }
      case ExprKind::IsTrue:
      case ExprKind::IsFalse:
      case ExprKind::IsNotTrue:
      case ExprKind::IsNotFalse: {
        auto v = PV_TRY(args[0]->evaluate(batch));
        const cl::Array& a = *v.array;
        auto r = kind == ExprKind::IsTrue      ? cl::is_true(a)
                 : kind == ExprKind::IsFalse   ? cl::is_false(a)
                 : kind == ExprKind::IsNotTrue ? cl::is_not_true(a)
                                               : cl::is_not_false(a);
        return result(PV_TRY(arrow_array(std::move(r))), v.is_scalar);
      }
      case ExprKind::Like: {
        auto v = PV_TRY(args[0]->evaluate(batch));
        auto p = PV_TRY(args[1]->evaluate(batch));
        return result(PV_TRY(arrow_array(cl::like(datum(v), datum(p), like_options))), v.is_scalar && p.is_scalar);
      }
      case ExprKind::InList: {
        auto v = PV_TRY(args[0]->evaluate(batch));
        if (const auto* set = list_set())
          return result(PV_TRY(arrow_array(set->contains(*v.array, negated))), v.is_scalar);
        return result(PV_TRY(arrow_array(cl::in_list(*v.array, list_items(), negated))), v.is_scalar);
      }
      case ExprKind::Cast: {
        auto v = PV_TRY(args[0]->evaluate(batch));
        return result(PV_TRY(arrow_array(cl::cast(*v.array, type))), v.is_scalar);
      }
      case ExprKind::ScalarFunction: {
        std::vector<ColumnarValue> values;
        for (const auto& x : args) values.push_back(PV_TRY(x->evaluate(batch)));
        return function->invoke(values, batch.num_rows());
      }
      case ExprKind::Case:
        return eval_case(batch);
      case ExprKind::Between:
        break;  // compiled into comparisons
    }
    return pv::Err(QueryError::internal("expression kind without an evaluation"));
  }

 private:
  // Branch by branch, each condition over the rows no earlier branch took
  // and each value over the rows its condition took: a value is never
  // computed for a row that does not take it (a division by zero in a
  // branch no row reaches is no error). Rows that take no branch get the
  // ELSE value, or null.
  QResult<ColumnarValue> eval_case(const cl::RecordBatch& batch) const {
    const int64_t num_rows = batch.num_rows();
    if (num_rows == 0) return result(cl::new_empty_array(type), false);
    const size_t first_when = with_operand ? 1 : 0;
    const size_t branches_end = args.size() - (with_else ? 1 : 0);
    // The values of each branch taken, after a first one of a single null;
    // `from` names, for each row, the value and its position there.
    std::vector<cl::ArrayRef> pieces{cl::new_null_array(type, 1)};
    std::vector<std::pair<size_t, size_t>> from(size_t(num_rows), {0, 0});
    std::vector<int64_t> rows(static_cast<size_t>(num_rows));
    for (int64_t i = 0; i < num_rows; ++i) rows[size_t(i)] = i;
    cl::RecordBatch waiting = batch;
    cl::ArrayRef operand;
    if (with_operand) operand = PV_TRY(PV_TRY(args[0]->evaluate(batch)).into_array(num_rows));
    auto rows_of = [](const ColumnarValue& v, int64_t n) { return v.into_array(n); };
    for (size_t i = first_when; i + 1 < branches_end + 1 && !rows.empty(); i += 2) {
      const auto waiting_rows = int64_t(rows.size());
      auto when = PV_TRY(rows_of(PV_TRY(args[i]->evaluate(waiting)), waiting_rows));
      if (operand) {
        when = PV_TRY(arrow_array(cl::compare(cl::CmpOp::Eq, cl::Datum(operand), cl::Datum(when))));
      }
      auto taken = PV_TRY(arrow_array(cl::is_true(*when)));
      const auto& taken_mask = static_cast<const cl::BooleanArray&>(*taken);
      const int64_t count = taken_mask.true_count();
      if (count == 0) continue;
      auto matched = PV_TRY(from_columnar(cl::filter_record_batch(waiting, taken_mask)));
      auto values = PV_TRY(rows_of(PV_TRY(args[i + 1]->evaluate(matched)), count));
      const size_t piece = pieces.size();
      pieces.push_back(std::move(values));
      std::vector<int64_t> left;
      left.reserve(rows.size() - size_t(count));
      size_t at = 0;
      for (size_t k = 0; k < rows.size(); ++k) {
        if (taken_mask.value(int64_t(k))) {
          from[size_t(rows[k])] = {piece, at++};
        } else {
          left.push_back(rows[k]);
        }
      }
      rows = std::move(left);
      if (rows.empty()) break;
      auto untaken = PV_TRY(arrow_array(cl::not_(taken_mask)));
      const auto& untaken_mask = static_cast<const cl::BooleanArray&>(*untaken);
      waiting = PV_TRY(from_columnar(cl::filter_record_batch(waiting, untaken_mask)));
      if (operand) operand = PV_TRY(arrow_array(cl::filter(*operand, untaken_mask)));
    }
    if (with_else && !rows.empty()) {
      auto values = PV_TRY(rows_of(PV_TRY(args.back()->evaluate(waiting)), int64_t(rows.size())));
      const size_t piece = pieces.size();
      pieces.push_back(std::move(values));
      for (size_t k = 0; k < rows.size(); ++k) from[size_t(rows[k])] = {piece, k};
      rows.clear();
    }
    // One branch took every row: its values are the result as they stand.
    if (pieces.size() == 2 && rows.empty() && pieces[1]->len() == num_rows) return result(pieces[1], false);
    return result(PV_TRY(arrow_array(cl::interleave(pieces, from))), false);
  }

  QResult<ColumnarValue> eval_binary(const cl::RecordBatch& batch) const {
    auto l = PV_TRY(args[0]->evaluate(batch));
    auto r = PV_TRY(args[1]->evaluate(batch));
    bool scalar = l.is_scalar && r.is_scalar;
    cl::Datum ld = datum(l), rd = datum(r);
    auto cmp = [&](cl::CmpOp c) { return arrow_array(cl::compare(c, ld, rd)); };
    auto ar = [&](cl::ArithOp a) { return arrow_array(cl::arithmetic(a, ld, rd)); };
    cl::ArrayRef out;
    switch (op) {
      case Operator::Eq:
        out = PV_TRY(cmp(cl::CmpOp::Eq));
        break;
      case Operator::NotEq:
        out = PV_TRY(cmp(cl::CmpOp::NotEq));
        break;
      case Operator::Lt:
        out = PV_TRY(cmp(cl::CmpOp::Lt));
        break;
      case Operator::LtEq:
        out = PV_TRY(cmp(cl::CmpOp::LtEq));
        break;
      case Operator::Gt:
        out = PV_TRY(cmp(cl::CmpOp::Gt));
        break;
      case Operator::GtEq:
        out = PV_TRY(cmp(cl::CmpOp::GtEq));
        break;
      case Operator::Plus:
        out = PV_TRY(ar(cl::ArithOp::Add));
        break;
      case Operator::Minus:
        out = PV_TRY(ar(cl::ArithOp::Sub));
        break;
      case Operator::Multiply:
        out = PV_TRY(ar(cl::ArithOp::Mul));
        break;
      case Operator::Divide:
        out = PV_TRY(ar(cl::ArithOp::Div));
        break;
      case Operator::Modulo:
        out = PV_TRY(ar(cl::ArithOp::Rem));
        break;
      case Operator::And:
        out = PV_TRY(arrow_array(cl::and_kleene(ld, rd)));
        break;
      case Operator::Or:
        out = PV_TRY(arrow_array(cl::or_kleene(ld, rd)));
        break;
      case Operator::StringConcat:
        out = PV_TRY(arrow_array(cl::concat_strings(ld, rd)));
        break;
      case Operator::IsNotDistinctFrom:
        out = PV_TRY(arrow_array(cl::not_distinct(ld, rd)));
        break;
      case Operator::IsDistinctFrom: {
        auto same = PV_TRY(arrow_array(cl::not_distinct(ld, rd)));
        out = PV_TRY(arrow_array(cl::not_(*same)));
        break;
      }
      case Operator::BitwiseAnd:
      case Operator::BitwiseOr:
      case Operator::BitwiseXor:
        out = PV_TRY(eval_bitwise(ld, rd));
        break;
      case Operator::BitwiseShiftLeft:
        out = PV_TRY(arrow_array(cl::shift_left(ld, rd)));
        break;
      case Operator::BitwiseShiftRight:
        out = PV_TRY(arrow_array(cl::shift_right(ld, rd)));
        break;
    }
    return result(std::move(out), scalar);
  }

  // &, | and ^: bits of integers, or the logic of booleans with a null
  // on either side giving null.
  QResult<cl::ArrayRef> eval_bitwise(const cl::Datum& ld, const cl::Datum& rd) const {
    if (type.id() == cl::TypeId::Boolean) {
      if (op == Operator::BitwiseAnd) return arrow_array(cl::and_(ld, rd));
      if (op == Operator::BitwiseOr) return arrow_array(cl::or_(ld, rd));
      return arrow_array(cl::compare(cl::CmpOp::NotEq, ld, rd));
    }
    const auto bit_op = op == Operator::BitwiseAnd  ? cl::BitOp::And
                        : op == Operator::BitwiseOr ? cl::BitOp::Or
                                                    : cl::BitOp::Xor;
    return arrow_array(cl::bitwise(bit_op, ld, rd));
  }

  mutable std::once_flag set_made_;
  mutable std::shared_ptr<const cl::InListSet> in_set_;
};

bool is_comparison(Operator op) {
  switch (op) {
    case Operator::Eq:
    case Operator::NotEq:
    case Operator::Lt:
    case Operator::LtEq:
    case Operator::Gt:
    case Operator::GtEq:
    case Operator::IsDistinctFrom:
    case Operator::IsNotDistinctFrom:
      return true;
    default:
      return false;
  }
}

bool is_arithmetic(Operator op) {
  return op == Operator::Plus || op == Operator::Minus || op == Operator::Multiply || op == Operator::Divide ||
         op == Operator::Modulo;
}

bool is_bitwise(Operator op) {
  return op == Operator::BitwiseAnd || op == Operator::BitwiseOr || op == Operator::BitwiseXor ||
         op == Operator::BitwiseShiftLeft || op == Operator::BitwiseShiftRight;
}

bool is_shift(Operator op) { return op == Operator::BitwiseShiftLeft || op == Operator::BitwiseShiftRight; }

std::shared_ptr<Node> literal_node(cl::ScalarValue v) {
  auto n = std::make_shared<Node>(ExprKind::Literal);
  n->type = v.type();
  n->value = std::move(v);
  return n;
}

// Brings `e` to `to`: a literal is converted now, anything else gets a cast.
QResult<PhysicalExprRef> coerce_to(PhysicalExprRef e, const cl::DataType& to) {
  if (e->data_type() == to) return e;
  if (!cl::can_cast_types(e->data_type(), to))
    return pv::Err(QueryError::plan(
        fmt::format("Cannot coerce {} from {} to {}", e->to_string(), e->data_type().to_string(), to.to_string())));
  const auto& n = static_cast<const Node&>(*e);
  if (n.kind == ExprKind::Literal) {
    auto a = PV_TRY(from_columnar(cl::cast(*n.value.as_array(), to)));
    return PhysicalExprRef(literal_node(cl::ScalarValue::from_array(*a, 0)));
  }
  auto c = std::make_shared<Node>(ExprKind::Cast);
  c->type = to;
  c->args = {std::move(e)};
  return PhysicalExprRef(std::move(c));
}

bool is_literal(const PhysicalExprRef& e) { return static_cast<const Node&>(*e).kind == ExprKind::Literal; }

// Whether the literal converts to `to` and back without change.
bool fits(const PhysicalExprRef& literal, const cl::DataType& to) {
  const auto& v = static_cast<const Node&>(*literal).value;
  if (v.is_null()) return cl::can_cast_types(v.type(), to);
  if (!cl::can_cast_types(v.type(), to) || !cl::can_cast_types(to, v.type())) return false;
  auto there = cl::cast(*v.as_array(), to);
  if (!there.has_value()) return false;
  auto back = cl::cast(**there, v.type());
  return back.has_value() && cl::ScalarValue::from_array(**back, 0) == v;
}

}  // namespace

cl::DataType wider_numeric(const cl::DataType& a, const cl::DataType& b) {
  if (a == b) return a;
  if (a.is_floating() || b.is_floating()) {
    if (a.id() == cl::TypeId::Float64 || b.id() == cl::TypeId::Float64) return cl::DataType::float64();
    if (a.is_floating() && b.is_floating()) return a.primitive_width() >= b.primitive_width() ? a : b;
    return cl::DataType::float64();
  }
  if (a.is_decimal() || b.is_decimal()) return a.is_decimal() ? a : b;
  auto wa = a.primitive_width().value_or(8), wb = b.primitive_width().value_or(8);
  if (a.is_signed_integer() == b.is_signed_integer()) return wa >= wb ? a : b;
  // Signed with unsigned: a signed type wider than the unsigned one.
  const auto& u = a.is_unsigned_integer() ? a : b;
  const auto& sgn = a.is_unsigned_integer() ? b : a;
  auto wu = u.primitive_width().value_or(8), ws = sgn.primitive_width().value_or(8);
  if (ws > wu) return sgn;
  if (wu == 1) return cl::DataType::int16();
  if (wu == 2) return cl::DataType::int32();
  return cl::DataType::int64();
}

std::optional<cl::DataType> common_value_type(const cl::DataType& a, const cl::DataType& b) {
  if (a == b) return a;
  if (a.id() == cl::TypeId::Null) return b;
  if (b.id() == cl::TypeId::Null) return a;
  if (a.is_numeric() && b.is_numeric()) return wider_numeric(a, b);
  if (a.is_string() && b.is_string()) return cl::DataType::large_utf8();
  return std::nullopt;
}

namespace {

// The type both operands are brought to: a literal takes the other side's
// type when it fits it exactly (so a column is never converted for the sake
// of a literal); otherwise numbers widen ("i < 1.5" over integers compares
// as floats) and texts of two offset widths meet at the larger one.
cl::DataType common_type(const PhysicalExprRef& l, const PhysicalExprRef& r) {
  const auto& lt = l->data_type();
  const auto& rt = r->data_type();
  if (lt == rt) return lt;
  if (lt.id() == cl::TypeId::Null) return rt;
  if (rt.id() == cl::TypeId::Null) return lt;
  if (is_literal(r) && !is_literal(l) && fits(r, lt)) return lt;
  if (is_literal(l) && !is_literal(r) && fits(l, rt)) return rt;
  if (auto both = common_value_type(lt, rt)) return *both;
  if (is_literal(r) && !is_literal(l)) return lt;
  if (is_literal(l) && !is_literal(r)) return rt;
  return lt;
}

QResult<PhysicalExprRef> compile_node(const Expr& e, const ExprRef& self, std::vector<PhysicalExprRef> args,
                                      const cl::Schema& schema);

// `self` is the shared node of `e`, or null where the caller holds `e`
// alone (a copy is then made for the kinds shown as written).
QResult<PhysicalExprRef> compile(const Expr& e, const ExprRef& self, const cl::Schema& schema) {
  std::vector<PhysicalExprRef> args;
  args.reserve(e.args.size());
  for (const auto& a : e.args) args.push_back(PV_TRY(compile(*a, a, schema)));
  return compile_node(e, self, std::move(args), schema);
}

ExprRef shown_as(const Expr& e, const ExprRef& self) { return self ? self : std::make_shared<const Expr>(e); }

QResult<PhysicalExprRef> require_boolean(PhysicalExprRef e, std::string_view what) {
  auto id = e->data_type().id();
  if (id == cl::TypeId::Boolean) return e;
  if (id == cl::TypeId::Null) return coerce_to(std::move(e), cl::DataType::boolean());
  return pv::Err(QueryError::plan(
      fmt::format("{} needs a boolean operand, got {} of type {}", what, e->to_string(), e->data_type().to_string())));
}

QResult<PhysicalExprRef> compile_binary(Operator op, PhysicalExprRef l, PhysicalExprRef r) {
  auto n = std::make_shared<Node>(ExprKind::Binary);
  n->op = op;
  const PhysicalExprRef written_l = l, written_r = r;
  if (op == Operator::And || op == Operator::Or) {
    l = PV_TRY(require_boolean(std::move(l), operator_sql(op)));
    r = PV_TRY(require_boolean(std::move(r), operator_sql(op)));
    n->type = cl::DataType::boolean();
  } else if (is_bitwise(op)) {
    // Integers meet at their common type, booleans (and, or, xor) stay
    // booleans; a shift's amount takes the shifted value's type.
    auto t = is_shift(op) ? l->data_type() : common_type(l, r);
    if (t.id() == cl::TypeId::Null) t = is_shift(op) ? r->data_type() : cl::DataType::int64();
    if (t.id() == cl::TypeId::Null) t = cl::DataType::int64();
    const bool logical = t.id() == cl::TypeId::Boolean && !is_shift(op);
    const auto& lt = l->data_type();
    const auto& rt = r->data_type();
    auto takes = [&](const cl::DataType& d) {
      return d.id() == cl::TypeId::Null || (logical ? d.id() == cl::TypeId::Boolean : d.is_integer());
    };
    if ((!t.is_integer() && !logical) || !takes(lt) || !takes(rt))
      return pv::Err(QueryError::plan(fmt::format("Cannot coerce bitwise expression {} {} {} to valid types",
                                                  lt.to_string(), operator_sql(op), rt.to_string())));
    l = PV_TRY(coerce_to(std::move(l), t));
    r = PV_TRY(coerce_to(std::move(r), t));
    n->type = t;
  } else {
    auto t = common_type(l, r);
    // Arithmetic is on numbers only: a text or a boolean operand would be
    // brought to the other side's type and fail (or mean nothing) later.
    if (is_arithmetic(op) && !t.is_numeric() && t.id() != cl::TypeId::Null)
      return pv::Err(
          QueryError::plan(fmt::format("Cannot coerce arithmetic expression {} {} {} to valid types",
                                       l->data_type().to_string(), operator_sql(op), r->data_type().to_string())));
    l = PV_TRY(coerce_to(std::move(l), t));
    r = PV_TRY(coerce_to(std::move(r), t));
    n->type = is_comparison(op) ? cl::DataType::boolean() : t;
  }
  if (l != written_l || r != written_r) n->written = {written_l, written_r};
  n->args = {std::move(l), std::move(r)};
  return PhysicalExprRef(std::move(n));
}

// The type the operands `values` meet at (a null takes any type), each
// brought to it; `what` names them in the refusal of two that have none.
QResult<cl::DataType> meet_types(const std::vector<PhysicalExprRef*>& values, std::string_view what) {
  cl::DataType common = cl::DataType::null();
  for (const auto* v : values) {
    const auto& t = (*v)->data_type();
    auto both = common_value_type(common, t);
    if (!both)
      return pv::Err(QueryError::plan(
          fmt::format("CASE {} have no common type: {} and {}", what, common.to_string(), t.to_string())));
    common = std::move(*both);
  }
  for (auto* v : values) *v = PV_TRY(coerce_to(std::move(*v), common));
  return common;
}

// CASE over its compiled operands: the compared operand and the WHEN
// values meet at one type (a searched CASE's conditions are booleans), and
// the THEN and ELSE values at the result's type.
QResult<PhysicalExprRef> compile_case(const Expr& e, const ExprRef& self, std::vector<PhysicalExprRef> args) {
  const size_t first_when = e.with_operand ? 1 : 0;
  const size_t branches_end = args.size() - (e.with_else ? 1 : 0);
  if (args.size() < first_when + 2 + size_t(e.with_else) || (branches_end - first_when) % 2 != 0)
    return pv::Err(QueryError::internal("CASE without WHEN and THEN pairs"));
  std::vector<PhysicalExprRef*> compared, values;
  if (e.with_operand) compared.push_back(&args[0]);
  for (size_t i = first_when; i < branches_end; i += 2) {
    if (e.with_operand) {
      compared.push_back(&args[i]);
    } else {
      args[i] = PV_TRY(require_boolean(std::move(args[i]), "CASE WHEN"));
    }
    values.push_back(&args[i + 1]);
  }
  if (e.with_else) values.push_back(&args.back());
  if (e.with_operand) PV_TRY(meet_types(compared, "operand and WHEN values"));
  auto n = std::make_shared<Node>(ExprKind::Case);
  n->type = PV_TRY(meet_types(values, "THEN and ELSE values"));
  n->with_operand = e.with_operand;
  n->with_else = e.with_else;
  n->shown = shown_as(e, self);
  n->args = std::move(args);
  return PhysicalExprRef(std::move(n));
}

// Compiles the node `e` over its compiled operands `args`.
QResult<PhysicalExprRef> compile_node(const Expr& e, const ExprRef& self, std::vector<PhysicalExprRef> args,
                                      const cl::Schema& schema) {
  switch (e.kind) {
    case ExprKind::Column: {
      auto idx = schema.index_of(e.name);
      if (!idx) {
        std::vector<std::string> names;
        for (const auto& f : schema.fields()) names.push_back(f.get()->name());
        return pv::Err(
            QueryError::schema(fmt::format("No field named {}. Valid fields are {}.", e.name, fmt::join(names, ", "))));
      }
      return column_at(schema, *idx);
    }
    case ExprKind::Literal:
      return PhysicalExprRef(literal_node(e.value));
    case ExprKind::Binary: {
      return compile_binary(e.op, std::move(args[0]), std::move(args[1]));
    }
    case ExprKind::Not: {
      auto a = PV_TRY(require_boolean(std::move(args[0]), "NOT"));
      auto n = std::make_shared<Node>(ExprKind::Not);
      n->type = cl::DataType::boolean();
      n->args = {std::move(a)};
      return PhysicalExprRef(std::move(n));
    }
    case ExprKind::Negative:
    case ExprKind::Cast: {
      auto a = std::move(args[0]);
      if (e.kind == ExprKind::Cast) {
        if (!cl::can_cast_types(a->data_type(), e.type))
          return pv::Err(QueryError::plan(
              fmt::format("Unsupported CAST from {} to {}", a->data_type().to_string(), e.type.to_string())));
        auto n = std::make_shared<Node>(ExprKind::Cast);
        n->type = e.type;
        n->args = {std::move(a)};
        return PhysicalExprRef(std::move(n));
      }
      if (!a->data_type().is_numeric())
        return pv::Err(
            QueryError::plan(fmt::format("Negation only supports numeric types, got {}", a->data_type().to_string())));
      auto n = std::make_shared<Node>(ExprKind::Negative);
      n->type = a->data_type();
      n->args = {std::move(a)};
      return PhysicalExprRef(std::move(n));
    }
    case ExprKind::IsNull:
    case ExprKind::IsNotNull:
    case ExprKind::IsTrue:
    case ExprKind::IsFalse:
    case ExprKind::IsNotTrue:
    case ExprKind::IsNotFalse: {
      auto a = std::move(args[0]);
      if (e.kind != ExprKind::IsNull && e.kind != ExprKind::IsNotNull) a = PV_TRY(require_boolean(std::move(a), "IS"));
      auto n = std::make_shared<Node>(e.kind);
      n->type = cl::DataType::boolean();
      n->shown = shown_as(e, self);
      n->args = {std::move(a)};
      return PhysicalExprRef(std::move(n));
    }
    case ExprKind::Like: {
      for (auto& a : args) {
        if (a->data_type().id() == cl::TypeId::Null) a = PV_TRY(coerce_to(a, cl::DataType::utf8()));
        if (!a->data_type().is_string())
          return pv::Err(
              QueryError::plan(fmt::format("LIKE needs string operands, got {}", a->data_type().to_string())));
      }
      if (args[0]->data_type() != args[1]->data_type()) args[1] = PV_TRY(coerce_to(args[1], args[0]->data_type()));
      auto n = std::make_shared<Node>(ExprKind::Like);
      n->type = cl::DataType::boolean();
      n->shown = shown_as(e, self);
      n->like_options.negated = e.negated;
      n->like_options.case_insensitive = e.case_insensitive;
      n->like_options.escape = e.escape;
      n->args = std::move(args);
      return PhysicalExprRef(std::move(n));
    }
    case ExprKind::Between: {
      // x BETWEEN low AND high is x >= low AND x <= high.
      auto lo = PV_TRY(compile_binary(Operator::GtEq, args[0], args[1]));
      auto hi = PV_TRY(compile_binary(Operator::LtEq, args[0], args[2]));
      auto both = PV_TRY(compile_binary(Operator::And, lo, hi));
      if (!e.negated) return both;
      auto n = std::make_shared<Node>(ExprKind::Not);
      n->type = cl::DataType::boolean();
      n->shown = shown_as(e, self);
      n->args = {std::move(both)};
      return PhysicalExprRef(std::move(n));
    }
    case ExprKind::InList: {
      auto n = std::make_shared<Node>(ExprKind::InList);
      n->type = cl::DataType::boolean();
      n->negated = e.negated;
      const cl::DataType& t = args[0]->data_type();
      n->args.reserve(args.size());
      n->args.push_back(args[0]);
      for (size_t i = 1; i < args.size(); ++i) {
        if (!is_literal(args[i]))
          return pv::Err(QueryError::not_implemented("IN lists of expressions other than literals"));
        n->args.push_back(PV_TRY(coerce_to(args[i], t)));
      }
      // Items of the operand's type stay one array; others are brought to
      // it one by one, as listed literals are.
      if (e.list && e.list->type() == t) {
        n->list = e.list;
      } else if (e.list) {
        for (int64_t i = 0; i < e.list->len(); ++i)
          n->args.push_back(PV_TRY(coerce_to(literal_node(cl::ScalarValue::from_array(*e.list, i)), t)));
      }
      n->shown = shown_as(e, self);
      return PhysicalExprRef(std::move(n));
    }
    case ExprKind::Case:
      return compile_case(e, self, std::move(args));
    case ExprKind::ScalarFunction: {
      if (!e.function) return pv::Err(QueryError::internal("function call without a function"));
      std::vector<ArgInfo> info;
      for (const auto& x : args) {
        const auto& n = static_cast<const Node&>(*x);
        info.push_back({x->data_type(), n.kind == ExprKind::Literal ? std::optional(n.value) : std::nullopt});
      }
      auto n = std::make_shared<Node>(ExprKind::ScalarFunction);
      n->type = PV_TRY(e.function->return_type(info));
      n->function = e.function;
      n->args = std::move(args);
      return PhysicalExprRef(std::move(n));
    }
  }
  return pv::Err(QueryError::internal("unknown expression kind"));
}

}  // namespace

QResult<cl::ArrayRef> ColumnarValue::into_array(int64_t num_rows) const {
  if (!is_scalar) return array;
  return from_columnar(cl::ScalarValue::from_array(*array, 0).to_array(num_rows));
}

QResult<PhysicalExprRef> create_physical_expr(const Expr& expr, const cl::Schema& schema) {
  return compile(expr, nullptr, schema);
}

QResult<PhysicalExprRef> column_at(const cl::Schema& schema, size_t index) {
  if (index >= schema.fields().size())
    return pv::Err(QueryError::internal(fmt::format("column {} is missing from the schema", index)));
  auto n = std::make_shared<Node>(ExprKind::Column);
  n->column = index;
  n->name = schema.field(index).name();
  n->type = schema.field(index).type();
  return PhysicalExprRef(std::move(n));
}

namespace {

// `e` brought to type `to` in the logical tree: literals are converted,
// other expressions wrapped in a CAST.
QResult<ExprRef> coerce_logical(const ExprRef& e, const PhysicalExprRef& typed, const cl::DataType& to) {
  if (typed->data_type() == to) return e;
  if (e->kind == ExprKind::Literal) {
    auto a = PV_TRY(from_columnar(cl::cast(*e->value.as_array(), to)));
    return lit(cl::ScalarValue::from_array(*a, 0));
  }
  if (!cl::can_cast_types(typed->data_type(), to))
    return pv::Err(QueryError::plan(
        fmt::format("Cannot coerce {} from {} to {}", e->to_string(), typed->data_type().to_string(), to.to_string())));
  return cast(e, to);
}

// A subtree with its conversions made explicit, and the subtree as
// compiled. Compiling may fail where nothing needs the operand's type (the
// failure then shows when the expression is compiled); it is built once per
// node from the operands' results, so coercing costs the size of the tree.
struct Coerced {
  ExprRef expr;
  QResult<PhysicalExprRef> typed;
};

QResult<Coerced> coerce_node(const ExprRef& e, const cl::Schema& schema) {
  std::vector<ExprRef> args;
  std::vector<PhysicalExprRef> typed;
  std::optional<QueryError> failed;
  bool changed = false;
  for (const auto& a : e->args) {
    auto c = PV_TRY(coerce_node(a, schema));
    changed = changed || c.expr != a;
    args.push_back(std::move(c.expr));
    if (failed) continue;
    if (c.typed.has_value()) {
      typed.push_back(std::move(c.typed).value());
    } else {
      failed = std::move(c.typed).error();
    }
  }
  ExprRef cur = e;
  if (changed) {
    auto c = std::make_shared<Expr>(*e);
    c->args = std::move(args);
    cur = c;
  }
  bool pairwise = (cur->kind == ExprKind::Binary && cur->op != Operator::And && cur->op != Operator::Or) ||
                  cur->kind == ExprKind::Between || cur->kind == ExprKind::InList;
  if (pairwise && failed) return pv::Err(std::move(*failed));
  // Items kept as an array of another type than the tested operand's are
  // coerced as the literals they stand for.
  if (e->kind == ExprKind::InList && e->list && e->list->type() != typed[0]->data_type())
    return coerce_node(in_list_of_literals(e), schema);
  QResult<PhysicalExprRef> self =
      failed ? QResult<PhysicalExprRef>(pv::Err(std::move(*failed))) : compile_node(*e, e, typed, schema);
  if (!pairwise) return Coerced{std::move(cur), std::move(self)};
  // Every operand meets the first one's type, pairwise, as evaluation does;
  // a shift's amount takes the shifted value's type.
  cl::DataType target = typed[0]->data_type();
  const bool shift = cur->kind == ExprKind::Binary && is_shift(cur->op);
  if (shift) target = self.has_value() ? self.value()->data_type() : target;
  if (cur->kind != ExprKind::InList && !shift) {
    for (size_t i = 1; i < typed.size(); ++i) {
      auto t = common_type(typed[0], typed[i]);
      if (t != typed[0]->data_type()) target = t;
    }
  }
  // The node is copied only when an operand changes.
  std::shared_ptr<Expr> out;
  for (size_t i = 0; i < typed.size(); ++i) {
    const auto& want = (cur->kind == ExprKind::InList && i > 0) ? typed[0]->data_type() : target;
    ExprRef arg = PV_TRY(coerce_logical(cur->args[i], typed[i], want));
    if (arg == cur->args[i]) continue;
    if (!out) out = std::make_shared<Expr>(*cur);
    out->args[i] = std::move(arg);
  }
  return Coerced{out ? ExprRef(out) : cur, std::move(self)};
}

// The type of a tree that coercion leaves as it stands: columns, literals,
// comparisons of two operands of one type, AND, OR and NOT of booleans (a
// column compared with a literal its planner already gave the column's
// type, in any combination). Null for anything else: that goes through
// the whole coercion, which also gives its errors.
const cl::DataType* plainly_typed(const Expr& e, const cl::Schema& schema) {
  auto boolean_operands = [&]() {
    for (const auto& a : e.args) {
      const cl::DataType* t = plainly_typed(*a, schema);
      if (!t || t->id() != cl::TypeId::Boolean) return false;
    }
    return true;
  };
  static const cl::DataType kBoolean = cl::DataType::boolean();
  switch (e.kind) {
    case ExprKind::Column: {
      auto idx = schema.index_of(e.name);
      return idx ? &schema.field(*idx).type() : nullptr;
    }
    case ExprKind::Literal:
      return &e.value.type();
    case ExprKind::Binary: {
      if (e.args.size() != 2) return nullptr;
      if (e.op == Operator::And || e.op == Operator::Or) return boolean_operands() ? &kBoolean : nullptr;
      if (!is_comparison(e.op)) return nullptr;
      const cl::DataType* l = plainly_typed(*e.args[0], schema);
      const cl::DataType* r = l ? plainly_typed(*e.args[1], schema) : nullptr;
      return r && *l == *r ? &kBoolean : nullptr;
    }
    case ExprKind::Not:
      return e.args.size() == 1 && boolean_operands() ? &kBoolean : nullptr;
    default:
      return nullptr;
  }
}

}  // namespace

QResult<ExprRef> coerce_types(const ExprRef& expr, const cl::Schema& schema) {
  if (plainly_typed(*expr, schema)) return expr;
  auto c = PV_TRY(coerce_node(expr, schema));
  return std::move(c.expr);
}

QResult<std::shared_ptr<const cl::BooleanArray>> evaluate_predicate(const PhysicalExpr& expr,
                                                                    const cl::RecordBatch& batch) {
  if (expr.data_type().id() != cl::TypeId::Boolean)
    return pv::Err(QueryError::plan(fmt::format("A predicate must be boolean, got {}", expr.data_type().to_string())));
  auto v = PV_TRY(expr.evaluate(batch));
  auto a = PV_TRY(v.into_array(batch.num_rows()));
  return cl::downcast<cl::BooleanArray>(a);
}

}  // namespace pv::query
