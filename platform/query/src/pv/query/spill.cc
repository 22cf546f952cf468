/*
 * Writes record batches to a temporary file as length-prefixed frames and reads them back as a
 * stream with one batch per frame. SpillWriter::create opens the file, write cuts each batch into
 * slices by its average row size, write_frame appends them, and finish closes the descriptor and
 * hands over the file with its totals. read_spill_file opens a new descriptor per call, so several
 * streams can read one finished file independently. SpillReader does the blocking reads and checks
 * the framing; SpillStream adapts it to the polled interface. The shared TempFile pointer passes
 * from writer to SpillFile to reader, so each holder keeps the file alive.
 */
#include "pv/query/spill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "pv/columnar/ipc.h"

namespace pv::query {
namespace cl = pv::columnar;

namespace {

constexpr size_t kMinFrameRows = 64;

// Takes the reason from errno, so no call that may change errno should come between the failed
// system call and this one.
QueryError io_error(std::string_view what, const TempFile& file) {
  return QueryError::execution(
      fmt::format("{} the spill file {}: {}", what, file.path().string(), std::strerror(errno)));
}

}  // namespace

SpillWriter::SpillWriter(std::shared_ptr<TempFile> file, int fd, SchemaRef schema, size_t frame_bytes)
    : file_(std::move(file)), fd_(fd), schema_(std::move(schema)), frame_bytes_(std::max<size_t>(1, frame_bytes)) {}

// Leaves -1 in the source, so its destructor does not close the descriptor now owned here and a
// later write or finish on it returns an error.
SpillWriter::SpillWriter(SpillWriter&& other) noexcept
    : file_(std::move(other.file_)),
      fd_(std::exchange(other.fd_, -1)),
      schema_(std::move(other.schema_)),
      frame_bytes_(other.frame_bytes_),
      rows_(other.rows_),
      bytes_(other.bytes_) {}

SpillWriter::~SpillWriter() {
  if (fd_ >= 0) ::close(fd_);
}

QResult<SpillWriter> SpillWriter::create(DiskManager& disks, SchemaRef schema, std::string_view purpose,
                                         size_t frame_bytes) {
  auto file = PV_TRY(disks.create_tmp_file(purpose));
  // There is no O_CREAT: the open relies on create_tmp_file having already made the file.
  const int fd = ::open(file->path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return pv::Err(io_error("cannot open", *file));
  return SpillWriter(std::move(file), fd, std::move(schema), frame_bytes);
}

QResult<void> SpillWriter::write(const RecordBatch& batch) {
  if (fd_ < 0) return pv::Err(QueryError::internal("write on a finished spill file"));
  const int64_t rows = batch.num_rows();
  if (rows == 0) return {};
  // The average is at least 1, which keeps the division below defined. With 1000 rows in 80,000
  // bytes it is 80; a frame_bytes_ of 16,000 then gives 200 rows per frame and five frames. A
  // frame_bytes_ of 1,000 gives 12, raised to 64, so fifteen full frames and a last one of 40
  // rows.
  const size_t per_row = std::max<size_t>(1, batch.get_array_memory_size() / size_t(rows));
  // Very small frames cost more in per-frame work than they save.
  const auto frame_rows = int64_t(std::max<size_t>(kMinFrameRows, frame_bytes_ / per_row));
  for (int64_t at = 0; at < rows; at += frame_rows) {
    PV_TRY(write_frame(batch.slice(at, std::min(frame_rows, rows - at))));
  }
  return {};
}

QResult<void> SpillWriter::write_frame(const RecordBatch& batch) {
  auto image = cl::ipc::write_file(schema_, {batch});
  if (!image.has_value()) return pv::Err(QueryError::arrow(image.error()));
  uint8_t header[8];
  uint64_t len = image.value().size();
  // Least significant byte first, whatever the host's byte order: a length of 300 is stored as 44,
  // 1 and six zeros. SpillReader::next reverses this, so the two loops must change together.
  for (int i = 0; i < 8; ++i) header[i] = uint8_t(len >> (8 * i));
  auto put = [&](const uint8_t* data, size_t size) -> QResult<void> {
    // write may accept fewer bytes than asked, so the loop goes on from where it stopped; a call
    // interrupted by a signal is repeated.
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return pv::Err(io_error("cannot write", *file_));
      }
      data += n;
      size -= size_t(n);
    }
    return {};
  };
  PV_TRY(put(header, sizeof header));
  PV_TRY(put(image.value().data(), image.value().size()));
  // Counted after both parts are written, so a failed frame adds nothing to the totals. bytes_
  // includes the 8 header bytes.
  rows_ += uint64_t(batch.num_rows());
  bytes_ += sizeof header + len;
  return {};
}

