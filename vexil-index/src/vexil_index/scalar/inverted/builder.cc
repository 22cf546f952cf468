/*
 * Builds, extends and remaps a full-text index: row ids, frequencies and optional positions per
 * token, plus the token and document tables. Batches are tokenized in parallel slices, and a hash
 * of each token routes its postings to one of several IndexWorker tasks, which spill their largest
 * lists to a temporary file when memory runs high. When the input ends, each worker's spilled
 * pieces, in-memory lists and lists from an existing index are merged token by token and streamed
 * to one writing task, which hands out the token ids. The order is update_index, then write;
 * within write, posting lists come before tokens and docs, because writing the lists fills the
 * token table and reads the document lengths. Tasks are joined by bounded channels, and a channel
 * ends when its last sender is dropped.
 */
#include "vexil_index/scalar/inverted/builder.h"

#include "pv/base/utf8.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <span>

#include "pv/columnar/array.h"
#include "pv/columnar/compute.h"
#include "pv/json/codec.h"
#include "pv/runtime/buffered.h"
#include "pv/runtime/mpsc.h"
#include "pv/runtime/task_set.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_encoding/statistics.h"
#include "vexil_index/scalar/data_file_store.h"
#include "vexil_index/scalar/inverted/tokenizer.h"
#include "vexil_io/object_store.h"

namespace vexil_index::scalar::inverted::builder {

namespace col = pv::columnar;
using vexil_core::Error;

namespace {

constexpr std::string_view kTarget = "vexil_index::scalar::inverted::builder";

// The setting's name has to stay in the message: fts_settings finds out which setting failed by
// searching the error text for it.
Error config_error(std::string_view name) {
  return vexil_core::error::invalid_input_from_string("failed to parse " + std::string(name));
}

}  // namespace

namespace {

// A span of the builder's steps: level debug, no field.
pv::tracing::Span debug_span(std::string_view name) {
  return pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, name);
}

}  // namespace

// A value that is not valid UTF-8 counts as unset, so the default applies instead of an error. The
// view points into the process environment and holds only until that variable is changed, so parse
// it at once.
std::optional<std::string_view> setting_from_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !pv::is_valid_utf8(v)) return std::nullopt;
  return std::string_view(v);
}

// Accepts decimal digits with one optional leading plus. An absent value gives the default, but a
// present and empty one, a lone "+", a minus sign or a space is an error that names the setting.
Result<uint64_t> parse_setting(std::string_view name, std::optional<std::string_view> value, uint64_t default_value) {
  if (!value) return default_value;
  std::string_view v = *value;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return pv::Err(config_error(name));
  uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return pv::Err(config_error(name));
    const uint64_t d = uint64_t(c - '0');
    // Tests for overflow before multiplying, since the product would wrap silently. With out at
    // 1844674407370955161, a digit 5 passes and gives UINT64_MAX exactly, while a digit 6 lowers
    // the limit to ...160 and is refused.
    if (out > (UINT64_MAX - d) / 10) return pv::Err(config_error(name));
    out = out * 10 + d;
  }
  return out;
}

// Turns the three raw values into settings and stops at the first bad one. The two sizes are given
// in MiB and stored in bytes, so the defaults of 256 and 64 become 268435456 and 67108864.
Result<FtsSettings> fts_settings_from(std::optional<std::string_view> shards, std::optional<std::string_view> threshold,
                                      std::optional<std::string_view> size) {
  FtsSettings s;
  s.num_shards = PV_TRY(parse_setting("VEXIL_FTS_NUM_SHARDS", shards, 8));
  // A build needs at least one worker: with none, routing a token to its
  // shard would divide by zero, so 0 is refused like a malformed value.
  if (s.num_shards == 0) return pv::Err(config_error("VEXIL_FTS_NUM_SHARDS"));
  const uint64_t t = PV_TRY(parse_setting("VEXIL_FTS_FLUSH_THRESHOLD", threshold, 256));
  const uint64_t z = PV_TRY(parse_setting("VEXIL_FTS_FLUSH_SIZE", size, 64));
  // A size whose bytes do not fit 64 bits would wrap to a small threshold.
  if (t > (UINT64_MAX >> 20)) return pv::Err(config_error("VEXIL_FTS_FLUSH_THRESHOLD"));
  if (z > (UINT64_MAX >> 20)) return pv::Err(config_error("VEXIL_FTS_FLUSH_SIZE"));
  s.flush_threshold_bytes = t << 20;
  s.flush_size_bytes = z << 20;
  return s;
}

Result<FtsSettings> fts_settings() {
  // Read once per process; a malformed value keeps failing with its name.
  static const auto settings = [] {
    auto r = fts_settings_from(setting_from_env("VEXIL_FTS_NUM_SHARDS"), setting_from_env("VEXIL_FTS_FLUSH_THRESHOLD"),
                               setting_from_env("VEXIL_FTS_FLUSH_SIZE"));
    std::pair<FtsSettings, std::string_view> out{{}, {}};
    if (r) {
      out.first = r.value();
      return out;
    }
    // Just the name of the failing setting is kept in the static, and a fresh error is built from
    // it on each call. An empty name stands for success.
    const std::string text = r.error().display();
    for (std::string_view name : {"VEXIL_FTS_NUM_SHARDS", "VEXIL_FTS_FLUSH_THRESHOLD", "VEXIL_FTS_FLUSH_SIZE"})
      if (text.find(name) != std::string::npos) out.second = name;
    return out;
  }();
  if (!settings.second.empty()) return pv::Err(config_error(settings.second));
  return settings.first;
}

// Both the tokens of an existing index and freshly read ones are routed through here with the same
// shard count. That puts a token's old list and its new postings in the same worker, and no token
// in two workers, so the merge needs no step across workers.
uint64_t shard_of_token(std::string_view token, uint64_t num_shards) {
  if (num_shards <= 1) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(token.data());
  return vexil_encoding::statistics::siphash13(0, 0, std::span<const uint8_t>(p, token.size())) % num_shards;
}

// Gives the CPUs left over after one per shard, kept between 1 and the shard count. With 8 shards,
// 12 CPUs give 4, 32 give 8 and 4 give 1; the comparison comes first because the unsigned
// subtraction would wrap.
uint64_t buffer_concurrency(uint64_t num_shards, uint64_t compute_cpus) {
  const uint64_t rest = compute_cpus > num_shards ? compute_cpus - num_shards : 0;
  return std::min(num_shards, std::max<uint64_t>(1, rest));
}

// Picks the largest unit that fits and trims trailing zeros: 1500000000 ns prints as "1.5s" and
// 3000000 as "3ms". Negative durations are clamped to zero, and zero falls through to the last
// unit as "0ns".
std::string format_elapsed(std::chrono::nanoseconds d) {
  const uint64_t ns = uint64_t(std::max<int64_t>(0, d.count()));
  struct Unit {
    uint64_t scale;
    int digits;
    const char* name;
  };
  static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}, {1, 0, "ns"}};
  for (const auto& u : units) {
    if (ns < u.scale && u.scale != 1) continue;
    std::string out = std::to_string(ns / u.scale);
    if (u.digits > 0) {
      // The fraction is padded to the unit's full width before trimming, or leading zeros would be
      // lost: 2050000 ns leaves 50000, padded to "050000" and trimmed to "05", so the result is
      // "2.05ms" and not "2.5ms".
      std::string frac = fmt::format("{:0{}}", ns % u.scale, u.digits);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      if (!frac.empty()) out += "." + frac;
    }
    return out + u.name;
  }
  return "0ns";
}

// ---------------------------------------------------------------------------
// Posting lists.

PostingListBuilder PostingListBuilder::empty(bool with_position) {
  PostingListBuilder p;
  p.has_positions_ = with_position;
  // With positions, the offsets start with a 0, so a list of n rows holds n + 1 of them and row i
  // owns the values from offset i up to offset i + 1. Without positions both vectors stay empty.
  if (with_position) p.offsets_.push_back(0);
  return p;
}

void PostingListBuilder::add(uint64_t row_id, const std::vector<uint32_t>& positions) {
  add_entry(row_id, std::span<const uint32_t>(positions));
}

// The frequency is the number of positions passed in, so callers must hand over the positions even
// for a list that does not store them.
void PostingListBuilder::add_entry(uint64_t row_id, std::span<const uint32_t> positions) {
  row_ids_.push_back(row_id);
  frequencies_.push_back(float(positions.size()));
  if (has_positions_) {
    values_.insert(values_.end(), positions.begin(), positions.end());
    offsets_.push_back(values_.size());
  }
}

namespace {

// The bytes of a map of posting lists' own record and slots.
template <class Map>
uint64_t map_record_bytes(const Map& map) {
  return 48 + 120 * uint64_t(map.bucket_count());
}

}  // namespace

// This counts reserved capacity and is what the flush record reports. The decision to flush goes
// by estimated_size_ instead, which follows size() and so counts elements in use.
uint64_t IndexWorker::posting_lists_footprint() const {
  // The map's own record and slots, then each list's token and vectors.
  uint64_t bytes = map_record_bytes(posting_lists_);
  for (const auto& [token, list] : posting_lists_) bytes += token.capacity() + posting_list_builder_memory_size(list);
  return bytes;
}

// Bytes of the elements held, not of the room reserved. Being a pure function of the element
// counts, it lets a worker add on growth and later subtract exactly the same amount. Two rows with
// 3 and 1 positions take 16 + 8 + 16 + 24 = 64 bytes.
uint64_t PostingListBuilder::size() const {
  uint64_t n = 8 * row_ids_.size() + 4 * frequencies_.size();
  if (has_positions_) n += 4 * values_.size() + 8 * offsets_.size();
  return n;
}

