#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../api/loopback_key_server.h"
#include "config/build_settings.h"
#include "config/config.h"
#include "config/console.h"
#include "config/default_config.h"
#include "config/load.h"

namespace {

namespace fs = std::filesystem;
using namespace parlevox::config;
using console::Capture;

const std::string kBase = build::kServiceBaseUrl;
const std::string kKeyUrl = build::kApiKeyUrl;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pv-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path file() const { return path_ / "parlevox_config.toml"; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The key step reads the environment: keep it empty for these tests.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("ALBERT_API_KEY"); }
  LoadOptions in(const TempDir& dir) {
    LoadOptions o;
    o.directory = dir.path();
    return o;
  }
};

// The saved form of the record's own defaults.
std::string saved_defaults() {
  return "[audio]\n"
         "sample_rate = 16000\n"
         "channels = 1\n"
         "bits_per_sample = 16\n"
         "default_device = \"\"\n"
         "chunk_size_mb = 20\n"
         "min_duration_seconds = 0.5\n"
         "\n"
         "[speakes]\n"
         "api_url = \"" +
         kBase +
         "/v1/audio/transcriptions\"\n"
         "health_url = \"" +
         kBase +
         "/health\"\n"
         "whisper_model = \"deepdml/faster-whisper-large-v3-turbo-ct2\"\n"
         "language = \"fr\"\n"
         "response_format = \"text\"\n"
         "api_key_env = \"\"\n"
         "timeout_secs = 60\n"
         "api_key_url = \"" +
         kKeyUrl +
         "\"\n"
         "\n"
         "[llm]\n"
         "api_url = \"" +
         kBase +
         "/v1/chat/completions\"\n"
         "api_key_env = \"ALBERT_API_KEY\"\n"
         "api_key_url = \"" +
         kKeyUrl +
         "\"\n"
         "default_model = \"openweight-small\"\n"
         "max_tokens = 200000\n"
         "timeout_secs = 60\n"
         "\n"
         "[llm.models.Grand]\n"
         "model_name = \"openweight-large\"\n"
         "vision = false\n"
         "\n"
         "[llm.models.Moyen]\n"
         "model_name = \"openweight-medium\"\n"
         "vision = true\n"
         "\n"
         "[llm.models.Petit]\n"
         "model_name = \"openweight-small\"\n"
         "vision = true\n"
         "\n"
         "[http]\n"
         "timeout_secs = 30\n"
         "health_check_interval_secs = 3\n"
         "\n"
         "[ui]\n"
         "timestamp = false\n"
         "transmit_location = false\n"
         "location_service = \"\"\n"
         "location_establishment = \"\"\n"
         "location_city = \"\"\n"
         "location_department = \"\"\n"
         "location_region = \"\"\n"
         "location_country = \"France\"\n"
         "profile_folder_path = \"\"\n"
         "\n"
         "[web_fetch]\n"
         "timeout_secs = 5\n"
         "max_size_mb = 5\n"
         "\n"
         "[compression]\n"
         "min_words = 800\n"
         "max_words = 1600\n"
         "ratio = 0.25\n"
         "\n"
         "[ocr]\n"
         "api_url = \"" +
         kBase +
         "/v1/ocr-beta\"\n"
         "api_key_env = \"ALBERT_API_KEY\"\n"
         "api_key_url = \"" +
         kKeyUrl +
         "\"\n"
         "default_model = \"mistralai/Mistral-Small-3.2-24B-Instruct-2506\"\n"
         "dpi = 150\n"
         "prompt = \"" +
         std::string(kDefaultOcrPrompt) +
         "\"\n"
         "\n"
         "[embeddings]\n"
         "api_url = \"" +
         kBase +
         "/v1/embeddings\"\n"
         "api_key_env = \"ALBERT_API_KEY\"\n"
         "api_key_url = \"" +
         kKeyUrl +
         "\"\n"
         "model = \"openweight-embeddings\"\n"
         "timeout_secs = 60\n"
         "batch_size = 10\n"
         "request_delay_ms = 500\n"
         "\n"
         "[rag]\n"
         "enabled = false\n"
         "database_path = \"./documents_database\"\n"
         "database_filename = \"rag_database.vexil\"\n"
         "top_k = 5\n"
         "vector_weight = 0.699999988079071\n"
         "collections_url = \"" +
         kBase +
         "/v1/collections\"\n"
         "search_url = \"" +
         kBase +
         "/v1/search\"\n"
         "etalab_enabled = false\n"
         "etalab_selected_collection_ids = []\n";
}

