/*
 * Builds small WAV and MP3 files in memory and checks how split_audio cuts them under a size
 * limit. WAV pieces get a header of their own and MP3 pieces consist of whole frames, so each can
 * be decoded alone. Input that can't be parsed is cut into plain byte ranges. Each piece also
 * carries the range of source bytes it covers, with the end excluded, and the tests follow these
 * ranges to show that nothing is lost or repeated.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "bridge/audio_chunks.h"

namespace parlevox::bridge::effects {
namespace {

// Writes the lowest byte first, as WAV requires, whatever the byte order of the machine.
void put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x));
  v.push_back(uint8_t(x >> 8));
}

// A WAV file with an 18-byte format chunk and a LIST chunk before the data,
// as real recorders write them (the header is not 44 bytes).
std::vector<uint8_t> wav(uint16_t channels, uint32_t rate, size_t frames) {
  // The four zeros hold the place of the RIFF length, which is filled in once the total size is
  // known.
  std::vector<uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
  put32(b, 18);
  put16(b, 1);
  put16(b, channels);
  put32(b, rate);
  put32(b, rate * channels * 2);
  put16(b, uint16_t(channels * 2));
  put16(b, 16);
  // Brings the format chunk from the basic 16 bytes to the announced 18.
  put16(b, 0);
  b.insert(b.end(), {'L', 'I', 'S', 'T'});
  put32(b, 4);
  b.insert(b.end(), {'I', 'N', 'F', 'O'});
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put32(b, uint32_t(frames * channels * 2));
  // The byte pattern changes from one position to the next, so a shifted cut shows up in the
  // comparisons.
  for (size_t i = 0; i < frames * channels * 2; ++i) b.push_back(uint8_t(i * 7));
  uint32_t riff = uint32_t(b.size() - 8);
  std::memcpy(b.data() + 4, &riff, 4);
  return b;
}

TEST(AudioChunks, WavPiecesAreWholeWavFilesOnFrameBoundaries) {
  auto src = wav(2, 16000, 5000);  // 20,000 data bytes
  // A piece has 46 header bytes: 12 for RIFF, 8 + 18 for the format and 8 for the data chunk. Of
  // the 6000 allowed, 5954 remain, which holds 1488 stereo frames or 5952 bytes.
  auto pieces = split_audio(src, AudioKind::Wav, 6000);
  ASSERT_GT(pieces.size(), 1u);
  std::vector<uint8_t> samples;
  // This is offset 58: the source header also has the 12-byte LIST chunk, which the pieces leave
  // out.
  uint64_t next = src.size() - 20000;  // the samples follow the header
  for (const auto& piece : pieces) {
    const auto& p = piece.bytes;
    // Each piece names the file bytes its samples are, back to back.
    EXPECT_EQ(piece.start, next);
    EXPECT_EQ(piece.end - piece.start, p.size() - (12 + 8 + 18 + 8));
    EXPECT_TRUE(std::equal(p.end() - (piece.end - piece.start), p.end(), src.begin() + piece.start));
    next = piece.end;
    EXPECT_LE(p.size(), 6000u);
    ASSERT_EQ(std::memcmp(p.data(), "RIFF", 4), 0);
    uint32_t riff;
    std::memcpy(&riff, p.data() + 4, 4);
    EXPECT_EQ(riff, p.size() - 8);
    // The format chunk is the source's own, 18 bytes.
    uint32_t fmt_len;
    std::memcpy(&fmt_len, p.data() + 16, 4);
    EXPECT_EQ(fmt_len, 18u);
    size_t data = 12 + 8 + 18;
    ASSERT_EQ(std::memcmp(p.data() + data, "data", 4), 0);
    uint32_t n;
    std::memcpy(&n, p.data() + data + 4, 4);
    EXPECT_EQ(n % 4, 0u);  // whole stereo frames
    EXPECT_EQ(n, p.size() - data - 8);
    samples.insert(samples.end(), p.begin() + data + 8, p.end());
    EXPECT_GT(wav_duration_seconds(p), 0.0);
  }
  EXPECT_EQ(next, src.size());
  // No sample lost or repeated.
  EXPECT_EQ(samples, std::vector<uint8_t>(src.end() - 20000, src.end()));
  EXPECT_DOUBLE_EQ(wav_duration_seconds(src), 5000.0 / 16000.0);
}

std::vector<uint8_t> mp3(size_t frames) {
  // The last byte of the ten-byte tag header gives a body of 20 bytes, so the first frame starts
  // at offset 30.
  std::vector<uint8_t> b = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 20};
  b.resize(b.size() + 20, 0);
  for (size_t f = 0; f < frames; ++f) {
    // MPEG-1 layer III, 128 kbit/s, 44.1 kHz, no padding: 417 bytes.
    b.insert(b.end(), {0xFF, 0xFB, 0x90, 0x00});
    // Fills each frame with its own index, which makes swapped or repeated frames visible.
    b.resize(b.size() + 413, uint8_t(f));
  }
  return b;
}

TEST(AudioChunks, Mp3PiecesEndAtFrameBoundaries) {
  auto src = mp3(10);
  // Two frames take 834 bytes and a third would make 1251, over the limit of 1000. Ten frames
  // therefore give five pieces.
  auto pieces = split_audio(src, AudioKind::Mp3, 1000);
  ASSERT_EQ(pieces.size(), 5u);
  size_t next = 30;  // the ID3 tag is left out
  for (const auto& piece : pieces) {
    const auto& p = piece.bytes;
    EXPECT_EQ(p.size(), 834u);
    EXPECT_EQ(p[0], 0xFF);  // each piece starts with a frame header
    EXPECT_EQ(p[1], 0xFB);
    EXPECT_EQ(piece.start, next);
    EXPECT_EQ(piece.end, next + p.size());
    EXPECT_TRUE(std::equal(p.begin(), p.end(), src.begin() + piece.start));
    next = piece.end;
  }
  EXPECT_EQ(next, src.size());
}

TEST(AudioChunks, UnparsableInputIsCutIntoByteRanges) {
  std::vector<uint8_t> junk(2500, 0x42);
  // The bytes are neither WAV nor MP3, so the kind makes no difference: the ranges are 0 to 1000,
  // 1000 to 2000 and 2000 to 2500.
  for (auto kind : {AudioKind::Wav, AudioKind::Mp3, AudioKind::Other}) {
    auto pieces = split_audio(junk, kind, 1000);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[2].bytes.size(), 500u);
    EXPECT_EQ(pieces[1].start, 1000u);
    EXPECT_EQ(pieces[2].end, 2500u);
  }
  // The limit is inclusive: 2500 bytes fit in one piece, while a limit of 2499 leaves one byte for
  // a second.
  EXPECT_EQ(split_audio(junk, AudioKind::Other, 2500).size(), 1u);
  EXPECT_EQ(split_audio(junk, AudioKind::Other, 2499).size(), 2u);
}

TEST(AudioChunks, DurationNeverDividesByZero) {
  auto w = wav(1, 16000, 16000);
  EXPECT_DOUBLE_EQ(wav_duration_seconds(w), 1.0);
  auto zero_rate = w;
  // The sample rate sits at offset 24: 12 bytes of RIFF header, 8 of chunk header, then 2 each for
  // format and channels.
  std::memset(zero_rate.data() + 24, 0, 4);
  EXPECT_EQ(wav_duration_seconds(zero_rate), 0.0);
  EXPECT_EQ(wav_duration_seconds(std::vector<uint8_t>(44, 0)), 0.0);
  // The extension is matched without regard to case, and an unknown one falls back to Other.
  EXPECT_EQ(audio_kind_of("Chanson.MP3"), AudioKind::Mp3);
  EXPECT_EQ(audio_kind_of("note.wav"), AudioKind::Wav);
  EXPECT_EQ(audio_kind_of("x.ogg"), AudioKind::Other);
}

}  // namespace
}  // namespace parlevox::bridge::effects
