#include "vexil_index/scalar/inverted/index.h"

#include "pv/base/debug.h"
#include "pv/tracing/in_span.h"
#include "pv/tracing/tracing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <queue>

#include "pv/columnar/lasting_schema.h"
#include "pv/json/codec.h"
#include "pv/runtime/buffered.h"
#include "pv/runtime/task_set.h"
#include "vexil_arrow/vexil_arrow.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/utils/runtime.h"
#include "vexil_index/scalar/inverted/builder.h"

namespace vexil_index::scalar::inverted::index {

namespace col = pv::columnar;
namespace mask = vexil_core::utils::mask;

namespace {

constexpr std::string_view kIndexTarget = "vexil_index::scalar::inverted::index";
constexpr std::string_view kWandTarget = "vexil_index::scalar::inverted::wand";

// Makes a debug span of the searches, out of line.
[[gnu::noinline, gnu::cold]] pv::tracing::Span make_debug_span(
    std::string_view target, std::string_view name, std::initializer_list<std::pair<const char*, uint64_t>> fields) {
  std::vector<pv::tracing::Field> f;
  for (const auto& [k, v] : fields) f.push_back(pv::tracing::field(k, v));
  return pv::tracing::Span::make(pv::tracing::Level::debug, target, name, std::move(f));
}

// A debug span of the searches; nothing is made while debug is off.
pv::tracing::Span debug_span(std::string_view target, std::string_view name,
                             std::initializer_list<std::pair<const char*, uint64_t>> fields = {}) {
  if (!pv::tracing::enabled(pv::tracing::Level::debug)) return {};
  return make_debug_span(target, name, fields);
}

// The span of one step of a WAND walk. A walk is compiled twice, with and
// without its steps' spans, and chosen by the level when the search
// starts: the steps are the search's innermost loop, and even a test of
// the level in each of them costs the search a tenth of its time.
// The step's span is entered for the guard's lifetime, so that the steps
// it takes nest inside it; untraced, the guard is empty.
template <bool Traced>
struct StepSpan {
  explicit StepSpan(pv::tracing::Span s) : span(std::move(s)), entered(span.enter()) {}
  pv::tracing::Span span;
  pv::tracing::Span::Entered entered;
};
template <>
struct StepSpan<false> {
  // A guard by its kind, like the traced one: held, never read.
  ~StepSpan() {}
};

template <bool Traced>
[[gnu::always_inline]] inline StepSpan<Traced> step_span(
    std::string_view name, std::initializer_list<std::pair<const char*, uint64_t>> fields = {}) {
  if constexpr (Traced) {
    return StepSpan<true>(make_debug_span(kWandTarget, name, fields));
  } else {
    return {};
  }
}

}  // namespace
using vexil_core::Error;

constexpr std::string_view kPositionRequired =
    "position is not found but required for phrase queries, try recreating the index with position";

uint64_t parse_cache_size(std::optional<std::string_view> value) {
  constexpr uint64_t kDefault = 536870912;
  if (!value) return kDefault;
  std::string_view v = *value;
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return kDefault;
  uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefault;
    const uint64_t d = uint64_t(c - '0');
    if (out > (UINT64_MAX - d) / 10) return kDefault;
    out = out * 10 + d;
  }
  return out;
}

