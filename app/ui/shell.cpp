/*
 * Drives the application's model from the Qt main thread. Messages from windows, timers, streams
 * and tasks reach dispatch, which updates the model, carries out the resulting command, brings
 * timers and streams in line with the model's subscriptions and repaints what changed. Tasks run
 * on the blocking pool and come back only through queued calls, so the model, the windows and the
 * slots are touched on the main thread alone. Two atomics cross threads: the exit flag, which
 * makes late work drop out, and the count of running jobs, which the exit waits for.
 */
#include "app/ui/shell.h"

#include "app/ui/shell_window.h"
#include "app/views/screens.h"
#include "app/views/style.h"
#include "base/log.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTimer>

#include <algorithm>
#include <thread>

namespace dc::ui {
namespace {

constexpr const char* kLog = "app::ui";

// Merges several lambdas into one visitor, so that std::visit picks the one matching the held
// type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The context a task runs with: messages go to the shell, which drops them once it exits.
class Context : public control::TaskContext {
 public:
  Context(std::function<void(control::Message)> post, const std::atomic<bool>* exiting)
      : post_(std::move(post)), exiting_(exiting) {}
  void send(control::Message m) override { post_(std::move(m)); }
  bool cancelled() const override { return exiting_->load(); }

 private:
  std::function<void(control::Message)> post_;
  const std::atomic<bool>* exiting_;
};

}  // namespace

// What one subscription keeps running: a timer or a stream. Resetting the slot ends it.
struct Shell::Slot {
  QTimer* timer = nullptr;
  std::unique_ptr<RunningStream> stream;
  ~Slot() {
    // A timer may be stopped from its own timeout: it goes later.
    if (timer) {
      timer->stop();
      timer->deleteLater();
    }
  }
};

Shell::Shell(control::App app, ShellOptions options) : app_(std::move(app)), options_(std::move(options)) {
  // Closing the last window must not end the application by itself; the model decides that with an
  // Exit action.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  // Slot i always belongs to subscription i.
  slots_.resize(current_.size());
  frame_timer_ = new QTimer(this);
  frame_timer_->setTimerType(Qt::PreciseTimer);
  frame_timer_->setInterval(options_.frame_period);
  QObject::connect(frame_timer_, &QTimer::timeout, this, [this] { frame_tick(); });
  reconcile();
}

Shell::~Shell() {
  // Covers a shell destroyed without an Exit action, for instance after a failed start; tasks that
  // use this object must be finished first.
  if (!exiting_) exit_now();
  alive_->store(false);
}

ShellWindow* Shell::window(control::WindowId id) const {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.get();
}

gui::Element Shell::view_of(control::WindowId id) const {
  if (options_.view) return options_.view(app_, id);
  return ui::view(app_, id);
}

gui::ThemeRef Shell::theme_of(control::WindowId id) const {
  return ui::theme(app_.update_status.has_value(), app_.startup_window, id);
}

void Shell::deliver(gui::Message message) {
  // A message holding another type is ignored.
  if (auto* m = std::any_cast<control::Message>(&message)) post(std::move(*m));
}

void Shell::open_window(control::WindowId id, const control::WindowSettings& s) {
  auto w = std::make_unique<ShellWindow>(this, id, s.transparent);
  w->setTitle(QString::fromStdString(s.title));
  if (s.icon && s.icon->rgba) {
    // QImage only refers to the icon's bytes, hence the copy below before the pixmap is made.
    QImage pixels(s.icon->rgba->data(), static_cast<int>(s.icon->width), static_cast<int>(s.icon->height),
                  static_cast<qsizetype>(s.icon->width) * 4, QImage::Format_RGBA8888);
    w->setIcon(QIcon(QPixmap::fromImage(pixels.copy())));
  }
  if (s.min_width > 0 || s.min_height > 0)
    w->setMinimumSize(QSize(static_cast<int>(s.min_width), static_cast<int>(s.min_height)));
  w->resize(static_cast<int>(s.width), static_cast<int>(s.height));
  if (!s.resizable) w->setFlag(Qt::MSWindowsFixedSizeDialogHint, true);
  if (!s.decorations) w->setFlag(Qt::FramelessWindowHint, true);
  // Both coordinates are needed; with one missing the window is centred in the usable part of the
  // primary screen.
  if (s.x && s.y) {
    w->setPosition(static_cast<int>(*s.x), static_cast<int>(*s.y));
  } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    w->setPosition(area.center() - QPoint(static_cast<int>(s.width) / 2, static_cast<int>(s.height) / 2));
  }
  ShellWindow* raw = w.get();
  // Registered before it is shown, so events raised by showing it already find it under its id.
  windows_[id] = std::move(w);
  if (s.maximized) raw->showMaximized();
  else raw->show();
}

