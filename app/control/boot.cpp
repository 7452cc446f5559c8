/*
 * Builds the first App from the stored files and then the first commands from that App. The order
 * matters: read_boot_files supplies boot_state, and boot_command relies on the window id and the
 * session that boot_state has put in place. DataFiles is the writing side, passing later saves on
 * to the settings and auth modules.
 */
#include "app/control/boot.h"

#include "app/auth.h"
#include "app/control/update.h"
#include "app/settings.h"

namespace dc::control {

BootFiles read_boot_files() {
  BootFiles f;
  f.cached_table = quality::load_cache();
  f.session = auth::load_session();
  f.settings = settings::load();
  return f;
}

void DataFiles::save_settings(const settings::Settings& s) { settings::save(s); }
void DataFiles::save_session(const backend::Session& s) { auth::save_session(s); }
void DataFiles::clear_session() { auth::clear_session(); }

// The position is left unset, which WindowSettings defines as centred.
WindowSettings startup_window_settings() {
  WindowSettings s;
  s.width = 560;
  s.height = 380;
  s.resizable = false;
  s.decorations = false;
  s.transparent = true;
  return s;
}

App boot_state(BootFiles files, Ports ports, std::shared_ptr<const backend::BackendConfig> backend) {
  App app;
  app.ports = std::move(ports);
  // A missing cache falls back to the built-in table, so the preset lookups below have a table to
  // work on.
  app.quality_table = files.cached_table ? std::move(*files.cached_table) : quality::builtin_table();
  app.session = std::move(files.session);
  app.settings = std::move(files.settings);
  std::optional<quality::Quality> named;
  if (app.settings.quality) named = quality::find_by_key(app.quality_table, *app.settings.quality);
  // True when a key was saved and the table still has it. A saved key that is gone from the table
  // counts as no choice, and resolve_preset picks instead.
  app.quality_chosen = named.has_value();
  app.selected_quality = named ? *named : quality::resolve_preset(app.quality_table);
  app.displayed_quality = app.selected_quality;
  app.backend = std::move(backend);
  // Shared and atomic because a running capture is handed the same counter and may read it from
  // another thread.
  app.preview_fps = std::make_shared<std::atomic<std::uint32_t>>(app.selected_quality.fps);
  app.send_sound = app.settings.send_sound.value_or(true);
  app.use_gpu = app.settings.use_gpu.value_or(true);
  app.codec_vp8 = false;  // the saved codec is written, never read back
  app.show_windows = false;
  // Both flags start true because boot_command queues the first source listing.
  app.sources_refreshing = true;
  app.sources_listing = true;
  app.window_geometry = app.settings.window;
  // At rest there is no start time, so value() returns the target at once and the first frame
  // shows no movement. The targets must agree with the flags set above, here show_windows being
  // false.
  app.kind_switch = EasedFlag::at_rest(false, milliseconds(180));
  app.sound_switch = EasedFlag::at_rest(app.send_sound, milliseconds(180));
  app.gpu_switch = EasedFlag::at_rest(app.use_gpu, milliseconds(180));
  app.quality_marker = EasedFlag::at_rest(true, milliseconds(200));
  app.selection_highlight.transition = EasedFlag::at_rest(true, milliseconds(180));
  // Reserved here so that boot_command can open the window under an id the state already knows.
  app.startup_window = next_window_id();
  app.update_status = UpdateStatus{};
  app.startup_first_frame.reset();
  app.startup_last_frame.reset();
  app.sources_listed_once = false;
  return app;
}

Command boot_command(App& app) {
  WindowSettings startup = startup_window_settings();
  // boot_state does not set the icon, so it has to be in the App before this call to appear on the
  // window.
  startup.icon = app.window_icon;
  Command open = Action{action::OpenWindow{app.startup_window, std::move(startup), nullptr}};
  std::vector<Command> batch;
  batch.push_back(std::move(open));
  batch.push_back(start_updater(app));
  batch.push_back(list_sources(app));
  batch.push_back(fetch_qualities(app));
  if (app.session) batch.push_back(fetch_account(app));
  return Command::batch(std::move(batch));
}

}  // namespace dc::control
