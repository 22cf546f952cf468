// The read side of 2.1 pages: page schedulers, page decoders and their
// decode tasks, the leaf column scheduler, and the batch stream that
// rebuilds nested arrays from the levels.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

#include "pv/columnar/compute.h"
#include "pv/runtime/task_set.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_encoding/encodings/structural/output_buffer.h"
#include "vexil_encoding/encodings/structural/structural.h"
#include "vexil_encoding/errors.h"

namespace vexil_encoding::encodings::structural {

using data::FixedWidthDataBlock;
using data::VariableWidthBlock;
using io::ByteRange;
using physical::BlockDecompressorPtr;
using physical::FixedPerValueDecompressorPtr;
using physical::MiniBlockDecompressorPtr;
using repdef::CompositeLevelUnraveler;
using repdef::LevelUnraveler;
using vexil_core::Error;

namespace {

// Offset `i` of offsets of `bits` bits (32, or else 64); the caller has
// checked that `offsets` holds it.
uint64_t offset_at(const VexilBuffer& offsets, uint8_t bits, uint64_t i) {
  if (bits == 32) {
    uint32_t v;
    std::memcpy(&v, offsets.data() + 4 * i, 4);
    return v;
  }
  uint64_t v;
  std::memcpy(&v, offsets.data() + 8 * i, 8);
  return v;
}

using Levels = std::vector<uint16_t>;

// Tasks already settled, for the schedulers that submit their reads before
// they hand out the task that awaits them.
Task<Status> settled(Status st) { co_return st; }
template <class T>
Task<Result<T>> settled(Result<T> r) {
  co_return r;
}
using KindsRef = std::shared_ptr<const std::vector<RepDefLayerKind>>;

Result<KindsRef> kinds_of(const std::vector<pb::RepDefLayer>& layers) {
  std::vector<int32_t> stored;
  for (auto l : layers) stored.push_back(static_cast<int32_t>(l));
  auto kinds = PV_TRY(repdef::layer_kinds_from_stored(stored));
  return std::make_shared<const std::vector<RepDefLayerKind>>(std::move(kinds));
}

Levels u16_levels(const pv::Bytes& b) {
  Levels out(b.size() / 2);
  if (!out.empty()) std::memcpy(out.data(), b.data(), out.size() * 2);
  return out;
}

uint64_t rows_of(const std::vector<RowRange>& ranges) {
  uint64_t n = 0;
  for (const auto& r : ranges) n += r.end - r.start;
  return n;
}

// Takes the next `n` rows off the front of `ranges`.
std::vector<RowRange> take_rows(std::deque<RowRange>& ranges, uint64_t n) {
  std::vector<RowRange> out;
  while (n > 0 && !ranges.empty()) {
    auto& f = ranges.front();
    uint64_t k = std::min(n, f.end - f.start);
    out.push_back({f.start, f.start + k});
    f.start += k;
    n -= k;
    if (f.start == f.end) ranges.pop_front();
  }
  return out;
}

// Levels of a chunk or a page: (repetition, definition), each optional.
struct ChunkLevelsOut {
  std::optional<Levels> rep, def;
};

// Gathers level slices of several pieces into one optional list each; a
// piece without levels of a kind adds zeros once another piece has them.
struct LevelGatherer {
  std::optional<Levels> rep, def;
  uint64_t count = 0;
  static void add(std::optional<Levels>& acc, const std::optional<Levels>& src, size_t a, size_t b, uint64_t before) {
    if (!src) {
      if (acc) acc->insert(acc->end(), b - a, 0);
      return;
    }
    if (!acc) acc.emplace(before, 0);
    acc->insert(acc->end(), src->begin() + a, src->begin() + b);
  }
  void append(const ChunkLevelsOut& l, size_t a, size_t b) {
    add(rep, l.rep, a, b, count);
    add(def, l.def, a, b, count);
    count += b - a;
  }
};

Result<std::optional<Levels>> decode_levels(const BlockDecompressorPtr& d, VexilBuffer bytes) {
  auto block = PV_TRY(d->decompress(std::move(bytes)));
  if (block.is<data::ConstantDataBlock>()) {
    const auto& c = block.as<data::ConstantDataBlock>();
    if (c.data.size() != 2 || c.data.data()[0] != 0 || c.data.data()[1] != 0)
      return pv::Err(not_supported("not yet implemented"));
    return std::optional<Levels>();
  }
  if (block.is<FixedWidthDataBlock>()) {
    const auto& fw = block.as<FixedWidthDataBlock>();
    if (fw.bits_per_value != 16) return pv::Err(corrupt_page("levels of a page must be 16-bit values"));
    Levels out(fw.data.size() / 2);
    if (!out.empty()) std::memcpy(out.data(), fw.data.data(), out.size() * 2);
    return std::optional<Levels>(std::move(out));
  }
  return pv::Err(Error::internal(fmt::format("levels decoded into a {} block", block.name())));
}

// ---------------------------------------------------------------------------
// Mini-block pages.

struct ChunkMeta {
  uint64_t num_values = 0, size = 0, offset = 0;
  uint64_t rows_before = 0;  // rows starting in earlier chunks
  uint64_t row_starts = 0;   // rows starting in this chunk
  bool preamble = false;     // begins inside a row of an earlier chunk
};

struct MiniBlockPage {
  BlockDecompressorPtr rep_decompressor, def_decompressor;
  MiniBlockDecompressorPtr value_decompressor;
  KindsRef def_meaning;
  uint16_t max_rep = 0;
  std::optional<uint16_t> max_visible;
  std::vector<ChunkMeta> chunks;
  // The repetition index entries, `rep_index_stride` words each (words 0
  // and 1 and any later ones); [value count, 0] per chunk for a page
  // without an index. Kept for the scheduler's debug text.
  std::vector<uint64_t> rep_index;
  size_t rep_index_stride = 2;
  uint64_t total_rows = 0;
  std::shared_ptr<const DataBlock> dictionary;
};
using MiniBlockPageRef = std::shared_ptr<const MiniBlockPage>;

struct DecodedChunk {
  DataBlock values;  // not filled when only the value bytes were asked for
  VexilBuffer value_bytes;
  ChunkLevelsOut levels;
  uint64_t entries = 0;
};

Result<DecodedChunk> decode_chunk(const MiniBlockPage& page, const ChunkMeta& meta, const VexilBuffer& bytes,
                                  bool decompress_values = true) {
  if (bytes.size() < 6 || bytes.size() != meta.size)
    return pv::Err(corrupt_page(fmt::format("A mini-block chunk of {} bytes, {} expected", bytes.size(), meta.size)));
  const uint8_t* p = bytes.data();
  uint64_t r = p[0] | (uint64_t(p[1]) << 8), d = p[2] | (uint64_t(p[3]) << 8), v = p[4] | (uint64_t(p[5]) << 8);
  uint64_t def_at = 6 + (r + 1) / 2 * 2;
  uint64_t values_at = (def_at + d + 7) / 8 * 8;
  if (def_at + d > bytes.size() || values_at + v > bytes.size())
    return pv::Err(corrupt_page(
        fmt::format("A mini-block chunk header ({}, {}, {}) reaches past its {} bytes", r, d, v, bytes.size())));
  DecodedChunk out;
  out.levels.rep = PV_TRY(decode_levels(page.rep_decompressor, PV_TRY(bytes.slice_bytes(6, r))));
  out.levels.def = PV_TRY(decode_levels(page.def_decompressor, PV_TRY(bytes.slice_bytes(def_at, d))));
  if (out.levels.rep && out.levels.def && out.levels.rep->size() != out.levels.def->size())
    return pv::Err(corrupt_page("A mini-block chunk holds different numbers of repetition and definition levels"));
  out.value_bytes = PV_TRY(bytes.slice_bytes(values_at, v));
  if (decompress_values)
    out.values = PV_TRY(page.value_decompressor->decompress(std::move(out.value_bytes), meta.num_values));
  out.entries = out.levels.rep ? out.levels.rep->size() : out.levels.def ? out.levels.def->size() : meta.num_values;
  if (page.max_rep > 0 && !out.levels.rep)
    return pv::Err(corrupt_page("A mini-block chunk of a list column without repetition levels"));
  return out;
}

class MiniBlockDecodeTask final : public DecodePageTask {
 public:
  MiniBlockDecodeTask(MiniBlockPageRef page, std::shared_ptr<const std::map<uint64_t, VexilBuffer>> chunks,
                      std::vector<RowRange> ranges)
      : page_(std::move(page)), chunks_(std::move(chunks)), ranges_(std::move(ranges)) {}

  Result<PageDecodeOutput> decode() override {
    const auto& page = *page_;
    uint64_t estimate = 0;
    for (const auto& [k, b] : *chunks_) estimate += 2 * b.size();
    data::DataBlockBuilder builder(estimate + 64);
    // Fixed-width values of whole bytes are written straight into the output.
    const std::optional<uint64_t> direct =
        page.dictionary ? std::nullopt : page.value_decompressor->fixed_value_bytes();
    std::optional<OutputBuffer> direct_out;
    uint64_t direct_values = 0, direct_cap = 0;
    if (direct) {
      for (const auto& range : ranges_) {
        if (range.start >= range.end) continue;
        auto [c0, c1] = chunk_span(page, range);
        for (uint64_t k = c0; k <= c1; ++k) direct_cap += page.chunks[k].num_values;
      }
      direct_out.emplace(direct_cap * *direct);
    }
    auto add_values = [&](const DecodedChunk& chunk, const ChunkMeta& meta, uint64_t a, uint64_t b) -> Status {
      if (!direct) return builder.append(chunk.values, a, b);
      if (direct_values + (b - a) > direct_cap) return pv::Err(Error::internal("more values than the chunks hold"));
      PV_TRY(page.value_decompressor->decompress_into(chunk.value_bytes, meta.num_values, a, b,
                                                      direct_out->data() + direct_values * *direct));
      direct_values += b - a;
      return {};
    };
    LevelGatherer levels;
    bool any = false;
    for (const auto& range : ranges_) {
      if (range.start >= range.end) continue;
      auto [c0, c1] = chunk_span(page, range);
      uint64_t cur = page.chunks[c0].rows_before;  // row of the next row start
      bool in_row = false;                         // an entry before the first start belongs to an earlier row
      uint64_t row = 0;
      for (uint64_t k = c0; k <= c1; ++k) {
        auto it = chunks_->find(k);
        if (it == chunks_->end()) return pv::Err(Error::internal("a mini-block chunk was not fetched"));
        auto chunk = PV_TRY(decode_chunk(page, page.chunks[k], it->second, !direct));
        const auto* rep = chunk.levels.rep ? &*chunk.levels.rep : nullptr;
        const auto* def = chunk.levels.def ? &*chunk.levels.def : nullptr;
        size_t first = SIZE_MAX, last = 0;
        uint64_t visible = 0, item_first = 0, item_last = 0;
        if (!rep) {
          // Without lists every entry is a row and holds a value slot.
          if (chunk.entries != page.chunks[k].num_values)
            return pv::Err(corrupt_page(fmt::format("A mini-block chunk with {} levels holds {} values", chunk.entries,
                                                    page.chunks[k].num_values)));
          uint64_t a = std::max(range.start, cur), b = std::min(range.end, cur + chunk.entries);
          cur += chunk.entries;
          if (a >= b) continue;
          first = size_t(a - (cur - chunk.entries));
          last = size_t(b - (cur - chunk.entries));
          levels.append(chunk.levels, first, last);
          PV_TRY(add_values(chunk, page.chunks[k], first, last));
          any = true;
          continue;
        }
        // The rows asked for are one run of entries [first, last); the
        // value slots before and inside it follow from the definition
        // levels.
        {
          const uint16_t* r = rep->data();
          const uint16_t max_rep = page.max_rep;
          const uint64_t rs = range.start, re = range.end;
          uint64_t c = cur, rw = row;
          bool inside = in_row;
          for (size_t e = 0; e < chunk.entries; ++e) {
            if (r[e] == max_rep) {
              rw = c++;
              inside = true;
            }
            if (inside && rw >= rs && rw < re) {
              if (first == SIZE_MAX) first = e;
              last = e + 1;
            }
          }
          cur = c;
          row = rw;
          in_row = inside;
        }
        auto slots = [&](size_t a, size_t b) -> uint64_t {
          if (!def || !page.max_visible) return b - a;
          const uint16_t* d = def->data();
          const uint16_t mv = *page.max_visible;
          uint64_t n = 0;
          for (size_t e = a; e < b; ++e) n += d[e] <= mv;
          return n;
        };
        if (first == SIZE_MAX) {
          visible = slots(0, chunk.entries);
        } else {
          item_first = slots(0, first);
          item_last = item_first + slots(first, last);
          visible = item_last + slots(last, chunk.entries);
        }
        if (visible != page.chunks[k].num_values)
          return pv::Err(
              corrupt_page(fmt::format("A mini-block chunk with {} value slots in its levels holds {} values", visible,
                                       page.chunks[k].num_values)));
        if (first == SIZE_MAX) continue;
        levels.append(chunk.levels, first, last);
        PV_TRY(add_values(chunk, page.chunks[k], item_first, item_last));
        any = true;
      }
    }
    DataBlock out;
    if (any && direct) {
      out = DataBlock(FixedWidthDataBlock{VexilBuffer(std::move(*direct_out).finish(direct_values * *direct)),
                                          *direct * 8, direct_values, statistics::new_block_info()});
    } else if (any) {
      out = PV_TRY(std::move(builder).finish());
    } else {
      out = DataBlock(data::AllNullDataBlock{0});
    }
    if (page.dictionary && out.is<FixedWidthDataBlock>()) out = PV_TRY(expand_dictionary(out, *page.dictionary));
    uint64_t items = PV_TRY(out.num_values());
    return PageDecodeOutput{std::move(out),
                            LevelUnraveler(std::move(levels.rep), std::move(levels.def), page.def_meaning, items)};
  }

  static std::pair<uint64_t, uint64_t> chunk_span(const MiniBlockPage& page, const RowRange& range) {
    const auto& cs = page.chunks;
    uint64_t c0 = 0;
    while (c0 + 1 < cs.size() && !(cs[c0].row_starts > 0 && range.start < cs[c0].rows_before + cs[c0].row_starts)) ++c0;
    uint64_t c1 = cs.size() - 1;
    if (range.end < page.total_rows) {
      uint64_t k = c0;
      while (k + 1 < cs.size() && !(cs[k].row_starts > 0 && range.end < cs[k].rows_before + cs[k].row_starts)) ++k;
      c1 = k;
      if (cs[k].rows_before == range.end && !cs[k].preamble && k > c0) c1 = k - 1;
    }
    return {c0, c1};
  }

