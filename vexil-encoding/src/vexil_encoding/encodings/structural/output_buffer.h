// Writable memory for decoded output.
//
// A read writes every byte of its output once. Into memory the process has
// not touched yet, that costs a page fault per 4 KiB (about as much as the
// copy itself), and the faults of threads decoding side by side contend for
// the process's address space. Large outputs therefore come from a small
// pool of recently released buffers, sized in powers of two, which keeps
// their pages mapped; buffers of several megabytes are placed on
// transparent huge pages where the system allows it.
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
  // The first `used` bytes as an immutable buffer that owns the memory; the
  // memory goes back to the pool when the last slice of it is dropped.
  pv::Bytes finish(size_t used) &&;

  // Bytes the pool keeps for reuse at most.
  static constexpr size_t kPoolBytes = size_t(128) << 20;
  // Bytes held by the pool now.
  static size_t pooled_bytes();

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // 0: not from the pool
};

}  // namespace vexil_encoding::encodings::structural
