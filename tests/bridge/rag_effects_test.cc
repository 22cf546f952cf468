/*
 * Runs the indexing, reset and search effects end to end against a fake embeddings service and a
 * database on disk, then checks console text, application state, stored rows and recorded
 * requests. A typical test writes documents, calls index() or search(), which both go through
 * run(), and inspects the outcome with rows(), version() or slurp(). The fixture changes the
 * working directory and the environment, which belong to the whole process, so two tests cannot
 * share one. Runs within a test share the state, the folder and the captured console, so the order
 * of steps matters.
 */
#include "bridge/rag_effects.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/effects.h"
#include "bridge/procedures.h"
#include "core/console.h"
#include "fake_service/fake_service.h"
#include "own_process.h"
#include "rag/database.h"
#include "vexildb/connection.h"
#include "vexildb/names.h"
#include "vexildb/table.h"

namespace parlevox::bridge::effects {
namespace {
namespace fs = std::filesystem;
namespace e = core::effect;
namespace a = core::action;
using ::testing::HasSubstr;
using ::testing::Not;

// Goes into the configuration as well as into tables and vectors built by hand below, so sizes
// disagree only where a test writes another one on purpose.
constexpr uint32_t kDims = 16;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search resumes one byte after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa". An absent text gives 0.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Each test runs in its own process (CTest) in a fresh working directory
// whose configuration points the embeddings at the fake service.
class RagEffects : public ::testing::Test {
 protected:
  RagEffects() : state(core::CoreState{}, io.get_executor()) {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/pv_rag_XXXXXX";
    dir = mkdtemp(tmpl);
    docs = dir / "docs";
    previous = fs::current_path();
    fs::current_path(dir);
    setenv("ALBERT_API_KEY", "cle-de-test", 1);
    // The stream is a temporary that closes at the end of the statement, so the whole file is on
    // disk before an effect reads it. The batch size of 3 lets a test predict the number of
    // requests: three short texts travel in one.
    std::ofstream(dir / "parlevox_config.toml")
        << "[embeddings]\napi_url = \"" << fake.url("/v1/embeddings") << "\"\napi_key_env = \"ALBERT_API_KEY\"\n"
        << "api_key_url = \"\"\nmodel = \"m\"\ndimensions = " << kDims << "\nbatch_size = 3\nrequest_delay_ms = 0\n"
        << "[rag]\nenabled = true\ndatabase_filename = \"rag_database.vexil\"\n";
    services = std::make_shared<EffectServices>();
    services->dialogs = std::make_shared<pv::dialogs::ScriptedDialogs>(std::vector<std::string>{});
    state.set_procedure(make_procedure(services));
    // Runs on state changes of every kind, so equal neighbours are collapsed: readings of 0, 0,
    // 0.075 are kept as 0, 0.075. Comparing floats exactly is fine here because an unchanged value
    // is read back bit for bit.
    state.set_on_change([this] {
      float p = state.read([](const core::CoreState& s) { return s.rag_indexing_progress; });
      if (progress.empty() || progress.back() != p) progress.push_back(p);
    });
  }
  // The constructor has already run by this point, so a skipped test still depends on the
  // destructor to restore the directory.
  void SetUp() override { PV_SKIP_UNLESS_OWN_PROCESS(); }
  ~RagEffects() override {
    // Leave the temporary directory before deleting it, otherwise the process would be left with a
    // working directory that no longer exists.
    fs::current_path(previous);
    fs::remove_all(dir);
  }
  void write(const fs::path& p, const std::string& text) {
    // Parent folders are created on demand, and opening the stream truncates, so a second call
    // with the same path replaces the content. Tests rely on this to change a document between two
    // runs.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  core::CoreState run(core::EffectList list) {
    // The guard keeps io.run() from returning while the effect waits for something that has no
    // handler queued on io. The completion handler drops it, and handlers still queued then finish
    // before run() returns.
    auto guard = boost::asio::make_work_guard(io);
    boost::asio::co_spawn(io, execute_effect(std::move(list), state), [&](std::exception_ptr) { guard.reset(); });
    io.run();
    // A context that ran out of work stays stopped, and the next io.run() would return at once
    // without restart().
    io.restart();
    return state.snapshot();
  }
  // Indexes the document folder; the text of the final action.
  core::TextResult index() {
    state.write([](core::CoreState& s) { s.rag_indexing_message.reset(); });
    auto s = run({e::IndexRagFolder{docs.string()}});
    // A finished run gives its message as the value and a failed one as the error. Any other
    // status ends as "no outcome", a text that no test expects.
    if (auto* done = std::get_if<core::indexing::Done>(&s.rag_indexing_status)) return done->message;
    if (auto* failed = std::get_if<core::indexing::Failed>(&s.rag_indexing_status)) return pv::Err(failed->message);
    return pv::Err(std::string("no outcome"));
  }
  // Searches as a send does: the state knows the search was launched.
  core::CoreState search(std::string query, uint64_t k = 5) {
    state.write([](core::CoreState& s) { s.local_search_launched = true; });
    // Indexing is given only the folder, whereas a search takes the full database path. The name
    // here therefore has to match database_filename in the configuration.
    return run({e::SearchLocalRag{std::move(query), (docs / "rag_database.vexil").string(), k}});
  }
  // Rows of the table whose file name is `name` (all rows without one).
  uint64_t rows(std::optional<std::string> name = std::nullopt) {
    // Reads through a connection of its own rather than an effect, so the count reflects what was
    // really stored. Call it only after run() has returned.
    auto db = pv::runtime::block_on(rag::database::connect_database((docs / "rag_database.vexil").string()));
    EXPECT_TRUE(db.has_value());
    auto conn = db->connection->try_lock();
    auto table = pv::runtime::block_on((**conn)->open_table(std::string("document_chunks")));
    EXPECT_TRUE(table.has_value()) << (table ? "" : table.error().display());
    // A table that cannot be opened has already failed the test above; the early return merely
    // avoids using an empty result.
    if (!table) return 0;
    std::optional<std::string> filter;
    // The name is quoted as a literal because it becomes part of a filter expression.
    if (name) filter = "filename = " + vexildb::quote_literal(*name);
    auto n = pv::runtime::block_on(table->count_rows(filter));
    EXPECT_TRUE(n.has_value());
    return n ? *n : 0;
  }
  // Read before and after a run to show that the table was not written in between. It gives 0 when
  // the table cannot be opened.
  uint64_t version() {
    auto db = pv::runtime::block_on(rag::database::connect_database((docs / "rag_database.vexil").string()));
    auto conn = db->connection->try_lock();
    auto table = pv::runtime::block_on((**conn)->open_table(std::string("document_chunks")));
    if (!table) return 0;
    auto v = pv::runtime::block_on((*table)->version());
    return v ? *v : 0;
  }

