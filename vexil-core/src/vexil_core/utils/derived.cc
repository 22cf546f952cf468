/*
 * Keeps values in hash buckets, each an atomic head of a linked list that only grows until
 * destruction, so readers walk it without a lock while puts prepend under a mutex.
 */
#include "vexil_core/utils/derived.h"

namespace vexil_core::utils {

DerivedValues::~DerivedValues() {
  for (auto& head : heads_) {
    for (const Node* n = head.load(std::memory_order_relaxed); n;) {
      const Node* next = n->next;
      delete n;
      n = next;
    }
  }
}

const DerivedValues::Node* DerivedValues::find(std::string_view key) const {
  // A node is whole before its bucket's head names it (release below).
  for (const Node* n = heads_[bucket_of(key)].load(std::memory_order_acquire); n; n = n->next)
    if (n->key == key) return n;
  return nullptr;
}

std::shared_ptr<const void> DerivedValues::get(std::string_view key) const {
  const Node* n = find(key);
  return n ? n->value : nullptr;
}

std::shared_ptr<const void> DerivedValues::put(std::string_view key, std::shared_ptr<const void> value) const {
  if (!value) return nullptr;
  std::lock_guard lock(put_mu_);
  // Of two callers that both missed and worked out a value, the later gets the first one's here.
  if (const Node* n = find(key)) return n->value;
  // With 1024 keys held, a new key's value goes back unkept; keys already present returned above.
  if (size_.load(std::memory_order_relaxed) >= kMaxKeys) return value;
  auto& head = heads_[bucket_of(key)];
  // A relaxed load is enough, since heads change only under the lock held here.
  const Node* n = new Node{std::string(key), std::move(value), head.load(std::memory_order_relaxed)};
  head.store(n, std::memory_order_release);
  size_.fetch_add(1, std::memory_order_relaxed);
  return n->value;
}

}  // namespace vexil_core::utils
