// The application's configuration: ten sections, each one table of
// `parlevox_config.toml`. Every key is optional (a preset's `model_name`
// apart) and takes the default below when absent; unknown sections and keys
// are skipped and not kept. The `api_key` fields are never read from or
// written to the file: the key step fills them after loading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/key_fetch.h"
#include "pv/base/result.h"

namespace parlevox::config {

inline constexpr std::string_view kConfigFileName = "parlevox_config.toml";

struct AudioConfig {
  uint32_t sample_rate = 16000;
  uint16_t channels = 1;
  uint16_t bits_per_sample = 16;
  std::string default_device;
  uint32_t chunk_size_mb = 20;
  double min_duration_seconds = 0.5;
  friend bool operator==(const AudioConfig&, const AudioConfig&) = default;
};

struct SpeachesConfig {
  SpeachesConfig();
  std::string api_url;
  std::string health_url;
  std::string whisper_model = "deepdml/faster-whisper-large-v3-turbo-ct2";
  std::string language = "fr";
  std::string response_format = "text";
  std::string api_key_env;
  uint64_t timeout_secs = 60;
  std::string api_key_url;
  std::string api_key;  // not in the file
  friend bool operator==(const SpeachesConfig&, const SpeachesConfig&) = default;
};

struct ModelInfo {
  std::string model_name;
  bool vision = false;
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

struct LlmConfig {
  LlmConfig();
  std::string api_url;
  std::string api_key_env = "ALBERT_API_KEY";
  std::string api_key_url;
  // Presets by name; the order of the entries carries no meaning.
  std::map<std::string, ModelInfo> models;
  std::string default_model = "openweight-small";
  uint32_t max_tokens = 200000;
  uint64_t timeout_secs = 60;
  std::string api_key;  // not in the file
  friend bool operator==(const LlmConfig&, const LlmConfig&) = default;
};

struct HttpConfig {
  uint64_t timeout_secs = 30;
  uint64_t health_check_interval_secs = 3;
  friend bool operator==(const HttpConfig&, const HttpConfig&) = default;
};

struct UiConfig {
  bool timestamp = false;
  bool transmit_location = false;
  std::string location_service;
  std::string location_establishment;
  std::string location_city;
  std::string location_department;
  std::string location_region;
  std::string location_country = "France";
  std::string profile_folder_path;
  friend bool operator==(const UiConfig&, const UiConfig&) = default;
};

struct WebFetchConfig {
  uint64_t timeout_secs = 5;
  uint64_t max_size_mb = 5;
  friend bool operator==(const WebFetchConfig&, const WebFetchConfig&) = default;
};

struct CompressionConfig {
  uint32_t min_words = 800;
  uint32_t max_words = 1600;
  float ratio = 0.25f;
  friend bool operator==(const CompressionConfig&, const CompressionConfig&) = default;
};

// The default OCR instruction.
extern const char* const kDefaultOcrPrompt;

struct OcrConfig {
  OcrConfig();
  std::string api_url;
  std::string api_key_env = "ALBERT_API_KEY";
  std::string api_key_url;
  std::string default_model = "mistralai/Mistral-Small-3.2-24B-Instruct-2506";
  uint32_t dpi = 150;
  std::string prompt;
  std::string api_key;  // not in the file
  friend bool operator==(const OcrConfig&, const OcrConfig&) = default;
};

struct EmbeddingsConfig {
  EmbeddingsConfig();
  std::string api_url;
  std::string api_key_env = "ALBERT_API_KEY";
  std::string api_key_url;
  std::string model = "openweight-embeddings";
  uint64_t timeout_secs = 60;
  std::optional<uint32_t> dimensions;
  std::optional<uint64_t> batch_size = 10;
  uint64_t request_delay_ms = 500;
  std::string api_key;  // not in the file
  friend bool operator==(const EmbeddingsConfig&, const EmbeddingsConfig&) = default;
};

struct RagConfig {
  RagConfig();
  bool enabled = false;
  std::string database_path = "./documents_database";
  std::string database_filename = "rag_database.vexil";
  uint64_t top_k = 5;
  float vector_weight = 0.7f;
  std::string collections_url;
  std::string search_url;
  bool etalab_enabled = false;
  std::vector<uint32_t> etalab_selected_collection_ids;
  friend bool operator==(const RagConfig&, const RagConfig&) = default;
};

struct Config {
  AudioConfig audio;
  SpeachesConfig speakes;
  LlmConfig llm;
  HttpConfig http;
  UiConfig ui;
  WebFetchConfig web_fetch;
  CompressionConfig compression;
  OcrConfig ocr;
  EmbeddingsConfig embeddings;
  RagConfig rag;

  // Every section at its defaults, then the key step.
  static Config default_config();
  // The key step: fills the `api_key` of speakes, llm, ocr and embeddings,
  // in this order, from each section's `api_key_url` and `api_key_env`.
  void load_api_keys();
  void load_api_keys(const api::key_fetch::Options& options);
  // The same key step under another name.
  void resolve_api_keys() { load_api_keys(); }

  friend bool operator==(const Config&, const Config&) = default;
};

// Reads a TOML document into a Config (every key optional; unknown ones
// skipped). The error is the reader's message with its line and column.
pv::Result<Config, std::string> parse_config(std::string_view toml_text);

// Writes the configuration as a TOML document in the saved layout: the
// sections in record order, the keys in field order, unset optional values
// left out, the presets right after the `[llm]` keys. Fails only for a u64
// value beyond the largest TOML integer.
pv::Result<std::string, std::string> write_config(const Config& config);

}  // namespace parlevox::config
