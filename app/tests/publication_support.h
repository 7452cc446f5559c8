// What the publication tests share: a private X screen with solid windows, a PulseAudio null sink with a
// tone player, testbed/lk, and checks on what testbed/lk decoded and on the threads left running.
#pragma once

#include "app/publisher/publisher.h"
#include "base/runtime.h"
#include "capture/tests/fixtures.h"
#include "rtc/livekit/tests/lk_server.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace dc::publisher::testing {

// Solid override-redirect windows on the X server named by DISPLAY, with white squares moving over them.
class Scene {
 public:
  Scene();
  ~Scene();
  uint64_t solid(int x, int y, int w, int h, uint32_t rgb);
  // A 32x32 white square moving along the top edge of `window`, until the scene goes.
  void animate(uint64_t window);
  void destroy(uint64_t window);

 private:
  struct Mover {
    uint64_t window;
    std::shared_ptr<std::atomic<bool>> stop;
    std::thread thread;
  };
  void stop_movers(uint64_t window);
  void* display_ = nullptr;
  std::vector<Mover> movers_;
};

struct Rig {
  Rig();
  capture::testing::XServer x{1280, 720, false};
  capture::testing::PulseServer pulse;
  rtc::livekit::testing::LkServer lk;
  Scene scene;

  // A token with every grant, room "sala".
  std::string token(const std::string& identity);
  capture::testing::Child tone(int hz);
  nlohmann::json tracks(const std::string& identity);
  // The first published track of that kind with at least `frames` decoded, within 60 s.
  std::optional<nlohmann::json> wait_track(const std::string& identity, const std::string& kind, int frames);
  // The decoded picture's middle matches the colour (each channel within 24), within 30 s.
  bool wait_colour(const std::string& identity, uint32_t rgb);
  // The decoded sound's strongest frequency lies within 3 % of `hz`, within 30 s.
  bool wait_frequency(const std::string& identity, double hz);
};

// Monitor 0 of the screen, no sound, the given path and box, 2 Mbit/s at 15 fps.
PublishSettings screen_settings(VideoPath path, uint32_t max_width, uint32_t max_height);

// Runs a coroutine on the global runtime and waits for it.
template <class T>
awaitable<std::optional<T>> optional_result(awaitable<T> task) {
  co_return co_await std::move(task);
}
template <class T>
T run(awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    block_on(Runtime::global().executor(), std::move(task));
  } else {
    return std::move(*block_on(Runtime::global().executor(), optional_result(std::move(task))));
  }
}

// Stops the publication when the test ends, also after a failed assertion.
struct StopAtEnd {
  Publication publication;
  ~StopAtEnd() { run(stop(publication)); }
};

std::vector<std::string> thread_name_list();
std::string thread_names();
// No thread named "video-…", "capture-…" or "padrao-de-teste" runs in this process.
bool no_media_threads();

template <class P>
bool eventually(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  return capture::testing::eventually(pred, timeout);
}

}  // namespace dc::publisher::testing
