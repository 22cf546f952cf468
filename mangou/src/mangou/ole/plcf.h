// PLCF: n + 1 character positions followed by n data elements of one size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace mangou::ole::plcf {

class Plcf {
 public:
  // Absent for 3 bytes or fewer or element size 0; empty when no element fits.
  static std::optional<Plcf> parse(std::span<const uint8_t> bytes, size_t element_size);

  const std::vector<uint32_t>& positions() const { return cps_; }
  const std::vector<std::pair<uint64_t, uint64_t>>& ranges() const { return ranges_; }
  const std::vector<uint8_t>& data() const { return data_; }
  size_t size() const { return ranges_.size(); }
  // Element k's bytes; k must be below size().
  std::span<const uint8_t> element(size_t k) const {
    return std::span<const uint8_t>(data_).subspan(ranges_.at(k).first, ranges_.at(k).second);
  }

 private:
  std::vector<uint32_t> cps_;
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;
  std::vector<uint8_t> data_;
};

}  // namespace mangou::ole::plcf
