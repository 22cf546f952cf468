// Compute kernels over arrays and record batches.
//
// Selection: take, filter, concat, interleave. Ordering: sort_to_indices,
// lexsort_to_indices (several keys, with a limit for top-k), partition.
// Element-wise: comparisons, checked arithmetic and shifts, three-valued
// boolean logic, null tests, LIKE/ILIKE, string concatenation, IN-lists.
// Element-wise kernels take a `Datum`: an array, or a scalar broadcast to the
// other side's length.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "pv/columnar/scalar.h"

namespace pv::columnar {

// ---------------------------------------------------------------------------
// Selection

// Rows of `values` at `indices` (any integer type; a null index gives a null
// row). An index out of range is "Compute error: Array index out of bounds,
// cannot get item at index 9 from 3 entries".
Result<ArrayRef> take(const Array& values, const Array& indices);
Result<ArrayRef> take_u32(const Array& values, std::span<const uint32_t> indices);
Result<RecordBatch> take_record_batch(const RecordBatch& batch, const Array& indices);

// Rows where `mask` is true (a null mask slot counts as false). The mask
// must have the array's length.
Result<ArrayRef> filter(const Array& values, const BooleanArray& mask);
Result<RecordBatch> filter_record_batch(const RecordBatch& batch, const BooleanArray& mask);

// Arrays of one type one after the other. Dictionaries are merged; when the
// merged dictionary does not fit the key type the error is of kind
// DictionaryKeyOverflow.
Result<ArrayRef> concat(const std::vector<ArrayRef>& arrays);
Result<ArrayRef> concat(const std::vector<const Array*>& arrays);
// Batches by column position under `schema` (the first batch's when null).
Result<RecordBatch> concat_batches(SchemaRef schema, const std::vector<RecordBatch>& batches);

// Row `second` of array `first` for each pair, in order.
Result<ArrayRef> interleave(const std::vector<ArrayRef>& arrays, const std::vector<std::pair<size_t, size_t>>& indices);
Result<RecordBatch> interleave_record_batch(const std::vector<RecordBatch>& batches,
                                            const std::vector<std::pair<size_t, size_t>>& indices);

// ---------------------------------------------------------------------------
// Ordering

struct SortOptions {
  bool descending = false;
  bool nulls_first = true;
};

struct SortColumn {
  ArrayRef values;
  SortOptions options;
};

// Stable; floats ordered by their IEEE total order (-NaN < -inf < ... < -0 <
// +0 < ... < inf < NaN). With a limit only the first `limit` positions of
// the ordering are returned (top-k).
Result<std::shared_ptr<UInt32Array>> sort_to_indices(const Array& values, SortOptions options = {},
                                                     std::optional<size_t> limit = std::nullopt);
Result<std::shared_ptr<UInt32Array>> lexsort_to_indices(const std::vector<SortColumn>& columns,
                                                        std::optional<size_t> limit = std::nullopt);
Result<ArrayRef> sort(const Array& values, SortOptions options = {}, std::optional<size_t> limit = std::nullopt);

// Runs of consecutive rows that are equal in every column (nulls equal
// nulls): the half-open row ranges, in order.
Result<std::vector<std::pair<size_t, size_t>>> partition(const std::vector<ArrayRef>& columns);

// Three-way comparison of two rows of arrays of one type, for callers that
// merge sorted runs. Nulls order by `options.nulls_first`.
using RowComparator = std::function<int(int64_t, int64_t)>;
Result<RowComparator> make_comparator(const Array& left, const Array& right, SortOptions options = {});

// ---------------------------------------------------------------------------
// Element-wise

struct Datum {
  ArrayRef array;
  bool is_scalar = false;

