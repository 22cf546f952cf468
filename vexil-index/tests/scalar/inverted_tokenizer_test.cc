// The full-text tokenizer and the index parameters' stored forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pv/columnar/array.h"
#include "vexil_index/scalar/inverted/params.h"
#include "vexil_index/scalar/inverted/tokenizer.h"

namespace vexil_index::scalar::inverted {
namespace {

namespace col = pv::columnar;
using tokenizer::build_tokenizer;
using tokenizer::Token;

// Builds a test configuration from the defaults and applies `change` to it, so a row states only
// the fields it is about. A bare `config()` passes an empty `std::function`, which tests false and
// leaves the defaults as they are.
TokenizerConfig config(std::function<void(TokenizerConfig&)> change = {}) {
  TokenizerConfig c = default_tokenizer_config();
  if (change) change(c);
  return c;
}

// (text, position) pairs of the kept tokens.
std::vector<std::pair<std::string, uint64_t>> cut(const TokenizerConfig& c, std::string_view text) {
  // Building and tokenizing both happen here, so each row of the table below gets a fresh
  // tokenizer. Only text and position are copied out; the offsets are checked separately in
  // `OffsetsAndCopies`.
  auto t = build_tokenizer(c);
  EXPECT_TRUE(t.has_value()) << t.error().display();
  std::vector<std::pair<std::string, uint64_t>> out;
  for (auto& tok : t->tokenize(text)) out.emplace_back(tok.text, tok.position);
  return out;
}

using Cut = std::vector<std::pair<std::string, uint64_t>>;

// Each row gives a configuration, an input and the exact tokens expected, so a surplus token, a
// missing one or a shifted position fails it. A dropped token still uses up its position: a kept
// token's number is its place among the tokens the base tokenizer cut, not its index in the
// output.
TEST(TokenizerTest, BaseTokenizersAndFilters) {
  struct Case {
    const char* what;
    TokenizerConfig config;
    std::string text;
    Cut expected;
  };
  // "é" takes two bytes in UTF-8, so this is 20 characters but 40 bytes. In the row that uses it
  // the word is dropped at the default limit of 40 and "court" follows at position 1; a limit
  // counted in characters would have kept it.
  const std::string twenty_e_acute = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "é";
    return s;
  }();
  // The default rows split at punctuation and symbols, so "World-42" gives two tokens. The
  // "whitespace" row splits at the plain space but not at the vertical tab or the UTF-8 no-break
  // space, which stay inside the second token. "raw" never splits, and even empty input yields one
  // empty token at position 0.
  std::vector<Case> cases = {
      {"default", config(), "Hello, World-42!", {{"hello", 0}, {"world", 1}, {"42", 2}}},
      {"French elision and accents",
       config(),
       "L'été où Œdipe lut",
       {{"l", 0}, {"été", 1}, {"où", 2}, {"œdipe", 3}, {"lut", 4}}},
      {"other scripts and digits", config(), "Привет мир ٣٤", {{"привет", 0}, {"мир", 1}, {"٣٤", 2}}},
      {"letters beyond the first plane", config(), "𐐀𐐁·𝐀", {{"𐐨𐐩", 0}, {"𝐀", 1}}},
      {"whitespace keeps punctuation",
       config([](auto& c) { c.base_tokenizer = "whitespace"; }),
       "end. Next\x0bone\xc2\xa0two",
       {{"end.", 0}, {"next\x0bone\xc2\xa0two", 1}}},
      {"raw is one token", config([](auto& c) { c.base_tokenizer = "raw"; }), "Tout Ensemble", {{"tout ensemble", 0}}},
      {"raw on empty text", config([](auto& c) { c.base_tokenizer = "raw"; }), "", {{"", 0}}},
      {"stop words keep positions",
       config([](auto& c) { c.remove_stop_words = true; }),
       "The cat is on the mat",
       {{"cat", 1}, {"mat", 5}}},
      {"stop words are compared after lower case only when it is on",
       config([](auto& c) {
         // With lower case off, "The" reaches the stop-word comparison with its capital, does not
         // match and is kept. With it on, the row before this one loses both "The" and "the".
         c.remove_stop_words = true;
         c.lower_case = false;
       }),
       "The cat",
       {{"The", 0}, {"cat", 1}}},
      {"French stop words",
       config([](auto& c) {
         // `language` selects the word list. The words "Le", "et" and "la" sit at positions 0, 2
         // and 3 and are removed, which leaves "chat" at 1 and "souris" at 4.
         c.language = Language::French;
         c.remove_stop_words = true;
       }),
       "Le chat et la souris",
       {{"chat", 1}, {"souris", 4}}},
      {"length counts bytes", config(), twenty_e_acute + " court", {{"court", 1}}},
      {"a 39-byte token passes the default limit", config(), std::string(39, 'a'), {{std::string(39, 'a'), 0}}},
      {"a 40-byte token is dropped", config(), std::string(40, 'a') + " b", {{"b", 1}}},
      {"limit 1 drops every non-empty token", config([](auto& c) { c.max_token_length = 1; }), "a b", {}},
      {"limit 0 drops the empty raw token",
       config([](auto& c) {
         // A token is kept only when its byte length is strictly below the limit: 39 passes a
         // limit of 40, while 40 does not. By the same rule the empty raw token, of length 0,
         // fails a limit of 0.
         c.base_tokenizer = "raw";
         c.max_token_length = 0;
       }),
       "",
       {}},
      {"no limit keeps 1,000 bytes",
       config([](auto& c) { c.max_token_length.reset(); }),
       std::string(1000, 'z'),
       {{std::string(1000, 'z'), 0}}},
      {"ASCII folding",
       config([](auto& c) { c.ascii_folding = true; }),
       "Œuvre déjà x² Ærø 漢字",
       {{"oeuvre", 0}, {"deja", 1}, {"x2", 2}, {"aero", 3}, {"漢字", 4}}},
      {"folding without lower case",
       config([](auto& c) {
         // Folding keeps the case of what it replaces, and one letter can become two: "Œ" turns
         // into "OE" and "Æ" into "AE". Letters with no ASCII counterpart, such as the Chinese
         // ones in the row above, pass through unchanged.
         c.ascii_folding = true;
         c.lower_case = false;
       }),
       "Œuvre Ærø",
       {{"OEuvre", 0}, {"AEro", 1}}},
      // The filters run in a fixed order: the length limit sees the text
      // before lower case ('İ' grows from 2 to 3 bytes), and stop words are
      // compared before folding, so 'à' and 'été' go although their folded
      // forms are no French stop words.
      {"the length limit sees the text before lower case",
       config([](auto& c) { c.max_token_length = 3; }),
       "İ",
       {{"i̇", 0}}},
      {"French stop words go before folding",
       config([](auto& c) {
         // The removed words are at positions 0 and 2, so "paris", "comme" and "hiver" keep 1, 3
         // and 4.
         c.language = Language::French;
         c.remove_stop_words = true;
         c.ascii_folding = true;
       }),
       "à Paris, été comme hiver",
       {{"paris", 1}, {"comme", 3}, {"hiver", 4}}},
      {"full lower-case mapping", config(), "İstanbul ΣΟΦΙΑ", {{"i̇stanbul", 0}, {"σοφια", 1}}},
      {"French stemming",
       config([](auto& c) {
         // For stemming, `language` selects the stemmer. Accents inside the stem survive, as in
         // "dévot", because folding is a separate option and is off here.
         c.language = Language::French;
         c.stem = true;
       }),
       "abandonné dévots fracassés",
       {{"abandon", 0}, {"dévot", 1}, {"fracass", 2}}},
      {"English stemming",
       config([](auto& c) { c.stem = true; }),
       "hands creasing bourne",
       {{"hand", 0}, {"creas", 1}, {"bourn", 2}}},
      {"stemming runs before stop words",
       config([](auto& c) {
         // "this" and "is" use positions 0 and 1 before they are removed, so the stem "think" is
         // reported at 2.
         c.stem = true;
         c.remove_stop_words = true;
       }),
       "this is thinking",
       {{"think", 2}}},
      {"Russian, Spanish and German stems",
       config([](auto& c) {
         c.language = Language::Russian;
         c.stem = true;
       }),
       "выслать вере",
       {{"высла", 0}, {"вер", 1}}},
      {"Spanish stems",
       config([](auto& c) {
         c.language = Language::Spanish;
         c.stem = true;
       }),
       "abandonó comunicativos",
       {{"abandon", 0}, {"comunic", 1}}},
      // Forms of "ser" are Spanish stop words, those of "sentir" are not;
      // Russian drops its common nouns and verbs of speech too.
      {"Spanish stop words",
       config([](auto& c) {
         // "ha", "sido", "vosotros" and "siendo" are removed from positions 0, 1, 3 and 4, which
         // leaves 2 and 5.
         c.language = Language::Spanish;
         c.remove_stop_words = true;
       }),
       "ha sido sentido vosotros siendo siente",
       {{"sentido", 2}, {"siente", 5}}},
      {"Russian stop words",
       config([](auto& c) {
         c.language = Language::Russian;
         c.remove_stop_words = true;
       }),
       "человек сказал кот жизнь сегодня",
       {{"кот", 2}}},
      {"Turkish stems without stop words",
       config([](auto& c) {
         // Stop words must stay off in this row: for Turkish, `build_tokenizer` refuses that
         // option, as `Refusals` checks.
         c.language = Language::Turkish;
         c.stem = true;
       }),
       "kitaplar",
       {{"kitap", 0}}},
  };
  // `EXPECT_EQ` lets the loop go on after a failing row, and `what` names that row in the output.
  for (const auto& c : cases) EXPECT_EQ(cut(c.config, c.text), c.expected) << c.what;
}

TEST(TokenizerTest, OffsetsAndCopies) {
  auto t = build_tokenizer(config()).value();
  auto toks = t.tokenize("Hello, World-42!");
  ASSERT_EQ(toks.size(), 3u);
  // Offsets are half-open ranges into the input text: "Hello" covers 0 to 5, the comma and the
  // space take 5 and 6, and "World" covers 7 to 12. They point at the original spelling although
  // the token text is lower case.
  EXPECT_EQ(std::make_pair(toks[0].offset_from, toks[0].offset_to), std::make_pair(uint64_t(0), uint64_t(5)));
  EXPECT_EQ(std::make_pair(toks[1].offset_from, toks[1].offset_to), std::make_pair(uint64_t(7), uint64_t(12)));
  EXPECT_EQ(std::make_pair(toks[2].offset_from, toks[2].offset_to), std::make_pair(uint64_t(13), uint64_t(15)));
  // Copies stem on their own.
  auto french = build_tokenizer(config([](auto& c) {
                  c.language = Language::French;
                  c.stem = true;
                })).value();
  // The copy must be taken before the move, since `french` is not to be used afterwards. Comparing
  // the two results shows that both the copy and the moved-to tokenizer can still stem.
  auto copy = french;
  auto moved = std::move(french);
  EXPECT_EQ(copy.tokenize("chevaux")[0].text, moved.tokenize("chevaux")[0].text);
  // Invalid bytes separate tokens and never end up inside one.
  auto bad =
      t.tokenize(std::string("ab\xff"
                             "cd"));
  // The literal above is written in two pieces because "c" and "d" are hex digits and would
  // otherwise be read as part of the `\xff` escape.
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[1].text, "cd");
}

