// 2.1 pages: layout choice, page dictionaries, hand-made pages against the
// reader, damaged pages, and the seeds of the page fuzzer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "test_util.h"
#include "vexil_encoding/encodings/structural/structural.h"

namespace vexil_encoding::encodings::structural {
namespace {

namespace col = pv::columnar;
namespace fs = std::filesystem;
using namespace vexil_encoding::testing;
using vexil_core::ErrorKind;
using C = PageLayoutChoice;

// Checks each limit of the layout choice from both sides: 1,000 values against 999 for 100
// distinct ones, 100 distinct against 101, and a longest value of 255 bytes against 256. A change
// to a limit in choose_page_layout fails the row next to it, named by SCOPED_TRACE-like text after
// the message.
TEST(V21Pages, LayoutChoice) {
  struct Case {
    const char* name;
    // A page counts as all null when nulls equals values, which also holds for 0 of 0, the "no
    // values" row.
    uint64_t values, nulls;
    // True when the levels describe nothing but the items' validity. It is what separates the two
    // all-null layouts: 10 nulls of 10 are SimpleAllNull with it and ComplexAllNull without it.
    bool only_validity;
    // An empty optional stands for a statistic that was not gathered. Without a cardinality no
    // dictionary is chosen, and without a longest length the page goes to FullZip, as a page of
    // long values does.
    std::optional<uint64_t> cardinality, max_length;
    C want;
  };
  std::vector<Case> cases = {
      {"no values", 0, 0, false, {}, {}, C::ComplexAllNull},
      {"all null, plain column", 10, 10, true, {}, {}, C::SimpleAllNull},
      {"all null under a list", 10, 10, false, {}, {}, C::ComplexAllNull},
      {"100 distinct in 1,000", 1000, 0, true, 100, 8, C::MiniBlockDictionary},
      {"100 distinct in 999", 999, 0, true, 100, 8, C::MiniBlock},
      {"101 distinct", 5000, 0, true, 101, 8, C::MiniBlock},
      {"longest value of 255 bytes", 10, 0, true, {}, 255, C::MiniBlock},
      {"longest value of 256 bytes", 10, 0, true, {}, 256, C::FullZip},
      {"no length statistic", 10, 0, true, {}, {}, C::FullZip},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_page_layout(c.values, c.nulls, c.only_validity, c.cardinality, c.max_length), c.want) << c.name;
}

// Gives the bare string block that build_page_dictionary works on. The input has no nulls, so
// dropping the validity loses nothing.
DataBlock strings_block(const std::vector<std::string>& v) {
  auto b = data::from_array(col::StringArray::from_values(v));
  return DataBlock::remove_validity(std::move(b).value()).value();
}

// Follows a dictionary from the values to its two blocks: the indices come first in the pair, the
// distinct values second. Entries are numbered in order of first appearance, so "b", "a", "b",
// "c", "" become b=0, a=1, c=2 and ""=3.
TEST(V21Pages, PageDictionaries) {
  // Values with 64-bit offsets get the same dictionary, with 32-bit offsets.
  const std::vector<std::string> values = {"b", "a", "b", "c", ""};
  // The two sources hold the same strings and differ only in the width of their offsets, so one
  // set of expectations serves both passes of the loop.
  std::vector<DataBlock> sources;
  sources.push_back(strings_block(values));
  sources.push_back(DataBlock::remove_validity(data::from_array(col::LargeStringArray::from_values(values)).value())
                        .value());
  for (const auto& source : sources) {
    SCOPED_TRACE(source.as<data::VariableWidthBlock>().bits_per_offset);
    // The estimate of 3 is below the 4 distinct values. It is only a hint: the dictionary still
    // takes the fourth value.
    auto d = build_page_dictionary(source, 3);
    ASSERT_TRUE(d.has_value()) << d.error().display();
    ASSERT_TRUE(d->has_value());
    const auto& idx = (*d)->first.as<data::FixedWidthDataBlock>();
    // One byte per index. The repeated "b" gives index 0 twice, and the empty string gets an entry
    // of its own, index 3.
    EXPECT_EQ(std::vector<uint8_t>(idx.data.data(), idx.data.data() + idx.data.size()),
              (std::vector<uint8_t>{0, 1, 0, 2, 3}));
    const auto& dict = (*d)->second.as<data::VariableWidthBlock>();
    EXPECT_EQ(dict.bits_per_offset, 32);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(dict.data.data()), dict.data.size()), "bac");
    // Four entries need five offsets. The last two are both 3, since the empty string adds no
    // bytes after "bac".
    const auto* o = reinterpret_cast<const uint32_t*>(dict.offsets.data());
    EXPECT_EQ(std::vector<uint32_t>(o, o + 5), (std::vector<uint32_t>{0, 1, 2, 3, 3}));
  }
  // A low estimate meets 300 distinct values: no dictionary.
  std::vector<std::string> many;
  // The values run through "0" to "299", more than 8-bit indices can number. The result is a
  // success holding nothing rather than an error, so a caller can fall back to another layout.
  for (int i = 0; i < 3000; ++i) many.push_back(std::to_string(i % 300));
  auto none = build_page_dictionary(strings_block(many), 90);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // 256 distinct still fit 8-bit indices.
  many.clear();
  // 256 distinct values take the indices 0 to 255, the most that one byte holds. The estimate of
  // 90 is again too low and again does no harm.
  for (int i = 0; i < 3000; ++i) many.push_back(std::to_string(i % 256));
  auto full = build_page_dictionary(strings_block(many), 90);
  ASSERT_TRUE(full.has_value() && full->has_value());
  EXPECT_EQ((*full)->second.as<data::VariableWidthBlock>().num_values, 256u);
}

// Appends the low byte first, the order in which the page's levels, header sizes and chunk words
// are stored. 388, or 0x0184, becomes 84 01.
void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}

// A page that stands alone as a whole file: the buffer positions in info count from the start of
// image. A test that damages one of the two must keep the other in mind.
struct HandPage {
  std::vector<uint8_t> image;
  PageInfo info;
};

// A list column of 20-byte values in one chunk with 10 bytes of each level
// kind and 100 value bytes: levels at 6 and 16, values at 32, 136 bytes in
// all. Rows [v0, null], [v2], [v3, v4].
HandPage hand_made_page() {
  std::vector<uint8_t> chunk;
  // The chunk starts with three sizes in bytes: repetition levels, definition levels, values. Five
  // slots of 2 bytes give 10 and 10, and five values of 20 bytes give 100. The null slot has its
  // value bytes too.
  put16(chunk, 10);
  put16(chunk, 10);
  put16(chunk, 100);
  // A repetition level of 1 starts a row and 0 continues it, so 1 0, 1, 1 0 are rows of two, one
  // and two items. The definition level of 1 in the second slot then makes that item null.
  for (uint16_t r : {1, 0, 1, 1, 0}) put16(chunk, r);
  for (uint16_t d : {0, 1, 0, 0, 0}) put16(chunk, d);
  // 6 header bytes and twice 10 level bytes. The values must start at a multiple of 8, hence the
  // padding to 32.
  EXPECT_EQ(chunk.size(), 26u);
  while (chunk.size() % 8) chunk.push_back(0);
  EXPECT_EQ(chunk.size(), 32u);
  // Each byte holds its own position among the value bytes, so value k begins with 20 * k. A read
  // that is off by a slot or a byte shows up in the first byte it compares.
  for (int i = 0; i < 100; ++i) chunk.push_back(uint8_t(i));
  while (chunk.size() % 8) chunk.push_back(0);
  // 32 + 100 is 132, padded to 136 because chunk sizes are stored in units of 8 bytes.
  EXPECT_EQ(chunk.size(), 136u);
  HandPage p;
  std::vector<uint8_t> meta;
  // The upper 12 bits hold the chunk's size in 8-byte units less one: 136 / 8 - 1 is 16. The low 4
  // bits hold the logarithm of the number of values, left 0 in the last chunk, which takes what
  // remains of num_items.
  put16(meta, uint16_t((136 / 8 - 1) << 4));
  EXPECT_EQ(meta[0] | (meta[1] << 8), 16 << 4);
  p.image = meta;
  while (p.image.size() < 8) p.image.push_back(0);
  // The padded metadata ends at 8, so the chunk fills 8 to 144 and the repetition index follows at
  // 144.
  p.image.insert(p.image.end(), chunk.begin(), chunk.end());
  // The chunk's entry in the repetition index: 3 rows end in it, and 0 entries at its end belong
  // to a row that goes on in a next chunk.
  for (uint64_t w : {uint64_t(3), uint64_t(0)})
    for (int b = 0; b < 8; ++b) p.image.push_back(uint8_t(w >> (8 * b)));
  pb::MiniBlockLayout l;
  l.rep_compression = flat(16);
  l.def_compression = flat(16);
  // 160 bits are the 20 bytes of one value. The reader's column type must have the same width, as
  // hand_type does.
  l.value_compression = flat(160);
  // Layers go from the innermost outwards: nullable items, then lists without nulls. This is why a
  // definition level of 1 can only mean a null item here.
  l.layers = {pb::RepDefLayer(3), pb::RepDefLayer(2)};
  // Counts value slots, null ones included. With a single chunk this is also the number of values
  // the chunk holds.
  l.num_items = 5;
  l.repetition_index_depth = 1;
  pb::PageLayout pl;
  pl.layout = l;
  // The buffers in their fixed order, each as position and size: chunk metadata, chunk data,
  // repetition index. The metadata is given as 2 bytes, without its padding; a size of 8 would
  // describe four chunks.
  p.info = PageInfo{3, 0, PageEncoding::structural(pl), {{0, 2}, {8, 136}, {144, 16}}};
  return p;
}

