/*
 * Turns page and column encoding descriptions into debug text, packs and unpacks them as protobuf
 * `Any` messages, and builds common descriptions for encoders. Unpacking runs in two steps: the
 * envelope is walked in place to find the type URL and body, then the URL decides whether the body
 * is decoded as a legacy array encoding or as a structural page layout. The printers call each
 * other recursively, since descriptions nest, and write to one shared `DebugWriter`. The builders
 * select one alternative of the message and move the nested descriptions into it.
 */
#include "vexil_encoding/format.h"

#include <fmt/format.h>

#include "pv/protogen/wire.h"
#include "vexil_core/encoding_urls.h"

namespace pb::vexil::encodings {
std::string page_layout_type_url() { return std::string(PageLayout::kTypeUrl); }
std::string array_encoding_type_url() { return std::string(ArrayEncoding::kTypeUrl); }
std::string column_encoding_type_url() { return std::string(ColumnEncoding::kTypeUrl); }
}  // namespace pb::vexil::encodings

namespace vexil_encoding::format {

using vexil_core::Error;

namespace {

// Bytes that do not parse become an IO error; `what` names the message, so a broken envelope can
// be told from a broken body.
Error decode_error(std::string_view what, const pv::protogen::DecodeError& e) {
  return Error::io(pv::BoxError::msg(fmt::format("failed to decode {}: {}", what, e.display())));
}

void fmt_buffer(pv::DebugWriter& w, const std::optional<pb::Buffer>& b) {
  if (!b) {
    w.write("None");
    return;
  }
  w.write("Some(");
  // A type other than these three prints as Unknown, so a description with an unexpected value can
  // still be shown.
  std::string_view type = b->buffer_type == pb::Buffer_BufferType::page     ? "Page"
                          : b->buffer_type == pb::Buffer_BufferType::column ? "Column"
                          : b->buffer_type == pb::Buffer_BufferType::file   ? "File"
                                                                            : "Unknown";
  w.record("Buffer").field("buffer_index", b->buffer_index).field("buffer_type", pv::DebugRaw{type}).finish();
  w.write(")");
}

void fmt_compression(pv::DebugWriter& w, const std::optional<pb::Compression>& c) {
  if (!c) {
    w.write("None");
    return;
  }
  w.write("Some(");
  w.record("Compression").field("scheme", c->scheme).field("level", c->level).finish();
  w.write(")");
}

// A boxed or optional description prints as None or Some(its debug form).
template <class Holder>
void fmt_boxed(pv::DebugWriter& w, const Holder& e) {
  if (!e) {
    w.write("None");
    return;
  }
  w.write("Some(");
  // Goes back to the printer of the held description, which may call this again for its own parts;
  // the depth of the calls follows the nesting of the description.
  debug_fmt(w, *e);
  w.write(")");
}

// Bytes of a description print as the list of their values.
void fmt_bytes(pv::DebugWriter& w, const std::string& bytes) {
  auto l = w.list();
  // Through unsigned char first, because plain char may be signed: a byte 0xFF prints as 255,
  // where a direct conversion could give 4294967295.
  for (char c : bytes) l.item(uint32_t(static_cast<unsigned char>(c)));
  l.finish();
}

void fmt_layers(pv::DebugWriter& w, const std::vector<pb::RepDefLayer>& layers) {
  // Indexed by the enum's numeric value, so the order here must follow the enum.
  static constexpr std::string_view kNames[] = {"RepdefUnspecified",   "RepdefAllValidItem",  "RepdefAllValidList",
                                                "RepdefNullableItem",  "RepdefNullableList",  "RepdefEmptyableList",
                                                "RepdefNullAndEmptyList"};
  auto l = w.list();
  for (auto layer : layers) {
    const auto v = static_cast<int32_t>(layer);
    // The sign is tested before the cast to size_t. Values 0 to 6 print by name, and a value such
    // as 7 prints as its number.
    if (v >= 0 && size_t(v) < std::size(kNames))
      l.item(pv::DebugRaw{kNames[v]});
    else
      l.item(v);
  }
  l.finish();
}

}  // namespace

std::string_view array_encoding_kind(const pb::ArrayEncoding& e) {
  // Indexed by the position of the alternative in the message's variant, with 0 for none set. A
  // new alternative needs its name at the same position, or the names after it shift; an index of
  // 19 or more gives Unknown.
  static constexpr std::string_view kNames[] = {"None",
                                                "Flat",
                                                "Nullable",
                                                "FixedSizeList",
                                                "List",
                                                "Struct",
                                                "Binary",
                                                "Dictionary",
                                                "Fsst",
                                                "PackedStruct",
                                                "Bitpacked",
                                                "FixedSizeBinary",
                                                "BitpackedForNonNeg",
                                                "Constant",
                                                "Bitpack2",
                                                "BinaryMiniBlock",
                                                "FsstMiniBlock",
                                                "BinaryBlock",
                                                "PackedStructFixedWidthMiniBlock"};
  size_t i = e.array_encoding.index();
  return i < std::size(kNames) ? kNames[i] : "Unknown";
}

void debug_fmt(pv::DebugWriter& w, const pb::ArrayEncoding& e) {
  auto body = [&](pv::DebugWriter& w) {
    // Returns before anything is opened, because the closing parentheses at the end belong to the
    // set case alone.
    if (e.array_encoding.index() == 0) {
      w.write("None");
      return;
    }
    // The kind's name is written once here for all branches, and each branch then writes only the
    // record inside it. A flat encoding so prints as Some(Flat(...)) around its own Flat record.
    w.write("Some(");
    w.write(array_encoding_kind(e));
    w.write("(");
    if (auto* f = e.get_flat()) {
      w.record("Flat")
          .field("bits_per_value", f->bits_per_value)
          .field_with("buffer", [&](pv::DebugWriter& w) { fmt_buffer(w, f->buffer); })
          .field_with("compression", [&](pv::DebugWriter& w) { fmt_compression(w, f->compression); })
          .finish();
    } else if (auto* n = e.get_nullable()) {
      w.record("Nullable")
          .field_with("nullability",
                      [&](pv::DebugWriter& w) {
                        // Each of the three cases writes its own opening and closing text, as the
                        // unset case has no parentheses to close.
                        if (auto* nn = n->get_no_nulls()) {
                          w.write("Some(NoNulls(");
                          w.record("NoNull").field_with("values", [&](auto& w) { fmt_boxed(w, nn->values); }).finish();
                          w.write("))");
                        } else if (auto* sn = n->get_some_nulls()) {
                          w.write("Some(SomeNulls(");
                          w.record("SomeNull")
                              .field_with("validity", [&](auto& w) { fmt_boxed(w, sn->validity); })
                              .field_with("values", [&](auto& w) { fmt_boxed(w, sn->values); })
                              .finish();
                          w.write("))");
                        } else if (n->get_all_nulls()) {
                          // This case has no fields to print, so its whole text is fixed.
                          w.write("Some(AllNulls(AllNull))");
                        } else {
                          w.write("None");
                        }
                      })
          .finish();
    } else if (auto* l = e.get_fixed_size_list()) {
      w.record("FixedSizeList")
          .field("dimension", l->dimension)
          .field_with("items", [&](auto& w) { fmt_boxed(w, l->items); })
          .finish();
    } else if (auto* li = e.get_list()) {
      w.record("List")
          .field_with("offsets", [&](auto& w) { fmt_boxed(w, li->offsets); })
          .field("null_offset_adjustment", li->null_offset_adjustment)
          .field("num_items", li->num_items)
          .finish();
    } else if (e.get_struct()) {
      // The inner name differs from the kind's name, so the result reads
      // Some(Struct(SimpleStruct)).
      w.write("SimpleStruct");
    } else if (auto* b = e.get_binary()) {
      w.record("Binary")
          .field_with("indices", [&](auto& w) { fmt_boxed(w, b->indices); })
          .field_with("bytes", [&](auto& w) { fmt_boxed(w, b->bytes); })
          .field("null_adjustment", b->null_adjustment)
          .finish();
    } else if (auto* d = e.get_dictionary()) {
      w.record("Dictionary")
          .field_with("indices", [&](auto& w) { fmt_boxed(w, d->indices); })
          .field_with("items", [&](auto& w) { fmt_boxed(w, d->items); })
          .field("num_dictionary_items", d->num_dictionary_items)
          .finish();
    } else if (auto* bp = e.get_bitpacked()) {
      w.record("Bitpacked")
          .field("compressed_bits_per_value", bp->compressed_bits_per_value)
          .field("uncompressed_bits_per_value", bp->uncompressed_bits_per_value)
          .field_with("buffer", [&](pv::DebugWriter& w) { fmt_buffer(w, bp->buffer); })
          .field("signed", bp->signed_)
          .finish();
    } else if (auto* fb = e.get_fixed_size_binary()) {
      w.record("FixedSizeBinary")
          .field_with("bytes", [&](auto& w) { fmt_boxed(w, fb->bytes); })
          .field("byte_width", fb->byte_width)
          .finish();
    } else if (auto* fs = e.get_fsst()) {
      w.record("Fsst")
          .field_with("binary", [&](auto& w) { fmt_boxed(w, fs->binary); })
          .field_with("symbol_table", [&](auto& w) { fmt_bytes(w, fs->symbol_table); })
          .finish();
    } else if (auto* ps = e.get_packed_struct()) {
      w.record("PackedStruct")
          .field_with("inner",
                      [&](pv::DebugWriter& w) {
                        auto l = w.list();
                        // Each inner encoding is printed by a full recursive call, so packed
                        // fields may be of any kind, nested ones included.
                        for (const auto& i : ps->inner) l.item_with([&](pv::DebugWriter& w) { debug_fmt(w, i); });
                        l.finish();
                      })
          .field_with("buffer", [&](pv::DebugWriter& w) { fmt_buffer(w, ps->buffer); })
          .finish();
    } else if (auto* nn = e.get_bitpacked_for_non_neg()) {
      w.record("BitpackedForNonNeg")
          .field("compressed_bits_per_value", nn->compressed_bits_per_value)
          .field("uncompressed_bits_per_value", nn->uncompressed_bits_per_value)
          .field_with("buffer", [&](pv::DebugWriter& w) { fmt_buffer(w, nn->buffer); })
          .finish();
    } else if (auto* c = e.get_constant()) {
      w.record("Constant")
          .field_with("value", [&](auto& w) { fmt_bytes(w, c->value); })
          .field("num_values", c->num_values)
          .finish();
    } else if (auto* b2 = e.get_bitpack2()) {
      w.record("Bitpack2").field("uncompressed_bits_per_value", b2->uncompressed_bits_per_value).finish();
    } else if (auto* fm = e.get_fsst_mini_block()) {
      w.record("FsstMiniBlock")
          .field_with("binary_mini_block", [&](auto& w) { fmt_boxed(w, fm->binary_mini_block); })
          .field_with("symbol_table", [&](auto& w) { fmt_bytes(w, fm->symbol_table); })
          .finish();
    } else if (auto* pm = e.get_packed_struct_fixed_width_mini_block()) {
      w.record("PackedStructFixedWidthMiniBlock")
          .field_with("flat", [&](auto& w) { fmt_boxed(w, pm->flat); })
          .field("bits_per_values", pm->bits_per_values)
          .finish();
    } else {
      // The kinds without fields: BinaryMiniBlock and BinaryBlock.
      w.write(array_encoding_kind(e));
    }
    w.write("))");
  };
  w.record("ArrayEncoding").field_with("array_encoding", body).finish();
}

void debug_fmt(pv::DebugWriter& w, const pb::PageLayout& l) {
  // Each layout branch opens two parentheses that the shared line at the end closes; the unset
  // case returns before it. A new branch must open the same two.
  auto body = [&](pv::DebugWriter& w) {
    if (const auto* m = l.get_mini_block_layout()) {
      w.write("Some(MiniBlockLayout(");
      w.record("MiniBlockLayout")
          .field_with("rep_compression", [&](auto& w) { fmt_boxed(w, m->rep_compression); })
          .field_with("def_compression", [&](auto& w) { fmt_boxed(w, m->def_compression); })
          .field_with("value_compression", [&](auto& w) { fmt_boxed(w, m->value_compression); })
          .field_with("dictionary", [&](auto& w) { fmt_boxed(w, m->dictionary); })
          .field_with("layers", [&](auto& w) { fmt_layers(w, m->layers); })
          .field("repetition_index_depth", m->repetition_index_depth)
          .field("num_items", m->num_items)
          .finish();
    } else if (const auto* a = l.get_all_null_layout()) {
      w.write("Some(AllNullLayout(");
      w.record("AllNullLayout").field_with("layers", [&](auto& w) { fmt_layers(w, a->layers); }).finish();
    } else if (const auto* z = l.get_full_zip_layout()) {
      w.write("Some(FullZipLayout(");
      w.record("FullZipLayout")
          .field("bits_rep", z->bits_rep)
          .field("bits_def", z->bits_def)
          .field_with("value_compression", [&](auto& w) { fmt_boxed(w, z->value_compression); })
          .field_with("layers", [&](auto& w) { fmt_layers(w, z->layers); })
          .finish();
    } else {
      w.write("None");
      return;
    }
    w.write("))");
  };
  w.record("PageLayout").field_with("layout", body).finish();
}

void debug_fmt(pv::DebugWriter& w, const pb::ColumnEncoding& c) {
  // Unlike the page layout printer, each branch here closes its own parentheses, so nothing may be
  // appended after the chain.
  auto body = [&](pv::DebugWriter& w) {
    if (c.get_values()) {
      w.write("Some(Values(EmptyValues))");
    } else if (const auto* z = c.get_zone_index()) {
      w.write("Some(ZoneIndex(");
      w.record("ZoneIndex")
          .field("rows_per_zone", z->rows_per_zone)
          .field_with("zone_map_buffer", [&](pv::DebugWriter& w) { fmt_buffer(w, z->zone_map_buffer); })
          .field_with("inner", [&](pv::DebugWriter& w) { fmt_boxed(w, z->inner); })
          .finish();
      w.write("))");
    } else if (const auto* b = c.get_blob()) {
      w.write("Some(Blob(");
      w.record("Blob").field_with("inner", [&](pv::DebugWriter& w) { fmt_boxed(w, b->inner); }).finish();
      w.write("))");
    } else {
      w.write("None");
    }
  };
  w.record("ColumnEncoding").field_with("column_encoding", body).finish();
}

std::string debug_string(const pb::ArrayEncoding& e) {
  std::string out;
  // The writer puts its text into `out`, which is therefore declared first and returned only after
  // the printing is done.
  pv::DebugWriter w(out);
  debug_fmt(w, e);
  return out;
}

void PageEncoding::debug_fmt(pv::DebugWriter& w) const {
  if (auto* a = as_legacy()) {
    w.write("Legacy(");
    // Qualified because the member function of the same name hides the free overloads inside this
    // class.
    format::debug_fmt(w, *a);
  } else {
    w.write("Structural(");
    // Dereferenced without a test: an encoding that is not legacy is taken to be structural, and
    // the packing functions below rely on the same rule.
    format::debug_fmt(w, *as_structural());
  }
  w.write(")");
}

std::vector<uint8_t> PageEncoding::to_any_bytes() const {
  // The overload chosen by the message type does the packing; `from_any_bytes` later tells the two
  // kinds apart by the type URL.
  if (auto* a = as_legacy()) return pack_any(*a);
  return pack_any(*as_structural());
}

void AnyPacker::pack(const PageEncoding& e, std::string& out) {
  // Returning here keeps the structural branch from running, so exactly one message is packed per
  // call.
  if (auto* a = e.as_legacy()) return pack(*a, out);
  pack(*e.as_structural(), out);
}

Result<AnyView> decode_any(std::span<const uint8_t> bytes) {
  // The message's own rules, read without copying: the last type URL and
  // body given win, unknown fields are skipped. Whatever the walk refuses
  // is decoded again by the message, whose error names what is wrong.
  auto refused = [&]() -> Result<AnyView> {
    // Runs only after a refusal, so well-formed input never pays for this second decode.
    auto any = ::pb::vexil::table::Any::decode(bytes);
    if (!any) return pv::Err(decode_error("Any", any.error()));
    // Reached when the walk and the message decoder disagree about the same bytes. It is reported
    // as an internal error, since the input is then not shown to be wrong.
    return pv::Err(Error::internal("an Any refused in place was read whole"));
  };
  pv::protogen::Decoder d(bytes);
  // The view borrows from `bytes`, which must stay alive as long as the view is used. Empty input
  // skips the loop and returns the view as constructed, without an error.
  AnyView view;
  while (d.p < d.end) {
    uint32_t field;
    pv::protogen::WireType wt;
    if (!d.read_key(field, wt)) return refused();
    if (field != 1 && field != 2) {
      // Unknown fields still have to be well formed, because their length is needed to find the
      // next key; the limit bounds how deep nested groups may go.
      if (!d.skip(field, wt, pv::protogen::kRecursionLimit)) return refused();
      continue;
    }
    const uint8_t* limit = nullptr;
    // `read_len` sets `limit` to the end of the body. For the bytes 12 02 08 01, the key 12 means
    // field 2, length-delimited, the length is 2, and the body is 08 01.
    if (wt != pv::protogen::WireType::LengthDelimited || !d.read_len(limit)) return refused();
    const std::span<const uint8_t> body(d.p, size_t(limit - d.p));
    // Steps over the body without reading it; in that example this reaches the end of the input
    // and ends the loop.
    d.p = limit;
    if (field == 2) {
      view.value = body;
      continue;
    }
    // A protobuf string must be valid UTF-8, so this is tested for the URL alone; the body is
    // plain bytes and is taken as it is.
    if (!pv::protogen::valid_utf8(body.data(), body.size())) return refused();
    view.type_url = std::string_view(reinterpret_cast<const char*>(body.data()), body.size());
  }
  return view;
}

Result<PageEncoding> PageEncoding::from_any_bytes(std::span<const uint8_t> bytes) {
  // The view made here lives only within this call, which is enough because the body is decoded
  // before it returns.
  return from_any(PV_TRY(decode_any(bytes)));
}

Result<PageEncoding> PageEncoding::from_any(const AnyView& any) {
  const auto body = any.value;
  // The URL is matched before any body is decoded, since protobuf bytes do not say which message
  // they hold and the wrong decoder might accept them.
  if (vexil_core::encoding::type_url_matches(pb::ArrayEncoding::kTypeUrl, any.type_url)) {
    auto e = pb::ArrayEncoding::decode(body);
    if (!e) return pv::Err(decode_error("ArrayEncoding", e.error()));
    return PageEncoding::legacy(std::move(e).value());
  }
  if (vexil_core::encoding::type_url_matches(pb::PageLayout::kTypeUrl, any.type_url)) {
    auto l = pb::PageLayout::decode(body);
    if (!l) return pv::Err(decode_error("PageLayout", l.error()));
    return PageEncoding::structural(std::move(l).value());
  }
  // A URL that matches neither message is refused by name, so a page of an unknown kind is not
  // mistaken for a damaged one.
  return pv::Err(Error::io(pv::BoxError::msg(fmt::format("unexpected page encoding type url: {}", any.type_url))));
}

// ---------------------------------------------------------------------------

pb::ArrayEncoding flat_encoding(uint64_t bits_per_value, uint32_t buffer_index,
                                std::optional<pb::Compression> compression) {
  pb::ArrayEncoding e;
  // Selects the flat alternative inside `e` and returns a reference to it, so the fields are
  // filled in place; the other builders work the same way.
  auto& f = e.set_flat();
  f.bits_per_value = bits_per_value;
  // The buffer type is fixed to page, so `buffer_index` must count among the page's own buffers,
  // not those of the column or the file.
  f.buffer = pb::Buffer{buffer_index, pb::Buffer_BufferType::page};
  f.compression = std::move(compression);
  return e;
}

pb::ArrayEncoding nullable_no_nulls(pb::ArrayEncoding values) {
  pb::ArrayEncoding e;
  // Two choices are made in one chain: nullable among the encodings, then no-nulls among its
  // cases. Wrapping a flat encoding this way prints as Nullable around NoNulls around Flat.
  e.set_nullable().set_no_nulls().values = std::move(values);
  return e;
}

pb::ArrayEncoding nullable_some_nulls(pb::ArrayEncoding validity, pb::ArrayEncoding values) {
  pb::ArrayEncoding e;
  auto& s = e.set_nullable().set_some_nulls();
  // Both parts are complete encodings of their own, so the validity may be stored differently from
  // the values.
  s.validity = std::move(validity);
  s.values = std::move(values);
  return e;
}

pb::ArrayEncoding nullable_all_nulls() {
  pb::ArrayEncoding e;
  // The case is selected with nothing to fill in: no values are described for a page that is all
  // null.
  e.set_nullable().set_all_nulls();
  return e;
}

pb::ArrayEncoding fixed_size_list_encoding(uint64_t dimension, pb::ArrayEncoding items) {
  pb::ArrayEncoding e;
  auto& l = e.set_fixed_size_list();
  l.dimension = static_cast<uint32_t>(dimension);
  l.items = std::move(items);
  return e;
}

pb::ArrayEncoding fixed_size_binary_encoding(pb::ArrayEncoding bytes, uint32_t byte_width) {
  pb::ArrayEncoding e;
  auto& f = e.set_fixed_size_binary();
  f.bytes = std::move(bytes);
  f.byte_width = byte_width;
  return e;
}

pb::ArrayEncoding binary_encoding(pb::ArrayEncoding indices, pb::ArrayEncoding bytes, uint64_t null_adjustment) {
  pb::ArrayEncoding e;
  auto& b = e.set_binary();
  b.indices = std::move(indices);
  b.bytes = std::move(bytes);
  b.null_adjustment = null_adjustment;
  return e;
}

pb::ArrayEncoding dictionary_encoding(pb::ArrayEncoding indices, pb::ArrayEncoding items,
                                      uint32_t num_dictionary_items) {
  pb::ArrayEncoding e;
  auto& d = e.set_dictionary();
  d.indices = std::move(indices);
  d.items = std::move(items);
  // Stored as given, without a check against `items`; the caller has to pass the count that
  // belongs to them.
  d.num_dictionary_items = num_dictionary_items;
  return e;
}

pb::ArrayEncoding fsst_encoding(pb::ArrayEncoding binary, std::vector<uint8_t> symbol_table) {
  pb::ArrayEncoding e;
  auto& f = e.set_fsst();
  f.binary = std::move(binary);
  // Copied by iterator range into the message's byte string, so zero bytes inside the table are
  // kept and do not end it.
  f.symbol_table.assign(symbol_table.begin(), symbol_table.end());
  return e;
}

pb::ArrayEncoding struct_encoding() {
  pb::ArrayEncoding e;
  // The call matters although its result is unused: it selects the alternative. Without it the
  // message would stay unset and print as None.
  e.set_struct();
  return e;
}

pb::ArrayEncoding binary_block_encoding() {
  pb::ArrayEncoding e;
  // As for structs, selecting the alternative is the whole description, since this kind carries no
  // fields.
  e.set_binary_block();
  return e;
}

pb::ColumnEncoding values_column_encoding() {
  pb::ColumnEncoding c;
  // Marks the column as plain values; a column encoding left unset would be a different message
  // and print as None.
  c.set_values();
  return c;
}

}  // namespace vexil_encoding::format
