/*
 * Chooses the audio host and looks up input devices on it, by default, by exact name or as a list
 * for display. The overloads without a host argument fetch one from default_host and pass it on.
 * Failures of the audio layer are turned into AudioDeviceError kinds, and the listing additionally
 * hides unwanted names and keeps one entry per card.
 */
#include "audio/device.h"

#include <mutex>
#include <set>

#include "config/console.h"
#include "config/load.h"
#include "file_extraction/text.h"

namespace parlevox::audio::device {
namespace {

// Guards g_host, which is read and replaced only while this is held.
std::mutex g_host_mutex;
std::shared_ptr<pv::audio::Host> g_host;

AudioDeviceError backend(const pv::audio::Host& host, std::string text) {
  return AudioDeviceError::Backend{std::string(host.name()), std::move(text)};
}

}  // namespace

std::shared_ptr<pv::audio::Host> default_host() {
  std::lock_guard lock(g_host_mutex);
  if (g_host) return g_host;
  const auto& audio = config::CONFIG().audio;
  // The ALSA host is not stored in g_host, so each call without an installed host passes the
  // configuration's current channel count and rate.
  return pv::audio::alsa_host(pv::audio::AlsaPreferences{audio.channels, audio.sample_rate});
}

void set_default_host(std::shared_ptr<pv::audio::Host> host) {
  std::lock_guard lock(g_host_mutex);
  g_host = std::move(host);
}

pv::Result<FoundDevice, AudioDeviceError> default_input_device(pv::audio::Host& host) {
  auto dev = host.default_input_device();
  if (!dev) return pv::Err(AudioDeviceError(AudioDeviceError::NoDefaultInputDevice{}));
  auto cfg = dev->default_input_config();
  if (!cfg) return pv::Err(backend(host, cfg.error()));
  return FoundDevice{std::move(dev), cfg.value()};
}

pv::Result<FoundDevice, AudioDeviceError> find_input_device(pv::audio::Host& host, std::string_view wanted) {
  auto devices = host.input_devices();
  if (!devices) return pv::Err(AudioDeviceError(AudioDeviceError::Enumeration{devices.error()}));
  // The first exact, case-sensitive match wins. A device whose name cannot be read ends the search
  // with an error, even if the wanted one comes later.
  for (auto& dev : devices.value()) {
    auto name = dev->name();
    if (!name) return pv::Err(AudioDeviceError(AudioDeviceError::UnsupportedConfig{"Erreur nom: " + name.error()}));
    if (name.value() != wanted) continue;
    auto cfg = dev->default_input_config();
    if (!cfg) return pv::Err(backend(host, cfg.error()));
    return FoundDevice{dev, cfg.value()};
  }
  return pv::Err(AudioDeviceError(AudioDeviceError::NoInputDevice{}));
}

bool is_filtered_name(std::string_view name) {
  // Entries must be lower case because they are searched for inside the lowered name, at any
  // position.
  static const char* const kHidden[] = {
      "discard all samples", "rate converter", "lavrate",    "samplerate", "speex", "jack audio", "jack",
      "open sound system",   "pipewire",       "pulseaudio", "pulse",      "upmix", "vdownmix",   "downmix",
      "default alsa",        "sysdefault"};
  const std::string lower = file_extraction::to_lower_unicode(name);
  for (const char* h : kHidden) {
    if (lower.find(h) != std::string::npos) return true;
  }
  // "default" counts only as the whole name: "default:CARD=PCH" stays visible, while
  // "sysdefault:CARD=PCH" is already hidden by the substring search.
  return name == "sysdefault" || name == "default";
}

std::string device_key(std::string_view name) {
  // "hw:CARD=PCH,DEV=0" gives "PCH", and so does "plughw:CARD=PCH,DEV=1", so the two count as one
  // device. Without a comma the key runs to the end of the name.
  auto card = name.find("CARD=");
  if (card == std::string_view::npos) return std::string(name);
  auto rest = name.substr(card + 5);
  return std::string(rest.substr(0, rest.find(',')));
}

pv::Result<std::vector<std::string>, AudioDeviceError> list_input_devices(pv::audio::Host& host) {
  auto devices = host.input_devices();
  if (!devices) return pv::Err(AudioDeviceError(AudioDeviceError::Enumeration{devices.error()}));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& dev : devices.value()) {
    // A device without a usable default configuration is skipped, not reported, and its name is
    // not even asked for.
    if (!dev->default_input_config()) continue;
    auto name = dev->name();
    if (!name) return pv::Err(AudioDeviceError(AudioDeviceError::UnsupportedConfig{"Erreur nom: " + name.error()}));
    if (is_filtered_name(name.value())) continue;
    // The key is recorded only after the filter. Were it done earlier, a hidden
    // "sysdefault:CARD=PCH" would claim "PCH" and the visible entry of that card would be lost.
    if (!seen.insert(device_key(name.value())).second) continue;
    out.push_back(name.value());
  }
  if (out.empty()) return pv::Err(AudioDeviceError(AudioDeviceError::NoInputDevice{}));
  return out;
}

pv::Result<FoundDevice, AudioDeviceError> default_input_device() { return default_input_device(*default_host()); }
pv::Result<FoundDevice, AudioDeviceError> find_input_device(std::string_view name) {
  return find_input_device(*default_host(), name);
}
pv::Result<std::vector<std::string>, AudioDeviceError> list_input_devices() {
  return list_input_devices(*default_host());
}

// Only prints: the stream, the buffer and the capture state are left as they are.
void on_stream_error(std::string error) { config::console::err("❌ Erreur stream audio : " + error + "\n"); }

}  // namespace parlevox::audio::device
