// A writer process for the commit tests: commits versions one after the
// other into a local dataset, retrying on conflicts, and prints
// "committed <version>" after each.
//
//   vexil_commit_writer rename <dataset dir> <marker> <count>
//   vexil_commit_writer external <dataset dir> <marker> <count> <dynamodb endpoint> <table>
//
// A count of 0 commits until the process is killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pv/aws/dynamodb.h"
#include "pv/runtime/runtime.h"
#include "vexil_io/object_store.h"
#include "vexil_table/format/table.h"
#include "vexil_table/io/commit/dynamodb/store.h"
#include "vexil_table/io/commit/external_manifest/handler.h"
#include "vexil_table/io/commit/rename.h"
#include "vexil_table/io/manifest.h"

namespace vc = vexil_table::io::commit;
namespace fmt_ = vexil_table::format;

namespace {

// Makes one commit and returns its version, or -1 on failure. The arguments are taken by value so
// the coroutine holds its own copies across each co_await.
pv::runtime::Task<int> commit_one(vc::CommitHandlerPtr h, vexil_io::ObjectStorePtr store, pv::objectstore::Path base,
                                  std::string marker) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    auto latest = co_await h->latest_version(base, store);
    // An empty dataset reports NotFound, which is not a failure here: next stays 1 and the first
    // commit creates version 1. With version 7 as the latest, next becomes 8.
    uint64_t next = 1;
    if (latest) {
      next = latest.value() + 1;
    } else if (latest.error().kind() != vexil_core::ErrorKind::NotFound) {
      std::fprintf(stderr, "latest: %s\n", latest.error().display().c_str());
      co_return -1;
    }
    auto m =
        fmt_::manifest_new(fmt_::Schema{}, fmt_::make_fragments({}), fmt_::data_storage_format_default(), std::nullopt);
    // The version depends on what this attempt just read, so the manifest is built anew inside the
    // loop; reusing one from a lost attempt would offer the same taken version again.
    m.version = next;
    m.config["marker"] = marker;
    auto r = co_await h->commit(m, std::nullopt, base, store, &vexil_table::io::manifest::write_manifest_file_to_path,
                                vc::ManifestNamingScheme::V2);
    if (r) co_return static_cast<int>(next);
    // A conflict means another writer got this version first, so the loop reads the latest version
    // again. Other errors end the attempt loop at once.
    if (!r.error().is_conflict()) {
      std::fprintf(stderr, "commit: %s\n", pv::debug_string(r.error()).c_str());
      co_return -1;
    }
  }
  co_return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s rename|external <dir> <marker> <count> [endpoint table]\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  auto opened = vexil_io::object_store::object_store_from_path_with_scheme(argv[2], "file");
  if (!opened) {
    std::fprintf(stderr, "store: %s\n", opened.error().display().c_str());
    return 2;
  }
  auto [record, base] = std::move(opened).value();
  auto store = std::make_shared<vexil_io::ObjectStore>(std::move(record));
  vc::CommitHandlerPtr handler;
  if (mode == "rename") {
    handler = std::make_shared<vc::RenameCommitHandler>();
  } else if (mode == "external" && argc >= 7) {
    // The argument count is checked above because this branch reads argv[5] and argv[6].
    pv::aws::dynamodb::ClientConfig cfg;
    cfg.endpoint = argv[5];
    cfg.credentials = pv::aws::static_provider(pv::aws::Credentials{"AK", "SK", std::nullopt, std::nullopt});
    auto client = pv::aws::dynamodb::Client::make(cfg);
    if (!client) return 2;
    // The table check has to succeed before the handler exists, since the handler is built on the
    // store it returns.
    auto table = pv::runtime::block_on(vc::dynamodb::check_manifest_table(client.value(), argv[6], "vexildb"));
    if (!table) {
      std::fprintf(stderr, "table: %s\n", table.error().display().c_str());
      return 2;
    }
    handler = std::make_shared<vc::external_manifest::ExternalManifestCommitHandler>(table.value());
  } else {
    return 2;
  }
  long count = std::strtol(argv[4], nullptr, 10);
  for (long i = 0; count == 0 || i < count; ++i) {
    // The index makes each marker distinct: marker "a" with count 3 commits "a-0", "a-1" and
    // "a-2".
    int v = pv::runtime::block_on(commit_one(handler, store, base, std::string(argv[3]) + "-" + std::to_string(i)));
    // Exit status 1 stands for a failed commit, 2 for a failed setup.
    if (v < 0) return 1;
    std::printf("committed %d\n", v);
    // Stdout is usually block-buffered when piped, so without the flush a killed process could
    // lose lines for versions it had already committed.
    std::fflush(stdout);
  }
  return 0;
}
