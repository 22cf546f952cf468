// Parsed SQL: the expression tree and the few statement forms around it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace pv::query::sql {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;
struct Query;
using QueryPtr = std::unique_ptr<Query>;
// A node's operands: the one or two most nodes have are held in the node.
using ExprList = boost::container::small_vector<ExprPtr, 2>;

struct Ident {
  std::string value;
  char32_t quote = 0;  // the delimiter it was written with, or 0
  std::string to_sql() const;
};

// A data type as written: its name in upper case, its arguments and any
// suffix (UNSIGNED, WITH TIME ZONE).
struct DataType {
  std::string name;
  std::vector<std::string> args;
  std::string suffix;
  std::vector<DataType> inner;  // ARRAY<..>, MAP<..>, STRUCT<..> members
  std::string to_sql() const;
};

enum class ValueKind {
  Number,
  SingleQuoted,
  DoubleQuoted,
  HexString,
  NationalString,
  EscapedString,
  DollarQuoted,
  Boolean,
  Null,
  Placeholder,
};

enum class ExprKind {
  Identifier,          // ident
  CompoundIdentifier,  // parts: a.b.c
  Value,               // value_kind, text
  UnaryOp,             // op, args[0]
  BinaryOp,            // args[0] op args[1]
  IsNull,              // args[0]; negated for IS NOT NULL
  IsTrue,
  IsFalse,
  IsUnknown,
  IsDistinctFrom,  // args[0], args[1]; negated for IS NOT DISTINCT FROM
  InList,          // args[0] IN (args[1..]); negated
  InSubquery,      // args[0] IN (query)
  InUnnest,        // args[0] IN UNNEST(args[1])
  Between,         // args[0] BETWEEN args[1] AND args[2]; negated
  Like,            // op = LIKE, ILIKE, SIMILAR TO; args[0], args[1]; escape; negated
  RLike,           // op = RLIKE or REGEXP; negated
  AnyOp,           // args[0] op ANY(args[1]); op holds the comparison
  AllOp,
  Cast,               // op = CAST, TRY_CAST, SAFE_CAST or ::; args[0]; data_type; format
  TypedString,        // data_type 'text'
  Function,           // parts = name, args (a Wildcard for *), distinct
  Subscript,          // args[0][args[1]]
  Slice,              // args[0][args[1]:args[2]] (absent bounds are null pointers)
  Array,              // [args...]
  Nested,             // (args[0])
  Tuple,              // (args...)
  Case,               // operand (optional, args[0] when has_operand), WHEN/THEN pairs, ELSE
  Exists,             // subquery; negated
  Subquery,           // subquery
  Interval,           // args[0], text = unit
  Extract,            // text = field, args[0]
  Position,           // args[0] IN args[1]
  Substring,          // args[0] FROM args[1] FOR args[2]; text "FOR": args[0] FOR args[1]
  Trim,               // text = BOTH/LEADING/TRAILING or empty; args[0] = what; args[1] = from
  AtTimeZone,         // args[0] AT TIME ZONE args[1]
  Collate,            // args[0] COLLATE parts
  Convert,            // CONVERT(args[0], data_type[, args[1..]]), or with text = charset: CONVERT(args[0] USING text)
  Overlay,            // OVERLAY(args[0] PLACING args[1] FROM args[2] [FOR args[3]])
  CompositeAccess,    // args[0].ident, args[0] a parenthesised expression
  IntroducedString,   // ident 'text': a string with a character-set introducer
  CeilFloor,          // op = CEIL/FLOOR, args[0], text = field
  Wildcard,           // *
  QualifiedWildcard,  // parts.*
};

struct Expr {
  Expr() = default;
  Expr(const Expr&) = delete;
  Expr& operator=(const Expr&) = delete;
  // Frees the subtree without recursion, so that long operator chains
  // cannot exhaust the stack.
  ~Expr();

  // What only LIKE escapes, casts, typed strings and subqueries carry. Most
  // nodes have none of it: it lives in an allocation of its own.
  struct Detail {
    std::optional<std::string> escape;
    DataType data_type;
    std::optional<std::string> format;
    QueryPtr subquery;
  };

  ExprKind kind = ExprKind::Value;
  ValueKind value_kind = ValueKind::Null;
  bool negated = false;
  bool distinct = false;
  bool has_operand = false;
  bool has_else = false;
  Ident ident;
  std::vector<Ident> parts;
  std::string text;
  std::string op;
  ExprList args;

  // The node's detail; an empty one when it has none.
  const Detail& detail() const;
  // The node's detail to set, made on first use.
  Detail& detail_to_set();

  // SQL text of the node, as in messages ("a = 1", "CAST(a AS INT)").
  std::string to_sql() const;
  // A deep copy.
  ExprPtr clone() const;

 private:
  std::unique_ptr<Detail> detail_;
};

std::string to_sql(const std::vector<Ident>& parts);  // dotted name

// Height of the tree (a leaf has height 1, a compound identifier one per
// part), computed without recursion.
size_t tree_height(const Expr& e);

struct SelectItem {
  enum class Kind { Unnamed, Aliased, Wildcard, QualifiedWildcard };
  Kind kind = Kind::Unnamed;
  ExprPtr expr;
  Ident alias;
  std::vector<Ident> qualifier;
};

struct TableRef {
  std::vector<Ident> name;
  std::optional<Ident> alias;
};

struct Select {
  bool distinct = false;
  std::vector<SelectItem> items;
  std::vector<TableRef> from;
  ExprPtr where;
  std::vector<ExprPtr> group_by;
  ExprPtr having;
};

struct OrderBy {
  ExprPtr expr;
  std::optional<bool> asc;
  std::optional<bool> nulls_first;
};

// A query body: a plain SELECT, a parenthesised query, or a set operation
// (UNION, EXCEPT, INTERSECT) of two bodies.
struct SetExpr {
  enum class Kind { Select, Query, SetOperation };
  Kind kind = Kind::Select;
  std::unique_ptr<Select> select;
  QueryPtr query;
  std::string op;  // "UNION", "UNION ALL", ...
  std::unique_ptr<SetExpr> left, right;
};

struct Query {
  std::unique_ptr<SetExpr> body;
  std::vector<OrderBy> order_by;
  ExprPtr limit;
  ExprPtr offset;
};

struct Statement {
  QueryPtr query;
};

}  // namespace pv::query::sql
