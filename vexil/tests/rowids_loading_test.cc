/*
 * Checks the path of row ids from storage to use: sequences are decoded from fragment metadata or
 * from a separate file, cached, joined into an index from id to address, streamed, and stripped of
 * deleted rows. Many tests change something after a first load, such as removing a file or passing
 * other fragments, so that the second result shows whether the cache answered. Failures must leave
 * nothing in the cache, which is tested by retrying the same fragment id or version with good
 * input. Because an index is cached by version, tests that build several in one context have to
 * use different version numbers.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "rowids_fixture.h"
#include "vexil/dataset/rowids/deletions.h"
#include "vexil/dataset/rowids/rowids.h"

namespace vexil::dataset::rowids {
namespace {

namespace fs = std::filesystem;
using pv::runtime::block_on;
using testing::sorted_ids;
using vexil_core::ErrorKind;
using vexil_table::format::kFlagStableRowIds;
using vexil_table::format::make_fragments;

class RowIdLoading : public testing::LocalDatasetDir {};

TEST_F(RowIdLoading, InlineAndExternalSequencesAndTheCache) {
  Fragment a = fragment(0, 10);
  set_inline_ids(a, RowIdSequence::from_range(0, 10));
  Fragment b = fragment(1, 3);
  set_external_ids(b, sorted_ids({40, 41, 47}), "ids.bin");

  auto seq_a = block_on(load_row_id_sequence(ctx_, a));
  ASSERT_TRUE(seq_a.has_value()) << seq_a.error().display();
  EXPECT_EQ(seq_a.value()->to_vector(), RowIdSequence::from_range(0, 10).to_vector());
  auto seq_b = block_on(load_row_id_sequence(ctx_, b));
  ASSERT_TRUE(seq_b.has_value()) << seq_b.error().display();
  EXPECT_EQ(seq_b.value()->to_vector(), (std::vector<uint64_t>{40, 41, 47}));

  // The second load is served from the cache: the file is gone by then.
  std::filesystem::remove(dir_ / "ids.bin");
  auto again = block_on(load_row_id_sequence(ctx_, b));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // The same pointer comes back, so the cached sequence is shared and not decoded again.
  EXPECT_EQ(again.value().get(), seq_b.value().get());
  // Without a cache the same load reads the file again, and fails.
  EXPECT_FALSE(block_on(load_row_id_sequence(uncached(), b)).has_value());
}

TEST_F(RowIdLoading, BadMetadataFailsAndCachesNothing) {
  Fragment none = fragment(0, 10);
  // Absent metadata is an error, not an empty sequence.
  auto r = block_on(load_row_id_sequence(ctx_, none));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(r.error().message(), "Missing row id meta");

  Fragment garbage = fragment(1, 2);
  // These bytes do not decode as a sequence, so the load fails after the metadata was found.
  garbage.row_id_meta = vexil_table::format::RowIdMeta::inline_bytes({0xFF, 0xFF, 0xFF});
  EXPECT_FALSE(block_on(load_row_id_sequence(ctx_, garbage)).has_value());
  // A valid record for the same id afterwards is decoded, not a stale entry.
  set_inline_ids(garbage, RowIdSequence::from_range(5, 7));
  auto ok = block_on(load_row_id_sequence(ctx_, garbage));
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok.value()->count(), 2u);

  // A sequence of another length than the fragment's rows is a damaged
  // record: a huge range is refused before anything holds its ids.
  Fragment longer = fragment(2, 4);
  set_inline_ids(longer, RowIdSequence::from_range(0, uint64_t{1} << 40));
  auto refused = block_on(load_row_id_sequence(ctx_, longer));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::CorruptFile);
  // The message gives both counts: 2^40 is 1099511627776 ids, against 4 rows.
  EXPECT_NE(refused.error().display().find("Row id sequence of fragment 2 holds 1099511627776 ids for 4 rows"),
            std::string::npos)
      << refused.error().display();
  // Same fragment id, now with as many ids as rows: the load succeeds, so the refusal was not
  // remembered.
  set_inline_ids(longer, RowIdSequence::from_range(0, 4));
  auto fine = block_on(load_row_id_sequence(ctx_, longer));
  ASSERT_TRUE(fine.has_value()) << fine.error().display();

  // A range past the end of the file is a read error, not a short decode.
  Fragment past = fragment(3, 3);
  set_external_ids(past, sorted_ids({1, 2, 3}), "short.bin");
  // Five filler bytes follow the sequence in the file, so a slightly larger size would still fit;
  // 100 more runs past the end.
  std::get<vexil_table::format::RowIdMeta::External>(past.row_id_meta->value).file.size += 100;
  EXPECT_FALSE(block_on(load_row_id_sequence(ctx_, past)).has_value());
}

// The recorded name of a row-id file is one path segment under the base,
// whatever it holds: the file read is the one of the escaped name, never the
// one a plain join of the name would reach (a subdirectory, or a file
// beside the dataset).
TEST_F(RowIdLoading, ExternalFileNameIsOneSegmentUnderTheBase) {
  // The base is one level below the scratch directory, so the place that "../x" would reach by a
  // plain join is still removed in TearDown.
  const fs::path base_dir = dir_ / "ds";
  fs::create_directories(base_dir / "sub");
  auto [store, base] = vexil_io::object_store::object_store_from_path(base_dir.string()).value();
  // This context stores nothing in its cache, so the second load of each case must look for the
  // file again.
  DatasetContext ctx{base, store, vexil_core::cache::metadata_cache_no_store()};
  // Returns the encoded size for the fragment's metadata. The file is closed when the lambda
  // returns, so it is complete by the time it is loaded.
  auto put = [](const fs::path& path, const RowIdSequence& seq) {
    auto bytes = vexil_table::rowids::encode_row_id_sequence(seq);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bytes.size();
  };
  // The decoys stand where a plain join of "sub/ids.bin" and "../x" would lead. They hold one id
  // that no case expects, so reading one cannot pass for the right file.
  const RowIdSequence decoy = sorted_ids({666});
  put(base_dir / "sub" / "ids.bin", decoy);
  put(dir_ / "x", decoy);

  struct Case {
    std::string recorded;
    std::string on_disk;
  };
  // A slash inside the name is escaped, and dots are escaped only when they make up the whole
  // name: "../x" becomes "..%2Fx", a plain file name. The percent sign is escaped too, so a name
  // that already looks escaped stays distinct from one that was.
  const Case cases[] = {
      {"ids.bin", "ids.bin"}, {"sub/ids.bin", "sub%2Fids.bin"}, {"../x", "..%2Fx"},
      {"..", "%2E%2E"},       {".", "%2E"},                     {"50%", "50%25"},
  };
  uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    // The ids depend on the case, 100 and 200 first, then 101 and 201, so a file from another case
    // would be noticed. This must come before the id++ below.
    const RowIdSequence want = sorted_ids({100 + id, 200 + id});
    const uint64_t size = put(base_dir / c.on_disk, want);
    Fragment f = fragment(id++, 2);
    f.row_id_meta = vexil_table::format::RowIdMeta::external({c.recorded, 0, size});
    auto got = block_on(load_row_id_sequence(ctx, f));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got.value()->to_vector(), want.to_vector());
    // Without the escaped file the open fails; the decoys are never read.
    fs::remove(base_dir / c.on_disk);
    auto missing = block_on(load_row_id_sequence(ctx, f));
    ASSERT_FALSE(missing.has_value());
    // For the two names with a decoy, finding it would give another outcome than NotFound.
    EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  }
}

TEST_F(RowIdLoading, IndexOfAVersion) {
  Fragment f0 = fragment(0, 10);
  set_inline_ids(f0, RowIdSequence::from_range(0, 10));
  // The fragment id jumps from 0 to 7, so an index that used list positions in place of fragment
  // ids would give wrong addresses.
  Fragment f7 = fragment(7, 3);
  set_inline_ids(f7, sorted_ids({20, 25, 29}));
  auto frags = make_fragments({f0, f7});

  auto got = block_on(get_row_id_index(ctx_, kFlagStableRowIds, 3, frags));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_TRUE(got.value().has_value());
  const RowIdIndex& index = **got.value();
  struct Case {
    uint64_t id;
    std::optional<uint64_t> addr;
  };
  // Id 29 is the third id of fragment 7, so its address is (7 << 32) + 2. Id 26 lies between 25
  // and 29 but is not stored, so it has no address, and neither has 10, which falls between the
  // fragments.
  for (const Case& c : std::vector<Case>{
           {0, 0}, {9, 9}, {10, std::nullopt}, {20, 7ull << 32}, {29, (7ull << 32) + 2}, {26, std::nullopt}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(vexil_table::rowids::row_id_index_get(index, c.id), c.addr);
  }
  // Unknown ids are dropped, while order and repeats are kept: 29, 10, 0, 29 gives three
  // addresses. The result can therefore be shorter than the input and does not line up with it by
  // position.
  EXPECT_EQ(resolve_with_index(&index, {29, 10, 0, 29}),
            (std::vector<uint64_t>{(7ull << 32) + 2, 0, (7ull << 32) + 2}));
  // Without an index the input comes back unchanged, so the ids themselves serve as addresses.
  EXPECT_EQ(resolve_with_index(nullptr, {29, 10}), (std::vector<uint64_t>{29, 10}));

  // Same version again: the cached index, even with other fragments given.
  auto hit = block_on(get_row_id_index(ctx_, kFlagStableRowIds, 3, make_fragments({})));
  ASSERT_TRUE(hit.has_value() && hit.value().has_value());
  EXPECT_EQ(hit.value()->get(), got.value()->get());
  // Another version builds its own.
  auto empty = block_on(get_row_id_index(ctx_, kFlagStableRowIds, 4, make_fragments({})));
  ASSERT_TRUE(empty.has_value() && empty.value().has_value());
  // No fragments still gives an index, one without entries; this differs from the empty optional
  // returned when stable row ids are off.
  EXPECT_TRUE((*empty.value())->entries.empty());
}

// The fragment has no row-id metadata, which would fail with the flag set. With flags of 0 the
// call succeeds with an empty optional and never gets that far.
TEST_F(RowIdLoading, IndexWithoutStableRowIdsReadsNothing) {
  Fragment no_meta = fragment(0, 10);
  auto got = block_on(get_row_id_index(ctx_, 0, 1, make_fragments({no_meta})));
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_FALSE(got.value().has_value());
}

TEST_F(RowIdLoading, IndexFailures) {
  struct Case {
    std::string name;
    std::vector<Fragment> fragments;
    ErrorKind kind;
    std::string message;
  };
  Fragment ok = fragment(0, 10);
  set_inline_ids(ok, RowIdSequence::from_range(0, 10));
  Fragment shares = fragment(1, 2);
  set_inline_ids(shares, sorted_ids({9, 10}));
  Fragment wide = fragment(2, 3);
  set_inline_ids(wide, sorted_ids({101, 105, 109}));
  Fragment inside = fragment(3, 1);
  // Id 103 is not among 101, 105 and 109 but lies within their span, so the refusal goes by range
  // and not only by shared ids.
  set_inline_ids(inside, sorted_ids({103}));
  Fragment no_meta = fragment(4, 1);
  // The id 2^32 needs 33 bits, one more than the fragment half of an address has.
  Fragment huge = fragment(uint64_t(1) << 32, 1);
  set_inline_ids(huge, sorted_ids({500}));
  // An empty message means that only the error kind is checked.
  std::vector<Case> cases = {
      {"shared id", {ok, shares}, ErrorKind::NotSupported, "Overlapping ranges are not yet supported"},
      {"range around another", {wide, inside}, ErrorKind::NotSupported, "Overlapping ranges are not yet supported"},
      {"missing meta", {ok, no_meta}, ErrorKind::Internal, "Missing row id meta"},
      {"id beyond 32 bits", {ok, huge}, ErrorKind::InvalidInput, ""},
  };
  // Each case needs a fresh version: the retry below caches a good index, and a later case under
  // the same version would be given that index instead of failing.
  uint64_t version = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = block_on(get_row_id_index(ctx_, kFlagStableRowIds, version, make_fragments(c.fragments)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    if (!c.message.empty()) {
      EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
    }
    // Nothing was cached: a good fragment list for the same version builds.
    auto retry = block_on(get_row_id_index(ctx_, kFlagStableRowIds, version, make_fragments({ok})));
    ASSERT_TRUE(retry.has_value()) << retry.error().display();
    // Id 9 is at offset 9 of fragment 0, whose upper bits are zero, so the address equals the id.
    EXPECT_EQ(vexil_table::rowids::row_id_index_get(**retry.value(), 9), 9u);
    ++version;
  }
}

TEST_F(RowIdLoading, StreamOfSequences) {
  // An empty fragment list ends the stream on the first pull.
  FragmentRowIdStream empty(ctx_, {});
  EXPECT_FALSE(block_on(empty.next()).has_value());

  std::vector<Fragment> frags;
  for (uint64_t i = 0; i < 20; ++i) {
    Fragment f = fragment(i, 2);
    set_inline_ids(f, RowIdSequence::from_range(i * 2, i * 2 + 2));
    frags.push_back(f);
  }
  FragmentRowIdStream stream(ctx_, frags);
  // Sequences are collected by fragment id, so the test does not depend on the order in which they
  // arrive.
  std::set<uint32_t> seen;
  while (auto item = block_on(stream.next())) {
    ASSERT_TRUE(item->has_value()) << item->error().display();
    auto [id, seq] = item->value();
    EXPECT_EQ(seq->to_vector(), (std::vector<uint64_t>{id * 2ull, id * 2ull + 1}));
    // insert reports false for an id seen before. Together with the final count of 20, this shows
    // that each fragment arrives exactly once.
    EXPECT_TRUE(seen.insert(id).second);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(RowIdLoading, MaskingDeletedRowIds) {
  Fragment with = fragment(0, 5, {0, 2, 9});  // 9 lies past the sequence
  Fragment without = fragment(1, 3);
  // Fragments and slots pair up by position, and this third fragment has no slot. Its deletions
  // must be ignored, and slots must not grow.
  Fragment extra = fragment(2, 1, {0});
  std::vector<RowIdSequencePtr> slots = {
      std::make_shared<const RowIdSequence>(RowIdSequence::from_range(100, 105)),
      std::make_shared<const RowIdSequence>(RowIdSequence::from_range(7, 10)),
  };
  // These copies keep the old sequences alive, so the test can tell a replaced slot from an edited
  // sequence.
  auto original = slots[0];
  auto untouched = slots[1];
  auto r = block_on(optimize::mask_deleted_row_ids(ctx_, {with, without, extra}, slots));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(slots.size(), 2u);
  // Offsets 0 and 2 of ids 100 to 104 are taken out; offset 9 has no id and changes nothing.
  EXPECT_EQ(slots[0]->to_vector(), (std::vector<uint64_t>{101, 103, 104}));
  EXPECT_EQ(original->count(), 5u);  // the shared old value is not edited
  // A fragment without deletions keeps the very same object, not an equal copy.
  EXPECT_EQ(slots[1].get(), untouched.get());

  // Masking fails once the file is gone, although the same context masked this fragment before:
  // the first run left no cached vector to use.
  remove_deletion_file(with);
  slots[0] = original;
  EXPECT_FALSE(block_on(optimize::mask_deleted_row_ids(ctx_, {with}, slots)).has_value());
}

}  // namespace
}  // namespace vexil::dataset::rowids
