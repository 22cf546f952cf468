// Building a full-text index: texts are tokenized on blocking threads, each
// token is dealt by its hash to one of a fixed number of shard workers that
// collect the posting lists of their tokens and spill the biggest to a file
// of their own under memory pressure; writing merges every token's pieces
// into the three index files. Lists are spilled many at a time, as large
// batches; the posting-list file takes one batch per token, handed to its
// writer a merged piece of many lists at a time.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "pv/query/stream.h"
#include "pv/runtime/mpsc.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_index/scalar/inverted/index.h"
#include "vexil_index/scalar/inverted/params.h"
#include "vexil_index/scalar/query.h"
#include "vexil_index/scalar/vexil_format.h"

namespace vexil_index::scalar::inverted::builder {

using pv::runtime::Task;
using vexil_core::Result;
using vexil_core::Status;

// ---------------------------------------------------------------------------
// Settings, read from the environment once per process.

struct FtsSettings {
  uint64_t num_shards = 8;
  uint64_t flush_threshold_bytes = 256ull << 20;
  uint64_t flush_size_bytes = 64ull << 20;
};
// One setting's value: absent gives the default; a decimal u64 with at most
// one leading "+" is read; anything else is "failed to parse <name>".
Result<uint64_t> parse_setting(std::string_view name, std::optional<std::string_view> value, uint64_t default_value);
// VEXIL_FTS_NUM_SHARDS (at least 1), VEXIL_FTS_FLUSH_THRESHOLD and
// VEXIL_FTS_FLUSH_SIZE (MiB).
Result<FtsSettings> fts_settings();
// The value of an environment setting when it is set and valid UTF-8;
// otherwise none (the setting's default is then used).
std::optional<std::string_view> setting_from_env(const char* name);
// Settings from explicit values, as the environment would give them.
Result<FtsSettings> fts_settings_from(std::optional<std::string_view> shards, std::optional<std::string_view> threshold,
                                      std::optional<std::string_view> size);

// The shard of a token: SipHash-1-3 under the zero key, modulo the count.
uint64_t shard_of_token(std::string_view token, uint64_t num_shards);
// Batches tokenized at once and capacity of each worker's channel.
uint64_t buffer_concurrency(uint64_t num_shards, uint64_t compute_cpus);
// "1.5s", "250ms", "12.25µs", "800ns".
std::string format_elapsed(std::chrono::nanoseconds d);

// ---------------------------------------------------------------------------
// One token's posting list.

class PostingListBuilder {
 public:
  static PostingListBuilder empty(bool with_position);
  // The token's rows stored in batches of the posting-list schema.
  static Result<PostingListBuilder> from_batches(const std::vector<pv::columnar::RecordBatch>& batches);

  void add(uint64_t row_id, const std::vector<uint32_t>& positions);
  void add_entry(uint64_t row_id, std::span<const uint32_t> positions);
  // Appends rows [begin, end) of a batch in the posting-list schema.
  Status append_rows(const pv::columnar::RecordBatch& batch, int64_t begin, int64_t end);
  // Appends the entries of another list, in their order. Consumes `other`.
  void append(PostingListBuilder&& other);
  // Estimated bytes: lengths of the vectors, not capacities.
  uint64_t size() const;
  size_t len() const { return row_ids_.size(); }
  bool with_position() const { return has_positions_; }
  // New ids for mapped rows, rows mapped to nothing dropped, others kept.
  void remap(const std::unordered_map<uint64_t, std::optional<uint64_t>>& mapping);
  // The rows sorted by row id and the BM25 bound of the token (0 without a
  // document set). Consumes the list.
  Result<std::pair<pv::columnar::RecordBatch, float>> to_batch(const DocSet* docs);

  const std::vector<uint64_t>& row_ids() const { return row_ids_; }
  const std::vector<float>& frequencies() const { return frequencies_; }
  const std::vector<uint32_t>& position_values() const { return values_; }
  const std::vector<uint64_t>& position_offsets() const { return offsets_; }

 private:
  std::vector<uint64_t> row_ids_;
  std::vector<float> frequencies_;
  bool has_positions_ = false;
  std::vector<uint32_t> values_;
  std::vector<uint64_t> offsets_;
  friend class PostingChunk;
};

// The token counts of a document set in a flat table, for the many
// lookups of a merge.
struct RowLengths {
  explicit RowLengths(const DocSet& docs);
  boost::unordered_flat_map<uint64_t, uint32_t> counts;
};

// Posting lists held back to back in one set of buffers, allocated once
// for all of them. Each list is made a batch of its own only when asked
// for: its arrays are views of the shared buffers, and each counts only
// its own bytes as its memory.
class PostingViews {
 public:
  size_t size() const { return ends_.size(); }
  // List `i` (below `size()`) as a batch in the posting-list schema.
  pv::columnar::RecordBatch list(size_t i) const;

