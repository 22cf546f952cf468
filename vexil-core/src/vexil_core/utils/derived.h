// Values worked out once from what one version of a dataset holds (its
// schema, its index list) and kept beside that version for every plan made
// over it, under keys their users choose. A value depends on the version
// and on what its key says, never on anything else: a later version has a
// holder of its own.
#pragma once

#include <atomic>
#include <charconv>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vexil_core::utils {

// A key written in place: keys of up to 192 bytes allocate nothing, so that
// a look-up made for every query costs no allocation.
class DerivedKey {
 public:
  explicit DerivedKey(std::string_view kind) { append(kind); }
  DerivedKey& append(std::string_view s) {
    buf_.append(s.data(), s.data() + s.size());
    return *this;
  }
  DerivedKey& append(char c) {
    buf_.push_back(c);
    return *this;
  }
  DerivedKey& append_number(long long v) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    buf_.append(digits, end);
    return *this;
  }
  // A name of any bytes, unambiguously: its length, then the name.
  DerivedKey& append_name(std::string_view s) {
    append_number(static_cast<long long>(s.size())).append(':');
    return append(s);
  }
  std::string_view view() const { return {buf_.data(), buf_.size()}; }

 private:
  fmt::basic_memory_buffer<char, 192> buf_;
};

// Lookups read only: every plan over a version looks its values up, from
// every caller at once, so a lookup takes no lock and writes nothing shared
// (beyond the hold it hands back). Values are never replaced or dropped
// before the holder goes; puts take a lock among themselves.
class DerivedValues {
 public:
  // Bound on the keys held: past it, values are handed back without being
  // kept (callers then work them out each time).
  static constexpr size_t kMaxKeys = 1024;

  DerivedValues() = default;
  ~DerivedValues();
  DerivedValues(const DerivedValues&) = delete;
  DerivedValues& operator=(const DerivedValues&) = delete;

  // The value kept under `key`, or null.
  std::shared_ptr<const void> get(std::string_view key) const;
  // Keeps `value` under `key` unless a value is there already; returns the
  // value kept (the first one put). Errors are never put.
  std::shared_ptr<const void> put(std::string_view key, std::shared_ptr<const void> value) const;

  template <class T>
  std::shared_ptr<const T> get_as(std::string_view key) const {
    return std::static_pointer_cast<const T>(get(key));
  }

  // A value read where it is kept, valid for as long as the holder lives,
  // or one not kept (past kMaxKeys) held by itself.
  template <class T>
  class Held {
   public:
    Held() = default;
    explicit Held(const T* kept) : p_(kept) {}
    explicit Held(std::shared_ptr<const T> own) : p_(own.get()), own_(std::move(own)) {}
    explicit operator bool() const { return p_ != nullptr; }
    const T& operator*() const { return *p_; }
    const T* operator->() const { return p_; }
    const T* get() const { return p_; }

   private:
    const T* p_ = nullptr;
    std::shared_ptr<const T> own_;
  };
  // The value kept under `key`, or null, taken with no hold of its own: a
  // look-up from every caller at once then writes nothing at all.
  template <class T>
  const T* find_as(std::string_view key) const {
    const Node* n = find(key);
    return n ? static_cast<const T*>(n->value.get()) : nullptr;
  }
  template <class T>
  std::shared_ptr<const T> put_as(std::string_view key, std::shared_ptr<const T> value) const {
    return std::static_pointer_cast<const T>(put(key, std::move(value)));
  }

  size_t size() const { return size_.load(std::memory_order_relaxed); }

 private:
  // A kept value: put at the head of its bucket's list, never changed after.
  struct Node {
    std::string key;
    std::shared_ptr<const void> value;
    const Node* next;
  };
  static constexpr size_t kBuckets = 64;
  const Node* find(std::string_view key) const;
  static size_t bucket_of(std::string_view key) { return std::hash<std::string_view>()(key) % kBuckets; }

  mutable std::atomic<const Node*> heads_[kBuckets] = {};
  mutable std::atomic<size_t> size_{0};
  // Puts, one at a time.
  mutable std::mutex put_mu_;
};

}  // namespace vexil_core::utils