TEST(DefaultConfigText, ShapeAndValues) {
  std::string_view text = DEFAULT_CONFIG_TOML;
  auto lines = lines_of(text);
  EXPECT_EQ(lines.size(), 86u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("\n\n\n"), std::string_view::npos);
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  std::vector<std::string> headers;
  int keys = 0;
  int blanks = 0;
  for (const auto& l : lines) {
    if (l.empty()) {
      ++blanks;
    } else if (l.front() == '[') {
      headers.push_back(l);
    } else {
      EXPECT_NE(l.find(" = "), std::string::npos) << l;
      ++keys;
    }
  }
  EXPECT_EQ(headers, (std::vector<std::string>{"[audio]", "[speakes]", "[llm]", "[llm.models.Moyen]",
                                               "[llm.models.Petit]", "[llm.models.Grand]", "[http]", "[ui]",
                                               "[web_fetch]", "[compression]", "[ocr]", "[embeddings]", "[rag]"}));
  EXPECT_EQ(keys, 61);
  EXPECT_EQ(blanks, 12);
  EXPECT_EQ(lines.front(), "[audio]");
  EXPECT_EQ(lines.back(), "search_url = \"" + kBase + "/v1/search\"");
  EXPECT_EQ(lines[14], "api_key_url = \"" + kKeyUrl + "\"");  // before timeout_secs in [speakes]
  EXPECT_EQ(lines[15], "timeout_secs = 60");
  EXPECT_EQ(std::string(kDefaultOcrPrompt).size(), 444u);

  auto c = parse_config(text);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->audio.default_device, "Default Audio Device");
  EXPECT_EQ(c->audio.chunk_size_mb, 10u);
  EXPECT_EQ(c->audio.min_duration_seconds, 0.5);
  EXPECT_EQ(c->speakes.whisper_model, "openweight-audio");
  EXPECT_EQ(c->speakes.api_key_env, "ALBERT_API_KEY");
  EXPECT_EQ(c->embeddings.dimensions, std::optional<uint32_t>(1024));
  EXPECT_EQ(c->embeddings.request_delay_ms, 500u);
  EXPECT_TRUE(c->rag.enabled);
  EXPECT_FALSE(c->rag.etalab_enabled);
  EXPECT_EQ(c->ocr.prompt, kDefaultOcrPrompt);
  EXPECT_EQ(c->llm.models, (std::map<std::string, ModelInfo>{{"Moyen", {"openweight-medium", true}},
                                                             {"Petit", {"openweight-small", true}},
                                                             {"Grand", {"openweight-large", false}}}));
  EXPECT_EQ(c->llm.models.at("Petit").model_name, c->llm.default_model);
  EXPECT_EQ(c->speakes.api_key, "");
}