 private:
  friend class PostingChunk;
  pv::columnar::SchemaRef schema_;
  pv::columnar::Buffer rows_, freqs_, values_, offsets_;
  // The row just past each list, and the first position of each list and
  // of the one past the last.
  std::vector<size_t> ends_;
  std::vector<int32_t> position_starts_;
};

// The rows of many posting lists back to back, each list sorted by row id,
// taken as one batch in the posting-list schema (lists are spilled a chunk
// at a time) or as views of each list (see PostingViews).
class PostingChunk {
 public:
  explicit PostingChunk(bool with_position);
  // Appends the list's entries sorted by row id and returns the list's BM25
  // bound (0 without a document set). Consumes the list. `lengths`, when
  // given, holds the token counts of `docs`.
  Result<float> append(PostingListBuilder& list, const DocSet* docs, const RowLengths* lengths = nullptr);
  size_t rows() const { return rows_.size(); }
  size_t position_count() const { return values_.size(); }
  // The rows appended so far as one batch; the chunk is empty afterwards.
  Result<pv::columnar::RecordBatch> take_batch();
  // The lists appended so far, in the order they were appended, each to be
  // taken as a batch of its own; the chunk is empty afterwards.
  PostingViews take_list_views();

 private:
  bool has_positions_;
  std::vector<uint64_t> rows_;
  std::vector<float> freqs_;
  std::vector<int32_t> values_;
  std::vector<int32_t> offsets_;
  // The row just past each appended list.
  std::vector<size_t> list_ends_;
};

// The BM25 bound of one list given its entries' (frequency, document
// length) pairs, the document count and the average length.
float bm25_max_score(const std::vector<std::pair<float, float>>& entries, float num_docs, float avgdl);

// ---------------------------------------------------------------------------
// Shard workers.

// A temporary directory ".tmp" + six letters and digits in the system's
// temporary location, removed with its contents on release.
class SpillDir {
 public:
  static Result<std::shared_ptr<SpillDir>> create();
  ~SpillDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Piece {
  uint64_t first = 0;
  uint64_t count = 0;
};

// What a tokenizing task sends one worker about one document.
struct DocumentTokens {
  uint64_t row_id = 0;
  std::vector<std::string> tokens;
  std::vector<uint32_t> positions;
};

// A piece of the merged output: several tokens' lists, each with its
// token, its rows as one batch of its own and its BM25 bound.
struct MergedLists {
  struct Entry {
    std::string token;
    float max_score = 0.0f;
  };
  // Entry i's list is list i of `views`.
  std::vector<Entry> lists;
  PostingViews views;
  uint64_t rows = 0;
};

class IndexWorker {
 public:
  // A worker of a shard with its existing tokens and a new spill file.
  static Task<Result<std::unique_ptr<IndexWorker>>> create(std::unordered_map<std::string, uint32_t> old_tokens,
                                                           bool with_position, FtsSettings settings);

  Task<Status> process_document(DocumentTokens doc);
  Task<Status> flush(bool flush_all);
  Task<Result<uint64_t>> flush_posting_list(const std::string& token);
  // Finishes the spill file and opens its reader. The lists still in memory
  // stay there: the merge takes them without a trip through the file. The
  // trace is that of a last flush of every list.
  Task<Status> finish();

  uint64_t estimated_size() const { return estimated_size_; }
  size_t lists_in_memory() const { return posting_lists_.size(); }
  // The memory the lists still held take, estimated from capacities.
  uint64_t posting_lists_footprint() const;
  using ListMap = boost::unordered_flat_map<std::string, PostingListBuilder>;
  ListMap& posting_lists() { return posting_lists_; }
  // The first spill-file row of each spill, in writing order: one spill
  // holds its lists in token byte order, so the merge reads each spill
  // front to back.
  const std::vector<uint64_t>& spill_starts() const { return spill_starts_; }
  uint64_t rows_written() const { return rows_written_; }
  bool schema_has_positions() const { return with_position_; }

  std::unordered_map<std::string, uint32_t> old_tokens;
  std::unordered_map<std::string, std::vector<Piece>> pieces;
  // The posting lists of the index being updated, if any.
  std::shared_ptr<const index::InvertedListReader> inverted_list;
  IndexFileStoreRef store;
  std::shared_ptr<const IndexFileReader> reader;  // after finish
  std::shared_ptr<SpillDir> spill_dir;