col::DataType hand_type() {
  return col::DataType::list(col::Field::make("item", col::DataType::fixed_size_binary(20), true));
}

// Reads a page as the only page of a one-column file, through the same decode stream that real
// reads use. Without `rows` it asks for as many rows as the page claims to have, so a test that
// changes num_rows changes the request as well.
Result<std::vector<col::RecordBatch>> read_page(const HandPage& p, col::DataType type,
                                                std::optional<uint64_t> rows = std::nullopt) {
  auto c = std::make_shared<ColumnInfo>();
  c->page_infos.push_back(p.info);
  c->encoding = format::values_column_encoding();
  decoder::DecodeConfig config;
  config.io = InMemoryEncodingsIo::make(pv::Bytes::copy_from(p.image));
  // Larger than any page read through here, so that the rows of a good page come back in one
  // batch, which the callers rely on.
  config.batch_size = 1000;
  config.should_validate = true;
  auto schema = col::Schema::make({col::Field::make("x", type, true)});
  return pv::runtime::block_on(decoder::collect_batches(decoder::open_decode_stream(
      {c}, decoder::RowSelection::ranges({{0, rows.value_or(p.info.num_rows)}}), {}, {0}, schema, config)));
}

// The debug text of a page scheduler names its fields in order; a
// mini-block page's chunk table and repetition index appear once the page
// is initialized.
TEST(V21Pages, PageSchedulerDebugForms) {
  // The three pages cover three kinds of scheduler. Only their descriptions and buffer places
  // matter for the first text; the bytes count once the page is initialized.
  auto mini = hand_made_page();
  pb::FullZipLayout f;
  f.value_compression = flat(64);
  f.bits_def = 1;
  f.layers = {pb::RepDefLayer(3)};
  pb::PageLayout zip_layout;
  zip_layout.layout = f;
  // Each entry is a control byte for the 1-bit definition level and 8 value bytes, so three rows
  // take 3 * 9 = 27 bytes. The priority of 7 differs from the other pages' 0, so that the text
  // shows where it goes.
  HandPage zip{std::vector<uint8_t>(27, 0), PageInfo{3, 7, PageEncoding::structural(zip_layout), {{0, 27}}}};
  // An all-null page of three rows under a nullable struct: definition
  // levels only.
  pb::AllNullLayout a;
  a.layers = {pb::RepDefLayer(3), pb::RepDefLayer(3)};
  pb::PageLayout null_layout;
  null_layout.layout = a;
  // The first buffer, for repetition levels, is empty, and the text says "rep: None". The second
  // holds three 16-bit definition levels, printed as [1, 2, 1] after initialization.
  HandPage nulls{{1, 0, 2, 0, 1, 0}, PageInfo{3, 0, PageEncoding::structural(null_layout), {{0, 0}, {0, 6}}}};
  const std::string nulls_head =
      "ComplexAllNullScheduler { buffer_offsets_and_sizes: [(0, 0), (0, 6)], def_meaning: [NullableItem, "
      "NullableItem], rep: None, def: ";
  const std::string mini_head =
      "MiniBlockScheduler { buffer_offsets_and_sizes: [(0, 2), (8, 136), (144, 16)], priority: 0, items_in_page: 5, "
      "repetition_index_depth: 1, rep_decompressor: ValueDecompressor { bytes_per_value: 2 }, def_decompressor: "
      "ValueDecompressor { bytes_per_value: 2 }, value_decompressor: ValueDecompressor { bytes_per_value: 20 }, "
      "def_meaning: [NullableItem, AllValidList], ";
  struct Case {
    const char* name;
    const HandPage* page;
    // An empty `after` means that initialization leaves the text as it was, as for the full-zip
    // page.
    std::string before, after;
  };
  const std::vector<Case> cases = {
      {"mini-block", &mini, mini_head + "chunk_meta: [], rep_index: [], dictionary: None }",
       mini_head +
           "chunk_meta: [ChunkMeta { num_values: 5, chunk_size_bytes: 136, offset_bytes: 8 }], rep_index: [[3, 0]], "
           "dictionary: None }"},
      {"full-zip", &zip,
       "FullZipScheduler { data_buf_position: 0, priority: 7, rows_in_page: 3, value_decompressor: ValueDecompressor "
       "{ bytes_per_value: 8 }, def_meaning: [NullableItem], ctrl_word_parser: DEF8 }",
       ""},
      {"complex all-null", &nulls, nulls_head + "None }", nulls_head + "Some([1, 2, 1]) }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto column = std::make_shared<ColumnInfo>();
    column->page_infos.push_back(c.page->info);
    auto leaf = StructuralPrimitiveFieldScheduler::try_new(column, physical::core_decompressor_strategy());
    ASSERT_TRUE(leaf.has_value()) << leaf.error().display();
    // Cuts the one page's text out of the column's. The search cannot stop at "page_schedulers: "
    // because of its "s" before the colon, and rfind takes the closing part from the end, past any
    // brackets within the page's own text.
    auto page_text = [&] {
      const std::string all = pv::debug_string(*leaf.value());
      const std::string from = "scheduler: ";
      const size_t at = all.find(from);
      EXPECT_NE(at, std::string::npos) << all;
      // The page's text, up to the end of its PageInfoAndScheduler.
      return all.substr(at + from.size(), all.rfind(" }], column_index") - at - from.size());
    };
    // Taken before any read: making a scheduler needs only the description, so what comes from the
    // buffers is still empty or None.
    EXPECT_EQ(page_text(), c.before);
    auto io = InMemoryEncodingsIo::make(pv::Bytes::copy_from(c.page->image));
    auto st = pv::runtime::block_on(leaf.value()->initialize(io));
    ASSERT_TRUE(st.has_value()) << st.error().display();
    EXPECT_EQ(page_text(), c.after.empty() ? c.before : c.after);
  }
}

// The all-null layout of nullable items in a nullable struct, and its
// definition levels 1, 2, 1 (u16 each): a struct with a null item, a null
// struct, a struct with a null item.
pb::PageLayout null_items_in_structs_layout() {
  // Both layers are nullable, the item's first. Levels count outwards from 0 for a valid item: 1
  // is a null item and 2 a null struct.
  pb::AllNullLayout a;
  a.layers = {pb::RepDefLayer(3), pb::RepDefLayer(3)};
  pb::PageLayout layout;
  layout.layout = a;
  return layout;
}
const std::vector<uint8_t> kNullItemsInStructsLevels{1, 0, 2, 0, 1, 0};

// An all-null page whose levels describe another number of rows than the
// page holds reads the rows its levels hold; a read of rows past them fails
// with an internal error, in the batch that holds them.
TEST(V21Pages, AllNullLevelsForAnotherRowCount) {
  // The level buffer holds three rows throughout. Only the number of rows that the page claims and
  // the number that is read change from case to case.
  const auto layout = null_items_in_structs_layout();
  const auto& levels = kNullItemsInStructsLevels;
  const auto type = col::DataType::struct_({col::Field::make("y", col::DataType::int32(), true)});
  struct Case {
    const char* name;
    // Kept apart because a page may claim 4 rows and still serve a read of its first 3. The claim
    // alone does not fail; asking for the row without a level does.
    uint64_t page_rows, read_rows;
    bool fails;
  } cases[] = {
      {"levels of as many rows", 3, 3, false},
      {"levels of more rows", 2, 2, false},
      {"levels of fewer rows, rows within them", 4, 3, false},
      {"levels of fewer rows, rows past them", 4, 4, true},
  };
  // Levels 1, 2, 1 seen from the struct: level 1 nulls only the item, so just the middle struct is
  // null.
  const std::vector<bool> struct_valid{true, false, true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandPage page{levels, PageInfo{c.page_rows, 0, PageEncoding::structural(layout), {{0, 0}, {0, 6}}}};
    auto r = read_page(page, type, c.read_rows);
    if (c.fails) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), ErrorKind::Internal) << r.error().display();
      // The message names the range that was asked for, 0..4, not the single row 3 that has no
      // level.
      EXPECT_NE(r.error().display().find("rows 0..4 lie past the levels of an all-null page"), std::string::npos)
          << r.error().display();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().display();
    ASSERT_EQ(r->size(), 1u);
    const auto& s = *r->at(0).column(0);
    ASSERT_EQ(uint64_t(s.len()), c.read_rows);
    const auto& y = *dynamic_cast<const col::StructArray&>(s).column(0);
    for (uint64_t i = 0; i < c.read_rows; ++i) {
      EXPECT_EQ(s.is_valid(int64_t(i)), struct_valid[i]) << i;
      // The item is null in every row: by its own level in rows 0 and 2, by the null struct around
      // it in row 1.
      EXPECT_FALSE(y.is_valid(int64_t(i))) << i;
    }
  }
}

