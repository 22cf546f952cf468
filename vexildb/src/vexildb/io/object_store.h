// A store that keeps a second copy of every change: changes go to the
// secondary first, then to the primary; reads come from the primary alone.
// Changes to "_latest.manifest" stay on the primary.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pv/objectstore/store.h"
#include "vexil/dataset/write/params.h"
#include "vexil_io/object_store.h"
#include "vexildb/error.h"

namespace vexildb::io::object_store {

namespace os = pv::objectstore;

inline constexpr std::string_view kLatestManifest = "_latest.manifest";

class MirroringObjectStore final : public os::ObjectStore {
 public:
  MirroringObjectStore(os::StorePtr primary, os::StorePtr secondary)
      : primary_(std::move(primary)), secondary_(std::move(secondary)) {}

  std::string display() const override;
  std::string debug() const;
  os::Task<os::Result<void>> put_opts(const os::Path& location, pv::Bytes data, os::PutOptions opts) override;
  os::Task<os::Result<std::unique_ptr<os::MultipartUpload>>> put_multipart(const os::Path& location) override;
  os::Task<os::Result<os::GetResult>> get_opts(const os::Path& location, os::GetOptions opts) override;
  os::Task<os::Result<os::ObjectMeta>> head(const os::Path& location) override;
  os::Task<os::Result<void>> remove(const os::Path& location) override;
  os::Task<std::vector<os::Result<os::Path>>> remove_many(std::vector<os::Path> locations) override;
  os::Task<os::Result<std::vector<os::ObjectMeta>>> list(std::optional<os::Path> prefix) override;
  os::ListPages list_paged(std::optional<os::Path> prefix, size_t page_size) override {
    return primary_->list_paged(std::move(prefix), page_size);
  }
  os::Task<os::Result<os::ListResult>> list_with_delimiter(std::optional<os::Path> prefix) override;
  os::Task<os::Result<void>> copy(const os::Path& from, const os::Path& to) override;
  os::Task<os::Result<void>> copy_if_not_exists(const os::Path& from, const os::Path& to) override;

  const os::StorePtr& primary() const { return primary_; }
  const os::StorePtr& secondary() const { return secondary_; }

 private:
  os::StorePtr primary_;
  os::StorePtr secondary_;
};

// A multipart upload to both stores.
class MirroringUpload final : public os::MultipartUpload {
 public:
  MirroringUpload(std::unique_ptr<os::MultipartUpload> primary, std::unique_ptr<os::MultipartUpload> secondary)
      : primary_(std::move(primary)), secondary_(std::move(secondary)) {}
  os::Task<os::Result<void>> put_part(uint32_t part_number, pv::Bytes data) override;
  // Both stores take the part at its position in the finished object.
  os::Task<os::Result<void>> put_part_at(uint32_t part_number, uint64_t offset, pv::Bytes data) override;
  os::Task<os::Result<void>> complete() override;
  os::Task<os::Result<void>> abort() override;
  std::string debug() const override;

 private:
  std::unique_ptr<os::MultipartUpload> primary_;
  std::unique_ptr<os::MultipartUpload> secondary_;
};

class MirroringObjectStoreWrapper final : public vexil_io::StoreWrapper {
 public:
  explicit MirroringObjectStoreWrapper(os::StorePtr secondary) : secondary_(std::move(secondary)) {}
  std::string debug() const override;
  os::StorePtr wrap(os::StorePtr inner) const override;

 private:
  os::StorePtr secondary_;
};

// The store parameters with `wrapper` set; Other "can not patch param
// because object store is already set" when they carry one already.
Result<vexil_io::StoreParams> patch_store_params_with_store_wrapper(
    std::optional<vexil_io::StoreParams> params, std::shared_ptr<const vexil_io::StoreWrapper> wrapper);
// The write parameters whose store parameters (the defaults when absent)
// carry `wrapper`; the error above when they carry one already.
Result<vexil::dataset::write::DatasetWriteParams> patch_write_params_with_store_wrapper(
    vexil::dataset::write::DatasetWriteParams params, std::shared_ptr<const vexil_io::StoreWrapper> wrapper);

}  // namespace vexildb::io::object_store
