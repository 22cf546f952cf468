#include "vexil_file/v2/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <numeric>
#include <unordered_set>

#include "proto/encodings.pv.h"
#include "pv/base/debug.h"
#include "pv/base/overload.h"
#include "pv/columnar/compute.h"
#include "pv/tracing/tracing.h"
#include "vexil_core/encoding_urls.h"
#include "vexil_encoding/encoder.h"
#include "vexil_encoding/errors.h"
#include "vexil_encoding/format.h"
#include "vexil_file/datatypes/fields.h"
#include "vexil_io/io_error.h"
#include "vexil_io/utils.h"

namespace vexil_file::v2::reader {

namespace pb2 = ::pb::vexil::file::v2;
namespace pbe = ::pb::vexil::encodings;
using vexil_core::ErrorKind;
namespace decoder = vexil_encoding::decoder;
using vexil_encoding::decoder::BatchTaskStream;
using vexil_encoding::decoder::RowRange;
using vexil_encoding::decoder::RowSelection;

void BufferDescriptor::debug_fmt(pv::DebugWriter& w) const {
  w.record("BufferDescriptor").field("position", position).field("size", size).finish();
}

void FileReaderOptions::debug_fmt(pv::DebugWriter& w) const {
  w.record("FileReaderOptions").field("validate_on_decode", validate_on_decode).finish();
}

namespace {

uint64_t read_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t read_u16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

Error corrupt(std::string_view path, std::string message) {
  return vexil_core::error::corrupt_file_from_str(std::string(path), message);
}

Error io_text(std::string message) { return Error::io(pv::BoxError::msg(std::move(message))); }

// What errors call the file a scheduler reads: its path from the table's
// `table_dir` on, or its whole path.
std::string file_name(const vexil_io::FileScheduler& file, std::string_view table_dir) {
  const auto& path = file.reader()->path();
  if (table_dir.empty()) return path.as_str();
  return vexil_io::utils::table_relative_path(path, table_dir);
}

// a + b, or nothing when it does not fit in 64 bits.
std::optional<uint64_t> add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

bool within(uint64_t position, uint64_t size, uint64_t limit) {
  auto end = add(position, size);
  return end && *end <= limit;
}

// b"..." with the usual escapes.
std::string byte_string_literal(const uint8_t* data, size_t n) {
  std::string out = "b\"";
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = data[i];
    switch (c) {
      case 0:
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c >= 0x20 && c <= 0x7e) {
          out += static_cast<char>(c);
        } else {
          out += fmt::format("\\x{:02x}", c);
        }
    }
  }
  out += '"';
  return out;
}

// Metadata that does not decode: the file is damaged.
Error decode_error(std::string_view path, std::string_view what, pv::protogen::DecodeError e) {
  return corrupt(path, fmt::format("{} cannot be decoded: {}", what, e.display()));
}

// The file descriptor or a column's metadata message that does not decode:
// an IO error carrying the decode error.
Error message_decode_error(pv::protogen::DecodeError e) {
  return vexil_core::error_from_protobuf_decode_error(pv::BoxError::from(std::move(e)));
}

// What an error calls a page or a column ("page 2 of column 7", "column 7"),
// written only when an error needs it.
struct Described {
  size_t column = 0;
  std::optional<size_t> page;
  std::string text() const {
    return page ? fmt::format("page {} of column {}", *page, column) : fmt::format("column {}", column);
  }
};

// The direct description of a page or column: the bytes of its Any.
Result<std::span<const uint8_t>> direct_encoding(const std::optional<pb2::Encoding>& e, const Described& described,
                                                 std::string_view path) {
  if (!e) return pv::Err(corrupt(path, fmt::format("{} has no encoding", described.text())));
  if (const auto* d = e->get_direct()) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d->encoding.data()), d->encoding.size());
  }
  if (e->get_indirect()) {
    return pv::Err(vexil_core::error::not_supported_from_str(fmt::format(
        "{} of {} uses an indirect encoding, which this reader does not support", described.text(), path)));
  }
  return pv::Err(corrupt(path, fmt::format("{} has no encoding", described.text())));
}

// The descriptions of a file's columns, the pages and buffers of them all
// held in one list each, which the columns view once every column is in.
class DescriptionBlock {
 public:
  // Room for `columns` columns of one page and one buffer each; files with
  // more grow the lists.
  explicit DescriptionBlock(size_t columns) : columns_(columns), column_runs_(columns) {
    pages_.reserve(columns);
    page_buffers_.reserve(columns);
    buffers_.reserve(columns);
  }

  // Describes column `c` from its stored metadata, checked against the
  // file: the pages in order, then the column's buffers, then its encoding.
  Status describe(const pb2::ColumnMetadata& meta, size_t c, VexilFileVersion version, uint64_t file_size,
                  std::string_view path) {
    bool legacy = version == VexilFileVersion::V2_0;
    bool aligned = version >= VexilFileVersion::V2_1;
    std::string_view want = legacy ? pbe::ArrayEncoding::kTypeUrl : pbe::PageLayout::kTypeUrl;
    ColumnInfo& info = columns_[c];
    ColumnRuns& runs = column_runs_[c];
    info.index = static_cast<uint32_t>(c);
    runs.pages.start = pages_.size();
    for (size_t p = 0; p < meta.pages.size(); ++p) {
      const auto& page = meta.pages[p];
      const Described what{c, p};
      auto any_bytes = PV_TRY(direct_encoding(page.encoding, what, path));
      auto any = vexil_encoding::format::decode_any(any_bytes);
      if (!any) return pv::Err(std::move(any).error());
      if (!vexil_core::encoding::type_url_matches(want, any.value().type_url)) {
        return pv::Err(corrupt(path, fmt::format("{} is described by a {} where a {} is expected", what.text(),
                                                 any.value().type_url, want)));
      }
      auto encoding = vexil_encoding::PageEncoding::from_any(any.value());
      if (!encoding) return pv::Err(corrupt(path, fmt::format("{}: {}", what.text(), encoding.error().display())));
      Run buffers = PV_TRY(add_buffers(page.buffer_offsets, page.buffer_sizes, aligned, file_size, what, path));
      PageInfo& info_page = pages_.emplace_back();
      info_page.num_rows = page.length;
      info_page.priority = page.priority;
      info_page.encoding = std::move(encoding).value();
      page_buffers_.push_back(buffers);
    }
    runs.pages.count = pages_.size() - runs.pages.start;
    const Described what{c, std::nullopt};
    runs.buffers = PV_TRY(add_buffers(meta.buffer_offsets, meta.buffer_sizes, false, file_size, what, path));
    auto any_bytes = PV_TRY(direct_encoding(meta.encoding, what, path));
    auto any = vexil_encoding::format::decode_any(any_bytes);
    if (!any) return pv::Err(std::move(any).error());
    if (!vexil_core::encoding::type_url_matches(pbe::ColumnEncoding::kTypeUrl, any.value().type_url)) {
      return pv::Err(corrupt(path, fmt::format("{} is described by a {} where a {} is expected", what.text(),
                                               any.value().type_url, pbe::ColumnEncoding::kTypeUrl)));
    }
    auto ce = pbe::ColumnEncoding::decode(any.value().value);
    if (!ce) return pv::Err(decode_error(path, fmt::format("the encoding of {}", what.text()), std::move(ce).error()));
    info.encoding = std::move(ce).value();
    return {};
  }