  // Members are built in this order, and state takes its executor from io, so io has to stay
  // declared before it.
  pvtest::FakeService fake;
  boost::asio::io_context io;
  StateHandle state;
  fs::path dir, docs, previous;
  std::shared_ptr<EffectServices> services;
  std::vector<float> progress;
  // Output piles up over the whole test. Where one step has to be judged alone, a test opens a
  // second Capture around it.
  core::console::Capture cap;
};

TEST_F(RagEffects, FolderWithoutSupportedFiles) {
  write(docs / "vieux.doc", "x");
  write(docs / "diapos.pptx", "x");
  // This file and the next have a supported extension. It is their folders, one starting with a
  // dot and one ending in .vexil, that keep them out of the count.
  write(docs / ".cache" / "cache.txt", "caché");
  write(docs / "old.vexil" / "data.txt", "base");
  auto r = index();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Aucun fichier supporté trouvé dans le répertoire");
  EXPECT_THAT(cap.out(), HasSubstr("📂 0 fichiers trouvés à indexer\n════════════════════════════════════════\n"));
  // The run stops before the tracker is loaded, so an empty folder leaves no tracker file and
  // costs no request.
  EXPECT_THAT(cap.out(), Not(HasSubstr("📋 Chargement du file tracker")));
  EXPECT_FALSE(fs::exists(docs / ".rag_file_tracker.json"));
  EXPECT_EQ(fake.requests_to("/v1/embeddings").size(), 0u);
  // A folder that cannot be listed is the same.
  docs = dir / "absent";
  EXPECT_EQ(index().error(), "Aucun fichier supporté trouvé dans le répertoire");
}

TEST_F(RagEffects, FirstRunUnchangedRerunAndSearch) {
  write(docs / "chat.txt", "Le chat dort sur le canapé du salon.");
  write(docs / "sub" / "mer.md", "La mer est calme ce matin au port.");
  // The extension is matched whatever its case, so this file is indexed like the .md one.
  write(docs / "NOTES.MD", "Les montagnes sont couvertes de neige en hiver.");
  // Only white space: the file counts among those found but yields no chunk, hence 4 files and 3
  // chunks in the message below.
  write(docs / "vide.txt", " \n\t \n");
  // Ends in .txt, yet the leading dot of its name excludes it.
  write(docs / ".rag_file_tracker.json.bak.txt", "caché");
  write(docs / "skip.doc", "word 97");
  auto r = index();
  ASSERT_TRUE(r.has_value()) << r.error() << cap.transcript();
  EXPECT_EQ(*r, "Indexation terminée : 4 fichiers, 3 chunks stockés");
  // Progress of four files, then after the embeddings, then done.
  ASSERT_GE(progress.size(), 5u);
  // The files share the first 0.3 of the bar and report at their start: for the second of four,
  // 0.3 * 1/4 = 0.075. The value for 4/4 is therefore absent, and the next step is 0.7.
  std::vector<float> expected = {0.0f, file_progress(1, 4), file_progress(2, 4), file_progress(3, 4), 0.7f};
  // Exact equality holds because both sides come from the same function; the three checks after it
  // pin the actual numbers within float tolerance.
  EXPECT_EQ(std::vector<float>(progress.begin(), progress.begin() + 5), expected);
  EXPECT_FLOAT_EQ(file_progress(1, 4), 0.075f);
  EXPECT_FLOAT_EQ(file_progress(2, 4), 0.15f);
  EXPECT_FLOAT_EQ(file_progress(3, 4), 0.225f);
  const std::string out = cap.out();
  EXPECT_THAT(out, HasSubstr("📂 4 fichiers trouvés à indexer\n"));
  EXPECT_THAT(out, HasSubstr("   📊 Fichiers déjà trackés : 0\n"));
  EXPECT_THAT(out, HasSubstr("   ⚠️  IGNORÉ : texte vide\n"));
  EXPECT_THAT(out, HasSubstr("📊 Fichiers traités : 3 | Ignorés (déjà indexés) : 0\n"));
  EXPECT_THAT(out, HasSubstr("\n🔢 Calcul des embeddings (séquentiel)...\n"));
  EXPECT_THAT(out, HasSubstr("\n💾 Stockage dans VexilDB...\n"));
  EXPECT_THAT(out, HasSubstr("Creating new document_chunks table\n"));
  EXPECT_THAT(out, HasSubstr("✅ Chunks stockés dans VexilDB\n"));
  EXPECT_EQ(rows(), 3u);
  // One request of three texts (batch size 3).
  EXPECT_EQ(fake.requests_to("/v1/embeddings").size(), 1u);
  const std::string tracker = slurp(docs / ".rag_file_tracker.json");
  EXPECT_THAT(tracker, HasSubstr("\"chat.txt\""));
  EXPECT_THAT(tracker, HasSubstr("\"NOTES.MD\""));
  // A blank file is not recorded, so the next run examines it again. That is why the rerun reports
  // three skipped files and not four.
  EXPECT_THAT(tracker, Not(HasSubstr("vide.txt")));

  // The nearest chunk of a question sharing its words comes first.
  auto s = search("Où dort le chat ?");
  ASSERT_TRUE(s.local_rag_passages.has_value()) << cap.transcript();
  // The length is in bytes although the line says "chars": the sentence has 36 characters and its
  // "é" takes two bytes, giving 37. The end_pos in the passage below counts the same way.
  EXPECT_THAT(cap.out(), HasSubstr("   ✅ 3 résultats trouvés\n      [1] Some(\"chat.txt\") - 37 chars\n"));
  EXPECT_THAT(cap.out(), HasSubstr("✅ RAG Local: Dispatch 3 résultats\n"));
  EXPECT_THAT(*s.local_rag_passages,
              HasSubstr("Document: ChunkMetadata { filename: Some(\"chat.txt\"), page_number: None, "
                        "chunk_number: 0, start_pos: 0, end_pos: 37, extra: {\"source_type\": "
                        "\"document\"} }\nContenu: Le chat dort sur le canapé du salon.\n"));
  {
    // A limit below the row count.
    core::console::Capture inner;
    search("la mer", 1);
    EXPECT_THAT(inner.out(), HasSubstr("   ✅ 1 résultats trouvés\n      [1] Some(\"mer.md\")"));
  }

  // Nothing changed: every file is skipped, table and tracker stay as they are.
  uint64_t v = version();
  progress.clear();
  r = index();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Aucun nouveau fichier à indexer");
  // The capture also holds the first run, but that one skipped nothing as already indexed, so all
  // three lines belong to the rerun.
  EXPECT_EQ(occurrences(cap.out(), "   ⏭️  IGNORÉ : fichier déjà indexé (inchangé)\n"), 3u);
  EXPECT_THAT(
      cap.out(),
      HasSubstr("⚠️  ARRÊT : Aucun nouveau chunk à indexer\n   Tous les fichiers sont déjà indexés ou vides\n"
                "   Utilisez RESET pour forcer la ré-indexation complète\n"));
  EXPECT_EQ(slurp(docs / ".rag_file_tracker.json"), tracker);
  EXPECT_EQ(version(), v);
  EXPECT_EQ(rows(), 3u);
  EXPECT_EQ(fake.requests_to("/v1/embeddings").size(), 3u);  // the two searches only
}

TEST_F(RagEffects, ChangedFileYieldsItsNewPassagesOnce) {
  write(docs / "a.txt", "Première version du document alpha.");
  write(docs / "b.txt", "Le document beta ne change pas.");
  // Same-named files in two sub-folders share one tracker entry.
  write(docs / "x" / "c.txt", "Texte gamma dans x.");
  write(docs / "y" / "c.txt", "Texte delta dans y.");
  ASSERT_TRUE(index().has_value()) << cap.transcript();
  EXPECT_EQ(rows(), 4u);
  write(docs / "a.txt", "Seconde version du document alpha, réécrite.");
  auto r = index();
  ASSERT_TRUE(r.has_value()) << r.error();
  // The 3 chunks are a.txt and both c.txt files. The two c.txt contents differ, so one shared
  // entry cannot match both and they are embedded again, while b.txt is skipped. New rows take the
  // place of old ones, which keeps the total at 4.
  EXPECT_EQ(*r, "Indexation terminée : 4 fichiers, 3 chunks stockés");
  EXPECT_EQ(rows("a.txt"), 1u);
  EXPECT_EQ(rows("b.txt"), 1u);
  EXPECT_EQ(rows("c.txt"), 2u);
  EXPECT_EQ(rows(), 4u);
  auto s = search("version du document alpha");
  ASSERT_TRUE(s.local_rag_passages.has_value());
  EXPECT_THAT(*s.local_rag_passages, HasSubstr("Seconde version"));
  EXPECT_THAT(*s.local_rag_passages, Not(HasSubstr("Première version")));
}

// A found file's name is quoted alike in the search's console lines and in the
// passages: only control characters are escaped, so a soft hyphen or a
// zero-width space stays as it is while a control character is written \u{…}.
TEST_F(RagEffects, FoundFileNamesEscapeControlCharactersOnly) {
  // The hexadecimal escape ends at the dot, which is not a hex digit, so the name holds exactly
  // one control character.
  const std::string name = "mi\u00ADnuit\u200B\x01.txt";
  write(docs / name, "Le train de minuit part du quai trois.");
  ASSERT_TRUE(index().has_value()) << cap.transcript();
  const std::string shown = "Some(\"mi\u00ADnuit\u200B\\u{1}.txt\")";
  auto s = search("train de minuit");
  ASSERT_TRUE(s.local_rag_passages.has_value()) << cap.transcript();
  EXPECT_THAT(cap.out(), HasSubstr("      [1] " + shown + " - 38 chars\n"));
  EXPECT_THAT(*s.local_rag_passages, HasSubstr("filename: " + shown + ","));
}
TEST_F(RagEffects, UnsavedTrackerNeverDoublesPassages) {
  write(docs / "a.txt", "alpha");
  write(docs / "b.txt", "beta");
  ASSERT_TRUE(index().has_value());
  // The tracker can be neither read nor written: every run indexes every file again.
  fs::remove(docs / ".rag_file_tracker.json");
  // A directory under the tracker's name makes both opening it for reading and writing it fail,
  // whatever the user's permissions.
  fs::create_directories(docs / ".rag_file_tracker.json");
  // Two rounds, because rows that were added instead of replaced would give 4 and then 6. Failing
  // to save the tracker is only printed; the run itself still succeeds.
  for (int run = 0; run < 2; ++run) {
    auto r = index();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "Indexation terminée : 2 fichiers, 2 chunks stockés");
    EXPECT_EQ(rows(), 2u);
    EXPECT_EQ(rows("a.txt"), 1u);
  }
  EXPECT_THAT(cap.out(), HasSubstr("   ⚠️  Aucun tracker existant (création nouveau) : "));
  EXPECT_THAT(cap.err(), HasSubstr("⚠️  Erreur sauvegarde file tracker: "));
}

TEST_F(RagEffects, FewerVectorsThanChunksStoresNothing) {
  write(docs / "a.txt", "un");
  write(docs / "b.txt", "deux");
  // Answers one vector however many texts are sent. Both chunks fit in one batch, so the second is
  // left without a vector. The vector has the full 16 floats, a 1 and fifteen zeros, so its size
  // cannot be the cause of the failure.
  fake.set_handler("POST", "/v1/embeddings", [](const pvtest::RecordedRequest&) {
    std::string v = "[1";
    for (uint32_t i = 1; i < kDims; ++i) v += ",0";
    return pvtest::Reply::json(200, R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":)" + v +
                                        R"(]}],"model":"m","usage":{"prompt_tokens":1,"total_tokens":1}})");
  });
  auto r = index();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("Erreur stockage VexilDB: Embedding manquant pour chunk ID: "));
  EXPECT_THAT(cap.err(), HasSubstr("❌ Erreur stockage VexilDB: Embedding manquant pour chunk ID: "));
  EXPECT_FALSE(fs::exists(docs / ".rag_file_tracker.json"));
  // The table exists by now, since rows() expects to open it, but not even the chunk that did get
  // a vector was stored.
  EXPECT_EQ(rows(), 0u);
}