 private:
  static Result<DataBlock> expand_dictionary(const DataBlock& indices, const DataBlock& dictionary) {
    const auto& fw = indices.as<FixedWidthDataBlock>();
    if (fw.bits_per_value != 8) return pv::Err(corrupt_page("A dictionary page whose indices are not 8-bit values"));
    uint64_t entries = PV_TRY(dictionary.num_values());
    if (entries == 0) return pv::Err(corrupt_page("A dictionary page with an empty dictionary"));
    if (dictionary.is<VariableWidthBlock>()) return expand_variable_dictionary(fw, dictionary.as<VariableWidthBlock>());
    uint64_t size = PV_TRY(dictionary.data_size());
    data::DataBlockBuilder b(size * (fw.num_values + entries - 1) / entries + 64);
    for (uint64_t i = 0; i < fw.num_values; ++i) {
      uint8_t k = fw.data.data()[i];
      if (k >= entries)
        return pv::Err(corrupt_page(fmt::format("Dictionary index {} past the {} entries of the page", k, entries)));
      PV_TRY(b.append(dictionary, k, k + 1));
    }
    // Rows without values (empty or null lists) give an empty block of the
    // dictionary's kind: a builder that saw no data would fail the read of
    // such rows.
    if (fw.num_values == 0) {
      auto empty = PV_TRY(dictionary.make_builder(0));
      return empty->finish();
    }
    return std::move(b).finish();
  }

  // The values of a dictionary of variable-width entries, with 64-bit
  // offsets when they hold more bytes than 32-bit offsets reach: a few
  // long entries repeated over many rows of a large string column.
  static Result<DataBlock> expand_variable_dictionary(const FixedWidthDataBlock& indices,
                                                      const VariableWidthBlock& dictionary) {
    const uint64_t entries = dictionary.num_values, ow = dictionary.bits_per_offset / 8;
    if ((ow != 4 && ow != 8) || dictionary.offsets.size() < ow * (entries + 1))
      return pv::Err(corrupt_page("A page dictionary whose offsets do not cover its entries"));
    std::vector<uint64_t> starts(entries + 1);
    for (uint64_t k = 0; k <= entries; ++k) {
      starts[k] = offset_at(dictionary.offsets, dictionary.bits_per_offset, k);
      if ((k > 0 && starts[k] < starts[k - 1]) || starts[k] > dictionary.data.size())
        return pv::Err(corrupt_page("A page dictionary whose offsets point outside its data"));
    }
    if (indices.data.size() < indices.num_values)
      return pv::Err(corrupt_page("A dictionary page with fewer indices than values"));
    const uint8_t* keys = indices.data.data();
    uint64_t total = 0;
    for (uint64_t i = 0; i < indices.num_values; ++i) {
      if (keys[i] >= entries)
        return pv::Err(
            corrupt_page(fmt::format("Dictionary index {} past the {} entries of the page", keys[i], entries)));
      total += starts[keys[i] + 1] - starts[keys[i]];
    }
    const bool wide = total > uint64_t(INT32_MAX);
    std::vector<uint8_t> data;
    data.reserve(total);
    std::vector<uint32_t> narrow;
    std::vector<uint64_t> broad;
    if (wide) {
      broad.reserve(indices.num_values + 1);
      broad.push_back(0);
    } else {
      narrow.reserve(indices.num_values + 1);
      narrow.push_back(0);
    }
    const uint8_t* bytes = dictionary.data.data();
    for (uint64_t i = 0; i < indices.num_values; ++i) {
      data.insert(data.end(), bytes + starts[keys[i]], bytes + starts[keys[i] + 1]);
      if (wide)
        broad.push_back(data.size());
      else
        narrow.push_back(uint32_t(data.size()));
    }
    return DataBlock(VariableWidthBlock{
        VexilBuffer(std::move(data)),
        wide ? VexilBuffer::from_typed_list(std::move(broad)) : VexilBuffer::from_typed_list(std::move(narrow)),
        uint8_t(wide ? 64 : 32), indices.num_values, statistics::new_block_info()});
  }

  MiniBlockPageRef page_;
  std::shared_ptr<const std::map<uint64_t, VexilBuffer>> chunks_;
  std::vector<RowRange> ranges_;
};

class MiniBlockDecoder final : public PageLayoutDecoder {
 public:
  MiniBlockDecoder(MiniBlockPageRef page, std::shared_ptr<const std::map<uint64_t, VexilBuffer>> chunks,
                   std::vector<RowRange> ranges)
      : page_(std::move(page)), chunks_(std::move(chunks)), ranges_(ranges.begin(), ranges.end()) {
    num_rows_ = rows_of(ranges);
  }
  Result<std::unique_ptr<DecodePageTask>> drain(uint64_t n) override {
    return std::unique_ptr<DecodePageTask>(
        std::make_unique<MiniBlockDecodeTask>(page_, chunks_, take_rows(ranges_, n)));
  }
  uint64_t num_rows() const override { return num_rows_; }

 private:
  MiniBlockPageRef page_;
  std::shared_ptr<const std::map<uint64_t, VexilBuffer>> chunks_;
  std::deque<RowRange> ranges_;
  uint64_t num_rows_ = 0;
};

class MiniBlockScheduler final : public PageLayoutScheduler {
 public:
  static Result<std::shared_ptr<MiniBlockScheduler>> make(const pb::MiniBlockLayout& layout, const PageInfo& info,
                                                          const DecompressorStrategyPtr& strategy) {
    auto s = std::make_shared<MiniBlockScheduler>();
    auto page = std::make_shared<MiniBlockPage>();
    // Each part of the description is checked as its decompressor is made,
    // in the order of the page's parts.
    auto missing = [] { return pv::Err(corrupt_page("A mini-block page without its level or value encodings")); };
    if (!layout.rep_compression) return missing();
    page->rep_decompressor = PV_TRY(strategy->create_block_decompressor(*layout.rep_compression));
    if (!layout.def_compression) return missing();
    page->def_decompressor = PV_TRY(strategy->create_block_decompressor(*layout.def_compression));
    page->def_meaning = PV_TRY(kinds_of(layout.layers));
    if (!layout.value_compression) return missing();
    page->value_decompressor = PV_TRY(strategy->create_miniblock_decompressor(*layout.value_compression));
    page->max_rep = repdef::count_list_layers(*page->def_meaning);
    page->max_visible = repdef::max_visible_def_level(*page->def_meaning);
    if (layout.dictionary) {
      const auto& d = layout.dictionary->array_encoding;
      if (std::holds_alternative<std::monostate>(d))
        return pv::Err(corrupt_page("A mini-block dictionary without its encoding"));
      if (!std::holds_alternative<pb::Flat>(d) && !std::holds_alternative<pb::BinaryBlock>(d))
        return pv::Err(
            corrupt_page("Currently only encodings `BinaryBlock` and `Flat` used for encoding MiniBlock dictionary."));
      s->dictionary_decompressor_ = PV_TRY(strategy->create_block_decompressor(*layout.dictionary));
      s->dictionary_alignment_ = std::holds_alternative<pb::Flat>(d) ? 16 : 4;
      if (info.buffer_offsets_and_sizes.size() < 3)
        return pv::Err(corrupt_page("A mini-block dictionary page with fewer than three buffers"));
    }
    if (info.buffer_offsets_and_sizes.size() < 2)
      return pv::Err(corrupt_page("A mini-block page with fewer than two buffers"));
    s->buffers_.assign(info.buffer_offsets_and_sizes.begin(), info.buffer_offsets_and_sizes.end());
    s->priority_ = info.priority;
    s->items_in_page_ = layout.num_items;
    s->depth_ = static_cast<uint16_t>(layout.repetition_index_depth);
    s->rows_in_page_ = info.num_rows;
    s->page_ = std::move(page);
    return s;
  }

  void debug_fmt(pv::DebugWriter& w) const override {
    const auto& page = *page_;
    w.record("MiniBlockScheduler")
        .field("buffer_offsets_and_sizes", buffers_)
        .field("priority", priority_)
        .field("items_in_page", items_in_page_)
        .field("repetition_index_depth", depth_)
        .field("rep_decompressor", page.rep_decompressor)
        .field("def_decompressor", page.def_decompressor)
        .field("value_decompressor", page.value_decompressor)
        .field("def_meaning", *page.def_meaning)
        .field_with("chunk_meta",
                    [&](pv::DebugWriter& w) {
                      auto l = w.list();
                      for (const auto& c : page.chunks)
                        l.item_with([&](pv::DebugWriter& w) {
                          w.record("ChunkMeta")
                              .field("num_values", c.num_values)
                              .field("chunk_size_bytes", c.size)
                              .field("offset_bytes", c.offset)
                              .finish();
                        });
                      l.finish();
                    })
        .field_with("rep_index",
                    [&](pv::DebugWriter& w) {
                      auto l = w.list();
                      const auto& words = page.rep_index;
                      for (size_t i = 0; i + page.rep_index_stride <= words.size(); i += page.rep_index_stride)
                        l.item(std::span<const uint64_t>(words.data() + i, page.rep_index_stride));
                      l.finish();
                    })
        .field_with("dictionary",
                    [&](pv::DebugWriter& w) {
                      if (!dictionary_decompressor_) {
                        w.write("None");
                        return;
                      }
                      // The dictionary is an empty block until the page is initialized.
                      static const DataBlock placeholder;
                      w.write("Some(");
                      w.record("MiniBlockSchedulerDictionary")
                          .field("dictionary_decompressor", dictionary_decompressor_)
                          .field("dictionary_buf_position_and_size", buffers_[2])
                          .field("dictionary_data_alignment", dictionary_alignment_)
                          .field("dictionary_data", page.dictionary ? *page.dictionary : placeholder)
                          .finish();
                      w.write(")");
                    })
        .finish();
  }

  Task<Status> initialize(EncodingsIoPtr io) override {
    std::vector<ByteRange> ranges;
    ranges.push_back({buffers_[0].first, buffers_[0].first + buffers_[0].second});
    if (dictionary_decompressor_) ranges.push_back({buffers_[2].first, buffers_[2].first + buffers_[2].second});
    if (depth_ != 0) ranges.push_back({buffers_.back().first, buffers_.back().first + buffers_.back().second});
    return load_when_read(io->submit_request(std::move(ranges), 0));
  }

  Task<Result<PageLayoutDecoderPtr>> schedule_ranges(std::vector<RowRange> ranges, EncodingsIoPtr io) override {
    const auto& page = *page_;
    std::vector<uint64_t> wanted;
    for (const auto& r : ranges) {
      if (r.start >= r.end) continue;
      if (r.end > page.total_rows)
        return settled<PageLayoutDecoderPtr>(pv::Err(corrupt_page(
            fmt::format("rows {}..{} asked of a page whose chunks hold {} rows", r.start, r.end, page.total_rows))));
      auto [c0, c1] = MiniBlockDecodeTask::chunk_span(page, r);
      for (uint64_t k = c0; k <= c1; ++k) wanted.push_back(k);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<ByteRange> reads;
    for (uint64_t k : wanted) reads.push_back({page.chunks[k].offset, page.chunks[k].offset + page.chunks[k].size});
    return chunks_when_read(page_, io->submit_request(std::move(reads), priority_), std::move(wanted),
                            std::move(ranges));
  }

 private:
  Task<Status> load_when_read(PendingIo pending) {
    auto got = co_await pending.wait();
    if (!got) co_return pv::Err(std::move(got).error());
    co_return load(std::move(got).value());
  }

  static Task<Result<PageLayoutDecoderPtr>> chunks_when_read(MiniBlockPageRef page, PendingIo pending,
                                                             std::vector<uint64_t> wanted,
                                                             std::vector<RowRange> ranges) {
    auto got = co_await pending.wait();
    if (!got) co_return pv::Err(std::move(got).error());
    auto bufs = std::move(got).value();
    if (bufs.size() != wanted.size()) co_return pv::Err(corrupt_page("a chunk read returned the wrong buffers"));
    auto chunks = std::make_shared<std::map<uint64_t, VexilBuffer>>();
    for (size_t i = 0; i < wanted.size(); ++i) chunks->emplace(wanted[i], VexilBuffer(std::move(bufs[i])));
    co_return PageLayoutDecoderPtr(
        std::make_unique<MiniBlockDecoder>(std::move(page), std::move(chunks), std::move(ranges)));
  }

  Status load(std::vector<pv::Bytes> bufs) {
    auto page = std::make_shared<MiniBlockPage>(*page_);
    size_t at = 0;
    if (bufs.empty()) return pv::Err(corrupt_page("the metadata of a mini-block page was not read"));
    const pv::Bytes meta = bufs[at++];
    std::optional<pv::Bytes> dict, rep_index;
    if (dictionary_decompressor_) {
      if (at >= bufs.size()) return pv::Err(corrupt_page("the dictionary of a mini-block page was not read"));
      dict = bufs[at++];
    }
    if (depth_ != 0 && at < bufs.size()) rep_index = bufs[at++];
    if (meta.size() % 2 != 0 || meta.empty())
      return pv::Err(corrupt_page(fmt::format("A mini-block chunk table of {} bytes", meta.size())));
    auto words = u16_levels(meta);
    uint64_t offset = buffers_[1].first, data_end = buffers_[1].first + buffers_[1].second, values = 0;
    for (size_t i = 0; i < words.size(); ++i) {
      ChunkMeta c;
      c.size = (uint64_t(words[i]) >> 4) * 8 + 8;
      bool last = i + 1 == words.size();
      if (last) {
        if (values > items_in_page_)
          return pv::Err(corrupt_page("A mini-block page whose chunks hold more values than the page"));
        c.num_values = items_in_page_ - values;
      } else {
        c.num_values = uint64_t(1) << (words[i] & 15);
      }
      c.offset = offset;
      offset += c.size;
      values += c.num_values;
      if (offset > data_end) return pv::Err(corrupt_page("A mini-block chunk reaches past the page's data"));
      page->chunks.push_back(c);
    }
    // Rows per chunk from the repetition index, or one row per value.
    uint64_t rows = 0;
    if (depth_ != 0) {
      if (!rep_index || rep_index->size() % 8 != 0)
        return pv::Err(corrupt_page("A repetition index whose length is not a multiple of 8"));
      std::vector<uint64_t> idx(rep_index->size() / 8);
      if (!idx.empty()) std::memcpy(idx.data(), rep_index->data(), idx.size() * 8);
      const size_t stride = size_t(depth_) + 1;
      if (idx.size() / stride < page->chunks.size())
        return pv::Err(corrupt_page("A repetition index with fewer entries than the page has chunks"));
      page->rep_index.assign(idx.begin(), idx.begin() + idx.size() / stride * stride);
      page->rep_index_stride = stride;
      uint64_t prev_leftover = 0;
      for (size_t i = 0; i < page->chunks.size(); ++i) {
        uint64_t w0 = idx[i * stride], w1 = idx[i * stride + 1];
        auto& c = page->chunks[i];
        c.preamble = i > 0 && prev_leftover != 0;
        uint64_t starts = w0 + (w1 != 0 ? 1 : 0);
        if (c.preamble) {
          if (starts == 0) return pv::Err(corrupt_page("A repetition index entry counts a negative number of rows"));
          --starts;
        }
        c.row_starts = starts;
        c.rows_before = rows;
        rows += starts;
        prev_leftover = w1;
      }
    } else {
      for (auto& c : page->chunks) {
        c.rows_before = rows;
        c.row_starts = c.num_values;
        rows += c.num_values;
        page->rep_index.push_back(c.num_values);
        page->rep_index.push_back(0);
      }
    }
    page->total_rows = rows;
    if (page->chunks.empty() || page->chunks[0].preamble)
      return pv::Err(corrupt_page("A mini-block page without chunks"));
    if (dictionary_decompressor_) {
      auto aligned = VexilBuffer::from_shared_bytes(*dict, dictionary_alignment_);
      auto block = PV_TRY(dictionary_decompressor_->decompress(std::move(aligned)));
      page->dictionary = std::make_shared<const DataBlock>(std::move(block));
    }
    page_ = std::move(page);
    return {};
  }

  std::vector<std::pair<uint64_t, uint64_t>> buffers_;
  uint64_t priority_ = 0, items_in_page_ = 0, rows_in_page_ = 0;
  uint16_t depth_ = 0;
  BlockDecompressorPtr dictionary_decompressor_;
  uint64_t dictionary_alignment_ = 16;
  std::shared_ptr<const MiniBlockPage> page_;
};

// ---------------------------------------------------------------------------
// Full-zip pages.

struct FullZipPage {
  FixedPerValueDecompressorPtr value_decompressor;
  KindsRef def_meaning;
  repdef::CtrlWordParser parser;
  uint64_t bytes_per_value = 0, total_bytes = 0;
};
using FullZipPageRef = std::shared_ptr<const FullZipPage>;

class FullZipDecodeTask final : public DecodePageTask {
 public:
  FullZipDecodeTask(FullZipPageRef page, std::vector<std::pair<VexilBuffer, uint64_t>> pieces)
      : page_(std::move(page)), pieces_(std::move(pieces)) {}
  Result<PageDecodeOutput> decode() override {
    const auto& page = *page_;
    uint64_t total = 0, rows = 0;
    for (const auto& [b, n] : pieces_) {
      total += b.size();
      rows += n;
    }
    Levels rep, def;
    const uint64_t w = page.parser.bytes_per_word(), b = page.bytes_per_value;
    if (w == 0 && pieces_.size() == 1) {
      // One piece without control words: its bytes are the values.
      auto& [buf, n] = pieces_[0];
      if (buf.size() != n * page.total_bytes) return pv::Err(corrupt_page("A full-zip piece cut inside a value"));
      auto block = PV_TRY(page.value_decompressor->decompress(std::move(buf), n));
      return PageDecodeOutput{std::move(block), LevelUnraveler(std::nullopt, std::nullopt, page.def_meaning, rows)};
    }
    data::DataBlockBuilder builder(2 * total + 64);
    bool any = false;
    for (auto& [buf, n] : pieces_) {
      if (buf.size() != n * page.total_bytes) return pv::Err(corrupt_page("A full-zip piece cut inside a value"));
      DataBlock block;
      if (w == 0) {
        block = PV_TRY(page.value_decompressor->decompress(std::move(buf), n));
      } else {
        std::vector<uint8_t> values;
        values.reserve(n * b);
        const uint8_t* p = buf.data();
        for (uint64_t i = 0; i < n; ++i, p += w + b) {
          page.parser.parse_word(p, rep, def);
          values.insert(values.end(), p + w, p + w + b);
        }
        block = PV_TRY(page.value_decompressor->decompress(VexilBuffer(std::move(values)), n));
      }
      PV_TRY(builder.append(block, 0, n));
      any = true;
    }
    DataBlock out = any ? PV_TRY(std::move(builder).finish()) : DataBlock(data::AllNullDataBlock{0});
    std::optional<Levels> r, d;
    if (page.parser.has_rep()) r = std::move(rep);
    if (page.parser.has_def()) d = std::move(def);
    return PageDecodeOutput{std::move(out), LevelUnraveler(std::move(r), std::move(d), page.def_meaning, rows)};
  }

