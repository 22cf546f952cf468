/*
 * Exercises the listing of collections, the search in them and the helpers around both: prompt
 * shortening, result formatting, selection filtering and key lookup. The network tests queue a
 * reply on the fake service, call list() or search(), then compare the exact error text or the
 * recorded request. A queued reply serves one request; when none is queued the fake gives its own
 * answer, which the search request test relies on.
 */
#include "rag/etalab_collections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_service/fake_service.h"
#include "pv/runtime/runtime.h"

namespace parlevox::rag::etalab_collections {
namespace {

using namespace std::chrono_literals;
using pvtest::FakeService;
using pvtest::Reply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class CollectionsTest : public ::testing::Test {
 protected:
  FakeService fake;
  // The timeout is a parameter so that a test can pass 300 ms and not wait out kRequestTimeout.
  pv::Result<std::vector<EtalabCollection>, std::string> list(std::chrono::milliseconds timeout = kRequestTimeout) {
    return pv::runtime::block_on(fetch_collections(fake.url("/v1/collections"), "k-alb", timeout));
  }
  pv::Result<std::vector<SearchResult>, std::string> search(std::string prompt, std::vector<uint32_t> ids,
                                                            std::chrono::milliseconds timeout = kRequestTimeout) {
    // The limit is fixed at 5 here, and the expected request body and console text repeat that
    // number.
    return pv::runtime::block_on(
        search_collections(fake.url("/v1/search"), "k-alb", std::move(prompt), std::move(ids), 5, timeout));
  }
};

TEST_F(CollectionsTest, ListingRequestAndRecords) {
  // The answer mixes unknown members with absent optional ones, and "created" is 2^64 - 1, too
  // large for a signed 64-bit integer. None of this may make the decoding fail.
  fake.push_reply(
      "GET", "/v1/collections",
      Reply::json(200,
                  R"({"object":"list","extra":{"x":[1,2]},"data":[)"
                  R"({"object":"collection","id":7,"name":"Sept"},)"
                  R"({"object":"collection","id":3,"name":"Trois","owner":"o","description":"d",)"
                  R"("visibility":"private","created":18446744073709551615,"updated":0,"documents":12,"new":null}]})"));
  ::testing::internal::CaptureStdout();
  auto r = list();
  // Ends the capture before an ASSERT can return early, which would leave stdout redirected for
  // the tests that follow.
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error();
  // The order is that of the answer, not of the ids. Collection 7 comes without description,
  // visibility or document count, which become empty strings and 0.
  EXPECT_THAT(*r,
              ElementsAre(EtalabCollection{7, "Sept", "", "", 0}, EtalabCollection{3, "Trois", "d", "private", 12}));
  EXPECT_EQ(out, "🔍 Récupération des collections Etalab depuis " + fake.url("/v1/collections") +
                     "\n✅ 2 collections récupérées\n");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/v1/collections");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer k-alb");
}

TEST_F(CollectionsTest, ListingFailures) {
  std::string url = fake.url("/v1/collections");
  // Decoding failures share one text that names the URL but not the member at fault.
  std::string decode = "Erreur parsing JSON: error decoding response body for url (" + url + ")";
  // Ids must fit an unsigned 32-bit integer: -1 and 4294967296, which is 2^32, each fail the whole
  // listing. A missing description is accepted, as the test above shows, but an explicit null is
  // not. For HTTP errors the body is left out: a 404 with the body "absent" gives the standard
  // reason "Not Found", and 599, which has no standard reason, gives "Unknown".
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  } cases[] = {
      {"missing id", Reply::json(200, R"({"object":"list","data":[{"object":"c","name":"n"}]})"), decode},
      {"null description",
       Reply::json(200, R"({"object":"list","data":[{"object":"c","id":1,"name":"n","description":null}]})"), decode},
      {"negative id", Reply::json(200, R"({"object":"list","data":[{"object":"c","id":-1,"name":"n"}]})"), decode},
      {"id too large", Reply::json(200, R"({"object":"list","data":[{"object":"c","id":4294967296,"name":"n"}]})"),
       decode},
      {"missing object", Reply::json(200, R"({"data":[]})"), decode},
      {"404", Reply::text(404, "absent"), "Erreur HTTP 404 Not Found: Not Found"},
      {"599", Reply::text(599, "x"), "Erreur HTTP 599 <unknown status code>: Unknown"},
      {"dropped", Reply::dropped(), "Erreur requête HTTP: error sending request for url (" + url + ")"},
  };
  for (auto& c : cases) {
    fake.push_reply("GET", "/v1/collections", c.reply);
    auto r = list();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  fake.push_reply("GET", "/v1/collections", Reply::json(200, R"({"object":"list","data":[]})"));
  auto empty = list();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // The answer comes after 1500 ms, past the 300 ms limit. A listing that times out reads the same
  // as a dropped connection, whereas a search has a text of its own for it.
  fake.push_reply("GET", "/v1/collections", Reply::json(200, "{}").after(1500ms));
  EXPECT_EQ(list(300ms).error(), "Erreur requête HTTP: error sending request for url (" + url + ")");
}

TEST_F(CollectionsTest, SearchRequestBodyAndHits) {
  // Sixty characters, so that the prompt shown on the console, cut at 50, differs from the one in
  // the request, which must be whole.
  std::string prompt(60, 'a');
  ::testing::internal::CaptureStdout();
  auto r = search(prompt, {3, 7});
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].chunk.content, "Passage de la collection 3 : " + prompt);
  auto reqs = fake.requests_to("/v1/search");
  ASSERT_EQ(reqs.size(), 1u);
  // The body is compared as a string, so the order of members and the form of numbers count too: 0
  // in place of 0.0 would fail.
  EXPECT_EQ(reqs[0].body, R"({"collections":[3,7],"prompt":")" + prompt +
                              R"(","limit":5,"method":"semantic","rff_k":20,"score_threshold":0.0,"offset":0})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer k-alb");
  EXPECT_EQ(out, "🔍 Recherche RAG Etalab: prompt='" + std::string(50, 'a') +
                     "', collections=[3, 7], limit=5\n✅ RAG Etalab: 2 chunks trouvés\n");

  auto none = search("q", {});
  ASSERT_TRUE(none.has_value());
  // An empty selection is still sent, as an empty array. Index 1 is this second search, since the
  // first one is still on record.
  EXPECT_THAT(fake.requests_to("/v1/search").at(1).body, HasSubstr(R"({"collections":[],)"));
}