  // References to every column described, which share the block.
  static std::vector<ColumnInfoRef> share(const std::shared_ptr<DescriptionBlock>& block) {
    DescriptionBlock& b = *block;
    for (size_t p = 0; p < b.pages_.size(); ++p) {
      b.pages_[p].buffer_offsets_and_sizes = b.buffers_view(b.page_buffers_[p]);
    }
    std::vector<ColumnInfoRef> out;
    out.reserve(b.columns_.size());
    for (size_t c = 0; c < b.columns_.size(); ++c) {
      ColumnInfo& info = b.columns_[c];
      const ColumnRuns& runs = b.column_runs_[c];
      info.page_infos = decoder::DescriptionList<PageInfo>::view(b.pages_.data() + runs.pages.start, runs.pages.count);
      info.buffer_offsets_and_sizes = b.buffers_view(runs.buffers);
      out.emplace_back(block, &info);
    }
    // The runs served only to place the views.
    std::vector<ColumnRuns>().swap(b.column_runs_);
    std::vector<Run>().swap(b.page_buffers_);
    return out;
  }

 private:
  struct Run {
    size_t start = 0;
    size_t count = 0;
  };
  struct ColumnRuns {
    Run pages;
    Run buffers;
  };

  decoder::BufferList buffers_view(const Run& r) {
    return decoder::BufferList::view(buffers_.data() + r.start, r.count);
  }

  // The (position, size) pairs of a page or column, each within the file.
  Result<Run> add_buffers(const std::vector<uint64_t>& offsets, const std::vector<uint64_t>& sizes, bool aligned,
                          uint64_t file_size, const Described& described, std::string_view path) {
    size_t n = std::min(offsets.size(), sizes.size());
    Run run{buffers_.size(), n};
    for (size_t i = 0; i < n; ++i) {
      if (!within(offsets[i], sizes[i], file_size)) {
        return pv::Err(
            corrupt(path, fmt::format("{} buffer {} at {} with {} bytes lies past the end of the file ({} bytes)",
                                      described.text(), i, offsets[i], sizes[i], file_size)));
      }
      if (aligned && offsets[i] % PAGE_BUFFER_ALIGNMENT != 0) {
        return pv::Err(corrupt(path, fmt::format("{} buffer {} at {} is not aligned to {} bytes", described.text(), i,
                                                 offsets[i], PAGE_BUFFER_ALIGNMENT)));
      }
      buffers_.emplace_back(offsets[i], sizes[i]);
    }
    return run;
  }

  std::vector<ColumnInfo> columns_;
  std::vector<ColumnRuns> column_runs_;
  std::vector<PageInfo> pages_;
  // The buffers of each of `pages_`.
  std::vector<Run> page_buffers_;
  std::vector<std::pair<uint64_t, uint64_t>> buffers_;
};

}  // namespace

size_t CachedFileMetadata::deep_size() const {
  size_t n = sizeof(*this);
  if (file_schema) n += vd::schema::schema_heap_size(*file_schema);
  n += default_columns.capacity() * sizeof(uint32_t);
  for (const auto& c : column_infos) {
    n += sizeof(ColumnInfo) + c->buffer_offsets_and_sizes.size() * 16;
    for (const auto& p : c->page_infos) {
      n += sizeof(PageInfo) + p.buffer_offsets_and_sizes.size() * 16;
      if (const auto* layout = p.encoding.as_structural()) n += sizeof(*layout);
    }
  }
  n += file_buffers.size() * sizeof(BufferDescriptor);
  return n;
}

Result<Footer> parse_footer(const pv::Bytes& tail) {
  if (tail.size() < kFooterSize) {
    return pv::Err(io_text(fmt::format("does not have sufficient data, len: {}, bytes: {}", tail.size(),
                                       byte_string_literal(tail.data(), tail.size()))));
  }
  const uint8_t* p = tail.data() + tail.size() - kFooterSize;
  Footer f;
  f.column_metadata_start = read_u64(p);
  f.column_metadata_offsets_start = read_u64(p + 8);
  f.global_buffer_offsets_start = read_u64(p + 16);
  f.num_global_buffers = read_u32(p + 24);
  f.num_columns = read_u32(p + 28);
  f.major_version = read_u16(p + 32);
  f.minor_version = read_u16(p + 34);
  if (f.major_version == 0 && f.minor_version == 2) {
    return pv::Err(Error::version_conflict("Attempt to use the vexil v2 reader to read a legacy file", 0, 2));
  }
  if (std::memcmp(p + 36, kMagic.data(), 4) != 0) {
    return pv::Err(io_text(fmt::format("file does not appear to be a Vexil file (invalid magic: [{}, {}, {}, {}])",
                                       p[36], p[37], p[38], p[39])));
  }
  return f;
}

Result<std::vector<BufferDescriptor>> decode_global_buffer_table(const pv::Bytes& bytes, const Footer& footer,
                                                                 VexilFileVersion version, uint64_t file_size,
                                                                 std::string_view path) {
  uint64_t needed = uint64_t(footer.num_global_buffers) * 16;
  if (bytes.size() < needed) {
    return pv::Err(Error::io(
        pv::BoxError::from(vexil_io::IoError(vexil_io::IoErrorKind::UnexpectedEof, "failed to fill whole buffer"))));
  }
  bool aligned = version >= VexilFileVersion::V2_1;
  std::vector<BufferDescriptor> out;
  out.reserve(footer.num_global_buffers);
  for (uint32_t i = 0; i < footer.num_global_buffers; ++i) {
    BufferDescriptor d{read_u64(bytes.data() + 16 * size_t(i)), read_u64(bytes.data() + 16 * size_t(i) + 8)};
    if (!within(d.position, d.size, file_size)) {
      return pv::Err(corrupt(path, fmt::format("global buffer {} at {} with {} bytes lies past the end of the file "
                                               "({} bytes)",
                                               i, d.position, d.size, file_size)));
    }
    if (aligned && d.position % PAGE_BUFFER_ALIGNMENT != 0) {
      return pv::Err(corrupt(path, fmt::format("global buffer {} at {} is not aligned to {} bytes", i, d.position,
                                               PAGE_BUFFER_ALIGNMENT)));
    }
    out.push_back(d);
  }
  return out;
}

Result<std::vector<ColumnInfoRef>> decode_column_infos(const pv::Bytes& region, const Footer& footer,
                                                       VexilFileVersion version, uint64_t file_size,
                                                       std::string_view path) {
  if (footer.num_columns == 0) return std::vector<ColumnInfoRef>{};
  uint64_t table_size = uint64_t(footer.num_columns) * 16;
  if (region.size() < table_size) {
    return pv::Err(corrupt(path, fmt::format("the column metadata region ({} bytes) cannot hold the offsets of {} "
                                             "columns",
                                             region.size(), footer.num_columns)));
  }
  uint64_t table_start = region.size() - table_size;
  // The descriptions of every column are held in one block that each
  // column's reference shares.
  auto block = std::make_shared<DescriptionBlock>(footer.num_columns);
  // Each column's metadata is decoded into one message, which keeps its
  // storage from column to column, and described at once. Where a column
  // cannot be described, the later columns are still located and decoded:
  // a metadata that does not decode is the file's first fault to name.
  pb2::ColumnMetadata meta;
  std::optional<Error> undescribed;
  for (uint32_t i = 0; i < footer.num_columns; ++i) {
    const uint8_t* e = region.data() + table_start + 16 * size_t(i);
    uint64_t position = read_u64(e);
    uint64_t size = read_u64(e + 8);
    // The entry must lie in the region, before the table.
    if (position < footer.column_metadata_start ||
        !within(position - footer.column_metadata_start, size, table_start)) {
      return pv::Err(corrupt(path, fmt::format("column {} metadata at {} with {} bytes lies outside the column "
                                               "metadata region",
                                               i, position, size)));
    }
    auto decoded = meta.decode_reusing(region.span().subspan(position - footer.column_metadata_start, size));
    if (!decoded) {
      return pv::Err(message_decode_error(std::move(decoded).error()));
    }
    if (undescribed) continue;
    auto described = block->describe(meta, i, version, file_size, path);
    if (!described) undescribed = std::move(described).error();
  }
  if (undescribed) return pv::Err(std::move(*undescribed));
  return DescriptionBlock::share(block);
}

