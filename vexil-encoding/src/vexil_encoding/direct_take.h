// Takes of rows from 2.0 columns of plain values, read straight from the
// pages' byte positions: no scheduling walk, no decoder tree, one read
// request per take (two when strings are read: their end positions, then
// their bytes).
//
// A set-up is built from a file's column descriptions once, without I/O, and
// only when every projected field is a top-level leaf of a fixed-width type
// (integers, floats, dates, times, timestamps, durations, decimals,
// intervals, fixed-size binary), or a fixed-size list of such items without
// nulls, whose every page stores its values as one uncompressed buffer of
// the page (with or without a 1-bit validity buffer, or no buffer at all for
// a page of nulls), or a string or binary leaf whose every page stores the
// 64-bit end positions of its values (nulls raised by the page's null
// adjustment) and their bytes as two uncompressed buffers of the page.
// Anything else keeps the general decode road. The batches equal what that
// road gives for the same rows: the same types, the same validity, the same
// schema.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pv/columnar/record_batch.h"
#include "pv/columnar/types.h"
#include "pv/runtime/runtime.h"
#include "vexil_core/error.h"
#include "vexil_encoding/decoder.h"
#include "vexil_encoding/encodings_io.h"

namespace vexil_encoding::decoder {

class DirectTake {
 public:
  // One page of a column: its rows and where its buffers lie in the file.
  struct Page {
    enum class Nulls : uint8_t { None, Some, All };
    uint64_t first_row = 0;
    uint64_t num_rows = 0;
    Nulls nulls = Nulls::None;
    // Fixed-width values, or the bytes of strings.
    uint64_t values_position = 0;
    uint64_t validity_position = 0;
    // Strings only: where their end positions lie, how many bytes the page
    // holds, and the amount a null's end position is raised by.
    uint64_t ends_position = 0;
    uint64_t bytes_size = 0;
    uint64_t null_adjustment = 0;
  };
  struct Column {
    col::DataType type;
    uint64_t width = 0;      // bytes per row (0 for strings)
    // Bytes per offset of a string or binary column (4 or 8), else 0.
    uint64_t offset_width = 0;
    uint64_t dimension = 0;  // items per row of a fixed-size list, else 0
    col::DataType item_type;
    std::vector<Page> pages;
  };

  // The set-up for `columns` read into `schema` (as `PreparedDecode` takes
  // them); none when some field or page is not of the kind above, or when a
  // column does not hold exactly `file_rows` rows.
  static std::shared_ptr<const DirectTake> try_new(const std::vector<ColumnInfoRef>& columns,
                                                   const std::vector<uint32_t>& column_indices,
                                                   const col::SchemaRef& schema, uint64_t file_rows);

  // The rows `rows` (ascending, without repeats, each below the file's row
  // count, at least one) as one batch under the set-up's schema. Reads go
  // through `io` as one request, and one more for the bytes of strings.
  Task<Result<col::RecordBatch>> take(std::vector<uint64_t> rows, EncodingsIoPtr io, bool validate) const;

  // The same rows copied straight out of `file`, the whole file's bytes in
  // memory, without a read request, under `schema` (the set-up's own when
  // null; else one of the same column types in the same order). None when
  // `file` is shorter than the set-up's pages need: the caller then reads
  // through `take`.
  std::optional<Result<col::RecordBatch>> take_resident(const std::vector<uint64_t>& rows,
                                                        std::span<const uint8_t> file, bool validate,
                                                        const col::SchemaRef& schema = nullptr) const;

  // Whether `file` holds every page buffer the set-up reads.
  bool resident_in(std::span<const uint8_t> file) const { return file.size() >= bytes_end_; }
  // The page of column `column` that holds `row` (below the file's row
  // count): page `hint` when it does (rows taken in order mostly stay on
  // the page of the row before), else the one found among the pages, whose
  // index is then left in `hint`. No page byte is read.
  const Page& page_of(size_t column, uint64_t row, size_t& hint) const {
    const std::vector<Page>& pages = columns_[column].pages;
    if (hint < pages.size() && row - pages[hint].first_row < pages[hint].num_rows) return pages[hint];
    return search_page(pages, row, hint);
  }
  // Where the value of `row` of `page` (a page of column `column` without
  // nulls that holds the row) starts in the file's bytes `file`.
  const uint8_t* value_at(size_t column, const Page& page, uint64_t row, const uint8_t* file) const {
    return file + page.values_position + (row - page.first_row) * columns_[column].width;
  }
  // Where the stored end position of string `row` of `page` (a page of a
  // string column that holds the row, not all nulls) lies in the file's
  // bytes `file`. The row's bytes start at the position stored before it,
  // unless the row starts the page.
  static const uint8_t* stored_end_at(const Page& page, uint64_t row, const uint8_t* file) {
    return file + page.ends_position + (row - page.first_row) * 8;
  }
  // The bytes of string `row` of `page` within `file` (which the set-up is
  // resident in) in `out`, from the end positions stored for the row
  // (`end`) and for the row before it (`before`, unused when the row starts
  // the page); false when the row is null or the positions lie outside its
  // page (the general road reports those).
  static bool stored_bytes(const Page& page, uint64_t row, uint64_t before, uint64_t end,
                           std::span<const uint8_t> file, std::span<const uint8_t>& out);
  // An array of `rows` values of `column` without nulls over `values`.
  static Result<col::ArrayRef> valid_array(const Column& column, uint64_t rows, col::Buffer values, bool validate);
  // An array of `rows` strings of `column` without nulls over `offsets`
  // (`rows` + 1 of the column's offset width) and `bytes`.
  static Result<col::ArrayRef> valid_strings(const Column& column, uint64_t rows, col::Buffer offsets,
                                             col::Buffer bytes, bool validate);

  const col::SchemaRef& schema() const { return schema_; }
  const std::vector<Column>& columns() const { return columns_; }

 private:
  static const Page& search_page(const std::vector<Page>& pages, uint64_t row, size_t& hint);

  col::SchemaRef schema_;
  std::vector<Column> columns_;
  uint64_t file_rows_ = 0;
  // The end of the last page buffer the set-up reads.
  uint64_t bytes_end_ = 0;
};

using DirectTakeRef = std::shared_ptr<const DirectTake>;

}  // namespace vexil_encoding::decoder
