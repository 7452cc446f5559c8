/*
 * Assembles the application and runs it on the calling thread. It first makes sure a display
 * exists, then creates the Qt application, the runtime and the adapters behind the control layer's
 * ports, and turns them into the initial state and boot command. The shell takes over that state,
 * runs the boot command and must have the start-up window at once, or the run ends with an error.
 * Local objects are declared in the order of their dependencies, so they are destroyed with the
 * shell first and the vignette last.
 */
#include "app/ui/run.h"

#include <QFont>
#include <QGuiApplication>
#include <QTimer>
#include <QtGlobal>

#include "app/backend/config.h"
#include "app/control/adapters/backend_port.h"
#include "app/control/adapters/publication_port.h"
#include "app/control/adapters/system_ports.h"
#include "app/control/boot.h"
#include "app/control/sources.h"
#include "app/ui/event_streams.h"
#include "app/ui/join_sound.h"
#include "app/ui/shell.h"
#include "app/ui/shell_window.h"
#include "app/ui/text_measure.h"
#include "app/ui/window_icon.h"
#include "app/vignette/vignette.h"
#include "base/log.h"
#include "base/memory.h"
#include "capture/list.h"

#include <QScreen>

#include <cstdlib>
#include <string_view>

namespace dc::ui {
namespace {

class WindowQueries : public control::SourceQueries {
 public:
  bool is_minimized(capture::WindowHandle w) const override { return capture::is_minimized(w); }
  void bring_to_front(capture::WindowHandle w) override { capture::bring_to_front(w); }
};

// The monitors as the toolkit reports them, in physical pixels.
class ScreenDisplays : public control::Displays {
 public:
  double system_scale() const override {
    QScreen* primary = QGuiApplication::primaryScreen();
    // 96 dots per inch count as scale 1, so 144 gives 1.5. Without a screen the scale is 1.
    return primary ? primary->logicalDotsPerInch() / 96.0 : 1.0;
  }
  // True when the rectangle overlaps some monitor by at least a pixel. Edges that merely touch do
  // not count: on a monitor covering 0 to 1920, a rectangle whose left is 1920 is outside.
  bool monitor_at(const control::PixelRect& r) const override {
    for (QScreen* screen : QGuiApplication::screens()) {
      QRect g = screen->geometry();
      double ratio = screen->devicePixelRatio();
      QRect physical(static_cast<int>(g.x() * ratio), static_cast<int>(g.y() * ratio),
                     static_cast<int>(g.width() * ratio), static_cast<int>(g.height() * ratio));
      if (r.left < physical.x() + physical.width() && r.right > physical.x() && r.top < physical.y() + physical.height() &&
          r.bottom > physical.y())
        return true;
    }
    return false;
  }
};

// An empty variable counts as unset.
bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Puts a backslash before quotes and backslashes and leaves other bytes alone, control characters
// and UTF-8 included.
std::string escape_debug(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Qt's own messages go through our logger under "qt.<category>" targets.
void route_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  std::string_view category = context.category ? context.category : "default";
  // The prefix is added only where it is missing: "qt.qpa" stays as it is, while "default" becomes
  // "qt.default".
  std::string target = category.starts_with("qt.") || category == "qt" ? std::string(category) : "qt." + std::string(category);
  dc::log::Level level = dc::log::Level::Info;
  switch (type) {
    case QtDebugMsg: level = dc::log::Level::Debug; break;
    case QtInfoMsg: level = dc::log::Level::Info; break;
    case QtWarningMsg: level = dc::log::Level::Warn; break;
    case QtCriticalMsg:
    case QtFatalMsg: level = dc::log::Level::Error; break;
  }
  // Asking first avoids converting the text of messages that would be filtered out.
  if (dc::log::enabled(level, target)) dc::log::write(level, target, text.toStdString());
}

}  // namespace

std::string RunError::debug() const {
  std::string_view k = kind == Kind::Executor ? "Executor" : kind == Kind::Window ? "Window" : "Graphics";
  return std::string(k) + "(\"" + escape_debug(message) + "\")";
}

void route_toolkit_messages() { qInstallMessageHandler(route_qt_message); }

Expected<void, RunError> run() {
  // Without a display the toolkit would abort the process instead of failing.
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  std::string_view platform = qpa ? qpa : "";
  bool needs_x = platform.empty() || platform.starts_with("xcb");
  // With no platform chosen, either DISPLAY or WAYLAND_DISPLAY is enough. A platform starting with
  // "xcb" needs DISPLAY, and another one, such as "offscreen", needs neither.
  if (needs_x && !set("DISPLAY") && !(platform.empty() && set("WAYLAND_DISPLAY")))
    return unexpected(RunError{RunError::Kind::Graphics, "nenhuma tela disponível (DISPLAY não definido)"});

  route_toolkit_messages();
  // The intro animation is built on its own thread while the start-up window shows.
  vignette::spawn_preload();
  // A local object, so the vignette is shut down on each return from here on, the failed window
  // included. It is declared before the application and the shell and therefore acts after both
  // are gone.
  struct VignetteShutdown {
    ~VignetteShutdown() { vignette::shutdown(); }
  } vignette_shutdown;
  // Qt keeps a reference to argc and uses argv for as long as the application object lives, so
  // they are static.
  static int argc = 1;
  static char name[] = "desk-cast-host";
  static char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  QFont font = QGuiApplication::font();
  font.setPixelSize(16);
  font.setStyleStrategy(QFont::PreferAntialias);
  QGuiApplication::setFont(font);

  // Declared before the shell, which keeps a pointer to it, so that it is destroyed after the
  // shell.
  Runtime runtime(2, 4);
  // Connections and picture buffers come and go all through a broadcast; what the heap keeps of them goes back.
  memory::release_free_every(runtime, std::chrono::seconds(30));
  auto config = std::make_shared<const backend::BackendConfig>(backend::BackendConfig::from_env());
  control::Ports ports;
  ports.files = std::make_shared<control::DataFiles>();
  ports.previews = std::make_shared<control::CapturePreviews>();
  ports.sources = std::make_shared<WindowQueries>();
  ports.sound = std::make_shared<PulseJoinSound>();
  ports.text = std::make_shared<QtTextMeasure>();
  ports.backend = std::make_shared<control::HttpBackend>(*config, runtime.executor());
  ports.lister = std::make_shared<control::CaptureSourceLister>();
  ports.updater = std::make_shared<control::SystemUpdater>(*config, runtime.executor());
  ports.login = std::make_shared<control::BrowserLogin>(*config, runtime.executor());
  ports.displays = std::make_shared<ScreenDisplays>();
  ports.publisher = std::make_shared<control::LivePublisher>(*config, runtime.executor());
  ports.stopper = std::make_shared<control::LiveStopper>(runtime.executor());
  control::App state = control::boot_state(control::read_boot_files(), std::move(ports), config);
  state.preview_slot = std::make_shared<control::PreviewSlotPort>();
  state.window_icon = window_icon();
  // The window id and the boot command are taken from the state now, because it is moved into the
  // shell below.
  const control::WindowId startup = state.startup_window;
  control::Command boot = control::boot_command(state);

  ShellOptions options;
  options.runtime = &runtime;
  options.streams = std::make_shared<BackendEventStreams>(runtime);
  Shell shell(std::move(state), std::move(options));
  shell.run_command(std::move(boot));
  // Actions run inside run_command itself, so a window opened by the boot command is already
  // registered here. Without a native handle it could not be shown, and this counts as a failure.
  ShellWindow* first = shell.window(startup);
  if (!first || !first->handle()) return unexpected(RunError{RunError::Kind::Window, "a janela não pôde ser criada"});

  if (const char* after = std::getenv("DESK_CAST_UI_EXIT_AFTER_MS"); after && *after) {
    // The shell is the timer's context, so the callback cannot run after the shell is destroyed.
    // Text that is not a number reads as 0 and closes the application as soon as the loop turns.
    QTimer::singleShot(std::atoi(after), &shell, [&shell] { shell.dispatch(control::msg::CloseApp{}); });
  }
  shell.exec();
  return {};
}

}  // namespace dc::ui
