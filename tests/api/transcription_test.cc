/*
 * Runs the transcription client against a local fake service and checks what it sends and how it
 * turns each kind of answer into a text or an error message. The fixture owns the fake, builds a
 * configuration pointing at it, and runs the asynchronous call to its end. A test queues a reply
 * first, then transcribes, then inspects the recorded requests. The assembly of chunks into
 * paragraphs is checked separately on records built in memory, without any request.
 */
#include "api/transcription.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_service/fake_service.h"
#include "pv/runtime/runtime.h"

namespace parlevox::api::transcription {
namespace {

using namespace std::chrono_literals;
using pvtest::FakeService;
using pvtest::Reply;
using ::testing::HasSubstr;

class TranscriptionTest : public ::testing::Test {
 protected:
  FakeService fake;
  // The addresses come from the running fake, so the configuration is built anew for each use. The
  // response_format "text" is deliberately different from the "json" expected in the form, which
  // shows that the setting does not reach the request.
  config::SpeachesConfig speakes() {
    config::SpeachesConfig s;
    s.api_url = fake.url("/v1/audio/transcriptions");
    s.health_url = fake.url("/health");
    s.whisper_model = "whisper-test";
    s.language = "fr";
    s.response_format = "text";
    s.api_key = "k-tr";
    s.timeout_secs = 5;
    return s;
  }
  pv::Result<std::string, std::string> transcribe(std::string audio, const config::SpeachesConfig& s,
                                                  const TranscriptionClient& c) {
    // block_on returns only once the call has finished, so the client and the configuration passed
    // by reference, temporaries included, outlive the work that uses them.
    return pv::runtime::block_on(transcribe_audio(pv::Bytes::from_string(std::move(audio)), c, s));
  }
  pv::Result<std::string, std::string> transcribe(std::string audio = "RIFF....WAVE") {
    auto s = speakes();
    return transcribe(std::move(audio), s, new_transcription_client(s));
  }
  void answer(Reply r) { fake.push_reply("POST", "/v1/audio/transcriptions", std::move(r)); }
};

TEST_F(TranscriptionTest, FormPartsInOrderAndAnswerText) {
  fake.set_transcript("Bonjour à tous");
  // The length is given because the literal contains zero bytes: without it the string would stop
  // after "RIFF". 4 + 4 + 8 bytes make 16, and the same bytes must arrive in the file part.
  auto r = transcribe(std::string("RIFF\0\0\0\0WAVEfmt ", 16));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "Bonjour à tous");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer k-tr");
  const auto& p = reqs[0].parts;
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[0].name, "file");
  EXPECT_EQ(p[0].file_name, "audio.wav");
  EXPECT_EQ(p[0].content_type, "audio/wav");
  EXPECT_EQ(p[0].data, std::string("RIFF\0\0\0\0WAVEfmt ", 16));
  EXPECT_EQ(p[1].name, "model");
  EXPECT_EQ(p[1].data, "whisper-test");
  EXPECT_EQ(p[2].name, "language");
  EXPECT_EQ(p[2].data, "fr");
  EXPECT_EQ(p[3].name, "response_format");
  EXPECT_EQ(p[3].data, "json");  // whatever the configuration says
}

TEST_F(TranscriptionTest, EmptyKeySendsWithoutCredentials) {
  auto s = speakes();
  s.api_key = "";
  ::testing::internal::CaptureStderr();
  auto r = transcribe("ID3mp3", s, new_transcription_client(s));
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(err, "⚠️  Clé API non disponible, transcription sans authentification\n");
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
  // The file name is fixed and does not depend on the audio bytes.
  EXPECT_EQ(reqs[0].parts.at(0).file_name, "audio.wav");  // MP3 bytes too
}