TEST(ConfigRecord, ReadingRules) {
  struct Case {
    const char* toml;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"", nullptr},
      {"[rag]\ntop_k = 9\n", nullptr},
      {"[llm.models.Grand]\nmodel_name = \"g\"\n", nullptr},
      {"[llm.models.Tiny]\nvision = true\n", "missing field `model_name` for key `llm.models.Tiny` at line 1 column 1"},
      {"[audio]\nchannels = 70000\n",
       "invalid value: integer `70000`, expected u16 for key `audio.channels` at line 2 column 12"},
      {"[audio]\nsample_rate = -1\n", "invalid value: integer `-1`, expected u32 for key `audio.sample_rate`"},
      {"[rag]\ntop_k = 5.0\n", "invalid type: floating point `5.0`, expected u64 for key `rag.top_k`"},
      {"[rag]\ntop_k = -1\n", "invalid value: integer `-1`, expected u64 for key `rag.top_k`"},
      {"[rag]\nenabled = \"yes\"\n", "invalid type: string \"yes\", expected a boolean for key `rag.enabled`"},
      {"[rag]\netalab_selected_collection_ids = [3, -7]\n",
       "invalid value: integer `-7`, expected u32 for key `rag.etalab_selected_collection_ids`"},
      {"[rag]\netalab_selected_collection_ids = [\"a\"]\n",
       "invalid type: string \"a\", expected u32 for key `rag.etalab_selected_collection_ids`"},
      {"audio = 5\n", "invalid type: integer `5`, expected struct AudioConfig for key `audio`"},
      {"[llm]\nmodels = 3\n", "invalid type: integer `3`, expected a map for key `llm.models`"},
      {"[llm.models]\nTiny = 1\n", "invalid type: integer `1`, expected struct ModelInfo for key `llm.models.Tiny`"},
      {"[ui]\ntimestamp = true\ntimestamp = false\n", "at line 3"},
      {"[ui\n", "at line 1"},
      {"[Audio]\nsample_rate = \"x\"\n[other]\nk = 1\n[audio]\nsome = [1, [2]]\napi_key = 3\n", nullptr},
      {"[compression]\nratio = 1\n[audio]\nmin_duration_seconds = 2\n", nullptr},
      {"ui = { timestamp = true }\n", nullptr},
      // Of two faults, the one met first in the file is reported.
      {"[audio]\nchannels = \"x\"\nsample_rate = \"y\"\n", "for key `audio.channels` at line 2"},
      {"[rag]\ntop_k = -1\n[audio]\nchannels = -1\n", "for key `rag.top_k` at line 2"},
      {"[llm.models.Zed]\nvision = 1\n[llm.models.Alpha]\nvision = 2\n", "for key `llm.models.Zed.vision`"},
  };
  for (const auto& c : cases) {
    auto r = parse_config(c.toml);
    if (!c.error) {
      EXPECT_TRUE(r) << c.toml << " -> " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.toml;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << c.toml << " -> " << r.error();
    }
  }
}

TEST(ConfigRecord, ValuesReadAndReplaced) {
  EXPECT_EQ(*parse_config(""), Config{});
  auto rag = parse_config("[rag]\ntop_k = 9\n");
  Config expected;
  expected.rag.top_k = 9;
  EXPECT_EQ(*rag, expected);

  auto models = parse_config("[llm.models.Grand]\nmodel_name = \"g\"\n");
  EXPECT_EQ(models->llm.models, (std::map<std::string, ModelInfo>{{"Grand", {"g", false}}}));
  EXPECT_TRUE(parse_config("[llm.models]\n")->llm.models.empty());

  auto mixed = parse_config(
      "[compression]\nratio = 1\n[audio]\nmin_duration_seconds = 2\n"
      "[rag]\netalab_selected_collection_ids = [3, 7]\nvector_weight = 0.7\n");
  EXPECT_EQ(mixed->compression.ratio, 1.0f);
  EXPECT_EQ(mixed->audio.min_duration_seconds, 2.0);
  EXPECT_EQ(mixed->rag.etalab_selected_collection_ids, (std::vector<uint32_t>{3, 7}));
  EXPECT_EQ(mixed->rag.vector_weight, 0.7f);

  auto skipped = parse_config("[Audio]\nsample_rate = \"x\"\n[audio]\nsome = [1, [2]]\n[llm]\napi_key = \"k\"\n");
  EXPECT_EQ(*skipped, Config{});
}

