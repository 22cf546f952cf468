/*
 * Splits text into tokens and normalizes them as a TokenizerConfig asks. build_tokenizer checks
 * the configuration and prepares the stemmer and stop words; token_stream then ties a text to that
 * tokenizer. TokenStream::advance takes raw pieces from next_base and passes them to
 * TextTokenizer::filter, which rewrites the token in place or rejects it. The stream works through
 * a pointer to its tokenizer, which must stay alive and in place meanwhile. filter also writes to
 * the tokenizer's scratch buffer and stemmer, so concurrent threads need a copy each.
 */
#include "vexil_index/scalar/inverted/tokenizer.h"

#include <libstemmer.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "pv/base/utf8.h"

namespace vexil_index::scalar::inverted::tokenizer {

namespace {

#include "vexil_index/scalar/inverted/stop_words_data.inc"

constexpr std::string_view kEnglishStopWords[] = {
    "a",   "an",    "and",  "are",   "as",    "at",   "be",   "but", "by",  "for",  "if",
    "in",  "into",  "is",   "it",    "no",    "not",  "of",   "on",  "or",  "such", "that",
    "the", "their", "then", "there", "these", "they", "this", "to",  "was", "will", "with"};

struct AsciiFold {
  uint32_t code_point;
  const char* ascii;
};

#include "vexil_index/scalar/inverted/ascii_folding_data.inc"

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Vertical tab is not in the list, and non-ASCII spaces such as U+00A0 are not either, so they
// stay inside a token of the whitespace tokenizer.
bool is_ascii_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Letters and the three Unicode number classes belong to tokens, so "²" does. A combining accent
// such as U+0301 is neither and ends the token.
bool is_token_char_icu(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (u_hasBinaryProperty(UChar32(c), UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(UChar32(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Per-character answers of the Basic Multilingual Plane, asked of ICU once:
// whether the character belongs in a token, and its lower case when that
// is one character of the plane (kNoSimpleLower otherwise).
constexpr size_t kPlane = 0x10000;
// U+FFFF is a Unicode noncharacter, so it can mark "no entry" without hiding a real lower case.
constexpr char16_t kNoSimpleLower = 0xFFFF;
struct PlaneTables {
  std::vector<bool> token_char = std::vector<bool>(kPlane);
  std::vector<char16_t> lower = std::vector<char16_t>(kPlane, kNoSimpleLower);
};

// Built on first use by a function-local static, which C++ initializes once even when several
// threads arrive together. Later calls only read.
const PlaneTables& plane_tables() {
  static const PlaneTables t = [] {
    PlaneTables t;
    for (char32_t c = 0; c < kPlane; ++c) {
      t.token_char[c] = is_token_char_icu(c);
      // A lone surrogate is not a character and has no case mapping; its entry stays
      // kNoSimpleLower.
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const UChar src[1] = {UChar(c)};
      UChar dst[8];
      UErrorCode status = U_ZERO_ERROR;
      const int32_t m = u_strToLower(dst, 8, src, 1, "", &status);
      // Stores only mappings of one unit. U+0130 lowers to two characters, "i" and U+0307, so m is
      // 2 and append_lower has to do the full mapping.
      if (U_SUCCESS(status) && m == 1 && !U16_IS_SURROGATE(dst[0]) && dst[0] != kNoSimpleLower)
        t.lower[c] = char16_t(dst[0]);
    }
    return t;
  }();
  return t;
}

bool is_token_char(char32_t c) {
  // ASCII is answered before the tables are touched, so it neither waits for them to be built nor
  // looks anything up.
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c < kPlane) return plane_tables().token_char[c];
  return is_token_char_icu(c);
}

// The character at the front of `s` and its length; an invalid byte is a
// one-byte non-character.
std::pair<std::optional<char32_t>, size_t> front_char(std::string_view s) {
  // Reads the first byte unconditionally, so `s` must not be empty.
  const auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {char32_t(c), 1};
  if (auto d = pv::decode_utf8_char(s)) return {d->code_point, d->length};
  // A length of 1 lets callers step past a bad byte and try again at the next one, so their loops
  // always move forward.
  return {std::nullopt, 1};
}

// Snowball's algorithm names, indexed by Language like kLanguageNames and bound to the same order.
const char* stemmer_name(Language l) {
  static constexpr std::array<const char*, kLanguageCount> names = {
      "arabic",  "danish",    "dutch",      "english",  "finnish", "french",  "german",  "greek", "hungarian",
      "italian", "norwegian", "portuguese", "romanian", "russian", "spanish", "swedish", "tamil", "turkish"};
  return names[size_t(l)];
}

// Builds the set of a language on first request and shares it among tokenizers afterwards. The
// mutex covers both the check and the fill, so two threads can't build the same entry at once.
std::shared_ptr<const std::unordered_set<std::string_view>> stop_word_set(Language l) {
  static std::mutex mu;
  static std::array<std::shared_ptr<const std::unordered_set<std::string_view>>, kLanguageCount> sets;
  std::lock_guard lock(mu);
  auto& s = sets[size_t(l)];
  if (!s) {
    auto words = stop_words(l);
    s = std::make_shared<const std::unordered_set<std::string_view>>(words.begin(), words.end());
  }
  return s;
}

// Unicode lower case of one character (the full mapping, which may give
// several characters), appended to `out`.
void append_lower(char32_t c, std::string& out) {
  if (c < kPlane) {
    const char16_t l = plane_tables().lower[c];
    if (l != kNoSimpleLower) {
      pv::append_utf8(out, char32_t(l));
      return;
    }
  }
  // Characters above U+FFFF need a surrogate pair in UTF-16, hence room for two units.
  UChar src[2];
  int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, UChar32(c));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t m = u_strToLower(dst, 8, src, n, "", &status);
  // If ICU fails or the result doesn't fit, the character is kept unchanged instead of being lost.
  if (U_FAILURE(status) || m > 8) {
    pv::append_utf8(out, c);
    return;
  }
  // Walks the result by code point, joining surrogate pairs before they are written as UTF-8.
  for (int32_t i = 0; i < m;) {
    UChar32 cp;
    U16_NEXT_UNSAFE(dst, i, cp);
    pv::append_utf8(out, char32_t(cp));
  }
}

}  // namespace

std::vector<std::string_view> stop_words(Language language) {
  auto list = [](const auto& a) { return std::vector<std::string_view>(std::begin(a), std::end(a)); };
  switch (language) {
    case Language::English:
      return list(kEnglishStopWords);
    case Language::Danish:
      return list(kDanishStopWords);
    case Language::Dutch:
      return list(kDutchStopWords);
    case Language::Finnish:
      return list(kFinnishStopWords);
    case Language::French:
      return list(kFrenchStopWords);
    case Language::German:
      return list(kGermanStopWords);
    case Language::Hungarian:
      return list(kHungarianStopWords);
    case Language::Italian:
      return list(kItalianStopWords);
    case Language::Norwegian:
      return list(kNorwegianStopWords);
    case Language::Portuguese:
      return list(kPortugueseStopWords);
    case Language::Russian:
      return list(kRussianStopWords);
    case Language::Spanish:
      return list(kSpanishStopWords);
    case Language::Swedish:
      return list(kSwedishStopWords);
    // Arabic, Greek, Romanian, Tamil and Turkish have no list. build_tokenizer takes the empty
    // result as "not supported".
    default:
      return {};
  }
}

// A binary search, so kAsciiFolds has to be sorted by ascending code point. The replacement is a
// string and may be longer than one character.
std::optional<std::string_view> ascii_fold(char32_t c) {
  const auto* end = std::end(kAsciiFolds);
  const auto* it = std::lower_bound(std::begin(kAsciiFolds), end, c,
                                    [](const AsciiFold& f, char32_t v) { return f.code_point < v; });
  if (it == end || it->code_point != c) return std::nullopt;
  return std::string_view(it->ascii);
}

// ---------------------------------------------------------------------------

Result<TextTokenizer> build_tokenizer(const TokenizerConfig& config) {
  TextTokenizer t(config);
  if (config.base_tokenizer == "simple") {
    t.base_ = BaseTokenizer::Simple;
  } else if (config.base_tokenizer == "whitespace") {
    t.base_ = BaseTokenizer::Whitespace;
  } else if (config.base_tokenizer == "raw") {
    t.base_ = BaseTokenizer::Raw;
  } else {
    return pv::Err(vexil_core::error::invalid_input_from_string("unknown base tokenizer " + config.base_tokenizer));
  }
  if (config.stem) PV_TRY(t.open_stemmer());
  if (config.remove_stop_words) {
    // Refuses the configuration here, so a caller who asked for stop word removal doesn't get a
    // tokenizer that ignores it.
    if (stop_words(config.language).empty()) {
      return pv::Err(vexil_core::error::invalid_input_from_string(
          "removing stop words for language " + std::string(language_name(config.language)) + " is not supported yet"));
    }
    t.stop_words_ = stop_word_set(config.language);
  }
  return t;
}

Result<void> TextTokenizer::open_stemmer() {
  // The encoding must be UTF-8 because filter hands over the token's bytes as they are. Snowball
  // returns null when it has no such algorithm.
  stemmer_ = sb_stemmer_new(stemmer_name(config_.language), "UTF_8");
  if (!stemmer_) {
    return pv::Err(vexil_core::error::invalid_input_from_string("no stemmer for language " +
                                                                std::string(language_name(config_.language))));
  }
  return {};
}

TextTokenizer::TextTokenizer(const TextTokenizer& other)
    : config_(other.config_), base_(other.base_), stop_words_(other.stop_words_) {
  // A Snowball stemmer holds the state of its current word, so the copy opens its own instead of
  // sharing the pointer. The stop word set is immutable and is shared.
  if (other.stemmer_) stemmer_ = sb_stemmer_new(stemmer_name(config_.language), "UTF_8");
}

TextTokenizer& TextTokenizer::operator=(const TextTokenizer& other) {
  // Copies into a temporary and move-assigns it, which leaves releasing the old stemmer to the
  // move assignment.
  if (this != &other) *this = TextTokenizer(other);
  return *this;
}

TextTokenizer::TextTokenizer(TextTokenizer&& other) noexcept
    : config_(std::move(other.config_)),
      base_(other.base_),
      stemmer_(std::exchange(other.stemmer_, nullptr)),
      stop_words_(std::move(other.stop_words_)),
      scratch_(std::move(other.scratch_)) {}

TextTokenizer& TextTokenizer::operator=(TextTokenizer&& other) noexcept {
  if (this == &other) return *this;
  // The old stemmer has to be freed before its pointer is overwritten. The self-assignment check
  // above keeps this from freeing the one about to be taken.
  if (stemmer_) sb_stemmer_delete(stemmer_);
  config_ = std::move(other.config_);
  base_ = other.base_;
  stemmer_ = std::exchange(other.stemmer_, nullptr);
  stop_words_ = std::move(other.stop_words_);
  scratch_ = std::move(other.scratch_);
  return *this;
}

TextTokenizer::~TextTokenizer() {
  if (stemmer_) sb_stemmer_delete(stemmer_);
}

TokenStream TextTokenizer::token_stream(std::string_view text) { return TokenStream(this, text); }

std::vector<Token> TextTokenizer::tokenize(std::string_view text) {
  std::vector<Token> out;
  auto s = token_stream(text);
  while (s.advance()) out.push_back(s.token());
  return out;
}

// The order of the steps matters. Length is measured on the original text, stemming sees
// lower-cased words when lower_case is on, stop words are compared after stemming, and accents are
// folded last, so stop words that carry accents can still match.
bool TextTokenizer::filter(Token& t) {
  // The limit counts bytes, not characters, and is exclusive: with 40, a token of 39 bytes stays
  // and one of 40 is dropped.
  if (config_.max_token_length && t.text.size() >= *config_.max_token_length) return false;
  if (config_.lower_case) {
    // Plain ASCII is changed in place, without ICU or the scratch buffer.
    if (is_ascii(t.text)) {
      for (char& c : t.text)
        if (c >= 'A' && c <= 'Z') c = char(c + ('a' - 'A'));
    } else {
      // The result is built aside because a lower-case form can take a different number of bytes.
      // Characters are mapped one by one, so a capital sigma becomes "σ" even at the end of a
      // word.
      scratch_.clear();
      std::string_view rest = t.text;
      while (!rest.empty()) {
        auto [c, len] = front_char(rest);
        if (c) {
          append_lower(*c, scratch_);
        } else {
          // Invalid bytes are copied through unchanged.
          scratch_.append(rest.substr(0, len));
        }
        rest.remove_prefix(len);
      }
      t.text.swap(scratch_);
    }
  }
  if (stemmer_) {
    const sb_symbol* s =
        sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(t.text.data()), int(t.text.size()));
    // The returned buffer belongs to the stemmer and is overwritten by its next call, so the text
    // is copied out at once. On null the token keeps its unstemmed form.
    if (s) t.text.assign(reinterpret_cast<const char*>(s), size_t(sb_stemmer_length(stemmer_)));
  }
  // The comparison is exact: with lower_case off, "The" does not match "the" and is kept.
  if (stop_words_ && stop_words_->count(t.text)) return false;
  if (config_.ascii_folding && !is_ascii(t.text)) {
    scratch_.clear();
    std::string_view rest = t.text;
    while (!rest.empty()) {
      auto [c, len] = front_char(rest);
      std::optional<std::string_view> folded;
      if (c && *c >= 0x80) folded = ascii_fold(*c);
      if (folded) {
        scratch_.append(*folded);
      } else {
        // Characters without a replacement, ASCII and invalid bytes keep their original bytes.
        scratch_.append(rest.substr(0, len));
      }
      rest.remove_prefix(len);
    }
    t.text.swap(scratch_);
  }
  return true;
}

bool TokenStream::next_base() {
  switch (tok_->base_) {
    case BaseTokenizer::Raw:
      // The flag, not the text length, ends the stream, so an empty text still yields one empty
      // token.
      if (raw_done_) return false;
      raw_done_ = true;
      token_.text.assign(text_);
      token_.offset_from = 0;
      token_.offset_to = text_.size();
      token_.position = next_position_++;
      return true;
    case BaseTokenizer::Whitespace: {
      while (pos_ < text_.size() && is_ascii_space(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      if (pos_ >= text_.size()) return false;
      const size_t start = pos_;
      while (pos_ < text_.size() && !is_ascii_space(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      token_.text.assign(text_.substr(start, pos_ - start));
      // Offsets are byte positions in the input, and filter doesn't adjust them: " a bc" gives "a"
      // at 1 to 2 and "bc" at 3 to 5, whatever later happens to the token's text.
      token_.offset_from = start;
      token_.offset_to = pos_;
      token_.position = next_position_++;
      return true;
    }
    case BaseTokenizer::Simple: {
      // npos means that no token has begun. "x-ray 7" gives "x" at 0 to 1, "ray" at 2 to 5 and "7"
      // at 6 to 7.
      size_t start = std::string_view::npos;
      while (pos_ < text_.size()) {
        auto [c, len] = front_char(text_.substr(pos_));
        const bool in = c && is_token_char(*c);
        if (in && start == std::string_view::npos) start = pos_;
        // Stops on the separator without consuming it; the next call skips it while looking for a
        // start. An invalid byte separates tokens too.
        if (!in && start != std::string_view::npos) break;
        pos_ += len;
      }
      if (start == std::string_view::npos) return false;
      token_.text.assign(text_.substr(start, pos_ - start));
      token_.offset_from = start;
      token_.offset_to = pos_;
      token_.position = next_position_++;
      return true;
    }
  }
  return false;
}

bool TokenStream::advance() {
  // Rejected tokens have already taken a position, so the ones after them keep their distance:
  // with stop words removed, "cat" in "the cat" still gets the second position.
  while (next_base()) {
    token_.position_length = 1;
    if (tok_->filter(token_)) return true;
  }
  return false;
}

}  // namespace vexil_index::scalar::inverted::tokenizer
