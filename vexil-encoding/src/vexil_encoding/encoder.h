// The write pipeline of second-format data files.
//
// A field encoding strategy gives every top-level field of the schema a
// field encoder and numbers the file columns depth-first, a parent before
// its children. Field encoders buffer the arrays they are given and return
// encode tasks once they hold enough for a page; each 2.0 page asks the
// array encoding strategy for an array encoder chosen for exactly its
// arrays. The results are plain records that the data-file writer lays out.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/columnar/record_batch.h"
#include "pv/columnar/types.h"
#include "pv/runtime/runtime.h"
#include "pv/tracing/tracing.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"
#include "vexil_encoding/buffer.h"
#include "vexil_encoding/data.h"
#include "vexil_encoding/decoder.h"
#include "vexil_encoding/format.h"
#include "vexil_encoding/version.h"

namespace vexil_encoding::encoder {

namespace col = pv::columnar;
namespace pb = ::pb::vexil::encodings;
using buffer::VexilBuffer;
using data::DataBlock;
using pv::runtime::Task;
using version::VexilFileVersion;
using vexil_core::Result;
using vexil_core::Status;
using vexil_core::datatypes::Field;
using vexil_core::datatypes::Schema;

inline constexpr uint64_t kDefaultCacheBytesPerColumn = 8 * 1024 * 1024;
inline constexpr uint64_t kDefaultMaxPageBytes = 32 * 1024 * 1024;
inline constexpr uint64_t kPageBufferAlignment = 64;

struct EncodingOptions {
  uint64_t cache_bytes_per_column = kDefaultCacheBytesPerColumn;
  uint64_t max_page_bytes = kDefaultMaxPageBytes;
  uint64_t buffer_alignment = kPageBufferAlignment;
  bool keep_original_array = false;
};

// Buffers a field encoder stores outside its pages; the file writer owns
// it and lays the buffers out after `base_position`, each padded to the
// alignment.
class OutOfLineBuffers {
 public:
  OutOfLineBuffers(uint64_t base_position, uint64_t buffer_alignment)
      : position_(base_position), alignment_(buffer_alignment) {}
  // The file position the buffer will have, and its size.
  std::pair<uint64_t, uint64_t> add_buffer(VexilBuffer buffer);
  std::vector<VexilBuffer> take_buffers();
  bool empty() const { return buffers_.empty(); }
  uint64_t position() const { return position_; }

 private:
  uint64_t position_;
  uint64_t alignment_;
  std::vector<VexilBuffer> buffers_;
};

// The repetition and definition levels of 2.1 writes; 2.0 encoders take none.
class RepDefBuilder;

struct EncodedPage {
  std::vector<VexilBuffer> data;  // buffer 0 first
  PageEncoding page_description;
  uint64_t num_rows = 0;
  uint64_t row_number = 0;  // first row of the page in the file; 0 where not tracked
  uint32_t column_idx = 0;
  // The arrays the page was made from. They were made on the thread that
  // gave them to the encoder, and go with the page to the one that writes
  // it, so that they are released there rather than on the thread that
  // encoded the page: memory freed by many threads at once that another
  // thread allocated serialises on the allocator.
  std::vector<col::ArrayRef> sources;
  // Pages of the same column cut from the same task, in row order after
  // this one: whoever takes the page takes them next.
  std::vector<EncodedPage> following;
};

struct EncodedColumn {
  std::vector<VexilBuffer> column_buffers;
  pb::ColumnEncoding encoding;
  std::vector<EncodedPage> final_pages;
};

struct EncodedArray {
  DataBlock data;
  pb::ArrayEncoding encoding;
};

// One page to encode: the work that makes it and the inputs that work
// holds. Field encoders hand out page tasks that have not started: the page
// is made by whoever runs the task, where that caller chooses (see
// `take_pages_in_order`), inside the span that was current where the task
// was made. A task runs once; its inputs go when the task does, which is up
// to its owner.
class EncodeTask {
 public:
  EncodeTask() = default;
  EncodeTask(EncodeTask&&) noexcept = default;
  EncodeTask& operator=(EncodeTask&&) noexcept = default;

  // Runs the work; an exception escaping it is an Internal error "{what}{the
  // exception}". A task that has run, or holds no work, answers Internal.
  Result<EncodedPage> run();

  // About how many bytes the task encodes (0 where its maker did not say):
  // lets whoever runs a batch of tasks start on the one that takes longest.
  uint64_t weight() const { return weight_; }

  template <class Work>
  friend EncodeTask page_task(Work work, const char* what, uint64_t weight);

 private:
  struct Work {
    virtual ~Work() = default;
    virtual Result<EncodedPage> operator()() = 0;
  };
  template <class F>
  struct WorkOf final : Work {
    explicit WorkOf(F f) : f(std::move(f)) {}
    Result<EncodedPage> operator()() override { return f(); }
    F f;
  };

