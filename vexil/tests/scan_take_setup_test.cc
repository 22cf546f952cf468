// Takes of a few rows keep the decode set-up of a fragment's file and
// columns with the reader kept for the version: takes running at once on one
// handle give the rows a fresh handle gives, each file and column list has a
// set-up of its own that no other file or column list is read through,
// errors (a missing file, offsets past the end) still reach the caller, and
// rows copied straight from mapped files, narrow or several cache lines
// wide, in any order, equal reads without mappings; rows of files not in
// the page cache read their own pages, not the pages around them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "dataset_test_support.h"
#include "scan_files.h"
#include "scan_fixture.h"
#include "scan_take_fixture.h"
#include "vexil/dataset/fragment/fragment.h"
#include "vexil/dataset/scanner/dataset_source.h"
#include "vexil_io/local.h"
#include "vexil_io/mapped.h"
#include "vexil_table/utils/stream.h"

namespace vexil::dataset {
namespace {

namespace fs = std::filesystem;
namespace cl = pv::columnar;
namespace v2r = vexil_file::v2::reader;
using io::exec::testing::fixture::fragment_rows;
using io::exec::testing::fixture::ids_of;
using io::exec::testing::fixture::texts_of;
using pv::runtime::block_on;
using scanner::DatasetScanSource;
using vexil_core::Result;

using scan_take_fixture::address;
using scan_take_fixture::columns_of;

pv::runtime::Task<Result<cl::RecordBatch>> take_on(const Dataset* ds, std::vector<uint64_t> ids,
                                                   std::shared_ptr<const vexil_core::datatypes::Schema> columns) {
  DatasetScanSource source(*ds);
  co_return co_await source.take_rows(std::move(ids), std::move(columns));
}

// Every take at once, each on a task of the compute pool.
pv::runtime::Task<std::vector<Result<cl::RecordBatch>>> takes_at_once(
    const Dataset* ds, std::vector<std::pair<std::vector<uint64_t>, std::vector<std::string>>> takes) {
  std::vector<pv::runtime::JoinHandle<Result<cl::RecordBatch>>> handles;
  for (auto& [ids, names] : takes) {
    auto work = take_on(ds, ids, columns_of(*ds, names));
    handles.push_back(pv::runtime::spawn_joinable(pv::runtime::cpu_executor(), std::move(work)));
  }
  std::vector<Result<cl::RecordBatch>> out;
  for (auto& h : handles) {
    auto joined = co_await h.join();
    if (!joined) {
      out.push_back(pv::Err(vexil_core::Error::internal("take task ended abnormally")));
      continue;
    }
    out.push_back(std::move(joined).value());
  }
  co_return out;
}

Result<std::vector<cl::RecordBatch>> collect(Result<fragment::PendingBatchStream> stream) {
  if (!stream) return pv::Err(std::move(stream).error());
  return block_on(vexil_table::utils::stream::collect_batch_tasks(std::move(stream).value()));
}

// Three fragments of the scan rows (ids fragment * 100 + offset); fragment
// 1 has offsets 2 and 5 deleted, so its takes drop deletions on the way.
class TakeSetupTest : public scan_take_fixture::ThreeFragmentsTest {
 protected:
  TakeSetupTest() : ThreeFragmentsTest("take-setup") {}

  // The fragment's reader of `names`, opened as takes open it.
  fragment::FragmentReader open(uint64_t id, std::vector<std::string> names) const {
    auto fds = fragment::fragment_dataset_of(*ds_);
    fragment::FragmentReadOptions options;
    options.read_in_place = true;
    auto r = block_on(fragment::FileFragment(fds, *ds_->fragment(id)).open(*columns_of(*ds_, names), options));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return std::move(r).value();
  }

