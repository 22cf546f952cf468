// A capture PCM that delivers silence at the real rate asked for, for tests
// that record without hardware. Put it under the file plugin so that the
// device reads a prepared file at the pace of a microphone:
//
//   pcm_type.paced { lib "/abs/path/libasound_module_pcm_paced.so" }
//   pcm.fromfile {
//     type file; slave.pcm { type paced } file "/dev/null"; infile "in.raw"; format "raw"
//   }
//
// The hardware position follows the monotonic clock from the start of the
// stream; a timerfd ticking once per period is the poll descriptor. A reader
// that falls a whole buffer behind loses the frames it missed, as on a real
// card, instead of getting them faster than real time afterwards.

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

struct Paced {
  snd_pcm_ioplug_t io{};
  int timer = -1;
  bool running = false;
  timespec base_time{};             // the clock at base_frames
  uint64_t base_frames = 0;         // hardware position at base_time
  uint64_t hw = 0;                  // last position reported
  snd_pcm_uframes_t avail_min = 0;  // readiness threshold (0: one period)
};

int64_t ns_between(const timespec& a, const timespec& b) {
  return static_cast<int64_t>(b.tv_sec - a.tv_sec) * 1000000000 + (b.tv_nsec - a.tv_nsec);
}

// The position the clock gives now, at most one buffer ahead of the reader.
uint64_t position_now(Paced* p) {
  if (!p->running) return p->hw;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ns = ns_between(p->base_time, now);
  if (ns < 0) ns = 0;
  uint64_t pos = p->base_frames + static_cast<uint64_t>(static_cast<__int128>(ns) * p->io.rate / 1000000000);
  // The ioplug layer reads a position within the buffer: never move by a
  // whole buffer between two readings.
  uint64_t cap = static_cast<uint64_t>(p->io.appl_ptr) + p->io.buffer_size - 1;
  if (pos > cap) {
    pos = cap;
    p->base_frames = cap;
    p->base_time = now;
  }
  return pos;
}

int paced_start(snd_pcm_ioplug_t* io) {
  auto* p = static_cast<Paced*>(io->private_data);
  clock_gettime(CLOCK_MONOTONIC, &p->base_time);
  p->base_frames = p->hw;
  // Tick as often as the reader may become ready.
  snd_pcm_uframes_t tick = p->avail_min && p->avail_min < io->period_size ? p->avail_min : io->period_size;
  int64_t period_ns = static_cast<int64_t>(tick) * 1000000000 / io->rate;
  if (period_ns <= 0) period_ns = 1000000;
  itimerspec t{};
  t.it_interval.tv_sec = period_ns / 1000000000;
  t.it_interval.tv_nsec = period_ns % 1000000000;
  int64_t first = static_cast<int64_t>(p->base_time.tv_nsec) + period_ns;
  t.it_value.tv_sec = p->base_time.tv_sec + first / 1000000000;
  t.it_value.tv_nsec = first % 1000000000;
  if (timerfd_settime(p->timer, TFD_TIMER_ABSTIME, &t, nullptr) < 0) return -errno;
  p->running = true;
  return 0;
}

int paced_stop(snd_pcm_ioplug_t* io) {
  auto* p = static_cast<Paced*>(io->private_data);
  p->hw = position_now(p);
  p->running = false;
  itimerspec off{};
  timerfd_settime(p->timer, 0, &off, nullptr);
  return 0;
}

int paced_prepare(snd_pcm_ioplug_t* io) {
  auto* p = static_cast<Paced*>(io->private_data);
  if (p->running) paced_stop(io);
  p->hw = 0;
  p->base_frames = 0;
  return 0;
}

snd_pcm_sframes_t paced_pointer(snd_pcm_ioplug_t* io) {
  auto* p = static_cast<Paced*>(io->private_data);
  p->hw = position_now(p);
  return static_cast<snd_pcm_sframes_t>(p->hw % io->buffer_size);
}

snd_pcm_sframes_t paced_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                                 snd_pcm_uframes_t size) {
  snd_pcm_areas_silence(areas, offset, io->channels, size, io->format);
  return static_cast<snd_pcm_sframes_t>(size);
}

int paced_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
  auto* p = static_cast<Paced*>(io->private_data);
  uint64_t ticks;
  while (read(p->timer, &ticks, sizeof ticks) > 0) {
  }
  *revents = 0;
  if (nfds >= 1 && (pfd[0].revents & POLLIN)) {
    uint64_t pos = position_now(p);
    uint64_t ready = p->avail_min ? p->avail_min : io->period_size;
    if (ready >= io->buffer_size) ready = io->buffer_size - 1;  // the most a reader can find waiting
    if (pos >= static_cast<uint64_t>(io->appl_ptr) + ready) *revents = POLLIN;
  }
  return 0;
}

int paced_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  auto* p = static_cast<Paced*>(io->private_data);
  snd_pcm_uframes_t v = 0;
  if (snd_pcm_sw_params_get_avail_min(params, &v) == 0) p->avail_min = v;
  return 0;
}

int paced_close(snd_pcm_ioplug_t* io) {
  auto* p = static_cast<Paced*>(io->private_data);
  close(p->timer);
  delete p;
  return 0;
}

const snd_pcm_ioplug_callback_t* callbacks() {
  static const snd_pcm_ioplug_callback_t table = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = paced_start;
    c.stop = paced_stop;
    c.pointer = paced_pointer;
    c.transfer = paced_transfer;
    c.close = paced_close;
    c.sw_params = paced_sw_params;
    c.prepare = paced_prepare;
    c.poll_revents = paced_poll_revents;
    return c;
  }();
  return &table;
}

int set_constraints(snd_pcm_ioplug_t* io) {
  const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
  const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_U16_LE, SND_PCM_FORMAT_S32_LE,
                                  SND_PCM_FORMAT_FLOAT_LE};
  int err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 4, formats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 96000)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 512, 4096)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 1024, 256 * 1024)) < 0)
    return err;
  return 0;
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(paced) {
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    SNDERR("Unknown field %s", id);
    return -EINVAL;
  }
  if (stream != SND_PCM_STREAM_CAPTURE) {
    SNDERR("paced: capture only");
    return -EINVAL;
  }
  auto* p = new (std::nothrow) Paced;
  if (!p) return -ENOMEM;
  p->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (p->timer < 0) {
    int err = -errno;
    delete p;
    return err;
  }
  p->io.version = SND_PCM_IOPLUG_VERSION;
  p->io.name = "Paced silent capture";
  p->io.callback = callbacks();
  p->io.private_data = p;
  p->io.poll_fd = p->timer;
  p->io.poll_events = POLLIN;
  p->io.mmap_rw = 0;
  p->io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
  int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
  if (err < 0) {
    close(p->timer);
    delete p;
    return err;
  }
  if ((err = set_constraints(&p->io)) < 0) {
    snd_pcm_ioplug_delete(&p->io);  // calls paced_close
    return err;
  }
  *pcmp = p->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(paced);

}  // extern "C"
