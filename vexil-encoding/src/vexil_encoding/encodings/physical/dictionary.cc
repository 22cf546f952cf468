// Dictionary pages: u8 keys over the page's distinct strings (0 = null,
// k = entry k - 1), and Arrow dictionary columns stored as their keys and
// values. Every read of a page reads its whole dictionary.
#include <cstring>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "vexil_encoding/encodings/physical/physical.h"
#include "vexil_encoding/errors.h"
#include "vexil_encoding/format.h"

namespace vexil_encoding::encodings::physical {

using data::AllNullDataBlock;
using data::DictionaryDataBlock;
using data::FixedWidthDataBlock;
using data::NullableDataBlock;
using data::VariableWidthBlock;
using pv::runtime::Task;
using vexil_core::Error;

namespace {

// A variable-width block seen as optional strings.
struct StringView {
  // The view owns nothing: both pointers lead into the block it was made from, which has to
  // outlive it.
  const VariableWidthBlock* values = nullptr;
  const uint8_t* validity = nullptr;
  uint64_t num_values = 0;

  bool valid(uint64_t i) const { return !validity || ((validity[i / 8] >> (i % 8)) & 1); }
  int64_t offset(uint64_t i) const {
    // Offsets are copied out with memcpy because the buffer need not be aligned for its integers.
    const uint8_t* p = values->offsets.data();
    if (values->bits_per_offset == 32) {
      int32_t v;
      std::memcpy(&v, p + i * 4, 4);
      return v;
    }
    int64_t v;
    std::memcpy(&v, p + i * 8, 8);
    return v;
  }
  // Makes no check of its own; it relies on view_strings having shown that the offsets never fall
  // and stay within the data.
  std::string_view value(uint64_t i) const {
    int64_t s = offset(i), e = offset(i + 1);
    return std::string_view(reinterpret_cast<const char*>(values->data.data()) + s, size_t(e - s));
  }
};

// Checks offsets and validity against the buffers so that reading them is safe.
Result<StringView> view_strings(const DataBlock& block, std::string_view what) {
  StringView v;
  const DataBlock* inner = &block;
  if (auto* n = std::get_if<NullableDataBlock>(&block.variant())) {
    inner = n->data.get();
    v.validity = n->nulls.data();
    auto count = PV_TRY(inner->num_values());
    if (n->nulls.size() * 8 < count) return pv::Err(corrupt_page(fmt::format("{}: validity too short", what)));
  }
  auto* vw = std::get_if<VariableWidthBlock>(&inner->variant());
  if (!vw) return pv::Err(corrupt_page(fmt::format("{}: expected strings, got a {} block", what, inner->name())));
  v.values = vw;
  v.num_values = vw->num_values;
  // n strings need n + 1 offsets, since each string ends where the next begins: 3 strings with
  // 32-bit offsets need 16 bytes. The width is tested as well because offset() reads anything but
  // 32 as 64 bits.
  if ((vw->bits_per_offset != 32 && vw->bits_per_offset != 64) ||
      vw->offsets.size() < (vw->num_values + 1) * (vw->bits_per_offset / 8))
    return pv::Err(corrupt_page(fmt::format("{}: bad offsets", what)));
  int64_t prev = v.offset(0);
  if (prev < 0) return pv::Err(corrupt_page(fmt::format("{}: bad offsets", what)));
  for (uint64_t i = 1; i <= vw->num_values; ++i) {
    int64_t cur = v.offset(i);
    // Offsets that never fall keep e - s in value() from going negative. The first comparison also
    // shows that cur is not negative, as prev is not, before it is cast to unsigned.
    if (cur < prev || uint64_t(cur) > vw->data.size())
      return pv::Err(corrupt_page(fmt::format("{}: bad offsets", what)));
    prev = cur;
  }
  return v;
}

// Turns keys into plain strings by copying each row's entry out of the page's dictionary, so a
// decoded batch no longer refers to the dictionary.
class DictionaryPageDecoder final : public PrimitivePageDecoder {
 public:
  DictionaryPageDecoder(std::shared_ptr<DataBlock> dictionary, StringView strings, PageDecoderPtr keys)
      : dictionary_(std::move(dictionary)), strings_(strings), keys_(std::move(keys)) {}

