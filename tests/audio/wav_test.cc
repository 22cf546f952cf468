/*
 * Checks the path from captured samples to a WAV image: frames are folded to mono, resampled to
 * the target rate and placed after a 44-byte header. The sample conversions used ahead of that
 * path are tested on their own, as is the lock around the shared buffer. The images are built in
 * memory, and their header fields are read back by byte offset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "audio/buffer.h"

using namespace parlevox::audio::buffer;

namespace {

uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) {
  // WAV numbers are little-endian. The top byte is widened to unsigned first, because shifting a
  // promoted int by 24 could reach the sign bit.
  return b[off] | (b[off + 1] << 8) | (b[off + 2] << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
uint16_t u16_at(const std::vector<uint8_t>& b, size_t off) { return static_cast<uint16_t>(b[off] | (b[off + 1] << 8)); }
std::vector<int16_t> data_of(const std::vector<uint8_t>& b) {
  std::vector<int16_t> out((b.size() - 44) / 2);
  std::memcpy(out.data(), b.data() + 44, out.size() * 2);
  return out;
}

}  // namespace

TEST(WavImage, HeaderStatesMono16BitAtTheTargetRate) {
  AudioBuffer buf{std::vector<int16_t>(16000, 7), 16000, 1};
  auto wav = buf.to_wav(16000).value();
  // 16000 samples of 2 bytes plus the 44-byte header. The RIFF length leaves out its first 8
  // bytes, giving 32036.
  ASSERT_EQ(wav.size(), 32044u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(u32_at(wav, 4), 32036u);
  EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(u16_at(wav, 20), 1);       // PCM
  EXPECT_EQ(u16_at(wav, 22), 1);       // mono
  EXPECT_EQ(u32_at(wav, 24), 16000u);  // rate
  EXPECT_EQ(u32_at(wav, 28), 32000u);  // byte rate
  EXPECT_EQ(u16_at(wav, 32), 2);       // block alignment
  EXPECT_EQ(u16_at(wav, 34), 16);      // bits
  EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
  EXPECT_EQ(u32_at(wav, 40), 32000u);
  EXPECT_EQ(data_of(wav), std::vector<int16_t>(16000, 7));
}

TEST(WavImage, FoldAndResample) {
  struct Case {
    AudioBuffer buf;
    uint32_t target;
    size_t out_samples;
  };
  std::vector<int16_t> stereo48(96000);
  for (size_t i = 0; i < stereo48.size(); ++i) stereo48[i] = static_cast<int16_t>(i % 100);
  // The output length is the frame count divided by the ratio of the rates. The first row has
  // 96000 / 2 = 48000 frames and a ratio of 3, giving 16000 samples; in the second the ratio is
  // 44100 / 16000 = 2.75625.
  const Case cases[] = {
      {{stereo48, 48000, 2}, 16000, 16000},
      {{std::vector<int16_t>(44100, 1), 44100, 1}, 16000, static_cast<size_t>(44100 / 2.75625)},
      {{std::vector<int16_t>(8000, 1), 8000, 1}, 16000, 16000},
      {{{5}, 16000, 2}, 16000, 0},  // a single stereo sample folds to nothing
      {{{1, 2, 3}, 16000, 1}, 0, 0},  // no sample fits a target of 0 Hz
  };
  for (const auto& c : cases) {
    auto wav = c.buf.to_wav(c.target).value();
    // The two rows with no output samples still yield a 44-byte image, because their buffers were
    // not empty to begin with.
    EXPECT_EQ(wav.size(), 44 + 2 * c.out_samples);
    EXPECT_EQ(u32_at(wav, 40), 2 * c.out_samples);
  }
}

TEST(WavImage, LinearInterpolationUpsampling) {
  AudioBuffer buf{{0, 100, 200}, 8000, 1};
  // Doubling the rate steps through the source by half a sample: positions 0, 0.5, 1, 1.5, 2 and
  // 2.5. The last has no right-hand neighbour, so 200 is repeated.
  EXPECT_EQ(data_of(buf.to_wav(16000).value()), (std::vector<int16_t>{0, 50, 100, 150, 200, 200}));
}

// Each frame is averaged over the device's real channel count.
TEST(FoldToMono, AveragesWholeFrames) {
  // The sum 65534 does not fit in 16 bits, so it must be formed in a wider type. The second frame
  // is -65535 / 2, cut to -32767.
  EXPECT_EQ(fold_to_mono({32767, 32767, -32768, -32767}, 2), (std::vector<int16_t>{32767, -32767}));
  EXPECT_EQ(fold_to_mono({-3, 0}, 2), (std::vector<int16_t>{-1}));  // truncated toward zero
  // 40 / 4 is 10 and 4 / 4 is 1; the final 9 belongs to an incomplete frame and is dropped.
  EXPECT_EQ(fold_to_mono({4, 8, 12, 16, 1, 1, 1, 1, 9}, 4), (std::vector<int16_t>{10, 1}));
  EXPECT_EQ(fold_to_mono({32767, 32767, 32767, 32767, 32767, 32767}, 6), (std::vector<int16_t>{32767}));
  EXPECT_EQ(fold_to_mono({1, 2, 3}, 1), (std::vector<int16_t>{1, 2, 3}));
  // A count of 0 names no frame: consecutive pairs, the last unpaired sample dropped.
  EXPECT_EQ(fold_to_mono({1, 3, 5}, 0), (std::vector<int16_t>{2}));
}

TEST(WavImage, EmptyBufferFails) {
  AudioBuffer buf{{}, 16000, 1};
  // A buffer without samples is an error, unlike one whose samples vanish in folding or
  // resampling.
  EXPECT_EQ(buf.to_wav(16000).error(), "Buffer audio vide");
}

TEST(SampleConversion, FloatAndUnsigned) {
  // Scaling by 32767 is symmetric, so -1.0 and anything below it give -32767, not -32768. NaN
  // becomes 0.
  const std::pair<float, int16_t> floats[] = {{1.5f, 32767},   {1.0f, 32767},
                                              {-1.0f, -32767}, {0.00001f, 0},
                                              {-0.7f, -22936}, {std::numeric_limits<float>::quiet_NaN(), 0},
                                              {-2.0f, -32767}};
  for (auto& [in, out] : floats) EXPECT_EQ(from_f32(in), out) << in;
  const std::pair<uint16_t, int16_t> unsigned_[] = {{0, -32768}, {32768, 0}, {65535, 32767}};
  for (auto& [in, out] : unsigned_) EXPECT_EQ(from_u16(in), out) << in;
}

TEST(SharedAudioBuffer, FailedMarkIsReportedByEveryLock) {
  SharedAudioBuffer shared(16000, 1);
  EXPECT_TRUE(shared.with_lock([](AudioBuffer& b) { b.samples.push_back(1); }).has_value());
  // The exception does not leave with_lock; it comes back as an error and leaves the buffer marked
  // as failed.
  auto failed = shared.with_lock([](AudioBuffer&) { throw std::runtime_error("boom"); });
  ASSERT_FALSE(failed.has_value());
  bool ran = false;
  // From then on a lock is refused before its callback runs, and clear does not lift the mark.
  EXPECT_FALSE(shared.with_lock([&](AudioBuffer&) { ran = true; }).has_value());
  EXPECT_FALSE(ran);
  EXPECT_EQ(shared.clear().error(), std::string("Erreur lock: ") + SharedAudioBuffer::kPoisoned);
}
