/*
 * Runs ExternalManifestCommitHandler over an in-memory object store and a version table whose
 * failures are scripted, and checks what commits and reads leave behind in both. A commit writes a
 * staged manifest, claims the version by recording the staged path, copies the file to its final
 * name and then points the record there. Some tests run that whole path, others carry it by hand
 * to a chosen step or plant a record, and then let a handler read. The outcome is judged from
 * three sides: the table's record, the names under _versions, and the marker stored in each
 * manifest.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "commit_fixtures.h"
#include "memory_external_store.h"
#include "pv/tracing/tracing.h"
#include "vexil_table/io/commit/external_manifest/handler.h"
#include "vexil_table/io/commit/rename.h"

namespace commit_test {
namespace {

using em::ExternalManifestCommitHandler;
using vc::ManifestNamingScheme;

// Holds one store and one version table for a test. Each call of handler() builds a new handler
// over that same table, so a test can follow an interrupted commit with a handler that remembers
// nothing and has to work from the record and the files.
struct Fixture {
  Backend b = memory_backend();
  std::shared_ptr<MemoryExternalStore> table = std::make_shared<MemoryExternalStore>();
  std::shared_ptr<ExternalManifestCommitHandler> handler() const {
    return std::make_shared<ExternalManifestCommitHandler>(table);
  }
  // The key under which this dataset's records are kept. It has to be the same text that the
  // handler derives from b.base, or set() and record() would address another dataset.
  std::string base() const { return b.base.as_str(); }
  bool exists(const os::Path& p) const {
    return block_on(vexil_io::object_store::inner_store_exists(b.store->inner, p)).value();
  }
  std::string bytes(const os::Path& p) const { return std::string(block_on(b.store->inner->get(p)).value().view()); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // Lists the objects under _versions, staged files included, so a leftover staged file shows in
    // both the names and the count.
    auto listed = block_on(b.store->inner->list(b.base.child("_versions")));
    for (const auto& m : listed.value()) out.emplace_back(m.location.filename());
    return out;
  }
  // Writes version `v`'s manifest under a staging name, as a writer would
  // before claiming it.
  os::Path stage(uint64_t v, const std::string& marker) const {
    auto final_path = vc::manifest_path(ManifestNamingScheme::V2, b.base, v);
    auto staged = vc::staging_manifest_path(final_path).value();
    auto m = marked_manifest(v, marker);
    // Writes straight to the staging path, with no handler and no record involved. EXPECT is used
    // because the fatal ASSERT macros return without a value and do not compile in a function that
    // returns a path.
    EXPECT_TRUE(block_on(real_writer()(b.store, m, std::nullopt, staged)).has_value());
    return staged;
  }
  std::string marker_of(const os::Path& p) const {
    auto m = block_on(vexil_table::io::manifest::read_manifest(b.store, p, std::nullopt));
    // The streamed text is built only when the check fails, so error() is not called on a result
    // that holds a manifest.
    EXPECT_TRUE(m.has_value()) << m.error().display();
    return m ? m.value().config.at("marker") : "";
  }
};

TEST(ExternalCommit, OneWinnerPerVersionAndTheLoserCleansUp) {
  Fixture f;
  auto h = f.handler();
  auto m1 = marked_manifest(8, "a");
  auto r1 = block_on(h->commit(m1, std::nullopt, f.b.base, f.b.store, real_writer(), ManifestNamingScheme::V2));
  ASSERT_TRUE(r1.has_value()) << pv::debug_string(r1.error());
  EXPECT_EQ(r1.value(), vc::manifest_path(ManifestNamingScheme::V2, f.b.base, 8));
  // The claim records the staged path first; once the commit has returned, the record must have
  // moved on to the final path.
  EXPECT_EQ(f.table->record(f.base(), 8), r1.value().as_str());
  auto m2 = marked_manifest(8, "b");
  auto r2 = block_on(h->commit(m2, std::nullopt, f.b.base, f.b.store, real_writer(), ManifestNamingScheme::V2));
  ASSERT_FALSE(r2.has_value());
  // The table refuses a second record for version 8 with a plain IO error, "condition failed". The
  // handler has to turn that into a conflict, which tells a writer to try another version.
  EXPECT_TRUE(r2.error().is_conflict());
  // A single name remains, so the loser's staged file was removed, and the marker below shows that
  // the winner's manifest was not overwritten.
  EXPECT_EQ(f.names(), (std::vector<std::string>{r1.value().filename().data()}));
  EXPECT_EQ(f.marker_of(r1.value()), "a");
}

TEST(ExternalCommit, AClaimWhoseAnswerWasLostIsStillOurs) {
  Fixture f;
  auto h = f.handler();
  // The table stores the record and then answers "connection reset". Success below shows that the
  // error alone does not decide the outcome: a handler that took it for a lost claim would give up
  // a version that its own record already holds.
  f.table->lose_next_put_answer = true;
  auto m = marked_manifest(1, "mine");
  auto r = block_on(h->commit(m, std::nullopt, f.b.base, f.b.store, real_writer(), ManifestNamingScheme::V2));
  ASSERT_TRUE(r.has_value()) << pv::debug_string(r.error());
  EXPECT_EQ(f.table->record(f.base(), 1), r.value().as_str());
  EXPECT_EQ(f.marker_of(r.value()), "mine");
  EXPECT_EQ(f.names().size(), 1u);  // the staged file is gone
}

TEST(ExternalCommit, AnUnreachableTableKeepsTheStagedFileAndReportsTheError) {
  Fixture f;
  auto h = f.handler();
  // With this flag put_if_absent returns before it touches the records, so the claim fails and
  // leaves nothing in the table.
  f.table->unreachable_puts = true;
  auto m = marked_manifest(1, "x");
  auto r = block_on(h->commit(m, std::nullopt, f.b.base, f.b.store, real_writer(), ManifestNamingScheme::V2));
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().other_error(), nullptr);
  EXPECT_NE(r.error().other_error()->display().find("no route"), std::string::npos);
  // The staged file stays because a failed answer does not prove that the claim failed. As the
  // test above shows, a record may exist after an error, and removing the file would leave such a
  // record without its bytes.
  auto names = f.names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_FALSE(vc::detect_naming_scheme(names[0]).has_value());  // staged, not published
}

// A writer stops after each step of its commit; fresh handlers then read the
// old or the new version, the final bytes are the staged bytes, and the
// next commit succeeds.
TEST(ExternalCommit, EveryStoppingPointLeavesAReadableDataset) {
  // The order of the values matters. The steps below run under "stop >= ...", so each value
  // includes the steps of the ones before it: AfterCopy claims and copies, but leaves the record
  // on the staged path.
  enum Stop { AfterStaging, AfterClaim, AfterCopy, AfterPointing };
  for (Stop stop : {AfterStaging, AfterClaim, AfterCopy, AfterPointing}) {
    SCOPED_TRACE(static_cast<int>(stop));
    Fixture f;
    auto writer_handler = f.handler();
    auto m1 = marked_manifest(1, "v1");
    ASSERT_TRUE(block_on(
        writer_handler->commit(m1, std::nullopt, f.b.base, f.b.store, real_writer(), ManifestNamingScheme::V2)));

    os::Path staged = f.stage(2, "v2");
    // Taken now, because the read below may remove the staged file.
    std::string staged_bytes = f.bytes(staged);
    os::Path final2 = vc::manifest_path(ManifestNamingScheme::V2, f.b.base, 2);
    if (stop >= AfterClaim) {
      ASSERT_TRUE(block_on(f.table->put_if_absent(f.base(), 2, staged.as_str())));
    }
    if (stop >= AfterCopy) {
      ASSERT_TRUE(block_on(f.b.store->inner->copy(staged, final2)));
    }
    if (stop >= AfterPointing) {
      ASSERT_TRUE(block_on(f.table->put_if_present(f.base(), 2, final2.as_str())));
    }

    auto reader = f.handler();
    auto latest = block_on(reader->latest_location(f.b.base, f.b.store));
    ASSERT_TRUE(latest.has_value()) << latest.error().display();
    // A staged file with no record is not yet a version, so readers still see 1. From the claim
    // on, version 2 counts, even when the staged file is its only copy.
    uint64_t expected = stop == AfterStaging ? 1 : 2;
    EXPECT_EQ(latest.value().version, expected);
    EXPECT_FALSE(latest.value().size.has_value());
    EXPECT_EQ(f.marker_of(latest.value().path), fmt::format("v{}", expected));
    // The read itself has completed the commit: whichever step was missing, the final file now
    // exists and the record names it.
    if (expected == 2) {
      EXPECT_EQ(f.bytes(final2), staged_bytes);
      EXPECT_EQ(f.table->record(f.base(), 2), final2.as_str());
      // The reader removes the staged file while completing the commit. After AfterPointing the
      // record no longer leads to that file, so nothing is expected of it.
      if (stop != AfterPointing) {
        EXPECT_FALSE(f.exists(staged));
      }
    }
    // Whatever was left, the next writer commits the next version.
    int conflicts = block_on(commit_next(f.handler(), f.b, "next", ManifestNamingScheme::V2));
    // No conflict means that the first version tried was free: 2 after AfterStaging, 3 after the
    // other stops.
    EXPECT_EQ(conflicts, 0);
    auto after = block_on(reader->latest_version(f.b.base, f.b.store));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after.value(), expected + 1);
  }
}

TEST(ExternalCommit, ConcurrentWritersOnTheTableLoseNoVersion) {
  Fixture f;
  auto h = f.handler();
  constexpr int kWriters = 4, kEach = 4;
  // Atomic because the writer threads share it. A negative result of commit_next counts as a
  // failure, while conflicts met on the way are accepted.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i)
        if (block_on(commit_next(h, f.b, fmt::format("w{}-{}", w, i), ManifestNamingScheme::V2)) < 0) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // A multiset keeps duplicates, so a marker committed twice would count 2 below and a lost one 0.
  std::multiset<std::string> markers;
  // Four writers with four commits each must fill versions 1 to 16 without a gap.
  for (uint64_t v = 1; v <= kWriters * kEach; ++v) {
    auto p = block_on(h->version_path(f.b.base, v, f.b.store->inner));
    ASSERT_TRUE(p.has_value()) << v;
    markers.insert(f.marker_of(p.value()));
  }
  EXPECT_EQ(markers.size(), static_cast<size_t>(kWriters * kEach));
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(markers.count(fmt::format("w{}-{}", w, i)), 1u);
  // 16 names for 16 versions: no staged file is left by the winners or by writers that met a
  // conflict.
  EXPECT_EQ(f.names().size(), static_cast<size_t>(kWriters * kEach));
}

TEST(ExternalRead, StagedRecordsAreFinishedOrFoundMissing) {
  Fixture f;
  auto h = f.handler();
  // A record naming a staged file that another reader already published.
  os::Path staged = f.stage(3, "three");
  os::Path final3 = vc::manifest_path(ManifestNamingScheme::V2, f.b.base, 3);
  ASSERT_TRUE(block_on(f.b.store->inner->copy(staged, final3)));
  ASSERT_TRUE(block_on(f.b.store->inner->remove(staged)));
  // Planted after the move, so the record lags behind the files: it names a staged file that no
  // longer exists, while the final file does.
  f.table->set(f.base(), 3, staged.as_str());
  auto p = block_on(h->version_path(f.b.base, 3, f.b.store->inner));
  ASSERT_TRUE(p.has_value()) << p.error().display();
  EXPECT_EQ(p.value(), final3);
  EXPECT_EQ(f.table->record(f.base(), 3), staged.as_str());  // unchanged

  // Neither the staged nor the final file: the final path is given, and
  // reading it finds nothing.
  os::Path final4 = vc::manifest_path(ManifestNamingScheme::V2, f.b.base, 4);
  os::Path staged4 = vc::staging_manifest_path(final4).value();
  f.table->set(f.base(), 4, staged4.as_str());
  auto missing = block_on(h->version_path(f.b.base, 4, f.b.store->inner));
  ASSERT_TRUE(missing.has_value()) << missing.error().display();
  EXPECT_EQ(missing.value(), final4);

  // A record naming a final path is taken as it is, with no store request.
  os::Path final5 = vc::manifest_path(ManifestNamingScheme::V1, f.b.base, 5);
  f.table->set(f.base(), 5, final5.as_str());
  auto loc = block_on(h->version_location(f.b.base, 5, f.b.store->inner));
  ASSERT_TRUE(loc.has_value());
  EXPECT_EQ(loc.value().path, final5);
  // The scheme follows the recorded file name, here a V1 name, although the other records of this
  // test use V2.
  EXPECT_EQ(loc.value().naming_scheme, ManifestNamingScheme::V1);
  EXPECT_FALSE(loc.value().size.has_value());
}

TEST(ExternalRead, RecordsNameTheirPathAndNeverAnotherObjectToMove) {
  Fixture f;
  auto h = f.handler();
  // Another object of the bucket that a hostile record points at.
  os::Path victim = os::Path::parse("other/data/precious.bin").value();
  ASSERT_TRUE(block_on(f.b.store->inner->put(victim, pv::Bytes::copy_from("keep me"))));
  os::Path victim_manifest = vc::manifest_path(ManifestNamingScheme::V2, os::Path::parse("other").value(), 1);
  ASSERT_TRUE(block_on(f.b.store->inner->put(victim_manifest, pv::Bytes::copy_from("theirs"))));
  // A final path is taken as recorded; a staged record must name this
  // version's own staged file, or it could make the handler copy and remove
  // another object; a text that is no path is an IO error.
  const std::string other_version = vc::manifest_path(ManifestNamingScheme::V2, f.b.base, 2).as_str();
  struct Case {
    std::string text;
    std::optional<vexil_core::ErrorKind> refused;  // none: the text is the path
  };
  // The data file is refused because its name is neither a final manifest name nor version 1's
  // staged name. The manifest in another directory and the one of version 2 are accepted, since
  // their names follow the naming scheme. The text with ".." segments does not parse as a path,
  // hence IO and not CorruptFile.
  const std::vector<Case> cases = {
      {victim.as_str(), vexil_core::ErrorKind::CorruptFile},
      {victim_manifest.as_str(), std::nullopt},
      {other_version, std::nullopt},
      {vc::manifest_path(ManifestNamingScheme::V2, f.b.base, 1).as_str() + "-not-a-uuid",
       vexil_core::ErrorKind::CorruptFile},
      {vc::manifest_path(ManifestNamingScheme::V2, f.b.base, 1).as_str() + "-../../other/data/precious.bin",
       vexil_core::ErrorKind::IO},
      {"", vexil_core::ErrorKind::CorruptFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case replaces the only record of this dataset, so version_path and latest_path must
    // judge the same text alike by two routes.
    f.table->set(f.base(), 1, c.text);
    auto p = block_on(h->version_path(f.b.base, 1, f.b.store->inner));
    auto latest = block_on(h->latest_path(f.b.base, f.b.store));
    if (c.refused) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().kind(), *c.refused) << p.error().display();
      ASSERT_FALSE(latest.has_value());
      EXPECT_EQ(latest.error().kind(), *c.refused) << latest.error().display();
    } else {
      ASSERT_TRUE(p.has_value()) << p.error().display();
      EXPECT_EQ(p.value().as_str(), c.text);
      ASSERT_TRUE(latest.has_value()) << latest.error().display();
      EXPECT_EQ(latest.value().as_str(), c.text);
    }
    // Checked after accepted cases too: giving out a path must not change the object behind it.
    EXPECT_EQ(f.bytes(victim), "keep me");
    EXPECT_EQ(f.bytes(victim_manifest), "theirs");
  }
}

TEST(ExternalRead, AdoptsVersionsWrittenWithoutTheTable) {
  Fixture f;
  // This handler is given no table, so the three versions exist only as files, under V1 names.
  auto rename = std::make_shared<vc::RenameCommitHandler>();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(block_on(commit_next(rename, f.b, "old", ManifestNamingScheme::V1)), 0);
  auto h = f.handler();
  auto latest = block_on(h->latest_version(f.b.base, f.b.store));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest.value(), 3u);  // from the directory
  // Finding the latest version in the directory leaves no record, whereas the lookup of version 2
  // below writes one.
  EXPECT_FALSE(f.table->record(f.base(), 3).has_value());

  auto p2 = block_on(h->version_path(f.b.base, 2, f.b.store->inner));
  ASSERT_TRUE(p2.has_value());
  EXPECT_EQ(p2.value(), vc::manifest_path(ManifestNamingScheme::V1, f.b.base, 2));
  EXPECT_EQ(f.table->record(f.base(), 2), p2.value().as_str());

  auto p9 = block_on(h->version_path(f.b.base, 9, f.b.store->inner));
  ASSERT_FALSE(p9.has_value());
  EXPECT_EQ(p9.error().kind(), vexil_core::ErrorKind::NotFound);
  // The error names the V1 path of version 9, although neither a file nor a record exists for it.
  EXPECT_NE(p9.error().display().find(vc::manifest_path(ManifestNamingScheme::V1, f.b.base, 9).as_str()),
            std::string::npos);

  // Once a version is recorded, the table answers alone.
  latest = block_on(h->latest_version(f.b.base, f.b.store));
  // The directory still holds version 3, but the record for 2 is now the only one and wins. It
  // also shows that the failed lookup of 9 recorded nothing.
  EXPECT_EQ(latest.value(), 2u);

  // A table that cannot be read is reported, with no fallback.
  f.table->fail_gets = true;
  auto broken = block_on(h->version_path(f.b.base, 1, f.b.store->inner));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), vexil_core::ErrorKind::IO);
  // record() does not pass through get(), so it still answers while fail_gets is set. Version 1
  // has a file, yet the failed read must not lead to its adoption.
  EXPECT_FALSE(f.table->record(f.base(), 1).has_value());
}

// The store's own answer for the newest record: its version and path, the
// naming scheme read from the file name, the size left unknown.
TEST(ExternalRead, NewestRecordAsALocation) {
  struct Case {
    const char* recorded;  // nullptr: nothing recorded
    std::optional<ManifestNamingScheme> scheme;
    const char* error;
  };
  // V2 names count down from the highest 64-bit number: 18446744073709551615 - 7 =
  // 18446744073709551608, so the first two recorded names both stand for version 7.
  const Case cases[] = {
      {nullptr, std::nullopt, nullptr},
      {"db/t/_versions/18446744073709551608.manifest", ManifestNamingScheme::V2, nullptr},
      {"db/t/_versions/7.manifest", ManifestNamingScheme::V1, nullptr},
      {"db/t/_versions/7.txt", std::nullopt, "Path does not follow known manifest naming convention."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recorded ? c.recorded : "none");
    MemoryExternalStore table;
    if (c.recorded) table.set("db/t", 7, c.recorded);
    auto got = block_on(table.latest_location("db/t"));
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().display().find(c.error), std::string::npos) << got.error().display();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().display();
    if (!c.recorded) {
      EXPECT_FALSE(got.value().has_value());
      continue;
    }
    ASSERT_TRUE(got.value().has_value());
    EXPECT_EQ(got.value()->version, 7u);
    EXPECT_EQ(got.value()->path.as_str(), c.recorded);
    EXPECT_FALSE(got.value()->size.has_value());
    EXPECT_EQ(got.value()->naming_scheme, *c.scheme);
  }
}

TEST(ExternalRead, DetachedRecordsAreNeverTheNewestAndDeleteKeepsFiles) {
  Fixture f;
  auto h = f.handler();
  ASSERT_EQ(block_on(commit_next(h, f.b, "one", ManifestNamingScheme::V2)), 0);
  // Bit 63 marks a detached version: 2^63 + 77 = 9223372036854775885. The table's latest_version
  // skips numbers with that bit, so version 1 stays the newest although this number is greater.
  uint64_t detached = (uint64_t{1} << 63) | 77;
  auto dm = marked_manifest(detached, "detached");
  auto d = block_on(h->commit(dm, std::nullopt, f.b.base, f.b.store, real_writer(), ManifestNamingScheme::V2));
  ASSERT_TRUE(d.has_value()) << pv::debug_string(d.error());
  EXPECT_EQ(d.value().filename(), fmt::format("d{}.manifest", detached));
  auto latest = block_on(h->latest_version(f.b.base, f.b.store));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest.value(), 1u);
  auto back = block_on(h->version_path(f.b.base, detached, f.b.store->inner));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back.value(), d.value());

  ASSERT_TRUE(block_on(h->delete_(f.b.base)));
  EXPECT_TRUE(f.table->records.empty());
  // Only the records are gone. The manifest of version 1 and the detached one both remain.
  EXPECT_EQ(f.names().size(), 2u);
  std::string text = pv::debug_string(*h);
  EXPECT_EQ(text, "ExternalManifestCommitHandler { external_manifest_store: MemoryExternalStore }");
}

}  // namespace
}  // namespace commit_test