// A row missing from the mapping keeps its id, and one mapped to nothing is dropped with its
// frequency and positions. For rows 5, 6, 7 with 5 dropped and 6 moved to 20 the list becomes 20,
// 7: the order is left as it falls, and PostingChunk::append sorts later.
void PostingListBuilder::remap(const std::unordered_map<uint64_t, std::optional<uint64_t>>& mapping) {
  PostingListBuilder out = empty(has_positions_);
  for (size_t i = 0; i < row_ids_.size(); ++i) {
    uint64_t id = row_ids_[i];
    if (auto it = mapping.find(id); it != mapping.end()) {
      if (!it->second) continue;
      id = *it->second;
    }
    out.row_ids_.push_back(id);
    out.frequencies_.push_back(frequencies_[i]);
    if (has_positions_) {
      out.values_.insert(out.values_.end(), values_.begin() + int64_t(offsets_[i]),
                         values_.begin() + int64_t(offsets_[i + 1]));
      out.offsets_.push_back(out.values_.size());
    }
  }
  *this = std::move(out);
}

float bm25_max_score(const std::vector<std::pair<float, float>>& entries, float num_docs, float avgdl) {
  float best = 0.0f;
  for (const auto& [f, dl] : entries) {
    // For frequency 2 in a document of average length this is 2 / (1.2 + 2) = 0.625.
    const float score = f / ((((dl * 0.75f) / avgdl) + 0.25f) * 1.2f + f);
    if (score > best) best = score;
  }
  const float n = float(entries.size());
  // The idf and the factor k1 + 1 = 2.2 are equal for all entries, so they are applied once after
  // the maximum is found. With 10 documents and 1 entry the idf is ln(9.5 / 1.5 + 1), about 1.99,
  // and a best of 0.625 ends at about 2.74.
  const float idf = std::log(((num_docs - n) + 0.5f) / (n + 0.5f) + 1.0f);
  return best * (idf * 2.2f);
}

// Adds the other list's entries behind this one's without sorting, and leaves the other empty but
// usable. If this list keeps no positions, the other's are discarded.
void PostingListBuilder::append(PostingListBuilder&& other) {
  row_ids_.insert(row_ids_.end(), other.row_ids_.begin(), other.row_ids_.end());
  frequencies_.insert(frequencies_.end(), other.frequencies_.begin(), other.frequencies_.end());
  if (has_positions_) {
    const uint64_t base = values_.size();
    values_.insert(values_.end(), other.values_.begin(), other.values_.end());
    // The other list's offsets count from its own first position, so each is shifted by the
    // positions already here. With 4 positions held, offsets 0, 2, 5 are added as 6 and 9; the
    // leading 0 is skipped because the last offset here already marks that place.
    for (size_t i = 1; i < other.offsets_.size(); ++i) offsets_.push_back(base + other.offsets_[i]);
    // A list without positions gives its entries none.
    const size_t given = other.offsets_.empty() ? 0 : other.offsets_.size() - 1;
    for (size_t i = given; i < other.row_ids_.size(); ++i) offsets_.push_back(values_.size());
  }
  other = empty(other.has_positions_);
}

// Copies the rows [begin, end) of a stored batch, finding columns by name and checking types,
// lengths and range before the first row is added. A position column is ignored when this list
// keeps none, but its absence is an error when it does.
Status PostingListBuilder::append_rows(const col::RecordBatch& b, int64_t begin, int64_t end) {
  auto rows = b.column_by_name(std::string(kRowIdCol));
  auto freqs = b.column_by_name(std::string(kFrequencyCol));
  const auto* r = rows ? col::as_primitive<col::UInt64Type>(*rows) : nullptr;
  const auto* f = freqs ? col::as_primitive<col::Float32Type>(*freqs) : nullptr;
  if (!r || !f || r->len() != f->len())
    return pv::Err(Error::index("a posting list batch needs _rowid (UInt64) and _frequency (Float32) columns"));
  if (begin < 0 || end < begin || end > r->len())
    return pv::Err(
        Error::index(fmt::format("rows [{}, {}) lie outside a posting list batch of {} rows", begin, end, r->len())));
  const col::ListArray* p = nullptr;
  const col::Int32Array* items = nullptr;
  if (has_positions_) {
    auto pos = b.column_by_name(std::string(kPositionCol));
    p = pos ? col::as_list(*pos) : nullptr;
    items = p ? col::as_primitive<col::Int32Type>(*p->values()) : nullptr;
    if (!p || !items || p->len() != r->len())
      return pv::Err(Error::index("a posting list batch needs a _position column of Int32 lists"));
  }
  for (int64_t i = begin; i < end; ++i) {
    row_ids_.push_back(r->value(i));
    frequencies_.push_back(f->value(i));
    if (has_positions_) {
      // The batch's offsets index its whole item array, so they serve as they are even when begin
      // is above 0; the list's own offset is taken from how many values it holds. Bad offsets can
      // surface after some rows were added, so a caller must drop the list on error.
      auto offs = p->value_offsets();
      if (offs[size_t(i)] < 0 || offs[size_t(i + 1)] < offs[size_t(i)] || offs[size_t(i + 1)] > items->len())
        return pv::Err(Error::index("a posting list batch has bad position offsets"));
      for (int32_t k = offs[size_t(i)]; k < offs[size_t(i + 1)]; ++k) values_.push_back(uint32_t(items->value(k)));
      offsets_.push_back(values_.size());
    }
  }
  return Status{};
}

// Runs the list through a chunk of its own, which sorts it by row id and leaves this builder
// empty. Without docs the score in the result is 0.
Result<std::pair<col::RecordBatch, float>> PostingListBuilder::to_batch(const DocSet* docs) {
  PostingChunk chunk(has_positions_);
  auto score = chunk.append(*this, docs);
  if (!score) return pv::Err(std::move(score).error());
  auto batch = chunk.take_batch();
  if (!batch) return pv::Err(std::move(batch).error());
  return std::make_pair(std::move(batch).value(), score.value());
}

// The first batch decides whether the list has positions; a later batch without that column then
// fails in append_rows.
Result<PostingListBuilder> PostingListBuilder::from_batches(const std::vector<col::RecordBatch>& batches) {
  if (batches.empty()) return pv::Err(Error::index("a posting list needs at least one batch"));
  const bool with_position = batches[0].column_by_name(std::string(kPositionCol)) != nullptr;
  PostingListBuilder out = empty(with_position);
  for (const auto& b : batches) {
    // A missing row id column gives a length of 0 here just to get as far as append_rows, which
    // reports it as an error.
    auto rows = b.column_by_name(std::string(kRowIdCol));
    auto a = out.append_rows(b, 0, rows ? rows->len() : 0);
    if (!a) return pv::Err(std::move(a).error());
  }
  return out;
}

PostingChunk::PostingChunk(bool with_position) : has_positions_(with_position) {
  if (has_positions_) offsets_.push_back(0);
}

// A hash copy of the document lengths, made once per merge and consulted for each posting. A row
// that is not in it counts as length 0, the same as a lookup in the document set itself.
RowLengths::RowLengths(const DocSet& docs) {
  counts.reserve(docs.token_count.size());
  for (const auto& [row, n] : docs.token_count) counts.emplace(row, n);
}

// Appends one list sorted by row id, notes where it ends and returns its best score, or 0 without
// docs. The list is emptied, so callers read its length beforehand. Position offsets are 32-bit,
// hence the limit on values; both checks come before any change, so a refused list leaves the
// chunk as it was.
Result<float> PostingChunk::append(PostingListBuilder& list, const DocSet* docs, const RowLengths* lengths) {
  if (list.has_positions_ != has_positions_)
    return pv::Err(Error::internal("a posting list and its chunk disagree on positions"));
  const size_t n = list.row_ids_.size();
  // No exact reserves here: a chunk takes many lists and grows
  // geometrically.
  if (has_positions_ && values_.size() + list.values_.size() > size_t(INT32_MAX))
    return pv::Err(Error::arrow("the positions of one posting list exceed 2147483647"));
  std::vector<std::pair<float, float>> scored;
  if (docs) scored.reserve(n);
  auto length_of = [&](uint64_t row) {
    if (lengths) {
      auto it = lengths->counts.find(row);
      return it == lengths->counts.end() ? 0.0f : float(it->second);
    }
    auto it = docs->token_count.find(row);
    return it == docs->token_count.end() ? 0.0f : float(it->second);
  };
  // Lists built from rows read in id order are sorted already: copied
  // whole, as the stable sort would leave them.
  const bool sorted = std::is_sorted(list.row_ids_.begin(), list.row_ids_.end()) &&
                      (!has_positions_ || (list.offsets_.size() == n + 1 && list.offsets_[0] == 0 &&
                                           list.offsets_[n] <= list.values_.size()));
  // The bulk path copies up to the list's last offset and shifts the offsets by the positions
  // already in the chunk. It also demands a complete set of offsets starting at 0, since it takes
  // the value range on their word.
  if (sorted) {
    rows_.insert(rows_.end(), list.row_ids_.begin(), list.row_ids_.end());
    freqs_.insert(freqs_.end(), list.frequencies_.begin(), list.frequencies_.end());
    if (has_positions_) {
      const int64_t base = int64_t(values_.size());
      values_.insert(values_.end(), list.values_.begin(), list.values_.begin() + ptrdiff_t(list.offsets_[n]));
      for (size_t i = 0; i < n; ++i) offsets_.push_back(int32_t(base + int64_t(list.offsets_[i + 1])));
    }
    if (docs) {
      for (size_t i = 0; i < n; ++i) scored.emplace_back(list.frequencies_[i], length_of(list.row_ids_[i]));
    }
  }
  // The order is empty when the bulk path has run, so the loop below then does nothing. Otherwise
  // rows, frequencies and positions are copied through the same permutation, which keeps each
  // entry together.
  const std::vector<uint64_t> order = sorted ? std::vector<uint64_t>{} : index::argsort_by_row_id(0, n, list.row_ids_);
  for (size_t i : order) {
    rows_.push_back(list.row_ids_[i]);
    freqs_.push_back(list.frequencies_[i]);
    if (has_positions_) {
      for (uint64_t k = list.offsets_[i]; k < list.offsets_[i + 1]; ++k) values_.push_back(int32_t(list.values_[k]));
      offsets_.push_back(int32_t(values_.size()));
    }
    if (docs) scored.emplace_back(list.frequencies_[i], length_of(list.row_ids_[i]));
  }
  float max_score = 0.0f;
  if (docs) {
    const float num_docs = float(docs->token_count.size());
    max_score = bm25_max_score(scored, num_docs, float(docs->total_tokens) / num_docs);
  }
  list = PostingListBuilder::empty(has_positions_);
  // List ends are running row totals: lists of 3 and 2 rows leave 3 and 5.
  list_ends_.push_back(rows_.size());
  return max_score;
}