TEST_F(RagEffects, VectorSizeOtherThanConfigured) {
  write(docs / "a.txt", "un texte");
  ASSERT_TRUE(index().has_value());
  std::string tracker = slurp(docs / ".rag_file_tracker.json");
  write(docs / "a.txt", "un autre texte");
  // The service answers vectors of 4 floats where the configuration says 16.
  fake.set_handler("POST", "/v1/embeddings", [](const pvtest::RecordedRequest&) {
    return pvtest::Reply::json(200,
                               R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[1,0,0,0]}],)"
                               R"("model":"m","usage":{"prompt_tokens":1,"total_tokens":1}})");
  });
  auto r = index();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("Erreur stockage VexilDB: Dimension d'embedding incorrecte pour chunk "));
  EXPECT_THAT(r.error(), HasSubstr(": attendu 16, trouvé 4"));
  // The tracker still describes the first text, so the changed file will count as changed on the
  // next run. The earlier row also survives the failure.
  EXPECT_EQ(slurp(docs / ".rag_file_tracker.json"), tracker);
  EXPECT_EQ(rows("a.txt"), 1u);
}

TEST_F(RagEffects, TableOfAnotherSizeIsLeftAlone) {
  write(docs / "a.txt", "un texte");
  // A table made earlier with vectors of 4 floats.
  auto db = pv::runtime::block_on(rag::database::connect_database((docs / "rag_database.vexil").string()));
  ASSERT_TRUE(db.has_value());
  // Created before indexing starts, so the run finds this table and keeps it, although its vectors
  // are shorter than the configured 16.
  ASSERT_TRUE(pv::runtime::block_on(db->init_table(4)).has_value());
  auto r = index();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(cap.out(), HasSubstr("Table document_chunks already exists, using existing table\n"));
  EXPECT_THAT(r.error(), HasSubstr("Erreur stockage VexilDB: "));
  EXPECT_EQ(rows(), 0u);
  EXPECT_FALSE(fs::exists(docs / ".rag_file_tracker.json"));
}

