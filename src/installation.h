// Starts from the installer disk image and its clean-up, as far as start-up needs them. Not built
// yet: every start counts as a normal start from an Applications folder, and there is no
// installer image to eject. The real module replaces these bodies.
#pragma once

namespace installation {

// True when the program was started from the installer image or a translocated copy and has
// handed over to the installed copy, so this process must end. Called first, before any window.
bool handle_installer_launch();

// After a normal start, a reopen or a second start: ejects the matching installer image in the
// background. Returns at once.
void cleanup_after_launch();

}  // namespace installation