// Hands over everything as one batch and leaves the chunk ready for reuse. The list boundaries are
// forgotten, so a caller that needs them has to record them itself, as spill does with its pieces.
Result<col::RecordBatch> PostingChunk::take_batch() {
  list_ends_.clear();
  std::vector<col::ArrayRef> columns = {col::UInt64Array::from_values(std::exchange(rows_, {})),
                                        col::Float32Array::from_values(std::exchange(freqs_, {}))};
  if (has_positions_) {
    // The exchange leaves a single 0 behind, which the next list's offsets need as their start.
    auto offsets = std::exchange(offsets_, {0});
    auto list = col::ListArray::try_new(col::Field::make("item", col::DataType::int32(), true),
                                        col::Buffer::from_vector(offsets),
                                        col::Int32Array::from_values(std::exchange(values_, {})), std::nullopt);
    if (!list) return pv::Err(vexil_core::from_arrow(std::move(list)).error());
    columns.push_back(std::move(list).value());
  }
  return vexil_core::from_arrow(col::RecordBatch::try_new(inverted_list_schema(has_positions_), columns));
}

namespace {

// `len` bytes of `b` from `offset`, without a copy, reporting as their
// capacity what a buffer of their own would: the file writer sizes its
// pages by the memory each batch reports, so a view that reported the
// whole shared allocation would close a page on nearly every list.
col::Buffer exact_view(const col::Buffer& b, size_t offset, size_t len) {
  return col::Buffer(b.bytes().slice(offset, len), col::round_up_to_64(len));
}

// `n` values of `T` of `b` from value `first`, as an array of their own
// sharing `b`: the caller vouches that they lie within it.
template <class T>
col::ArrayData values_view(const col::DataType& type, const col::Buffer& b, size_t first, size_t n) {
  using Native = typename T::Native;
  return col::ArrayData::of_values(type, int64_t(n), std::nullopt,
                                   exact_view(b, first * sizeof(Native), n * sizeof(Native)));
}

template <class T>
col::ArrayRef primitive_view(const col::DataType& type, const col::Buffer& b, size_t first, size_t n) {
  return std::make_shared<const col::PrimitiveArray<T>>(values_view<T>(type, b, first, n));
}

}  // namespace

// Packs all lists into shared buffers from which PostingViews::list cuts one batch per list, and
// clears the chunk. Unlike take_batch it hands the list boundaries on.
PostingViews PostingChunk::take_list_views() {
  PostingViews out;
  out.schema_ = inverted_list_schema(has_positions_);
  out.ends_ = std::exchange(list_ends_, {});
  // One allocation per column for all the lists; the vectors keep their
  // room for the lists that follow.
  out.rows_ = col::Buffer::from_vector(rows_);
  out.freqs_ = col::Buffer::from_vector(freqs_);
  if (has_positions_) {
    out.values_ = col::Buffer::from_vector(values_);
    // Each list's offsets count from its own first position: n + 1
    // entries for a list of n rows.
    std::vector<int32_t> rebased;
    // Each list repeats the boundary offset it shares with its neighbour, so the total is rows
    // plus lists. For lists of 2 and 1 rows with chunk offsets 0, 3, 4, 9, the rebased run is 0,
    // 3, 4, 0, 5 and the position starts are 0, 4, 9.
    rebased.reserve(rows_.size() + out.ends_.size());
    out.position_starts_.reserve(out.ends_.size() + 1);
    size_t start = 0;
    for (size_t end : out.ends_) {
      const int32_t base = offsets_[start];
      out.position_starts_.push_back(base);
      for (size_t r = start; r <= end; ++r) rebased.push_back(offsets_[r] - base);
      start = end;
    }
    out.position_starts_.push_back(offsets_[start]);
    out.offsets_ = col::Buffer::from_vector(rebased);
  }
  rows_.clear();
  freqs_.clear();
  if (has_positions_) {
    values_.clear();
    offsets_.assign(1, 0);
  }
  return out;
}

// Cuts list i out of the shared buffers without copying values; i must be below the number of
// lists.
col::RecordBatch PostingViews::list(size_t i) const {
  // The views are cut from buffers sized to the lists, with the schema's
  // own types, and every list's position offsets run from 0 to its own
  // position count by construction: neither the arrays nor the batch are
  // checked again.
  const size_t start = i == 0 ? 0 : ends_[i - 1], n = ends_[i] - start;
  // The position starts double as the flag for positions: take_list_views adds a closing entry
  // even for zero lists, so they are empty only when the chunk has no positions.
  const bool with_positions = !position_starts_.empty();
  std::vector<col::ArrayRef> columns;
  columns.reserve(with_positions ? 3 : 2);
  columns.push_back(primitive_view<col::UInt64Type>(schema_->field(0).type(), rows_, start, n));
  columns.push_back(primitive_view<col::Float32Type>(schema_->field(1).type(), freqs_, start, n));
  if (with_positions) {
    const col::DataType& list_type = schema_->field(2).type();
    const size_t first = size_t(position_starts_[i]);
    std::vector<col::ArrayData> items;
    items.push_back(values_view<col::Int32Type>(list_type.item_field()->type(), values_, first,
                                                size_t(position_starts_[i + 1]) - first));
    // List i's n + 1 offsets follow the i lists before it, each with one
    // more offset than rows.
    std::vector<col::Buffer> offsets;
    // With lists of 2 and 1 rows, list 1 starts at row 2, so its offsets begin at entry 2 + 1 = 3
    // and run for 2 entries.
    offsets.push_back(exact_view(offsets_, (start + i) * sizeof(int32_t), (n + 1) * sizeof(int32_t)));
    columns.push_back(std::make_shared<const col::ListArray>(
        col::ArrayData::new_unchecked(list_type, int64_t(n), std::nullopt, std::move(offsets), std::move(items))));
  }
  return col::RecordBatch::new_unchecked(schema_, std::move(columns), int64_t(n));
}

// ---------------------------------------------------------------------------
// Workers.

Result<std::shared_ptr<SpillDir>> SpillDir::create() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return pv::Err(vexil_core::error_from_io_error(ec));
  // The six X characters are replaced in place by mkdtemp, which creates the directory under a
  // unique name. Each worker gets its own, so all of them can use the same file name for their
  // spills.
  std::string tmpl = (base / ".tmpXXXXXX").string();
  if (!::mkdtemp(tmpl.data()))
    return pv::Err(vexil_core::error_from_io_error(std::error_code(errno, std::generic_category())));
  auto d = std::shared_ptr<SpillDir>(new SpillDir());
  d->path_ = std::filesystem::canonical(tmpl, ec).string();
  if (ec) {
    std::filesystem::remove_all(tmpl, ec);
    return pv::Err(vexil_core::error_from_io_error(ec));
  }
  return d;
}

// Removing the directory deletes the spill file too, so whoever reads spills must keep the worker,
// and with it this object, alive. Errors are swallowed because a destructor has no way to report
// them.
SpillDir::~SpillDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// Sets up a worker with its own temporary directory, a store rooted there and an open spill file.
// The file is created up front, even if nothing is ever spilled, so finish can close and reopen it
// without a special case.
Task<Result<std::unique_ptr<IndexWorker>>> IndexWorker::create(std::unordered_map<std::string, uint32_t> old_tokens,
                                                               bool with_position, FtsSettings settings) {
  auto dir = SpillDir::create();
  if (!dir) co_return pv::Err(std::move(dir).error());
  auto path = pv::objectstore::Path::from_absolute_path(std::filesystem::path(dir.value()->path()));
  if (!path) co_return pv::Err(vexil_core::error_from_object_path_error(pv::BoxError::from(std::move(path).error())));
  std::unique_ptr<IndexWorker> w(new IndexWorker());
  w->old_tokens = std::move(old_tokens);
  w->spill_dir = std::move(dir).value();
  w->store = vexil_format::index_store_new(vexil_io::object_store::new_local_object_store(), std::move(path).value(),
                                           vexil_core::cache::metadata_cache_no_store());
  w->with_position_ = with_position;
  w->schema_ = inverted_list_schema(with_position);
  w->settings_ = settings;
  auto writer = co_await w->store->create_file(std::string(kInvertListFile), w->schema_);
  if (!writer) co_return pv::Err(std::move(writer).error());
  w->writer_ = std::move(writer).value();
  co_return w;
}

