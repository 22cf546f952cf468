#include "pv/audio/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "alsa_fixture.h"

using namespace pv::audio;

TEST(SampleFormat, ShortNamesInOrder) {
  const char* names[] = {"I8", "I16", "I32", "I64", "U8", "U16", "U32", "U64", "F32", "F64"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sample_format_name(static_cast<SampleFormat>(i)), names[i]);
}

TEST(ScriptedHost, DeliversBlocksThenErrorsOnItsThread) {
  ScriptedDevice d;
  d.name = std::string("Micro");
  d.blocks_i16 = {{1, 2}, {3}};
  d.stream_errors = {"débordement"};
  ScriptedHost host({std::vector<ScriptedDevice>{d}, 0});
  auto dev = host.default_input_device();
  ASSERT_TRUE(dev);
  std::vector<int16_t> got;
  std::vector<std::string> errors;
  std::thread::id cb_thread;
  auto stream = dev->build_input_stream({1, 16000}, SampleFormat::I16,
                                        std::function<void(std::span<const int16_t>)>([&](std::span<const int16_t> b) {
                                          cb_thread = std::this_thread::get_id();
                                          got.insert(got.end(), b.begin(), b.end());
                                        }),
                                        [&](std::string e) { errors.push_back(e); });
  ASSERT_TRUE(stream.has_value());
  ASSERT_TRUE(stream.value()->play().has_value());
  stream.value().reset();  // joins the stream's thread
  EXPECT_EQ(got, (std::vector<int16_t>{1, 2, 3}));
  EXPECT_EQ(errors, (std::vector<std::string>{"débordement"}));
  EXPECT_NE(cb_thread, std::this_thread::get_id());
  EXPECT_EQ(host.streams_built(), 1);

  ScriptedHost none({std::vector<ScriptedDevice>{}, -1});
  EXPECT_EQ(none.default_input_device(), nullptr);
  ScriptedHost broken({pv::Err(std::string("pas de bus")), -1});
  EXPECT_EQ(broken.input_devices().error(), "pas de bus");
}

class AlsaCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pvtest_alsa::speech_device(); }
  std::shared_ptr<Device> find(Host& host, const std::string& wanted) {
    auto devices = host.input_devices();
    EXPECT_TRUE(devices.has_value()) << devices.error();
    if (!devices) return nullptr;
    for (auto& d : devices.value()) {
      if (d->name().value() == wanted) return d;
    }
    return nullptr;
  }
};

TEST_F(AlsaCapture, HintedDeviceIsListedWithItsDefaultConfig) {
  ASSERT_FALSE(pvtest_alsa::speech_device().samples.empty());
  auto host = alsa_host({1, 16000});
  EXPECT_EQ(host->name(), "ALSA");
  auto dev = find(*host, "fromfile");
  ASSERT_TRUE(dev) << "fromfile not in the device hints";
  auto cfg = dev->default_input_config();
  ASSERT_TRUE(cfg.has_value()) << cfg.error();
  EXPECT_EQ(cfg.value(), (SupportedInputConfig{SampleFormat::I16, 1, 16000}));
  // Other preferences are taken when the device accepts them.
  auto other = find(*alsa_host({2, 22050}), "fromfile")->default_input_config();
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other.value().channels, 2);
  EXPECT_EQ(other.value().sample_rate, 22050u);
}

TEST_F(AlsaCapture, RecordsTheBytesOfTheSource) {
  const auto& speech = pvtest_alsa::speech_device().samples;
  ASSERT_FALSE(speech.empty());
  auto host = alsa_host();
  auto dev = find(*host, "fromfile");
  ASSERT_TRUE(dev);
  std::mutex m;
  std::vector<int16_t> got;
  auto stream = dev->build_input_stream({1, 16000}, SampleFormat::I16,
                                        std::function<void(std::span<const int16_t>)>([&](std::span<const int16_t> b) {
                                          std::lock_guard lock(m);
                                          if (got.size() < speech.size() * 2) got.insert(got.end(), b.begin(), b.end());
                                        }),
                                        [](std::string) {});
  ASSERT_TRUE(stream.has_value()) << stream.error();
  ASSERT_TRUE(stream.value()->play().has_value());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(m);
      if (got.size() >= speech.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stream.value().reset();
  ASSERT_GE(got.size(), speech.size());
  EXPECT_TRUE(std::equal(speech.begin(), speech.end(), got.begin()));

  // A callback of the wrong sample type is refused when the stream is built.
  auto wrong = dev->build_input_stream({1, 16000}, SampleFormat::I16,
                                       std::function<void(std::span<const float>)>([](std::span<const float>) {}),
                                       [](std::string) {});
  EXPECT_FALSE(wrong.has_value());
}