  std::unique_ptr<Work> work_;
  const char* what_ = "";
  pv::tracing::Span span_;
  uint64_t weight_ = 0;
  bool ran_ = false;
};

// A page task that runs `work()` when run, inside the span current here,
// and reports an exception escaping it as an Internal error "{what}{the
// exception}". The task holds only
// `work` and its inputs: the page is made on the running thread's stack.
// `weight` is about how many bytes `work` encodes (see `weight()`).
template <class Work>
EncodeTask page_task(Work work, const char* what, uint64_t weight) {
  EncodeTask task;
  task.work_ = std::make_unique<EncodeTask::WorkOf<Work>>(std::move(work));
  task.what_ = what;
  task.span_ = pv::tracing::Span::current();
  task.weight_ = weight;
  return task;
}
template <class Work>
EncodeTask page_task(Work work, const char* what) {
  return page_task(std::move(work), what, 0);
}

// Encodes `tasks` in runs of neighbouring tasks (a few runs per pool
// thread, one task a run when there are no more tasks than that), each by
// a helper on the CPU pool or by the caller, whichever starts it first, and
// hands each page to `take` in task order as soon as its run is done. A run
// that weighs more than all the others together is the caller's, who starts
// on it before anything else. Stops
// at the first failure, of a task or of `take`; the runs no one has started
// by then are left undone.
Task<Status> take_pages_in_order(std::vector<EncodeTask> tasks,
                                 std::function<Task<Status>(EncodedPage)> take);

// Most bytes of values one page of strings or binaries with 32-bit offsets
// can hold: its offsets count from the page's first value.
inline constexpr uint64_t kMaxNarrowOffsetPageBytes = 2147483647;

// The bytes of values an array of strings or binaries with 32-bit offsets
// holds (its offsets' span); 0 for an array of any other type.
uint64_t narrow_offset_value_bytes(const col::Array& array);

// The arrays of one page cut, in order, into runs whose strings or binaries
// with 32-bit offsets fit `limit` bytes of values together: arrays that did
// not fit one page become several, each array whole in one of them. Arrays
// of any other type stay one run.
std::vector<std::vector<col::ArrayRef>> narrow_offset_runs(std::vector<col::ArrayRef> arrays, uint64_t limit);
// The limit the field encoders cut their pages at: kMaxNarrowOffsetPageBytes,
// or a lower one while a ScopedNarrowOffsetPageLimit lives (tests cut small
// data with it).
uint64_t narrow_offset_page_limit();
class ScopedNarrowOffsetPageLimit {
 public:
  explicit ScopedNarrowOffsetPageLimit(uint64_t bytes);
  ~ScopedNarrowOffsetPageLimit();
  ScopedNarrowOffsetPageLimit(const ScopedNarrowOffsetPageLimit&) = delete;
  ScopedNarrowOffsetPageLimit& operator=(const ScopedNarrowOffsetPageLimit&) = delete;

 private:
  uint64_t previous_;
};

class FieldEncoder {
 public:
  virtual ~FieldEncoder() = default;
  // Buffers `array` (rows [row_number, row_number + num_rows) of the file);
  // returns the page tasks that became due.
  virtual Result<std::vector<EncodeTask>> maybe_encode(col::ArrayRef array, OutOfLineBuffers& external,
                                                       RepDefBuilder* repdef, uint64_t row_number,
                                                       uint64_t num_rows) = 0;
  // Page tasks for everything still buffered.
  virtual Result<std::vector<EncodeTask>> flush(OutOfLineBuffers& external) = 0;
  // One EncodedColumn per column of the field, in column order.
  virtual Task<Result<std::vector<EncodedColumn>>> finish(OutOfLineBuffers& external) = 0;
  virtual uint32_t num_columns() const = 0;
};

class ArrayEncoder {
 public:
  virtual ~ArrayEncoder() = default;
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;
  // Encodes the page's values; takes the buffer indices it needs from
  // `buffer_index`, in order.
  virtual Result<EncodedArray> encode(DataBlock data, const col::DataType& data_type, uint32_t& buffer_index) const = 0;
};
using ArrayEncoderPtr = std::shared_ptr<const ArrayEncoder>;
std::string debug_string(const ArrayEncoder& e);

class ArrayEncodingStrategy {
 public:
  virtual ~ArrayEncodingStrategy() = default;
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;
  virtual Result<ArrayEncoderPtr> create_array_encoder(const std::vector<col::ArrayRef>& arrays,
                                                       const Field& field) const = 0;
};
using ArrayEncodingStrategyPtr = std::shared_ptr<const ArrayEncodingStrategy>;

// Keys of the cardinality estimator; random unless given (tests).
using HashKeys = std::optional<std::pair<uint64_t, uint64_t>>;

class CoreArrayEncodingStrategy final : public ArrayEncodingStrategy {
 public:
  explicit CoreArrayEncodingStrategy(VexilFileVersion version = VexilFileVersion::V2_0, HashKeys keys = std::nullopt)
      : version_(version), keys_(keys) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  Result<ArrayEncoderPtr> create_array_encoder(const std::vector<col::ArrayRef>& arrays,
                                               const Field& field) const override;
  VexilFileVersion version() const { return version_; }
  const HashKeys& hash_keys() const { return keys_; }

