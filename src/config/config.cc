#include "config/config.h"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>
#include <functional>
#include <limits>

#include "config/build_settings.h"
#include "pv/json/error.h"
#include "pv/json/number.h"

namespace parlevox::config {

const char* const kDefaultOcrPrompt =
    "Tu es un système d'OCR très précis. Extrait tout le texte visible de cette image. Ne décris pas l'image, "
    "n'ajoute pas de commentaires. Réponds uniquement avec le texte brut extrait, en préservant les paragraphes, "
    "la mise en forme et la structure du document. Si aucun texte n'est visible, réponds avec 'Aucun texte "
    "détecté'. Je veux une sortie au format markdown. Tu dois respecter le format de sortie pour bien conserver "
    "les tableaux.";

namespace {
std::string service_url(std::string_view path) { return std::string(build::kServiceBaseUrl) + std::string(path); }
}  // namespace

SpeachesConfig::SpeachesConfig()
    : api_url(service_url("/v1/audio/transcriptions")),
      health_url(service_url("/health")),
      api_key_url(build::kApiKeyUrl) {}

LlmConfig::LlmConfig() : api_url(service_url("/v1/chat/completions")), api_key_url(build::kApiKeyUrl) {
  models = {
      {"Petit", ModelInfo{"openweight-small", true}},
      {"Moyen", ModelInfo{"openweight-medium", true}},
      {"Grand", ModelInfo{"openweight-large", false}},
  };
}

OcrConfig::OcrConfig()
    : api_url(service_url("/v1/ocr-beta")), api_key_url(build::kApiKeyUrl), prompt(kDefaultOcrPrompt) {}

EmbeddingsConfig::EmbeddingsConfig() : api_url(service_url("/v1/embeddings")), api_key_url(build::kApiKeyUrl) {}

RagConfig::RagConfig() : collections_url(service_url("/v1/collections")), search_url(service_url("/v1/search")) {}

Config Config::default_config() {
  Config c;
  c.load_api_keys();
  return c;
}

void Config::load_api_keys() { load_api_keys(api::key_fetch::default_options()); }

void Config::load_api_keys(const api::key_fetch::Options& options) {
  speakes.api_key = api::key_fetch::resolve_api_key(speakes.api_key_url, speakes.api_key_env, options);
  llm.api_key = api::key_fetch::resolve_api_key(llm.api_key_url, llm.api_key_env, options);
  ocr.api_key = api::key_fetch::resolve_api_key(ocr.api_key_url, ocr.api_key_env, options);
  embeddings.api_key = api::key_fetch::resolve_api_key(embeddings.api_key_url, embeddings.api_key_env, options);
}

// ------------------------------------------------------------------ reading

namespace {

using Status = pv::Result<void, std::string>;

std::string describe(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return pv::json::describe_string(n.as_string()->get());
    case toml::node_type::integer:
      return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point:
      return pv::json::describe_float(n.as_floating_point()->get());
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
    default:
      return "value";
  }
}

std::string at(const toml::node& n, const std::string& path) {
  const auto& src = n.source();
  return fmt::format(" for key `{}` at line {} column {}", path, src.begin.line, src.begin.column);
}

Status type_error(const toml::node& n, const std::string& path, std::string_view expected) {
  return pv::Err(pv::json::Error::invalid_type(describe(n), expected).message() + at(n, path));
}

Status read(const toml::node& n, const std::string& path, std::string& out) {
  if (!n.is_string()) return type_error(n, path, "a string");
  out = n.as_string()->get();
  return {};
}

Status read(const toml::node& n, const std::string& path, bool& out) {
  if (!n.is_boolean()) return type_error(n, path, "a boolean");
  out = n.as_boolean()->get();
  return {};
}

template <class U>
constexpr std::string_view uint_name() {
  if constexpr (sizeof(U) == 2) return "u16";
  if constexpr (sizeof(U) == 4) return "u32";
  return "u64";
}

template <class U>
requires std::is_unsigned_v<U> &&(!std::is_same_v<U, bool>)Status
    read(const toml::node& n, const std::string& path, U& out) {
  if (!n.is_integer()) return type_error(n, path, uint_name<U>());
  int64_t v = n.as_integer()->get();
  if (v < 0 || static_cast<uint64_t>(v) > std::numeric_limits<U>::max())
    return pv::Err(pv::json::Error::invalid_value(fmt::format("integer `{}`", v), uint_name<U>()).message() +
                   at(n, path));
  out = static_cast<U>(v);
  return {};
}

template <class F>
requires std::is_floating_point_v<F> Status read(const toml::node& n, const std::string& path, F& out) {
  if (n.is_floating_point()) {
    out = static_cast<F>(n.as_floating_point()->get());
  } else if (n.is_integer()) {
    out = static_cast<F>(n.as_integer()->get());
  } else {
    return type_error(n, path, std::is_same_v<F, float> ? "f32" : "f64");
  }
  return {};
}

template <class T>
Status read(const toml::node& n, const std::string& path, std::optional<T>& out) {
  T v{};
  PV_TRY(read(n, path, v));
  out = v;
  return {};
}

Status read(const toml::node& n, const std::string& path, std::vector<uint32_t>& out) {
  if (!n.is_array()) return type_error(n, path, "a sequence");
  std::vector<uint32_t> ids;
  for (const auto& e : *n.as_array()) {
    uint32_t v = 0;
    PV_TRY(read(e, path, v));
    ids.push_back(v);
  }
  out = std::move(ids);
  return {};
}

// One key of a section: its name and how to read it into the record.
template <class S>
struct Key {
  std::string_view name;
  std::function<Status(const toml::node&, const std::string&, S&)> read;
};

template <class S, class M>
Key<S> key(std::string_view name, M S::*member) {
  return Key<S>{name,
                [member](const toml::node& n, const std::string& path, S& s) { return read(n, path, s.*member); }};
}

// The entries of a table in the order they stand in the file, so that of
// several faults the first one met is the one reported.
std::vector<std::pair<std::string_view, const toml::node*>> in_file_order(const toml::table& t) {
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  for (const auto& [k, v] : t) entries.emplace_back(k.str(), &v);
  auto place = [](const toml::node* n) { return std::pair(n->source().begin.line, n->source().begin.column); };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const auto& a, const auto& b) { return place(a.second) < place(b.second); });
  return entries;
}

