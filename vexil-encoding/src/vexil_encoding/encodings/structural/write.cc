// The write side of 2.1 pages: layout choice, page dictionaries, mini-block,
// full-zip and all-null pages, and the field encoders that record levels.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <numeric>
#include <string_view>
#include <unordered_map>

#include "pv/columnar/compact.h"
#include "pv/columnar/compute.h"
#include "pv/tracing/tracing.h"
#include "vexil_core/datatypes/field.h"
#include "vexil_encoding/encodings/structural/structural.h"
#include "vexil_encoding/errors.h"
#include "vexil_encoding/statistics.h"

namespace vexil_encoding::encodings::structural {

using data::FixedWidthDataBlock;
using data::VariableWidthBlock;
using encoder::EncodeTask;
using repdef::SerializedLevels;
using statistics::Stat;
using vexil_core::Error;

namespace {

// Offset `i` of a block of 32- or 64-bit offsets; the caller has checked
// that the block holds it.
uint64_t offset_at(const VariableWidthBlock& vw, uint64_t i) {
  if (vw.bits_per_offset == 32) {
    uint32_t v;
    std::memcpy(&v, vw.offsets.data() + 4 * i, 4);
    return v;
  }
  uint64_t v;
  std::memcpy(&v, vw.offsets.data() + 8 * i, 8);
  return v;
}


constexpr std::string_view kTarget = "vexil_encoding::encodings::logical::primitive";

std::vector<pb::RepDefLayer> stored_layers(const std::vector<RepDefLayerKind>& kinds) {
  std::vector<pb::RepDefLayer> out;
  for (int32_t v : repdef::layer_kinds_to_stored(kinds)) out.push_back(static_cast<pb::RepDefLayer>(v));
  return out;
}

VexilBuffer levels_as_bytes(const std::optional<std::shared_ptr<const std::vector<uint16_t>>>& levels) {
  if (!levels || (*levels)->empty()) return VexilBuffer();
  auto owner = *levels;
  const auto* p = reinterpret_cast<const uint8_t*>(owner->data());
  return VexilBuffer(pv::Bytes::with_owner(owner, p, owner->size() * 2));
}

pb::ArrayEncoding absent_levels(uint64_t num_items) {
  pb::ArrayEncoding e;
  pb::Constant c;
  c.value = std::string(2, '\0');
  c.num_values = num_items;
  e.array_encoding = std::move(c);
  return e;
}

Field level_field() {
  Field f;
  f.name = "";
  f.nullable = false;
  return f;
}

void put_u16(std::vector<uint8_t>& out, uint64_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// The level slices of every chunk of a mini-block page and, for repetition
// levels, the repetition index.
struct ChunkLevels {
  std::vector<VexilBuffer> buffers;
  pb::ArrayEncoding encoding;
  std::vector<uint64_t> rep_index;  // (rows, leftover) per chunk
};

Result<ChunkLevels> encode_chunk_levels(const std::optional<std::shared_ptr<const std::vector<uint16_t>>>& levels,
                                        const SerializedLevels& all, uint64_t num_items,
                                        const CompressionStrategyPtr& strategy,
                                        const std::vector<physical::MiniBlockChunk>& chunks, uint16_t max_rep) {
  ChunkLevels out;
  if (!levels) {
    out.buffers.resize(chunks.size());
    out.encoding = absent_levels(num_items);
    return out;
  }
  const auto& lv = **levels;
  auto whole = FixedWidthDataBlock{VexilBuffer::from_typed_list(std::vector<uint16_t>(lv)), 16, lv.size(),
                                   statistics::new_block_info()};
  auto [compressor, encoding] = PV_TRY(strategy->create_block_compressor(level_field(), DataBlock(std::move(whole))));
  out.encoding = std::move(encoding);
  const std::vector<uint16_t>* def = all.def_levels ? all.def_levels->get() : nullptr;
  const bool by_visibility = all.max_visible_level.has_value() && def != nullptr;
  size_t pos = 0;
  uint64_t values_done = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const bool last = i + 1 == chunks.size();
    uint64_t chunk_values = physical::chunk_num_values(chunks[i], last, num_items, values_done);
    size_t end = pos;
    if (last) {
      end = lv.size();
    } else if (by_visibility) {
      uint64_t seen = 0;
      while (end < lv.size() && seen < chunk_values) {
        if ((*def)[end] <= *all.max_visible_level) ++seen;
        ++end;
      }
    } else {
      end = std::min<size_t>(lv.size(), pos + chunk_values);
    }
    if (max_rep > 0) {
      uint64_t rows = 0;
      std::optional<size_t> last_start;
      for (size_t k = pos; k < end; ++k)
        if (lv[k] == max_rep) {
          if (k > pos) ++rows;
          last_start = k;
        }
      uint64_t len = end - pos;
      uint64_t leftover = last ? 0 : (last_start ? end - *last_start : len);
      if (i > 0 && end > pos && lv[pos] == max_rep && out.rep_index[out.rep_index.size() - 1] != 0) {
        out.rep_index[out.rep_index.size() - 2] += 1;
        out.rep_index[out.rep_index.size() - 1] = 0;
      }
      out.rep_index.push_back(last ? rows + 1 : rows);
      out.rep_index.push_back(leftover);
    }
    std::vector<uint16_t> slice(lv.begin() + pos, lv.begin() + end);
    uint64_t n = slice.size();
    auto buf = PV_TRY(compressor->compress(DataBlock(
        FixedWidthDataBlock{VexilBuffer::from_typed_list(std::move(slice)), 16, n, statistics::new_block_info()})));
    out.buffers.push_back(std::move(buf));
    pos = end;
    values_done += chunk_values;
  }
  return out;
}

struct SerializedChunks {
  VexilBuffer metadata;
  VexilBuffer data;
};

Result<SerializedChunks> serialize_chunks(const physical::MiniBlockCompressed& values,
                                          const std::vector<VexilBuffer>& rep, const std::vector<VexilBuffer>& def,
                                          const Field& field) {
  std::vector<uint8_t> meta, data;
  uint64_t total = values.data.size();
  for (size_t i = 0; i < values.chunks.size(); ++i) total += rep[i].size() + def[i].size() + 16;
  data.reserve(total);
  uint64_t value_offset = 0;
  for (size_t i = 0; i < values.chunks.size(); ++i) {
    const auto& c = values.chunks[i];
    uint64_t start = data.size();
    if (rep[i].size() >= 65535 || def[i].size() >= 65535)
      return pv::Err(Error::internal(fmt::format(
          "The levels of one chunk of column `{}` need more than 65534 bytes; a row of that many entries cannot be "
          "stored in a mini-block page",
          field.name)));
    put_u16(data, rep[i].size());
    put_u16(data, def[i].size());
    put_u16(data, c.num_bytes);
    data.insert(data.end(), rep[i].data(), rep[i].data() + rep[i].size());
    data.insert(data.end(), def[i].data(), def[i].data() + def[i].size());
    while (data.size() % 8 != 0) data.push_back(0);
    if (value_offset + c.num_bytes > values.data.size())
      return pv::Err(Error::internal("mini-block chunks reach past their values"));
    data.insert(data.end(), values.data.data() + value_offset, values.data.data() + value_offset + c.num_bytes);
    value_offset += c.num_bytes;
    while (data.size() % 8 != 0) data.push_back(0);
    uint64_t chunk_bytes = data.size() - start;
    if (chunk_bytes > kMaxChunkBytes)
      return pv::Err(Error::internal(fmt::format(
          "A chunk of {} bytes in column `{}` exceeds the {} bytes of a mini-block chunk (a single value or row is "
          "too large for this layout)",
          chunk_bytes, field.name, kMaxChunkBytes)));
    put_u16(meta, ((chunk_bytes / 8 - 1) << 4) | c.log_num_values);
  }
  return SerializedChunks{VexilBuffer(std::move(meta)), VexilBuffer(std::move(data))};
}

uint64_t round_up_8(uint64_t n) { return (n + 7) / 8 * 8; }

// Whether every chunk fits a mini-block chunk with its level slices.
bool chunks_fit(const physical::MiniBlockCompressed& values, const std::vector<VexilBuffer>& rep,
                const std::vector<VexilBuffer>& def) {
  for (size_t i = 0; i < values.chunks.size(); ++i) {
    if (rep[i].size() >= 65535 || def[i].size() >= 65535) return false;
    if (round_up_8(6 + rep[i].size() + def[i].size()) + round_up_8(values.chunks[i].num_bytes) > kMaxChunkBytes)
      return false;
  }
  return true;
}

// Plain values of `bits` bits cut again so that each chunk fits with its
// levels: a chunk that does not is halved (the last one split at a power of
// two) until it fits or holds a single value. The compressor cuts by value
// bytes alone, but the levels of a chunk grow with its values (four bytes a
// value under a nullable list, more with empty or null lists between them),
// so a list of booleans or of small numbers could not be written otherwise.
std::vector<physical::MiniBlockChunk> recut_plain_chunks(const physical::MiniBlockCompressed& values, uint64_t bits,
                                                         const SerializedLevels& levels, uint64_t num_items) {
  const std::vector<uint16_t>* rep = levels.rep_levels ? levels.rep_levels->get() : nullptr;
  const std::vector<uint16_t>* def = levels.def_levels ? levels.def_levels->get() : nullptr;
  const uint64_t kinds = (rep ? 1 : 0) + (def ? 1 : 0);
  const size_t total = rep ? rep->size() : def ? def->size() : 0;
  const bool by_visibility = levels.max_visible_level.has_value() && def != nullptr;
  // The level entries of a chunk of `n` values from entry `pos`, sliced as
  // the page writer slices them.
  auto entries_of = [&](size_t pos, uint64_t n, bool last) -> size_t {
    if (kinds == 0) return 0;
    if (last) return total - pos;
    if (!by_visibility) return std::min<size_t>(total, pos + n) - pos;
    size_t end = pos;
    uint64_t seen = 0;
    while (end < total && seen < n) {
      if ((*def)[end] <= *levels.max_visible_level) ++seen;
      ++end;
    }
    return end - pos;
  };
  std::deque<std::pair<uint64_t, bool>> todo;  // values of each chunk, last
  uint64_t done = 0;
  for (size_t i = 0; i < values.chunks.size(); ++i) {
    const bool last = i + 1 == values.chunks.size();
    const uint64_t n = physical::chunk_num_values(values.chunks[i], last, num_items, done);
    done += n;
    todo.emplace_back(n, last);
  }
  std::vector<physical::MiniBlockChunk> out;
  size_t pos = 0;
  uint64_t bytes_before = 0;
  while (!todo.empty()) {
    const auto [n, last] = todo.front();
    const size_t entries = entries_of(pos, n, last);
    const uint64_t value_bytes = last ? values.data.size() - bytes_before : n * bits / 8;
    if (round_up_8(6 + 2 * kinds * entries) + round_up_8(value_bytes) > kMaxChunkBytes) {
      // Every chunk but the last holds a power of two of at least two
      // values, starting on a whole byte.
      uint64_t first = 0;
      if (!last) {
        if (n >= 4 && (n / 2 * bits) % 8 == 0) first = n / 2;
      } else {
        uint64_t p = 1;
        while (2 * p < n) p *= 2;
        if (p >= 2 && (p * bits) % 8 == 0) first = p;
      }
      if (first != 0) {
        todo.pop_front();
        todo.emplace_front(n - first, last);
        todo.emplace_front(first, false);
        continue;
      }
    }
    todo.pop_front();
    out.push_back({static_cast<uint16_t>(value_bytes), static_cast<uint8_t>(last ? 0 : std::countr_zero(n))});
    bytes_before += value_bytes;
    pos += entries;
  }
  return out;
}

Result<EncodedPage> write_mini_block_page(uint32_t column_index, const Field& field,
                                          const CompressionStrategyPtr& strategy, DataBlock block,
                                          const SerializedLevels& levels, uint64_t first_row,
                                          std::optional<DataBlock> dictionary, uint64_t num_rows,
                                          const std::function<Result<EncodedPage>()>& when_chunks_overflow = {}) {
  if (block.is<data::AllNullDataBlock>()) return pv::Err(not_supported("not yet implemented"));
  const uint64_t num_items = PV_TRY(block.num_values());
  block = PV_TRY(DataBlock::remove_validity(std::move(block)));
  const statistics::BlockInfoRef* info = nullptr;
  if (block.is<FixedWidthDataBlock>()) info = &block.as<FixedWidthDataBlock>().block_info;
  if (block.is<VariableWidthBlock>()) info = &block.as<VariableWidthBlock>().block_info;
  if (info && statistics::block_info_of(*info).empty()) PV_TRY(statistics::compute_stat(block));
  auto compressor = PV_TRY(strategy->create_miniblock_compressor(field, block));
  auto [values, value_encoding] = PV_TRY(compressor->compress(std::move(block)));
  const uint16_t max_rep = repdef::count_list_layers(levels.def_meaning);
  auto rep = PV_TRY(encode_chunk_levels(levels.rep_levels, levels, num_items, strategy, values.chunks, max_rep));
  auto def = PV_TRY(encode_chunk_levels(levels.def_levels, levels, num_items, strategy, values.chunks, 0));
  // Plain values and packed rows (plain values of their rows' width) can be
  // cut again anywhere between two values.
  std::optional<uint64_t> plain_bits;
  if (const auto* plain = std::get_if<pb::Flat>(&value_encoding.array_encoding)) plain_bits = plain->bits_per_value;
  if (const auto* packed = std::get_if<pb::PackedStructFixedWidthMiniBlock>(&value_encoding.array_encoding))
    plain_bits = std::accumulate(packed->bits_per_values.begin(), packed->bits_per_values.end(), uint64_t{0});
  if (plain_bits && !chunks_fit(values, rep.buffers, def.buffers)) {
    values.chunks = recut_plain_chunks(values, *plain_bits, levels, num_items);
    rep = PV_TRY(encode_chunk_levels(levels.rep_levels, levels, num_items, strategy, values.chunks, max_rep));
    def = PV_TRY(encode_chunk_levels(levels.def_levels, levels, num_items, strategy, values.chunks, 0));
  }
  if (when_chunks_overflow && !chunks_fit(values, rep.buffers, def.buffers)) return when_chunks_overflow();
  auto chunks = PV_TRY(serialize_chunks(values, rep.buffers, def.buffers, field));
  std::vector<VexilBuffer> buffers;
  buffers.push_back(std::move(chunks.metadata));
  buffers.push_back(std::move(chunks.data));
  pb::MiniBlockLayout layout;
  if (dictionary) {
    Field f = level_field();
    auto [dc, de] = PV_TRY(strategy->create_block_compressor(f, *dictionary));
    buffers.push_back(PV_TRY(dc->compress(std::move(*dictionary))));
    layout.dictionary = std::move(de);
  }
  if (!rep.rep_index.empty()) buffers.push_back(VexilBuffer::from_typed_list(std::move(rep.rep_index)));
  layout.rep_compression = std::move(rep.encoding);
  layout.def_compression = std::move(def.encoding);
  layout.value_compression = std::move(value_encoding);
  layout.layers = stored_layers(levels.def_meaning);
  layout.repetition_index_depth = max_rep > 0 ? 1 : 0;
  layout.num_items = num_items;
  pb::PageLayout pl;
  pl.layout = std::move(layout);
  return EncodedPage{std::move(buffers), PageEncoding::structural(std::move(pl)), num_rows, first_row, column_index};
}

bool bit_set(const uint8_t* bits, uint64_t i) { return (bits[i / 8] >> (i % 8)) & 1; }

// Whether a fixed-size list that a reader sees holds a null item, at any
// depth (items under null lists do not count: they are not read back).
// `rows_visible` marks the block's rows that are valid at every layer; none:
// every row is. The page layouts keep the validity of whole lists only: the
// items' validity would be dropped with the block's, and their nulls read
// back as values.
bool holds_null_items(const DataBlock& block, const uint8_t* rows_visible) {
  const DataBlock* b = &block;
  const uint8_t* rows_valid = rows_visible;  // of the values of `b`; none: all valid
  std::vector<uint8_t> visible;
  if (const auto* n = std::get_if<data::NullableDataBlock>(&b->variant())) b = n->data.get();
  while (const auto* l = std::get_if<data::FixedSizeListBlock>(&b->variant())) {
    const uint64_t rows = b->num_values().value_or(0), d = l->dimension;
    const DataBlock* child = l->child.get();
    auto row_visible = [&](uint64_t r) { return rows_valid == nullptr || bit_set(rows_valid, r); };
    if (child->is<data::AllNullDataBlock>()) {
      for (uint64_t r = 0; d > 0 && r < rows; ++r)
        if (row_visible(r)) return true;
      return false;
    }
    const uint8_t* items_valid = nullptr;
    if (const auto* n = std::get_if<data::NullableDataBlock>(&child->variant())) {
      items_valid = n->nulls.data();
      child = n->data.get();
    }
    const uint64_t items = rows * d;
    if (items_valid != nullptr) {
      if (rows_valid == nullptr) {
        uint64_t i = 0;
        for (; i + 8 <= items; i += 8)
          if (items_valid[i / 8] != 0xFF) return true;
        for (; i < items; ++i)
          if (!bit_set(items_valid, i)) return true;
      } else {
        for (uint64_t i = 0; i < items; ++i)
          if (row_visible(i / d) && !bit_set(items_valid, i)) return true;
      }
    }
    if (!child->is<data::FixedSizeListBlock>()) return false;
    // The items are the rows of the next level: visible when their list is.
    if (rows_valid != nullptr || items_valid != nullptr) {
      std::vector<uint8_t> next((items + 7) / 8, 0);
      for (uint64_t i = 0; i < items; ++i)
        if (row_visible(i / d) && (items_valid == nullptr || bit_set(items_valid, i)))
          next[i / 8] |= uint8_t(1u << (i % 8));
      visible = std::move(next);
      rows_valid = visible.data();
    }
    b = child;
  }
  return false;
}

// Every value behind its control word. Under lists the entries without a
// value (empty and null lists, nulls above the items) keep their control
// word alone, so the levels of every entry travel with the page; a reader
// finds the rows from the repetition levels.
Result<EncodedPage> write_full_zip_page(uint32_t column_index, const Field& field,
                                        const CompressionStrategyPtr& strategy, DataBlock block,
                                        const SerializedLevels& levels, uint64_t first_row, uint64_t num_rows) {
  const std::vector<uint16_t>* rep = levels.rep_levels ? levels.rep_levels->get() : nullptr;
  const std::vector<uint16_t>* def = levels.def_levels ? levels.def_levels->get() : nullptr;
  uint16_t max_rep = 0, max_def = 0;
  if (rep)
    for (uint16_t r : *rep) max_rep = std::max(max_rep, r);
  if (def)
    for (uint16_t d : *def) max_def = std::max(max_def, d);
  auto words = repdef::ControlWordWriter::make(rep, max_rep, def, max_def);
  const uint64_t num_values = PV_TRY(block.num_values());
  const uint64_t entries = rep ? rep->size() : def ? def->size() : num_values;
  if (rep && def && def->size() != rep->size())
    return pv::Err(Error::internal("repetition and definition levels of a page differ in length"));
  // Entries holding a value slot.
  auto has_value = [&](uint64_t e) {
    return !rep || !def || !levels.max_visible_level || (*def)[e] <= *levels.max_visible_level;
  };
  // The lists a reader sees are those valid at every layer (definition
  // level 0): null vectors and vectors under null parents hide their items.
  std::vector<uint8_t> seen;
  if (def && data::list_items_have_validity(block)) {
    seen.assign((num_values + 7) / 8, 0);
    for (uint64_t e = 0, i = 0; e < entries && i < num_values; ++e) {
      if (!has_value(e)) continue;
      if ((*def)[e] == 0) seen[i / 8] |= uint8_t(1u << (i % 8));
      ++i;
    }
  }
  const bool null_items = holds_null_items(block, seen.empty() ? nullptr : seen.data());
  block = PV_TRY(DataBlock::remove_validity(std::move(block)));
  // Null items of fixed-size lists that no reader sees (under null lists or
  // null parents) go with the lists' validity, or such vectors, as builders
  // make null vectors, could not be written at all. Null items of lists a
  // reader sees keep theirs, for which there is no per-value compressor.
  if (!null_items && block.is<data::FixedSizeListBlock>()) block = PV_TRY(DataBlock::remove_validity(std::move(block)));
  auto compressor = PV_TRY(strategy->create_per_value_compressor(field, block));
  auto [values, encoding] = PV_TRY(compressor->compress(std::move(block)));
  uint64_t slots = 0;
  for (uint64_t e = 0; e < entries; ++e) slots += has_value(e) ? 1 : 0;
  if (slots != num_values) return pv::Err(Error::internal("a full-zip page's levels hold a slot for every value"));
  std::vector<uint8_t> out;
  if (values.is<FixedWidthDataBlock>()) {
    const auto& fw = values.as<FixedWidthDataBlock>();
    if (fw.bits_per_value % 8 != 0)
      return pv::Err(not_supported("Non-byte aligned full-zip compression not yet supported"));
    if (fw.bits_per_value == 0) return pv::Err(Error::internal("a full-zip value of 0 bits"));
    // Lists that held null items have lost their items' validity with the
    // block's: stored, those nulls would read back as values.
    if (null_items) return pv::Err(null_list_items(field.name));
    const uint64_t b = fw.bits_per_value / 8;
    if (fw.data.size() < b * num_values) return pv::Err(Error::internal("full-zip values shorter than their count"));
    out.reserve(num_values * b + entries * words.bytes_per_word());
    uint64_t i = 0;
    for (uint64_t e = 0; e < entries; ++e) {
      words.write_next(out);
      if (!has_value(e)) continue;
      out.insert(out.end(), fw.data.data() + i * b, fw.data.data() + (i + 1) * b);
      ++i;
    }
  } else if (values.is<VariableWidthBlock>()) {
    // Each value behind its control word and its length, in the offsets'
    // width.
    const auto& vw = values.as<VariableWidthBlock>();
    if (vw.bits_per_offset % 8 != 0) return pv::Err(not_supported("Only byte-aligned offsets supported"));
    if (vw.bits_per_offset != 32 && vw.bits_per_offset != 64) return pv::Err(not_supported("Unsupported offset size"));
    const uint64_t ow = vw.bits_per_offset / 8;
    if (vw.offsets.size() < ow * (num_values + 1))
      return pv::Err(Error::internal("full-zip values with fewer offsets than values"));
    const uint64_t first = offset_at(vw, 0), last = offset_at(vw, num_values);
    if (last < first || last > vw.data.size()) return pv::Err(Error::internal("full-zip offsets outside their values"));
    out.reserve((last - first) + num_values * ow + entries * words.bytes_per_word());
    uint64_t start = first, i = 0;
    for (uint64_t e = 0; e < entries; ++e) {
      words.write_next(out);
      if (!has_value(e)) continue;
      const uint64_t end = offset_at(vw, i + 1);
      if (end < start || end > vw.data.size()) return pv::Err(Error::internal("full-zip offsets outside their values"));
      const uint64_t len = end - start;
      uint8_t prefix[8];
      std::memcpy(prefix, &len, 8);  // little-endian: the low `ow` bytes
      out.insert(out.end(), prefix, prefix + ow);
      out.insert(out.end(), vw.data.data() + start, vw.data.data() + end);
      start = end;
      ++i;
    }
  } else {
    return pv::Err(not_supported("Only byte-aligned offsets supported"));
  }
  pb::FullZipLayout layout;
  layout.bits_rep = words.bits_rep();
  layout.bits_def = words.bits_def();
  layout.value_compression = std::move(encoding);
  layout.layers = stored_layers(levels.def_meaning);
  pb::PageLayout pl;
  pl.layout = std::move(layout);
  std::vector<VexilBuffer> buffers;
  buffers.push_back(VexilBuffer(std::move(out)));
  // Without lists every value is a row.
  const uint64_t rows = rep ? num_rows : num_values;
  return EncodedPage{std::move(buffers), PageEncoding::structural(std::move(pl)), rows, first_row, column_index};
}

EncodedPage simple_all_null_page(uint32_t column_index, uint64_t num_values, uint64_t first_row) {
  pb::AllNullLayout layout;
  layout.layers = {pb::RepDefLayer(3)};
  pb::PageLayout pl;
  pl.layout = std::move(layout);
  return EncodedPage{{}, PageEncoding::structural(std::move(pl)), num_values, first_row, column_index};
}

EncodedPage complex_all_null_page(uint32_t column_index, const SerializedLevels& levels, uint64_t first_row,
                                  uint64_t num_rows) {
  std::vector<VexilBuffer> buffers;
  buffers.push_back(levels_as_bytes(levels.rep_levels));
  buffers.push_back(levels_as_bytes(levels.def_levels));
  pb::AllNullLayout layout;
  layout.layers = stored_layers(levels.def_meaning);
  pb::PageLayout pl;
  pl.layout = std::move(layout);
  return EncodedPage{std::move(buffers), PageEncoding::structural(std::move(pl)), num_rows, first_row, column_index};
}

template <class K, class H = std::hash<K>>
struct Dict {
  std::unordered_map<K, uint8_t, H> map;
};

struct Bytes16Hash {
  size_t operator()(const std::array<uint8_t, 16>& a) const {
    uint64_t x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, a.data() + 8, 8);
    return std::hash<uint64_t>()(x * 0x9E3779B97F4A7C15ull ^ y);
  }
};

}  // namespace

