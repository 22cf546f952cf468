// Packing messages into an Any-shaped message (a `type_url` string and a
// `value` byte string) and unpacking them by type URL.
//
// A type URL names a message by the text after its last "/"; a URL without
// "/" names nothing, and neither does a name that begins with ".". Unpacking
// accepts any text before the last "/".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pv/base/result.h"
#include "pv/protogen/wire.h"

namespace pv::protogen {

// The full message name a type URL carries, or nothing.
std::optional<std::string_view> type_url_name(std::string_view url);

// Ok when `stored` names the same message as `expected`; otherwise the decode
// error `expected type URL: "<expected>" (got: "<stored>")` with the context
// pair ("unexpected type URL", "type_url").
pv::Result<void, DecodeError> check_type_url(std::string_view stored, std::string_view expected);

// Generated messages carry kTypeUrl ("/" + full name), encode() and decode().
template <class AnyT, class M>
AnyT pack_any(const M& m) {
  AnyT a;
  a.type_url = std::string(M::kTypeUrl);
  auto bytes = m.encode();
  a.value.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return a;
}

template <class M, class AnyT>
pv::Result<M, DecodeError> unpack_any(const AnyT& a) {
  auto ok = check_type_url(a.type_url, M::kTypeUrl);
  if (!ok.has_value()) return pv::Err(std::move(ok).error());
  return M::decode(a.value);
}

}  // namespace pv::protogen