template <class S>
Status read_table(const toml::node& n, const std::string& path, std::string_view record_name,
                  const std::vector<Key<S>>& keys, S& out) {
  if (!n.is_table()) return type_error(n, path, fmt::format("struct {}", record_name));
  for (const auto& [name, v] : in_file_order(*n.as_table())) {
    auto k = std::find_if(keys.begin(), keys.end(), [&](const Key<S>& key) { return key.name == name; });
    if (k == keys.end()) continue;  // unknown key: skipped
    PV_TRY(k->read(*v, path.empty() ? std::string(name) : path + "." + std::string(name), out));
  }
  return {};
}

Status read_models(const toml::node& n, const std::string& path, std::map<std::string, ModelInfo>& out) {
  if (!n.is_table()) return type_error(n, path, "a map");
  std::map<std::string, ModelInfo> models;
  static const std::vector<Key<ModelInfo>> keys = {key("model_name", &ModelInfo::model_name),
                                                   key("vision", &ModelInfo::vision)};
  for (const auto& [name, v] : in_file_order(*n.as_table())) {
    std::string preset(name);
    std::string preset_path = path + "." + preset;
    ModelInfo info;
    PV_TRY(read_table(*v, preset_path, "ModelInfo", keys, info));
    if (!v->as_table()->get("model_name"))
      return pv::Err(pv::json::Error::missing_field("model_name").message() + at(*v, preset_path));
    models.emplace(std::move(preset), std::move(info));
  }
  out = std::move(models);
  return {};
}