PageLayoutChoice choose_page_layout(uint64_t num_values, uint64_t null_count, bool only_validity_layers,
                                    std::optional<uint64_t> cardinality, std::optional<uint64_t> max_length) {
  if (num_values == 0) return PageLayoutChoice::ComplexAllNull;
  if (null_count == num_values)
    return only_validity_layers ? PageLayoutChoice::SimpleAllNull : PageLayoutChoice::ComplexAllNull;
  if (cardinality && *cardinality <= kDictionaryCardinalityLimit && num_values >= 10 * *cardinality)
    return PageLayoutChoice::MiniBlockDictionary;
  if (max_length && *max_length < 256) return PageLayoutChoice::MiniBlock;
  return PageLayoutChoice::FullZip;
}

Result<std::optional<std::pair<DataBlock, DataBlock>>> build_page_dictionary(const DataBlock& block,
                                                                             uint64_t cardinality) {
  using Out = std::optional<std::pair<DataBlock, DataBlock>>;
  const uint64_t n = PV_TRY(block.num_values());
  std::vector<uint8_t> indices;
  indices.reserve(n);
  if (block.is<FixedWidthDataBlock>()) {
    const auto& fw = block.as<FixedWidthDataBlock>();
    if (fw.bits_per_value != 128)
      return pv::Err(Error::internal("page dictionaries of fixed-width values take 128-bit values"));
    std::unordered_map<std::array<uint8_t, 16>, uint8_t, Bytes16Hash> map;
    map.reserve(cardinality);
    std::vector<uint8_t> dict;
    for (uint64_t i = 0; i < n; ++i) {
      std::array<uint8_t, 16> v;
      std::memcpy(v.data(), fw.data.data() + 16 * i, 16);
      auto it = map.find(v);
      if (it == map.end()) {
        if (map.size() == 256) return Out();
        uint8_t k = static_cast<uint8_t>(map.size());
        map.emplace(v, k);
        dict.insert(dict.end(), v.begin(), v.end());
        indices.push_back(k);
      } else {
        indices.push_back(it->second);
      }
    }
    uint64_t entries = map.size();
    return Out(std::pair{
        DataBlock(FixedWidthDataBlock{VexilBuffer(std::move(indices)), 8, n, statistics::new_block_info()}),
        DataBlock(FixedWidthDataBlock{VexilBuffer(std::move(dict)), 128, entries, statistics::new_block_info()})});
  }
  if (block.is<VariableWidthBlock>()) {
    const auto& vw = block.as<VariableWidthBlock>();
    // Values with 64-bit offsets get a dictionary like the others, with
    // 32-bit offsets over its few distinct values: refusing them would fail
    // every 2.1 write of a large string or binary column whose pages repeat
    // a few values (such pages have no other layout that holds them). The
    // reader widens the offsets again for the column's type.
    if (vw.bits_per_offset != 32 && vw.bits_per_offset != 64)
      return pv::Err(Error::internal(fmt::format("variable-width offsets of {} bits", vw.bits_per_offset)));
    const uint64_t ow = vw.bits_per_offset / 8;
    if (vw.offsets.size() < ow * (n + 1))
      return pv::Err(Error::internal("variable-width offsets fewer than the values"));
    std::unordered_map<std::string_view, uint8_t> map;
    std::vector<uint8_t> dict;
    std::vector<uint32_t> dict_offsets{0};
    const char* base = reinterpret_cast<const char*>(vw.data.data());
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t start = offset_at(vw, i), end = offset_at(vw, i + 1);
      if (end < start || end > vw.data.size())
        return pv::Err(Error::internal("variable-width offsets outside their data"));
      std::string_view v(base + start, end - start);
      auto it = map.find(v);
      if (it == map.end()) {
        if (map.size() == 256) return Out();
        // Distinct values past what 32-bit offsets reach: no dictionary.
        if (dict.size() + v.size() > uint64_t(INT32_MAX)) return Out();
        uint8_t k = static_cast<uint8_t>(map.size());
        map.emplace(v, k);
        dict.insert(dict.end(), v.begin(), v.end());
        dict_offsets.push_back(static_cast<uint32_t>(dict.size()));
        indices.push_back(k);
      } else {
        indices.push_back(it->second);
      }
    }
    uint64_t entries = map.size();
    return Out(
        std::pair{DataBlock(FixedWidthDataBlock{VexilBuffer(std::move(indices)), 8, n, statistics::new_block_info()}),
                  DataBlock(VariableWidthBlock{VexilBuffer(std::move(dict)),
                                               VexilBuffer::from_typed_list(std::move(dict_offsets)), 32, entries,
                                               statistics::new_block_info()})});
  }
  return pv::Err(Error::internal(fmt::format("no page dictionary for a {} block", block.name())));
}