namespace {

namespace pvp = ::pv::protogen;
using datatypes::PbField;

// How many field records the schema of a file descriptor lists, from their
// keys and lengths alone; the count stops where the bytes stop making sense
// (their read then names the fault).
size_t count_schema_fields(std::span<const uint8_t> bytes) {
  pvp::Decoder d(bytes);
  size_t n = 0;
  while (d.p < d.end) {
    uint32_t field;
    pvp::WireType wt;
    if (!d.read_key(field, wt)) break;
    if (field != 1 || wt != pvp::WireType::LengthDelimited) {
      if (!d.skip(field, wt, pvp::kRecursionLimit)) break;
      continue;
    }
    const uint8_t* limit;
    if (!d.read_len(limit)) break;
    while (d.p < limit) {
      uint32_t inner;
      pvp::WireType iwt;
      if (!d.read_key(inner, iwt)) return n;
      if (inner == 1) ++n;
      if (!d.skip(inner, iwt, pvp::kRecursionLimit - 1)) return n;
    }
  }
  return n;
}

// The fields of one `Schema` message up to `limit`, read as its decode
// reads them: each field record goes through `record`, which keeps its
// storage from record to record, and straight into the tree; metadata
// entries into `metadata`. False when the bytes do not decode or a record
// has no place in the tree.
bool read_schema_fields(pvp::Decoder& d, const uint8_t* limit, uint32_t budget, PbField& record,
                        datatypes::SchemaTreeBuilder& tree, datatypes::BytesMap& metadata) {
  while (d.p < limit) {
    uint32_t field;
    pvp::WireType wt;
    if (!d.read_key(field, wt)) return false;
    if (field == 1) {
      if (!pvp::Msg<PbField>::replace(d, wt, budget, record)) return false;
      // Copied rather than taken, so that each string holds the room a
      // copy of the record's would.
      auto f = datatypes::field_from_pb(record);
      if (!f || !tree.add(std::move(f).value())) return false;
    } else if (field == 5) {
      if (!pvp::merge_checked_map_entry<pvp::String, pvp::BytesCodec>(d, wt, budget, metadata)) return false;
    } else if (!d.skip(field, wt, budget)) {
      return false;
    }
  }
  return true;
}

// The row count and schema of a file descriptor, read without holding its
// list of field records: the engine's fields are made one record at a
// time. The bytes are read exactly as the message's decode reads them.
// None when they do not decode, hold no schema or list fields that make no
// tree; the whole message is then decoded and converted the usual way,
// which names the fault.
std::optional<std::pair<uint64_t, vd::Schema>> read_descriptor_by_field(std::span<const uint8_t> bytes,
                                                                        std::string_view path) {
  datatypes::SchemaTreeBuilder tree(path, count_schema_fields(bytes));
  datatypes::BytesMap metadata;
  PbField record;
  uint64_t length = 0;
  bool has_schema = false;
  const uint32_t budget = pvp::kRecursionLimit;
  pvp::Decoder d(bytes);
  while (d.p < d.end) {
    uint32_t field;
    pvp::WireType wt;
    if (!d.read_key(field, wt)) return std::nullopt;
    if (field == 1) {
      const uint8_t* limit;
      if (!d.check_wire(wt, pvp::WireType::LengthDelimited) || !d.enter(budget, limit)) return std::nullopt;
      has_schema = true;
      if (!read_schema_fields(d, limit, budget - 1, record, tree, metadata) || !d.leave(limit)) return std::nullopt;
    } else if (field == 2) {
      if (!pvp::UInt64::merge(d, wt, budget, length)) return std::nullopt;
    } else if (!d.skip(field, wt, budget)) {
      return std::nullopt;
    }
  }
  if (!has_schema) return std::nullopt;
  vd::Schema schema = std::move(tree).finish();
  schema.metadata = datatypes::bytes_map_to_text_map(metadata);
  return std::make_pair(length, std::move(schema));
}

}  // namespace

Result<std::pair<uint64_t, vd::Schema>> decode_file_descriptor(const pv::Bytes& bytes, std::string_view path) {
  if (auto read = read_descriptor_by_field(bytes.span(), path)) return std::move(*read);
  auto d = pb2::FileDescriptor::decode(bytes);
  if (!d) return pv::Err(message_decode_error(std::move(d).error()));
  auto descriptor = std::move(d).value();
  if (!descriptor.schema) return pv::Err(corrupt(path, "the file descriptor holds no schema"));
  auto schema = PV_TRY(datatypes::schema_from_pb_fields_with_metadata(
      datatypes::field_list_from_schema_message(std::move(*descriptor.schema)), path));
  return std::make_pair(descriptor.length, std::move(schema));
}

Result<std::vector<ColumnInfoRef>> build_column_infos(const std::vector<pb2::ColumnMetadata>& cols,
                                                      VexilFileVersion version, uint64_t file_size,
                                                      std::string_view path) {
  // The descriptions of every column are held in one block that each
  // column's reference shares.
  auto block = std::make_shared<DescriptionBlock>(cols.size());
  for (size_t c = 0; c < cols.size(); ++c) PV_TRY(block->describe(cols[c], c, version, file_size, path));
  return DescriptionBlock::share(block);
}

Task<Result<pv::Bytes>> read_range_to_end(pv::Bytes tail, const vexil_io::FileScheduler& scheduler, uint64_t start,
                                          uint64_t end, std::string_view table_dir) {
  if (start > end) co_return pv::Err(Error::internal(fmt::format("read of {}..{} ends before it starts", start, end)));
  uint64_t wanted = end - start;
  if (tail.size() >= wanted) co_return tail.slice(tail.size() - wanted, wanted);
  uint64_t missing = wanted - tail.size();
  auto prefix = co_await scheduler.submit_single(start, start + missing, 0);
  if (!prefix) co_return pv::Err(std::move(prefix).error());
  if (prefix.value().size() != missing) {
    co_return pv::Err(io_text(fmt::format("read of range {}..{} of {} returned {} bytes", start, start + missing,
                                          file_name(scheduler, table_dir), prefix.value().size())));
  }
  std::vector<uint8_t> joined(wanted);
  std::memcpy(joined.data(), prefix.value().data(), missing);
  std::memcpy(joined.data() + missing, tail.data(), tail.size());
  co_return pv::Bytes::from_vector(std::move(joined));
}