  static const fragment::Reader& file_of(const fragment::FragmentReader& r) {
    const auto* file = dynamic_cast<const fragment::Reader*>(r.readers().front().get());
    EXPECT_NE(file, nullptr);
    return *file;
  }
};

TEST_F(TakeSetupTest, ConcurrentTakesOnOneHandleGiveTheRowsOfAFreshHandle) {
  const std::vector<std::pair<std::vector<uint64_t>, std::vector<std::string>>> cases = {
      {{address(0, 3), address(2, 7)}, {"id", "text"}},
      {{address(2, 9), address(2, 0), address(2, 9)}, {"text"}},
      {{address(1, 6), address(1, 1), address(0, 0), address(1, 9)}, {"id", "category", "vec"}},
      {{address(0, 8), address(0, 2), address(0, 5), address(0, 1)}, {"vec", "id"}},
      {{address(1, 0), address(2, 4), address(0, 6), address(1, 3)}, {"id", "text", "vec", "category"}},
      {{address(2, 1)}, {"category"}},
  };
  // Several rounds of every case at once: the first round meets set-ups not
  // built yet, the later ones share those kept.
  std::vector<std::pair<std::vector<uint64_t>, std::vector<std::string>>> takes;
  for (int round = 0; round < 4; ++round) takes.insert(takes.end(), cases.begin(), cases.end());
  const Dataset shared = files_->open();
  for (int pass = 0; pass < 2; ++pass) {
    auto got = block_on(takes_at_once(&shared, takes));
    ASSERT_EQ(got.size(), takes.size());
    for (size_t i = 0; i < takes.size(); ++i) {
      const auto& [ids, names] = takes[i];
      const Dataset fresh = files_->open();
      auto want = block_on(take_on(&fresh, ids, columns_of(fresh, names)));
      ASSERT_TRUE(want.has_value()) << want.error().display();
      ASSERT_TRUE(got[i].has_value()) << "take " << i << ": " << got[i].error().display();
      EXPECT_TRUE(got[i].value() == want.value()) << "take " << i << " of pass " << pass;
      EXPECT_EQ(got[i].value().num_rows(), int64_t(ids.size())) << "take " << i;
    }
  }
}

TEST_F(TakeSetupTest, EachFileAndColumnListKeepsItsOwnSetUp) {
  struct Case {
    uint64_t fragment;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {{0, {"id", "text"}}, {0, {"text"}}, {2, {"id", "text"}}, {2, {"category", "text"}}};
  std::vector<fragment::FragmentReader> readers;
  std::vector<v2r::IndexReadPlanRef> plans;
  for (const auto& c : cases) {
    readers.push_back(open(c.fragment, c.names));
    const auto& file = file_of(readers.back());
    EXPECT_EQ(file.take_plan(), nullptr) << "nothing is built before a take";
    for (int k = 0; k < 2; ++k) {
      auto batches = collect(readers.back().read_row_offsets({7, 1, 7}, 4294967295u));
      ASSERT_TRUE(batches.has_value()) << batches.error().display();
      ASSERT_EQ(batches.value().size(), 1u);
      const auto& b = batches.value()[0];
      ASSERT_EQ(b.schema()->num_fields(), c.names.size());
      for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(b.schema()->field(i).name(), c.names[i]);
      const int64_t base = int64_t(c.fragment) * 100;
      const std::vector<std::string> texts = {"t" + std::to_string(base + 7), "t" + std::to_string(base + 1),
                                              "t" + std::to_string(base + 7)};
      EXPECT_EQ(texts_of(b), texts);
      if (c.names.front() == "id") EXPECT_EQ(ids_of(b), (std::vector<int64_t>{base + 7, base + 1, base + 7}));
    }
    auto plan = file.take_plan();
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ(plan->prepared_count(), 1u) << "built by the first take, kept for the second";
    EXPECT_EQ(plan->arrow_schema()->num_fields(), c.names.size());
    plans.push_back(plan);
  }
  for (size_t i = 0; i < plans.size(); ++i)
    for (size_t j = i + 1; j < plans.size(); ++j) EXPECT_NE(plans[i], plans[j]) << i << " and " << j;

  // A copy of a reader reads the same file and columns: one set-up.
  const fragment::FragmentReader copy = readers[0];
  EXPECT_EQ(file_of(copy).take_plan(), plans[0]);

  // A set-up is refused by another file's reader, even for the same columns.
  const auto& other = file_of(readers[2]).file_reader();
  auto refused = other->build_index_read_tasks(plans[0], vexil_io::row_range_selection_from_offsets({1}), 10);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), vexil_core::ErrorKind::Internal);
  EXPECT_NE(refused.error().display().find("only the file it was made for"), std::string::npos);

