// A capture device without hardware: an ALSA configuration in a private
// directory defines "fromfile", which reads French speech made by espeak-ng.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pvtest_alsa {

struct SpeechDevice {
  std::filesystem::path dir;
  std::vector<int16_t> samples;  // what the device delivers first (16 kHz mono)
};

// Makes the fixture once per process and points ALSA_CONFIG_PATH at it.
// Call before anything else in the process uses ALSA.
inline const SpeechDevice& speech_device() {
  static const SpeechDevice dev = [] {
    SpeechDevice d;
    std::string t = (std::filesystem::temp_directory_path() / "pvalsa_XXXXXX").string();
    d.dir = ::mkdtemp(t.data());
    static std::filesystem::path made;
    made = d.dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    const auto wav = d.dir / "speech.wav";
    const auto raw = d.dir / "in.raw";
    const std::string cmd = "espeak-ng -v fr 'Bonjour, ceci est un essai du micro.' -w '" + wav.string() +
                            "' && sox '" + wav.string() + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" +
                            raw.string() + "'";
    if (std::system(cmd.c_str()) != 0) return d;
    std::ifstream in(raw, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    d.samples.resize(bytes.size() / 2);
    for (size_t i = 0; i < d.samples.size(); ++i) {
      d.samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                          (static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i + 1])) << 8));
    }
    const auto conf = d.dir / "asound.conf";
    std::ofstream(conf) << "</usr/share/alsa/alsa.conf>\n"
                        << "pcm.fromfile { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \"" << raw.string()
                        << "\"; format \"raw\"; hint { show on; description \"Micro de test\" } }\n";
    ::setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    return d;
  }();
  return dev;
}

}  // namespace pvtest_alsa