Task<Result<CachedFileMetadata>> load_file_metadata(const vexil_io::FileScheduler& scheduler,
                                                   std::string_view table_dir) {
  const auto& reader = scheduler.reader();
  const std::string path = file_name(scheduler, table_dir);
  auto size_r = co_await reader->size();
  if (!size_r)
    co_return pv::Err(vexil_core::error_from_object_store_error(pv::BoxError::from(std::move(size_r).error())));
  uint64_t size = size_r.value();
  uint64_t block = reader->block_size();
  uint64_t tail_start = size >= block ? size - block : 0;
  auto tail_r = co_await scheduler.submit_single(tail_start, size, 0);
  if (!tail_r) co_return pv::Err(std::move(tail_r).error());
  pv::Bytes tail = std::move(tail_r).value();
  if (tail.size() != size - tail_start) {
    co_return pv::Err(io_text(
        fmt::format("read of range {}..{} of {} returned {} bytes", tail_start, size, path, tail.size())));
  }

  auto footer_r = parse_footer(tail);
  if (!footer_r) co_return pv::Err(std::move(footer_r).error());
  Footer footer = footer_r.value();
  auto version_r = vexil_encoding::version::from_parts(footer.major_version, footer.minor_version);
  if (!version_r) co_return pv::Err(std::move(version_r).error());
  VexilFileVersion version = version_r.value();

  // The table is read from its position to the end of the file; a table
  // that starts inside the footer reads the footer's bytes as its entries
  // (too few of them: unexpected end of file).
  if (footer.global_buffer_offsets_start > size) {
    co_return pv::Err(corrupt(path, fmt::format("the global buffer table at {} lies past the end of the file ({} "
                                                "bytes)",
                                                footer.global_buffer_offsets_start, size)));
  }

  auto table_r = co_await read_range_to_end(tail, scheduler, footer.global_buffer_offsets_start, size, table_dir);
  if (!table_r) co_return pv::Err(std::move(table_r).error());
  auto buffers_r = decode_global_buffer_table(table_r.value(), footer, version, size, path);
  if (!buffers_r) co_return pv::Err(std::move(buffers_r).error());
  auto file_buffers = std::move(buffers_r).value();
  if (file_buffers.empty()) {
    co_return pv::Err(Error::internal("File did not contain any global buffers, schema expected"));
  }
  if (footer.column_metadata_start > footer.global_buffer_offsets_start) {
    co_return pv::Err(corrupt(path, fmt::format("the column metadata at {} starts after the global buffer table at {}",
                                                footer.column_metadata_start, footer.global_buffer_offsets_start)));
  }
  const BufferDescriptor schema_buffer = file_buffers[0];
  auto schema_end = add(schema_buffer.position, schema_buffer.size);
  if (!schema_end || *schema_end > footer.column_metadata_start) {
    co_return pv::Err(
        corrupt(path, fmt::format("global buffer 0 at {} with {} bytes overlaps the column metadata at "
                                  "{}",
                                  schema_buffer.position, schema_buffer.size, footer.column_metadata_start)));
  }
  uint64_t global_bytes = 0;
  for (const auto& b : file_buffers) {
    auto s = add(global_bytes, b.size);
    if (!s || *s > footer.column_metadata_start) {
      co_return pv::Err(corrupt(path, "the global buffers are larger than the data before the column metadata"));
    }
    global_bytes = *s;
  }

  uint64_t p0 = schema_buffer.position;
  auto block_r = co_await read_range_to_end(tail, scheduler, p0, size, table_dir);
  if (!block_r) co_return pv::Err(std::move(block_r).error());
  pv::Bytes metadata_block = std::move(block_r).value();
  tail = pv::Bytes();

  auto descriptor_r = decode_file_descriptor(metadata_block.slice(0, schema_buffer.size), path);
  if (!descriptor_r) co_return pv::Err(std::move(descriptor_r).error());
  auto [num_rows, schema] = std::move(descriptor_r).value();

  auto region = metadata_block.slice(footer.column_metadata_start - p0,
                                     footer.global_buffer_offsets_start - footer.column_metadata_start);
  auto infos_r = decode_column_infos(region, footer, version, size, path);
  if (!infos_r) co_return pv::Err(std::move(infos_r).error());

  CachedFileMetadata m;
  m.file_schema = std::make_shared<const vd::Schema>(std::move(schema));
  m.column_infos = std::move(infos_r).value();
  m.default_columns = default_projection_columns(*m.file_schema, version);
  m.num_rows = num_rows;
  m.file_buffers = std::move(file_buffers);
  m.num_global_buffer_bytes = global_bytes;
  m.num_data_bytes = footer.column_metadata_start - global_bytes;
  m.num_column_metadata_bytes = footer.global_buffer_offsets_start - footer.column_metadata_start;
  m.num_footer_bytes = size - p0;
  m.file_size = size;
  m.major_version = footer.major_version;
  m.minor_version = footer.minor_version;
  co_return m;
}

// ---------------------------------------------------------------------------
// Projections.

Result<VexilFileVersion> file_metadata_version(const CachedFileMetadata& metadata) {
  if (metadata.major_version == 0 && metadata.minor_version == 3) return VexilFileVersion::V2_0;
  if (metadata.major_version == 2 && metadata.minor_version == 1) return VexilFileVersion::V2_1;
  return pv::Err(vexil_core::error::not_supported_from_str(
      fmt::format("Unsupported version: {}.{}", metadata.major_version, metadata.minor_version)));
}

Status validate_projection(const ReaderProjection& projection, const CachedFileMetadata& metadata) {
  if (!projection.schema || projection.schema->fields.empty()) {
    return pv::Err(vexil_core::error::invalid_input_from_str(
        "Attempt to read zero columns from the file, at least one column must be specified"));
  }
  uint32_t num_columns = static_cast<uint32_t>(metadata.column_infos.size());
  std::vector<bool> seen(num_columns, false);
  for (uint32_t index : projection.column_indices) {
    if (index >= num_columns) {
      return pv::Err(vexil_core::error::invalid_input_from_string(
          fmt::format("The projection specified the column index {} but there are only {} columns in the file", index,
                      num_columns)));
    }
    if (seen[index]) {
      return pv::Err(vexil_core::error::invalid_input_from_string(
          fmt::format("The projection specified the column index {} more than once", index)));
    }
    seen[index] = true;
  }
  return {};
}

namespace {

// The writer's column numbering: in 2.0 files every field owns a column
// (lists their offsets, structs their validity); from 2.1 on only fields
// without children do. A packed struct owns one column for itself and all
// the fields below it in either layout: its rows hold them all. Skipping
// only its direct children would count a column for each child of a
// fixed-size-list child and read every later field from the wrong column.
// Whether a struct is packed is asked exactly as the writer of that version
// asked it (2.0: "packed" spelt "true", or the older key present; 2.1:
// "packed" equal to "true" in any case). A test of its own here would count
// columns the file does not have for a struct marked "TRUE" in a 2.0 file,
// or marked only with the older key, and every later field would then be
// read from another field's column.
void number_fields(const std::vector<vd::Field>& fields, VexilFileVersion version, uint32_t& next,
                   std::vector<std::pair<int32_t, uint32_t>>& out) {
  for (const auto& f : fields) {
    if (vexil_encoding::encoder::is_packed_struct(f.metadata, version)) {
      out.emplace_back(f.id, next++);
      continue;
    }
    if (f.children.empty() || version < VexilFileVersion::V2_1) out.emplace_back(f.id, next++);
    number_fields(f.children, version, next, out);
  }
}

// How many fields there are, children included.
size_t count_fields(const std::vector<vd::Field>& fields) {
  size_t n = fields.size();
  for (const auto& f : fields) n += count_fields(f.children);
  return n;
}

// The column of each field id (a field listed twice keeps its last number).
FieldColumns number_columns(const std::vector<vd::Field>& fields, VexilFileVersion version) {
  std::vector<std::pair<int32_t, uint32_t>> numbers;
  numbers.reserve(count_fields(fields));
  uint32_t next = 0;
  number_fields(fields, version, next, numbers);
  return FieldColumns(numbers);
}

// The columns of `fields`, in pre-order; the children of a packed struct
// are read through the struct's own column.
void lookup_columns(const std::vector<vd::Field>& fields, VexilFileVersion version, const FieldColumns& numbers,
                    std::vector<uint32_t>& out) {
  for (const auto& f : fields) {
    if (std::optional<uint32_t> c = numbers.column_of(f.id)) out.push_back(*c);
    if (vexil_encoding::encoder::is_packed_struct(f.metadata, version)) continue;
    lookup_columns(f.children, version, numbers, out);
  }
}

// The columns of `fields` in pre-order, `column_of(id)` giving a field's
// column when the file holds it.
template <class ColumnOf>
void field_ids_walk(const std::vector<vd::Field>& fields, bool leaves_only, const ColumnOf& column_of,
                    std::vector<uint32_t>& out) {
  for (const auto& f : fields) {
    if (!leaves_only || f.children.empty()) {
      if (std::optional<uint32_t> c = column_of(static_cast<uint32_t>(f.id))) out.push_back(*c);
    }
    field_ids_walk(f.children, leaves_only, column_of, out);
  }
}

}  // namespace

std::vector<uint32_t> default_projection_columns(const vd::Schema& schema, VexilFileVersion version) {
  const FieldColumns numbers = number_columns(schema.fields, version);
  std::vector<uint32_t> out;
  out.reserve(count_fields(schema.fields));
  lookup_columns(schema.fields, version, numbers, out);
  return out;
}

