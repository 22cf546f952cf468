/*
 * Feeds versions_stream a hand-made listing of manifest paths over an in-memory store and checks
 * what comes out. The listing mixes readable manifests, an unreadable one, a listing error and a
 * repeated path. Each result is flattened to a string, so one comparison covers content, order and
 * the place of the errors.
 */
#include "vexil/versions_stream.h"

#include <gtest/gtest.h>

#include <deque>

#include "pv/objectstore/memory.h"
#include "vexil_table/io/commit/naming.h"
#include "vexil_table/io/manifest.h"

namespace vexil::dataset {
namespace {

namespace os = pv::objectstore;
namespace tf = vexil_table::format;
namespace commit = vexil_table::io::commit;
using pv::runtime::block_on;

// Hands out its queue front to back. Once empty it answers nullopt on every further call.
class ListedPaths : public commit::ManifestPathStream {
 public:
  explicit ListedPaths(std::deque<vexil_core::Result<os::Path>> items) : items_(std::move(items)) {}
  pv::runtime::Task<std::optional<vexil_core::Result<os::Path>>> next() override {
    if (items_.empty()) co_return std::nullopt;
    // Moved out first, because pop_front destroys the element.
    auto r = std::move(items_.front());
    items_.pop_front();
    co_return std::optional<vexil_core::Result<os::Path>>(std::move(r));
  }

 private:
  std::deque<vexil_core::Result<os::Path>> items_;
};

TEST(VersionsStream, OneRecordPerPathInOrder) {
  auto store = std::make_shared<vexil_io::ObjectStore>();
  store->inner = os::InMemory::make();
  store->scheme = "memory";
  auto base = os::Path::parse("ds").value();
  std::deque<vexil_core::Result<os::Path>> paths;
  // Deliberately unsorted: a stream that ordered its records by version would fail the final
  // comparison.
  for (uint64_t v : {3, 1, 2}) {
    tf::Manifest m = tf::manifest_new({}, tf::make_fragments({}), tf::data_storage_format_default(), std::nullopt);
    m.version = v;
    // The version doubles as seconds since the epoch: 3 becomes 3000000000 ns, shown as 00:00:03.
    m.timestamp_nanos = static_cast<tf::u128>(v) * 1000000000u;
    auto p = commit::manifest_path(commit::ManifestNamingScheme::V1, base, v);
    ASSERT_TRUE(
        block_on(vexil_table::io::manifest::write_manifest_file_to_path(store, m, std::nullopt, p)).has_value());
    paths.push_back(p);
  }
  // A manifest that does not frame (its reader's IO error), then a listing
  // error, then a good one.
  auto bad = os::Path::parse("ds/_versions/4.manifest").value();
  ASSERT_TRUE(
      block_on(store->inner->put(bad, pv::Bytes::copy_from(std::string_view("not a manifest file")))).has_value());
  paths.push_back(bad);
  paths.push_back(vexil_core::Result<os::Path>(pv::Err(vexil_core::Error::internal("listing broke"))));
  // Version 1 again: a repeated path yields a second record, and the stream must still be running
  // after two errors.
  paths.push_back(commit::manifest_path(commit::ManifestNamingScheme::V1, base, 1));

  auto stream = versions_stream(store, std::make_unique<ListedPaths>(std::move(paths)));
  std::vector<std::string> got;
  for (;;) {
    auto item = block_on(stream.next());
    if (!item) break;
    if (item->has_value()) {
      const auto& v = item->value();
      EXPECT_TRUE(v.metadata.empty());
      got.push_back(fmt::format("{} {}", v.version, v.timestamp.to_rfc3339()));
    } else {
      // Only the kind is kept, which tells a failed manifest read (IO) from a failed listing
      // (Internal). The loop goes on, since only an empty item ends the stream.
      got.push_back("error " + std::string(vexil_core::error_kind_name(item->error().kind())));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"3 1970-01-01T00:00:03Z", "1 1970-01-01T00:00:01Z", "2 1970-01-01T00:00:02Z",
                                           "error IO", "error Internal", "1 1970-01-01T00:00:01Z"}));
}

}  // namespace
}  // namespace vexil::dataset