 private:
  FullZipPageRef page_;
  std::vector<std::pair<VexilBuffer, uint64_t>> pieces_;
};

class FullZipDecoder final : public PageLayoutDecoder {
 public:
  FullZipDecoder(FullZipPageRef page, std::deque<VexilBuffer> data, uint64_t rows)
      : page_(std::move(page)), data_(std::move(data)), rows_(rows) {}
  Result<std::unique_ptr<DecodePageTask>> drain(uint64_t n) override {
    std::vector<std::pair<VexilBuffer, uint64_t>> pieces;
    const uint64_t t = page_->total_bytes;
    while (n > 0) {
      if (data_.empty()) return pv::Err(Error::internal("more rows drained than a full-zip page scheduled"));
      auto& f = data_.front();
      uint64_t bytes = std::min<uint64_t>(f.size() - offset_, n * t);
      uint64_t k = t == 0 ? n : bytes / t;
      pieces.push_back({PV_TRY(f.slice_bytes(offset_, bytes)), k});
      offset_ += bytes;
      if (offset_ >= f.size()) {
        data_.pop_front();
        offset_ = 0;
      }
      if (k == 0) return pv::Err(corrupt_page("A full-zip read returned fewer bytes than its rows"));
      n -= k;
    }
    return std::unique_ptr<DecodePageTask>(std::make_unique<FullZipDecodeTask>(page_, std::move(pieces)));
  }
  uint64_t num_rows() const override { return rows_; }

 private:
  FullZipPageRef page_;
  std::deque<VexilBuffer> data_;
  uint64_t offset_ = 0;
  uint64_t rows_;
};

class FullZipScheduler final : public PageLayoutScheduler {
 public:
  static Result<std::shared_ptr<FullZipScheduler>> make(const pb::FullZipLayout& layout, const PageInfo& info,
                                                        const DecompressorStrategyPtr& strategy) {
    if (info.buffer_offsets_and_sizes.empty()) return pv::Err(corrupt_page("A full-zip page without its buffer"));
    if (!layout.value_compression) return pv::Err(corrupt_page("A full-zip page without its value encoding"));
    auto page = std::make_shared<FullZipPage>();
    page->value_decompressor = PV_TRY(strategy->create_fixed_per_value_decompressor(*layout.value_compression));
    if (layout.bits_rep > 255 || layout.bits_def > 255)
      return pv::Err(
          corrupt_page(fmt::format("A full-zip page with level widths {} and {}", layout.bits_rep, layout.bits_def)));
    page->parser = PV_TRY(repdef::CtrlWordParser::make(layout.bits_rep, layout.bits_def));
    page->def_meaning = PV_TRY(kinds_of(layout.layers));
    if (layout.bits_rep > 0)
      return pv::Err(not_supported("full-zip pages of list columns cannot be read: a row maps to one value"));
    uint64_t bits = page->value_decompressor->bits_per_value();
    if (bits % 8 != 0) return pv::Err(Error::internal(fmt::format("A full-zip page of {}-bit values", bits)));
    // Zero-byte values are refused: without control words an entry would
    // take no bytes, and cutting the fetched bytes into rows would divide by
    // zero.
    if (bits == 0) return pv::Err(corrupt_page("A full-zip page of 0-bit values"));
    page->bytes_per_value = bits / 8;
    page->total_bytes = page->bytes_per_value + page->parser.bytes_per_word();
    auto s = std::make_shared<FullZipScheduler>();
    s->position_ = info.buffer_offsets_and_sizes[0].first;
    s->size_ = info.buffer_offsets_and_sizes[0].second;
    s->priority_ = info.priority;
    s->rows_ = info.num_rows;
    uint64_t need = 0;
    if (__builtin_mul_overflow(s->rows_, page->total_bytes, &need) || need > s->size_)
      return pv::Err(corrupt_page(fmt::format("A full-zip page of {} bytes cannot hold {} rows of {} bytes", s->size_,
                                              s->rows_, page->total_bytes)));
    s->page_ = std::move(page);
    return s;
  }

  void debug_fmt(pv::DebugWriter& w) const override {
    w.record("FullZipScheduler")
        .field("data_buf_position", position_)
        .field("priority", priority_)
        .field("rows_in_page", rows_)
        .field("value_decompressor", page_->value_decompressor)
        .field("def_meaning", *page_->def_meaning)
        .field("ctrl_word_parser", page_->parser)
        .finish();
  }
  Task<Status> initialize(EncodingsIoPtr) override { co_return Status{}; }

  Task<Result<PageLayoutDecoderPtr>> schedule_ranges(std::vector<RowRange> ranges, EncodingsIoPtr io) override {
    const uint64_t t = page_->total_bytes;
    std::vector<ByteRange> reads;
    for (const auto& r : ranges) {
      if (r.end > rows_)
        return settled<PageLayoutDecoderPtr>(pv::Err(corrupt_page("rows asked past the end of a full-zip page")));
      if (r.start < r.end) reads.push_back({position_ + r.start * t, position_ + r.end * t});
    }
    return values_when_read(page_, io->submit_request(std::move(reads), priority_), rows_of(ranges));
  }

 private:
  static Task<Result<PageLayoutDecoderPtr>> values_when_read(FullZipPageRef page, PendingIo pending, uint64_t rows) {
    auto got = co_await pending.wait();
    if (!got) co_return pv::Err(std::move(got).error());
    std::deque<VexilBuffer> data;
    for (auto& b : got.value()) data.push_back(VexilBuffer(std::move(b)));
    co_return PageLayoutDecoderPtr(std::make_unique<FullZipDecoder>(std::move(page), std::move(data), rows));
  }

  uint64_t position_ = 0, size_ = 0, priority_ = 0, rows_ = 0;
  FullZipPageRef page_;
};

// ---------------------------------------------------------------------------
// Full-zip pages of variable-width values: every entry is its control word,
// the value's length and the value's bytes, so entries differ in size and
// the page holds no table of where they start. A read fetches the page
// whole and finds its rows by walking the entries from the first.

struct VariableFullZipPage {
  KindsRef def_meaning;
  repdef::CtrlWordParser parser;
  uint64_t length_bytes = 4;
};
using VariableFullZipPageRef = std::shared_ptr<const VariableFullZipPage>;

// A fetched page and where its entries start: entry i at starts[i], the end
// of entry i at starts[i + 1].
struct LocatedEntries {
  pv::Bytes bytes;
  std::vector<uint64_t> starts;
};

uint64_t read_length(const uint8_t* p, uint64_t width) {
  uint64_t v = 0;
  std::memcpy(&v, p, width);  // little-endian
  return v;
}

// Walks the first `rows` entries of a page.
Result<std::shared_ptr<const LocatedEntries>> locate_entries(const VariableFullZipPage& page, pv::Bytes bytes,
                                                             uint64_t rows) {
  auto out = std::make_shared<LocatedEntries>();
  out->starts.reserve(rows + 1);
  const uint64_t head = page.parser.bytes_per_word() + page.length_bytes, size = bytes.size();
  uint64_t at = 0;
  for (uint64_t i = 0; i < rows; ++i) {
    out->starts.push_back(at);
    if (size - at < head) return pv::Err(corrupt_page("A full-zip page ends inside an entry's length"));
    const uint64_t len = read_length(bytes.data() + at + page.parser.bytes_per_word(), page.length_bytes);
    at += head;
    if (len > size - at) return pv::Err(corrupt_page("A full-zip value reaches past the end of its page"));
    at += len;
  }
  out->starts.push_back(at);
  out->bytes = std::move(bytes);
  return std::shared_ptr<const LocatedEntries>(std::move(out));
}

class VariableFullZipDecodeTask final : public DecodePageTask {
 public:
  VariableFullZipDecodeTask(VariableFullZipPageRef page, std::shared_ptr<const LocatedEntries> entries,
                            std::vector<RowRange> rows)
      : page_(std::move(page)), entries_(std::move(entries)), rows_(std::move(rows)) {}
  Result<PageDecodeOutput> decode() override {
    const auto& page = *page_;
    const auto& e = *entries_;
    const uint64_t w = page.parser.bytes_per_word(), head = w + page.length_bytes;
    uint64_t n = 0, total = 0;
    for (const auto& r : rows_) {
      n += r.end - r.start;
      total += (e.starts[r.end] - e.starts[r.start]) - (r.end - r.start) * head;
    }
    const bool wide = page.length_bytes == 8;
    if (!wide && total > UINT32_MAX)
      return pv::Err(corrupt_page("A full-zip page of 32-bit lengths holds more than 4 GiB of values"));
    std::vector<uint8_t> data;
    data.reserve(total);
    std::vector<uint32_t> off32;
    std::vector<uint64_t> off64;
    if (wide)
      off64.reserve(n + 1), off64.push_back(0);
    else
      off32.reserve(n + 1), off32.push_back(0);
    Levels rep, def;
    for (const auto& r : rows_) {
      for (uint64_t i = r.start; i < r.end; ++i) {
        const uint8_t* p = e.bytes.data() + e.starts[i];
        if (w > 0) page.parser.parse_word(p, rep, def);
        const uint64_t len = e.starts[i + 1] - e.starts[i] - head;
        data.insert(data.end(), p + head, p + head + len);
        if (wide)
          off64.push_back(data.size());
        else
          off32.push_back(static_cast<uint32_t>(data.size()));
      }
    }
    VexilBuffer offsets =
        wide ? VexilBuffer::from_typed_list(std::move(off64)) : VexilBuffer::from_typed_list(std::move(off32));
    DataBlock block(data::VariableWidthBlock{VexilBuffer(std::move(data)), std::move(offsets),
                                             static_cast<uint8_t>(wide ? 64 : 32), n, statistics::new_block_info()});
    std::optional<Levels> rl, dl;
    if (page.parser.has_rep()) rl = std::move(rep);
    if (page.parser.has_def()) dl = std::move(def);
    return PageDecodeOutput{std::move(block), LevelUnraveler(std::move(rl), std::move(dl), page.def_meaning, n)};
  }

