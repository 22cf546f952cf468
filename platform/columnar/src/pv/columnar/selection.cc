// take, filter, concat and interleave.
#include <fmt/format.h>

#include "pv/columnar/compute.h"
#include "pv/columnar/internal/dispatch.h"
#include "pv/columnar/internal/gather.h"

namespace pv::columnar {

using internal::Gatherer;

namespace {

Error out_of_bounds(int64_t idx, int64_t len) {
  return Error::compute(fmt::format("Array index out of bounds, cannot get item at index {} from {} entries", idx, len));
}

// Fixed-width values gathered one by one.
template <size_t W, class I>
void take_fixed(const uint8_t* src, const I* idx, size_t n, uint8_t* dst) {
  for (size_t i = 0; i < n; ++i) std::memcpy(dst + i * W, src + size_t(idx[i]) * W, W);
}

template <class I>
Result<ArrayRef> take_impl(const Array& values, const I* idx, size_t n, const std::optional<NullBuffer>& idx_nulls) {
  const ArrayData& d = values.data();
  int64_t len = d.len();
  for (size_t i = 0; i < n; ++i) {
    if (idx_nulls && idx_nulls->is_null(i)) continue;
    if constexpr (std::is_signed_v<I>) {
      if (idx[i] < 0) return pv::Err(out_of_bounds(int64_t(idx[i]), len));
    }
    if (uint64_t(idx[i]) >= uint64_t(len)) return pv::Err(out_of_bounds(int64_t(idx[i]), len));
  }
  auto w = d.type().primitive_width();
  if (w && (*w == 1 || *w == 2 || *w == 4 || *w == 8 || *w == 16) && d.type().id() != TypeId::Dictionary) {
    MutableBuffer out(n * size_t(*w));
    out.resize(n * size_t(*w));
    const uint8_t* src = d.buffer(0).data() + size_t(d.offset()) * size_t(*w);
    // Null indices read slot 0 (or nothing when the array is empty).
    std::vector<I> safe;
    const I* use = idx;
    if (idx_nulls && idx_nulls->null_count() > 0) {
      safe.assign(idx, idx + n);
      for (size_t i = 0; i < n; ++i)
        if (idx_nulls->is_null(i)) safe[i] = 0;
      use = safe.data();
    }
    if (len == 0) {
      std::memset(out.data(), 0, out.size());
    } else {
      switch (*w) {
        case 1: take_fixed<1>(src, use, n, out.data()); break;
        case 2: take_fixed<2>(src, use, n, out.data()); break;
        case 4: take_fixed<4>(src, use, n, out.data()); break;
        case 8: take_fixed<8>(src, use, n, out.data()); break;
        default: take_fixed<16>(src, use, n, out.data()); break;
      }
    }
    std::optional<NullBuffer> nulls;
    if (d.nulls() || (idx_nulls && idx_nulls->null_count() > 0)) {
      NullBufferBuilder nb(n);
      for (size_t i = 0; i < n; ++i) {
        bool valid = !(idx_nulls && idx_nulls->is_null(i)) && !d.is_null(int64_t(use[i]));
        nb.append(valid);
      }
      nulls = nb.finish();
    }
    return make_array(ArrayData::new_unchecked(d.type(), int64_t(n), std::move(nulls), {out.into_buffer()}, {}));
  }
  auto g = PV_TRY(Gatherer::make(d.type(), {&d}, n));
  size_t i = 0;
  while (i < n) {
    if (idx_nulls && idx_nulls->is_null(i)) {
      g->extend_nulls(1);
      ++i;
      continue;
    }
    // Coalesce runs of consecutive indices.
    size_t j = i + 1;
    while (j < n && !(idx_nulls && idx_nulls->is_null(j)) && int64_t(idx[j]) == int64_t(idx[j - 1]) + 1) ++j;
    g->extend(0, int64_t(idx[i]), int64_t(idx[i]) + int64_t(j - i));
    i = j;
  }
  auto out = PV_TRY(g->finish());
  return make_array(std::move(out));
}

}  // namespace

Result<ArrayRef> take(const Array& values, const Array& indices) {
  if (!indices.type().is_integer())
    return pv::Err(Error::invalid_argument("take indices must be of an integer type, got " + indices.type().to_string()));
  Result<ArrayRef> out = pv::Err(Error::compute("unreachable"));
  internal::dispatch_integer(indices.type().id(), [&](auto tag) {
    using N = typename decltype(tag)::type::Native;
    out = take_impl<N>(values, indices.data().values<N>(0), size_t(indices.len()), indices.nulls());
  });
  return out;
}

Result<ArrayRef> take_u32(const Array& values, std::span<const uint32_t> indices) {
  return take_impl<uint32_t>(values, indices.data(), indices.size(), std::nullopt);
}

Result<RecordBatch> take_record_batch(const RecordBatch& batch, const Array& indices) {
  std::vector<ArrayRef> cols;
  for (const auto& c : batch.columns()) cols.push_back(PV_TRY(take(*c, indices)));
  RecordBatchOptions o;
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
  auto sel = [&](int64_t k) { return get_bit(bits, off + size_t(k)) && !(nulls && nulls->is_null(size_t(k))); };
  while (i < n) {
    // Skip whole zero bytes quickly when aligned and without nulls.
    if (!nulls && ((off + size_t(i)) & 7) == 0 && i + 8 <= n && bits[(off + size_t(i)) / 8] == 0) {
      i += 8;
      continue;
    }
    if (!sel(i)) {
      ++i;
      continue;
    }
    int64_t j = i + 1;
    while (j < n && sel(j)) ++j;
    runs.push_back({i, j});
    total += j - i;
    i = j;
  }
  *count = total;
  return runs;
}

template <size_t W>
void filter_fixed(const uint8_t* src, const std::vector<std::pair<int64_t, int64_t>>& runs, uint8_t* dst) {
  for (auto [s, e] : runs) {
    std::memcpy(dst, src + size_t(s) * W, size_t(e - s) * W);
    dst += size_t(e - s) * W;
  }
}

Result<ArrayRef> filter_runs(const Array& values, const std::vector<std::pair<int64_t, int64_t>>& runs, int64_t count) {
  const ArrayData& d = values.data();
  auto g = PV_TRY(Gatherer::make(d.type(), {&d}, size_t(count)));
  for (auto [s, e] : runs) g->extend(0, s, e);
  auto out = PV_TRY(g->finish());
  return make_array(std::move(out));
}

}  // namespace

