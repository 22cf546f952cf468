// Logical expressions: a plain tree that planners build, inspect and rewrite.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pv/columnar/scalar.h"
#include "pv/columnar/types.h"
#include "pv/query/functions.h"

namespace pv::query {

enum class Operator {
  Eq,
  NotEq,
  Lt,
  LtEq,
  Gt,
  GtEq,
  Plus,
  Minus,
  Multiply,
  Divide,
  Modulo,
  And,
  Or,
  StringConcat,
  IsDistinctFrom,
  IsNotDistinctFrom,
  // Over integers of one type (the shift amount brought to the value's
  // type); over booleans, &, | and ^ are logical and, or and xor.
  BitwiseAnd,
  BitwiseOr,
  BitwiseXor,
  BitwiseShiftLeft,
  BitwiseShiftRight,
};

std::string_view operator_sql(Operator op);  // "=", "!=", "AND", "||", "&", ...

enum class ExprKind {
  Column,    // qualifier, name
  Literal,   // value
  Binary,    // args[0] op args[1]
  Not,       // args[0]
  Negative,  // args[0]
  IsNull,
  IsNotNull,
  IsTrue,
  IsFalse,
  IsNotTrue,
  IsNotFalse,
  Like,            // args[0] LIKE args[1]; negated, case_insensitive, escape
  Between,         // args[0] BETWEEN args[1] AND args[2]; negated
  InList,          // args[0] IN (args[1..]), or IN the items of `list`; negated
  Cast,            // args[0] AS type
  ScalarFunction,  // function(args...)
  // CASE [args[0] when with_operand] WHEN w THEN t ... [ELSE args.back()
  // when with_else] END: the WHEN / THEN pairs in order between them. Each
  // branch is evaluated only over the rows that reach it.
  Case,
};

struct Expr;
using ExprRef = std::shared_ptr<const Expr>;

struct Expr {
  ExprKind kind = ExprKind::Literal;
  std::optional<std::string> qualifier;
  std::string name;
  columnar::ScalarValue value;
  Operator op = Operator::Eq;
  std::vector<ExprRef> args;
  bool negated = false;
  bool case_insensitive = false;
  std::optional<char32_t> escape;
  columnar::DataType type;
  ScalarFunctionRef function;
  // InList: the listed literals as one array of one type (nulls among
  // them), when they were read so; `args` then holds args[0] alone.
  columnar::ArrayRef list;
  // Case: whether args[0] is the compared operand, whether the last
  // argument is the ELSE value.
  bool with_operand = false;
  bool with_else = false;

  // Display text, as in messages: "a > Int64(5) AND b IS NULL" style.
  std::string to_string() const;
};

ExprRef col(std::string name);
ExprRef lit(columnar::ScalarValue v);
ExprRef binary(ExprRef l, Operator op, ExprRef r);
ExprRef and_(ExprRef l, ExprRef r);
ExprRef or_(ExprRef l, ExprRef r);
ExprRef not_(ExprRef e);
ExprRef negative(ExprRef e);
ExprRef unary(ExprKind kind, ExprRef e);  // IsNull .. IsNotFalse
ExprRef like(ExprRef e, ExprRef pattern, bool negated = false, std::optional<char32_t> escape = {},
             bool case_insensitive = false);
ExprRef between(ExprRef e, ExprRef low, ExprRef high, bool negated = false);
ExprRef in_list(ExprRef e, std::vector<ExprRef> list, bool negated = false);
// `e IN (...)` of the items of `items`, literals all, kept as one array.
ExprRef in_values(ExprRef e, columnar::ArrayRef items, bool negated = false);
// An IN list whose items are an array, with its items as literals (args
// 1..); any other expression as it is.
ExprRef in_list_of_literals(const ExprRef& e);
ExprRef cast(ExprRef e, columnar::DataType type);
ExprRef call(ScalarFunctionRef f, std::vector<ExprRef> args);
// CASE [operand] WHEN .. THEN .. [ELSE otherwise] END; `operand` and
// `otherwise` may be null (no ELSE gives null).
ExprRef case_(ExprRef operand, std::vector<std::pair<ExprRef, ExprRef>> branches, ExprRef otherwise);
// A call of the default registry's "get_field": the struct child `name` of `e`.
ExprRef get_field(ExprRef e, std::string name);
// Visits `e` and its descendants, parents before children. The visitor
// returns false to skip a node's children.
void visit(const ExprRef& e, const std::function<bool(const Expr&)>& f);

// Rebuilds `e` bottom-up: children first, then `f` on the node with its new
// children; `f` returns the node itself to keep it. Unchanged subtrees are
// shared, not copied.
ExprRef transform_up(const ExprRef& e, const std::function<ExprRef(const ExprRef&)>& f);

// Whether two trees are the same expression: node by node the same kind,
// names, operator, flags, types, functions (by name) and literal values.
// Unlike comparing display texts, it tells apart groupings that display
// alike ("a OR b AND c" of either nesting).
bool same_expr(const Expr& a, const Expr& b);

// Left-deep AND of the predicates; nothing for an empty list.
ExprRef conjunction(const std::vector<ExprRef>& predicates);

}  // namespace pv::query
