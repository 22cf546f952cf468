// A loaded full-text index: the token dictionary and per-row token counts
// in memory, posting lists read on demand through two size-bounded caches,
// and the BM25 search with WAND pruning and phrase matching.
#pragma once

#include <algorithm>
#include <boost/unordered/unordered_flat_map.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/query/stream.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_core/utils/loading_cache.h"
#include "vexil_index/prefilter.h"
#include "vexil_index/scalar/inverted.h"
#include "vexil_index/scalar/inverted/params.h"
#include "vexil_index/scalar/inverted/tokenizer.h"
#include "vexil_index/scalar/query.h"
#include "vexil_index/scalar/vexil_format.h"

namespace vexil_index::scalar::inverted::index {

using pv::runtime::Task;
using vexil_core::Result;

// VEXIL_INVERTED_CACHE_SIZE (bytes per cache), read once; 512 MiB when unset
// or not a decimal u64 (one leading "+" allowed).
uint64_t inverted_cache_size();
uint64_t parse_cache_size(std::optional<std::string_view> value);

// One token's posting list as a search reads it; the arrays are those read
// from the file, shared.
struct PostingList {
  std::optional<float> max_score;
  std::shared_ptr<const pv::columnar::ListArray> positions;  // phrase queries only
  std::shared_ptr<const pv::columnar::UInt64Array> row_ids;
  std::shared_ptr<const pv::columnar::Float32Array> frequencies;

  size_t len() const { return row_ids ? size_t(row_ids->len()) : 0; }
  uint64_t row_id(size_t i) const { return row_ids->value(int64_t(i)); }
  float frequency(size_t i) const { return frequencies->value(int64_t(i)); }
  // Positions of entry i; empty without positions.
  std::vector<int32_t> positions_of(size_t i) const;
  // Positions of the entry of `row_id`, found by binary search; none when the
  // row is not in the list or the list has no positions.
  std::optional<std::vector<int32_t>> positions_of_row(uint64_t row_id) const;
};

// The entries [start, end) of `row_ids` in ascending row-id order, equal row
// ids in entry order.
std::vector<uint64_t> argsort_by_row_id(uint64_t start, uint64_t end, std::span<const uint64_t> row_ids);

// One term of a phrase standing on a candidate row: its list, the entry it
// stands on, and its place in the phrase.
struct PhraseTerm {
  const PostingList* list = nullptr;
  size_t entry = 0;
  int32_t offset = 0;
};
// A term's positions in the candidate row, walked by the phrase check.
struct PhrasePositionCursor {
  std::vector<int32_t> positions;
  size_t cursor = 0;
  int32_t offset = 0;
};
// Appends one cursor per term, in order. A term on no entry, or whose list
// has no positions for its row, is an Index error "positions must exist".
vexil_core::Status wand_phrase_position_cursors(const std::vector<PhraseTerm>& terms,
                                                std::vector<PhrasePositionCursor>& out);
// Whether some m puts every term at position m + its offset. Moves the
// cursors.
bool phrase_matches(std::vector<PhrasePositionCursor>& cursors);

class InvertedListReader {
 public:
  static Result<std::shared_ptr<const InvertedListReader>> create(std::shared_ptr<const IndexFileReader> file);

  uint64_t posting_len(uint32_t token_id) const;
  // (first row, row count) of the token's list in the posting-list file.
  std::pair<uint64_t, uint64_t> posting_row_range(uint32_t token_id) const;
  Task<Result<pv::columnar::RecordBatch>> posting_batch(uint32_t token_id, bool with_position) const;
  Task<Result<std::shared_ptr<const pv::columnar::ListArray>>> read_positions(uint32_t token_id) const;
  Task<Result<PostingList>> posting_list(uint32_t token_id, bool is_phrase_query) const;
  // Whether posting_list would be answered from the caches alone.
  bool is_cached(uint32_t token_id, bool is_phrase_query) const;
  // posting_list answered from the caches on the calling thread; none when
  // the list (or, for a phrase, its positions) is not cached.
  std::optional<PostingList> cached_posting_list(uint32_t token_id, bool is_phrase_query) const;
  // The token's list with its row ids mapped (moved rows take their new id,
  // rows mapped to nothing leave, others stay), sorted by row id, and its
  // BM25 bound under `docs`.
  Task<Result<std::pair<pv::columnar::RecordBatch, float>>> remap_posting_list(
      uint32_t token_id, std::shared_ptr<const RowAddrMapping> mapping, std::shared_ptr<const DocSet> docs) const;

  bool has_position() const { return has_position_; }
  // "InvertedListReader { offsets: […], max_scores: … }": the caches and
  // the file are not shown.
  std::string debug() const;
  const std::vector<uint64_t>& offsets() const { return offsets_; }
  const std::optional<std::vector<float>>& max_scores() const { return max_scores_; }
  // Loads run (not cache hits), for tests.
  uint64_t posting_loads() const { return posting_cache_->loads(); }
  uint64_t position_loads() const { return position_cache_->loads(); }
  // Callers waiting for the list read of `token_id` under way, for tests.
  size_t posting_waiting(uint32_t token_id) const { return posting_cache_->waiting(token_id); }