TEST(ConfigRecord, WrittenLayout) {
  auto text = write_config(Config{});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, saved_defaults());

  Config c;
  c.rag.etalab_selected_collection_ids = {12};
  c.embeddings.dimensions = 1024;
  c.embeddings.batch_size.reset();
  c.llm.models = {{"Très grand", {"m\"x", true}}};
  c.llm.api_key = "secret-key";
  c.audio.min_duration_seconds = 1;
  auto t = write_config(c);
  ASSERT_TRUE(t);
  EXPECT_NE(t->find("etalab_selected_collection_ids = [12]\n"), std::string::npos);
  EXPECT_NE(t->find("timeout_secs = 60\ndimensions = 1024\nrequest_delay_ms = 500\n"), std::string::npos);
  EXPECT_NE(
      t->find("timeout_secs = 60\n\n[llm.models.\"Très grand\"]\nmodel_name = \"m\\\"x\"\nvision = true\n\n[http]\n"),
      std::string::npos)
      << *t;
  EXPECT_NE(t->find("min_duration_seconds = 1.0\n"), std::string::npos);
  EXPECT_EQ(t->find("secret-key"), std::string::npos);
  EXPECT_EQ(t->find("api_key ="), std::string::npos);

  c.rag.etalab_selected_collection_ids = {3, 7};
  c.llm.models.clear();
  t = write_config(c);
  EXPECT_NE(t->find("etalab_selected_collection_ids = [\n    3,\n    7,\n]\n"), std::string::npos) << *t;
  EXPECT_NE(t->find("timeout_secs = 60\n\n[llm.models]\n\n[http]\n"), std::string::npos) << *t;

  // Written, then read back: the same record, the keys apart.
  c.llm.models = {{"A", {"a", true}}, {"B", {"b", false}}};
  c.ui.location_city = "Saint-Étienne \\ \"centre\"\n\t";
  auto back = parse_config(*write_config(c));
  ASSERT_TRUE(back) << back.error();
  Config keyless = c;
  keyless.llm.api_key.clear();
  keyless.embeddings.batch_size = 10;  // an unset batch size reads back as 10
  EXPECT_EQ(*back, keyless);

  c.http.timeout_secs = 1ull << 63;
  auto too_big = write_config(c);
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error().find("http.timeout_secs"), std::string::npos) << too_big.error();
}

TEST_F(ConfigTest, MissingFileWritesTheDefaultTextAndUsesTheRecordDefaults) {
  TempDir dir;
  Capture capture;
  Config c = load_config(in(dir));
  EXPECT_EQ(read_file(dir.file()), DEFAULT_CONFIG_TOML);
  EXPECT_EQ(c, Config{});
  EXPECT_EQ(c.speakes.whisper_model, "deepdml/faster-whisper-large-v3-turbo-ct2");
  EXPECT_FALSE(c.rag.enabled);
  std::string t = capture.transcript();
  EXPECT_EQ(t.rfind("out: Configuration file 'parlevox_config.toml' not found, creating default config file...\n"
                    "out: Default configuration file created successfully\n",
                    0),
            0u)
      << t;
  // The key step ran once per section: no key server, so each download fails
  // at once and the environment decides.
  const std::string no_server = "out: Récupération URL échouée () : Échec de la requête HTTP : builder error\n";
  EXPECT_EQ(t.substr(t.find(no_server)), no_server + "err: Variable d'environnement  non trouvée\n" + no_server +
                                             "err: Variable d'environnement ALBERT_API_KEY non trouvée\n" + no_server +
                                             "err: Variable d'environnement ALBERT_API_KEY non trouvée\n" + no_server +
                                             "err: Variable d'environnement ALBERT_API_KEY non trouvée\n");

  // The next start reads the file.
  Capture again;
  Config next = load_config(in(dir));
  EXPECT_TRUE(next.rag.enabled);
  EXPECT_EQ(next.speakes.whisper_model, "openweight-audio");
  EXPECT_EQ(again.pieces().front().second, "Configuration loaded from 'parlevox_config.toml'\n");
}