// Scheduling an all-null page reads nothing and never fails: rows its
// levels do not hold fail the task that decodes them, and a drain of more
// rows than were scheduled fails at once.
TEST(V21Pages, AllNullPageSchedulingNeverFails) {
  // Works on the page scheduler directly, without the decode stream, so that the three steps can
  // be told apart: schedule, drain, decode.
  const PageInfo info{3, 0, PageEncoding::structural(null_items_in_structs_layout()), {{0, 0}, {0, 6}}};
  auto io = InMemoryEncodingsIo::make(pv::Bytes::copy_from(kNullItemsInStructsLevels));
  auto scheduler = expect_ok(page_info_to_scheduler(info, physical::core_decompressor_strategy()));
  // Loads the levels. It has to come before schedule_ranges, whose decoders take their levels from
  // the initialized page.
  ASSERT_TRUE(pv::runtime::block_on(scheduler->initialize(io)));
  struct Case {
    const char* name;
    // The rows to schedule. `drained` is chosen separately, so that one case can ask for 3 rows
    // after scheduling 2.
    RowRange rows;
    uint64_t drained;
    const char* drain_error;   // none: the drain gives a task
    const char* decode_error;  // none: the task decodes
  } cases[] = {
      {"rows within the page", {0, 3}, 3, nullptr, nullptr},
      {"rows past the page", {2, 5}, 3, nullptr, "rows 2..5 lie past the levels of an all-null page"},
      {"more rows drained than scheduled", {0, 2}, 3, "more rows drained than an all-null page scheduled", nullptr},
  };
  // The ASSERT in here leaves only the lambda, so each caller moves on with `continue` and never
  // touches the missing value.
  auto expect_internal = [](const auto& r, const char* text) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
    EXPECT_NE(r.error().display().find(text), std::string::npos) << r.error().display();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = pv::runtime::block_on(scheduler->schedule_ranges({c.rows}, io));
    ASSERT_TRUE(decoder.has_value()) << decoder.error().display();
    // Counts the rows requested, not those the levels back: 2..5 gives 3, although the levels end
    // after row 2.
    EXPECT_EQ(decoder.value()->num_rows(), c.rows.end - c.rows.start);
    // For 2..5 this still succeeds, since 3 rows were scheduled and 3 are drained. The missing
    // levels are noticed in decode() below.
    auto task = decoder.value()->drain(c.drained);
    if (c.drain_error) {
      expect_internal(task, c.drain_error);
      continue;
    }
    ASSERT_TRUE(task.has_value()) << task.error().display();
    auto out = task.value()->decode();
    if (c.decode_error) {
      expect_internal(out, c.decode_error);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_TRUE(out->data.is<data::AllNullDataBlock>());
  }
}

// Reads the undamaged page that the damage cases start from. If this fails, a refusal there proves
// nothing about the damage.
TEST(V21Pages, HandMadeChunkReads) {
  auto r = read_page(hand_made_page(), hand_type());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  const auto& lists = dynamic_cast<const col::ListArray&>(*r->at(0).column(0));
  ASSERT_EQ(lists.len(), 3);
  EXPECT_EQ(std::vector<int32_t>(lists.value_offsets().begin(), lists.value_offsets().end()),
            (std::vector<int32_t>{0, 2, 3, 5}));
  // All five slots are there, the null one included. That is why the fourth value is found at
  // index 3.
  const auto& items = *lists.values();
  EXPECT_TRUE(items.is_valid(0));
  EXPECT_FALSE(items.is_valid(1));
  const auto& fsb = dynamic_cast<const col::FixedSizeBinaryArray&>(items);
  EXPECT_EQ(fsb.value(3)[0], 60);  // the fourth value starts at value byte 60
}

