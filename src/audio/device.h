// The audio input devices: the list shown in the settings, the device of a
// given name and the system's default input device.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/error.h"
#include "pv/audio/host.h"
#include "pv/base/result.h"

namespace parlevox::audio::device {

struct FoundDevice {
  std::shared_ptr<pv::audio::Device> device;
  pv::audio::SupportedInputConfig config;
};

// The host the application records with: the ALSA host preferring the
// `[audio]` channel count and rate, unless a test installed another one.
std::shared_ptr<pv::audio::Host> default_host();
// Test hook: the host default_host() returns from now on (nullptr: ALSA again).
void set_default_host(std::shared_ptr<pv::audio::Host> host);

pv::Result<FoundDevice, AudioDeviceError> default_input_device(pv::audio::Host& host);
pv::Result<FoundDevice, AudioDeviceError> find_input_device(pv::audio::Host& host, std::string_view name);
// Never empty on success: no device at all, or none left after filtering,
// is NoInputDevice.
pv::Result<std::vector<std::string>, AudioDeviceError> list_input_devices(pv::audio::Host& host);

pv::Result<FoundDevice, AudioDeviceError> default_input_device();
pv::Result<FoundDevice, AudioDeviceError> find_input_device(std::string_view name);
pv::Result<std::vector<std::string>, AudioDeviceError> list_input_devices();

// True when the listing leaves out a device of this name (plug-in, sound
// server and virtual devices, "default", "sysdefault").
bool is_filtered_name(std::string_view name);
// The de-duplication key: the text after the first "CARD=" up to the next
// ",", else the whole name.
std::string device_key(std::string_view name);

// The error callback of capture streams: one line on the error output.
void on_stream_error(std::string error);

}  // namespace parlevox::audio::device
