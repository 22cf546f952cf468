// Cloud-store emulators (npm packages under testing/node) started for a
// test on 127.0.0.1 and a free port, stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace store_fakes {

// A free TCP port on 127.0.0.1 (bound and released).
uint16_t free_port();
// Waits until something accepts connections on the port.
bool wait_for_port(uint16_t port, int timeout_ms);

class Emulator {
 public:
  // Runs `node <script> args...`, the script relative to
  // testing/node/node_modules. Check running() before use.
  Emulator(const std::string& script, const std::vector<std::string>& args, uint16_t port);
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;
  bool running() const { return pid_ > 0 && up_; }
  uint16_t port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  uint16_t port_;
  bool up_ = false;
};

// s3rver with one bucket; credentials "S3RVER" / "S3RVER".
struct S3rver {
  explicit S3rver(std::string bucket);
  ~S3rver();
  std::string dir;
  std::string bucket;
  std::optional<Emulator> proc;
};

// azurite's blob service; account "devstoreaccount1" with the emulator's
// published development key (account_key()).
struct Azurite {
  Azurite();
  ~Azurite();
  static const char* account() { return "devstoreaccount1"; }
  static const char* account_key();
  // "http://127.0.0.1:PORT/devstoreaccount1"
  std::string endpoint() const { return proc->endpoint() + "/" + account(); }
  std::string dir;
  std::optional<Emulator> proc;
};

// dynalite (DynamoDB) on 127.0.0.1, in memory; tables are ready as soon as
// they are created. It accepts any credentials and checks no signature.
struct Dynalite {
  Dynalite();
  ~Dynalite();
  std::string endpoint() const { return proc->endpoint(); }
  std::optional<Emulator> proc;
};

}  // namespace store_fakes
