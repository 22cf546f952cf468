// The JSON records exchanged with the language-model service: chat messages
// and completions, embeddings, transcriptions, OCR, the document collections
// and their search.
//
// Read an answer with `pv::json::from_str<ChatCompletionResponse>(body)`
// (the whole body; only blanks may follow the value) and write a request
// with `pv::json::to_string(request)` (compact, members in declaration order,
// unset optional members left out). A failed read carries the reader's
// message and position; `error().display()` is the text the clients show.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pv/json/json.h"

namespace parlevox::api {

using pv::json::Value;

// ------------------------------------------------------------------ chat

struct ImageUrl {
  std::string url;
  friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};

// A part of a message's content: a text, or an image given by its address.
struct TextPart {
  std::string text;
  friend bool operator==(const TextPart&, const TextPart&) = default;
};
struct ImageUrlPart {
  ImageUrl image_url;
  friend bool operator==(const ImageUrlPart&, const ImageUrlPart&) = default;
};
using MessageContentPart = std::variant<TextPart, ImageUrlPart>;

// The content of a message: the whole text, or a list of parts.
using MessageContent = std::variant<std::string, std::vector<MessageContentPart>>;

// One record serves for the messages sent and for those received in a choice. A message built by
// the helpers sets role and content only; the other members are there for what an answer may add.
struct ChatMessage {
  std::string role;
  // Optional because an answer may have no text, for example when it carries tool calls. Check it
  // before looking at which alternative it holds.
  std::optional<MessageContent> content;
  std::optional<std::string> refusal;
  // Members of type Value keep their JSON as it came, so their inner shape is not checked here and
  // a user of them must test it.
  std::optional<Value> annotations;
  std::optional<Value> audio;
  std::optional<Value> function_call;
  std::optional<std::vector<Value>> tool_calls;
  std::optional<std::string> reasoning;
  std::optional<std::string> reasoning_content;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// A message whose content is the text.
ChatMessage text_message(std::string role, std::string text);
// A message whose content is the list of parts.
ChatMessage parts_message(std::string role, std::vector<MessageContentPart> parts);
MessageContentPart text_part(std::string text);
MessageContentPart image_part(std::string url);

// A conversation to complete, with its messages in order. An unset temperature or max_tokens is
// left out of the JSON, which leaves the choice to the service; setting 0 is different, since the
// 0 is sent.
struct ChatCompletionRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::optional<float> temperature;
  std::optional<uint32_t> max_tokens;
};
using ChatRequest = ChatCompletionRequest;

// The three token counts are plain numbers, while cost, carbon and details are optional, so a
// service that reports only tokens can be read too.
struct Usage {
  uint32_t prompt_tokens = 0;
  uint32_t completion_tokens = 0;
  uint32_t total_tokens = 0;
  std::optional<double> cost;
  std::optional<Value> carbon;
  std::optional<std::vector<Value>> details;
};

// One candidate answer. finish_reason and stop_reason are separate members, and either can be
// unset.
struct ChatChoice {
  uint32_t index = 0;
  ChatMessage message;
  std::optional<std::string> finish_reason;
  std::optional<std::string> stop_reason;
  std::optional<std::vector<uint32_t>> token_ids;
  std::optional<Value> logprobs;
};

struct ChatCompletionResponse {
  std::string id;
  std::string object;
  int64_t created = 0;
  std::string model;
  // May be an empty list, so test it before taking the first choice.
  std::vector<ChatChoice> choices;
  std::optional<Usage> usage;
  std::optional<std::string> service_tier;
  std::optional<std::string> system_fingerprint;
  std::optional<std::vector<Value>> search_results;
  std::optional<Value> prompt_logprobs;
  std::optional<std::vector<uint32_t>> prompt_token_ids;
  std::optional<Value> kv_transfer_params;
};

// ------------------------------------------------------------------ embeddings

struct EmbeddingRequest {
  // Several texts can be embedded by one request; even a single text is sent as a list.
  std::vector<std::string> input;
  std::string model;
  // When unset it is left out, and the vector length is then the service's choice.
  std::optional<uint32_t> dimensions;
  std::optional<std::string> encoding_format;
};

struct EmbeddingData {
  std::vector<float> embedding;
  // Position of the embedded text in the request's input list. Use it, rather than the order of
  // the answer, to pair a vector with its text.
  uint32_t index = 0;
};

struct EmbeddingResponse {
  std::vector<EmbeddingData> data;
};

// The body of an error answer that carries a message.
struct ApiError {
  std::string message;
};

// ------------------------------------------------------------------ transcription

struct TranscriptionChunk {
  std::string text;
  std::array<float, 2> timestamp{};  // start, end in seconds
};

// The whole text and the timed chunks are two forms of the same transcription.
// assemble_transcription_text uses the chunks when there are some, and the whole text otherwise.
struct TranscriptionResponse {
  std::string text;
  std::optional<std::vector<TranscriptionChunk>> chunks;  // absent or null: no chunks
  std::string model;
};

// ------------------------------------------------------------------ OCR

struct OcrPage {
  std::string object;
  std::string content;
  Value images;    // required, null accepted
  Value metadata;  // required, null accepted
};

struct OcrResponse {
  std::string object;
  std::vector<OcrPage> data;
  std::optional<Value> usage;
};

// ------------------------------------------------------------------ collections and search

struct EtalabCollectionRaw {
  // The members from owner on are read as defaulted, so an empty string or a 0 there can mean that
  // the service did not send them.
  std::string object;
  uint32_t id = 0;
  std::string name;
  std::string owner;
  std::string description;
  std::string visibility;
  uint64_t created = 0;
  uint64_t updated = 0;
  uint32_t documents = 0;
};

struct CollectionsResponse {
  std::string object;
  std::vector<EtalabCollectionRaw> data;
};

// No member is optional, so every request carries all seven. One where only collections, prompt
// and limit are set still sends method "semantic", rff_k 20, score_threshold 0.0 and offset 0.
struct SearchRequest {
  std::vector<uint64_t> collections;
  std::string prompt;
  // The initial value is 0 and is sent as it stands, so a caller has to set the number of results
  // wanted.
  int64_t limit = 0;
  std::string method = "semantic";
  int64_t rff_k = 20;
  double score_threshold = 0.0;  // not finite: written as null
  int64_t offset = 0;
};
using CollectionSearchRequest = SearchRequest;

// Each member can be missing independently of the others, so a title says nothing about whether
// there is a source or a url.
struct ChunkMetadata {
  std::optional<std::string> title;
  std::optional<std::string> surtitre;
  std::optional<std::string> source;
  std::optional<std::string> url;
  std::optional<int64_t> chunk_index;
};

struct ChunkData {
  // Absence has two levels: the metadata as a whole may be unset, or it may be present with unset
  // members. Test both before using a title or a url.
  std::optional<ChunkMetadata> metadata;
  std::string content;
};

struct SearchResult {
  double score = 0;
  ChunkData chunk;
};

struct SearchResponse {
  std::vector<SearchResult> data;
};

// ------------------------------------------------------------------ JSON forms

// An image address written as an object.
struct ImageUrlObject {
  std::string url;
};
// The record of the object form is attached to this separate type because ImageUrl has its own
// codec below, which hands the object form over to it. The name passed on is "ImageUrl", not that
// of the helper type. As in the other records here, a member takes part in reading and writing
// only if it is listed with field or defaulted, so a member added to a struct must be added to its
// record too.
constexpr auto json_record(pv::json::Tag<ImageUrlObject>) {
  return pv::json::record<ImageUrlObject>("ImageUrl", pv::json::field("url", &ImageUrlObject::url));
}

}  // namespace parlevox::api