TEST_F(TranscriptionTest, AnswerReading) {
  std::string url = fake.url("/v1/audio/transcriptions");
  std::string invalid =
      ">>>>>>>>> Erreur : réponse JSON invalide - error decoding response body for url (" + url + ") <<<<<<<<<<<";
  std::string silence = ">>>>>>>>> Erreur : audio non transcrit (silence détecté?) <<<<<<<<<<<";
  struct Case {
    const char* name;
    Reply reply;
    // The prefix keeps a transcribed text from being mistaken for an error with the same wording.
    std::string result;  // "ok:" + text, else the error
  } cases[] = {
      {"text and model", Reply::json(200, R"({"text":" tel quel ","model":"w"})"), "ok: tel quel "},
      {"text only", Reply::json(200, R"({"text":"x"})"), invalid},
      {"plain text answer", Reply::text(200, "bonjour"), invalid},
      {"chunks win over text",
       Reply::json(200, R"({"text":"ignoré","model":"w","chunks":[{"timestamp":[0.0,3.0],"text":"A"},)"
                        R"({"timestamp":[3.5,6.0],"text":"B"},{"timestamp":[9.0,12.0],"text":"C"}]})"),
       "ok:\n\nAB\n\nC"},
      {"null chunks are no chunks", Reply::json(200, R"({"text":"tel quel","model":"w","chunks":null})"),
       "ok:tel quel"},
      {"timestamp of three numbers",
       Reply::json(200, R"({"text":"x","model":"w","chunks":[{"timestamp":[0,1,2],"text":"A"}]})"), invalid},
      {"blank text", Reply::json(200, R"({"text":"  \n \u00a0","model":"w"})"), silence},
      {"blank chunks", Reply::json(200, R"({"text":"x","model":"w","chunks":[{"timestamp":[0.5,1],"text":" "}]})"),
       silence},
      {"error status", Reply::text(413, "fichier trop gros"),
       ">>>>>>>>> Erreur HTTP 413 : fichier trop gros <<<<<<<<<<<"},
      {"error with JSON body", Reply::json(401, R"({"detail":"clé"})"),
       R"(>>>>>>>>> Erreur HTTP 401 : {"detail":"clé"} <<<<<<<<<<<)"},
      {"dropped", Reply::dropped(),
       ">>>>>>>>> Erreur réseau : error sending request for url (" + url + ") <<<<<<<<<<<"},
  };
  for (auto& c : cases) {
    // One reply is queued just before the one request that uses it, so the cases stay in step with
    // the answers.
    answer(c.reply);
    auto r = transcribe();
    EXPECT_EQ(r ? "ok:" + *r : r.error(), c.result) << c.name;
  }
}

TEST_F(TranscriptionTest, TimeoutAndRefusedConnection) {
  auto s = speakes();
  s.timeout_secs = 1;
  // The reply comes 1.5 s after the one-second limit, a margin wide enough for slow machines. The
  // client is built after the limit was changed.
  answer(Reply::json(200, R"({"text":"tard","model":"w"})").after(2500ms));
  auto slow = transcribe("a", s, new_transcription_client(s));
  EXPECT_EQ(slow.error(), ">>>>>>>>> Erreur : timeout - le serveur ne répond pas <<<<<<<<<<<");

  // No server listens on this port, so the connection is refused at once, which must give a
  // different message from the timeout.
  s.api_url = "http://127.0.0.1:" + std::to_string(pvtest::unused_port()) + "/v1/audio/transcriptions";
  auto refused = transcribe("a", s, new_transcription_client(s));
  EXPECT_EQ(refused.error(), ">>>>>>>>> Erreur : connexion refusée - vérifier que Speaches est démarré <<<<<<<<<<<");
}