TEST_F(CollectionsTest, SearchAnswersWithNullAndMissingMembers) {
  // A missing and a null metadata both give an empty optional. The third hit has a null title, a
  // negative index and unknown members, and is still accepted.
  fake.push_reply(
      "POST", "/v1/search",
      Reply::json(200, R"({"data":[{"score":1,"chunk":{"content":"sans meta"}},)"
                       R"({"score":0.5,"chunk":{"metadata":null,"content":"meta nulle"}},)"
                       R"({"score":0.25,"unknown":1,"chunk":{"content":"c","metadata":{"title":null,"url":"u",)"
                       R"("chunk_index":-4,"other":[1]}}}]})"));
  auto r = search("q", {1});
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 3u);  // more hits than asked are all returned
  EXPECT_FALSE((*r)[0].chunk.metadata.has_value());
  EXPECT_EQ((*r)[0].score, 1.0);
  EXPECT_FALSE((*r)[1].chunk.metadata.has_value());
  ASSERT_TRUE((*r)[2].chunk.metadata.has_value());
  EXPECT_FALSE((*r)[2].chunk.metadata->title.has_value());
  EXPECT_EQ((*r)[2].chunk.metadata->url, "u");
  EXPECT_EQ((*r)[2].chunk.metadata->chunk_index, -4);

  std::string decode = "Erreur parsing JSON: error decoding response body for url (" + fake.url("/v1/search") + ")";
  // The index must be written as an integer: 2.0 is refused although its value is whole.
  fake.push_reply("POST", "/v1/search",
                  Reply::json(200, R"({"data":[{"score":1,"chunk":{"content":"c","metadata":{"chunk_index":2.0}}}]})"));
  EXPECT_EQ(search("q", {1}).error(), decode);
  // Unlike metadata, content is required, and one chunk without it fails the whole answer.
  fake.push_reply("POST", "/v1/search", Reply::json(200, R"({"data":[{"score":1,"chunk":{}}]})"));
  EXPECT_EQ(search("q", {1}).error(), decode);
}

TEST_F(CollectionsTest, SearchFailures) {
  std::string url = fake.url("/v1/search");
  // Unlike the listing, a search puts the body of the reply after the status.
  fake.push_reply("POST", "/v1/search", Reply::text(401, "clé refusée"));
  EXPECT_EQ(search("q", {1}).error(), "Erreur HTTP 401 Unauthorized: clé refusée");

  // The body stops after 2 of its 20 bytes and cannot be read, so a fixed text takes its place.
  // The status is still reported.
  Reply cut = Reply::text(500, std::string(20, 'x'));
  cut.cut_body_after = 2;
  fake.push_reply("POST", "/v1/search", cut);
  EXPECT_EQ(search("q", {1}).error(), "Erreur HTTP 500 Internal Server Error: Erreur inconnue");

  fake.push_reply("POST", "/v1/search", Reply::dropped());
  EXPECT_EQ(search("q", {1}).error(), "Erreur requête HTTP: error sending request for url (" + url + ")");

  fake.push_reply("POST", "/v1/search", Reply::json(200, R"({"data":[]})").after(1500ms));
  // The message is a constant: it does not follow the timeout argument, 300 ms here.
  EXPECT_EQ(search("q", {1}, 300ms).error(), "Timeout: la recherche a pris trop de temps (>10s)");
}

