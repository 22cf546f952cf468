/*
 * Drives AudioCapture from start to stop and checks the WAV image, the error texts and the
 * recording flag. Most of the tests use a scripted host whose device hands over prepared sample
 * blocks or a prepared failure, so the expected output is exact. The last test records from an
 * ALSA device instead and has to wait for samples to arrive. In both cases samples gather in a
 * shared buffer, which stop_recording turns into an image at the requested rate.
 */
#include "audio/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "../../platform/audio/tests/alsa_fixture.h"
#include "config/console.h"

using namespace parlevox::audio;
using pv::audio::SampleFormat;
using pv::audio::ScriptedDevice;
using pv::audio::ScriptedHost;
using pv::audio::SupportedInputConfig;

namespace {

// The default device is an index into the list, so 0 picks the single device given here.
std::shared_ptr<ScriptedHost> host_with(ScriptedDevice d, int default_device = 0) {
  return std::make_shared<ScriptedHost>(
      ScriptedHost::Script{std::vector<ScriptedDevice>{std::move(d)}, default_device});
}

ScriptedDevice device_of(SampleFormat f, uint16_t channels = 1, uint32_t rate = 16000) {
  ScriptedDevice d;
  d.name = std::string("Micro");
  d.config = SupportedInputConfig{f, channels, rate};
  return d;
}

// Skips a fixed 44-byte header, so the image must hold at least that much. An empty recording has
// no header and must not be passed in, because the unsigned subtraction would wrap.
std::vector<int16_t> data_of(const std::vector<uint8_t>& wav) {
  std::vector<int16_t> out((wav.size() - 44) / 2);
  std::memcpy(out.data(), wav.data() + 44, out.size() * 2);
  return out;
}

// Takes success for granted; a failing create has to be tested by calling it directly.
AudioCapture capture_on(ScriptedHost& host) { return AudioCapture::create(host).value(); }

}  // namespace

TEST(AudioCapture, RecordsConvertedSamplesOfEachType) {
  auto i16 = device_of(SampleFormat::I16);
  i16.blocks_i16 = {{1, -2}, {3}};
  auto u16 = device_of(SampleFormat::U16);
  u16.blocks_u16 = {{0, 32768, 65535}};
  auto f32 = device_of(SampleFormat::F32);
  f32.blocks_f32 = {{1.5f, -0.7f, 0.0f}};
  // Unsigned samples are shifted down by 32768, so 0 becomes -32768. Floats are limited to the
  // range -1 to 1 and scaled by 32767 with the fraction cut off: 1.5 gives 32767, and -0.7 gives
  // -22936.9, stored as -22936.
  const std::pair<ScriptedDevice, std::vector<int16_t>> cases[] = {
      {i16, {1, -2, 3}}, {u16, {-32768, 0, 32767}}, {f32, {32767, -22936, 0}}};
  for (auto& [dev, expected] : cases) {
    auto host = host_with(dev);
    auto cap = capture_on(*host);
    ASSERT_TRUE(cap.start_recording().has_value());
    EXPECT_TRUE(cap.is_recording());
    auto wav = cap.stop_recording(16000);
    ASSERT_TRUE(wav.has_value()) << wav.error().display();
    EXPECT_EQ(data_of(wav.value()), expected);
    EXPECT_FALSE(cap.is_recording());
    // Starts as false so that a lock that fails without running the callback also fails the check
    // below.
    bool empty = false;
    (void)cap.shared_buffer().with_lock([&](buffer::AudioBuffer& b) { empty = b.samples.empty(); });
    EXPECT_TRUE(empty);
  }
}

TEST(AudioCapture, StereoDeviceIsFoldedWhenTheImageIsMade) {
  auto dev = device_of(SampleFormat::I16, 2, 48000);
  // 96000 interleaved samples are 48000 stereo frames, one second at 48 kHz. At 16 kHz that leaves
  // 16000 mono samples, or 32000 bytes after the 44-byte header, each the mean of 200 and 0.
  dev.blocks_i16 = {std::vector<int16_t>(96000, 0)};
  for (size_t i = 0; i < 96000; i += 2) dev.blocks_i16[0][i] = 200;  // left 200, right 0
  auto host = host_with(dev);
  auto cap = capture_on(*host);
  ASSERT_TRUE(cap.start_recording().has_value());
  auto wav = cap.stop_recording(16000).value();
  ASSERT_EQ(wav.size(), 32044u);
  EXPECT_EQ(data_of(wav), std::vector<int16_t>(16000, 100));
}

