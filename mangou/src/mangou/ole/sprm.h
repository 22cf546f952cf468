// Property modifier lists (grpprl) and their single modifiers.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace mangou::ole::sprm {

class Sprm {
 public:
  Sprm(std::span<const uint8_t> operand, uint32_t offset, uint32_t total_length, uint16_t code);

  std::span<const uint8_t> operand() const {
    return operand_length_ <= kInline ? std::span<const uint8_t>(inline_, operand_length_)
                                      : std::span<const uint8_t>(heap_);
  }
  uint32_t operand_length() const { return operand_length_; }
  uint32_t offset() const { return offset_; }
  uint32_t total_length() const { return total_length_; }
  uint16_t code() const { return code_; }
  uint8_t spra() const { return static_cast<uint8_t>(code_ >> 13); }
  uint16_t ispmd() const { return code_ & 0x1FF; }

 private:
  static constexpr size_t kInline = 8;
  uint8_t inline_[kInline] = {};
  std::vector<uint8_t> heap_;
  uint32_t operand_length_;
  uint32_t offset_;
  uint32_t total_length_;
  uint16_t code_;
};

// Splits a property list; a modifier that runs past the end ends the list.
std::vector<Sprm> parse_grpprl(std::span<const uint8_t> grpprl);

}  // namespace mangou::ole::sprm
