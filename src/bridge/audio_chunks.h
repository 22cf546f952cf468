// Cutting long audio files into pieces the transcription service accepts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace parlevox::bridge::effects {

enum class AudioKind { Wav, Mp3, Other };

// One piece of an audio file as it is sent: `bytes`, which carry the file's
// bytes [start, end) (behind a header of their own for WAV pieces).
struct AudioPiece {
  std::vector<uint8_t> bytes;
  uint64_t start = 0;
  uint64_t end = 0;
};

// Pieces of an audio file, each at most `chunk_size` bytes. Plain byte ranges
// would leave every piece but the first without a header and split frames in
// two, so the service could not decode them and all but the first piece of a
// long recording would come back untranscribed.
//  - WAV: the samples of the "data" chunk are cut on frame boundaries and
//    every piece gets a header built from the file's own "fmt " chunk, so
//    each piece is a WAV file on its own;
//  - MP3: pieces end at MPEG frame boundaries (an ID3v2 tag at the start is
//    left out);
//  - anything that does not parse as its kind: plain byte ranges.
std::vector<AudioPiece> split_audio(std::span<const uint8_t> bytes, AudioKind kind, uint64_t chunk_size);

// The kind named by a file name's extension ("wav", "mp3", any case).
AudioKind audio_kind_of(const std::string& file_name);

// Duration in seconds of a WAV image, from its own format chunk; 0 when the
// image has no samples or its format is unusable (a zero rate, channel count
// or sample width is never divided by).
double wav_duration_seconds(std::span<const uint8_t> wav);

}  // namespace parlevox::bridge::effects
