/*
 * Converts the settings and in-memory tables of a full-text index to and from their stored forms.
 * The tokenizer configuration passes through two JSON codecs, one for the language name and one
 * for the whole configuration, which the tokenizer_config functions call. TokenSet and DocSet
 * gather data through add, become record batches in to_batch and are rebuilt by load, which works
 * out their running totals again because the batches hold no totals. Writing and reading take the
 * column names from the same constants.
 */
#include "vexil_index/scalar/inverted/params.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "pv/columnar/array.h"
#include "pv/json/codec.h"

namespace vexil_index::scalar::inverted {

namespace col = pv::columnar;
namespace json = pv::json;

namespace {

// Indexed by the numeric value of Language, so the order must follow the enum: Dutch has the value
// 2 and sits at index 2. A new language needs the same place in the enum and here, and a larger
// kLanguageCount. An array with too few names still compiles and leaves empty names at its end.
constexpr std::array<std::string_view, kLanguageCount> kLanguageNames = {
    "Arabic",  "Danish",    "Dutch",      "English",  "Finnish", "French",  "German",  "Greek", "Hungarian",
    "Italian", "Norwegian", "Portuguese", "Romanian", "Russian", "Spanish", "Swedish", "Tamil", "Turkish"};

}  // namespace

std::string_view language_name(Language l) { return kLanguageNames[size_t(l)]; }

// The match is exact and case-sensitive: "Greek" gives the language with value 7, "greek" gives
// nullopt.
std::optional<Language> language_from_name(std::string_view name) {
  for (size_t i = 0; i < kLanguageCount; ++i)
    if (kLanguageNames[i] == name) return Language(i);
  return std::nullopt;
}

TokenizerConfig default_tokenizer_config() { return TokenizerConfig{}; }
InvertedIndexParams default_inverted_index_params() { return InvertedIndexParams{}; }

}  // namespace vexil_index::scalar::inverted

// The JSON codecs of the configuration: the language by its name, the
// configuration as an object of seven members or an array of seven values.
namespace pv::json {

template <>
struct Codec<vexil_index::scalar::inverted::Language> {
  static constexpr std::string_view expecting = "variant identifier";
  static Result<vexil_index::scalar::inverted::Language, Error> read(Reader& r) {
    auto name = PV_TRY(Codec<std::string>::read(r));
    if (auto l = vexil_index::scalar::inverted::language_from_name(name)) return *l;
    // The accepted names are spelled out again for the error message, so a change to
    // kLanguageNames has to be repeated here.
    return Err(r.fix(Error::unknown_variant(
        name, {"Arabic", "Danish", "Dutch", "English", "Finnish", "French", "German", "Greek", "Hungarian", "Italian",
               "Norwegian", "Portuguese", "Romanian", "Russian", "Spanish", "Swedish", "Tamil", "Turkish"})));
  }
  static void write(Writer& w, vexil_index::scalar::inverted::Language l) {
    w.string(vexil_index::scalar::inverted::language_name(l));
  }
};

template <>
struct Codec<vexil_index::scalar::inverted::TokenizerConfig> {
  using Config = vexil_index::scalar::inverted::TokenizerConfig;
  static constexpr std::string_view expecting = "struct TokenizerConfig";
  // A name's position is the member number used throughout this codec: the case in read_member,
  // the place in the array form, the index into seen and the key order of write. Reordering the
  // names without the cases would store values in the wrong members.
  static constexpr std::array<std::string_view, 7> kNames = {
      "base_tokenizer", "language", "max_token_length", "lower_case", "stem", "remove_stop_words", "ascii_folding"};

  // Member i of the configuration read from `r`.
  static Result<void, Error> read_member(Reader& r, Config& c, size_t i) {
    switch (i) {
      case 0:
        c.base_tokenizer = PV_TRY(Codec<std::string>::read(r));
        break;
      case 1:
        c.language = PV_TRY(Codec<vexil_index::scalar::inverted::Language>::read(r));
        break;
      case 2:
        // A JSON null reads as "no limit", the counterpart of the null that write emits for an
        // empty optional.
        c.max_token_length = PV_TRY(Codec<std::optional<uint64_t>>::read(r));
        break;
      case 3:
        c.lower_case = PV_TRY(Codec<bool>::read(r));
        break;
      case 4:
        c.stem = PV_TRY(Codec<bool>::read(r));
        break;
      case 5:
        c.remove_stop_words = PV_TRY(Codec<bool>::read(r));
        break;
      default:
        c.ascii_folding = PV_TRY(Codec<bool>::read(r));
        break;
    }
    return {};
  }

