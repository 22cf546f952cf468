/*
 * Runs the file, dialog, reset and settings effects on real temporary folders and checks the
 * state, the files left on disk and the console lines. The fixture moves into a fresh working
 * directory, where the configuration is saved, and installs a procedure that shares its services
 * object. Tests lay out files with write(), queue dialog answers with script() and pass an effect
 * list to run(), which drives the io_context until it is out of work and returns a snapshot.
 * Console output accumulates in cap during a test, so a check for an absent line depends on what
 * ran before it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "bridge/effects.h"
#include "bridge/procedures.h"
#include "config/load.h"
#include "core/console.h"

namespace parlevox::bridge::effects {
namespace {
namespace fs = std::filesystem;
namespace e = core::effect;
namespace a = core::action;
using ::testing::HasSubstr;

// Reads raw bytes, without any conversion of text or line ends. A file that cannot be opened gives
// an empty string and no error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test runs in a fresh working directory (the configuration file lives there).
class Procedures : public ::testing::Test {
 protected:
  Procedures() : state(core::CoreState{}, io.get_executor()) {
    char tmpl[] = "/tmp/pv_proc_XXXXXX";
    dir = mkdtemp(tmpl);
    previous = fs::current_path();
    fs::current_path(dir);
    services = std::make_shared<EffectServices>();
    dialogs = std::make_shared<pv::dialogs::ScriptedDialogs>(std::vector<std::string>{});
    services->dialogs = dialogs;
    // Brings the pause between deletion attempts down to 1 ms. The tests still expect "200ms" in
    // the console line, so that text does not follow this value.
    services->reset_retry_delay = std::chrono::milliseconds(1);
    state.set_procedure(make_procedure(services));
  }
  ~Procedures() override {
    fs::current_path(previous);
    fs::remove_all(dir);
  }
  // Must be called before the run() that opens the dialog. The new object replaces the old one, so
  // dialogs->requests() then shows only the dialogs opened since.
  void script(std::vector<std::string> answers) {
    dialogs = std::make_shared<pv::dialogs::ScriptedDialogs>(std::move(answers));
    services->dialogs = dialogs;
  }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Runs a list and returns the state afterwards.
  core::CoreState run(core::EffectList list) {
    // File work runs on the blocking pool: keep the loop alive until the list is done.
    auto guard = boost::asio::make_work_guard(io);
    // The guard is released when the list ends, also when it ends by an exception, so io.run()
    // does not wait for ever on a failed list.
    boost::asio::co_spawn(io, execute_effect(std::move(list), state), [&](std::exception_ptr) { guard.reset(); });
    io.run();
    // Clears the stopped state that io.run() leaves behind, so that a test can call run() again.
    io.restart();
    return state.snapshot();
  }
  boost::asio::io_context io;
  StateHandle state;
  fs::path dir, previous;
  std::shared_ptr<EffectServices> services;
  std::shared_ptr<pv::dialogs::ScriptedDialogs> dialogs;
  core::console::Capture cap;
};

TEST_F(Procedures, ProfileFolderIsReadInNameOrder) {
  fs::path p = dir / "Mon Profil";
  write(p / "b.md", "deuxième");
  write(p / "B.md", "premier");
  // Only line ends and spaces, so it adds neither text nor a separator to the result.
  write(p / "blank.txt", "\n\n  \n");
  write(p / "doc.docx", "ignored");
  write(p / "sub" / "inner.md", "ignored");
  // Not valid UTF-8: the file is passed over and the rest of the folder still loads.
  write(p / "bad.txt", std::string("\xff\xfe", 2));
  // A link is not read, not even one to a file; a pipe is never opened.
  write(dir / "elsewhere.md", "troisième");
  fs::create_symlink(dir / "elsewhere.md", p / "c.md");
  ASSERT_EQ(mkfifo((p / "d.md").c_str(), 0600), 0);
  auto s = run({e::LoadProfileFromFolder{p}});
  // Byte order puts B.md before b.md, and a blank line joins the two texts.
  EXPECT_EQ(s.profile_text, "premier\n\ndeuxième");
  EXPECT_EQ(s.profile_name, "Mon Profil");
  EXPECT_EQ(s.profile_folder, p.string());
  // The chosen folder is saved as the profile folder.
  EXPECT_THAT(slurp(dir / "parlevox_config.toml"), HasSubstr("profile_folder_path = \"" + p.string() + "\""));
}

TEST_F(Procedures, ConfiguredProfileFolderMissing) {
  // The default configuration has no profile folder: nothing happens.
  run({e::LoadProfileFolder{}});
  EXPECT_THAT(cap.err(), ::testing::Not(HasSubstr("profil")));
  EXPECT_FALSE(state.snapshot().profile_text);
}

TEST_F(Procedures, ExportThenImportRestoresTheProfile) {
  script({"save " + (dir / "conv.txt").string()});
  state.write([](core::CoreState& s) {
    s.profile_text =
        ">>>>>>>> Début Rôle et Profil : Agent >>>>>>>>>>>>>>>\ncorps\n>>>>>>>>>>>>>> Fin Rôle et Profil >>>>>>>>>>";
    s.conversation_history.push_back({"q", "r", std::nullopt, std::nullopt, false});
    // A question still waiting for its answer: the export writes its user line and no assistant
    // line.
    s.conversation_history.push_back({"pending", "", std::nullopt, std::nullopt, true});
  });
  run({e::ExportConversation{}});
  auto reqs = dialogs->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].proposed_name.rfind("conversation_parlevox_", 0), 0u);
  // The time in the name changes between runs, so only the prefix and the length are compared: 22
  // characters of prefix, 13 of date and time and 4 of ".txt" make 39.
  EXPECT_EQ(reqs[0].proposed_name.size(), std::string("conversation_parlevox_20250307-1405.txt").size());
  EXPECT_EQ(reqs[0].filters.at(0).name, "Fichiers texte");
  std::string exported = slurp(dir / "conv.txt");
  EXPECT_EQ(exported,
            ">>>>>>>> Début Rôle et Profil : Agent >>>>>>>>>>>>>>>\ncorps\n>>>>>>>>>>>>>> Fin Rôle et Profil "
            ">>>>>>>>>>\n\n**Utilisateur** : q\n\n**Assistant** : r\n\n**Utilisateur** : pending\n\n");
  EXPECT_THAT(cap.out(), HasSubstr("✅ Session exportée vers : " + (dir / "conv.txt").string() + "\n"));

  // Starts again from an empty state, so that the profile name and the history checked below have
  // to come from the file.
  state.write([](core::CoreState& s) { s = core::CoreState{}; });
  script({"file " + (dir / "conv.txt").string()});
  auto s = run({e::PickSessionFile{}});
  EXPECT_EQ(s.profile_name, "Agent");
  ASSERT_EQ(s.conversation_history.size(), 1u);
  // The import does not split the text back into turns: the whole file becomes the user text of
  // one entry. The name Agent comes from the profile's header line.
  EXPECT_EQ(s.conversation_history[0].user_text, exported);
}

TEST_F(Procedures, ImportErrorsAndCancelledDialogs) {
  // The byte E9 is a whole letter in Latin-1 but an incomplete sequence in UTF-8, so the file
  // cannot be read as text.
  write(dir / "latin1.txt", std::string("caf\xe9", 4));
  run({e::ReadSessionFile{dir / "latin1.txt"}});
  EXPECT_THAT(cap.err(), HasSubstr("❌ Erreur import session : "));
  EXPECT_THAT(cap.err(), HasSubstr("❌ Import échoué : Erreur lecture fichier : "));
  EXPECT_TRUE(state.snapshot().conversation_history.empty());
  // A cancelled dialog ends silently.
  script({"cancel"});
  // The captures already hold the errors printed above, so silence is checked by comparing before
  // and after.
  std::string before = cap.out() + cap.err();
  run({e::ExportConversation{}, e::PickRagFolder{}});
  EXPECT_EQ(cap.out() + cap.err(), before);
  // An export into a missing folder prints the error and dispatches nothing.
  run({e::WriteExport{dir / "absent" / "x.txt", "t"}});
  EXPECT_THAT(cap.err(), HasSubstr("❌ Erreur export session : "));
}

// Failures carry the system's own text, also when it comes only from the write
// or the read itself; paths are shown as text.
TEST_F(Procedures, ExportAndImportLines) {
  // On Linux /dev/full opens normally and refuses the data, so the error appears only if the
  // outcome of the write or the flush is checked.
  run({e::WriteExport{"/dev/full", "texte"}});
  EXPECT_THAT(cap.err(), HasSubstr("❌ Erreur export session : No space left on device\n"));
  EXPECT_THAT(cap.out(), ::testing::Not(HasSubstr("Session exportée")));

  // On Linux a folder can be opened for reading and fails at the read itself, so the error has to
  // be picked up at that later step.
  auto s = run({e::ReadSessionFile{dir}});
  EXPECT_THAT(cap.err(), HasSubstr("❌ Erreur import session : Is a directory\n"));
  EXPECT_THAT(cap.err(), HasSubstr("❌ Import échoué : Erreur lecture fichier : Is a directory\n"));
  EXPECT_THAT(cap.out(), ::testing::Not(HasSubstr("Session lue")));
  EXPECT_TRUE(s.conversation_history.empty());

  const fs::path odd = dir / std::string("caf\xe9.txt");
  // The console line shows the byte E9 as U+FFFD (EF BF BD), while the file itself is written and
  // read under its raw name.
  const std::string shown = dir.string() + "/caf\xEF\xBF\xBD.txt";
  run({e::WriteExport{odd, "**Utilisateur** : q\n\n"}});
  EXPECT_EQ(slurp(odd), "**Utilisateur** : q\n\n");
  EXPECT_THAT(cap.out(), HasSubstr("✅ Session exportée vers : " + shown + "\n"));
  run({e::ReadSessionFile{odd}});
  EXPECT_THAT(cap.out(), HasSubstr("✅ Session lue depuis : " + shown + "\n"));
}

TEST_F(Procedures, RagFolderCheck) {
  write(dir / "docs" / "a.PDF", "x");
  write(dir / "docs" / "b.Md", "x");
  write(dir / "docs" / "c.xlsx", "x");
  write(dir / "docs" / "sub" / "d.txt", "x");
  // The 3 files are a.PDF, b.Md and sub/d.txt: case is ignored, subfolders are included and c.xlsx
  // is not supported.
  auto s = run({e::CheckRagFolder{dir / "docs"}});
  EXPECT_EQ(s.rag_database_path, (dir / "docs").string());
  EXPECT_EQ(s.rag_folder_name, "docs");
  EXPECT_THAT(cap.out(), HasSubstr("✅ Dossier RAG validé : 3 fichier(s) supporté(s)"));
  EXPECT_THAT(slurp(dir / "parlevox_config.toml"), HasSubstr("database_path = \"" + (dir / "docs").string() + "\""));
}

TEST_F(Procedures, ResetDeletesTrackerAndDatabaseOnly) {
  fs::path docs = dir / "docs";
  write(docs / "keep.txt", "document");
  write(docs / ".rag_file_tracker.json", "{}");
  write(docs / "rag_database.vexil" / "data" / "x.vexil", "bytes");
  run({e::ResetRagIndex{docs.string()}});
  EXPECT_TRUE(fs::exists(docs / "keep.txt"));
  EXPECT_FALSE(fs::exists(docs / ".rag_file_tracker.json"));
  EXPECT_FALSE(fs::exists(docs / "rag_database.vexil"));
  EXPECT_THAT(cap.out(), HasSubstr("   ✅ Répertoire VexilDB supprimé (tentative 1)\n"));
  EXPECT_THAT(cap.out(), HasSubstr("✅ Base RAG réinitialisée avec succès\n"));
  // Nothing left: both "Aucun" lines, still a success.
  run({e::ResetRagIndex{docs.string()}});
  EXPECT_THAT(cap.out(), HasSubstr("   ⚠️  Aucun file tracker trouvé\n"));
  EXPECT_THAT(cap.out(), HasSubstr("   ⚠️  Aucune base VexilDB trouvée\n"));
  // No directory configured: nothing is dispatched.
  size_t successes = 0;
  // cap still holds the success lines of the resets above, so the occurrences are counted before
  // and after. Stepping p by one past each match keeps find() from returning the same one again.
  for (size_t p = 0; (p = cap.out().find("réinitialisée avec succès", p)) != std::string::npos; ++p) ++successes;
  run({e::ResetRagIndex{""}});
  EXPECT_THAT(cap.err(), HasSubstr("⚠️  Aucun répertoire RAG configuré\n"));
  size_t after = 0;
  for (size_t p = 0; (p = cap.out().find("réinitialisée avec succès", p)) != std::string::npos; ++p) ++after;
  EXPECT_EQ(after, successes);
  // The paths are shown as text, bytes that are not UTF-8 replaced.
  fs::path odd = dir / "d\xff";
  fs::create_directories(odd);
  run({e::ResetRagIndex{odd.string()}});
  const std::string shown = (dir / "d\uFFFD").string();
  EXPECT_THAT(cap.out(), HasSubstr("🔍 Suppression file tracker : " + shown + "/.rag_file_tracker.json\n"));
  EXPECT_THAT(cap.out(), HasSubstr("🔍 Suppression VexilDB : " + shown + "/rag_database.vexil\n"));
}

TEST_F(Procedures, ResetRetriesThenReportsFailure) {
  fs::path docs = dir / "docs";
  write(docs / "rag_database.vexil" / "f", "x");
  int calls = 0;
  services->remove_directory = [&](const fs::path& p) -> std::optional<std::string> {
    // Fails on calls 1 and 2 and deletes on call 3. A returned text is the error shown on the
    // console; nullopt means success.
    if (++calls < 3) return std::string("Device or resource busy");
    fs::remove_all(p);
    return std::nullopt;
  };
  run({e::ResetRagIndex{docs.string()}});
  EXPECT_EQ(calls, 3);
  EXPECT_THAT(cap.err(),
              HasSubstr("   ⚠️  Tentative 2 échouée: Device or resource busy - Réessai dans 200ms...\n"));
  EXPECT_THAT(cap.out(), HasSubstr("(tentative 3)"));

  write(docs / "rag_database.vexil" / "f", "x");
  // Three attempts now bring the counter to -9, -8 and -7, all below 3, so each one fails and the
  // reset gives up.
  calls = -10;
  run({e::ResetRagIndex{docs.string()}});
  EXPECT_THAT(cap.err(), HasSubstr("   ❌ Échec définitif après 3 tentatives: Device or resource busy\n"));
  // The failure reaches the reducer instead of a success.
  EXPECT_THAT(cap.err(), HasSubstr("❌ Erreur lors du reset RAG: "));
}

TEST_F(Procedures, ResetNeverRemovesAFileOrALinkAtTheDatabasePath) {
  // Present, so every attempt is made, and every one fails on it.
  fs::path docs = dir / "docs";
  write(docs / "elsewhere" / "keep.txt", "document");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"file", [&](const fs::path& db) { write(db, "not a database"); }},
      {"link", [&](const fs::path& db) { fs::create_directory_symlink(docs / "elsewhere", db); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core::console::Capture cap;
    fs::path db = docs / "rag_database.vexil";
    // Clears what the previous case left. On a link, fs::remove deletes the link and not its
    // target.
    fs::remove(db);
    c.make(db);
    run({e::ResetRagIndex{docs.string()}});
    const std::string why = std::make_error_code(std::errc::not_a_directory).message();
    EXPECT_THAT(cap.out(), HasSubstr("   📁 Base trouvée ! Tentative de suppression...\n"));
    EXPECT_THAT(cap.err(), HasSubstr("   ⚠️  Tentative 1 échouée: " + why + " - Réessai dans 200ms...\n"));
    EXPECT_THAT(cap.err(), HasSubstr("   ⚠️  Tentative 2 échouée: " + why + " - Réessai dans 200ms...\n"));
    EXPECT_THAT(cap.err(), HasSubstr("   ❌ Échec définitif après 3 tentatives: " + why + "\n"));
    EXPECT_THAT(cap.out(), HasSubstr("✅ RESET terminé (fichiers du répertoire conservés)\n"));
    // symlink_status looks at the entry itself and does not follow a link, so this checks that the
    // file or link is still in place.
    EXPECT_TRUE(fs::exists(fs::symlink_status(db)));
    EXPECT_TRUE(fs::exists(docs / "elsewhere" / "keep.txt"));
  }
  // A link that leads nowhere is no database: nothing to delete, and it stays.
  fs::path db = docs / "rag_database.vexil";
  fs::remove(db);
  // To fs::exists, which follows links, a link to a missing folder is absent, unlike the link in
  // the loop above, whose target exists.
  fs::create_directory_symlink(docs / "gone", db);
  core::console::Capture dangling;
  run({e::ResetRagIndex{docs.string()}});
  EXPECT_THAT(dangling.out(), HasSubstr("   ⚠️  Aucune base VexilDB trouvée\n"));
  EXPECT_THAT(dangling.out(), HasSubstr("✅ Base RAG réinitialisée avec succès\n"));
  EXPECT_TRUE(fs::is_symlink(db));
}

TEST_F(Procedures, ResetRemovesOnlyAFileAsTracker) {
  // A folder at the tracker's name is not the tracker: it stays, even empty.
  fs::path docs = dir / "docs";
  // An empty directory is the one kind that fs::remove deletes without an error, so a plain
  // fs::remove would fail this test.
  fs::create_directories(docs / ".rag_file_tracker.json");
  run({e::ResetRagIndex{docs.string()}});
  EXPECT_TRUE(fs::is_directory(docs / ".rag_file_tracker.json"));
  const std::string why = std::make_error_code(std::errc::is_a_directory).message();
  EXPECT_THAT(cap.err(), HasSubstr("   ❌ Erreur suppression tracker: " + why + "\n"));
  EXPECT_THAT(cap.out(), HasSubstr("✅ RESET terminé (fichiers du répertoire conservés)\n"));
}

TEST(DatabaseName, OnlyOneComponentIsEverDeleted) {
  // Joined to a folder, an empty name or "." means the folder itself, ".." its parent, and "/"
  // replaces the whole path. "..db" below merely starts with two dots and is an ordinary name.
  for (auto bad : {"", ".", "..", "../docs", "a/b", "/"}) EXPECT_FALSE(is_safe_database_name(bad)) << bad;
  for (auto good : {"rag_database.vexil", "db", "..db"}) EXPECT_TRUE(is_safe_database_name(good)) << good;
}

TEST_F(Procedures, SettingsSavesKeepEachOther) {
  state.write([](core::CoreState& s) {
    s.selected_llm_model = "Moyen";
    s.timestamp_enabled = true;
    s.location_city = "Lyon";
    s.etalab_enabled = true;
    s.etalab_selected_collection_ids = {3, 7};
  });
  // Both saves go to the same file in one run, and the second has to keep the keys written by the
  // first.
  run({e::SaveEtalabPreferences{}, e::SaveSettings{}});
  std::string file = slurp(dir / "parlevox_config.toml");
  EXPECT_THAT(file, HasSubstr("default_model = \"openweight-medium\""));
  EXPECT_THAT(file, HasSubstr("location_city = \"Lyon\""));
  EXPECT_THAT(file, HasSubstr("etalab_selected_collection_ids = [\n    3,\n    7,\n]"));
  EXPECT_THAT(cap.out(), HasSubstr("Configuration saved to 'parlevox_config.toml'"));
}

TEST_F(Procedures, LocalSearchWithoutDatabaseFailsSoTheSendGoesOn) {
  // A query of 150 characters is cut to 100 plus three dots on the console.
  run({e::SearchLocalRag{std::string(150, 'q'), (dir / "none.vexil").string(), 5}});
  EXPECT_THAT(cap.out(), HasSubstr("   Query: " + std::string(100, 'q') + "...\n"));
  EXPECT_THAT(cap.err(), HasSubstr("❌ RAG Local: Base de données non trouvée: " + (dir / "none.vexil").string()));
}

}  // namespace
}  // namespace parlevox::bridge::effects