void Shell::post(control::Message m) {
  if (exiting_) return;  // dropped here, on the caller's thread
  // May be called from any thread. The queued call runs dispatch later on the main thread, so a
  // message posted while another is being handled never re-enters the model.
  QMetaObject::invokeMethod(
      this, [this, m = std::move(m)]() mutable { dispatch(std::move(m)); }, Qt::QueuedConnection);
}

void Shell::post_done(std::function<void()> done) {
  // Once the exit has begun, the rest of a chain or batch is not continued.
  if (exiting_) return;
  QMetaObject::invokeMethod(this, std::move(done), Qt::QueuedConnection);
}

void Shell::dispatch(control::Message message) {
  if (exiting_) {
    // What a late result carries (a capture, for one) is released off the main thread.
    in_flight_++;
    asio::post(options_.runtime->blocking_executor(), [this, m = std::move(message)]() mutable {
      { auto dropped = std::move(m); }
      in_flight_--;
    });
    return;
  }
  control::Command command = control::update(app_, std::move(message));
  const control::Redraw redraw = app_.redraw;
  run(std::move(command), [] {});
  // The command may have been an exit, which has already cleared the windows and subscriptions.
  if (exiting_) return;
  reconcile();
  if (redraw == control::Redraw::All) {
    repaint();
  } else if (redraw == control::Redraw::PreviewPicture) {
    for (auto& [id, w] : windows_) w->update_live_images();
  }
}

void Shell::run_command(control::Command command) {
  run(std::move(command), [] {});
  if (!exiting_) reconcile();
}

// Carries out a command and calls done on the main thread when it has finished. During an exit
// done may never be called, so nothing that must be released can depend on it.
void Shell::run(control::Command command, std::function<void()> done) {
  std::visit(Overloaded{
                 [&](std::monostate&) { done(); },
                 [&](control::Task& t) { run_task(std::move(t), std::move(done)); },
                 [&](control::Action& a) { perform(a, done); },
                 [&](control::Batch& b) {
                   // Set to the full number before any item starts: with three items, one that
                   // finishes at once leaves 2 and cannot call done early. A plain number is
                   // enough, because the decrements happen on the main thread.
                   auto remaining = std::make_shared<std::size_t>(b.items.size());
                   if (*remaining == 0) return done();
                   for (auto& item : b.items)
                     run(std::move(item), [remaining, done] {
                       if (--*remaining == 0) done();
                     });
                 },
                 [&](control::Chain& c) {
                   // Each item starts once the previous one has finished.
                   auto items = std::make_shared<std::vector<control::Command>>(std::move(c.items));
                   auto step = std::make_shared<std::function<void(std::size_t)>>();
                   // The step function refers to itself weakly; a shared pointer stored inside it
                   // would form a cycle and never be freed.
                   std::weak_ptr<std::function<void(std::size_t)>> weak = step;
                   *step = [this, items, weak, done](std::size_t i) {
                     if (i >= items->size()) return done();
                     // The running item's continuation holds the function alive until the next
                     // step. With two items the steps are 0, 1 and 2, and the last one calls done.
                     auto self = weak.lock();
                     run(std::move((*items)[i]), [self, i] { (*self)(i + 1); });
                   };
                   (*step)(0);
                 },
             },
             command.value);
}

