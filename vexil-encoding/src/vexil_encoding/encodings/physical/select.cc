// From a stored 2.0 page description to its page scheduler. Descriptions
// come from files, so every member, buffer reference and width is checked.
#include <fmt/format.h>

#include "vexil_encoding/encodings/physical/bitpack_fastlanes.h"
#include "vexil_encoding/encodings/physical/fsst.h"
#include "vexil_encoding/encodings/physical/packed_struct.h"
#include "vexil_encoding/encodings/physical/physical.h"
#include "vexil_encoding/errors.h"
#include "vexil_encoding/format.h"

namespace vexil_encoding::encodings::physical {

namespace {

// Bounds the mutual recursion of select and select_message, whose depth a stored description would
// otherwise set. The top description has depth 0, so depth 64 is still read and 65 is refused.
constexpr uint32_t kMaxDepth = 64;

// Declared ahead because select_message and select call each other: one handles a message, the
// other the boxed child of a message.
Result<PageSchedulerPtr> select(const pv::protogen::Box<pb::ArrayEncoding>& encoding, const PageBufferLocations& loc,
                                const col::DataType& type, uint32_t depth, std::string_view what);

// A Flat description of values of whole bytes (not a 1-bit bitmap).
bool is_byte_values(const pb::ArrayEncoding& e) {
  // A null result means the description is of another kind. A width of 0 or 12 bits still counts
  // as byte values here and is refused later, by select_values.
  const auto* f = e.get_flat();
  return f && f->bits_per_value != 1;
}

// The scheduler of a Flat description of values of whole bytes.
Result<ValuePageScheduler> select_values(const pb::Flat& f, const PageBufferLocations& loc) {
  // Zero needs its own test, since 0 % 8 is 0 and would pass as a width of no bytes. A width of 12
  // fails the remainder test.
  if (f.bits_per_value == 0 || f.bits_per_value % 8 != 0)
    return pv::Err(not_supported(
        fmt::format("not yet implemented: bits_per_value ({}) that is not a multiple of 8", f.bits_per_value)));
  auto [pos, size] = PV_TRY(locate_buffer(f.buffer, loc));
  // Stays at its default when the description names no compression. An unknown scheme name ends
  // the selection with the parser's error.
  CompressionConfig config;
  if (f.compression) {
    config.scheme = PV_TRY(parse_compression_scheme(f.compression->scheme));
    config.level = f.compression->level;
  }
  // The width passes from bits to bytes here: 32 bits per value give a scheduler of 4 bytes per
  // value.
  return ValuePageScheduler(f.bits_per_value / 8, pos, size, config);
}

// Builds the scheduler tree from the leaves up. Each branch first selects its children one level
// deeper, then wraps them in its own scheduler, so an error in a child ends the whole selection
// before a parent exists. The type steers only some branches and is otherwise handed down
// unchanged.
Result<PageSchedulerPtr> select_message(const pb::ArrayEncoding& e, const PageBufferLocations& loc,
                                        const col::DataType& type, uint32_t depth) {
  if (depth > kMaxDepth) return pv::Err(corrupt_page("a page description nests too deeply"));
  if (auto* f = e.get_flat()) {
    // One bit per value is a bitmap, where a row need not start on a byte, so it gets a scheduler
    // of its own.
    if (f->bits_per_value != 1)
      return PageSchedulerPtr(std::make_shared<ValuePageScheduler>(PV_TRY(select_values(*f, loc))));
    auto [pos, size] = PV_TRY(locate_buffer(f->buffer, loc));
    return PageSchedulerPtr(std::make_shared<DenseBitmapScheduler>(pos, size));
  }
  if (auto* n = e.get_nullable()) {
    if (auto* nn = n->get_no_nulls()) {
      // No validity child exists in this form, so the scheduler is given a null one together with
      // BasicMode::None.
      auto values = PV_TRY(select(nn->values, loc, type, depth + 1, "NoNull.values"));
      return PageSchedulerPtr(std::make_shared<BasicPageScheduler>(BasicMode::None, nullptr, std::move(values)));
    }
    if (auto* sn = n->get_some_nulls()) {
      auto validity = PV_TRY(select(sn->validity, loc, type, depth + 1, "SomeNull.validity"));
      auto values = PV_TRY(select(sn->values, loc, type, depth + 1, "SomeNull.values"));
      return PageSchedulerPtr(
          std::make_shared<BasicPageScheduler>(BasicMode::Some, std::move(validity), std::move(values)));
    }
    // A page of nulls alone has neither validity nor values to read. Both children are null, and
    // no buffer is looked up.
    if (n->get_all_nulls())
      return PageSchedulerPtr(std::make_shared<BasicPageScheduler>(BasicMode::All, nullptr, nullptr));
    return pv::Err(corrupt_page("a Nullable page description has no nullability"));
  }
  if (auto* l = e.get_fixed_size_list()) {
    if (l->dimension == 0) return pv::Err(corrupt_page("a FixedSizeList page description has dimension 0"));
    auto items = PV_TRY(select(l->items, loc, type, depth + 1, "FixedSizeList.items"));
    return PageSchedulerPtr(std::make_shared<FixedListScheduler>(std::move(items), l->dimension));
  }
  // Only the offsets are scheduled here. Their scheduler is returned as it is, with no list
  // scheduler around it.
  if (auto* li = e.get_list()) return select(li->offsets, loc, type, depth + 1, "List.offsets");
  if (auto* b = e.get_binary()) {
    auto indices = PV_TRY(select(b->indices, loc, type, depth + 1, "Binary.indices"));
    auto bytes = PV_TRY(select(b->bytes, loc, type, depth + 1, "Binary.bytes"));
    // The width of the offsets follows the column's type and not the stored indices: 64 bits for
    // the two large types, 32 for every other type.
    uint32_t bits = (type.id() == col::TypeId::LargeBinary || type.id() == col::TypeId::LargeUtf8) ? 64 : 32;
    return PageSchedulerPtr(
        std::make_shared<BinaryPageScheduler>(std::move(indices), std::move(bytes), bits, b->null_adjustment));
  }
  if (auto* d = e.get_dictionary()) {
    bool is_dict = type.id() == col::TypeId::Dictionary;
    // A column of dictionary type keeps its entries as they are read, so
    // they are read as its value type: under the dictionary type itself,
    // entries of large strings would be read with 32-bit offsets and give a
    // dictionary of another type than the column's.
    col::DataType key_type = is_dict ? type.dictionary_key() : type;
    col::DataType value_type = is_dict ? type.dictionary_value() : type;
    auto indices = PV_TRY(select(d->indices, loc, key_type, depth + 1, "Dictionary.indices"));
    auto items = PV_TRY(select(d->items, loc, value_type, depth + 1, "Dictionary.items"));
    // The flag is true when the column is not of dictionary type. A Utf8 column stored this way
    // has its indices and items both selected under Utf8 and passes true; a dictionary column
    // passes false.
    return PageSchedulerPtr(std::make_shared<DictionaryPageScheduler>(std::move(indices), std::move(items),
                                                                      d->num_dictionary_items, !is_dict, type));
  }
  if (auto* bp = e.get_bitpacked()) {
    auto [pos, size] = PV_TRY(locate_buffer(bp->buffer, loc));
    uint64_t b = bp->compressed_bits_per_value, u = bp->uncompressed_bits_per_value;
    // The test b > u below does not catch a packed width of 0, so it is refused on its own.
    if (b == 0) return pv::Err(corrupt_page("a Bitpacked page description has 0 bits per value"));
    // BitpackedDecoder writes u / 8 bytes for each value, so u must be a whole integer width and
    // the b packed bits must fit in it. Packing 12 bits into 16 is accepted, 17 into 16 is not.
    if ((u != 8 && u != 16 && u != 32 && u != 64) || b > u)
      return pv::Err(corrupt_page(fmt::format("a Bitpacked page description packs {} bits into {}", b, u)));
    return PageSchedulerPtr(std::make_shared<BitpackedScheduler>(b, u, pos, size, bp->signed_));
  }
  if (auto* bn = e.get_bitpacked_for_non_neg()) {
    auto [pos, size] = PV_TRY(locate_buffer(bn->buffer, loc));
    uint64_t w = bn->compressed_bits_per_value, t = bn->uncompressed_bits_per_value;
    // A value width other than 8, 16, 32 or 64 bits is refused by the page's
    // decode; a packed width that the value width cannot hold, here.
    const bool whole_width = t == 8 || t == 16 || t == 32 || t == 64;
    if (w == 0 || (whole_width && w > t))
      return pv::Err(corrupt_page(fmt::format("a BitpackedForNonNeg page description packs {} bits into {}", w, t)));
    return PageSchedulerPtr(std::make_shared<BitpackedForNonNegScheduler>(w, t, pos, size));
  }
  if (auto* fb = e.get_fixed_size_binary()) {
    // Offsets are made for this page from the fixed width, so only a type that has offsets can be
    // read from it.
    if (!type.is_byte_array()) return pv::Err(not_supported("FixedSizeBinary only supports binary and utf8 types"));
    if (fb->byte_width == 0) return pv::Err(corrupt_page("a FixedSizeBinary page description has width 0"));
    auto bytes = PV_TRY(select(fb->bytes, loc, type, depth + 1, "FixedSizeBinary.bytes"));
    // Bytes per offset, not bits: 8 where the type has 8-byte offsets, else 4.
    uint32_t per_offset = type.offset_width() == 8 ? 8 : 4;
    return PageSchedulerPtr(
        std::make_shared<FixedSizeBinaryPageScheduler>(std::move(bytes), fb->byte_width, per_offset));
  }
  if (auto* fs = e.get_fsst()) {
    if (!type.is_byte_array())
      return pv::Err(corrupt_page(fmt::format("an Fsst page was stored for a {} field", type.to_string())));
    // The inner description is selected under the same string or binary type, and the symbol table
    // is copied into a vector of the scheduler's own, so it does not depend on the message
    // afterwards.
    auto inner = PV_TRY(select(fs->binary, loc, type, depth + 1, "Fsst.binary"));
    return PageSchedulerPtr(std::make_shared<FsstPageScheduler>(
        std::move(inner), std::vector<uint8_t>(fs->symbol_table.begin(), fs->symbol_table.end())));
  }
  if (auto* ps = e.get_packed_struct()) {
    // One child description per field of the struct, in field order.
    if (type.id() != col::TypeId::Struct || ps->inner.size() < type.fields().size())
      return pv::Err(corrupt_page(fmt::format("a packed struct page of {} children was stored for a {} field",
                                              ps->inner.size(), type.to_string())));
    std::vector<PageSchedulerPtr> inner;
    // The children are held by value and not in a box, so select_message is called directly and
    // there is no empty box to test. Each child takes the type of the field at its own position.
    for (size_t i = 0; i < type.fields().size(); ++i)
      inner.push_back(PV_TRY(select_message(ps->inner[i], loc, type.fields()[i]->type(), depth + 1)));
    auto [pos, size] = PV_TRY(locate_buffer(ps->buffer, loc));
    return make_packed_struct_scheduler(std::move(inner), type, pos, size);
  }
  // Index 0 is the state with no encoding set, which is a corrupt page. Any other kind that gets
  // this far is a known one without a branch above, and is reported as not supported.
  if (e.array_encoding.index() == 0) return pv::Err(corrupt_page("a page description has no encoding"));
  return pv::Err(
      not_supported(fmt::format("the page encoding {} is not read in 2.0 files", format::array_encoding_kind(e))));
}

// Refuses an empty box before it is dereferenced and names the lacking member in the error. The
// depth is passed on as given, since the caller has already added 1.
Result<PageSchedulerPtr> select(const pv::protogen::Box<pb::ArrayEncoding>& encoding, const PageBufferLocations& loc,
                                const col::DataType& type, uint32_t depth, std::string_view what) {
  if (!encoding) return pv::Err(corrupt_page(fmt::format("a page description lacks {}", what)));
  return select_message(*encoding, loc, type, depth);
}

}  // namespace

// Turns a buffer reference into its file position and size. The type picks one of three tables
// (page, column or file) and the index picks the entry in it.
Result<std::pair<uint64_t, uint64_t>> locate_buffer(const std::optional<pb::Buffer>& buffer,
                                                    const PageBufferLocations& locations) {
  if (!buffer) return pv::Err(corrupt_page("a page description lacks its buffer"));
  std::span<const std::pair<uint64_t, uint64_t>> table;
  switch (int32_t(buffer->buffer_type)) {
    case 0:
      table = locations.page;
      break;
    case 1:
      table = locations.column;
      break;
    case 2:
      table = locations.file;
      break;
    default:
      return pv::Err(corrupt_page(fmt::format("unknown buffer type {}", int32_t(buffer->buffer_type))));
  }
  // An empty table refuses every index, 0 included.
  if (buffer->buffer_index >= table.size())
    return pv::Err(corrupt_page(
        fmt::format("buffer {} is outside the {} buffers of its table", buffer->buffer_index, table.size())));
  auto [pos, size] = table[buffer->buffer_index];
  // The sum is unsigned and wraps, so a sum below pos means overflow. The schedulers add offsets
  // inside the buffer to pos and rely on this test to keep those sums from wrapping.
  if (pos + size < pos) return pv::Err(corrupt_page("a buffer ends past the largest file position"));
  return std::make_pair(pos, size);
}

Result<PageSchedulerPtr> scheduler_for_encoding(const pb::ArrayEncoding& encoding, const PageBufferLocations& locations,
                                                const col::DataType& data_type) {
  return select_message(encoding, locations, data_type, 0);
}

// Alternatives 1 and 2 lie inside the slot and alternative 3 is a pointer to a scheduler
// elsewhere. The result is borrowed: it must not be used after the slot is rebuilt or destroyed. A
// slot that holds none of them gives null.
const PageScheduler* PageSchedulerSlot::get() const {
  switch (held_.index()) {
    case 1:
      return &std::get<1>(held_);
    case 2:
      return &std::get<2>(held_);
    case 3:
      return std::get<3>(held_).get();
    default:
      return nullptr;
  }
}

// Plain byte values, bare or under a Nullable without nulls, are built in place in the slot, with
// no separate shared object. Everything else goes through select_message. An error returns before
// held_ is replaced, so the slot keeps what it had.
Status PageSchedulerSlot::build(const pb::ArrayEncoding& encoding, const PageBufferLocations& locations,
                                const col::DataType& data_type) {
  if (is_byte_values(encoding)) {
    held_.emplace<ValuePageScheduler>(PV_TRY(select_values(*encoding.get_flat(), locations)));
    return {};
  }
  if (const auto* n = encoding.get_nullable()) {
    const auto* none = n->get_no_nulls();
    // A missing child or a bitmap child is not an error here. It falls through to select_message,
    // which reports the first and builds the second.
    if (none && none->values && is_byte_values(*none->values)) {
      held_.emplace<NoNullValuesScheduler>(PV_TRY(select_values(*none->values->get_flat(), locations)));
      return {};
    }
  }
  held_.emplace<PageSchedulerPtr>(PV_TRY(select_message(encoding, locations, data_type, 0)));
  return {};
}

}  // namespace vexil_encoding::encodings::physical