// Groups the document's positions by token first, so the map of lists is searched once per
// distinct token. Tokens a, b, a at positions 0, 1, 2 give group 0 with positions 0, 2 and group 1
// with position 1. The tokens may be moved out of the document, so it must not be used afterwards.
void IndexWorker::add_document(DocumentTokens& doc) {
  const size_t n = std::min(doc.tokens.size(), doc.positions.size());
  doc_groups_.clear();
  size_t groups = 0;
  for (size_t i = 0; i < n; ++i) {
    // The keys are views into the document's own strings, which is why no token may be moved until
    // this loop is over. The map is cleared at the start of the next call, before anything looks
    // into it again.
    auto [it, fresh] = doc_groups_.try_emplace(std::string_view(doc.tokens[i]), uint32_t(groups));
    if (fresh) {
      // The groups' vectors are kept from one document to the next and cleared on use, so their
      // allocations are reused.
      if (group_positions_.size() <= groups) {
        group_positions_.emplace_back();
        group_first_.push_back(0);
      }
      group_positions_[groups].clear();
      group_first_[groups] = i;
      ++groups;
    }
    group_positions_[it->second].push_back(doc.positions[i]);
  }
  for (size_t g = 0; g < groups; ++g) {
    // The string of the first occurrence becomes the map's key, and is moved only if the token is
    // new to this worker.
    std::string& token = doc.tokens[group_first_[g]];
    auto it = posting_lists_.find(token);
    if (it == posting_lists_.end())
      it = posting_lists_.try_emplace(std::move(token), PostingListBuilder::empty(with_position_)).first;
    // A fresh list with positions already has a size of 8 for its first offset. Counting it as 0
    // here charges those bytes with the first entry, so the sum matches what spill subtracts. A
    // first entry with 3 positions adds 40, and a second with 1 position adds 24.
    const uint64_t old = it->second.len() == 0 ? 0 : it->second.size();
    it->second.add_entry(doc.row_id, std::span<const uint32_t>(group_positions_[g]));
    estimated_size_ += it->second.size() - old;
  }
}

// The threshold is tested after each document, so memory can pass it by one document's postings
// before the flush starts.
Task<Status> IndexWorker::process_document(DocumentTokens doc) {
  add_document(doc);
  if (estimated_size_ > settings_.flush_threshold_bytes) co_return co_await flush(false);
  co_return Status{};
}

// The lists chosen are spilled inside the span.
Task<Status> IndexWorker::flush(bool flush_all) {
  return pv::tracing::in_span(debug_span("flush"), flush_steps(flush_all));
}

// Spills the largest lists first until flush_size_bytes is reached, or all of them when flush_all
// is set. With lists of 50, 30 and 10 MiB and a size of 64 MiB, the first two go and the third
// stays. At least one list goes even if the size is 0.
Task<Status> IndexWorker::flush_steps(bool flush_all) {
  if (posting_lists_.empty()) co_return Status{};
  std::vector<std::pair<uint64_t, std::string>> by_size;
  by_size.reserve(posting_lists_.size());
  // Tokens are copied, since spill erases the map entries they come from. Sorting by size and then
  // token makes the choice independent of the map's iteration order.
  for (const auto& [t, l] : posting_lists_) by_size.emplace_back(l.size(), t);
  std::sort(by_size.begin(), by_size.end());
  uint64_t chosen = 0;
  std::vector<std::string> tokens;
  for (auto it = by_size.rbegin(); it != by_size.rend(); ++it) {
    chosen += it->first;
    tokens.push_back(std::move(it->second));
    if (!flush_all && chosen >= settings_.flush_size_bytes) break;
  }
  const uint32_t count = uint32_t(tokens.size());
  auto s = co_await spill(std::move(tokens));
  if (!s) co_return pv::Err(std::move(s).error());
  PV_DEBUG(kTarget, "flushed {} lists of {}MiB, posting_lists num: {}, posting_lists size: {}MiB", count,
           s.value() >> 20, posting_lists_.size(), posting_lists_footprint() >> 20);
  co_return Status{};
}

// Spills a single list and gives the bytes freed, which is 0 if the worker holds no list for the
// token.
Task<Result<uint64_t>> IndexWorker::flush_posting_list(const std::string& token) {
  std::vector<std::string> one = {token};
  co_return co_await spill(std::move(one));
}

namespace {

// Spill batches stay below this many rows.
constexpr size_t kSpillBatchRows = 1 << 20;

}  // namespace

// Takes the named lists out of memory, appends them to the spill file and records in pieces where
// each one lies. The tokens are sorted so that within a spill the rows follow token order; the
// merge visits tokens in that order too and can read each spill from front to back.
Task<Result<uint64_t>> IndexWorker::spill(std::vector<std::string> tokens) {
  std::sort(tokens.begin(), tokens.end());
  PostingChunk chunk(with_position_);
  uint64_t freed = 0;
  bool started = false;
  for (const auto& token : tokens) {
    // Each list goes out under a span of its own.
    auto span = debug_span("flush_posting_list");
    auto it = posting_lists_.find(token);
    if (it == posting_lists_.end()) continue;
    PostingListBuilder list = std::move(it->second);
    posting_lists_.erase(it);
    // The size has to be taken before the chunk swallows the list, and must equal what
    // add_document has counted for it so far.
    const uint64_t s = list.size();
    estimated_size_ -= s;
    freed += s;
    // The start is recorded with the first list actually found, so a call that finds none adds no
    // empty spill.
    if (!started) {
      spill_starts_.push_back(rows_written_);
      started = true;
    }
    // Lists never straddle two batches; one batch holds at most 2^31 - 1
    // positions.
    const bool full = chunk.rows() + list.len() > kSpillBatchRows ||
                      chunk.position_count() + list.position_values().size() > size_t(INT32_MAX);
    // A list above the row limit by itself is still written: the chunk is emptied first and the
    // list then forms a batch of its own.
    if (full && chunk.rows() > 0) {
      // The write this list's turn makes runs inside its span.
      auto written = co_await pv::tracing::in_span(span, write_spill_batch(chunk));
      if (!written) co_return pv::Err(std::move(written).error());
    }
    // The list's place in the file is the rows already written plus those waiting in the chunk. It
    // must be computed after a possible write above, which moves rows from one count to the other,
    // and before the append below.
    const uint64_t first = rows_written_ + chunk.rows();
    const uint64_t n = list.len();
    auto a = chunk.append(list, nullptr);
    if (!a) co_return pv::Err(std::move(a).error());
    pieces[token].push_back(Piece{first, n});
  }
  if (chunk.rows() > 0) {
    auto written = co_await write_spill_batch(chunk);
    if (!written) co_return pv::Err(std::move(written).error());
  }
  co_return freed;
}

Task<Status> IndexWorker::write_spill_batch(PostingChunk& chunk) {
  auto batch = chunk.take_batch();
  if (!batch) co_return pv::Err(std::move(batch).error());
  const uint64_t n = uint64_t(batch->num_rows());
  auto written = co_await writer_->append_batch(std::move(batch).value());
  if (!written) co_return pv::Err(std::move(written).error());
  // Advanced after the write has succeeded, since the positions of later pieces are computed from
  // it.
  rows_written_ += n;
  co_return Status{};
}

// Writes trace records only. The lists themselves stay in the map, where merge_worker_inner picks
// them up.
void IndexWorker::trace_final_flush() const {
  const auto span = debug_span("flush");
  const auto entered = span.enter();
  if (posting_lists_.empty()) return;
  // The lists go to the merge straight from memory; each still leaves the
  // worker under a span of its own.
  if (pv::tracing::enabled(pv::tracing::Level::debug))
    for (size_t i = 0; i < posting_lists_.size(); ++i) (void)debug_span("flush_posting_list");
  // No list is held any more: the map keeps only its own record and slots.
  PV_DEBUG(kTarget, "flushed {} lists of {}MiB, posting_lists num: {}, posting_lists size: {}MiB",
           posting_lists_.size(), estimated_size_ >> 20, 0, map_record_bytes(posting_lists_) >> 20);
}

// Ends the adding phase: the spill file is closed and reopened for reading, and the writer is
// gone, so no document may be added afterwards. The merge needs the reader set here.
Task<Status> IndexWorker::finish() {
  // The lists still held leave the worker here, as a last flush of every
  // list: its span and record are that flush's.
  trace_final_flush();
  auto closed = co_await writer_->close();
  if (!closed) co_return closed;
  writer_.reset();
  auto r = co_await store->open_file(std::string(kInvertListFile));
  if (!r) co_return pv::Err(std::move(r).error());
  reader = std::move(r).value();
  co_return Status{};
}

namespace {

// Runs until every sender of the channel is gone, then finishes the worker and hands it back. On
// an error it returns early and drops the receiver, which makes the next send to this shard fail
// and so stops the ingest.
Task<Result<std::shared_ptr<IndexWorker>>> run_index_worker(std::shared_ptr<IndexWorker> w,
                                                            pv::runtime::Receiver<std::vector<DocumentTokens>> rx) {
  while (auto docs = co_await rx.recv()) {
    for (auto& doc : *docs) {
      auto s = co_await w->process_document(std::move(doc));
      if (!s) co_return pv::Err(std::move(s).error());
    }
  }
  auto f = co_await w->finish();
  if (!f) co_return pv::Err(std::move(f).error());
  co_return w;
}

}  // namespace

