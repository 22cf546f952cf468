#include "vexil_core/utils/derived.h"

namespace vexil_core::utils {

std::shared_ptr<const void> DerivedValues::get(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : it->second;
}

std::shared_ptr<const void> DerivedValues::put(std::string_view key, std::shared_ptr<const void> value) const {
  if (!value) return nullptr;
  std::lock_guard lock(mu_);
  if (auto it = values_.find(key); it != values_.end()) return it->second;
  if (values_.size() >= kMaxKeys) return value;
  return values_.emplace(std::string(key), std::move(value)).first->second;
}

size_t DerivedValues::size() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

}  // namespace vexil_core::utils
