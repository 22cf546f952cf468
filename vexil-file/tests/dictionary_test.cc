/*
 * Checks how dictionary values that a schema merely points at are loaded from a file into that
 * schema. ValueFile writes runs of values with the page encoders and records where each one
 * starts; point_at puts such a position and a length into a field, and fill_schema_dictionaries
 * then walks the schema and fills in the arrays. The tests cover nesting, failures halfway through
 * and schemas that need no reading. The last one calls the value reads directly, to show that
 * unsuitable types are refused before the reader is touched.
 */
#include "vexil_file/datatypes/dictionary.h"

#include <gtest/gtest.h>

#include "v1_test_support.h"
#include "vexil_io/encodings/binary.h"
#include "vexil_io/encodings/plain.h"
#include "vexil_io/value_reads.h"

namespace vexil_file::datatypes {
namespace {

namespace col = pv::columnar;
namespace field = vexil_core::datatypes::field;
using testing::block_on;
using vexil_core::datatypes::Dictionary;
using vexil_core::datatypes::Field;
using vexil_core::datatypes::Schema;

Field make_field(const std::string& name, const col::DataType& t) {
  auto f = field::field_new_arrow(name, t, true);
  EXPECT_TRUE(f.has_value()) << f.error().display();
  return std::move(f).value();
}

col::DataType dict_of(const col::DataType& value) { return col::DataType::dictionary(col::DataType::int32(), value); }

// A file holding value runs written by the page encoders, with the
// position of each run.
struct ValueFile {
  // Declared first and so destroyed last: the reader below is released before the temporary files
  // go away.
  testing::TempFiles files;
  std::vector<uint64_t> positions;
  std::shared_ptr<const vexil_io::ObjectReader> reader;

