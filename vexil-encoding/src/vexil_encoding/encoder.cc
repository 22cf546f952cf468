#include "vexil_encoding/encoder.h"
#include "vexil_encoding/encodings/physical/bitpack_fastlanes.h"
#include "vexil_encoding/encodings/structural/structural.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "pv/runtime/sync.h"
#include "pv/runtime/task_set.h"

#include <fmt/format.h>

#include "vexil_core/datatypes/field.h"
#include "vexil_encoding/encodings/logical/blob.h"
#include "vexil_encoding/encodings/logical/list.h"
#include "vexil_encoding/encodings/logical/logical.h"
#include "vexil_encoding/encodings/physical/fsst.h"
#include "vexil_encoding/encodings/physical/packed_struct.h"
#include "vexil_encoding/encodings/physical/physical.h"
#include "vexil_encoding/errors.h"

namespace vexil_encoding::encoder {

namespace phys = encodings::physical;
using vexil_core::Error;

// ---------------------------------------------------------------------------
// Out-of-line buffers and small records.

std::pair<uint64_t, uint64_t> OutOfLineBuffers::add_buffer(VexilBuffer buffer) {
  uint64_t pos = position_, size = buffer.size();
  uint64_t a = alignment_ == 0 ? 1 : alignment_;
  position_ += (size + a - 1) / a * a;
  buffers_.push_back(std::move(buffer));
  return {pos, size};
}

std::vector<VexilBuffer> OutOfLineBuffers::take_buffers() { return std::move(buffers_); }

Result<EncodedPage> EncodeTask::run() {
  if (!work_ || ran_) return pv::Err(Error::internal(std::string(what_) + "the page task has already run"));
  ran_ = true;
  const auto entered = span_.enter();
  std::exception_ptr escaped;
  try {
    return (*work_)();
  } catch (...) {
    escaped = std::current_exception();
  }
  return pv::Err(Error::internal(what_ + pv::runtime::describe_exception(escaped)));
}

namespace {

// The pages of a run, and its tasks once they have run: the tasks, and the
// arrays they hold, go back to the one who handed them out, so a run's
// thread never frees what the writer's thread made.
struct RunOutput {
  std::vector<Result<EncodedPage>> pages;
  std::vector<EncodeTask> spent;
};

Task<RunOutput> encode_run(std::vector<EncodeTask> tasks) {
  RunOutput out;
  out.pages.reserve(tasks.size());
  for (auto& t : tasks) {
    out.pages.push_back(t.run());
    if (!out.pages.back()) break;
  }
  out.spent = std::move(tasks);
  co_return out;
}

// Runs per thread of the CPU pool: enough for uneven pages to even out.
constexpr size_t kRunsPerCpuThread = 4;

// The runs of one hand-over of tasks, each encoded by whoever claims it
// first: a helper on the CPU pool, or the caller, who takes the runs in
// order as it hands their pages on and encodes itself every run no helper
// has started yet. The caller never waits for a helper still to be woken
// (a file's last flush makes a few pages, one of them holding most of the
// bytes, and the caller would otherwise wait for the pool twice).
struct ClaimedRuns {
  explicit ClaimedRuns(size_t n) : inputs(n), outputs(n), claimed(n) {}

  // Whether run `r` is the caller's to encode (no one claimed it before).
  bool claim(size_t r) { return !claimed[r].exchange(true, std::memory_order_acq_rel); }

