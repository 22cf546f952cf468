/*
 * Runs embed_chunks_with against a fake HTTP service and checks the map from chunk id to vector
 * that comes back. Every run() builds a fresh client pointed at the fake and blocks until the
 * result is there, so a test sets its routes first and reads the recorded requests and captured
 * console text afterwards. The expected counts rest on the batch size and vector length set in
 * client().
 */
#include "rag/embeddings_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/console.h"
#include "fake_service/fake_service.h"

namespace parlevox::rag::embeddings_api {
namespace {

using ::testing::HasSubstr;

class EmbedChunks : public ::testing::Test {
 protected:
  api::embeddings::EmbeddingsClient client() {
    config::EmbeddingsConfig section;
    section.api_url = fake.url("/v1/embeddings");
    section.api_key = "k";
    section.dimensions = 4;
    // Two texts per request: three chunks need two requests, the second one holding a single text.
    section.batch_size = 2;
    section.request_delay_ms = 0;
    auto c = api::embeddings::new_embeddings_client(section);
    EXPECT_TRUE(c.has_value());
    return std::move(c).value();
  }
  std::vector<DocumentChunk> chunks(std::vector<std::pair<std::string, std::string>> id_text) {
    std::vector<DocumentChunk> out;
    for (auto& [id, text] : id_text) out.push_back(DocumentChunk{id, text, {}});
    return out;
  }
  pv::Result<database::EmbeddingsMap, std::string> run(std::vector<DocumentChunk> cs) {
    auto c = client();
    return pv::runtime::block_on(embed_chunks_with(c, std::move(cs)));
  }
  pvtest::FakeService fake;
  config::console::Capture cap;
};

TEST_F(EmbedChunks, VectorsByChunkIdInBatches) {
  auto map = run(chunks({{"a", "le chat"}, {"b", "le chien"}, {"c", "la mer"}}));
  ASSERT_TRUE(map.has_value()) << map.error();
  ASSERT_EQ(map->size(), 3u);
  EXPECT_EQ(map->at("a"), pvtest::fake_embedding("le chat", 4));
  EXPECT_EQ(map->at("c"), pvtest::fake_embedding("la mer", 4));
  EXPECT_EQ(fake.requests_to("/v1/embeddings").size(), 2u);
  EXPECT_THAT(cap.out(), HasSubstr("Extracted 3 text samples for embedding\n"));
  EXPECT_THAT(cap.out(), HasSubstr("Received embeddings for 3 text samples\n"));
  EXPECT_THAT(cap.out(), HasSubstr("Successfully generated embeddings for 3 chunks\n"));
}

TEST_F(EmbedChunks, ShortAnswersAndRepeatedIds) {
  // The service answers one vector whatever it is asked.
  fake.set_handler("POST", "/v1/embeddings", [](const pvtest::RecordedRequest&) {
    return pvtest::Reply::json(200,
                               R"({"object":"list","data":[{"object":"embedding","embedding":[1,0,0,0],"index":0}],)"
                               R"("model":"m","usage":{"prompt_tokens":1,"total_tokens":1}})");
  });
  auto map = run(chunks({{"a", "x"}, {"b", "y"}, {"c", "z"}}));
  ASSERT_TRUE(map.has_value()) << map.error();
  // Two batches of one answer each: the first two chunks get them.
  EXPECT_EQ(map->size(), 2u);
  // The batches are {x, y} and {z}, and each brings back one vector. Vectors are paired with
  // chunks by position over the whole list, not batch by batch, so the answer to the second batch
  // lands on b and c gets nothing.
  EXPECT_TRUE(map->count("a") && map->count("b"));
  EXPECT_FALSE(map->count("c"));

  // Drops the canned handler, so that vectors depend on the text again, as the comparison with
  // fake_embedding needs.
  fake.reset_route("POST", "/v1/embeddings");
  map = run(chunks({{"same", "premier"}, {"same", "second"}}));
  ASSERT_TRUE(map.has_value());
  // The map has one entry per id, and the later chunk's vector replaces the earlier one.
  ASSERT_EQ(map->size(), 1u);
  EXPECT_EQ(map->at("same"), pvtest::fake_embedding("second", 4));
}

TEST_F(EmbedChunks, ServiceErrorsPassThrough) {
  fake.set_reply("POST", "/v1/embeddings", pvtest::Reply::json(500, R"({"message":"panne"})"));
  auto map = run(chunks({{"a", "x"}}));
  ASSERT_FALSE(map.has_value());
  EXPECT_THAT(map.error(), HasSubstr("panne"));
}

}  // namespace
}  // namespace parlevox::rag::embeddings_api