// Checks which configurations `build_tokenizer` refuses, with which error, and then which
// languages have stop words.
TEST(TokenizerTest, Refusals) {
  struct Case {
    TokenizerConfig config;
    const char* message;  // null: builds
  };
  std::vector<Case> cases = {
      {config([](auto& c) { c.base_tokenizer = "Simple"; }), "unknown base tokenizer Simple"},
      {config([](auto& c) {
         // This row has two faults, an unknown base tokenizer and a language whose stop words are
         // unsupported. The expected message fixes which one is reported: the base tokenizer.
         c.base_tokenizer = "ngram";
         c.remove_stop_words = true;
         c.language = Language::Greek;
       }),
       "unknown base tokenizer ngram"},
      {config([](auto& c) {
         c.language = Language::Turkish;
         c.remove_stop_words = true;
       }),
       "removing stop words for language Turkish is not supported yet"},
      {config([](auto& c) {
         // Stemming alone is accepted for Greek, as the next row shows, so the refusal here comes
         // from the stop words.
         c.language = Language::Greek;
         c.remove_stop_words = true;
         c.stem = true;
       }),
       "removing stop words for language Greek is not supported yet"},
      {config([](auto& c) {
         c.language = Language::Greek;
         c.stem = true;
       }),
       nullptr},
  };
  for (const auto& c : cases) {
    auto t = build_tokenizer(c.config);
    // A row without a message must build, and there is then no error to look at, so the checks
    // below are skipped.
    if (!c.message) {
      EXPECT_TRUE(t.has_value());
      continue;
    }
    // This has to be an `ASSERT`, because the next lines read the error, which exists only if the
    // build failed.
    ASSERT_FALSE(t.has_value()) << c.message;
    EXPECT_EQ(t.error().kind(), vexil_core::ErrorKind::InvalidInput);
    EXPECT_NE(t.error().display().find(c.message), std::string::npos) << t.error().display();
  }
  // Every language stems; exactly five have no stop words.
  int without = 0;
  // The cast relies on the `Language` values running without gaps from 0 to `kLanguageCount - 1`.
  // A language added without a stop-word list changes the count checked after the loop.
  for (size_t i = 0; i < kLanguageCount; ++i) {
    auto l = Language(i);
    EXPECT_TRUE(build_tokenizer(config([&](auto& c) {
                  c.language = l;
                  c.stem = true;
                })).has_value())
        << language_name(l);
    if (tokenizer::stop_words(l).empty()) ++without;
  }
  EXPECT_EQ(without, 5);
  // Pinning the list sizes catches a word lost or added even when no tokenizing row uses it.
  for (auto [language, words] : std::vector<std::pair<Language, size_t>>{{Language::English, 33},
                                                                         {Language::Danish, 94},
                                                                         {Language::Dutch, 101},
                                                                         {Language::German, 231},
                                                                         {Language::Hungarian, 199},
                                                                         {Language::Italian, 279},
                                                                         {Language::Portuguese, 203},
                                                                         {Language::Russian, 159},
                                                                         {Language::Spanish, 308},
                                                                         {Language::Swedish, 114}})
    EXPECT_EQ(tokenizer::stop_words(language).size(), words) << language_name(language);
  // The size check would miss a reordered list, so the first four entries are compared in order
  // too.
  auto danish = tokenizer::stop_words(Language::Danish);
  EXPECT_EQ(std::vector<std::string_view>(danish.begin(), danish.begin() + 4),
            (std::vector<std::string_view>{"og", "i", "jeg", "det"}));
  auto russian = tokenizer::stop_words(Language::Russian);
  EXPECT_EQ(std::vector<std::string_view>(russian.begin(), russian.begin() + 4),
            (std::vector<std::string_view>{"и", "в", "во", "не"}));
}

