// take, filter, concat and interleave.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <new>
#include <type_traits>

#include "pv/columnar/compute.h"
#include "pv/columnar/internal/dispatch.h"
#include "pv/columnar/internal/gather.h"
#include "pv/columnar/unwritten_buffer.h"

namespace pv::columnar {

using internal::Gatherer;

namespace {

// Shared by take and interleave. In interleave the index may also be that of a source, and then
// `len` is the number of sources.
Error out_of_bounds(int64_t idx, int64_t len) {
  return Error::compute(
      fmt::format("Array index out of bounds, cannot get item at index {} from {} entries", idx, len));
}

// Fixed-width values gathered one by one.
template <size_t W, class I>
void take_fixed(const uint8_t* src, const I* idx, size_t n, uint8_t* dst) {
  // `src` must already point at the array's first row, and each index must be in range, since
  // nothing is checked here. The size is a compile-time constant, which lets each copy become a
  // plain load and store.
  for (size_t i = 0; i < n; ++i) std::memcpy(dst + i * W, src + size_t(idx[i]) * W, W);
}

// Strings and binaries: offsets first, then one copy per value.
template <class O, class I>
Result<ArrayRef> take_bytes(const ArrayData& d, const I* idx, size_t n, const std::optional<NullBuffer>& idx_nulls) {
  const O* off = d.values<O>(0);
  // The offsets count from the start of this buffer, so it is not moved forward for a sliced
  // array.
  const uint8_t* data = d.buffer(1).data();
  MutableBuffer offsets{(n + 1) * sizeof(O)};
  offsets.resize((n + 1) * sizeof(O));
  O* o = offsets.typed_data<O>();
  o[0] = 0;
  // Summed in 64 bits so that passing the limit of a 32-bit offset can be seen before the sum is
  // narrowed.
  uint64_t total = 0;
  bool any_null = d.nulls() || (idx_nulls && idx_nulls->null_count() > 0);
  NullBufferBuilder nb{any_null ? n : 0};
  for (size_t i = 0; i < n; ++i) {
    // The index's own null is tested first: the index under a null may be out of range and must
    // not be used to look up the value's validity.
    bool valid = !(idx_nulls && idx_nulls->is_null(i)) && !d.is_null(int64_t(idx[i]));
    if (valid) total += uint64_t(off[idx[i] + 1] - off[idx[i]]);
    // Checked on every row, before the narrowing below. With 32-bit offsets the largest total
    // allowed is 2147483647 bytes.
    if (total > uint64_t(std::numeric_limits<O>::max()))
      return pv::Err(Error::compute(
          fmt::format("offset overflow: the taken values do not fit the offsets of {}", d.type().to_string())));
    // A null row repeats the previous offset, which gives it length zero.
    o[i + 1] = O(total);
    if (any_null) nb.append(valid);
  }
  // The offsets are complete, so the exact size is known and the bytes need a single allocation.
  MutableBuffer values{size_t(total)};
  values.resize(size_t(total));
  uint8_t* v = values.data();
  for (size_t i = 0; i < n; ++i) {
    size_t len = size_t(o[i + 1] - o[i]);
    // The length test does more than skip empty copies: a row with a null index has length zero,
    // so its unchecked index never reaches `off`.
    if (len) std::memcpy(v + size_t(o[i]), data + size_t(off[idx[i]]), len);
  }
  return make_array(
      ArrayData::new_unchecked(d.type(), int64_t(n), nb.finish(), {offsets.into_buffer(), values.into_buffer()}, {}));
}

// Checks every index that is not null before anything is copied, then picks one of three ways: a
// direct copy for fixed widths, take_bytes for strings and binaries, and a Gatherer for other
// types. The copying code relies on this check and does none of its own.
template <class I>
Result<ArrayRef> take_impl(const Array& values, const I* idx, size_t n, const std::optional<NullBuffer>& idx_nulls) {
  const ArrayData& d = values.data();
  int64_t len = d.len();
  // Unsigned indices without nulls are all in range when their largest is
  // (a loop of vector compares); otherwise, or when one is not, each is
  // looked at, and the first out of range is named.
  bool in_range = false;
  if constexpr (std::is_unsigned_v<I>) {
    if (!idx_nulls) {
      I largest = 0;
      for (size_t i = 0; i < n; ++i) largest = std::max(largest, idx[i]);
      // For five values and indices 0, 4, 2 the largest is 4 and the loop below is skipped. With a
      // 7 among them it runs and finds which index to report.
      in_range = n == 0 || uint64_t(largest) < uint64_t(len);
    }
  }
  for (size_t i = 0; !in_range && i < n; ++i) {
    // An index under a null is never used as given, so its value is not checked.
    if (idx_nulls && idx_nulls->is_null(i)) continue;
    if constexpr (std::is_signed_v<I>) {
      if (idx[i] < 0) return pv::Err(out_of_bounds(int64_t(idx[i]), len));
    }
    if (uint64_t(idx[i]) >= uint64_t(len)) return pv::Err(out_of_bounds(int64_t(idx[i]), len));
  }
  auto w = d.type().primitive_width();
  // The result built here has one buffer and no children. A dictionary array would lose the values
  // its keys refer to, so it goes to the Gatherer.
  if (w && (*w == 1 || *w == 2 || *w == 4 || *w == 8 || *w == 16) && d.type().id() != TypeId::Dictionary) {
    // Every slot is written below: the values are not zeroed first.
    uint8_t* dst = nullptr;
    Buffer out = unwritten_buffer(n * size_t(*w), n * size_t(*w), &dst);
    // Buffers start at the allocation's own beginning; the array's offset has to be added by hand,
    // in bytes.
    const uint8_t* src = d.buffer(0).data() + size_t(d.offset()) * size_t(*w);
    // Null indices read slot 0 (or nothing when the array is empty).
    std::vector<I> safe;
    const I* use = idx;
    if (idx_nulls && idx_nulls->null_count() > 0) {
      // The indices are copied only when some are null. Pointing those at slot 0 lets the copy
      // loop run without a test per row; the value copied there is hidden by the validity built
      // below.
      safe.assign(idx, idx + n);
      for (size_t i = 0; i < n; ++i)
        if (idx_nulls->is_null(i)) safe[i] = 0;
      use = safe.data();
    }
    if (len == 0) {
      // With no source values there is no slot 0 to read. The index check has passed, so every
      // index is null, and zeroes fill the buffer that was left unwritten.
      if (n > 0) std::memset(dst, 0, n * size_t(*w));
    } else {
      switch (*w) {
        case 1:
          take_fixed<1>(src, use, n, dst);
          break;
        case 2:
          take_fixed<2>(src, use, n, dst);
          break;
        case 4:
          take_fixed<4>(src, use, n, dst);
          break;
        case 8:
          take_fixed<8>(src, use, n, dst);
          break;
        // The condition above admits only widths 1, 2, 4, 8 and 16, so this case is 16.
        default:
          take_fixed<16>(src, use, n, dst);
          break;
      }
    }
    std::optional<NullBuffer> nulls;
    if (d.nulls() || (idx_nulls && idx_nulls->null_count() > 0)) {
      NullBufferBuilder nb(n);
      for (size_t i = 0; i < n; ++i) {
        // A row is valid when both its index and the value it points at are. The index is tested
        // first, which also avoids a lookup in an empty source.
        bool valid = !(idx_nulls && idx_nulls->is_null(i)) && !d.is_null(int64_t(use[i]));
        nb.append(valid);
      }
      nulls = nb.finish();
    }
    return make_array(ArrayData::new_unchecked(d.type(), int64_t(n), std::move(nulls), {std::move(out)}, {}));
  }
  if (d.type().is_byte_array()) {
    if (d.type().offset_width() == 4) return take_bytes<int32_t>(d, idx, n, idx_nulls);
    return take_bytes<int64_t>(d, idx, n, idx_nulls);
  }
  auto g = PV_TRY(Gatherer::make(d.type(), {&d}, n));
  size_t i = 0;
  while (i < n) {
    if (idx_nulls && idx_nulls->is_null(i)) {
      // Appends a null without reading the source, so the index beneath it does not matter.
      g->extend_nulls(1);
      ++i;
      continue;
    }
    // Coalesce runs of consecutive indices.
    size_t j = i + 1;
    while (j < n && !(idx_nulls && idx_nulls->is_null(j)) && int64_t(idx[j]) == int64_t(idx[j - 1]) + 1) ++j;
    // Indices 3, 4, 5, 9 make two calls, for [3, 6) and [9, 10). A null ends a run, as does a
    // repeated or descending index.
    g->extend(0, int64_t(idx[i]), int64_t(idx[i]) + int64_t(j - i));
    i = j;
  }
  auto out = PV_TRY(g->finish());
  return make_array(std::move(out));
}

}  // namespace

Result<ArrayRef> take(const Array& values, const Array& indices) {
  if (!indices.type().is_integer())
    return pv::Err(
        Error::invalid_argument("take indices must be of an integer type, got " + indices.type().to_string()));
  // A starting value only; the call below replaces it with the result for the actual index type.
  Result<ArrayRef> out = pv::Err(Error::compute("unreachable"));
  internal::dispatch_integer(indices.type().id(), [&](auto tag) {
    using N = typename decltype(tag)::type::Native;
    out = take_impl<N>(values, indices.data().values<N>(0), size_t(indices.len()), indices.nulls());
  });
  return out;
}

// Unsigned indices without nulls take the quick range check on the largest index.
Result<ArrayRef> take_u32(const Array& values, std::span<const uint32_t> indices) {
  return take_impl<uint32_t>(values, indices.data(), indices.size(), std::nullopt);
}

Result<RecordBatch> take_record_batch(const RecordBatch& batch, const Array& indices) {
  std::vector<ArrayRef> cols;
  for (const auto& c : batch.columns()) cols.push_back(PV_TRY(take(*c, indices)));
  RecordBatchOptions o;
  // The row count is given explicitly because a batch without columns has none to take it from.
  o.row_count = indices.len();
  return RecordBatch::try_new(batch.schema(), std::move(cols), o);
}

// ---------------------------------------------------------------------------
namespace {

// Runs [start, end) of selected rows.
std::vector<std::pair<int64_t, int64_t>> selected_runs(const BooleanArray& mask, int64_t* count) {
  std::vector<std::pair<int64_t, int64_t>> runs;
  int64_t n = mask.len();
  const uint8_t* bits = mask.data().buffer(0).data();
  size_t off = size_t(mask.offset());
  const auto& nulls = mask.nulls();
  int64_t total = 0;
  int64_t i = 0;
  // A row counts as selected only if its bit is set and not null, so a null in the mask drops the
  // row.
  auto sel = [&](int64_t k) { return get_bit(bits, off + size_t(k)) && !(nulls && nulls->is_null(size_t(k))); };
  while (i < n) {
    // Skip whole zero bytes quickly when aligned and without nulls.
    if (!nulls && ((off + size_t(i)) & 7) == 0 && i + 8 <= n && bits[(off + size_t(i)) / 8] == 0) {
      // The byte test needs a byte boundary and eight rows left in the mask. With an offset of 3,
      // the first row where it can apply is 5, which is bit 8.
      i += 8;
      continue;
    }
    if (!sel(i)) {
      ++i;
      continue;
    }
    int64_t j = i + 1;
    while (j < n && sel(j)) ++j;
    // Each run is as long as it can be: the mask 1, 1, 0, 1 gives [0, 2) and [3, 4) with a count
    // of 3.
    runs.push_back({i, j});
    total += j - i;
    i = j;
  }
  *count = total;
  return runs;
}

// The selection bits (true and valid) packed at offset 0.
Buffer selection_bits(const BooleanArray& mask) {
  BooleanBuffer values = mask.values();
  Buffer packed = values.sliced_buffer();
  if (!mask.nulls()) return packed;
  Buffer valid = mask.nulls()->inner().sliced_buffer();
  MutableBuffer out = MutableBuffer::from_len_zeroed(packed.size());
  // Both bitmaps start at bit 0 by now, so they can be combined a byte at a time. Callers look
  // only at as many bits as the mask has rows.
  for (size_t i = 0; i < packed.size(); ++i) out.data()[i] = packed.data()[i] & valid.data()[i];
  return out.into_buffer();
}

// How far ahead, in words of the selection, a sparse copy asks for the
// lines it will read. Its reads skip lines and so are not a stream the
// processor fetches ahead by itself (nor past the end of a 4 KiB page),
// and each kept value would wait for memory in turn.
constexpr size_t kSelectedLinesAhead = 8;

// Asks for the 64-byte lines from `from` (the values of one word of the
// selection) that hold a value `word` keeps.
template <size_t W>
inline void prefetch_kept_lines(const uint8_t* from, uint64_t word) {
  // The 64 values of one word take 64 * W bytes, which is W lines. For W = 4 a line holds 16
  // values, so each of the 4 lines is tested with a 16-bit mask.
  constexpr size_t per_line = 64 / W;
  // One-byte values put all 64 bits in one line, and shifting a 64-bit number by 64 is undefined,
  // so that case has its own mask.
  constexpr uint64_t line_bits = per_line >= 64 ? ~uint64_t{0} : (uint64_t{1} << per_line) - 1;
  for (size_t l = 0; l < W; ++l)
    if ((word >> (l * per_line)) & line_bits) __builtin_prefetch(from + l * 64);
}

// Copies the values of `src` whose bits are set in the first `n` bits of
// `bits` to `dst`, which has room for one value past the selected ones.
// With many rows selected (`dense`) each word copies every value and
// advances past the kept ones (no branch per row); otherwise it visits its
// set bits, having asked for the lines a later word keeps.
template <size_t W>
void copy_selected(const uint8_t* src, const uint8_t* bits, size_t n, bool dense, uint8_t* dst) {
  const size_t words = n / 64;
  for (size_t wi = 0; wi < words; ++wi) {
    uint64_t word;
    // Read as a little-endian word, bit b stands for row wi * 64 + b. memcpy is used because the
    // bitmap need not be aligned to 8 bytes.
    std::memcpy(&word, bits + wi * 8, 8);
    const uint8_t* from = src + wi * 64 * W;
    if (word == ~uint64_t{0}) {
      std::memcpy(dst, from, 64 * W);
      dst += 64 * W;
    } else if (dense) {
      for (size_t b = 0; b < 64; ++b) {
        // Every value is written, but `dst` moves on only past a kept one, so the next write
        // covers a dropped one. Keeping a and c of a, b, c writes a, then b, then c over b. After
        // the last kept value a dropped one may still land in the next slot, hence the spare room.
        std::memcpy(dst, from + b * W, W);
        dst += ((word >> b) & 1) * W;
      }
    } else {
      // The bound keeps both the bitmap read and the prefetched values inside the full words.
      if (wi + kSelectedLinesAhead < words) {
        uint64_t ahead;
        std::memcpy(&ahead, bits + (wi + kSelectedLinesAhead) * 8, 8);
        prefetch_kept_lines<W>(from + kSelectedLinesAhead * 64 * W, ahead);
      }
      while (word) {
        // Finds the lowest set bit, which the last line of the loop clears: 10100 in binary gives
        // 2, then 4. The loop ends at zero, for which the builtin has no defined result.
        const size_t b = size_t(__builtin_ctzll(word));
        std::memcpy(dst, from + b * W, W);
        dst += W;
        word &= word - 1;
      }
    }
  }
  // The last rows, fewer than 64, go bit by bit, as an 8-byte read could run past the end of the
  // bitmap.
  for (size_t i = words * 64; i < n; ++i) {
    if (!get_bit(bits, i)) continue;
    std::memcpy(dst, src + i * W, W);
    dst += W;
  }
}

// Fixed-width values: walk the selected bits a word at a time.
template <size_t W>
Result<ArrayRef> filter_fixed_width(const ArrayData& d, const BooleanArray& mask) {
  size_t n = size_t(d.len());
  Buffer sel = selection_bits(mask);
  const uint8_t* bits = sel.data();
  size_t count = count_set_bits(bits, 0, n);
  uint8_t* dst = nullptr;
  // The length covers the kept values only, while the capacity has one more for the dense copy's
  // stray write. With nothing selected no room is reserved and the copy is skipped.
  Buffer out = unwritten_buffer(count * W, count == 0 ? 0 : count * W + W, &dst);
  const uint8_t* src = d.buffer(0).data() + size_t(d.offset()) * W;
  // Above about three rows in five the branch-free copy is the faster.
  if (count > 0) copy_selected<W>(src, bits, n, count * 8 >= n * 5, dst);
  std::optional<NullBuffer> out_nulls;
  if (const auto& nulls = d.nulls()) {
    BooleanBufferBuilder nb(count);
    // Validity is read by row within the array, in the same rising order as the values were
    // copied, so the two stay in step.
    for (size_t i = 0; i < n; ++i)
      if (get_bit(bits, i)) nb.append(nulls->is_valid(i));
    out_nulls = NullBuffer::from_bits_if_nulls(nb.finish());
  }
  return make_array(ArrayData::new_unchecked(d.type(), int64_t(count), std::move(out_nulls), {std::move(out)}, {}));
}

// `count` must be the sum of the run lengths; it sizes the Gatherer.
Result<ArrayRef> filter_runs(const Array& values, const std::vector<std::pair<int64_t, int64_t>>& runs, int64_t count) {
  const ArrayData& d = values.data();
  auto g = PV_TRY(Gatherer::make(d.type(), {&d}, size_t(count)));
  for (auto [s, e] : runs) g->extend(0, s, e);
  auto out = PV_TRY(g->finish());
  return make_array(std::move(out));
}

}  // namespace

namespace {

// Runs of selected rows, computed once for all the columns that need them.
struct LazyRuns {
  // Held by reference, so the mask must outlive this object.
  const BooleanArray& mask;
  std::optional<std::vector<std::pair<int64_t, int64_t>>> runs;
  // Meaningful only after get() has run; until then it is 0.
  int64_t count = 0;
  const std::vector<std::pair<int64_t, int64_t>>& get() {
    if (!runs) runs = selected_runs(mask, &count);
    return *runs;
  }
};

// Takes the same three ways as take_impl. Fixed widths and byte arrays work from the selection
// bits, and only the remaining types cause the shared runs to be built.
Result<ArrayRef> filter_column(const Array& values, LazyRuns& lazy) {
  const BooleanArray& mask = lazy.mask;
  const ArrayData& d = values.data();
  auto w = d.type().primitive_width();
  if (w && (*w == 1 || *w == 2 || *w == 4 || *w == 8 || *w == 16) && d.type().id() != TypeId::Dictionary) {
    switch (*w) {
      case 1:
        return filter_fixed_width<1>(d, mask);
      case 2:
        return filter_fixed_width<2>(d, mask);
      case 4:
        return filter_fixed_width<4>(d, mask);
      case 8:
        return filter_fixed_width<8>(d, mask);
      default:
        return filter_fixed_width<16>(d, mask);
    }
  }
  // Positions are kept as 32-bit numbers, so a longer array goes through the runs below.
  if (d.type().is_byte_array() && d.len() <= int64_t(UINT32_MAX)) {
    // Positions of the selected rows, then a gather.
    Buffer sel = selection_bits(mask);
    size_t n = size_t(d.len());
    std::vector<uint32_t> pos;
    pos.reserve(count_set_bits(sel.data(), 0, n));
    for (size_t wi = 0; wi < n / 64; ++wi) {
      uint64_t word;
      std::memcpy(&word, sel.data() + wi * 8, 8);
      while (word) {
        // Bit 3 of word 1 is row 67. Rows are pushed in rising order, which keeps the values in
        // their original order.
        pos.push_back(uint32_t(wi * 64 + size_t(__builtin_ctzll(word))));
        word &= word - 1;
      }
    }
    // Rounds down to whole words: with 130 rows the loop above covers 0 to 127 and this one 128
    // and 129.
    for (size_t i = n / 64 * 64; i < n; ++i)
      if (get_bit(sel.data(), i)) pos.push_back(uint32_t(i));
    return take_impl<uint32_t>(values, pos.data(), pos.size(), std::nullopt);
  }
  const auto& runs = lazy.get();
  // Must come after lazy.get(), which fills in the count. When every row is kept, no gather is
  // needed.
  if (lazy.count == values.len()) return values.slice(0, values.len());
  return filter_runs(values, runs, lazy.count);
}

}  // namespace

Result<ArrayRef> filter(const Array& values, const BooleanArray& mask) {
  if (mask.len() != values.len())
    return pv::Err(Error::invalid_argument(fmt::format(
        "Filter predicate of length {} is larger than target array of length {}", mask.len(), values.len())));
  // The runs start out absent, so a column that does not need them never pays for them.
  LazyRuns lazy{mask, std::nullopt};
  return filter_column(values, lazy);
}

Result<RecordBatch> filter_record_batch(const RecordBatch& batch, const BooleanArray& mask) {
  if (mask.len() != batch.num_rows())
    return pv::Err(Error::invalid_argument(
        fmt::format("Filter predicate of length {} does not match {} rows", mask.len(), batch.num_rows())));
  // Each column takes its own fastest way; runs are built only when a
  // column needs them.
  Buffer sel = selection_bits(mask);
  // Null mask rows are already cleared in these bits, so they are not counted as kept.
  const auto count = int64_t(count_set_bits(sel.data(), 0, size_t(mask.len())));
  if (count == batch.num_rows()) return batch;
  LazyRuns lazy{mask, std::nullopt};
  std::vector<ArrayRef> cols;
  for (const auto& c : batch.columns()) cols.push_back(PV_TRY(filter_column(*c, lazy)));
  RecordBatchOptions o;
  // Carries the number of kept rows even when there are no columns.
  o.row_count = count;
  return RecordBatch::try_new(batch.schema(), std::move(cols), o);
}

// ---------------------------------------------------------------------------
namespace {

// Fixed-width values without nulls, alone or as the items of a fixed-size
// list without nulls, that lie end to end in one allocation: their
// concatenation is a view of that allocation, no value is copied.
std::optional<ArrayData> contiguous_view(const std::vector<const ArrayData*>& srcs, size_t total) {
  // Reads the first source unconditionally, so the list must not be empty. All sources must share
  // its type, which concat checks beforehand. An empty result means the values have to be copied.
  const DataType& type = srcs[0]->type();
  const bool list = type.id() == TypeId::FixedSizeList;
  const DataType& leaf_type = list ? type.item_type() : type;
  const auto leaf_width = leaf_type.primitive_width();
  // Booleans are packed as bits, and the arithmetic below works in whole bytes.
  if (!leaf_width || leaf_type.id() == TypeId::Boolean) return std::nullopt;
  const size_t width = size_t(*leaf_width);
  const int64_t per_row = list ? int64_t(type.fixed_size()) : 1;
  if (width == 0 || per_row <= 0) return std::nullopt;
  const uint8_t* expected = nullptr;
  const pv::Bytes* first = nullptr;
  const uint8_t* start = nullptr;
  for (const ArrayData* a : srcs) {
    if (a->null_count() != 0) return std::nullopt;
    const ArrayData* leaf = a;
    int64_t at = a->offset();
    if (list) {
      if (a->child_data().size() != 1) return std::nullopt;
      leaf = &a->child(0);
      if (leaf->null_count() != 0) return std::nullopt;
      // The list's offset counts rows and the item array's counts items: an offset of 2 rows of 3
      // items plus an item offset of 4 starts at item 10.
      at = a->offset() * per_row + leaf->offset();
    }
    if (leaf->buffers().size() != 1) return std::nullopt;
    const pv::Bytes& bytes = leaf->buffer(0).bytes();
    const uint8_t* begin = bytes.data() + size_t(at) * width;
    const size_t n = size_t(a->len() * per_row) * width;
    // The rows must lie wholly within the source's buffer before they can become part of the view.
    if (begin + n > bytes.data() + bytes.size()) return std::nullopt;
    if (!first) {
      // The view needs an owner to keep the memory alive after the sources are gone; without one
      // the values are copied.
      if (!bytes.owner()) return std::nullopt;
      first = &bytes;
      start = begin;
    } else if (!first->same_owner(bytes) || begin != expected) {
      // Adjacent addresses are not enough, since two separate allocations may happen to touch. An
      // empty source must also start exactly where the previous one ended.
      return std::nullopt;
    }
    expected = begin + n;
  }
  // Runs from the first source's first value to the end of the last one. It shares the owner, so
  // it stays valid without the source arrays.
  Buffer joined(pv::Bytes::with_owner(first->owner(), start, size_t(expected - start)));
  if (!list) return ArrayData::new_unchecked(type, int64_t(total), std::nullopt, {std::move(joined)}, {});
  // The view begins at the first value, so the offsets of the sources are already used up and both
  // new arrays start at row 0.
  auto items = ArrayData::new_unchecked(leaf_type, int64_t(total) * per_row, std::nullopt, {std::move(joined)}, {});
  return ArrayData::new_unchecked(type, int64_t(total), std::nullopt, {}, {std::move(items)});
}

}  // namespace

Result<ArrayRef> concat(const std::vector<const Array*>& arrays) {
  if (arrays.empty()) return pv::Err(Error::compute("concat requires input of at least one array"));
  // A single input is returned as a slice over its full length, with no gather.
  if (arrays.size() == 1) return arrays[0]->slice(0, arrays[0]->len());
  std::vector<const ArrayData*> srcs;
  size_t total = 0;
  for (const auto* a : arrays) {
    if (a->type() != arrays[0]->type())
      return pv::Err(Error::invalid_argument(
          fmt::format("It is not possible to concatenate arrays of different data types ({}, {}).",
                      arrays[0]->type().to_string(), a->type().to_string())));
    srcs.push_back(&a->data());
    total += size_t(a->len());
  }
  // Tried before the Gatherer, as it settles the result without copying any value.
  if (auto view = contiguous_view(srcs, total)) return make_array(std::move(*view));
  auto g = PV_TRY(Gatherer::make(arrays[0]->type(), srcs, total));
  // The position in `srcs` is the source number the Gatherer was made with, so both must keep the
  // same order.
  for (size_t i = 0; i < srcs.size(); ++i) g->extend(i, 0, srcs[i]->len());
  auto out = PV_TRY(g->finish());
  return make_array(std::move(out));
}

Result<ArrayRef> concat(const std::vector<ArrayRef>& arrays) {
  std::vector<const Array*> ptrs;
  // The raw pointers are used only during this call, while the caller's array references keep the
  // arrays alive.
  for (const auto& a : arrays) ptrs.push_back(a.get());
  return concat(ptrs);
}

Result<RecordBatch> concat_batches(SchemaRef schema, const std::vector<RecordBatch>& batches) {
  if (!schema) {
    if (batches.empty()) return pv::Err(Error::invalid_argument("concat_batches needs a schema or a batch"));
    // Without a given schema the first batch supplies it, and the others are measured against it.
    schema = batches[0].schema();
  }
  int64_t rows = 0;
  for (const auto& b : batches) {
    // Only the number of columns is compared here. Columns whose types differ between batches are
    // refused by concat below.
    if (b.num_columns() != schema->num_fields())
      return pv::Err(Error::invalid_argument(
          fmt::format("batches[{}] schema is different with argument schema.", &b - batches.data())));
    rows += b.num_rows();
  }
  std::vector<ArrayRef> cols;
  for (size_t c = 0; c < schema->num_fields(); ++c) {
    if (batches.empty()) {
      // With a schema but no batches the result is an empty batch of that schema. concat could not
      // do this, as it needs at least one array.
      cols.push_back(new_empty_array(schema->field(c).type()));
      continue;
    }
    std::vector<const Array*> parts;
    for (const auto& b : batches) parts.push_back(b.column(c).get());
    cols.push_back(PV_TRY(concat(parts)));
  }
  RecordBatchOptions o;
  o.row_count = rows;
  return RecordBatch::try_new(std::move(schema), std::move(cols), o);
}

namespace {

// Fixed-width values picked row by row (rows of a merge or a sort rarely
// come in runs), copied straight from each source's values, with their
// validity when a source has nulls.
template <size_t W>
ArrayRef interleave_fixed_width(const DataType& type, const std::vector<ArrayRef>& arrays,
                                const std::vector<std::pair<size_t, size_t>>& indices) {
  const size_t n = indices.size();
  // Each source's first value; most gathers read one to a few sources.
  const uint8_t* few[4];
  std::vector<const uint8_t*> many;
  // Up to four sources use the array on the stack, and more use the vector. `many` must not be
  // resized after this, because `values` points into it.
  const uint8_t** values = few;
  if (arrays.size() > std::size(few)) {
    many.resize(arrays.size());
    values = many.data();
  }
  bool any_nulls = false;
  for (size_t s = 0; s < arrays.size(); ++s) {
    const ArrayData& d = arrays[s]->data();
    // The offset is added once per source, so the copy loop can use the row numbers as they are.
    values[s] = d.buffer(0).data() + size_t(d.offset()) * W;
    any_nulls = any_nulls || d.null_count() > 0;
  }
  MutableBuffer out(n * W);
  out.resize(n * W);
  uint8_t* dst = out.data();
  // Pair (1, 3) with 4-byte values copies from byte 12 of source 1. The caller has checked all
  // pairs, so neither number is tested here.
  for (size_t i = 0; i < n; ++i) std::memcpy(dst + i * W, values[indices[i].first] + indices[i].second * W, W);
  std::optional<NullBuffer> nulls;
  if (any_nulls) {
    BooleanBufferBuilder valid(n);
    // is_valid takes the row within the array and the offset is not added again. The order follows
    // `indices`, like the values.
    for (auto [a, r] : indices) valid.append(arrays[a]->is_valid(int64_t(r)));
    nulls = NullBuffer::from_bits_if_nulls(valid.finish());
  }
  return make_array(ArrayData::new_unchecked(type, int64_t(n), std::move(nulls), {out.into_buffer()}, {}));
}

}  // namespace

Result<ArrayRef> interleave(const std::vector<ArrayRef>& arrays,
                            const std::vector<std::pair<size_t, size_t>>& indices) {
  if (arrays.empty()) return pv::Err(Error::invalid_argument("interleave requires input of at least one array"));
  for (const auto& a : arrays) {
    if (a->type() != arrays[0]->type())
      return pv::Err(Error::invalid_argument(
          fmt::format("It is not possible to interleave arrays of different data types ({} and {})",
                      arrays[0]->type().to_string(), a->type().to_string())));
  }
  // All pairs are checked before any copying, since neither the fixed-width loop nor the runs
  // below test them.
  for (auto [a, r] : indices) {
    if (a >= arrays.size()) return pv::Err(out_of_bounds(int64_t(a), int64_t(arrays.size())));
    if (int64_t(r) >= arrays[a]->len()) return pv::Err(out_of_bounds(int64_t(r), arrays[a]->len()));
  }
  const auto& type = arrays[0]->type();
  // As in take, a dictionary is left to the Gatherer because the fixed-width result has no
  // children to hold its values.
  if (auto w = type.primitive_width(); w && type.id() != TypeId::Dictionary) {
    switch (*w) {
      case 1:
        return interleave_fixed_width<1>(type, arrays, indices);
      case 2:
        return interleave_fixed_width<2>(type, arrays, indices);
      case 4:
        return interleave_fixed_width<4>(type, arrays, indices);
      case 8:
        return interleave_fixed_width<8>(type, arrays, indices);
      case 16:
        return interleave_fixed_width<16>(type, arrays, indices);
      // Any other width leaves the switch and uses the Gatherer below.
      default:
        break;
    }
  }
  std::vector<const ArrayData*> srcs;
  srcs.reserve(arrays.size());
  for (const auto& a : arrays) srcs.push_back(&a->data());
  auto g = PV_TRY(Gatherer::make(type, srcs, indices.size()));
  size_t i = 0;
  while (i < indices.size()) {
    size_t j = i + 1;
    while (j < indices.size() && indices[j].first == indices[i].first && indices[j].second == indices[j - 1].second + 1)
      ++j;
    // Joins neighbouring pairs of one source with rising rows into one call: (0, 4), (0, 5), (1,
    // 6) become rows [4, 6) of source 0 and [6, 7) of source 1. A change of source ends the run
    // even if the row numbers go on.
    g->extend(indices[i].first, int64_t(indices[i].second), int64_t(indices[i].second + (j - i)));
    i = j;
  }
  auto out = PV_TRY(g->finish());
  return make_array(std::move(out));
}

Result<RecordBatch> interleave_record_batch(const std::vector<RecordBatch>& batches,
                                            const std::vector<std::pair<size_t, size_t>>& indices) {
  if (batches.empty()) return pv::Err(Error::invalid_argument("interleave requires input of at least one batch"));
  const auto& schema = batches[0].schema();
  std::vector<ArrayRef> cols;
  for (size_t c = 0; c < schema->num_fields(); ++c) {
    std::vector<ArrayRef> parts;
    // The sources are listed in batch order, so the first number of each pair selects the batch.
    // Every batch needs at least as many columns as the first one's schema.
    for (const auto& b : batches) parts.push_back(b.column(c));
    cols.push_back(PV_TRY(interleave(parts, indices)));
  }
  RecordBatchOptions o;
  // One output row per pair, also when the schema has no columns.
  o.row_count = int64_t(indices.size());
  return RecordBatch::try_new(schema, std::move(cols), o);
}

}  // namespace pv::columnar
