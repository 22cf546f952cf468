/*
 * Turns the deleted row offsets of a fragment into a stored file and back again. Writing runs from
 * a vector, through an encoder chosen by its in-memory form, to an object whose path is built from
 * the returned record; reading rebuilds that path from the record kept in the fragment and decodes
 * by the type it names. Adding deletions chains both: read the old vector, extend it, check it
 * against the fragment's row count, then write a new file. The record is handed back only after
 * the upload succeeded, so a fragment is not pointed at a file that failed to store. Failures
 * travel as results, and content that does not decode is reported with its object path.
 */
#include "vexil_table/io/deletion.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "pv/base/random.h"
#include "pv/columnar/array.h"
#include "pv/columnar/ipc.h"
#include "pv/columnar/record_batch.h"
#include "pv/tracing/tracing.h"
#include "vexil_table/io/commit/naming.h"

namespace vexil_table::io::deletion {

namespace columnar = pv::columnar;
namespace ud = vexil_core::utils::deletion;
using vexil_core::Error;
using vexil_core::Result;
using Bitmap = vexil_core::utils::mask::Bitmap;

namespace {

constexpr const char* kTarget = "vexil_table::io::deletion";
// Portable Roaring cookies: without run containers, and (low half) with them.
constexpr uint32_t kCookieNoRuns = 12346;
constexpr uint32_t kCookieRuns = 12347;
// A container covers the 65,536 values that share their upper 16 bits, so 32-bit offsets can fill
// at most 65,536 containers.
constexpr uint64_t kMaxContainers = 65536;

// Builds the number byte by byte, so neither the alignment of the pointer nor the byte order of
// the machine matters: 3A 30 00 00 gives 12346. The caller must have made sure that four bytes are
// there.
uint32_t read_u32_le(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A damaged deletion file, named by its object path.
Error corrupt(const os::Path& path, pv::BoxError source) { return Error::corrupt_file(path.as_str(), std::move(source)); }
Error corrupt(const os::Path& path, std::string message) { return corrupt(path, pv::BoxError::msg(std::move(message))); }

// Checks the header the portable format fixes before handing the bytes to
// the decoder, so that a foreign or damaged file gets a precise message.
pv::Result<void, std::string> check_roaring_header(const pv::Bytes& bytes) {
  if (bytes.size() < 4) return pv::Err(std::string("Roaring bitmap is too short for its cookie"));
  uint32_t cookie = read_u32_le(bytes.data());
  uint64_t containers = 0;
  // The run-free cookie must match in all 32 bits, with the container count in the next four
  // bytes. The other form shares its 32 bits between the cookie and the count.
  if (cookie == kCookieNoRuns) {
    if (bytes.size() < 8) return pv::Err(std::string("Roaring bitmap is too short for its container count"));
    containers = read_u32_le(bytes.data() + 4);
  } else if ((cookie & 0xFFFF) == kCookieRuns) {
    // The upper half holds the container count less one: 0x0002303B has 12347 in its low half and
    // 2 above it, so 3 containers. This form can reach 65,536 but not exceed it; the limit below
    // therefore bites only on the separate count field.
    containers = uint64_t(cookie >> 16) + 1;
  } else {
    return pv::Err(fmt::format("Unknown Roaring cookie {}", cookie));
  }
  if (containers > kMaxContainers)
    return pv::Err(
        fmt::format("Roaring bitmap declares {} containers, at most {} are allowed", containers, kMaxContainers));
  return {};
}

// The offsets are written in the set's iteration order, which is unspecified, so two files of
// equal sets may differ in their bytes. Readers must not expect sorted rows; decode_arrow puts
// them back into a set, where order is lost anyway.
Result<std::pair<pv::Bytes, DeletionFileType>> encode_set(const std::unordered_set<uint32_t>& set) {
  std::vector<uint32_t> values(set.begin(), set.end());
  auto schema = deletion_arrow_schema();
  std::vector<columnar::ArrayRef> columns{columnar::UInt32Array::from_values(std::move(values))};
  auto batch = columnar::RecordBatch::try_new(schema, std::move(columns));
  if (!batch) return pv::Err(Error::arrow(batch.error().display()));
  columnar::ipc::WriteOptions options;
  options.compression = columnar::ipc::Compression::Zstd;
  auto writer = columnar::ipc::FileWriter::try_new(schema, options);
  if (!writer) return pv::Err(Error::arrow(writer.error().display()));
  // The whole set goes out as a single batch, because decode_arrow refuses a file that holds any
  // other number of batches.
  if (auto st = writer->write(*batch); !st) return pv::Err(Error::arrow(st.error().display()));
  auto bytes = writer->finish();
  if (!bytes) return pv::Err(Error::arrow(bytes.error().display()));
  return std::pair{std::move(*bytes), DeletionFileType::Array};
}

Result<std::pair<pv::Bytes, DeletionFileType>> encode_bitmap(const Bitmap& bitmap) {
  // The stored form has no run containers. Range additions leave some, and
  // the library's own run removal writes past its buffer on a run that
  // crosses a 65,536-value boundary: the run-free form is written straight
  // from the values instead.
  std::vector<uint8_t> out;
  out.reserve(vexil_core::utils::mask::bitmap_portable_size_no_runs(bitmap));
  vexil_core::utils::mask::bitmap_serialize_portable_no_runs(bitmap, out);
  return std::pair{pv::Bytes::from_vector(std::move(out)), DeletionFileType::Bitmap};
}

Result<DeletionVector> decode_arrow(const os::Path& path, const pv::Bytes& bytes) {
  // Bytes the IPC reader cannot open are an Arrow error with the library's
  // message; batches it cannot read, and what the opened file holds, are
  // each a corrupt file. Nulls in the non-nullable row column are looked
  // for below, row by row, not by the reader.
  bool opened = false;
  auto reader = columnar::ipc::FileReader::open(bytes, &opened, /*check_non_nullable=*/false);
  if (!reader && !opened) return pv::Err(Error::arrow(reader.error().display()));
  if (!reader) return pv::Err(corrupt(path, pv::BoxError::from(std::move(reader).error())));
  if (reader->num_batches() != 1)
    return pv::Err(
        corrupt(path, fmt::format("Expected exactly one batch in deletion file, got {}", reader->num_batches())));
  const auto& batch = reader->batch(0);
  auto expected = deletion_arrow_schema();
  const auto& actual = batch.schema();
  // The pointer is tested before the comparison, and again for the message, so a batch without a
  // schema is reported as "none". Passing this check also establishes that the one expected column
  // exists before column 0 is fetched.
  if (!actual || *actual != *expected)
    return pv::Err(corrupt(path, fmt::format("Expected schema {} in deletion file, got {}", expected->to_string(),
                                             actual ? actual->to_string() : std::string("none"))));
  const auto* column = dynamic_cast<const columnar::UInt32Array*>(batch.column(0).get());
  if (!column) return pv::Err(corrupt(path, "Deletion file column is not UInt32"));
  std::unordered_set<uint32_t> set;
  set.reserve(size_t(column->len()));
  auto values = column->values();
  for (int64_t i = 0; i < column->len(); ++i) {
    // The null test comes before the value is used, since the slot behind a null holds no
    // meaningful number and would otherwise be taken for a deleted row.
    if (column->is_null(i)) return pv::Err(corrupt(path, "Null values are not allowed in deletion files"));
    // Repeated offsets in the file collapse here, so the resulting vector can be shorter than the
    // column.
    set.insert(values[size_t(i)]);
  }
  return DeletionVector::set(std::move(set));
}

Result<DeletionVector> decode_bitmap(const os::Path& path, const pv::Bytes& bytes) {
  if (auto header = check_roaring_header(bytes); !header) return pv::Err(corrupt(path, header.error()));
  try {
    // The read is bounded by the buffer's size and throws on a malformed body, which the header
    // check alone cannot find. The catch below turns that into a corrupt-file result, the way
    // other failures here are reported.
    auto bitmap = Bitmap::readSafe(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return DeletionVector::bitmap(std::move(bitmap));
  } catch (const std::exception& e) {
    return pv::Err(corrupt(path, fmt::format("Invalid Roaring bitmap: {}", e.what())));
  }
}

// Wraps an outcome that is already known as a task, so that the plain functions below can return
// early with the same type as the upload.
Task<Result<std::optional<DeletionFile>>> ready(Result<std::optional<DeletionFile>> r) { co_return r; }

// Takes its arguments by value: they live in the coroutine's frame, and the functions that start
// it have returned before the upload ends.
Task<Result<std::optional<DeletionFile>>> put_file(vexil_io::ObjectStore store, os::Path path, pv::Bytes bytes,
                                                   DeletionFile record) {
  auto put = vexil_io::object_store::object_store_put(store, path, std::move(bytes));
  auto status = co_await std::move(put);
  if (!status) co_return pv::Err(std::move(status).error());
  co_return std::optional<DeletionFile>(std::move(record));
}

}  // namespace

std::string_view deletion_file_extension(DeletionFileType type) {
  return type == DeletionFileType::Bitmap ? "bin" : "arrow";
}

// Fragment 7, read version 3, id 42 and a bitmap give "7-3-42.bin". Writer and reader both derive
// the name here, so a change to the pattern would leave files already stored out of reach.
os::Path deletion_file_path(const os::Path& base, uint64_t fragment_id, const DeletionFile& file) {
  return base.child(kDeletionsDir)
      .child(
          fmt::format("{}-{}-{}.{}", fragment_id, file.read_version, file.id, deletion_file_extension(file.file_type)));
}

// Used for writing and for the exact comparison in decode_arrow. Changing the name, type or
// nullability would make existing files be refused as corrupt.
columnar::SchemaRef deletion_arrow_schema() {
  return columnar::Schema::make({columnar::Field::make("row_id", columnar::DataType::uint32(), false)});
}

// The form in memory decides the file type: a set becomes an Arrow file, a bitmap a Roaring file,
// with no conversion between them. A vector without deletions is an error here, so
// encode_deletion_file filters it out first.
Result<std::pair<pv::Bytes, DeletionFileType>> encode_deletion_vector(const DeletionVector& dv) {
  if (const auto* set = std::get_if<std::unordered_set<uint32_t>>(&dv.value)) return encode_set(*set);
  if (const auto* bitmap = std::get_if<Bitmap>(&dv.value)) return encode_bitmap(*bitmap);
  return pv::Err(Error::internal("An empty deletion vector has no file"));
}

Result<DeletionVector> decode_deletion_file(const os::Path& path, DeletionFileType type, const pv::Bytes& bytes) {
  switch (type) {
    case DeletionFileType::Array:
      return decode_arrow(path, bytes);
    case DeletionFileType::Bitmap:
      return decode_bitmap(path, bytes);
  }
  // Reached only when the type holds a value that is none of the cases above.
  return pv::Err(Error::not_supported(pv::BoxError::msg("Unknown deletion file type")));
}

// Fills all 64 bits from the operating system's random source. The id is part of the file name, so
// two saves for the same fragment and read version get different paths, barring a chance
// collision.
uint64_t random_deletion_file_id() {
  uint64_t id = 0;
  pv::os_random_bytes({reinterpret_cast<uint8_t*>(&id), sizeof id});
  return id;
}

// Not a coroutine: the vector is encoded before the task is returned, so the reference to it need
// only stay valid during the call, not until the task is awaited.
Task<Result<std::optional<DeletionFile>>> save_deletion_vector(os::Path base, uint64_t fragment_id,
                                                               uint64_t read_version, const DeletionVector& dv,
                                                               vexil_io::ObjectStore store) {
  if (std::holds_alternative<ud::NoDeletions>(dv.value)) return ready(std::optional<DeletionFile>());
  return save_deletion_vector_with_id(std::move(base), fragment_id, read_version, random_deletion_file_id(), dv,
                                      std::move(store));
}

Task<Result<std::optional<DeletionFile>>> save_deletion_vector_with_id(os::Path base, uint64_t fragment_id,
                                                                       uint64_t read_version, uint64_t id,
                                                                       const DeletionVector& dv,
                                                                       vexil_io::ObjectStore store) {
  auto encoded = encode_deletion_file(base, fragment_id, read_version, id, dv);
  if (!encoded) return ready(pv::Err(std::move(encoded).error()));
  // No encoded file means that there was nothing to delete; the result is a success without a
  // record, and the store is not touched.
  if (!encoded.value()) return ready(std::optional<DeletionFile>());
  auto& file = *encoded.value();
  return put_file(std::move(store), std::move(file.path), std::move(file.bytes), std::move(file.record));
}

Result<std::optional<EncodedDeletionFile>> encode_deletion_file(const os::Path& base, uint64_t fragment_id,
                                                                uint64_t read_version, uint64_t id,
                                                                const DeletionVector& dv) {
  if (std::holds_alternative<ud::NoDeletions>(dv.value)) return std::optional<EncodedDeletionFile>();
  auto encoded = encode_deletion_vector(dv);
  if (!encoded) return pv::Err(std::move(encoded).error());
  EncodedDeletionFile file;
  file.record.read_version = read_version;
  file.record.id = id;
  file.record.file_type = encoded->second;
  file.record.num_deleted_rows = ud::deletion_vector_len(dv);
  // The path is derived from the record, so read version, id and file type must be set before this
  // line.
  file.path = deletion_file_path(base, fragment_id, file.record);
  file.bytes = std::move(encoded->first);
  return std::optional<EncodedDeletionFile>(std::move(file));
}

Task<Result<std::optional<DeletionVector>>> read_deletion_file(os::Path base, Fragment fragment,
                                                               vexil_io::ObjectStore store) {
  // The span covers the whole call, a fragment without deletions included.
  auto span = pv::tracing::enabled(pv::tracing::Level::debug)
                  ? pv::tracing::Span::make(pv::tracing::Level::debug, kTarget, "read_deletion_file")
                  : pv::tracing::Span();
  // A fragment without a record yields an empty optional rather than an error, and nothing is
  // fetched.
  if (!fragment.deletion_file) co_return std::optional<DeletionVector>();
  const DeletionFile& file = *fragment.deletion_file;
  auto path = deletion_file_path(base, fragment.id, file);
  // The span is entered for each stretch run on one thread.
  auto read = [&] {
    auto entered = span.enter();
    return vexil_io::object_store::object_store_read_all(store, path);
  }();
  // The guard inside the lambda has ended by now. Held across this suspension, it could be
  // released on a different thread from the one that entered the span.
  auto bytes = co_await std::move(read);
  if (!bytes) co_return pv::Err(std::move(bytes).error());
  auto entered = span.enter();
  // The decoder follows the type in the fragment's record, which also chose the path's extension;
  // the bytes are not probed for their format.
  auto dv = decode_deletion_file(path, file.file_type, *bytes);
  if (!dv) co_return pv::Err(std::move(dv).error());
  co_return std::optional<DeletionVector>(std::move(*dv));
}

// Sorts a vector into three outcomes. On 10 rows, {3, 4} is to be stored, 0 to 9 means that all
// rows are deleted, and {3, 12} is an error that lists 12 as an example.
Result<DeletionFit> check_deletion_vector(const DeletionVector& dv, uint64_t physical_rows) {
  uint64_t len = ud::deletion_vector_len(dv);
  // Offsets are 32-bit; so is the row range they are checked against.
  auto rows32 = uint32_t(std::min<uint64_t>(physical_rows, std::numeric_limits<uint32_t>::max()));
  // Equal length alone is not enough: 0 to 8 plus 12 is also ten offsets on 10 rows, yet row 9 is
  // alive. Such a vector falls through to the error.
  if (len == physical_rows && ud::deletion_vector_contains_range(dv, 0, rows32)) return DeletionFit::AllRowsDeleted;
  // Offsets past the fragment are refused even when there are fewer offsets
  // than rows: a vector {3, 12} on 10 rows would be stored as 2 deleted rows
  // where 1 exists, and every live-row count of the fragment would be wrong.
  // They are looked for without ordering them: the largest offset of a
  // bitmap, one pass over a set.
  bool outside = false;
  if (const auto* b = std::get_if<vexil_core::utils::mask::Bitmap>(&dv.value)) {
    // An empty bitmap has no largest offset, so emptiness is tested first.
    outside = !b->isEmpty() && b->maximum() >= rows32;
  } else if (const auto* set = std::get_if<std::unordered_set<uint32_t>>(&dv.value)) {
    outside = std::any_of(set->begin(), set->end(), [rows32](uint32_t o) { return o >= rows32; });
  }
  if (len < physical_rows && !outside) return DeletionFit::Store;
  // Sorting is left to this point because only the error message needs it. The binary search
  // relies on the order, and the examples are then the smallest offsets outside the fragment, at
  // most five.
  auto sorted = ud::deletion_vector_to_sorted_iter(dv);
  auto first_outside = std::lower_bound(sorted.begin(), sorted.end(), rows32);
  if (len < physical_rows && first_outside == sorted.end()) return DeletionFit::Store;
  std::vector<uint32_t> examples(first_outside, first_outside + std::min<ptrdiff_t>(5, sorted.end() - first_outside));
  return pv::Err(Error::internal(fmt::format(
      "Deletion vector includes rows that aren't in the fragment. Num physical rows {}; Deletion vector length: {}; "
      "Examples: [{}]",
      physical_rows, len, fmt::join(examples, ", "))));
}

// Returns the fragment with its new record, or an empty optional when all its rows are deleted; in
// that case no file is written and the caller has no fragment left to keep.
Task<Result<std::optional<Fragment>>> store_deletion_vector(os::Path base, Fragment fragment, uint64_t physical_rows,
                                                            uint64_t read_version, DeletionVector dv,
                                                            vexil_io::ObjectStore store) {
  auto fit = check_deletion_vector(dv, physical_rows);
  if (!fit) co_return pv::Err(std::move(fit).error());
  if (*fit == DeletionFit::AllRowsDeleted) co_return std::optional<Fragment>();
  auto save = save_deletion_vector(std::move(base), fragment.id, read_version, dv, std::move(store));
  auto file = co_await std::move(save);
  if (!file) co_return pv::Err(std::move(file).error());
  // The old record is replaced, not merged, so the vector must already contain the earlier
  // deletions. An empty vector saves no file and thereby clears the record.
  fragment.deletion_file = std::move(*file);
  co_return std::optional<Fragment>(std::move(fragment));
}

// Joins the deletions already stored for the fragment with the new offsets, in memory only. The
// offsets are not compared with the row count here; store_deletion_vector does that afterwards.
Task<Result<DeletionVector>> grown_deletion_vector(os::Path base, Fragment fragment, std::vector<uint32_t> offsets,
                                                   vexil_io::ObjectStore store) {
  auto read = read_deletion_file(std::move(base), std::move(fragment), std::move(store));
  auto current = co_await std::move(read);
  if (!current) co_return pv::Err(std::move(current).error());
  // A fragment without a deletion file starts from an empty vector, so its first deletions take
  // the same path as later ones.
  DeletionVector dv = current->has_value() ? std::move(**current) : DeletionVector::none();
  ud::deletion_vector_extend(dv, offsets);
  co_return dv;
}

Task<Result<std::optional<Fragment>>> add_deletions(os::Path base, Fragment fragment, uint64_t physical_rows,
                                                    uint64_t read_version, std::vector<uint32_t> offsets,
                                                    vexil_io::ObjectStore store) {
  // Base, fragment and store are copied into this task because the second step needs them again;
  // there they can be moved. A failed read stops before anything is written, as going on without
  // the old vector would bring deleted rows back.
  auto grow = grown_deletion_vector(base, fragment, std::move(offsets), store);
  auto dv = co_await std::move(grow);
  if (!dv) co_return pv::Err(std::move(dv).error());
  auto stored = store_deletion_vector(std::move(base), std::move(fragment), physical_rows, read_version,
                                      std::move(dv).value(), std::move(store));
  co_return co_await std::move(stored);
}

}  // namespace vexil_table::io::deletion
