/*
 * Feeds actions to handle_action and checks what comes back: the returned effects, the CoreState
 * it leaves and, in many tests, the text printed to the console. No effect is run here, so a test
 * plays the outside world itself: it sends SendToLlm, then hands in the action that would report a
 * search, a download or the model's answer. The state carries over from one call to the next, so
 * the order of calls inside a test is part of what it checks. Effects are first compared by kind,
 * through kinds and kind, and their fields are read with std::get afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/console.h"
#include "core/handlers.h"
#include "core/state.h"

namespace parlevox::core {
namespace {

namespace a = action;
namespace e = effect;
using handlers::handle_action;
using ::testing::HasSubstr;

// The database file name is set here because SendFlow expects it joined to a folder: "/docs" gives
// "/docs/rag_database.vexil". Everything else keeps the defaults of config::Config.
config::Config test_config() {
  config::Config c;
  c.rag.database_filename = "rag_database.vexil";
  return c;
}

// Reduces each effect to its position in the Effect variant, in order. Comparing two such lists
// checks the number, the type and the order of the effects but not their fields, so a test that
// cares about a field reads it separately.
std::vector<size_t> kinds(const EffectList& effects) {
  std::vector<size_t> out;
  for (const auto& x : effects) out.push_back(x.index());
  return out;
}

// Gives the variant index of one effect type by wrapping a default-built E, so an effect named in
// a test must be default-constructible. Asking the variant for the index keeps the expectations
// valid when alternatives are added or reordered.
template <class E>
size_t kind() {
  return Effect(E{}).index();
}

// Builds a message as if typed and validated: the shown text and the sent content agree and no
// file name is set. The id keeps its default, since the entry is put into the list directly and
// not through an action.
Transcription entry(std::string content, TranscriptionStatus st = TranscriptionStatus::ToSend) {
  Transcription t;
  // The copy into text has to come before the move into content on the next line; in the other
  // order text would be taken from a moved-from string.
  t.text = content;
  t.content = std::move(content);
  t.status = st;
  return t;
}

// Builds an attached file: text and content both hold the file's name, and what was read from the
// file sits apart in extracted_content. This is why the display text of a request shows "r.pdf"
// while the query text carries the extracted words.
Transcription file_entry(std::string name, std::string extracted) {
  Transcription t;
  t.text = name;
  t.content = name;
  // The name is moved only here, after the two copies above have been taken from it.
  t.file_name = std::move(name);
  t.extracted_content = std::move(extracted);
  return t;
}

// Types `text` into the message at `index` and validates it, as the editor
// does; the effects of the validation.
EffectList type_and_validate(CoreState& s, const config::Config& cfg, uint64_t index, std::string text) {
  // The effects of typing are dropped; only those of the validation reach the caller. The callers
  // below open the message first, with AddEmptyTranscription or EditTranscription.
  handle_action(s, a::UpdateTranscriptionText{index, std::move(text)}, cfg);
  return handle_action(s, a::FinishTranscriptionEdit{index}, cfg);
}

// Mechanical handlers: one action, the effects it returns and the state it leaves.
struct MechanicalCase {
  const char* name;
  // Runs on a state fresh from the configuration, just before the action. It sets the fields the
  // action should change to something other than the expected result, so that a handler doing
  // nothing fails the check.
  std::function<void(CoreState&)> before;
  Action action;
  // Expected variant indices in the order the handler returns them, as produced by kind.
  std::vector<size_t> effects;
  std::function<void(const CoreState&)> check;
};

// Table of handlers that need no follow-up action. A new row needs a name, a preparation, the
// action, the expected kinds and a check; none and nocheck stand in where a row has nothing to
// prepare or to look at.
TEST(Reducer, MechanicalHandlers) {
  const auto none = [](CoreState&) {};
  const auto nocheck = [](const CoreState&) {};
  std::vector<MechanicalCase> cases = {
      {"RefreshAudioDevices", none, a::RefreshAudioDevices{}, {kind<e::ListAudioDevices>()}, nocheck},
      {"SelectAudioDevice",
       none,
       a::SelectAudioDevice{"Micro"},
       {kind<e::SaveSettings>()},
       [](const CoreState& s) { EXPECT_EQ(s.selected_audio_device, "Micro"); }},
      {"StartRecording",
       none,
       a::StartRecording{},
       {kind<e::StartAudioCapture>()},
       [](const CoreState& s) { EXPECT_TRUE(s.recording_started_at.has_value()); }},
      {"StopRecording", none, a::StopRecording{}, {kind<e::StopAudioCapture>()}, nocheck},
      {"AudioCaptureFailed",
       [](CoreState& s) { s.recording_started_at = std::chrono::steady_clock::now(); },
       a::AudioCaptureFailed{"x"},
       {kind<e::Noop>()},
       [](const CoreState& s) { EXPECT_FALSE(s.recording_started_at.has_value()); }},
      {"OpenFilePicker", none, a::OpenFilePicker{}, {kind<e::PickFiles>()}, nocheck},
      {"FilesPicked", none, a::FilesPicked{{"a.txt", "b.txt"}}, {kind<e::ProcessFiles>()}, nocheck},
      {"FileDropped", none, a::FileDropped{"a.txt"}, {kind<e::ProcessFiles>()}, nocheck},
      {"LoadProfile", none, a::LoadProfile{}, {kind<e::LoadProfileFolder>()}, nocheck},
      {"ChooseProfileFolderClicked", none, a::ChooseProfileFolderClicked{}, {kind<e::PickProfileFolder>()}, nocheck},
      {"ProfileFolderChosen", none, a::ProfileFolderChosen{"/p"}, {kind<e::LoadProfileFromFolder>()}, nocheck},
      {"DeleteProfile",
       [](CoreState& s) {
         // All the profile fields are filled, and the map gets one default-built page, so that
         // each check after the deletion proves something was really cleared.
         s.profile_text = "t";
         s.profile_name = "n";
         s.profile_folder = "/f";
         s.profile_url_contents["u"] = {};
       },
       a::DeleteProfile{},
       {kind<e::SaveProfilePath>()},
       [](const CoreState& s) {
         // The three optionals are tested for presence, not content: one that still holds a value,
         // even an empty string, fails the line.
         EXPECT_FALSE(s.profile_text || s.profile_name || s.profile_folder);
         EXPECT_TRUE(s.profile_url_contents.empty());
       }},
      {"ExportSessionClicked", none, a::ExportSessionClicked{}, {kind<e::ExportConversation>()}, nocheck},
      {"ImportSessionClicked", none, a::ImportSessionClicked{}, {kind<e::PickSessionFile>()}, nocheck},
      {"SessionFileChosen", none, a::SessionFileChosen{"s.txt"}, {kind<e::ReadSessionFile>()}, nocheck},
      {"SessionFileRead error",
       none,
       a::SessionFileRead{pv::Err(std::string("boom"))},
       {kind<e::Noop>()},
       [](const CoreState& s) { EXPECT_TRUE(s.conversation_history.empty()); }},
      {"RequestConversationReset",
       none,
       a::RequestConversationReset{},
       {kind<e::Noop>()},
       [](const CoreState& s) { EXPECT_TRUE(s.reset_confirm_shown); }},
      {"CancelConversationReset",
       [](CoreState& s) { s.reset_confirm_shown = true; },
       a::CancelConversationReset{},
       {kind<e::Noop>()},
       [](const CoreState& s) { EXPECT_FALSE(s.reset_confirm_shown); }},
      {"OpenSettings",
       none,
       a::OpenSettings{},
       {kind<e::Noop>()},
       [](const CoreState& s) { EXPECT_TRUE(s.settings_shown); }},
      {"CloseSettings",
       [](CoreState& s) { s.settings_shown = true; },
       a::CloseSettings{},
       {kind<e::SaveSettings>()},
       [](const CoreState& s) { EXPECT_FALSE(s.settings_shown); }},
      {"RefreshLlmModels", none, a::RefreshLlmModels{}, {kind<e::ListLlmModels>()}, nocheck},
      {"SelectLlmModelClicked",
       none,
       a::SelectLlmModelClicked{"Grand"},
       {kind<e::SaveSettings>()},
       [](const CoreState& s) { EXPECT_EQ(s.selected_llm_model, "Grand"); }},
      {"SetTimestampEnabled",
       none,
       a::SetTimestampEnabled{true},
       {kind<e::SaveSettings>()},
       [](const CoreState& s) { EXPECT_TRUE(s.timestamp_enabled); }},
      {"SetTransmitLocation",
       none,
       a::SetTransmitLocation{true},
       {kind<e::SaveSettings>()},
       [](const CoreState& s) { EXPECT_TRUE(s.transmit_location); }},
      {"SetLocationField city",
       none,
       a::SetLocationField{2, "Lyon"},
       {kind<e::SaveSettings>()},
       [](const CoreState& s) { EXPECT_EQ(s.location_city, "Lyon"); }},
      {"SetLocationField 7 is the service",
       none,
       a::SetLocationField{7, "DINUM"},
       {kind<e::SaveSettings>()},
       [](const CoreState& s) { EXPECT_EQ(s.location_service, "DINUM"); }},
      {"SetRagEnabled",
       none,
       a::SetRagEnabled{true},
       {kind<e::SaveSettings>()},
       [](const CoreState& s) { EXPECT_TRUE(s.rag_enabled); }},
      {"ChooseRagFolderClicked", none, a::ChooseRagFolderClicked{}, {kind<e::PickRagFolder>()}, nocheck},
      {"RagFolderChosen", none, a::RagFolderChosen{"/d"}, {kind<e::CheckRagFolder>()}, nocheck},
      {"RequestRagReset",
       none,
       a::RequestRagReset{},
       {kind<e::Noop>()},
       [](const CoreState& s) { EXPECT_TRUE(s.rag_reset_confirm_shown); }},
      {"ConfirmRagReset",
       [](CoreState& s) {
         // Shows the confirmation and puts the indexing into its finished state, so the checks
         // below cannot pass on default values. The reset must bring back Idle, progress 0 and no
         // message.
         s.rag_reset_confirm_shown = true;
         s.rag_indexing_status = indexing::Done{"ok"};
         s.rag_indexing_progress = 1.0f;
         s.rag_indexing_message = "ok";
       },
       a::ConfirmRagReset{},
       {kind<e::Noop>()},
       [](const CoreState& s) {
         EXPECT_FALSE(s.rag_reset_confirm_shown);
         EXPECT_TRUE(std::holds_alternative<indexing::Idle>(s.rag_indexing_status));
         EXPECT_EQ(s.rag_indexing_progress, 0.0f);
         EXPECT_FALSE(s.rag_indexing_message);
       }},
      {"SetEtalabEnabled",
       none,
       a::SetEtalabEnabled{true},
       {kind<e::SaveEtalabPreferences>()},
       [](const CoreState& s) { EXPECT_TRUE(s.etalab_enabled); }},
      {"CheckTranscriptionApi", none, a::CheckTranscriptionApi{}, {kind<e::CheckTranscriptionHealth>()}, nocheck},
      {"TranscriptionApiChecked healthy",
       none,
       a::TranscriptionApiChecked{true},
       {kind<e::Noop>()},
       [](const CoreState& s) { EXPECT_FALSE(s.transcription_api_down); }},
      {"TranscriptionApiChecked unhealthy",
       [](CoreState& s) { s.transcription_api_down = false; },
       a::TranscriptionApiChecked{false},
       {kind<e::Noop>()},
       [](const CoreState& s) { EXPECT_TRUE(s.transcription_api_down); }},
      {"LlmApiChecked error",
       [](CoreState& s) { s.llm_api_down = false; },
       a::LlmApiChecked{pv::Err(std::string("refusé"))},
       {kind<e::Noop>()},
       [](const CoreState& s) { EXPECT_TRUE(s.llm_api_down); }},
      {"CheckLlmApi", none, a::CheckLlmApi{}, {kind<e::CheckLlmHealth>()}, nocheck},
      {"EffectsIdle", none, a::EffectsIdle{}, {kind<e::Noop>()}, nocheck},
      {"AddEmptyTranscription",
       [](CoreState& s) { s.transcriptions.push_back(entry("x")); },
       a::AddEmptyTranscription{},
       {kind<e::Noop>()},
       [](const CoreState& s) {
         ASSERT_EQ(s.transcriptions.size(), 2u);
         // One message is already in the list and the new one gets id 2, although
         // next_transcription_id is 1 in a state built from this configuration. The id of a typed
         // message therefore does not come from that counter, and a later test relies on the
         // collision this allows.
         EXPECT_EQ(s.transcriptions[1].id, 2u);
         EXPECT_TRUE(s.transcriptions[1].editing);
         EXPECT_EQ(s.transcriptions[1].status, TranscriptionStatus::ToSend);
       }},
  };
  auto cfg = test_config();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Holds the console output of this row while the handler runs; the table itself does not check
    // it.
    console::Capture cap;
    // Each row starts from its own state, so rows can be added, removed or reordered without
    // affecting one another.
    CoreState s = CoreState::from_config(cfg);
    c.before(s);
    auto effects = handle_action(s, c.action, cfg);
    // A plain EXPECT lets the row's check run even when the kinds differ, so one run reports both
    // the wrong effects and the wrong state.
    EXPECT_EQ(kinds(effects), c.effects);
    c.check(s);
  }
}

TEST(Reducer, InitialStateFromConfiguration) {
  auto cfg = test_config();
  cfg.rag.database_path = "./documents_database";
  cfg.ui.location_city = "Paris";
  CoreState s = CoreState::from_config(cfg);
  // Both services count as down until a check reports otherwise; the TranscriptionApiChecked row
  // with true above shows the flag being lowered.
  EXPECT_TRUE(s.transcription_api_down);
  EXPECT_TRUE(s.llm_api_down);
  EXPECT_EQ(s.rag_folder_name, "documents_database");
  EXPECT_EQ(s.location_city, "Paris");
  EXPECT_EQ(s.next_transcription_id, 1u);
  // "." parts and trailing separators name nothing; "..", a root or a name
  // that is not UTF-8 text give no folder name.
  const std::pair<const char*, std::optional<std::string>> names[] = {
      {"docs/", "docs"},   {"docs/.", "docs"},   {"/srv/docs/./", "docs"},
      {"/", std::nullopt}, {"..", std::nullopt}, {"docs/..", std::nullopt},
      {".", std::nullopt}, {"", std::nullopt},   {"docs/caf\xE9", std::nullopt},
  };
  // For "/srv/docs/./" the last separator and the "." are passed over and "docs" is left. In
  // "docs/caf\xE9" the byte E9 would open a three-byte UTF-8 sequence whose other bytes never
  // come, so the name is rejected as a whole rather than repaired.
  for (const auto& [path, name] : names) {
    // Only the path changes between rounds; the rest of the configuration stays as set above.
    cfg.rag.database_path = path;
    EXPECT_EQ(CoreState::from_config(cfg).rag_folder_name, name) << path;
  }
}

TEST(Reducer, WordCount) {
  CoreState s;
  // The count is a stored field, so pushing a turn straight into the history leaves it stale until
  // recount_history_words runs.
  s.recount_history_words();
  EXPECT_EQ(s.history_word_count, 0u);
  s.conversation_history.push_back({"deux mots", "un", std::nullopt, std::nullopt, false});
  s.recount_history_words();
  // Two words from the user's side plus one from the answer give 3. The speaker labels are not
  // counted here, unlike in the text handed to the compression, where a label adds two words.
  EXPECT_EQ(s.history_word_count, 3u);
  // Unicode white space (no-break space, ideographic space) separates words.
  EXPECT_EQ(count_words("a\u00a0b\u3000c  \t d"), 4u);
}

// The same selection is turned into three texts: one for display with file names, one for the
// search with the extracted content in place of the name, and one for the model with that content
// between markers that name the file. Parts are joined by a blank line in all three.
TEST(RequestTexts, TypedMessageAndFile) {
  std::vector<Transcription> list = {entry("a"), file_entry("r.pdf", "x"),
                                     entry("hidden", TranscriptionStatus::Excluded)};
  // The excluded message is left out and the other two keep their order. The file counts as ready
  // to send because file_entry leaves the status at its default.
  auto sent = handlers::select_to_send(list);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(handlers::display_text(sent), "a\n\nr.pdf");
  EXPECT_EQ(handlers::query_text(sent), "a\n\nx");
  EXPECT_EQ(handlers::model_text(sent),
            "a\n\n>>>>>>>>>>> contenu du fichier : r.pdf >>>>>>>>>\nx\n>>>>> fin fichier : r.pdf >>>>>>>>>>>");
  // A file whose name is unset but whose content was extracted: the markers fall back to the word
  // "fichier", and the content "c" does not appear because the extracted text takes its place.
  Transcription nameless;
  nameless.content = "c";
  nameless.extracted_content = "y";
  std::vector<Transcription> one = {nameless};
  EXPECT_EQ(handlers::model_text(handlers::select_to_send(one)),
            ">>>>>>>>>>> contenu du fichier : fichier >>>>>>>>>\ny\n>>>>> fin fichier : fichier >>>>>>>>>>>");
  // Removes what was ready to send and keeps the excluded message, so the user's choice to hold a
  // message back outlives a send.
  handlers::remove_sent_transcriptions(list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].content, "hidden");
}

// Builds a search passage. The positions 0 and 10 are fixed and do not follow the length of the
// text, and page_number stays unset, which the context prints as None. The id does not appear in
// the context at all.
rag::DocumentChunk chunk(std::string file, std::string text, uint32_t n) {
  rag::DocumentChunk c;
  c.id = "id";
  c.text = std::move(text);
  c.metadata.filename = std::move(file);
  c.metadata.chunk_number = n;
  c.metadata.start_pos = 0;
  c.metadata.end_pos = 10;
  c.metadata.extra["source_type"] = "document";
  return c;
}

TEST(RequestTexts, LocalContextBlocks) {
  // The first file name contains quotation marks so that the expected text also shows how names
  // are escaped inside Some(...).
  auto ctx = handlers::local_context({chunk("a \"b\".txt", "un", 0), chunk("c.txt", "deux", 1)});
  EXPECT_EQ(ctx,
            "Document: ChunkMetadata { filename: Some(\"a \\\"b\\\".txt\"), page_number: None, chunk_number: 0, "
            "start_pos: 0, end_pos: 10, extra: {\"source_type\": \"document\"} }\nContenu: un\n\n"
            "Document: ChunkMetadata { filename: Some(\"c.txt\"), page_number: None, chunk_number: 1, start_pos: 0, "
            "end_pos: 10, extra: {\"source_type\": \"document\"} }\nContenu: deux\n");
  // Each of the two blocks has a line break after its metadata and one after its content, which
  // makes four; the blank line between the blocks adds the fifth. No blank line follows the last
  // block.
  EXPECT_EQ(std::count(ctx.begin(), ctx.end(), '\n'), 5);
  // No passages give an empty text rather than a heading without content; the send flow relies on
  // this when a search finds nothing.
  EXPECT_EQ(handlers::local_context({}), "");
  // Only control characters are escaped; invisible format characters such
  // as the soft hyphen or the zero-width space are kept as they are.
  const std::pair<std::string, std::string> quoted[] = {
      {"a\tb\x01", "\"a\\tb\\u{1}\""},
      {std::string("q\"\\\r\n\0", 6), "\"q\\\"\\\\\\r\\n\\0\""},
      {"\x7f\u0085\u009f", "\"\\u{7f}\\u{85}\\u{9f}\""},
      {"ra\u00adpport\u200b\u2028\ufeff.txt", "\"ra\u00adpport\u200b\u2028\ufeff.txt\""},
      {"été 🎤 'x'", "\"été 🎤 'x'\""},
  };
  for (const auto& [text, expected] : quoted) EXPECT_EQ(handlers::debug_quote(text), expected) << text;
  auto soft = chunk("ra\u00adpport.txt", "un", 0);
  // With a page set, the field is printed as Some(3) instead of None, while the soft hyphen in the
  // name passes through unescaped.
  soft.metadata.page_number = 3;
  EXPECT_THAT(handlers::local_context({soft}),
              ::testing::StartsWith("Document: ChunkMetadata { filename: Some(\"ra\u00adpport.txt\"), "
                                    "page_number: Some(3), chunk_number: 0,"));
}

// Fixture with one message ready to send and one known model, both searches being off unless a
// test turns them on. The tests call send and then feed in the completions, on the same s and cfg.
class SendFlow : public ::testing::Test {
 protected:
  // Also called by tests that loop over cases, to start each round from the same point. It
  // rebuilds cfg and s but leaves cap alone, so console output keeps adding up over the rounds of
  // one test.
  void SetUp() override {
    cfg = test_config();
    // Leaves "Petit" as the sole alias, so the model expected in a request does not depend on the
    // default configuration.
    cfg.llm.models.clear();
    cfg.llm.models["Petit"] = config::ModelInfo{"openweight-small", true};
    s = CoreState::from_config(cfg);
    // The folder is set even though the local search is off; a test then only has to switch
    // rag_enabled on.
    s.rag_database_path = "/docs";
    s.selected_llm_model = "Petit";
    s.transcriptions = {entry("question")};
  }
  EffectList send() { return handle_action(s, a::SendToLlm{}, cfg); }
  config::Config cfg;
  CoreState s;
  // Being a member, it captures from before SetUp to the end of the test, so a test can look for
  // lines printed by any of its calls.
  console::Capture cap;
};

TEST_F(SendFlow, WithoutRetrievalGoesStraightToTheModel) {
  auto effects = send();
  // Has to be an ASSERT: the next line reads effects[0], which is undefined on an empty list.
  ASSERT_EQ(kinds(effects), std::vector<size_t>{kind<e::RequestLlmCompletion>()});
  const auto& r = std::get<e::RequestLlmCompletion>(effects[0]);
  EXPECT_EQ(r.user_text, "question");
  EXPECT_EQ(r.user_text_display, "question");
  // The request carries the technical name behind the alias, while the finished turn in the
  // history is recorded under the alias "Petit".
  EXPECT_EQ(r.model, "openweight-small");
  // This flag is what makes the second send below return Noop; it stays up until the model's
  // answer or error comes in.
  EXPECT_TRUE(s.generating);
  EXPECT_THAT(cap.out(), HasSubstr("📋 Modèle: alias='Petit', technique='openweight-small'\n"));
  EXPECT_THAT(cap.out(), HasSubstr("  [0] content.len=8, file_name=None, extracted_content.len=None\n"));
  // A second send while generating is refused.
  EXPECT_EQ(kinds(send()), std::vector<size_t>{kind<e::Noop>()});
  EXPECT_THAT(cap.out(), HasSubstr("⚠️ RAG: Génération déjà en cours, ignore\n"));
}

TEST_F(SendFlow, AttachedFileIsListedWithItsLengths) {
  // A file name is quoted as in the passages: a soft hyphen stays as it is,
  // a control character is escaped.
  s.transcriptions = {entry("a"), file_entry("r.pdf", "extrait é"), file_entry("ra\u00adpport\x01.txt", "x")};
  auto effects = send();
  ASSERT_EQ(kinds(effects), std::vector<size_t>{kind<e::RequestLlmCompletion>()});
  // The lengths are counted in bytes, not characters. "extrait é" has 9 characters but 10 bytes,
  // since é takes two; the last name has 13 characters and 14 bytes because of the soft hyphen.
  // The content length of a file is that of its name.
  EXPECT_THAT(cap.out(), HasSubstr("🔵 RAG: 3 transcriptions ToSend trouvées\n"
                                   "  [0] content.len=1, file_name=None, extracted_content.len=None\n"
                                   "  [1] content.len=5, file_name=Some(\"r.pdf\"), extracted_content.len=Some(10)\n"
                                   "  [2] content.len=14, file_name=Some(\"ra\u00adpport\\u{1}.txt\"), "
                                   "extracted_content.len=Some(1)\n"));
}

TEST_F(SendFlow, NothingToSend) {
  s.transcriptions[0].status = TranscriptionStatus::Excluded;
  EXPECT_EQ(kinds(send()), std::vector<size_t>{kind<e::Noop>()});
  EXPECT_THAT(cap.out(), HasSubstr("⚠️ RAG: Aucune transcription ToSend\n"));
  // A refused send must not raise the flag: with no request running, no answer would come to lower
  // it, and every later send would be ignored.
  EXPECT_FALSE(s.generating);
}

TEST_F(SendFlow, BothSearchesThenLocalPassagesFirst) {
  s.rag_enabled = true;
  s.etalab_enabled = true;
  s.etalab_selected_collection_ids = {3, 7};
  auto effects = send();
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // comma inside the braces. The local search comes first in the list, and the lines below read
  // the effects by that position.
  ASSERT_EQ(kinds(effects), (std::vector<size_t>{kind<e::SearchLocalRag>(), kind<e::SearchEtalab>()}));
  // The folder and the configured file name are joined. A later test shows that a path already
  // ending in that name is not extended a second time.
  EXPECT_EQ(std::get<e::SearchLocalRag>(effects[0]).database_path, "/docs/rag_database.vexil");
  EXPECT_EQ(std::get<e::SearchLocalRag>(effects[0]).top_k, 5u);
  EXPECT_EQ(std::get<e::SearchEtalab>(effects[1]).collection_ids, (std::vector<uint32_t>{3, 7}));
  // Marks the send as suspended. The completions below look at this state to decide whether to
  // resume it.
  EXPECT_TRUE(s.awaiting_retrieval);
  // The collection search answers first: the send still waits for the local one.
  EXPECT_EQ(kinds(handle_action(s, a::EtalabSearchCompleted{std::string("ETALAB")}, cfg)),
            std::vector<size_t>{kind<e::Noop>()});
  // The last outstanding search resumes the send by itself: the request comes back from this call
  // without a second SendToLlm from the user.
  auto resumed = handle_action(s, a::LocalRagResults{{chunk("f.txt", "t", 0)}}, cfg);
  ASSERT_EQ(kinds(resumed), std::vector<size_t>{kind<e::RequestLlmCompletion>()});
  const auto& r = std::get<e::RequestLlmCompletion>(resumed[0]);
  // Searching backwards from position 0 can match only at the start, so this checks that the text
  // begins with the local passages, although the collections answered first.
  EXPECT_EQ(r.user_text.rfind("Document: ChunkMetadata", 0), 0u);
  // The local block ends with its own line break and the parts are joined by two more, hence three
  // before ETALAB. The user's message comes last.
  EXPECT_THAT(r.user_text, HasSubstr("\nContenu: t\n\n\nETALAB\n\nquestion"));
  EXPECT_THAT(cap.out(), HasSubstr("🔄 RAG: Retry SendToLlm après recherches complétées\n"));
}

TEST_F(SendFlow, ZeroLocalResultsGiveAnEmptyPassageText) {
  s.rag_enabled = true;
  send();
  auto resumed = handle_action(s, a::LocalRagResults{}, cfg);
  ASSERT_EQ(kinds(resumed), std::vector<size_t>{kind<e::RequestLlmCompletion>()});
  // An empty passage text is still a part to be joined, which leaves the two line breaks in front
  // of the question. A search that found nothing thus differs from one that never ran, where the
  // text is just "question".
  EXPECT_EQ(std::get<e::RequestLlmCompletion>(resumed[0]).user_text, "\n\nquestion");
  // A database path that already names the database is kept.
  CoreState other = CoreState::from_config(cfg);
  other.rag_enabled = true;
  other.rag_database_path = "/docs/rag_database.vexil";
  other.transcriptions = {entry("q")};
  auto effects = handle_action(other, a::SendToLlm{}, cfg);
  EXPECT_EQ(std::get<e::SearchLocalRag>(effects[0]).database_path, "/docs/rag_database.vexil");
}

// Every launched search reports before the send resumes, whatever the outcome.
struct ResumeCase {
  const char* name;
  // Exactly two reports in the order they arrive. The loop expects Noop for the first and the
  // model request for the second.
  std::vector<Action> completions;
};

TEST_F(SendFlow, ResumesOnceEverySearchHasReported) {
  std::vector<ResumeCase> cases = {
      {"local fails, then collections answer",
       {a::LocalRagFailed{"base absente"}, a::EtalabSearchCompleted{std::string("P")}}},
      {"collections fail, then local answers",
       {a::EtalabSearchCompleted{pv::Err(std::string("e"))}, a::LocalRagResults{}}},
      {"local answers, then collections fail",
       {a::LocalRagResults{}, a::EtalabSearchCompleted{pv::Err(std::string("e"))}}},
      {"both fail", {a::EtalabSearchCompleted{pv::Err(std::string("e"))}, a::LocalRagFailed{"x"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round left a turn in the history and purged the message, so the fixture is
    // rebuilt before the switches are set again.
    SetUp();
    s.rag_enabled = true;
    s.etalab_enabled = true;
    s.etalab_selected_collection_ids = {1};
    ASSERT_EQ(send().size(), 2u);
    // A failure counts as a report like a success, but one report is not enough while the other
    // search is still out.
    EXPECT_EQ(kinds(handle_action(s, c.completions[0], cfg)), std::vector<size_t>{kind<e::Noop>()});
    EXPECT_EQ(kinds(handle_action(s, c.completions[1], cfg)), std::vector<size_t>{kind<e::RequestLlmCompletion>()});
    EXPECT_TRUE(s.generating);
    // Ends the round as a real exchange would; afterwards no send may still be marked as waiting
    // for a search.
    handle_action(s, a::LlmGenerationCompleted{std::string("ok"), "question"}, cfg);
    EXPECT_FALSE(s.awaiting_retrieval);
  }
}

// Passages of a search that no send waits for any more (the conversation
// was reset while it ran) stay out of the next request.
TEST_F(SendFlow, PassagesOfASearchOutlivingItsSendAreDropped) {
  struct Case {
    const char* name;
    std::function<void(CoreState&)> enable;
    // The report that comes in after the conversation has been reset.
    Action late;
  };
  const std::vector<Case> cases = {
      {"local search", [](CoreState& st) { st.rag_enabled = true; },
       a::LocalRagResults{{chunk("ancien.txt", "passage ancien", 0)}}},
      {"collection search",
       [](CoreState& st) {
         st.etalab_enabled = true;
         st.etalab_selected_collection_ids = {1};
       },
       a::EtalabSearchCompleted{std::string("passage ancien")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.enable(s);
    ASSERT_EQ(send().size(), 1u);
    // Clears the waiting send and the message list while the search is still out, so the report
    // that follows has nobody to go to.
    handle_action(s, a::ConfirmConversationReset{}, cfg);
    EXPECT_EQ(kinds(handle_action(s, c.late, cfg)), std::vector<size_t>{kind<e::Noop>()});
    // The loading flag comes down even though the passages are thrown away, otherwise the search
    // would look as if it were still running.
    EXPECT_FALSE(s.etalab_loading);
    EXPECT_FALSE(s.local_rag_passages);
    EXPECT_FALSE(s.etalab_passages);

    // With both searches off, the next send goes straight to the model and starts none that could
    // overwrite old passages. Anything kept from the late report would show up in user_text.
    s.rag_enabled = false;
    s.etalab_enabled = false;
    // The reset emptied the list, so a new message is needed for the send to go through.
    s.transcriptions = {entry("nouvelle question")};
    auto effects = send();
    ASSERT_EQ(kinds(effects), std::vector<size_t>{kind<e::RequestLlmCompletion>()});
    EXPECT_EQ(std::get<e::RequestLlmCompletion>(effects[0]).user_text, "nouvelle question");
  }
}

TEST_F(SendFlow, CompletionAddsTurnAndPurgesSentMessages) {
  s.transcriptions.push_back(entry("kept", TranscriptionStatus::Excluded));
  send();
  handle_action(s, a::LlmGenerationCompleted{std::string("réponse"), "question"}, cfg);
  ASSERT_EQ(s.conversation_history.size(), 1u);
  EXPECT_EQ(s.conversation_history[0].assistant_text, "réponse");
  EXPECT_EQ(s.conversation_history[0].model, "Petit");
  EXPECT_FALSE(s.conversation_history[0].is_error);
  // Index of the newest answer in conversation_history; the first turn sits at 0.
  EXPECT_EQ(s.last_answer_index, 0u);
  ASSERT_EQ(s.transcriptions.size(), 1u);
  EXPECT_EQ(s.transcriptions[0].content, "kept");
  EXPECT_FALSE(s.generating);
  // One word of the question plus one of the answer.
  EXPECT_EQ(s.history_word_count, 2u);
  // The numbers are the size of the whole list before and after, so the excluded message is
  // counted in both.
  EXPECT_THAT(cap.out(), HasSubstr("✅ SEND LLM: Purgé transcriptions ToSend (2 → 1)\n"));
  // An error keeps the messages and records an error turn.
  s.transcriptions.push_back(entry("again"));
  send();
  handle_action(s, a::LlmGenerationCompleted{pv::Err(std::string("Erreur API")), "again"}, cfg);
  ASSERT_EQ(s.conversation_history.size(), 2u);
  EXPECT_TRUE(s.conversation_history[1].is_error);
  // The excluded message and the one that failed are both still there, so the user can send again
  // without retyping.
  EXPECT_EQ(s.transcriptions.size(), 2u);
}

// A search that was launched is waited for even when its switch is turned
// off meanwhile, so its answer never arrives after the model's.
TEST_F(SendFlow, SwitchTurnedOffWhileItsSearchRunsStillWaits) {
  s.rag_enabled = true;
  s.etalab_enabled = true;
  s.etalab_selected_collection_ids = {4};
  ASSERT_EQ(send().size(), 2u);
  // Turned off between launch and answer. The send goes by the searches it launched and not by the
  // current switches, which is why the next report still yields Noop.
  handle_action(s, a::SetEtalabEnabled{false}, cfg);
  EXPECT_EQ(kinds(handle_action(s, a::LocalRagResults{}, cfg)), std::vector<size_t>{kind<e::Noop>()});
  EXPECT_FALSE(s.generating);
  auto resumed = handle_action(s, a::EtalabSearchCompleted{std::string("COLLECTIONS")}, cfg);
  ASSERT_EQ(kinds(resumed), std::vector<size_t>{kind<e::RequestLlmCompletion>()});
  // The local search answered with nothing, so its part is empty and the text opens with the
  // joining line breaks, followed by the collections and the question.
  EXPECT_EQ(std::get<e::RequestLlmCompletion>(resumed[0]).user_text, "\n\nCOLLECTIONS\n\nquestion");
  handle_action(s, a::LlmGenerationCompleted{std::string("ok"), "question"}, cfg);
  // Passages belong to one request. They are cleared with its answer so that the next question
  // does not carry them along.
  EXPECT_FALSE(s.etalab_passages.has_value());
  EXPECT_FALSE(s.local_rag_passages.has_value());
}

// What the user adds while the model answers was not sent: the answer leaves
// it in place, an open editor with its text included.
TEST_F(SendFlow, MessagesAddedWhileTheModelAnswersStay) {
  send();
  ASSERT_TRUE(s.generating);
  s.transcriptions.push_back(entry("dictée pendant la réponse"));
  handle_action(s, a::AddEmptyTranscription{}, cfg);
  // Position 2 here, after the question and the dictated message. When the answer removes the
  // question everything moves up by one, hence typed - 1 further down.
  size_t typed = s.transcriptions.size() - 1;
  handle_action(s, a::UpdateTranscriptionText{typed, "tapé pendant la réponse"}, cfg);
  handle_action(s, a::LlmGenerationCompleted{std::string("réponse"), "question"}, cfg);
  // Only the question was part of the request, so it alone goes. The other two are also ready to
  // send, which shows that the status by itself does not decide what is purged here.
  ASSERT_EQ(s.transcriptions.size(), 2u);
  EXPECT_EQ(s.transcriptions[0].content, "dictée pendant la réponse");
  EXPECT_EQ(s.transcriptions[1].text, "tapé pendant la réponse");
  EXPECT_TRUE(s.transcriptions[1].editing);
  EXPECT_THAT(cap.out(), HasSubstr("✅ SEND LLM: Purgé transcriptions ToSend (3 → 2)\n"));
  // They go with the next request and its answer removes them.
  handle_action(s, a::FinishTranscriptionEdit{typed - 1}, cfg);
  auto next = send();
  ASSERT_EQ(kinds(next), std::vector<size_t>{kind<e::RequestLlmCompletion>()});
  EXPECT_EQ(std::get<e::RequestLlmCompletion>(next[0]).user_text, "dictée pendant la réponse\n\ntapé pendant la réponse");
  // The text "x" matches neither message, yet both are removed: the purge does not go by the user
  // text the answer carries.
  handle_action(s, a::LlmGenerationCompleted{std::string("suite"), "x"}, cfg);
  EXPECT_TRUE(s.transcriptions.empty());
}

TEST_F(SendFlow, WebContentsAndImages) {
  // The reference is valid until the push_back below, which may move the entries to new storage,
  // so it must not be used after that.
  auto& t = s.transcriptions[0];
  t.url_contents["https://a.fr"] = UrlContent{false, "page A", true};
  // An entry whose first field is true stands for a failed download, and its text is kept out of
  // the request.
  t.url_contents["https://bad.fr"] = UrlContent{true, "erreur", true};
  // A page that is really an image arrives as "IMAGE", its type and its data, separated by colons.
  // It goes into web_images as a type and data pair and leaves no section in the text.
  t.url_contents["https://img.fr/x.png"] = UrlContent{false, "IMAGE:image/png:QUJD", true};
  // A local image contributes its data to local_images and its content, the name "photo.jpg", to
  // the text.
  Transcription img;
  img.is_image = true;
  img.image_mime_type = "image/jpeg";
  img.image_base64 = "/9j/";
  img.content = "photo.jpg";
  img.file_name = "photo.jpg";
  s.transcriptions.push_back(img);
  s.profile_text = "Je suis un profil";
  s.conversation_history.push_back({"avant", "réponse", std::nullopt, std::nullopt, false});
  auto effects = send();
  const auto& r = std::get<e::RequestLlmCompletion>(effects.at(0));
  // All messages come first and the web sections follow, even though the page was named by the
  // first message and the image was added after it.
  EXPECT_EQ(r.user_text,
            "question\n\nphoto.jpg\n\n>>>>>>>>>>> contenu web de : https://a.fr >>>>>>>>>\npage A\n>>>>> fin contenu "
            "web : https://a.fr >>>>>>>>>>>");
  EXPECT_EQ(r.local_images, (std::vector<ImageAttachment>{{"image/jpeg", "/9j/"}}));
  EXPECT_EQ(r.web_images, (std::vector<ImageAttachment>{{"image/png", "QUJD"}}));
  ASSERT_EQ(r.history.size(), 2u);
  // The profile travels as a first exchange with an empty answer, ahead of the real turns.
  EXPECT_EQ(r.history[0], (std::pair<std::string, std::string>{"Je suis un profil", ""}));
  EXPECT_EQ(r.history[1], (std::pair<std::string, std::string>{"avant", "réponse"}));
}

TEST(Compression, TargetAndPlaceholder) {
  auto cfg = test_config();
  cfg.compression.min_words = 800;
  cfg.compression.max_words = 1600;
  cfg.compression.ratio = 0.25f;
  CoreState s = CoreState::from_config(cfg);
  console::Capture cap;
  // Nothing to compress, so no request starts and the later steps begin from an idle state.
  EXPECT_EQ(kinds(handle_action(s, a::StartCompression{}, cfg)), std::vector<size_t>{kind<e::Noop>()});
  // "**Utilisateur** : " counts two words, so 998 more words give 1000.
  std::string words;
  // The trailing space adds no word. Leaving the answer empty matters too, since an answer would
  // bring its own label into the count.
  for (int i = 0; i < 998; ++i) words += "w ";
  s.conversation_history.push_back({words, "", std::nullopt, std::nullopt, false});
  auto effects = handle_action(s, a::StartCompression{}, cfg);
  ASSERT_EQ(kinds(effects), std::vector<size_t>{kind<e::CompressHistory>()});
  // A quarter of 1000 words is 250, below the minimum, so the target is raised to 800.
  EXPECT_EQ(std::get<e::CompressHistory>(effects[0]).target_words, 800u);
  // The printed ratio is the one reached, 800 of 1000, and not the configured 25%.
  EXPECT_THAT(cap.out(), HasSubstr("📊 Compression : 1000 mots → 800 mots cible (ratio 80.0%)\n"));
  EXPECT_EQ(s.conversation_history.back().user_text, "Compression en cours...");
  EXPECT_TRUE(s.generating);
  // The text for the model is taken without the placeholder turn, so the notice does not end up in
  // the summary.
  EXPECT_THAT(std::get<e::CompressHistory>(effects[0]).history_text, ::testing::Not(HasSubstr("Compression en cours")));

  handle_action(s, a::HistoryCompressed{std::string("résumé")}, cfg);
  // The old turns and the placeholder are gone; the summary and a closing notice remain.
  ASSERT_EQ(s.conversation_history.size(), 2u);
  EXPECT_EQ(s.conversation_history[0].user_text, "résumé");
  EXPECT_EQ(s.conversation_history[1].user_text, "[Compression terminée]");
  EXPECT_FALSE(s.generating);

  // A minimum above the maximum aims at the minimum.
  cfg.compression.min_words = 2000;
  cfg.compression.max_words = 100;
  auto again = handle_action(s, a::StartCompression{}, cfg);
  // The lower limit wins over a smaller upper one, so limits set the wrong way round still give a
  // defined target.
  EXPECT_EQ(std::get<e::CompressHistory>(again.at(0)).target_words, 2000u);
  handle_action(s, a::HistoryCompressed{pv::Err(std::string("échec"))}, cfg);
  EXPECT_EQ(s.conversation_history.back().user_text, "[Compression échouée]");
  EXPECT_TRUE(s.conversation_history.back().is_error);
  // On failure the history is kept: the two turns from before, plus the error notice in place of
  // the placeholder.
  EXPECT_EQ(s.conversation_history.size(), 3u);
}

// A summary replaces only the history it was made of: a conversation reset
// or a session imported while the model summarised stays as it is.
TEST(Compression, SummaryOfAConversationChangedMeanwhileIsNotApplied) {
  struct Case {
    const char* name;
    // Happens between the start of the compression and the arrival of its summary.
    Action change;
    std::vector<std::string> history;  // user texts left
  };
  const std::vector<Case> cases = {
      {"conversation reset", a::ConfirmConversationReset{}, {}},
      {"session imported",
       a::SessionFileRead{std::string("**Utilisateur** : importé\n\n")},
       {"**Utilisateur** : importé\n\n"}},
  };
  auto cfg = test_config();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreState s;
    console::Capture cap;
    s.conversation_history.push_back({"ancienne question", "ancienne réponse", std::nullopt, std::nullopt, false});
    ASSERT_EQ(kinds(handle_action(s, a::StartCompression{}, cfg)), std::vector<size_t>{kind<e::CompressHistory>()});
    handle_action(s, c.change, cfg);
    // The late summary is discarded, but the flag checked next must still come down, or no later
    // send would get through.
    EXPECT_EQ(kinds(handle_action(s, a::HistoryCompressed{std::string("résumé ancien")}, cfg)),
              std::vector<size_t>{kind<e::Noop>()});
    EXPECT_FALSE(s.generating);
    std::vector<std::string> left;
    for (const auto& t : s.conversation_history) left.push_back(t.user_text);
    // The comparison also proves that the placeholder turn is gone. In the import row a single
    // turn is left, so an import replaces the history instead of adding to it.
    EXPECT_EQ(left, c.history);
  }
}

// One listing and what it selects. def is the default reported along with the list, and line is a
// fragment of the console output that tells which rule applied.
struct SelectionCase {
  std::vector<std::string> list;
  std::optional<std::string> def;
  std::optional<std::string> expected;
  const char* line;
};

TEST(Models, SelectionAfterListing) {
  // The rows follow the choice in order: the default if it is listed, otherwise the first model,
  // otherwise nothing when the list is empty.
  std::vector<SelectionCase> cases = {
      {{"Grand", "Moyen", "Petit"}, "Petit", "Petit", "   ✅ Modèle sélectionné: Petit\n"},
      {{"Grand", "Moyen", "Petit"}, "Autre", "Grand", "   ⚠️ Default not in list, selected: Some(\"Grand\")\n"},
      {{"Grand"}, std::nullopt, "Grand", "   ⚠️ No default, selected: Some(\"Grand\")\n"},
      {{}, std::nullopt, std::nullopt, "   ⚠️ No default, selected: None\n"},
  };
  auto cfg = test_config();
  for (auto& c : cases) {
    console::Capture cap;
    CoreState s;
    // An earlier selection that is in none of the lists. It must be replaced in every row, and by
    // no selection at all for the empty list.
    s.selected_llm_model = "ancien";
    handle_action(s, a::LlmModelsListed{c.list, c.def}, cfg);
    EXPECT_EQ(s.selected_llm_model, c.expected);
    EXPECT_THAT(cap.out(), HasSubstr(c.line));
    EXPECT_EQ(s.llm_models, c.list);
  }
  {
    console::Capture cap;
    CoreState listed;
    handle_action(listed, a::LlmModelsListed{{"Grand", "Moyen", "Petit"}, std::string("Petit")}, cfg);
    EXPECT_THAT(cap.out(), HasSubstr("📋 LlmModelsListed:\n   - Models: [\"Grand\", \"Moyen\", \"Petit\"]\n"
                                     "   - Default: Some(\"Petit\")\n"));
  }
  CoreState s;
  handle_action(s, a::AudioDevicesListed{{"A", "B"}, std::string("B")}, cfg);
  EXPECT_EQ(s.selected_audio_device, "B");
  handle_action(s, a::AudioDevicesListed{{"A", "B"}, std::string("C")}, cfg);
  // "C" is not listed, so the first device is taken, even though "B" was selected before and is
  // still available. The earlier choice carries no weight here.
  EXPECT_EQ(s.selected_audio_device, "A");
}

TEST(Recording, QueueTranscribesOneAtATime) {
  auto cfg = test_config();
  CoreState s;
  console::Capture cap;
  auto first = handle_action(s, a::RecordingCaptured{{1, 2}, 1}, cfg);
  ASSERT_EQ(kinds(first), std::vector<size_t>{kind<e::TranscribeAudio>()});
  EXPECT_EQ(std::get<e::TranscribeAudio>(first[0]).recording.id, 1u);
  // The first recording is still being transcribed, so the second is only queued and no effect
  // starts.
  EXPECT_EQ(kinds(handle_action(s, a::RecordingCaptured{{3}, 2}, cfg)), std::vector<size_t>{kind<e::Noop>()});
  // The answer for one recording launches the next in the queue, which keeps a single
  // transcription running at a time and the messages in recording order.
  auto next = handle_action(s, a::TranscriptionReceived{std::string("bonjour"), 1}, cfg);
  ASSERT_EQ(kinds(next), std::vector<size_t>{kind<e::TranscribeAudio>()});
  EXPECT_EQ(std::get<e::TranscribeAudio>(next[0]).recording.id, 2u);
  handle_action(s, a::TranscriptionReceived{pv::Err(std::string("HTTP 500")), 2}, cfg);
  ASSERT_EQ(s.transcriptions.size(), 2u);
  EXPECT_EQ(s.transcriptions[0].text, "bonjour");
  EXPECT_EQ(s.transcriptions[1].text, "[Erreur] HTTP 500");
  // A failure is shown as a message but excluded, so the error text is not sent to the model along
  // with the rest.
  EXPECT_EQ(s.transcriptions[1].status, TranscriptionStatus::Excluded);
  EXPECT_TRUE(s.transcriptions[1].is_error);
  // The queue is empty after the second report. A failed transcription frees it just like a
  // successful one.
  EXPECT_FALSE(s.transcribing);
}

TEST(Recording, ChunkedAudioEntry) {
  auto cfg = test_config();
  CoreState s;
  console::Capture cap;
  EXPECT_EQ(kinds(handle_action(s, a::AudioFileTranscriptionStarted{"long.mp3", 9, 3}, cfg)),
            std::vector<size_t>{kind<e::NoopAfterEntryUpdate>()});
  ASSERT_EQ(s.transcriptions.size(), 1u);
  // The text names the part being worked on, counted from one, so it starts at 1 although nothing
  // has been transcribed yet.
  EXPECT_EQ(s.transcriptions[0].text, "En cours de transcription : 1 / 3");
  EXPECT_TRUE(s.transcriptions[0].processing);
  // The second field plus one is shown: 1 gives "2 / 3".
  handle_action(s, a::AudioChunkTranscribed{9, 1, 3}, cfg);
  EXPECT_EQ(s.transcriptions[0].text, "En cours de transcription : 2 / 3");
  handle_action(s, a::AudioChunkTranscribed{42, 2, 3}, cfg);  // unknown id: no change
  EXPECT_EQ(s.transcriptions[0].progress, (ChunkProgress{2, 3}));
  // The entry is still being filled, so the switch is refused with a message and the entry stays
  // excluded; an unfinished text cannot be sent.
  handle_action(s, a::ToggleTranscriptionSendStatus{0}, cfg);
  EXPECT_EQ(s.transcriptions[0].status, TranscriptionStatus::Excluded);
  EXPECT_THAT(cap.out(), HasSubstr("Impossible de modifier le statut"));
  // The transcript replaces the progress text, makes the entry ready to send and removes the
  // progress.
  handle_action(s, a::AudioFileTranscribed{"texte", 9}, cfg);
  EXPECT_EQ(s.transcriptions[0].content, "texte");
  EXPECT_EQ(s.transcriptions[0].status, TranscriptionStatus::ToSend);
  EXPECT_FALSE(s.transcriptions[0].progress);
  EXPECT_THAT(cap.out(), HasSubstr("✅ Transcription audio complétée (ID: 9): 5 caractères\n"));
}

// A typed message numbered like the entry of a long audio file (both can
// get the id 1) keeps its text: the progress and the transcript go to the
// entry that the audio file fills.
TEST(Recording, ChunkedAudioFillsItsOwnEntryWhenAnotherSharesItsId) {
  auto cfg = test_config();
  CoreState s;
  console::Capture cap;
  handle_action(s, a::AddEmptyTranscription{}, cfg);
  type_and_validate(s, cfg, 0, "mon message");
  // The typed message got id 1 without moving the counter on, so passing the counter here gives
  // the audio entry the same number.
  handle_action(s, a::AudioFileTranscriptionStarted{"long.wav", s.next_transcription_id, 2}, cfg);
  ASSERT_EQ(s.transcriptions.size(), 2u);
  // Checks the premise: if the ids ever differed, the rest would pass without testing the
  // collision.
  ASSERT_EQ(s.transcriptions[0].id, s.transcriptions[1].id);
  const uint64_t id = s.transcriptions[1].id;

  handle_action(s, a::AudioChunkTranscribed{id, 0, 2}, cfg);
  handle_action(s, a::AudioFileTranscribed{"transcription", id}, cfg);
  EXPECT_EQ(s.transcriptions[0].text, "mon message");
  EXPECT_EQ(s.transcriptions[0].content, "mon message");
  // The typed message comes first in the list, so a search by id alone would have hit it. No
  // progress on it shows that the update looked for the entry still being filled.
  EXPECT_FALSE(s.transcriptions[0].progress);
  EXPECT_EQ(s.transcriptions[1].text, "transcription");
  EXPECT_EQ(s.transcriptions[1].status, TranscriptionStatus::ToSend);
  EXPECT_FALSE(s.transcriptions[1].processing);

  // Once filled, the entry takes no second transcript.
  handle_action(s, a::AudioFileTranscribed{"encore", id}, cfg);
  EXPECT_EQ(s.transcriptions[0].text, "mon message");
  EXPECT_EQ(s.transcriptions[1].text, "transcription");
}

TEST(Editing, ValidateCancelAndMentions) {
  auto cfg = test_config();
  CoreState s;
  console::Capture cap;
  handle_action(s, a::AddEmptyTranscription{}, cfg);
  handle_action(s, a::UpdateTranscriptionText{0, "   "}, cfg);
  handle_action(s, a::FinishTranscriptionEdit{0}, cfg);
  // A text of nothing but spaces is replaced by a notice and excluded, so it stays visible without
  // being sent.
  EXPECT_EQ(s.transcriptions[0].text, "[message vide]");
  EXPECT_EQ(s.transcriptions[0].status, TranscriptionStatus::Excluded);

  handle_action(s, a::AddEmptyTranscription{}, cfg);
  handle_action(s, a::CancelTranscriptionEdit{1}, cfg);
  EXPECT_EQ(s.transcriptions.size(), 1u);  // never validated: removed

  handle_action(s, a::EditTranscription{0}, cfg);
  // Opening the editor makes even an excluded message ready to send again.
  EXPECT_EQ(s.transcriptions[0].status, TranscriptionStatus::ToSend);
  // The address given twice is downloaded once. An address runs up to the next white space, so the
  // comma stays part of the last one and of the key its page is stored under.
  handle_action(s, a::UpdateTranscriptionText{0, "voir @https://a.fr et @https://a.fr puis @http://b.fr,"}, cfg);
  auto effects = handle_action(s, a::FinishTranscriptionEdit{0}, cfg);
  ASSERT_EQ(kinds(effects), (std::vector<size_t>{kind<e::FetchUrl>(), kind<e::FetchUrl>()}));
  EXPECT_EQ(std::get<e::FetchUrl>(effects[0]).url, "https://a.fr");
  EXPECT_EQ(std::get<e::FetchUrl>(effects[1]).url, "http://b.fr,");
  EXPECT_TRUE(s.fetching_urls);
  EXPECT_THAT(cap.out(), HasSubstr("🔍 Détection de 2 URLs dans transcription 0\n"));

  // One download fails: its mention is marked; the last one clears the busy flag.
  EXPECT_EQ(kinds(handle_action(s, a::WebContentFetched{pv::Err(std::string("404")), "https://a.fr", 0}, cfg)),
            std::vector<size_t>{kind<e::Noop>()});
  // A single failed download marks both mentions of its address.
  EXPECT_EQ(s.transcriptions[0].text, "voir @https://a.fr [erreur] et @https://a.fr [erreur] puis @http://b.fr,");
  // The last open download returns NotifyEffectsIdle instead of Noop, which signals that nothing
  // is pending any more.
  EXPECT_EQ(kinds(handle_action(s, a::WebContentFetched{std::string("page"), "http://b.fr,", 0}, cfg)),
            std::vector<size_t>{kind<e::NotifyEffectsIdle>()});
  EXPECT_FALSE(s.fetching_urls);
  EXPECT_EQ(s.transcriptions[0].url_contents["http://b.fr,"], (UrlContent{false, "page", true}));
  // Out of range: nothing.
  EXPECT_EQ(kinds(handle_action(s, a::EditTranscription{5}, cfg)), std::vector<size_t>{kind<e::Noop>()});
}

// An edit that replaces a mentioned address drops the old page: the request
// carries only the pages the message names.
TEST(Editing, ReplacedAddressTakesItsPageAway) {
  auto cfg = test_config();
  CoreState s;
  console::Capture cap;
  handle_action(s, a::AddEmptyTranscription{}, cfg);
  type_and_validate(s, cfg, 0, "résume @https://a.fr");
  handle_action(s, a::WebContentFetched{std::string("page A"), "https://a.fr", 0}, cfg);

  handle_action(s, a::EditTranscription{0}, cfg);
  auto fetch = type_and_validate(s, cfg, 0, "résume @https://b.fr");
  ASSERT_EQ(kinds(fetch), std::vector<size_t>{kind<e::FetchUrl>()});
  EXPECT_EQ(std::get<e::FetchUrl>(fetch[0]).url, "https://b.fr");
  handle_action(s, a::WebContentFetched{std::string("page B"), "https://b.fr", 0}, cfg);
  EXPECT_FALSE(s.fetching_urls);

  auto sent = handle_action(s, a::SendToLlm{}, cfg);
  ASSERT_EQ(kinds(sent), std::vector<size_t>{kind<e::RequestLlmCompletion>()});
  const std::string& request = std::get<e::RequestLlmCompletion>(sent[0]).user_text;
  EXPECT_THAT(request, HasSubstr("page B"));
  EXPECT_THAT(request, ::testing::Not(HasSubstr("page A")));

  // A download still running for the replaced address is dropped when it ends.
  handle_action(s, a::LlmGenerationCompleted{pv::Err(std::string("x")), "résume"}, cfg);
  // The failed answer just above left the message in the list and ended the generation, so the
  // message can be edited again.
  handle_action(s, a::EditTranscription{0}, cfg);
  type_and_validate(s, cfg, 0, "résume @https://c.fr");
  handle_action(s, a::EditTranscription{0}, cfg);
  type_and_validate(s, cfg, 0, "résume @https://d.fr");
  handle_action(s, a::WebContentFetched{std::string("page C"), "https://c.fr", 0}, cfg);
  EXPECT_EQ(s.transcriptions[0].url_contents.count("https://c.fr"), 0u);
  // The dropped page ended its own download but not the other one, so the flag has to stay up.
  EXPECT_TRUE(s.fetching_urls);  // d.fr still downloads
  handle_action(s, a::WebContentFetched{std::string("page D"), "https://d.fr", 0}, cfg);
  EXPECT_FALSE(s.fetching_urls);
  // Only the page of the address now named is left; the one for b.fr went with the edits.
  EXPECT_EQ(s.transcriptions[0].url_contents.size(), 1u);
}

// A page reaches the message that named it, even when the list moved while
// it downloaded; the busy flag never stays up once nothing waits for a page.
struct MovedListCase {
  const char* name;
  // Changes the message list between the start of the download and the arrival of its page.
  std::function<void(CoreState&, const config::Config&)> move;
  uint64_t reported_index;              // the position the download was started for
  std::optional<std::string> receiver;  // text of the message that gets the page
};

TEST(Editing, PagesReachTheMessageThatNamedThem) {
  const std::string url = "https://p.fr";
  // Before the move the list holds the question, an empty open message, the one with the address
  // and one without, at positions 0 to 3. Removing either of the first two shifts the address to 1
  // and puts "sans adresse" at the reported position 2, which must not get the page.
  std::vector<MovedListCase> cases = {
      {"an answer removes the message sent before it",
       [](CoreState& s, const config::Config& cfg) {
         handle_action(s, a::LlmGenerationCompleted{std::string("réponse"), "question"}, cfg);
       },
       2, "voir @https://p.fr"},
      {"a new message never filled in is cancelled",
       [](CoreState& s, const config::Config& cfg) { handle_action(s, a::CancelTranscriptionEdit{1}, cfg); }, 2,
       "voir @https://p.fr"},
      {"the conversation is reset",
       [](CoreState& s, const config::Config& cfg) {
         handle_action(s, a::ConfirmConversationReset{}, cfg);
         // Three unrelated messages make position 2 exist again, so a handler trusting the index
         // alone would give the page to "encore".
         s.transcriptions = {entry("nouveau"), entry("autre"), entry("encore")};
       },
       2, std::nullopt},
  };
  auto cfg = test_config();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    console::Capture cap;
    CoreState s;
    s.transcriptions = {entry("question")};
    // Puts the question into a running request, so that the answer in the first case has a message
    // to remove.
    ASSERT_EQ(kinds(handle_action(s, a::SendToLlm{}, cfg)), std::vector<size_t>{kind<e::RequestLlmCompletion>()});
    handle_action(s, a::AddEmptyTranscription{}, cfg);  // left empty, still open
    s.transcriptions.push_back(entry("voir @https://p.fr"));
    s.transcriptions.push_back(entry("sans adresse"));
    auto fetch = handle_action(s, a::FinishTranscriptionEdit{2}, cfg);
    // Ties the row to the real effect: the page is later reported with the very index this
    // download was started with.
    ASSERT_EQ(std::get<e::FetchUrl>(fetch.at(0)).transcription_index, c.reported_index);
    ASSERT_TRUE(s.fetching_urls);

    c.move(s, cfg);
    handle_action(s, a::WebContentFetched{std::string("page"), url, c.reported_index}, cfg);
    for (const auto& t : s.transcriptions) {
      if (c.receiver && t.text == *c.receiver)
        EXPECT_EQ(t.url_contents.at(url), (UrlContent{false, "page", true}));
      else
        EXPECT_EQ(t.url_contents.count(url), 0u) << t.text;
    }
    // The flag comes down even when no message took the page.
    EXPECT_FALSE(s.fetching_urls);
  }
}

TEST(Files, ImportedEntriesGetIdsAndDownloads) {
  auto cfg = test_config();
  CoreState s;
  // The counter starts above the list length, so the ids 4 and 5 below can only come from the
  // counter, not from positions.
  s.next_transcription_id = 4;
  s.transcriptions.push_back(entry("déjà"));
  Transcription f = entry("@https://x.fr @https://x.fr");
  f.file_name = "liens.txt";
  console::Capture cap;
  auto effects = handle_action(s, a::FilesImported{{entry("a"), f}}, cfg);
  // The address appears twice in the file and gives two downloads, unlike the validation of a
  // typed message, where a repeated address is fetched once.
  ASSERT_EQ(kinds(effects), (std::vector<size_t>{kind<e::FetchUrl>(), kind<e::FetchUrl>()}));
  // Positions count from the whole list: the existing message is 0, so the second imported entry
  // is 2.
  EXPECT_EQ(std::get<e::FetchUrl>(effects[1]).transcription_index, 2u);
  EXPECT_EQ(s.transcriptions[1].id, 4u);
  EXPECT_EQ(s.transcriptions[2].id, 5u);
  EXPECT_EQ(s.next_transcription_id, 6u);
  EXPECT_TRUE(s.fetching_urls);
  EXPECT_THAT(cap.out(), HasSubstr("✅ 2 fichiers importés\n🔍 Détection de 2 URLs dans les fichiers importés\n"));
}

TEST(Profile, BlocksImportAndExport) {
  auto cfg = test_config();
  const std::string block = handlers::write_profile_block("Agent", "corps du profil");
  EXPECT_EQ(block,
            ">>>>>>>> Début Rôle et Profil : Agent >>>>>>>>>>>>>>>\ncorps du profil\n>>>>>>>>>>>>>> Fin Rôle et Profil "
            ">>>>>>>>>>");
  // Gives the body between the marker lines and drops what surrounds the block. Without markers
  // the whole text is taken as the profile, as the next line checks.
  EXPECT_EQ(handlers::extract_profile_block("avant\n" + block + "\naprès"), "corps du profil");
  EXPECT_EQ(handlers::extract_profile_block("sans marques"), "sans marques");

  CoreState s;
  s.profile_text = block;
  s.conversation_history.push_back({"question", "", std::nullopt, std::nullopt, false});
  s.conversation_history.push_back({"q2", "r2", std::nullopt, std::nullopt, false});
  std::string exported = s.export_conversation_text();
  // The first turn has no answer, so no assistant section is written for it.
  EXPECT_EQ(exported, block + "\n\n**Utilisateur** : question\n\n**Utilisateur** : q2\n\n**Assistant** : r2\n\n");

  console::Capture cap;
  CoreState t;
  handle_action(t, a::SessionFileRead{exported}, cfg);
  // The profile is stored with its markers, as in the session that was exported, and its name is
  // read from the opening marker.
  EXPECT_EQ(t.profile_text, block);
  EXPECT_EQ(t.profile_name, "Agent");
  ASSERT_EQ(t.conversation_history.size(), 1u);
  // The session is not split back into turns: the whole text, profile block included, becomes one
  // user turn. That is why a later profile change has to cut the old block out of it.
  EXPECT_EQ(t.conversation_history[0].user_text, exported);
  EXPECT_EQ(t.imported_session_label, "[session importée]");

  CoreState u;
  handle_action(
      u,
      a::SessionFileRead{std::string(">>>>>>>> Début Rôle et Profil\nx\n>>>>>>>>>>>>>> Fin Rôle et Profil >>>>>>>>>>")},
      cfg);
  // An opening marker without a name falls back to a fixed label.
  EXPECT_EQ(u.profile_name, "(importé)");

  // A new profile cuts the old block out of the imported turn.
  auto effects = handle_action(t, a::ProfileLoaded{"Dossier", "/p", "nouveau @https://p.fr"}, cfg);
  ASSERT_EQ(kinds(effects), (std::vector<size_t>{kind<e::FetchProfileUrl>(), kind<e::SaveProfilePath>()}));
  EXPECT_EQ(t.conversation_history[0].user_text.find("Début Rôle"), std::string::npos);
  // Two line breaks stood between the block and the first label; one goes with the block and one
  // stays.
  EXPECT_EQ(t.conversation_history[0].user_text.rfind("\n**Utilisateur**", 0), 0u);
  // The address gets a placeholder at once and keeps it until its page has been fetched.
  EXPECT_EQ(t.profile_url_contents.at("https://p.fr"), download_placeholder());
  // An empty profile clears it and saves an empty folder.
  auto cleared = handle_action(t, a::ProfileLoaded{"Dossier", "/p", ""}, cfg);
  // The folder from the action, "/p", is not saved: with no text there is no profile to load from
  // it next time.
  EXPECT_EQ(std::get<e::SaveProfilePath>(cleared.at(0)).path, "");
  EXPECT_FALSE(t.profile_text);
}

TEST(Reset, ConversationResetKeepsRunningRequest) {
  auto cfg = test_config();
  CoreState s;
  s.generating = true;
  s.awaiting_retrieval = true;
  s.conversation_history.push_back({"a", "b", std::nullopt, std::nullopt, false});
  s.transcriptions.push_back(entry("x"));
  s.profile_text = "profil";
  handle_action(s, a::ConfirmConversationReset{}, cfg);
  EXPECT_TRUE(s.conversation_history.empty());
  EXPECT_TRUE(s.transcriptions.empty());
  // The request already sent cannot be taken back and will still report, so the flag stays up
  // until then. The waiting for searches is dropped, which is how late passages are recognised as
  // belonging to no send.
  EXPECT_TRUE(s.generating);
  EXPECT_FALSE(s.awaiting_retrieval);
  EXPECT_EQ(s.profile_text, "profil");
  // The history is empty, yet the count is 1: the words of the profile, which the reset keeps, are
  // included.
  EXPECT_EQ(s.history_word_count, 1u);
}

TEST(Indexing, StartProgressAndFinish) {
  auto cfg = test_config();
  CoreState s;
  console::Capture cap;
  // No folder has been chosen, so the click records a failure with its reason instead of starting
  // an effect.
  EXPECT_EQ(kinds(handle_action(s, a::StartRagIndexingClicked{}, cfg)), std::vector<size_t>{kind<e::Noop>()});
  EXPECT_EQ(s.rag_indexing_status,
            RagIndexingStatus(indexing::Failed{"Aucun répertoire sélectionné pour l'indexation"}));
  s.rag_database_path = "/docs";
  auto effects = handle_action(s, a::StartRagIndexing{}, cfg);
  EXPECT_EQ(std::get<e::IndexRagFolder>(effects.at(0)).folder, "/docs");
  EXPECT_EQ(s.rag_indexing_message, "Indexation en cours...");
  {
    // A capture of its own, so that the output of the start above does not mix into the exact
    // comparison below.
    console::Capture progress;
    handle_action(s, a::RagIndexingProgress{0.25f}, cfg);
    // Not every report is printed: 25% stays silent while 30% gives a line, which keeps a long
    // indexing run from flooding the console.
    EXPECT_EQ(progress.out(), "");
    handle_action(s, a::RagIndexingProgress{0.3f}, cfg);
    EXPECT_EQ(progress.out(), "📊 RAG Indexing: Progression 30%\n");
  }
  handle_action(s, a::RagIndexingFinished{std::string("3 fichiers")}, cfg);
  EXPECT_EQ(s.rag_indexing_status, RagIndexingStatus(indexing::Done{"3 fichiers"}));
  // The last report was 30%; finishing sets the progress to full by itself.
  EXPECT_EQ(s.rag_indexing_progress, 1.0f);

  // A folder without supported files is refused.
  EXPECT_EQ(kinds(handle_action(s, a::RagFolderChecked{"vide", "/vide", 0}, cfg)),
            std::vector<size_t>{kind<e::Noop>()});
  // The refusal leaves the earlier folder in place rather than clearing it.
  EXPECT_EQ(s.rag_database_path, "/docs");
  EXPECT_EQ(kinds(handle_action(s, a::RagFolderChecked{"d", "/d", 2}, cfg)),
            std::vector<size_t>{kind<e::SaveSettings>()});
  EXPECT_EQ(s.rag_folder_name, "d");
}

TEST(Collections, ToggleSelection) {
  auto cfg = test_config();
  CoreState s;
  s.etalab_selected_collection_ids = {1, 2};
  handle_action(s, a::ToggleEtalabCollection{1}, cfg);
  handle_action(s, a::ToggleEtalabCollection{1}, cfg);
  // The first toggle removes 1 and the second appends it at the end, so {1, 2} becomes {2} and
  // then {2, 1}. The list keeps the order of selection and is not sorted.
  EXPECT_EQ(s.etalab_selected_collection_ids, (std::vector<uint32_t>{2, 1}));
  handle_action(s, a::ToggleEtalabCollection{5}, cfg);
  handle_action(s, a::ToggleEtalabCollection{5}, cfg);
  // For an id that was absent, the pair of toggles adds it and takes it away again, leaving the
  // others untouched.
  EXPECT_EQ(s.etalab_selected_collection_ids, (std::vector<uint32_t>{2, 1}));
}

TEST(Helpers, SplitAtColonsAndModelResolution) {
  // The text is cut at the first two colons only, so the third part keeps any further ones: "a:b"
  // stays whole.
  EXPECT_EQ(handlers::split_at_colons("IMAGE:image/png:a:b"), (std::vector<std::string>{"IMAGE", "image/png", "a:b"}));
  EXPECT_EQ(handlers::split_at_colons("x"), (std::vector<std::string>{"x"}));
  config::LlmConfig llm;
  llm.models.clear();
  llm.models["Moyen"] = config::ModelInfo{"openweight-medium", true};
  EXPECT_EQ(handlers::resolve_model_name(llm, "Moyen"), "openweight-medium");
  // A name without an entry is passed through unchanged, so a model that is not configured under
  // an alias can still be requested by its own name.
  EXPECT_EQ(handlers::resolve_model_name(llm, "inconnu"), "inconnu");
}

}  // namespace
}  // namespace parlevox::core
