/*
 * Checks how input devices are listed, found by name and picked by default, and the text of each
 * error on the way. Hosts are scripted from plain lists of devices, in which a name, a
 * configuration or the whole enumeration can be replaced by an error. Listing filters and
 * deduplicates names, whereas finding matches the exact name with no filter, so the two functions
 * can disagree about the same device.
 */
#include <gtest/gtest.h>

#include "audio/device.h"
#include "audio/error.h"

using namespace parlevox::audio;
using pv::audio::SampleFormat;
using pv::audio::ScriptedDevice;
using pv::audio::ScriptedHost;

namespace {

// Leaves the configuration at its default, which the listing tests accept as usable.
ScriptedDevice named(std::string name) {
  ScriptedDevice d;
  d.name = std::move(name);
  return d;
}

// With the default of -1 the host has no default device, even when the list holds some.
ScriptedHost host_of(std::vector<ScriptedDevice> devices, int default_device = -1) {
  return ScriptedHost({std::move(devices), default_device});
}

}  // namespace

TEST(AudioErrors, DisplayTexts) {
  // Errors nest: the Device kind puts its own prefix before the text of the device error inside
  // it. The device functions return the inner error, so the later tests expect the same texts
  // without "Erreur périphérique audio: ".
  const std::pair<AudioError, const char*> cases[] = {
      {AudioError::Device{AudioDeviceError::NoDefaultInputDevice{}},
       "Erreur périphérique audio: Impossible d'accéder au périphérique d'entrée par défaut"},
      {AudioError::Device{AudioDeviceError::NoInputDevice{}},
       "Erreur périphérique audio: Aucun périphérique d'entrée audio disponible"},
      {AudioError::Device{AudioDeviceError::UnsupportedConfig{"Erreur lock mutex: x"}},
       "Erreur périphérique audio: Configuration audio non supportée: Erreur lock mutex: x"},
      {AudioError::Device{AudioDeviceError::Backend{"ALSA", "No such device"}},
       "Erreur périphérique audio: Erreur ALSA: No such device"},
      {AudioError::Device{AudioDeviceError::Enumeration{"e"}},
       "Erreur périphérique audio: Erreur lors de l'énumération des périphériques: e"},
      {AudioError::StreamBuild{"b"}, "Erreur construction du stream: b"},
      {AudioError::StreamPlay{"p"}, "Erreur démarrage du stream: p"},
      {AudioError::UnsupportedSampleFormat{SampleFormat::F64}, "Format d'échantillon non supporté: F64"},
      {AudioError::AlreadyCapturing{}, "Une capture est déjà en cours"},
      {AudioError::NotCapturing{}, "Aucune capture en cours"},
  };
  for (auto& [err, text] : cases) EXPECT_EQ(err.display(), text);
}

TEST(ListInputDevices, FilteringAndDeduplication) {
  struct Case {
    std::vector<std::string> devices;
    std::vector<std::string> listed;  // empty: NoInputDevice
  };
  // Entries of the same card count as one device and the first in host order stays:
  // "hw:CARD=PCH,DEV=0" hides "front:CARD=PCH,DEV=0", and "dsnoop:CARD=X" hides
  // "plughw:CARD=X,DEV=1". Filters can depend on case, as "default" is dropped while "Default" is
  // kept.
  const Case cases[] = {
      {{"hw:CARD=PCH,DEV=0", "front:CARD=PCH,DEV=0", "hw:CARD=USB,DEV=0"}, {"hw:CARD=PCH,DEV=0", "hw:CARD=USB,DEV=0"}},
      {{"Microphone (USB Audio Device)", "PulseAudio Sound Server", "Pulse Microphone"},
       {"Microphone (USB Audio Device)"}},
      {{"default", "Default", "sysdefault", "sysdefault:CARD=PCH"}, {"Default"}},
      {{"null", "jack", "Headset Jack", "pipewire", "lavrate", "speex", "upmix", "vdownmix", "samplerate",
        "Rate Converter Plugin", "Default ALSA Output", "Open Sound System", "Discard all samples"},
       {"null"}},
      {{"dsnoop:CARD=X", "plughw:CARD=X,DEV=1"}, {"dsnoop:CARD=X"}},
      {{"MICRO ÉTÉ", "micro été"}, {"MICRO ÉTÉ", "micro été"}},  // keys are the whole names
      {{"pulse"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<ScriptedDevice> devs;
    for (auto& n : c.devices) devs.push_back(named(n));
    auto host = host_of(devs);
    auto r = device::list_input_devices(host);
    // A host without devices and a host whose devices are all filtered out give the same error, so
    // an empty expectation covers both.
    if (c.listed.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), "Aucun périphérique d'entrée audio disponible");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r.value(), c.listed);
    }
  }
}