// Merges one token from its spilled pieces and the existing index, and returns its batch and best
// score. It reads through the worker's reader, so finish must have run. Lists still in memory are
// not looked at here; merge_worker_inner is what joins those in.
Task<Result<std::tuple<std::string, col::RecordBatch, float>>> merge_posting_list(
    std::string token, std::vector<Piece> pieces, std::shared_ptr<const IndexWorker> worker, col::SchemaRef schema,
    std::shared_ptr<const DocSet> docs) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(pieces.size());
  for (const auto& p : pieces) ranges.emplace_back(p.first, p.count);
  auto read = co_await index::read_row_ranges(worker->reader, schema, std::move(ranges));
  if (!read) co_return pv::Err(std::move(read).error());
  std::vector<col::RecordBatch> batches = std::move(read).value();
  if (worker->inverted_list && !worker->old_tokens.empty()) {
    if (auto it = worker->old_tokens.find(token); it != worker->old_tokens.end()) {
      auto old = co_await worker->inverted_list->posting_batch(it->second, worker->inverted_list->has_position());
      if (!old) co_return pv::Err(std::move(old).error());
      batches.push_back(std::move(old).value());
    }
  }
  auto list = PostingListBuilder::from_batches(batches);
  if (!list) co_return pv::Err(std::move(list).error());
  auto out = list->to_batch(docs.get());
  if (!out) co_return pv::Err(std::move(out).error());
  co_return std::make_tuple(std::move(token), std::move(out->first), out->second);
}

namespace {

// The loaded window of one spill, which the merge walks front to back.
struct SpillCursor {
  // A window always lies inside one spill. Each spill has a cursor of its own because a token's
  // pieces are spread over several spills, and one shared window would be reloaded at each jump
  // between them.
  uint64_t end = 0;  // first row past the spill
  uint64_t loaded_start = 0;
  uint64_t loaded_end = 0;
  std::optional<col::RecordBatch> batch;
};

// Sends the lists gathered so far with their views and resets both the chunk and the pending
// record. With nothing pending it does nothing, so callers need not check first. A failed send
// means the receiver is gone.
Task<Status> send_merged(pv::runtime::Sender<Result<MergedLists>>& out, PostingChunk& chunk, MergedLists& pending) {
  if (pending.lists.empty()) co_return Status{};
  pending.views = chunk.take_list_views();
  if (pending.views.size() != pending.lists.size())
    co_return pv::Err(Error::internal("a merged piece has not one batch per list"));
  Result<MergedLists> item(std::exchange(pending, MergedLists{}));
  auto sent = co_await out.send(std::move(item));
  if (!sent) co_return pv::Err(Error::io(pv::BoxError::msg("the full-text index writer has stopped")));
  co_return Status{};
}

// Walks all tokens of a worker in sorted order, joins each one's spilled, in-memory and existing
// postings into one list, and sends lists in groups of at least chunk_rows rows. Sources are
// released as they are used up, so memory falls while the merge proceeds.
Task<Status> merge_worker_inner(std::shared_ptr<IndexWorker> w, std::shared_ptr<const DocSet> docs, size_t chunk_rows,
                                uint64_t spill_read_rows, pv::runtime::Sender<Result<MergedLists>>& out) {
  auto& memory = w->posting_lists();
  std::vector<std::string> order;
  order.reserve(w->pieces.size() + memory.size());
  for (const auto& [t, p] : w->pieces) order.push_back(t);
  for (const auto& [t, l] : memory)
    if (!w->pieces.count(t)) order.push_back(t);
  // Tokens that got no new postings are included as well, since the output replaces the old index
  // and must carry their lists over. The lookups in both maps keep each token in the order once.
  for (const auto& [t, id] : w->old_tokens)
    if (!w->pieces.count(t) && !memory.count(t)) order.push_back(t);
  std::sort(order.begin(), order.end());

  const auto& starts = w->spill_starts();
  std::vector<SpillCursor> cursors(starts.size());
  // A spill ends where the next begins, and the last one at the end of the file: starts 0 and 100
  // with 180 rows written give [0, 100) and [100, 180).
  for (size_t i = 0; i < starts.size(); ++i) {
    cursors[i].end = i + 1 < starts.size() ? starts[i + 1] : w->rows_written();
    cursors[i].loaded_start = cursors[i].loaded_end = starts[i];
  }
  std::optional<RowLengths> lengths;
  if (docs) lengths.emplace(*docs);
  const bool with_position = w->schema_has_positions();
  const bool old_positions = w->inverted_list && w->inverted_list->has_position();
  PostingChunk chunk(with_position);
  MergedLists pending;
  for (auto& token : order) {
    PostingListBuilder list = PostingListBuilder::empty(with_position);
    if (auto p = w->pieces.find(token); p != w->pieces.end()) {
      for (const auto& piece : p->second) {
        // Finds the last spill that starts at or before the piece. With starts 0 and 100, a piece
        // at row 100 gives s = 2 and so cursor 1; s = 0 would mean a row ahead of the first spill.
        const size_t s = size_t(std::upper_bound(starts.begin(), starts.end(), piece.first) - starts.begin());
        if (s == 0 || piece.first + piece.count > cursors[s - 1].end)
          co_return pv::Err(Error::internal("a spilled piece lies outside its spill"));
        auto& c = cursors[s - 1];
        const uint64_t a = piece.first, b = piece.first + piece.count;
        if (a < c.loaded_start || b > c.loaded_end) {
          // Reads ahead by spill_read_rows, but at least the whole piece and never past the spill.
          // In a spill [100, 180) with a read size of 50, piece [100, 110) loads [100, 150), and a
          // later piece [145, 160) loads [145, 180).
          const uint64_t to = std::min(c.end, std::max(b, a + spill_read_rows));
          auto read = co_await w->reader->read_rows(a, to, std::nullopt);
          if (!read) co_return pv::Err(std::move(read).error());
          // The rows are addressed by their distance from the window's start, so a read of another
          // length must not be taken for the full window.
          if (uint64_t(read->num_rows()) != to - a)
            co_return pv::Err(
                Error::index(fmt::format("a spill read of rows [{}, {}) gave {} rows", a, to, read->num_rows())));
          c.batch = std::move(read).value();
          c.loaded_start = a;
          c.loaded_end = to;
        }
        auto appended = list.append_rows(*c.batch, int64_t(a - c.loaded_start), int64_t(b - c.loaded_start));
        if (!appended) co_return appended;
      }
      // Pieces are read once.
      w->pieces.erase(p);
    }
    // When nothing was spilled for the token, the list is moved over whole instead of copied.
    if (auto m = memory.find(token); m != memory.end()) {
      if (list.len() == 0)
        list = std::move(m->second);
      else
        list.append(std::move(m->second));
      memory.erase(m);
    }
    if (w->inverted_list) {
      if (auto it = w->old_tokens.find(token); it != w->old_tokens.end()) {
        // Old postings are added behind the new ones, so row ids may be out of order at this
        // point; PostingChunk::append restores the order.
        auto old = co_await w->inverted_list->posting_batch(it->second, old_positions);
        if (!old) co_return pv::Err(std::move(old).error());
        auto appended = list.append_rows(*old, 0, old->num_rows());
        if (!appended) co_return appended;
      }
    }
    // The chunk's position offsets are 32-bit, so the lists gathered so far are sent before the
    // limit is crossed. A single list beyond the limit still fails, in the append below.
    const bool full = chunk.position_count() + list.position_values().size() > size_t(INT32_MAX);
    if (full) {
      auto sent = co_await send_merged(out, chunk, pending);
      if (!sent) co_return sent;
    }
    // The lists of a piece share the chunk's buffers; the writer takes
    // each as a batch of its own, one by one.
    const uint64_t n = list.len();
    auto score = chunk.append(list, docs.get(), lengths ? &*lengths : nullptr);
    if (!score) co_return pv::Err(std::move(score).error());
    pending.lists.push_back(MergedLists::Entry{std::move(token), score.value()});
    pending.rows += n;
    // Tested after a list is added, so a group can exceed chunk_rows by the length of its last
    // list, and lists are never split.
    if (pending.rows >= chunk_rows) {
      auto sent = co_await send_merged(out, chunk, pending);
      if (!sent) co_return sent;
    }
  }
  co_return co_await send_merged(out, chunk, pending);
}

}  // namespace

// Runs the merge with both row counts raised to at least 1. The sender is held by value, so it is
// dropped when this task ends, which is how the receiver learns that this worker is done.
Task<Status> merge_worker_lists(std::shared_ptr<IndexWorker> worker, std::shared_ptr<const DocSet> docs,
                                size_t chunk_rows, pv::runtime::Sender<Result<MergedLists>> out,
                                uint64_t spill_read_rows) {
  auto s = co_await merge_worker_inner(std::move(worker), std::move(docs), std::max<size_t>(1, chunk_rows),
                                       std::max<uint64_t>(1, spill_read_rows), out);
  if (!s) {
    // The error is needed twice, once for the writing task through the channel and once as this
    // task's result, so it is cloned before being moved. The outcome of the send is ignored
    // because the receiver may already have gone.
    Status copy = pv::Err(vexil_core::clone_error(s.error()));
    Result<MergedLists> failed(pv::Err(std::move(s).error()));
    co_await out.send(std::move(failed));
    co_return copy;
  }
  co_return Status{};
}

// ---------------------------------------------------------------------------
// Ingest.

