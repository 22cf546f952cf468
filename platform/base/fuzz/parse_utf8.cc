// Feeds arbitrary bytes to the decimal parsers, the UTF-8 helpers and the
// debug rendering of texts, and checks that their answers agree.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pv/base/debug.h"
#include "pv/base/float_format.h"
#include "pv/base/parse.h"
#include "pv/base/utf8.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class I>
void int_round_trip(std::string_view s) {
  auto r = pv::parse_int<I>(s, {.allow_plus = true});
  if (!r) return;
  auto back = pv::parse_int<I>(std::to_string(*r));
  check(back.has_value() && *back == *r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view s(reinterpret_cast<const char*>(data), size);

  auto v = pv::validate_utf8(s);
  const std::string lossy = pv::utf8_lossy(s);
  check(pv::is_valid_utf8(lossy));
  if (v) {
    check(lossy == s);
  } else {
    const size_t up_to = v.error().valid_up_to;
    check(up_to < size);
    check(pv::is_valid_utf8(s.substr(0, up_to)));
    check(!v.error().error_len || up_to + *v.error().error_len <= size);
  }
  for (size_t cut : {size_t{0}, size / 2, size > 0 ? size - 1 : 0}) {
    const size_t b = pv::utf8_floor_boundary(s, cut);
    check(b <= cut);
    if (v) check(pv::is_valid_utf8(s.substr(0, b)));
  }

  check(pv::is_valid_utf8(pv::debug_string(s)));
  check(pv::is_valid_utf8(pv::debug_string(pv::byte_str(s))));
  auto units = pv::utf16le_units({data, size});
  auto u8 = pv::utf16_to_utf8(units);
  check(u8.has_value() && pv::is_valid_utf8(*u8));

  int_round_trip<int8_t>(s);
  int_round_trip<uint16_t>(s);
  int_round_trip<int32_t>(s);
  int_round_trip<int64_t>(s);
  int_round_trip<uint64_t>(s);

  if (auto d = pv::parse_f64(s, {.allow_plus = true}); d && !std::isnan(*d)) {
    for (pv::FloatStyle style : {pv::FloatStyle::Debug, pv::FloatStyle::Display, pv::FloatStyle::Toml}) {
      auto back = pv::parse_f64(pv::format_f64(*d, style));
      check(back.has_value() && *back == *d);
    }
  }
  if (auto f = pv::parse_f32(s, {.allow_plus = true}); f && !std::isnan(*f)) {
    auto back = pv::parse_f32(pv::format_f32(*f));
    check(back.has_value() && *back == *f);
  }
  return 0;
}
