/*
 * Mirrors object store changes onto a second store, and supplies the wrapper and parameter helpers
 * that put the mirror in place. The patch functions store a wrapper in the parameters, and its
 * wrap call later makes the given store the primary of a new MirroringObjectStore. Most changes
 * run on the secondary first and stop there on failure, so the primary does not get ahead of its
 * mirror; copy_if_not_exists runs the other way round. Multipart uploads carry the same order
 * through MirroringUpload, part by part.
 */
#include "vexildb/io/object_store.h"

#include "pv/base/debug.h"

namespace vexildb::io::object_store {

namespace {
// Only the last segment of the path is compared, so the name is protected in whatever directory it
// lies.
bool protected_path(const os::Path& p) { return p.filename() == kLatestManifest; }
}  // namespace

std::string MirroringObjectStore::display() const {
  return "MirrowingObjectStore\nprimary:\n" + primary_->display() + "secondary:\n" + secondary_->display();
}

namespace {
// A record of the two sides, each in its own debug form.
std::string two_sided(const char* name, const std::string& primary, const std::string& secondary) {
  std::string out;
  pv::DebugWriter w(out);
  w.record(name)
      .field_with("primary", [&](pv::DebugWriter& d) { d.write(primary); })
      .field_with("secondary", [&](pv::DebugWriter& d) { d.write(secondary); })
      .finish();
  return out;
}
}  // namespace

std::string MirroringObjectStore::debug() const {
  return two_sided("MirroringObjectStore", primary_->debug(), secondary_->debug());
}

os::Task<os::Result<void>> MirroringObjectStore::put_opts(const os::Path& location, pv::Bytes data,
                                                          os::PutOptions opts) {
  if (!protected_path(location)) {
    // The data is passed on as a copy here because the primary still needs it; the last use below
    // can move it.
    auto s = co_await secondary_->put_opts(location, data, opts);
    if (!s) co_return s;
  }
  co_return co_await primary_->put_opts(location, std::move(data), opts);
}

os::Task<os::Result<std::unique_ptr<os::MultipartUpload>>> MirroringObjectStore::put_multipart(
    const os::Path& location) {
  // The primary's own upload is handed out unwrapped, so its later parts and completion never
  // reach the secondary.
  if (protected_path(location)) co_return co_await primary_->put_multipart(location);
  auto secondary = co_await secondary_->put_multipart(location);
  if (!secondary) co_return secondary;
  auto primary = co_await primary_->put_multipart(location);
  // The secondary's upload handle is dropped as it is, with no abort asked.
  if (!primary) co_return pv::Err(std::move(primary).error());
  // Held as a pointer to the base class, which is the type the result carries.
  std::unique_ptr<os::MultipartUpload> up =
      std::make_unique<MirroringUpload>(std::move(primary).value(), std::move(secondary).value());
  co_return up;
}

os::Task<os::Result<os::GetResult>> MirroringObjectStore::get_opts(const os::Path& location, os::GetOptions opts) {
  // There is no fallback: an object missing from the primary is reported as missing even if the
  // secondary holds it.
  co_return co_await primary_->get_opts(location, std::move(opts));
}

os::Task<os::Result<os::ObjectMeta>> MirroringObjectStore::head(const os::Path& location) {
  co_return co_await primary_->head(location);
}

os::Task<os::Result<void>> MirroringObjectStore::remove(const os::Path& location) {
  if (!protected_path(location)) {
    auto s = co_await secondary_->remove(location);
    // An object already absent from the secondary counts as removed. This lets a removal be
    // repeated after the primary failed the first time, and covers objects that were never
    // mirrored.
    if (!s && !os::is_not_found(s.error())) co_return s;
  }
  co_return co_await primary_->remove(location);
}

os::Task<std::vector<os::Result<os::Path>>> MirroringObjectStore::remove_many(std::vector<os::Path> locations) {
  std::vector<os::Result<os::Path>> out;
  out.reserve(locations.size());
  for (auto& p : locations) {
    // Locations are removed one after another, and a failure does not stop the rest, so result i
    // belongs to location i. The path is moved out only afterwards, since remove holds a reference
    // to it while it runs.
    auto r = co_await remove(p);
    if (r) {
      out.emplace_back(std::move(p));
    } else {
      out.emplace_back(pv::Err(std::move(r).error()));
    }
  }
  co_return out;
}

os::Task<os::Result<std::vector<os::ObjectMeta>>> MirroringObjectStore::list(std::optional<os::Path> prefix) {
  co_return co_await primary_->list(std::move(prefix));
}

os::Task<os::Result<os::ListResult>> MirroringObjectStore::list_with_delimiter(std::optional<os::Path> prefix) {
  co_return co_await primary_->list_with_delimiter(std::move(prefix));
}

os::Task<os::Result<void>> MirroringObjectStore::copy(const os::Path& from, const os::Path& to) {
  // The destination alone decides whether the copy is mirrored. Each store copies within itself,
  // so the secondary must hold its own object at the source path.
  if (!protected_path(to)) {
    auto s = co_await secondary_->copy(from, to);
    if (!s) co_return s;
  }
  co_return co_await primary_->copy(from, to);
}

os::Task<os::Result<void>> MirroringObjectStore::copy_if_not_exists(const os::Path& from, const os::Path& to) {
  // The primary decides the condition first; the secondary then follows
  // with a plain copy. Copying to the secondary first would overwrite its
  // copy of an object the primary then refuses to replace: the mirror would
  // hold data its primary does not, and no longer match it.
  auto p = co_await primary_->copy_if_not_exists(from, to);
  // A refusal by the primary ends the call before the secondary is touched, and so does a
  // protected destination.
  if (!p || protected_path(to)) co_return p;
  co_return co_await secondary_->copy(from, to);
}

os::Task<os::Result<void>> MirroringUpload::put_part(uint32_t part_number, pv::Bytes data) {
  // A part that fails on the secondary is not sent to the primary, and the caller sees the
  // secondary's error.
  auto s = co_await secondary_->put_part(part_number, data);
  if (!s) co_return s;
  co_return co_await primary_->put_part(part_number, std::move(data));
}

os::Task<os::Result<void>> MirroringUpload::put_part_at(uint32_t part_number, uint64_t offset, pv::Bytes data) {
  auto s = co_await secondary_->put_part_at(part_number, offset, data);
  if (!s) co_return s;
  co_return co_await primary_->put_part_at(part_number, offset, std::move(data));
}

os::Task<os::Result<void>> MirroringUpload::complete() {
  // The secondary is finished first, so the primary's object is completed only once its mirror
  // copy has been.
  auto s = co_await secondary_->complete();
  if (!s) co_return s;
  co_return co_await primary_->complete();
}

os::Task<os::Result<void>> MirroringUpload::abort() {
  auto s = co_await secondary_->abort();
  if (!s) co_return s;
  co_return co_await primary_->abort();
}

std::string MirroringUpload::debug() const {
  return two_sided("MirroringUpload", primary_->debug(), secondary_->debug());
}

std::string MirroringObjectStoreWrapper::debug() const {
  std::string out;
  pv::DebugWriter w(out);
  w.record("MirroringObjectStoreWrapper")
      .field_with("secondary", [&](pv::DebugWriter& d) { d.write(secondary_->debug()); })
      .finish();
  return out;
}

os::StorePtr MirroringObjectStoreWrapper::wrap(os::StorePtr inner) const {
  // The secondary is shared, not consumed: wrapping several stores gives several mirrors that
  // write to the same second store.
  return std::make_shared<MirroringObjectStore>(std::move(inner), secondary_);
}

Result<vexil_io::StoreParams> patch_store_params_with_store_wrapper(
    std::optional<vexil_io::StoreParams> params, std::shared_ptr<const vexil_io::StoreWrapper> wrapper) {
  vexil_io::StoreParams p = params ? std::move(*params) : vexil_io::StoreParams{};
  // A wrapper already present is refused rather than replaced or nested, so the caller's earlier
  // choice is not silently lost.
  if (p.store_wrapper) return pv::Err(Error::other("can not patch param because object store is already set"));
  p.store_wrapper = std::move(wrapper);
  return p;
}

Result<vexil::dataset::write::DatasetWriteParams> patch_write_params_with_store_wrapper(
    vexil::dataset::write::DatasetWriteParams params, std::shared_ptr<const vexil_io::StoreWrapper> wrapper) {
  // The store parameters are moved out, patched and put back below; the other write parameters
  // pass through unchanged.
  auto store = patch_store_params_with_store_wrapper(std::move(params.object_store_params), std::move(wrapper));
  if (!store) return pv::Err(std::move(store).error());
  params.object_store_params = std::move(store).value();
  return params;
}

}  // namespace vexildb::io::object_store