  Datum(ArrayRef a) : array(std::move(a)) {}  // NOLINT: arrays convert implicitly
  template <class A>
  requires std::is_base_of_v<Array, A> Datum(std::shared_ptr<A> a) : array(std::move(a)) {}  // NOLINT
  Datum(const ScalarValue& s) : array(s.as_array()), is_scalar(true) {}                      // NOLINT
  int64_t len() const { return array->len(); }
};

enum class CmpOp { Eq, NotEq, Lt, LtEq, Gt, GtEq };

// Both sides of one type; a null on either side gives null. Floats compare
// by total order (NaN equals NaN and is greater than every number).
Result<std::shared_ptr<BooleanArray>> compare(CmpOp op, const Datum& left, const Datum& right);
inline Result<std::shared_ptr<BooleanArray>> eq(const Datum& l, const Datum& r) { return compare(CmpOp::Eq, l, r); }
inline Result<std::shared_ptr<BooleanArray>> neq(const Datum& l, const Datum& r) { return compare(CmpOp::NotEq, l, r); }
inline Result<std::shared_ptr<BooleanArray>> lt(const Datum& l, const Datum& r) { return compare(CmpOp::Lt, l, r); }
inline Result<std::shared_ptr<BooleanArray>> lt_eq(const Datum& l, const Datum& r) {
  return compare(CmpOp::LtEq, l, r);
}
inline Result<std::shared_ptr<BooleanArray>> gt(const Datum& l, const Datum& r) { return compare(CmpOp::Gt, l, r); }
inline Result<std::shared_ptr<BooleanArray>> gt_eq(const Datum& l, const Datum& r) {
  return compare(CmpOp::GtEq, l, r);
}
// Null-safe equality: null equals null, never null itself.
Result<std::shared_ptr<BooleanArray>> not_distinct(const Datum& left, const Datum& right);

enum class ArithOp { Add, Sub, Mul, Div, Rem };

// Both sides of one numeric type (integers, floats, decimals of equal
// scale for Add/Sub). Integer overflow is "Arithmetic overflow: Overflow
// happened on: 127 + 1"; division or remainder by zero is "Divide by zero
// error". Floats follow IEEE 754. Null on either side gives null.
Result<ArrayRef> arithmetic(ArithOp op, const Datum& left, const Datum& right);
inline Result<ArrayRef> add(const Datum& l, const Datum& r) { return arithmetic(ArithOp::Add, l, r); }
inline Result<ArrayRef> sub(const Datum& l, const Datum& r) { return arithmetic(ArithOp::Sub, l, r); }
inline Result<ArrayRef> mul(const Datum& l, const Datum& r) { return arithmetic(ArithOp::Mul, l, r); }
inline Result<ArrayRef> div(const Datum& l, const Datum& r) { return arithmetic(ArithOp::Div, l, r); }
inline Result<ArrayRef> rem(const Datum& l, const Datum& r) { return arithmetic(ArithOp::Rem, l, r); }
// Checked negation ("Arithmetic overflow: Overflow happened on: - -128").
Result<ArrayRef> negate(const Array& a);
// Integer shifts by an amount of the same type; the amount is taken modulo
// the bit width (a negative amount too). Right shifts of signed values are
// arithmetic.
Result<ArrayRef> shift_left(const Datum& values, const Datum& amount);
Result<ArrayRef> shift_right(const Datum& values, const Datum& amount);

enum class BitOp { And, Or, Xor };
// Bitwise and, or, exclusive or of integers of one type; null on either
// side gives null.
Result<ArrayRef> bitwise(BitOp op, const Datum& left, const Datum& right);

// SQL three-valued logic: false AND null = false, true OR null = true.
Result<std::shared_ptr<BooleanArray>> and_kleene(const Datum& l, const Datum& r);
Result<std::shared_ptr<BooleanArray>> or_kleene(const Datum& l, const Datum& r);
// Null on either side gives null.
Result<std::shared_ptr<BooleanArray>> and_(const Datum& l, const Datum& r);
Result<std::shared_ptr<BooleanArray>> or_(const Datum& l, const Datum& r);
Result<std::shared_ptr<BooleanArray>> not_(const Array& a);

// Null tests over logical nulls; the results have no nulls.
std::shared_ptr<BooleanArray> is_null(const Array& a);
std::shared_ptr<BooleanArray> is_not_null(const Array& a);
// IS TRUE / IS FALSE / IS NOT TRUE / IS NOT FALSE over a boolean array.
Result<std::shared_ptr<BooleanArray>> is_true(const Array& a);
Result<std::shared_ptr<BooleanArray>> is_false(const Array& a);
Result<std::shared_ptr<BooleanArray>> is_not_true(const Array& a);
Result<std::shared_ptr<BooleanArray>> is_not_false(const Array& a);

struct LikeOptions {
  bool case_insensitive = false;   // ILIKE: Unicode simple case folding
  bool negated = false;            // NOT LIKE
  std::optional<char32_t> escape;  // escape character, none by default
};
// '%' matches any run of characters, '_' one character (a code point);
// the escape character makes the next pattern character literal. A pattern
// that ends in a lone escape character is "Compute error: ...".
Result<std::shared_ptr<BooleanArray>> like(const Datum& values, const Datum& patterns, LikeOptions options = {});

// Element-wise concatenation of strings (Utf8/LargeUtf8, same type); null
// on either side gives null.
Result<ArrayRef> concat_strings(const Datum& left, const Datum& right);

// The items of an IN list made ready to test rows against, built once per
// list: for plain numbers (floats by their total order, as `compare`) a
// short run compared in place for small lists, else a hash table of the
// values' bits; for strings and binaries a hash table of the bytes; for
// every other type the items' comparators. Items must have the list's type;
// items of type Null and null items count as the list's null.
class InListSet {
 public:
  static Result<std::shared_ptr<const InListSet>> make(const DataType& type, const std::vector<ScalarValue>& items);
  // The type of the first non-null item, Null for a list of nulls only.
  static DataType type_of(const std::vector<ScalarValue>& items);