TEST_F(ConfigTest, DefaultTextCannotBeWritten) {
  TempDir dir;
  LoadOptions o;
  o.directory = dir.path() / "missing-sub-dir";
  Capture capture;
  Config c = load_config(o);
  EXPECT_EQ(c, Config{});
  EXPECT_EQ(capture.pieces()[1].second,
            "Failed to create default config file: Failed to write default config file 'parlevox_config.toml': No "
            "such file or directory (os error 2)\n");
  EXPECT_EQ(capture.pieces()[1].first, console::Stream::Err);
}

TEST_F(ConfigTest, UnusableFilesFallBackAndStayUntouched) {
  struct Case {
    std::string content;  // "<dir>": a directory of that name
    std::string message;
  };
  const Case cases[] = {
      {"[ui]\ntimestamp = \"yes\"\n# comment\n",
       "Failed to parse config file 'parlevox_config.toml': invalid type: string \"yes\", expected a boolean for key "
       "`ui.timestamp` at line 2 column 13, using defaults\n"},
      {"[llm.models.Tiny]\nvision = true\n",
       "Failed to parse config file 'parlevox_config.toml': missing field `model_name` for key `llm.models.Tiny` at "
       "line 1 column 1, using defaults\n"},
      {"[ui]\ntimestamp = \xff\n",
       "Failed to read config file 'parlevox_config.toml': stream did not contain valid UTF-8, using defaults\n"},
      {"<dir>", "Failed to read config file 'parlevox_config.toml': Is a directory (os error 21), using defaults\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content == "<dir>") {
      fs::create_directory(dir.file());
    } else {
      write_file(dir.file(), c.content);
    }
    Capture capture;
    Config got = load_config(in(dir));
    EXPECT_EQ(got, Config{}) << c.content;
    auto pieces = capture.pieces();
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces[0].first, console::Stream::Err);
    EXPECT_EQ(pieces[0].second, c.message);
    EXPECT_EQ(pieces.size(), 1u + 4u * 2u) << "one key step after the failure, two lines per section";
    if (c.content != "<dir>") {
      EXPECT_EQ(read_file(dir.file()), c.content);
    } else {
      EXPECT_TRUE(fs::is_directory(dir.file()));
    }
  }
}

TEST_F(ConfigTest, LoadSaveRoundTripOfTheDefaultText) {
  TempDir dir;
  write_file(dir.file(), std::string(DEFAULT_CONFIG_TOML) + "[unknown]\nx = 1\n");
  Config c = load_config(in(dir));
  ASSERT_TRUE(c.rag.enabled);
  c.rag.etalab_selected_collection_ids = {3, 7};
  Capture capture;
  ASSERT_TRUE(save_config(c, dir.path()));
  EXPECT_EQ(capture.transcript(), "out: Configuration saved to 'parlevox_config.toml'\n");
  std::string saved = read_file(dir.file());
  // The default text's values in the saved layout, the four keys it lacks added.
  std::string expected = saved_defaults();
  auto set = [&](const std::string& from, const std::string& to) {
    size_t at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  set("default_device = \"\"", "default_device = \"Default Audio Device\"");
  set("chunk_size_mb = 20", "chunk_size_mb = 10");
  set("whisper_model = \"deepdml/faster-whisper-large-v3-turbo-ct2\"", "whisper_model = \"openweight-audio\"");
  set("api_key_env = \"\"", "api_key_env = \"ALBERT_API_KEY\"");
  set("timeout_secs = 60\nbatch_size", "timeout_secs = 60\ndimensions = 1024\nbatch_size");
  set("enabled = false\ndatabase_path", "enabled = true\ndatabase_path");
  set("etalab_selected_collection_ids = []\n", "etalab_selected_collection_ids = [\n    3,\n    7,\n]\n");
  EXPECT_EQ(saved, expected);
  EXPECT_EQ(saved.find("[unknown]"), std::string::npos);

  Config back = load_config(in(dir));
  EXPECT_EQ(back, c);
}

TEST_F(ConfigTest, SavesAreSafeAndChainFromTheLastSave) {
  TempDir dir;
  Config first = load_config(in(dir));
  first.ui.location_city = "Lyon";
  ASSERT_TRUE(save_config(first, dir.path()));
  Config second = clone_config();
  EXPECT_EQ(second.ui.location_city, "Lyon");
  second.rag.etalab_enabled = true;
  ASSERT_TRUE(save_config(second, dir.path()));
  Config back = load_config(in(dir));
  EXPECT_EQ(back.ui.location_city, "Lyon");
  EXPECT_TRUE(back.rag.etalab_enabled);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // The file's mode is kept.
  ::chmod(dir.file().c_str(), 0640);
  ASSERT_TRUE(save_config(back, dir.path()));
  EXPECT_EQ(fs::status(dir.file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // Through a symbolic link the target is replaced and the link stays.
  TempDir other;
  fs::rename(dir.file(), other.file());
  fs::create_symlink(other.file(), dir.file());
  back.ui.location_city = "Nantes";
  ASSERT_TRUE(save_config(back, dir.path()));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.file())));
  EXPECT_NE(read_file(other.file()).find("location_city = \"Nantes\""), std::string::npos);
}