// Each case spoils one thing in a fresh copy of the hand-made page, which reads well as it is, so
// the refusal comes from that one change.
TEST(V21Pages, DamagedPagesAreCorruptFiles) {
  struct Case {
    const char* name;
    std::function<void(HandPage&)> damage;
  };
  // The plain edits, with their numbers: a metadata size of 1 is half a chunk word; 64 bytes of
  // data cannot hold the 136-byte chunk; byte 8 + 4 is the low byte of the value size, so 100
  // becomes 255, and 32 + 255 runs past 136.
  std::vector<Case> cases = {
      {"metadata of odd length", [](HandPage& p) { p.info.buffer_offsets_and_sizes[0].second = 1; }},
      {"chunk past the data buffer", [](HandPage& p) { p.info.buffer_offsets_and_sizes[1].second = 64; }},
      {"header sizes past the chunk", [](HandPage& p) { p.image[8 + 4] = 0xFF; }},
      {"levels naming fewer slots than values",
       [](HandPage& p) {
         // as_structural gives access to the description; the layout is copied, changed and
         // wrapped again as the page's encoding. The later cases follow the same steps.
         auto l = *p.info.encoding.as_structural();
         // The description now promises 6 values while the chunk has levels for 5.
         std::get<pb::MiniBlockLayout>(l.layout).num_items = 6;
         p.info.encoding = PageEncoding::structural(l);
       }},
      {"stored layer 0",
       [](HandPage& p) {
         auto l = *p.info.encoding.as_structural();
         std::get<pb::MiniBlockLayout>(l.layout).layers = {pb::RepDefLayer(0)};
         p.info.encoding = PageEncoding::structural(l);
       }},
      {"repetition index not a multiple of 8", [](HandPage& p) { p.info.buffer_offsets_and_sizes[2].second = 12; }},
      {"more rows than the repetition index", [](HandPage& p) { p.info.num_rows = 4; }},
      {"bit-packed values of width 0",
       [](HandPage& p) {
         auto l = *p.info.encoding.as_structural();
         pb::ArrayEncoding e;
         pb::Bitpack2 b;
         // Only the uncompressed width is set here, and the packed width is left as it was
         // created. The chunk's bytes are not changed, so the description alone must lead to the
         // refusal.
         b.uncompressed_bits_per_value = 8;
         e.array_encoding = b;
         std::get<pb::MiniBlockLayout>(l.layout).value_compression = e;
         p.info.encoding = PageEncoding::structural(l);
       }},
      {"full-zip page too small for its rows",
       [](HandPage& p) {
         // The full-zip reader takes the first buffer as its data. That is the 2-byte chunk
         // metadata here, far less than the 24 bytes that three 8-byte values need.
         pb::FullZipLayout f;
         f.value_compression = flat(64);
         f.layers = {pb::RepDefLayer(1)};
         pb::PageLayout pl;
         pl.layout = f;
         p.info.encoding = PageEncoding::structural(pl);
       }},
      {"full-zip level widths above 255",
       [](HandPage& p) {
         pb::FullZipLayout f;
         f.value_compression = flat(8);
         // A level width is given in bits, and the limit under test is 255. The value encoding and
         // the layers are ordinary, so that the width is the only thing to refuse.
         f.bits_def = 300;
         f.layers = {pb::RepDefLayer(3)};
         pb::PageLayout pl;
         pl.layout = f;
         p.info.encoding = PageEncoding::structural(pl);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = hand_made_page();
    c.damage(p);
    auto r = read_page(p, hand_type());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(reports_damage(r.error())) << r.error().display();
  }
}

// A list is rebuilt from its layer's offsets over the decoded items with the
// columnar format's checks: a layer the items cannot back is an Arrow error,
// whichever list type holds it; a layer within the items gives its lists.
TEST(V21Pages, ListLayersAreCheckedAsArrowLists) {
  using repdef::RepDefLayerKind;
  // The levels are unravelled by hand here, without a page, so that a layer and items that
  // disagree can be brought together.
  auto item = col::Field::make("item", col::DataType::int32(), true);
  // Innermost first: items without nulls, then nullable lists. With these layers a definition
  // level of 0 is an item and 1 a null list.
  auto meaning = std::make_shared<const std::vector<RepDefLayerKind>>(
      std::vector<RepDefLayerKind>{RepDefLayerKind::AllValidItem, RepDefLayerKind::NullableList});
  struct Case {
    const char* name;
    col::DataType type;
    std::vector<uint16_t> rep, def;               // the rows' levels
    std::vector<int32_t> items;                   // the items decoded for them
    // Kept as 64-bit values for both list types, so that one comparison fits all cases.
    std::optional<std::vector<int64_t>> offsets;  // none: refused
    int64_t null_lists = 0;
  };
  const Case cases[] = {
      {"two lists and a null one over their three items",
       col::DataType::list(item),
       {1, 0, 1, 1},
       {0, 0, 0, 1},
       {7, 8, 9},
       std::vector<int64_t>{0, 2, 3, 3},
       1},
      {"large lists over their items",
       col::DataType::large_list(item),
       {1, 0, 1},
       {0, 0, 0},
       {7, 8, 9},
       std::vector<int64_t>{0, 2, 3}},
      {"levels of four items over three",
       col::DataType::list(item),
       {1, 0, 1, 0},
       {0, 0, 0, 0},
       {7, 8, 9},
       std::nullopt},
      {"large lists of four items over three",
       col::DataType::large_list(item),
       {1, 0, 0, 0},
       {0, 0, 0, 0},
       {7, 8, 9},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each level of 0 has an item behind it and a null list has none. The first case thus has 3
    // items for its 4 levels, and the refused cases have 4 against 3 decoded ones.
    const uint64_t items_in_levels = std::count(c.def.begin(), c.def.end(), 0);
    std::vector<repdef::LevelUnraveler> pages;
    pages.emplace_back(c.rep, c.def, meaning, items_in_levels);
    repdef::CompositeLevelUnraveler levels(std::move(pages));
    // Layers are taken off from the inside outwards, so the item layer has to go first even though
    // its validity is not used here. The list layer is next only after that.
    ASSERT_TRUE(levels.unravel_item_validity(items_in_levels).has_value());
    // The flag asks for 64-bit offsets, which must agree with the list type given to
    // list_array_from_layer below.
    auto layer = levels.unravel_list_offsets(c.type.id() == col::TypeId::LargeList);
    ASSERT_TRUE(layer.has_value()) << layer.error().display();
    // In the first case the levels give [7, 8], [9] and a null list, so offsets 0, 2, 3, 3. In
    // "levels of four items over three" the last offset is 4, beyond the items, and the list is
    // refused.
    auto lists = list_array_from_layer(c.type, std::move(layer).value(), col::Int32Array::from_values(c.items));
    if (!c.offsets) {
      ASSERT_FALSE(lists.has_value());
      EXPECT_EQ(lists.error().kind(), ErrorKind::Arrow) << lists.error().display();
      continue;
    }
    ASSERT_TRUE(lists.has_value()) << lists.error().display();
    ASSERT_EQ((*lists)->type(), c.type);
    std::vector<int64_t> got;
    if (c.type.id() == col::TypeId::List) {
      const auto& l = dynamic_cast<const col::ListArray&>(**lists);
      got.assign(l.value_offsets().begin(), l.value_offsets().end());
    } else {
      const auto& l = dynamic_cast<const col::LargeListArray&>(**lists);
      got.assign(l.value_offsets().begin(), l.value_offsets().end());
    }
    EXPECT_EQ(got, *c.offsets);
    EXPECT_EQ((*lists)->null_count(), c.null_lists);
  }
}

// The parts of a mini-block description are checked in the page's order,
// each as its decompressor is made: the first damaged part is the one a
// read reports.
TEST(V21Pages, MiniBlockDescriptionsAreCheckedPartByPart) {
  // Builds a fresh page for each case with just its layout changed; the image stays sound, so the
  // error can only come from the description.
  auto with = [](const std::function<void(pb::MiniBlockLayout&)>& change) {
    auto p = hand_made_page();
    auto l = *p.info.encoding.as_structural();
    change(std::get<pb::MiniBlockLayout>(l.layout));
    p.info.encoding = PageEncoding::structural(l);
    return p;
  };
  // An encoding in which no kind was chosen. It differs from a missing one: the field is present,
  // but no decompressor can be made for it.
  pb::ArrayEncoding unset;
  struct Case {
    const char* name;
    HandPage page;
    std::string text;
  };
  const Case cases[] = {
      {"repetition of an unknown encoding, values missing", with([&](pb::MiniBlockLayout& l) {
         // Two faults at once. The unset repetition encoding is reported although the value
         // encoding is gone as well, which shows that repetition is looked at first.
         l.rep_compression = unset;
         l.value_compression.reset();
       }),
       "not yet implemented: an unset encoding as a block decompressor"},
      {"definition missing, stored layer 0", with([&](pb::MiniBlockLayout& l) {
         // Again two faults: the missing definition encoding wins over the stored layer 0, so the
         // layers are checked after the encodings.
         l.def_compression.reset();
         l.layers = {pb::RepDefLayer(0)};
       }),
       "A mini-block page without its level or value encodings"},
      {"a dictionary without its encoding", with([&](pb::MiniBlockLayout& l) { l.dictionary = unset; }),
       "A mini-block dictionary without its encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_page(c.page, hand_type());
    ASSERT_FALSE(r.has_value());
    // Compares the text rather than the error's kind, because only the text tells which part was
    // refused.
    EXPECT_NE(r.error().display().find(c.text), std::string::npos) << r.error().display();
  }
}

// A leaf's validity comes from its levels' item layer. Decoded pages whose
// levels describe another number of values than the pages hold (which the
// page decoders refuse before they get here) are an internal error.
TEST(V21Pages, LeafValidityFromTheLevels) {
  using K = RepDefLayerKind;
  struct Case {
    const char* name;
    col::DataType type;
    // The levels of several pages are joined end to end: {0, 0} and {1} make the leaf valid,
    // valid, null.
    std::vector<std::vector<uint16_t>> page_defs;  // one page each
    std::vector<bool> valid;                       // empty: no mask
    bool internal;
  };
  const Case cases[] = {
      {"one page", col::DataType::int32(), {{0, 1, 0}}, {true, false, true}, false},
      {"two pages", col::DataType::int32(), {{0, 0}, {1}}, {true, true, false}, false},
      {"no nulls", col::DataType::int32(), {{0, 0, 0}}, {}, false},
      {"a Null column", col::DataType::null(), {{1, 1, 1}}, {}, false},
      {"levels for four values", col::DataType::int32(), {{0, 1, 0, 0}}, {}, true},
      {"levels for two values", col::DataType::int32(), {{0}, {1}}, {}, true},
  };
  // A single layer of nullable items, so a level of 0 is a value and 1 a null.
  auto meaning = std::make_shared<const std::vector<K>>(std::vector<K>{K::NullableItem});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<repdef::LevelUnraveler> pages;
    // The column has no lists, so it has no repetition levels. The last argument is the number of
    // items in the page, one for each level here.
    for (const auto& d : c.page_defs) pages.emplace_back(std::nullopt, d, meaning, uint64_t(d.size()));
    // Three values in every case. The two internal errors come from four levels and from two
    // levels set against these three.
    col::ArrayRef values = c.type.id() == col::TypeId::Null ? col::new_null_array(c.type, 3)
                                                            : col::ArrayRef(col::Int32Array::from_values({4, 5, 6}));
    LeafRows leaf{values, repdef::CompositeLevelUnraveler(std::move(pages))};
    auto got = leaf_array(leaf);
    if (c.internal) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), ErrorKind::Internal) << got.error().display();
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got.value()->len(), 3);
    if (c.type.id() == col::TypeId::Null) {
      EXPECT_EQ(got.value(), values) << "a Null column is handed on as decoded";
      // Even though a Null column needs no mask, its layer must be taken off the levels; otherwise
      // an enclosing layer would be read from the wrong place.
      EXPECT_FALSE(leaf.levels.pages()[0].is_current_item_layer().has_value()) << "its layer is consumed";
      continue;
    }
    const auto nulls = got.value()->nulls();
    // Levels without a null give no mask at all, rather than a mask of set bits. The loop below
    // then runs zero times and does not touch the empty optional.
    ASSERT_EQ(nulls.has_value(), !c.valid.empty());
    for (size_t i = 0; i < c.valid.size(); ++i) EXPECT_EQ(nulls->is_valid(i), c.valid[i]) << i;
  }
}

// Levels stored as one constant other than 0 are an encoding this reader
// does not have.
TEST(V21Pages, ConstantLevelsOtherThanZeroAreNotImplemented) {
  // Only the definition encoding is replaced. The chunk keeps its 10 bytes of stored levels, so
  // the constant encoding is the only thing the reader can object to.
  auto p = hand_made_page();
  auto l = *p.info.encoding.as_structural();
  pb::ArrayEncoding e;
  pb::Constant c;
  // The 16-bit level 1, low byte first. The length is given because the second byte is 0, where a
  // plain C string would end after one byte.
  c.value = std::string("\x01\x00", 2);
  // One level for each of the page's five slots, so that the count itself gives no cause for an
  // error.
  c.num_values = 5;
  e.array_encoding = c;
  std::get<pb::MiniBlockLayout>(l.layout).def_compression = e;
  p.info.encoding = PageEncoding::structural(l);
  auto r = read_page(p, hand_type());
  ASSERT_FALSE(r.has_value());
  // Found while the page is read, or while its rows are decoded.
  const std::string failure = decode_failure(r.error());
  // An empty text means that the error did not come out of a decode task. Both ways are accepted,
  // so that the check may move between page set-up and decoding, but the reason has to be "not yet
  // implemented" either way.
  if (failure.empty()) {
    EXPECT_EQ(r.error().kind(), ErrorKind::NotSupported) << r.error().display();
    ASSERT_NE(r.error().boxed(), nullptr);
    EXPECT_EQ(r.error().boxed()->display(), "not yet implemented");
  } else {
    EXPECT_EQ(failure.rfind("Not supported: not yet implemented, ", 0), 0u) << r.error().display();
  }
}

// A full-zip page is built in its steps' order: its value decompressor
// before its level widths, so a value encoding without one is the refusal.
TEST(V21Pages, FullZipValueDecompressorBeforeLevelWidths) {
  // A constant is an encoding with no per-value decompressor, so it serves as the value encoding
  // that must be refused.
  pb::ArrayEncoding constant;
  constant.array_encoding = pb::Constant{};
  struct Case {
    const char* name;
    pb::ArrayEncoding values;
    ErrorKind kind;
  };
  // The first case has both faults, since the width of 300 is set for both, and must report
  // NotSupported. The second has a sound value encoding, so the width is what remains to be
  // refused, as CorruptFile.
  for (const auto& c : {Case{"no per-value decompressor", constant, ErrorKind::NotSupported},
                        Case{"level widths above 255", flat(64), ErrorKind::CorruptFile}}) {
    SCOPED_TRACE(c.name);
    pb::FullZipLayout f;
    f.value_compression = c.values;
    f.bits_def = 300;
    f.layers = {pb::RepDefLayer(3)};
    pb::PageLayout pl;
    pl.layout = f;
    auto column = std::make_shared<ColumnInfo>();
    column->page_infos.push_back(PageInfo{3, 0, PageEncoding::structural(pl), {{0, 64}}});
    // Both faults are found while the scheduler is made, from the description alone. No io is
    // involved, and the 64-byte buffer is never read.
    auto leaf = StructuralPrimitiveFieldScheduler::try_new(column, physical::core_decompressor_strategy());
    ASSERT_FALSE(leaf.has_value());
    EXPECT_EQ(leaf.error().kind(), c.kind) << leaf.error().display();
  }
}

