// The engine's store record as the store of a scan scheduler.
#pragma once

#include "vexil_io/object_store.h"
#include "vexil_io/scheduler.h"

namespace vexil_io::scheduler {

// Opens files with object_store_open; merges by the record's block size;
// reads with the record's I/O parallelism (VEXIL_IO_THREADS applies on top).
SchedulerStorePtr scheduler_store(ObjectStorePtr object_store);

ScanSchedulerPtr scan_scheduler_new(ObjectStorePtr object_store, uint64_t io_buffer_size);
uint64_t default_io_buffer_size(const ObjectStorePtr& object_store, const EnvLookup& env = process_env);

}  // namespace vexil_io::scheduler
