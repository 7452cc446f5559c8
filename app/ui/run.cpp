#include "app/ui/run.h"

#include <QFont>
#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>
#include <QtGlobal>

#include "app/vignette/vignette.h"
#include "base/log.h"

#include <cstdlib>
#include <string_view>

namespace dc::ui {
namespace {

class StubWindow : public QRasterWindow {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(QRect(QPoint(0, 0), size()), QColor(0x14, 0x16, 0x1c));
    p.setPen(Qt::white);
    p.drawText(QRect(QPoint(0, 0), size()), Qt::AlignCenter, QStringLiteral("desk-cast"));
  }
};

bool set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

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
  std::string target = category.starts_with("qt.") || category == "qt" ? std::string(category) : "qt." + std::string(category);
  dc::log::Level level = dc::log::Level::Info;
  switch (type) {
    case QtDebugMsg: level = dc::log::Level::Debug; break;
    case QtInfoMsg: level = dc::log::Level::Info; break;
    case QtWarningMsg: level = dc::log::Level::Warn; break;
    case QtCriticalMsg:
    case QtFatalMsg: level = dc::log::Level::Error; break;
  }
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
  if (needs_x && !set("DISPLAY") && !(platform.empty() && set("WAYLAND_DISPLAY")))
    return unexpected(RunError{RunError::Kind::Graphics, "nenhuma tela disponível (DISPLAY não definido)"});

  route_toolkit_messages();
  // The intro animation is built on its own thread while the start-up window shows.
  vignette::spawn_preload();
  struct VignetteShutdown {
    ~VignetteShutdown() { vignette::shutdown(); }
  } vignette_shutdown;
  static int argc = 1;
  static char name[] = "desk-cast-host";
  static char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  QFont font = QGuiApplication::font();
  font.setPixelSize(16);
  font.setStyleStrategy(QFont::PreferAntialias);
  QGuiApplication::setFont(font);

  StubWindow window;
  window.setTitle(QStringLiteral("desk-cast"));
  window.resize(960, 600);
  window.show();
  if (!window.handle()) return unexpected(RunError{RunError::Kind::Window, "a janela não pôde ser criada"});

  if (const char* after = std::getenv("DESK_CAST_UI_EXIT_AFTER_MS"); after && *after) {
    QTimer::singleShot(std::atoi(after), &app, &QGuiApplication::quit);
  }
  app.exec();
  return {};
}

}  // namespace dc::ui