// A full-zip page of three nullable strings: "abc", null, "".
HandPage hand_made_wide_page() {
  HandPage p;
  // Each entry is a control byte, a 32-bit length and the bytes: 0 with length 3 and "abc", 1 with
  // length 0, 0 with length 0. That is 8 + 5 + 5 = 18 bytes. A null item keeps its length field.
  p.image = {0, 3, 0, 0, 0, 'a', 'b', 'c', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  pb::FullZipLayout f;
  f.bits_def = 1;
  // 32 is the width of the length before each value in bits, which makes the smallest entry 5
  // bytes here.
  f.value_compression = physical::variable_per_value_encoding(32);
  f.layers = {pb::RepDefLayer(3)};  // nullable items
  pb::PageLayout pl;
  pl.layout = f;
  p.info = PageInfo{3, 0, PageEncoding::structural(pl), {{0, p.image.size()}}};
  return p;
}

TEST(V21Pages, WideValuePagesReadAndRefuseDamage) {
  auto r = read_page(hand_made_wide_page(), col::DataType::utf8());
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  const auto& s = dynamic_cast<const col::StringArray&>(*r->at(0).column(0));
  ASSERT_EQ(s.len(), 3);
  EXPECT_EQ(s.value(0), "abc");
  // The second and third entries both have length 0. Only the control byte, 1 against 0, tells the
  // null from the empty string.
  EXPECT_FALSE(s.is_valid(1));
  EXPECT_TRUE(s.is_valid(2));
  EXPECT_EQ(s.value(2), "");

  struct Case {
    const char* name;
    std::function<void(HandPage&)> damage;
  };
  // The numbers behind the cuts: 200 in the low byte of the first length asks for far more than
  // the page's 18 bytes, and the third entry starts at 13, so an end at 15 falls within its length
  // field at 14 to 18.
  std::vector<Case> cases = {
      {"length past the page", [](HandPage& p) { p.image[1] = 200; }},
      {"page cut inside a length", [](HandPage& p) { p.info.buffer_offsets_and_sizes[0].second = 15; }},
      {"more rows than entries",
       [](HandPage& p) {
         // Two more zero bytes look like a control byte and the start of a length. The page claims
         // a fourth row, but that entry would need at least 5 bytes, so the claim must fail.
         p.image.insert(p.image.end(), {0, 0});
         p.info.buffer_offsets_and_sizes[0].second = 20;
         p.info.num_rows = 4;
       }},
      {"more rows than the page can hold", [](HandPage& p) { p.info.num_rows = 100; }},
      {"lengths of 16 bits",
       [](HandPage& p) {
         auto l = *p.info.encoding.as_structural();
         // The image still has 32-bit lengths; it is the stated width of 16 bits that this layout
         // does not accept.
         std::get<pb::FullZipLayout>(l.layout).value_compression = physical::variable_per_value_encoding(16);
         p.info.encoding = PageEncoding::structural(l);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = hand_made_wide_page();
    c.damage(p);
    auto got = read_page(p, col::DataType::utf8());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::CorruptFile) << got.error().display();
  }
}

// A full-zip page of a list column: rows ["abc"], [], null, ["", null].
// Words (rep << 2) | def: 0 a value, 1 a null item, 2 a null list, 3 an
// empty list; the empty and the null list have no value behind their word.
HandPage hand_made_wide_list_page() {
  HandPage p;
  // The entries in order: 4 is (1 << 2) | 0, a row start with "abc"; 7 is a new row with an empty
  // list; 6 is a new row with a null list; 4 with length 0 starts the last row with ""; and 1 adds
  // a null item to it. In all 8 + 1 + 1 + 5 + 5 = 20 bytes.
  p.image = {4, 3, 0, 0, 0, 'a', 'b', 'c', 7, 6, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  pb::FullZipLayout f;
  // One bit is enough for a single list layer, where a level is either a row start or not.
  // Together with two definition bits it fits in one control byte.
  f.bits_rep = 1;
  f.bits_def = 2;
  f.value_compression = physical::variable_per_value_encoding(32);
  f.layers = {pb::RepDefLayer(3), pb::RepDefLayer(6)};  // nullable items, nullable and emptyable lists
  pb::PageLayout pl;
  pl.layout = f;
  // Four rows, although the page has five words and three values. Rows are counted by the words
  // whose repetition level is 1.
  p.info = PageInfo{4, 0, PageEncoding::structural(pl), {{0, p.image.size()}}};
  return p;
}

TEST(V21Pages, WideValueListPagesReadAndRefuseDamage) {
  const auto type = col::DataType::list(col::Field::make("item", col::DataType::utf8(), true));
  auto r = read_page(hand_made_wide_list_page(), type);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  ASSERT_EQ(r->size(), 1u);
  const auto& lists = dynamic_cast<const col::ListArray&>(*r->at(0).column(0));
  ASSERT_EQ(lists.len(), 4);
  // The empty and the null list both repeat the offset 1. Their validity, checked next, is the
  // only difference between them.
  EXPECT_EQ(std::vector<int32_t>(lists.value_offsets().begin(), lists.value_offsets().end()),
            (std::vector<int32_t>{0, 1, 1, 1, 3}));
  EXPECT_TRUE(lists.is_valid(1));
  EXPECT_FALSE(lists.is_valid(2));
  const auto& s = dynamic_cast<const col::StringArray&>(*lists.values());
  // Three items, not five: the two lists without a value behind their word add nothing to the
  // string array.
  ASSERT_EQ(s.len(), 3);
  EXPECT_EQ(s.value(0), "abc");
  EXPECT_TRUE(s.is_valid(1));
  EXPECT_EQ(s.value(1), "");
  EXPECT_FALSE(s.is_valid(2));

  struct Case {
    const char* name;
    std::function<void(HandPage&)> damage;
  };
  // The numbers: the last entry's length lies at 16 to 20, so a cut at 18 splits it; a first word
  // of 0 has no row start; and 11 is (2 << 2) | 3, a repetition level of 2 where one list layer
  // allows at most 1.
  std::vector<Case> cases = {
      {"length past the page", [](HandPage& p) { p.image[1] = 200; }},
      {"page cut inside a length", [](HandPage& p) { p.info.buffer_offsets_and_sizes[0].second = 18; }},
      {"page starting inside a row", [](HandPage& p) { p.image[0] = 0; }},
      {"repetition level above the lists", [](HandPage& p) { p.image[8] = 11; }},
      {"more rows than the levels start", [](HandPage& p) { p.info.num_rows = 5; }},
      {"fewer rows than the levels start", [](HandPage& p) { p.info.num_rows = 3; }},
      {"repetition levels too narrow for the lists",
       [](HandPage& p) {
         auto l = *p.info.encoding.as_structural();
         auto& f = std::get<pb::FullZipLayout>(l.layout);
         // Three list layers need repetition levels up to 3, while bits_rep is still 1 and can
         // hold no more than 1.
         f.layers = {pb::RepDefLayer(3), pb::RepDefLayer(6), pb::RepDefLayer(6), pb::RepDefLayer(6)};
         p.info.encoding = PageEncoding::structural(l);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = hand_made_wide_list_page();
    c.damage(p);
    auto got = read_page(p, type);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::CorruptFile) << got.error().display();
  }
}

// ---------------------------------------------------------------------------
// Planning and draining of list pages whose rows cross chunks: which chunks a
// row range fetches, and the rows it gives back.

struct HandChunk {
  // One entry for each slot. They may outnumber the values, since an empty list takes a level but
  // no value.
  std::vector<uint16_t> rep, def;
  std::vector<int32_t> values;
  // Stated by hand and not worked out from the levels, so the two must be kept in step. A row
  // counts in the chunk where it ends, and trailing_entries are the levels at the end of the chunk
  // that belong to a row still open.
  uint64_t rows_ending = 0, trailing_entries = 0;  // the chunk's repetition index entry
};

// A mini-block page of 32-bit values under list layers `layers` (stored
// form, innermost first). Chunks other than the last hold 2^k values.
HandPage hand_list_page(const std::vector<HandChunk>& chunks, std::vector<pb::RepDefLayer> layers, uint64_t rows) {
  std::vector<uint8_t> meta, data;
  std::vector<uint64_t> index;
  uint64_t items = 0;
  for (const auto& c : chunks) {
    // Padding is measured from the chunk's own start. Each chunk is padded to a multiple of 8, so
    // the next one is aligned in the buffer as well.
    const size_t start = data.size();
    // The sizes are in bytes, 2 for each level and 4 for each value, and leave out the padding
    // between the parts.
    put16(data, uint16_t(2 * c.rep.size()));
    put16(data, uint16_t(2 * c.def.size()));
    put16(data, uint16_t(4 * c.values.size()));
    for (uint16_t r : c.rep) put16(data, r);
    for (uint16_t d : c.def) put16(data, d);
    while ((data.size() - start) % 8) data.push_back(0);
    for (int32_t v : c.values)
      for (int b = 0; b < 4; ++b) data.push_back(uint8_t(uint32_t(v) >> (8 * b)));
    while ((data.size() - start) % 8) data.push_back(0);
    // The smallest power of two that holds the values: 4 values give 2, 2 values give 1. For a
    // chunk that is not the last, the count must be exactly that power, or the reader would take
    // too many values.
    uint16_t log = 0;
    while ((size_t(1) << log) < c.values.size()) ++log;
    // The last chunk is recognised by its address and stores 0. For the first chunk of `two`
    // below: 6 + 8 + 8 is 22, padded to 24, plus 16 value bytes is 40; 40 / 8 - 1 is 4, and (4 <<
    // 4) | 2 gives the word 66.
    put16(meta, uint16_t((((data.size() - start) / 8 - 1) << 4) | (&c == &chunks.back() ? 0 : log)));
    index.push_back(c.rows_ending);
    index.push_back(c.trailing_entries);
    // Adds up values, not levels, because num_items is what the last chunk's value count is worked
    // out from.
    items += c.values.size();
  }
  HandPage p;
  p.image = meta;
  while (p.image.size() % 8) p.image.push_back(0);
  // Taken after the metadata is padded, so the data starts at a multiple of 8. PageInfo below
  // still gives the metadata's own size, from which the number of chunks follows.
  const uint64_t data_at = p.image.size();
  p.image.insert(p.image.end(), data.begin(), data.end());
  const uint64_t index_at = p.image.size();
  for (uint64_t w : index)
    for (int b = 0; b < 8; ++b) p.image.push_back(uint8_t(w >> (8 * b)));
  pb::MiniBlockLayout l;
  l.rep_compression = flat(16);
  l.def_compression = flat(16);
  l.value_compression = flat(32);
  l.layers = std::move(layers);
  l.num_items = items;
  l.repetition_index_depth = 1;
  pb::PageLayout pl;
  pl.layout = l;
  p.info = PageInfo{
      rows, 0, PageEncoding::structural(pl), {{0, meta.size()}, {data_at, data.size()}, {index_at, index.size() * 8}}};
  return p;
}

// Remembers every range read through it.
class RecordingIo final : public EncodingsIo {
 public:
  // Wraps an in-memory reader that does the real work, so reads behave as in the other tests.
  explicit RecordingIo(pv::Bytes image) : inner_(InMemoryEncodingsIo::make(std::move(image))) {}
  std::string debug() const override { return "RecordingIo"; }
  // The method is const in the interface, which is why the record and its mutex are mutable. The
  // lock covers only the record and is released before the request goes on.
  PendingIo submit_request(std::span<const io::ByteRange> ranges, uint64_t priority) const override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.insert(seen_.end(), ranges.begin(), ranges.end());
    }
    return inner_->submit_request(ranges, priority);
  }
  // Returns a copy made under the lock, so the caller can walk it while further reads are
  // recorded.
  std::vector<io::ByteRange> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  EncodingsIoPtr inner_;
  mutable std::mutex mutex_;
  mutable std::vector<io::ByteRange> seen_;
};

// The lists of a read as nested vectors of values, depth 1 or 2.
std::string render(const col::Array& a) {
  // Lists call back into this function for their elements, so the nesting may go deeper than one
  // level. A null list is written as "null", an empty one as "[]".
  if (const auto* l = dynamic_cast<const col::ListArray*>(&a)) {
    std::string out = "[";
    for (int64_t i = 0; i < l->len(); ++i) {
      if (i) out += ", ";
      out += l->is_valid(size_t(i)) ? render(*l->value(size_t(i))) : "null";
    }
    return out + "]";
  }
  // Anything that is not a list must be Int32, or the cast throws. Values are printed without a
  // look at validity, which suits these pages, whose items have no nulls.
  const auto& v = dynamic_cast<const col::Int32Array&>(a);
  std::string out = "[";
  for (int64_t i = 0; i < v.len(); ++i) out += (i ? ", " : "") + std::to_string(v.value(size_t(i)));
  return out + "]";
}

TEST(V21Pages, RowsAcrossChunksArePlannedAndDrained) {
  using L = pb::RepDefLayer;
  const auto list_of_int = col::DataType::list(col::Field::make("item", col::DataType::int32(), true));
  const auto list_of_lists = col::DataType::list(col::Field::make("item", list_of_int, true));
  // [1], [2] and the start of [3, 4, 5, 6] in chunk 0; its end and [7] in chunk 1.
  const auto two = hand_list_page(
      {{{1, 1, 1, 0}, {0, 0, 0, 0}, {1, 2, 3, 4}, 2, 2}, {{0, 0, 1}, {0, 0, 0}, {5, 6, 7}, 2, 0}}, {L(1), L(2)}, 4);
  // [1] and the start of a row that runs through chunk 1, which starts no
  // row, to chunk 2, which also holds [8].
  const auto three = hand_list_page({{{1, 1}, {0, 0}, {1, 2}, 1, 1},
                                     {{0, 0, 0, 0}, {0, 0, 0, 0}, {3, 4, 5, 6}, 0, 4},
                                     {{0, 1}, {0, 0}, {7, 8}, 2, 0}},
                                    {L(1), L(2)}, 3);
  // [1, 2], [], [3]: the empty list is a level without a value.
  const auto empties = hand_list_page({{{1, 0, 1, 1}, {0, 0, 1, 0}, {1, 2, 3}, 3, 0}}, {L(1), L(5)}, 3);
  // [[1], []], [[2]]: the inner empty list starts no row and holds no value.
  const auto nested = hand_list_page({{{2, 1, 2}, {0, 1, 0}, {1, 2}, 2, 0}}, {L(1), L(5), L(2)}, 2);
  struct Case {
    const char* name;
    const HandPage* page;
    col::DataType type;
    RowRange rows;
    std::string want;
    // Places of the chunks in the page's data buffer, counted from 0 and in ascending order.
    std::vector<size_t> chunks;  // fetched
  };
  // How the index decides: in `two`, two rows end in chunk 0, so rows 0..2 need only that chunk,
  // while row 2 starts there and ends in chunk 1 and needs both. Row 3 lies wholly in chunk 1,
  // behind the end of row 2, which must be skipped. In `three`, row 1 ends in chunk 2 and pulls in
  // chunk 1 as well.
  const std::vector<Case> cases = {
      {"a row ending in the next chunk", &two, list_of_int, {1, 3}, "[[2], [3, 4, 5, 6]]", {0, 1}},
      {"rows before the trailer", &two, list_of_int, {0, 2}, "[[1], [2]]", {0}},
      {"the row after the preamble", &two, list_of_int, {3, 4}, "[[7]]", {1}},
      {"a row through a chunk without a row start", &three, list_of_int, {1, 2}, "[[2, 3, 4, 5, 6, 7]]", {0, 1, 2}},
      {"the first row only", &three, list_of_int, {0, 1}, "[[1]]", {0}},
      {"the row after a long one", &three, list_of_int, {2, 3}, "[[8]]", {2}},
      {"an empty list", &empties, list_of_int, {1, 3}, "[[], [3]]", {0}},
      {"lists of lists", &nested, list_of_lists, {1, 2}, "[[[2]]]", {0}},
      {"all of them", &nested, list_of_lists, {0, 2}, "[[[1], []], [[2]]]", {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = std::make_shared<RecordingIo>(pv::Bytes::copy_from(c.page->image));
    auto col_info = std::make_shared<ColumnInfo>();
    col_info->page_infos.push_back(c.page->info);
    col_info->encoding = format::values_column_encoding();
    decoder::DecodeConfig config;
    config.io = io;
    config.batch_size = 1000;
    config.should_validate = true;
    auto schema = col::Schema::make({col::Field::make("x", c.type, true)});
    auto got = pv::runtime::block_on(decoder::collect_batches(
        decoder::open_decode_stream({col_info}, decoder::RowSelection::ranges({c.rows}), {}, {0}, schema, config)));
    ASSERT_TRUE(got.has_value()) << got.error().display();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(render(*got->at(0).column(0)), c.want);
    // The chunks fetched, by their place in the page's data buffer.
    const auto [data_at, data_size] = c.page->info.buffer_offsets_and_sizes[1];
    std::vector<uint64_t> starts;
    uint64_t at = data_at;
    // The metadata holds one 2-byte word for each chunk, and its stored size has no padding, so
    // half of it is the number of chunks.
    for (size_t k = 0; k < c.page->info.buffer_offsets_and_sizes[0].second / 2; ++k) {
      starts.push_back(at);
      const uint16_t word = uint16_t(c.page->image[2 * k] | (c.page->image[2 * k + 1] << 8));
      // Undoes the word's size part: units of 8 bytes less one. The word 66 gives (4 + 1) * 8 = 40
      // bytes to the next chunk's start.
      at += (uint64_t(word >> 4) + 1) * 8;
    }
    std::vector<size_t> fetched;
    // A read is matched to the chunk at whose start it begins. The metadata and the repetition
    // index lie outside the data buffer and are left out. A chunk fetched twice would be listed
    // twice and fail the comparison.
    for (const auto& r : io->seen())
      for (size_t k = 0; k < starts.size(); ++k)
        if (r.start == starts[k] && r.start >= data_at && r.end <= data_at + data_size) fetched.push_back(k);
    // The reads may be recorded in any order; the test is about which chunks are fetched, not
    // when.
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, c.chunks);
  }
}

// The stored descriptions the writers give three kinds of pages.
TEST(V21Pages, DescriptionBytesOfWrittenPages) {
  // Two digits for each byte with a space between, so that a mismatch can be read straight from
  // the test's output.
  auto hex = [](const std::vector<uint8_t>& b) {
    std::string out;
    for (size_t i = 0; i < b.size(); ++i) out += fmt::format("{}{:02X}", i ? " " : "", b[i]);
    return out;
  };
  auto strategy = encoder::default_encoding_strategy(version::VexilFileVersion::V2_1).value();
  // Encodes one column and returns a copy of its first page's description. It has to be a copy,
  // since the encoded batch goes away when the lambda returns.
  auto layout_of = [&](col::ArrayRef a) {
    auto e = pv::runtime::block_on(encoder::encode_batch(make_batch({{"x", a}}), {}, strategy));
    EXPECT_TRUE(e.has_value()) << e.error().display();
    return *e->page_table[0]->page_infos.at(0).encoding.as_structural();
  };
  std::vector<int32_t> ints;
  std::vector<std::string> few;
  for (int i = 0; i < 2000; ++i) {
    // Many distinct numbers keep this column from a dictionary. The strings have two distinct
    // values in 2,000 rows, well within the limits that LayoutChoice checks, so that column gets
    // one.
    ints.push_back(i * 13);
    few.push_back(i % 3 ? "oui" : "non");
  }
  // All rows null: the layout alone, layers [nullable item].
  EXPECT_EQ(hex(layout_of(col::Int32Array::from(std::vector<std::optional<int32_t>>(50))).encode()), "12 03 2A 01 03");
  // Bit-packed 32-bit values.
  const auto bits = layout_of(col::Int32Array::from_values(ints));
  ASSERT_TRUE(std::holds_alternative<pb::MiniBlockLayout>(bits.layout));
  EXPECT_EQ(hex(std::get<pb::MiniBlockLayout>(bits.layout).value_compression->encode()), "72 02 10 20");
  // A page dictionary of strings, stored as a binary block.
  const auto dict = layout_of(col::StringArray::from_values(few));
  ASSERT_TRUE(std::holds_alternative<pb::MiniBlockLayout>(dict.layout));
  ASSERT_TRUE(std::get<pb::MiniBlockLayout>(dict.layout).dictionary.has_value());
  EXPECT_EQ(hex(std::get<pb::MiniBlockLayout>(dict.layout).dictionary->encode()), "8A 01 00");
}

// The bytes of a written mini-block page, laid out by hand: one list column
// [[1, null], [], null, [4]] gives one chunk with both level kinds, the
// three value slots bit-packed at 3 bits, and a repetition index.
TEST(V21Pages, MiniBlockPageBytes) {
  // The lists' validity. Rows 1 and 2 both cover no items, and only this bitmap makes row 1 empty
  // and row 2 null, which the definition levels 3 and 2 must keep apart.
  col::BooleanBufferBuilder lv(4);
  for (bool v : {true, true, false, true}) lv.append(v);
  auto lists = col::ListArray::try_new(col::Field::make("item", col::DataType::int32(), true),
                                       col::Buffer::from_vector(std::vector<int32_t>{0, 2, 2, 2, 3}),
                                       col::Int32Array::from({std::optional<int32_t>(1), std::nullopt, 4}),
                                       col::NullBuffer(lv.finish()))
                   .value();
  auto strategy = encoder::default_encoding_strategy(version::VexilFileVersion::V2_1).value();
  auto e = pv::runtime::block_on(encoder::encode_batch(make_batch({{"l", lists}}), {}, strategy));
  ASSERT_TRUE(e.has_value()) << e.error().display();
  const auto& page = e->page_table[0]->page_infos.at(0);
  const auto& layout = std::get<pb::MiniBlockLayout>(page.encoding.as_structural()->layout);
  // Nullable items, then lists that can be both null and empty. The second layer takes two
  // definition levels: 2 for null and 3 for empty.
  EXPECT_EQ(layout.layers, (std::vector<pb::RepDefLayer>{pb::RepDefLayer(3), pb::RepDefLayer(6)}));
  // Three value slots, the null item among them, against five levels. The empty and the null list
  // add a level each and no value.
  EXPECT_EQ(layout.num_items, 3u);
  EXPECT_EQ(layout.repetition_index_depth, 1u);
  ASSERT_EQ(page.buffer_offsets_and_sizes.size(), 3u);
  // Copies one of the page's buffers out of the batch's data. The positions count from the start
  // of that data, not from the page.
  auto buffer = [&](size_t i) {
    const auto [pos, size] = page.buffer_offsets_and_sizes[i];
    return std::vector<uint8_t>(e->data.data() + pos, e->data.data() + pos + size);
  };
  // Chunk: R = 10, D = 10, V = 4 + 384; levels at 6 and 16, values at 32,
  // 424 bytes in all.
  std::vector<uint8_t> chunk = {0x0A, 0x00, 0x0A, 0x00, 0x84, 0x01};
  // Five levels each. The pairs read: row start with 1, continued by a null item, then an empty
  // list, a null list, and a row start with 4.
  for (uint16_t r : {1, 0, 1, 1, 1}) put16(chunk, r);
  for (uint16_t d : {0, 1, 3, 2, 0}) put16(chunk, d);
  chunk.resize(32, 0);
  // The width as a 32-bit word, then 32 lanes x 3 words: values 0, 1 and 2
  // are row 0 of lanes 0, 1 and 2 (the null slot holds 0).
  std::vector<uint8_t> values(4 + 384, 0);
  // The largest value is 4, which needs 3 bits. That gives 32 * 3 words of 4 bytes, the 384 bytes
  // after the width, although only three slots are in use.
  values[0] = 3;
  // Words go lane by lane within a row, so slot 0 is at byte 0 after the width and slot 2 at byte
  // 8. Slot 1, the null, leaves its word at 0.
  values[4 + 0] = 1;
  values[4 + 8] = 4;
  chunk.insert(chunk.end(), values.begin(), values.end());
  // 32 + 388 is 420, padded to 424 so that the size can be stored in units of 8.
  chunk.resize(424, 0);
  EXPECT_EQ(buffer(0), (std::vector<uint8_t>{0x40, 0x03}));  // (424 / 8 - 1) << 4, last chunk
  EXPECT_EQ(buffer(1), chunk);
  // Rows ending in the chunk: three starts after position 0, plus the last.
  std::vector<uint8_t> index(16, 0);
  // The first 64-bit word counts the 4 rows that end in the chunk. The second stays 0, as no row
  // goes on past it.
  index[0] = 4;
  EXPECT_EQ(buffer(2), index);
}

// The bytes of a written full-zip page of fixed-width values: per row its
// one-byte control word (the definition level), then the row's 300 bytes,
// null rows included.
TEST(V21Pages, FullZipPageBytes) {
  // 300 bytes for each row are above the 255 that a mini-block page takes, which leads the writer
  // to the full-zip layout.
  std::vector<uint8_t> v(3 * 300);
  // 7 and 256 share no factor, so the bytes repeat only after 256 positions, and a row that is
  // shifted or swapped does not compare equal.
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 7);
  col::BooleanBufferBuilder valid(3);
  for (bool b : {true, false, true}) valid.append(b);
  auto vectors = col::FixedSizeListArray::try_new(col::Field::make("item", col::DataType::uint8(), true), 300,
                                                  col::UInt8Array::from_values(v), col::NullBuffer(valid.finish()))
                     .value();
  auto strategy = encoder::default_encoding_strategy(version::VexilFileVersion::V2_1).value();
  auto e = pv::runtime::block_on(encoder::encode_batch(make_batch({{"v", vectors}}), {}, strategy));
  ASSERT_TRUE(e.has_value()) << e.error().display();
  const auto& page = e->page_table[0]->page_infos.at(0);
  const auto& layout = std::get<pb::FullZipLayout>(page.encoding.as_structural()->layout);
  // No lists, so no repetition bits. The single definition bit still takes a whole byte in front
  // of each row.
  EXPECT_EQ(layout.bits_rep, 0u);
  EXPECT_EQ(layout.bits_def, 1u);
  EXPECT_EQ(page.num_rows, 3u);
  ASSERT_EQ(page.buffer_offsets_and_sizes.size(), 1u);
  const auto [pos, size] = page.buffer_offsets_and_sizes[0];
  std::vector<uint8_t> want;
  // Builds 3 * 301 = 903 bytes. The null row's word is 1, and its 300 bytes follow as they stand
  // in the array, which keeps all entries at the same size.
  for (size_t row = 0; row < 3; ++row) {
    want.push_back(row == 1 ? 1 : 0);
    want.insert(want.end(), v.begin() + 300 * row, v.begin() + 300 * (row + 1));
  }
  EXPECT_EQ(std::vector<uint8_t>(e->data.data() + pos, e->data.data() + pos + size), want);
}

// Levels that are all 0 take no bits (here a validity layer whose bitmap
// has no null): the full-zip page stores no control words, so its entries
// are the values alone, as the reader sizes them from the stored widths.
TEST(V21Pages, FullZipPageOfLevelsThatAreAllZero) {
  const size_t rows = 4, width = 300;
  std::vector<uint8_t> v(rows * width);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 13 + i / 7);
  auto vectors = col::FixedSizeListArray::try_new(col::Field::make("item", col::DataType::uint8(), true), width,
                                                  col::UInt8Array::from_values(v), std::nullopt)
                     .value();
  auto field =
      vexil_core::datatypes::field::field_from_arrow_field(*col::Field::make("x", vectors->type(), true)).value();
  // The layer is added by hand with every bit set, so the page has a validity layer and yet no
  // level other than 0.
  RepDefCollector levels;
  levels.add_validity(col::BooleanBuffer::new_set(rows));
  // Calls the page encoder directly, because a collector with this particular layer has to be
  // passed in next to the array.
  auto page = encode_page(0, field, physical::core_compression_strategy(), {vectors}, {levels}, 0, rows);
  ASSERT_TRUE(page.has_value()) << page.error().display();
  const auto* layout = std::get_if<pb::FullZipLayout>(&page->page_description.as_structural()->layout);
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->bits_rep, 0u);
  EXPECT_EQ(layout->bits_def, 0u);
  ASSERT_EQ(page->data.size(), 1u);
  // 4 * 300 bytes and nothing else. A control byte for each row would make it 1,204.
  EXPECT_EQ(std::vector<uint8_t>(page->data[0].data(), page->data[0].data() + page->data[0].size()), v);

  HandPage p;
  // The written page is read back through its own description. If the stored widths and the bytes
  // disagreed, the reader would take entries of 301 bytes and either fail or return shifted rows.
  p.image.assign(page->data[0].data(), page->data[0].data() + page->data[0].size());
  p.info = PageInfo{rows, 0, page->page_description, {{0, p.image.size()}}};
  auto got = read_page(p, vectors->type());
  ASSERT_TRUE(got.has_value()) << got.error().display();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE(col::array_equal(*got->at(0).column(0), *vectors)) << got->at(0).column(0)->to_string();
}

