#include "app/install_hook.h"

namespace dc::install {

void run_startup_hook() {}

}  // namespace dc::install