 private:
  VariableFullZipPageRef page_;
  std::shared_ptr<const LocatedEntries> entries_;
  std::vector<RowRange> rows_;
};

// Drains the rows a whole-page full-zip scheduler located, one decode task
// per drain over the shared fetched page.
template <class DecodeTaskT, class PageRefT, class LocatedT>
class FetchedFullZipDecoder final : public PageLayoutDecoder {
 public:
  FetchedFullZipDecoder(PageRefT page, std::shared_ptr<const LocatedT> located, std::deque<RowRange> ranges,
                        uint64_t rows)
      : page_(std::move(page)), located_(std::move(located)), ranges_(std::move(ranges)), rows_(rows) {}
  Result<std::unique_ptr<DecodePageTask>> drain(uint64_t n) override {
    auto rows = take_rows(ranges_, n);
    if (rows_of(rows) != n) return pv::Err(Error::internal("more rows drained than a full-zip page scheduled"));
    return std::unique_ptr<DecodePageTask>(std::make_unique<DecodeTaskT>(page_, located_, std::move(rows)));
  }
  uint64_t num_rows() const override { return rows_; }

 private:
  PageRefT page_;
  std::shared_ptr<const LocatedT> located_;
  std::deque<RowRange> ranges_;
  uint64_t rows_;
};

using VariableFullZipDecoder = FetchedFullZipDecoder<VariableFullZipDecodeTask, VariableFullZipPageRef, LocatedEntries>;

// The non-empty ranges a whole-page full-zip read asks for, the end of the
// last of them, and the page's bytes (fetched only when a row is wanted).
struct WholePageRead {
  std::deque<RowRange> wanted;
  uint64_t last = 0;
  std::optional<pv::Bytes> bytes;
};

Task<Result<WholePageRead>> whole_page_when_read(WholePageRead out, PendingIo pending, uint64_t size) {
  auto got = co_await pending.wait();
  if (!got) co_return pv::Err(std::move(got).error());
  if (!out.wanted.empty()) {
    if (got.value().size() != 1 || got.value()[0].size() != size)
      co_return pv::Err(corrupt_page("A full-zip read returned fewer bytes than its page"));
    out.bytes = std::move(got.value()[0]);
  }
  co_return out;
}

// Submits the read of the whole page (when a row is wanted) at once.
Task<Result<WholePageRead>> read_whole_page(const std::vector<RowRange>& ranges, uint64_t page_rows,
                                            uint64_t position, uint64_t size, uint64_t priority,
                                            const EncodingsIoPtr& io) {
  WholePageRead out;
  for (const auto& r : ranges) {
    if (r.end > page_rows)
      return settled<WholePageRead>(pv::Err(corrupt_page("rows asked past the end of a full-zip page")));
    if (r.start < r.end) {
      out.wanted.push_back(r);
      out.last = std::max(out.last, r.end);
    }
  }
  std::vector<ByteRange> reads;
  if (!out.wanted.empty()) reads.push_back({position, position + size});
  auto pending = io->submit_request(std::move(reads), priority);
  return whole_page_when_read(std::move(out), std::move(pending), size);
}

class VariableFullZipScheduler final : public PageLayoutScheduler {
 public:
  static Result<std::shared_ptr<VariableFullZipScheduler>> make(const pb::FullZipLayout& layout, const PageInfo& info,
                                                                uint64_t length_bits) {
    if (info.buffer_offsets_and_sizes.empty()) return pv::Err(corrupt_page("A full-zip page without its buffer"));
    if (layout.bits_rep > 255 || layout.bits_def > 255)
      return pv::Err(
          corrupt_page(fmt::format("A full-zip page with level widths {} and {}", layout.bits_rep, layout.bits_def)));
    if (length_bits != 32 && length_bits != 64)
      return pv::Err(corrupt_page(fmt::format("A full-zip page of {}-bit value lengths", length_bits)));
    auto page = std::make_shared<VariableFullZipPage>();
    page->parser = PV_TRY(repdef::CtrlWordParser::make(layout.bits_rep, layout.bits_def));
    page->def_meaning = PV_TRY(kinds_of(layout.layers));
    page->length_bytes = length_bits / 8;
    if (layout.bits_rep > 0)
      return pv::Err(not_supported("full-zip pages of list columns cannot be read: a row maps to one value"));
    auto s = std::make_shared<VariableFullZipScheduler>();
    s->position_ = info.buffer_offsets_and_sizes[0].first;
    s->size_ = info.buffer_offsets_and_sizes[0].second;
    s->priority_ = info.priority;
    s->rows_ = info.num_rows;
    // Every entry takes at least its control word and its length.
    const uint64_t head = page->parser.bytes_per_word() + page->length_bytes;
    uint64_t need = 0;
    if (__builtin_mul_overflow(s->rows_, head, &need) || need > s->size_)
      return pv::Err(corrupt_page(fmt::format("A full-zip page of {} bytes cannot hold {} rows of at least {} bytes",
                                              s->size_, s->rows_, head)));
    s->page_ = std::move(page);
    return s;
  }

  void debug_fmt(pv::DebugWriter& w) const override {
    w.record("VariableFullZipScheduler").field("data_buf_position", position_).field("rows_in_page", rows_).finish();
  }
  Task<Status> initialize(EncodingsIoPtr) override { co_return Status{}; }

  Task<Result<PageLayoutDecoderPtr>> schedule_ranges(std::vector<RowRange> ranges, EncodingsIoPtr io) override {
    return entries_when_read(page_, read_whole_page(ranges, rows_, position_, size_, priority_, io), rows_of(ranges));
  }

  static Task<Result<PageLayoutDecoderPtr>> entries_when_read(VariableFullZipPageRef page,
                                                              Task<Result<WholePageRead>> reading, uint64_t rows) {
    auto read = co_await std::move(reading);
    if (!read) co_return pv::Err(std::move(read).error());
    std::shared_ptr<const LocatedEntries> entries;
    if (read.value().bytes) {
      auto located = locate_entries(*page, std::move(*read.value().bytes), read.value().last);
      if (!located) co_return pv::Err(std::move(located).error());
      entries = std::move(located).value();
    }
    co_return PageLayoutDecoderPtr(
        std::make_unique<VariableFullZipDecoder>(page, std::move(entries), std::move(read.value().wanted), rows));
  }

 private:
  uint64_t position_ = 0, size_ = 0, priority_ = 0, rows_ = 0;
  VariableFullZipPageRef page_;
};

// ---------------------------------------------------------------------------
// Full-zip pages under lists: one entry per level position, a control word
// each; entries with a value slot carry their value behind the word
// (fixed-width bytes, or a length and the bytes), the others (empty and null
// lists) the word alone. Rows start at the entries whose repetition level
// is the column's number of lists, so a read fetches the page whole and
// walks it.

struct RepeatedFullZipPage {
  KindsRef def_meaning;
  repdef::CtrlWordParser parser;
  FixedPerValueDecompressorPtr value_decompressor;  // fixed-width values
  uint64_t value_bytes = 0;                         // fixed width, or 0
  uint64_t length_bytes = 0;                        // variable width, or 0
  uint16_t max_rep = 0;
  std::optional<uint16_t> max_visible;
};
using RepeatedFullZipPageRef = std::shared_ptr<const RepeatedFullZipPage>;

struct WalkedPage {
  pv::Bytes bytes;
  Levels rep, def;                   // per entry
  std::vector<uint64_t> value_at;    // per entry: first byte of its value, or UINT64_MAX without one
  std::vector<uint64_t> value_len;   // per entry: bytes of its value
  std::vector<uint64_t> row_starts;  // entry of each row, plus the entry count
};

Result<std::shared_ptr<const WalkedPage>> walk_repeated_page(const RepeatedFullZipPage& page, pv::Bytes bytes,
                                                             uint64_t rows) {
  auto out = std::make_shared<WalkedPage>();
  const uint64_t w = page.parser.bytes_per_word(), size = bytes.size();
  const uint8_t* base = bytes.data();
  uint64_t at = 0;
  while (at < size) {
    if (size - at < w) return pv::Err(corrupt_page("A full-zip page ends inside a control word"));
    const size_t e = out->rep.size();
    page.parser.parse_word(base + at, out->rep, out->def);
    at += w;
    const uint16_t r = out->rep.size() > e ? out->rep[e] : 0;
    if (r > page.max_rep)
      return pv::Err(corrupt_page(
          fmt::format("A full-zip repetition level {} above the {} lists of the column", r, page.max_rep)));
    if (e == 0 && r != page.max_rep) return pv::Err(corrupt_page("A full-zip page of lists that starts inside a row"));
    if (r == page.max_rep) out->row_starts.push_back(e);
    const bool slot = out->def.size() <= e || !page.max_visible || out->def[e] <= *page.max_visible;
    if (!slot) {
      out->value_at.push_back(UINT64_MAX);
      out->value_len.push_back(0);
      continue;
    }
    uint64_t len = page.value_bytes;
    if (page.length_bytes) {
      if (size - at < page.length_bytes) return pv::Err(corrupt_page("A full-zip page ends inside an entry's length"));
      len = read_length(base + at, page.length_bytes);
      at += page.length_bytes;
    }
    if (len > size - at) return pv::Err(corrupt_page("A full-zip value reaches past the end of its page"));
    out->value_at.push_back(at);
    out->value_len.push_back(len);
    at += len;
  }
  if (page.parser.has_rep() && out->rep.size() != out->value_at.size())
    return pv::Err(Error::internal("a control word without its repetition level"));
  if (out->row_starts.size() != rows)
    return pv::Err(corrupt_page(
        fmt::format("A full-zip page of {} rows whose repetition levels start {} rows", rows, out->row_starts.size())));
  out->row_starts.push_back(out->value_at.size());
  out->bytes = std::move(bytes);
  return std::shared_ptr<const WalkedPage>(std::move(out));
}

class RepeatedFullZipDecodeTask final : public DecodePageTask {
 public:
  RepeatedFullZipDecodeTask(RepeatedFullZipPageRef page, std::shared_ptr<const WalkedPage> walked,
                            std::vector<RowRange> rows)
      : page_(std::move(page)), walked_(std::move(walked)), rows_(std::move(rows)) {}

  Result<PageDecodeOutput> decode() override {
    const auto& page = *page_;
    const auto& wp = *walked_;
    uint64_t entries = 0, values = 0, bytes = 0;
    for (const auto& r : rows_)
      for (uint64_t e = wp.row_starts[r.start]; e < wp.row_starts[r.end]; ++e, ++entries)
        if (wp.value_at[e] != UINT64_MAX) ++values, bytes += wp.value_len[e];
    const bool wide = page.length_bytes == 8;
    if (page.length_bytes == 4 && bytes > UINT32_MAX)
      return pv::Err(corrupt_page("A full-zip page of 32-bit lengths holds more than 4 GiB of values"));
    std::vector<uint8_t> data;
    data.reserve(bytes);
    std::vector<uint32_t> off32;
    std::vector<uint64_t> off64;
    if (page.length_bytes) {
      if (wide)
        off64.reserve(values + 1), off64.push_back(0);
      else
        off32.reserve(values + 1), off32.push_back(0);
    }
    std::optional<Levels> rep, def;
    if (page.parser.has_rep()) rep.emplace(), rep->reserve(entries);
    if (page.parser.has_def()) def.emplace(), def->reserve(entries);
    for (const auto& r : rows_) {
      const uint64_t a = wp.row_starts[r.start], b = wp.row_starts[r.end];
      if (rep) rep->insert(rep->end(), wp.rep.begin() + a, wp.rep.begin() + b);
      if (def) def->insert(def->end(), wp.def.begin() + a, wp.def.begin() + b);
      for (uint64_t e = a; e < b; ++e) {
        if (wp.value_at[e] == UINT64_MAX) continue;
        const uint8_t* p = wp.bytes.data() + wp.value_at[e];
        data.insert(data.end(), p, p + wp.value_len[e]);
        if (!page.length_bytes) continue;
        if (wide)
          off64.push_back(data.size());
        else
          off32.push_back(static_cast<uint32_t>(data.size()));
      }
    }
    DataBlock block;
    if (page.length_bytes) {
      VexilBuffer offsets =
          wide ? VexilBuffer::from_typed_list(std::move(off64)) : VexilBuffer::from_typed_list(std::move(off32));
      block = DataBlock(data::VariableWidthBlock{VexilBuffer(std::move(data)), std::move(offsets),
                                                 static_cast<uint8_t>(wide ? 64 : 32), values,
                                                 statistics::new_block_info()});
    } else if (values == 0) {
      block = DataBlock(data::AllNullDataBlock{0});
    } else {
      block = PV_TRY(page.value_decompressor->decompress(VexilBuffer(std::move(data)), values));
    }
    return PageDecodeOutput{std::move(block), LevelUnraveler(std::move(rep), std::move(def), page.def_meaning, values)};
  }

 private:
  RepeatedFullZipPageRef page_;
  std::shared_ptr<const WalkedPage> walked_;
  std::vector<RowRange> rows_;
};

using RepeatedFullZipDecoder = FetchedFullZipDecoder<RepeatedFullZipDecodeTask, RepeatedFullZipPageRef, WalkedPage>;

class RepeatedFullZipScheduler final : public PageLayoutScheduler {
 public:
  static Result<std::shared_ptr<RepeatedFullZipScheduler>> make(const pb::FullZipLayout& layout, const PageInfo& info,
                                                                const DecompressorStrategyPtr& strategy) {
    if (info.buffer_offsets_and_sizes.empty()) return pv::Err(corrupt_page("A full-zip page without its buffer"));
    if (!layout.value_compression) return pv::Err(corrupt_page("A full-zip page without its value encoding"));
    if (layout.bits_rep > 255 || layout.bits_def > 255)
      return pv::Err(
          corrupt_page(fmt::format("A full-zip page with level widths {} and {}", layout.bits_rep, layout.bits_def)));
    auto page = std::make_shared<RepeatedFullZipPage>();
    page->parser = PV_TRY(repdef::CtrlWordParser::make(layout.bits_rep, layout.bits_def));
    page->def_meaning = PV_TRY(kinds_of(layout.layers));
    page->max_rep = repdef::count_list_layers(*page->def_meaning);
    page->max_visible = repdef::max_visible_def_level(*page->def_meaning);
    if (page->max_rep == 0 || repdef::bit_width_of(page->max_rep) > layout.bits_rep)
      return pv::Err(corrupt_page(
          fmt::format("A full-zip page of {}-bit repetition levels under {} lists", layout.bits_rep, page->max_rep)));
    if (auto bits = physical::variable_per_value_offset_bits(*layout.value_compression)) {
      if (*bits != 32 && *bits != 64)
        return pv::Err(corrupt_page(fmt::format("A full-zip page of {}-bit value lengths", *bits)));
      page->length_bytes = *bits / 8;
    } else {
      page->value_decompressor = PV_TRY(strategy->create_fixed_per_value_decompressor(*layout.value_compression));
      const uint64_t width = page->value_decompressor->bits_per_value();
      if (width % 8 != 0) return pv::Err(Error::internal(fmt::format("A full-zip page of {}-bit values", width)));
      // Zero-byte values are refused as in the fixed-width page above.
      if (width == 0) return pv::Err(corrupt_page("A full-zip page of 0-bit values"));
      page->value_bytes = width / 8;
    }
    auto s = std::make_shared<RepeatedFullZipScheduler>();
    s->position_ = info.buffer_offsets_and_sizes[0].first;
    s->size_ = info.buffer_offsets_and_sizes[0].second;
    s->priority_ = info.priority;
    s->rows_ = info.num_rows;
    uint64_t need = 0;
    if (__builtin_mul_overflow(s->rows_, uint64_t(page->parser.bytes_per_word()), &need) || need > s->size_)
      return pv::Err(corrupt_page(fmt::format("A full-zip page of {} bytes cannot hold {} rows", s->size_, s->rows_)));
    s->page_ = std::move(page);
    return s;
  }

