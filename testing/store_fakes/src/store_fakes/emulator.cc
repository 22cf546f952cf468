#include "store_fakes/emulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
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

bool listens_on(pid_t pid, uint16_t port) {
  // The inodes of the listening sockets on the port, from the kernel's tables.
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;  // 0A: LISTEN
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  std::filesystem::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", ec), end;
  for (; !ec && fd != end; fd.increment(ec)) {
    std::error_code link_ec;
    auto target = std::filesystem::read_symlink(fd->path(), link_ec).string();
    if (link_ec || target.rfind("socket:[", 0) != 0) continue;
    if (inodes.count(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

Emulator::Emulator(const std::string& script, const Args& args) {
  // Resolved by name, not through the file system: node_modules may be a
  // link into another checkout, whose scripts are not this tree's.
  const std::string path = (std::filesystem::path(PV_STORE_FAKES_NODE_MODULES) / script).lexically_normal().string();
  // A chosen port is free only until someone binds it: the tests around this
  // one start servers of their own. A few tries on fresh ports.
  for (int attempt = 0; attempt < 5 && !up_; ++attempt) {
    if (start(path, args, free_port())) break;
    stop();
  }
}

bool Emulator::start(const std::string& path, const Args& args, uint16_t port) {
  port_ = port;
  std::vector<std::string> argv_s{"node", path};
  auto extra = args(port);
  argv_s.insert(argv_s.end(), extra.begin(), extra.end());
  const pid_t test = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    // The emulator ends with the test, even one that crashed or was killed
    // (with the thread that started it, strictly: the tests start them on
    // their main thread).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != test) ::_exit(1);
    // Nothing of the test's own (its listening sockets above all) goes with
    // the child.
    ::close_range(3, ~0U, 0);
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp("node", argv.data());
    ::_exit(127);
  }
  // Up once the child itself listens on the port (something else answering
  // there does not count); a child that exits first has failed.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (pid_ > 0 && std::chrono::steady_clock::now() < until) {
    if (wait_for_port(port_, 100)) {
      // Another program took the port: this child cannot bind it. Until
      // the child has closed what it inherited it also holds the test's own
      // sockets, so a listener the test holds itself is not the child's.
      up_ = listens_on(pid_, port_) && !listens_on(::getpid(), port_);
      return up_;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
  }
  return false;
}

void Emulator::stop() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  up_ = false;
}

Emulator::~Emulator() { stop(); }

S3rver::S3rver(std::string b) : bucket(std::move(b)) {
  dir = (std::filesystem::temp_directory_path() / ("s3rver-" + std::to_string(std::random_device{}()))).string();
  std::filesystem::create_directories(dir);
  // The launcher answers uploads only once their bytes are on disk.
  proc.emplace("../../store_fakes/scripts/s3rver_loopback.js", [this](uint16_t port) {
    return std::vector<std::string>{PV_STORE_FAKES_NODE_MODULES, std::to_string(port), dir, bucket};
  });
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
  proc.emplace("azurite/dist/src/blob/main.js", [this](uint16_t port) {
    return std::vector<std::string>{"--blobHost", "127.0.0.1",
                                    "--blobPort", std::to_string(port),
                                    "--location", dir,
                                    "--silent",   "--skipApiVersionCheck",
                                    "--loose",    "--disableTelemetry"};
  });
}

Azurite::~Azurite() {
  proc.reset();
  std::filesystem::remove_all(dir);
}

Dynalite::Dynalite() {
  // The launcher lives beside the sources; it loads dynalite from the
  // node_modules directory it is given and binds the loopback address only.
  proc.emplace("../../store_fakes/scripts/dynalite_loopback.js", [](uint16_t port) {
    return std::vector<std::string>{PV_STORE_FAKES_NODE_MODULES, std::to_string(port)};
  });
}

Dynalite::~Dynalite() { proc.reset(); }

}  // namespace store_fakes
