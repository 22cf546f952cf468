// Runs the fake service until standard input closes or a signal ends it.
//
//   fake_service [--port N] [--tls] [--ca-out FILE]
//
// Prints the base URL on its first line (and the CA file path on a second
// line with --tls), then serves.
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "fake_service/fake_service.h"

int main(int argc, char** argv) {
  pvtest::FakeServiceOptions options;
  std::string ca_out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      options.port = static_cast<uint16_t>(std::stoi(argv[++i]));
    } else if (a == "--tls") {
      options.tls = true;
    } else if (a == "--ca-out" && i + 1 < argc) {
      ca_out = argv[++i];
    } else {
      std::cerr << "usage: fake_service [--port N] [--tls] [--ca-out FILE]\n";
      return 2;
    }
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pvtest::FakeService service(options);
  std::cout << service.base_url() << std::endl;
  if (options.tls) {
    std::string path = service.ca_file();
    if (!ca_out.empty()) {
      std::filesystem::copy_file(path, ca_out, std::filesystem::copy_options::overwrite_existing);
      path = ca_out;
    }
    std::cout << path << std::endl;
  }
  std::thread stdin_watch([] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    kill(getpid(), SIGTERM);
  });
  stdin_watch.detach();
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
