// Client of the chat-completions endpoint of the language-model service:
// text chats, chats with images, and the service's health path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "config/config.h"
#include "pv/base/result.h"
#include "pv/http/client.h"
#include "pv/runtime/runtime.h"

namespace parlevox::api::llm {

// The `[llm]` key and an HTTP client with the `[llm]` time limit.
struct LlmClient {
  std::string api_key;
  pv::http::Client http_client;
};

// One exchange of the conversation so far; the answer may be empty.
struct ChatTurn {
  std::string user;
  std::string assistant;
};

// An attached image: its media type and the standard Base64 of its bytes.
struct EncodedImage {
  std::string mime_type;
  std::string data_base64;
};

// What a chat call reads from `[llm]`.
struct ChatSettings {
  std::string api_url;
  uint32_t max_tokens = 200000;
};

inline constexpr std::string_view kTextSystemPrompt =
    "Tu es un assistant professionnel qui aide à rédiger des réponses appropriées dans un cadre de "
    "travail. Réponds de manière claire, concise et professionnelle.";
inline constexpr std::string_view kImageSystemPrompt =
    "Tu es un assistant professionnel qui aide à analyser et comprendre des images. Réponds de "
    "manière claire, précise et professionnelle.";

// Builds a client from the `[llm]` section: an empty key gives
// "Variable d'environnement " + api_key_env + " absente"; an HTTP client that
// cannot get the time limit is replaced by a default one.
pv::Result<LlmClient, std::string> new_llm_client(const config::LlmConfig& llm);
// The same from the process-wide configuration.
pv::Result<LlmClient, std::string> new_llm_client();

ChatSettings chat_settings(const config::LlmConfig& llm);

// A text-only conversation: system prompt, history, then the user text.
pv::runtime::Task<pv::Result<std::string, std::string>> chat_completion(const LlmClient& client, std::string text,
                                                                        std::vector<ChatTurn> history,
                                                                        std::string model, ChatSettings settings);
// The same with the `[llm]` settings of the process-wide configuration.
pv::runtime::Task<pv::Result<std::string, std::string>> chat_completion(const LlmClient& client, std::string text,
                                                                        std::vector<ChatTurn> history,
                                                                        std::string model);

// The last user message holds the text part, then one image part per image.
pv::runtime::Task<pv::Result<std::string, std::string>> chat_completion_with_images(
    const LlmClient& client, std::string text, std::vector<ChatTurn> history, std::vector<EncodedImage> images,
    std::string model, ChatSettings settings);
pv::runtime::Task<pv::Result<std::string, std::string>> chat_completion_with_images(const LlmClient& client,
                                                                                    std::string text,
                                                                                    std::vector<ChatTurn> history,
                                                                                    std::vector<EncodedImage> images,
                                                                                    std::string model);

// GET of the health path derived from `api_url`; no key is sent.
pv::runtime::Task<pv::Result<void, std::string>> check_health(const LlmClient& client, std::string api_url);
// With the process-wide `[llm]` `api_url`.
pv::runtime::Task<pv::Result<void, std::string>> check_health(const LlmClient& client);

// `api_url` without its trailing "/v1/chat/completions" (every occurrence),
// then without its trailing "/v1" (every occurrence), followed by "/health".
std::string health_url(std::string_view api_url);

// The texts of the text parts, in order; image parts are skipped.
std::vector<std::string_view> collect_text_parts(const std::vector<MessageContentPart>& parts);

// The message list of a chat request.
std::vector<ChatMessage> build_messages(std::string_view system_prompt, const std::vector<ChatTurn>& history,
                                        MessageContent last_user_content);

}  // namespace parlevox::api::llm
