// The initial application state from the start-up files, and the start-up batch.
#pragma once

#include "app/backend/config.h"
#include "app/control/command.h"
#include "app/control/state.h"

namespace dc::control {

// What boot reads from the data folder (each absent when missing or unreadable).
struct BootFiles {
  std::optional<quality::QualityTable> cached_table;
  std::optional<backend::Session> session;
  settings::Settings settings;
};

// Reads the three files (on the main thread, before the first window).
BootFiles read_boot_files();

// The files through the stored-state modules.
class DataFiles : public Files {
 public:
  void save_settings(const settings::Settings& s) override;
  void save_session(const backend::Session& s) override;
  void clear_session() override;
};

// The start-up window: 560 × 380, centred, frameless, transparent, fixed size.
WindowSettings startup_window_settings();

// The state boot builds: the table (cache or built-in), the session, the settings and the preset they
// name, the switches and the start-up window's id.
App boot_state(BootFiles files, Ports ports, std::shared_ptr<const backend::BackendConfig> backend);

// The start-up batch, started together: the start-up window, the update check, the source listing,
// the quality-table fetch and, with a session, the account refresh.
Command boot_command(App& app);

}  // namespace dc::control
