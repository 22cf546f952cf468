// Local retrieval, in process, against the loopback fake service.
//
// Indexing: a generated folder (PV_BENCH_RAG_DOCS documents, 1,000 by
// default: mostly text and Markdown, some Word, OpenDocument and PDF files)
// indexed by the effect three times: a first run, an unchanged rerun and a
// run with one changed file. Beside them, in the same process, the floor the
// run cannot go below: the fixed pauses of a run, the text extraction of
// every file alone, and the embeddings round trips of every chunk alone. The
// embeddings requests are sent without the configured pause between batches
// (request_delay_ms 0); what the default pause of 500 ms would add is
// reported as `default_delay_s`.
//
// Search: the search effect on tables of 10,000 and 100,000 chunks of 1,024
// floats (p50 and p95 over the iterations), beside the table's flat vector
// query on the same table plus one embeddings round trip.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "api/embeddings.h"
#include "bridge/effects.h"
#include "bridge/procedures.h"
#include "bridge/rag_effects.h"
#include "config/console.h"
#include "fake_service/fake_service.h"
#include "file_extraction/extract.h"
#include "rag/chunking.h"
#include "rag/database.h"
#include "vexildb/connection.h"
#include "vexildb/table.h"

namespace {

namespace fs = std::filesystem;
using namespace parlevox;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDims = 1024;
constexpr uint64_t kBatch = 10;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

size_t doc_count() {
  const char* v = getenv("PV_BENCH_RAG_DOCS");
  return v ? size_t(std::stoul(v)) : 1000;
}

// The process's one fake service, working directory and configuration.
struct World {
  pvtest::FakeService fake;
  fs::path dir;
  fs::path docs;
  size_t chunks_first_run = 0;

  World() {
    char tmpl[] = "/tmp/pv_bench_rag_XXXXXX";
    dir = mkdtemp(tmpl);
    docs = dir / "docs";
    fs::current_path(dir);
    setenv("ALBERT_API_KEY", "cle-de-bench", 1);
    std::ofstream(dir / "parlevox_config.toml")
        << "[embeddings]\napi_url = \"" << fake.url("/v1/embeddings") << "\"\napi_key_env = \"ALBERT_API_KEY\"\n"
        << "api_key_url = \"\"\nmodel = \"m\"\ndimensions = " << kDims << "\nbatch_size = " << kBatch
        << "\nrequest_delay_ms = 0\n[rag]\nenabled = true\ndatabase_filename = \"rag_database.vexil\"\n";
    make_folder();
  }
  ~World() { fs::remove_all(dir); }

  static std::string words(std::mt19937& rng, size_t n) {
    static const char* kWords[] = {"bibliothèque", "conseil", "budget",  "horaires",  "rénovation",
                                   "commune",      "école",   "piscine", "transport", "marché",
                                   "association",  "culture", "sport",   "jardin",    "musée",
                                   "voirie",       "santé",   "emploi",  "logement",  "environnement"};
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      if (i) s += (i % 12 == 0) ? ".\n" : " ";
      s += kWords[rng() % 20];
    }
    return s + ".\n";
  }

  void make_folder() {
    fs::create_directories(docs);
    std::mt19937 rng(7);
    const fs::path fixtures = fs::path(PV_SOURCE_ROOT) / "tests/e2e/rag/fixtures/docs";
    const size_t n = doc_count();
    for (size_t i = 0; i < n; ++i) {
      std::string name = "doc" + std::to_string(i);
      switch (i % 50) {
        case 0:
          fs::copy_file(fixtures / "rapport.docx", docs / (name + ".docx"));
          break;
        case 1:
          fs::copy_file(fixtures / "compte_rendu.odt", docs / (name + ".odt"));
          break;
        case 2:
          fs::copy_file(fixtures / "fiche.pdf", docs / (name + ".pdf"));
          break;
        default:
          // About 1.5 KB: two or three chunks each.
          std::ofstream(docs / (name + (i % 2 ? ".md" : ".txt"))) << words(rng, 150);
      }
    }
  }
};