namespace {

// Whether the block's values are whole bytes each (or variable-width).
bool holds_whole_bytes(const DataBlock& block) {
  const DataBlock* b = &block;
  for (;;) {
    if (const auto* n = std::get_if<data::NullableDataBlock>(&b->variant())) {
      b = n->data.get();
    } else if (const auto* l = std::get_if<data::FixedSizeListBlock>(&b->variant())) {
      b = l->child.get();
    } else {
      break;
    }
  }
  if (b->is<VariableWidthBlock>()) return true;
  if (b->is<FixedWidthDataBlock>()) {
    const uint64_t bits = b->as<FixedWidthDataBlock>().bits_per_value;
    return bits > 0 && bits % 8 == 0;
  }
  return false;
}

// Entries of value-less rows in one run from which the run is a page of its
// own: a mini-block chunk holds at least two values, and the runs before
// them travel in it.
constexpr size_t kValueLessRunEntries = 512;

// Rows of a page cut where the page is written in several: `values` false
// for a run of rows without values (empty or null lists).
struct RowSegment {
  size_t entry_begin = 0, entry_end = 0;
  uint64_t value_begin = 0, value_end = 0;
  uint64_t rows = 0;
  bool values = true;
};

// The page's rows as value segments and the runs of at least `min_run`
// entries of rows without values between them; one segment when there is
// no such run (or the levels do not count `num_rows` rows).
std::vector<RowSegment> cut_value_less_runs(const SerializedLevels& levels, uint64_t num_rows, size_t min_run) {
  const auto* rep = levels.rep_levels ? levels.rep_levels->get() : nullptr;
  const auto* def = levels.def_levels ? levels.def_levels->get() : nullptr;
  if (!rep || !def || !levels.max_visible_level || def->size() != rep->size() || rep->empty()) return {};
  const uint16_t max_rep = repdef::count_list_layers(levels.def_meaning);
  const uint16_t visible = *levels.max_visible_level;
  const size_t total = rep->size();
  std::vector<RowSegment> out;
  RowSegment current;
  uint64_t values = 0, rows = 0;
  std::optional<size_t> run_begin;
  uint64_t run_rows = 0;
  auto close_run = [&](size_t run_end) {
    if (run_end - *run_begin >= min_run) {
      if (*run_begin > current.entry_begin) {
        current.entry_end = *run_begin;
        current.value_end = values;
        out.push_back(current);
      }
      out.push_back(RowSegment{*run_begin, run_end, values, values, run_rows, false});
      current = RowSegment{run_end, run_end, values, values, 0, true};
    } else {
      current.rows += run_rows;
    }
    run_begin.reset();
    run_rows = 0;
  };
  for (size_t e = 0; e < total;) {
    if ((*rep)[e] != max_rep) return {};
    size_t end = e + 1;
    while (end < total && (*rep)[end] != max_rep) ++end;
    uint64_t seen = 0;
    for (size_t k = e; k < end; ++k) seen += (*def)[k] <= visible ? 1 : 0;
    ++rows;
    if (seen == 0) {
      if (!run_begin) run_begin = e;
      ++run_rows;
    } else {
      if (run_begin) close_run(e);
      ++current.rows;
      values += seen;
    }
    e = end;
  }
  if (run_begin) close_run(total);
  if (current.entry_end < total && current.entry_begin < total) {
    current.entry_end = total;
    current.value_end = values;
    out.push_back(current);
  }
  if (rows != num_rows) return {};
  return out;
}

SerializedLevels slice_levels(const SerializedLevels& levels, size_t begin, size_t end) {
  SerializedLevels out;
  auto slice = [&](const std::optional<std::shared_ptr<const std::vector<uint16_t>>>& l) {
    std::optional<std::shared_ptr<const std::vector<uint16_t>>> r;
    if (l)
      r = std::make_shared<const std::vector<uint16_t>>((*l)->begin() + ptrdiff_t(begin),
                                                        (*l)->begin() + ptrdiff_t(end));
    return r;
  };
  out.rep_levels = slice(levels.rep_levels);
  out.def_levels = slice(levels.def_levels);
  out.def_meaning = levels.def_meaning;
  out.max_visible_level = levels.max_visible_level;
  return out;
}

// Statistics of a block built from pieces of another, children first.
Status compute_block_stats(DataBlock& block) {
  if (auto* l = std::get_if<data::FixedSizeListBlock>(&block.variant())) return compute_block_stats(*l->child);
  if (auto* st = std::get_if<data::StructDataBlock>(&block.variant()))
    for (auto& c : st->children) PV_TRY(compute_block_stats(c));
  return statistics::compute_stat(block);
}

// The pages of `segments`, the first holding the others as its followers:
// runs without values as pages of levels alone, the values between them as
// mini-block pages of their own rows.
Result<EncodedPage> write_row_segments(uint32_t column_index, const Field& field,
                                       const CompressionStrategyPtr& strategy, DataBlock block,
                                       const SerializedLevels& levels, const std::vector<RowSegment>& segments,
                                       uint64_t first_row) {
  const DataBlock plain = PV_TRY(DataBlock::remove_validity(std::move(block)));
  std::vector<EncodedPage> pages;
  pages.reserve(segments.size());
  uint64_t row = first_row;
  for (const auto& seg : segments) {
    auto seg_levels = slice_levels(levels, seg.entry_begin, seg.entry_end);
    if (!seg.values) {
      pages.push_back(complex_all_null_page(column_index, seg_levels, row, seg.rows));
    } else {
      data::DataBlockBuilder builder(0);
      PV_TRY(builder.append(plain, seg.value_begin, seg.value_end));
      auto values = PV_TRY(std::move(builder).finish());
      PV_TRY(compute_block_stats(values));
      PV_DEBUG(kTarget, "Encoding column {} with {} items using mini-block layout", column_index,
               seg.value_end - seg.value_begin);
      pages.push_back(PV_TRY(write_mini_block_page(column_index, field, strategy, std::move(values), seg_levels, row,
                                                   std::nullopt, seg.rows)));
    }
    row += seg.rows;
  }
  EncodedPage first = std::move(pages.front());
  first.following.reserve(pages.size() - 1);
  for (size_t i = 1; i < pages.size(); ++i) first.following.push_back(std::move(pages[i]));
  return first;
}

}  // namespace