TEST_F(RagEffects, DamagedTableIsReportedNotReplaced) {
  write(docs / "a.txt", "un texte");
  ASSERT_TRUE(index().has_value());
  write(docs / "b.txt", "un second texte");
  // Every manifest of the table is damaged.
  fs::path versions = docs / "rag_database.vexil" / "document_chunks.vexil" / "_versions";
  std::vector<fs::path> manifests;
  for (const auto& entry : fs::directory_iterator(versions)) manifests.push_back(entry.path());
  // With an empty list the loops below would check nothing and the test would pass without
  // damaging anything.
  ASSERT_FALSE(manifests.empty());
  for (const auto& m : manifests) write(m, "pas un manifeste");
  // The first run did print the creation line, so the check that it is absent needs a capture
  // covering the second run only.
  core::console::Capture second;
  auto r = index();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), HasSubstr("Erreur initialisation table VexilDB: "));
  EXPECT_THAT(second.out(), Not(HasSubstr("Creating new document_chunks table")));
  EXPECT_THAT(second.err(), HasSubstr("❌ Erreur initialisation table VexilDB: "));
  for (const auto& m : manifests) EXPECT_EQ(slurp(m), "pas un manifeste");
}

TEST_F(RagEffects, ResetThenIndexAgain) {
  write(docs / "a.txt", "alpha");
  write(docs / "b.txt", "beta");
  ASSERT_TRUE(index().has_value());
  run({e::ResetRagIndex{docs.string()}});
  EXPECT_FALSE(fs::exists(docs / "rag_database.vexil"));
  auto r = index();
  ASSERT_TRUE(r.has_value()) << r.error();
  // Both files are indexed again although neither changed, which shows that the reset also makes
  // the tracker forget them. Otherwise this run would end with no new file.
  EXPECT_EQ(*r, "Indexation terminée : 2 fichiers, 2 chunks stockés");
  EXPECT_EQ(rows(), 2u);
}