void Shell::run_task(control::Task task, std::function<void()> done) {
  if (exiting_ && !task.at_exit) return;
  // Raised before the job is queued, so the exit cannot read zero while a job is waiting.
  in_flight_++;
  asio::post(options_.runtime->blocking_executor(), [this, task = std::move(task), done = std::move(done)]() mutable {
    // A task that had not started when the shell began exiting is cancelled, unless it is teardown work.
    if (!exiting_ || task.at_exit) {
      Context ctx([this](control::Message m) { post(std::move(m)); }, &exiting_);
      try {
        task.run(ctx);
      } catch (const std::exception& e) {
        // A failed task still counts as finished: done is posted below and a chain goes on to its
        // next item.
        dc::log::warn(kLog, "tarefa {} falhou: {}", task.label, e.what());
      }
    }
    // Frees what the task captured here on the worker, before the count drops and the exit moves
    // on.
    task = {};
    post_done(std::move(done));
    done = nullptr;
    // The last use of the shell in this job; after it the exit may go ahead.
    in_flight_--;
  });
}

// Performs an action at once on the main thread. Every kind but Exit calls done, so nothing after
// an Exit in a chain is started.
void Shell::perform(const control::Action& action, const std::function<void()>& done) {
  if (exiting_) return;
  std::visit(Overloaded{
                 [&](const control::action::WriteClipboard& a) {
                   if (QClipboard* c = QGuiApplication::clipboard()) c->setText(QString::fromStdString(a.text));
                   done();
                 },
                 [&](const control::action::Exit&) { exit_now(); },
                 [&](const control::action::CloseWindow& a) {
                   if (auto it = windows_.find(a.window); it != windows_.end()) {
                     it->second->hide();
                     // Deletion is left to the event loop in case the window is still handling an
                     // event. It leaves the map at once, so lookups by its id give null from here
                     // on.
                     it->second.release()->deleteLater();
                     windows_.erase(it);
                   }
                   done();
                 },
                 [&](const control::action::QueryMaximized& a) {
                   ShellWindow* w = window(a.window);
                   bool maximized = w && (w->windowStates() & Qt::WindowMaximized);
                   // The answer is posted, not dispatched, because this code runs inside the
                   // handling of another message.
                   if (a.then) post(a.then(maximized));
                   done();
                 },
                 [&](const control::action::QueryScale& a) {
                   ShellWindow* w = window(a.window);
                   double scale = w ? w->devicePixelRatio() : 1.0;
                   if (a.then) post(a.then(scale));
                   done();
                 },
                 [&](const control::action::OpenWindow& a) {
                   open_window(a.window, a.settings);
                   if (a.then)
                     if (auto m = a.then()) post(std::move(*m));
                   done();
                 },
                 [&](const control::action::RequestAttention& a) {
                   // Zero means no time limit: the alert lasts until the window becomes active.
                   if (ShellWindow* w = window(a.window)) w->alert(0);
                   done();
                 },
             },
             action);
}

void Shell::reconcile() {
  control::Subscriptions next = control::subscription(app_);
  for (std::size_t i = 0; i < next.size(); ++i) {
    // An unchanged subscription is left running; restarting its timer after each message could
    // keep it from ever firing.
    if (next[i] == current_[i]) continue;
    // The old timer or stream ends before its replacement starts, so the two never deliver side by
    // side.
    slots_[i].reset();
    current_[i] = next[i];
    start_slot(i, next[i]);
  }
  // All frame subscriptions share one timer, which runs only while at least one of them exists.
  bool frames = std::any_of(current_.begin(), current_.end(), [](const control::Subscription& s) {
    return s.kind == control::Subscription::Kind::FrameTicks;
  });
  if (frames && !frame_timer_->isActive()) frame_timer_->start();
  if (!frames && frame_timer_->isActive()) frame_timer_->stop();
}