uint64_t inverted_cache_size() {
  static const uint64_t size = [] {
    const char* v = std::getenv("VEXIL_INVERTED_CACHE_SIZE");
    return parse_cache_size(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return size;
}

std::vector<int32_t> PostingList::positions_of(size_t i) const {
  std::vector<int32_t> out;
  if (!positions || int64_t(i) >= positions->len()) return out;
  auto offs = positions->value_offsets();
  const auto* items = col::as_primitive<col::Int32Type>(*positions->values());
  if (!items) return out;
  for (int32_t k = offs[i]; k < offs[i + 1]; ++k) out.push_back(items->value(k));
  return out;
}

std::optional<std::vector<int32_t>> PostingList::positions_of_row(uint64_t row_id) const {
  if (!positions || !row_ids) return std::nullopt;
  const auto* ids = row_ids->values().data();
  const auto* at = std::lower_bound(ids, ids + len(), row_id);
  if (at == ids + len() || *at != row_id) return std::nullopt;
  return positions_of(size_t(at - ids));
}

std::vector<uint64_t> argsort_by_row_id(uint64_t start, uint64_t end, std::span<const uint64_t> row_ids) {
  end = std::min<uint64_t>(end, row_ids.size());
  std::vector<uint64_t> order;
  if (end <= start) return order;
  order.resize(size_t(end - start));
  std::iota(order.begin(), order.end(), start);
  if (order.size() > 1)
    std::stable_sort(order.begin(), order.end(),
                     [&](uint64_t a, uint64_t b) { return row_ids[size_t(a)] < row_ids[size_t(b)]; });
  return order;
}

vexil_core::Status wand_phrase_position_cursors(const std::vector<PhraseTerm>& terms,
                                                std::vector<PhrasePositionCursor>& out) {
  for (const auto& t : terms) {
    if (!t.list || t.entry >= t.list->len() || !t.list->frequencies || t.entry >= size_t(t.list->frequencies->len()))
      return pv::Err(Error::index(std::string("positions must exist")));
    auto positions = t.list->positions_of_row(t.list->row_id(t.entry));
    if (!positions) return pv::Err(Error::index(std::string("positions must exist")));
    out.push_back(PhrasePositionCursor{std::move(*positions), 0, t.offset});
  }
  return vexil_core::Status{};
}

bool phrase_matches(std::vector<PhrasePositionCursor>& cursors) {
  if (cursors.empty()) return true;
  if (cursors.size() == 1) return !cursors[0].positions.empty();
  std::vector<int32_t> rel(cursors.size());
  while (cursors[0].cursor < cursors[0].positions.size()) {
    for (size_t k = 0; k < cursors.size(); ++k) {
      const auto& c = cursors[k];
      if (c.cursor >= c.positions.size()) return false;
      rel[k] = int32_t(uint32_t(c.positions[c.cursor]) - uint32_t(c.offset));
    }
    if (std::all_of(rel.begin(), rel.end(), [&](int32_t r) { return r == rel[0]; })) return true;
    const int32_t max = *std::max_element(rel.begin(), rel.end());
    for (auto& c : cursors) {
      const int32_t want = int32_t(uint32_t(max) + uint32_t(c.offset));
      c.cursor = size_t(std::lower_bound(c.positions.begin(), c.positions.end(), want) - c.positions.begin());
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// The posting-list reader.

namespace {

// A failed list or positions read reaches its caller as an IO error of the
// read's text.
Error as_io_failure(const Error& e) { return Error::io(pv::BoxError::msg(e.display())); }

// The IO error of a failed read, again, for each caller that waited for
// the read: every one of them gets the error the read's own caller got.
Error same_io_failure(const Error& e) {
  if (e.kind() == vexil_core::ErrorKind::IO && e.boxed()) return Error::io(pv::BoxError::msg(e.boxed()->display()));
  return as_io_failure(e);
}

}  // namespace

Result<std::shared_ptr<const InvertedListReader>> InvertedListReader::create(
    std::shared_ptr<const IndexFileReader> file) {
  const auto schema = file->schema();
  const auto& meta = schema->metadata();
  auto it = meta.find(std::string(kOffsetsKey));
  if (it == meta.end()) return pv::Err(Error::io(pv::BoxError::msg("offsets not found")));
  std::shared_ptr<InvertedListReader> r(new InvertedListReader());
  auto offsets = pv::json::from_str<std::vector<uint64_t>>(it->second);
  if (!offsets) return pv::Err(Error::arrow(offsets.error().display()));
  r->offsets_ = std::move(offsets).value();
  for (size_t i = 1; i < r->offsets_.size(); ++i)
    if (r->offsets_[i] < r->offsets_[i - 1]) return pv::Err(Error::index("the posting-list offsets decrease"));
  if (!r->offsets_.empty() && r->offsets_.back() > file->row_count())
    return pv::Err(Error::index("the posting-list offsets point past the file's rows"));
  if (auto m = meta.find(std::string(kMaxScoresKey)); m != meta.end()) {
    // A JSON null there, as an absent key, means the lists carry no bounds.
    auto scores = pv::json::from_str<std::optional<std::vector<std::optional<float>>>>(m->second);
    if (!scores) return pv::Err(Error::arrow(scores.error().display()));
    if (scores.value()) {
      std::vector<float> s;
      // A bound that is not finite is stored as null: it reads back as NaN,
      // so that every file the builder writes loads.
      for (auto v : *scores.value()) s.push_back(v.value_or(std::numeric_limits<float>::quiet_NaN()));
      if (s.size() < r->offsets_.size()) return pv::Err(Error::index("fewer max_scores than posting lists"));
      r->max_scores_ = std::move(s);
    }
  }
  r->has_position_ = file->schema()->field_with_name(std::string(kPositionCol)) != nullptr;
  r->file_ = std::move(file);
  const uint64_t cap = inverted_cache_size();
  // Weights are counted in 64 bits: a list of 4 GiB or more weighed in 32
  // would wrap to almost nothing and stay cached past the bound.
  using vexil_core::utils::cache::Waiters;
  r->posting_cache_ = std::make_shared<vexil_core::utils::cache::LoadingCache<uint32_t, PostingList>>(
      cap, [](const PostingList& p) { return uint64_t(sizeof(PostingList) + 12 * p.len()); }, Waiters::share_failure,
      same_io_failure);
  r->position_cache_ =
      std::make_shared<vexil_core::utils::cache::LoadingCache<uint32_t, std::shared_ptr<const col::ListArray>>>(
          cap,
          [](const std::shared_ptr<const col::ListArray>& a) {
            return uint64_t(sizeof(col::ListArray) + (a ? a->get_array_memory_size() : 0));
          },
          Waiters::share_failure, same_io_failure);
  return std::shared_ptr<const InvertedListReader>(std::move(r));
}

uint64_t InvertedListReader::posting_len(uint32_t token_id) const { return posting_row_range(token_id).second; }

std::pair<uint64_t, uint64_t> InvertedListReader::posting_row_range(uint32_t token_id) const {
  if (token_id >= offsets_.size()) return {0, 0};
  const uint64_t end = token_id + 1 < offsets_.size() ? offsets_[token_id + 1] : file_->row_count();
  return {offsets_[token_id], end - offsets_[token_id]};
}

Task<Result<std::pair<col::RecordBatch, float>>> InvertedListReader::remap_posting_list(
    uint32_t token_id, std::shared_ptr<const RowAddrMapping> mapping, std::shared_ptr<const DocSet> docs) const {
  auto stored = co_await posting_batch(token_id, has_position_);
  if (!stored) co_return pv::Err(std::move(stored).error());
  std::vector<col::RecordBatch> batches;
  batches.push_back(std::move(stored).value());
  auto list = builder::PostingListBuilder::from_batches(batches);
  if (!list) co_return pv::Err(std::move(list).error());
  list->remap(*mapping);
  co_return list->to_batch(docs.get());
}

namespace {

Task<Result<col::RecordBatch>> read_one_range(std::shared_ptr<const IndexFileReader> file, uint64_t start,
                                              uint64_t length) {
  co_return co_await file->read_rows(start, start + length, std::nullopt);
}

}  // namespace

Task<Result<std::vector<col::RecordBatch>>> read_row_ranges(std::shared_ptr<const IndexFileReader> file,
                                                            col::SchemaRef schema,
                                                            std::vector<std::pair<uint64_t, uint64_t>> ranges) {
  std::vector<Task<Result<col::RecordBatch>>> reads;
  std::vector<bool> empty;
  for (const auto& [start, length] : ranges) {
    empty.push_back(length == 0);
    if (length != 0) reads.push_back(read_one_range(file, start, length));
  }
  const size_t in_flight = std::max<size_t>(1, reads.size());
  pv::runtime::Buffered<Result<col::RecordBatch>> pending(in_flight, std::move(reads));
  std::vector<col::RecordBatch> out;
  out.reserve(ranges.size());
  for (bool e : empty) {
    if (e) {
      out.push_back(col::RecordBatch::new_empty(schema));
      continue;
    }
    auto b = co_await pending.next();
    if (!b) co_return pv::Err(Error::internal(std::string("a row-range read gave no result")));
    if (!*b) co_return pv::Err(std::move(*b).error());
    out.push_back(std::move(b->value()));
  }
  co_return out;
}

std::unordered_map<std::string, std::optional<uint32_t>> query_token_id_map(
    std::vector<std::string> texts, const std::unordered_map<std::string, uint32_t>& dictionary) {
  std::unordered_map<std::string, std::optional<uint32_t>> out;
  const std::string* previous = nullptr;
  for (const auto& t : texts) {
    if (previous && *previous == t) continue;
    previous = &t;
    auto it = dictionary.find(t);
    out.insert_or_assign(t, it == dictionary.end() ? std::nullopt : std::optional<uint32_t>(it->second));
  }
  return out;
}

Task<Result<col::RecordBatch>> InvertedListReader::posting_batch(uint32_t token_id, bool with_position) const {
  if (token_id >= offsets_.size())
    co_return pv::Err(Error::index(fmt::format("token id {} is not in the index", token_id)));
  std::vector<std::string> columns = {std::string(kRowIdCol), std::string(kFrequencyCol)};
  if (with_position) columns.emplace_back(kPositionCol);
  const uint64_t start = offsets_[token_id];
  co_return co_await file_->read_rows(start, start + posting_len(token_id), std::move(columns));
}

Task<Result<std::shared_ptr<const col::ListArray>>> InvertedListReader::read_positions(uint32_t token_id) const {
  if (token_id >= offsets_.size())
    co_return pv::Err(Error::index(fmt::format("token id {} is not in the index", token_id)));
  // A file without the column fails the projection with the store's own
  // error, passed on as it stands; a batch that comes back without the
  // column (an empty range reads the whole file schema) is the positions
  // error.
  const uint64_t start = offsets_[token_id];
  std::vector<std::string> columns = {std::string(kPositionCol)};
  auto b = co_await file_->read_rows(start, start + posting_len(token_id), std::move(columns));
  if (!b) co_return pv::Err(std::move(b).error());
  auto c = b->column_by_name(std::string(kPositionCol));
  if (!c) co_return pv::Err(Error::index(std::string(kPositionRequired)));
  auto list = std::dynamic_pointer_cast<const col::ListArray>(c);
  if (!list || !col::as_primitive<col::Int32Type>(*list->values()))
    co_return pv::Err(Error::index(std::string("the _position column is not a list of Int32")));
  co_return list;
}

namespace {

Task<Result<PostingList>> load_posting(const InvertedListReader* r, uint32_t token_id) {
  auto b = co_await r->posting_batch(token_id, false);
  if (!b) co_return pv::Err(std::move(b).error());
  PostingList p;
  p.row_ids = std::dynamic_pointer_cast<const col::UInt64Array>(b->column_by_name(std::string(kRowIdCol)));
  p.frequencies = std::dynamic_pointer_cast<const col::Float32Array>(b->column_by_name(std::string(kFrequencyCol)));
  if (!p.row_ids || !p.frequencies || p.row_ids->len() != p.frequencies->len())
    co_return pv::Err(
        Error::index(std::string("a posting list needs _rowid (UInt64) and _frequency (Float32) columns")));
  if (r->max_scores()) p.max_score = (*r->max_scores())[token_id];
  co_return p;
}

Task<Result<PostingList>> load_posting_or_io_failure(const InvertedListReader* r, uint32_t token_id) {
  auto p = co_await load_posting(r, token_id);
  if (!p) co_return pv::Err(as_io_failure(p.error()));
  co_return p;
}

Task<Result<std::shared_ptr<const col::ListArray>>> read_positions_or_io_failure(const InvertedListReader* r,
                                                                                 uint32_t token_id) {
  auto pos = co_await r->read_positions(token_id);
  if (!pos) co_return pv::Err(as_io_failure(pos.error()));
  co_return pos;
}

}  // namespace

bool InvertedListReader::is_cached(uint32_t token_id, bool is_phrase_query) const {
  return posting_cache_->get(token_id).has_value() && (!is_phrase_query || position_cache_->get(token_id));
}

std::optional<PostingList> InvertedListReader::cached_posting_list(uint32_t token_id, bool is_phrase_query) const {
  auto p = posting_cache_->lookup(token_id);
  if (!p) return std::nullopt;
  if (is_phrase_query) {
    auto pos = position_cache_->lookup(token_id);
    if (!pos) return std::nullopt;
    p->positions = std::move(*pos);
  }
  return p;
}

namespace {
// The "posting_list" span of one token's list read for a search (debug
// level; none when that level is off).
pv::tracing::Span posting_list_span(uint32_t token_id, bool is_phrase_query) {
  if (!pv::tracing::enabled(pv::tracing::Level::debug)) return {};
  return pv::tracing::Span::make(
      pv::tracing::Level::debug, kIndexTarget, "posting_list",
      {pv::tracing::field("token_id", token_id), pv::tracing::field("is_phrase_query", is_phrase_query)});
}
}  // namespace

// The list's read from the caches or the file, and its positions' for a
// phrase, run inside the span.
Task<Result<PostingList>> InvertedListReader::posting_list(uint32_t token_id, bool is_phrase_query) const {
  return pv::tracing::in_span(posting_list_span(token_id, is_phrase_query),
                              load_posting_list(token_id, is_phrase_query));
}

Task<Result<PostingList>> InvertedListReader::load_posting_list(uint32_t token_id, bool is_phrase_query) const {
  // The loads fail with the IO error the caller gets; the callers that
  // waited for a failed load get that same error (same_io_failure).
  auto load = [this, token_id]() { return load_posting_or_io_failure(this, token_id); };
  auto p = co_await posting_cache_->get_or_load(token_id, load);
  if (!p) co_return pv::Err(std::move(p).error());
  PostingList out = std::move(p).value();
  if (is_phrase_query) {
    auto load_pos = [this, token_id]() { return read_positions_or_io_failure(this, token_id); };
    auto pos = co_await position_cache_->get_or_load(token_id, load_pos);
    if (!pos) co_return pv::Err(std::move(pos).error());
    out.positions = std::move(pos).value();
  }
  co_return out;
}

// ---------------------------------------------------------------------------
// Loading.

namespace {

Task<Result<std::pair<TokenSet, TokenizerConfig>>> load_tokens(IndexFileStoreRef store) {
  auto f = co_await store->open_file(std::string(kTokensFile));
  if (!f) co_return pv::Err(std::move(f).error());
  TokenizerConfig config = default_tokenizer_config();
  const auto schema = f.value()->schema();
  const auto& meta = schema->metadata();
  if (auto it = meta.find(std::string(kTokenizerKey)); it != meta.end()) {
    auto c = tokenizer_config_from_json(it->second);
    if (!c) co_return pv::Err(std::move(c).error());
    config = std::move(c).value();
  }
  auto b = co_await f.value()->read_rows(0, f.value()->row_count(), std::nullopt);
  if (!b) co_return pv::Err(std::move(b).error());
  auto tok = b->column_by_name(std::string(kTokenCol));
  auto ids = b->column_by_name(std::string(kTokenIdCol));
  if (!tok || !ids || !col::as_string(*tok) || !col::as_primitive<col::UInt32Type>(*ids) || tok->null_count() > 0)
    co_return pv::Err(
        Error::index(std::string("tokens.vexil needs _token (Utf8, no nulls) and _token_id (UInt32) columns")));
  co_return std::make_pair(TokenSet::load(b.value()), std::move(config));
}

Task<Result<std::shared_ptr<const InvertedListReader>>> load_lists(IndexFileStoreRef store) {
  auto f = co_await store->open_file(std::string(kInvertListFile));
  if (!f) co_return pv::Err(std::move(f).error());
  co_return InvertedListReader::create(std::move(f).value());
}

Task<Result<DocSet>> load_docs(IndexFileStoreRef store) {
  auto f = co_await store->open_file(std::string(kDocsFile));
  if (!f) co_return pv::Err(std::move(f).error());
  auto b = co_await f.value()->read_rows(0, f.value()->row_count(), std::nullopt);
  if (!b) co_return pv::Err(std::move(b).error());
  auto rows = b->column_by_name(std::string(kRowIdCol));
  auto counts = b->column_by_name(std::string(kNumTokensCol));
  if (!rows || !counts || !col::as_primitive<col::UInt64Type>(*rows) || !col::as_primitive<col::UInt32Type>(*counts))
    co_return pv::Err(Error::index(std::string("docs.vexil needs _rowid (UInt64) and _num_tokens (UInt32) columns")));
  co_return DocSet::load(b.value());
}

}  // namespace

Task<Result<std::shared_ptr<const InvertedIndex>>> InvertedIndex::load(IndexFileStoreRef store) {
  auto a = pv::runtime::spawn_joinable(pv::runtime::io_executor(), load_tokens(store));
  auto b = pv::runtime::spawn_joinable(pv::runtime::io_executor(), load_lists(store));
  auto c = pv::runtime::spawn_joinable(pv::runtime::io_executor(), load_docs(store));
  auto ra = co_await a.join();
  if (!ra) co_return pv::Err(vexil_core::error_from_join_error(ra.error()));
  if (!ra.value()) co_return pv::Err(std::move(ra.value()).error());
  auto rb = co_await b.join();
  if (!rb) co_return pv::Err(vexil_core::error_from_join_error(rb.error()));
  if (!rb.value()) co_return pv::Err(std::move(rb.value()).error());
  auto rc = co_await c.join();
  if (!rc) co_return pv::Err(vexil_core::error_from_join_error(rc.error()));
  if (!rc.value()) co_return pv::Err(std::move(rc.value()).error());
  auto [tokens, config] = std::move(ra.value()).value();
  auto tok = tokenizer::build_tokenizer(config);
  if (!tok) co_return pv::Err(std::move(tok).error());
  auto index = std::make_shared<InvertedIndex>();
  index->inverted_list = std::move(rb.value()).value();
  index->params.tokenizer_config = std::move(config);
  index->params.with_position = index->inverted_list->has_position();
  index->tokenizer.emplace(std::move(tok).value());
  index->tokens = std::move(tokens);
  index->docs = std::move(rc.value()).value();
  index->length_norms = LengthNorms(index->docs);
  co_return std::shared_ptr<const InvertedIndex>(std::move(index));
}

std::string InvertedListReader::debug() const {
  std::string out;
  pv::DebugWriter w(out);
  w.record("InvertedListReader").field("offsets", offsets_).field("max_scores", max_scores_).finish();
  return out;
}

std::string InvertedIndex::debug() const {
  std::string out;
  pv::DebugWriter w(out);
  w.record("InvertedIndex")
      .field_with("tokens",
                  [&](pv::DebugWriter& d) {
                    d.record("TokenSet")
                        .field("tokens", tokens.tokens)
                        .field("next_id", tokens.next_id)
                        .field("total_length", tokens.total_length)
                        .finish();
                  })
      .field_with("inverted_list",
                  [&](pv::DebugWriter& d) { d.write(inverted_list ? inverted_list->debug() : std::string("None")); })
      .field_with(
          "docs",
          [&](pv::DebugWriter& d) {
            d.record("DocSet").field("token_count", docs.token_count).field("total_tokens", docs.total_tokens).finish();
          })
      .finish();
  return out;
}

size_t InvertedIndex::total_size() const {
  SizeContext ctx;
  return sizeof(*this) + size_of_children(ctx);
}

size_t InvertedIndex::size_of_children(SizeContext& ctx) const { return inverted_size_of_children(*this, ctx); }

Result<std::shared_ptr<const VectorIndex>> InvertedIndex::as_vector_index() const {
  return pv::Err(Error::invalid_input(pv::BoxError::msg("inverted index cannot be cast to vector index")));
}

Result<pv::json::Value> InvertedIndex::statistics() const {
  return pv::json::Value(pv::json::Object{{"num_tokens", pv::json::Value(uint64_t(tokens.tokens.size()))},
                                          {"num_docs", pv::json::Value(uint64_t(docs.len()))}});
}

Task<Result<Roaring>> InvertedIndex::included_fragments() const { co_return pv::Err(not_supported("not implemented")); }

namespace {

Task<Result<RowIdTreeMap>> search_steps(const InvertedIndex* self, ScalarQueryRef query) {
  const auto* q = query_cast<SargableQuery>(*query);
  const auto* fts = q ? std::get_if<SargableQuery::FullTextSearch>(&q->variant()) : nullptr;
  // A query of another kind altogether (a label-list query, say) is a
  // caller's mistake; it is refused as an unsupported query, like the
  // other scalar queries, rather than bringing the process down.
  if (!fts) {
    co_return pv::Err(
        Error::invalid_input(pv::BoxError::msg("unsupported query " + query->debug() + " for inverted index")));
  }
  std::shared_ptr<const prefilter::IndexPrefilter> all = std::make_shared<const prefilter::PassThroughPrefilter>();
  auto found = co_await self->full_text_search(fts->query, all);
  if (!found) co_return pv::Err(std::move(found).error());
  RowIdTreeMap rows;
  for (const auto& [row, score] : found.value()) mask::row_id_tree_map_insert(rows, row);
  co_return rows;
}

}  // namespace

// The full-text search it answers with runs inside the span.
Task<Result<RowIdTreeMap>> InvertedIndex::search(ScalarQueryRef query) const {
  return pv::tracing::in_span(debug_span(kIndexTarget, "search"), search_steps(this, std::move(query)));
}

Task<vexil_core::Status> InvertedIndex::remap(const RowAddrMapping& mapping,
                                              std::shared_ptr<const IndexFileStore> dest) const {
  co_return co_await builder::remap_inverted_index(*this, mapping, std::move(dest));
}

Task<vexil_core::Status> InvertedIndex::update(SendableRecordBatchStream new_data,
                                               std::shared_ptr<const IndexFileStore> dest) const {
  co_return co_await builder::update_inverted_index(*this, std::move(new_data), std::move(dest));
}

std::string InvertedIndex::statistics_json() const {
  return fmt::format(R"({{"num_tokens":{},"num_docs":{}}})", tokens.tokens.size(), docs.len());
}

std::vector<uint32_t> InvertedIndex::map(const std::vector<std::string>& texts) const {
  auto span = debug_span(kIndexTarget, "map");
  const auto entered = span.enter();
  std::vector<uint32_t> out;
  for (const auto& t : texts)
    if (auto it = tokens.tokens.find(t); it != tokens.tokens.end()) out.push_back(it->second);
  return out;
}

std::vector<std::string> collect_query_tokens(std::string_view text, const tokenizer::TextTokenizer& tok,
                                              const std::unordered_set<std::string>* keep) {
  auto copy = tok;
  std::vector<std::string> out;
  auto s = copy.token_stream(text);
  while (s.advance()) {
    if (keep && !keep->count(s.token().text)) continue;
    out.push_back(std::move(s.token().text));
  }
  return out;
}

std::unique_ptr<tokenizer::TextTokenizer> QueryTokenizers::lease(const tokenizer::TextTokenizer& model) const {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto tok = std::move(idle_.back());
      idle_.pop_back();
      return tok;
    }
  }
  return std::make_unique<tokenizer::TextTokenizer>(model);
}

void QueryTokenizers::give_back(std::unique_ptr<tokenizer::TextTokenizer> tok) const {
  constexpr size_t kKeptIdle = 64;
  std::lock_guard lock(mu_);
  if (idle_.size() < kKeptIdle) idle_.push_back(std::move(tok));
}

std::vector<std::string> QueryTokenizers::tokens(std::string_view text, const tokenizer::TextTokenizer& model) const {
  std::vector<std::string> out;
  each_token(text, model, [&](std::string& t) { out.push_back(std::move(t)); });
  return out;
}

bool is_phrase_query(std::string_view text) { return !text.empty() && text.front() == '"' && text.back() == '"'; }

// ---------------------------------------------------------------------------
// The rows' length terms.

namespace {

float length_norm(float dl, float avgdl) {
  float t = (0.75f * dl) / avgdl;
  t = t + 0.25f;
  return t * 1.2f;
}

}  // namespace

LengthNorms::LengthNorms(const DocSet& docs) {
  const float avgdl = float(docs.total_tokens) / float(docs.token_count.size());
  absent_ = length_norm(0.0f, avgdl);
  // The upper halves, and the size of the array each would need.
  std::map<uint32_t, Run> runs;
  for (const auto& [row, n] : docs.token_count) {
    Run& r = runs[uint32_t(row >> 32)];
    r.high = uint32_t(row >> 32);
    r.size = std::max(r.size, uint64_t(uint32_t(row)) + 1);
  }
  uint64_t cells = 0;
  for (const auto& [high, r] : runs) cells += r.size;
  // Flat arrays pay while they stay within twice the rows (plus a little);
  // beyond, a hash table is smaller.
  if (cells > 2 * docs.token_count.size() + 4096 || runs.size() > 1024) {
    sparse_.reserve(docs.token_count.size());
    for (const auto& [row, n] : docs.token_count) sparse_.emplace(row, length_norm(float(n), avgdl));
    return;
  }
  runs_.reserve(runs.size());
  for (auto& [high, r] : runs) {
    r.base = dense_.size();
    dense_.resize(dense_.size() + r.size, absent_);
    runs_.push_back(r);
  }
  for (const auto& [row, n] : docs.token_count) {
    const auto at = std::lower_bound(runs_.begin(), runs_.end(), uint32_t(row >> 32),
                                     [](const Run& r, uint32_t h) { return r.high < h; });
    dense_[at->base + uint32_t(row)] = length_norm(float(n), avgdl);
  }
}

size_t LengthNorms::memory_size() const {
  return runs_.capacity() * sizeof(Run) + dense_.capacity() * sizeof(float) +
         sparse_.size() * (sizeof(std::pair<const uint64_t, float>) + 1);
}

namespace {

float idf(float n, float num_docs) { return std::log(((num_docs - n) + 0.5f) / (n + 0.5f) + 1.0f); }

}  // namespace

}  // namespace vexil_index::scalar::inverted::index

// ---------------------------------------------------------------------------
// The WAND search: one cursor a query token over its posting list; a row
// whose terms' bounds together cannot reach the entry threshold of the
// current best rows is skipped by moving the cursors forward.

namespace vexil_index::scalar::inverted::wand {

namespace {

namespace col = pv::columnar;
namespace mask = vexil_core::utils::mask;
using index::idf;
using index::LengthNorms;
using index::PostingList;
using index::Result;
using index::SearchResult;
using index::step_span;
using vexil_core::Error;

// The cursor of one query token over its posting list during one search.
struct PostingIterator {
  // Stands on the first row the mask selects. The bound is the list's
  // stored maximum score, or else the limit of one token's contribution as
  // its frequency grows, idf × (k1 + 1). A stored bound that is no number
  // (written as null, read back as NaN) counts as none: summed into the
  // pivot search it would never reach the threshold, and the query would
  // find no row at all.
  PostingIterator(uint32_t token, int32_t position, const PostingList& posting, float num_docs,
                  const mask::RowIdMask* row_mask)
      : token_id(token), query_position(position), list(&posting), mask(row_mask) {
    bind();
    upper_bound = posting.max_score && !std::isnan(*posting.max_score) ? *posting.max_score
                                                                       : idf(float(list_len), num_docs) * 2.2f;
    skip_masked();
  }

  uint32_t token_id = 0;
  int32_t query_position = 0;
  // The list walked, held by the search that made the iterator; its
  // entry count.
  const PostingList* list = nullptr;
  size_t list_len = 0;
  size_t cursor = 0;
  const mask::RowIdMask* mask = nullptr;
  float upper_bound = 0;
  // The list's columns, read straight in the search's inner loops.
  const uint64_t* ids = nullptr;
  const float* freqs = nullptr;
  size_t n = 0;
  // Positions: item values and per-entry offsets, when the list has them.
  const int32_t* pos_items = nullptr;
  const int32_t* pos_offsets = nullptr;
  size_t pos_entries = 0;
  int64_t pos_item_count = 0;

  void bind() {
    const PostingList& list = *this->list;
    list_len = list.len();
    if (list.positions) {
      if (const auto* items = col::as_primitive<col::Int32Type>(*list.positions->values())) {
        pos_items = items->values().data();
        pos_item_count = items->len();
        pos_offsets = list.positions->value_offsets().data();
        pos_entries = size_t(list.positions->len());
      }
    }
    n = std::min(list.len(), list.frequencies ? size_t(list.frequencies->len()) : 0);
    ids = n ? list.row_ids->values().data() : nullptr;
    freqs = n ? list.frequencies->values().data() : nullptr;
    // A mask that selects everything is no mask.
    if (mask && !mask->allow_list && !mask->block_list) mask = nullptr;
  }
  bool exhausted() const { return cursor >= n; }
  // The row and frequency the cursor stands on; none once exhausted.
  std::optional<std::pair<uint64_t, float>> current() const {
    if (exhausted()) return std::nullopt;
    return std::pair{ids[cursor], freqs[cursor]};
  }
  uint64_t doc() const { return ids[cursor]; }
  float frequency() const { return freqs[cursor]; }
  void skip_masked() {
    if (!mask) return;
    while (cursor < n && !mask::row_id_mask_selected(*mask, ids[cursor])) ++cursor;
  }
  // Gallops from the cursor, then bisects the last step: a target a few
  // entries ahead (the usual case) costs a few reads, not a search of the
  // whole rest of the list.
  template <bool Traced>
  void posting_iter_next(uint64_t least_id) {
    const auto span = step_span<Traced>("posting_iter_next", {{"least_id", least_id}});
    size_t lo = cursor, step = 1;
    while (lo + step < n && ids[lo + step] < least_id) {
      lo += step;
      step *= 2;
    }
    const size_t hi = std::min(n, lo + step + 1);
    cursor = size_t(std::lower_bound(ids + lo, ids + hi, least_id) - ids);
    skip_masked();
  }
};

struct Candidate {
  uint64_t row;
  float score;
};

// Lowest score on top; scores compare under the IEEE total order.
struct ByScore {
  static int32_t key(float f) {
    int32_t i;
    std::memcpy(&i, &f, 4);
    return i ^ int32_t(uint32_t(i >> 31) >> 1);
  }
  bool operator()(const Candidate& a, const Candidate& b) const { return key(a.score) > key(b.score); }
};

// The state of one search over the iterators of a query's tokens, in query
// order. Compiled with and without its steps' spans (see StepSpan).
template <bool Traced>
class Wand {
 public:
  // The iterators already exhausted (an empty list, or one whose rows the
  // mask all rejects) take no part in the walk, but count among the query's
  // terms: a phrase needs all of them.
  Wand(float num_docs, std::vector<PostingIterator> postings, const LengthNorms& norms)
      : postings_(std::move(postings)), norms_(norms), num_docs_(num_docs) {
    // The terms are ordered through pointers: a posting iterator is far
    // bigger than a pointer and the order changes at every step.
    order_.reserve(postings_.size());
    weights_.reserve(postings_.size());
    for (auto& p : postings_) {
      if (!p.exhausted()) order_.push_back(&p);
      weights_.push_back(idf(float(p.list_len), num_docs_) * 2.2f);
    }
  }

  // The best `limit` rows of a search over the iterators, ascending by row
  // id. A row enters a full set only with a score above its lowest; each
  // entry raises the threshold to the new lowest score × `wand_factor`. The
  // search is made here, a value of the walk's own, and dropped after it.
  static Result<SearchResult> top_k(float num_docs, std::vector<PostingIterator> postings, const LengthNorms& norms,
                                    bool is_phrase, uint64_t limit, float wand_factor);

  std::optional<uint64_t> wand_next() {
    const auto span = step_span<Traced>("wand_next");
    sort();
    for (;;) {
      auto pivot = find_pivot_term();
      if (!pivot) return std::nullopt;
      const uint64_t p = order_[*pivot]->doc();
      if (current_ && *current_ >= p) {
        // No row lies past the largest row id: once it is given, the walk
        // is over (a move to the row after it would wrap to row 0 and
        // never move again).
        if (*current_ == UINT64_MAX) return std::nullopt;
        move_term(*current_ + 1);
        continue;
      }
      if (order_[0]->doc() == p) {
        current_ = p;
        return p;
      }
      move_term(p);
    }
  }

  // The next row, past the last one given, on which every term lies: a
  // phrase needs all of its terms. None once a term runs out or the terms'
  // bounds together no longer reach the threshold (the rows WAND would
  // give and the phrase check keep are exactly these). The untraced walk
  // of a phrase only: it skips the rows that hold some of the terms, whose
  // steps a traced walk shows (see top_k).
  std::optional<uint64_t> all_next() {
    static_assert(!Traced, "a traced phrase walk takes wand_next");
    if (order_.empty() || order_.size() != postings_.size()) return std::nullopt;
    uint64_t target = current_ ? *current_ + 1 : 0;
    if (current_ && *current_ == UINT64_MAX) return std::nullopt;
    for (;;) {
      float total = 0.0f;
      for (const PostingIterator* p : order_) total += p->upper_bound;
      // As the pivot search: a sum that does not reach the threshold, or a
      // threshold that is no number, ends the walk.
      if (!(total >= threshold)) return std::nullopt;
      bool all = true;
      for (PostingIterator* p : order_) {
        if (!p->exhausted() && p->doc() < target) p->template posting_iter_next<Traced>(target);
        if (p->exhausted()) return std::nullopt;
        if (p->doc() > target) {
          target = p->doc();
          all = false;
          break;
        }
      }
      if (all) {
        current_ = target;
        return target;
      }
    }
  }

  // The terms standing on `row` add up in the cursors' order (ascending
  // current row), up to the first cursor past it. A cursor still before
  // `row` does not stand on it and adds nothing: counting its term, of
  // another document, would give `row` a wrong score.
  float score_document(uint64_t row) const {
    const float norm = norms_.of(row);
    float acc = 0.0f;
    for (const PostingIterator* p : order_) {
      const uint64_t d = p->doc();
      if (d > row) break;
      if (d < row) continue;
      acc = acc + term(size_t(p - postings_.data()), norm);
    }
    return acc;
  }

  // The score of a phrase's row, on which every term stands: the terms add
  // up in the phrase's order, whichever walk reached the row.
  float phrase_score(uint64_t row) const {
    const float norm = norms_.of(row);
    float acc = 0.0f;
    for (size_t i = 0; i < postings_.size(); ++i) acc = acc + term(i, norm);
    return acc;
  }

  // Whether the terms, all on the current row, stand next to each other in
  // query order: some m puts every term at m + its place in the query.
  Result<bool> phrase_matches() const {
    spans_.clear();
    for (const PostingIterator* p : order_) {
      if (!p->pos_offsets || p->cursor >= p->pos_entries)
        return pv::Err(Error::index(std::string("positions must exist")));
      const int32_t a = p->pos_offsets[p->cursor], b = p->pos_offsets[p->cursor + 1];
      if (a < 0 || b < a || b > p->pos_item_count) return pv::Err(Error::index(std::string("positions must exist")));
      spans_.push_back(Span{p->pos_items + a, p->pos_items + b, int32_t(p->query_position)});
    }
    if (spans_.empty()) return true;
    if (spans_.size() == 1) return spans_[0].at != spans_[0].end;
    for (;;) {
      int32_t max = INT32_MIN;
      bool aligned = true;
      for (size_t k = 0; k < spans_.size(); ++k) {
        const auto& c = spans_[k];
        if (c.at == c.end) return false;
        const int32_t rel = int32_t(uint32_t(*c.at) - uint32_t(c.offset));
        if (k > 0 && rel != max) aligned = false;
        max = k == 0 ? rel : std::max(max, rel);
      }
      if (aligned) return true;
      for (auto& c : spans_) c.at = std::lower_bound(c.at, c.end, int32_t(uint32_t(max) + uint32_t(c.offset)));
    }
  }

  size_t live() const { return order_.size(); }
  // Whether every live term stands on `row`, the row last given: the last
  // of the terms, in their order, lies on it.
  bool all_on(uint64_t row) const { return !order_.empty() && order_.back()->doc() == row; }
  float threshold = 0.0f;

 private:
  // What the term of postings_[i] adds on its current row: its weight times
  // the frequency's share of its saturated value, rounded in that order,
  // w × (f ÷ (norm + f)).
  float term(size_t i, float norm) const {
    const float f = postings_[i].frequency();
    return weights_[i] * (f / (norm + f));
  }

  void sort() {
    std::sort(order_.begin(), order_.end(), [](const PostingIterator* a, const PostingIterator* b) {
      if (a->exhausted() || b->exhausted()) return !a->exhausted() && b->exhausted();
      return a->doc() < b->doc();
    });
    while (!order_.empty() && order_.back()->exhausted()) order_.pop_back();
  }

  std::optional<size_t> find_pivot_term() const {
    const auto span = step_span<Traced>("find_pivot_term");
    float acc = 0.0f;
    for (size_t i = 0; i < order_.size(); ++i) {
      acc += order_[i]->upper_bound;
      if (acc >= threshold) return i;
    }
    return std::nullopt;
  }

  void move_term(uint64_t least_id) {
    const auto span = step_span<Traced>("move_term");
    size_t chosen = 0;
    size_t best = SIZE_MAX;
    for (size_t i = 0; i < order_.size() && order_[i]->doc() < least_id; ++i) {
      if (order_[i]->list_len < best) {
        best = order_[i]->list_len;
        chosen = i;
      }
    }
    order_[chosen]->template posting_iter_next<Traced>(least_id);
    // Only that term moved forward: slide it into place.
    if (order_[chosen]->exhausted()) {
      order_.erase(order_.begin() + ptrdiff_t(chosen));
      return;
    }
    for (size_t i = chosen; i + 1 < order_.size() && order_[i + 1]->doc() < order_[i]->doc(); ++i)
      std::swap(order_[i], order_[i + 1]);
  }

  struct Span {
    const int32_t* at;
    const int32_t* end;
    int32_t offset;
  };
  mutable std::vector<Span> spans_;
  std::vector<PostingIterator> postings_;
  std::vector<PostingIterator*> order_;
  // idf × (k1 + 1) of each term, by its place in postings_.
  std::vector<float> weights_;
  const LengthNorms& norms_;
  float num_docs_;
  std::optional<uint64_t> current_;
};

template <bool Traced>
Result<SearchResult> Wand<Traced>::top_k(float num_docs, std::vector<PostingIterator> postings,
                                         const LengthNorms& norms, bool is_phrase, uint64_t limit, float wand_factor) {
  if (limit == 0) return SearchResult{};
  const size_t terms = postings.size();
  Wand searcher(num_docs, std::move(postings), norms);
  std::vector<Candidate> heap;
  heap.reserve(size_t(std::min<uint64_t>(limit, 1024)));
  const ByScore lower;
  // A traced phrase walk takes every row WAND gives and keeps those on
  // which all of its terms stand, step by step as its spans show them; the
  // untraced walk goes straight from one such row to the next. Both keep
  // the same rows.
  const auto next_row = [&] {
    if constexpr (Traced) {
      return searcher.wand_next();
    } else {
      return is_phrase ? searcher.all_next() : searcher.wand_next();
    }
  };
  while (auto row = next_row()) {
    if (is_phrase) {
      if (searcher.live() != terms) break;
      if (!searcher.all_on(*row)) continue;
      auto matches = searcher.phrase_matches();
      if (!matches) return pv::Err(std::move(matches).error());
      if (!*matches) continue;
    }
    const float s = is_phrase ? searcher.phrase_score(*row) : searcher.score_document(*row);
    if (heap.size() < limit) {
      heap.push_back({*row, s});
      std::push_heap(heap.begin(), heap.end(), lower);
    } else if (s > heap.front().score) {
      std::pop_heap(heap.begin(), heap.end(), lower);
      heap.back() = {*row, s};
      std::push_heap(heap.begin(), heap.end(), lower);
      searcher.threshold = heap.front().score * wand_factor;
    }
  }
  SearchResult out;
  out.reserve(heap.size());
  for (const auto& c : heap) out.emplace_back(c.row, c.score);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace

}  // namespace vexil_index::scalar::inverted::wand

namespace vexil_index::scalar::inverted::index {

namespace {

// A query's token ids: a phrase keeps every token in order, other queries
// each distinct token once. `nothing` when a phrase has an unknown token.
struct QueryTerms {
  std::vector<uint32_t> ids;
  bool phrase = false;
  bool nothing = false;
};

Result<QueryTerms> query_terms(const InvertedIndex& index, const FullTextSearchQuery& query) {
  QueryTerms out;
  // Each token is looked up as it is cut; a token the dictionary does not
  // hold is left out.
  size_t cut = 0;
  const auto& dictionary = index.tokens.tokens;
  {
    const auto span = debug_span(kIndexTarget, "map");
    const auto entered = span.enter();
    index.query_tokenizers.each_token(query.query, *index.tokenizer, [&](const std::string& t) {
      ++cut;
      if (auto it = dictionary.find(t); it != dictionary.end()) out.ids.push_back(it->second);
    });
  }
  out.phrase = is_phrase_query(query.query);
  if (out.phrase) {
    if (!index.inverted_list->has_position()) return pv::Err(Error::index(std::string(kPositionRequired)));
    out.nothing = out.ids.size() < cut;
  } else {
    std::sort(out.ids.begin(), out.ids.end());
    out.ids.erase(std::unique(out.ids.begin(), out.ids.end()), out.ids.end());
  }
  return out;
}

// The best `limit` rows of the lists (one per token id, in order) under
// the mask: WAND over the lists' bounds, a phrase holding every term next
// to each other.
Result<SearchResult> wand_top_k(std::vector<PostingList> lists, const std::vector<uint32_t>& token_ids, uint64_t limit,
                                float wand_factor, bool is_phrase, const mask::RowIdMask* row_mask, const DocSet& docs,
                                const LengthNorms& norms) {
  if (limit == 0) return SearchResult{};
  const float num_docs = float(docs.token_count.size());
  std::vector<wand::PostingIterator> postings;
  postings.reserve(lists.size());
  for (uint32_t i = 0; i < lists.size(); ++i)
    postings.emplace_back(token_ids[i], int32_t(i), lists[i], num_docs, row_mask);
  return pv::tracing::enabled(pv::tracing::Level::debug)
             ? wand::Wand<true>::top_k(num_docs, std::move(postings), norms, is_phrase, limit, wand_factor)
             : wand::Wand<false>::top_k(num_docs, std::move(postings), norms, is_phrase, limit, wand_factor);
}

uint64_t limit_of(const FullTextSearchQuery& query) { return query.limit ? uint64_t(*query.limit) : UINT64_MAX; }

Task<Result<PostingList>> read_list(std::shared_ptr<const InvertedListReader> r, uint32_t id, bool phrase) {
  co_return co_await r->posting_list(id, phrase);
}

Task<Result<SearchResult>> full_text_search_steps(const InvertedIndex* self, FullTextSearchQuery query,
                                                  std::shared_ptr<const prefilter::IndexPrefilter> filter) {
  auto terms = query_terms(*self, query);
  if (!terms) co_return pv::Err(std::move(terms).error());
  if (terms->nothing) co_return SearchResult{};
  co_return co_await self->bm25_search(std::move(terms->ids), std::move(query), std::move(filter));
}

}  // namespace

// The query's tokens are mapped and scored inside the span.
Task<Result<SearchResult>> InvertedIndex::full_text_search(
    FullTextSearchQuery query, std::shared_ptr<const prefilter::IndexPrefilter> filter) const {
  return pv::tracing::in_span(debug_span(kIndexTarget, "full_text_search"),
                              full_text_search_steps(this, std::move(query), std::move(filter)));
}

namespace {

// The lists of `token_ids` the caches hold, in order, taken into `lists`
// up to the first that must be read; whether every one was taken.
bool take_cached_lists(const InvertedListReader& reader, const std::vector<uint32_t>& token_ids, bool is_phrase,
                       std::vector<PostingList>& lists) {
  lists.reserve(token_ids.size());
  for (uint32_t id : token_ids) {
    auto l = reader.cached_posting_list(id, is_phrase);
    if (!l) return false;
    // A list taken from the caches here is read as the reader's own
    // posting_list would, under the same span.
    { const auto span = posting_list_span(id, is_phrase); }
    lists.push_back(std::move(*l));
  }
  return true;
}

}  // namespace

std::optional<Result<SearchResult>> InvertedIndex::search_cached(const FullTextSearchQuery& query,
                                                                 const prefilter::IndexPrefilter& filter) const {
  // A traced search takes the road of full_text_search, whose steps open
  // their spans.
  if (pv::tracing::enabled(pv::tracing::Level::debug)) return std::nullopt;
  auto terms = query_terms(*this, query);
  if (!terms) return Result<SearchResult>(pv::Err(std::move(terms).error()));
  if (terms->nothing) return Result<SearchResult>(SearchResult{});
  std::vector<PostingList> lists;
  if (!take_cached_lists(*inverted_list, terms->ids, terms->phrase, lists)) return std::nullopt;
  auto row_mask = filter.mask();
  return wand_top_k(std::move(lists), terms->ids, limit_of(query), query.wand_factor.value_or(1.0f), terms->phrase,
                    row_mask.get(), docs, length_norms);
}

Result<SearchResult> InvertedIndex::full_text_search_blocking(
    FullTextSearchQuery query, std::shared_ptr<const prefilter::IndexPrefilter> filter) const {
  if (auto done = search_cached(query, *filter)) return std::move(*done);
  // Waiting here would hold a thread the read may need.
  if (pv::runtime::on_pool_thread())
    return pv::Err(Error::internal(std::string("a blocking full-text search must not run on a runtime pool thread")));
  return pv::runtime::block_on(full_text_search(std::move(query), std::move(filter)));
}

namespace {

Task<Result<SearchResult>> bm25_steps(const InvertedIndex* self, std::vector<uint32_t> token_ids,
                                      FullTextSearchQuery query, bool is_phrase,
                                      std::shared_ptr<const prefilter::IndexPrefilter> filter) {
  const auto& inverted_list = self->inverted_list;
  auto row_mask = filter->mask();
  // Lists already in the caches are taken on this thread; the lists still
  // to read are read side by side, at most one read per compute thread (a
  // single one by this task).
  std::vector<PostingList> lists;
  if (!take_cached_lists(*inverted_list, token_ids, is_phrase, lists)) {
    auto cpus = vexil_core::utils::runtime::compute_cpu_count();
    // Each read is work of the search: it runs inside the search's span
    // (none when the search is not traced).
    const auto span =
        pv::tracing::enabled(pv::tracing::Level::debug) ? pv::tracing::Span::current() : pv::tracing::Span();
    std::vector<Task<Result<PostingList>>> reads;
    for (size_t i = lists.size(); i < token_ids.size(); ++i)
      reads.push_back(pv::tracing::in_span(span, read_list(inverted_list, token_ids[i], is_phrase)));
    pv::runtime::Buffered<Result<PostingList>> pending(size_t(std::max<uint64_t>(1, cpus ? cpus.value() : 1)),
                                                       std::move(reads));
    while (lists.size() < token_ids.size()) {
      auto l = co_await pending.next();
      if (!l) co_return pv::Err(Error::internal(std::string("a posting-list read gave no result")));
      if (!*l) co_return pv::Err(std::move(*l).error());
      lists.push_back(std::move(l->value()));
    }
  }
  co_return wand_top_k(std::move(lists), token_ids, limit_of(query), query.wand_factor.value_or(1.0f), is_phrase,
                       row_mask.get(), self->docs, self->length_norms);
}

}  // namespace

// The posting lists' reads and the scoring walk run inside the span.
Task<Result<SearchResult>> InvertedIndex::bm25_search(std::vector<uint32_t> token_ids, FullTextSearchQuery query,
                                                      std::shared_ptr<const prefilter::IndexPrefilter> filter) const {
  const bool is_phrase = is_phrase_query(query.query);
  return pv::tracing::in_span(debug_span(kIndexTarget, "bm25_search"),
                              bm25_steps(this, std::move(token_ids), std::move(query), is_phrase, std::move(filter)));
}

// ---------------------------------------------------------------------------
// Flat scoring from the rows' texts.

FlatQuery flat_query(const InvertedIndex& index, std::string_view query) {
  FlatQuery q;
  for (auto& t : collect_query_tokens(query, *index.tokenizer)) {
    auto it = index.tokens.tokens.find(t);
    q.token_ids.emplace(std::move(t), it == index.tokens.tokens.end() ? std::nullopt : std::optional(it->second));
  }
  q.num_docs = index.docs.len();
  q.avgdl = float(index.docs.total_tokens) / float(q.num_docs);
  return q;
}

pv::query::QResult<col::RecordBatch> flat_bm25_search(const col::RecordBatch& batch, std::string_view column,
                                                      const InvertedListReader& lists, const FlatQuery& query,
                                                      tokenizer::TextTokenizer& tokenizer) {
  auto text = batch.column_by_name(std::string(column));
  if (!text) return pv::Err(pv::query::QueryError::execution("no column " + std::string(column) + " to score"));
  const auto* utf8 = col::as_string(*text);
  const auto* large = col::as_large_string(*text);
  if (!utf8 && !large)
    return pv::Err(
        pv::query::QueryError::execution("the scored column " + std::string(column) + " is not a string column"));
  const float n_docs = float(query.num_docs);
  const float default_idf = std::log((n_docs - 1.0f + 0.5f) / 1.5f + 1.0f);
  std::vector<std::pair<const std::string*, float>> idfs;
  for (const auto& [t, id] : query.token_ids)
    idfs.emplace_back(&t, id ? idf(float(lists.posting_len(*id)), n_docs) : default_idf);
  std::vector<float> scores(size_t(batch.num_rows()), 0.0f);
  std::map<std::string_view, float> tf;
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    if (text->is_null(i) || query.token_ids.empty()) continue;
    const std::string_view t = utf8 ? utf8->value(i) : large->value(i);
    tf.clear();
    auto stream = tokenizer.token_stream(t);
    std::vector<std::string> kept;
    while (stream.advance()) {
      if (query.token_ids.count(stream.token().text)) kept.push_back(stream.token().text);
    }
    for (const auto& k : kept) tf[k] += 1.0f;
    // The row's length counts its occurrences of the query's tokens only.
    const float dl = float(kept.size());
    const float k = ((dl * 0.75f) / query.avgdl + 0.25f) * 1.2f;
    float score = 0.0f;
    for (const auto& [tok, w] : idfs) {
      auto it = tf.find(*tok);
      const float f = it == tf.end() ? 0.0f : it->second;
      score += (f * 2.2f) / (k + f) * w;
    }
    // Over an index without documents, or whose documents hold no token,
    // the length term is 0 / 0: such a row scores 0, like every row
    // without query tokens, rather than NaN.
    scores[size_t(i)] = std::isnan(score) ? 0.0f : score;
  }
  // The columnar library's refusals (a batch that has a "_score" already)
  // reach the caller as the query engine's Arrow errors.
  auto dropped = pv::query::from_columnar(vexil_arrow::record_batch_drop_column(batch, column));
  if (!dropped) return pv::Err(std::move(dropped).error());
  return pv::query::from_columnar(vexil_arrow::record_batch_try_with_column(
      dropped.value(), score_field(), col::Float32Array::from_values(std::move(scores))));
}

namespace {

class FlatStream final : public pv::query::RecordBatchStream {
 public:
  FlatStream(pv::query::SendableRecordBatchStream input, std::string column, FlatQuery query,
             std::shared_ptr<const InvertedIndex> index)
      : input_(std::move(input)),
        column_(std::move(column)),
        query_(std::move(query)),
        index_(std::move(index)),
        tokenizer_(*index_->tokenizer) {}

  col::SchemaRef schema() const override { return score_schema(); }

  pv::runtime::Task<std::optional<Item>> next() override {
    auto item = co_await input_->next();
    if (!item) co_return std::nullopt;
    if (!*item) co_return std::move(item);
    co_return std::optional<Item>(flat_bm25_search(item->value(), column_, *index_->inverted_list, query_, tokenizer_));
  }

 private:
  pv::query::SendableRecordBatchStream input_;
  std::string column_;
  FlatQuery query_;
  std::shared_ptr<const InvertedIndex> index_;
  tokenizer::TextTokenizer tokenizer_;
};

}  // namespace

pv::query::SendableRecordBatchStream flat_bm25_search_stream(pv::query::SendableRecordBatchStream input,
                                                             std::string column, const FullTextSearchQuery& query,
                                                             std::shared_ptr<const InvertedIndex> index) {
  auto q = flat_query(*index, query.query);
  return std::make_unique<FlatStream>(std::move(input), std::move(column), std::move(q), std::move(index));
}

}  // namespace vexil_index::scalar::inverted::index

namespace vexil_index::scalar::inverted {

const pv::columnar::FieldRef& score_field() {
  static const pv::columnar::FieldRef field =
      pv::columnar::Field::make("_score", pv::columnar::DataType::float32(), true);
  return field;
}

pv::columnar::SchemaRef score_schema() {
  static const pv::columnar::SchemaRef schema =
      pv::columnar::make_lasting_schema({vexil_core::row_id_field(), score_field()});
  return schema;
}

pv::runtime::Task<vexil_core::Result<std::shared_ptr<const index::InvertedIndex>>> load_inverted_index(
    IndexFileStoreRef store) {
  return index::InvertedIndex::load(std::move(store));
}

size_t inverted_size_of_children(const index::InvertedIndex& index, SizeContext& ctx) {
  const auto& lists = index.inverted_list;
  size_t n = index.tokens.total_length + index.tokens.tokens.size() * (sizeof(std::string) + sizeof(uint32_t) + 16);
  n += index.docs.token_count.size() * (sizeof(uint64_t) + sizeof(uint32_t) + 16);
  n += index.length_norms.memory_size();
  if (ctx.first_visit(lists.get()))
    n += sizeof(index::InvertedListReader) + lists->offsets().size() * 8 +
         (lists->max_scores() ? lists->max_scores()->size() * 4 : 0);
  return n;
}

}  // namespace vexil_index::scalar::inverted