  // With the entries "a" and "bb", keys 2, 0, 1 give the bytes "bba", the offsets 0, 2, 2, 3 and
  // valid bits for rows 0 and 2. A null row repeats the offset before it and so has no length.
  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    auto keys = PV_TRY(keys_->decode(rows_to_skip, num_rows));
    auto* fw = std::get_if<FixedWidthDataBlock>(&keys.variant());
    if (!fw || fw->bits_per_value != 8 || fw->data.size() < num_rows)
      return pv::Err(corrupt_page("the keys of a dictionary page are not 8-bit values"));
    const uint8_t* k = fw->data.data();
    std::vector<int32_t> offsets{0};
    offsets.reserve(size_t(num_rows) + 1);
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> bits(size_t((num_rows + 7) / 8), 0);
    bool any_null = false;
    for (uint64_t i = 0; i < num_rows; ++i) {
      uint8_t key = k[i];
      bool valid = key != 0;
      if (valid) {
        uint64_t entry = key - 1u;
        // The keys index the page's strings as an Arrow dictionary does: one
        // past them is refused as that dictionary would refuse it.
        if (entry >= strings_.num_values)
          return pv::Err(Error::arrow(
              fmt::format("dictionary key {} is past the {} entries of its page", key, strings_.num_values)));
        // A key other than 0 can still read as null, if its entry is null in the dictionary.
        valid = strings_.valid(entry);
        if (valid) {
          auto s = strings_.value(entry);
          bytes.insert(bytes.end(), s.begin(), s.end());
          // Tested after every string added, so the cast to int32_t below cannot overflow.
          if (bytes.size() > size_t(INT32_MAX))
            return pv::Err(invalid_input("the strings of one batch do not fit 32-bit offsets"));
        }
      }
      if (valid)
        bits[i / 8] |= uint8_t(1u << (i % 8));
      else
        any_null = true;
      offsets.push_back(int32_t(bytes.size()));
    }
    DataBlock values(VariableWidthBlock{VexilBuffer(std::move(bytes)), VexilBuffer::from_typed_list(std::move(offsets)),
                                        32, num_rows, statistics::new_block_info()});
    // A batch without nulls is returned as bare strings and its bitmap is dropped; that includes a
    // batch of no rows.
    if (!any_null) return values;
    return DataBlock(NullableDataBlock{std::make_unique<DataBlock>(std::move(values)), VexilBuffer(std::move(bits)),
                                       statistics::new_block_info()});
  }

 private:
  std::shared_ptr<DataBlock> dictionary_;  // keeps `strings_` alive
  StringView strings_;
  PageDecoderPtr keys_;
};

// Hands the keys on without expanding them. Here key k means entry k, with no key set aside for
// null, so a null can be stored as a key that leads to a null entry.
class DictionaryBlockPageDecoder final : public PrimitivePageDecoder {
 public:
  DictionaryBlockPageDecoder(DataBlock dictionary, uint64_t num_items, PageDecoderPtr keys)
      : dictionary_(std::move(dictionary)), num_items_(num_items), keys_(std::move(keys)) {}

  Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const override {
    auto keys = PV_TRY(keys_->decode(rows_to_skip, num_rows));
    auto* fw = std::get_if<FixedWidthDataBlock>(&keys.variant());
    if (!fw ||
        (fw->bits_per_value != 8 && fw->bits_per_value != 16 && fw->bits_per_value != 32 && fw->bits_per_value != 64) ||
        fw->data.size() < num_rows * fw->bits_per_value / 8)
      return pv::Err(corrupt_page("the keys of a dictionary page are not integers"));
    const uint64_t w = fw->bits_per_value / 8;
    // Keys are checked here too, though they are handed on as stored: a key
    // past the dictionary would index outside it wherever the column is read.
    for (uint64_t i = 0; i < num_rows; ++i) {
      // Starting from 0 widens a narrow key without its sign, so an int8 key of -1 becomes 255 and
      // is refused unless the dictionary has more than 255 entries. With 3 entries, keys 0 to 2
      // pass.
      uint64_t key = 0;
      std::memcpy(&key, fw->data.data() + i * w, size_t(w));
      if (key >= num_items_)
        return pv::Err(
            corrupt_page(fmt::format("dictionary key {} is past the {} entries of its page", key, num_items_)));
    }
    // decode is const and can be called for several batches, so each result gets its own clone and
    // the member stays in place.
    auto dict = PV_TRY(dictionary_.try_clone());
    return DataBlock(DictionaryDataBlock{std::move(*fw), std::make_unique<DataBlock>(std::move(dict))});
  }

