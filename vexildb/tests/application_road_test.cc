// The application's road through the table layer: connect, create the
// chunk table empty, add rows in several inserts, reopen, search.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "chunk_tables.h"
#include "pv/query/stream.h"
#include "store_fakes/emulator.h"
#include "test_support.h"
#include "vexildb/connection.h"
#include "vexildb/names.h"

namespace vexildb {
namespace {

using testing::chunk_reader;
using testing::chunk_schema;
using testing::random_rows;
using testing::run;
using testing::TempDir;
namespace col = pv::columnar;

// Must differ from 2 and 3: the refused searches below use query vectors of those lengths and
// would stop failing if the column matched them.
constexpr int kDim = 8;

struct Hit {
  std::string id;
  float distance;
};

// Flattens the batches in the order they come, so a hit's position is its rank. The casts rely on
// id being a string column and _distance a Float32 one.
std::vector<Hit> hits_of(const std::vector<col::RecordBatch>& batches) {
  std::vector<Hit> out;
  for (const auto& b : batches) {
    auto ids = b.column_by_name("id");
    auto dist = b.column_by_name("_distance");
    // EXPECT with an early return, because the ASSERT macros only work in functions that return
    // void. What was gathered so far goes back to the caller.
    EXPECT_TRUE(ids && dist);
    if (!ids || !dist) return out;
    const auto& id = static_cast<const col::StringArray&>(*ids);
    const auto& d = static_cast<const col::Float32Array&>(*dist);
    for (int64_t i = 0; i < b.num_rows(); ++i) out.push_back({std::string(id.value(i)), d.value(i)});
  }
  return out;
}

// Runs the road on a connection URI and checks the search against a
// brute-force ranking of every row inserted.
void application_road(const std::string& uri, const std::map<std::string, std::string>& storage_options = {},
                      bool local = true) {
  // All steps below share one table and depend on their order: the version, the row counts and the
  // ranking follow from the inserts made before them.
  auto req = connection::connect(uri);
  req.storage_options = storage_options;
  auto db = run(req.execute());
  ASSERT_TRUE(db.has_value()) << db.error().display();
  auto created = run(db.value()->create_empty_table("document_chunks", chunk_schema(kDim)));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  EXPECT_EQ(run(created->count_rows()).value(), 0u);
  // The schema is the same as the first time, so the refusal comes from the name alone.
  auto again = run(db.value()->create_empty_table("document_chunks", chunk_schema(kDim)));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "Table 'document_chunks' already exists");

  // Keyed by id, so the ids have to be unique across rounds, hence the round in the prefix.
  // Repeated ids would shrink this map below the 60 rows of the table and spoil the ranking
  // computed from it.
  std::map<std::string, std::vector<float>> all;
  for (int round = 0; round < 3; ++round) {
    auto rows = random_rows("r" + std::to_string(round) + "-", 20, kDim, 100 + round);
    for (size_t i = 0; i < rows.ids.size(); ++i) all[rows.ids[i]] = rows.vectors[i];
    auto added = run(created->add(chunk_reader(rows, kDim)));
    ASSERT_TRUE(added.has_value()) << added.error().display();
  }
  // Creating the empty table makes version 1 and each of the three inserts adds one.
  EXPECT_EQ(run(created.value()->version()).value(), 4u);

  auto names = run(db.value()->table_names());
  ASSERT_TRUE(names.has_value()) << names.error().display();
  // s3rver answers delimited listings without the common prefixes of keys
  // two or more levels below the prefix (an emulator quirk), so the names
  // are compared on real directories only.
  if (local) {
    EXPECT_EQ(names.value(), (std::vector<std::string>{"document_chunks"}));
  }

  // A second handle, so the checks from here on read what was stored rather than what the first
  // handle kept.
  auto reopened = run(db.value()->open_table("document_chunks"));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().display();
  const Table& table = reopened.value();
  // Three rounds of 20 rows.
  EXPECT_EQ(run(table.count_rows()).value(), 60u);
  auto schema = run(table.schema());
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ(schema.value()->num_fields(), 3u);

