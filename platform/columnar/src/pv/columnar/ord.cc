// Row comparison, equality, sorting and partitioning.
#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "pv/columnar/compute.h"
#include "pv/columnar/internal/dispatch.h"
#include "pv/columnar/total_order.h"

namespace pv::columnar {

namespace {

using ValueCmp = std::function<int(int64_t, int64_t)>;

// Uses only operator<, so it also serves the interval structs, and it avoids the overflow that
// subtracting the values could cause.
template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

inline int32_t total_key(float f) { return total_order_key(f); }
inline int64_t total_key(double f) { return total_order_key(f); }
// Maps the bits to an integer that sorts like the number. For a negative value x >> 15 is all
// ones, so the 15 bits below the sign are flipped: -1.0 (0xBC00) becomes -15361 and -2.0 (0xC000)
// becomes -16385, which puts -2.0 first. Negative zero maps to -1, just below positive zero at 0.
inline int16_t total_key(pv::f16 h) {
  int16_t x = int16_t(h.to_bits());
  return int16_t(x ^ int16_t(uint16_t(x >> 15) >> 1));
}

// Floats are compared through integer keys because operator< is false both ways for a NaN, which
// would make it equal to every number and break sorting.
template <class N>
int native_cmp(const N& a, const N& b) {
  if constexpr (std::is_same_v<N, float> || std::is_same_v<N, double> || std::is_same_v<N, pv::f16>) {
    return three_way(total_key(a), total_key(b));
  } else if constexpr (std::is_same_v<N, i256>) {
    auto c = a <=> b;
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  } else {
    return three_way(a, b);
  }
}

// Compares as unsigned bytes, and a prefix sorts before the longer string. The result is cut down
// to -1, 0 or 1.
int bytes_cmp(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Value i spans off[i] to off[i + 1], so offsets 0, 3, 3, 5 make row 1 empty and give row 2 the
// bytes 3 and 4. O is the offset width, 32 or 64 bits.
template <class O>
std::string_view byte_value(const ArrayData& d, int64_t i) {
  const O* off = d.values<O>(0);
  return {reinterpret_cast<const char*>(d.buffer(1).data()) + off[i], size_t(off[i + 1] - off[i])};
}

Result<ValueCmp> values_cmp(const ArrayData& l, const ArrayData& r, bool nulls_first);

// Compares rows including nulls (null vs null = 0).
Result<ValueCmp> full_cmp(const ArrayData& l, const ArrayData& r, bool nulls_first) {
  // values_cmp ignores the nulls of its own level and calls back here for child arrays, so each
  // nesting level gets its null check from this wrapper.
  auto vc = PV_TRY(values_cmp(l, r, nulls_first));
  auto ln = l.logical_nulls(), rn = r.logical_nulls();
  if (!ln && !rn) return vc;
  int null_lt = nulls_first ? -1 : 1;
  return ValueCmp([ln, rn, vc, null_lt](int64_t i, int64_t j) {
    bool a = ln && ln->is_null(size_t(i));
    bool b = rn && rn->is_null(size_t(j));
    // With nulls first, a null on the left gives -1 and a null on the right gives 1. vc must not
    // run for such rows, as the slot under a null holds no meaningful value.
    if (a || b) return a && b ? 0 : (a ? null_lt : -null_lt);
    return vc(i, j);
  });
}

template <class O>
Result<ValueCmp> list_cmp(const ArrayData& l, const ArrayData& r, bool nulls_first) {
  auto child = PV_TRY(full_cmp(l.child(0), r.child(0), nulls_first));
  return ValueCmp([l, r, child](int64_t i, int64_t j) {
    const O* lo = l.values<O>(0);
    const O* ro = r.values<O>(0);
    int64_t ls = int64_t(lo[i]), le = int64_t(lo[i + 1]), rs = int64_t(ro[j]), re = int64_t(ro[j + 1]);
    // The first differing element decides, and if one list runs out the shorter sorts first: [1,
    // 2] against [1, 2, 3] ends with lengths 2 and 3 and returns -1.
    for (int64_t a = ls, b = rs; a < le && b < re; ++a, ++b) {
      int c = child(a, b);
      if (c) return c;
    }
    return three_way(le - ls, re - rs);
  });
}

Result<ValueCmp> values_cmp(const ArrayData& l, const ArrayData& r, bool nulls_first) {
  // Must come first, because the branches below read both sides using the layout of the left type.
  if (!l.type().equals_datatype(r.type()))
    return pv::Err(Error::invalid_argument(fmt::format("Can't compare arrays of different types ({} and {})",
                                                       l.type().to_string(), r.type().to_string())));
  const DataType& t = l.type();
  ValueCmp out;
  if (internal::dispatch_primitive(t, [&](auto tag) {
        using N = typename decltype(tag)::type::Native;
        const N* a = l.values<N>(0);
        const N* b = r.values<N>(0);
        // Only raw pointers are captured here and in several cases below, so both arrays must
        // outlive the comparator.
        out = [a, b](int64_t i, int64_t j) { return native_cmp(a[i], b[j]); };
      })) {
    if (t.id() == TypeId::FixedSizeBinary) {
      // handled below
    } else {
      return out;
    }
  }
  switch (t.id()) {
    case TypeId::Null:
      return ValueCmp([](int64_t, int64_t) { return 0; });
    case TypeId::Boolean: {
      const uint8_t* a = l.buffer(0).data();
      const uint8_t* b = r.buffer(0).data();
      // Booleans are packed as bits, so the array offset cannot be folded into the pointer and is
      // added at each read. False sorts before true.
      size_t lo = size_t(l.offset()), ro = size_t(r.offset());
      return ValueCmp([=](int64_t i, int64_t j) {
        return three_way(int(get_bit(a, lo + size_t(i))), int(get_bit(b, ro + size_t(j))));
      });
    }
    case TypeId::Utf8:
    case TypeId::Binary:
      return ValueCmp(
          [l, r](int64_t i, int64_t j) { return bytes_cmp(byte_value<int32_t>(l, i), byte_value<int32_t>(r, j)); });
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary:
      return ValueCmp(
          [l, r](int64_t i, int64_t j) { return bytes_cmp(byte_value<int64_t>(l, i), byte_value<int64_t>(r, j)); });
    case TypeId::FixedSizeBinary: {
      size_t w = size_t(t.fixed_size());
      const uint8_t* a = l.buffer(0).data() + size_t(l.offset()) * w;
      const uint8_t* b = r.buffer(0).data() + size_t(r.offset()) * w;
      return ValueCmp([=](int64_t i, int64_t j) {
        // A width of 0 leaves nothing to compare, so all values are equal and memcmp is skipped.
        int c = w ? std::memcmp(a + size_t(i) * w, b + size_t(j) * w, w) : 0;
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      });
    }
    case TypeId::List:
      return list_cmp<int32_t>(l, r, nulls_first);
    case TypeId::LargeList:
      return list_cmp<int64_t>(l, r, nulls_first);
    case TypeId::FixedSizeList: {
      auto child = PV_TRY(full_cmp(l.child(0), r.child(0), nulls_first));
      int64_t n = t.fixed_size(), lo = l.offset(), ro = r.offset();
      return ValueCmp([=](int64_t i, int64_t j) {
        for (int64_t k = 0; k < n; ++k) {
          // The child is indexed from its own start, so the parent's offset is scaled by the list
          // size: with n = 3, lo = 2 and i = 1, the elements are 9, 10 and 11.
          int c = child((lo + i) * n + k, (ro + j) * n + k);
          if (c) return c;
        }
        return 0;
      });
    }
    case TypeId::Struct: {
      std::vector<ValueCmp> kids;
      for (size_t k = 0; k < l.child_data().size(); ++k)
        kids.push_back(PV_TRY(full_cmp(l.child(k), r.child(k), nulls_first)));
      int64_t lo = l.offset(), ro = r.offset();
      return ValueCmp([=](int64_t i, int64_t j) {
        // Fields are compared in schema order and the first difference decides. A struct without
        // fields compares equal.
        for (const auto& c : kids) {
          int v = c(lo + i, ro + j);
          if (v) return v;
        }
        return 0;
      });
    }
    case TypeId::Dictionary: {
      // Rows are compared by the values their keys point to, not by the keys, so the two sides may
      // have different dictionaries. Nulls among the dictionary values are handled by full_cmp.
      auto vc = PV_TRY(full_cmp(l.child(0), r.child(0), nulls_first));
      size_t w = size_t(*t.dictionary_key().primitive_width());
      const uint8_t* a = l.buffer(0).data() + size_t(l.offset()) * w;
      const uint8_t* b = r.buffer(0).data() + size_t(r.offset()) * w;
      return ValueCmp([=](int64_t i, int64_t j) {
        // Only w bytes are copied in, so the variables must start at zero for the remaining bytes
        // to be defined.
        uint64_t ka = 0, kb = 0;
        std::memcpy(&ka, a + size_t(i) * w, w);
        std::memcpy(&kb, b + size_t(j) * w, w);
        return vc(int64_t(ka), int64_t(kb));
      });
    }
    default:
      return pv::Err(Error::not_yet_implemented(fmt::format("Comparison of {} is not supported", t.to_string())));
  }
}

}  // namespace

Result<RowComparator> make_comparator(const Array& left, const Array& right, SortOptions options) {
  auto c = PV_TRY(full_cmp(left.data(), right.data(), options.nulls_first));
  if (!options.descending) return c;
  // Descending reverses the values, not where nulls go.
  auto ln = left.logical_nulls(), rn = right.logical_nulls();
  return RowComparator([c, ln, rn](int64_t i, int64_t j) {
    bool a = ln && ln->is_null(size_t(i));
    bool b = rn && rn->is_null(size_t(j));
    // c has already placed the null according to nulls_first, so its answer is kept. Negating it
    // would move nulls to the other end in descending order.
    if (a || b) return c(i, j);
    return -c(i, j);
  });
}

// Compares type, length, null positions and the values of non-null rows, while bytes stored under
// nulls are ignored. A type without a comparator gives false, even for an array against itself.
bool array_data_equal(const ArrayData& a, const ArrayData& b) {
  if (a.type() != b.type() || a.len() != b.len()) return false;
  // The nulls_first argument has no effect on the outcome, since only zero or non-zero is used.
  auto cmp = full_cmp(a, b, true);
  if (!cmp.has_value()) return false;
  auto an = a.logical_nulls(), bn = b.logical_nulls();
  for (int64_t i = 0; i < a.len(); ++i) {
    bool x = an && an->is_null(size_t(i));
    bool y = bn && bn->is_null(size_t(i));
    if (x != y) return false;
    if (!x && cmp.value()(i, i) != 0) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
namespace {

// One key of plain numbers: the values sorted directly with their row as
// the tie-break (which makes the order stable), nulls put before or after.
// Nothing when the column is of another type.
std::optional<std::vector<uint32_t>> sort_one_numeric_key(const SortColumn& c, std::optional<size_t> limit) {
  std::optional<std::vector<uint32_t>> out;
  const ArrayData& d = c.values->data();
  internal::dispatch_primitive(d.type(), [&](auto tag) {
    using N = typename decltype(tag)::type::Native;
    // Half floats, i256 and the interval structs are left out, so out stays empty and the caller
    // uses the comparator path.
    if constexpr (std::is_integral_v<N> || std::is_same_v<N, float> || std::is_same_v<N, double>) {
      const N* v = d.values<N>(0);
      const auto n = size_t(d.len());
      const auto nulls = c.values->logical_nulls();
      auto key = [](N x) {
        if constexpr (std::is_floating_point_v<N>) {
          return total_key(x);
        } else {
          return x;
        }
      };
      using K = decltype(key(N{}));
      std::vector<std::pair<K, uint32_t>> valid;
      std::vector<uint32_t> null_rows;
      valid.reserve(n - (nulls ? nulls->null_count() : 0));
      for (size_t i = 0; i < n; ++i) {
        if (nulls && nulls->is_null(i)) {
          null_rows.push_back(uint32_t(i));
        } else {
          valid.emplace_back(key(v[i]), uint32_t(i));
        }
      }
      // Splits the output between nulls and values. With 10 rows, 3 of them null, and a limit of
      // 5, nulls first gives lead = 3 and from_valid = 2, while nulls last gives lead = 0 and
      // from_valid = 5.
      const size_t want = std::min(n, limit.value_or(n));
      const size_t lead = c.options.nulls_first ? std::min(want, null_rows.size()) : 0;
      const size_t from_valid = std::min(valid.size(), want - lead);
      auto before = [desc = c.options.descending](const std::pair<K, uint32_t>& a, const std::pair<K, uint32_t>& b) {
        if (a.first != b.first) return desc ? b.first < a.first : a.first < b.first;
        // Ties go to the lower row even when descending, so equal values keep their input order.
        return a.second < b.second;
      };
      // With a limit that cuts into the values, only the needed prefix is put in order.
      if (from_valid < valid.size()) {
        std::partial_sort(valid.begin(), valid.begin() + long(from_valid), valid.end(), before);
      } else {
        std::sort(valid.begin(), valid.end(), before);
      }
      std::vector<uint32_t> idx;
      idx.reserve(want);
      idx.insert(idx.end(), null_rows.begin(), null_rows.begin() + long(lead));
      for (size_t i = 0; i < from_valid; ++i) idx.push_back(valid[i].second);
      // Runs only with nulls last, when the values did not fill the limit: 7 values, 3 nulls and a
      // limit of 9 append the first 2 null rows. With nulls first, idx is already full here.
      for (size_t i = 0; idx.size() < want; ++i) idx.push_back(null_rows[i]);
      out = std::move(idx);
    }
  });
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
Result<std::shared_ptr<UInt32Array>> lexsort_to_indices(const std::vector<SortColumn>& columns,
                                                        std::optional<size_t> limit) {
  if (columns.empty()) return pv::Err(Error::invalid_argument("Sort requires at least one column"));
  int64_t n = columns[0].values->len();
  for (const auto& c : columns) {
    if (c.values->len() != n) return pv::Err(Error::compute("lexical sort columns have different row counts"));
  }
  // A single key of plain numbers is sorted without comparators.
  if (columns.size() == 1 && n <= int64_t(UINT32_MAX)) {
    if (auto fast = sort_one_numeric_key(columns[0], limit)) return UInt32Array::from_values(std::move(*fast));
  }
  std::vector<RowComparator> cmps;
  for (const auto& c : columns) cmps.push_back(PV_TRY(make_comparator(*c.values, *c.values, c.options)));
  if (n > int64_t(UINT32_MAX)) return pv::Err(Error::compute("too many rows to sort with 32-bit indices"));
  std::vector<uint32_t> idx(static_cast<size_t>(n));
  std::iota(idx.begin(), idx.end(), 0u);
  // Earlier columns take priority, and later ones only break their ties. Each comparator already
  // includes its column's direction and null placement, so the sign is used as it is.
  auto less = [&](uint32_t a, uint32_t b) {
    for (const auto& c : cmps) {
      int v = c(a, b);
      if (v) return v < 0;
    }
    // std::sort and std::partial_sort are not stable by themselves. Falling back to the row number
    // makes the order total and the result repeatable.
    return a < b;  // stable
  };
  if (limit && *limit < idx.size()) {
    std::partial_sort(idx.begin(), idx.begin() + long(*limit), idx.end(), less);
    idx.resize(*limit);
  } else {
    std::sort(idx.begin(), idx.end(), less);
  }
  return UInt32Array::from_values(std::move(idx));
}

Result<std::shared_ptr<UInt32Array>> sort_to_indices(const Array& values, SortOptions options,
                                                     std::optional<size_t> limit) {
  // SortColumn needs a shared array reference, and a slice over the full length provides one from
  // a plain Array&.
  SortColumn c{values.slice(0, values.len()), options};
  return lexsort_to_indices({c}, limit);
}

Result<ArrayRef> sort(const Array& values, SortOptions options, std::optional<size_t> limit) {
  auto idx = PV_TRY(sort_to_indices(values, options, limit));
  return take(values, *idx);
}

// Returns half-open row ranges in which neighbouring rows are equal in all columns. Only
// neighbours are compared, so the input must be sorted for equal rows to share one range: 1, 1, 2,
// 1 gives {0, 2}, {2, 3}, {3, 4}.
Result<std::vector<std::pair<size_t, size_t>>> partition(const std::vector<ArrayRef>& columns) {
  std::vector<std::pair<size_t, size_t>> out;
  if (columns.empty()) return out;
  int64_t n = columns[0]->len();
  std::vector<RowComparator> cmps;
  for (const auto& c : columns) {
    if (c->len() != n) return pv::Err(Error::invalid_argument("partition columns have different row counts"));
    // Default options suffice, since only equality matters. Two nulls compare as 0, so a run of
    // nulls forms one range.
    cmps.push_back(PV_TRY(make_comparator(*c, *c)));
  }
  size_t start = 0;
  // Going up to i == n closes the last range without extra code after the loop. With n = 0 the
  // loop never runs and the result is empty.
  for (int64_t i = 1; i <= n; ++i) {
    bool boundary = i == n;
    if (!boundary)
      for (const auto& c : cmps)
        if (c(i - 1, i) != 0) {
          boundary = true;
          break;
        }
    if (boundary) {
      out.push_back({start, size_t(i)});
      start = size_t(i);
    }
  }
  return out;
}

}  // namespace pv::columnar
