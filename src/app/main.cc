// Parlevox: the program's entry.
#include <cstdio>

#include "config/load.h"

int main(int argc, char** argv) {
  std::fputs("🚀 Démarrage de Parlevox...\n", stdout);
  std::fflush(stdout);
  // The configuration (and its key downloads) is loaded here, before any
  // window exists, so no download ever runs on the interface thread.
  (void)parlevox::config::CONFIG();
  return 0;
}
