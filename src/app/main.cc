// Parlevox: the program's entry.
#include <cstdio>

int main(int argc, char** argv) {
  std::fputs("🚀 Démarrage de Parlevox...\n", stdout);
  std::fflush(stdout);
  return 0;
}