  // Seed 7 is apart from the seeds 100 to 102 of the rows, so the question is a vector of its own
  // and not a copy of a stored one.
  std::vector<float> question = random_rows("q", 1, kDim, 7).vectors[0];
  auto found = run(table.vector_search(VectorSearchQuery::nearest_to(question, 5)));
  ASSERT_TRUE(found.has_value()) << found.error().display();
  auto hits = hits_of(found.value());
  std::vector<std::pair<float, std::string>> brute;
  // The distance comes first in the pair, so sorting ranks by distance and falls back to the id on
  // a tie. The squared distance is used because that is what _distance holds; no root is taken.
  for (const auto& [id, v] : all) brute.emplace_back(testing::squared_l2(question, v), id);
  std::sort(brute.begin(), brute.end());
  ASSERT_EQ(hits.size(), 5u);
  for (size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].id, brute[i].second) << i;
    // A small tolerance, as the two sides may add up the floats in a different order and round
    // differently.
    EXPECT_NEAR(hits[i].distance, brute[i].first, 1e-4f) << i;
  }

  // Offset: the next five of the same ranking.
  auto q = VectorSearchQuery::nearest_to(question, 5);
  // Skips the five hits already checked, so entries 5 to 9 of the brute-force ranking are
  // expected.
  q.base.offset = 5;
  auto next = run(table.vector_search(std::move(q)));
  ASSERT_TRUE(next.has_value()) << next.error().display();
  auto next_hits = hits_of(next.value());
  ASSERT_EQ(next_hits.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(next_hits[i].id, brute[5 + i].second) << i;

  // A dimension that is not the column's.
  auto wrong = run(table.vector_search(VectorSearchQuery::nearest_to({1, 2, 3}, 5)));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(),
            "Invalid input, No vector column found to match with the query vector dimension: 3");
  auto named = VectorSearchQuery::nearest_to({1, 2, 3}, 5);
  // Naming the column skips that search, and the mismatch is found by a different check with its
  // own message.
  named.column = "vector";
  auto dim = run(table.vector_search(std::move(named)));
  ASSERT_FALSE(dim.has_value());
  EXPECT_EQ(dim.error().display(),
            "Invalid input, The dimension of the query vector does not match with the dimension of the vector column "
            "'vector': query dim=3, expected vector dim=8");
  auto missing = VectorSearchQuery::nearest_to(question, 5);
  missing.column = "embedding";
  auto not_there = run(table.vector_search(std::move(missing)));
  ASSERT_FALSE(not_there.has_value());
  EXPECT_EQ(not_there.error().display(), "Schema Error: Column embedding not found in dataset schema");

  // A filter built with the quoting function, and a delete.
  auto filtered = VectorSearchQuery::nearest_to(question, 100);
  // The limit of 100 is above the 60 rows, so it cuts nothing off; the single hit can only be the
  // work of the filter.
  filtered.base.filter = "id = " + quote_literal(brute[0].second);
  auto one = run(table.vector_search(std::move(filtered)));
  ASSERT_TRUE(one.has_value()) << one.error().display();
  ASSERT_EQ(hits_of(one.value()).size(), 1u);

  // A plain query: limit and offset over the scan, chosen columns.
  TableQuery plain;
  // Rows 11 to 15 of the scan. Only their number is checked, 5 out of 60, since a plain query has
  // no ranking to compare with.
  plain.limit = 5;
  plain.offset = 10;
  plain.select = select::Columns{{"id"}};
  auto stream = run(table.query(std::move(plain)));
  ASSERT_TRUE(stream.has_value()) << stream.error().display();
  auto plain_rows = run(pv::query::collect(std::move(stream).value()));
  ASSERT_TRUE(plain_rows.has_value());
  size_t plain_count = 0;
  for (const auto& b : plain_rows.value()) {
    EXPECT_EQ(b.num_columns(), 1u);
    plain_count += static_cast<size_t>(b.num_rows());
  }
  EXPECT_EQ(plain_count, 5u);

  // The plan explained, not run, with batches of 1,024 rows.
  auto brief = run(table.explain_plan(VectorSearchQuery::nearest_to(question, 5), false));
  ASSERT_TRUE(brief.has_value()) << brief.error().display();
  EXPECT_NE(brief->find("KNNVectorDistance: metric=l2"), std::string::npos) << *brief;
  // Tied to the batch size that explain_plan sets; changing it there means changing it here.
  EXPECT_NE(brief->find("target_batch_size=1024"), std::string::npos) << *brief;
  // Planning alone has to refuse the vector of length 2, as nothing is run here.
  auto bad_plan = run(table.explain_plan(VectorSearchQuery::nearest_to({1, 2}, 5), false));
  ASSERT_FALSE(bad_plan.has_value());
  EXPECT_EQ(bad_plan.error().kind(), ErrorKind::InvalidInput);

  // Two query vectors: one plan, numbered by query_index.
  auto multi = VectorSearchQuery::nearest_to(question, 3);
  // The second vector is taken from a stored row, the one with the smallest id. Building a query
  // just to take its array avoids making the array by hand.
  multi.query_vectors.push_back(VectorSearchQuery::nearest_to(all.begin()->second, 3).query_vectors[0]);
  auto both = run(table.vector_search(std::move(multi)));
  ASSERT_TRUE(both.has_value()) << both.error().display();
  size_t rows_seen = 0;
  for (const auto& b : both.value()) {
    EXPECT_EQ(b.schema()->field(0).name(), "query_index");
    rows_seen += static_cast<size_t>(b.num_rows());
  }
  // The limit holds for each vector and not for the whole search: 2 vectors with 3 hits each.
  EXPECT_EQ(rows_seen, 6u);
  // The plans keep the vectors' order, and one failing vector fails them all.
  auto ordered = VectorSearchQuery::nearest_to(all.begin()->second, 1);
  ordered.query_vectors.push_back(VectorSearchQuery::nearest_to(question, 1).query_vectors[0]);
  ordered.query_vectors.push_back(VectorSearchQuery::nearest_to(all.begin()->second, 1).query_vectors[0]);
  auto three = run(table.vector_search(std::move(ordered)));
  ASSERT_TRUE(three.has_value()) << three.error().display();
  std::vector<std::pair<int32_t, float>> numbered;
  for (const auto& b : three.value()) {
    // query_index is the first column and holds Int32, as the multi-vector plan builds it.
    const auto& qi = static_cast<const pv::columnar::Int32Array&>(*b.column(0));
    auto d = std::dynamic_pointer_cast<const pv::columnar::Float32Array>(b.column_by_name("_distance"));
    ASSERT_TRUE(d);
    for (int64_t i = 0; i < b.num_rows(); ++i) numbered.emplace_back(qi.value(i), d->value(i));
  }
  // Rows of different vectors may arrive in any order, so they are sorted by query_index before
  // being compared by position.
  std::sort(numbered.begin(), numbered.end());
  ASSERT_EQ(numbered.size(), 3u);
  // Exact equality is fine here: a vector minus itself is zero in every component, with no
  // rounding.
  EXPECT_EQ(numbered[0], std::make_pair(0, 0.0f));
  EXPECT_EQ(numbered[2], std::make_pair(2, 0.0f));
  EXPECT_EQ(numbered[1].first, 1);
  EXPECT_NEAR(numbered[1].second, brute[0].first, 1e-4f);
  // The first vector is valid and only the second is too short, yet no partial result may come
  // back.
  auto mixed = VectorSearchQuery::nearest_to(question, 3);
  mixed.query_vectors.push_back(VectorSearchQuery::nearest_to({1, 2, 3}, 3).query_vectors[0]);
  auto refused = run(table.vector_search(std::move(mixed)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("No vector column found to match with the query vector dimension: 3"),
            std::string::npos)
      << refused.error().display();

  // Dropping: a table never made is unknown to a directory, while a store
  // without directories has nothing to refuse; a dropped table is gone.
  auto never = run(db.value()->drop_table("never_made"));
  EXPECT_EQ(never.has_value(), !local) << (never ? std::string() : never.error().display());
  if (local && !never) {
    EXPECT_EQ(never.error().kind(), ErrorKind::TableNotFound);
  }
  ASSERT_TRUE(run(db.value()->drop_table("document_chunks")).has_value());
  // Opening must fail with the not-found error and must not bring back an empty table.
  auto gone = run(db.value()->open_table("document_chunks"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().display(), "Table 'document_chunks' was not found");
}

// The database directory is one the test does not make itself. The temporary directory has to
// outlive the whole road, so it is declared before the call.
TEST(ApplicationRoad, LocalDirectory) {
  TempDir dir;
  application_road((dir.path() / "documents_database").string());
}

// Needs the emulator running and is skipped, not failed, when it does not start. The bucket given
// to it is the one the URI names, and the emulator object must live until the road has ended. The
// last argument leaves out the table listing check and expects dropping an unknown table to
// succeed.
TEST(ApplicationRoad, S3Emulator) {
  store_fakes::S3rver s3("chunks");
  if (!s3.proc || !s3.proc->running()) GTEST_SKIP() << "s3rver did not start";
  application_road("s3://chunks/db",
                   {{"aws_access_key_id", "S3RVER"},
                    {"aws_secret_access_key", "S3RVER"},
                    {"aws_endpoint", s3.proc->endpoint()},
                    {"aws_region", "us-east-1"},
                    {"allow_http", "true"}},
                   /*local=*/false);
}

}  // namespace
}  // namespace vexildb