// An image address is read from an object, or from a list that holds the
// address alone; it is always written as an object.
template <>
struct pv::json::Codec<parlevox::api::ImageUrl> {
  using Object = Codec<parlevox::api::ImageUrlObject>;
  static constexpr std::string_view expecting = "struct ImageUrl";

  // The first character after the blanks decides the form. '[' selects the list, and anything
  // else, including a failed look ahead, goes to the object reader, which then reports the error.
  // Both ["x"] and {"url":"x"} give the url "x".
  static Result<parlevox::api::ImageUrl, Error> read(Reader& r) {
    parlevox::api::ImageUrl out;
    if (auto c = r.skip_whitespace(); c && *c == '[') {
      struct Each {
        parlevox::api::ImageUrl& out;
        Result<bool, Error> operator()(Reader& r, size_t) {
          out.url = PV_TRY(Codec<std::string>::read(r));
          return false;  // the address is the only element
        }
        // Receives the number of elements read. An empty list [] arrives with 0 and fails here, as
        // no address was stored.
        Result<void, Error> finish(size_t n) {
          if (n < 1) return Err(Error::invalid_length(n, "struct ImageUrl with 1 element"));
          return {};
        }
      } each{out};
      // The visitor holds a reference to out, so the address is already in place when the array
      // has been read.
      PV_TRY(detail::read_array(r, expecting, each));
      return out;
    }
    out.url = PV_TRY(Object::read(r)).url;
    return out;
  }
  // The form read is not remembered: an address that came as ["x"] is written back as {"url":"x"}.
  static void write(Writer& w, const parlevox::api::ImageUrl& v) {
    Object::write(w, parlevox::api::ImageUrlObject{v.url});
  }
};