ReaderProjection default_projection(const vd::Schema& schema, VexilFileVersion version) {
  ReaderProjection p;
  p.schema = std::make_shared<const vd::Schema>(vd::schema::schema_try_copy(schema));
  p.column_indices = default_projection_columns(schema, version);
  return p;
}

// Columns are numbered as the file's version stores them (a 2.1 file counts
// its leaves, a packed struct being one column), not by every field's
// pre-order position: that numbering names columns a 2.1 file does not
// have, and the read would take the wrong column's values.
Result<ReaderProjection> projection_from_column_names(const vd::Schema& schema, const std::vector<std::string>& names,
                                                      VexilFileVersion version) {
  const FieldColumns numbers = number_columns(schema.fields, version);
  // A first part that names no top-level field is refused before the
  // engine's projection sees it.
  const vd::schema::TopLevelNames top(schema);
  for (const auto& name : names) {
    std::string_view first = std::string_view(name).substr(0, name.find('.'));
    if (!top.find(first)) return pv::Err(Error::schema(fmt::format("Column {} does not exist", name)));
  }
  auto projected = PV_TRY(vd::schema::schema_project_strings(schema, names, true));
  ReaderProjection p;
  lookup_columns(projected.fields, version, numbers, p.column_indices);
  p.schema = std::make_shared<const vd::Schema>(std::move(projected));
  return p;
}

Result<ReaderProjection> projection_from_field_ids(const FileReader& reader, const vd::Schema& schema,
                                                   const std::map<uint32_t, uint32_t>& field_id_to_column_index) {
  auto version = PV_TRY(file_metadata_version(*reader.metadata()));
  ReaderProjection p;
  field_ids_walk(
      schema.fields, version >= VexilFileVersion::V2_1,
      [&](uint32_t id) -> std::optional<uint32_t> {
        auto it = field_id_to_column_index.find(id);
        if (it == field_id_to_column_index.end()) return std::nullopt;
        return it->second;
      },
      p.column_indices);
  p.schema = std::make_shared<const vd::Schema>(vd::schema::schema_try_copy(schema));
  return p;
}

FieldColumns::FieldColumns(const std::vector<std::pair<int32_t, uint32_t>>& pairs) {
  int64_t max_id = -1;
  size_t negative = 0;
  for (const auto& [id, column] : pairs) {
    max_id = std::max<int64_t>(max_id, id);
    negative += id < 0 ? 1 : 0;
  }
  // A table at most a few times longer than the list; wider ids are kept
  // sorted instead.
  const bool table = max_id < int64_t(2 * pairs.size() + 1024);
  if (table) by_id_.assign(size_t(max_id + 1), kNone);
  for (const auto& [id, column] : pairs) {
    if (table && id >= 0)
      by_id_[size_t(id)] = column;
    else
      sorted_.emplace_back(id, column);
  }
  // Stable: of two pairs of one id the later stays last, and wins.
  std::stable_sort(sorted_.begin(), sorted_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<int32_t, uint32_t>> unique;
  for (const auto& e : sorted_) {
    if (!unique.empty() && unique.back().first == e.first)
      unique.back() = e;
    else
      unique.push_back(e);
  }
  sorted_ = std::move(unique);
}

std::optional<uint32_t> FieldColumns::column_of(int32_t id) const {
  if (id >= 0 && size_t(id) < by_id_.size()) {
    if (by_id_[size_t(id)] == kNone) return std::nullopt;
    return by_id_[size_t(id)];
  }
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), id,
                             [](const std::pair<int32_t, uint32_t>& e, int32_t v) { return e.first < v; });
  if (it == sorted_.end() || it->first != id) return std::nullopt;
  return it->second;
}

std::vector<std::pair<int32_t, uint32_t>> FieldColumns::pairs() const {
  std::vector<std::pair<int32_t, uint32_t>> out;
  for (const auto& e : sorted_)
    if (e.first < 0) out.push_back(e);
  for (size_t id = 0; id < by_id_.size(); ++id)
    if (by_id_[id] != kNone) out.emplace_back(int32_t(id), by_id_[id]);
  for (const auto& e : sorted_)
    if (e.first >= 0) out.push_back(e);
  return out;
}

Result<ReaderProjection> projection_from_field_ids(const FileReader& reader, std::shared_ptr<const vd::Schema> schema,
                                                   const FieldColumns& columns) {
  if (!schema) return pv::Err(Error::internal("a projection needs a schema"));
  auto version = PV_TRY(file_metadata_version(*reader.metadata()));
  ReaderProjection p;
  // Ids are looked up as the map form reads them: unsigned, so that none
  // below 0 gives a column.
  field_ids_walk(
      schema->fields, version >= VexilFileVersion::V2_1,
      [&](uint32_t id) -> std::optional<uint32_t> {
        if (id > uint32_t(INT32_MAX)) return std::nullopt;
        return columns.column_of(int32_t(id));
      },
      p.column_indices);
  p.schema = std::move(schema);
  return p;
}

std::string selection_text(const vexil_io::RowRangeSelection& selection) {
  using S = vexil_io::RowRangeSelection;
  return std::visit(
      pv::Overload{[](const S::Range& r) { return fmt::format("Range({}..{})", r.start, r.end); },
                   [](const S::RangeFull&) { return std::string("RangeFull"); },
                   [](const S::RangeTo& r) { return fmt::format("RangeTo(..{})", r.end); },
                   [](const S::RangeFrom& r) { return fmt::format("RangeFrom({}..)", r.start); },
                   [](const S::Indices& i) { return "Indices(" + i.offsets->to_string() + ")"; }},
      selection.value);
}

// ---------------------------------------------------------------------------
// Task streams.

namespace {

// Names the file in the corrupt-page errors of its reads, which the
// decoders raise without knowing the file.
struct FileOfReads {
  std::shared_ptr<const VexilEncodingsIo> file;
  std::string_view table_dir;

  Error name(Error e) const {
    if (e.kind() != ErrorKind::CorruptFile || !e.text().empty() || !file) return e;
    return vexil_encoding::in_file(std::move(e), file_name(file->scheduler(), table_dir));
  }
  Result<col::RecordBatch> name(Result<col::RecordBatch> r) const {
    if (r) return r;
    return pv::Err(name(std::move(r).error()));
  }
};

}  // namespace

struct ReadTaskStream::Impl {
  FileOfReads file;
  // A range read: the pipeline's own stream.
  std::unique_ptr<BatchTaskStream> pipeline;
  // An index read: the requested rows, cut into batches here.
  struct IndexRead {
    std::vector<ColumnInfoRef> columns;
    std::vector<uint64_t> rows;
    std::vector<uint32_t> column_indices;
    col::SchemaRef schema;
    vexil_encoding::decoder::DecodeConfig config;
    size_t next = 0;
    // Reads through a kept set-up (the fields above hold no columns then).
    IndexReadPlanRef plan;
  };
  std::optional<IndexRead> indices;
  std::deque<ReadTask> list;
};

ReadTaskStream ReadTaskStream::from_tasks(std::vector<ReadTask> tasks) {
  auto impl = std::make_unique<Impl>();
  for (auto& t : tasks) impl->list.push_back(std::move(t));
  return ReadTaskStream(std::move(impl));
}

ReadTaskStream::ReadTaskStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReadTaskStream::ReadTaskStream(ReadTaskStream&&) noexcept = default;
ReadTaskStream& ReadTaskStream::operator=(ReadTaskStream&&) noexcept = default;
ReadTaskStream::~ReadTaskStream() = default;

