// Pages of the 2.1 layout.
//
// A 2.1 file stores every leaf column of the schema (a primitive, string,
// fixed-size list or packed struct) with the repetition and definition
// levels of the lists and structs above it; lists and structs own no
// column. Each page is laid out, from its statistics, as
//   mini-block  small chunks of values with their levels, a chunk table,
//               and for list columns a repetition index of rows per chunk;
//               optionally a page dictionary of 8-bit indices
//   full-zip    one control word (levels) before each wide fixed-width value
//   all-null    no values: nothing at all, or only the level streams
// The read side schedules the pages a row range touches, fetches only the
// chunks or value bytes it needs and rebuilds the nested arrays from the
// levels, innermost layer first.
#pragma once

#include <mutex>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/runtime/runtime.h"
#include "pv/runtime/sync.h"
#include "vexil_encoding/data.h"
#include "vexil_encoding/decoder.h"
#include "vexil_encoding/encoder.h"
#include "vexil_encoding/encodings/physical/miniblock.h"
#include "vexil_encoding/repdef.h"

namespace vexil_encoding::encoder {
// The levels handed from parent encoders to the leaf encoder of a 2.1 column.
class RepDefBuilder : public repdef::RepDefCollector {
 public:
  RepDefBuilder() = default;
  explicit RepDefBuilder(repdef::RepDefCollector c) : repdef::RepDefCollector(std::move(c)) {}
};
}  // namespace vexil_encoding::encoder

namespace vexil_encoding::encodings::structural {

namespace col = pv::columnar;
namespace pb = ::pb::vexil::encodings;
using buffer::VexilBuffer;
using data::DataBlock;
using decoder::ColumnInfo;
using decoder::PageInfo;
using decoder::RowRange;
using encoder::EncodedPage;
using physical::CompressionStrategyPtr;
using physical::DecompressorStrategyPtr;
using pv::runtime::Task;
using repdef::RepDefCollector;
using repdef::RepDefLayerKind;
using vexil_core::Result;
using vexil_core::Status;
using vexil_core::datatypes::Field;

// Largest chunk a mini-block page holds.
inline constexpr uint64_t kMaxChunkBytes = 16 * 1024;
// Longest variable-width value a mini-block chunk takes (with its offsets,
// levels and header); pages with longer values are full-zip.
inline constexpr uint64_t kMaxMiniBlockValueBytes = kMaxChunkBytes - 64;
// Distinct values below which a page gets a dictionary.
inline constexpr uint64_t kDictionaryCardinalityLimit = 100;

// ---------------------------------------------------------------------------
// Write side.

enum class PageLayoutChoice : uint8_t { SimpleAllNull, ComplexAllNull, MiniBlockDictionary, MiniBlock, FullZip };

// The layout a page of `num_values` values with these statistics gets.
// `cardinality` counts distinct values, `max_length` the longest value's
// bytes: a page whose values are all shorter than 256 bytes is mini-block,
// any other (or one without the length statistic) full-zip.
PageLayoutChoice choose_page_layout(uint64_t num_values, uint64_t null_count, bool only_validity_layers,
                                    std::optional<uint64_t> cardinality, std::optional<uint64_t> max_length);

// Distinct values of a block without validity as 8-bit indices and a
// dictionary block, or none when the page holds more than 256 distinct values.
Result<std::optional<std::pair<DataBlock, DataBlock>>> build_page_dictionary(const DataBlock& block,
                                                                             uint64_t cardinality);

// One page of a leaf column from its arrays and their levels.
Result<EncodedPage> encode_page(uint32_t column_index, const Field& field, const CompressionStrategyPtr& strategy,
                                std::vector<col::ArrayRef> arrays, std::vector<RepDefCollector> levels,
                                uint64_t first_row, uint64_t num_rows);

// The field encoders of 2.1 files, one column per leaf.
class StructuralEncodingStrategy final : public encoder::FieldEncodingStrategy {
 public:
  explicit StructuralEncodingStrategy(CompressionStrategyPtr compression = physical::core_compression_strategy(),
                                      version::VexilFileVersion version = version::VexilFileVersion::V2_0)
      : compression_(std::move(compression)), version_(version) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  Result<std::unique_ptr<encoder::FieldEncoder>> create_field_encoder(
      const encoder::FieldEncodingStrategy& root, const Field& field, encoder::ColumnIndexSequence& column_index,
      const encoder::EncodingOptions& options) const override;