  static Result<Config, Error> read(Reader& r) {
    Config out;
    auto c = r.skip_whitespace();
    // Only a leading '[' selects the array form. Other input, including none at all, goes to the
    // object reader.
    if (c && *c == '[') {
      struct Each {
        Config& out;
        Result<bool, Error> operator()(Reader& r, size_t i) {
          PV_TRY(read_member(r, out, i));
          // Asks for another element until member 6 has been read: i = 5 gives 6 < 7 and goes on,
          // i = 6 gives 7 < 7 and stops.
          return i + 1 < kNames.size();
        }
        Result<void, Error> finish(size_t n) {
          // The array form has no optional members, so an array of five values is an invalid
          // length, even though the object form may omit max_token_length.
          if (n < kNames.size()) return Err(Error::invalid_length(n, "struct TokenizerConfig with 7 elements"));
          return {};
        }
      } each{out};
      PV_TRY(detail::read_array(r, expecting, each));
      return out;
    }
    // Config starts with a limit of 40. Without this reset an object lacking the key would
    // silently get that default; with it, a missing key means the same as null.
    out.max_token_length.reset();
    struct Each {
      Config& out;
      std::array<bool, 7> seen{};
      Result<void, Error> member(Reader& r, const std::string& key) {
        auto it = std::find(kNames.begin(), kNames.end(), key);
        // The colon is consumed before the key is judged, so that both skip_value and read_member
        // start at the value.
        PV_TRY(r.parse_colon());
        if (it == kNames.end()) return r.skip_value();
        const size_t i = size_t(it - kNames.begin());
        // A known key may appear once, even if the second value is the same. Unknown keys return
        // earlier and are not tracked.
        if (seen[i]) return Err(Error::duplicate_field(key));
        seen[i] = true;
        return read_member(r, out, i);
      }
      Result<void, Error> finish() {
        // Reports the first missing member in the order of kNames. Index 2 is max_token_length,
        // the one key that may be absent.
        for (size_t i = 0; i < kNames.size(); ++i)
          if (!seen[i] && i != 2) return Err(Error::missing_field(kNames[i]));
        return {};
      }
    } each{out};
    PV_TRY(detail::read_object(r, expecting, each));
    return out;
  }

  static void write(Writer& w, const Config& c) {
    w.begin_object();
    w.key(kNames[0]);
    w.string(c.base_tokenizer);
    w.key(kNames[1]);
    Codec<vexil_index::scalar::inverted::Language>::write(w, c.language);
    w.key(kNames[2]);
    if (c.max_token_length) {
      w.u64(*c.max_token_length);
    } else {
      w.null();
    }
    w.key(kNames[3]);
    w.boolean(c.lower_case);
    w.key(kNames[4]);
    w.boolean(c.stem);
    w.key(kNames[5]);
    w.boolean(c.remove_stop_words);
    w.key(kNames[6]);
    w.boolean(c.ascii_folding);
    w.end_object();
  }
};

}  // namespace pv::json

