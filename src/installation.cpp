#include "installation.h"

namespace installation {

bool handle_installer_launch() { return false; }

void cleanup_after_launch() {}

}  // namespace installation