  void debug_fmt(pv::DebugWriter& w) const override {
    w.record("RepeatedFullZipScheduler").field("data_buf_position", position_).field("rows_in_page", rows_).finish();
  }
  Task<Status> initialize(EncodingsIoPtr) override { co_return Status{}; }

  Task<Result<PageLayoutDecoderPtr>> schedule_ranges(std::vector<RowRange> ranges, EncodingsIoPtr io) override {
    return walked_when_read(page_, read_whole_page(ranges, rows_, position_, size_, priority_, io), rows_of(ranges),
                            rows_);
  }

  static Task<Result<PageLayoutDecoderPtr>> walked_when_read(RepeatedFullZipPageRef page,
                                                             Task<Result<WholePageRead>> reading, uint64_t rows,
                                                             uint64_t page_rows) {
    auto read = co_await std::move(reading);
    if (!read) co_return pv::Err(std::move(read).error());
    std::shared_ptr<const WalkedPage> walked;
    if (read.value().bytes) {
      auto w = walk_repeated_page(*page, std::move(*read.value().bytes), page_rows);
      if (!w) co_return pv::Err(std::move(w).error());
      walked = std::move(w).value();
    }
    co_return PageLayoutDecoderPtr(
        std::make_unique<RepeatedFullZipDecoder>(page, std::move(walked), std::move(read.value().wanted), rows));
  }

 private:
  uint64_t position_ = 0, size_ = 0, priority_ = 0, rows_ = 0;
  RepeatedFullZipPageRef page_;
};

// ---------------------------------------------------------------------------
// All-null pages.

class AllNullTask final : public DecodePageTask {
 public:
  AllNullTask(uint64_t num_values, std::optional<Levels> rep, std::optional<Levels> def, KindsRef meaning,
              uint64_t entries)
      : n_(num_values), rep_(std::move(rep)), def_(std::move(def)), meaning_(std::move(meaning)), entries_(entries) {}
  // A task whose rows the page's levels do not hold: its decode fails.
  explicit AllNullTask(Error failure) : n_(0), entries_(0), failure_(std::move(failure)) {}
  Result<PageDecodeOutput> decode() override {
    if (failure_) return pv::Err(std::move(*failure_));
    return PageDecodeOutput{DataBlock(data::AllNullDataBlock{n_}),
                            LevelUnraveler(std::move(rep_), std::move(def_), meaning_, entries_)};
  }

 private:
  uint64_t n_;
  std::optional<Levels> rep_, def_;
  KindsRef meaning_;
  uint64_t entries_;
  std::optional<Error> failure_;
};

class SimpleAllNullDecoder final : public PageLayoutDecoder {
 public:
  explicit SimpleAllNullDecoder(uint64_t rows) : rows_(rows) {}
  Result<std::unique_ptr<DecodePageTask>> drain(uint64_t n) override {
    static const KindsRef meaning = std::make_shared<const std::vector<RepDefLayerKind>>(
        std::vector<RepDefLayerKind>{RepDefLayerKind::NullableItem});
    return std::unique_ptr<DecodePageTask>(std::make_unique<AllNullTask>(n, std::nullopt, Levels(n, 1), meaning, n));
  }
  uint64_t num_rows() const override { return rows_; }

 private:
  uint64_t rows_;
};

class SimpleAllNullScheduler final : public PageLayoutScheduler {
 public:
  void debug_fmt(pv::DebugWriter& w) const override { w.write("SimpleAllNullScheduler"); }
  Task<Status> initialize(EncodingsIoPtr) override { co_return Status{}; }
  Task<Result<PageLayoutDecoderPtr>> schedule_ranges(std::vector<RowRange> ranges, EncodingsIoPtr) override {
    co_return PageLayoutDecoderPtr(std::make_unique<SimpleAllNullDecoder>(rows_of(ranges)));
  }
};

struct ComplexLevels {
  std::optional<Levels> rep, def;
  KindsRef meaning;
  std::vector<uint64_t> row_starts;  // level entry of each row, plus the end
  std::optional<uint16_t> max_visible;
};

class ComplexAllNullDecoder final : public PageLayoutDecoder {
 public:
  ComplexAllNullDecoder(std::shared_ptr<const ComplexLevels> l, std::vector<RowRange> ranges)
      : l_(std::move(l)), ranges_(ranges.begin(), ranges.end()), rows_(rows_of(ranges)) {}
  Result<std::unique_ptr<DecodePageTask>> drain(uint64_t n) override {
    auto taken = take_rows(ranges_, n);
    if (rows_of(taken) != n) return pv::Err(Error::internal("more rows drained than an all-null page scheduled"));
    std::optional<Levels> rep, def;
    if (l_->rep) rep.emplace();
    if (l_->def) def.emplace();
    uint64_t entries = 0, values = 0;
    for (const auto& r : taken) {
      // The levels hold one entry per row of the page as written: rows past
      // them (or past the shorter of the two lists) break that.
      if (r.end >= l_->row_starts.size() || (l_->rep && l_->row_starts[r.end] > l_->rep->size()) ||
          (l_->def && l_->row_starts[r.end] > l_->def->size()))
        return std::unique_ptr<DecodePageTask>(std::make_unique<AllNullTask>(
            Error::internal(fmt::format("rows {}..{} lie past the levels of an all-null page", r.start, r.end))));
      uint64_t a = l_->row_starts[r.start], b = l_->row_starts[r.end];
      // The block holds one null per value slot, as a page with values
      // would: entries of null or empty lists own none. Counting them as
      // rows would give the item layer nulls that no list holds and shift
      // the items of every later page of the column.
      if (rep) rep->insert(rep->end(), l_->rep->begin() + a, l_->rep->begin() + b);
      if (def) def->insert(def->end(), l_->def->begin() + a, l_->def->begin() + b);
      for (uint64_t e = a; e < b; ++e)
        if (!l_->def || !l_->max_visible || (*l_->def)[e] <= *l_->max_visible) ++values;
      entries += b - a;
    }
    return std::unique_ptr<DecodePageTask>(
        std::make_unique<AllNullTask>(values, std::move(rep), std::move(def), l_->meaning, entries));
  }
  uint64_t num_rows() const override { return rows_; }

 private:
  std::shared_ptr<const ComplexLevels> l_;
  std::deque<RowRange> ranges_;
  uint64_t rows_;
};

class ComplexAllNullScheduler final : public PageLayoutScheduler {
 public:
  ComplexAllNullScheduler(const PageInfo& info, KindsRef meaning)
      : buffers_(info.buffer_offsets_and_sizes.begin(), info.buffer_offsets_and_sizes.end()),
        rows_(info.num_rows),
        meaning_(std::move(meaning)) {}
  // The levels appear once the page is initialized.
  void debug_fmt(pv::DebugWriter& w) const override {
    w.record("ComplexAllNullScheduler")
        .field("buffer_offsets_and_sizes", buffers_)
        .field("def_meaning", *meaning_)
        .field("rep", levels_ ? levels_->rep : std::nullopt)
        .field("def", levels_ ? levels_->def : std::nullopt)
        .finish();
  }

  Task<Status> initialize(EncodingsIoPtr io) override {
    if (buffers_.size() < 2) return settled(pv::Err(corrupt_page("An all-null page without its two level buffers")));
    std::vector<ByteRange> reads;
    bool has_rep = buffers_[0].second != 0, has_def = buffers_[1].second != 0;
    if (has_rep) reads.push_back({buffers_[0].first, buffers_[0].first + buffers_[0].second});
    if (has_def) reads.push_back({buffers_[1].first, buffers_[1].first + buffers_[1].second});
    return levels_when_read(io->submit_request(std::move(reads), 0), has_rep, has_def);
  }

 private:
  Task<Status> levels_when_read(PendingIo pending, bool has_rep, bool has_def) {
    auto got = co_await pending.wait();
    if (!got) co_return pv::Err(std::move(got).error());
    auto bufs = std::move(got).value();
    auto l = std::make_shared<ComplexLevels>();
    l->meaning = meaning_;
    l->max_visible = repdef::max_visible_def_level(*meaning_);
    size_t at = 0;
    if (has_rep) l->rep = u16_levels(bufs.at(at++));
    if (has_def) l->def = u16_levels(bufs.at(at++));
    // A row starts at each entry whose repetition level is the largest.
    // Levels that describe another number of rows than the page holds are
    // read as far as they go: a task of rows past them fails.
    uint16_t max_rep = repdef::count_list_layers(*meaning_);
    uint64_t entries = l->rep ? l->rep->size() : l->def ? l->def->size() : rows_;
    for (uint64_t e = 0; e < entries; ++e)
      if (!l->rep || max_rep == 0 || (*l->rep)[e] == max_rep) l->row_starts.push_back(e);
    l->row_starts.push_back(entries);
    levels_ = std::move(l);
    co_return Status{};
  }

 public:
  // Scheduling reads nothing and never fails: rows the levels do not hold
  // fail the task that decodes them.
  Task<Result<PageLayoutDecoderPtr>> schedule_ranges(std::vector<RowRange> ranges, EncodingsIoPtr) override {
    if (!levels_) co_return pv::Err(Error::internal("an all-null page scheduled before it was initialized"));
    co_return PageLayoutDecoderPtr(std::make_unique<ComplexAllNullDecoder>(levels_, std::move(ranges)));
  }

 private:
  std::vector<std::pair<uint64_t, uint64_t>> buffers_;
  uint64_t rows_;
  KindsRef meaning_;
  std::shared_ptr<const ComplexLevels> levels_;
};

}  // namespace

Result<PageLayoutSchedulerPtr> page_info_to_scheduler(const PageInfo& page, const DecompressorStrategyPtr& strategy) {
  const auto* layout = page.encoding.as_structural();
  if (!layout) return pv::Err(Error::internal("Expected a structural encoding"));
  if (const auto* m = std::get_if<pb::MiniBlockLayout>(&layout->layout))
    return PageLayoutSchedulerPtr(PV_TRY(MiniBlockScheduler::make(*m, page, strategy)));
  if (const auto* f = std::get_if<pb::FullZipLayout>(&layout->layout)) {
    if (f->bits_rep > 0) return PageLayoutSchedulerPtr(PV_TRY(RepeatedFullZipScheduler::make(*f, page, strategy)));
    if (f->value_compression) {
      if (auto bits = physical::variable_per_value_offset_bits(*f->value_compression))
        return PageLayoutSchedulerPtr(PV_TRY(VariableFullZipScheduler::make(*f, page, *bits)));
    }
    return PageLayoutSchedulerPtr(PV_TRY(FullZipScheduler::make(*f, page, strategy)));
  }
  if (const auto* a = std::get_if<pb::AllNullLayout>(&layout->layout)) {
    auto kinds = PV_TRY(kinds_of(a->layers));
    if (kinds->size() == 1 && (*kinds)[0] == RepDefLayerKind::NullableItem)
      return PageLayoutSchedulerPtr(std::make_shared<SimpleAllNullScheduler>());
    return PageLayoutSchedulerPtr(std::make_shared<ComplexAllNullScheduler>(page, std::move(kinds)));
  }
  return pv::Err(not_supported("A structural page without a layout"));
}

// ---------------------------------------------------------------------------
// Leaf columns.

Result<std::shared_ptr<StructuralPrimitiveFieldScheduler>> StructuralPrimitiveFieldScheduler::try_new(
    decoder::ColumnInfoRef column, DecompressorStrategyPtr strategy) {
  if (!column) return pv::Err(Error::internal("a leaf scheduler without its column"));
  auto s = std::make_shared<StructuralPrimitiveFieldScheduler>();
  s->column_index_ = column->index;
  uint64_t rows = 0;
  s->pages_.reserve(column->page_infos.size());
  for (size_t i = 0; i < column->page_infos.size(); ++i) {
    const auto& p = column->page_infos[i];
    auto scheduler = PV_TRY(page_info_to_scheduler(p, strategy));
    if (rows + p.num_rows < rows) return pv::Err(corrupt_page("the pages of a column hold too many rows"));
    rows += p.num_rows;
    s->pages_.push_back({p.num_rows, i, std::move(scheduler)});
  }
  s->num_rows_ = rows;
  return s;
}

namespace {

// Awaits every task in order; the first failure, in that order, is the
// result.
Task<Status> first_failure(std::vector<Task<Status>> tasks) {
  std::optional<Error> failed;
  for (auto& t : tasks) {
    auto st = co_await std::move(t);
    if (!st && !failed) failed = std::move(st).error();
  }
  if (failed) co_return pv::Err(std::move(*failed));
  co_return Status{};
}

// Joins every spawned task, also after a failure, so that none outlives
// the caller; the first failure in task order is the result.
template <class T>
Task<Result<std::vector<T>>> join_in_order(std::vector<pv::runtime::JoinHandle<Result<T>>> handles,
                                           std::string_view lost) {
  std::vector<T> out;
  out.reserve(handles.size());
  std::optional<Error> failed;
  for (auto& h : handles) {
    auto joined = co_await h.join();
    if (!joined) {
      if (!failed) failed = Error::internal(std::string(lost) + joined.error().message);
      continue;
    }
    auto value = std::move(joined).value();
    if (!value) {
      if (!failed) failed = std::move(value).error();
      continue;
    }
    out.push_back(std::move(value).value());
  }
  if (failed) co_return pv::Err(std::move(*failed));
  co_return out;
}

}  // namespace

Task<Status> StructuralPrimitiveFieldScheduler::initialize(EncodingsIoPtr io) {
  // Every page's metadata reads go out when this is called, before the
  // first is awaited.
  std::vector<Task<Status>> inits;
  inits.reserve(pages_.size());
  for (auto& p : pages_) inits.push_back(p.scheduler->initialize(io));
  return first_failure(std::move(inits));
}

void StructuralPrimitiveFieldScheduler::debug_fmt(pv::DebugWriter& w) const {
  w.record("StructuralPrimitiveFieldScheduler")
      .field_with("page_schedulers",
                  [&](pv::DebugWriter& w) {
                    auto l = w.list();
                    for (const auto& p : pages_) {
                      l.item_with([&](pv::DebugWriter& w) {
                        w.record("PageInfoAndScheduler")
                            .field("page_index", uint64_t(p.page_index))
                            .field("num_rows", p.num_rows)
                            .field_with("scheduler", [&](pv::DebugWriter& w) { p.scheduler->debug_fmt(w); })
                            .finish();
                      });
                    }
                    l.finish();
                  })
      .field("column_index", column_index_)
      .finish();
}

Task<Result<StructuralPrimitiveFieldSchedulerRef>> StructuralSchedulerCache::get(decoder::ColumnInfoRef column,
                                                                                  uint64_t strategy_key,
                                                                                  DecompressorStrategyPtr strategy,
                                                                                  EncodingsIoPtr io) {
  std::shared_ptr<Cell> cell;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = cells_[{column.get(), strategy_key}];
    if (!slot) slot = std::make_shared<Cell>();
    cell = slot;
  }
  auto got = co_await cell->get_or_try_init(
      [&]() -> Task<Result<StructuralPrimitiveFieldSchedulerRef>> {
        auto made = StructuralPrimitiveFieldScheduler::try_new(column, strategy);
        if (!made) co_return pv::Err(std::move(made).error());
        auto st = co_await made.value()->initialize(io);
        if (!st) co_return pv::Err(std::move(st).error());
        co_return StructuralPrimitiveFieldSchedulerRef(std::move(made).value());
      });
  if (!got) co_return pv::Err(std::move(got).error());
  co_return *got.value();
}

size_t StructuralSchedulerCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& [key, cell] : cells_) n += cell->get() ? 1 : 0;
  return n;
}