  const DataType& type() const noexcept { return type_; }
  bool has_null() const noexcept { return has_null_; }
  // Distinct non-null items; their slots are 0 .. distinct() - 1.
  size_t distinct() const noexcept { return distinct_; }

  // One bit a row: set where the row equals an item (never for null rows).
  // The values must have the list's type.
  Result<BooleanBuffer> matches(const Array& values) const;
  // For each row the slot of the equal item, or -1 (null rows too).
  Result<std::vector<int32_t>> slots(const Array& values) const;
  // `values IN (list)` by three-valued logic (see `in_list`).
  Result<std::shared_ptr<BooleanArray>> contains(const Array& values, bool negated = false) const;

  struct Impl;
  explicit InListSet(DataType type);
  ~InListSet();

 private:
  Status check(const Array& values) const;

  DataType type_;
  bool has_null_ = false;
  size_t distinct_ = 0;
  std::unique_ptr<Impl> impl_;
};

// `values IN (list)`: true when a list item equals the value; else null
// when the value is null or the list holds a null; else false. Negated
// swaps true and false. List items must have the values' type. Callers that
// test many arrays against one list build its `InListSet` once.
Result<std::shared_ptr<BooleanArray>> in_list(const Array& values, const std::vector<ScalarValue>& list,
                                              bool negated = false);

// Checked `a - scalar` on unsigned 32-bit values ("Arithmetic overflow: ..."
// when a value is smaller than the scalar).
Result<std::shared_ptr<UInt32Array>> sub_scalar_checked_u32(const UInt32Array& a, uint32_t scalar);

// ---------------------------------------------------------------------------
// Half-precision and bfloat16 conversions (round to nearest, ties to even;
// NaN stays a quiet NaN; overflow gives infinity).
uint16_t f32_to_f16_bits(float v);
float f16_bits_to_f32(uint16_t bits);
uint16_t f32_to_bf16_bits(float v);
float bf16_bits_to_f32(uint16_t bits);

}  // namespace pv::columnar
