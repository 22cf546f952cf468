/*
 * Runs file, web and audio effects end to end against a local fake service, then compares the
 * resulting state, console text and HTTP requests. The fixture enters a temporary working
 * directory, writes the configuration there and installs a procedure whose services object it
 * shares, so a test can still change the dialogs. A typical test puts files or served pages in
 * place, hands an effect list to run() and reads the snapshot it returns. The configuration must
 * be final before the first run(), because it is loaded once per process. Tests that do not fit
 * run(), such as two concurrent imports, drive the io_context themselves.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>

#include "audio/device.h"
#include "bridge/actions.h"
#include "bridge/effects.h"
#include "bridge/file_effects.h"
#include "bridge/procedures.h"
#include "config/load.h"
#include "core/console.h"
#include "core/handlers.h"
#include "fake_service/fake_service.h"
#include "own_process.h"
#include "pv/audio/host.h"

namespace parlevox::bridge::effects {
namespace {
namespace fs = std::filesystem;
namespace a = core::action;
namespace e = core::effect;
using ::testing::HasSubstr;

// Builds a file of 44 + 2 * samples bytes: 40 literal bytes, a 4-byte data size, then a pattern
// that counts from 0 to 255 and wraps. The pattern depends on the offset, so a piece cut at a
// wrong place shows up when bytes are compared, unless it is off by a multiple of 256.
std::vector<uint8_t> wav_of(size_t samples) {
  std::vector<uint8_t> b = {'R', 'I',  'F', 'F', 0, 0, 0,  0, 'W', 'A', 'V',  'E',  'f', 'm',
                            't', ' ',  16,  0,   0, 0, 1,  0, 1,   0,   0x80, 0x3e, 0,   0,
                            0,   0x7d, 0,   0,   2, 0, 16, 0, 'd', 'a', 't',  'a'};
  uint32_t n = uint32_t(samples * 2);
  // Lowest byte first: 8000 samples give n = 16000 = 0x3E80, pushed as 80 3E 00 00.
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(n >> (8 * i)));
  for (size_t i = 0; i < n; ++i) b.push_back(uint8_t(i));
  // The RIFF size leaves out its own 8 bytes of tag and size, and is patched in once the total is
  // known: 100 samples make 244 bytes and a size of 236.
  uint32_t riff = uint32_t(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = uint8_t(riff >> (8 * i));
  return b;
}

// Each test runs in its own process and working directory, every service at the fake.
class FileEffects : public ::testing::Test {
 protected:
  // state takes its executor from io, which works because io is declared before state. With the
  // two members swapped, io would be used before it is built.
  FileEffects() : state(core::CoreState{}, io.get_executor()) {
    char tmpl[] = "/tmp/pv_files_fx_XXXXXX";
    dir = mkdtemp(tmpl);
    previous = fs::current_path();
    fs::current_path(dir);
    setenv("ALBERT_API_KEY", "cle", 1);
    std::ofstream(dir / "parlevox_config.toml")
        << "[audio]\nchunk_size_mb = 1\ndefault_device = \"Default Audio Device\"\n"
        << "[speakes]\napi_url = \"" << fake.url("/v1/audio/transcriptions") << "\"\napi_key_env = \"ALBERT_API_KEY\"\n"
        << "api_key_url = \"\"\n[llm]\napi_key_url = \"\"\napi_url = \"" << fake.url("/v1/chat/completions") << "\"\n"
        << "[ocr]\napi_url = \"" << fake.url("/v1/ocr-beta") << "\"\napi_key_url = \"\"\n"
        << "[web_fetch]\ntimeout_secs = 5\n";
    services = std::make_shared<EffectServices>();
    dialogs = std::make_shared<pv::dialogs::ScriptedDialogs>(std::vector<std::string>{});
    services->dialogs = dialogs;
    state.set_procedure(make_procedure(services));
  }
  // GTEST_SKIP returns from the function it stands in, and gtest then leaves out the test body.
  // The constructor has already run by then, and the destructor still cleans up.
  void SetUp() override { PV_SKIP_UNLESS_OWN_PROCESS(); }
  ~FileEffects() override {
    // Leave the directory before it is removed, so that the process does not sit in a deleted one.
    fs::current_path(previous);
    fs::remove_all(dir);
  }
  void file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  // Runs one effect list on io and returns a copy of the state. With a count of 0 the end of the
  // list releases the guard, and io.run() returns once the remaining work is done. With a larger
  // count the guard stays until that many file transcripts are in or 20 seconds have passed. A
  // timeout raises nothing here, so the caller's own checks have to catch it.
  core::CoreState run(core::EffectList list, size_t wait_transcriptions = 0) {
    auto guard = boost::asio::make_work_guard(io);
    boost::asio::co_spawn(io, execute_effect(std::move(list), state), [&](std::exception_ptr) {
      if (wait_transcriptions == 0) guard.reset();
    });
    if (wait_transcriptions) {
      // Audio files are transcribed by tasks of their own: wait for their answers.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(20));
        bool done = state.read([&](const core::CoreState& s) {
          size_t n = 0;
          // An entry counts once it is no longer processing, has a file name and carries the
          // transcript marker. Error texts lack the marker and do not count, so a test that
          // expects failures passes 0 and polls by itself.
          for (const auto& t : s.transcriptions)
            if (!t.processing && t.file_name && t.text.find("[transcrit du fichier audio") != std::string::npos) ++n;
          return n >= wait_transcriptions;
        });
        if (done) break;
      }
      guard.reset();
    }
    io.run();
    // io.run() leaves the context stopped when it runs out of work; without restart() the next
    // run() would return without doing anything.
    io.restart();
    return state.snapshot();
  }
  pvtest::FakeService fake;
  boost::asio::io_context io;
  StateHandle state;
  fs::path dir, previous;
  std::shared_ptr<EffectServices> services;
  std::shared_ptr<pv::dialogs::ScriptedDialogs> dialogs;
  core::console::Capture cap;
};

TEST_F(FileEffects, FolderOfAttachmentsInOneGo) {
  file(dir / "notes.txt", "Bonjour le monde");
  file(dir / "photo.PNG", std::string("\x89PNG\r\n\x1a\n", 8));
  file(dir / "scan.pdf", "%PDF-1.4 not really a pdf");
  auto wav = wav_of(8000);
  file(dir / "voix.wav", std::string(wav.begin(), wav.end()));
  // The scripted answer is the word "files", a space, then the paths separated by tabs.
  dialogs = std::make_shared<pv::dialogs::ScriptedDialogs>(
      std::vector<std::string>{"files " + (dir / "notes.txt").string() + "\t" + (dir / "photo.PNG").string() + "\t" +
                               (dir / "scan.pdf").string() + "\t" + (dir / "voix.wav").string()});
  services->dialogs = dialogs;
  fake.set_transcript("Salut");
  // Waits for 1 transcript, as voix.wav is the only audio file of the four. It is last in the list
  // but lands at index 0; the others follow in list order at 1, 2 and 3.
  auto s = run({e::PickFiles{}}, 1);
  ASSERT_EQ(dialogs->requests().at(0).filters.at(0).name, "Fichiers supportés");
  ASSERT_EQ(s.transcriptions.size(), 4u);
  // The audio entry was created first, when its file was reached.
  EXPECT_EQ(*s.transcriptions[0].file_name, "voix.wav");
  EXPECT_EQ(s.transcriptions[0].text,
            "[transcrit du fichier audio : voix.wav]\nSalut\n>>>>>>> fin transcription audio");
  EXPECT_EQ(s.transcriptions[1].content, "Bonjour le monde");
  EXPECT_TRUE(s.transcriptions[2].is_image);
  EXPECT_EQ(s.transcriptions[2].image_mime_type, "image/png");
  EXPECT_THAT(s.transcriptions[3].content, HasSubstr("Texte reconnu de scan.pdf"));
  EXPECT_GE(fake.requests_to("/v1/ocr-beta").size(), 1u);
  // Ids run in one sequence.
  EXPECT_EQ(s.next_transcription_id, 5u);
}

// A piece size of 0 cannot cut a file: the audio goes whole, in one request,
// instead of one request per byte.
TEST_F(FileEffects, ZeroPieceSizeSendsTheFileWhole) {
  std::string config;
  {
    std::ifstream in(dir / "parlevox_config.toml");
    config.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string one = "chunk_size_mb = 1\n";
  ASSERT_NE(config.find(one), std::string::npos);
  config.replace(config.find(one), one.size(), "chunk_size_mb = 0\n");
  // Must happen before the first run(): once the configuration is loaded, a change to the file
  // would no longer be seen.
  std::ofstream(dir / "parlevox_config.toml", std::ios::trunc) << config;

  core::console::Capture cap;
  auto wav = wav_of(100);
  file(dir / "court.wav", std::string(wav.begin(), wav.end()));
  auto s = run({e::ProcessFiles{{dir / "court.wav"}}}, 1);
  auto reqs = fake.requests_to("/v1/audio/transcriptions");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].parts.at(0).data, std::string(wav.begin(), wav.end()));
  EXPECT_THAT(cap.err(), HasSubstr("📦 Fichier petit, envoi direct (taille: " + std::to_string(wav.size()) + " bytes)"));
  EXPECT_THAT(cap.out(), HasSubstr("total_chunks: 1)"));
  ASSERT_EQ(s.transcriptions.size(), 1u);
  EXPECT_FALSE(s.transcriptions[0].processing);
}

TEST_F(FileEffects, LongWavIsSentInWholeWavPieces) {
  // Pieces of 1 MiB with a header of their own each: 2.6 MB gives 3 pieces;
  // 10 bytes under 3 MiB gives 4, one more than the size over the piece size.
  struct Case {
    size_t samples;
    size_t pieces;
  } cases[] = {{1300000, 3}, {1572837, 4}};
  // A 44-byte header leaves 1048576 - 44 = 1048532 data bytes per piece. 1300000 samples are
  // 2600000 data bytes, which need 3 pieces. 1572837 samples are 3145674 data bytes, 78 more than
  // three pieces can hold (3145596), so a fourth is needed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    fake.clear_requests();
    core::console::Capture cap;
    // The finished entry of the first case would otherwise satisfy the wait in run() at once and
    // make the entry count below 2.
    state.write([](core::CoreState& s) { s.transcriptions.clear(); });
    auto wav = wav_of(c.samples);
    file(dir / "long.wav", std::string(wav.begin(), wav.end()));
    auto s = run({e::ProcessFiles{{dir / "long.wav"}}}, 1);
    auto reqs = fake.requests_to("/v1/audio/transcriptions");
    ASSERT_EQ(reqs.size(), c.pieces);
    // The count announced, the count printed and the progress all follow the
    // pieces sent, and each piece's printed range is the file bytes it carries.
    const std::string n = std::to_string(c.pieces);
    EXPECT_THAT(cap.out(), HasSubstr("total_chunks: " + n + ")"));
    EXPECT_THAT(cap.err(), HasSubstr("📦 Fichier volumineux, division en " + n + " chunks"));
    EXPECT_THAT(cap.out(), HasSubstr("chunk " + n + " / " + n + "\n"));
    size_t next = 44;
    for (size_t i = 0; i < reqs.size(); ++i) {
      const auto& part = reqs[i].parts.at(0);
      EXPECT_LE(part.data.size(), 1048576u);
      EXPECT_EQ(part.file_name, "audio.wav");
      EXPECT_EQ(part.content_type, "audio/wav");
      EXPECT_EQ(part.data.substr(0, 4), "RIFF");
      EXPECT_EQ(part.data.substr(8, 4), "WAVE");
      // The piece's own header is not source data: a full first piece of 1048576 bytes covers
      // source bytes 44 to 1048576, end excluded. The next piece is expected to start at this end,
      // so a gap or an overlap fails the byte comparison, and a lost tail fails the size check
      // after the loop.
      size_t end = next + part.data.size() - 44;
      EXPECT_THAT(cap.err(),
                  HasSubstr(fmt::format("🎤 Transcription chunk {}/{} (bytes {}-{})...", i + 1, n, next, end)));
      EXPECT_EQ(part.data.substr(44), std::string(wav.begin() + next, wav.begin() + end));
      next = end;
    }
    EXPECT_EQ(next, wav.size());
    ASSERT_EQ(s.transcriptions.size(), 1u);
    EXPECT_FALSE(s.transcriptions[0].processing);
  }
}

TEST_F(FileEffects, EmptyAudioFileAndBlankDocument) {
  file(dir / "vide.mp3", "");
  file(dir / "blanc.txt", "   \n ");
  // Folders named like an audio file and an image: their metadata reads, the
  // read of their content fails.
  fs::create_directory(dir / "dossier.wav");
  fs::create_directory(dir / "album.png");
  auto s = run({e::ProcessFiles{{dir / "vide.mp3", dir / "blanc.txt", dir / "dossier.wav", dir / "album.png"}}});
  // Entries may still be missing when run() returns, so this polls for up to 100 rounds of at most
  // 20 ms. run_for() can leave io stopped when it runs dry, hence the restart() in each round.
  for (int i = 0; i < 100 && s.transcriptions.size() < 4; ++i) {
    io.run_for(std::chrono::milliseconds(20));
    io.restart();
    s = state.snapshot();
  }
  ASSERT_EQ(s.transcriptions.size(), 4u);
  // Looks up by id, whatever the place in the list. The audio files take their ids ahead of the
  // rest: dossier.wav is the third path but has id 2, while album.png, the fourth, has id 4.
  auto text_of = [&](uint64_t id) {
    for (const auto& t : s.transcriptions)
      if (t.id == id) return t.text;
    return std::string("(absent)");
  };
  EXPECT_EQ(text_of(1), "[Erreur] Impossible de transcrire le fichier audio vide.mp3: File is empty");
  EXPECT_EQ(text_of(2),
            "[Erreur] Impossible de transcrire le fichier audio dossier.wav: Failed to read audio file: Is a directory");
  EXPECT_EQ(text_of(4), "[Erreur] Impossible d'encoder l'image album.png: Erreur lecture image " +
                            (dir / "album.png").string() + ": Is a directory");
  // A blank text goes to OCR, whose answer fills the entry.
  EXPECT_THAT(cap.err(), HasSubstr("📄 Texte vide extrait de blanc.txt, tentative OCR..."));
}

TEST_F(FileEffects, WebPagesAndAudioAddresses) {
  // Temporary files go to a folder of this test's own.
  const fs::path own_tmp = dir / "tmp";
  fs::create_directory(own_tmp);
  // Audio downloads pass through a temporary file. TMPDIR sends it to a folder that starts empty,
  // so the last check can tell whether anything was left behind.
  setenv("TMPDIR", own_tmp.c_str(), 1);
  fake.serve("/page.html", pvtest::Reply::text(200, "<html><body><p>Contenu de la page</p></body></html>",
                                               "text/html; charset=utf-8"));
  auto mp3 = std::string(2000, '\0');
  fake.serve("/son.MP3", pvtest::Reply::text(200, mp3, "audio/mpeg"));
  fake.set_transcript("paroles");
  state.write([&](core::CoreState& s) {
    core::Transcription t;
    t.text = t.content = "@" + fake.url("/page.html") + " et @" + fake.url("/son.MP3");
    s.transcriptions.push_back(t);
  });
  auto s = run({e::FetchUrl{fake.url("/son.MP3"), 0}, e::FetchUrl{fake.url("/page.html"), 0}});
  const auto& contents = s.transcriptions.at(0).url_contents;
  EXPECT_THAT(contents.at(fake.url("/page.html")).text, HasSubstr("Contenu de la page"));
  EXPECT_EQ(contents.at(fake.url("/son.MP3")).text,
            "[transcrit du fichier audio : " + fake.url("/son.MP3") + "]\nparoles\n>>>>>>> fin transcription audio");
  // Whatever the audio, it goes out as the transcription form's one file.
  auto sent = fake.requests_to("/v1/audio/transcriptions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].parts.at(0).file_name, "audio.wav");
  EXPECT_EQ(sent[0].parts.at(0).content_type, "audio/wav");
  EXPECT_EQ(sent[0].parts.at(0).data, mp3);
  // The temporary audio file and its private folder are gone.
  EXPECT_TRUE(fs::is_empty(own_tmp));
}

// A fetched address completes its effect in the run that fetched it: what
// the reducer asks for in return joins that run's own list.
TEST_F(FileEffects, FetchedAddressesCompleteInTheirOwnRun) {
  fake.serve("/page.html", pvtest::Reply::text(200, "<p>Texte</p>", "text/html"));
  fake.serve("/son.wav", pvtest::Reply::text(200, std::string(100, '\0'), "audio/wav"));
  fake.set_transcript("paroles");
  for (const std::string path : {"/page.html", "/son.wav"}) {
    SCOPED_TRACE(path);
    const std::string url = fake.url(path);
    // Replaces the whole list with one message whose single address is still pending, which makes
    // this fetch the last one outstanding.
    state.write([&](core::CoreState& s) {
      core::Transcription t;
      t.text = t.content = "@" + url;
      t.url_contents[url] = core::UrlContent{};
      s.transcriptions = {t};
      s.fetching_urls = true;
    });
    // The last address of a message makes the reducer ask for a refresh.
    core::CoreState probe = state.snapshot();
    // Checks the premise on a copy, leaving the real state untouched: if the reducer asked for
    // nothing here, the pending list examined below would prove nothing.
    ASSERT_FALSE(core::handlers::handle_action(probe, a::WebContentFetched{std::string("x"), url, 0}).empty());
    std::vector<core::EffectList> pending_after;
    EffectProcedure real = make_procedure(services);
    // Wraps the real procedure to record what the run's list still holds right after it finishes.
    // pending_after is captured by reference, so this wrapper must not run after the current loop
    // turn; the next turn installs its own before running.
    state.set_procedure([&, real](core::Effect effect, EffectContext& ctx) -> boost::asio::awaitable<void> {
      co_await real(std::move(effect), ctx);
      pending_after.push_back(ctx.pending());
    });
    auto s = run({e::FetchUrl{url, 0}});
    // One record means one procedure call, although NotifyEffectsIdle was still pending after it:
    // that effect is expected not to pass through the procedure.
    ASSERT_EQ(pending_after.size(), 1u);
    ASSERT_EQ(pending_after[0].size(), 1u);
    EXPECT_TRUE(std::holds_alternative<e::NotifyEffectsIdle>(pending_after[0][0]));
    ASSERT_EQ(s.transcriptions.size(), 1u);
    EXPECT_TRUE(s.transcriptions[0].url_contents.at(url).done);
    EXPECT_FALSE(s.fetching_urls);
  }
}

TEST_F(FileEffects, AudioAddressAboveTheLimitStops) {
  // Only the announced length is too large: 200 * 1024 * 1024 = 209715200 bytes, against a body of
  // 1000. The refusal therefore has to rest on the header, before anything goes to transcription.
  pvtest::Reply big = pvtest::Reply::text(200, std::string(1000, 'x'), "audio/wav");
  big.headers.emplace_back("Content-Length", std::to_string(200ull * 1024 * 1024));
  big.cut_body_after = 1000;
  fake.serve("/gros.wav", big);
  auto s = run({e::FetchUrl{fake.url("/gros.wav"), 0}});
  EXPECT_THAT(cap.err(), HasSubstr("❌ Fichier audio trop volumineux (limite : 100 Mo)"));
  EXPECT_EQ(fake.requests_to("/v1/audio/transcriptions").size(), 0u);
}

TEST_F(FileEffects, ProfileUrlAppendsOnlyToTheProfileThatNamedIt) {
  fake.serve("/profil", pvtest::Reply::text(200, "<p>Mon rôle</p>", "text/html"));
  const std::string url = fake.url("/profil");
  // Feeds the reducer directly and drops the effects it returns, so loading a profile starts no
  // fetch and the explicit FetchProfileUrl is the one under test.
  auto load = [&](const std::string& text) {
    state.write([&](core::CoreState& s) { core::handlers::handle_action(s, a::ProfileLoaded{"p", "/p", text}); });
  };
  load("Profil @" + url);
  auto s = run({e::FetchProfileUrl{url}});
  EXPECT_EQ(s.profile_text, "Profil @" + url + "\n\n--- Contenu Web ---\nSource: " + url + "\n\nMon rôle");
  // Removed, or replaced by a profile that does not name the page, before
  // the page arrived: the page is dropped.
  load("Profil @" + url);
  state.write([](core::CoreState& s) { core::handlers::handle_action(s, a::DeleteProfile{}); });
  s = run({e::FetchProfileUrl{url}});
  EXPECT_FALSE(s.profile_text);
  load("Profil @" + url);
  load("Autre profil");
  s = run({e::FetchProfileUrl{url}});
  EXPECT_EQ(s.profile_text, "Autre profil");
}

TEST_F(FileEffects, RecordingFromAScriptedDevice) {
  pv::audio::ScriptedDevice mic;
  mic.name = std::string("Micro test");
  mic.blocks_i16 = {std::vector<int16_t>(16000, 1000)};
  pv::audio::ScriptedHost::Script script;
  script.devices = std::vector<pv::audio::ScriptedDevice>{mic};
  script.default_device = 0;
  audio::device::set_default_host(std::make_shared<pv::audio::ScriptedHost>(script));
  auto s = run({e::ListAudioDevices{}});
  EXPECT_EQ(s.audio_devices, std::vector<std::string>{"Micro test"});
  // "Default Audio Device" in the configuration counts as no default.
  EXPECT_EQ(s.selected_audio_device, "Micro test");
  fake.set_transcript("Bonjour");
  run({e::StartAudioCapture{}});
  // Leaves time for the scripted block to arrive before the stop. Nothing runs on io meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  s = run({e::StopAudioCapture{}});
  // The transcript of a recording has no file marker, so run() cannot wait for it. This polls for
  // up to 200 rounds of 20 ms, about 4 seconds.
  for (int i = 0; i < 200 && s.transcriptions.empty(); ++i) {
    io.run_for(std::chrono::milliseconds(20));
    io.restart();
    s = state.snapshot();
  }
  EXPECT_THAT(cap.out(), HasSubstr("📊 Durée audio: "));
  ASSERT_EQ(s.transcriptions.size(), 1u);
  EXPECT_EQ(s.transcriptions[0].text, "Bonjour");
  auto reqs = fake.requests_to("/v1/audio/transcriptions");
  ASSERT_EQ(reqs.size(), 1u);
  // The device supplied bare 16-bit samples, so a RIFF start shows that they were wrapped as a
  // file before sending.
  EXPECT_EQ(reqs[0].parts.at(0).data.substr(0, 4), "RIFF");
}

}  // namespace
}  // namespace parlevox::bridge::effects

namespace parlevox::bridge::effects {
namespace {

TEST_F(FileEffects, SeparateImportsKeepTheirOrder) {
  // The first file is slow to extract (it goes to a slow OCR), the second is quick.
  file(dir / "lent.pdf", "%PDF-1.4 nothing");
  file(dir / "rapide.txt", "vite");
  pvtest::Reply slow = pvtest::Reply::json(
      200, R"({"object":"list","data":[{"object":"ocr","content":"lent","images":null,"metadata":null}]})");
  slow.delay = std::chrono::milliseconds(300);
  fake.set_reply("POST", "/v1/ocr-beta", slow);
  auto guard = boost::asio::make_work_guard(io);
  int finished = 0;
  // io runs on this one thread, so a plain int can count the completions. The second one releases
  // the guard and lets io.run() return.
  auto done = [&](std::exception_ptr) {
    if (++finished == 2) guard.reset();
  };
  // Two lists overlap on the same state, which run() cannot do because it drains one list before
  // returning. The order of the spawns decides which import starts first, and that order must
  // survive the slower OCR answer.
  boost::asio::co_spawn(io, execute_effect({e::ProcessFiles{{dir / "lent.pdf"}}}, state), done);
  boost::asio::co_spawn(io, execute_effect({e::ProcessFiles{{dir / "rapide.txt"}}}, state), done);
  io.run();
  auto s = state.snapshot();
  ASSERT_EQ(s.transcriptions.size(), 2u);
  EXPECT_EQ(*s.transcriptions[0].file_name, "lent.pdf");
  EXPECT_EQ(*s.transcriptions[1].file_name, "rapide.txt");
}

}  // namespace
}  // namespace parlevox::bridge::effects

namespace parlevox::bridge::effects {
namespace {

TEST_F(FileEffects, OfficeAttachmentsReachTheChatRequest) {
  const fs::path fixtures = fs::path(PV_SOURCE_ROOT) / "mangou/tests/fixtures";
  fs::copy_file(fixtures / "mots.docx", dir / "mots.docx");
  fs::copy_file(fixtures / "mots.odt", dir / "mots.odt");
  auto s = run({e::ProcessFiles{{dir / "mots.docx", dir / "mots.odt"}}});
  ASSERT_EQ(s.transcriptions.size(), 2u);
  EXPECT_THAT(s.transcriptions[0].content, HasSubstr("Second élément"));
  EXPECT_THAT(s.transcriptions[1].content, HasSubstr("• Second élément"));
  // Send them: the request carries both files' text.
  bridge::actions::dispatch_action(state, core::action::SendToLlm{});
  auto guard = boost::asio::make_work_guard(io);
  for (int i = 0; i < 200 && state.read([](const core::CoreState& st) { return st.conversation_history.empty(); }); ++i)
    io.run_for(std::chrono::milliseconds(20));
  auto reqs = fake.requests_to("/v1/chat/completions");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].body, HasSubstr(">>>>>>>>>>> contenu du fichier : mots.docx >>>>>>>>>"));
  EXPECT_THAT(reqs[0].body, HasSubstr(">>>>>>>>>>> contenu du fichier : mots.odt >>>>>>>>>"));
  // XML stores an ampersand as an entity, so a plain one here shows that it was decoded during
  // extraction.
  EXPECT_THAT(reqs[0].body, HasSubstr("R&D fin."));
}

}  // namespace
}  // namespace parlevox::bridge::effects
