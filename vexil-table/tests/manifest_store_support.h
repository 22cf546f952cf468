// Stores for manifest tests: a wrapper that records every read request, and
// a commit handler that records its calls and writes where it is told.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pv/objectstore/memory.h"
#include "pv/objectstore/store.h"
#include "vexil_io/object_store.h"
#include "vexil_table/format/table.h"
#include "vexil_table/io/commit/commit_handler.h"
#include "vexil_table/io/commit/location.h"
#include "vexil_table/io/commit/naming.h"

namespace vexil_table::testing_support {

namespace os = pv::objectstore;
template <class T = void>
using Task = pv::runtime::Task<T>;

class CountingStore : public os::ObjectStore {
 public:
  explicit CountingStore(os::StorePtr inner) : inner_(std::move(inner)) {}

  struct Read {
    uint64_t start;
    uint64_t end;  // UINT64_MAX for a whole-object get
    friend bool operator==(const Read&, const Read&) = default;
  };
  std::vector<Read> reads() const {
    std::lock_guard g(mu_);
    return reads_;
  }
  size_t heads() const {
    std::lock_guard g(mu_);
    return heads_;
  }
  void reset() {
    std::lock_guard g(mu_);
    reads_.clear();
    heads_ = 0;
  }

  std::string display() const override { return "Counting(" + inner_->display() + ")"; }
  Task<os::Result<void>> put_opts(const os::Path& l, pv::Bytes d, os::PutOptions o) override {
    return inner_->put_opts(l, std::move(d), o);
  }
  Task<os::Result<std::unique_ptr<os::MultipartUpload>>> put_multipart(const os::Path& l) override {
    return inner_->put_multipart(l);
  }
  Task<os::Result<os::GetResult>> get_opts(const os::Path& l, os::GetOptions o) override {
    {
      std::lock_guard g(mu_);
      if (o.head) {
        ++heads_;
      } else if (o.range) {
        reads_.push_back({o.range->start, o.range->end});
      } else {
        reads_.push_back({0, UINT64_MAX});
      }
    }
    return inner_->get_opts(l, o);
  }
  Task<os::Result<os::ObjectMeta>> head(const os::Path& l) override {
    {
      std::lock_guard g(mu_);
      ++heads_;
    }
    return inner_->head(l);
  }
  Task<os::Result<void>> remove(const os::Path& l) override { return inner_->remove(l); }
  Task<os::Result<std::vector<os::ObjectMeta>>> list(std::optional<os::Path> p) override {
    return inner_->list(std::move(p));
  }
  Task<os::Result<os::ListResult>> list_with_delimiter(std::optional<os::Path> p) override {
    return inner_->list_with_delimiter(std::move(p));
  }
  Task<os::Result<void>> copy(const os::Path& a, const os::Path& b) override { return inner_->copy(a, b); }
  Task<os::Result<void>> copy_if_not_exists(const os::Path& a, const os::Path& b) override {
    return inner_->copy_if_not_exists(a, b);
  }

 private:
  os::StorePtr inner_;
  mutable std::mutex mu_;
  std::vector<Read> reads_;
  size_t heads_ = 0;
};

inline vexil_io::ObjectStorePtr engine_store(os::StorePtr inner, std::string scheme = "memory") {
  auto s = std::make_shared<vexil_io::ObjectStore>();
  s->inner = std::move(inner);
  s->scheme = std::move(scheme);
  return s;
}

}  // namespace vexil_table::testing_support