// ---------------------------------------------------------------------------
// Seeds of the page fuzzer: real pages written by the encoders.

struct Seed {
  // Also the name of the seed's file in the corpus directory, so it must be unique and a valid
  // file name.
  std::string name;
  // Written as the first byte of the seed. It must name the type that `array` has, or the page
  // would be read as another column type.
  uint8_t type;  // the fuzzer's column type selector
  col::ArrayRef array;
};

// The committed seed files are compared byte for byte with what these arrays encode to, so any
// change to the data here needs the files to be written again. The arrays are chosen to reach
// different layouts and column types.
std::vector<Seed> seeds() {
  std::vector<std::optional<int64_t>> i64;
  std::vector<std::optional<std::string>> s, few;
  std::vector<std::optional<bool>> bools;
  std::vector<float> vec;
  for (int i = 0; i < 300; ++i) {
    i64.push_back(i % 5 == 0 ? std::nullopt : std::optional<int64_t>(i * 37));
    s.push_back(i % 7 == 0 ? std::nullopt : std::optional<std::string>("valeur " + std::to_string(i)));
    // Two distinct strings in 300 rows, enough repeats for a page dictionary.
    few.push_back(std::string(i % 2 ? "a" : "b"));
    bools.push_back(i % 3 == 0 ? std::nullopt : std::optional<bool>(i % 2 == 0));
    for (int d = 0; d < 3; ++d) vec.push_back(float(i * 3 + d));
  }
  col::BooleanBufferBuilder valid(300);
  for (int i = 0; i < 300; ++i) valid.append(i % 4 != 0);
  auto fsl = col::FixedSizeListArray::try_new(col::Field::make("item", col::DataType::float32(), true), 3,
                                              col::Float32Array::from_values(vec), col::NullBuffer(valid.finish()))
                 .value();
  std::vector<int32_t> offsets{0};
  std::vector<std::optional<int32_t>> items;
  col::BooleanBufferBuilder lv(100);
  for (int i = 0; i < 100; ++i) {
    // List lengths go 0, 1, 2, 3 and start again, and the second item of each list that has one is
    // null.
    for (int k = 0; k < i % 4; ++k) items.push_back(k == 1 ? std::nullopt : std::optional<int32_t>(i + k));
    offsets.push_back(int32_t(items.size()));
    // A list is null only when i is a multiple of 9 but not of 4. Such a list has items behind it,
    // as list 9 has one, while the lists of length 0 are all valid. The encoder thus meets null
    // lists whose offsets still cover items.
    lv.append(i % 9 != 0 || i % 4 == 0);
  }
  auto list =
      col::ListArray::try_new(col::Field::make("item", col::DataType::int32(), true), col::Buffer::from_vector(offsets),
                              col::Int32Array::from(items), col::NullBuffer(lv.finish()))
          .value();
  // 101 offsets of 0 make 100 empty lists over no items at all, the all-null page that comes from
  // having no values.
  std::vector<int32_t> empty_offsets(101, 0);
  auto empties =
      col::ListArray::try_new(col::Field::make("item", col::DataType::int32(), true),
                              col::Buffer::from_vector(empty_offsets), col::Int32Array::from({}), std::nullopt)
          .value();
  // [[wide, null], [], null, [""]]
  col::BooleanBufferBuilder wv(4);
  for (bool v : {true, true, false, true}) wv.append(v);
  // The first string is 80 bytes over the mini-block limit, which takes the page to full-zip. The
  // rows around it add a null item, an empty list, a null list and an empty string.
  auto wide_list =
      col::ListArray::try_new(
          col::Field::make("item", col::DataType::utf8(), true),
          col::Buffer::from_vector(std::vector<int32_t>{0, 2, 2, 2, 3}),
          col::StringArray::from({std::optional<std::string>(std::string(kMaxMiniBlockValueBytes + 80, 'w')),
                                  std::nullopt, std::optional<std::string>("")}),
          col::NullBuffer(wv.finish()))
          .value();
  return {{"int64_bitpacked", 1, col::Int64Array::from(i64)},
          {"utf8_miniblock", 2, col::StringArray::from(s)},
          {"utf8_dictionary", 2, col::StringArray::from(few)},
          {"bool_bits", 3, col::BooleanArray::from(bools)},
          {"vectors_fullzip", 4, fsl},
          {"utf8_fullzip_wide", 2,
           col::StringArray::from({std::optional<std::string>(std::string(kMaxMiniBlockValueBytes + 80, 'w')),
                                   std::nullopt, std::optional<std::string>(""), std::optional<std::string>("fin")})},
          {"null_simple", 5, col::NullArray::make(300)},
          {"list_int32", 8, list},
          {"list_empty_allnull", 8, empties},
          {"utf8_list_fullzip_wide", 10, wide_list}};
}

