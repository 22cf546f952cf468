// FSST string compression in front of the variable-width encodings.
//
// A coded page or chunk holds the FSST codes of its strings where the plain
// bytes would lie; the page's table (stored form or learned) lives in the
// page description, never in a page buffer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vexil_encoding/encodings/physical/physical.h"

namespace vexil_encoding::encodings::physical {

struct FsstCoded {
  data::VariableWidthBlock block;     // the codes, 32-bit offsets
  std::vector<uint8_t> symbol_table;  // the table the codes were made with
};

// Codes the strings of a block with 32-bit offsets under one learned table.
Result<FsstCoded> fsst_code_strings(const data::VariableWidthBlock& strings);
// Expands `num_values` coded strings; the output is sized from the input
// (a code byte stands for at most eight bytes).
Result<data::VariableWidthBlock> fsst_expand_strings(std::span<const uint8_t> symbol_table,
                                                     const data::VariableWidthBlock& coded, uint64_t num_values);

// 2.0 pages: codes the page's strings, then hands them (with the nulls) to
// the inner encoder.
class FsstArrayEncoder final : public ArrayEncoder {
 public:
  explicit FsstArrayEncoder(ArrayEncoderPtr inner_encoder) : inner_encoder_(std::move(inner_encoder)) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  Result<EncodedArray> encode(DataBlock data, const col::DataType& data_type, uint32_t& buffer_index) const override;

 private:
  ArrayEncoderPtr inner_encoder_;
};

class FsstPageScheduler final : public PageScheduler {
 public:
  FsstPageScheduler(PageSchedulerPtr inner_scheduler, std::vector<uint8_t> symbol_table)
      : inner_scheduler_(std::move(inner_scheduler)), symbol_table_(std::move(symbol_table)) {}
  void debug_fmt(pv::DebugWriter& w) const override;
  PageLoad schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                           uint64_t top_level_row) const override;

 private:
  PageSchedulerPtr inner_scheduler_;
  std::vector<uint8_t> symbol_table_;
};

}  // namespace vexil_encoding::encodings::physical
