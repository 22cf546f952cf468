/*
 * Builds chat messages and content parts, choosing the variant alternative by index: 0 for a whole
 * text, 1 for a list of parts. The index must follow the order in MessageContent. Members not set
 * here stay unset.
 */
#include "api/types.h"

namespace parlevox::api {

ChatMessage text_message(std::string role, std::string text) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = MessageContent(std::in_place_index<0>, std::move(text));
  return m;
}

ChatMessage parts_message(std::string role, std::vector<MessageContentPart> parts) {
  ChatMessage m;
  m.role = std::move(role);
  m.content = MessageContent(std::in_place_index<1>, std::move(parts));
  return m;
}

MessageContentPart text_part(std::string text) { return TextPart{std::move(text)}; }

MessageContentPart image_part(std::string url) { return ImageUrlPart{ImageUrl{std::move(url)}}; }

}  // namespace parlevox::api
