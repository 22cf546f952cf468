// The paced capture device under the file plugin, read the way the program
// reads a microphone (non-blocking, snd_pcm_wait then snd_pcm_readi).
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 2 s of a known pattern at 16 kHz mono, and a configuration with the file
// device over the paced one and the paced one alone.
struct Fixture {
  fs::path dir;
  std::vector<int16_t> pattern;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture x;
    std::string t = (fs::temp_directory_path() / "pvpaced_XXXXXX").string();
    x.dir = ::mkdtemp(t.data());
    // The directory goes when the tests end.
    struct Remove {
      fs::path dir;
      ~Remove() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
      }
    };
    static const Remove cleanup{x.dir};
    for (int i = 0; i < 32000; ++i) x.pattern.push_back(static_cast<int16_t>((i * 37) % 20000 - 10000));
    std::ofstream(x.dir / "in.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(x.pattern.data()), static_cast<std::streamsize>(x.pattern.size() * 2));
    std::ofstream(x.dir / "asound.conf") << "</usr/share/alsa/alsa.conf>\n"
                                         << "pcm_type.paced { lib \"" << PV_PACED_PLUGIN << "\" }\n"
                                         << "pcm.fromfile { type file; slave.pcm { type paced } file \"/dev/null\"; "
                                         << "infile \"" << (x.dir / "in.raw").string() << "\"; format \"raw\" }\n"
                                         << "pcm.paced { type paced }\n";
    ::setenv("ALSA_CONFIG_PATH", (x.dir / "asound.conf").c_str(), 1);
    return x;
  }();
  return f;
}

struct Pcm {
  snd_pcm_t* pcm = nullptr;
  ~Pcm() {
    if (pcm) snd_pcm_close(pcm);
  }
};

// Opens `name` for capture of S16_LE at `rate` and `channels`; with a
// buffer size when `buffer_frames` is not 0.
void open_capture(Pcm& p, const char* name, unsigned rate, unsigned channels, snd_pcm_uframes_t buffer_frames = 0) {
  ASSERT_EQ(snd_pcm_open(&p.pcm, name, SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK), 0) << name;
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  ASSERT_GE(snd_pcm_hw_params_any(p.pcm, hw), 0);
  ASSERT_EQ(snd_pcm_hw_params_set_access(p.pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED), 0);
  ASSERT_EQ(snd_pcm_hw_params_set_format(p.pcm, hw, SND_PCM_FORMAT_S16_LE), 0);
  ASSERT_EQ(snd_pcm_hw_params_set_channels(p.pcm, hw, channels), 0);
  ASSERT_EQ(snd_pcm_hw_params_set_rate(p.pcm, hw, rate, 0), 0);
  if (buffer_frames) {
    ASSERT_EQ(snd_pcm_hw_params_set_buffer_size_near(p.pcm, hw, &buffer_frames), 0);
  }
  ASSERT_EQ(snd_pcm_hw_params(p.pcm, hw), 0);
  ASSERT_EQ(snd_pcm_prepare(p.pcm), 0);
}

// Reads until `frames` frames arrived; fails after `limit` of wall time.
std::vector<int16_t> read_frames(snd_pcm_t* pcm, size_t frames, unsigned channels,
                                 std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  std::vector<int16_t> out;
  std::vector<int16_t> buf(512 * channels);
  const auto end = Clock::now() + limit;
  while (out.size() < frames * channels && Clock::now() < end) {
    int w = snd_pcm_wait(pcm, 50);
    if (w <= 0) continue;
    snd_pcm_uframes_t want = std::min<size_t>(512, frames - out.size() / channels);
    snd_pcm_sframes_t got = snd_pcm_readi(pcm, buf.data(), want);
    if (got == -EAGAIN) continue;
    if (got < 0) {
      ADD_FAILURE() << "read: " << snd_strerror(static_cast<int>(got));
      break;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + got * channels);
  }
  return out;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

TEST(PacedCapture, FileDeviceGivesTheFileAtTheRealRate) {
  const auto& f = fixture();
  Pcm p;
  ASSERT_NO_FATAL_FAILURE(open_capture(p, "fromfile", 16000, 1));
  const auto t0 = Clock::now();
  ASSERT_EQ(snd_pcm_start(p.pcm), 0);
  // A quarter of a second of frames cannot come sooner than a quarter of a
  // second after the start (an unpaced slave gives them at once).
  auto got = read_frames(p.pcm, 4000, 1);
  EXPECT_GE(seconds_since(t0), 0.245);
  ASSERT_EQ(got.size(), 4000u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), f.pattern.begin()));
  // Nothing is waiting beyond what the clock allows.
  snd_pcm_sframes_t avail = snd_pcm_avail_update(p.pcm);
  EXPECT_LE(static_cast<double>(avail), seconds_since(t0) * 16000 - 4000 + 1);
}

TEST(PacedCapture, PacesEachRateAndChannelCount) {
  fixture();
  const struct { unsigned rate, channels; } cases[] = {{8000, 1}, {16000, 2}, {48000, 2}};
  for (auto c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channel(s)");
    Pcm p;
    ASSERT_NO_FATAL_FAILURE(open_capture(p, "paced", c.rate, c.channels));
    const auto t0 = Clock::now();
    ASSERT_EQ(snd_pcm_start(p.pcm), 0);
    auto got = read_frames(p.pcm, c.rate / 5, c.channels);
    EXPECT_GE(seconds_since(t0), 0.195);
    ASSERT_EQ(got.size(), c.rate / 5 * c.channels);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](int16_t v) { return v == 0; }));
  }
}

TEST(PacedCapture, ReaderFallingBehindLosesFramesNotPace) {
  fixture();
  Pcm p;
  ASSERT_NO_FATAL_FAILURE(open_capture(p, "paced", 16000, 1, 1024));
  snd_pcm_uframes_t buffer = 0, period = 0;
  ASSERT_EQ(snd_pcm_get_params(p.pcm, &buffer, &period), 0);
  ASSERT_LE(buffer, 4096u);
  ASSERT_EQ(snd_pcm_start(p.pcm), 0);
  // The reader stalls for several buffers' worth of time.
  const auto stall = std::chrono::microseconds(buffer * 1000000 / 16000 * 3);
  std::this_thread::sleep_for(stall);
  snd_pcm_sframes_t avail = snd_pcm_avail_update(p.pcm);
  // A full buffer, never a position that wrapped round to an empty one.
  EXPECT_GT(avail, static_cast<snd_pcm_sframes_t>(buffer / 2));
  EXPECT_LE(avail, static_cast<snd_pcm_sframes_t>(buffer));
  // After the backlog, frames come at the clock's pace again.
  auto backlog = read_frames(p.pcm, static_cast<size_t>(avail), 1);
  ASSERT_EQ(backlog.size(), static_cast<size_t>(avail));
  const auto t1 = Clock::now();
  auto more = read_frames(p.pcm, 3200, 1);
  EXPECT_EQ(more.size(), 3200u);
  EXPECT_GE(seconds_since(t1), 0.19);
}

}  // namespace