 private:
  DataBlock dictionary_;
  uint64_t num_items_;
  PageDecoderPtr keys_;
};

// Waits for the dictionary first and decodes all of it, then waits for the keys' decoder, which is
// kept and called batch by batch. should_decode_dict picks the result: strings rebuilt row by row,
// or keys handed on beside their dictionary.
Task<Result<PageDecoderPtr>> load_dictionary(PageLoad items_load, PageLoad keys_load, uint32_t num_items,
                                             bool should_decode_dict) {
  auto items = co_await std::move(items_load).wait();
  if (!items) co_return pv::Err(std::move(items).error());
  auto block = items.value()->decode(0, num_items);
  if (!block) co_return pv::Err(std::move(block).error());
  auto keys = co_await std::move(keys_load).wait();
  if (!keys) co_return pv::Err(std::move(keys).error());
  if (should_decode_dict) {
    // Held by shared_ptr so that the block keeps its address when it is passed to the decoder,
    // since the view made below points into it. For the same reason the block must be replaced, if
    // at all, before that view is taken.
    auto dict = std::make_shared<DataBlock>(std::move(block).value());
    if (dict->is<AllNullDataBlock>()) {
      // A dictionary of nulls only: every key reads as null.
      auto n = PV_CO_TRY(dict->num_values());
      std::vector<int32_t> zeros(size_t(n) + 1, 0);
      *dict = DataBlock(NullableDataBlock{
          std::make_unique<DataBlock>(VariableWidthBlock{VexilBuffer(), VexilBuffer::from_typed_list(std::move(zeros)),
                                                         32, n, statistics::new_block_info()}),
          VexilBuffer(std::vector<uint8_t>(size_t((n + 7) / 8), 0)), statistics::new_block_info()});
    }
    auto view = view_strings(*dict, "dictionary page");
    if (!view) co_return pv::Err(std::move(view).error());
    if (view.value().num_values != num_items)
      co_return pv::Err(corrupt_page("a dictionary page holds fewer entries than it declares"));
    co_return PageDecoderPtr(
        std::make_shared<DictionaryPageDecoder>(std::move(dict), view.value(), std::move(keys).value()));
  }
  DataBlock dict = std::move(block).value().share_and_clone();
  co_return PageDecoderPtr(
      std::make_shared<DictionaryBlockPageDecoder>(std::move(dict), num_items, std::move(keys).value()));
}

// Two kinds of failure come out here: an abnormal end of the task, reported as an internal error,
// and the load's own error, passed on unchanged.
Task<Result<PageDecoderPtr>> join_load(pv::runtime::JoinHandle<Result<PageDecoderPtr>> handle) {
  auto r = co_await handle.join();
  if (!r) co_return pv::Err(Error::internal("a page load task ended abnormally: " + r.error().message));
  co_return std::move(r).value();
}

}  // namespace

// ---------------------------------------------------------------------------

void DictionaryEncoder::debug_fmt(pv::DebugWriter& w) const {
  w.record("DictionaryEncoder")
      .field_with("indices_encoder", [&](pv::DebugWriter& w) { indices_encoder_->debug_fmt(w); })
      .field_with("items_encoder", [&](pv::DebugWriter& w) { items_encoder_->debug_fmt(w); })
      .finish();
}

