// Errors of the audio device lookups and of the microphone capture.
#pragma once

#include <string>
#include <type_traits>
#include <variant>

#include "pv/audio/host.h"

namespace parlevox::audio {

class AudioDeviceError {
 public:
  struct NoInputDevice {};
  struct NoDefaultInputDevice {};
  struct UnsupportedConfig {
    std::string text;
  };
  struct Backend {
    std::string host;  // the audio layer's short name
    std::string text;
  };
  struct Enumeration {
    std::string text;
  };
  using Kind = std::variant<NoInputDevice, NoDefaultInputDevice, UnsupportedConfig, Backend, Enumeration>;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> AudioDeviceError(K&& k)  // NOLINT: implicit from a kind
      : kind_(std::forward<K>(k)) {}
  const Kind& kind() const noexcept { return kind_; }
  std::string display() const;

 private:
  Kind kind_;
};

using DeviceError = AudioDeviceError;

class AudioError {
 public:
  struct Device {
    AudioDeviceError error;
  };
  struct StreamBuild {
    std::string text;
  };
  struct StreamPlay {
    std::string text;
  };
  struct UnsupportedSampleFormat {
    pv::audio::SampleFormat format;
  };
  struct AlreadyCapturing {};
  struct NotCapturing {};
  using Kind = std::variant<Device, StreamBuild, StreamPlay, UnsupportedSampleFormat, AlreadyCapturing, NotCapturing>;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> AudioError(K&& k)  // NOLINT: implicit from a kind
      : kind_(std::forward<K>(k)) {}
  const Kind& kind() const noexcept { return kind_; }
  // The French text ("Erreur périphérique audio: …", "Aucune capture en cours", …).
  std::string display() const;

 private:
  Kind kind_;
};

}  // namespace parlevox::audio