 private:
  InvertedListReader() = default;
  // posting_list's reads, run inside its span.
  Task<Result<PostingList>> load_posting_list(uint32_t token_id, bool is_phrase_query) const;
  std::vector<uint64_t> offsets_;
  std::optional<std::vector<float>> max_scores_;
  bool has_position_ = false;
  std::shared_ptr<const IndexFileReader> file_;
  std::shared_ptr<vexil_core::utils::cache::LoadingCache<uint32_t, PostingList>> posting_cache_;
  std::shared_ptr<vexil_core::utils::cache::LoadingCache<uint32_t, std::shared_ptr<const pv::columnar::ListArray>>>
      position_cache_;
};

using SearchResult = std::vector<std::pair<uint64_t, float>>;

// The BM25 length term of every row of a document set,
// ((0.75 × dl) ÷ avgdl + 0.25) × 1.2 in 32-bit floats, made once when the
// index is loaded and read for every scored row. Rows are kept in one flat
// array per value of their upper 32 bits (the rows of one fragment, when
// row ids are addresses), indexed by the lower 32; a set too sparse for
// that keeps them in a hash table. A row the set does not hold takes the
// term of length 0.
class LengthNorms {
 public:
  LengthNorms() = default;
  explicit LengthNorms(const DocSet& docs);
  float of(uint64_t row) const {
    if (!sparse_.empty()) {
      auto it = sparse_.find(row);
      return it == sparse_.end() ? absent_ : it->second;
    }
    const uint32_t high = uint32_t(row >> 32), low = uint32_t(row);
    const auto at = std::lower_bound(runs_.begin(), runs_.end(), high,
                                     [](const Run& r, uint32_t h) { return r.high < h; });
    if (at == runs_.end() || at->high != high || low >= at->size) return absent_;
    return dense_[at->base + low];
  }
  size_t memory_size() const;

 private:
  struct Run {
    uint32_t high = 0;
    uint64_t size = 0;  // lower halves below this are in the array
    size_t base = 0;
  };
  std::vector<Run> runs_;  // ascending by `high`
  std::vector<float> dense_;
  boost::unordered_flat_map<uint64_t, float> sparse_;
  float absent_ = 0.0f;
};

// Tokenizers for queries, each used by one query at a time and handed back;
// a copy starts empty (a copied index may change its tokenizer).
class QueryTokenizers {
 public:
  QueryTokenizers() = default;
  QueryTokenizers(const QueryTokenizers&) {}
  QueryTokenizers& operator=(const QueryTokenizers&) { return *this; }

  // The tokens of `text` under a tokenizer built like `model`.
  std::vector<std::string> tokens(std::string_view text, const tokenizer::TextTokenizer& model) const;
  // Calls `visit` with each token of `text`, in order, under a tokenizer
  // built like `model`: the tokens are read where they are cut, with no
  // list of them made.
  template <class Visit>
  void each_token(std::string_view text, const tokenizer::TextTokenizer& model, Visit&& visit) const {
    std::unique_ptr<tokenizer::TextTokenizer> tok = lease(model);
    auto s = tok->token_stream(text);
    while (s.advance()) visit(s.token().text);
    give_back(std::move(tok));
  }

 private:
  // An idle tokenizer, or a new one built like `model`; handed back after
  // use. Idle tokenizers are kept by pointer: taking one and handing it
  // back moves no tokenizer.
  std::unique_ptr<tokenizer::TextTokenizer> lease(const tokenizer::TextTokenizer& model) const;
  void give_back(std::unique_ptr<tokenizer::TextTokenizer> tok) const;

  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<tokenizer::TextTokenizer>> idle_;
};

class InvertedIndex final : public ScalarIndexInterface, public std::enable_shared_from_this<InvertedIndex> {
 public:
  std::string debug() const override;
  size_t total_size() const override;
  size_t size_of_children(SizeContext& ctx) const override;
  // Always InvalidInput: a full-text index is no vector index.
  Result<std::shared_ptr<const VectorIndex>> as_vector_index() const override;
  // {"num_tokens":…,"num_docs":…}
  Result<pv::json::Value> statistics() const override;
  IndexType index_type() const override { return IndexType::Inverted; }
  Task<Result<Roaring>> included_fragments() const override;
  // Full-text queries only: the row ids full_text_search finds with no
  // prefilter.
  Task<Result<RowIdTreeMap>> search(ScalarQueryRef query) const override;
  Task<vexil_core::Status> remap(const RowAddrMapping& mapping,
                                 std::shared_ptr<const IndexFileStore> dest) const override;
  Task<vexil_core::Status> update(SendableRecordBatchStream new_data,
                                  std::shared_ptr<const IndexFileStore> dest) const override;

  // Reads "tokens.vexil", "invert.vexil" (its schema only) and "docs.vexil".
  static Task<Result<std::shared_ptr<const InvertedIndex>>> load(IndexFileStoreRef store);