  std::vector<std::vector<EncodeTask>> inputs;
  // Each helper's output, guarded by `mu` until the caller takes it.
  std::vector<std::optional<RunOutput>> outputs;
  std::vector<std::atomic<bool>> claimed;
  // Where helpers look for a run to claim next.
  std::atomic<size_t> next{0};
  // The helpers still to be asked for.
  std::atomic<size_t> helpers_left{0};
  // Set when the caller has stopped: no helper starts a run after it.
  std::atomic<bool> stopped{false};
  std::mutex mu;
  pv::runtime::Notify changed;
};

Task<void> help_encode(std::shared_ptr<ClaimedRuns> runs);

// Whether two runs or more are left that no one has claimed: one for the
// caller or the helper asking, one for a helper more.
bool two_unclaimed(const ClaimedRuns& runs) {
  size_t unclaimed = 0;
  for (const auto& c : runs.claimed)
    if (!c.load(std::memory_order_acquire) && ++unclaimed == 2) return true;
  return false;
}

// Asks for one more helper while runs are left that no one has claimed and
// helpers are still to come. Each helper asks for the next as it starts, so
// the caller wakes one pool thread only and goes on to its own runs at
// once: waking a thread is a system call, and a few of them cost the caller
// more than the small pages it would otherwise hand out.
void hand_out_helper(const std::shared_ptr<ClaimedRuns>& runs) {
  if (runs->stopped.load(std::memory_order_acquire) || !two_unclaimed(*runs)) return;
  size_t left = runs->helpers_left.load(std::memory_order_relaxed);
  do {
    if (left == 0) return;
  } while (!runs->helpers_left.compare_exchange_weak(left, left - 1, std::memory_order_relaxed));
  pv::runtime::spawn(pv::runtime::cpu_executor(), help_encode(runs));
}

// A helper: encodes the first run not claimed yet, if any is left.
Task<void> help_encode(std::shared_ptr<ClaimedRuns> runs) {
  hand_out_helper(runs);
  for (size_t r = runs->next.fetch_add(1, std::memory_order_relaxed); r < runs->inputs.size();
       r = runs->next.fetch_add(1, std::memory_order_relaxed)) {
    if (runs->stopped.load(std::memory_order_acquire)) co_return;
    if (!runs->claim(r)) continue;
    RunOutput out = co_await encode_run(std::move(runs->inputs[r]));
    {
      std::lock_guard lock(runs->mu);
      runs->outputs[r].emplace(std::move(out));
    }
    runs->changed.notify_one();
    co_return;
  }
}

// `tasks` cut into runs of neighbouring tasks, in task order.
std::shared_ptr<ClaimedRuns> cut_runs(std::vector<EncodeTask> tasks) {
  const size_t most = std::max<size_t>(1, pv::runtime::cpu_threads() * kRunsPerCpuThread);
  const size_t count = std::min(tasks.size(), most);
  auto runs = std::make_shared<ClaimedRuns>(count);
  size_t next = 0;
  for (size_t r = 0; r < count; ++r) {
    // The first `tasks.size() % count` runs take one task more.
    const size_t take = tasks.size() / count + (r < tasks.size() % count ? 1 : 0);
    auto& run = runs->inputs[r];
    run.reserve(take);
    for (size_t k = 0; k < take; ++k) run.push_back(std::move(tasks[next++]));
  }
  return runs;
}

// The run that weighs more than all the others together, if there is one.
std::optional<size_t> dominant_run(const ClaimedRuns& runs) {
  std::vector<uint64_t> weights(runs.inputs.size(), 0);
  uint64_t total = 0;
  for (size_t r = 0; r < weights.size(); ++r) {
    for (const auto& t : runs.inputs[r]) weights[r] += t.weight();
    total += weights[r];
  }
  if (weights.empty()) return std::nullopt;
  const size_t heaviest = size_t(std::max_element(weights.begin(), weights.end()) - weights.begin());
  if (weights[heaviest] <= total - weights[heaviest]) return std::nullopt;
  return heaviest;
}

}  // namespace

Task<Status> take_pages_in_order(std::vector<EncodeTask> tasks, std::function<Task<Status>(EncodedPage)> take) {
  if (tasks.empty()) co_return Status{};
  auto runs = cut_runs(std::move(tasks));
  const size_t count = runs->inputs.size();
  // A run that outweighs the rest is encoded by the caller, started before
  // any helper is asked for: a helper would start it only once woken, and
  // the caller, having handed on the small pages before it, would then wait
  // for that helper with nothing left to do.
  const auto first = count > 1 ? dominant_run(*runs) : std::nullopt;
  std::optional<RunOutput> heavy;
  if (first) (void)runs->claim(*first);
  // One helper for each run but the first the caller starts on, each
  // asked for by the one before.
  if (count > 1) {
    runs->helpers_left.store(count - 1, std::memory_order_relaxed);
    hand_out_helper(runs);
  }
  // Helpers still to start find nothing to do once the caller stops.
  struct Stop {
    ClaimedRuns& runs;
    ~Stop() { runs.stopped.store(true, std::memory_order_release); }
  } stop{*runs};
  if (first) heavy.emplace(co_await encode_run(std::move(runs->inputs[*first])));
  for (size_t r = 0; r < count; ++r) {
    std::optional<RunOutput> out;
    if (first && r == *first) {
      out = std::move(heavy);
    } else if (runs->claim(r)) {
      out.emplace(co_await encode_run(std::move(runs->inputs[r])));
    } else {
      for (;;) {
        {
          std::lock_guard lock(runs->mu);
          if (runs->outputs[r]) {
            out = std::move(runs->outputs[r]);
            runs->outputs[r].reset();
          }
        }
        if (out) break;
        co_await runs->changed.notified();
      }
    }
    for (auto& page : out->pages) {
      if (!page) co_return pv::Err(std::move(page).error());
      auto following = std::move(page.value().following);
      auto taken = co_await take(std::move(page).value());
      if (!taken) co_return taken;
      for (auto& next : following) {
        taken = co_await take(std::move(next));
        if (!taken) co_return taken;
      }
    }
  }
  co_return Status{};
}

std::string debug_string(const ArrayEncoder& e) {
  std::string out;
  pv::DebugWriter w(out);
  e.debug_fmt(w);
  return out;
}

uint32_t ColumnIndexSequence::next_column_index(uint32_t field_id) {
  uint32_t i = current_index++;
  mapping.emplace_back(field_id, i);
  return i;
}

bool is_packed_struct_v2_0(const col::Metadata& metadata) {
  // Asked of every field each time a file opens: the older key is made once,
  // not for each lookup (it is too long to be held without the heap).
  static const std::string kOlderKey = "vexil-encoding:packed";
  if (metadata.empty()) return false;
  auto it = metadata.find("packed");
  if (it != metadata.end()) return it->second == "true";
  return metadata.count(kOlderKey) > 0;
}

bool is_packed_struct_v2_1(const col::Metadata& metadata) {
  auto it = metadata.find("packed");
  if (it == metadata.end()) return false;
  std::string lower = it->second;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  return lower == "true";
}

bool is_packed_struct(const col::Metadata& metadata, VexilFileVersion version) {
  auto v = version::resolve(version);
  return v >= VexilFileVersion::V2_1 ? is_packed_struct_v2_1(metadata) : is_packed_struct_v2_0(metadata);
}

Status check_fixed_size_lists(const col::DataType& type, std::string_view field_name) {
  for (const col::DataType* t = &type; t->id() == col::TypeId::FixedSizeList; t = &t->item_type()) {
    if (t->fixed_size() <= 0)
      return pv::Err(not_supported(
          fmt::format("the field `{}` of type {} cannot be stored: a fixed-size list of size 0 holds no values",
                      field_name, type.to_string())));
  }
  return {};
}

// ---------------------------------------------------------------------------
// The dictionary decision.

uint64_t dictionary_encoding_threshold() {
  const char* v = std::getenv("VEXIL_DICT_ENCODING_THRESHOLD");
  uint64_t t = 100;
  if (v && *v) {
    std::string_view s(v);
    if (s[0] == '+') s.remove_prefix(1);
    bool ok = !s.empty();
    uint64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9' || __builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, uint64_t(c - '0'), &n)) {
        ok = false;
        break;
      }
    }
    if (ok) t = n;
  }
  // A threshold above what a dictionary page can address is taken as it is:
  // a page that turns out to hold more distinct strings is written plainly
  // by the dictionary encoder itself.
  return t;
}

