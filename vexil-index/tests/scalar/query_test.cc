/*
 * Checks what scalar queries look like and when they count as equal, without building an index.
 * Most tests walk a table of cases that pairs a query with its expected text, expression or
 * verdict, so a new form is covered by adding a row. A query has three texts: format() names the
 * column and prints bare values, to_expression() gives a typed filter, and debug() shows the
 * variant with typed values. The last test maps index types to their names and to the scalar
 * kinds.
 */
#include <gtest/gtest.h>

#include "test_util.h"
#include "vexil_index/scalar/query.h"

namespace vexil_index::scalar {
namespace {

// Always 64 bits wide, which is why the expected expressions read Int64(3).
ScalarValue i(int64_t v) { return ScalarValue::int64(v); }

TEST(ScalarQueryTest, TextAndExpressionForms) {
  struct Case {
    ScalarQueryRef q;
    std::string text;
    // Left empty where the expression is not checked, as for the IN list and the full-text query.
    std::string expr;
  };
  // Only a range with both ends included becomes BETWEEN; every other pair of bounds is spelled
  // out as two comparisons. A range without bounds is simply true. The full-text form shows the
  // search text and leaves out the columns and the limit.
  const std::vector<Case> cases{
      {SargableQuery::range(Unbounded{}, Unbounded{}), "true", "Boolean(true)"},
      {SargableQuery::range(Unbounded{}, Included{i(3)}), "x <= 3", "x <= Int64(3)"},
      {SargableQuery::range(Unbounded{}, Excluded{i(3)}), "x < 3", "x < Int64(3)"},
      {SargableQuery::range(Included{i(1)}, Unbounded{}), "x >= 1", "x >= Int64(1)"},
      {SargableQuery::range(Excluded{i(1)}, Unbounded{}), "x > 1", "x > Int64(1)"},
      {SargableQuery::range(Included{i(1)}, Included{i(3)}), "x >= 1 && x <= 3", "x BETWEEN Int64(1) AND Int64(3)"},
      {SargableQuery::range(Included{i(1)}, Excluded{i(3)}), "x >= 1 && x < 3", "x >= Int64(1) AND x < Int64(3)"},
      {SargableQuery::range(Excluded{i(1)}, Included{i(3)}), "x > 1 && x <= 3", "x > Int64(1) AND x <= Int64(3)"},
      {SargableQuery::range(Excluded{i(1)}, Excluded{i(3)}), "x > 1 && x < 3", "x > Int64(1) AND x < Int64(3)"},
      {SargableQuery::is_in({i(1), ScalarValue::null(DataType::int64()), i(2)}), "x IN [1,NULL,2]", ""},
      {SargableQuery::equals_value(i(5)), "x = 5", "x = Int64(5)"},
      {SargableQuery::is_null(), "x IS NULL", "x IS NULL"},
      {SargableQuery::full_text({{"x"}, "hello", 10, 1.0f}), "fts(hello)", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.q->format("x"), c.text);
    if (!c.expr.empty()) EXPECT_EQ(c.q->to_expression("x")->to_string(), c.expr) << c.text;
  }
}

// Labels of different types make no list value: the expression asks for
// a null list (no row matches), it does not bring the process down.
TEST(ScalarQueryTest, LabelsOfDifferentTypesGiveANullList) {
  // Tries both query kinds, and the integer both before and after the text, so that the result
  // doesn't hinge on which type comes first.
  for (const auto& q : {LabelListQuery::has_any({i(1), ScalarValue::utf8("a")}),
                        LabelListQuery::has_all({ScalarValue::utf8("a"), i(1)})}) {
    auto e = q->to_expression("x");
    // Stops here on a null pointer, since the next line dereferences it.
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e->to_string().find("NULL"), std::string::npos) << e->to_string();
  }
}

// Diagnostic texts: the variant and its payload in the values' own
// diagnostic forms, so that a number and a text of the same digits differ.
TEST(ScalarQueryTest, DiagnosticTexts) {
  // Types are part of these texts: a null prints as Int64(NULL), where format() gives a bare NULL.
  const std::vector<std::pair<ScalarQueryRef, std::string>> cases{
      {SargableQuery::range(Included{i(1)}, Unbounded{}), "Range(Included(Int64(1)), Unbounded)"},
      {SargableQuery::range(Unbounded{}, Excluded{ScalarValue::utf8("5")}), R"(Range(Unbounded, Excluded(Utf8("5"))))"},
      {SargableQuery::is_in({i(1), ScalarValue::null(DataType::int64())}), "IsIn([Int64(1), Int64(NULL)])"},
      {SargableQuery::equals_value(ScalarValue::int32(5)), "Equals(Int32(5))"},
      {SargableQuery::is_null(), "IsNull"},
      {LabelListQuery::has_any({ScalarValue::utf8("a"), ScalarValue::utf8("b")}),
       R"(HasAnyLabel([Utf8("a"), Utf8("b")]))"},
      {LabelListQuery::has_all({i(7)}), "HasAllLabels([Int64(7)])"},
  };
  for (const auto& [q, text] : cases) EXPECT_EQ(q->debug(), text);
}

TEST(ScalarQueryTest, Equality) {
  // Fixes the columns and the text, so that two queries made with it differ in the limit or the
  // factor alone.
  auto fts = [](std::optional<int64_t> limit, std::optional<float> wand) {
    return SargableQuery::full_text({{"a", "b"}, "q", limit, wand});
  };
  struct Case {
    ScalarQueryRef a, b;
    bool equal;
  };
  // Equality is about form, not about the rows selected. Equals(1) differs from IN [1], IN [1,2]
  // from IN [2,1], and a 64-bit 1 from a 32-bit one. The last row compares two query classes
  // holding the same value, which must give false and not fail.
  const std::vector<Case> cases{
      {SargableQuery::equals_value(i(1)), SargableQuery::equals_value(i(1)), true},
      {SargableQuery::equals_value(i(1)), SargableQuery::equals_value(ScalarValue::int32(1)), false},
      {SargableQuery::equals_value(i(1)), SargableQuery::is_in({i(1)}), false},
      {SargableQuery::range(Included{i(1)}, Unbounded{}), SargableQuery::range(Excluded{i(1)}, Unbounded{}), false},
      {SargableQuery::range(Unbounded{}, Included{i(2)}), SargableQuery::range(Unbounded{}, Included{i(2)}), true},
      {SargableQuery::is_in({i(1), i(2)}), SargableQuery::is_in({i(2), i(1)}), false},
      {SargableQuery::is_null(), SargableQuery::is_null(), true},
      {fts(1, 0.5f), fts(1, 0.5f), true},
      {fts(1, 0.5f), fts(std::nullopt, 0.5f), false},
      {fts(1, 0.5f), fts(1, 0.25f), false},
      {LabelListQuery::has_all({i(1)}), LabelListQuery::has_all({i(1)}), true},
      {LabelListQuery::has_all({i(1)}), LabelListQuery::has_any({i(1)}), false},
      {LabelListQuery::has_any({i(1)}), SargableQuery::is_in({i(1)}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.a->equals(*c.b), c.equal) << c.a->debug() << " vs " << c.b->debug();
}

TEST(ScalarQueryTest, IndexTypesAndKinds) {
  struct Case {
    IndexType t;
    std::string_view display, variant;
    // Empty for types that have no scalar kind, where the conversion must return an error.
    std::optional<ScalarIndexKind> kind;
  };
  // Display and variant names differ for the general types: Scalar is displayed as BTree and also
  // maps to that kind, and Vector is displayed as IVF_PQ.
  const std::vector<Case> cases{{IndexType::Scalar, "BTree", "Scalar", ScalarIndexKind::BTree},
                                {IndexType::BTree, "BTree", "BTree", ScalarIndexKind::BTree},
                                {IndexType::Bitmap, "Bitmap", "Bitmap", ScalarIndexKind::Bitmap},
                                {IndexType::LabelList, "LabelList", "LabelList", ScalarIndexKind::LabelList},
                                {IndexType::Inverted, "Inverted", "Inverted", ScalarIndexKind::Inverted},
                                {IndexType::Vector, "IVF_PQ", "Vector", std::nullopt},
                                {IndexType::IvfPq, "IVF_PQ", "IvfPq", std::nullopt},
                                {IndexType::IvfHnswSq, "IVF_HNSW_SQ", "IvfHnswSq", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(index_type_display_name(c.t), c.display);
    EXPECT_EQ(index_type_variant_name(c.t), c.variant);
    auto k = scalar_index_kind_from_index_type(c.t);
    if (c.kind) {
      EXPECT_EQ(k.value(), *c.kind);
    } else {
      EXPECT_EQ(k.error().kind(), vexil_core::ErrorKind::InvalidInput);
      // The message uses the variant name, not the displayed one: for Vector it must read "Index
      // type Vector is not a scalar index".
      EXPECT_NE(k.error().display().find("Index type " + std::string(c.variant) + " is not a scalar index"),
                std::string::npos);
    }
  }
  // A number without an index type gives an empty result and not some default type.
  EXPECT_FALSE(index_type_from_u8(5).has_value());
  EXPECT_EQ(index_type_from_u8(105), IndexType::IvfHnswPq);
}

}  // namespace
}  // namespace vexil_index::scalar