namespace {

Task<Result<col::RecordBatch>> pipeline_batch(vexil_encoding::decoder::BatchTask task, FileOfReads file) {
  co_return file.name(co_await std::move(task).into_batch());
}

// The one batch a take of the rows `sorted` gave, put in the order of
// `rows` (the rows as asked, possibly out of order or repeated).
Result<col::RecordBatch> in_asked_order(Result<std::vector<col::RecordBatch>> batches,
                                        const std::vector<uint64_t>& rows, const std::vector<uint64_t>& sorted,
                                        bool in_order) {
  if (!batches) return pv::Err(std::move(batches).error());
  if (batches.value().size() != 1) {
    return pv::Err(
        Error::internal(fmt::format("a take of {} rows gave {} batches", sorted.size(), batches.value().size())));
  }
  col::RecordBatch batch = std::move(batches.value()[0]);
  if (in_order) return batch;
  std::vector<uint32_t> positions;
  positions.reserve(rows.size());
  for (uint64_t r : rows) {
    positions.push_back(static_cast<uint32_t>(std::lower_bound(sorted.begin(), sorted.end(), r) - sorted.begin()));
  }
  auto index_array = col::UInt32Array::from_values(std::move(positions));
  return vexil_core::from_arrow(col::take_record_batch(batch, *index_array));
}

// One batch of an index read: the batch's rows are read in ascending order
// without repeats, then put in the order asked.
Task<Result<col::RecordBatch>> index_batch(std::vector<ColumnInfoRef> columns, std::vector<uint64_t> rows,
                                           std::vector<uint32_t> column_indices, col::SchemaRef schema,
                                           vexil_encoding::decoder::DecodeConfig config, FileOfReads file) {
  std::vector<uint64_t> sorted = rows;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Rows asked out of order (or twice) are put back in the order asked.
  bool in_order = sorted == rows;
  config.batch_size = static_cast<uint32_t>(sorted.size());
  config.cut_at_wide_page_ends = false;
  auto batches = co_await vexil_encoding::decoder::collect_batches(
      vexil_encoding::decoder::open_decode_stream(std::move(columns), RowSelection::indices(sorted), {},
                                                  std::move(column_indices), std::move(schema), std::move(config)));
  co_return file.name(in_asked_order(std::move(batches), rows, sorted, in_order));
}

// The batch's rows in ascending order without repeats, and whether they are
// the rows as asked.
std::pair<std::vector<uint64_t>, bool> sorted_rows(const std::vector<uint64_t>& rows) {
  // Callers mostly ask in ascending order already: no sort then.
  if (std::adjacent_find(rows.begin(), rows.end(), std::greater_equal<uint64_t>()) == rows.end()) return {rows, true};
  std::vector<uint64_t> sorted = rows;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  const bool in_order = sorted == rows;
  return {std::move(sorted), in_order};
}

// One batch of an index read through a kept set-up: only the scheduling
// job and the decoders of these rows are built.
Task<Result<col::RecordBatch>> planned_index_batch(IndexReadPlanRef plan, std::vector<uint64_t> rows,
                                                   vexil_encoding::decoder::DecodeConfig config, FileOfReads file) {
  auto prepared = co_await plan->prepared(config.io);
  if (!prepared) co_return pv::Err(file.name(std::move(prepared).error()));
  auto [sorted, in_order] = sorted_rows(rows);
  config.batch_size = static_cast<uint32_t>(sorted.size());
  config.cut_at_wide_page_ends = false;
  auto stream = prepared.value()->open(RowSelection::indices(sorted), std::move(config));
  auto batches = co_await vexil_encoding::decoder::collect_batches(std::move(stream));
  co_return file.name(in_asked_order(std::move(batches), rows, sorted, in_order));
}

// The offsets of an index selection of a file of `n` rows, each checked:
// not null and inside the file.
Result<std::vector<uint64_t>> checked_offsets(const vexil_io::RowRangeSelection& selection, uint64_t n) {
  const auto& a = std::get<vexil_io::RowRangeSelection::Indices>(selection.value).offsets;
  std::vector<uint64_t> rows;
  rows.reserve(a ? a->len() : 0);
  for (int64_t i = 0; a && i < a->len(); ++i) {
    if (a->is_null(i)) return pv::Err(vexil_core::error::invalid_input_from_str("Null value in indices array"));
    if (a->value(i) >= n) {
      return pv::Err(vexil_core::error::invalid_input_from_string(
          fmt::format("cannot read {} from file with {} rows", selection_text(selection), n)));
    }
    rows.push_back(a->value(i));
  }
  return rows;
}

Error batch_size_zero() { return vexil_core::error::invalid_input_from_str("the batch size must be above 0"); }

vexil_encoding::decoder::DecodeConfig read_config(std::shared_ptr<const vexil_encoding::io::EncodingsIo> io,
                                                  vexil_core::cache::FileMetadataCache cache, uint32_t batch_size,
                                                  const FileReaderOptions& options,
                                                  const CachedFileMetadata& metadata) {
  vexil_encoding::decoder::DecodeConfig config;
  config.structural_schedulers = metadata.structural_schedulers;
  config.io = std::move(io);
  config.cache = std::move(cache);
  config.batch_size = batch_size;
  config.should_validate = options.validate_on_decode;
  return config;
}

}  // namespace

Task<std::optional<ReadTask>> ReadTaskStream::next() {
  if (!impl_) co_return std::nullopt;
  if (impl_->pipeline) {
    auto t = co_await impl_->pipeline->next();
    if (!t) co_return std::nullopt;
    uint32_t n = t->num_rows;
    co_return ReadTask{n, pipeline_batch(std::move(*t), impl_->file)};
  }
  if (impl_->indices) {
    auto& r = *impl_->indices;
    if (r.next >= r.rows.size()) co_return std::nullopt;
    size_t count = std::min<size_t>(r.config.batch_size, r.rows.size() - r.next);
    std::vector<uint64_t> rows(r.rows.begin() + r.next, r.rows.begin() + r.next + count);
    r.next += count;
    if (r.plan)
      co_return ReadTask{static_cast<uint32_t>(count),
                         planned_index_batch(r.plan, std::move(rows), r.config, impl_->file)};
    co_return ReadTask{static_cast<uint32_t>(count),
                       index_batch(r.columns, std::move(rows), r.column_indices, r.schema, r.config, impl_->file)};
  }
  if (!impl_->list.empty()) {
    ReadTask t = std::move(impl_->list.front());
    impl_->list.pop_front();
    co_return t;
  }
  co_return std::nullopt;
}

RecordBatchStream::RecordBatchStream(col::SchemaRef schema, ReadTaskStream tasks, uint32_t readahead)
    : schema_(std::move(schema)), tasks_(std::move(tasks)), readahead_(readahead) {}

RecordBatchStream::~RecordBatchStream() {
  for (auto& h : queue_) h.abort();
}

Task<std::optional<Result<col::RecordBatch>>> RecordBatchStream::next() {
  auto ex = co_await boost::asio::this_coro::executor;
  while (!exhausted_ && queue_.size() < readahead_) {
    auto t = co_await tasks_.next();
    if (!t) {
      exhausted_ = true;
      break;
    }
    queue_.push_back(pv::runtime::spawn_joinable(ex, std::move(t->task)));
  }
  if (queue_.empty()) co_return std::nullopt;
  auto handle = std::move(queue_.front());
  queue_.pop_front();
  auto joined = co_await handle.join();
  if (!joined) co_return Result<col::RecordBatch>(pv::Err(vexil_core::error_from_join_error(joined.error())));
  co_return std::move(joined).value();
}

Task<Result<std::vector<col::RecordBatch>>> collect_stream(RecordBatchStream stream) {
  std::vector<col::RecordBatch> out;
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
    if (!*item) co_return pv::Err(std::move(*item).error());
    out.push_back(std::move(*item).value());
  }
  co_return out;
}

// ---------------------------------------------------------------------------
// The reader.

Task<Result<std::shared_ptr<FileReader>>> FileReader::try_open(vexil_io::FileScheduler scheduler,
                                                               std::optional<ReaderProjection> base_projection,
                                                               vexil_core::cache::FileMetadataCache cache,
                                                               FileReaderOptions options) {
  auto m = co_await load_file_metadata(scheduler, options.table_dir);
  if (!m) co_return pv::Err(std::move(m).error());
  auto metadata = std::make_shared<const CachedFileMetadata>(std::move(m).value());
  co_return open_from_metadata(std::move(scheduler), std::move(base_projection), std::move(cache), options,
                               std::move(metadata));
}