namespace {

struct Senders {
  // One message per tokenized batch and shard: its documents in row order.
  std::vector<pv::runtime::Sender<std::vector<DocumentTokens>>> shards;
};

// Clones of one tokenizer, taken for a batch and put back.
struct TokenizerPool {
  std::mutex mu;
  std::vector<tokenizer::TextTokenizer> free;
  // Returns a kept clone, or a new copy of the model when none is free, so a caller never waits
  // for another to put one back.
  tokenizer::TextTokenizer take(const tokenizer::TextTokenizer& model) {
    std::lock_guard lock(mu);
    if (free.empty()) return model;
    auto t = std::move(free.back());
    free.pop_back();
    return t;
  }
  // Clones kept for later batches.
  size_t cap = 1;
  void put(tokenizer::TextTokenizer t) {
    std::lock_guard lock(mu);
    if (free.size() < cap) free.push_back(std::move(t));
  }
};

// The first member has one count per non-null row, including rows with no token; the second has
// one list of documents per shard, in row order.
struct BatchTokens {
  std::vector<std::pair<uint64_t, uint32_t>> counts;
  std::vector<std::vector<DocumentTokens>> per_shard;
};

// Rows [begin, end) of a batch (clamped to its rows).
Result<BatchTokens> tokenize_batch(const col::RecordBatch& batch, int64_t begin, int64_t end, TokenizerPool& pool,
                                   const tokenizer::TextTokenizer& model, uint64_t num_shards) {
  // The text is taken from column 0 by position and the row ids by name, so the column order
  // matters for the text alone.
  if (batch.num_columns() == 0) return pv::Err(Error::io(pv::BoxError::msg("a text batch has no column")));
  const auto& text = *batch.column(0);
  const auto* utf8 = col::as_string(text);
  const auto* large = col::as_large_string(text);
  if (!utf8 && !large)
    return pv::Err(
        Error::io(pv::BoxError::msg("the text column must be Utf8 or LargeUtf8, not " + text.type().to_string())));
  auto ids_col = batch.column_by_name(std::string(kRowIdCol));
  const auto* ids = ids_col ? col::as_primitive<col::UInt64Type>(*ids_col) : nullptr;
  if (!ids) return pv::Err(Error::io(pv::BoxError::msg("a text batch needs a _rowid column of UInt64")));
  BatchTokens out;
  out.per_shard.resize(num_shards);
  auto tok = pool.take(model);
  const int64_t n = std::min<int64_t>({text.len(), ids->len(), end});
  // For each shard, points at the current row's document, or null until the row has a token there.
  // Adding a document may move its shard's vector, but that happens just when the pointer is null,
  // so no pointer is used after its target has moved.
  std::vector<DocumentTokens*> docs(num_shards, nullptr);
  for (int64_t i = begin; i < n; ++i) {
    if (text.is_null(i)) continue;
    const std::string_view t = utf8 ? utf8->value(i) : large->value(i);
    const uint64_t row = ids->value(i);
    std::fill(docs.begin(), docs.end(), nullptr);
    uint32_t count = 0;
    auto stream = tok.token_stream(t);
    while (stream.advance()) {
      auto& token = stream.token();
      const uint64_t s = shard_of_token(token.text, num_shards);
      if (!docs[s]) {
        out.per_shard[s].push_back(DocumentTokens{row, {}, {}});
        docs[s] = &out.per_shard[s].back();
      }
      // The shard must be found before the text is moved out of the token, as it is hashed from
      // that text.
      docs[s]->positions.push_back(uint32_t(token.position));
      docs[s]->tokens.push_back(std::move(token.text));
      ++count;
    }
    // A row without tokens is still recorded, with 0, so it counts among the documents. Null texts
    // were skipped above and are not recorded.
    out.counts.emplace_back(row, count);
  }
  pool.put(std::move(tok));
  return out;
}

Task<Result<BatchTokens>> tokenize_slice(col::RecordBatch batch, int64_t begin, int64_t end,
                                         std::shared_ptr<TokenizerPool> pool,
                                         std::shared_ptr<const tokenizer::TextTokenizer> model, uint64_t num_shards) {
  // The tokenizing is CPU work and runs on a blocking thread. The job captures by reference, which
  // holds because this coroutine's frame keeps the arguments until the awaited job is done.
  auto job = [&batch, begin, end, &pool, &model, num_shards]() {
    return tokenize_batch(batch, begin, end, *pool, *model, num_shards);
  };
  auto done = co_await pv::runtime::spawn_blocking(std::move(job));
  if (!done) co_return pv::Err(vexil_core::error_from_join_error(done.error()));
  co_return std::move(done).value();
}

// Tokenizes a batch in up to `slices` row ranges at once, then sends each
// range's documents to their shards, ranges in row order.
Task<Result<std::vector<std::pair<uint64_t, uint32_t>>>> ingest_batch(
    col::RecordBatch batch, std::shared_ptr<Senders> senders, std::shared_ptr<TokenizerPool> pool,
    std::shared_ptr<const tokenizer::TextTokenizer> model, uint64_t num_shards, uint64_t slices) {
  constexpr int64_t kMinSliceRows = 256;
  const int64_t rows = batch.num_rows();
  // Uses one slice per 256 rows up to the given maximum. For 1000 rows and 8 slices that is 3
  // slices of 334 rows, starting at 0, 334 and 668; the last range runs to 1002 and is clamped by
  // tokenize_batch.
  const int64_t want = std::max<int64_t>(1, std::min<int64_t>(int64_t(slices), rows / kMinSliceRows));
  const int64_t per = std::max<int64_t>(1, (rows + want - 1) / want);
  std::vector<pv::runtime::JoinHandle<Result<BatchTokens>>> parts;
  // An empty batch still gets one slice, so its columns are checked like any other's.
  for (int64_t b = 0; b < std::max<int64_t>(rows, 1); b += per)
    parts.push_back(pv::runtime::spawn_joinable(pv::runtime::io_executor(),
                                                tokenize_slice(batch, b, b + per, pool, model, num_shards)));
  std::vector<std::pair<uint64_t, uint32_t>> counts;
  Status failure{};
  // Parts are joined in row order even if a later one finishes first, which keeps a batch's
  // documents ordered in each shard. After a failure the loop goes on joining the rest without
  // sending, so no slice is left running. Note that the status is truthy while all is well.
  for (auto& part : parts) {
    auto joined = co_await part.join();
    if (!failure) continue;
    if (!joined) {
      failure = pv::Err(vexil_core::error_from_join_error(joined.error()));
      continue;
    }
    auto tokens = std::move(joined).value();
    if (!tokens) {
      failure = pv::Err(std::move(tokens).error());
      continue;
    }
    for (uint64_t s = 0; s < num_shards && failure; ++s) {
      if (tokens->per_shard[s].empty()) continue;
      // Waits while the shard's channel is full, which holds back tokenizing when the workers fall
      // behind.
      auto sent = co_await senders->shards[s].send(std::move(tokens->per_shard[s]));
      if (!sent) failure = pv::Err(Error::io(pv::BoxError::msg("a full-text index worker has stopped")));
    }
    counts.insert(counts.end(), tokens->counts.begin(), tokens->counts.end());
  }
  if (!failure) co_return pv::Err(std::move(failure).error());
  co_return counts;
}

}  // namespace

// Runs at most `limit` batches at once and adds their token counts to docs. The counts are added
// by this coroutine alone, not by the tasks, so docs needs no lock. Results are taken in order of
// completion, so batches may reach docs and the shards out of input order.
Task<Status> count_batch_tokens(pv::query::SendableRecordBatchStream input, size_t limit, BatchTokenizer tokenize,
                                DocSet& docs, std::chrono::steady_clock::time_point started) {
  limit = std::max<size_t>(limit, 1);
  uint64_t last_logged = 0;
  pv::runtime::TaskSet<Result<RowTokenCounts>> running(pv::runtime::io_executor());
  // The counts of whichever running task ends next.
  auto take_next = [&]() -> Task<Status> {
    auto r = co_await running.join_next();
    if (!r) co_return Status{};
    if (!*r) co_return pv::Err(vexil_core::error_from_join_error(r->error()));
    auto counts = std::move(*r).value();
    if (!counts) co_return pv::Err(std::move(counts).error());
    for (const auto& [row, n] : counts.value()) docs.add(row, n);
    if (docs.len() >= last_logged + 100000) {
      const auto elapsed = std::chrono::steady_clock::now() - started;
      const double secs = std::chrono::duration<double>(elapsed).count();
      PV_DEBUG(kTarget, "indexed {} documents, elapsed: {}, speed: {}rows/s", docs.len(),
               format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)),
               float(double(docs.len()) / std::max(secs, 1e-9)));
      last_logged = docs.len();
    }
    co_return Status{};
  };
  while (true) {
    auto item = co_await input->next();
    if (!item) break;
    if (!*item) co_return pv::Err(vexil_core::error_from_query_engine_error(std::move(*item).error()));
    // Room is made before the next task is spawned; together with the bounded channels this limits
    // how many batches are held in memory.
    if (running.size() >= limit) {
      auto s = co_await take_next();
      if (!s) co_return s;
    }
    running.spawn(tokenize(std::move(*item).value()));
  }
  while (!running.empty()) {
    auto s = co_await take_next();
    if (!s) co_return s;
  }
  co_return Status{};
}

// The store is first touched after all input has been indexed, so a failure while reading or
// tokenizing writes nothing to it.
Task<Status> InvertedIndexBuilder::update(pv::query::SendableRecordBatchStream new_data, IndexFileStoreRef store) {
  auto u = co_await update_index(std::move(new_data));
  if (!u) co_return u;
  co_return co_await write(std::move(store));
}

