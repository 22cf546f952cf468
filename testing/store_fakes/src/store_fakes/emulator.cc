#include "store_fakes/emulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

namespace store_fakes {

uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

bool wait_for_port(uint16_t port, int timeout_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

Emulator::Emulator(const std::string& script, const std::vector<std::string>& args, uint16_t port) : port_(port) {
  std::string path = std::string(PV_STORE_FAKES_NODE_MODULES) + "/" + script;
  std::vector<std::string> argv_s{"node", path};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("node", argv.data());
    ::_exit(127);
  }
  // Up once the port answers; a child that exits first has failed.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
    if (wait_for_port(port_, 100)) {
      up_ = true;
      break;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
  }
}

Emulator::~Emulator() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

S3rver::S3rver(std::string b) : bucket(std::move(b)) {
  dir = (std::filesystem::temp_directory_path() / ("s3rver-" + std::to_string(std::random_device{}()))).string();
  std::filesystem::create_directories(dir);
  uint16_t port = free_port();
  proc.emplace("s3rver/bin/s3rver.js",
               std::vector<std::string>{"-d", dir, "-a", "127.0.0.1", "-p", std::to_string(port), "-s",
                                        "--configure-bucket", bucket},
               port);
}

S3rver::~S3rver() {
  proc.reset();
  std::filesystem::remove_all(dir);
}

const char* Azurite::account_key() {
  return "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
}

Azurite::Azurite() {
  dir = (std::filesystem::temp_directory_path() / ("azurite-" + std::to_string(std::random_device{}()))).string();
  std::filesystem::create_directories(dir);
  uint16_t port = free_port();
  proc.emplace("azurite/dist/src/blob/main.js",
               std::vector<std::string>{"--blobHost", "127.0.0.1", "--blobPort", std::to_string(port), "--location",
                                        dir, "--silent", "--skipApiVersionCheck", "--loose"},
               port);
}

Azurite::~Azurite() {
  proc.reset();
  std::filesystem::remove_all(dir);
}

Dynalite::Dynalite() {
  uint16_t port = free_port();
  // The launcher lives beside the sources; it loads dynalite from the
  // node_modules directory it is given and binds the loopback address only.
  proc.emplace("../../store_fakes/scripts/dynalite_loopback.js",
               std::vector<std::string>{PV_STORE_FAKES_NODE_MODULES, std::to_string(port)}, port);
}

Dynalite::~Dynalite() { proc.reset(); }

}  // namespace store_fakes