 private:
  IndexWorker() = default;
  // flush's steps, run inside its span.
  Task<Status> flush_steps(bool flush_all);
  // The span and record of the flush of every list that finishing makes.
  void trace_final_flush() const;
  // Writes the lists of the given tokens, in token byte order, as one spill.
  Task<Result<uint64_t>> spill(std::vector<std::string> tokens);
  Task<Status> write_spill_batch(PostingChunk& chunk);
  // Adds one document's entries to the lists in memory.
  void add_document(DocumentTokens& doc);
  ListMap posting_lists_;
  std::vector<uint64_t> spill_starts_;
  // Scratch of add_document: the document's distinct tokens, the first
  // index of each and their positions.
  boost::unordered_flat_map<std::string_view, uint32_t> doc_groups_;
  std::vector<size_t> group_first_;
  std::vector<std::vector<uint32_t>> group_positions_;
  std::unique_ptr<IndexFileWriter> writer_;
  pv::columnar::SchemaRef schema_;
  bool with_position_ = true;
  uint64_t rows_written_ = 0;
  uint64_t estimated_size_ = 0;
  FtsSettings settings_;
};

// Reads the token's pieces from its worker's spill file and makes them one
// batch sorted by row id with its BM25 bound.
Task<Result<std::tuple<std::string, pv::columnar::RecordBatch, float>>> merge_posting_list(
    std::string token, std::vector<Piece> pieces, std::shared_ptr<const IndexWorker> worker,
    pv::columnar::SchemaRef schema, std::shared_ptr<const DocSet> docs);

// Every list of a finished worker (spilled pieces, lists in memory and the
// existing index's lists of its tokens), merged token by token in token byte
// order and sent in pieces of about `chunk_rows` rows; the first error is
// sent as the last item. The worker's lists in memory are consumed.
// Spills are read `spill_read_rows` rows at a time (a longer list at once).
Task<Status> merge_worker_lists(std::shared_ptr<IndexWorker> worker, std::shared_ptr<const DocSet> docs,
                                size_t chunk_rows, pv::runtime::Sender<Result<MergedLists>> out,
                                uint64_t spill_read_rows = uint64_t(1) << 18);

// The token counts of one batch's documents: (row id, tokens of its text),
// in row order.
using RowTokenCounts = std::vector<std::pair<uint64_t, uint32_t>>;
using BatchTokenizer = std::function<Task<Result<RowTokenCounts>>(pv::columnar::RecordBatch)>;

// Runs `tokenize` over every batch of `input`, at most `limit` batches at
// once, and enters each batch's counts into `docs` as its task completes: a
// row id met in two batches keeps the count of the batch whose task ended
// last. The first error, of the input or of a task, ends the call at once.
// `started` dates the progress records.
Task<Status> count_batch_tokens(pv::query::SendableRecordBatchStream input, size_t limit, BatchTokenizer tokenize,
                                DocSet& docs, std::chrono::steady_clock::time_point started);

// ---------------------------------------------------------------------------

class InvertedIndexBuilder {
 public:
  explicit InvertedIndexBuilder(InvertedIndexParams params) : params(std::move(params)) {}
  // A builder over an existing index: its parameters, copies of its tokens
  // and documents, and its posting lists.
  static InvertedIndexBuilder from_index(const index::InvertedIndex& index);

  // update_index, then write.
  Task<Status> update(pv::query::SendableRecordBatchStream new_data, IndexFileStoreRef store);
  // Batches whose first column holds the texts and whose "_rowid" column the
  // row ids.
  Task<Status> update_index(pv::query::SendableRecordBatchStream new_data);
  Task<Status> write(IndexFileStoreRef store);
  Task<Status> write_posting_lists(const IndexFileStoreRef& store);
  Task<Status> write_tokens(const IndexFileStoreRef& store);
  Task<Status> write_docs(const IndexFileStoreRef& store);

  InvertedIndexParams params;
  std::vector<std::shared_ptr<IndexWorker>> workers;
  TokenSet tokens;
  DocSet docs;
  std::shared_ptr<const index::InvertedListReader> inverted_list;
  // Settings of this builder; the environment's unless a test sets them.
  std::optional<FtsSettings> settings;

 private:
  // The steps of the calls above of the same names, each run inside its
  // call's span.
  Task<Status> update_index_steps(pv::query::SendableRecordBatchStream new_data);
  Task<Status> write_steps(IndexFileStoreRef store);
  Task<Status> write_posting_lists_steps(const IndexFileStoreRef& store);
  Task<Status> write_tokens_steps(const IndexFileStoreRef& store);
  Task<Status> write_docs_steps(const IndexFileStoreRef& store);
};

// The index over its rows and `new_data`, written into `dest`.
Task<Status> update_inverted_index(const index::InvertedIndex& index, pv::query::SendableRecordBatchStream new_data,
                                   IndexFileStoreRef dest, std::optional<FtsSettings> settings = std::nullopt);
// The index with its row ids mapped (moved rows take their new id, rows
// mapped to nothing leave), written into `dest` with the same token ids.
Task<Status> remap_inverted_index(const index::InvertedIndex& index, const RowAddrMapping& mapping,
                                  IndexFileStoreRef dest);

// A new index over the source's column, read in chunks of 4096 rows.
Task<Status> train_inverted_index(TrainingFeed& source, IndexFileStoreRef store, InvertedIndexParams params);

}  // namespace vexil_index::scalar::inverted::builder

namespace vexil_index::scalar::inverted {

// The bytes a posting list under construction has room for: 8 a row-id
// slot, 4 a frequency slot and, when it keeps positions, 4 a position slot
// and 8 a position-offset slot.
size_t posting_list_builder_memory_size(const builder::PostingListBuilder& list);

}  // namespace vexil_index::scalar::inverted