TEST_F(TranscriptionTest, UnreadableErrorBody) {
  Reply cut = Reply::text(500, std::string(30, 'x'));
  // The status arrives but the 30-character body breaks off after 2. The error must still carry
  // the status, with the reason for the failed read in place of the body; the same reason goes to
  // stderr.
  cut.cut_body_after = 2;
  answer(cut);
  ::testing::internal::CaptureStderr();
  auto r = transcribe();
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string read_error = "request or response body error for url (" + fake.url("/v1/audio/transcriptions") + ")";
  EXPECT_EQ(r.error(), ">>>>>>>>> Erreur HTTP 500 : [Corps de réponse illisible - " + read_error + "] <<<<<<<<<<<");
  EXPECT_THAT(err, HasSubstr("⚠️  Transcription: Impossible de lire le corps de la réponse d'erreur HTTP 500 "
                             "Internal Server Error: " +
                             read_error));
}

// The default text differs from the chunk texts, so an assembly that wrongly used it would show up
// in the result.
TranscriptionResponse chunks(std::vector<std::pair<std::array<float, 2>, std::string>> list,
                             std::string text = "texte") {
  TranscriptionResponse r;
  r.text = std::move(text);
  // Creates a list that is present but empty, so the cases without chunks check that an empty list
  // falls back to the text just as an absent one does.
  r.chunks.emplace();
  for (auto& [ts, t] : list) r.chunks->push_back(TranscriptionChunk{t, ts});
  return r;
}

TEST(Assembly, ParagraphBreaksOnPausesAndOverlaps) {
  struct Case {
    const char* name;
    TranscriptionResponse response;
    std::string text;
  } cases[] = {
      {"no chunk", chunks({}, "le texte"), "le texte"},
      {"no chunk, empty text", chunks({}, ""), ""},
      {"first at 0.0", chunks({{{0.0f, 1.0f}, "A"}}), "\n\nA"},
      {"first at 0.5", chunks({{{0.5f, 1.0f}, "A"}}), "A"},
      {"first at 2.5", chunks({{{2.5f, 3.0f}, "A"}}), "\n\nA"},
      {"equal times", chunks({{{0.5f, 4.0f}, "A"}, {{4.0f, 7.0f}, "B"}}), "A\n\nB"},
      {"pause of 1.0", chunks({{{0.5f, 4.0f}, "A"}, {{5.0f, 7.0f}, "B"}}), "AB"},
      {"pause of 2.5", chunks({{{0.5f, 4.0f}, "A"}, {{6.5f, 9.0f}, "B"}}), "A\n\nB"},
      {"pause of exactly 2.0", chunks({{{0.5f, 4.0f}, "A"}, {{6.0f, 9.0f}, "B"}}), "AB"},
      {"backwards", chunks({{{0.5f, 4.0f}, "A"}, {{3.0f, 5.0f}, "B"}}), "A\n\nB"},
      {"texts kept as they are", chunks({{{0.5f, 1.0f}, " un"}, {{1.5f, 2.0f}, " deux "}}), " un deux "},
  };
  for (const auto& c : cases) EXPECT_EQ(assemble_transcription_text(c.response), c.text) << c.name;
}

TEST_F(TranscriptionTest, HealthCheck) {
  // The configuration is a temporary that is gone after this line, so the client must hold its own
  // copy of whatever it needs from it.
  auto c = new_transcription_client(speakes());
  EXPECT_EQ(pv::runtime::block_on(health_check(c, fake.url("/health"))).value(), true);
  fake.push_reply("GET", "/health", Reply::text(503, "maintenance"));
  // An error status is a successful check with the answer false; only a service that cannot be
  // reached gives an error, as below.
  EXPECT_EQ(pv::runtime::block_on(health_check(c, fake.url("/health"))).value(), false);
  EXPECT_FALSE(fake.requests_to("/health").at(0).has_header("Authorization"));
  std::string down = "http://127.0.0.1:" + std::to_string(pvtest::unused_port()) + "/health";
  EXPECT_EQ(pv::runtime::block_on(health_check(c, down)).error(),
            "Erreur réseau health check: error sending request for url (" + down + ")");
}

}  // namespace
}  // namespace parlevox::api::transcription