Result<EncodedPage> encode_page(uint32_t column_index, const Field& field, const CompressionStrategyPtr& strategy,
                                std::vector<col::ArrayRef> arrays, std::vector<RepDefCollector> levels,
                                uint64_t first_row, uint64_t num_rows) {
  uint64_t num_values = 0, null_count = 0;
  for (const auto& a : arrays) {
    num_values += uint64_t(a->len());
    auto nulls = a->logical_nulls();
    if (a->type().id() == col::TypeId::Null)
      null_count += uint64_t(a->len());
    else if (nulls)
      null_count += nulls->null_count();
  }
  bool only_validity = true;
  for (const auto& c : levels)
    if (c.layers().size() != 1 || !std::holds_alternative<repdef::ValidityLayer>(c.layers()[0])) only_validity = false;
  // A batch whose values are all null under lists or nullable parents is
  // written as levels only, like a batch without values: as a block of
  // values it would be an all-null block, which no value page can hold,
  // and a valid write of such rows would fail.
  if (num_values == 0 || null_count == num_values) {
    if (num_values != 0 && only_validity) {
      PV_DEBUG(kTarget, "Encoding column {} with {} items using simple-null layout", column_index, num_values);
      return simple_all_null_page(column_index, num_values, first_row);
    }
    auto serialized = repdef::serialize_levels(levels);
    return complex_all_null_page(column_index, serialized, first_row, num_rows);
  }
  auto block = PV_TRY(data::from_arrays(arrays, num_values));
  if (block.is<data::StructDataBlock>())
    for (const auto& c : block.as<data::StructDataBlock>().children)
      if (!c.is<FixedWidthDataBlock>())
        return pv::Err(not_supported("packed struct encoding currently only supports fixed-width fields."));
  auto cardinality = PV_TRY(statistics::get_stat_numbers(block, Stat::Cardinality));
  auto max_length = PV_TRY(statistics::get_stat_numbers(block, Stat::MaxLength));
  auto choice = choose_page_layout(num_values, null_count, only_validity,
                                  cardinality ? std::optional<uint64_t>((*cardinality)[0]) : std::nullopt,
                                  max_length ? std::optional<uint64_t>((*max_length)[0]) : std::nullopt);
  // Packed rows have no full-zip form (there is no per-value compressor for
  // them): rows of 256 bytes or more go to mini-block chunks like narrower
  // ones, instead of failing the write of a valid struct.
  const DataBlock* values = &block;
  if (const auto* n = std::get_if<data::NullableDataBlock>(&block.variant())) values = n->data.get();
  if (choice == PageLayoutChoice::FullZip && values->is<data::StructDataBlock>()) choice = PageLayoutChoice::MiniBlock;
  auto serialized = repdef::serialize_levels(levels);
  // Under lists the empty and null lists between values add levels to the
  // chunk of the values that follow them, without bound: values whose
  // chunks cannot hold their levels are written full-zip, where every
  // entry keeps its own control word, rather than failing a valid write.
  // Values with no full-zip form (packed rows, values of less than a byte)
  // have the long runs of rows without values cut out into pages of levels
  // alone instead, the values between them in pages of their own.
  std::optional<DataBlock> kept;
  std::function<Result<EncodedPage>()> when_chunks_overflow;
  if (serialized.rep_levels && choice != PageLayoutChoice::FullZip) {
    const bool full_zip = holds_whole_bytes(block);
    kept.emplace(block.share_and_clone());
    if (full_zip) {
      when_chunks_overflow = [&]() -> Result<EncodedPage> {
        PV_DEBUG(kTarget, "Encoding column {} with {} items using full-zip layout", column_index, num_values);
        return write_full_zip_page(column_index, field, strategy, std::move(*kept), serialized, first_row, num_rows);
      };
    } else {
      when_chunks_overflow = [&]() -> Result<EncodedPage> {
        auto segments = cut_value_less_runs(serialized, num_rows, kValueLessRunEntries);
        if (segments.size() > 1)
          return write_row_segments(column_index, field, strategy, std::move(*kept), serialized, segments, first_row);
        // No such run: the writer reports the chunk that overflows.
        return write_mini_block_page(column_index, field, strategy, std::move(*kept), serialized, first_row,
                                     std::nullopt, num_rows);
      };
    }
  }
  if (choice == PageLayoutChoice::MiniBlockDictionary) {
    auto plain = PV_TRY(DataBlock::remove_validity(std::move(block)));
    auto dict = PV_TRY(build_page_dictionary(plain, (*cardinality)[0]));
    if (dict) {
      return write_mini_block_page(column_index, field, strategy, std::move(dict->first), serialized, first_row,
                                   std::move(dict->second), num_rows, when_chunks_overflow);
    }
    // The estimate undercounted: more than 256 distinct values.
    PV_DEBUG(kTarget, "Encoding column {} with {} items using mini-block layout", column_index, num_values);
    return write_mini_block_page(column_index, field, strategy, std::move(plain), serialized, first_row, std::nullopt,
                                 num_rows, when_chunks_overflow);
  }
  if (choice == PageLayoutChoice::MiniBlock) {
    PV_DEBUG(kTarget, "Encoding column {} with {} items using mini-block layout", column_index, num_values);
    return write_mini_block_page(column_index, field, strategy, std::move(block), serialized, first_row, std::nullopt,
                                 num_rows, when_chunks_overflow);
  }
  PV_DEBUG(kTarget, "Encoding column {} with {} items using full-zip layout", column_index, num_values);
  return write_full_zip_page(column_index, field, strategy, std::move(block), serialized, first_row, num_rows);
}

