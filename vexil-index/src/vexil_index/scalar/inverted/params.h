// Parameters of a full-text index: the tokenizer configuration stored with
// the index and its JSON form; the token dictionary and per-row token
// counts held in memory and their record batches; the posting-list schema.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pv/columnar/record_batch.h"
#include "vexil_core/error.h"

namespace vexil_index::scalar::inverted {

using vexil_core::Result;

enum class Language : uint8_t {
  Arabic,
  Danish,
  Dutch,
  English,
  Finnish,
  French,
  German,
  Greek,
  Hungarian,
  Italian,
  Norwegian,
  Portuguese,
  Romanian,
  Russian,
  Spanish,
  Swedish,
  Tamil,
  Turkish,
};
inline constexpr size_t kLanguageCount = 18;
// "English", "French", ...
std::string_view language_name(Language l);
std::optional<Language> language_from_name(std::string_view name);

struct TokenizerConfig {
  std::string base_tokenizer = "simple";
  Language language = Language::English;
  std::optional<uint64_t> max_token_length = 40;
  bool lower_case = true;
  bool stem = false;
  bool remove_stop_words = false;
  bool ascii_folding = false;

  friend bool operator==(const TokenizerConfig&, const TokenizerConfig&) = default;
};

TokenizerConfig default_tokenizer_config();
// Compact JSON, the seven keys in declaration order; no length limit is null.
std::string tokenizer_config_to_json(const TokenizerConfig& c);
// The object form (any key order, unknown keys skipped, max_token_length
// optional) or the array of the seven values. Errors carry the JSON
// reader's message (kind Arrow).
Result<TokenizerConfig> tokenizer_config_from_json(std::string_view text);

struct InvertedIndexParams {
  TokenizerConfig tokenizer_config;
  bool with_position = true;
};
InvertedIndexParams default_inverted_index_params();

// Column names of the index files.
inline constexpr std::string_view kTokenCol = "_token";
inline constexpr std::string_view kTokenIdCol = "_token_id";
inline constexpr std::string_view kRowIdCol = "_rowid";
inline constexpr std::string_view kFrequencyCol = "_frequency";
inline constexpr std::string_view kPositionCol = "_position";
inline constexpr std::string_view kNumTokensCol = "_num_tokens";
inline constexpr std::string_view kTokensFile = "tokens.vexil";
inline constexpr std::string_view kInvertListFile = "invert.vexil";
inline constexpr std::string_view kDocsFile = "docs.vexil";
inline constexpr std::string_view kTokenizerKey = "tokenizer";
inline constexpr std::string_view kOffsetsKey = "offsets";
inline constexpr std::string_view kMaxScoresKey = "max_scores";

namespace builder {
// "_rowid", "_frequency" and, with positions, "_position" (List<Int32>).
pv::columnar::SchemaRef inverted_list_schema(bool with_position);
}  // namespace builder
// Whether posting-list data of this schema carries positions.
bool has_position_column(const pv::columnar::SchemaRef& schema);

// The token dictionary.
struct TokenSet {
  std::unordered_map<std::string, uint32_t> tokens;
  uint32_t next_id = 0;
  uint64_t total_length = 0;

  uint32_t add(std::string_view token);
  // One row per token in byte order of the tokens; consumes the set.
  Result<pv::columnar::RecordBatch> to_batch();
  static TokenSet load(const pv::columnar::RecordBatch& batch);
};

// Tokens per indexed row.
struct DocSet {
  std::unordered_map<uint64_t, uint32_t> token_count;
  uint64_t total_tokens = 0;

  uint32_t add(uint64_t row_id, uint32_t num_tokens);
  size_t len() const { return token_count.size(); }
  double average_length() const;
  Result<pv::columnar::RecordBatch> to_batch() const;
  static DocSet load(const pv::columnar::RecordBatch& batch);
};

}  // namespace vexil_index::scalar::inverted
