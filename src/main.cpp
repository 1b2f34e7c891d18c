// The desktop program's entry point.
#include "lib/startup.h"

int main() {
  lib::run();
  return 0;
}
