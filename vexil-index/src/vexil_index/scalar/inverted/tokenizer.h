// The tokenizer of the full-text index: a base tokenizer ("simple",
// "whitespace" or "raw") followed by the filters the configuration turns
// on, in a fixed order: length limit, lower case, stemming, stop words,
// ASCII folding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "vexil_core/error.h"
#include "vexil_index/scalar/inverted/params.h"

struct sb_stemmer;

namespace vexil_index::scalar::inverted::tokenizer {

struct Token {
  std::string text;
  uint64_t offset_from = 0;  // byte offsets in the cut text
  uint64_t offset_to = 0;
  uint64_t position = 0;  // index among the base tokenizer's tokens
  uint64_t position_length = 1;
};

enum class BaseTokenizer { Simple, Whitespace, Raw };

class TokenStream;

// A built tokenizer. Cutting needs exclusive use (the filters reuse their
// buffers); a copy is an independent tokenizer with its own stemmer.
class TextTokenizer {
 public:
  TextTokenizer(const TextTokenizer& other);
  TextTokenizer& operator=(const TextTokenizer& other);
  TextTokenizer(TextTokenizer&&) noexcept;
  TextTokenizer& operator=(TextTokenizer&&) noexcept;
  ~TextTokenizer();

  // The tokens of `text`, read one by one. The stream borrows the text and
  // this tokenizer.
  TokenStream token_stream(std::string_view text);
  // All tokens of `text` at once.
  std::vector<Token> tokenize(std::string_view text);

  const TokenizerConfig& config() const { return config_; }

 private:
  friend Result<TextTokenizer> build_tokenizer(const TokenizerConfig& config);
  friend class TokenStream;
  explicit TextTokenizer(TokenizerConfig config) : config_(std::move(config)) {}
  Result<void> open_stemmer();
  // Runs the filters over `t`; false when one drops it.
  bool filter(Token& t);

  TokenizerConfig config_;
  BaseTokenizer base_ = BaseTokenizer::Simple;
  sb_stemmer* stemmer_ = nullptr;
  std::shared_ptr<const std::unordered_set<std::string_view>> stop_words_;
  std::string scratch_;
};

class TokenStream {
 public:
  // Moves to the next kept token; false at the end.
  bool advance();
  Token& token() { return token_; }

 private:
  friend class TextTokenizer;
  TokenStream(TextTokenizer* t, std::string_view text) : tok_(t), text_(text) {}
  // The next token of the base tokenizer, before the filters.
  bool next_base();

  TextTokenizer* tok_;
  std::string_view text_;
  size_t pos_ = 0;
  uint64_t next_position_ = 0;
  bool raw_done_ = false;
  Token token_;
};

// InvalidInput for an unknown base tokenizer ("unknown base tokenizer …")
// or stop words of a language without a list.
Result<TextTokenizer> build_tokenizer(const TokenizerConfig& config);

// The stop words of a language in their list order; empty when it has none.
std::vector<std::string_view> stop_words(Language language);
// The ASCII text a character folds to, or nothing when it has none.
std::optional<std::string_view> ascii_fold(char32_t c);

}  // namespace vexil_index::scalar::inverted::tokenizer
