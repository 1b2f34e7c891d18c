// The desktop program's entry point.
#include "app/startup.h"

int main() {
  lib::run();
  return 0;
}