// ---------------------------------------------------------------------------
// Field encoders.

namespace {

Task<Result<std::vector<encoder::EncodedColumn>>> ready_columns(std::vector<encoder::EncodedColumn> c) {
  co_return std::move(c);
}

class StructuralPrimitiveFieldEncoder final : public encoder::FieldEncoder {
 public:
  StructuralPrimitiveFieldEncoder(Field field, CompressionStrategyPtr strategy, uint32_t column_index,
                                  const encoder::EncodingOptions& options)
      : field_(std::make_shared<const Field>(std::move(field))),
        strategy_(std::move(strategy)),
        column_index_(column_index),
        flush_bytes_(options.cache_bytes_per_column),
        keep_arrays_(options.keep_original_array) {}

  Result<std::vector<EncodeTask>> maybe_encode(col::ArrayRef array, encoder::OutOfLineBuffers&,
                                               encoder::RepDefBuilder* repdef, uint64_t row_number,
                                               uint64_t num_rows) override {
    if (array->type().id() == col::TypeId::Dictionary)
      return pv::Err(Error::internal("dictionary arrays are not written by the 2.1 leaf encoder"));
    RepDefCollector c = repdef ? static_cast<const RepDefCollector&>(*repdef) : RepDefCollector();
    if (array->type().id() == col::TypeId::Null) {
      c.add_validity(col::BooleanBuffer::new_unset(size_t(array->len())));
    } else if (const auto& nulls = array->nulls()) {
      // The array's own bitmap, whenever it has one.
      c.add_validity(nulls->inner());
    } else {
      c.add_all_valid(uint64_t(array->len()));
    }
    levels_.push_back(std::move(c));
    if (first_row_ == UINT64_MAX) first_row_ = row_number;
    pending_rows_ += num_rows;
    row_counts_.push_back(num_rows);
    pending_bytes_ += array->get_array_memory_size();
    if (pending_bytes_ > flush_bytes_) {
      // The array that cuts the page goes into it as it is.
      PV_DEBUG(kTarget, "Flushing column {} page of size {} bytes (unencoded)", column_index_, pending_bytes_);
      pending_.push_back(std::move(array));
      return take_page();
    }
    PV_TRACE(kTarget, "Accumulating data for column {}.  Now at {} bytes", column_index_, pending_bytes_);
    pending_.push_back(keep_arrays_ ? std::move(array) : col::compact_array(std::move(array)));
    return std::vector<EncodeTask>{};
  }