// The reading, the tokenizing and the shards' workers run inside the span.
Task<Status> InvertedIndexBuilder::update_index(pv::query::SendableRecordBatchStream new_data) {
  return pv::tracing::in_span(debug_span("update_index"), update_index_steps(std::move(new_data)));
}

Task<Status> InvertedIndexBuilder::update_index_steps(pv::query::SendableRecordBatchStream new_data) {
  // Settings given by the caller win; the environment is consulted only when there are none.
  if (!settings) {
    auto s = fts_settings();
    if (!s) co_return pv::Err(std::move(s).error());
    settings = s.value();
  }
  const uint64_t num_shards = settings->num_shards;
  std::vector<std::unordered_map<std::string, uint32_t>> shard_tokens(num_shards);
  // The existing tokens are divided with the shard count of this run, so it may differ from the
  // count used when the index was first built.
  for (const auto& [t, id] : tokens.tokens) shard_tokens[shard_of_token(t, num_shards)].emplace(t, id);
  auto cpus = vexil_core::utils::runtime::compute_cpu_count();
  const uint64_t bc = buffer_concurrency(num_shards, cpus ? cpus.value() : 1);

  auto senders = std::make_shared<Senders>();
  std::vector<pv::runtime::JoinHandle<Result<std::shared_ptr<IndexWorker>>>> joins;
  for (uint64_t s = 0; s < num_shards; ++s) {
    auto w = co_await IndexWorker::create(std::move(shard_tokens[s]), params.with_position, *settings);
    if (!w) co_return pv::Err(std::move(w).error());
    auto [tx, rx] = pv::runtime::channel<std::vector<DocumentTokens>>(size_t(bc));
    senders->shards.push_back(std::move(tx));
    std::shared_ptr<IndexWorker> worker = std::move(w).value();
    // The reader of the old lists is attached before the worker's task starts, as the worker is
    // handed to that task right after.
    worker->inverted_list = inverted_list;
    // A shard's worker indexes inside the update's span.
    joins.push_back(pv::runtime::spawn_joinable(
        pv::runtime::io_executor(),
        pv::tracing::in_span(pv::tracing::Span::current(), run_index_worker(worker, std::move(rx)))));
  }
  const auto started = std::chrono::steady_clock::now();
  auto built = tokenizer::build_tokenizer(params.tokenizer_config);
  if (!built) co_return pv::Err(std::move(built).error());
  auto model = std::make_shared<const tokenizer::TextTokenizer>(std::move(built).value());
  auto pool = std::make_shared<TokenizerPool>();
  // Up to bc batches run at once, each in up to bc slices, and each slice holds one tokenizer, so
  // bc * bc can be in use together. With bc at 4 that is 16.
  pool->cap = size_t(std::max(num_shards, bc * bc));
  for (uint64_t i = 0; i < num_shards; ++i) pool->free.push_back(*model);
  PV_INFO(kTarget, "indexing FTS with {} shards and {} buffer concurrency ", num_shards, bc);

  BatchTokenizer tokenize = [senders, pool, model, num_shards, bc](col::RecordBatch batch) {
    return ingest_batch(std::move(batch), senders, pool, model, num_shards, bc);
  };
  // The tokenizing function holds a reference to the senders and is moved into this call so that
  // it goes away with it. A copy left alive beyond the reset below would keep the workers waiting
  // for more input and the joins would not end.
  Status failure = co_await count_batch_tokens(std::move(new_data), size_t(bc), std::move(tokenize), docs, started);
  // The workers end once every sender is gone.
  senders.reset();
  if (!failure) co_return failure;
  for (auto& j : joins) {
    auto r = co_await j.join();
    if (!r) co_return pv::Err(vexil_core::error_from_join_error(r.error()));
    auto w = std::move(r).value();
    if (!w) co_return pv::Err(std::move(w).error());
    workers.push_back(std::move(w).value());
  }
  PV_INFO(
      kTarget, "FTS indexing documents elapsed {}",
      format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)));
  co_return Status{};
}

// ---------------------------------------------------------------------------
// Writing.

namespace {

std::string offsets_json(const std::vector<uint64_t>& offsets) { return pv::json::to_string(offsets); }

std::string max_scores_json(const std::vector<float>& scores) {
  pv::json::Writer w;
  w.begin_array();
  for (float s : scores) w.f32(s);
  w.end_array();
  return w.take();
}

}  // namespace

// The three writes run inside the span, each inside its own.
Task<Status> InvertedIndexBuilder::write(IndexFileStoreRef store) {
  return pv::tracing::in_span(debug_span("write"), write_steps(std::move(store)));
}

// The order of the three matters. Writing the posting lists fills the token table that
// write_tokens stores and reads the document counts for the scores, and the last two steps each
// empty the table they write.
Task<Status> InvertedIndexBuilder::write_steps(IndexFileStoreRef store) {
  auto p = co_await write_posting_lists(store);
  if (!p) co_return p;
  auto t = co_await write_tokens(store);
  if (!t) co_return t;
  co_return co_await write_docs(store);
}

namespace {

// Lets `lists` go on the thread that runs this task.
Task<void> release([[maybe_unused]] MergedLists lists) { co_return; }

// Rows of posting lists a merge hands on at a time (each list still its
// own batch): fewer hand-overs between the merges and the writing task.
constexpr size_t kMergedRows = 1 << 18;

}  // namespace

// The merges of the workers' lists and their writing run inside the span.
Task<Status> InvertedIndexBuilder::write_posting_lists(const IndexFileStoreRef& store) {
  return pv::tracing::in_span(debug_span("write_posting_lists"), write_posting_lists_steps(store));
}

Task<Status> InvertedIndexBuilder::write_posting_lists_steps(const IndexFileStoreRef& store) {
  // Without workers nothing is written and the tokens keep their ids. A remap relies on this,
  // since it has already written the posting lists itself.
  if (workers.empty()) co_return Status{};
  // The lists of one merged piece are views of the piece's buffers.
  auto writer =
      co_await store->create_file_of_views(std::string(kInvertListFile), inverted_list_schema(params.with_position));
  if (!writer) co_return pv::Err(std::move(writer).error());
  // The merges share this one read-only copy, which gives each of them the length of any document,
  // whichever shard its tokens went to.
  auto shared_docs = std::make_shared<const DocSet>(docs);
  PV_INFO(kTarget, "writing {} posting lists", workers.size());

  // Each worker merges its lists in a task of its own; this task hands out
  // the token ids and writes, a merged piece of many lists at a time.
  auto taken = std::move(workers);
  workers.clear();
  // Every token reaches the writer once: room for all of them is made at
  // once (a token both spilled and in memory, or also in the existing
  // index, is counted more than once).
  size_t token_bound = 0;
  // An upper bound: a token with 2 spilled pieces that is also in memory and in the old index
  // counts 3 times, once for each of the three maps.
  for (const auto& w : taken) token_bound += w->pieces.size() + w->lists_in_memory() + w->old_tokens.size();
  auto [tx, rx] = pv::runtime::channel<Result<MergedLists>>(taken.size() + 1);
  std::optional<pv::runtime::Receiver<Result<MergedLists>>> merged(std::move(rx));
  std::vector<pv::runtime::JoinHandle<Status>> merging;
  {
    // The block drops this task's own sender once the merges have theirs. If it lived on, the
    // receive loop below would never see the end of the channel.
    auto sender = std::move(tx);
    for (auto& w : taken)
      merging.push_back(pv::runtime::spawn_joinable(
          pv::runtime::cpu_executor(),
          pv::tracing::in_span(pv::tracing::Span::current(),
                               merge_worker_lists(std::move(w), shared_docs, kMergedRows, sender))));
  }
  taken.clear();

  // Ids are given out afresh in the order the lists are written. The old ids are still needed to
  // find the existing lists, but the workers have copies of them.
  tokens = TokenSet{};
  tokens.tokens.reserve(token_bound);
  std::vector<uint64_t> offsets;
  std::vector<float> max_scores;
  offsets.reserve(token_bound);
  max_scores.reserve(token_bound);
  uint64_t total_rows = 0, last_logged = 0;
  const auto started = std::chrono::steady_clock::now();
  Status failure{};
  while (auto item = co_await merged->recv()) {
    if (!*item) {
      failure = pv::Err(std::move(*item).error());
      break;
    }
    MergedLists piece = std::move(item->value());
    // One batch per list, however many rows it has, each made only when
    // its turn comes and living only while it is written; the progress is
    // told as each list is written.
    auto progress = [&] {
      if (total_rows > last_logged + 100000) {
        PV_DEBUG(kTarget, "written {} rows, elapsed: {}", total_rows,
                 format_elapsed(
                     std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)));
        last_logged = total_rows;
      }
    };
    // Called once per list, in order. Token, offset and score are added together, so entry i of
    // all three belongs to the same list. The offset is the row total before the list: lists of 3,
    // 2 and 4 rows get 0, 3 and 5.
    const std::function<col::RecordBatch(size_t)> next_list = [&](size_t i) {
      // List i is asked for once list i - 1 is written.
      if (i > 0) progress();
      const auto& entry = piece.lists[i];
      tokens.add(entry.token);
      offsets.push_back(total_rows);
      max_scores.push_back(entry.max_score);
      auto batch = piece.views.list(i);
      total_rows += uint64_t(batch.num_rows());
      return batch;
    };
    auto w = co_await writer.value()->append_batch_series(piece.lists.size(), next_list);
    if (!w) {
      failure = pv::Err(std::move(w).error());
    } else if (!piece.lists.empty()) {
      // The callback reports a list's progress when the next one is asked for, so the last list of
      // a piece is reported here.
      progress();
    }
    // The written piece's tokens are many small allocations made by the
    // merges: they are let go on the compute pool, away from the writing.
    pv::runtime::spawn(pv::runtime::cpu_executor(), release(std::move(piece)));
    if (!failure) break;
  }
  // Merges still sending see the writer gone and stop.
  merged.reset();
  // A merge's own error has already come through the channel, so just a failed join is looked at
  // here. The first failure is kept, because merges that stop after it are a consequence and not a
  // cause.
  for (auto& m : merging) {
    auto r = co_await m.join();
    if (failure && !r) failure = pv::Err(vexil_core::error_from_join_error(r.error()));
  }
  if (!failure) co_return failure;
  // The offsets and scores are complete only after the last list, so they go into the file's
  // metadata at closing. The offsets are what divides the file's rows into lists again.
  std::map<std::string, std::string> metadata = {{std::string(kOffsetsKey), offsets_json(offsets)},
                                                 {std::string(kMaxScoresKey), max_scores_json(max_scores)}};
  auto closed = co_await writer.value()->close_with_metadata(std::move(metadata));
  if (!closed) co_return closed;
  PV_INFO(
      kTarget, "finished writing posting lists, elapsed: {}",
      format_elapsed(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)));
  co_return Status{};
}

