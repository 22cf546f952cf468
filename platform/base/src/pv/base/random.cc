/*
 * Gathers random bytes from up to three sources in turn, each filling only what the one before
 * left over, and formats sixteen of them as a UUID.
 */
#include "pv/base/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace pv {

namespace {

// Reads as much as /dev/urandom gives; returns the number of bytes filled.
size_t read_urandom(uint8_t* p, size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(fd, p + done, n - done);
    // A signal may interrupt the read before any byte arrives; that is a retry, not a failure.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  ::close(fd);
  return done;
}

}  // namespace

void os_random_bytes(std::span<uint8_t> out) {
  uint8_t* p = out.data();
  size_t n = out.size();
  size_t done = 0;
  while (done < n) {
    // May return fewer bytes than asked, hence the loop. Flags of 0 make it wait until the
    // kernel's pool is initialised.
    ssize_t r = ::getrandom(p + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  if (done < n) done += read_urandom(p + done, n - done);
  if (done < n) {
    std::random_device rd;
    for (; done < n; ++done) p[done] = static_cast<uint8_t>(rd());
  }
}

std::string uuid_v4() {
  uint8_t b[16];
  os_random_bytes(b);
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 0x0F]);
  }
  return s;
}

}  // namespace pv