// The limit counts bytes, and "é" takes two in UTF-8. After 49 letters it covers bytes 50 and 51,
// so a cut at 50 would split it and the prompt comes back whole, all 54 bytes. After 48 letters it
// ends on byte 50 and the cut is made.
TEST(ShownPrompt, CutOnlyAtACharacterBoundary) {
  EXPECT_EQ(shown_prompt(std::string(60, 'a')), std::string(50, 'a'));
  EXPECT_EQ(shown_prompt(std::string(50, 'a')), std::string(50, 'a'));
  EXPECT_EQ(shown_prompt("court"), "court");
  std::string split = std::string(49, 'a') + "é" + "zzz";  // byte 50 is inside "é"
  EXPECT_EQ(shown_prompt(split), split);
  std::string boundary = std::string(48, 'a') + "é" + "zzz";  // "é" ends at byte 50
  EXPECT_EQ(shown_prompt(boundary), std::string(48, 'a') + "é");
}

SearchResult hit(double score, std::string content, std::optional<ChunkMetadata> meta) {
  SearchResult r;
  r.score = score;
  r.chunk.content = std::move(content);
  r.chunk.metadata = std::move(meta);
  return r;
}

TEST(FormatSearchResults, Block) {
  // No hits gives an empty string, without the opening and closing lines.
  EXPECT_EQ(format_search_results({}), "");
  ChunkMetadata full;
  full.title = "Titre";
  full.surtitre = "Fiscalité";
  full.source = "service-public";
  full.url = "https://exemple.fr/a";
  full.chunk_index = 4;
  // Metadata that is present but bare: source and title fall back to placeholder texts, while an
  // empty surtitre, an empty URL and an unset chunk_index each drop their line. A hit with no
  // metadata at all, like the second one, gets a different source line.
  ChunkMetadata sparse;
  sparse.surtitre = "";
  sparse.url = "";
  std::vector<SearchResult> hits;
  // Scores are shown with two decimals: 0.876 becomes 0.88 and 0.126 becomes 0.13.
  hits.push_back(hit(0.876, "Passage un", full));
  hits.push_back(hit(0.5, "Passage deux", std::nullopt));
  hits.push_back(hit(0.126, "Passage trois", sparse));
  EXPECT_EQ(format_search_results(hits),
            ">>>>>>> RAG Etalab : Résultats de recherche >>>>>>>\n"
            "\n[Chunk 1/3] (score: 0.88)\n"
            "Source: service-public | Titre: Titre\n"
            "Catégorie: Fiscalité\n"
            "URL: https://exemple.fr/a\n"
            "Chunk #4\n"
            "\nPassage un\n"
            "\n[Chunk 2/3] (score: 0.50)\n"
            "Source: API Etalab | Sans métadonnées\n"
            "\nPassage deux\n"
            "\n[Chunk 3/3] (score: 0.13)\n"
            "Source: Source inconnue | Titre: Sans titre\n"
            "\nPassage trois\n"
            "\n>>>>>>>>>> Fin RAG Etalab >>>>>>>>>>\n");
}

TEST(KeepListedSelection, UserOrderKeptUnlistedDropped) {
  std::vector<EtalabCollection> listed{{7, "a", "", "", 0}, {3, "b", "", "", 0}};
  // The result keeps the order of the selection, 3 then 7, although the listing has 7 first. Id 9
  // is not listed and is dropped.
  EXPECT_THAT(keep_listed_selection({9, 3, 7}, listed), ElementsAre(3, 7));
  EXPECT_TRUE(keep_listed_selection({9}, listed).empty());
  EXPECT_TRUE(keep_listed_selection({1, 2}, {}).empty());
}

TEST(AlbertKey, FromTheEnvironmentOnly) {
  const char* saved = std::getenv("ALBERT_API_KEY");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  std::string keep = saved ? saved : "";
  ::setenv("ALBERT_API_KEY", "cle-env", 1);
  EXPECT_EQ(albert_api_key(), "cle-env");
  ::setenv("ALBERT_API_KEY", "caf\xe9", 1);
  // A lone byte E9 is not valid UTF-8, and such a key is treated like an unset one.
  EXPECT_EQ(albert_api_key(), "");
  ::unsetenv("ALBERT_API_KEY");
  EXPECT_EQ(albert_api_key(), "");
  // The variable is unset by now, so only a value that existed before has to be put back.
  if (saved) ::setenv("ALBERT_API_KEY", keep.c_str(), 1);
}

}  // namespace
}  // namespace parlevox::rag::etalab_collections
