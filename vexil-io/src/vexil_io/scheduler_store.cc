/*
 * Adapts a shared store record to SchedulerStore, so that the overloads taking an ObjectStorePtr
 * wrap the record and pass on to the overloads that work on a SchedulerStore.
 */
#include "vexil_io/scheduler_store.h"

#include "pv/base/debug.h"

namespace vexil_io::scheduler {

namespace {

class RecordStore : public SchedulerStore {
 public:
  explicit RecordStore(ObjectStorePtr s) : s_(std::move(s)) {}
  // The record's own debug form, every field in order.
  std::string debug() const override { return pv::debug_string(*s_); }
  uint64_t block_size() const override { return s_->block_size; }
  uint64_t io_parallelism() const override { return s_->io_parallelism; }
  Task<vexil_core::Result<ObjectReaderPtr>> open(const os::Path& path) const override {
    // The coroutine frame holds its own pointer, so the await does not depend on this object's
    // member.
    auto s = s_;
    co_return co_await object_store::object_store_open(*s, path);
  }

 private:
  ObjectStorePtr s_;
};

}  // namespace

SchedulerStorePtr scheduler_store(ObjectStorePtr object_store) {
  return std::make_shared<RecordStore>(std::move(object_store));
}

ScanSchedulerPtr scan_scheduler_new(ObjectStorePtr object_store, uint64_t io_buffer_size) {
  return scan_scheduler_new(scheduler_store(std::move(object_store)), io_buffer_size);
}

uint64_t default_io_buffer_size(const ObjectStorePtr& object_store, const EnvLookup& env) {
  // The temporary adapter lives until the full expression ends, so the reference stays valid
  // during the call.
  return default_io_buffer_size(*scheduler_store(object_store), env);
}

}  // namespace vexil_io::scheduler
