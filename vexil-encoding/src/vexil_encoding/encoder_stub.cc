// Placeholder bodies while the write pipeline is being built.
#include "vexil_encoding/encoder.h"

namespace vexil_encoding::encoder {

namespace {
// Builds a new not-supported error on each call. Callers wrap it in pv::Err, so they hand back a
// failed Result rather than a null pointer.
vexil_core::Error not_yet() {
  return vexil_core::Error::not_supported(pv::BoxError::msg("the 2.0 write pipeline is not built yet"));
}
}  // namespace

// Hands out the buffer's start and its unpadded size, then moves position_ on by the size rounded
// up to a multiple of alignment_, which must not be zero. With alignment 64 and position 0, a
// buffer of 100 bytes gives {0, 100} and the next one starts at 128. An empty buffer does not move
// the position, so the next buffer gets the same start.
std::pair<uint64_t, uint64_t> OutOfLineBuffers::add_buffer(VexilBuffer buffer) {
  uint64_t pos = position_, size = buffer.size();
  position_ += (size + alignment_ - 1) / alignment_ * alignment_;
  buffers_.push_back(std::move(buffer));
  return {pos, size};
}
// Leaves buffers_ empty but does not reset position_, so buffers added later continue after the
// ones already taken.
std::vector<VexilBuffer> OutOfLineBuffers::take_buffers() { return std::move(buffers_); }
std::string debug_string(const ArrayEncoder& e) { return pv::debug_string(e); }
void CoreArrayEncodingStrategy::debug_fmt(pv::DebugWriter& w) const { w.write("CoreArrayEncodingStrategy"); }
Result<ArrayEncoderPtr> CoreArrayEncodingStrategy::create_array_encoder(const std::vector<col::ArrayRef>&,
                                                                        const Field&) const {
  return pv::Err(not_yet());
}
uint64_t dictionary_encoding_threshold() { return 100; }
bool should_dictionary_encode(const std::vector<col::ArrayRef>&, uint64_t, const HashKeys&) { return false; }
// Returns the index as it was before the increment and records it beside the field id. Starting at
// 5, two calls give 5 and 6. A repeated field id gets a second entry, not its earlier index.
uint32_t ColumnIndexSequence::next_column_index(uint32_t field_id) {
  uint32_t i = current_index++;
  mapping.emplace_back(field_id, i);
  return i;
}
void CoreFieldEncodingStrategy::debug_fmt(pv::DebugWriter& w) const { w.write("CoreFieldEncodingStrategy"); }
Result<std::unique_ptr<FieldEncoder>> CoreFieldEncodingStrategy::create_field_encoder(const FieldEncodingStrategy&,
                                                                                      const Field&,
                                                                                      ColumnIndexSequence&,
                                                                                      const EncodingOptions&) const {
  return pv::Err(not_yet());
}
Result<FieldEncodingStrategyPtr> default_encoding_strategy(VexilFileVersion) { return pv::Err(not_yet()); }
bool is_packed_struct_v2_0(const col::Metadata&) { return false; }
bool is_packed_struct_v2_1(const col::Metadata&) { return false; }
bool is_packed_struct(const col::Metadata&, VexilFileVersion) { return false; }
Result<BatchEncoder> BatchEncoder::try_new(const Schema&, const FieldEncodingStrategy&, const EncodingOptions&) {
  return pv::Err(not_yet());
}
uint32_t BatchEncoder::num_columns() const { return 0; }
Task<Result<EncodedBatch>> encode_batch(col::RecordBatch, EncodingOptions, FieldEncodingStrategyPtr) {
  // The failure travels as the task's result, so a caller sees it on awaiting the task.
  co_return pv::Err(not_yet());
}
decoder::BatchTaskStream decode_encoded_batch(const EncodedBatch&, decoder::RowSelection, uint32_t, EncodingsIoPtr) {
  return decoder::empty_batch_stream();
}

}  // namespace vexil_encoding::encoder
