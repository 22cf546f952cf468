#include "vexil_encoding/encodings/structural/output_buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace vexil_encoding::encodings::structural {

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kAlignment = 64;
}  // namespace

OutputBuffer::OutputBuffer(size_t size) : size_(size) {
  const bool huge = size >= 2 * kHugePage;
  const size_t align = huge ? kHugePage : kAlignment;
  const size_t rounded = (std::max<size_t>(size, 1) + align - 1) / align * align;
  data_ = static_cast<uint8_t*>(std::aligned_alloc(align, rounded));
  if (!data_) throw std::bad_alloc();
  // Advice only: without huge pages the memory is mapped as usual.
  if (huge) (void)madvise(data_, rounded, MADV_HUGEPAGE);
}

OutputBuffer::~OutputBuffer() { std::free(data_); }

OutputBuffer::OutputBuffer(OutputBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

pv::Bytes OutputBuffer::finish(size_t used) && {
  uint8_t* p = data_;
  data_ = nullptr;
  size_ = 0;
  return pv::Bytes::wrap(p, used, [p] { std::free(p); });
}

}  // namespace vexil_encoding::encodings::structural