bool should_dictionary_encode(const std::vector<col::ArrayRef>& arrays, uint64_t threshold, const HashKeys& keys) {
  uint64_t n = 0;
  for (const auto& a : arrays) n += uint64_t(a->len());
  if (n < threshold) return false;
  statistics::HyperLogLogPlus hll =
      keys ? statistics::HyperLogLogPlus(12, 25, keys->first, keys->second) : statistics::HyperLogLogPlus(12, 25);
  for (const auto& a : arrays) {
    const auto* s = col::as_string(*a);
    if (!s) return false;
    for (int64_t i = 0; i < s->len(); ++i) {
      if (s->is_null(i)) continue;
      auto v = s->value(i);
      hll.insert_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size()));
      if (statistics::estimate_to_u64(hll.count()) >= threshold) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Array encoder choice.

namespace {

// The plain value encoder holds no state: every page that takes it shares one.
ArrayEncoderPtr basic_value() {
  static const ArrayEncoderPtr encoder =
      std::make_shared<phys::BasicEncoder>(std::make_shared<phys::ValueEncoder>());
  return encoder;
}

Result<ArrayEncoderPtr> default_binary_encoder(const col::DataType& type, const col::Metadata* metadata, uint64_t size,
                                               VexilFileVersion version) {
  std::optional<phys::CompressionConfig> config;
  if (metadata) {
    auto it = metadata->find("vexil-encoding:compression");
    if (it != metadata->end()) {
      auto scheme = phys::parse_compression_scheme(it->second);
      if (scheme) {
        phys::CompressionConfig c;
        c.scheme = scheme.value();
        auto lv = metadata->find("vexil-encoding:compression-level");
        if (lv != metadata->end()) c.level = phys::parse_compression_level(lv->second);
        config = c;
      }
    }
  }
  std::shared_ptr<const phys::BufferCompressor> compressor;
  if (config) compressor = phys::create_buffer_compressor(*config);
  if (!config && version >= VexilFileVersion::V2_1 &&
      (type.id() == col::TypeId::Utf8 || type.id() == col::TypeId::Binary) && size > 4194304)
    return ArrayEncoderPtr(std::make_shared<phys::FsstArrayEncoder>(
        std::make_shared<phys::BinaryEncoder>(basic_value(), config, std::move(compressor))));
  return ArrayEncoderPtr(std::make_shared<phys::BinaryEncoder>(basic_value(), config, std::move(compressor)));
}

// The one length every string or binary slot of the arrays has (null slots
// may also be empty); none when a value is empty or two lengths differ.
template <typename A>
bool slot_lengths(const A& a, uint64_t& width) {
  for (int64_t i = 0; i < a.len(); ++i) {
    const uint64_t len = uint64_t(a.value_length(i));
    if (len == 0) {
      if (!a.is_null(i)) return false;
      continue;
    }
    if (width == 0) width = len;
    if (len != width) return false;
  }
  return true;
}

std::optional<uint64_t> common_value_width(const std::vector<col::ArrayRef>& arrays) {
  uint64_t width = 0;
  for (const auto& a : arrays) {
    bool ok = false;
    if (const auto* s = col::as_string(*a)) {
      ok = slot_lengths(*s, width);
    } else if (const auto* b = col::as_binary(*a)) {
      ok = slot_lengths(*b, width);
    } else if (const auto* ls = col::as_large_string(*a)) {
      ok = slot_lengths(*ls, width);
    } else if (const auto* lb = col::as_large_binary(*a)) {
      ok = slot_lengths(*lb, width);
    }
    if (!ok) return std::nullopt;
  }
  if (width == 0) return std::nullopt;
  return width;
}

Result<ArrayEncoderPtr> choose_array_encoder(const std::vector<col::ArrayRef>& arrays, const col::DataType& type,
                                             uint64_t size, bool use_dictionary, VexilFileVersion version,
                                             const col::Metadata* metadata) {
  if (type.is_integer()) {
    if (version >= VexilFileVersion::V2_1 && arrays[0]->type() == type) {
      uint64_t width = PV_TRY(phys::page_bit_width(arrays));
      return ArrayEncoderPtr(std::make_shared<phys::BitpackedForNonNegArrayEncoder>(width, type));
    }
    return basic_value();
  }
  switch (type.id()) {
    case col::TypeId::FixedSizeList: {
      auto items = PV_TRY(choose_array_encoder(arrays, type.item_type(), size, use_dictionary, version, nullptr));
      return ArrayEncoderPtr(std::make_shared<phys::BasicEncoder>(
          std::make_shared<phys::FslEncoder>(std::move(items), uint32_t(type.fixed_size()))));
    }
    case col::TypeId::Dictionary: {
      auto keys = PV_TRY(choose_array_encoder(arrays, type.dictionary_key(), size, false, version, nullptr));
      auto values = PV_TRY(choose_array_encoder(arrays, type.dictionary_value(), size, false, version, nullptr));
      return ArrayEncoderPtr(std::make_shared<phys::AlreadyDictionaryEncoder>(std::move(keys), std::move(values)));
    }
    case col::TypeId::Binary:
    case col::TypeId::LargeBinary:
    case col::TypeId::Utf8:
    case col::TypeId::LargeUtf8: {
      if (use_dictionary) {
        auto plain = PV_TRY(default_binary_encoder(type, metadata, size, version));
        auto items = PV_TRY(choose_array_encoder(arrays, col::DataType::utf8(), size, false, version, nullptr));
        // The keys are one UInt8 page of their own.
        auto key_values = std::vector<uint8_t>(255);
        for (size_t k = 0; k < key_values.size(); ++k) key_values[k] = uint8_t(k);
        std::vector<col::ArrayRef> keys{col::UInt8Array::from_values(std::move(key_values))};
        auto indices = PV_TRY(choose_array_encoder(keys, col::DataType::uint8(), size, false, version, nullptr));
        return ArrayEncoderPtr(std::make_shared<phys::DictionaryEncoder>(std::move(indices), std::move(items), plain));
      }
      if (version >= VexilFileVersion::V2_1 && arrays[0]->type().is_byte_array()) {
        if (auto width = common_value_width(arrays)) {
          auto bytes = PV_TRY(choose_array_encoder(arrays, col::DataType::uint8(), size, false, version, nullptr));
          return ArrayEncoderPtr(
              std::make_shared<phys::BasicEncoder>(std::make_shared<phys::FixedSizeBinaryEncoder>(bytes, *width)));
        }
      }
      return default_binary_encoder(type, metadata, size, version);
    }
    case col::TypeId::Struct: {
      // Only packed structs reach a page: their children side by side.
      std::vector<ArrayEncoderPtr> inner;
      for (const auto& f : type.fields())
        inner.push_back(PV_TRY(choose_array_encoder(arrays, f->type(), size, false, version, nullptr)));
      return ArrayEncoderPtr(std::make_shared<phys::PackedStructEncoder>(std::move(inner)));
    }
    default:
      return basic_value();
  }
}

}  // namespace

uint64_t narrow_offset_value_bytes(const col::Array& array) {
  const auto id = array.type().id();
  if (id != col::TypeId::Utf8 && id != col::TypeId::Binary) return 0;
  const auto& d = array.data();
  if (d.len() == 0 || d.buffers().empty()) return 0;
  const size_t first = size_t(d.offset()), last = first + size_t(d.len());
  if (d.buffer(0).size() < (last + 1) * 4) return 0;
  int32_t from, to;
  std::memcpy(&from, d.buffer(0).data() + 4 * first, 4);
  std::memcpy(&to, d.buffer(0).data() + 4 * last, 4);
  return to > from ? uint64_t(to - from) : 0;
}

std::vector<std::vector<col::ArrayRef>> narrow_offset_runs(std::vector<col::ArrayRef> arrays, uint64_t limit) {
  std::vector<std::vector<col::ArrayRef>> runs;
  uint64_t bytes = 0;
  for (auto& a : arrays) {
    const uint64_t n = narrow_offset_value_bytes(*a);
    if (runs.empty() || (!runs.back().empty() && bytes + n > limit)) {
      runs.emplace_back();
      bytes = 0;
    }
    bytes += n;
    runs.back().push_back(std::move(a));
  }
  return runs;
}

namespace {
std::atomic<uint64_t> g_narrow_offset_page_limit{kMaxNarrowOffsetPageBytes};
}  // namespace

uint64_t narrow_offset_page_limit() { return g_narrow_offset_page_limit.load(std::memory_order_relaxed); }

ScopedNarrowOffsetPageLimit::ScopedNarrowOffsetPageLimit(uint64_t bytes)
    : previous_(g_narrow_offset_page_limit.exchange(std::min(bytes, kMaxNarrowOffsetPageBytes))) {}
ScopedNarrowOffsetPageLimit::~ScopedNarrowOffsetPageLimit() { g_narrow_offset_page_limit.store(previous_); }

void CoreArrayEncodingStrategy::debug_fmt(pv::DebugWriter& w) const {
  w.record("CoreArrayEncodingStrategy").field("version", version_).finish();
}

Result<ArrayEncoderPtr> CoreArrayEncodingStrategy::create_array_encoder(const std::vector<col::ArrayRef>& arrays,
                                                                        const Field& field) const {
  if (arrays.empty()) return pv::Err(Error::internal("a page needs at least one array"));
  uint64_t size = 0;
  for (const auto& a : arrays) size += a->get_buffer_memory_size();
  const col::DataType& type = arrays[0]->type();
  bool dict =
      type.id() == col::TypeId::Utf8 && should_dictionary_encode(arrays, dictionary_encoding_threshold(), keys_);
  return choose_array_encoder(arrays, type, size, dict, version_, &field.metadata);
}

// ---------------------------------------------------------------------------
// Field encoders.

namespace {

bool is_primitive_type(const col::DataType& t) {
  switch (t.id()) {
    case col::TypeId::Null:
    case col::TypeId::Boolean:
    case col::TypeId::Int8:
    case col::TypeId::Int16:
    case col::TypeId::Int32:
    case col::TypeId::Int64:
    case col::TypeId::UInt8:
    case col::TypeId::UInt16:
    case col::TypeId::UInt32:
    case col::TypeId::UInt64:
    case col::TypeId::Float16:
    case col::TypeId::Float32:
    case col::TypeId::Float64:
    case col::TypeId::Timestamp:
    case col::TypeId::Date32:
    case col::TypeId::Date64:
    case col::TypeId::Time32:
    case col::TypeId::Time64:
    case col::TypeId::Duration:
    case col::TypeId::Interval:
    case col::TypeId::Binary:
    case col::TypeId::FixedSizeBinary:
    case col::TypeId::LargeBinary:
    case col::TypeId::Utf8:
    case col::TypeId::LargeUtf8:
    case col::TypeId::FixedSizeList:
    case col::TypeId::Decimal128:
    case col::TypeId::Decimal256:
      return true;
    default:
      return false;
  }
}

}  // namespace

void CoreFieldEncodingStrategy::debug_fmt(pv::DebugWriter& w) const {
  w.record("CoreFieldEncodingStrategy")
      .field_with("array_encoding_strategy", [&](pv::DebugWriter& w) { array_encoding_strategy_->debug_fmt(w); })
      .field("version", version_)
      .finish();
}

Status check_dictionary_values(const col::DataType& dictionary_type) {
  if (!is_primitive_type(dictionary_type.dictionary_value()))
    return pv::Err(not_supported(fmt::format("cannot encode a dictionary column whose value type is a logical type ({})",
                                             dictionary_type.dictionary_value().to_string())));
  return {};
}

Result<std::unique_ptr<FieldEncoder>> CoreFieldEncodingStrategy::create_field_encoder(
    const FieldEncodingStrategy& root, const Field& field, ColumnIndexSequence& column_index,
    const EncodingOptions& options) const {
  const col::DataType type = vexil_core::datatypes::field::field_arrow_data_type(field);
  const uint32_t field_id = uint32_t(field.id);
  if (is_primitive_type(type)) {
    PV_TRY(check_fixed_size_lists(type, field.name));
    uint32_t i = column_index.next_column_index(field_id);
    // The blob key is honoured for any primitive type; the blob encoder
    // takes LargeBinary data only and refuses other arrays when given them.
    if (!field.metadata.empty() && field.metadata.count("vexil-encoding:blob")) {
      auto description =
          PV_TRY(vexil_core::datatypes::field::field_from_arrow_field(*encodings::logical::blob_description_field()));
      auto e =
          PV_TRY(encodings::logical::PrimitiveFieldEncoder::make(options, array_encoding_strategy_, i, description));
      return std::unique_ptr<FieldEncoder>(std::make_unique<encodings::logical::BlobFieldEncoder>(std::move(e)));
    }
    auto e = PV_TRY(encodings::logical::PrimitiveFieldEncoder::make(options, array_encoding_strategy_, i, field));
    return std::unique_ptr<FieldEncoder>(std::move(e));
  }
  if (type.is_list()) {
    if (field.children.empty()) return pv::Err(invalid_input("List field must have a child"));
    uint32_t i = column_index.next_column_index(field_id);
    auto items = PV_TRY(root.create_field_encoder(root, field.children[0], column_index, options));
    return std::unique_ptr<FieldEncoder>(std::make_unique<encodings::logical::ListFieldEncoder>(
        std::move(items), basic_value(), options.cache_bytes_per_column, i));
  }
  if (type.id() == col::TypeId::Struct) {
    if (is_packed_struct_v2_0(field.metadata)) {
      uint32_t i = column_index.next_column_index(field_id);
      auto e = PV_TRY(encodings::logical::PrimitiveFieldEncoder::make(options, array_encoding_strategy_, i, field));
      return std::unique_ptr<FieldEncoder>(std::move(e));
    }
    uint32_t i = column_index.next_column_index(field_id);
    std::vector<std::unique_ptr<FieldEncoder>> children;
    for (const auto& child : field.children)
      children.push_back(PV_TRY(create_field_encoder(root, child, column_index, options)));
    return std::unique_ptr<FieldEncoder>(
        std::make_unique<encodings::logical::StructFieldEncoder>(std::move(children), i, field.name));
  }
  if (type.id() == col::TypeId::Dictionary) {
    PV_TRY(check_dictionary_values(type));
    uint32_t i = column_index.next_column_index(field_id);
    auto e = PV_TRY(encodings::logical::PrimitiveFieldEncoder::make(options, array_encoding_strategy_, i, field));
    return std::unique_ptr<FieldEncoder>(std::move(e));
  }
  return pv::Err(not_supported(
      fmt::format("the field `{}` of type {} cannot be written to a 2.0 file", field.name, type.to_string())));
}

Result<FieldEncodingStrategyPtr> default_encoding_strategy(VexilFileVersion version) {
  switch (version) {
    case VexilFileVersion::V2_0:
    case VexilFileVersion::Stable:
      return FieldEncodingStrategyPtr(std::make_shared<CoreFieldEncodingStrategy>(
          std::make_shared<CoreArrayEncodingStrategy>(VexilFileVersion::V2_0), VexilFileVersion::V2_0));
    case VexilFileVersion::V2_1:
    case VexilFileVersion::Next:
      return FieldEncodingStrategyPtr(std::make_shared<encodings::structural::StructuralEncodingStrategy>());
    case VexilFileVersion::Legacy:
    default:
      return pv::Err(invalid_input(
          "files of the legacy version are not written through the second-format encoders; use version 2.0"));
  }
}

Result<BatchEncoder> BatchEncoder::try_new(const Schema& schema, const FieldEncodingStrategy& strategy,
                                           const EncodingOptions& options) {
  ColumnIndexSequence seq;
  BatchEncoder out;
  for (const auto& f : schema.fields)
    out.field_encoders.push_back(PV_TRY(strategy.create_field_encoder(strategy, f, seq, options)));
  out.field_id_to_column_index = std::move(seq.mapping);
  return out;
}

uint32_t BatchEncoder::num_columns() const {
  uint32_t n = 0;
  for (const auto& e : field_encoders) n += e->num_columns();
  return n;
}

// ---------------------------------------------------------------------------
// In-memory file images.

namespace {

struct ImageBuilder {
  std::vector<uint8_t> bytes;
  std::pair<uint64_t, uint64_t> add(const VexilBuffer& b) {
    uint64_t pos = bytes.size();
    bytes.insert(bytes.end(), b.data(), b.data() + b.size());
    while (bytes.size() % kPageBufferAlignment != 0) bytes.push_back(0x48);
    return {pos, b.size()};
  }
};

}  // namespace

Task<Result<EncodedBatch>> encode_batch(col::RecordBatch batch, EncodingOptions options,
                                        FieldEncodingStrategyPtr strategy) {
  std::vector<col::RecordBatch> batches;
  batches.push_back(std::move(batch));
  co_return co_await encode_batches(std::move(batches), std::move(options), std::move(strategy));
}

Task<Result<EncodedBatch>> encode_batches(std::vector<col::RecordBatch> batches, EncodingOptions options,
                                          FieldEncodingStrategyPtr strategy) {
  if (batches.empty()) co_return pv::Err(invalid_input("no batch to encode"));
  if (!strategy) {
    auto s = default_encoding_strategy(VexilFileVersion::V2_0);
    if (!s) co_return pv::Err(std::move(s).error());
    strategy = std::move(s).value();
  }
  auto schema = vexil_core::datatypes::schema::schema_from_arrow_schema(*batches[0].schema());
  if (!schema) co_return pv::Err(std::move(schema).error());
  vexil_core::datatypes::schema::schema_set_field_ids(schema.value());
  auto encoder = BatchEncoder::try_new(schema.value(), *strategy, options);
  if (!encoder) co_return pv::Err(std::move(encoder).error());
  auto& enc = encoder.value();
  OutOfLineBuffers external(0, options.buffer_alignment);
  uint64_t rows = 0;
  std::vector<EncodeTask> tasks;
  for (const auto& b : batches) {
    const uint64_t n = uint64_t(b.num_rows());
    for (size_t i = 0; i < enc.field_encoders.size(); ++i) {
      auto t = enc.field_encoders[i]->maybe_encode(b.column(i), external, nullptr, rows, n);
      if (!t) co_return pv::Err(std::move(t).error());
      for (auto& x : t.value()) tasks.push_back(std::move(x));
    }
    rows += n;
  }
  for (auto& e : enc.field_encoders) {
    auto t = e->flush(external);
    if (!t) co_return pv::Err(std::move(t).error());
    for (auto& x : t.value()) tasks.push_back(std::move(x));
  }
  std::vector<EncodedPage> pages;
  auto encoded = co_await take_pages_in_order(std::move(tasks), [&pages](EncodedPage p) -> Task<Status> {
    pages.push_back(std::move(p));
    co_return Status{};
  });
  if (!encoded) co_return pv::Err(std::move(encoded).error());
  std::vector<EncodedColumn> columns;
  for (auto& e : enc.field_encoders) {
    auto c = co_await e->finish(external);
    if (!c) co_return pv::Err(std::move(c).error());
    for (auto& x : c.value()) columns.push_back(std::move(x));
  }
  for (auto& c : columns)
    for (auto& p : c.final_pages) pages.push_back(std::move(p));
  std::vector<std::shared_ptr<decoder::ColumnInfo>> infos;
  for (size_t i = 0; i < columns.size(); ++i) {
    auto info = std::make_shared<decoder::ColumnInfo>();
    info->index = uint32_t(i);
    info->encoding = columns[i].encoding;
    infos.push_back(std::move(info));
  }
  ImageBuilder image;
  for (const auto& b : external.take_buffers()) image.add(b);
  for (auto& p : pages) {
    if (p.column_idx >= infos.size()) co_return pv::Err(Error::internal("a page names a column that does not exist"));
    decoder::PageInfo info{p.num_rows, p.row_number, std::move(p.page_description), {}};
    for (const auto& b : p.data) info.buffer_offsets_and_sizes.push_back(image.add(b));
    infos[p.column_idx]->page_infos.push_back(std::move(info));
  }
  for (size_t i = 0; i < columns.size(); ++i)
    for (const auto& b : columns[i].column_buffers) infos[i]->buffer_offsets_and_sizes.push_back(image.add(b));
  EncodedBatch out;
  out.data = pv::Bytes::from_vector(std::move(image.bytes));
  for (auto& i : infos) out.page_table.push_back(std::move(i));
  out.schema = batches[0].schema();
  out.num_rows = rows;
  co_return out;
}

decoder::BatchTaskStream decode_encoded_batch(const EncodedBatch& encoded, decoder::RowSelection selection,
                                              uint32_t batch_size, EncodingsIoPtr io) {
  if (!io) io = InMemoryEncodingsIo::make(encoded.data);
  decoder::DecodeConfig config;
  config.io = std::move(io);
  config.batch_size = batch_size;
  return decoder::open_decode_stream(encoded.page_table, std::move(selection), {},
                                     decoder::default_column_indices(*encoded.schema), encoded.schema,
                                     std::move(config));
}

}  // namespace vexil_encoding::encoder
