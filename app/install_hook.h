// Start-up hook of the installer and update framework; runs first, before anything else.
#pragma once

namespace dc::install {

// No installer exists on this platform: the hook has nothing to answer.
void run_startup_hook();

}  // namespace dc::install
