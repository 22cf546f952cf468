// Blob columns of 2.0 files: LargeBinary fields marked "vexil-encoding:blob"
// keep their bytes outside the pages. The column stores one description
// per row, a packed struct of (position, size) naming a byte range of the
// file: (1, 0) is a null row, (0, 0) an empty value. The bytes travel as
// zero-copy slices through the writer's out-of-line buffers, which place
// them at the positions recorded here.
#pragma once

#include <memory>

#include "vexil_encoding/decoder.h"
#include "vexil_encoding/encoder.h"

namespace vexil_encoding::encodings::logical {

namespace col = pv::columnar;
using pv::runtime::Task;
using vexil_core::Result;
using vexil_core::Status;

// The description field: a non-nullable struct of "position" and "size"
// (UInt64, non-nullable), stored packed.
const col::FieldRef& blob_description_field();

class BlobFieldEncoder final : public encoder::FieldEncoder {
 public:
  explicit BlobFieldEncoder(std::unique_ptr<encoder::FieldEncoder> description_encoder)
      : description_encoder_(std::move(description_encoder)) {}
  Result<std::vector<encoder::EncodeTask>> maybe_encode(col::ArrayRef array, encoder::OutOfLineBuffers& external,
                                                        encoder::RepDefBuilder* repdef, uint64_t row_number,
                                                        uint64_t num_rows) override;
  Result<std::vector<encoder::EncodeTask>> flush(encoder::OutOfLineBuffers& external) override;
  Task<Result<std::vector<encoder::EncodedColumn>>> finish(encoder::OutOfLineBuffers& external) override;
  uint32_t num_columns() const override { return description_encoder_->num_columns(); }

 private:
  std::unique_ptr<encoder::FieldEncoder> description_encoder_;
};

class BlobFieldScheduler final : public decoder::FieldScheduler {
 public:
  explicit BlobFieldScheduler(decoder::FieldSchedulerPtr descriptions_scheduler)
      : descriptions_scheduler_(std::move(descriptions_scheduler)) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  Task<Status> initialize(decoder::PushdownFilter filter, decoder::SchedulingContext& context) const override;
  Result<std::unique_ptr<decoder::SchedulingJob>> schedule_ranges(const std::vector<decoder::RowRange>& ranges,
                                                                  const decoder::PushdownFilter& filter) const override;
  uint64_t num_rows() const override { return descriptions_scheduler_->num_rows(); }

 private:
  decoder::FieldSchedulerPtr descriptions_scheduler_;
};

// The scheduler of a blob column (whose encoding is Blob).
Result<decoder::FieldSchedulerPtr> build_blob(const decoder::ColumnInfo& column, const col::Field& field,
                                              const std::vector<std::pair<uint64_t, uint64_t>>& file_buffers);

// The scheduler of a blob column read as its descriptions: `field` is the
// description struct, and each row gives where its value lies and how long
// it is, without reading the value.
Result<decoder::FieldSchedulerPtr> build_blob_descriptions(const decoder::ColumnInfo& column, const col::Field& field,
                                                           const std::vector<std::pair<uint64_t, uint64_t>>& file_buffers);

}  // namespace vexil_encoding::encodings::logical