Result<std::shared_ptr<FileReader>> FileReader::open_from_metadata(vexil_io::FileScheduler scheduler,
                                                                   std::optional<ReaderProjection> base_projection,
                                                                   vexil_core::cache::FileMetadataCache cache,
                                                                   FileReaderOptions options,
                                                                   CachedFileMetadataRef metadata) {
  auto version = PV_TRY(file_metadata_version(*metadata));
  auto r = std::make_shared<FileReader>();
  r->cache_ = cache.with_base_path(scheduler.reader()->path().as_str());
  if (base_projection) PV_TRY(validate_projection(*base_projection, *metadata));
  r->num_rows_ = metadata->num_rows;
  r->scheduler_ = std::make_shared<const VexilEncodingsIo>(
      std::move(scheduler), metadata->file_size ? std::optional<uint64_t>(metadata->file_size) : std::nullopt);
  r->io_ = r->scheduler_;
  if (base_projection) {
    r->base_projection_ = std::move(*base_projection);
  } else if (!metadata->default_columns.empty()) {
    // Numbered when the metadata was loaded; the schema is the file's own.
    r->base_projection_ = ReaderProjection{metadata->file_schema, metadata->default_columns};
  } else {
    r->base_projection_ = default_projection(*metadata->file_schema, version);
  }
  r->metadata_ = std::move(metadata);
  r->options_ = options;
  r->version_ = version;
  return r;
}

Result<std::shared_ptr<FileReader>> FileReader::open_from_metadata_with_io(
    vexil_io::FileScheduler scheduler, std::shared_ptr<const vexil_encoding::io::EncodingsIo> io,
    std::optional<ReaderProjection> base_projection, vexil_core::cache::FileMetadataCache cache,
    FileReaderOptions options, CachedFileMetadataRef metadata) {
  if (!io) return pv::Err(vexil_core::Error::internal("a file reader needs an I/O to read through"));
  auto r = PV_TRY(open_from_metadata(std::move(scheduler), std::move(base_projection), std::move(cache), options,
                                     std::move(metadata)));
  r->io_ = std::move(io);
  return r;
}

Task<Result<pv::Bytes>> FileReader::read_global_buffer(uint32_t index) const {
  const auto& buffers = metadata_->file_buffers;
  if (index >= buffers.size()) {
    co_return pv::Err(vexil_core::error::invalid_input_from_string(
        fmt::format("request for global buffer at index {} but there were only {} global buffers in the file", index,
                    buffers.size())));
  }
  const auto& b = buffers[index];
  co_return co_await vexil_encoding::io::wait_single(
      io_->submit_single(vexil_io::scheduler::ByteRange{b.position, b.position + b.size}, 0));
}

namespace {

// The columnar form of a schema's fields alone: a batch is made from its
// decoded columns, so it carries no schema metadata (the file's metadata is
// the reader's schema to report).
col::SchemaRef fields_schema(const vd::Schema& s) {
  col::Fields fields;
  fields.reserve(s.fields.size());
  for (const auto& f : s.fields) fields.push_back(vd::field::field_to_arrow_field_ref(f));
  return col::Schema::make(std::move(fields));
}

// The schema a read's batches are made under: the one its caller holds,
// else the projection's fields, made now, once for the read.
const col::SchemaRef& batch_schema_of(ReaderProjection& p) {
  if (!p.batch_schema) p.batch_schema = fields_schema(*p.schema);
  return p.batch_schema;
}

}  // namespace

void FileReader::trace_range_read(uint64_t start, uint64_t end, uint32_t batch_size, size_t schema_fields) const {
  PV_DEBUG(kTarget,
           "Reading range {}..{} with batch_size {} from file with {} rows and {} columns into schema with {} columns",
           start, end, batch_size, num_rows_, metadata_->column_infos.size(), schema_fields);
}

void FileReader::trace_index_read(size_t count, uint64_t first, uint64_t last, uint32_t batch_size) const {
  if (count == 0 || !pv::tracing::enabled(pv::tracing::Level::debug)) return;
  std::vector<uint32_t> cols;
  cols.reserve(metadata_->column_infos.size());
  for (const auto& c : metadata_->column_infos) cols.push_back(c->index);
  PV_DEBUG(kTarget, "Taking {} rows spread across range {}..{} with batch_size {} from columns [{}]", count, first,
           last, batch_size, fmt::join(cols, ", "));
}

Result<ReadTaskStream> FileReader::build_read_tasks(const vexil_io::RowRangeSelection& selection, uint32_t batch_size,
                                                    std::optional<ReaderProjection> projection,
                                                    pv::Bytes filter) const {
  ReaderProjection p = projection ? std::move(*projection) : base_projection_;
  PV_TRY(validate_projection(p, *metadata_));
  using S = vexil_io::RowRangeSelection;
  uint64_t n = num_rows_;
  auto out_of_bounds = [&] {
    return pv::Err(vexil_core::error::invalid_input_from_string(
        fmt::format("cannot read {} from file with {} rows", selection_text(selection), n)));
  };
  std::optional<RowRange> range;
  std::vector<uint64_t> rows;
  bool is_indices = false;
  if (const auto* r = std::get_if<S::Range>(&selection.value)) {
    if (r->end > n) return out_of_bounds();
    // Only the end is measured against the file; a start past the end
    // would leave a negative row count (an unsigned wrap, then reads far
    // past the file), so such a range is refused as the bad input it is.
    if (r->start > r->end) {
      return pv::Err(vexil_core::error::invalid_input_from_string(
          fmt::format("cannot read {}: the range starts after its end", selection_text(selection))));
    }
    range = RowRange{r->start, r->end};
  } else if (std::holds_alternative<S::RangeFull>(selection.value)) {
    range = RowRange{0, n};
  } else if (const auto* r = std::get_if<S::RangeTo>(&selection.value)) {
    if (r->end > n) return out_of_bounds();
    range = RowRange{0, r->end};
  } else if (const auto* r = std::get_if<S::RangeFrom>(&selection.value)) {
    if (r->start >= n) return out_of_bounds();
    range = RowRange{r->start, n};
  } else {
    is_indices = true;
    rows = PV_TRY(checked_offsets(selection, n));
  }
  // Refused after the selection's own checks, which name the rows at fault.
  if (batch_size == 0) return pv::Err(batch_size_zero());

  vexil_encoding::decoder::DecodeConfig config = read_config(io_, cache_, batch_size, options_, *metadata_);

  auto impl = std::make_unique<ReadTaskStream::Impl>();
  impl->file = FileOfReads{scheduler_, options_.table_dir};
  if (!is_indices) {
    trace_range_read(range->start, range->end, batch_size, p.schema->fields.size());
    if (range->size() == 0) {
      impl->pipeline.reset(new BatchTaskStream(vexil_encoding::decoder::empty_batch_stream()));
    } else {
      impl->pipeline.reset(new BatchTaskStream(vexil_encoding::decoder::open_decode_stream(
          metadata_->column_infos, RowSelection::ranges({*range}), std::move(filter), std::move(p.column_indices),
          batch_schema_of(p), std::move(config))));
    }
    return ReadTaskStream(std::move(impl));
  }
  if (!rows.empty()) trace_index_read(rows.size(), rows.front(), rows.back(), batch_size);
  impl->indices = ReadTaskStream::Impl::IndexRead{
      metadata_->column_infos, std::move(rows), std::move(p.column_indices), batch_schema_of(p), std::move(config), 0};
  return ReadTaskStream(std::move(impl));
}