  // A column list other than the reader's own is read the general way and
  // leaves the kept set-up as it is.
  const auto& file = file_of(readers[0]);
  auto only_id = collect(file.indices_tasks({4, 2}, 10, columns_of(*ds_, {"id"})));
  ASSERT_TRUE(only_id.has_value()) << only_id.error().display();
  ASSERT_EQ(only_id.value().size(), 1u);
  EXPECT_EQ(ids_of(only_id.value()[0]), (std::vector<int64_t>{4, 2}));
  ASSERT_EQ(only_id.value()[0].schema()->num_fields(), 1u);
  EXPECT_EQ(file.take_plan(), plans[0]);
}

// Takes over several fragments, some read straight from their mapped files
// and fragment 1 (with deletions) the general way, give their rows in the
// order asked, equal to what reads without mappings give; a deleted row
// taken among them is refused.
TEST_F(TakeSetupTest, RowsOfSeveralFragmentsComeInTheOrderAsked) {
  {
    // Fragment 0's takes read from memory: its file is mapped.
    const auto reader = open(0, {"id"});
    const auto& io = file_of(reader).file_reader()->io();
    ASSERT_NE(io, nullptr);
    EXPECT_FALSE(io->resident_bytes().empty());
    const auto plan = file_of(reader).own_take_plan();
    ASSERT_TRUE(plan && plan->direct()) << "its ids are read straight from the pages";
  }
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> rows;  // fragment, offset
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"three fragments, descending", {{2, 8}, {1, 6}, {0, 4}}, {"id"}},
      {"interleaved with repeats", {{0, 9}, {2, 0}, {1, 3}, {0, 1}, {2, 0}, {1, 9}, {0, 9}}, {"id", "category", "vec"}},
      {"one row of each, a general column too", {{1, 1}, {0, 7}, {2, 5}}, {"text", "id"}},
      {"adjacent offsets in one fragment", {{2, 3}, {0, 5}, {2, 4}}, {"vec", "id"}},
      {"mapped fragments only", {{2, 9}, {0, 4}, {2, 1}, {0, 4}, {0, 0}}, {"id"}},
      {"mapped fragments only, two columns", {{0, 8}, {2, 2}, {0, 3}}, {"vec", "id"}},
      {"mapped fragments only, with runs", {{0, 5}, {2, 7}, {0, 4}, {2, 8}, {0, 6}}, {"vec", "id"}},
  };
  // A handle whose files are opened, as its takes open them, with mapping off.
  const Dataset unmapped = files_->open();
  auto take_all = [&](const Dataset& d, const std::vector<uint64_t>& ids, const std::vector<std::string>& names) {
    if (&d == &unmapped) ::setenv("VEXIL_MAP_DATA_FILES", "0", 1);
    auto r = block_on(take_on(&d, ids, columns_of(d, names)));
    ::unsetenv("VEXIL_MAP_DATA_FILES");
    return r;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> ids;
    std::vector<int64_t> want_ids;
    for (const auto& [f, o] : c.rows) {
      ids.push_back(address(f, o));
      want_ids.push_back(int64_t(f * 100 + o));
    }
    for (int pass = 0; pass < 2; ++pass) {
      auto got = take_all(*ds_, ids, c.names);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(ids_of(got.value()), want_ids);
      auto want = take_all(unmapped, ids, c.names);
      ASSERT_TRUE(want.has_value()) << want.error().display();
      EXPECT_TRUE(got.value() == want.value()) << "pass " << pass;
    }
  }
  // Offset 2 of fragment 1 is deleted.
  for (const Dataset* d : {static_cast<const Dataset*>(ds_.get()), &unmapped}) {
    auto r = take_all(*d, {address(2, 4), address(1, 2), address(0, 3)}, {"id"});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(ids_of(r.value()), (std::vector<int64_t>{204, 3}));
  }
}

TEST_F(TakeSetupTest, ErrorsReachTheCaller) {
  // Offsets past the file's end, before and after the set-up is kept.
  const auto reader = open(0, {"id", "text"});
  const auto& file = file_of(reader);
  for (int k = 0; k < 2; ++k) {
    auto past = collect(file.indices_tasks({3, 10}, 10, file.projected_schema()));
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().kind(), vexil_core::ErrorKind::InvalidInput);
    EXPECT_NE(past.error().display().find("from file with 10 rows"), std::string::npos) << past.error().display();
    auto good = collect(file.indices_tasks({9, 3}, 10, file.projected_schema()));
    ASSERT_TRUE(good.has_value()) << good.error().display();
    EXPECT_EQ(ids_of(good.value()[0]), (std::vector<int64_t>{9, 3}));
  }
  // The same through a take, on a handle whose set-ups are kept.
  const std::vector<std::vector<uint64_t>> bad = {{address(0, 12)}, {address(0, 1), address(2, 10), address(2, 3)}};
  for (int k = 0; k < 2; ++k) {
    auto ok = block_on(take_on(ds_.get(), {address(0, 1), address(2, 3)}, columns_of(*ds_, {"id", "text"})));
    ASSERT_TRUE(ok.has_value()) << ok.error().display();
    EXPECT_EQ(ids_of(ok.value()), (std::vector<int64_t>{1, 203}));
    for (const auto& ids : bad) {
      auto r = block_on(take_on(ds_.get(), ids, columns_of(*ds_, {"id", "text"})));
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().display().find("addressable rows"), std::string::npos) << r.error().display();
    }
  }

  // Ascending ids up to the last fragment id: the take names the fragment
  // the version does not hold.
  auto last = block_on(take_on(ds_.get(), {address(0, 1), address(0xffffffffu, 2)}, columns_of(*ds_, {"id"})));
  ASSERT_FALSE(last.has_value());
  EXPECT_NE(last.error().display().find("fragment 4294967295, which is not in this version"), std::string::npos)
      << last.error().display();

  // A data file gone: a fresh handle's take names it; the kept handle's
  // takes of the other fragments go on.
  const fs::path gone = dir_ / "data" / "2.vx";
  ASSERT_TRUE(fs::exists(gone)) << gone;
  fs::remove(gone);
  const Dataset fresh = files_->open();
  auto missing = block_on(take_on(&fresh, {address(0, 4), address(2, 5)}, columns_of(fresh, {"id", "text"})));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().display().find("2.vx"), std::string::npos) << missing.error().display();
  auto rest = block_on(take_on(ds_.get(), {address(1, 4), address(0, 4)}, columns_of(*ds_, {"id", "text"})));
  ASSERT_TRUE(rest.has_value()) << rest.error().display();
  EXPECT_EQ(ids_of(rest.value()), (std::vector<int64_t>{104, 4}));
}

