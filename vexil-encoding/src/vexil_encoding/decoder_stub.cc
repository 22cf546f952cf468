// Placeholder bodies while the read pipeline is being built.
#include "vexil_encoding/decoder.h"

namespace vexil_encoding::decoder {

namespace {
// Answers the decoder interface without reading any page data. Calls that return a Result fail
// with the one not_supported error built here, and schedule_walk does the same through its Status,
// while the void scheduling calls return without sending anything. A batch stream ends at its
// first next(), so an empty stream says nothing about how many rows were selected. Row counting,
// the scheduling path and the channel send do real work and keep their own rules.
Error not_yet() { return Error::not_supported(pv::BoxError::msg("the 2.0 read pipeline is not built yet")); }
}  // namespace

// Ranges add up their sizes without a check for overlap, so a row covered twice counts twice:
// ranges of 10 and 5 rows give 15. An empty selection gives 0.
uint64_t RowSelection::num_rows() const {
  if (auto* r = std::get_if<0>(&rows)) {
    uint64_t n = 0;
    for (const auto& x : *r) n += x.size();
    return n;
  }
  // The other alternative lists rows one by one, so its length is the count, duplicates included.
  return std::get<1>(rows).size();
}

std::string SimplePriorityRange::debug() const {
  return "SimplePriorityRange { priority: " + std::to_string(priority_) + " }";
}
std::string ListPriorityRange::debug() const { return "ListPriorityRange"; }
void ListPriorityRange::advance(uint64_t) {}
std::unique_ptr<PriorityRange> ListPriorityRange::clone_boxed() const { return nullptr; }
// The pv:: qualifier matters: an unqualified call would pick this same overload and recurse
// without end.
std::string debug_string(const PageScheduler& s) { return pv::debug_string(s); }
std::string debug_string(const FieldScheduler& s) { return pv::debug_string(s); }
// Keeps path_ and path_names_ the same length, one entry a nesting level. Pushing index 0 and then
// 2 leaves path_ as {0, 2}, outermost first.
void SchedulingContext::push_path(std::string name, uint32_t index) {
  path_.push_back(index);
  path_names_.push_back(std::move(name));
}
// Needs an earlier push_path that is still unmatched, since pop_back on an empty vector is
// undefined.
void SchedulingContext::pop_path() {
  path_.pop_back();
  path_names_.pop_back();
}
// Takes over the decoder and pairs it with path_ as it stands now, so the pushes that lead to its
// field must come before this call.
DecoderReady SchedulingContext::place_decoder(std::unique_ptr<LogicalPageDecoder> decoder) const {
  return DecoderReady{std::move(decoder), path_};
}
Task<Status> FieldScheduler::initialize(PushdownFilter, SchedulingContext&) const { co_return Status(); }
ColumnCursor::ColumnCursor(std::vector<ColumnInfoRef> cols, std::vector<uint32_t> starts)
    : columns(std::move(cols)), column_starts(std::move(starts)) {}
Result<ColumnInfoRef> ColumnCursor::next_column() { return pv::Err(not_yet()); }
void ColumnCursor::skip_to_next_field() {}
ColumnInfoRef make_root_column(uint64_t) { return nullptr; }
col::FieldRef make_root_field(const col::Fields&) { return nullptr; }
Result<FieldSchedulerPtr> build_legacy_scheduler(const SchedulerBuildOptions&, const col::Field&, ColumnCursor&,
                                                 const std::vector<std::pair<uint64_t, uint64_t>>&) {
  return pv::Err(not_yet());
}
Task<Result<std::shared_ptr<DecodeScheduler>>> DecodeScheduler::try_new(std::vector<ColumnInfoRef>,
                                                                        std::vector<uint32_t>, col::SchemaRef, uint64_t,
                                                                        PushdownFilter, EncodingsIoPtr,
                                                                        vexil_core::cache::FileMetadataCache) {
  co_return pv::Err(not_yet());
}
void DecodeScheduler::schedule_ranges(const std::vector<RowRange>&, const PushdownFilter&, ScanSender&,
                                      const EncodingsIoPtr&) const {}
void DecodeScheduler::schedule_indices(const std::vector<uint64_t>&, const PushdownFilter&, ScanSender&,
                                       const EncodingsIoPtr&) const {}
Result<std::vector<SchedulerMessage>> DecodeScheduler::schedule_ranges_collected(const std::vector<RowRange>&,
                                                                                 const PushdownFilter&,
                                                                                 const EncodingsIoPtr&,
                                                                                 const PriorityRange*) const {
  return pv::Err(not_yet());
}
Status DecodeScheduler::schedule_walk(const std::vector<RowRange>&, const PushdownFilter&, const EncodingsIoPtr&,
                                      const PriorityRange*, const std::function<bool(ChannelItem)>&) const {
  return pv::Err(not_yet());
}
// Reduces the send result to a bool and drops the error's details. The item is moved into the
// call, so a caller that gets false should not expect to send it again.
bool send_scan_line(ScanSender& sender, ChannelItem item) { return sender.send(std::move(item)).has_value(); }
Task<Result<col::RecordBatch>> BatchTask::into_batch() && { co_return pv::Err(not_yet()); }
// Must be complete before the constructor and destructor below, because unique_ptr needs the full
// type to delete it.
struct BatchTaskStream::State {};
BatchTaskStream::BatchTaskStream(std::unique_ptr<State> s) : state_(std::move(s)) {}
// Defaulted here, after State is defined, so that the deletion of state_ compiles.
BatchTaskStream::~BatchTaskStream() = default;
Task<std::optional<BatchTask>> BatchTaskStream::next() { co_return std::nullopt; }
BatchTaskStream make_batch_stream(col::SchemaRef, uint64_t, uint32_t, ScanReceiver,
                                  std::optional<pv::runtime::JoinHandle<void>>) {
  return BatchTaskStream(std::make_unique<BatchTaskStream::State>());
}
BatchTaskStream empty_batch_stream() { return BatchTaskStream(std::make_unique<BatchTaskStream::State>()); }
BatchTaskStream open_decode_stream(std::vector<ColumnInfoRef>, RowSelection, PushdownFilter, std::vector<uint32_t>,
                                   const vexil_core::datatypes::Schema&, DecodeConfig) {
  return empty_batch_stream();
}
BatchTaskStream open_decode_stream(std::vector<ColumnInfoRef>, RowSelection, PushdownFilter, std::vector<uint32_t>,
                                   col::SchemaRef, DecodeConfig) {
  return empty_batch_stream();
}
Task<Result<std::vector<col::RecordBatch>>> collect_batches(BatchTaskStream) { co_return pv::Err(not_yet()); }
std::vector<uint32_t> default_column_indices(const col::Schema&) { return {}; }

}  // namespace vexil_encoding::decoder