TEST(TokenizerConfigTest, JsonForms) {
  const std::string defaults =
      R"({"base_tokenizer":"simple","language":"English","max_token_length":40,"lower_case":true,"stem":false,"remove_stop_words":false,"ascii_folding":false})";
  // The comparison is on the whole string, so field order, spacing and the spelling of the
  // language name are all part of the stored form.
  EXPECT_EQ(tokenizer_config_to_json(default_tokenizer_config()), defaults);
  EXPECT_EQ(tokenizer_config_from_json(defaults).value(), default_tokenizer_config());
  auto unlimited = config([](auto& c) {
    c.max_token_length.reset();
    c.language = Language::French;
  });
  // A missing limit is written as an explicit `null`, not left out, and reads back as no limit.
  EXPECT_NE(tokenizer_config_to_json(unlimited).find(R"("language":"French","max_token_length":null)"),
            std::string::npos);
  EXPECT_EQ(tokenizer_config_from_json(tokenizer_config_to_json(unlimited)).value(), unlimited);

  struct Case {
    const char* text;
    const char* error;  // null: accepted
  };
  // Objects may list their fields in any order and carry unknown ones, even nested.
  // `max_token_length` may be absent, but a missing `lower_case` is an error. Arrays are read by
  // position in the field order of the written form and need all seven elements. Language names
  // are case-sensitive, and only white space may follow the value.
  std::vector<Case> cases = {
      {R"({"ascii_folding":true,"stem":true,"remove_stop_words":false,"lower_case":false,"language":"German","base_tokenizer":"raw"})",
       nullptr},
      {R"({"base_tokenizer":"simple","language":"English","lower_case":true,"stem":false,"remove_stop_words":false,"ascii_folding":false,"extra":[1,{"a":2}]})",
       nullptr},
      {R"(["whitespace","Dutch",12,true,false,false,true])", nullptr},
      {R"({"base_tokenizer":"simple","language":"English","stem":false,"remove_stop_words":false,"ascii_folding":false})",
       "missing field `lower_case`"},
      {R"({"base_tokenizer":"simple","language":"english","lower_case":true,"stem":false,"remove_stop_words":false,"ascii_folding":false})",
       "unknown variant `english`"},
      {R"({"base_tokenizer":"simple","language":"English","lower_case":true,"stem":false,"stem":true,"remove_stop_words":false,"ascii_folding":false})",
       "duplicate field `stem`"},
      {R"(["simple","English",40,true,false,false])", "struct TokenizerConfig with 7 elements"},
      {R"({"base_tokenizer":"simple","language":"English","lower_case":true,"stem":false,"remove_stop_words":false,"ascii_folding":false} x)",
       "trailing characters"},
      {R"("simple")", "expected struct TokenizerConfig"},
  };
  for (const auto& c : cases) {
    auto r = tokenizer_config_from_json(c.text);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.text;
    // Parse errors have the kind `Arrow`, unlike the `InvalidInput` that `build_tokenizer` returns
    // for a refused configuration.
    EXPECT_EQ(r.error().kind(), vexil_core::ErrorKind::Arrow);
    EXPECT_NE(r.error().display().find(c.error), std::string::npos) << c.text << ": " << r.error().display();
  }
  auto arr = tokenizer_config_from_json(R"(["whitespace","Dutch",12,true,false,false,true])").value();
  EXPECT_EQ(arr.base_tokenizer, "whitespace");
  EXPECT_EQ(arr.language, Language::Dutch);
  EXPECT_EQ(arr.max_token_length, 12u);
  EXPECT_TRUE(arr.ascii_folding);
  // The first row leaves out `max_token_length`. That means no limit, not the default of 40, so
  // callers must not expect the default to be filled in.
  auto absent = tokenizer_config_from_json(cases[0].text).value();
  EXPECT_FALSE(absent.max_token_length.has_value());
}