TEST(ListInputDevices, ConfigAndNameFailures) {
  // A device whose configuration can't be read is left out, and the rest of the list is still
  // returned.
  auto no_config = named("Micro A");
  no_config.config = pv::Err(std::string("busy"));
  auto host = host_of({no_config, named("Micro B")});
  EXPECT_EQ(device::list_input_devices(host).value(), (std::vector<std::string>{"Micro B"}));

  // An unreadable name, in contrast, fails the whole listing, even though "Micro B" before it was
  // usable.
  auto no_name = named("x");
  no_name.name = pv::Err(std::string("EIO"));
  auto broken = host_of({named("Micro B"), no_name});
  EXPECT_EQ(device::list_input_devices(broken).error().display(), "Configuration audio non supportée: Erreur nom: EIO");

  // Here the error takes the place of the device list itself, so the enumeration fails before a
  // device is looked at.
  ScriptedHost failing({pv::Err(std::string("pas de bus")), -1});
  EXPECT_EQ(device::list_input_devices(failing).error().display(),
            "Erreur lors de l'énumération des périphériques: pas de bus");
}

TEST(FindInputDevice, ExactNameWithoutFilters) {
  // The listing drops this name, as the table above shows, yet it can be found when asked for
  // exactly. Its configuration differs from the usual one, so the check below proves that the
  // matching device's own values are returned.
  auto pulse = named("Pulse Microphone");
  pulse.config = pv::audio::SupportedInputConfig{SampleFormat::F32, 2, 48000};
  auto host = host_of({named("Micro USB"), pulse});
  auto found = device::find_input_device(host, "Pulse Microphone");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found.value().config, (pv::audio::SupportedInputConfig{SampleFormat::F32, 2, 48000}));
  // Matching is case-sensitive: "micro usb" does not find "Micro USB".
  EXPECT_EQ(device::find_input_device(host, "micro usb").error().display(),
            "Aucun périphérique d'entrée audio disponible");

  // When the device asked for exists but has no configuration, the search reports the host's error
  // under the host's name, "Scripted", rather than skipping the device as the listing does.
  auto bad = named("Micro USB");
  bad.config = pv::Err(std::string("EBUSY"));
  auto busy = host_of({bad});
  EXPECT_EQ(device::find_input_device(busy, "Micro USB").error().display(), "Erreur Scripted: EBUSY");
}

TEST(DefaultInputDevice, MissingOrWithoutConfig) {
  // A device exists here but none is marked as default, and the first one is not taken in its
  // place.
  auto none = host_of({named("a")});
  EXPECT_EQ(device::default_input_device(none).error().display(),
            "Impossible d'accéder au périphérique d'entrée par défaut");
  auto bad = named("a");
  bad.config = pv::Err(std::string("EIO"));
  // Index 0 does name a default device, so the error is now about its configuration, not its
  // absence.
  auto host = host_of({bad}, 0);
  EXPECT_EQ(device::default_input_device(host).error().display(), "Erreur Scripted: EIO");
}