uint64_t StructuralPrimitiveFieldScheduler::num_rows() const { return num_rows_; }

namespace {

// Awaits the reads of `n` scheduled rows of one page and drains them.
Task<Result<std::unique_ptr<DecodePageTask>>> load_page_rows(Task<Result<PageLayoutDecoderPtr>> scheduled, uint64_t n) {
  auto decoder = co_await std::move(scheduled);
  if (!decoder) co_return pv::Err(std::move(decoder).error());
  co_return decoder.value()->drain(n);
}

// Decodes one page's drained rows. `keep` holds the column's scheduler
// while the task runs.
Task<Result<PageDecodeOutput>> decode_page_rows(std::unique_ptr<DecodePageTask> task,
                                                std::shared_ptr<const void> keep) {
  auto out = task->decode();
  if (!out) co_return pv::Err(decoder::decode_batch_error(out.error()));
  co_return std::move(out);
}

// The blocks of consecutive pages as one block, each byte copied once into
// fresh memory; none for shapes joined through Arrow instead.
Result<std::optional<DataBlock>> join_blocks(std::vector<DataBlock>& blocks) {
  using Out = std::optional<DataBlock>;
  if (blocks.empty()) return Out();
  if (blocks[0].is<FixedWidthDataBlock>()) {
    const uint64_t bits = blocks[0].as<FixedWidthDataBlock>().bits_per_value;
    if (bits == 0 || bits % 8 != 0) return Out();
    uint64_t values = 0;
    for (const auto& b : blocks) {
      if (!b.is<FixedWidthDataBlock>() || b.as<FixedWidthDataBlock>().bits_per_value != bits) return Out();
      const auto& fw = b.as<FixedWidthDataBlock>();
      if (fw.data.size() < fw.num_values * (bits / 8)) return pv::Err(corrupt_page("a page decoded short values"));
      values += fw.num_values;
    }
    OutputBuffer out(values * (bits / 8));
    uint64_t at = 0;
    for (const auto& b : blocks) {
      const auto& fw = b.as<FixedWidthDataBlock>();
      const uint64_t len = fw.num_values * (bits / 8);
      if (len) std::memcpy(out.data() + at, fw.data.data(), len);
      at += len;
    }
    return Out(DataBlock(
        FixedWidthDataBlock{VexilBuffer(std::move(out).finish(at)), bits, values, statistics::new_block_info()}));
  }
  if (blocks[0].is<data::FixedSizeListBlock>()) {
    const uint64_t dim = blocks[0].as<data::FixedSizeListBlock>().dimension;
    // Every block is checked before any child is taken: the blocks go the
    // other road whole when one of them is not such a list (a page whose
    // rows hold no value).
    for (const auto& b : blocks)
      if (!b.is<data::FixedSizeListBlock>() || b.as<data::FixedSizeListBlock>().dimension != dim) return Out();
    std::vector<DataBlock> children;
    for (auto& b : blocks) children.push_back(std::move(*b.as<data::FixedSizeListBlock>().child));
    auto joined = join_blocks(children);
    if (!joined || !joined.value()) {
      // Put the children back for the caller's other road.
      for (size_t i = 0; i < blocks.size(); ++i)
        *blocks[i].as<data::FixedSizeListBlock>().child = std::move(children[i]);
      if (!joined) return pv::Err(std::move(joined).error());
      return Out();
    }
    return Out(DataBlock(data::FixedSizeListBlock{std::make_unique<DataBlock>(std::move(*joined.value())), dim}));
  }
  if (blocks[0].is<VariableWidthBlock>()) {
    const uint8_t bits = blocks[0].as<VariableWidthBlock>().bits_per_offset;
    if (bits != 32 && bits != 64) return Out();
    uint64_t values = 0, bytes = 0;
    for (const auto& b : blocks) {
      if (!b.is<VariableWidthBlock>() || b.as<VariableWidthBlock>().bits_per_offset != bits) return Out();
      const auto& vw = b.as<VariableWidthBlock>();
      if (vw.offsets.size() < (vw.num_values + 1) * (bits / 8))
        return pv::Err(corrupt_page("a page decoded fewer offsets than values"));
      const uint64_t first = offset_at(vw.offsets, bits, 0), last = offset_at(vw.offsets, bits, vw.num_values);
      if (last < first || last > vw.data.size()) return pv::Err(corrupt_page("a page decoded offsets past its data"));
      values += vw.num_values;
      bytes += last - first;
    }
    if (bits == 32 && bytes > uint64_t(INT32_MAX)) return Out();
    const uint64_t ob = bits / 8;
    OutputBuffer data(bytes), offsets((values + 1) * ob);
    uint64_t at = 0, k = 0;
    auto put = [&](uint64_t v) {
      if (bits == 32) {
        const uint32_t x = static_cast<uint32_t>(v);
        std::memcpy(offsets.data() + 4 * k, &x, 4);
      } else {
        std::memcpy(offsets.data() + 8 * k, &v, 8);
      }
      ++k;
    };
    put(0);
    for (const auto& b : blocks) {
      const auto& vw = b.as<VariableWidthBlock>();
      const uint64_t first = offset_at(vw.offsets, bits, 0), last = offset_at(vw.offsets, bits, vw.num_values);
      if (last > first) std::memcpy(data.data() + at, vw.data.data() + first, last - first);
      uint64_t prev = first;
      for (uint64_t i = 1; i <= vw.num_values; ++i) {
        const uint64_t o = offset_at(vw.offsets, bits, i);
        if (o < prev || o > last) return pv::Err(corrupt_page("a page decoded offsets out of order"));
        put(at + (o - first));
        prev = o;
      }
      at += last - first;
    }
    return Out(DataBlock(VariableWidthBlock{VexilBuffer(std::move(data).finish(at)),
                                            VexilBuffer(std::move(offsets).finish(k * ob)), bits, values,
                                            statistics::new_block_info()}));
  }
  return Out();
}

}  // namespace

Task<Result<LeafRows>> StructuralPrimitiveFieldScheduler::read(std::vector<RowRange> ranges, col::DataType type,
                                                               EncodingsIoPtr io, bool validate) const {
  auto steps = plan(ranges, false, pv::tracing::enabled(pv::tracing::Level::trace));
  if (!steps) co_return pv::Err(std::move(steps).error());
  for (const auto& step : steps.value()) trace_step(step);
  co_return co_await finish_read(schedule(std::move(steps).value(), io), std::move(type), validate);
}

void StructuralPrimitiveFieldScheduler::trace_step(const Step& step) {
  for (const auto& m : step.trace) PV_TRACE("vexil_encoding::encodings::logical::primitive", "{}", m);
}

Result<std::vector<StructuralPrimitiveFieldScheduler::Step>> StructuralPrimitiveFieldScheduler::plan(
    const std::vector<RowRange>& ranges, bool single_rows, bool with_trace) const {
  auto planned = plan_partly(ranges, single_rows, with_trace);
  if (planned.past) return pv::Err(rows_past_column());
  return std::move(planned.steps);
}

StructuralPrimitiveFieldScheduler::PartialPlan StructuralPrimitiveFieldScheduler::plan_partly(
    const std::vector<RowRange>& ranges, bool single_rows, bool with_trace) const {
  PartialPlan out;
  auto& steps = out.steps;
  uint64_t page_start = 0;
  size_t ri = 0;
  // Each touched page is one step: it names the range it starts with, the
  // pages before it that hold none of the rows, then the rows it gives.
  std::vector<std::string> trace;
  std::optional<uint64_t> step_range_start;
  for (size_t pi = 0; pi < pages_.size() && ri < ranges.size(); ++pi) {
    const auto& page = pages_[pi];
    const uint64_t page_end = page_start + page.num_rows;
    if (!step_range_start) {
      // Rows taken one by one are each a range of their own: the step
      // starts with the first row of the range not yet scheduled.
      const uint64_t first = single_rows ? std::max(ranges[ri].start, page_start) : ranges[ri].start;
      const uint64_t end = single_rows ? first + 1 : ranges[ri].end;
      step_range_start = first;
      if (with_trace)
        trace.push_back(
            fmt::format("Current range is {}..{} and current page has {} rows", first, end, page.num_rows));
    }
    std::vector<RowRange> local;
    for (size_t k = ri; k < ranges.size(); ++k) {
      const auto& r = ranges[k];
      if (r.start >= page_end) break;
      uint64_t a = std::max(r.start, page_start), b = std::min(r.end, page_end);
      if (a < b) local.push_back({a - page_start, b - page_start});
    }
    while (ri < ranges.size() && ranges[ri].end <= page_end) ++ri;
    if (local.empty()) {
      if (with_trace) trace.push_back(fmt::format("Skipping entire page of {} rows", page.num_rows));
    } else {
      if (with_trace)
        trace.push_back(fmt::format(
            "Scheduling {} rows across {} ranges from page with {} rows (priority={}, column_index={}, page_index={})",
            rows_of(local), single_rows ? rows_of(local) : local.size(), page.num_rows, *step_range_start,
            column_index_, page.page_index));
      step_range_start.reset();
      steps.push_back({pi, std::move(local), std::move(trace)});
      trace.clear();
    }
    page_start = page_end;
  }
  out.past = ri < ranges.size();
  if (out.past) out.tail = std::move(trace);
  return out;
}

StructuralPrimitiveFieldScheduler::PendingRead StructuralPrimitiveFieldScheduler::schedule(
    std::vector<Step> steps, const EncodingsIoPtr& io) const {
  PendingRead read;
  read.pages.reserve(steps.size());
  for (auto& step : steps) {
    auto scheduled = pages_[step.page].scheduler->schedule_ranges(step.local, io);
    read.pages.push_back({std::move(step.local), std::move(scheduled)});
  }
  return read;
}

Result<StructuralPrimitiveFieldScheduler::PendingRead> StructuralPrimitiveFieldScheduler::begin_read(
    const std::vector<RowRange>& ranges, EncodingsIoPtr io) const {
  return schedule(PV_TRY(plan(ranges, false, false)), io);
}

Task<Result<LeafRows>> StructuralPrimitiveFieldScheduler::finish_read(PendingRead read, col::DataType type,
                                                                      bool validate) const {
  auto loaded = co_await load_read(std::move(read));
  if (!loaded) co_return pv::Err(std::move(loaded).error());
  co_return co_await decode_read(std::move(loaded).value(), std::move(type), validate);
}

Task<Result<StructuralPrimitiveFieldScheduler::LoadedRead>> StructuralPrimitiveFieldScheduler::load_read(
    PendingRead read) {
  // Every page's reads are out already: awaiting them one after the other
  // waits for the slowest.
  LoadedRead out;
  out.pages.reserve(read.pages.size());
  for (auto& page : read.pages) {
    auto task = co_await load_page_rows(std::move(page.scheduled), rows_of(page.local));
    if (!task) co_return pv::Err(std::move(task).error());
    out.pages.push_back(std::move(task).value());
  }
  co_return out;
}

Task<Result<LeafRows>> StructuralPrimitiveFieldScheduler::decode_read(LoadedRead read, col::DataType type,
                                                                      bool validate) const {
  // One page decodes here; several decode side by side on the compute pool.
  // Every spawned page is joined before this returns, also after a failure,
  // so none outlives the scheduler.
  std::vector<PageDecodeOutput> outputs;
  if (read.pages.size() == 1) {
    auto out = co_await decode_page_rows(std::move(read.pages[0]), nullptr);
    if (!out) co_return pv::Err(std::move(out).error());
    outputs.push_back(std::move(out).value());
  } else if (!read.pages.empty()) {
    std::vector<pv::runtime::JoinHandle<Result<PageDecodeOutput>>> handles;
    handles.reserve(read.pages.size());
    // A spawned page keeps this scheduler alive, should this read be
    // cancelled before it has joined them.
    std::shared_ptr<const void> keep = weak_from_this().lock();
    for (auto& page : read.pages)
      handles.push_back(
          pv::runtime::spawn_joinable(pv::runtime::cpu_executor(), decode_page_rows(std::move(page), keep)));
    auto joined = co_await join_in_order(std::move(handles), "a page decode task failed: ");
    if (!joined) co_return pv::Err(std::move(joined).error());
    outputs = std::move(joined).value();
  }

  std::vector<LevelUnraveler> levels;
  std::vector<DataBlock> blocks;
  levels.reserve(outputs.size());
  for (auto& o : outputs) {
    levels.push_back(std::move(o.repdef));
    blocks.push_back(std::move(o.data));
  }
  col::ArrayRef values;
  if (blocks.empty()) {
    values = col::make_array(col::ArrayData::new_null(type, 0));
  } else {
    std::optional<DataBlock> one;
    if (blocks.size() == 1) {
      one = std::move(blocks[0]);
    } else {
      auto joined = join_blocks(blocks);
      if (!joined) co_return pv::Err(decoder::decode_batch_error(joined.error()));
      one = std::move(joined).value();
    }
    if (one) {
      auto arrow = DataBlock::into_arrow(std::move(*one), type, validate);
      if (!arrow) co_return pv::Err(decoder::decode_batch_error(arrow.error()));
      values = col::make_array(std::move(arrow).value());
    } else {
      std::vector<col::ArrayRef> arrays;
      for (auto& b : blocks) {
        auto arrow = DataBlock::into_arrow(std::move(b), type, validate);
        if (!arrow) co_return pv::Err(decoder::decode_batch_error(arrow.error()));
        arrays.push_back(col::make_array(std::move(arrow).value()));
      }
      auto joined = col::concat(arrays);
      if (!joined) co_return pv::Err(decoder::decode_batch_error(Error::arrow(joined.error().display())));
      values = std::move(joined).value();
    }
  }
  co_return LeafRows{std::move(values), CompositeLevelUnraveler(std::move(levels))};
}