World& world() {
  static World w;
  return w;
}

// Runs effects on a loop of this thread, as the window's thread does.
struct EffectRunner {
  boost::asio::io_context io;
  bridge::StateHandle state{core::CoreState{}, io.get_executor()};
  EffectRunner() {
    auto services = std::make_shared<bridge::effects::EffectServices>();
    services->dialogs = std::make_shared<pv::dialogs::ScriptedDialogs>(std::vector<std::string>{});
    state.set_procedure(bridge::effects::make_procedure(services));
  }
  core::CoreState run(core::EffectList list) {
    auto guard = boost::asio::make_work_guard(io);
    boost::asio::co_spawn(io, bridge::effects::execute_effect(std::move(list), state),
                          [&](std::exception_ptr) { guard.reset(); });
    io.run();
    io.restart();
    return state.snapshot();
  }
};

size_t indexing_run(benchmark::State& st, const char* what) {
  World& w = world();
  EffectRunner runner;
  config::console::Capture quiet;
  auto start = Clock::now();
  auto s = runner.run({core::effect::IndexRagFolder{w.docs.string()}});
  double secs = seconds(Clock::now() - start);
  st.SetIterationTime(secs);
  size_t chunks = 0;
  std::string out = quiet.out();
  for (size_t p = out.find("📦 Total : "); p != std::string::npos; p = std::string::npos)
    chunks = std::stoul(out.substr(p + std::string("📦 Total : ").size()));
  bool ok = std::holds_alternative<core::indexing::Done>(s.rag_indexing_status);
  bool nothing_new =
      std::holds_alternative<core::indexing::Failed>(s.rag_indexing_status) &&
      std::get<core::indexing::Failed>(s.rag_indexing_status).message == "Aucun nouveau fichier à indexer";
  if (!ok && !nothing_new) st.SkipWithError((std::string(what) + " failed:\n" + quiet.err()).c_str());
  st.counters["docs_per_s"] = double(doc_count()) / secs;
  st.counters["chunks_per_s"] = double(chunks) / secs;
  st.counters["chunks"] = double(chunks);
  return chunks;
}

// The floor of a first run: the fixed pauses, extraction alone and the
// embeddings round trips alone.
struct Floor {
  double pauses = 0, extraction = 0, embeddings = 0;
  double total() const { return pauses + extraction + embeddings; }
};

Floor measure_floor() {
  World& w = world();
  config::console::Capture quiet;
  Floor f;
  const size_t n = doc_count();
  f.pauses = 0.100 + 0.050 * double(n);
  std::vector<std::string> texts;
  auto start = Clock::now();
  for (const auto& entry : fs::directory_iterator(w.docs)) {
    if (!entry.is_regular_file() || entry.path().filename().string()[0] == '.') continue;
    auto r = pv::runtime::block_on(file_extraction::extract_text_from_file(entry.path()));
    if (r) texts.push_back(std::move(r).value());
  }
  f.extraction = seconds(Clock::now() - start);
  std::vector<std::string> chunk_texts;
  auto settings = rag::chunking::default_chunker_settings();
  for (const auto& t : texts)
    for (auto& c : rag::chunking::chunk_document(settings, t, std::string("x"))) chunk_texts.push_back(c.text);
  auto client = api::embeddings::new_embeddings_client();
  start = Clock::now();
  auto v = pv::runtime::block_on(api::embeddings::generate_embeddings(*client, chunk_texts));
  f.embeddings = seconds(Clock::now() - start);
  if (!v) f.embeddings = -1;
  return f;
}