// The fuzzer's input for the first page of column 0 of an encoded batch.
std::vector<uint8_t> seed_bytes(uint8_t type, const encoder::EncodedBatch& e) {
  // The seed starts with the type byte, the rows in 16 bits and the number of buffers in 8, then a
  // 16-bit size for each buffer, the description's 16-bit size, the description, and last the
  // buffers' bytes. The fuzzer has to take them apart in the same order.
  const auto& page = e.page_table[0]->page_infos[0];
  std::vector<uint8_t> out{type};
  put16(out, uint16_t(page.num_rows));
  out.push_back(uint8_t(page.buffer_offsets_and_sizes.size()));
  std::vector<uint8_t> image;
  for (const auto& [pos, size] : page.buffer_offsets_and_sizes) {
    // Sizes go out in 16 bits, as do the rows, so a seed's buffers must each stay below 65,536
    // bytes. The buffers are joined without the gaps they have in the file; their places follow
    // from the sizes alone.
    put16(out, uint16_t(size));
    image.insert(image.end(), e.data.data() + pos, e.data.data() + pos + size);
  }
  auto desc = page.encoding.as_structural()->encode();
  put16(out, uint16_t(desc.size()));
  out.insert(out.end(), desc.begin(), desc.end());
  out.insert(out.end(), image.begin(), image.end());
  return out;
}

