// Descriptions of encoded pages and columns, and the builders that make them.
//
// Every page of a data file carries a description of how its buffers hold
// the values: a 2.0 page an `ArrayEncoding` tree, a 2.1 page a `PageLayout`.
// Encoders never assemble the messages by hand; they call the builders
// below. Stored descriptions are packed in an Any whose type URL is "/"
// followed by the message's full name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/any.pv.h"
#include "proto/encodings.pv.h"
#include "pv/base/bytes.h"
#include "pv/base/debug.h"
#include "pv/protogen/any.h"
#include "pv/protogen/codec.h"
#include "vexil_core/error.h"

// The type URLs the descriptions are stored under, each a new string: "/"
// and the message's full name, with no host part.
namespace pb::vexil::encodings {
std::string page_layout_type_url();      // "/vexil.encodings.PageLayout"
std::string array_encoding_type_url();   // "/vexil.encodings.ArrayEncoding"
std::string column_encoding_type_url();  // "/vexil.encodings.ColumnEncoding"
}  // namespace pb::vexil::encodings

namespace vexil_encoding::format {

namespace pb = ::pb::vexil::encodings;
using vexil_core::Result;

// A stored Any read in place: its type URL and body point into the bytes
// it was read from, which must outlive it.
struct AnyView {
  std::string_view type_url;
  std::span<const uint8_t> value;
};

// How one page is encoded: an ArrayEncoding tree (2.0) or a PageLayout (2.1).
// A layout is five times the size of an encoding tree's root, so it is held
// apart: a file's page descriptions, one or more a column, then take the
// size of the smaller.
struct PageEncoding {
  std::variant<pb::ArrayEncoding, pv::protogen::Box<pb::PageLayout>> value;

  static PageEncoding legacy(pb::ArrayEncoding e) { return PageEncoding{std::move(e)}; }
  static PageEncoding structural(pb::PageLayout l) {
    return PageEncoding{pv::protogen::Box<pb::PageLayout>(std::move(l))};
  }
  bool is_legacy() const noexcept { return value.index() == 0; }
  bool is_structural() const noexcept { return value.index() == 1; }
  const pb::ArrayEncoding* as_legacy() const noexcept { return std::get_if<0>(&value); }
  const pb::PageLayout* as_structural() const noexcept {
    auto* l = std::get_if<1>(&value);
    return l ? &**l : nullptr;
  }
  // The Any packing of the description (what a data file stores).
  std::vector<uint8_t> to_any_bytes() const;
  // An Any read back: "/vexil.encodings.ArrayEncoding" gives a legacy
  // encoding, "/vexil.encodings.PageLayout" a structural one; anything else,
  // or bytes that do not decode, is an error.
  static Result<PageEncoding> from_any_bytes(std::span<const uint8_t> any);
  // The same from an Any decoded already.
  static Result<PageEncoding> from_any(const AnyView& any);
  // Legacy(ArrayEncoding { ... }) or Structural(PageLayout { ... })
  void debug_fmt(pv::DebugWriter& w) const;
};

// Debug forms of the description messages: the message name, then its set
// fields in number order; a oneof prints as its member.
void debug_fmt(pv::DebugWriter& w, const pb::ArrayEncoding& e);
void debug_fmt(pv::DebugWriter& w, const pb::PageLayout& l);
void debug_fmt(pv::DebugWriter& w, const pb::ColumnEncoding& c);
std::string debug_string(const pb::ArrayEncoding& e);

// Any packing of a message with its "/<full name>" type URL.
template <class M>
std::vector<uint8_t> pack_any(const M& m) {
  return pv::protogen::pack_any<::pb::vexil::table::Any>(m).encode();
}
// The same packing written into a caller's string. A packer keeps its
// buffers from one message to the next, so that a writer packing one
// description per page or column allocates only while its buffers grow.
class AnyPacker {
 public:
  template <class M>
  void pack(const M& m, std::string& out) {
    body_.clear();
    m.encode_append(body_);
    any_.type_url.assign(M::kTypeUrl);
    any_.value.assign(reinterpret_cast<const char*>(body_.data()), body_.size());
    out.resize(any_.encoded_len());
    any_.write_to(reinterpret_cast<uint8_t*>(out.data()));
  }
  // A page description, as `PageEncoding::to_any_bytes` packs it.
  void pack(const PageEncoding& e, std::string& out);

 private:
  std::vector<uint8_t> body_;
  ::pb::vexil::table::Any any_;
};
// The type URL and body of a stored Any; IO error when it does not decode.
Result<AnyView> decode_any(std::span<const uint8_t> bytes);

// The name of an ArrayEncoding member ("Flat", "Nullable", ...), "None" when unset.
std::string_view array_encoding_kind(const pb::ArrayEncoding& e);

// ---------------------------------------------------------------------------
// Builders.

pb::ArrayEncoding flat_encoding(uint64_t bits_per_value, uint32_t buffer_index,
                                std::optional<pb::Compression> compression = std::nullopt);
pb::ArrayEncoding nullable_no_nulls(pb::ArrayEncoding values);
pb::ArrayEncoding nullable_some_nulls(pb::ArrayEncoding validity, pb::ArrayEncoding values);
pb::ArrayEncoding nullable_all_nulls();
pb::ArrayEncoding fixed_size_list_encoding(uint64_t dimension, pb::ArrayEncoding items);
pb::ArrayEncoding fixed_size_binary_encoding(pb::ArrayEncoding bytes, uint32_t byte_width);
pb::ArrayEncoding binary_encoding(pb::ArrayEncoding indices, pb::ArrayEncoding bytes, uint64_t null_adjustment);
pb::ArrayEncoding dictionary_encoding(pb::ArrayEncoding indices, pb::ArrayEncoding items,
                                      uint32_t num_dictionary_items);
pb::ArrayEncoding fsst_encoding(pb::ArrayEncoding binary, std::vector<uint8_t> symbol_table);
pb::ArrayEncoding struct_encoding();
pb::ArrayEncoding binary_block_encoding();

// The column-level description of ordinary columns: ColumnEncoding { values }.
pb::ColumnEncoding values_column_encoding();

}  // namespace vexil_encoding::format

namespace vexil_encoding {
using format::PageEncoding;
// The encodings' messages and their type URLs, as this library's callers name
// them: vexil_encoding::pb::page_layout_type_url() and so on.
namespace pb = ::pb::vexil::encodings;
}  // namespace vexil_encoding
