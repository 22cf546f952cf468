/*
 * Writes an IVF_PQ index front to back into one object and finds its Index message again from the
 * file's end. A writer is created, fed one write_partition call per partition and closed with
 * finish, which can describe the partitions because each call noted an offset and a length. Those
 * numbers are complete only after the data, so the message follows it and the footer stores the
 * message's position. read_index_proto goes from the footer to that position to the
 * length-prefixed frame, checking each number against the file size before reading by it.
 */
#include "vexil/index/vector/ivf/v1/file.h"

#include <fmt/format.h>

#include "vexil/index/index.h"
#include "vexil_io/utils.h"

namespace vexil::index::vector::ivf::v1 {

using pv::runtime::Task;
using vexil_core::Error;

namespace {

Error write_error(const vexil_io::IoError& e) { return Error::io(pv::BoxError::from(e)); }

Error corrupt(const std::string& path, std::string what) {
  return Error::corrupt_file(path, vexil_core::error::box_text(std::move(what)));
}

}  // namespace

pb::MetricKind metric_to_pb(LinalgDistance d) {
  switch (d) {
    case LinalgDistance::L2:
      return pb::MetricKind::L2;
    case LinalgDistance::Cosine:
      return pb::MetricKind::COSINE;
    case LinalgDistance::Dot:
      return pb::MetricKind::DOT;
    case LinalgDistance::Hamming:
      return pb::MetricKind::HAMMING;
  }
  return pb::MetricKind::L2;
}

Result<LinalgDistance> metric_from_pb(int32_t value) {
  switch (value) {
    case 0:
      return LinalgDistance::L2;
    case 1:
      return LinalgDistance::Cosine;
    case 2:
      return LinalgDistance::Dot;
    case 3:
      return LinalgDistance::Hamming;
    default:
      return pv::Err(vexil_core::error_from_unknown_enum_value(vexil_core::UnknownEnumValue(value)));
  }
}

// The stages go in the order in which a vector is processed: transforms, then the choice of
// partition, then the product code. If either model cannot be converted, its error is returned in
// place of a partial message.
Result<pb::Index> ivf_pq_index_to_pb(const IvfPqMetadata& metadata) {
  pb::Index out;
  out.name = metadata.name;
  out.columns.push_back(metadata.column);
  out.dataset_version = metadata.dataset_version;
  out.index_type = pb::IndexMessageKind::VECTOR_INDEX;
  auto& vi = out.set_vector_index();
  vi.spec_version = 1;
  vi.dimension = metadata.dimension;
  vi.metric_type = metric_to_pb(metadata.metric_type);
  for (const auto& t : metadata.transforms) vi.stages.emplace_back().set_transform(t);
  vi.stages.emplace_back().set_ivf(PV_TRY(vv::ivf::ivf_model_to_pb(metadata.ivf)));
  vi.stages.emplace_back().set_pq(PV_TRY(vv::pq::product_quantizer_to_pb(metadata.pq)));
  return out;
}

Result<std::unique_ptr<IvfPqFileWriter>> IvfPqFileWriter::create(const vexil_io::ObjectStore& store,
                                                                 const pv::objectstore::Path& path,
                                                                 size_t num_sub_vectors) {
  auto w = vexil_io::object_writer::make_object_writer(store, path);
  std::unique_ptr<IvfPqFileWriter> out(new IvfPqFileWriter());
  out->writer_ = std::move(w);
  out->m_ = num_sub_vectors;
  return out;
}

Task<Status> IvfPqFileWriter::write_partition(std::span<const uint8_t> codes, std::span<const uint64_t> row_ids) {
  // Checked before anything is written, because the row ids start rows * m bytes after the
  // partition's offset: 3 rows with m = 16 need exactly 48 code bytes.
  if (codes.size() != row_ids.size() * m_) {
    co_return pv::Err(Error::index(fmt::format("partition {}: {} code bytes for {} rows of {} sub-vectors",
                                               lengths_.size(), codes.size(), row_ids.size(), m_)));
  }
  // Lengths are stored as u32, so a larger count would be cut by the cast below.
  if (row_ids.size() > UINT32_MAX)
    co_return pv::Err(Error::index(fmt::format("partition {} has more than 2^32 - 1 rows", lengths_.size())));
  // The position before the codes go out is the partition's offset. Entry i of both vectors
  // describes partition i, so a partition without rows still gets an offset and the length 0;
  // leaving it out would shift all later ones.
  auto told = co_await vexil_io::object_writer::object_writer_tell(*writer_);
  if (!told) co_return pv::Err(std::move(told).error());
  offsets_.push_back(told.value());
  lengths_.push_back(uint32_t(row_ids.size()));
  if (row_ids.empty()) co_return Status{};
  auto st = co_await writer_->write_all(codes);
  if (!st) co_return pv::Err(write_error(st.error()));
  // Each id is laid out lowest byte first whatever the machine's byte order: id 258 becomes 2, 1
  // and six zeros.
  std::vector<uint8_t> ids(row_ids.size() * 8);
  for (size_t i = 0; i < row_ids.size(); ++i)
    for (size_t b = 0; b < 8; ++b) ids[i * 8 + b] = uint8_t(row_ids[i] >> (8 * b));
  st = co_await writer_->write_all(std::span<const uint8_t>(ids));
  if (!st) co_return pv::Err(write_error(st.error()));
  co_return Status{};
}

Task<Status> IvfPqFileWriter::finish(IvfPqMetadata metadata) {
  // Rows of no code bytes are refused where they are coded; a file with
  // none at all would still be an index that refuses every search.
  if (m_ == 0) co_return pv::Err(Error::index("an IVF_PQ index needs at least one sub-vector"));
  // Replaces whatever the passed model held, so that the message describes this file and not one
  // the model was taken from.
  metadata.ivf.offsets = offsets_;
  metadata.ivf.lengths = lengths_;
  auto message = ivf_pq_index_to_pb(metadata);
  if (!message) co_return pv::Err(std::move(message).error());
  auto pos = co_await vexil_io::traits::write_message(*writer_, message.value());
  if (!pos) co_return pv::Err(std::move(pos).error());
  position_ = pos.value();
  // The footer has to be the last thing written, as readers look for it at the end; the shutdown
  // after it completes the object.
  auto st = co_await vexil_io::traits::write_magics(*writer_, position_, kMajorVersion, kMinorVersion,
                                                   std::span<const uint8_t>(vexil_io::utils::kMagic, 4));
  if (!st) co_return st;
  auto done = co_await writer_->shutdown();
  if (!done) {
    co_return pv::Err(Error::io(
        vexil_core::error::box_text(fmt::format("failed to shutdown object writer for {}: {}",
                                                std::string(writer_->path().as_str()), done.error().display()))));
  }
  co_return Status{};
}

Task<Result<pb::Index>> read_index_proto(std::shared_ptr<const vexil_io::ObjectReader> reader) {
  const std::string path = vexil_io::utils::table_relative_path(reader->path(), kIndicesDir);
  auto size = co_await reader->size();
  if (!size) co_return pv::Err(vexil_io::utils::detail::store_error(std::move(size).error()));
  auto tail = co_await vexil_io::utils::read_file_tail(*reader);
  if (!tail) co_return pv::Err(vexil_io::utils::detail::store_error(std::move(tail).error()));
  auto position = vexil_io::utils::read_metadata_offset(tail.value());
  if (!position) co_return pv::Err(std::move(position).error());
  const uint64_t file_size = size.value();
  const uint64_t p = position.value();
  if (p > file_size) co_return pv::Err(vexil_io::utils::detail::file_too_small());
  // The frame (a u32 length at least) must end before the footer.
  if (file_size < vexil_io::utils::kFooterSize + 4 || p > file_size - vexil_io::utils::kFooterSize - 4) {
    co_return pv::Err(
        corrupt(path, fmt::format("the index message at {} does not fit a file of {} bytes", p, file_size)));
  }
  // Bytes [p, frame_end) may hold the frame; the footer is never part of it.
  const uint64_t frame_end = file_size - vexil_io::utils::kFooterSize;
  const pv::Bytes& block = tail.value();
  pv::Bytes frame;
  // The tail read above may already hold the frame. With a file of 1000 bytes and a tail of 256,
  // position 900 lies past 744, so the frame starts at 256 - 100 = 156 in the block and has at
  // most 984 - 900 = 84 bytes.
  if (p >= file_size - block.size()) {
    const size_t start = size_t(block.size() - (file_size - p));
    frame = block.slice(start, size_t(frame_end - p));
  } else {
    // Reads about one block, at least the 4 length bytes, and stops at frame_end; the check above
    // left room for those 4.
    const uint64_t first_end = std::min<uint64_t>(p + std::max<size_t>(reader->block_size(), 4), frame_end);
    auto first = co_await reader->read_range(size_t(p), size_t(first_end));
    if (!first) co_return pv::Err(vexil_io::utils::detail::store_error(std::move(first).error()));
    frame = std::move(first).value();
    if (frame.size() < 4) co_return pv::Err(corrupt(path, "the index message frame is cut short"));
  }
  const uint32_t len = vexil_io::utils::detail::load_u32_le(frame.data());
  // The subtraction cannot wrap, since p + 4 <= frame_end holds here. The claimed length must pass
  // this test before it sizes another read.
  if (uint64_t(len) > frame_end - p - 4) {
    co_return pv::Err(
        corrupt(path, fmt::format("the index message at {} claims {} bytes, {} are left before the footer", p, len,
                                  frame_end - p - 4)));
  }
  // Only a message longer than the bytes fetched so far needs a second read, which continues where
  // the first one ended.
  if (frame.size() < size_t(len) + 4) {
    auto rest = co_await reader->read_range(size_t(p + frame.size()), size_t(p + 4 + len));
    if (!rest) co_return pv::Err(vexil_io::utils::detail::store_error(std::move(rest).error()));
    frame = vexil_io::utils::detail::concat(frame, rest.value());
    if (frame.size() < size_t(len) + 4) co_return pv::Err(corrupt(path, "the index message frame is cut short"));
  }
  auto message = vexil_io::utils::detail::decode_body<pb::Index>(frame, len);
  if (!message) co_return pv::Err(std::move(message).error());
  co_return std::move(message).value();
}

}  // namespace vexil::index::vector::ivf::v1