TEST_F(RagEffects, SearchFailuresStillLetTheSendGoOn) {
  // No database yet: no embeddings request.
  auto s = search("question");
  EXPECT_THAT(cap.err(),
              HasSubstr("❌ RAG Local: Base de données non trouvée: " + (docs / "rag_database.vexil").string() + "\n"));
  EXPECT_EQ(fake.requests_to("/v1/embeddings").size(), 0u);
  EXPECT_FALSE(s.local_rag_passages.has_value());

  // An empty table gives an empty list.
  auto db = pv::runtime::block_on(rag::database::connect_database((docs / "rag_database.vexil").string()));
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(pv::runtime::block_on(db->init_table(kDims)).has_value());
  s = search("question");
  EXPECT_THAT(cap.out(), HasSubstr("   ✅ 0 résultats trouvés\n✅ RAG Local: Dispatch 0 résultats\n"));
  // A search that ran and found nothing sets an empty text, whereas the failed search above left
  // the value unset.
  ASSERT_TRUE(s.local_rag_passages.has_value());
  EXPECT_EQ(*s.local_rag_passages, "");

  // Two vectors for the one query.
  fake.set_handler("POST", "/v1/embeddings", [](const pvtest::RecordedRequest&) {
    return pvtest::Reply::json(200, R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[1]},)"
                                    R"({"object":"embedding","index":1,"embedding":[1]}],"model":"m",)"
                                    R"("usage":{"prompt_tokens":1,"total_tokens":1}})");
  });
  search("question");
  EXPECT_THAT(cap.err(),
              HasSubstr("❌ RAG Local: Erreur génération embedding: Nombre inattendu d'embeddings retournés\n"));
}

