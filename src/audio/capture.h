// Recording one input device into memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/buffer.h"
#include "audio/device.h"
#include "audio/error.h"
#include "pv/audio/host.h"
#include "pv/base/result.h"

namespace parlevox::audio {

class AudioCapture {
 public:
  // A capture on the host's default input device with its default configuration.
  static pv::Result<AudioCapture, AudioError> create(pv::audio::Host& host);
  static pv::Result<AudioCapture, AudioError> create();
  // A capture on a given device; never fails.
  static AudioCapture with_device(std::shared_ptr<pv::audio::Device> device, pv::audio::SupportedInputConfig config);

  AudioCapture(AudioCapture&&) noexcept = default;
  AudioCapture& operator=(AudioCapture&&) noexcept = default;
  ~AudioCapture() = default;

  // Opens and starts the input stream; the data callback appends each block,
  // converted to signed 16-bit, to the shared buffer.
  pv::Result<void, AudioError> start_recording();
  // Stops the stream, waits 100 ms and returns the WAV image (at `target_rate`,
  // the `[audio]` rate when unset), leaving the buffer empty. An empty
  // recording gives an empty image after two warning lines.
  pv::Result<std::vector<uint8_t>, AudioError> stop_recording(std::optional<uint32_t> target_rate = std::nullopt);

  pv::Result<void, AudioError> start() { return start_recording(); }
  pv::Result<std::vector<uint8_t>, AudioError> stop() { return stop_recording(); }

  bool is_recording() const noexcept { return stream_ != nullptr; }
  const pv::audio::SupportedInputConfig& config() const noexcept { return config_; }
  buffer::SharedAudioBuffer& shared_buffer() noexcept { return buffer_; }

 private:
  AudioCapture(std::shared_ptr<pv::audio::Device> device, pv::audio::SupportedInputConfig config);

  std::unique_ptr<pv::audio::Stream> stream_;
  std::shared_ptr<pv::audio::Device> device_;
  pv::audio::SupportedInputConfig config_;
  buffer::SharedAudioBuffer buffer_;
};

}  // namespace parlevox::audio