namespace vexil_index::scalar::inverted {

std::string tokenizer_config_to_json(const TokenizerConfig& c) { return json::to_string(c); }

Result<TokenizerConfig> tokenizer_config_from_json(std::string_view text) {
  auto c = json::from_str<TokenizerConfig>(text);
  if (!c) return pv::Err(vexil_core::Error::arrow(c.error().display()));
  return std::move(c).value();
}

col::SchemaRef builder::inverted_list_schema(bool with_position) {
  col::Fields fields = {col::Field::make(std::string(kRowIdCol), col::DataType::uint64(), false),
                        col::Field::make(std::string(kFrequencyCol), col::DataType::float32(), false)};
  // The position column comes last, so row id and frequency keep their column indexes 0 and 1 with
  // or without it.
  if (with_position)
    fields.push_back(col::Field::make(
        std::string(kPositionCol), col::DataType::list(col::Field::make("item", col::DataType::int32(), true)), false));
  return col::Schema::make(std::move(fields));
}

// A null schema counts as having no positions.
bool has_position_column(const col::SchemaRef& schema) {
  return schema && schema->field_with_name(std::string(kPositionCol)) != nullptr;
}

uint32_t TokenSet::add(std::string_view token) {
  // A token seen before keeps its id and leaves both counters alone. On an empty set, adding "a",
  // "b", "a" returns 0, 1, 0 and ends with next_id 2 and total_length 2.
  auto [it, fresh] = tokens.try_emplace(std::string(token), next_id);
  if (fresh) {
    ++next_id;
    total_length += token.size();
  }
  return it->second;
}

Result<col::RecordBatch> TokenSet::to_batch() {
  std::vector<std::pair<std::string, uint32_t>> pairs;
  pairs.reserve(tokens.size());
  // Ids are copied beside their tokens, so sorting changes the row order but not the id a token
  // was given.
  for (auto& [t, id] : tokens) pairs.emplace_back(t, id);
  tokens.clear();
  // Map keys are unique, so the text alone decides the order and the id is never compared.
  std::sort(pairs.begin(), pairs.end());
  // A utf8 column addresses its text with signed 32-bit offsets, which caps the total bytes of one
  // batch at INT32_MAX.
  if (total_length > uint64_t(INT32_MAX))
    return pv::Err(vexil_core::Error::arrow("the tokens of one index exceed 2147483647 bytes of text"));
  std::vector<std::string> texts;
  std::vector<uint32_t> ids;
  texts.reserve(pairs.size());
  ids.reserve(pairs.size());
  for (auto& [t, id] : pairs) {
    texts.push_back(std::move(t));
    ids.push_back(id);
  }
  auto schema = col::Schema::make({col::Field::make(std::string(kTokenCol), col::DataType::utf8(), false),
                                   col::Field::make(std::string(kTokenIdCol), col::DataType::uint32(), false)});
  return vexil_core::from_arrow(
      col::RecordBatch::try_new(schema, {col::StringArray::from_values(texts), col::UInt32Array::from_values(ids)}));
}

TokenSet TokenSet::load(const col::RecordBatch& batch) {
  TokenSet out;
  auto tok = batch.column_by_name(std::string(kTokenCol));
  auto ids = batch.column_by_name(std::string(kTokenIdCol));
  const auto* t = tok ? col::as_string(*tok) : nullptr;
  const auto* i = ids ? col::as_primitive<col::UInt32Type>(*ids) : nullptr;
  // A batch without these columns, or with other column types, yields an empty set, not an error.
  if (!t || !i) return out;
  const int64_t n = std::min(t->len(), i->len());
  for (int64_t k = 0; k < n; ++k) {
    const uint32_t id = i->value(k);
    const std::string_view text = t->value(k);
    // An id of 2^32 - 1 leaves no id for a new token; next_id saturates.
    if (uint64_t(id) + 1 > out.next_id) out.next_id = id == UINT32_MAX ? UINT32_MAX : id + 1;
    out.total_length += text.size();
    out.tokens.insert_or_assign(std::string(text), id);
  }
  return out;
}

uint32_t DocSet::add(uint64_t row_id, uint32_t num_tokens) {
  token_count.insert_or_assign(row_id, num_tokens);
  total_tokens += num_tokens;
  return num_tokens;
}

double DocSet::average_length() const {
  // The empty case is split off because 0.0 / 0.0 would be NaN. Two rows of 3 and 5 tokens average
  // 4.0.
  return token_count.empty() ? 0.0 : double(total_tokens) / double(token_count.size());
}

Result<col::RecordBatch> DocSet::to_batch() const {
  std::vector<uint64_t> rows;
  std::vector<uint32_t> counts;
  rows.reserve(token_count.size());
  counts.reserve(token_count.size());
  // Both columns are filled in the same pass, which keeps a count on the row of its id. Rows come
  // out in hash map order, so readers can't rely on them being sorted.
  for (const auto& [r, n] : token_count) {
    rows.push_back(r);
    counts.push_back(n);
  }
  auto schema = col::Schema::make({col::Field::make(std::string(kRowIdCol), col::DataType::uint64(), false),
                                   col::Field::make(std::string(kNumTokensCol), col::DataType::uint32(), false)});
  return vexil_core::from_arrow(
      col::RecordBatch::try_new(schema, {col::UInt64Array::from_values(rows), col::UInt32Array::from_values(counts)}));
}

DocSet DocSet::load(const col::RecordBatch& batch) {
  DocSet out;
  auto rows = batch.column_by_name(std::string(kRowIdCol));
  auto counts = batch.column_by_name(std::string(kNumTokensCol));
  const auto* r = rows ? col::as_primitive<col::UInt64Type>(*rows) : nullptr;
  const auto* c = counts ? col::as_primitive<col::UInt32Type>(*counts) : nullptr;
  if (!r || !c) return out;
  const int64_t n = std::min(r->len(), c->len());
  // Going through add rebuilds total_tokens along with the map, so average_length works on a
  // loaded set.
  for (int64_t k = 0; k < n; ++k) out.add(r->value(k), c->value(k));
  return out;
}

}  // namespace vexil_index::scalar::inverted
