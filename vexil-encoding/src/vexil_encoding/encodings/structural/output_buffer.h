// Writable memory for decoded output.
//
// A read writes every byte of its output once, into memory the process has
// not touched yet; mapping that memory in 4 KiB faults costs about as much
// as the copy itself. Large outputs are therefore placed on transparent huge
// pages where the system allows it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pv/base/bytes.h"

namespace vexil_encoding::encodings::structural {

class OutputBuffer {
 public:
  // `size` bytes, uninitialized.
  explicit OutputBuffer(size_t size);
  ~OutputBuffer();
  OutputBuffer(OutputBuffer&& other) noexcept;
  OutputBuffer& operator=(OutputBuffer&&) = delete;
  OutputBuffer(const OutputBuffer&) = delete;

  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  // The first `used` bytes as an immutable buffer that owns the memory.
  pv::Bytes finish(size_t used) &&;

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace vexil_encoding::encodings::structural
