/*
 * Looks for an app update, downloads it and reports each stage as a status on a channel.
 * `run_with` starts the minimum-version request and the blocking `check_and_download` side by
 * side; the blocking side hands its progress and outcome over through a mutex-guarded `Mailbox`,
 * which the coroutine empties into the channel. The minimum version matters only when the check
 * ends up to date or failed: a build below it is then reported as blocked. The version parser and
 * comparison at the top serve that last decision.
 */
#include "app/updater.h"

#include "app/backend/requests.h"
#include "app/util/text.h"
#include "base/log.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

namespace dc::updater {

namespace {

constexpr std::string_view kTarget = "app::updater";

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True for an empty string as well, so callers test for emptiness first.
bool ident_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Keeps empty pieces and returns at least one: "1..2" gives "1", "" and "2". That is how the
// parser notices doubled, leading or trailing dots.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

// Numeric identifiers compare by value (leading zeros ignored), then non-numeric above numeric.
int compare_ident(std::string_view a, std::string_view b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Keeps the last digit, so "000" becomes "0" rather than nothing.
    auto strip = [](std::string_view s) {
      while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
      return s;
    };
    a = strip(a);
    b = strip(b);
    // Without leading zeros the longer number is the larger, and equal lengths compare as text.
    // Nothing is converted, so identifiers of any length cannot overflow: "007" against "10"
    // becomes "7" against "10" and is lower by length.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The first differing identifier decides; if one list is a prefix of the other, the shorter is
// lower, so "alpha" comes before "alpha.1".
int compare_list(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (int c = compare_ident(a[i], b[i])) return c;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string status_name(const UpdateStatus& s) {
  switch (s.kind) {
    case UpdateStatus::Kind::Checking: return "Checking";
    case UpdateStatus::Kind::Downloading: return "Downloading";
    case UpdateStatus::Kind::ReadyToInstall: return "ReadyToInstall";
    case UpdateStatus::Kind::UpToDate: return "UpToDate";
    case UpdateStatus::Kind::Blocked: return "Blocked";
  }
  return "?";
}

}  // namespace

// Returns the version, or a text saying why it was refused. The text is cut from the back: build,
// then pre-release, then the three numbers.
std::variant<Version, std::string> parse_version(std::string_view text) {
  if (text.empty()) return std::string("texto vazio");
  Version v;
  std::string_view rest = text;
  // The build part goes first because it may itself contain '-': "1.2.3+a-b" has the build "a-b"
  // and no pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(plus + 1))) {
      if (id.empty()) return std::string("identificador de build vazio");
      if (!ident_chars(id)) return "caractere inválido no build: " + std::string(id);
      v.build.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(dash + 1))) {
      if (id.empty()) return std::string("identificador de pré-lançamento vazio");
      if (!ident_chars(id)) return "caractere inválido no pré-lançamento: " + std::string(id);
      // Only pre-release numbers refuse leading zeros; build identifiers such as "007" pass, which
      // is why `compare_ident` strips them.
      if (all_digits(id) && id.size() > 1 && id.front() == '0')
        return "zero à esquerda no pré-lançamento: " + std::string(id);
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return std::string("esperados três números MAJOR.MINOR.PATCH");
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto part = core[i];
    if (part.empty()) return std::string("número ausente");
    if (!all_digits(part)) return "número inválido: " + std::string(part);
    if (part.size() > 1 && part.front() == '0') return "zero à esquerda: " + std::string(part);
    // 18446744073709551615 is the largest 64-bit value and has 20 digits. At equal length, text
    // order is numeric order, so this check keeps `std::stoull` from throwing.
    if (part.size() > 20 || (part.size() == 20 && part > "18446744073709551615"))
      return "número grande demais: " + std::string(part);
    *fields[i] = std::stoull(std::string(part));
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release ranks below its finished version: 1.2.0-rc is lower than 1.2.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_list(a.pre, b.pre)) return c;
  // The build is the last tie-break and here having one ranks higher, so 1.2.0 is below 1.2.0+1.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_list(a.build, b.build);
}

// True only when both texts parse and the built-in version is strictly lower. An unreadable
// version on either side gives false, so a malformed minimum never blocks the app.
bool is_below_minimum(std::string_view builtin, std::string_view minimum) {
  auto b = parse_version(builtin);
  auto m = parse_version(minimum);
  if (auto* err = std::get_if<std::string>(&m)) {
    log::warn(kTarget, "versão mínima inválida vinda do backend ({}): {}", minimum, *err);
    return false;
  }
  if (!std::holds_alternative<Version>(b)) return false;
  return compare(std::get<Version>(b), std::get<Version>(m)) < 0;
}

// Body of the relay thread: turns the framework's raw percentages into Downloading statuses until
// `pop` yields nothing. Values are clamped to 0–100 before they are narrowed to eight bits.
void relay_progress(const std::shared_ptr<platform::ProgressQueue>& framework_progress,
                    std::shared_ptr<ProgressChannel> progress) {
  dc::set_thread_name("update-progress");
  while (auto v = framework_progress->pop()) {
    int p = std::clamp<int>(*v, 0, 100);
    if (progress) progress->send(UpdateStatus{UpdateStatus::Kind::Downloading, static_cast<std::uint8_t>(p), {}});
  }
  progress.reset();
}

// Runs on a blocking thread, from opening the framework to registering the install. Expected
// failures come back as a Failed outcome, while exceptions pass to the caller. `progress` must not
// be null, since it is used unchecked once a release is found.
UpdateOutcome check_and_download(platform::UpdateFramework& framework, const std::string& feed_url,
                                 const std::shared_ptr<ProgressChannel>& progress) {
  using Kind = UpdateOutcome::Kind;
  auto opened = framework.open(feed_url);
  if (auto* ni = std::get_if<platform::NotInstalled>(&opened)) {
    log::info(kTarget, "app rodando fora de uma instalação com atualização automática; sem atualização ({})",
              ni->explanation);
    return {Kind::NotInstalled, {}};
  }
  if (auto* e = std::get_if<platform::FrameworkError>(&opened)) return {Kind::Failed, e->text};
  auto manager = std::move(std::get<std::unique_ptr<platform::UpdateManager>>(opened));

  auto checked = manager->check_for_updates();
  if (auto* e = std::get_if<platform::FrameworkError>(&checked)) return {Kind::Failed, e->text};
  if (std::holds_alternative<platform::NoUpdate>(checked)) {
    log::info(kTarget, "app na última versão ({})", kBuiltinVersion);
    return {Kind::UpToDate, {}};
  }
  auto release = std::get<platform::UpdateRelease>(std::move(checked));
  log::info(kTarget, "atualização encontrada: {} -> {}", kBuiltinVersion, release.version);
  // Sent before the download is set up, so the status leaves Checking even if the first percentage
  // takes a while.
  progress->send(UpdateStatus{UpdateStatus::Kind::Downloading, 0, {}});

  // The download uses a second manager of its own. NotInstalled counts as a failure here, because
  // the first opening succeeded and a release is already known.
  auto opened2 = framework.open(feed_url);
  if (auto* ni = std::get_if<platform::NotInstalled>(&opened2)) return {Kind::Failed, ni->explanation};
  if (auto* e = std::get_if<platform::FrameworkError>(&opened2)) return {Kind::Failed, e->text};
  auto downloader = std::move(std::get<std::unique_ptr<platform::UpdateManager>>(opened2));

  auto queue = std::make_shared<platform::ProgressQueue>();
  std::optional<std::string> download_error;
  {
    platform::ProgressSender sender(queue);
    std::thread relay(relay_progress, queue, progress);  // throws when it cannot start: the work dies
    // Destroying a `std::thread` that is still joinable terminates the process, so the exception
    // path must join as well.
    try {
      download_error = downloader->download(release, std::move(sender));
    } catch (...) {
      // The download died: the relay still ends and is joined before the failure goes on.
      sender.reset();
      relay.join();
      throw;
    }
    // The order matters: the relay leaves its loop only when the queue ends, so this side lets go
    // of its sender before waiting for the thread.
    sender.reset();
    relay.join();
  }
  if (download_error) return {Kind::Failed, *download_error};
  // Downloaded is reported only after the install on exit has been registered without error; a
  // finished download alone is not enough.
  if (auto e = downloader->apply_on_exit(release, false, true, {})) return {Kind::Failed, *e};
  return {Kind::Downloaded, {}};
}

namespace {

// Unbounded queue from the blocking work to the run, with a doorbell the run waits on.
struct Mailbox : ProgressChannel {
  // One slot is enough for the bell, since it only says "look again" and the data sits in `queue`
  // and `outcome`. If two statuses arrive before the run wakes, the second ring finds the slot
  // full and is dropped, yet the next swap takes both.
  explicit Mailbox(asio::any_io_executor ex) : bell(ex, 1) {}
  bool send(UpdateStatus status) override {
    std::lock_guard lock(mu);
    if (closed) return false;
    queue.push_back(std::move(status));
    bell.try_send(error_code{});
    return true;
  }
  // Must be called on every way out of the job, as the run keeps waiting until `outcome` is set.
  void finish(std::variant<UpdateOutcome, std::string> result) {
    std::lock_guard lock(mu);
    outcome = std::move(result);
    bell.try_send(error_code{});
  }
  // Later calls to `send` return false and queue nothing; the job itself is not interrupted.
  void close() {
    std::lock_guard lock(mu);
    closed = true;
  }
  std::mutex mu;
  std::deque<UpdateStatus> queue;
  std::optional<std::variant<UpdateOutcome, std::string>> outcome;  // the outcome, or why the work died
  bool closed = false;
  asio::experimental::concurrent_channel<void(error_code)> bell;
};

// Shared between the run and the request's completion handler, so the signal and the channel stay
// alive if the run returns first. The single slot holds the answer until the run asks for it.
struct VersionTask {
  explicit VersionTask(asio::any_io_executor ex) : result(ex, 1) {}
  asio::cancellation_signal cancel;
  // none: the task died
  asio::experimental::concurrent_channel<void(error_code, std::optional<MinVersion>)> result;
};

// With `as_tuple` a failed send comes back as an error code, which is dropped here, instead of an
// exception that would end the run.
awaitable<void> send_status(Channel<UpdateStatus>& out, UpdateStatus s) {
  log::debug(kTarget, "estado da atualização: {}", status_name(s));
  co_await out.async_send(error_code{}, std::move(s), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// Sends Checking, then any download progress, then at most one closing status: ReadyToInstall,
// UpToDate or Blocked. `out` is held by reference and must outlive the coroutine.
awaitable<void> run_with(Deps deps, std::string feed_url, Channel<UpdateStatus>& out) {
  auto ex = co_await asio::this_coro::executor;
  auto send = [&out](UpdateStatus s) { return send_status(out, std::move(s)); };
  co_await send(UpdateStatus{UpdateStatus::Kind::Checking, 0, {}});

  auto version = std::make_shared<VersionTask>(ex);
  // Started before the update check so that both waits overlap.
  asio::co_spawn(ex, deps.fetch_min_version(),
                 asio::bind_cancellation_slot(version->cancel.slot(),
                                              [version](std::exception_ptr ep, MinVersion v) {
                                                std::optional<MinVersion> r;
                                                // A request that threw leaves `r` empty, and the run
                                                // still gets an answer to wake on.
                                                if (!ep) r = std::move(v);
                                                version->result.try_send(error_code{}, std::move(r));
                                              }));
  auto cancel_version = [&] { version->cancel.emit(asio::cancellation_type::terminal); };

  auto mailbox = std::make_shared<Mailbox>(ex);
  struct CloseOnExit {
    std::shared_ptr<Mailbox> m;
    // Closes the mailbox on every way out, exceptions included, so a job still running stops
    // queueing statuses nobody will read.
    ~CloseOnExit() { m->close(); }
  } close_on_exit{mailbox};
  // A named job, moved into the pool (g++ 12 mishandles lambdas with captured strings built in place
  // inside coroutines).
  auto job = [mailbox, framework = deps.framework, feed_url] {
    // Every exception becomes an outcome: one that escaped would leave the run waiting on the
    // bell.
    try {
      mailbox->finish(check_and_download(*framework, feed_url, mailbox));
    } catch (const std::exception& e) {
      mailbox->finish(std::string(e.what()));
    } catch (...) {
      mailbox->finish(std::string("erro desconhecido"));
    }
  };
  asio::post(deps.blocking, std::move(job));

  std::variant<UpdateOutcome, std::string> result;
  while (true) {
    // Statuses are swapped out under the lock and sent after it is released, because a coroutine
    // must not hold the mutex while suspended; the job's thread would block on it.
    std::deque<UpdateStatus> batch;
    bool done = false;
    {
      std::lock_guard lock(mailbox->mu);
      batch.swap(mailbox->queue);
      // Read under the same lock as the queue, so statuses queued before the outcome are sent
      // before it is acted on.
      if (mailbox->outcome) {
        done = true;
        result = *mailbox->outcome;
      }
    }
    for (auto& s : batch) co_await send(std::move(s));
    if (done) {
      std::lock_guard lock(mailbox->mu);
      // Ends only with an empty queue. Otherwise it loops at once without waiting for the bell,
      // which may not ring again after the outcome.
      if (mailbox->queue.empty()) break;
      continue;
    }
    // A ring left over from statuses already taken merely causes one extra pass with an empty
    // batch.
    co_await mailbox->bell.async_receive(asio::as_tuple(asio::use_awaitable));
  }

  bool update_failed = false;
  UpdateOutcome outcome;
  if (auto* died = std::get_if<std::string>(&result)) {
    outcome = {UpdateOutcome::Kind::Failed, "falha interna na atualização: " + *died};
  } else {
    outcome = std::get<UpdateOutcome>(result);
  }
  // Downloaded and NotInstalled end the run here and cancel the version request, whose answer no
  // longer matters. Failed and UpToDate go on to the minimum-version check.
  switch (outcome.kind) {
    case UpdateOutcome::Kind::Failed:
      log::warn(kTarget, "não foi possível atualizar o app: {}", outcome.failure);
      update_failed = true;
      break;
    case UpdateOutcome::Kind::Downloaded:
      log::info(kTarget, "atualização baixada; fechando para instalar");
      cancel_version();
      co_await send(UpdateStatus{UpdateStatus::Kind::ReadyToInstall, 0, {}});
      co_return;
    case UpdateOutcome::Kind::NotInstalled:
      cancel_version();
      co_await send(UpdateStatus{UpdateStatus::Kind::UpToDate, 0, {}});
      co_return;
    case UpdateOutcome::Kind::UpToDate:
      break;
  }

  // Returns at once if the answer arrived during the update check, else waits for it.
  auto received = co_await version->result.async_receive(asio::as_tuple(asio::use_awaitable));
  auto& [ec, min] = received;
  const UpdateStatus up_to_date{UpdateStatus::Kind::UpToDate, 0, {}};
  // Without a usable minimum the app is let through: a dead request, a reported error and an
  // absent minimum all end as UpToDate, even after a failed update, which then shows only in the
  // log.
  if (ec || !min) {
    co_await send(up_to_date);
    co_return;
  }
  if (min->error) {
    log::warn(kTarget, "versão mínima do app indisponível: {}", *min->error);
    co_await send(up_to_date);
    co_return;
  }
  if (!min->minimum || !is_below_minimum(kBuiltinVersion, *min->minimum)) {
    co_await send(up_to_date);
    co_return;
  }
  log::warn(kTarget, "versão {} abaixo da mínima {} e sem atualização", kBuiltinVersion, *min->minimum);
  // Reached only when the build is below the minimum and no update was installed; `update_failed`
  // picks between a failed attempt and no release on offer.
  co_await send(UpdateStatus{
      UpdateStatus::Kind::Blocked, 0,
      update_failed ? "Não foi possível baixar a atualização obrigatória. Confira a internet e tente de novo."
                    : "Esta versão não é mais aceita e a atualização ainda não está disponível. Tente de novo em "
                      "alguns minutos."});
}

// Fills at most one field: the error if the request failed, the minimum if there is one, or
// neither when the backend's text is blank after trimming.
awaitable<MinVersion> fetch_min_version(backend::BackendConfig config) {
  auto body = co_await backend::fetch_app_version(std::move(config));
  if (!body) co_return MinVersion(std::nullopt, body.error().display());
  std::string minimum(text::trim(body->min_version));
  if (minimum.empty()) co_return MinVersion(std::nullopt, std::nullopt);
  co_return MinVersion(std::move(minimum), std::nullopt);
}

awaitable<void> run(backend::BackendConfig config, Channel<UpdateStatus>& out) {
  // The lambda keeps its own copy of the configuration, and `fetch_min_version` takes it by value,
  // so a request still winding down after the run returns does not depend on `deps`.
  Deps deps{platform::system_update_framework(), [config] { return fetch_min_version(config); },
            Runtime::global().blocking_executor()};
  co_await run_with(std::move(deps), config.api_base + "/updates", out);
}

}  // namespace dc::updater
