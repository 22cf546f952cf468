/*
 * Splits a PLCF into positions and copied elements, so the result does not borrow the input.
 */
#include "mangou/ole/plcf.h"

#include "mangou/common/binary.h"

namespace mangou::ole::plcf {

std::optional<Plcf> Plcf::parse(std::span<const uint8_t> b, size_t e) {
  if (b.size() <= 3 || e == 0) return std::nullopt;
  Plcf p;
  // For 28 bytes and element size 8, n is 24 / 12 = 2 and the elements start at byte 12.
  const size_t n = (b.size() - 4) / (e + 4);
  if (n == 0) return p;
  const size_t data_start = 4 * (n + 1);
  if (data_start + n * e > b.size()) return std::nullopt;
  p.cps_.resize(n + 1);
  for (size_t i = 0; i <= n; ++i) p.cps_[i] = common::read_u32(b, 4 * i);
  p.data_.assign(b.begin() + data_start, b.begin() + data_start + n * e);
  p.ranges_.reserve(n);
  for (size_t k = 0; k < n; ++k) p.ranges_.emplace_back(k * e, e);
  return p;
}

}  // namespace mangou::ole::plcf