TEST(V21Pages, FuzzerSeedsAreRealPagesThatRead) {
  // Setting this variable to a directory turns the test into the tool that writes the seeds.
  // Without it the test compares against the committed corpus.
  const char* write_dir = std::getenv("V21_WRITE_SEEDS");
  fs::path dir = write_dir ? fs::path(write_dir) : fs::path(PV_TEST_DIR).parent_path() / "fuzz/corpus/v21_pages";
  auto strategy = encoder::default_encoding_strategy(version::VexilFileVersion::V2_1).value();
  for (const auto& s : seeds()) {
    SCOPED_TRACE(s.name);
    auto batch = make_batch({{"x", s.array}});
    auto e = pv::runtime::block_on(encoder::encode_batch(batch, {}, strategy));
    ASSERT_TRUE(e.has_value()) << e.error().display();
    auto bytes = seed_bytes(s.type, *e);
    // Writes the seed and skips the comparison, which would only match the file against itself.
    // The directory must already exist, as a file stream does not create one.
    if (write_dir) {
      std::ofstream(dir / s.name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      continue;
    }
    // The committed seed is the page the encoders write today.
    std::ifstream in(dir / s.name, std::ios::binary);
    // Stops at a missing file, so that a seed added without its file gives its path and not a
    // comparison with an empty vector.
    ASSERT_TRUE(in.good()) << (dir / s.name);
    // Reads the raw bytes, whitespace included, as the binary mode requires. The inner parentheses
    // keep the line from being parsed as a function declaration.
    std::vector<uint8_t> committed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A difference means that the encoders' output or the seed's data has changed. The check keeps
    // the corpus from falling behind the format the writers produce.
    EXPECT_EQ(committed, bytes);
  }
}

}  // namespace
}  // namespace vexil_encoding::encodings::structural