// The take plan of fragment 0's `names` when its file is mapped: the
// columns must be read straight from the pages.
void direct_take_plan(const Dataset& ds, const std::vector<std::string>& names, v2r::IndexReadPlanRef* out) {
  auto fds = fragment::fragment_dataset_of(ds);
  fragment::FragmentReadOptions options;
  options.read_in_place = true;
  auto reader = block_on(fragment::FileFragment(fds, *ds.fragment(0)).open(*columns_of(ds, names), options));
  ASSERT_TRUE(reader.has_value()) << reader.error().display();
  const auto* file = dynamic_cast<const fragment::Reader*>(reader.value().readers().front().get());
  ASSERT_NE(file, nullptr);
  ASSERT_FALSE(file->file_reader()->io()->resident_bytes().empty()) << "the file is mapped";
  *out = file->own_take_plan();
  ASSERT_TRUE(*out && (*out)->direct()) << "the columns are read straight from the pages";
}

// Rows of files whose columns are cut into many small pages, copied straight
// from the mapped files: rows that stay on a page, step to the next one or
// jump pages ahead, the first and last row of every page, repeats and rows
// going back, rows of two files interleaved, and rows of pages with nulls
// (read the general way) give what reads without mappings give.
TEST(TakeManyPages, RowsAcrossPagesMatchReadsWithoutMappings) {
  constexpr int64_t kFileRows = 300;
  // id = fragment * 1000 + offset; text of 0 to 4 "x" before the id, empty
  // every 13th row, 17 to 46 "y" before it every 11th (past the length
  // copied as one move); fragment 1 has null categories at offsets
  // [200, 215) and null texts at [240, 250).
  auto rows_of = [&](uint64_t frag) {
    std::vector<int64_t> ids;
    std::vector<std::optional<int32_t>> cats;
    std::vector<float> flat;
    std::vector<std::optional<std::string>> texts;
    for (int64_t i = 0; i < kFileRows; ++i) {
      const int64_t id = int64_t(frag) * 1000 + i;
      ids.push_back(id);
      cats.push_back(frag == 1 && i >= 200 && i < 215 ? std::nullopt : std::optional<int32_t>(int32_t(i % 7)));
      flat.push_back(float(id));
      flat.push_back(-float(id));
      if (frag == 1 && i >= 240 && i < 250) {
        texts.push_back(std::nullopt);
      } else {
        texts.push_back(i % 13 == 0   ? std::string()
                        : i % 11 == 0 ? std::string(size_t(17 + i % 30), 'y') + std::to_string(id)
                                      : std::string(size_t(i % 5), 'x') + std::to_string(id));
      }
    }
    auto item = cl::Field::make("item", cl::DataType::float32(), true);
    auto vec = cl::FixedSizeListArray::try_new(item, 2, cl::Float32Array::from_values(flat), std::nullopt).value();
    // Fragment 0 without validity buffers: its pages hold no nulls.
    cl::ArrayRef cat = cl::Int32Array::from(cats);
    cl::ArrayRef text = cl::StringArray::from(texts);
    if (frag == 0) {
      std::vector<int32_t> plain_cats;
      std::vector<std::string> plain_texts;
      for (const auto& v : cats) plain_cats.push_back(*v);
      for (const auto& v : texts) plain_texts.push_back(*v);
      cat = cl::Int32Array::from_values(plain_cats);
      text = cl::StringArray::from_values(plain_texts);
    }
    return cl::RecordBatch::try_new(io::exec::testing::fixture::table_schema(),
                                    {cl::Int64Array::from_values(ids), cat, vec, text})
        .value();
  };
  const auto dir = testing::scratch_dir("take-many-pages");
  io::exec::testing::files::DatasetFiles files(dir, false, *io::exec::testing::fixture::table_schema());
  // Batches of 23 rows and 256 bytes a column before a page is written:
  // pages of one to a few batches, cut apart in each column.
  files.set_encoder_cache_bytes(1024);
  files.write({{0, rows_of(0), {}, 23}, {1, rows_of(1), {}, 23}});
  const Dataset ds = files.open();
  const Dataset unmapped = files.open();
  const std::vector<std::string> names = {"id", "category", "vec", "text"};

  // Where the pages of fragment 0's columns start, from its direct set-up.
  std::set<int64_t> edges;
  {
    v2r::IndexReadPlanRef plan;
    ASSERT_NO_FATAL_FAILURE(direct_take_plan(ds, names, &plan));
    for (const auto& column : plan->direct()->columns()) {
      EXPECT_GE(column.pages.size(), 4u) << column.type.to_string();
      for (const auto& page : column.pages) {
        edges.insert(int64_t(page.first_row));
        // Its rows are copied straight from the pages, not read the general way.
        EXPECT_EQ(page.nulls, vexil_encoding::decoder::DirectTake::Page::Nulls::None) << column.type.to_string();
      }
    }
  }
  std::vector<uint64_t> page_ends;  // the last and first row of every page
  for (int64_t first : edges)
    if (first > 0) {
      page_ends.push_back(address(0, uint64_t(first - 1)));
      page_ends.push_back(address(0, uint64_t(first)));
    }
  std::vector<uint64_t> every_row, two_files, parts, parts_with_nulls, parts_of_one_file;
  for (uint64_t i = 0; i < uint64_t(kFileRows); ++i) every_row.push_back(address(0, i));
  for (uint64_t i = 0; i < 200; i += 3) {
    two_files.push_back(address(0, i));
    two_files.push_back(address(1, i + 1));
  }
  // Enough rows to be copied in parts side by side, each part ascending
  // through the pages of both files, and repeated.
  while (parts.size() < 3 * 2048 + 11)
    for (uint64_t i = 0; i < 200 && parts.size() < 3 * 2048 + 11; i += 1 + parts.size() % 5)
      parts.push_back(address(parts.size() % 2, i));
  // As many of fragment 0 alone, whose pages hold no nulls: every part is
  // copied straight from the pages.
  for (uint64_t a : parts) parts_of_one_file.push_back(a & 0xffffffffu);
  // Those of one file but one, near the end, on a page with nulls: the
  // part that meets it stops, and every part goes the general way.
  parts_with_nulls = parts_of_one_file;
  parts_with_nulls[parts.size() - 100] = address(1, 207);
  const std::vector<std::pair<std::string, std::vector<uint64_t>>> cases = {
      {"every row in order", every_row},
      {"first and last rows of the pages", page_ends},
      {"jumps ahead across pages",
       {address(0, 0), address(0, 1), address(0, 37), address(0, 38), address(0, 120), address(0, 250),
        address(0, 299)}},
      {"repeats and going back",
       {address(0, 50), address(0, 50), address(0, 10), address(0, 51), address(0, 299), address(0, 0),
        address(0, 50)}},
      {"two files interleaved", two_files},
      {"pages with nulls", {address(1, 5), address(1, 205), address(1, 214), address(1, 245), address(1, 290)}},
      {"parts side by side", parts},
      {"parts side by side, of one file", parts_of_one_file},
      {"parts side by side, a row on a page with nulls", parts_with_nulls},
  };
  auto take_all = [&](const Dataset& d, const std::vector<uint64_t>& ids, const std::vector<std::string>& columns) {
    if (&d == &unmapped) ::setenv("VEXIL_MAP_DATA_FILES", "0", 1);
    auto r = block_on(take_on(&d, ids, columns_of(d, columns)));
    ::unsetenv("VEXIL_MAP_DATA_FILES");
    return r;
  };
  // A row the copy cannot take sends the whole take the general way: the
  // fixed-width columns and the strings are also taken apart.
  const std::vector<std::vector<std::string>> column_lists = {names, {"id", "category", "vec"}, {"text", "id"}};
  for (const auto& [name, ids] : cases)
    for (const auto& columns : column_lists) {
      SCOPED_TRACE(name + ", " + columns.front() + " and " + std::to_string(columns.size() - 1) + " more");
      std::vector<int64_t> want_ids;
      for (uint64_t a : ids) want_ids.push_back(int64_t(a >> 32) * 1000 + int64_t(a & 0xffffffffu));
      auto want = take_all(unmapped, ids, columns);
      ASSERT_TRUE(want.has_value()) << want.error().display();
      ASSERT_EQ(ids_of(want.value()), want_ids);
      for (int pass = 0; pass < 2; ++pass) {
        auto got = take_all(ds, ids, columns);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(ids_of(got.value()), want_ids) << "pass " << pass;
        EXPECT_EQ(texts_of(got.value()), texts_of(want.value())) << "pass " << pass;
        EXPECT_TRUE(got.value() == want.value()) << "pass " << pass;
      }
    }
  fs::remove_all(dir);
}