Result<col::ArrayRef> leaf_array(LeafRows& leaf) {
  const auto len = uint64_t(leaf.values->len());
  auto validity = PV_TRY(leaf.levels.unravel_item_validity(len));
  // A Null column keeps no mask; its layer is consumed all the same.
  if (leaf.values->type().id() == col::TypeId::Null) return leaf.values;
  std::optional<col::NullBuffer> nulls;
  if (validity) {
    // Every page checks its levels against its values, so the two agree by
    // the time the pages are joined.
    if (validity->len() != len)
      return pv::Err(
          Error::internal(fmt::format("the levels give a validity of {} values to an array of {}", validity->len(), len)));
    nulls = col::NullBuffer::from_bits_if_nulls(*validity);
  }
  return col::make_array(leaf.values->to_data().with_nulls_unchecked(nulls));
}

Result<col::ArrayRef> list_array_from_layer(const col::DataType& type, repdef::ListOffsets layer, col::ArrayRef items) {
  std::optional<col::NullBuffer> nulls;
  if (layer.validity) nulls = col::NullBuffer::from_bits_if_nulls(*layer.validity);
  if (type.id() == col::TypeId::LargeList) {
    auto a = col::LargeListArray::try_new(type.item_field(), col::Buffer::from_vector(std::move(layer.offsets)),
                                          std::move(items), std::move(nulls));
    if (!a) return pv::Err(vexil_core::error_from_arrow_error(a.error()));
    return col::ArrayRef(std::move(a).value());
  }
  if (type.id() != col::TypeId::List) return pv::Err(Error::internal("List decoder did not have a list field"));
  std::vector<int32_t> o(layer.offsets.begin(), layer.offsets.end());
  auto a = col::ListArray::try_new(type.item_field(), col::Buffer::from_vector(std::move(o)), std::move(items),
                                   std::move(nulls));
  if (!a) return pv::Err(vexil_core::error_from_arrow_error(a.error()));
  return col::ArrayRef(std::move(a).value());
}

// ---------------------------------------------------------------------------
// Batches.

namespace {

// The leaf columns of a field, in depth-first order.
// Every field the 2.1 writer stores in a column of its own is read as one:
// large strings and binaries and dictionary columns included, which a
// reader refusing them would leave written but unreadable.
bool is_leaf(const col::Field& f) {
  const auto& t = f.type();
  if (t.is_list()) return false;
  if (t.id() == col::TypeId::Struct) return encoder::is_packed_struct_v2_1(f.metadata());
  return true;
}

struct Rebuilt {
  col::ArrayRef array;
  std::vector<CompositeLevelUnraveler*> levels;
};

// `rows` is the row count of the level `f` is on when no list lies above
// it; a struct without fields has no column to take it from.
Result<Rebuilt> rebuild(const col::Field& f, std::vector<LeafRows>& leaves, size_t& next,
                        std::optional<uint64_t> rows) {
  const auto& t = f.type();
  if (is_leaf(f)) {
    if (next >= leaves.size()) return pv::Err(Error::internal("fewer leaf columns than the schema has"));
    auto& leaf = leaves[next++];
    auto a = PV_TRY(leaf_array(leaf));
    return Rebuilt{std::move(a), {&leaf.levels}};
  }
  if (t.is_list()) {
    auto child = PV_TRY(rebuild(*t.item_field(), leaves, next, std::nullopt));
    if (child.levels.empty()) return pv::Err(not_supported("a list without leaf columns cannot be read from a 2.1 file"));
    bool large = t.id() == col::TypeId::LargeList;
    std::optional<repdef::ListOffsets> first;
    for (auto* l : child.levels) {
      auto o = PV_TRY(l->unravel_list_offsets(large));
      if (!first) first = std::move(o);
    }
    auto out = PV_TRY(list_array_from_layer(t, std::move(*first), child.array));
    return Rebuilt{std::move(out), std::move(child.levels)};
  }
  // Struct.
  std::vector<col::ArrayRef> columns;
  std::vector<CompositeLevelUnraveler*> all;
  std::vector<std::vector<CompositeLevelUnraveler*>> per_child;
  for (const auto& c : t.fields()) {
    auto r = PV_TRY(rebuild(*c, leaves, next, rows));
    columns.push_back(std::move(r.array));
    per_child.push_back(std::move(r.levels));
  }
  if (columns.empty()) {
    if (!rows) return pv::Err(not_supported("a struct without fields cannot be read from a 2.1 file"));
    return Rebuilt{col::StructArray::new_empty_fields(int64_t(*rows), std::nullopt), {}};
  }
  uint64_t n = uint64_t(columns[0]->len());
  std::optional<col::BooleanBuffer> validity;
  bool first_child = true;
  for (auto& levels : per_child)
    for (auto* l : levels) {
      auto v = PV_TRY(l->unravel_item_validity(n));
      if (first_child) validity = std::move(v);
      first_child = false;
      all.push_back(l);
    }
  std::optional<col::NullBuffer> nulls;
  if (validity) nulls = col::NullBuffer::from_bits_if_nulls(*validity);
  auto s = col::StructArray::try_new(t.fields(), std::move(columns), nulls);
  if (!s) return pv::Err(corrupt_page(s.error().display()));
  return Rebuilt{std::move(s).value(), std::move(all)};
}

// A batch's rows and the reads of every leaf column for them, or the error
// that stopped them from going out.
struct PlannedBatch {
  std::vector<RowRange> ranges;
  uint64_t rows = 0;
  // The rows of the read this batch uses up: its own, or for the batch that
  // meets a scheduling failure, those it was cut for.
  uint64_t taken = 0;
  Result<std::vector<StructuralPrimitiveFieldScheduler::PendingRead>> reads;
};

// The batches whose reads go out ahead of the one handed out: as many as a
// scan keeps in flight by default, of at most kInPlaceSchedulingBytes (rows
// times the estimated row width) after the next one.
inline constexpr size_t kBatchesReadAhead = 16;

struct StreamState {
  std::vector<decoder::ColumnInfoRef> columns;
  std::vector<uint32_t> column_indices;
  col::SchemaRef schema;
  decoder::DecodeConfig config;
  std::vector<RowRange> selection;  // ascending
  size_t cursor = 0;
  uint64_t offset_in_range = 0;
  bool initialized = false;
  std::optional<Error> failed;
  std::vector<std::shared_ptr<const StructuralPrimitiveFieldScheduler>> leaves;
  std::vector<col::DataType> leaf_types;
  uint64_t row_bytes = 0;
  // The read's scheduling span, made once its columns are set up: each
  // batch schedules its rows inside it.
  pv::tracing::Span scheduling;
  // The rows asked by an index read.
  std::optional<size_t> take_rows;
  // Rows not yet handed to a batch, and those handed.
  uint64_t rows_left = 0, rows_drained = 0;
  // Rows not yet given to a planned batch, and the rows of the selection
  // planned so far.
  uint64_t rows_unplanned = 0, rows_planned = 0;
  // When the selection reaches past a leaf column: the rows of the selection
  // its scheduling gives before it fails, and the failure, until a batch
  // has met it.
  std::optional<uint64_t> scheduled_limit;
  std::optional<Error> scheduling_error;
  bool planning_done = false;
  // Batches whose rows are planned and whose reads are out, not yet handed
  // out, in order.
  std::deque<PlannedBatch> ahead;
  // Set once a batch of the read was noted as large.
  std::atomic<bool> warned_large_batch{false};
};

void collect_leaf_types(const col::Field& f, std::vector<col::DataType>& out) {
  if (is_leaf(f)) {
    out.push_back(f.type());
    return;
  }
  if (f.type().is_list()) return collect_leaf_types(*f.type().item_field(), out);
  for (const auto& c : f.type().fields()) collect_leaf_types(*c, out);
}

// A field of a type that has no decoder in 2.1 files, met where a struct
// or list builds the decoders of its children.
const col::Field* undecodable_field(const col::Field& f) {
  switch (f.type().id()) {
    case col::TypeId::ListView:
    case col::TypeId::LargeListView:
    case col::TypeId::Union:
    case col::TypeId::Map:
    case col::TypeId::RunEndEncoded:
      return &f;
    default:
      break;
  }
  if (is_leaf(f)) return nullptr;
  if (f.type().is_list()) return undecodable_field(*f.type().item_field());
  for (const auto& c : f.type().fields())
    if (const auto* bad = undecodable_field(*c)) return bad;
  return nullptr;
}

Task<Status> initialize_stream(std::shared_ptr<StreamState> s) {
  for (const auto& f : s->schema->fields()) {
    if (const auto* bad = undecodable_field(*f))
      co_return pv::Err(not_supported(fmt::format("the field `{}` of type {} cannot be read from a 2.1 file",
                                                  bad->name(), bad->type().to_string())));
  }
  for (const auto& f : s->schema->fields()) collect_leaf_types(*f, s->leaf_types);
  auto strategy = physical::core_decompressor_strategy();
  std::vector<std::shared_ptr<StructuralPrimitiveFieldScheduler>> fresh;
  std::vector<Task<Result<StructuralPrimitiveFieldSchedulerRef>>> kept;
  // Leaf i reads the column named by column_indices[i]; a leaf past the end
  // of that list, or an index past the file's columns, has no column to read.
  for (size_t i = 0; i < s->leaf_types.size(); ++i) {
    if (i >= s->column_indices.size() || s->column_indices[i] >= s->columns.size())
      co_return pv::Err(invalid_input("there were more fields in the schema than provided column indices / infos"));
    const uint32_t index = s->column_indices[i];
    // Full-zip pages of fixed-size lists are read as rows of the leaf's width.
    auto leaf_strategy = strategy;
    uint64_t row_bits = 0;
    if (s->leaf_types[i].id() == col::TypeId::FixedSizeList)
      if (auto row_bytes = decoder::fixed_row_bytes(s->leaf_types[i])) {
        row_bits = *row_bytes * 8;
        leaf_strategy = physical::decompressor_strategy_for_rows(strategy, row_bits);
      }
    if (s->config.structural_schedulers) {
      kept.push_back(s->config.structural_schedulers->get(s->columns[index], row_bits, std::move(leaf_strategy),
                                                          s->config.io));
      continue;
    }
    auto leaf = StructuralPrimitiveFieldScheduler::try_new(s->columns[index], std::move(leaf_strategy));
    if (!leaf) co_return pv::Err(std::move(leaf).error());
    fresh.push_back(std::move(leaf).value());
  }
  // Every column's pages are initialized together: their metadata reads all
  // go out before the first is awaited.
  if (!s->config.structural_schedulers) {
    std::vector<Task<Status>> inits;
    inits.reserve(fresh.size());
    for (const auto& leaf : fresh) inits.push_back(leaf->initialize(s->config.io));
    auto st = co_await first_failure(std::move(inits));
    if (!st) co_return pv::Err(std::move(st).error());
    for (auto& leaf : fresh) s->leaves.push_back(std::move(leaf));
    co_return Status{};
  }
  // Columns kept from an earlier read come at once; the others are set up
  // side by side.
  if (kept.size() == 1) {
    auto leaf = co_await std::move(kept[0]);
    if (!leaf) co_return pv::Err(std::move(leaf).error());
    s->leaves.push_back(std::move(leaf).value());
    co_return Status{};
  }
  std::vector<pv::runtime::JoinHandle<Result<StructuralPrimitiveFieldSchedulerRef>>> handles;
  handles.reserve(kept.size());
  for (auto& k : kept) handles.push_back(pv::runtime::spawn_joinable(pv::runtime::cpu_executor(), std::move(k)));
  auto joined = co_await join_in_order(std::move(handles), "a column set-up task failed: ");
  if (!joined) co_return pv::Err(std::move(joined).error());
  for (auto& leaf : joined.value()) s->leaves.push_back(std::move(leaf));
  co_return Status{};
}

// The scheduling of a read's page steps, written as scan lines: the field
// tree is walked row-major over the leaves' steps. A struct's
// child that is furthest behind (the first of them) takes its next step
// until the rows all its children have reached grow; a list walks as its
// item field; a leaf's step is its next touched page. Each step writes its
// own trace lines when it is taken, each line the rows it adds and the page
// reads it carries.
struct WalkNode {
  std::optional<size_t> leaf;
  std::vector<WalkNode> children;  // of a struct
  std::vector<uint64_t> reached;   // rows each child has reached
};

// False for a field without leaf columns, which takes no steps.
bool build_walk(const col::Field& f, size_t& next, WalkNode& out) {
  if (is_leaf(f)) {
    out.leaf = next++;
    return true;
  }
  if (f.type().is_list()) return build_walk(*f.type().item_field(), next, out);
  for (const auto& c : f.type().fields()) {
    WalkNode n;
    if (build_walk(*c, next, n)) out.children.push_back(std::move(n));
  }
  out.reached.assign(out.children.size(), 0);
  return !out.children.empty();
}

struct WalkLine {
  uint64_t rows;
  uint64_t decoders;
};

using LeafPlan = StructuralPrimitiveFieldScheduler::PartialPlan;

// A leaf whose rows run past its column fails the walk at the step that
// finds it, after that step's trace lines: `failed` is set.
std::optional<WalkLine> next_scan_line(WalkNode& n, const std::vector<LeafPlan>& plans, std::vector<size_t>& taken,
                                       bool& failed) {
  if (n.leaf) {
    const auto& leaf = plans[*n.leaf];
    size_t& i = taken[*n.leaf];
    if (i >= leaf.steps.size()) {
      if (leaf.past) {
        for (const auto& m : leaf.tail) PV_TRACE("vexil_encoding::encodings::logical::primitive", "{}", m);
        failed = true;
      }
      return std::nullopt;
    }
    StructuralPrimitiveFieldScheduler::trace_step(leaf.steps[i]);
    return WalkLine{rows_of(leaf.steps[i++].local), 1};
  }
  if (n.children.empty()) return std::nullopt;
  const uint64_t before = *std::min_element(n.reached.begin(), n.reached.end());
  uint64_t decoders = 0;
  for (;;) {
    const auto least = std::min_element(n.reached.begin(), n.reached.end());
    if (*least != before) return WalkLine{*least - before, decoders};
    const size_t k = size_t(least - n.reached.begin());
    auto line = next_scan_line(n.children[k], plans, taken, failed);
    if (!line) return std::nullopt;
    n.reached[k] += line->rows;
    decoders += line->decoders;
  }
}

// The scheduling of the whole selection, in the trace: the reads of each
// batch go out when the batch is planned, but a read is scheduled as one
// pass over its rows, and that pass is what the trace shows, once, when the
// read is set up. A selection that reaches past a column shows its
// scheduling up to the step that fails.
void trace_scheduling(const StreamState& s) {
  std::vector<LeafPlan> plans;
  plans.reserve(s.leaves.size());
  for (const auto& leaf : s.leaves) plans.push_back(leaf->plan_partly(s.selection, s.take_rows.has_value(), true));
  WalkNode root;
  size_t next = 0;
  for (const auto& f : s.schema->fields()) {
    WalkNode n;
    if (build_walk(*f, next, n)) root.children.push_back(std::move(n));
  }
  root.reached.assign(root.children.size(), 0);
  std::vector<size_t> taken(plans.size(), 0);
  bool failed = false;
  while (auto line = next_scan_line(root, plans, taken, failed))
    PV_TRACE("vexil_encoding::decoder", "Scheduled scan line of {} rows and {} decoders", line->rows, line->decoders);
  if (failed) return;
  // Steps the walk did not reach still say what they read.
  for (size_t l = 0; l < plans.size(); ++l)
    for (size_t i = taken[l]; i < plans[l].steps.size(); ++i)
      StructuralPrimitiveFieldScheduler::trace_step(plans[l].steps[i]);
}

// Submits the reads of every leaf column for the rows `ranges`: every
// column's reads go out before any column waits, so a batch of several
// columns pays one round trip for its rows, not one per column.
Result<std::vector<StructuralPrimitiveFieldScheduler::PendingRead>> begin_batch(StreamState& s,
                                                                                const std::vector<RowRange>& ranges) {
  std::vector<StructuralPrimitiveFieldScheduler::PendingRead> reads;
  reads.reserve(s.leaves.size());
  const auto scheduling = s.scheduling.enter();
  for (const auto& leaf : s.leaves) reads.push_back(PV_TRY(leaf->begin_read(ranges, s.config.io)));
  return reads;
}

// Awaits the reads of a planned batch and drains its rows from each page.
Task<Result<std::vector<StructuralPrimitiveFieldScheduler::LoadedRead>>> load_batch(
    std::vector<StructuralPrimitiveFieldScheduler::PendingRead> reads) {
  std::vector<StructuralPrimitiveFieldScheduler::LoadedRead> loaded;
  loaded.reserve(reads.size());
  for (auto& read : reads) {
    auto l = co_await StructuralPrimitiveFieldScheduler::load_read(std::move(read));
    if (!l) co_return pv::Err(std::move(l).error());
    loaded.push_back(std::move(l).value());
  }
  co_return loaded;
}

// Decodes a loaded batch into its record batch.
Task<Result<col::RecordBatch>> decode_batch(std::shared_ptr<StreamState> s,
                                            std::vector<StructuralPrimitiveFieldScheduler::LoadedRead> loaded,
                                            uint64_t want) {
  std::vector<LeafRows> leaves;
  leaves.reserve(loaded.size());
  for (size_t i = 0; i < s->leaves.size(); ++i) {
    auto rows = co_await s->leaves[i]->decode_read(std::move(loaded[i]), s->leaf_types[i], s->config.should_validate);
    if (!rows) co_return pv::Err(std::move(rows).error());
    leaves.push_back(std::move(rows).value());
  }
  std::vector<col::ArrayRef> columns;
  size_t next = 0;
  for (const auto& f : s->schema->fields()) {
    auto r = rebuild(*f, leaves, next, want);
    if (!r) co_return pv::Err(decoder::decode_batch_error(r.error()));
    columns.push_back(std::move(r.value().array));
  }
  for (const auto& c : columns)
    if (uint64_t(c->len()) != want)
      co_return pv::Err(decoder::decode_batch_error(
          corrupt_page(fmt::format("the pages gave {} rows where {} were asked", c->len(), want))));
  auto batch = col::RecordBatch::try_new(s->schema, std::move(columns));
  if (!batch) co_return pv::Err(decoder::decode_batch_error(Error::arrow(batch.error().display())));
  decoder::note_large_batch(batch.value(), s->warned_large_batch);
  co_return std::move(batch).value();
}

// The next `want` rows of the selection, from its cursor on.
std::vector<RowRange> next_batch_ranges(StreamState& s, uint64_t want) {
  std::vector<RowRange> ranges;
  uint64_t got = 0;
  while (got < want && s.cursor < s.selection.size()) {
    const auto& r = s.selection[s.cursor];
    uint64_t start = r.start + s.offset_in_range;
    uint64_t take = std::min(want - got, r.end - start);
    if (take > 0) ranges.push_back({start, start + take});
    got += take;
    s.offset_in_range += take;
    if (r.start + s.offset_in_range >= r.end) {
      ++s.cursor;
      s.offset_in_range = 0;
    }
  }
  return ranges;
}

// A selection that reaches past the rows of a leaf column cannot all be
// scheduled: the scheduling gives the rows of the selection up to the end of
// the shortest column, in selection order, and then fails.
void find_scheduling_limit(StreamState& s) {
  if (s.leaves.empty() || s.selection.empty()) return;
  uint64_t column_rows = s.leaves[0]->num_rows();
  for (const auto& leaf : s.leaves) column_rows = std::min(column_rows, leaf->num_rows());
  if (s.selection.back().end <= column_rows) return;
  uint64_t rows = 0;
  for (const auto& r : s.selection) {
    if (r.end > column_rows) {
      if (r.start < column_rows) rows += column_rows - r.start;
      break;
    }
    rows += r.end - r.start;
  }
  s.scheduled_limit = rows;
  s.scheduling_error.emplace(rows_past_column());
}

// Cuts the next batch: the next batch_size rows of the read. A batch that
// needs rows the scheduling does not give fails with its failure, as no
// rows; the batch after it gets the rows that were given and not yet
// handed out (up to its own size), and the read ends there.
std::optional<PlannedBatch> plan_batch(StreamState& s) {
  const uint64_t to_take = std::min<uint64_t>(s.rows_unplanned, s.config.batch_size);
  if (to_take == 0) return std::nullopt;
  s.rows_unplanned -= to_take;
  uint64_t rows = to_take;
  if (s.scheduled_limit && s.rows_planned + to_take > *s.scheduled_limit) {
    if (s.scheduling_error) {
      PlannedBatch failed{{}, 0, to_take, pv::Err(std::move(*s.scheduling_error))};
      s.scheduling_error.reset();
      return failed;
    }
    rows = *s.scheduled_limit - s.rows_planned;
    if (rows == 0) return std::nullopt;
  }
  PlannedBatch b{next_batch_ranges(s, rows), rows, to_take,
                 std::vector<StructuralPrimitiveFieldScheduler::PendingRead>()};
  s.rows_planned += rows;
  b.reads = begin_batch(s, b.ranges);
  return b;
}

// Plans batches and sends their reads out until the read is planned or
// kBatchesReadAhead are planned, the next batch and at least one after it,
// and no more after it than kInPlaceSchedulingBytes hold.
void plan_ahead(StreamState& s) {
  uint64_t rows_ahead = 0;
  for (size_t i = 1; i < s.ahead.size(); ++i) rows_ahead += s.ahead[i].rows;
  while (s.ahead.size() < kBatchesReadAhead && !s.planning_done) {
    if (s.ahead.size() >= 2 &&
        !decoder::decodes_in_place(rows_ahead + s.config.batch_size, s.row_bytes, decoder::kInPlaceSchedulingBytes))
      break;
    auto b = plan_batch(s);
    if (!b) {
      s.planning_done = true;
      break;
    }
    if (!s.ahead.empty()) rows_ahead += b->rows;
    s.ahead.push_back(std::move(*b));
  }
}

// No batch follows the ones planned.
bool planned_to_the_end(const StreamState& s) {
  return s.planning_done || s.rows_unplanned == 0 ||
         (s.scheduled_limit && !s.scheduling_error && s.rows_planned == *s.scheduled_limit);
}

Task<Result<col::RecordBatch>> failed_batch(Error e) { co_return pv::Err(std::move(e)); }

Task<std::optional<decoder::BatchTask>> next_task(std::shared_ptr<StreamState> s) {
  // A batch's rows are scheduled when it is planned: the rows scheduled so
  // far, as the trace counts them, are those handed to batches.
  static constexpr const char* kDecoderTarget = "vexil_encoding::decoder";
  PV_TRACE(kDecoderTarget, "Draining batch task (rows_remaining={} rows_drained={} rows_scheduled={})", s->rows_left,
           s->rows_drained, s->rows_drained);
  if (s->failed) {
    auto e = std::move(*s->failed);
    s->failed.reset();
    s->planning_done = true;
    s->rows_left = 0;
    co_return decoder::BatchTask::in_place(failed_batch(std::move(e)), 0);
  }
  if (s->planning_done && s->ahead.empty()) co_return std::nullopt;
  const uint64_t to_take = std::min<uint64_t>(s->rows_left, s->config.batch_size);
  PV_TRACE(kDecoderTarget, "scheduled_need = {} because rows_drained = {} and to_take = {} and rows_scheduled = {}",
           to_take, s->rows_drained, to_take, s->rows_drained);
  if (to_take > 0)
    PV_TRACE(kDecoderTarget, "Draining from scheduler (desire at least {} scheduled rows)", s->rows_drained + to_take);
  if (!s->initialized) {
    s->initialized = true;
    auto st = co_await initialize_stream(s);
    if (!st) {
      s->planning_done = true;
      s->rows_left = 0;
      co_return decoder::BatchTask::in_place(failed_batch(std::move(st).error()), 0);
    }
    find_scheduling_limit(*s);
    if (s->take_rows) PV_TRACE("vexil_encoding::decoder", "Scheduling take of {} rows", *s->take_rows);
    s->scheduling = pv::tracing::Span::make(pv::tracing::Level::info, "vexil_encoding::decoder", "schedule_ranges");
    if (pv::tracing::enabled(pv::tracing::Level::trace)) {
      const auto scheduling = s->scheduling.enter();
      trace_scheduling(*s);
    }
  }
  // A batch's rows are loaded here, in its step, while the reads of the
  // batches planned after it are out; only the decode runs in its task. A
  // batch whose rows cannot be read or loaded is a task of no rows failing
  // with that error; the batches after it read their own rows. (Were every
  // page fed to one decoder for the whole read, the pages of a failed load
  // would be missing from it and later batches would drain other pages'
  // rows as theirs.)
  plan_ahead(*s);
  if (s->ahead.empty()) co_return std::nullopt;
  PlannedBatch batch = std::move(s->ahead.front());
  s->ahead.pop_front();
  const uint64_t got = batch.rows;
  s->rows_drained += got;
  s->rows_left -= batch.taken;
  if (!batch.reads) co_return decoder::BatchTask::in_place(failed_batch(std::move(batch.reads).error()), 0);
  auto loaded = co_await load_batch(std::move(batch.reads).value());
  if (!loaded) co_return decoder::BatchTask::in_place(failed_batch(std::move(loaded).error()), 0);
  // The last batch of a small read (a take of a few rows) decodes in the
  // task that awaits it; others on the CPU pool from now on, so later
  // batches are loaded while earlier ones decode.
  // A batch's decode runs in the read's "task_to_batch" span, as the batches
  // of 2.0 files decode in theirs.
  auto work = pv::tracing::in_span(
      pv::tracing::Span::make(pv::tracing::Level::debug, "vexil_encoding::decoder", "task_to_batch"),
      decode_batch(s, std::move(loaded).value(), got));
  if (s->ahead.empty() && planned_to_the_end(*s) &&
      decoder::decodes_in_place(got, s->row_bytes, s->config.in_place_decode_bytes))
    co_return decoder::BatchTask::in_place(std::move(work), uint32_t(got));
  co_return decoder::BatchTask::spawned(pv::runtime::cpu_executor(), std::move(work), uint32_t(got));
}

}  // namespace

