// Starts from the installer disk image and the clean-up after a normal start (the module's parts
// live in installation/: copies and images in bundle.h, the start-up decision in launch.h, the
// ejection in cleanup.h, the tool runner in command.h).
#pragma once

namespace installation {

// True when the program was started from the installer image or a translocated copy and has
// handed over to the installed copy (or shown the guide), so this process must end. Called first,
// on the main thread, before any window or log file exists. A normal start runs no command.
bool handle_installer_launch();

// After a normal start, a reopen or a second start: ejects the matching installer image in the
// background. Returns at once.
void cleanup_after_launch();

}  // namespace installation