// Gives each distinct string a key in order of first appearance. The rows "a", null, "b", "a" give
// keys 1, 0, 2, 1 and the items "a" and "b" with offsets 0, 1, 2. A page with too many distinct
// strings goes whole to fallback_ and the keys made so far are dropped.
Result<EncodedArray> DictionaryEncoder::encode(DataBlock data, const col::DataType& data_type,
                                               uint32_t& buffer_index) const {
  if (data_type.id() != col::TypeId::Utf8)
    return pv::Err(
        invalid_input(fmt::format("DictionaryEncoder only supports string arrays but got {}", data_type.to_string())));
  uint64_t n = PV_TRY(data.num_values());
  // Filled with 0, so a null row needs no write and the loop can just skip it.
  std::vector<uint8_t> keys(static_cast<size_t>(n), 0);
  std::vector<int32_t> item_offsets{0};
  std::vector<uint8_t> item_bytes;
  if (!data.is<AllNullDataBlock>()) {
    auto strings = PV_TRY(view_strings(data, "dictionary encoder"));
    // The map's strings are views into `data`, which therefore must not be moved or changed while
    // the map is in use.
    std::unordered_map<std::string_view, uint8_t> index;
    for (uint64_t i = 0; i < n; ++i) {
      if (!strings.valid(i)) continue;
      auto s = strings.value(i);
      auto it = index.find(s);
      if (it == index.end()) {
        // Reached only for a string not seen before, so a full dictionary still accepts repeats.
        // No encoder has run yet, so buffer_index is still what the caller passed and the fallback
        // numbers its buffers from there.
        if (index.size() == kMaxDictionaryEntries) {
          // A 256th distinct value: u8 keys cannot address it.
          return fallback_->encode(std::move(data), data_type, buffer_index);
        }
        it = index.emplace(s, uint8_t(index.size() + 1)).first;
        item_bytes.insert(item_bytes.end(), s.begin(), s.end());
        item_offsets.push_back(int32_t(item_bytes.size()));
      }
      keys[size_t(i)] = it->second;
    }
  }
  DataBlock items;
  // Only the leading 0 is present when no string was seen, as on a page of nulls or one without
  // rows. The dictionary is then a single null entry, which load_dictionary turns back into a
  // strings block when it decodes the page.
  if (item_offsets.size() == 1) {
    items = DataBlock(AllNullDataBlock{1});
  } else {
    uint64_t count = item_offsets.size() - 1;
    items = DataBlock(VariableWidthBlock{VexilBuffer(std::move(item_bytes)),
                                         VexilBuffer::from_typed_list(std::move(item_offsets)), 32, count,
                                         statistics::new_block_info()});
    PV_TRY(statistics::compute_stat(items));
  }
  uint32_t num_items = uint32_t(PV_TRY(items.num_values()));
  DataBlock key_block(FixedWidthDataBlock{VexilBuffer(std::move(keys)), 8, n, statistics::new_block_info()});
  PV_TRY(statistics::compute_stat(key_block));
  // buffer_index is passed on by reference, so the keys' buffers are numbered first and the items'
  // buffers follow.
  auto enc_keys = PV_TRY(indices_encoder_->encode(std::move(key_block), col::DataType::uint8(), buffer_index));
  auto enc_items = PV_TRY(items_encoder_->encode(std::move(items), col::DataType::utf8(), buffer_index));
  // DictionaryDataBlock holds its indices as a fixed-width block, so the output of an indices
  // encoder that returns another kind cannot be stored here.
  auto* kfw = std::get_if<FixedWidthDataBlock>(&enc_keys.data.variant());
  if (!kfw) return pv::Err(Error::internal("dictionary keys must encode to fixed-width data"));
  return EncodedArray{
      DataBlock(DictionaryDataBlock{std::move(*kfw), std::make_unique<DataBlock>(std::move(enc_items.data))}),
      format::dictionary_encoding(std::move(enc_keys.encoding), std::move(enc_items.encoding), num_items)};
}

void AlreadyDictionaryEncoder::debug_fmt(pv::DebugWriter& w) const {
  w.record("AlreadyDictionaryEncoder")
      .field_with("indices_encoder", [&](pv::DebugWriter& w) { indices_encoder_->debug_fmt(w); })
      .field_with("items_encoder", [&](pv::DebugWriter& w) { items_encoder_->debug_fmt(w); })
      .finish();
}