void BM_IndexFirstRun(benchmark::State& st) {
  for (auto _ : st) {
    world().chunks_first_run = indexing_run(st, "first run");
  }
  Floor f = measure_floor();
  st.counters["floor_s"] = f.total();
  st.counters["pauses_s"] = f.pauses;
  st.counters["extraction_s"] = f.extraction;
  st.counters["embeddings_s"] = f.embeddings;
  // The pauses between embeddings batches a default configuration adds.
  double batches = std::ceil(double(world().chunks_first_run) / double(kBatch));
  st.counters["default_delay_s"] = batches > 1 ? (batches - 1) * 0.5 : 0.0;
}

void BM_IndexUnchangedRerun(benchmark::State& st) {
  for (auto _ : st) indexing_run(st, "unchanged rerun");
}

void BM_IndexOneChangedFile(benchmark::State& st) {
  std::ofstream(world().docs / "doc3.md", std::ios::app) << "Une phrase ajoutée.\n";
  for (auto _ : st) indexing_run(st, "one changed file");
}

BENCHMARK(BM_IndexFirstRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IndexUnchangedRerun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IndexOneChangedFile)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// ---------------------------------------------------------------- search

// A database of `rows` chunks with random vectors, made once per size.
std::string search_database(size_t rows) {
  World& w = world();
  fs::path folder = w.dir / ("search_" + std::to_string(rows));
  std::string location = (folder / "rag_database.vexil").string();
  if (fs::exists(folder)) return location;
  config::console::Capture quiet;
  auto db = pv::runtime::block_on(rag::database::connect_database(location));
  if (!db || !pv::runtime::block_on(db->init_table(kDims))) return {};
  std::mt19937 rng(11);
  std::normal_distribution<float> gauss;
  const size_t step = 10000;
  for (size_t at = 0; at < rows; at += step) {
    std::vector<rag::DocumentChunk> chunks;
    rag::database::EmbeddingsMap map;
    for (size_t i = at; i < std::min(rows, at + step); ++i) {
      rag::DocumentChunk c;
      c.id = std::to_string(i);
      c.text = "Passage numéro " + std::to_string(i);
      c.metadata.filename = "doc" + std::to_string(i / 3) + ".txt";
      c.metadata.chunk_number = int32_t(i % 3);
      std::vector<float> v(kDims);
      for (auto& x : v) x = gauss(rng);
      map.emplace(c.id, std::move(v));
      chunks.push_back(std::move(c));
    }
    auto r = pv::runtime::block_on(db->insert_chunks(std::move(chunks), std::move(map), kDims, {}));
    if (!r) return {};
  }
  return location;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void BM_SearchEffect(benchmark::State& st) {
  std::string location = search_database(size_t(st.range(0)));
  if (location.empty()) {
    st.SkipWithError("could not build the table");
    return;
  }
  EffectRunner runner;
  std::vector<double> times;
  for (auto _ : st) {
    config::console::Capture quiet;
    auto start = Clock::now();
    auto s = runner.run({core::effect::SearchLocalRag{"horaires de la bibliothèque", location, 5}});
    double secs = seconds(Clock::now() - start);
    st.SetIterationTime(secs);
    times.push_back(secs);
    if (!s.local_rag_passages) st.SkipWithError(("search failed: " + quiet.err()).c_str());
  }
  st.counters["p50_ms"] = percentile(times, 0.5) * 1e3;
  st.counters["p95_ms"] = percentile(times, 0.95) * 1e3;
}

// The table's flat vector query on the same table plus one embeddings round
// trip: what the effect adds to them is its own cost.
void BM_TableQueryPlusEmbedding(benchmark::State& st) {
  std::string location = search_database(size_t(st.range(0)));
  if (location.empty()) {
    st.SkipWithError("could not build the table");
    return;
  }
  config::console::Capture quiet;
  auto client = api::embeddings::new_embeddings_client();
  auto conn = pv::runtime::block_on(vexildb::connection::connect(location).execute());
  if (!conn) {
    st.SkipWithError(conn.error().display().c_str());
    return;
  }
  auto table = pv::runtime::block_on((*conn)->open_table(std::string("document_chunks")));
  if (!table) {
    st.SkipWithError(table.error().display().c_str());
    return;
  }
  std::vector<double> times;
  for (auto _ : st) {
    auto start = Clock::now();
    auto v = pv::runtime::block_on(api::embeddings::generate_embedding(*client, "horaires de la bibliothèque"));
    auto batches = pv::runtime::block_on(table->vector_search(vexildb::VectorSearchQuery::nearest_to(*v, 5)));
    double secs = seconds(Clock::now() - start);
    st.SetIterationTime(secs);
    times.push_back(secs);
    if (!batches) st.SkipWithError(batches.error().display().c_str());
  }
  st.counters["p50_ms"] = percentile(times, 0.5) * 1e3;
  st.counters["p95_ms"] = percentile(times, 0.95) * 1e3;
}

// The parts of the effect's own cost: a connection with its table opened,
// and a new embeddings client.
void BM_ConnectAndOpenTable(benchmark::State& st) {
  std::string location = search_database(size_t(st.range(0)));
  config::console::Capture quiet;
  for (auto _ : st) {
    auto conn = pv::runtime::block_on(vexildb::connection::connect(location).execute());
    auto table = pv::runtime::block_on((*conn)->open_table(std::string("document_chunks")));
    if (!table) st.SkipWithError(table.error().display().c_str());
  }
}

void BM_NewEmbeddingsClient(benchmark::State& st) {
  config::console::Capture quiet;
  for (auto _ : st) benchmark::DoNotOptimize(api::embeddings::new_embeddings_client());
}

// The same query through a new connection and a new embeddings client each
// time, as the effect does: nothing of the previous search is kept.
void BM_FreshTableQueryPlusEmbedding(benchmark::State& st) {
  std::string location = search_database(size_t(st.range(0)));
  config::console::Capture quiet;
  std::vector<double> times;
  for (auto _ : st) {
    auto start = Clock::now();
    auto client = api::embeddings::new_embeddings_client();
    auto v = pv::runtime::block_on(api::embeddings::generate_embedding(*client, "horaires de la bibliothèque"));
    auto conn = pv::runtime::block_on(vexildb::connection::connect(location).execute());
    auto table = pv::runtime::block_on((*conn)->open_table(std::string("document_chunks")));
    auto batches = pv::runtime::block_on(table->vector_search(vexildb::VectorSearchQuery::nearest_to(*v, 5)));
    double secs = seconds(Clock::now() - start);
    st.SetIterationTime(secs);
    times.push_back(secs);
    if (!batches) st.SkipWithError(batches.error().display().c_str());
  }
  st.counters["p50_ms"] = percentile(times, 0.5) * 1e3;
  st.counters["p95_ms"] = percentile(times, 0.95) * 1e3;
}

// The database module's connect and search without the effect around them.
void BM_DatabaseSearchPlusEmbedding(benchmark::State& st) {
  std::string location = search_database(size_t(st.range(0)));
  config::console::Capture quiet;
  std::vector<double> times;
  for (auto _ : st) {
    auto start = Clock::now();
    auto client = api::embeddings::new_embeddings_client();
    auto v = pv::runtime::block_on(api::embeddings::generate_embedding(*client, "horaires de la bibliothèque"));
    auto db = pv::runtime::block_on(rag::database::connect_database(location));
    auto found = pv::runtime::block_on(db->search(*v, 5));
    double secs = seconds(Clock::now() - start);
    st.SetIterationTime(secs);
    times.push_back(secs);
    if (!found) st.SkipWithError(found.error().c_str());
  }
  st.counters["p50_ms"] = percentile(times, 0.5) * 1e3;
  st.counters["p95_ms"] = percentile(times, 0.95) * 1e3;
}

BENCHMARK(BM_ConnectAndOpenTable)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NewEmbeddingsClient)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SearchEffect)->Arg(10000)->Arg(100000)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatabaseSearchPlusEmbedding)->Arg(10000)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshTableQueryPlusEmbedding)->Arg(10000)->Iterations(30)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TableQueryPlusEmbedding)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(30)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