  // {"num_tokens":N,"num_docs":M}
  std::string statistics_json() const;
  // (row id, score) of the best rows, ascending by row id. The prefilter
  // must be ready.
  Task<Result<SearchResult>> full_text_search(FullTextSearchQuery query,
                                              std::shared_ptr<const prefilter::IndexPrefilter> filter) const;
  // The ids of the tokens the index knows, in input order.
  std::vector<uint32_t> map(const std::vector<std::string>& texts) const;
  // The best rows of the lists of `token_ids` (in that order for a phrase).
  // Whether the query is a phrase is read from its text, as
  // full_text_search reads it.
  Task<Result<SearchResult>> bm25_search(std::vector<uint32_t> token_ids, FullTextSearchQuery query,
                                         std::shared_ptr<const prefilter::IndexPrefilter> filter) const;
  // full_text_search on the calling thread when every list it needs is in
  // the caches; none otherwise (nothing is read), and while debug spans are
  // recorded.
  std::optional<Result<SearchResult>> search_cached(const FullTextSearchQuery& query,
                                                    const prefilter::IndexPrefilter& filter) const;
  // For synchronous callers off the runtime's pools: search_cached, else
  // full_text_search run on the I/O pool and waited for (on a pool thread,
  // an Internal error instead).
  Result<SearchResult> full_text_search_blocking(FullTextSearchQuery query,
                                                 std::shared_ptr<const prefilter::IndexPrefilter> filter) const;

  InvertedIndexParams params;
  std::optional<tokenizer::TextTokenizer> tokenizer;
  TokenSet tokens;
  std::shared_ptr<const InvertedListReader> inverted_list;
  DocSet docs;
  // The length terms of `docs`, made when the index is loaded; a change
  // of `docs` makes them again.
  LengthNorms length_norms;
  QueryTokenizers query_tokenizers;
};

// Every (first row, row count) range of an index file, all columns, read at
// once and returned in the order of the ranges; an empty range is an empty
// batch of `schema` and reads nothing.
Task<Result<std::vector<pv::columnar::RecordBatch>>> read_row_ranges(std::shared_ptr<const IndexFileReader> file,
                                                                     pv::columnar::SchemaRef schema,
                                                                     std::vector<std::pair<uint64_t, uint64_t>> ranges);

// Each distinct token of a query with its id, none for a token the
// dictionary does not hold.
std::unordered_map<std::string, std::optional<uint32_t>> query_token_id_map(
    std::vector<std::string> texts, const std::unordered_map<std::string, uint32_t>& dictionary);

// Query tokens of a flat scoring: every distinct token with its id when the
// index knows it.
struct FlatQuery {
  std::map<std::string, std::optional<uint32_t>> token_ids;
  uint64_t num_docs = 0;
  float avgdl = 0;
};
FlatQuery flat_query(const InvertedIndex& index, std::string_view query);
// Scores every row of `batch` from its text in `column`: BM25 against the
// index's statistics, the row's length being its number of the query's
// tokens. The result drops the text column and adds "_score"; a batch that
// cannot take the column is the query engine's Arrow error.
pv::query::QResult<pv::columnar::RecordBatch> flat_bm25_search(const pv::columnar::RecordBatch& batch,
                                                               std::string_view column,
                                                               const InvertedListReader& lists,
                                                               const FlatQuery& query,
                                                               tokenizer::TextTokenizer& tokenizer);
// The scored batches of a stream, one by one.
pv::query::SendableRecordBatchStream flat_bm25_search_stream(pv::query::SendableRecordBatchStream input,
                                                             std::string column, const FullTextSearchQuery& query,
                                                             std::shared_ptr<const InvertedIndex> index);

// The tokens of `text` under a copy of the tokenizer, in order, repeats
// included. With `keep`, only the tokens the set holds (none for an empty
// set).
std::vector<std::string> collect_query_tokens(std::string_view text, const tokenizer::TextTokenizer& tokenizer,
                                              const std::unordered_set<std::string>* keep = nullptr);
bool is_phrase_query(std::string_view text);

}  // namespace vexil_index::scalar::inverted::index

namespace vexil_index::scalar::inverted {

// The score field, "_score" Float32 (nullable), and the full-text result
// schema: the engine's row-id field, then the score field. Each is built
// once and shared by every search and every plan of a full-text search.
const pv::columnar::FieldRef& score_field();
pv::columnar::SchemaRef score_schema();

// Loads the full-text index kept in `store` once awaited; nothing is read
// before that.
pv::runtime::Task<vexil_core::Result<std::shared_ptr<const index::InvertedIndex>>> load_inverted_index(
    IndexFileStoreRef store);

// The bytes a loaded full-text index holds beyond its own record: its
// token dictionary, document table and length terms, and the shared
// posting-list reader when `ctx` has not counted that reader yet.
size_t inverted_size_of_children(const index::InvertedIndex& index, SizeContext& ctx);

}  // namespace vexil_index::scalar::inverted