Task<Status> InvertedIndexBuilder::write_tokens(const IndexFileStoreRef& store) {
  return pv::tracing::in_span(debug_span("write_tokens"), write_tokens_steps(store));
}

Task<Status> InvertedIndexBuilder::write_tokens_steps(const IndexFileStoreRef& store) {
  PV_INFO(kTarget, "writing tokens");
  // The table is moved out, so the builder has no tokens left after this step.
  auto set = std::exchange(tokens, TokenSet{});
  auto batch = set.to_batch();
  if (!batch) co_return pv::Err(std::move(batch).error());
  auto writer = co_await store->create_file(std::string(kTokensFile), batch->schema());
  if (!writer) co_return pv::Err(std::move(writer).error());
  auto w = co_await writer.value()->append_batch(std::move(batch).value());
  if (!w) co_return pv::Err(std::move(w).error());
  // The tokenizer's settings are stored next to the tokens they produced, so the two can be read
  // back together.
  std::map<std::string, std::string> metadata = {
      {std::string(kTokenizerKey), tokenizer_config_to_json(params.tokenizer_config)}};
  auto closed = co_await writer.value()->close_with_metadata(std::move(metadata));
  if (!closed) co_return closed;
  PV_INFO(kTarget, "finished writing tokens");
  co_return Status{};
}

Task<Status> InvertedIndexBuilder::write_docs(const IndexFileStoreRef& store) {
  return pv::tracing::in_span(debug_span("write_docs"), write_docs_steps(store));
}

Task<Status> InvertedIndexBuilder::write_docs_steps(const IndexFileStoreRef& store) {
  PV_INFO(kTarget, "writing docs");
  // Also empties the builder's documents, which is why the posting lists and their scores have to
  // be written earlier.
  auto set = std::exchange(docs, DocSet{});
  auto batch = set.to_batch();
  if (!batch) co_return pv::Err(std::move(batch).error());
  auto writer = co_await store->create_file(std::string(kDocsFile), batch->schema());
  if (!writer) co_return pv::Err(std::move(writer).error());
  auto w = co_await writer.value()->append_batch(std::move(batch).value());
  if (!w) co_return pv::Err(std::move(w).error());
  auto closed = co_await writer.value()->close();
  if (!closed) co_return closed;
  PV_INFO(kTarget, "finished writing docs");
  co_return Status{};
}

Task<Status> train_inverted_index(TrainingFeed& source, IndexFileStoreRef store, InvertedIndexParams params) {
  auto stream = co_await source.unsorted_chunks(4096);
  if (!stream) co_return pv::Err(std::move(stream).error());
  InvertedIndexBuilder b(std::move(params));
  co_return co_await b.update(std::move(stream).value(), std::move(store));
}

// Copies the parameters, tokens and documents and shares the reader of the posting lists, so the
// index passed in is left unchanged.
InvertedIndexBuilder InvertedIndexBuilder::from_index(const index::InvertedIndex& index) {
  InvertedIndexBuilder b(index.params);
  b.tokens = index.tokens;
  b.docs = index.docs;
  b.inverted_list = index.inverted_list;
  return b;
}

// Writes a complete index to dest, the old postings merged with the new ones, and not just the
// difference. Without settings the environment decides.
Task<Status> update_inverted_index(const index::InvertedIndex& index, pv::query::SendableRecordBatchStream new_data,
                                   IndexFileStoreRef dest, std::optional<FtsSettings> settings) {
  auto b = InvertedIndexBuilder::from_index(index);
  b.settings = settings;
  co_return co_await b.update(std::move(new_data), std::move(dest));
}

namespace {

Task<Result<std::pair<col::RecordBatch, float>>> remap_one(std::shared_ptr<const index::InvertedListReader> lists,
                                                           uint32_t id, std::shared_ptr<const RowAddrMapping> mapping,
                                                           std::shared_ptr<const DocSet> docs) {
  co_return co_await lists->remap_posting_list(id, std::move(mapping), std::move(docs));
}

}  // namespace

// Rewrites each posting list under the new row ids, then lets write store the tokens and
// documents. No text is read again.
Task<Status> remap_inverted_index(const index::InvertedIndex& index, const RowAddrMapping& mapping,
                                  IndexFileStoreRef dest) {
  auto b = InvertedIndexBuilder::from_index(index);
  // All rows move at once: a row taking the old id of another moved row
  // must not overwrite that row's count before it has moved.
  {
    // With rows 1 and 2 holding 5 and 7 tokens and a mapping of 1 to 2 and 2 to 3, the result is 5
    // for row 2 and 7 for row 3. Writing in place could put the 5 over the 7 first. Rows mapped to
    // nothing are left out.
    auto old_counts = std::exchange(b.docs.token_count, {});
    std::vector<std::pair<uint64_t, uint32_t>> moved;
    for (const auto& [row, n] : old_counts) {
      auto m = mapping.find(row);
      if (m == mapping.end()) {
        b.docs.token_count.insert_or_assign(row, n);
      } else if (m->second) {
        moved.emplace_back(*m->second, n);
      }
    }
    for (const auto& [row, n] : moved) b.docs.token_count.insert_or_assign(row, n);
  }
  auto writer = co_await dest->create_file(std::string(kInvertListFile), inverted_list_schema(b.params.with_position));
  if (!writer) co_return pv::Err(std::move(writer).error());
  const auto docs = std::make_shared<const DocSet>(b.docs);
  std::vector<uint64_t> offsets;
  std::vector<float> max_scores;
  uint64_t total_rows = 0;
  // Several lists are read and remapped at once; they are written in
  // token-id order, so entry t of the offsets and bounds is token t's.
  const auto shared_mapping = std::make_shared<const RowAddrMapping>(mapping);
  using Remapped = Result<std::pair<col::RecordBatch, float>>;
  std::vector<Task<Remapped>> lists;
  // Covers only ids that have both a token and a stored list.
  const uint32_t count = uint32_t(std::min<uint64_t>(b.tokens.next_id, b.inverted_list->offsets().size()));
  for (uint32_t id = 0; id < count; ++id) lists.push_back(remap_one(b.inverted_list, id, shared_mapping, docs));
  auto cpus = vexil_core::utils::runtime::compute_cpu_count();
  pv::runtime::Buffered<Remapped> remapped(size_t(std::max<uint64_t>(1, cpus ? cpus.value() : 1)), std::move(lists));
  // One batch per token id, however many rows its list has.
  for (uint32_t id = 0; id < count; ++id) {
    auto out = co_await remapped.next();
    if (!out) co_return pv::Err(Error::internal(std::string("a remapped posting list gave no result")));
    if (!*out) co_return pv::Err(std::move(*out).error());
    // Each id adds one offset and one score whatever its list holds. A list left with no rows
    // makes the next offset equal to its own, and the ids after it stay aligned.
    offsets.push_back(total_rows);
    auto [batch, score] = std::move(out->value());
    max_scores.push_back(score);
    total_rows += uint64_t(batch.num_rows());
    auto w = co_await writer.value()->append_batch(std::move(batch));
    if (!w) co_return pv::Err(std::move(w).error());
  }
  std::map<std::string, std::string> metadata = {{std::string(kOffsetsKey), offsets_json(offsets)},
                                                 {std::string(kMaxScoresKey), max_scores_json(max_scores)}};
  auto closed = co_await writer.value()->close_with_metadata(std::move(metadata));
  if (!closed) co_return closed;
  // No workers: the posting lists are written; the tokens keep their ids and
  // the documents their new ids.
  co_return co_await b.write(std::move(dest));
}

}  // namespace vexil_index::scalar::inverted::builder

namespace vexil_index::scalar::inverted {

// Counts the reserved capacity, unlike PostingListBuilder::size, which counts the elements in use;
// the two differ by whatever room the vectors have grown ahead.
size_t posting_list_builder_memory_size(const builder::PostingListBuilder& list) {
  size_t n = 8 * list.row_ids().capacity() + 4 * list.frequencies().capacity();
  if (list.with_position()) n += 4 * list.position_values().capacity() + 8 * list.position_offsets().capacity();
  return n;
}

}  // namespace vexil_index::scalar::inverted