// Stores a column that is a dictionary already, so the keys keep their meaning: none is reserved
// for null, and there is no fallback.
Result<EncodedArray> AlreadyDictionaryEncoder::encode(DataBlock data, const col::DataType& data_type,
                                                      uint32_t& buffer_index) const {
  if (data_type.id() != col::TypeId::Dictionary) return pv::Err(Error::internal("Expected dictionary type"));
  const col::DataType& key_type = data_type.dictionary_key();
  const col::DataType& value_type = data_type.dictionary_value();
  if (auto* an = std::get_if<AllNullDataBlock>(&data.variant())) {
    // Copied out because `an` points into `data`, which is replaced below. The page becomes n zero
    // keys that all lead to one null entry: 5 rows with int16 keys take 10 zero bytes.
    uint64_t n = an->num_values;
    uint64_t w = uint64_t(key_type.primitive_width().value_or(4));
    data = DataBlock(DictionaryDataBlock{FixedWidthDataBlock{VexilBuffer(std::vector<uint8_t>(size_t(n * w), 0)), w * 8,
                                                             n, statistics::new_block_info()},
                                         std::make_unique<DataBlock>(AllNullDataBlock{1})});
  }
  auto* d = std::get_if<DictionaryDataBlock>(&data.variant());
  if (!d) return pv::Err(Error::internal("Expected dictionary data"));
  uint32_t num_items = uint32_t(PV_TRY(d->dictionary->num_values()));
  // Keys widened past the key type (a null entry beyond its last key)
  // could not be read back as the column's type.
  if (d->indices.bits_per_value > uint64_t(8 * key_type.primitive_width().value_or(0)))
    return pv::Err(not_supported(
        fmt::format("a page of the dictionary column of type {} needs {} keys with its null entry, more than {} holds",
                    data_type.to_string(), num_items, key_type.to_string())));
  auto enc_keys = PV_TRY(indices_encoder_->encode(DataBlock(std::move(d->indices)), key_type, buffer_index));
  auto enc_items = PV_TRY(items_encoder_->encode(std::move(*d->dictionary), value_type, buffer_index));
  auto* kfw = std::get_if<FixedWidthDataBlock>(&enc_keys.data.variant());
  if (!kfw) return pv::Err(Error::internal("dictionary keys must encode to fixed-width data"));
  return EncodedArray{
      DataBlock(DictionaryDataBlock{std::move(*kfw), std::make_unique<DataBlock>(std::move(enc_items.data))}),
      format::dictionary_encoding(std::move(enc_keys.encoding), std::move(enc_items.encoding), num_items)};
}

void DictionaryPageScheduler::debug_fmt(pv::DebugWriter& w) const {
  w.record("DictionaryPageScheduler")
      .field_with("indices_scheduler", [&](pv::DebugWriter& w) { indices_scheduler_->debug_fmt(w); })
      .field_with("items_scheduler", [&](pv::DebugWriter& w) { items_scheduler_->debug_fmt(w); })
      .field("num_dictionary_items", num_dictionary_items_)
      .field("should_decode_dict", should_decode_dict_)
      .finish();
}

// Only the keys depend on the rows asked for. Which entries those keys lead to is not known until
// they are read, so the items are scheduled from 0 to the end.
PageLoad DictionaryPageScheduler::schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoPtr& io,
                                                  uint64_t top_level_row) const {
  auto keys = indices_scheduler_->schedule_ranges(ranges, io, top_level_row);
  // This range lives in the current stack frame, so the items scheduler has to take what it needs
  // from the span before it returns.
  const RowRange all_items{0, num_dictionary_items_};
  auto items = items_scheduler_->schedule_ranges(std::span(&all_items, 1), io, top_level_row);
  // Both reads are scheduled by now. Waiting for them and decoding the dictionary is left to a
  // task on the I/O executor, and join_load turns its handle back into a page load.
  auto handle = pv::runtime::spawn_joinable(
      pv::runtime::io_executor(),
      load_dictionary(std::move(items), std::move(keys), num_dictionary_items_, should_decode_dict_));
  return join_load(std::move(handle));
}

}  // namespace vexil_encoding::encodings::physical
