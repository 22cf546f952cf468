#include "store_fakes/emulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace store_fakes {
namespace {

// A socket of this process listening on 127.0.0.1:port (0: any free port).
struct Listener {
  explicit Listener(uint16_t want = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(want);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  bool ok = false;
  uint16_t port = 0;
};

TEST(ListensOn, OnlyTheProcessHoldingTheListeningSocket) {
  Listener l;
  ASSERT_TRUE(l.ok);
  EXPECT_TRUE(listens_on(::getpid(), l.port));
  EXPECT_FALSE(listens_on(::getppid(), l.port)) << "another process answering on the port is not the listener";
  EXPECT_FALSE(listens_on(::getpid(), free_port())) << "a port nobody listens on";
}

// Another server binds the port chosen for the emulator before the emulator
// does: the emulator must not count as up on it (its requests would reach
// that other server), but start again on a port of its own.
TEST(Emulator, APortTakenBeforeTheEmulatorBindsItIsNotTaken) {
  const auto dir = std::filesystem::temp_directory_path() / ("pv-emulator-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(dir);
  std::optional<Listener> thief;
  uint16_t stolen = 0;
  int tries = 0;
  {
    Emulator e("s3rver/bin/s3rver.js", [&](uint16_t port) {
      if (tries++ == 0) {
        thief.emplace(port);
        stolen = port;
      }
      return std::vector<std::string>{"-d", dir.string(), "-a", "127.0.0.1", "-p", std::to_string(port), "-s"};
    });
    ASSERT_TRUE(thief && thief->ok);
    ASSERT_TRUE(e.running()) << "the emulator did not start (is node on PATH?)";
    EXPECT_GE(tries, 2);
    EXPECT_NE(e.port(), stolen);
    EXPECT_TRUE(wait_for_port(e.port(), 1000));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace store_fakes