 private:
  VexilFileVersion version_;
  HashKeys keys_;
};

// VEXIL_DICT_ENCODING_THRESHOLD, read now: 100 when unset or unreadable.
uint64_t dictionary_encoding_threshold();
// The dictionary decision for one page of strings.
bool should_dictionary_encode(const std::vector<col::ArrayRef>& arrays, uint64_t threshold, const HashKeys& keys);

struct ColumnIndexSequence {
  uint32_t current_index = 0;
  std::vector<std::pair<uint32_t, uint32_t>> mapping;  // (field id, column index)
  uint32_t next_column_index(uint32_t field_id);
};

class FieldEncodingStrategy {
 public:
  virtual ~FieldEncodingStrategy() = default;
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;
  virtual Result<std::unique_ptr<FieldEncoder>> create_field_encoder(const FieldEncodingStrategy& root,
                                                                     const Field& field,
                                                                     ColumnIndexSequence& column_index,
                                                                     const EncodingOptions& options) const = 0;
};
using FieldEncodingStrategyPtr = std::shared_ptr<const FieldEncodingStrategy>;

// The 2.0 strategy.
class CoreFieldEncodingStrategy final : public FieldEncodingStrategy {
 public:
  explicit CoreFieldEncodingStrategy(
      ArrayEncodingStrategyPtr array_encoding_strategy = std::make_shared<CoreArrayEncodingStrategy>(),
      VexilFileVersion version = VexilFileVersion::V2_0)
      : array_encoding_strategy_(std::move(array_encoding_strategy)), version_(version) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  Result<std::unique_ptr<FieldEncoder>> create_field_encoder(const FieldEncodingStrategy& root, const Field& field,
                                                             ColumnIndexSequence& column_index,
                                                             const EncodingOptions& options) const override;
  const ArrayEncodingStrategyPtr& array_encoding_strategy() const { return array_encoding_strategy_; }

 private:
  ArrayEncodingStrategyPtr array_encoding_strategy_;
  VexilFileVersion version_;
};

// The strategy of a file version: 2.0 and Stable the 2.0 strategy, 2.1 and
// Next the structural one; Legacy is refused (InvalidInput).
Result<FieldEncodingStrategyPtr> default_encoding_strategy(VexilFileVersion version);

// The packed-struct test of each layout, for writers and readers alike.
// 2.0: a "packed" key decides (exactly "true"); without it the key
// "vexil-encoding:packed" marks a packed struct whatever its value.
bool is_packed_struct_v2_0(const col::Metadata& metadata);
// 2.1: the "packed" key, "true" in any letter case.
bool is_packed_struct_v2_1(const col::Metadata& metadata);
bool is_packed_struct(const col::Metadata& metadata, VexilFileVersion version);
// Refuses a field whose type is, or holds items of, a fixed-size list of
// size 0: its pages would keep no row count to read back.
Status check_fixed_size_lists(const col::DataType& type, std::string_view field_name);
// A dictionary column is written only when its values are of a primitive type.
Status check_dictionary_values(const col::DataType& dictionary_type);

class BatchEncoder {
 public:
  static Result<BatchEncoder> try_new(const Schema& schema, const FieldEncodingStrategy& strategy,
                                      const EncodingOptions& options);
  uint32_t num_columns() const;

  std::vector<std::unique_ptr<FieldEncoder>> field_encoders;
  std::vector<std::pair<uint32_t, uint32_t>> field_id_to_column_index;
};

// A whole batch encoded into one in-memory file image: every page buffer
// laid out front to back, each padded to 64 bytes, and the page table that
// the decoder reads it with.
struct EncodedBatch {
  pv::Bytes data;
  std::vector<decoder::ColumnInfoRef> page_table;
  col::SchemaRef schema;
  uint64_t num_rows = 0;
};

// Encodes `batch` with the strategy (the 2.0 one by default) into a file image.
Task<Result<EncodedBatch>> encode_batch(col::RecordBatch batch, EncodingOptions options = {},
                                        FieldEncodingStrategyPtr strategy = nullptr);
// The same for several batches of one schema, handed to the encoders in order.
Task<Result<EncodedBatch>> encode_batches(std::vector<col::RecordBatch> batches, EncodingOptions options = {},
                                          FieldEncodingStrategyPtr strategy = nullptr);
// Reads rows of an encoded batch back through `io` (an in-memory I/O over
// `encoded.data` when null).
decoder::BatchTaskStream decode_encoded_batch(const EncodedBatch& encoded, decoder::RowSelection selection,
                                              uint32_t batch_size, EncodingsIoPtr io = nullptr);

}  // namespace vexil_encoding::encoder

namespace vexil_encoding {
using encoder::BatchEncoder;
using encoder::default_encoding_strategy;
using encoder::EncodedColumn;
using encoder::EncodedPage;
using encoder::EncodingOptions;
using encoder::FieldEncoder;
using encoder::FieldEncodingStrategy;
}  // namespace vexil_encoding