Task<Result<std::shared_ptr<const vexil_encoding::decoder::PreparedDecode>>> IndexReadPlan::prepared(
    const vexil_encoding::EncodingsIoPtr& io) const {
  {
    std::lock_guard lock(mu_);
    if (prepared_) co_return prepared_;
  }
  // Reads that meet an unbuilt set-up at once may each build one; the first
  // kept serves every later read.
  auto built = co_await vexil_encoding::decoder::PreparedDecode::try_new(columns_, projection_.column_indices,
                                                                         arrow_schema_, num_rows_, io, cache_);
  if (!built) co_return pv::Err(std::move(built).error());
  std::lock_guard lock(mu_);
  if (!prepared_) prepared_ = std::move(built).value();
  co_return prepared_;
}

size_t IndexReadPlan::prepared_count() const {
  std::lock_guard lock(mu_);
  return prepared_ ? 1 : 0;
}

Result<IndexReadPlanRef> FileReader::index_read_plan(ReaderProjection projection) const {
  PV_TRY(validate_projection(projection, *metadata_));
  if (version_ >= VexilFileVersion::V2_1)
    return pv::Err(vexil_core::error::not_supported_from_str("kept index read set-ups serve 2.0 files only"));
  auto plan = std::make_shared<IndexReadPlan>();
  plan->metadata_ = metadata_;
  plan->arrow_schema_ = batch_schema_of(projection);
  plan->projection_ = std::move(projection);
  plan->columns_ = metadata_->column_infos;
  plan->cache_ = cache_;
  plan->num_rows_ = num_rows_;
  plan->direct_ = vexil_encoding::decoder::DirectTake::try_new(plan->columns_, plan->projection_.column_indices,
                                                               plan->arrow_schema_, num_rows_);
  return IndexReadPlanRef(std::move(plan));
}

namespace {

// Why a direct take of `offsets` cannot run on a file of `num_rows` rows,
// if it cannot; `own_setup` tells whether the take has a direct set-up of
// that very file.
Status check_direct_take(bool own_setup, uint64_t num_rows, const std::vector<uint32_t>& offsets) {
  if (!own_setup) return pv::Err(vexil_core::Error::internal("a direct take needs a direct set-up of its own file"));
  if (offsets.empty()) return pv::Err(vexil_core::Error::internal("a direct take needs at least one row"));
  for (uint32_t o : offsets) {
    if (o < num_rows) continue;
    auto selection = vexil_io::row_range_selection_from_offsets(offsets);
    return pv::Err(vexil_core::error::invalid_input_from_string(
        fmt::format("cannot read {} from file with {} rows", selection_text(selection), num_rows)));
  }
  return {};
}

}  // namespace

Task<Result<col::RecordBatch>> FileReader::take_direct(IndexReadPlanRef plan, std::vector<uint32_t> offsets,
                                                       ReadTrace trace) const {
  const bool own = plan && plan->metadata_ == metadata_ && plan->direct_;
  if (auto ok = check_direct_take(own, num_rows_, offsets); !ok) co_return pv::Err(std::move(ok).error());
  // The rows come in one batch, as from an index read of the largest batch size.
  if (trace == ReadTrace::Take) trace_index_read(offsets.size(), offsets.front(), offsets.back(), UINT32_MAX);
  std::vector<uint64_t> rows(offsets.begin(), offsets.end());
  auto [sorted, in_order] = sorted_rows(rows);
  auto batch = co_await plan->direct_->take(sorted, io_, options_.validate_on_decode);
  if (!batch) co_return pv::Err(FileOfReads{scheduler_, options_.table_dir}.name(std::move(batch).error()));
  std::vector<col::RecordBatch> one;
  one.push_back(std::move(batch).value());
  co_return in_asked_order(std::move(one), rows, sorted, in_order);
}

std::optional<Result<col::RecordBatch>> FileReader::take_direct_resident(const IndexReadPlan& plan,
                                                                         const std::vector<uint32_t>& offsets,
                                                                         const col::SchemaRef& schema,
                                                                         ReadTrace trace) const {
  if (!io_) return std::nullopt;
  const std::span<const uint8_t> file = io_->resident_bytes();
  if (file.empty()) return std::nullopt;
  if (auto ok = check_direct_take(plan.metadata_ == metadata_ && plan.direct_, num_rows_, offsets); !ok)
    return pv::Err(std::move(ok).error());
  std::vector<uint64_t> rows(offsets.begin(), offsets.end());
  auto [sorted, in_order] = sorted_rows(rows);
  auto batch = plan.direct_->take_resident(sorted, file, options_.validate_on_decode, schema);
  // None: the caller reads the rows another way, which writes the record.
  if (!batch) return std::nullopt;
  if (trace == ReadTrace::Take) trace_index_read(offsets.size(), offsets.front(), offsets.back(), UINT32_MAX);
  if (!*batch) return pv::Err(FileOfReads{scheduler_, options_.table_dir}.name(std::move(*batch).error()));
  std::vector<col::RecordBatch> one;
  one.push_back(std::move(*batch).value());
  return in_asked_order(std::move(one), rows, sorted, in_order);
}

Result<ReadTaskStream> FileReader::build_index_read_tasks(const IndexReadPlanRef& plan,
                                                          const vexil_io::RowRangeSelection& selection,
                                                          uint32_t batch_size) const {
  using S = vexil_io::RowRangeSelection;
  if (!plan || plan->metadata_ != metadata_)
    return pv::Err(vexil_core::Error::internal("an index read set-up serves only the file it was made for"));
  const auto* indices = std::get_if<S::Indices>(&selection.value);
  // Ranges go the general way.
  if (!indices) return build_read_tasks(selection, batch_size, plan->projection());
  auto rows = PV_TRY(checked_offsets(selection, num_rows_));
  if (batch_size == 0) return pv::Err(batch_size_zero());
  if (!rows.empty()) trace_index_read(rows.size(), rows.front(), rows.back(), batch_size);
  vexil_encoding::decoder::DecodeConfig config = read_config(io_, cache_, batch_size, options_, *metadata_);
  auto impl = std::make_unique<ReadTaskStream::Impl>();
  impl->file = FileOfReads{scheduler_, options_.table_dir};
  impl->indices = ReadTaskStream::Impl::IndexRead{{}, std::move(rows), {}, nullptr, std::move(config), 0, plan};
  return ReadTaskStream(std::move(impl));
}

Result<RecordBatchStream> FileReader::read_stream_with_projection(const vexil_io::RowRangeSelection& selection,
                                                                  uint32_t batch_size, uint32_t batch_readahead,
                                                                  ReaderProjection projection, pv::Bytes filter) const {
  PV_TRY(validate_projection(projection, *metadata_));
  // The stream reports the projection's schema whole, metadata included;
  // its batches carry the fields alone, unless the caller holds the schema
  // they are to be made under.
  col::SchemaRef arrow_schema = projection.batch_schema;
  if (!arrow_schema) {
    arrow_schema = vd::schema::schema_to_arrow_schema_ref(*projection.schema);
    projection.batch_schema =
        arrow_schema->metadata().empty() ? arrow_schema : col::Schema::make(arrow_schema->fields());
  }
  auto tasks = PV_TRY(build_read_tasks(selection, batch_size, std::move(projection), std::move(filter)));
  // A read-ahead of 0 would never pull a task and wait for ever; it is
  // refused once the read itself has passed its checks.
  if (batch_readahead == 0) {
    return pv::Err(vexil_core::error::invalid_input_from_str("the batch read-ahead must be above 0"));
  }
  return RecordBatchStream(std::move(arrow_schema), std::move(tasks), batch_readahead);
}

Result<RecordBatchStream> FileReader::read_stream_with_base_projection(const vexil_io::RowRangeSelection& selection,
                                                                       uint32_t batch_size, uint32_t batch_readahead,
                                                                       pv::Bytes filter) const {
  return read_stream_with_projection(selection, batch_size, batch_readahead, base_projection_, std::move(filter));
}

}  // namespace vexil_file::v2::reader