Status read_config(const toml::table& root, Config& c) {
  using SectionReader = std::function<Status(const toml::node&, const std::string&)>;
  std::vector<std::pair<std::string_view, SectionReader>> sections;
  auto section = [&](std::string_view name, SectionReader read_fn) { sections.emplace_back(name, std::move(read_fn)); };

  section("audio", [&](const toml::node& n, const std::string& p) {
    using S = AudioConfig;
    return read_table<S>(
        n, p, "AudioConfig",
        {key("sample_rate", &S::sample_rate), key("channels", &S::channels),
         key("bits_per_sample", &S::bits_per_sample), key("default_device", &S::default_device),
         key("chunk_size_mb", &S::chunk_size_mb), key("min_duration_seconds", &S::min_duration_seconds)},
        c.audio);
  });
  section("speakes", [&](const toml::node& n, const std::string& p) {
    using S = SpeachesConfig;
    return read_table<S>(n, p, "SpeachesConfig",
                         {key("api_url", &S::api_url), key("health_url", &S::health_url),
                          key("whisper_model", &S::whisper_model), key("language", &S::language),
                          key("response_format", &S::response_format), key("api_key_env", &S::api_key_env),
                          key("timeout_secs", &S::timeout_secs), key("api_key_url", &S::api_key_url)},
                         c.speakes);
  });
  section("llm", [&](const toml::node& n, const std::string& p) {
    using S = LlmConfig;
    Key<S> models{"models",
                  [](const toml::node& v, const std::string& path, S& s) { return read_models(v, path, s.models); }};
    return read_table<S>(n, p, "LlmConfig",
                         {key("api_url", &S::api_url), key("api_key_env", &S::api_key_env),
                          key("api_key_url", &S::api_key_url), models, key("default_model", &S::default_model),
                          key("max_tokens", &S::max_tokens), key("timeout_secs", &S::timeout_secs)},
                         c.llm);
  });
  section("http", [&](const toml::node& n, const std::string& p) {
    using S = HttpConfig;
    return read_table<S>(
        n, p, "HttpConfig",
        {key("timeout_secs", &S::timeout_secs), key("health_check_interval_secs", &S::health_check_interval_secs)},
        c.http);
  });
  section("ui", [&](const toml::node& n, const std::string& p) {
    using S = UiConfig;
    return read_table<S>(
        n, p, "UiConfig",
        {key("timestamp", &S::timestamp), key("transmit_location", &S::transmit_location),
         key("location_service", &S::location_service), key("location_establishment", &S::location_establishment),
         key("location_city", &S::location_city), key("location_department", &S::location_department),
         key("location_region", &S::location_region), key("location_country", &S::location_country),
         key("profile_folder_path", &S::profile_folder_path)},
        c.ui);
  });
  section("web_fetch", [&](const toml::node& n, const std::string& p) {
    using S = WebFetchConfig;
    return read_table<S>(n, p, "WebFetchConfig",
                         {key("timeout_secs", &S::timeout_secs), key("max_size_mb", &S::max_size_mb)}, c.web_fetch);
  });
  section("compression", [&](const toml::node& n, const std::string& p) {
    using S = CompressionConfig;
    return read_table<S>(n, p, "CompressionConfig",
                         {key("min_words", &S::min_words), key("max_words", &S::max_words), key("ratio", &S::ratio)},
                         c.compression);
  });
  section("ocr", [&](const toml::node& n, const std::string& p) {
    using S = OcrConfig;
    return read_table<S>(
        n, p, "OcrConfig",
        {key("api_url", &S::api_url), key("api_key_env", &S::api_key_env), key("api_key_url", &S::api_key_url),
         key("default_model", &S::default_model), key("dpi", &S::dpi), key("prompt", &S::prompt)},
        c.ocr);
  });
  section("embeddings", [&](const toml::node& n, const std::string& p) {
    using S = EmbeddingsConfig;
    return read_table<S>(
        n, p, "EmbeddingsConfig",
        {key("api_url", &S::api_url), key("api_key_env", &S::api_key_env), key("api_key_url", &S::api_key_url),
         key("model", &S::model), key("timeout_secs", &S::timeout_secs), key("dimensions", &S::dimensions),
         key("batch_size", &S::batch_size), key("request_delay_ms", &S::request_delay_ms)},
        c.embeddings);
  });
  section("rag", [&](const toml::node& n, const std::string& p) {
    using S = RagConfig;
    return read_table<S>(n, p, "RagConfig",
                         {key("enabled", &S::enabled), key("database_path", &S::database_path),
                          key("database_filename", &S::database_filename), key("top_k", &S::top_k),
                          key("vector_weight", &S::vector_weight), key("collections_url", &S::collections_url),
                          key("search_url", &S::search_url), key("etalab_enabled", &S::etalab_enabled),
                          key("etalab_selected_collection_ids", &S::etalab_selected_collection_ids)},
                         c.rag);
  });

  for (const auto& [name, n] : in_file_order(root)) {
    auto s = std::find_if(sections.begin(), sections.end(), [&](const auto& sec) { return sec.first == name; });
    if (s == sections.end()) continue;  // unknown section: skipped
    PV_TRY(s->second(*n, std::string(name)));
  }
  return {};
}

}  // namespace

