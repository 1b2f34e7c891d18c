// The desktop program's entry point.
#include "lib.h"

int main() {
  lib::run();
  return 0;
}
