/*
 * Tests the functions that start and stop a capture held in a slot outside the caller, so the
 * state carries over from one call to the next. The fixture installs a scripted host as the
 * default, captures the console and empties the slot after each test. A stop has three outcomes:
 * Recorded, NotRunning or Failed. Starting again while a capture runs is a success that prints a
 * warning.
 */
#include "bridge/audio_capture.h"

#include <gtest/gtest.h>

#include "audio/device.h"
#include "config/console.h"

namespace parlevox::bridge::effects {
namespace {

using pv::audio::SampleFormat;
using pv::audio::ScriptedDevice;
using pv::audio::ScriptedHost;

// Devices are mono at 16 kHz, so stopping at 16000 keeps the sample count unchanged and image
// sizes are easy to predict.
ScriptedDevice named(std::string name, SampleFormat f, std::vector<std::vector<int16_t>> blocks = {}) {
  ScriptedDevice d;
  d.name = std::move(name);
  d.config = pv::audio::SupportedInputConfig{f, 1, 16000};
  d.blocks_i16 = std::move(blocks);
  return d;
}

class CaptureSlot : public ::testing::Test {
 protected:
  // Replaces the default host, so a test may call it again midway. The returned pointer is kept
  // for reading the number of streams built.
  std::shared_ptr<ScriptedHost> use(std::vector<ScriptedDevice> devices, int default_device) {
    auto host = std::make_shared<ScriptedHost>(ScriptedHost::Script{std::move(devices), default_device});
    audio::device::set_default_host(host);
    return host;
  }
  // A test that ends early can leave a capture running, and the slot outlives the fixture. It is
  // therefore stopped here, before the default host is removed; with an empty slot this amounts to
  // NotRunning.
  ~CaptureSlot() override {
    (void)stop_audio_capture(16000);
    audio::device::set_default_host(nullptr);
  }
  config::console::Capture console;
};

TEST_F(CaptureSlot, StartAndStopOnTheThreadSlot) {
  auto host = use({named("Micro USB", SampleFormat::I16, {{5, 6}}), named("Pulse", SampleFormat::I32)}, 0);

  EXPECT_TRUE(std::holds_alternative<NotRunning>(stop_audio_capture(16000)));
  ASSERT_TRUE(start_audio_capture(std::string("Micro USB")).has_value());
  ASSERT_TRUE(start_audio_capture(std::nullopt).has_value());  // already running: warning only
  // The second start asked for the default device, but the running capture was kept and no stream
  // was added.
  EXPECT_EQ(host->streams_built(), 1);
  auto out = stop_audio_capture(16000);
  ASSERT_TRUE(std::holds_alternative<Recorded>(out));
  // Two samples of 2 bytes after the 44-byte header.
  EXPECT_EQ(std::get<Recorded>(out).wav.size(), 48u);
  EXPECT_EQ(console.out(), "✅ Capture audio démarrée\n✅ Capture audio arrêtée (48 bytes)\n");
  EXPECT_EQ(console.err(), "⚠️  Aucune capture audio en cours\n⚠️  Une capture audio est déjà en cours\n");

  // Failed starts leave nothing in the slot; a missing named device is not
  // replaced by the default one.
  EXPECT_EQ(start_audio_capture(std::string("micro usb")).error(),
            "Périphérique audio non trouvé: Aucun périphérique d'entrée audio disponible");
  EXPECT_EQ(start_audio_capture(std::string("Pulse")).error(),
            "Impossible de démarrer l'enregistrement: Format d'échantillon non supporté: I32");
  EXPECT_EQ(running_audio_capture(), nullptr);
  // Neither failed start built a stream: one name was not found, and the other device has an
  // unsupported format.
  EXPECT_EQ(host->streams_built(), 1);
  EXPECT_TRUE(std::holds_alternative<NotRunning>(stop_audio_capture(16000)));

  // The slot is empty at this point, so the next start has to consult the new host, which has no
  // default device.
  use({}, -1);
  EXPECT_EQ(start_audio_capture(std::nullopt).error(),
            "Impossible d'initialiser le microphone: Erreur périphérique audio: Impossible d'accéder au "
            "périphérique d'entrée par défaut");
}

TEST_F(CaptureSlot, StopBeforeAnySampleGivesAnEmptyRecording) {
  use({named("Micro", SampleFormat::I16)}, 0);
  ASSERT_TRUE(start_audio_capture(std::nullopt).has_value());
  auto out = stop_audio_capture(16000);
  ASSERT_TRUE(std::holds_alternative<Recorded>(out));
  // An empty recording is still Recorded, with zero bytes and no header. A caller has to look at
  // the size to tell it from a real one.
  EXPECT_TRUE(std::get<Recorded>(out).wav.empty());
  EXPECT_EQ(console.out(), "✅ Capture audio démarrée\n✅ Capture audio arrêtée (0 bytes)\n");
}

TEST_F(CaptureSlot, AFailedStopEmptiesTheSlotAndANewStartWorks) {
  auto host = use({named("Micro", SampleFormat::I16, {{1, 2}})}, 0);
  ASSERT_TRUE(start_audio_capture(std::string("Micro")).has_value());
  ASSERT_NE(running_audio_capture(), nullptr);
  // A holder of the buffer that failed while holding its lock.
  running_audio_capture()->shared_buffer().poison();
  auto out = stop_audio_capture(16000);
  ASSERT_TRUE(std::holds_alternative<Failed>(out));
  const std::string cause = std::string(
                                "Erreur périphérique audio: Configuration audio non supportée: "
                                "Erreur lock mutex: ") +
                            audio::buffer::SharedAudioBuffer::kPoisoned;
  EXPECT_EQ(std::get<Failed>(out).text, "Erreur lors de l'arrêt: " + cause);
  EXPECT_EQ(console.err(), "❌ Erreur arrêt recording: " + cause + "\n");
  // The slot is emptied even though the stop failed; otherwise the next start would take the
  // broken capture for a running one.
  EXPECT_EQ(running_audio_capture(), nullptr);

  // The new capture does not inherit the failed mark: it builds a second stream and records the
  // two samples in full.
  ASSERT_TRUE(start_audio_capture(std::string("Micro")).has_value());
  EXPECT_EQ(host->streams_built(), 2);
  auto again = stop_audio_capture(16000);
  ASSERT_TRUE(std::holds_alternative<Recorded>(again));
  EXPECT_EQ(std::get<Recorded>(again).wav.size(), 48u);
}

}  // namespace
}  // namespace parlevox::bridge::effects