TEST_F(RagEffects, WithoutKeyNothingIsSentOrStored) {
  // The configuration is read after this, so the key stays missing.
  unsetenv("ALBERT_API_KEY");
  write(docs / "a.txt", "alpha");
  auto r = index();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Erreur calcul embeddings: Clé API non initialisée");
  EXPECT_THAT(cap.err(), HasSubstr("❌ Erreur calcul embeddings: Clé API non initialisée\n"));
  EXPECT_FALSE(fs::exists(docs / ".rag_file_tracker.json"));
  // The missing key stops the run at the embeddings step, before a database is created.
  EXPECT_FALSE(fs::exists(docs / "rag_database.vexil"));
  // An empty directory is enough to pass the search's test for an existing database, so it gets as
  // far as creating the client.
  fs::create_directories(docs / "rag_database.vexil");
  search("question");
  EXPECT_THAT(cap.err(), HasSubstr("❌ RAG Local: Erreur création client embeddings: Clé API non initialisée\n"));
  EXPECT_EQ(fake.requests_to("/v1/embeddings").size(), 0u);
}

TEST(QueryPreview, CutAtOneHundredBytesOnCharacters) {
  EXPECT_EQ(query_preview(std::string(100, 'q')), std::string(100, 'q'));
  EXPECT_EQ(query_preview(std::string(150, 'q')), std::string(100, 'q') + "...");
  // An "é" across byte 100 is left out whole.
  std::string accented = std::string(99, 'a') + "é" + "b";
  EXPECT_EQ(query_preview(accented), std::string(99, 'a') + "...");
}

}  // namespace
}  // namespace parlevox::bridge::effects