void debug_fmt_field_scheduler(pv::DebugWriter& w, const col::Field& field,
                               std::span<const StructuralPrimitiveFieldSchedulerRef> leaves, size_t& next) {
  const auto& t = field.type();
  if (is_leaf(field)) {
    if (next < leaves.size()) leaves[next++]->debug_fmt(w);
    return;
  }
  if (t.is_list()) {
    w.record("StructuralListScheduler")
        .field_with("child", [&](pv::DebugWriter& w) { debug_fmt_field_scheduler(w, *t.item_field(), leaves, next); })
        .finish();
    return;
  }
  w.record("StructuralStructScheduler")
      .field_with("children",
                  [&](pv::DebugWriter& w) {
                    auto l = w.list();
                    for (const auto& c : t.fields())
                      l.item_with([&](pv::DebugWriter& w) { debug_fmt_field_scheduler(w, *c, leaves, next); });
                    l.finish();
                  })
      .field_with("child_fields",
                  [&](pv::DebugWriter& w) {
                    auto l = w.list();
                    for (const auto& c : t.fields()) l.item_with([&](pv::DebugWriter& w) { w.write(c->to_string()); });
                    l.finish();
                  })
      .finish();
}

decoder::BatchTaskStream open_structural_stream(std::vector<decoder::ColumnInfoRef> columns,
                                                decoder::RowSelection selection, std::vector<uint32_t> column_indices,
                                                col::SchemaRef target_schema, decoder::DecodeConfig config) {
  auto s = std::make_shared<StreamState>();
  s->columns = std::move(columns);
  s->column_indices = std::move(column_indices);
  s->schema = std::move(target_schema);
  s->config = std::move(config);
  s->row_bytes = decoder::estimated_row_bytes(*s->schema);
  if (auto* r = std::get_if<0>(&selection.rows)) {
    for (const auto& x : *r)
      if (x.start < x.end) s->selection.push_back(x);
  } else {
    auto idx = std::get<1>(selection.rows);
    s->take_rows = idx.size();
    for (size_t i = 0; i < idx.size(); ++i) {
      if (i > 0 && idx[i] <= idx[i - 1]) {
        s->failed.emplace(invalid_input("the rows of an index read must be ascending and distinct"));
        break;
      }
      if (!s->selection.empty() && s->selection.back().end == idx[i])
        ++s->selection.back().end;
      else
        s->selection.push_back({idx[i], idx[i] + 1});
    }
  }
  for (size_t i = 1; i < s->selection.size() && !s->failed; ++i)
    if (s->selection[i].start < s->selection[i - 1].end)
      s->failed.emplace(invalid_input("the row ranges of a read must be ascending and must not overlap"));
  s->rows_left = s->rows_unplanned = rows_of(s->selection);
  return decoder::make_generated_batch_stream([s]() { return next_task(s); });
}

}  // namespace vexil_encoding::encodings::structural