  explicit ValueFile(const std::vector<col::ArrayRef>& runs) {
    auto w = files.create("values");
    for (const auto& run : runs) {
      const auto id = run->type().id();
      vexil_core::Result<uint64_t> pos = uint64_t(0);
      // Strings and binaries vary in length and go to the variable-width encoder; every other type
      // is written by the plain encoder, so an array kind added to a test must suit one of the
      // two.
      if (id == col::TypeId::Utf8 || id == col::TypeId::Binary || id == col::TypeId::LargeUtf8) {
        vexil_io::encodings::binary::VarBinaryEncoder enc(*w);
        pos = block_on(enc.encode({run}));
      } else {
        vexil_io::encodings::plain::PlainEncoder enc(*w, run->type());
        pos = block_on(enc.encode({run}));
      }
      EXPECT_TRUE(pos.has_value()) << pos.error().display();
      positions.push_back(pos.value());
    }
    // The writer is shut down before the file is opened for reading, otherwise the last bytes may
    // not be in it yet.
    EXPECT_TRUE(block_on(vexil_io::object_writer::object_writer_shutdown(*w)).has_value());
    reader = files.open("values");
  }
};

// The values start out absent, so a test can tell a loaded dictionary from one the walk did not
// reach. Length counts values, not bytes: three strings give 3.
void point_at(Field& f, uint64_t offset, uint64_t length) { f.dictionary = Dictionary{offset, length, std::nullopt}; }

TEST(DictionaryLoadTest, LoadsEveryStoredValueTypeAtAnyDepth) {
  auto strings = col::StringArray::from({std::string("red"), std::string(""), std::string("blue")});
  auto floats = col::Float32Array::from_values({1.5f, -2.0f});
  auto ints = col::Int64Array::from_values({7, 8, 9});
  ValueFile file({strings, floats, ints});

  Field in_struct = make_field("color", dict_of(col::DataType::utf8()));
  point_at(in_struct, file.positions[0], 3);
  Field parent = make_field("s", col::DataType::struct_({}));
  parent.children.push_back(in_struct);
  Field item = make_field("item", dict_of(col::DataType::float32()));
  point_at(item, file.positions[1], 2);
  Field list = make_field("l", col::DataType::list_of(col::DataType::int32()));
  // Replaces whatever children the list type brought along with a dictionary field, so the values
  // are found by following the field tree.
  list.children = {item};
  Field top = make_field("n", dict_of(col::DataType::int64()));
  point_at(top, file.positions[2], 3);
  Schema schema{{parent, list, top}, {}};

  auto st = block_on(fill_schema_dictionaries(schema, file.reader));
  ASSERT_TRUE(st.has_value()) << st.error().display();
  // The first star opens the optional and the second the array pointer; the cast relies on the
  // field's value type being Utf8.
  const auto& loaded_strings = static_cast<const col::StringArray&>(**schema.fields[0].children[0].dictionary->values);
  ASSERT_EQ(loaded_strings.len(), 3);
  EXPECT_EQ(loaded_strings.value(0), "red");
  EXPECT_TRUE(loaded_strings.is_null(1)) << "empty strings of a nullable run read back as null";
  EXPECT_EQ(loaded_strings.value(2), "blue");
  EXPECT_TRUE(col::array_equal(**schema.fields[1].children[0].dictionary->values, *floats));
  EXPECT_TRUE(col::array_equal(**schema.fields[2].dictionary->values, *ints));
}

TEST(DictionaryLoadTest, FailuresStopTheWalkAndKeepWhatLoaded) {
  auto ints = col::Int32Array::from_values({1, 2});
  ValueFile file({ints, ints});
  struct Case {
    const char* name;
    Field failing;
    std::string message;
    vexil_core::ErrorKind kind;
  };
  Field boolean = make_field("flag", dict_of(col::DataType::boolean()));
  point_at(boolean, 0, 2);
  // There is no point_at for this field, so its type asks for a dictionary while nothing says
  // where the values are.
  Field no_record = make_field("bare", dict_of(col::DataType::utf8()));
  Field past_end = make_field("far", dict_of(col::DataType::int32()));
  // Offset 1048576 lies far behind two runs of two integers each. The case has an empty message,
  // so the error kind alone is checked.
  point_at(past_end, 1 << 20, 4);
  std::vector<Case> cases = {
      {"boolean values", boolean, "Does not support Boolean as dictionary value type", vexil_core::ErrorKind::Schema},
      {"no dictionary record", no_record, "dictionary field `bare` has no dictionary record",
       vexil_core::ErrorKind::IO},
      {"values past the end", past_end, "", vexil_core::ErrorKind::IO},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing field stands between two loadable ones. The first must keep its values after the
    // error, and the third, whose run is readable, must stay empty; together they show that the
    // walk goes in order and stops at the failure.
    Field first = make_field("a", dict_of(col::DataType::int32()));
    point_at(first, file.positions[0], 2);
    Field third = make_field("c", dict_of(col::DataType::int32()));
    point_at(third, file.positions[1], 2);
    Schema schema{{first, c.failing, third}, {}};
    auto st = block_on(fill_schema_dictionaries(schema, file.reader));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().kind(), c.kind) << st.error().display();
    if (!c.message.empty()) {
      EXPECT_NE(st.error().display().find(c.message), std::string::npos) << st.error().display();
    }
    EXPECT_TRUE(schema.fields[0].dictionary->values.has_value());
    EXPECT_FALSE(schema.fields[2].dictionary->values.has_value());
  }
}

TEST(DictionaryLoadTest, SchemasWithoutDictionariesReadNothing) {
  auto ints = col::Int32Array::from_values({1});
  ValueFile file({ints});
  auto counting = std::make_shared<testing::CountingReader>(file.reader);
  Schema empty;
  ASSERT_TRUE(block_on(fill_schema_dictionaries(empty, counting)).has_value());
  Field s = make_field("s", col::DataType::struct_({}));
  s.children.push_back(make_field("x", col::DataType::utf8()));
  Schema plain{{make_field("a", col::DataType::int32()), s}, {}};
  ASSERT_TRUE(block_on(fill_schema_dictionaries(plain, counting)).has_value());
  // Size requests are counted apart from reads, and both must stay at zero: a schema without
  // dictionaries does not touch the file.
  EXPECT_TRUE(counting->reads().empty());
  EXPECT_EQ(counting->size_requests(), 0u);
}

TEST(DictionaryLoadTest, WalksNestingOfAnyDepth) {
  auto ints = col::Int32Array::from_values({4, 5});
  ValueFile file({ints});
  // More levels than a stored field list may have; this schema is built in memory, and the walk
  // must not bring in a limit of its own.
  constexpr size_t kLevels = 150;
  Field leaf = make_field("leaf", dict_of(col::DataType::int32()));
  point_at(leaf, file.positions[0], 2);
  for (size_t i = 0; i < kLevels; ++i) {
    Field parent = make_field("s", col::DataType::struct_({}));
    // After each round leaf holds the outermost struct so far, so 150 rounds bury the dictionary
    // field under 150 structs.
    parent.children.push_back(std::move(leaf));
    leaf = std::move(parent);
  }
  Schema deep{{leaf}, {}};
  auto st = block_on(fill_schema_dictionaries(deep, file.reader));
  ASSERT_TRUE(st.has_value()) << st.error().display();
  const Field* f = &deep.fields[0];
  for (size_t i = 0; i < kLevels; ++i) {
    ASSERT_EQ(f->children.size(), 1u);
    EXPECT_FALSE(f->dictionary.has_value());
    f = &f->children[0];
  }
  ASSERT_TRUE(f->dictionary && f->dictionary->values);
  EXPECT_TRUE(col::array_equal(**f->dictionary->values, *ints));
}

TEST(ValueReadsTest, TypeChecksComeBeforeAnyRead) {
  auto ints = col::Int32Array::from_values({4, 5, 6});
  ValueFile file({ints});
  auto counting = std::make_shared<testing::CountingReader>(file.reader);
  struct Case {
    col::DataType type;
    bool fixed;
    std::string message;
    vexil_core::ErrorKind kind;
  };
  // The interval message starts with a space because just its tail is pinned, not the printed type
  // name. The kinds differ by function: fixed-width reads refuse with Schema, variable-width reads
  // with IO.
  std::vector<Case> cases = {
      {col::DataType::utf8(), true, "Utf8 is not a fixed stride type", vexil_core::ErrorKind::Schema},
      {col::DataType::null(), true, "Null is not a fixed stride type", vexil_core::ErrorKind::Schema},
      {col::DataType::interval(col::IntervalUnit::DayTime), true, " is not a fixed stride type",
       vexil_core::ErrorKind::Schema},
      {col::DataType::int32(), false, "Unsupported binary type: Int32", vexil_core::ErrorKind::IO},
  };
  for (auto& c : cases) {
    auto r = c.fixed ? block_on(vexil_io::utils::read_fixed_width_at(counting, c.type, 0, 3,
                                                                     vexil_io::RowRangeSelection::full()))
                     : block_on(vexil_io::utils::read_variable_width_at(counting, c.type, true, 0, 3,
                                                                        vexil_io::RowRangeSelection::full()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    EXPECT_NE(r.error().display().find(c.message), std::string::npos) << r.error().display();
  }
  EXPECT_TRUE(counting->reads().empty());
  // The same reader and length succeed once the type fits, so the refusals above are due to the
  // type and not to an unreadable file.
  auto all = block_on(vexil_io::utils::read_fixed_width_at(counting, col::DataType::int32(), file.positions[0], 3,
                                                           vexil_io::RowRangeSelection::full()));
  ASSERT_TRUE(all.has_value()) << all.error().display();
  EXPECT_TRUE(col::array_equal(*all.value(), *ints));
}

}  // namespace
}  // namespace vexil_file::datatypes
