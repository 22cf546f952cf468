// The full-text query record and the index expression tree: their debug
// forms and the deep copy of a tree.
#include <gtest/gtest.h>

#include "pv/base/debug.h"
#include "test_util.h"
#include "vexil_index/scalar/expression.h"
#include "vexil_index/scalar/inverted.h"

namespace vexil_index::scalar::expression {
namespace {

using inverted::FullTextSearchQuery;

TEST(FullTextIndexQueryTest, DebugFormShowsTheWholeRecord) {
  // The expected text calls the same pv::debug_string on the record, so this case pins only the
  // wrapper around it, for a query with quotes, a non-ASCII letter and a negative limit.
  const FullTextSearchQuery q{{"title", "body"}, "\"l'été\"", int64_t(-1), 0.5f};
  EXPECT_EQ(SargableQuery::full_text(q)->debug(), "FullTextSearch(" + pv::debug_string(q) + ")");
  // A literal here pins the record's own form too, including None for both unset options.
  EXPECT_EQ(
      SargableQuery::full_text({{"body"}, "chat", std::nullopt, std::nullopt})->debug(),
      R"(FullTextSearch(FullTextSearchQuery { columns: ["body"], query: "chat", limit: None, wand_factor: None }))");
}

TEST(ScalarIndexExprTest, CopiesAreDeepAndShareTheQueryObjects) {
  auto shared = SargableQuery::full_text({{"a"}, "chat", int64_t(10), std::nullopt});
  auto source = ScalarIndexExpr::and_(ScalarIndexExpr::leaf("a", shared),
                                      ScalarIndexExpr::not_(ScalarIndexExpr::leaf("b", shared)));
  const std::string form =
      R"(And(Query("a", FullTextSearch(FullTextSearchQuery { columns: ["a"], query: "chat", limit: Some(10), )"
      R"(wand_factor: None })), Not(Query("b", FullTextSearch(FullTextSearchQuery { columns: ["a"], query: "chat", )"
      R"(limit: Some(10), wand_factor: None })))))";
  EXPECT_EQ(pv::debug_string(*source), form);

  // Taken once the source tree is built and before the copy, so the baseline already counts
  // `shared` and the source's two leaves.
  const long holders = shared.use_count();
  auto copy = copy_scalar_index_expr(*source);
  // New inner nodes, the same query object under both leaves.
  ASSERT_NE(copy.get(), source.get());
  // Fatal on mismatch, because the lines below index into children.
  ASSERT_EQ(copy->children.size(), 2u);
  EXPECT_NE(copy->children[0].get(), source->children[0].get());
  EXPECT_NE(copy->children[1].get(), source->children[1].get());
  EXPECT_NE(copy->children[1]->children[0].get(), source->children[1]->children[0].get());
  EXPECT_EQ(copy->children[0]->query.get(), shared.get());
  EXPECT_EQ(copy->children[1]->children[0]->query.get(), shared.get());
  // One new hold for each copied leaf; cloned query objects would leave the count at `holders`.
  EXPECT_EQ(shared.use_count(), holders + 2);
  // The shared query names column "a", so "b" can only come from the leaf itself.
  EXPECT_EQ(copy->children[1]->children[0]->column, "b");

  // With the source destroyed, the checks below read nodes that the copy alone must keep alive.
  source.reset();
  EXPECT_EQ(shared.use_count(), holders);  // the source's two holds are gone
  EXPECT_EQ(pv::debug_string(*copy), form);
  EXPECT_EQ(copy->kind, ScalarIndexExpr::Kind::And);
  EXPECT_EQ(copy->children[1]->kind, ScalarIndexExpr::Kind::Not);

  // Or over plain leaves keeps left before right.
  auto either = ScalarIndexExpr::or_(ScalarIndexExpr::leaf("x", SargableQuery::is_null()),
                                     ScalarIndexExpr::leaf("y", SargableQuery::is_null()));
  // The temporary copy lives until the end of the full expression, so dereferencing it inside the
  // call is valid.
  EXPECT_EQ(pv::debug_string(*copy_scalar_index_expr(*either)), R"(Or(Query("x", IsNull), Query("y", IsNull)))");
}

}  // namespace
}  // namespace vexil_index::scalar::expression