void Shell::start_slot(std::size_t i, const control::Subscription& s) {
  using Kind = control::Subscription::Kind;
  if (s.kind == Kind::Timer) {
    auto slot = std::make_unique<Slot>();
    slot->timer = new QTimer(this);
    slot->timer->setTimerType(Qt::PreciseTimer);
    slot->timer->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(s.period));
    // The subscription is captured by value, since the caller's list is gone by then. Its message
    // is made at the timeout, with the time of that moment.
    QObject::connect(slot->timer, &QTimer::timeout, this, [this, s] { dispatch(s.message_at(app_.now())); });
    slot->timer->start();
    slots_[i] = std::move(slot);
  } else if (s.kind == Kind::EventStream && options_.streams) {
    auto slot = std::make_unique<Slot>();
    // The stream may deliver from a runtime thread, hence post and not dispatch.
    slot->stream = options_.streams->start(s, [this](control::Message m) { post(std::move(m)); });
    slots_[i] = std::move(slot);
  }
}

bool Shell::frame_ticks_running() const { return frame_timer_->isActive(); }

void Shell::frame_tick() {
  // Every frame subscription gets the same instant; one that an earlier message removed gets nothing.
  const control::Instant now = app_.now();
  // A copy, because each dispatch below can change current_ through reconcile.
  control::Subscriptions at_tick = current_;
  for (std::size_t i = 0; i < at_tick.size() && !exiting_; ++i) {
    if (at_tick[i].kind != control::Subscription::Kind::FrameTicks || !(current_[i] == at_tick[i])) continue;
    dispatch(at_tick[i].message_at(now));
  }
}

void Shell::window_event(control::WindowId id, const control::WindowEvent& e) {
  // Events are passed on only while the model holds subscription 1.
  if (exiting_ || current_[1].empty()) return;
  if (auto m = control::on_event(e, id)) post(std::move(*m));
}

void Shell::close_requested(control::WindowId id) {
  // The window is not closed here. The model gets the request, if it holds subscription 0, and
  // answers with its own command.
  if (exiting_ || current_[0].empty()) return;
  post(control::msg::CloseRequested{id});
}

void Shell::repaint() {
  for (auto& [id, w] : windows_) w->update();  // marks the window dirty: a bare update request paints nothing
}

void Shell::exit_now() {
  // The exchange lets one call through, so the destructor and an Exit action cannot both tear
  // down.
  if (exiting_.exchange(true)) return;
  dc::log::info(kLog, "encerrando a aplicação");
  // 1. Subscriptions stop: no more ticks, frames or stream items.
  for (auto& s : slots_) s.reset();
  current_ = {};
  frame_timer_->stop();
  // 2. The preview capture is dropped on the blocking pool.
  if (app_.preview_capture) {
    // std::function needs captures that can be copied, so the unique pointer is wrapped in a
    // shared one.
    auto held = std::make_shared<std::unique_ptr<control::PreviewCapture>>(std::move(app_.preview_capture));
    // The final true marks teardown work; without it run_task would refuse the job, as the exit
    // flag is already set.
    run_task(control::Task{"stop_preview", [held](control::TaskContext&) { held->reset(); }, true}, [] {});
  }
  // 3. Running tasks finish; tasks not yet started are skipped and late results released off this thread.
  auto deadline = std::chrono::steady_clock::now() + options_.exit_wait;
  while (true) {
    // Comes before the count is read: messages queued earlier reach dispatch here, and it turns
    // them into further jobs to wait for.
    QCoreApplication::sendPostedEvents(this);
    if (in_flight_.load() == 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      dc::log::warn(kLog, "{} tarefas ainda rodando ao sair", in_flight_.load());
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // 4. Both pools are joined.
  options_.runtime->shutdown();
  // Calls still queued refer to this object and must not run once it is torn down.
  QCoreApplication::removePostedEvents(this);
  // 5. The windows close and the event loop ends.
  windows_.clear();
  // Needed when the exit happens before exec, for instance in the boot command:
  // QCoreApplication::exit does nothing without a running loop, and the loop started later would
  // never end.
  exited_ = true;
  QCoreApplication::exit(0);
}

int Shell::exec() {
  if (exited_) return 0;
  return QGuiApplication::exec();
}

}  // namespace dc::ui