TEST(AudioCapture, StateErrors) {
  auto host = host_with(device_of(SampleFormat::I16));
  auto cap = capture_on(*host);
  EXPECT_EQ(cap.stop_recording(16000).error().display(), "Aucune capture en cours");
  ASSERT_TRUE(cap.start_recording().has_value());
  EXPECT_EQ(cap.start_recording().error().display(), "Une capture est déjà en cours");
  // The refused second start left the running stream alone and built no other.
  EXPECT_EQ(host->streams_built(), 1);

  // The format is checked before a stream is requested, hence the count of 0 streams for each of
  // these formats.
  for (auto f : {SampleFormat::I32, SampleFormat::F64, SampleFormat::U8}) {
    auto h = host_with(device_of(f));
    auto c = capture_on(*h);
    auto r = c.start_recording();
    EXPECT_EQ(r.error().display(),
              "Format d'échantillon non supporté: " + std::string(pv::audio::sample_format_name(f)));
    EXPECT_FALSE(c.is_recording());
    EXPECT_EQ(h->streams_built(), 0);
  }

  auto build = device_of(SampleFormat::I16);
  build.build_error = "device busy";
  auto hb = host_with(build);
  EXPECT_EQ(capture_on(*hb).start_recording().error().display(), "Erreur construction du stream: device busy");
  // Here the stream is built and fails on being started, a later step than the build error above.
  // The capture must still not count as recording, or a later start would be refused.
  auto play = device_of(SampleFormat::I16);
  play.play_error = "cannot start";
  auto hp = host_with(play);
  auto cp = capture_on(*hp);
  EXPECT_EQ(cp.start_recording().error().display(), "Erreur démarrage du stream: cannot start");
  EXPECT_FALSE(cp.is_recording());

  // With no devices and a default index of -1, the failure already comes from create, before there
  // is a capture to start.
  ScriptedHost none({std::vector<ScriptedDevice>{}, -1});
  EXPECT_EQ(AudioCapture::create(none).error().display(),
            "Erreur périphérique audio: Impossible d'accéder au périphérique d'entrée par défaut");
}

TEST(AudioCapture, EmptyRecordingAndStreamErrors) {
  auto dev = device_of(SampleFormat::I16);
  dev.stream_errors = {"overrun"};
  auto host = host_with(dev);
  auto cap = capture_on(*host);
  // Must exist before the recording starts, since the scripted "overrun" is expected as the first
  // line of the captured error text.
  parlevox::config::console::Capture console;
  ASSERT_TRUE(cap.start_recording().has_value());
  auto wav = cap.stop_recording(16000);
  ASSERT_TRUE(wav.has_value());
  // Stopping without samples is a success with zero bytes, not a bare header; the conversion error
  // becomes a console warning.
  EXPECT_TRUE(wav.value().empty());
  EXPECT_EQ(console.err(),
            "❌ Erreur stream audio : overrun\n"
            "⚠️  Buffer audio vide - aucun échantillon capturé\n"
            "⚠️  Erreur conversion WAV (buffer vide): Buffer audio vide\n");
}

TEST(AudioCapture, FailedLockDuringStop) {
  auto dev = device_of(SampleFormat::I16);
  dev.blocks_i16 = {{1}};
  auto host = host_with(dev);
  auto cap = capture_on(*host);
  ASSERT_TRUE(cap.start_recording().has_value());
  // Marks the buffer as failed, so the lock taken during the stop reports an error instead of
  // giving access to the sample.
  cap.shared_buffer().poison();
  auto r = cap.stop_recording(16000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), std::string("Erreur périphérique audio: Configuration audio non supportée: "
                                             "Erreur lock mutex: ") +
                                     buffer::SharedAudioBuffer::kPoisoned);
  // A stop that fails still ends the recording state.
  EXPECT_FALSE(cap.is_recording());
}

// The real backend: the test's own ALSA configuration defines a capture
// device that plays French speech; it is found by name and recorded.
TEST(RealCapture, SpeechFromTheAlsaFileDevice) {
  const auto& speech = pvtest_alsa::speech_device();
  ASSERT_FALSE(speech.samples.empty()) << "espeak-ng or sox failed";
  auto host = pv::audio::alsa_host({1, 16000});
  auto names = device::list_input_devices(*host);
  ASSERT_TRUE(names.has_value()) << names.error().display();
  EXPECT_NE(std::find(names.value().begin(), names.value().end(), "fromfile"), names.value().end());

  auto found = device::find_input_device(*host, "fromfile");
  ASSERT_TRUE(found.has_value()) << found.error().display();
  auto cap = AudioCapture::with_device(found.value().device, found.value().config);
  ASSERT_TRUE(cap.start_recording().has_value());
  // Samples arrive in real time, so the loop polls until the buffer holds the whole speech. The
  // five-second limit keeps a silent device from hanging the test; the size check after the stop
  // then fails.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t have = 0;
  while (have < speech.samples.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    (void)cap.shared_buffer().with_lock([&](buffer::AudioBuffer& b) { have = b.samples.size(); });
  }
  auto wav = cap.stop_recording(16000);
  ASSERT_TRUE(wav.has_value()) << wav.error().display();
  const auto& image = wav.value();
  // The device may deliver more than the speech, so a longer image is accepted. This has to be an
  // ASSERT: the comparison at the end reads as many samples from the image as the speech has.
  ASSERT_GE(image.size(), 44 + 2 * speech.samples.size());
  EXPECT_EQ(std::string(image.begin(), image.begin() + 4), "RIFF");
  EXPECT_EQ(image[22] | (image[23] << 8), 1);                          // mono
  EXPECT_EQ(image[24] | (image[25] << 8) | (image[26] << 16), 16000);  // rate
  EXPECT_EQ(image[34] | (image[35] << 8), 16);                         // bits
  auto data = data_of(image);
  // Compares the start of the recording sample by sample, which requires that nothing before or
  // within the speech was lost.
  EXPECT_TRUE(std::equal(speech.samples.begin(), speech.samples.end(), data.begin()));
}
