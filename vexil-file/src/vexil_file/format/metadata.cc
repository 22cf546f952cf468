/*
 * Turns the stored metadata message of a data file into its in-memory record and back, and maps
 * file row numbers onto batches. The list of batch offsets carries the row logic:
 * append_batch_row_count grows it as batches are recorded, check_batch_offsets tests one that came
 * from a file, and the two splits search it. metadata_from_pb does not run that test, so a record
 * decoded from a file must pass it before rows are split.
 */
#include "vexil_file/format/metadata.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vexil_file/datatypes/fields.h"
#include "vexil_io/utils.h"

namespace vexil_file::format::metadata {

using vexil_core::Error;
using vexil_core::Result;
using vexil_core::Status;

// What the record holds beyond itself; the statistics part lies inside the
// record, so only what it holds on the heap counts.
size_t vexil_deep_size(const Metadata& m) {
  // Capacity is counted rather than size, because spare room in the vector is memory held too.
  size_t n = m.batch_offsets.capacity() * sizeof(int32_t);
  if (m.statistics) {
    n += m.statistics->field_ids.capacity() * sizeof(int32_t) +
         vexil_core::datatypes::schema::schema_heap_size(m.statistics->schema);
  }
  return n;
}

Result<Metadata> metadata_from_pb(pb::vexil::file::Metadata message, std::string_view path) {
  Metadata m;
  m.batch_offsets = std::move(message.batch_offsets);
  m.page_table_position = message.page_table_position;
  m.manifest_position = message.manifest_position;
  if (message.statistics) {
    StatisticsMetadata s;
    s.schema = PV_TRY(datatypes::schema_from_pb_fields(message.statistics->schema, path));
    s.field_ids = std::move(message.statistics->fields);
    s.page_table_position = message.statistics->page_table_position;
    m.statistics = std::move(s);
  }
  return m;
}

Result<pb::vexil::file::Metadata> metadata_to_pb(const Metadata& m) {
  pb::vexil::file::Metadata out;
  out.batch_offsets = m.batch_offsets;
  out.manifest_position = m.manifest_position.value_or(0);
  out.page_table_position = m.page_table_position;
  if (m.statistics) {
    pb::vexil::file::StatisticsMetadata s;
    s.schema = PV_TRY(datatypes::pb_fields_from_field_list(m.statistics->schema.fields));
    s.fields = m.statistics->field_ids;
    s.page_table_position = m.statistics->page_table_position;
    out.statistics = std::move(s);
  }
  return out;
}

Status check_batch_offsets(const Metadata& m) {
  const auto& o = m.batch_offsets;
  if (o.empty()) return {};
  // A list that starts at 0 and does not fall cannot hold a negative entry, so that needs no test
  // of its own.
  if (o.front() != 0)
    return pv::Err(Error::io(pv::BoxError::msg(fmt::format("batch offsets start at {}, not 0", o.front()))));
  for (size_t i = 1; i < o.size(); ++i) {
    if (o[i] < o[i - 1])
      return pv::Err(
          Error::io(pv::BoxError::msg(fmt::format("batch offset {} of batch {} is below the one before it", o[i], i))));
  }
  return {};
}

Status append_batch_row_count(Metadata& m, int32_t rows) {
  const int64_t last = m.batch_offsets.empty() ? 0 : m.batch_offsets.back();
  // The sum is taken in 64 bits, so 2147483647 rows plus 1 is seen as too many instead of wrapping
  // to a negative count.
  const int64_t total = last + int64_t(rows);
  if (rows < 0 || total > std::numeric_limits<int32_t>::max())
    return pv::Err(Error::invalid_input(
        vexil_core::error::box_text(fmt::format("a batch of {} rows after {} rows passes the file limit of {} rows",
                                                rows, last, std::numeric_limits<int32_t>::max()))));
  // The first batch also brings the leading 0: batches of 5 and then 3 rows give 0, 5, 8.
  if (m.batch_offsets.empty()) m.batch_offsets.push_back(0);
  m.batch_offsets.push_back(int32_t(total));
  return {};
}

Result<std::vector<BatchRowRange>> split_row_range_by_batch(const Metadata& m, uint64_t start, uint64_t end) {
  const auto& o = m.batch_offsets;
  const uint64_t rows = m.num_rows();
  if (end > rows)
    return pv::Err(Error::io(pv::BoxError::msg(fmt::format("Range {}..{} is out of bounds {}", start, end, rows))));
  std::vector<BatchRowRange> out;
  const size_t batches = m.num_batches();
  if (batches == 0 || start > end) return out;
  // The last batch whose first row is at or below `start`.
  auto it = std::upper_bound(o.begin(), o.end(), int64_t(std::min<uint64_t>(start, uint64_t(INT32_MAX))),
                             [](int64_t v, int32_t e) { return v < int64_t(e); });
  // With offsets 0, 5, 5, 8 and start 5 the search stops at the 8, so j is 2 and the empty batch 1
  // is passed over.
  size_t j = it == o.begin() ? 0 : size_t(it - o.begin()) - 1;
  for (; j < batches && uint64_t(int64_t(o[j])) < end; ++j) {
    const uint64_t first = uint64_t(int64_t(o[j]));
    const uint64_t next = uint64_t(int64_t(o[j + 1]));
    // Rows 3..7 over offsets 0, 5, 8 give 3..5 in batch 0 and 0..2 in batch 1. An empty batch in
    // the middle of the range gives a piece 0..0.
    BatchRowRange r;
    r.batch_id = int32_t(j);
    r.start = start > first ? start - first : 0;
    r.end = std::min(next, end) - first;
    out.push_back(r);
  }
  return out;
}

std::vector<BatchRowIndices> split_row_indices_by_batch(const Metadata& m, std::span<const uint32_t> rows) {
  std::vector<uint32_t> sorted(rows.begin(), rows.end());
  std::sort(sorted.begin(), sorted.end());
  const auto& o = m.batch_offsets;
  const size_t batches = m.num_batches();
  std::vector<BatchRowIndices> out;
  // The rows are sorted, so one forward pass over the offsets places them and a batch's rows
  // arrive together.
  size_t cursor = 0;
  for (uint32_t row : sorted) {
    while (cursor < batches && int64_t(row) >= int64_t(o[cursor + 1])) ++cursor;
    if (out.empty() || out.back().batch_id != int32_t(cursor)) out.push_back(BatchRowIndices{int32_t(cursor), {}});
    // With offsets 0, 5, 8, row 9 leaves the cursor at 2, where the entry is the row count, and is
    // stored as 1. Without batches there is no entry to read, and the base is 0.
    const uint32_t base = cursor < o.size() ? uint32_t(o[cursor]) : 0;
    out.back().offsets.push_back(row - base);
  }
  return out;
}

}  // namespace vexil_file::format::metadata

namespace vexil_io::utils {

vexil_core::Result<vexil_file::format::metadata::Metadata> read_metadata_from_buffer(const pv::Bytes& buf,
                                                                                     std::string_view path) {
  auto message = read_message_from_buffer<pb::vexil::file::Metadata>(buf);
  if (!message) return pv::Err(std::move(message).error());
  return vexil_file::format::metadata::metadata_from_pb(std::move(message).value(), path);
}

}  // namespace vexil_io::utils