pv::Result<Config, std::string> parse_config(std::string_view toml_text) {
  toml::table root;
  try {
    root = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    return pv::Err(
        fmt::format("{} at line {} column {}", e.description(), e.source().begin.line, e.source().begin.column));
  } catch (const std::exception& e) {
    return pv::Err(std::string(e.what()));
  }
  Config c;
  PV_TRY(read_config(root, c));
  return c;
}

// ------------------------------------------------------------------ writing

namespace {

bool is_bare_key(std::string_view k) {
  if (k.empty()) return false;
  for (char ch : k) {
    bool ok =
        (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += fmt::format("\\u{:04X}", ch);
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  out.push_back('"');
  return out;
}

class TomlOut {
 public:
  void header(std::string_view name) {
    if (!text_.empty()) text_ += "\n";
    text_ += fmt::format("[{}]\n", name);
    section_ = std::string(name);
  }
  void str(std::string_view k, std::string_view v) { line(k, toml_string(v)); }
  void boolean(std::string_view k, bool v) { line(k, v ? "true" : "false"); }
  void uint(std::string_view k, uint64_t v) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) && error_.empty())
      error_ = fmt::format("value {} of key `{}.{}` is out of range for a TOML integer", v, section_, k);
    line(k, fmt::format("{}", v));
  }
  void flt(std::string_view k, double v) { line(k, pv::json::format_plain(v)); }
  void ids(std::string_view k, const std::vector<uint32_t>& v) {
    if (v.size() <= 1) {
      line(k, v.empty() ? "[]" : fmt::format("[{}]", v[0]));
      return;
    }
    std::string s = "[\n";
    for (uint32_t id : v) s += fmt::format("    {},\n", id);
    s += "]";
    line(k, s);
  }
  const std::string& error() const { return error_; }
  std::string take() { return std::move(text_); }

 private:
  void line(std::string_view k, std::string_view v) { text_ += fmt::format("{} = {}\n", k, v); }
  std::string text_;
  std::string section_;
  std::string error_;
};

}  // namespace

