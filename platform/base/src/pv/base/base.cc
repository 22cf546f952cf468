#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pv/base/bytes.h"
#include "pv/base/debug.h"
#include "pv/base/error.h"
#include "pv/base/result.h"

namespace pv {

void result_bad_access(const char* what) noexcept {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

namespace {
class MessageError final : public ErrorValue {
 public:
  MessageError(std::string text, std::shared_ptr<BoxError> src) : text_(std::move(text)), src_(std::move(src)) {}
  std::string display() const override { return text_; }
  std::string debug() const override {
    if (!src_) return text_;
    return text_ + ": " + src_->debug();
  }
  void debug_fmt(DebugWriter& w) const override {
    w.write(text_);
    if (!src_) return;
    w.write(": ");
    src_->debug_fmt(w);
  }
  const BoxError* source() const override { return src_.get(); }

 private:
  std::string text_;
  std::shared_ptr<BoxError> src_;
};
}  // namespace

BoxError BoxError::msg(std::string text) { return BoxError(std::make_shared<MessageError>(std::move(text), nullptr)); }

BoxError BoxError::msg_with_source(std::string text, BoxError source) {
  return BoxError(std::make_shared<MessageError>(std::move(text), std::make_shared<BoxError>(std::move(source))));
}

std::string BoxError::display_chain() const {
  std::string out = display();
  for (const BoxError* s = source(); s; s = s->source()) {
    out += ": ";
    out += s->display();
  }
  return out;
}

Bytes Bytes::copy_from(std::span<const uint8_t> data) {
  return from_vector(std::vector<uint8_t>(data.begin(), data.end()));
}

Bytes Bytes::copy_from(std::string_view data) { return from_string(std::string(data)); }

Bytes Bytes::from_vector(std::vector<uint8_t> data) {
  if (data.empty()) return {};
  auto owner = std::make_shared<std::vector<uint8_t>>(std::move(data));
  const uint8_t* p = owner->data();
  size_t n = owner->size();
  return Bytes(std::move(owner), p, n);
}

Bytes Bytes::from_string(std::string data) {
  if (data.empty()) return {};
  auto owner = std::make_shared<std::string>(std::move(data));
  const auto* p = reinterpret_cast<const uint8_t*>(owner->data());
  size_t n = owner->size();
  return Bytes(std::move(owner), p, n);
}

Bytes Bytes::from_static(std::span<const uint8_t> data) { return Bytes(nullptr, data.data(), data.size()); }

Bytes Bytes::wrap(const uint8_t* data, size_t size, std::function<void()> release) {
  struct Releaser {
    explicit Releaser(std::function<void()> fn) : f(std::move(fn)) {}
    Releaser(const Releaser&) = delete;
    Releaser& operator=(const Releaser&) = delete;
    ~Releaser() {
      if (f) f();
    }
    std::function<void()> f;
  };
  auto owner = std::make_shared<Releaser>(std::move(release));
  return Bytes(std::move(owner), data, size);
}

Bytes Bytes::with_owner(std::shared_ptr<const void> owner, const uint8_t* data, size_t size) {
  return Bytes(std::move(owner), data, size);
}

Bytes Bytes::zeroed_aligned(size_t size, size_t alignment) {
  if (size == 0) return {};
  void* p = ::operator new(size, std::align_val_t(alignment));
  std::memset(p, 0, size);
  std::shared_ptr<void> owner(p, [alignment](void* q) { ::operator delete(q, std::align_val_t(alignment)); });
  return Bytes(std::move(owner), static_cast<const uint8_t*>(p), size);
}

Bytes Bytes::slice(size_t offset, size_t length) const {
  if (offset > size_) offset = size_;
  if (length > size_ - offset) length = size_ - offset;
  return Bytes(owner_, data_ + offset, length);
}

bool Bytes::checked_slice(size_t offset, size_t length, Bytes* out) const {
  if (offset > size_ || length > size_ - offset) return false;
  *out = Bytes(owner_, data_ + offset, length);
  return true;
}

}  // namespace pv
