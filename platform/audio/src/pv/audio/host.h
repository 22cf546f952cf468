// The audio host: input devices, their default input configuration and
// typed input streams whose callbacks run on an audio thread of the host.
//
// Backends: ALSA (`alsa_host`) and a scripted host for tests (`ScriptedHost`).
// Errors of the host are plain texts (the host's own wording).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pv/base/result.h"

namespace pv::audio {

// Sample types, in this order.
enum class SampleFormat : uint8_t { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
// "I8", "I16", … "F64".
std::string_view sample_format_name(SampleFormat f) noexcept;

struct SupportedInputConfig {
  SampleFormat sample_format = SampleFormat::I16;
  uint16_t channels = 1;
  uint32_t sample_rate = 16000;
  friend bool operator==(const SupportedInputConfig&, const SupportedInputConfig&) = default;
};

struct StreamConfig {
  uint16_t channels = 1;
  uint32_t sample_rate = 16000;
};

// A data callback receives each block of interleaved samples.
using DataCallback =
    std::variant<std::function<void(std::span<const int16_t>)>, std::function<void(std::span<const uint16_t>)>,
                 std::function<void(std::span<const float>)>>;
// An error callback receives the text of each stream error.
using ErrorCallback = std::function<void(std::string)>;

// A running (or built) input stream. Destroying it stops it and waits until
// its audio thread has ended; no callback runs afterwards.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual pv::Result<void, std::string> play() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  virtual pv::Result<std::string, std::string> name() const = 0;
  virtual pv::Result<SupportedInputConfig, std::string> default_input_config() const = 0;
  // The sample type of the callback must be the one of `format` (I16, U16 or F32).
  virtual pv::Result<std::unique_ptr<Stream>, std::string> build_input_stream(const StreamConfig& config,
                                                                              SampleFormat format, DataCallback data,
                                                                              ErrorCallback error) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  // The short name of the host ("ALSA").
  virtual std::string_view name() const = 0;
  virtual std::shared_ptr<Device> default_input_device() = 0;
  // The devices that take input, in the host's order.
  virtual pv::Result<std::vector<std::shared_ptr<Device>>, std::string> input_devices() = 0;
};

// How the ALSA host picks a device's default input configuration, since ALSA
// has none of its own: the first sample type the device accepts among I16,
// F32, U16 (then I32, I8, U8, U32, F64 so that the caller can name it); the
// preferred channel count when accepted, else the device's minimum; the
// preferred rate when accepted, else the nearest one the device offers.
struct AlsaPreferences {
  uint16_t channels = 1;
  uint32_t sample_rate = 16000;
};

// The ALSA host. Input devices come from ALSA's PCM device hints (those whose
// direction is input or both); a device's name is the hint's NAME. The
// default input device is "default" when it can be opened for capture.
std::shared_ptr<Host> alsa_host(AlsaPreferences preferences = {});

// ---------------------------------------------------------------- scripted host

// A device of the scripted host and what it will do.
struct ScriptedDevice {
  // The name, or the error the name query gives.
  pv::Result<std::string, std::string> name = std::string("Scripted device");
  pv::Result<SupportedInputConfig, std::string> config = SupportedInputConfig{};
  std::string build_error;  // non-empty: building a stream fails with it
  std::string play_error;   // non-empty: starting the stream fails with it
  // Blocks delivered, in order, on the stream's thread once it plays; the
  // element type must match the sample format asked for.
  std::vector<std::vector<int16_t>> blocks_i16;
  std::vector<std::vector<uint16_t>> blocks_u16;
  std::vector<std::vector<float>> blocks_f32;
  // Stream errors reported after the blocks.
  std::vector<std::string> stream_errors;
};

class ScriptedHost : public Host {
 public:
  struct Script {
    pv::Result<std::vector<ScriptedDevice>, std::string> devices = std::vector<ScriptedDevice>{};
    // Index into `devices` of the default input device; -1: none.
    int default_device = -1;
  };
  explicit ScriptedHost(Script script);
  std::string_view name() const override { return "Scripted"; }
  std::shared_ptr<Device> default_input_device() override;
  pv::Result<std::vector<std::shared_ptr<Device>>, std::string> input_devices() override;

  // Streams built so far (for assertions).
  int streams_built() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pv::audio