Result<ArrayRef> filter(const Array& values, const BooleanArray& mask) {
  if (mask.len() != values.len())
    return pv::Err(Error::invalid_argument(
        fmt::format("Filter predicate of length {} is larger than target array of length {}", mask.len(), values.len())));
  int64_t count = 0;
  auto runs = selected_runs(mask, &count);
  if (count == values.len()) return values.slice(0, values.len());
  return filter_runs(values, runs, count);
}

Result<RecordBatch> filter_record_batch(const RecordBatch& batch, const BooleanArray& mask) {
  if (mask.len() != batch.num_rows())
    return pv::Err(Error::invalid_argument(fmt::format("Filter predicate of length {} does not match {} rows",
                                                       mask.len(), batch.num_rows())));
  int64_t count = 0;
  auto runs = selected_runs(mask, &count);
  std::vector<ArrayRef> cols;
  for (const auto& c : batch.columns()) cols.push_back(PV_TRY(filter_runs(*c, runs, count)));
  RecordBatchOptions o;
  o.row_count = count;
  return RecordBatch::try_new(batch.schema(), std::move(cols), o);
}

// ---------------------------------------------------------------------------
Result<ArrayRef> concat(const std::vector<const Array*>& arrays) {
  if (arrays.empty()) return pv::Err(Error::compute("concat requires input of at least one array"));
  if (arrays.size() == 1) return arrays[0]->slice(0, arrays[0]->len());
  std::vector<const ArrayData*> srcs;
  size_t total = 0;
  for (const auto* a : arrays) {
    if (a->type() != arrays[0]->type())
      return pv::Err(Error::invalid_argument(fmt::format(
          "It is not possible to concatenate arrays of different data types ({}, {}).", arrays[0]->type().to_string(),
          a->type().to_string())));
    srcs.push_back(&a->data());
    total += size_t(a->len());
  }
  auto g = PV_TRY(Gatherer::make(arrays[0]->type(), srcs, total));
  for (size_t i = 0; i < srcs.size(); ++i) g->extend(i, 0, srcs[i]->len());
  auto out = PV_TRY(g->finish());
  return make_array(std::move(out));
}

Result<ArrayRef> concat(const std::vector<ArrayRef>& arrays) {
  std::vector<const Array*> ptrs;
  for (const auto& a : arrays) ptrs.push_back(a.get());
  return concat(ptrs);
}

Result<RecordBatch> concat_batches(SchemaRef schema, const std::vector<RecordBatch>& batches) {
  if (!schema) {
    if (batches.empty()) return pv::Err(Error::invalid_argument("concat_batches needs a schema or a batch"));
    schema = batches[0].schema();
  }
  int64_t rows = 0;
  for (const auto& b : batches) {
    if (b.num_columns() != schema->num_fields())
      return pv::Err(Error::invalid_argument(fmt::format(
          "batches[{}] schema is different with argument schema.", &b - batches.data())));
    rows += b.num_rows();
  }
  std::vector<ArrayRef> cols;
  for (size_t c = 0; c < schema->num_fields(); ++c) {
    if (batches.empty()) {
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

Result<ArrayRef> interleave(const std::vector<ArrayRef>& arrays, const std::vector<std::pair<size_t, size_t>>& indices) {
  if (arrays.empty()) return pv::Err(Error::invalid_argument("interleave requires input of at least one array"));
  std::vector<const ArrayData*> srcs;
  for (const auto& a : arrays) {
    if (a->type() != arrays[0]->type())
      return pv::Err(Error::invalid_argument(fmt::format("It is not possible to interleave arrays of different data types ({} and {})",
                                                         arrays[0]->type().to_string(), a->type().to_string())));
    srcs.push_back(&a->data());
  }
  for (auto [a, r] : indices) {
    if (a >= arrays.size()) return pv::Err(out_of_bounds(int64_t(a), int64_t(arrays.size())));
    if (int64_t(r) >= arrays[a]->len()) return pv::Err(out_of_bounds(int64_t(r), arrays[a]->len()));
  }
  auto g = PV_TRY(Gatherer::make(arrays[0]->type(), srcs, indices.size()));
  size_t i = 0;
  while (i < indices.size()) {
    size_t j = i + 1;
    while (j < indices.size() && indices[j].first == indices[i].first && indices[j].second == indices[j - 1].second + 1) ++j;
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
    for (const auto& b : batches) parts.push_back(b.column(c));
    cols.push_back(PV_TRY(interleave(parts, indices)));
  }
  RecordBatchOptions o;
  o.row_count = int64_t(indices.size());
  return RecordBatch::try_new(schema, std::move(cols), o);
}

}  // namespace pv::columnar