pv::Result<std::string, std::string> write_config(const Config& c) {
  TomlOut o;
  o.header("audio");
  o.uint("sample_rate", c.audio.sample_rate);
  o.uint("channels", c.audio.channels);
  o.uint("bits_per_sample", c.audio.bits_per_sample);
  o.str("default_device", c.audio.default_device);
  o.uint("chunk_size_mb", c.audio.chunk_size_mb);
  o.flt("min_duration_seconds", c.audio.min_duration_seconds);

  o.header("speakes");
  o.str("api_url", c.speakes.api_url);
  o.str("health_url", c.speakes.health_url);
  o.str("whisper_model", c.speakes.whisper_model);
  o.str("language", c.speakes.language);
  o.str("response_format", c.speakes.response_format);
  o.str("api_key_env", c.speakes.api_key_env);
  o.uint("timeout_secs", c.speakes.timeout_secs);
  o.str("api_key_url", c.speakes.api_key_url);

  o.header("llm");
  o.str("api_url", c.llm.api_url);
  o.str("api_key_env", c.llm.api_key_env);
  o.str("api_key_url", c.llm.api_key_url);
  o.str("default_model", c.llm.default_model);
  o.uint("max_tokens", c.llm.max_tokens);
  o.uint("timeout_secs", c.llm.timeout_secs);
  if (c.llm.models.empty()) o.header("llm.models");
  for (const auto& [name, info] : c.llm.models) {
    o.header("llm.models." + (is_bare_key(name) ? name : toml_string(name)));
    o.str("model_name", info.model_name);
    o.boolean("vision", info.vision);
  }

  o.header("http");
  o.uint("timeout_secs", c.http.timeout_secs);
  o.uint("health_check_interval_secs", c.http.health_check_interval_secs);

  o.header("ui");
  o.boolean("timestamp", c.ui.timestamp);
  o.boolean("transmit_location", c.ui.transmit_location);
  o.str("location_service", c.ui.location_service);
  o.str("location_establishment", c.ui.location_establishment);
  o.str("location_city", c.ui.location_city);
  o.str("location_department", c.ui.location_department);
  o.str("location_region", c.ui.location_region);
  o.str("location_country", c.ui.location_country);
  o.str("profile_folder_path", c.ui.profile_folder_path);

  o.header("web_fetch");
  o.uint("timeout_secs", c.web_fetch.timeout_secs);
  o.uint("max_size_mb", c.web_fetch.max_size_mb);

  o.header("compression");
  o.uint("min_words", c.compression.min_words);
  o.uint("max_words", c.compression.max_words);
  o.flt("ratio", static_cast<double>(c.compression.ratio));

  o.header("ocr");
  o.str("api_url", c.ocr.api_url);
  o.str("api_key_env", c.ocr.api_key_env);
  o.str("api_key_url", c.ocr.api_key_url);
  o.str("default_model", c.ocr.default_model);
  o.uint("dpi", c.ocr.dpi);
  o.str("prompt", c.ocr.prompt);

  o.header("embeddings");
  o.str("api_url", c.embeddings.api_url);
  o.str("api_key_env", c.embeddings.api_key_env);
  o.str("api_key_url", c.embeddings.api_key_url);
  o.str("model", c.embeddings.model);
  o.uint("timeout_secs", c.embeddings.timeout_secs);
  if (c.embeddings.dimensions) o.uint("dimensions", *c.embeddings.dimensions);
  if (c.embeddings.batch_size) o.uint("batch_size", *c.embeddings.batch_size);
  o.uint("request_delay_ms", c.embeddings.request_delay_ms);

  o.header("rag");
  o.boolean("enabled", c.rag.enabled);
  o.str("database_path", c.rag.database_path);
  o.str("database_filename", c.rag.database_filename);
  o.uint("top_k", c.rag.top_k);
  o.flt("vector_weight", static_cast<double>(c.rag.vector_weight));
  o.str("collections_url", c.rag.collections_url);
  o.str("search_url", c.rag.search_url);
  o.boolean("etalab_enabled", c.rag.etalab_enabled);
  o.ids("etalab_selected_collection_ids", c.rag.etalab_selected_collection_ids);

  if (!o.error().empty()) return pv::Err(o.error());
  return o.take();
}

}  // namespace parlevox::config
