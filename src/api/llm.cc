#include "api/llm.h"

#include <fmt/format.h>

#include <cstdio>

#include "api/response_text.h"
#include "config/load.h"

namespace parlevox::api::llm {

namespace {

enum class Flavour { Text, Images };

// The answer of the first choice, or the error text for its absence.
pv::Result<std::string, std::string> read_answer(const ChatCompletionResponse& response, Flavour flavour) {
  if (response.choices.empty()) return pv::Err(std::string("Aucun choix dans la réponse du LLM"));
  const ChatChoice& choice = response.choices.front();
  const auto& content = choice.message.content;
  if (content) {
    if (const auto* text = std::get_if<std::string>(&*content)) {
      if (!text->empty()) return *text;
    } else {
      const auto& parts = std::get<std::vector<MessageContentPart>>(*content);
      if (!parts.empty()) {
        auto texts = collect_text_parts(parts);
        std::string joined;
        for (size_t i = 0; i < texts.size(); ++i) {
          if (i) joined += ' ';
          joined += texts[i];
        }
        if (joined.empty()) return pv::Err(std::string("Le LLM n'a pas généré de réponse textuelle"));
        return joined;
      }
    }
  }
  if (flavour == Flavour::Images) return pv::Err(std::string("Le LLM n'a pas généré de réponse (content est null)"));
  if (choice.finish_reason && *choice.finish_reason == "length") {
    uint32_t prompt = response.usage ? response.usage->prompt_tokens : 0;
    uint32_t completion = response.usage ? response.usage->completion_tokens : 0;
    return pv::Err(
        fmt::format("Le LLM a atteint la limite de tokens sans générer de réponse finale. Tokens utilisés: "
                    "prompt={}, completion={}. Essayez avec un texte plus court ou augmentez max_tokens dans "
                    "config.toml.",
                    prompt, completion));
  }
  return pv::Err(
      std::string("Le LLM n'a pas généré de réponse (content est null). Le modèle a peut-être refusé de "
                  "répondre ou a rencontré une erreur."));
}

pv::runtime::Task<pv::Result<std::string, std::string>> send_chat(const LlmClient& client,
                                                                  ChatCompletionRequest request, std::string url,
                                                                  Flavour flavour) {
  auto sent = co_await client.http_client.send(pv::http::Request::post(std::move(url))
                                                   .header("Authorization", "Bearer " + client.api_key)
                                                   .json(pv::json::to_string(request)));
  if (!sent) co_return pv::Err("Erreur réseau : " + sent.error().display());
  const pv::http::Response& resp = *sent;
  if (!resp.is_success()) {
    std::string status = resp.status_display();
    std::string body = error_body_text(resp, "LLM");
    co_return pv::Err("HTTP " + status + " : " + body);
  }
  auto text = resp.text();
  if (!text) co_return pv::Err("Erreur lecture réponse : " + text.error().display());
  auto parsed = pv::json::from_str<ChatCompletionResponse>(*text);
  if (!parsed) {
    co_return pv::Err("Erreur parsing JSON : " + parsed.error().display() + ". Réponse reçue: " + *text);
  }
  co_return read_answer(*parsed, flavour);
}

ChatCompletionRequest make_request(std::string model, std::vector<ChatMessage> messages, const ChatSettings& settings) {
  ChatCompletionRequest request;
  request.model = std::move(model);
  request.messages = std::move(messages);
  request.temperature = 0.7f;
  request.max_tokens = settings.max_tokens;
  return request;
}

}  // namespace

pv::Result<LlmClient, std::string> new_llm_client(const config::LlmConfig& llm) {
  if (llm.api_key.empty()) return pv::Err("Variable d'environnement " + llm.api_key_env + " absente");
  auto http = pv::http::Client::with_timeout(pv::http::timeout_of_seconds(llm.timeout_secs));
  return LlmClient{llm.api_key, http ? std::move(http).value() : pv::http::Client()};
}

ChatSettings chat_settings(const config::LlmConfig& llm) { return ChatSettings{llm.api_url, llm.max_tokens}; }

std::vector<std::string_view> collect_text_parts(const std::vector<MessageContentPart>& parts) {
  std::vector<std::string_view> out;
  for (const auto& part : parts) {
    if (const auto* t = std::get_if<TextPart>(&part)) out.emplace_back(t->text);
  }
  return out;
}

std::vector<ChatMessage> build_messages(std::string_view system_prompt, const std::vector<ChatTurn>& history,
                                        MessageContent last_user_content) {
  std::vector<ChatMessage> messages;
  messages.push_back(text_message("system", std::string(system_prompt)));
  for (const auto& turn : history) {
    messages.push_back(text_message("user", turn.user));
    if (!turn.assistant.empty()) messages.push_back(text_message("assistant", turn.assistant));
  }
  ChatMessage last;
  last.role = "user";
  last.content = std::move(last_user_content);
  messages.push_back(std::move(last));
  return messages;
}

std::string health_url(std::string_view api_url) {
  constexpr std::string_view kChat = "/v1/chat/completions";
  constexpr std::string_view kV1 = "/v1";
  while (api_url.size() >= kChat.size() && api_url.substr(api_url.size() - kChat.size()) == kChat)
    api_url.remove_suffix(kChat.size());
  while (api_url.size() >= kV1.size() && api_url.substr(api_url.size() - kV1.size()) == kV1)
    api_url.remove_suffix(kV1.size());
  return std::string(api_url) + "/health";
}

pv::runtime::Task<pv::Result<std::string, std::string>> chat_completion(const LlmClient& client, std::string text,
                                                                        std::vector<ChatTurn> history,
                                                                        std::string model, ChatSettings settings) {
  auto messages = build_messages(kTextSystemPrompt, history, MessageContent(std::in_place_index<0>, std::move(text)));
  auto request = make_request(std::move(model), std::move(messages), settings);
  co_return co_await send_chat(client, std::move(request), std::move(settings.api_url), Flavour::Text);
}

pv::runtime::Task<pv::Result<std::string, std::string>> chat_completion_with_images(
    const LlmClient& client, std::string text, std::vector<ChatTurn> history, std::vector<EncodedImage> images,
    std::string model, ChatSettings settings) {
  std::vector<MessageContentPart> parts;
  parts.push_back(text_part(std::move(text)));
  for (auto& image : images) parts.push_back(image_part("data:" + image.mime_type + ";base64," + image.data_base64));
  auto messages = build_messages(kImageSystemPrompt, history, MessageContent(std::in_place_index<1>, std::move(parts)));
  auto request = make_request(std::move(model), std::move(messages), settings);
  co_return co_await send_chat(client, std::move(request), std::move(settings.api_url), Flavour::Images);
}

pv::runtime::Task<pv::Result<void, std::string>> check_health(const LlmClient& client, std::string api_url) {
  pv::http::Request request = pv::http::Request::get(health_url(api_url));
  request.head_only = true;  // the body is not read
  auto sent = co_await client.http_client.send(std::move(request));
  if (!sent) co_return pv::Err("Erreur réseau /health : " + sent.error().display());
  if (!sent->is_success()) co_return pv::Err("Health check échoué : HTTP " + sent->status_display());
  co_return pv::Result<void, std::string>();
}

// ---------------------------------------------------------------- process-wide configuration

pv::Result<LlmClient, std::string> new_llm_client() { return new_llm_client(config::global_config().llm); }

pv::runtime::Task<pv::Result<std::string, std::string>> chat_completion(const LlmClient& client, std::string text,
                                                                        std::vector<ChatTurn> history,
                                                                        std::string model) {
  ChatSettings settings = chat_settings(config::global_config().llm);
  co_return co_await chat_completion(client, std::move(text), std::move(history), std::move(model),
                                     std::move(settings));
}

pv::runtime::Task<pv::Result<std::string, std::string>> chat_completion_with_images(const LlmClient& client,
                                                                                    std::string text,
                                                                                    std::vector<ChatTurn> history,
                                                                                    std::vector<EncodedImage> images,
                                                                                    std::string model) {
  ChatSettings settings = chat_settings(config::global_config().llm);
  co_return co_await chat_completion_with_images(client, std::move(text), std::move(history), std::move(images),
                                                 std::move(model), std::move(settings));
}

pv::runtime::Task<pv::Result<void, std::string>> check_health(const LlmClient& client) {
  std::string api_url = config::global_config().llm.api_url;
  co_return co_await check_health(client, std::move(api_url));
}

}  // namespace parlevox::api::llm