 private:
  CompressionStrategyPtr compression_;
  version::VexilFileVersion version_;
};

// ---------------------------------------------------------------------------
// Read side.

struct PageDecodeOutput {
  DataBlock data;
  repdef::LevelUnraveler repdef;
};

class DecodePageTask {
 public:
  virtual ~DecodePageTask() = default;
  virtual Result<PageDecodeOutput> decode() = 0;
};

class PageLayoutDecoder {
 public:
  virtual ~PageLayoutDecoder() = default;
  // The next `num_rows` of the scheduled rows.
  virtual Result<std::unique_ptr<DecodePageTask>> drain(uint64_t num_rows) = 0;
  virtual uint64_t num_rows() const = 0;
};
using PageLayoutDecoderPtr = std::unique_ptr<PageLayoutDecoder>;

class PageLayoutScheduler {
 public:
  virtual ~PageLayoutScheduler() = default;
  virtual void debug_fmt(pv::DebugWriter& w) const = 0;
  // Loads what every read of the page needs (chunk table, levels, dictionary).
  // The reads are submitted when this is called; the task awaits them. The
  // scheduler must outlive the task.
  virtual Task<Status> initialize(EncodingsIoPtr io) = 0;
  // Rows ranges relative to the page, of an initialized page. The reads are
  // submitted when this is called, before the task is awaited, so that the
  // pages of several columns can all be asked before anyone waits.
  virtual Task<Result<PageLayoutDecoderPtr>> schedule_ranges(std::vector<RowRange> ranges, EncodingsIoPtr io) = 0;
};
using PageLayoutSchedulerPtr = std::shared_ptr<PageLayoutScheduler>;

// The scheduler of one stored page.
Result<PageLayoutSchedulerPtr> page_info_to_scheduler(const PageInfo& page, const DecompressorStrategyPtr& strategy);

// The decoded rows of one leaf column: values with their own validity not
// yet applied, and the levels that carry every layer's validity and offsets.
struct LeafRows {
  col::ArrayRef values;  // without validity
  repdef::CompositeLevelUnraveler levels;
};

// The leaf's values with their own validity, taken from the innermost item
// layer of its levels (which moves the levels on to the layer above). A
// validity of another length than the values is an internal error.
Result<col::ArrayRef> leaf_array(LeafRows& leaf);

// The List or LargeList array `type` names, from one list layer's offsets and
// validity over the decoded items, built with the columnar format's checks
// (offsets rising and inside the items, a validity per list): a layer that
// fails them is an Arrow error.
Result<col::ArrayRef> list_array_from_layer(const col::DataType& type, repdef::ListOffsets layer, col::ArrayRef items);

// A leaf column's page schedulers, one per page, all built from the page
// descriptions when the column's scheduler is made and all initialized (their
// metadata buffers read) before its first read.
class StructuralPrimitiveFieldScheduler : public std::enable_shared_from_this<StructuralPrimitiveFieldScheduler> {
 public:
  // The first page whose scheduler cannot be built fails the column.
  static Result<std::shared_ptr<StructuralPrimitiveFieldScheduler>> try_new(decoder::ColumnInfoRef column,
                                                                            DecompressorStrategyPtr strategy);
  // Initializes every page at once; the first page that fails, in page
  // order, fails the column. Called once, before any read.
  Task<Status> initialize(EncodingsIoPtr io);
  uint64_t num_rows() const;
  void debug_fmt(pv::DebugWriter& w) const;
  // Reads the rows `ranges` of the column (ascending, within the column):
  // begin_read, then finish_read; its steps are traced.
  Task<Result<LeafRows>> read(std::vector<RowRange> ranges, col::DataType type, EncodingsIoPtr io, bool validate) const;

  // One scheduling step of a read: a touched page, the rows it gives and,
  // when tracing, the step's trace lines (the range it starts with, the pages
  // skipped to reach it, the rows the page gives).
  struct Step {
    size_t page;                     // in the column's pages
    std::vector<RowRange> local;     // page-relative
    std::vector<std::string> trace;  // only when asked for
  };
  // The steps of a read of `ranges` (ascending, within the column). With
  // `single_rows` the ranges join rows taken one by one, which the trace
  // lines count as ranges of one row each.
  Result<std::vector<Step>> plan(const std::vector<RowRange>& ranges, bool single_rows, bool with_trace) const;
  // The steps of `ranges` as far as the column's pages go. When the ranges
  // reach past them, `past` is set and `tail` holds the trace lines of the
  // step that finds it (the pages it skips looking for the rows).
  struct PartialPlan {
    std::vector<Step> steps;
    std::vector<std::string> tail;
    bool past = false;
  };
  PartialPlan plan_partly(const std::vector<RowRange>& ranges, bool single_rows, bool with_trace) const;
  static void trace_step(const Step& step);