  Result<std::vector<EncodeTask>> flush(encoder::OutOfLineBuffers&) override {
    if (pending_.empty()) {
      PV_TRACE(kTarget, "No final flush since no data at column {}", column_index_);
      return std::vector<EncodeTask>{};
    }
    PV_TRACE(kTarget, "Final flush of column {} which has {} bytes", column_index_, pending_bytes_);
    return take_page();
  }

  Task<Result<std::vector<encoder::EncodedColumn>>> finish(encoder::OutOfLineBuffers&) override {
    std::vector<encoder::EncodedColumn> out;
    out.push_back(encoder::EncodedColumn{{}, format::values_column_encoding(), {}});
    return ready_columns(std::move(out));
  }
  uint32_t num_columns() const override { return 1; }

 private:
  Result<std::vector<EncodeTask>> take_page() {
    auto arrays = std::move(pending_);
    auto levels = std::move(levels_);
    auto counts = std::move(row_counts_);
    uint64_t first_row = first_row_, rows = pending_rows_, bytes = pending_bytes_;
    pending_.clear();
    levels_.clear();
    row_counts_.clear();
    pending_bytes_ = 0;
    pending_rows_ = 0;
    first_row_ = UINT64_MAX;
    std::vector<EncodeTask> out;
    // Strings and binaries with 32-bit offsets past 2 GiB of values, which
    // queued arrays can reach, make several pages, each of whole arrays with
    // their levels and rows: one page of them could not describe its values.
    auto runs = encoder::narrow_offset_runs(std::move(arrays), encoder::narrow_offset_page_limit());
    if (runs.size() == 1) {
      out.push_back(start_page(std::move(runs[0]), std::move(levels), first_row, rows, bytes));
      return out;
    }
    size_t next = 0;
    for (auto& run : runs) {
      const size_t end = next + run.size();
      std::vector<RepDefCollector> run_levels(std::make_move_iterator(levels.begin() + ptrdiff_t(next)),
                                              std::make_move_iterator(levels.begin() + ptrdiff_t(end)));
      uint64_t run_rows = 0, run_bytes = 0;
      for (size_t i = next; i < end; ++i) run_rows += counts[i];
      for (const auto& a : run) run_bytes += a->get_array_memory_size();
      out.push_back(start_page(std::move(run), std::move(run_levels), first_row, run_rows, run_bytes));
      first_row += run_rows;
      next = end;
    }
    return out;
  }

