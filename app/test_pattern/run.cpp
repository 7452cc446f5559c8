/*
 * Runs the generator on a thread of its own: start() launches run(), which sends the first frame
 * at once and then sleeps to each deadline, ticks and passes on what is due. The sink is called on
 * that thread, until the shared flag is set.
 */
#include "app/test_pattern/test_pattern.h"

#include "base/runtime.h"
#include "capture/types.h"

#include <system_error>

namespace dc::test_pattern {

namespace {
capture::CapturedFrame to_frame(PatternFrame p) {
  capture::CapturedFrame f;
  f.width = p.width;
  f.height = p.height;
  f.stride = p.width * 4;
  f.timestamp_us = p.timestamp_us;
  f.data = std::move(p.data);
  return f;
}
}  // namespace

void run(uint8_t mode, FrameSink sink, std::shared_ptr<std::atomic<bool>> stop) {
  const Clock& clock = Clock::system();
  Generator gen(mode, clock);
  sink(to_frame(gen.first_frame()));
  // The flag is read once per round, so a stop waits for the current sleep and one more frame may
  // still reach the sink.
  while (!stop->load()) {
    const auto wake = gen.next_tick(clock.now());
    std::this_thread::sleep_until(wake);
    if (auto f = gen.tick(clock.now())) sink(to_frame(std::move(*f)));
  }
}

std::variant<TestPattern, std::string> start(uint8_t mode, FrameSink sink) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([mode, sink = std::move(sink), stop]() mutable {
      set_thread_name("padrao-de-teste");
      run(mode, std::move(sink), stop);
    });
    return TestPattern(std::move(stop), std::move(t));
  } catch (const std::system_error&) {
    return std::string("criar thread do padrão de teste");
  }
}

}  // namespace dc::test_pattern
