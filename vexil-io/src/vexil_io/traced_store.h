// A store that forwards every operation to another and opens a DEBUG span
// (target "vexil_io::object_store::tracing") named after the operation,
// with its main arguments as fields. Arguments, results and errors pass
// through unchanged.
#pragma once

#include "pv/objectstore/store.h"

namespace vexil_io::object_store::tracing {

namespace os = pv::objectstore;
template <class T = void>
using Task = pv::runtime::Task<T>;

inline constexpr const char* kTarget = "vexil_io::object_store::tracing";

class TracedObjectStore : public os::ObjectStore {
 public:
  explicit TracedObjectStore(os::StorePtr target) : target_(std::move(target)) {}
  const os::StorePtr& target() const { return target_; }

  std::string display() const override { return "TracedObjectStore(" + target_->display() + ")"; }
  std::string debug() const override { return "TracedObjectStore { target: " + target_->debug() + " }"; }
  Task<os::Result<void>> put(const os::Path& location, pv::Bytes data) override;
  Task<os::Result<void>> put_opts(const os::Path& location, pv::Bytes data, os::PutOptions opts) override;
  // With DEBUG on, or for a type derived from this one, each object's put
  // as `put` makes it (its own span); otherwise the target's put_many.
  Task<std::vector<os::Result<void>>> put_many(std::vector<std::pair<os::Path, pv::Bytes>> objects) override;
  Task<os::Result<std::unique_ptr<os::MultipartUpload>>> put_multipart(const os::Path& location) override;
  Task<os::Result<os::GetResult>> get_opts(const os::Path& location, os::GetOptions opts) override;
  Task<os::Result<pv::Bytes>> get_range(const os::Path& location, os::ByteRange range) override;
  Task<os::Result<std::vector<pv::Bytes>>> get_ranges(const os::Path& location,
                                                      std::vector<os::ByteRange> ranges) override;
  Task<os::Result<os::ObjectMeta>> head(const os::Path& location) override;
  Task<os::Result<void>> remove(const os::Path& location) override;
  Task<std::vector<os::Result<os::Path>>> remove_many(std::vector<os::Path> locations) override;
  Task<os::Result<std::vector<os::ObjectMeta>>> list(std::optional<os::Path> prefix) override;
  // Traced as a listing; its pages are read from the target.
  os::ListPages list_paged(std::optional<os::Path> prefix, size_t page_size) override;
  Task<os::Result<os::ListResult>> list_with_delimiter(std::optional<os::Path> prefix) override;
  Task<os::Result<void>> copy(const os::Path& from, const os::Path& to) override;
  Task<os::Result<void>> copy_if_not_exists(const os::Path& from, const os::Path& to) override;
  Task<os::Result<void>> rename(const os::Path& from, const os::Path& to) override;
  // The target's own: a local store renames the very file (a copy would
  // publish bytes that were never synced).
  Task<os::Result<void>> rename_if_not_exists(const os::Path& from, const os::Path& to) override;
  // Traced as rename_if_not_exists, the directory's flush inside it; a type
  // derived from this one has its rename_if_not_exists called instead.
  Task<os::Result<std::optional<std::error_code>>> rename_if_not_exists_and_sync(const os::Path& from,
                                                                                 const os::Path& to) override;
  // The target's deferring view, traced alike; none for a type derived
  // from this one.
  os::StorePtr deferring_flushes(std::shared_ptr<os::DeferredFlushes> flushes) const override;

 private:
  os::StorePtr target_;
};

// The store wrapped for tracing.
os::StorePtr wrap_traced(os::StorePtr store);

}  // namespace vexil_io::object_store::tracing