// Rows of several cache lines (vectors of 48 floats, 192 bytes, lines
// crossed at other places each row) copied straight from the mapped files:
// a refined search's candidates (unordered, repeats, two files), a few
// rows, descending rows, ascending rows, and a take copied in parts side
// by side, unordered, give every value of their rows, as reads without
// mappings give them.
TEST(TakeWideRows, EveryValueOfTheRowsInTheOrderAsked) {
  constexpr int64_t kFileRows = 400;
  constexpr int32_t kDim = 48;
  auto item = cl::Field::make("item", cl::DataType::float32(), true);
  auto schema = cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), false),
                                  cl::Field::make("vec", cl::DataType::fixed_size_list(item, kDim), true)});
  // id = fragment * 1000 + offset; item j of a row's vector = id * 100 + j.
  auto rows_of = [&](uint64_t frag) {
    std::vector<int64_t> ids;
    std::vector<float> flat;
    for (int64_t i = 0; i < kFileRows; ++i) {
      const int64_t id = int64_t(frag) * 1000 + i;
      ids.push_back(id);
      for (int32_t j = 0; j < kDim; ++j) flat.push_back(float(id * 100 + j));
    }
    auto vec = cl::FixedSizeListArray::try_new(item, kDim, cl::Float32Array::from_values(flat), std::nullopt).value();
    return cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values(ids), vec}).value();
  };
  const auto dir = testing::scratch_dir("take-wide-rows");
  io::exec::testing::files::DatasetFiles files(dir, false, *schema);
  files.set_encoder_cache_bytes(16 * 1024);
  files.write({{0, rows_of(0), {}, 50}, {1, rows_of(1), {}, 50}});
  const Dataset ds = files.open();
  const Dataset unmapped = files.open();
  {
    v2r::IndexReadPlanRef plan;
    ASSERT_NO_FATAL_FAILURE(direct_take_plan(ds, {"id", "vec"}, &plan));
    EXPECT_GE(plan->direct()->columns().back().pages.size(), 2u);
  }
  // A fixed walk over both files: offsets spread, some asked twice.
  auto spread = [](size_t n, uint64_t seed) {
    std::vector<uint64_t> out;
    uint64_t x = seed;
    while (out.size() < n) {
      if (out.size() % 7 == 6) {
        out.push_back(out[out.size() / 2]);
        continue;
      }
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      out.push_back(address((x >> 60) & 1, (x >> 33) % uint64_t(kFileRows)));
    }
    return out;
  };
  std::vector<uint64_t> ascending;
  for (uint64_t i = 5; i < 400; i += 40) ascending.push_back(address(0, i));
  const std::vector<std::pair<std::string, std::vector<uint64_t>>> cases = {
      {"one row", {address(1, 399)}},
      {"a refined search's candidates", spread(40, 7)},
      {"a few rows", {address(0, 9), address(1, 0), address(0, 3)}},
      {"descending",
       {address(0, 390), address(0, 350), address(0, 300), address(0, 260), address(0, 200), address(0, 150),
        address(0, 100), address(0, 50), address(0, 1)}},
      {"ascending, one file", ascending},
      {"parts side by side, unordered", spread(3 * 2048 + 5, 11)},
  };
  auto take_all = [&](const Dataset& d, const std::vector<uint64_t>& ids) {
    if (&d == &unmapped) ::setenv("VEXIL_MAP_DATA_FILES", "0", 1);
    auto r = block_on(take_on(&d, ids, columns_of(d, {"id", "vec"})));
    ::unsetenv("VEXIL_MAP_DATA_FILES");
    return r;
  };
  for (const auto& [name, ids] : cases) {
    SCOPED_TRACE(name);
    std::vector<int64_t> want_ids;
    for (uint64_t a : ids) want_ids.push_back(int64_t(a >> 32) * 1000 + int64_t(a & 0xffffffffu));
    auto want = take_all(unmapped, ids);
    ASSERT_TRUE(want.has_value()) << want.error().display();
    for (int pass = 0; pass < 2; ++pass) {
      auto got = take_all(ds, ids);
      ASSERT_TRUE(got.has_value()) << got.error().display();
      ASSERT_EQ(ids_of(got.value()), want_ids) << "pass " << pass;
      const auto* vec = dynamic_cast<const cl::FixedSizeListArray*>(got.value().column(1).get());
      ASSERT_NE(vec, nullptr);
      const auto values = vec->visible_values();
      const auto* items = dynamic_cast<const cl::Float32Array*>(values.get());
      ASSERT_NE(items, nullptr);
      ASSERT_EQ(size_t(items->len()), ids.size() * size_t(kDim));
      size_t wrong = 0;
      for (size_t r = 0; r < ids.size(); ++r)
        for (int32_t j = 0; j < kDim; ++j)
          wrong += items->value(int64_t(r * kDim + size_t(j))) != float(want_ids[r] * 100 + j);
      EXPECT_EQ(wrong, 0u) << "pass " << pass;
      EXPECT_TRUE(got.value() == want.value()) << "pass " << pass;
    }
  }
  fs::remove_all(dir);
}