  // A read in flight. The two steps let a reader of several columns have
  // every column's reads out before it awaits any of them.
  struct PendingRead {
    struct PageRead {
      std::vector<RowRange> local;                   // page-relative
      Task<Result<PageLayoutDecoderPtr>> scheduled;  // its row reads are out
    };
    std::vector<PageRead> pages;  // the touched pages, in order
  };
  // Finds the pages `ranges` touch and submits their row reads before this
  // returns.
  Result<PendingRead> begin_read(const std::vector<RowRange>& ranges, EncodingsIoPtr io) const;
  // Awaits the row reads and decodes the pages: load_read, then decode_read.
  Task<Result<LeafRows>> finish_read(PendingRead read, col::DataType type, bool validate) const;
  // A read whose pages are loaded and drained: one decode task per touched
  // page, in order.
  struct LoadedRead {
    std::vector<std::unique_ptr<DecodePageTask>> pages;
  };
  // Awaits the row reads of every touched page and drains the read's rows
  // from each: a failed read or a page that cannot be loaded fails here,
  // before anything is decoded.
  static Task<Result<LoadedRead>> load_read(PendingRead read);
  // Decodes the loaded pages: in place for one page, side by side on the
  // compute pool for several.
  Task<Result<LeafRows>> decode_read(LoadedRead read, col::DataType type, bool validate) const;

 private:
  struct Page {
    uint64_t num_rows;
    size_t page_index;  // in the column's pages
    PageLayoutSchedulerPtr scheduler;
  };
  PendingRead schedule(std::vector<Step> steps, const EncodingsIoPtr& io) const;
  std::vector<Page> pages_;
  uint64_t num_rows_ = 0;
  uint32_t column_index_ = 0;
};
using StructuralPrimitiveFieldSchedulerRef = std::shared_ptr<const StructuralPrimitiveFieldScheduler>;

// The debug form of the scheduler of `field` in a 2.1 read. Such a read
// keeps schedulers for its leaf columns only and rebuilds lists and structs
// from the leaves' levels; their forms are written from the field tree: a
// leaf column is its scheduler, the next of `leaves` from `next` on (one per
// leaf column, depth-first, as a read takes them); a list is
// "StructuralListScheduler { child: ... }" over its item field; a struct is
// "StructuralStructScheduler { children: [...], child_fields: [...] }", its
// child fields in their text form. `next` ends past the field's leaves.
void debug_fmt_field_scheduler(pv::DebugWriter& w, const col::Field& field,
                               std::span<const StructuralPrimitiveFieldSchedulerRef> leaves, size_t& next);

// The initialized column schedulers of one file, kept for every later read
// of it: the first read of a column builds and initializes its scheduler,
// later reads take it as it is and read no page metadata again. A column
// whose set-up fails is not kept, so every read of it fails alike.
class StructuralSchedulerCache {
 public:
  // The scheduler of `column` read through `strategy` (`strategy_key` tells
  // strategies apart: 0 for the file's own, else the row width it reads
  // fixed-size lists by).
  Task<Result<StructuralPrimitiveFieldSchedulerRef>> get(decoder::ColumnInfoRef column, uint64_t strategy_key,
                                                         DecompressorStrategyPtr strategy, EncodingsIoPtr io);
  // Columns kept so far.
  size_t size() const;

 private:
  using Cell = pv::runtime::OnceCell<StructuralPrimitiveFieldSchedulerRef>;
  mutable std::mutex mu_;
  std::map<std::pair<const decoder::ColumnInfo*, uint64_t>, std::shared_ptr<Cell>> cells_;
};

// A batch stream over the columns of a 2.1 file.
// `column_indices` names the file column of each leaf of the schema, in
// depth-first order.
decoder::BatchTaskStream open_structural_stream(std::vector<decoder::ColumnInfoRef> columns,
                                                decoder::RowSelection selection, std::vector<uint32_t> column_indices,
                                                col::SchemaRef target_schema, decoder::DecodeConfig config);

}  // namespace vexil_encoding::encodings::structural
