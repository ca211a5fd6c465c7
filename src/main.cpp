#include <cstdio>

int main() {
  std::puts("corvandel-desktop: the window is not built yet");
  return 0;
}