QResult<SpillFile> SpillWriter::finish() {
  if (fd_ < 0) return pv::Err(QueryError::internal("spill file finished twice"));
  // fd_ becomes -1 before the result of close is known. The destructor therefore never closes the
  // same number again, which by then could belong to another open file.
  const int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return pv::Err(io_error("cannot close", *file_));
  return SpillFile{std::move(file_), schema_, rows_, bytes_};
}

namespace {

// Reads the frames of a spill file in order. A frame that does not fit in
// what is left of the file, or that is not a valid IPC file, is an error.
class SpillReader final : public cl::RecordBatchReader {
 public:
  // Takes ownership of fd. Its copy of the SpillFile keeps the temporary file until the reader is
  // gone, and the destructor closes fd before that reference is released.
  SpillReader(SpillFile file, int fd, uint64_t size) : file_(std::move(file)), fd_(fd), size_(size) {}
  ~SpillReader() override { ::close(fd_); }
  cl::SchemaRef schema() const override { return file_.schema; }

  cl::Result<std::optional<RecordBatch>> next() override {
    // Reaching the size taken at open on a frame boundary is the normal end; an empty file ends
    // here at once.
    if (offset_ >= size_) return std::optional<RecordBatch>();
    uint8_t header[8];
    if (!read_exact(header, sizeof header)) return pv::Err(corrupt("a frame header is cut short"));
    uint64_t len = 0;
    for (int i = 0; i < 8; ++i) len |= uint64_t(header[i]) << (8 * i);
    // Checked before the buffer is allocated, so a damaged length cannot ask for more memory than
    // the file has bytes left. In a 1000-byte file the first frame may be at most 992 bytes, as
    // the header has already moved offset_ to 8.
    if (len > size_ - offset_) return pv::Err(corrupt("a frame runs past the end of the file"));
    std::vector<uint8_t> frame(len);
    if (!read_exact(frame.data(), len)) return pv::Err(corrupt("a frame is cut short"));
    auto batches = PV_TRY(cl::ipc::read_file(pv::Bytes::from_vector(std::move(frame))));
    if (batches.size() != 1) return pv::Err(corrupt("a frame does not hold exactly one batch"));
    return std::optional<RecordBatch>(PV_TRY(batches[0].with_schema(file_.schema)));
  }

 private:
  bool read_exact(uint8_t* out, uint64_t n) {
    while (n > 0) {
      const ssize_t got = ::pread(fd_, out, n, off_t(offset_));
      if (got < 0 && errno == EINTR) continue;
      // Zero means the file ended before n bytes were read; it fails just as a read error does.
      if (got <= 0) return false;
      out += got;
      n -= uint64_t(got);
      offset_ += uint64_t(got);
    }
    return true;
  }
  cl::Error corrupt(std::string_view what) const {
    return cl::Error::io(fmt::format("spill file {} is damaged: {}", file_.file->path().string(), what));
  }

  SpillFile file_;
  int fd_;
  uint64_t size_;
  uint64_t offset_ = 0;
};

// Frames are read where the stream is polled: spill files are local and
// were just written, so a read costs less than a hand-over to the blocking
// pool and back.
class SpillStream final : public RecordBatchStream {
 public:
  // schema_ is declared before reader_ and so is initialised first, while reader still holds the
  // object. Swapping the two fields would call schema() on a moved-from pointer.
  explicit SpillStream(std::unique_ptr<SpillReader> reader) : schema_(reader->schema()), reader_(std::move(reader)) {}
  SchemaRef schema() const override { return schema_; }
  runtime::Task<std::optional<QResult<RecordBatch>>> next() override {
    if (!reader_) co_return std::nullopt;
    auto read = reader_->next();
    if (!read.has_value()) co_return std::optional<QResult<RecordBatch>>(pv::Err(QueryError::arrow(read.error())));
    if (!read.value()) {
      // Closes the descriptor and drops the file reference at the end of the data, without waiting
      // for the stream to be destroyed. Later polls find reader_ null and report the end again.
      reader_.reset();
      co_return std::nullopt;
    }
    co_return std::optional<QResult<RecordBatch>>(std::move(*read.value()));
  }

 private:
  SchemaRef schema_;
  std::unique_ptr<SpillReader> reader_;
};

}  // namespace

QResult<SendableRecordBatchStream> read_spill_file(const SpillFile& file) {
  const int fd = ::open(file.file->path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pv::Err(io_error("cannot open", *file.file));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the value from fstat is put back for io_error to report.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return pv::Err(io_error("cannot read the size of", *file.file));
  }
  return SendableRecordBatchStream(
      std::make_unique<SpillStream>(std::make_unique<SpillReader>(file, fd, uint64_t(st.st_size))));
}

}  // namespace pv::query
