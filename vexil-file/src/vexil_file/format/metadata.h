// The metadata record of a first-format data file: where its batches start,
// where its page tables, statistics and manifest lie; its conversions from
// and to the stored message, and the split of row ranges and row numbers by
// batch.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "proto/file.pv.h"
#include "pv/base/bytes.h"
#include "vexil_core/datatypes/schema.h"
#include "vexil_core/error.h"

namespace vexil_file::format::metadata {

struct StatisticsMetadata {
  // One struct column per field with statistics, named by its field id.
  vexil_core::datatypes::Schema schema;
  std::vector<int32_t> field_ids;
  uint64_t page_table_position = 0;
};

struct Metadata {
  // First row of every batch, then the row count; empty without batches.
  std::vector<int32_t> batch_offsets;
  uint64_t page_table_position = 0;
  std::optional<uint64_t> manifest_position;
  std::optional<StatisticsMetadata> statistics;
  // The size of the file the record was read from (not stored): what page
  // positions and lengths are checked against before a read.
  std::optional<uint64_t> file_size;

  size_t num_batches() const { return batch_offsets.empty() ? 0 : batch_offsets.size() - 1; }
  uint64_t num_rows() const { return batch_offsets.empty() ? 0 : uint64_t(int64_t(batch_offsets.back())); }
};

size_t vexil_deep_size(const Metadata& m);

// The record of a decoded message. The statistics schema is rebuilt from its
// field list; a damaged list (a parent that names no earlier field, nesting
// over the depth limit) is a corrupt-file error naming `path`.
vexil_core::Result<Metadata> metadata_from_pb(pb::vexil::file::Metadata message, std::string_view path = {});
// The message the finishing writer stores; an absent manifest position is 0.
// A statistics schema nested too deep to be read back is refused
// (datatypes::pb_fields_from_field_list).
vexil_core::Result<pb::vexil::file::Metadata> metadata_to_pb(const Metadata& m);

// Checks what every split relies on: entries that start at 0, never
// decrease and never go negative. A damaged list is an IO error.
vexil_core::Status check_batch_offsets(const Metadata& m);

// Records one more batch of `rows` rows. A file never holds more than
// 2^31 - 1 rows: a count that would pass it is refused and nothing changes.
vexil_core::Status append_batch_row_count(Metadata& m, int32_t rows);

struct BatchRowRange {
  int32_t batch_id = 0;
  uint64_t start = 0;  // rows counted from the batch's first row
  uint64_t end = 0;
  friend bool operator==(const BatchRowRange&, const BatchRowRange&) = default;
};

struct BatchRowIndices {
  int32_t batch_id = 0;
  std::vector<uint32_t> offsets;  // ascending, repeats kept
  friend bool operator==(const BatchRowIndices&, const BatchRowIndices&) = default;
};

// The pieces of file rows [start, end) (start <= end), in batch order. An end
// past the row count is the IO error "Range {start}..{end} is out of bounds
// {rows}".
vexil_core::Result<std::vector<BatchRowRange>> split_row_range_by_batch(const Metadata& m, uint64_t start,
                                                                        uint64_t end);
// The file row numbers grouped by batch in ascending batch order, each
// group's rows ascending and counted from its batch's first row. Numbers at
// or past the row count land in a group whose id is the batch count.
std::vector<BatchRowIndices> split_row_indices_by_batch(const Metadata& m, std::span<const uint32_t> rows);

inline vexil_core::Result<std::vector<BatchRowRange>> split_range_by_batch(const Metadata& m, uint64_t start,
                                                                           uint64_t end) {
  return split_row_range_by_batch(m, start, end);
}
inline std::vector<BatchRowIndices> group_indices_by_batch(const Metadata& m, std::span<const uint32_t> rows) {
  return split_row_indices_by_batch(m, rows);
}

}  // namespace vexil_file::format::metadata

namespace vexil_io::utils {

// The first-format file metadata whose length prefix is the first byte of
// `buf` (a file's tail from the metadata position on), decoded and turned
// into its record; `path` names the file in a damaged statistics schema's
// error.
vexil_core::Result<vexil_file::format::metadata::Metadata> read_metadata_from_buffer(const pv::Bytes& buf,
                                                                                     std::string_view path = {});

}  // namespace vexil_io::utils