TEST_F(ConfigTest, FailedSavesReportWithoutPrinting) {
  TempDir dir;
  fs::create_directory(dir.file());
  Capture capture;
  auto r = save_config(Config{}, dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to write config file 'parlevox_config.toml': Is a directory (os error 21)");

  TempDir dir2;
  write_file(dir2.file(), "[ui]\n");
  Config big;
  big.web_fetch.max_size_mb = ~0ull;
  auto s = save_config(big, dir2.path());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("Failed to serialize config: ", 0), 0u) << s.error();
  EXPECT_EQ(read_file(dir2.file()), "[ui]\n");
  EXPECT_TRUE(capture.pieces().empty());
}

TEST_F(ConfigTest, ReadOnlyFileIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "file modes do not bind the super-user";
  TempDir dir;
  write_file(dir.file(), "[ui]\n");
  ::chmod(dir.file().c_str(), 0444);
  Capture capture;
  auto r = save_config(Config{}, dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to write config file 'parlevox_config.toml': Permission denied (os error 13)");
  EXPECT_EQ(read_file(dir.file()), "[ui]\n");
  EXPECT_TRUE(capture.pieces().empty());
}

// A directory that takes no new entry while its files stay writable: made
// immutable for the super-user (whom file modes do not bind), read-only
// otherwise. Undone when it goes.
class ClosedDirectory {
 public:
  explicit ClosedDirectory(const fs::path& dir) : dir_(dir) {
    if (::geteuid() != 0) {
      closed_ = ::chmod(dir_.c_str(), 0555) == 0;
      return;
    }
    fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags_ = flags;
      flags |= FS_IMMUTABLE_FL;
      closed_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~ClosedDirectory() {
    if (fd_ >= 0) {
      if (closed_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
      ::close(fd_);
    } else if (closed_) {
      ::chmod(dir_.c_str(), 0755);
    }
  }
  bool closed() const { return closed_; }

 private:
  fs::path dir_;
  int fd_ = -1;
  int flags_ = 0;
  bool closed_ = false;
};

TEST_F(ConfigTest, WritableFileInADirectoryThatTakesNoNewFileIsSaved) {
  TempDir dir;
  write_file(dir.file(), "[ui]\nlocation_city = \"Lyon\"\n");
  Config c = load_config(in(dir));
  c.ui.location_city = "Brest";
  {
    ClosedDirectory closed(dir.path());
    if (!closed.closed()) GTEST_SKIP() << "this file system cannot close a directory to new files";
    Capture capture;
    auto r = save_config(c, dir.path());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(capture.out(), "Configuration saved to 'parlevox_config.toml'\n");
  }
  EXPECT_EQ(read_file(dir.file()), *write_config(c));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // A missing file still cannot be created there.
  fs::remove(dir.file());
  ClosedDirectory closed(dir.path());
  Capture capture;
  auto r = save_config(c, dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to write config file 'parlevox_config.toml': ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(dir.file()));
}

TEST_F(ConfigTest, KeysComeFromTheKeyServerNamedInTheFile) {
  testing_support::LoopbackServer server;
  server.route("/llm.key", {200, parlevox::api::key_fetch::encode_key_file("cle-llm", build::kKeyXorByte) + "\r\n"});
  server.route("/down.key", {503, ""});
  ::setenv("PV_TEST_CONFIG_KEY", "cle-env", 1);
  TempDir dir;
  write_file(dir.file(), "[speakes]\napi_key_env = \"PV_TEST_CONFIG_KEY\"\napi_key_url = \"" + server.url("/down.key") +
                             "\"\n[llm]\napi_key_url = \"" + server.url("/llm.key") +
                             "\"\n[ocr]\napi_key_url = \"\"\n[embeddings]\napi_key_url = \"\"\n");
  LoadOptions o = in(dir);
  o.keys = parlevox::api::key_fetch::Options{};
  o.keys->time_limit = std::chrono::milliseconds(2000);
  Capture capture;
  Config c = load_config(o);
  ::unsetenv("PV_TEST_CONFIG_KEY");
  EXPECT_EQ(c.speakes.api_key, "cle-env");
  EXPECT_EQ(c.llm.api_key, "cle-llm");
  EXPECT_EQ(c.ocr.api_key, "");
  EXPECT_EQ(c.embeddings.api_key, "");
  EXPECT_EQ(capture.transcript(),
            "out: Configuration loaded from 'parlevox_config.toml'\n"
            "out: Récupération URL échouée (" +
                server.url("/down.key") +
                ") : Erreur HTTP : 503 Service Unavailable\n"
                "out: Clé API chargée depuis la variable d'environnement PV_TEST_CONFIG_KEY\n"
                "out: Clé API récupérée depuis " +
                server.url("/llm.key") +
                " et déchiffrée avec succès\n"
                "out: Récupération URL échouée () : Échec de la requête HTTP : builder error\n"
                "err: Variable d'environnement ALBERT_API_KEY non trouvée\n"
                "out: Récupération URL échouée () : Échec de la requête HTTP : builder error\n"
                "err: Variable d'environnement ALBERT_API_KEY non trouvée\n");
  // Saved again, the keys stay out of the file.
  ASSERT_TRUE(save_config(c, dir.path()));
  std::string saved = read_file(dir.file());
  EXPECT_EQ(saved.find("cle-"), std::string::npos);
  EXPECT_NE(saved.find("api_key_url = \"" + server.url("/llm.key") + "\""), std::string::npos);
}

TEST_F(ConfigTest, ProcessWideValueIsLoadedOnceForConcurrentFirstUsers) {
  TempDir dir;
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  Capture capture;
  std::vector<const Config*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &CONFIG(); });
  for (auto& t : threads) t.join();
  fs::current_path(old);
  for (const Config* p : seen) EXPECT_EQ(p, &CONFIG());
  EXPECT_EQ(&global_config(), &CONFIG());
  EXPECT_TRUE(fs::exists(dir.file()));
  std::string t = capture.transcript();
  size_t count = 0;
  for (size_t at = 0; (at = t.find("not found, creating default", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 1u);

  // A save leaves the loaded value as it was.
  Config copy = clone_config();
  copy.ui.location_city = "Brest";
  ASSERT_TRUE(save_config(copy, dir.path()));
  EXPECT_EQ(CONFIG().ui.location_city, "");
}

}  // namespace
