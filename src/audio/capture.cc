/*
 * Records one input device into a shared sample buffer and turns the result into a WAV image.
 * Starting opens a stream whose callback, chosen by the device's sample format, appends blocks to
 * the buffer. Stopping destroys the stream first, then converts and empties the buffer under its
 * lock. A set stream pointer is what marks a capture as running, so a start is refused while it is
 * set and a stop while it is null.
 */
#include "audio/capture.h"

#include <chrono>
#include <thread>

#include "config/console.h"

namespace parlevox::audio {

using pv::audio::SampleFormat;

// The buffer gets the same rate and channel count that start_recording later asks the stream for,
// so the WAV conversion folds and resamples the samples by the layout they arrive in.
AudioCapture::AudioCapture(std::shared_ptr<pv::audio::Device> device, pv::audio::SupportedInputConfig config)
    : device_(std::move(device)), config_(config), buffer_(config.sample_rate, config.channels) {}

pv::Result<AudioCapture, AudioError> AudioCapture::create(pv::audio::Host& host) {
  auto found = device::default_input_device(host);
  if (!found) return pv::Err(AudioError(AudioError::Device{found.error()}));
  return AudioCapture(std::move(found.value().device), found.value().config);
}

// The temporary shared pointer keeps the host alive until the lookup has returned.
pv::Result<AudioCapture, AudioError> AudioCapture::create() { return create(*device::default_host()); }

AudioCapture AudioCapture::with_device(std::shared_ptr<pv::audio::Device> device,
                                       pv::audio::SupportedInputConfig config) {
  return AudioCapture(std::move(device), config);
}

pv::Result<void, AudioError> AudioCapture::start_recording() {
  if (stream_) return pv::Err(AudioError(AudioError::AlreadyCapturing{}));
  const pv::audio::StreamConfig sc{config_.channels, config_.sample_rate};
  pv::audio::DataCallback data;
  // Copying the handle copies its shared pointer, so the callback and this object work on one
  // buffer. The callback never refers to the AudioCapture itself, which can therefore be moved
  // while the stream runs.
  buffer::SharedAudioBuffer shared = buffer_;
  switch (config_.sample_format) {
    case SampleFormat::I16:
      // The lock result is dropped on purpose of flow: once the buffer carries the failed mark,
      // further blocks are discarded and stop_recording reports the failure.
      data = std::function<void(std::span<const int16_t>)>([shared](std::span<const int16_t> block) mutable {
        (void)shared.with_lock(
            [&](buffer::AudioBuffer& b) { b.samples.insert(b.samples.end(), block.begin(), block.end()); });
      });
      break;
    case SampleFormat::U16:
      data = std::function<void(std::span<const uint16_t>)>([shared](std::span<const uint16_t> block) mutable {
        (void)shared.with_lock([&](buffer::AudioBuffer& b) {
          // Moves the midpoint to zero: 0 becomes -32768, 32768 becomes 0 and 65535 becomes 32767.
          for (uint16_t v : block) b.samples.push_back(buffer::from_u16(v));
        });
      });
      break;
    case SampleFormat::F32:
      data = std::function<void(std::span<const float>)>([shared](std::span<const float> block) mutable {
        (void)shared.with_lock([&](buffer::AudioBuffer& b) {
          for (float v : block) b.samples.push_back(buffer::from_f32(v));
        });
      });
      break;
    default:
      return pv::Err(AudioError(AudioError::UnsupportedSampleFormat{config_.sample_format}));
  }
  auto built = device_->build_input_stream(sc, config_.sample_format, std::move(data), device::on_stream_error);
  if (!built) return pv::Err(AudioError(AudioError::StreamBuild{built.error()}));
  auto stream = std::move(built).value();
  auto played = stream->play();
  if (!played) return pv::Err(AudioError(AudioError::StreamPlay{played.error()}));
  // Stored only after play succeeded. On an earlier failure the local stream is destroyed and
  // is_recording stays false, so a new start is possible.
  stream_ = std::move(stream);
  return {};
}

pv::Result<std::vector<uint8_t>, AudioError> AudioCapture::stop_recording(std::optional<uint32_t> target_rate) {
  if (!stream_) return pv::Err(AudioError(AudioError::NotCapturing{}));
  try {
    stream_.reset();
  } catch (...) {
    stream_.release();
    config::console::err("⚠️  Warning: panic caught during stream drop: Any { .. }\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Lock and conversion failures travel as a device error, so their display text starts "Erreur
  // périphérique audio: Configuration audio non supportée: ".
  auto unsupported = [](std::string text) {
    return AudioError(AudioError::Device{AudioDeviceError::UnsupportedConfig{std::move(text)}});
  };
  std::optional<pv::Result<std::vector<uint8_t>, std::string>> image;
  bool empty = false;
  // Emptiness and image are taken under one lock, so both describe the same samples. If the lock
  // fails, the image is left unset, which is why that result is checked before the image is read.
  auto locked = buffer_.with_lock([&](buffer::AudioBuffer& b) {
    empty = b.samples.empty();
    image.emplace(target_rate ? b.to_wav(*target_rate) : b.to_wav());
  });
  if (!locked) return pv::Err(unsupported("Erreur lock mutex: " + locked.error()));
  if (!empty) {
    if (!image->has_value()) return pv::Err(unsupported("Erreur conversion WAV: " + image->error()));
    // start_recording does not empty the buffer, so this clearing keeps one recording out of the
    // next. If it fails, the finished image is given up for the error.
    auto cleared = buffer_.clear();
    if (!cleared) return pv::Err(unsupported("Erreur vidage buffer: " + cleared.error()));
    return std::move(*image).value();
  }
  config::console::err("⚠️  Buffer audio vide - aucun échantillon capturé\n");
  config::console::err("⚠️  Erreur conversion WAV (buffer vide): " + image->error() + "\n");
  (void)buffer_.clear();
  return std::vector<uint8_t>{};
}

}  // namespace parlevox::audio