TEST(TokenSetTest, DictionaryAndDocuments) {
  TokenSet s;
  // `add` returns the token's id: a new token takes `next_id`, so ids follow the order of first
  // insertion.
  EXPECT_EQ(s.add("été"), 0u);
  EXPECT_EQ(s.add("B"), 1u);
  EXPECT_EQ(s.add("b"), 2u);
  EXPECT_EQ(s.add("ab"), 3u);
  EXPECT_EQ(s.add("ba"), 4u);
  EXPECT_EQ(s.add("a"), 5u);
  // Adding a known token returns its old id and changes neither `next_id` nor `total_length`.
  EXPECT_EQ(s.add("b"), 2u);
  EXPECT_EQ(s.next_id, 6u);
  // Lengths are in bytes, and each distinct token counts once: "été" is 2 + 1 + 2 = 5, and the
  // total is 12.
  EXPECT_EQ(s.total_length, 5u + 1u + 1u + 2u + 2u + 1u);
  auto batch = s.to_batch().value();
  const auto* toks = col::as_string(*batch.column(0));
  std::vector<std::string> order;
  for (int64_t i = 0; i < toks->len(); ++i) order.emplace_back(toks->value(i));
  // Rows are sorted by the bytes of the token, not by id: "B" is 0x42, "a" is 0x61 and "é" starts
  // with 0xC3, so "été" comes last although its id is 0. The ids therefore have to survive the
  // round trip on their own, as the checks after `load` confirm.
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", "ab", "b", "ba", "été"}));
  auto back = TokenSet::load(batch);
  EXPECT_EQ(back.next_id, 6u);
  EXPECT_EQ(back.tokens.at("été"), 0u);
  EXPECT_EQ(back.total_length, 12u);
  // Ids 3 and 7 only: the next id is 8.
  TokenSet sparse;
  // The map is filled directly, bypassing `add`. `load` must take the next id from the largest one
  // stored, 7 + 1 = 8; the number of tokens would give 2, and continuing from there would reach
  // ids already in use.
  sparse.tokens = {{"x", 3}, {"y", 7}};
  EXPECT_EQ(TokenSet::load(sparse.to_batch().value()).next_id, 8u);
  EXPECT_EQ(TokenSet{}.to_batch().value().num_rows(), 0);

  DocSet d;
  d.add(10, 4);
  d.add(11, 6);
  d.add(10, 2);  // replaced; the total keeps both
  EXPECT_EQ(d.len(), 2u);
  EXPECT_EQ(d.total_tokens, 12u);
  auto loaded = DocSet::load(d.to_batch().value());
  // `load` arrives at the total of the surviving rows, 2 + 6 = 8, whereas the set in memory had
  // counted 4 + 6 + 2 = 12. The total can therefore shrink across a save and load once a document
  // has been replaced.
  EXPECT_EQ(loaded.total_tokens, 8u);
  EXPECT_EQ(loaded.token_count.at(10), 2u);

  // The flag adds token positions as a third column after the other two. It is a list, so one row
  // can hold several positions.
  EXPECT_EQ(builder::inverted_list_schema(false)->fields().size(), 2u);
  auto with = builder::inverted_list_schema(true);
  ASSERT_EQ(with->fields().size(), 3u);
  EXPECT_EQ(with->field(2).name(), "_position");
  EXPECT_EQ(with->field(2).type().id(), col::TypeId::List);
}

}  // namespace
}  // namespace vexil_index::scalar::inverted
