// The samples of a recording and their WAV image.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pv/base/result.h"

namespace parlevox::audio::buffer {

// Size of the WAV header.
inline constexpr size_t kWavHeaderSize = 44;

struct AudioBuffer {
  std::vector<int16_t> samples;  // interleaved as the device delivered them
  uint32_t sample_rate = 16000;  // the rate they were captured at
  uint16_t channels = 1;         // the channel count they were captured with

  // A WAV image (PCM, mono, 16-bit) at `target_rate`: each frame is averaged
  // over its channels, then the mono samples are resampled by linear
  // interpolation. The only error is "Buffer audio vide".
  pv::Result<std::vector<uint8_t>, std::string> to_wav(uint32_t target_rate) const;
  // With the `[audio]` sample rate of the configuration.
  pv::Result<std::vector<uint8_t>, std::string> to_wav() const;
};

// The mono samples of interleaved frames: each whole frame becomes the
// average of its samples (truncated toward zero); an incomplete last frame
// is dropped. Frames are taken at the device's real channel count: folding
// consecutive pairs whatever the count would mix the channels of a 4- or
// 6-channel device into a signal twice or three times too long, a plainly
// wrong recording. A count of 0 folds consecutive pairs.
std::vector<int16_t> fold_to_mono(const std::vector<int16_t>& samples, uint16_t channels);
// Linear interpolation from `from_rate` to `to_rate`.
std::vector<int16_t> resample_linear(const std::vector<int16_t>& mono, uint32_t from_rate, uint32_t to_rate);
// The 44-byte header of a mono 16-bit image followed by the samples. The
// header always says 1 channel and 16 bits, the form of the data written
// after it: copying `[audio]` channels or bits_per_sample into it would
// describe data the image does not hold, and a player or the transcription
// service would read it as another signal (a corrupt file).
std::vector<uint8_t> wav_image(const std::vector<int16_t>& mono, uint32_t sample_rate);

// The buffer shared by a capture and its stream's data callback. A holder
// that fails while it holds the lock leaves the failed mark: from then on
// every lock reports the failure.
class SharedAudioBuffer {
 public:
  SharedAudioBuffer(uint32_t sample_rate, uint16_t channels);

  // Text of a lock abandoned by a failed holder.
  static constexpr const char* kPoisoned = "verrou abandonné par un fil d'exécution en échec";

  // Runs `f` on the buffer under the lock; returns the failure text when the
  // mark is set (f does not run then). When f throws, the mark is set and the
  // exception is swallowed.
  template <class F>
  pv::Result<void, std::string> with_lock(F&& f) {
    std::lock_guard lock(state_->mutex);
    if (state_->poisoned) return pv::Err(std::string(kPoisoned));
    try {
      f(state_->buffer);
    } catch (...) {
      state_->poisoned = true;
      return pv::Err(std::string(kPoisoned));
    }
    return {};
  }
  // Empties the samples (rate and channels stay); "Erreur lock: …" when marked.
  pv::Result<void, std::string> clear();
  // Sets the failed mark (as a holder that failed would).
  void poison();

 private:
  struct State {
    std::mutex mutex;
    bool poisoned = false;
    AudioBuffer buffer;
  };
  std::shared_ptr<State> state_;
};

// Sample conversions of the data callbacks.
inline int16_t from_u16(uint16_t v) { return static_cast<int16_t>(static_cast<int32_t>(v) - 32768); }
int16_t from_f32(float v);

}  // namespace parlevox::audio::buffer