  EncodeTask start_page(std::vector<col::ArrayRef> arrays, std::vector<RepDefCollector> levels, uint64_t first_row,
                        uint64_t rows, uint64_t bytes) {
    return encoder::page_task(
        [column = column_index_, field = field_, strategy = strategy_, arrays = std::move(arrays),
         levels = std::move(levels), first_row, rows]() mutable {
          std::vector<col::ArrayRef> sources = arrays;
          auto page = encode_page(column, *field, strategy, std::move(arrays), std::move(levels), first_row, rows);
          if (page) page->sources = std::move(sources);
          return page;
        },
        "a page encode task ended abnormally: ", bytes);
  }

  // Shared with the page tasks.
  std::shared_ptr<const Field> field_;
  CompressionStrategyPtr strategy_;
  uint32_t column_index_;
  uint64_t flush_bytes_;
  bool keep_arrays_;
  std::vector<col::ArrayRef> pending_;
  std::vector<RepDefCollector> levels_;
  std::vector<uint64_t> row_counts_;  // of each pending array
  uint64_t pending_bytes_ = 0, pending_rows_ = 0, first_row_ = UINT64_MAX;
};

class StructuralStructEncoder final : public encoder::FieldEncoder {
 public:
  StructuralStructEncoder(std::string name, std::vector<std::unique_ptr<encoder::FieldEncoder>> children)
      : name_(std::move(name)), children_(std::move(children)) {}

  Result<std::vector<EncodeTask>> maybe_encode(col::ArrayRef array, encoder::OutOfLineBuffers& external,
                                               encoder::RepDefBuilder* repdef, uint64_t row_number,
                                               uint64_t num_rows) override {
    const auto* s = dynamic_cast<const col::StructArray*>(array.get());
    if (!s) return pv::Err(Error::internal("the struct encoder was given a non-struct array"));
    auto nulls = array->logical_nulls();
    if (children_.empty()) {
      // A struct without fields writes no column: its rows are read back
      // from the row count, which holds only outside lists, and its nulls
      // (or those of the structs above it) may have no column to go to.
      // Such rows are refused rather than read back wrong.
      bool null_rows = nulls && nulls->null_count() > 0;
      if (repdef)
        for (const auto& l : repdef->layers()) {
          const auto* v = std::get_if<repdef::ValidityLayer>(&l);
          if (!v)
            return pv::Err(not_supported(
                fmt::format("the struct column `{}` has no fields to hold its rows inside a list in a 2.1 file", name_)));
          null_rows |= v->validity && v->validity->count_set_bits() < v->validity->len();
        }
      if (null_rows)
        return pv::Err(not_supported(
            fmt::format("the struct column `{}` has no fields to hold its null rows in a 2.1 file", name_)));
      return std::vector<EncodeTask>{};
    }
    encoder::RepDefBuilder c = repdef ? *repdef : encoder::RepDefBuilder();
    if (const auto& own = array->nulls()) {
      // The struct's own bitmap, whenever it has one.
      c.add_validity(own->inner());
    } else {
      c.add_all_valid(uint64_t(array->len()));
    }
    std::vector<EncodeTask> out;
    for (size_t i = 0; i < children_.size(); ++i) {
      encoder::RepDefBuilder copy = c;
      auto tasks = PV_TRY(children_[i]->maybe_encode(s->column(i), external, &copy, row_number, num_rows));
      for (auto& t : tasks) out.push_back(std::move(t));
    }
    return out;
  }

  Result<std::vector<EncodeTask>> flush(encoder::OutOfLineBuffers& external) override {
    std::vector<EncodeTask> out;
    for (auto& c : children_) {
      auto tasks = PV_TRY(c->flush(external));
      for (auto& t : tasks) out.push_back(std::move(t));
    }
    return out;
  }