namespace parlevox::api {

// The namespace is closed for the codec above and reopened here because a template specialization
// must be declared before a use that would instantiate it, and ImageUrlPart holds an ImageUrl.
constexpr auto json_record(pv::json::Tag<TextPart>) {
  return pv::json::record<TextPart>("variant MessageContentPart::Text", pv::json::field("text", &TextPart::text));
}
constexpr auto json_record(pv::json::Tag<ImageUrlPart>) {
  return pv::json::record<ImageUrlPart>("variant MessageContentPart::ImageUrl",
                                        pv::json::field("image_url", &ImageUrlPart::image_url));
}
// The "type" member stands beside the part's own member, as in {"type":"text","text":"Bonjour"} or
// {"type":"image_url","image_url":{"url":"x"}}. The names are listed in the order of the variant's
// alternatives, so a new or moved alternative needs the same change in this list.
constexpr auto json_variant(pv::json::Tag<MessageContentPart>) {
  return pv::json::internally_tagged<MessageContentPart>("MessageContentPart", "type", {"text", "image_url"});
}
// There is no tag: the JSON form itself tells the alternatives apart, a string being the whole
// text and an array the list of parts. A further alternative would need a form that differs from
// both.
constexpr auto json_variant(pv::json::Tag<MessageContent>) {
  return pv::json::untagged<MessageContent>("MessageContent");
}

// text_message("user", "Bonjour") is written as {"role":"user","content":"Bonjour"}, since the
// seven other members are unset and left out.
constexpr auto json_record(pv::json::Tag<ChatMessage>) {
  using pv::json::field;
  using M = ChatMessage;
  return pv::json::record<M>("ChatMessage", field("role", &M::role), field("content", &M::content),
                             field("refusal", &M::refusal), field("annotations", &M::annotations),
                             field("audio", &M::audio), field("function_call", &M::function_call),
                             field("tool_calls", &M::tool_calls), field("reasoning", &M::reasoning),
                             field("reasoning_content", &M::reasoning_content));
}

// With neither temperature nor max_tokens set, the JSON holds just model and messages.
constexpr auto json_record(pv::json::Tag<ChatCompletionRequest>) {
  using pv::json::field;
  using R = ChatCompletionRequest;
  return pv::json::record<R>("ChatCompletionRequest", field("model", &R::model), field("messages", &R::messages),
                             field("temperature", &R::temperature), field("max_tokens", &R::max_tokens));
}

constexpr auto json_record(pv::json::Tag<Usage>) {
  using pv::json::field;
  using U = Usage;
  return pv::json::record<U>("Usage", field("prompt_tokens", &U::prompt_tokens),
                             field("completion_tokens", &U::completion_tokens), field("total_tokens", &U::total_tokens),
                             field("cost", &U::cost), field("carbon", &U::carbon), field("details", &U::details));
}

constexpr auto json_record(pv::json::Tag<ChatChoice>) {
  using pv::json::field;
  using C = ChatChoice;
  return pv::json::record<C>("ChatChoice", field("index", &C::index), field("message", &C::message),
                             field("finish_reason", &C::finish_reason), field("stop_reason", &C::stop_reason),
                             field("token_ids", &C::token_ids), field("logprobs", &C::logprobs));
}

constexpr auto json_record(pv::json::Tag<ChatCompletionResponse>) {
  using pv::json::field;
  using R = ChatCompletionResponse;
  return pv::json::record<R>(
      "ChatCompletionResponse", field("id", &R::id), field("object", &R::object), field("created", &R::created),
      field("model", &R::model), field("choices", &R::choices), field("usage", &R::usage),
      field("service_tier", &R::service_tier), field("system_fingerprint", &R::system_fingerprint),
      field("search_results", &R::search_results), field("prompt_logprobs", &R::prompt_logprobs),
      field("prompt_token_ids", &R::prompt_token_ids), field("kv_transfer_params", &R::kv_transfer_params));
}

// Two texts without further options give {"input":["a","b"],"model":"m"}.
constexpr auto json_record(pv::json::Tag<EmbeddingRequest>) {
  using pv::json::field;
  using R = EmbeddingRequest;
  return pv::json::record<R>("EmbeddingRequest", field("input", &R::input), field("model", &R::model),
                             field("dimensions", &R::dimensions), field("encoding_format", &R::encoding_format));
}
constexpr auto json_record(pv::json::Tag<EmbeddingData>) {
  using pv::json::field;
  return pv::json::record<EmbeddingData>("EmbeddingData", field("embedding", &EmbeddingData::embedding),
                                         field("index", &EmbeddingData::index));
}
constexpr auto json_record(pv::json::Tag<EmbeddingResponse>) {
  return pv::json::record<EmbeddingResponse>("EmbeddingResponse", pv::json::field("data", &EmbeddingResponse::data));
}
constexpr auto json_record(pv::json::Tag<ApiError>) {
  return pv::json::record<ApiError>("ApiError", pv::json::field("message", &ApiError::message));
}

// The timestamp is a two-element array, not an object: {"text":"Bonjour","timestamp":[0.0,1.5]} is
// a chunk that starts at 0.0 s and ends at 1.5 s.
constexpr auto json_record(pv::json::Tag<TranscriptionChunk>) {
  using pv::json::field;
  return pv::json::record<TranscriptionChunk>("TranscriptionChunk", field("text", &TranscriptionChunk::text),
                                              field("timestamp", &TranscriptionChunk::timestamp));
}
constexpr auto json_record(pv::json::Tag<TranscriptionResponse>) {
  using pv::json::defaulted;
  using pv::json::field;
  using R = TranscriptionResponse;
  return pv::json::record<R>("TranscriptionResponse", field("text", &R::text), field("chunks", &R::chunks),
                             field("model", &R::model));
}

constexpr auto json_record(pv::json::Tag<OcrPage>) {
  using pv::json::field;
  using P = OcrPage;
  return pv::json::record<P>("OcrPage", field("object", &P::object), field("content", &P::content),
                             field("images", &P::images), field("metadata", &P::metadata));
}
constexpr auto json_record(pv::json::Tag<OcrResponse>) {
  using pv::json::field;
  using R = OcrResponse;
  return pv::json::record<R>("OcrResponse", field("object", &R::object), field("data", &R::data),
                             field("usage", &R::usage));
}

// Only object, id and name are plain fields. The six defaulted members may be missing from an
// entry, which then keeps their initial values, so a sparse entry does not make the whole
// collection list fail.
constexpr auto json_record(pv::json::Tag<EtalabCollectionRaw>) {
  using pv::json::defaulted;
  using pv::json::field;
  using C = EtalabCollectionRaw;
  return pv::json::record<C>(
      "EtalabCollectionRaw", field("object", &C::object), field("id", &C::id), field("name", &C::name),
      defaulted("owner", &C::owner), defaulted("description", &C::description), defaulted("visibility", &C::visibility),
      defaulted("created", &C::created), defaulted("updated", &C::updated), defaulted("documents", &C::documents));
}
constexpr auto json_record(pv::json::Tag<CollectionsResponse>) {
  using pv::json::field;
  return pv::json::record<CollectionsResponse>("CollectionsResponse", field("object", &CollectionsResponse::object),
                                               field("data", &CollectionsResponse::data));
}

// The JSON names are those of the members, rff_k included, so renaming a string here changes what
// the service receives.
constexpr auto json_record(pv::json::Tag<SearchRequest>) {
  using pv::json::field;
  using R = SearchRequest;
  return pv::json::record<R>("SearchRequest", field("collections", &R::collections), field("prompt", &R::prompt),
                             field("limit", &R::limit), field("method", &R::method), field("rff_k", &R::rff_k),
                             field("score_threshold", &R::score_threshold), field("offset", &R::offset));
}
constexpr auto json_record(pv::json::Tag<ChunkMetadata>) {
  using pv::json::field;
  using M = ChunkMetadata;
  return pv::json::record<M>("ChunkMetadata", field("title", &M::title), field("surtitre", &M::surtitre),
                             field("source", &M::source), field("url", &M::url), field("chunk_index", &M::chunk_index));
}
// A hit without metadata, such as {"content":"x"}, can be read; content has no such allowance.
constexpr auto json_record(pv::json::Tag<ChunkData>) {
  using pv::json::field;
  return pv::json::record<ChunkData>("ChunkData", field("metadata", &ChunkData::metadata),
                                     field("content", &ChunkData::content));
}
constexpr auto json_record(pv::json::Tag<SearchResult>) {
  using pv::json::field;
  return pv::json::record<SearchResult>("SearchResult", field("score", &SearchResult::score),
                                        field("chunk", &SearchResult::chunk));
}
constexpr auto json_record(pv::json::Tag<SearchResponse>) {
  return pv::json::record<SearchResponse>("SearchResponse", pv::json::field("data", &SearchResponse::data));
}

}  // namespace parlevox::api
