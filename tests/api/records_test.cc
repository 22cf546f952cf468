/*
 * Checks how the API records are read from JSON text and written back, down to the exact wording
 * and column of each expected error. The reading tables pair a text with an expected outcome:
 * outcome() parses the text as one record type and flattens the result to "ok" or the displayed
 * error. For chat answers, answer() builds the full text around a choice and a tail, and after()
 * derives the column of an error from a piece of that text. The writing checks compare whole
 * strings, so member order, omitted members and number format all count. The tests share only
 * constants and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "api/types.h"

namespace {

using namespace parlevox::api;
using pv::json::from_str;
using pv::json::to_string;

// A complete answer with one choice; `choice`, `usage` and `extra` are
// spliced in.
std::string answer(const std::string& choice, const std::string& tail = "") {
  // The part before the choice is exactly 82 characters long. The truncation cases in
  // ChatResponseRecord.ReadRules cut at 61 and 82, so a change to these opening members moves both
  // cuts. The tail must bring its own leading comma, since it lands right after the closing
  // bracket of the list.
  return R"({"id":"c1","object":"chat.completion","created":1700000000,"model":"m","choices":[)" + choice + "]" + tail +
         "}";
}
const std::string kChoice = R"({"index":0,"message":{"role":"assistant","content":"Bonjour"},"finish_reason":"stop"})";

// Drops the parsed value and keeps only success or the error text, so one table can hold both
// kinds of case. Checks on the values themselves call from_str directly.
template <class T>
std::string outcome(const std::string& text) {
  auto r = from_str<T>(text);
  return r ? "ok" : r.error().display();
}

// The expected display of an error met on a one-line text, right after the
// first occurrence of `anchor`.
std::string after(const std::string& text, const std::string& message, const std::string& anchor) {
  // find() counts from 0 and columns from 1, so at + size is the column of the anchor's last
  // character: an anchor "12.0" found at offset 100 gives column 104. Only the first occurrence
  // counts, so an anchor must be long enough not to match earlier in the text.
  size_t at = text.find(anchor);
  // The returned text matches no parser error, so a mistyped anchor makes the case fail and shows
  // which anchor it was.
  if (at == std::string::npos) return "anchor not found: " + anchor;
  return message + " at line 1 column " + std::to_string(at + anchor.size());
}

TEST(ChatMessageRecord, ReadRules) {
  struct Case {
    const char* json;
    const char* expect;
  };
  // A missing member is reported at the closing brace, as only there is it known to be absent:
  // {"content":"x"} has 15 characters, hence column 15. A duplicate is reported at the end of the
  // second key, before its value is read. A scalar of the wrong type is reported at its last
  // character, but a list or object at the character before its opening bracket, as with column 28
  // for tool_calls. When content matches no variant, the column is the record's closing brace if
  // content comes last (28 for 42), else the end of the value (37).
  const Case cases[] = {
      {R"({"role":"assistant","content":"x"})", "ok"},
      {R"({"role":"user","content":null})", "ok"},
      {R"({"role":"user"})", "ok"},
      {R"({"content":"x"})", "missing field `role` at line 1 column 15"},
      {R"({"role":"user","content":"a","content":"b"})", "duplicate field `content` at line 1 column 38"},
      {R"({"role":"user","content":[{"type":"video","text":"a"}]})",
       "data did not match any variant of untagged enum MessageContent at line 1 column 55"},
      {R"({"role":"user","content":42})",
       "data did not match any variant of untagged enum MessageContent at line 1 column 28"},
      {R"({"role":"user","content":{"text":"a"},"x":1})",
       "data did not match any variant of untagged enum MessageContent at line 1 column 37"},
      {R"({"role":"user","content":[{"text":"a"}]})",
       "data did not match any variant of untagged enum MessageContent at line 1 column 40"},
      {R"({"role":"user","content":[{"type":"image_url","image_url":{"url":"u","w":1},"detail":"hi"}]})", "ok"},
      {R"({"role":"user","tool_calls":{"id":1}})", "invalid type: map, expected a sequence at line 1 column 28"},
      {R"({"role":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<ChatMessage>(c.json), c.expect) << c.json;
}

TEST(ChatMessageRecord, ContentShapes) {
  // The second part carries its "type" after its payload, so the variant must be chosen whatever
  // the order of the members. The unknown "type" on the message itself is ignored.
  auto r = from_str<ChatMessage>(R"({"type":"x","role":"user","content":[{"type":"text","text":"q"},)"
                                 R"({"image_url":{"url":"data:image/png;base64,AAA="},"type":"image_url"}]})");
  ASSERT_TRUE(r) << r.error().display();
  // Alternative 1 of the content variant is the list of parts. std::get throws if the content was
  // read as another alternative, which also fails the test.
  const auto& parts = std::get<1>(*r->content);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(std::get<TextPart>(parts[0]).text, "q");
  EXPECT_EQ(std::get<ImageUrlPart>(parts[1]).image_url.url, "data:image/png;base64,AAA=");

  auto empty = from_str<ChatMessage>(R"({"role":"user","content":[]})");
  ASSERT_TRUE(empty);
  // An empty list is content that is present and holds no parts; it must not collapse into absent
  // content.
  ASSERT_TRUE(empty->content.has_value());
  EXPECT_TRUE(std::get<1>(*empty->content).empty());

  // An explicit null and a missing member both end up as an empty optional: tool_calls and audio
  // are null here, and content is not given at all. The unknown "extra" is skipped with everything
  // nested in it.
  auto nulls = from_str<ChatMessage>(
      R"({"role":"assistant","tool_calls":null,"audio":null,"reasoning_content":"r","extra":{"deep":[1,2]}})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->tool_calls.has_value());
  EXPECT_FALSE(nulls->audio.has_value());
  EXPECT_EQ(nulls->reasoning_content, std::optional<std::string>("r"));
  EXPECT_FALSE(nulls->content.has_value());
}

// An image address may also come as a list holding the address alone.
TEST(ChatMessageRecord, ImageUrlAsAListOfItsAddress) {
  struct Case {
    std::string json;
    std::string expect;  // "ok" or the error
  };
  // The list form takes exactly one string. With none, the error falls on the closing bracket,
  // column 2; with two, on the first character of the second element, column 6 of ["a","b"]. A
  // bare string is refused even though it holds the same address.
  const Case cases[] = {
      {R"({"url":"data:x"})", "ok"},
      {R"(["data:x"])", "ok"},
      {R"([])", "invalid length 0, expected struct ImageUrl with 1 element at line 1 column 2"},
      {R"(["a","b"])", "trailing characters at line 1 column 6"},
      {R"([5])", "invalid type: integer `5`, expected a string at line 1 column 2"},
      {R"("data:x")", "invalid type: string \"data:x\", expected struct ImageUrl at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<ImageUrl>(c.json), c.expect) << c.json;
  auto listed = from_str<ImageUrl>(R"([ "data:image/png;base64,AAA=" ])");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->url, "data:image/png;base64,AAA=");

  // Inside an answer's content the list form reads like the object form.
  auto r = from_str<ChatMessage>(
      R"({"role":"assistant","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":["data:y"]}]})");
  ASSERT_TRUE(r) << r.error().display();
  const auto& parts = std::get<1>(*r->content);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(std::get<ImageUrlPart>(parts[1]).image_url.url, "data:y");
  // Other records are read from objects only.
  EXPECT_EQ(outcome<ChatMessage>(R"(["user"])"),
            "invalid type: sequence, expected struct ChatMessage at line 1 column 0");
}

// A value of the wrong kind where a record is expected names the record.
TEST(RecordNames, WrongKindNamesTheRecord) {
  // Each entry parses the single digit 5, so the errors differ only in the name of the expected
  // record. The names are part of the visible error text: renaming a record means changing its
  // entry here. The two content parts are named as variants of their enum rather than as plain
  // structs.
  const std::pair<std::string, std::string> cases[] = {
      {outcome<ChatMessage>("5"), "struct ChatMessage"},
      {outcome<ChatChoice>("5"), "struct ChatChoice"},
      {outcome<ChatCompletionResponse>("5"), "struct ChatCompletionResponse"},
      {outcome<Usage>("5"), "struct Usage"},
      {outcome<ApiError>("5"), "struct ApiError"},
      {outcome<EmbeddingData>("5"), "struct EmbeddingData"},
      {outcome<EmbeddingResponse>("5"), "struct EmbeddingResponse"},
      {outcome<ImageUrl>("5"), "struct ImageUrl"},
      {outcome<TextPart>("5"), "struct variant MessageContentPart::Text"},
      {outcome<ImageUrlPart>("5"), "struct variant MessageContentPart::ImageUrl"},
      {outcome<SearchResponse>("5"), "struct SearchResponse"},
      {outcome<SearchResult>("5"), "struct SearchResult"},
      {outcome<CollectionsResponse>("5"), "struct CollectionsResponse"},
      {outcome<ChunkData>("5"), "struct ChunkData"},
      {outcome<ChunkMetadata>("5"), "struct ChunkMetadata"},
      {outcome<EtalabCollectionRaw>("5"), "struct EtalabCollectionRaw"},
  };
  for (const auto& [got, name] : cases)
    EXPECT_EQ(got, "invalid type: integer `5`, expected " + name + " at line 1 column 1");
}

TEST(ChatMessageRecord, WritesOnlyPresentMembers) {
  EXPECT_EQ(to_string(text_message("system", "x")), R"({"role":"system","content":"x"})");
  // With only the role set, the empty optionals must leave no trace in the output, not even a
  // null.
  ChatMessage bare;
  bare.role = "user";
  EXPECT_EQ(to_string(bare), R"({"role":"user"})");
  // Non-ASCII letters and slashes are written as they are, without escapes, so the base64 text of
  // an image passes through unchanged.
  auto img = parts_message("user", {text_part("décris"), image_part("data:image/jpeg;base64,/9j=")});
  EXPECT_EQ(to_string(img), R"({"role":"user","content":[{"type":"text","text":"décris"},)"
                            R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j="}}]})");
}

TEST(ChatRequestRecord, MemberOrderAndShortestTemperature) {
  ChatCompletionRequest req;
  req.model = "m";
  req.messages = {text_message("user", "q")};
  // The nearest float to 0.7 becomes 0.699999988... when widened to double. The expected 0.7 holds
  // only if the number is written with the fewest digits that still identify the float.
  req.temperature = 0.7f;
  req.max_tokens = 200000;
  EXPECT_EQ(to_string(req),
            R"({"model":"m","messages":[{"role":"user","content":"q"}],"temperature":0.7,"max_tokens":200000})");
  // Once reset, both members disappear from the body instead of being written as null.
  req.temperature.reset();
  req.max_tokens.reset();
  EXPECT_EQ(to_string(req), R"({"model":"m","messages":[{"role":"user","content":"q"}]})");
}

TEST(ChatResponseRecord, ReadRules) {
  struct Case {
    std::string json;
    std::string expect;
  };
  const std::string usage_ok = R"(,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})";
  // Builds a failing case whose column is computed from the text. The text goes in twice, once as
  // input and once for the search, which is why the failing texts are named beforehand.
  auto err = [](const std::string& text, const std::string& message, const std::string& anchor) {
    return Case{text, after(text, message, anchor)};
  };
  const std::string total_missing = answer(kChoice, R"(,"usage":{"prompt_tokens":1,"completion_tokens":2})");
  // The anchor for this case includes the key, because a bare 7 would first match inside the
  // created value 1700000000.
  const std::string stop_number = answer(R"({"index":0,"message":{"role":"a"},"stop_reason":7})");
  const std::string tokens_float =
      answer(kChoice, R"(,"usage":{"prompt_tokens":12.0,"completion_tokens":2,"total_tokens":3})");
  const std::string tokens_negative =
      answer(kChoice, R"(,"usage":{"prompt_tokens":-1,"completion_tokens":2,"total_tokens":3})");
  const std::string tokens_big =
      answer(kChoice, R"(,"usage":{"prompt_tokens":4294967296,"completion_tokens":2,"total_tokens":3})");
  const std::string tokens_text =
      answer(kChoice, R"(,"usage":{"prompt_tokens":"1","completion_tokens":2,"total_tokens":3})");
  // The opening members already hold an "id", so this tail makes it a duplicate. Its anchor starts
  // with the end of the choices list to skip the first "id".
  const std::string id_twice = answer(kChoice, R"(,"id":"c1")");
  const std::string token_ids = answer(kChoice, R"(,"prompt_token_ids":[1,-2])");
  const std::string trailing = answer(kChoice) + " x";
  // Token counts must fit 32 unsigned bits: 4294967295 is accepted, 4294967296 and -1 are refused,
  // and 12.0 is refused for its fraction although its value is whole. Created is signed, so -5 is
  // accepted. Names are case-sensitive: "Usage" is an unknown member, so its bad content is
  // skipped unchecked. An empty choices list is valid. The cut at 61 falls inside the key "model",
  // hence the unfinished string; the cut at 82 falls right after the bracket that opens choices,
  // hence the unfinished list.
  const Case cases[] = {
      {answer(kChoice), "ok"},
      {answer(""), "ok"},
      {answer(kChoice, ",\"usage\":null"), "ok"},
      {answer(kChoice, usage_ok), "ok"},
      err(total_missing, "missing field `total_tokens`", "\"completion_tokens\":2}"),
      {answer(R"({"index":0,"message":{"role":"a"},"finish_reason":null,"stop_reason":null,"logprobs":null})"), "ok"},
      err(stop_number, "invalid type: integer `7`, expected a string", "\"stop_reason\":7"),
      err(tokens_float, "invalid type: floating point `12.0`, expected u32", "12.0"),
      err(tokens_negative, "invalid value: integer `-1`, expected u32", "-1"),
      err(tokens_big, "invalid value: integer `4294967296`, expected u32", "4294967296"),
      {answer(kChoice, R"(,"usage":{"prompt_tokens":4294967295,"completion_tokens":2,"total_tokens":3})"), "ok"},
      err(tokens_text, "invalid type: string \"1\", expected u32", "\"prompt_tokens\":\"1\""),
      {answer(kChoice, R"(,"Usage":{"prompt_tokens":"bad"},"zz":{"a":{"b":[1,{"c":null}]}})"), "ok"},
      err(id_twice, "duplicate field `id`", "}],\"id\""),
      err(token_ids, "invalid value: integer `-2`, expected u32", "-2"),
      {R"({"id":"c","object":"o","created":-5,"model":"m","choices":[]})", "ok"},
      // "-0" is an integer written without fraction or exponent.
      {R"({"id":"c","object":"o","created":-0,"model":"m","choices":[]})", "ok"},
      {answer(kChoice, R"(,"usage":{"prompt_tokens":-0,"completion_tokens":2,"total_tokens":3})"), "ok"},
      {R"({"id":"c","object":"o","created":1.7e9,"model":"m","choices":[]})",
       "invalid type: floating point `1700000000.0`, expected i64 at line 1 column 38"},
      {R"({"id":null,"object":"o","created":1,"model":"m","choices":[]})",
       "invalid type: null, expected a string at line 1 column 10"},
      {R"({"object":"o","created":1,"model":"m","choices":[]})", "missing field `id` at line 1 column 51"},
      {trailing, "trailing characters at line 1 column " + std::to_string(trailing.size())},
      {answer(kChoice).substr(0, 61), "EOF while parsing a string at line 1 column 61"},
      {answer(kChoice).substr(0, 82), "EOF while parsing a list at line 1 column 82"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"<html>", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<ChatCompletionResponse>(c.json), c.expect) << c.json;
}

TEST(ChatResponseRecord, ValuesKeptAndFirstChoiceWhateverItsIndex) {
  auto r = from_str<ChatCompletionResponse>(
      answer(R"({"index":3,"message":{"role":"assistant","content":"A"},"logprobs":{"content":[{"t":1}]}})",
             R"(,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"cost":3})"));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->choices.size(), 1u);
  // The index is kept as sent and says nothing about the position in the list: the only choice
  // sits at position 0 and still reports 3.
  EXPECT_EQ(r->choices[0].index, 3u);
  ASSERT_TRUE(r->choices[0].logprobs.has_value());
  // Logprobs have no fixed shape here; the value is kept as JSON and must write back to the same
  // text.
  EXPECT_EQ(r->choices[0].logprobs->to_string(), R"({"content":[{"t":1}]})");
  ASSERT_TRUE(r->usage.has_value());
  // The integer 3 is accepted for a floating-point member, while the reverse, 12.0 for a token
  // count, is an error.
  EXPECT_EQ(r->usage->cost, std::optional<double>(3.0));
  EXPECT_EQ(r->created, 1700000000);
}

TEST(RequestRecords, EmbeddingAndSearchBodies) {
  // The initializer follows the order in which the members are declared. The empty third value is
  // dimensions, which is left out of the output until it is set below.
  EmbeddingRequest e{{"a", "b"}, "openweight-embeddings", std::nullopt, "float"};
  EXPECT_EQ(to_string(e), R"({"input":["a","b"],"model":"openweight-embeddings","encoding_format":"float"})");
  e.dimensions = 1024;
  EXPECT_EQ(to_string(e),
            R"({"input":["a","b"],"model":"openweight-embeddings","dimensions":1024,"encoding_format":"float"})");

  SearchRequest s;
  s.collections = {3, 7};
  s.prompt = "documents";
  s.limit = 5;
  // Only collections, prompt and limit were set; the method, rff_k, score_threshold and offset
  // written here are the record's own defaults. The threshold keeps its fraction as 0.0, while the
  // integers are written without one.
  EXPECT_EQ(to_string(s), R"({"collections":[3,7],"prompt":"documents","limit":5,"method":"semantic","rff_k":20,)"
                          R"("score_threshold":0.0,"offset":0})");
  // An empty list is still written, as [], unlike an empty optional. JSON has no NaN, so the
  // threshold becomes null and the body stays valid.
  s.collections.clear();
  s.score_threshold = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(to_string(s), R"({"collections":[],"prompt":"documents","limit":5,"method":"semantic","rff_k":20,)"
                          R"("score_threshold":null,"offset":0})");
}

TEST(AnswerLists, EmbeddingsTranscriptionOcr) {
  auto emb = from_str<EmbeddingResponse>(R"({"object":"list","data":[{"embedding":[0,1,-0.5],"index":1}],"usage":{}})");
  ASSERT_TRUE(emb);
  // The three numbers are exactly representable as floats, so comparing with == is reliable. The
  // integers 0 and 1 are accepted among them.
  EXPECT_EQ(emb->data[0].embedding, (std::vector<float>{0.0f, 1.0f, -0.5f}));
  EXPECT_EQ(outcome<EmbeddingResponse>(R"({"object":"list"})"), "missing field `data` at line 1 column 17");
  EXPECT_EQ(outcome<ApiError>(R"({"message":"quota","code":429})"), "ok");

  struct Case {
    const char* json;
    const char* expect;
  };
  // A timestamp is a pair of fixed length, so [0] fails at its closing bracket, column 61. Null
  // chunks are accepted like missing ones, but an object in their place is not.
  const Case transcriptions[] = {
      {R"({"text":"t","model":"w"})", "ok"},
      {R"({"text":"t"})", "missing field `model` at line 1 column 12"},
      {R"({"text":"t","model":"w","chunks":[{"text":"a","timestamp":[0,3.5]}]})", "ok"},
      {R"({"text":"t","model":"w","chunks":[{"text":"a","timestamp":[0]}]})",
       "invalid length 1, expected an array of length 2 at line 1 column 61"},
      {R"({"text":"t","model":"w","chunks":null})", "ok"},
      {R"({"text":"t","model":"w","chunks":{}})", "invalid type: map, expected a sequence at line 1 column 33"},
  };
  for (const auto& c : transcriptions) EXPECT_EQ(outcome<TranscriptionResponse>(c.json), c.expect) << c.json;

  // Images may be null but must be named: leaving the member out is an error, reported at the
  // closing brace of the page (column 70), not of the whole answer. A missing outer "object" is
  // found only at the very end, column 68.
  const Case ocr[] = {
      {R"({"object":"list","data":[{"object":"page","content":"A","images":null,"metadata":null}]})", "ok"},
      {R"({"data":[{"object":"page","content":"A","images":[],"metadata":{}}]})",
       "missing field `object` at line 1 column 68"},
      {R"({"object":"list","data":[{"object":"page","content":"A","metadata":{}}]})",
       "missing field `images` at line 1 column 70"},
  };
  for (const auto& c : ocr) EXPECT_EQ(outcome<OcrResponse>(c.json), c.expect) << c.json;
}

TEST(AnswerLists, CollectionsAndSearch) {
  struct Case {
    const char* json;
    const char* expect;
  };
  // The description may be missing but not null, the opposite of images in an OCR page. Ids follow
  // the same 32-bit unsigned range as token counts.
  const Case collections[] = {
      {R"({"object":"list","data":[]})", "ok"},
      {R"({"object":"list","data":[{"object":"collection","id":1,"name":"n","extra":[1]}]})", "ok"},
      {R"({"object":"list","data":[{"object":"collection","name":"n"}]})", "missing field `id` at line 1 column 59"},
      {R"({"object":"list","data":[{"object":"c","id":1,"name":"n","description":null}]})",
       "invalid type: null, expected a string at line 1 column 75"},
      {R"({"object":"list","data":[{"object":"c","id":-1,"name":"n"}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 46"},
      {R"({"object":"list","data":[{"object":"c","id":4294967296,"name":"n"}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 54"},
  };
  for (const auto& c : collections) EXPECT_EQ(outcome<CollectionsResponse>(c.json), c.expect) << c.json;

  auto one = from_str<CollectionsResponse>(R"({"object":"list","data":[{"object":"c","id":9,"name":"n"}]})");
  ASSERT_TRUE(one);
  // Members left out of the answer get plain defaults, an empty text and a count of 0, so callers
  // need no test for absence.
  EXPECT_EQ(one->data[0].description, "");
  EXPECT_EQ(one->data[0].documents, 0u);

  // The score accepts the integer 1 but not the string "1". The metadata may be missing, null or
  // partly filled, yet a chunk_index that is given must be written as an integer: 2.0 is refused.
  const Case searches[] = {
      {R"({"data":[{"score":1,"chunk":{"content":"c"}}]})", "ok"},
      {R"({"data":[{"score":0.5,"chunk":{"content":"c","metadata":null,"x":1}}]})", "ok"},
      {R"({"data":[{"score":0.5,"chunk":{"content":"c","metadata":{"title":null,"chunk_index":3,"z":0}}}]})", "ok"},
      {R"({"data":[{"score":0.5,"chunk":{"content":"c","metadata":{"chunk_index":2.0}}}]})",
       "invalid type: floating point `2.0`, expected i64 at line 1 column 74"},
      {R"({"data":[{"score":"1","chunk":{"content":"c"}}]})",
       "invalid type: string \"1\", expected f64 at line 1 column 21"},
      {R"({"data":[{"score":1}]})", "missing field `chunk` at line 1 column 20"},
  };
  for (const auto& c : searches) EXPECT_EQ(outcome<SearchResponse>(c.json), c.expect) << c.json;
}

}  // namespace