// Pages of `file` in the page cache, one flag a page (none when it cannot
// be mapped).
std::vector<bool> cached_pages(const fs::path& file) {
  std::vector<bool> out;
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return out;
  const size_t size = size_t(fs::file_size(file));
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  void* m = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (m != MAP_FAILED) {
    std::vector<unsigned char> in_core((size + page - 1) / page);
    if (::mincore(m, size, in_core.data()) == 0)
      for (unsigned char b : in_core) out.push_back(b & 1);
    ::munmap(m, size);
  }
  ::close(fd);
  return out;
}

void drop_cached(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// A file of an id and a vector of `dim` floats a row (item j of row i is
// i * scale + j), none of whose pages are cached once a first take has
// opened the reader kept for takes; where its vectors lie.
class TakeColdRows : public ::testing::Test {
 protected:
  void write(const char* name, int64_t rows, int32_t dim, float scale) {
    dim_ = dim;
    scale_ = scale;
    auto item = cl::Field::make("item", cl::DataType::float32(), true);
    auto schema = cl::Schema::make({cl::Field::make("id", cl::DataType::int64(), false),
                                    cl::Field::make("vec", cl::DataType::fixed_size_list(item, dim), true)});
    std::vector<int64_t> ids;
    std::vector<float> flat;
    for (int64_t i = 0; i < rows; ++i) {
      ids.push_back(i);
      for (int32_t j = 0; j < dim; ++j) flat.push_back(float(i) * scale + float(j));
    }
    auto vec = cl::FixedSizeListArray::try_new(item, dim, cl::Float32Array::from_values(flat), std::nullopt).value();
    dir_ = testing::scratch_dir(name);
    files_.emplace(dir_, false, *schema);
    files_->write({{0, cl::RecordBatch::try_new(schema, {cl::Int64Array::from_values(ids), vec}).value(), {}, 8192}});
    data_ = dir_ / "data" / "0.vx";
    ASSERT_TRUE(fs::exists(data_)) << data_;
    const Dataset probe = files_->open();
    v2r::IndexReadPlanRef plan;
    ASSERT_NO_FATAL_FAILURE(direct_take_plan(probe, {"id", "vec"}, &plan));
    vec_pages_ = plan->direct()->columns().back().pages;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  size_t row_bytes() const { return size_t(dim_) * 4; }
  // Where row `row`'s vector starts in the file.
  size_t byte_of_row(uint64_t row) const {
    for (const auto& p : vec_pages_)
      if (row >= p.first_row && row < p.first_row + p.num_rows)
        return size_t(p.values_position + (row - p.first_row) * row_bytes());
    ADD_FAILURE() << "no page holds row " << row;
    return 0;
  }
  // A dataset of the file, its reader for takes opened by a take of the
  // first row, then the file's pages dropped from the page cache; the
  // pages cached still (those the take left mapped).
  std::vector<bool> open_cold(std::optional<Dataset>& ds) {
    ds.emplace(files_->open());
    EXPECT_TRUE(block_on(take_on(&*ds, {address(0, 0)}, columns_of(*ds, {"id", "vec"}))).has_value());
    drop_cached(data_);
    auto before = cached_pages(data_);
    EXPECT_FALSE(before.empty());
    return before;
  }
  // Takes the rows at `rows` and checks their ids and vectors.
  void take_and_check(const Dataset& ds, const std::vector<uint64_t>& rows, int pass) {
    auto got = block_on(take_on(&ds, rows, columns_of(ds, {"id", "vec"})));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    std::vector<int64_t> want_ids;
    for (uint64_t a : rows) want_ids.push_back(int64_t(a & 0xffffffffu));
    ASSERT_EQ(ids_of(got.value()), want_ids) << "pass " << pass;
    const auto* v = dynamic_cast<const cl::FixedSizeListArray*>(got.value().column(1).get());
    ASSERT_NE(v, nullptr);
    const auto values = v->visible_values();
    const auto* items = dynamic_cast<const cl::Float32Array*>(values.get());
    ASSERT_NE(items, nullptr);
    size_t wrong = 0;
    for (size_t r = 0; r < rows.size(); ++r)
      for (int32_t j = 0; j < dim_; ++j)
        wrong += items->value(int64_t(r * size_t(dim_) + size_t(j))) != float(want_ids[r]) * scale_ + float(j);
    EXPECT_EQ(wrong, 0u) << "pass " << pass;
  }

  fs::path dir_, data_;
  std::optional<io::exec::testing::files::DatasetFiles> files_;
  std::vector<vexil_encoding::decoder::DirectTake::Page> vec_pages_;
  int32_t dim_ = 0;
  float scale_ = 0;
};

// Rows of a file none of whose pages are cached, copied straight from its
// mapping, one by one or in parts side by side: every value is right, and
// of the vectors' pages only those holding a taken row are read (a touch
// of a page not cached would read the mapping's read-around window with
// it); a second take of the same rows reads nothing more.
TEST_F(TakeColdRows, ReadOnlyThePagesOfTheirRows) {
  constexpr int64_t kFileRows = 40000;
  ASSERT_NO_FATAL_FAILURE(write("take-cold-rows", kFileRows, 128, 1000));
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  // The file pages that hold vectors (a page's first and last may hold
  // other bytes too).
  std::vector<size_t> vector_pages;
  for (const auto& p : vec_pages_) {
    const size_t end = size_t(p.values_position + p.num_rows * row_bytes());
    for (size_t f = size_t(p.values_position) / page; f * page < end; ++f) vector_pages.push_back(f);
  }
  auto cached_among = [&](const std::vector<bool>& cached, const std::set<size_t>& but) {
    size_t n = 0;
    for (size_t p : vector_pages) n += p < cached.size() && cached[p] && !but.count(p);
    return n;
  };

  // A few rows (copied in one run), and enough for parts side by side;
  // spread over the file, out of order.
  auto every = [](size_t n, uint64_t step, uint64_t from) {
    std::vector<uint64_t> out;
    for (size_t k = 0; k < n; ++k) out.push_back(address(0, (from + k * step) % uint64_t(kFileRows)));
    std::reverse(out.begin() + out.size() / 3, out.end());
    return out;
  };
  const std::vector<std::pair<std::string, std::vector<uint64_t>>> cases = {
      {"a few rows", every(40, 997, 13)},
      {"parts side by side", every(4200, 29, 5)},
  };
  for (const auto& [name, rows] : cases) {
    SCOPED_TRACE(name);
    // The pages the first take touched count as the rows'.
    std::optional<Dataset> ds;
    const auto before = open_cold(ds);
    ASSERT_FALSE(before.empty());
    std::set<size_t> wanted;
    for (size_t p : vector_pages)
      if (before[p]) wanted.insert(p);
    if (wanted.size() > vector_pages.size() / 8) GTEST_SKIP() << "this file system keeps its pages cached";
    for (uint64_t a : rows) {
      const size_t at = byte_of_row(a & 0xffffffffu);
      wanted.insert(at / page);
      wanted.insert((at + row_bytes() - 1) / page);
    }
    for (int pass = 0; pass < 2; ++pass) {
      ASSERT_NO_FATAL_FAILURE(take_and_check(*ds, rows, pass));
      const auto after = cached_pages(data_);
      for (size_t p : wanted) EXPECT_TRUE(after[p]) << "page " << p << ", pass " << pass;
      // The first and last page of a column's page may hold other bytes the
      // read touched.
      EXPECT_LE(cached_among(after, wanted), 2 * vec_pages_.size())
          << "vector pages read around the rows', of " << vector_pages.size() << ", pass " << pass;
    }
  }
}

// Rows of 8 floats, taken from a file none of whose pages are cached:
// where they lie on every other page of their column or closer, the blocks
// they fill (2 MiB of the file) are read whole, in one request each, pages
// between the rows with them; rows spread wider keep reading their own
// pages only. Every value is right either way.
TEST_F(TakeColdRows, RowsThatFillTheirBlocksReadThemWhole) {
  constexpr int64_t kFileRows = 400000;
  ASSERT_NO_FATAL_FAILURE(write("take-cold-blocks", kFileRows, 8, 10));
  {
    auto path = os::Path::from_absolute_path(data_).value();
    auto local = block_on(vexil_io::local::LocalObjectReader::open(path, 4096, std::nullopt));
    ASSERT_TRUE(local.has_value());
    auto mapped =
        std::dynamic_pointer_cast<const vexil_io::local::MappedObjectReader>(vexil_io::local::reader_for_immutable_file(
            std::shared_ptr<const vexil_io::ObjectReader>(std::move(local).value())));
    ASSERT_NE(mapped, nullptr);
    if (!mapped->block_reads()) GTEST_SKIP() << "this kernel reads no blocks of a mapping";
  }
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  struct Case {
    std::string name;
    uint64_t step;      // a row taken every `step` rows
    bool whole_blocks;  // whether the pages between the rows are read too
  };
  const std::vector<Case> cases = {
      {"every other page", 256, true},
      {"a page in 16", 2048, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Dataset> ds;
    const auto before = open_cold(ds);
    ASSERT_FALSE(before.empty());
    std::vector<uint64_t> rows;
    std::set<size_t> with_rows, without_rows;
    for (uint64_t r = 1; r < uint64_t(kFileRows); r += c.step) {
      rows.push_back(address(0, r));
      with_rows.insert(byte_of_row(r) / page);
    }
    // Vector pages with no taken row, away from the column's ends, and not
    // left mapped by the first take.
    for (uint64_t r = 4 * 65536; r < uint64_t(kFileRows) - 65536; ++r) {
      const size_t p = byte_of_row(r) / page;
      if (!with_rows.count(p) && !before[p]) without_rows.insert(p);
    }
    if (without_rows.empty()) GTEST_SKIP() << "this file system keeps its pages cached";

    ASSERT_NO_FATAL_FAILURE(take_and_check(*ds, rows, 0));
    const auto after = cached_pages(data_);
    size_t missing = 0, between = 0;
    for (size_t p : with_rows) missing += !after[p];
    for (size_t p : without_rows) between += after[p];
    EXPECT_EQ(missing, 0u);
    if (c.whole_blocks) {
      EXPECT_EQ(between, without_rows.size()) << "pages between the rows left out of their blocks";
    } else {
      EXPECT_EQ(between, 0u) << "pages between the rows read";
    }
  }
}

}  // namespace
}  // namespace vexil::dataset