  // Every child is asked to finish, in child order, before the first
  // answer is awaited; the answers are taken in child order.
  Task<Result<std::vector<encoder::EncodedColumn>>> finish(encoder::OutOfLineBuffers& external) override {
    std::vector<Task<Result<std::vector<encoder::EncodedColumn>>>> pending;
    pending.reserve(children_.size());
    for (auto& c : children_) pending.push_back(c->finish(external));
    std::vector<encoder::EncodedColumn> out;
    for (auto& p : pending) {
      auto cols = co_await std::move(p);
      if (!cols) co_return pv::Err(std::move(cols).error());
      for (auto& x : cols.value()) out.push_back(std::move(x));
    }
    co_return out;
  }

  uint32_t num_columns() const override {
    uint32_t n = 0;
    for (const auto& c : children_) n += c->num_columns();
    return n;
  }

 private:
  std::string name_;
  std::vector<std::unique_ptr<encoder::FieldEncoder>> children_;
};

class StructuralListEncoder final : public encoder::FieldEncoder {
 public:
  explicit StructuralListEncoder(std::unique_ptr<encoder::FieldEncoder> child) : child_(std::move(child)) {}

  Result<std::vector<EncodeTask>> maybe_encode(col::ArrayRef array, encoder::OutOfLineBuffers& external,
                                               encoder::RepDefBuilder* repdef, uint64_t row_number,
                                               uint64_t num_rows) override {
    encoder::RepDefBuilder c = repdef ? *repdef : encoder::RepDefBuilder();
    auto nulls = array->logical_nulls();
    std::optional<col::BooleanBuffer> validity;
    if (nulls && nulls->null_count() > 0) validity = nulls->inner();
    validity = visible_validity(c, std::move(validity), uint64_t(array->len()));
    col::ArrayRef items;
    if (array->type().id() == col::TypeId::LargeList) {
      const auto& l = dynamic_cast<const col::LargeListArray&>(*array);
      items = PV_TRY(child_items(l, c, validity));
    } else {
      const auto* l = dynamic_cast<const col::ListArray*>(array.get());
      if (!l) return pv::Err(Error::internal("List encoder used for non-list data"));
      items = PV_TRY(child_items(*l, c, validity));
    }
    return child_->maybe_encode(std::move(items), external, &c, row_number, num_rows);
  }

  Result<std::vector<EncodeTask>> flush(encoder::OutOfLineBuffers& external) override {
    return child_->flush(external);
  }
  Task<Result<std::vector<encoder::EncodedColumn>>> finish(encoder::OutOfLineBuffers& external) override {
    return child_->finish(external);
  }
  uint32_t num_columns() const override { return child_->num_columns(); }

 private:
  // A list under a null entry of an enclosing struct keeps none of its
  // items: it is stored as a null list, whose record then carries the
  // struct's level. Otherwise the items of such a list would be stored as
  // values of a list the reader never sees.
  static std::optional<col::BooleanBuffer> visible_validity(const RepDefCollector& c,
                                                            std::optional<col::BooleanBuffer> own, uint64_t n) {
    std::vector<const col::BooleanBuffer*> above;
    for (auto it = c.layers().rbegin(); it != c.layers().rend(); ++it) {
      const auto* v = std::get_if<repdef::ValidityLayer>(&*it);
      if (v == nullptr) break;
      if (v->validity && v->validity->count_set_bits() < v->validity->len()) above.push_back(&*v->validity);
    }
    if (above.empty()) return own;
    std::unique_ptr<bool[]> bits(new bool[n]);
    for (uint64_t k = 0; k < n; ++k) {
      bool valid = !own || own->value(k);
      for (const auto* b : above) valid = valid && b->value(k);
      bits[k] = valid;
    }
    return col::BooleanBuffer::from_bools(std::span<const bool>(bits.get(), n));
  }

  template <class L>
  static Result<col::ArrayRef> child_items(const L& list, RepDefCollector& c,
                                           const std::optional<col::BooleanBuffer>& validity) {
    auto offsets = list.value_offsets();
    bool drop = c.add_list_offsets(offsets, validity);
    const int64_t first = int64_t(offsets.front()), last = int64_t(offsets.back());
    if (!drop) return list.values()->slice(first, last - first);
    // Items under null lists are not stored: keep those of valid lists only.
    std::vector<col::ArrayRef> parts;
    for (size_t k = 0; k + 1 < offsets.size(); ++k) {
      if (validity && !validity->value(k)) continue;
      if (offsets[k + 1] > offsets[k])
        parts.push_back(list.values()->slice(int64_t(offsets[k]), int64_t(offsets[k + 1] - offsets[k])));
    }
    if (parts.empty()) return list.values()->slice(0, 0);
    auto joined = col::concat(parts);
    if (!joined) return pv::Err(Error::arrow(joined.error().display()));
    return std::move(joined).value();
  }

  std::unique_ptr<encoder::FieldEncoder> child_;
};

bool is_leaf_type(const col::DataType& t) { return !t.is_list() && t.id() != col::TypeId::Struct; }

}  // namespace

void StructuralEncodingStrategy::debug_fmt(pv::DebugWriter& w) const {
  w.record("StructuralEncodingStrategy")
      .field_with("compression_strategy", [&](pv::DebugWriter& w) { compression_->debug_fmt(w); })
      .field("version", version_)
      .finish();
}

Result<std::unique_ptr<encoder::FieldEncoder>> StructuralEncodingStrategy::create_field_encoder(
    const encoder::FieldEncodingStrategy& root, const Field& field, encoder::ColumnIndexSequence& column_index,
    const encoder::EncodingOptions& options) const {
  const col::DataType type = vexil_core::datatypes::field::field_arrow_data_type(field);
  // 2.1 files have no blob columns: a column marked as one is stored as
  // its own type.
  if (type.id() == col::TypeId::Dictionary) PV_TRY(encoder::check_dictionary_values(type));
  if (type.id() == col::TypeId::Struct && !encoder::is_packed_struct_v2_1(field.metadata)) {
    std::vector<std::unique_ptr<encoder::FieldEncoder>> children;
    for (const auto& child : field.children)
      children.push_back(PV_TRY(create_field_encoder(root, child, column_index, options)));
    return std::unique_ptr<encoder::FieldEncoder>(
        std::make_unique<StructuralStructEncoder>(field.name, std::move(children)));
  }
  if (type.is_list()) {
    if (type.id() != col::TypeId::List && type.id() != col::TypeId::LargeList)
      return pv::Err(not_supported(fmt::format("the list column `{}` of type {} cannot be written to a 2.1 file",
                                               field.name, type.to_string())));
    if (field.children.empty()) return pv::Err(Error::internal("a list field without its item field"));
    auto child = PV_TRY(create_field_encoder(root, field.children[0], column_index, options));
    return std::unique_ptr<encoder::FieldEncoder>(std::make_unique<StructuralListEncoder>(std::move(child)));
  }
  (void)is_leaf_type;
  PV_TRY(encoder::check_fixed_size_lists(type, field.name));
  uint32_t i = column_index.next_column_index(uint32_t(field.id));
  return std::unique_ptr<encoder::FieldEncoder>(
      std::make_unique<StructuralPrimitiveFieldEncoder>(field, compression_, i, options));
}

}  // namespace vexil_encoding::encodings::structural
