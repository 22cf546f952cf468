// A second-format data file on a fault store, made to fail once it is
// open: how many gets an open of it takes, and the error the file reader's
// own stream gives when every get after those fails. A caller then sets
// `gets_left` to that count to have a read fail part-way through its
// stream, and compares what reaches it with the reader's error.
#pragma once

#include <memory>
#include <optional>

#include "fault_store.h"
#include "vexil_file/v2/reader.h"
#include "vexil_io/object_store.h"
#include "vexil_io/scheduler_store.h"

namespace vexil_io::testing {

// A store record that reaches the objects only through `fault`, with no
// second attempt at a failed read.
inline vexil_io::ObjectStore store_through(std::shared_ptr<FaultStore> fault) {
  vexil_io::ObjectStore store;
  store.inner = std::move(fault);
  store.scheme = "memory";
  store.download_retry_count = 0;
  return store;
}

struct ReadsAfterOpen {
  int64_t open_gets = 0;
  vexil_core::Error error;
};

// `store` reads through `fault`; `fault` is healed again on return.
inline vexil_core::Result<ReadsAfterOpen> reads_after_open(FaultStore& fault, const vexil_io::ObjectStore& store,
                                                           const os::Path& path) {
  using vexil_core::Error;
  auto shared = std::make_shared<const vexil_io::ObjectStore>(store);
  auto scheduler = vexil_io::scheduler::scan_scheduler_new(shared, vexil_io::scheduler::default_io_buffer_size(shared));
  fault.heal();
  const int before = fault.gets.load();
  auto file = pv::runtime::block_on(vexil_io::scheduler::scan_scheduler_open_file(scheduler, path));
  if (!file) return pv::Err(std::move(file).error());
  auto opened = pv::runtime::block_on(vexil_file::v2::reader::FileReader::try_open(
      std::move(file).value(), std::nullopt, vexil_core::cache::metadata_cache_new(0)));
  if (!opened) return pv::Err(std::move(opened).error());
  const int64_t open_gets = fault.gets.load() - before;
  fault.gets_left = 0;
  auto stream = opened.value()->read_stream_with_base_projection(vexil_io::RowRangeSelection::full(), 4096, 16);
  std::optional<Error> failed;
  if (!stream) {
    failed = std::move(stream).error();
  } else {
    auto rows = pv::runtime::block_on(vexil_file::v2::reader::collect_stream(std::move(stream).value()));
    if (!rows) failed = std::move(rows).error();
  }
  fault.heal();
  if (!failed) return pv::Err(Error::internal("every read of the open file succeeded"));
  return ReadsAfterOpen{open_gets, std::move(*failed)};
}

}  // namespace vexil_io::testing
