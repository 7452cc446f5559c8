#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>

#include "base/log.h"
#include "capture/audio.h"
#include "capture/tests/fixtures.h"

namespace dc::capture {
namespace {

using testing::eventually;

struct Chunks {
  std::mutex mutex;
  std::vector<int16_t> samples;
  size_t chunks = 0;
  bool bad_size = false;

  AudioSink sink() {
    return [this](AudioChunk c) {
      std::lock_guard lock(mutex);
      bad_size = bad_size || c.size() != kAudioChunkSamples;
      samples.insert(samples.end(), c.begin(), c.end());
      ++chunks;
    };
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return chunks;
  }
  // The left channel of the last `frames` frames.
  std::vector<double> left(size_t frames) {
    std::lock_guard lock(mutex);
    std::vector<double> out;
    size_t total = samples.size() / 2;
    for (size_t i = total - std::min(total, frames); i < total; ++i) out.push_back(samples[2 * i] / 32768.0);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex);
    samples.clear();
    chunks = 0;
  }
};

// Power at `hz` (Goertzel) under a Hann window: a tone that starts, stops or skips inside the window
// spreads little of its power to other frequencies.
double power_at(const std::vector<double>& x, double hz) {
  double w = 2 * M_PI * hz / 48000.0, s1 = 0, s2 = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double hann = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(x.size()));
    double s = x[i] * hann + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
}

// `frames` samples of a tone as the tone helper plays it.
std::vector<double> sine(size_t frames, double hz, double amplitude = 0.5) {
  std::vector<double> out(frames);
  for (size_t i = 0; i < frames; ++i) out[i] = amplitude * std::sin(2 * M_PI * hz * double(i) / 48000.0);
  return out;
}

double peak(const std::vector<double>& x) {
  double p = 0;
  for (double v : x) p = std::max(p, std::abs(v));
  return p;
}

// The strongest of 100 Hz steps from 100 Hz to 6 kHz.
int dominant(const std::vector<double>& x) {
  int best = 0;
  double best_power = -1;
  for (int hz = 100; hz <= 6000; hz += 100) {
    double p = power_at(x, hz);
    if (p > best_power) {
      best_power = p;
      best = hz;
    }
  }
  return best;
}

class AudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::PulseServer(); }
  static void TearDownTestSuite() { delete server_; }
  void TearDown() override { server_->pactl("set-default-sink teste"); }

  static testing::Child tone(int hz, const std::string& sink = "") {
    std::vector<std::string> env;
    if (!sink.empty()) env.push_back("PULSE_SINK=" + sink);
    return testing::Child::spawn({testing::helper("capture_tone"), std::to_string(hz)}, false, env);
  }
  static testing::PulseServer* server_;
};
testing::PulseServer* AudioTest::server_;

TEST_F(AudioTest, SystemSoundComesBackAsChunksOfTheTone) {
  auto player = tone(1000);
  Chunks got;
  auto cap = start_audio(AudioSource::system(), got.sink());
  ASSERT_TRUE(cap.ok()) << cap.error().display();
  ASSERT_TRUE(cap.value().has_value());
  ASSERT_TRUE(eventually([&] {
    auto x = got.left(9600);
    return x.size() == 9600 && dominant(x) == 1000 && power_at(x, 1000) > 1000;
  }));
  EXPECT_FALSE(got.bad_size);
  EXPECT_FALSE((*cap)->is_finished());
  auto audio_thread = [] {
    bool found = false;
    if (DIR* d = opendir("/proc/self/task")) {
      while (dirent* e = readdir(d)) {
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        found = found || name == "capture-audio";
      }
      closedir(d);
    }
    return found;
  };
  EXPECT_TRUE(audio_thread());
  (*cap)->stop();
  EXPECT_TRUE((*cap)->is_finished());
  // join returns before the kernel drops the thread from /proc
  EXPECT_TRUE(eventually([&] { return !audio_thread(); }, std::chrono::seconds(5)));
  (*cap)->stop();
}

// Devices of several formats, rates and layouts: the tone survives conversion at its frequency.
TEST_F(AudioTest, DeviceFormatsAreConverted) {
  struct Case {
    const char* name;
    const char* args;
  } cases[] = {
      {"s16_44k", "format=s16le rate=44100 channels=2"},
      {"s24_96k_mono", "format=s24le rate=96000 channels=1"},
      {"s32_48k", "format=s32le rate=48000 channels=2"},
      {"f32_51", "format=float32le rate=48000 channels=6"},
  };
  for (const auto& c : cases) {
    server_->pactl(std::string("load-module module-null-sink sink_name=") + c.name + " " + c.args);
    server_->pactl(std::string("set-default-sink ") + c.name);
    auto player = tone(1000, c.name);
    Chunks got;
    auto cap = start_audio(AudioSource::system(), got.sink());
    ASSERT_TRUE(cap.ok()) << c.name << ": " << cap.error().display();
    EXPECT_TRUE(eventually([&] {
      auto x = got.left(9600);
      return x.size() == 9600 && dominant(x) == 1000 && power_at(x, 1000) > 1000;
    })) << c.name;
    EXPECT_FALSE(got.bad_size);
  }
}

TEST_F(AudioTest, UnknownDeviceFormatsAreRefusedWithTheirTexts) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  } cases[] = {
      {"u8", "format=u8 rate=48000 channels=2",
       "falha do sistema: formato de áudio do dispositivo não suportado (8 bits)"},
      {"alaw", "format=alaw rate=8000 channels=1",
       "falha do sistema: formato de áudio do dispositivo não reconhecido: formato aLaw"},
  };
  for (const auto& c : cases) {
    server_->pactl(std::string("load-module module-null-sink sink_name=") + c.name + " " + c.args);
    server_->pactl(std::string("set-default-sink ") + c.name);
    auto cap = start_audio(AudioSource::system(), [](AudioChunk) {});
    ASSERT_FALSE(cap.ok()) << c.name;
    EXPECT_EQ(cap.error().display(), c.error);
  }
}

TEST_F(AudioTest, ProcessCaptureHearsOneProcessTreeOnly) {
  // The 1 kHz player runs under a shell: the shell's process tree is captured.
  auto wanted = testing::Child::spawn({"/bin/sh", "-c", testing::helper("capture_tone") + " 1000 & wait"});
  auto other = tone(3000);
  // Both players are on the server before the capture starts, so a capture that heard the other one
  // would hear it from the start.
  ASSERT_TRUE(eventually(
      [&] {
        auto inputs = server_->pactl("list short sink-inputs");
        return std::count(inputs.begin(), inputs.end(), '\n') == 2;
      },
      std::chrono::seconds(60)));
  Chunks got;
  auto cap = start_audio(AudioSource::process(static_cast<uint32_t>(wanted.pid())), got.sink());
  ASSERT_TRUE(cap.ok()) << cap.error().display();
  // The capture starts with silence until the player's stream is attached. Once the wanted tone fills a
  // window (at least half its played amplitude), the next second is checked: the other tone plays all
  // along at the same level, so a capture that heard it would show it about as strong as the wanted one.
  const double full = power_at(sine(9600, 1000), 1000);
  ASSERT_TRUE(eventually(
      [&] {
        auto x = got.left(9600);
        return x.size() == 9600 && power_at(x, 1000) > full / 4;
      },
      std::chrono::seconds(60)));
  size_t filled = got.count();
  ASSERT_TRUE(eventually([&] { return got.count() >= filled + 100; }, std::chrono::seconds(60)));
  auto x = got.left(48000);
  EXPECT_EQ(dominant(x), 1000);
  EXPECT_LT(power_at(x, 3000), power_at(x, 1000) / 100);
  EXPECT_FALSE(got.bad_size);

  // When its process goes quiet, silence keeps the chunks coming and the other tone is still not heard.
  wanted.kill();
  got.clear();
  ASSERT_TRUE(eventually(
      [&] {
        auto quiet = got.left(4800);
        return got.count() >= 20 && quiet.size() == 4800 && peak(quiet) < 0.01;
      },
      std::chrono::seconds(60)));
  size_t seen = got.count();
  ASSERT_TRUE(eventually([&] { return got.count() >= seen + 20; }, std::chrono::seconds(60)));
  EXPECT_LT(peak(got.left(9600)), 0.01);
  (*cap)->stop();
  EXPECT_TRUE((*cap)->is_finished());
}

TEST_F(AudioTest, StartResults) {
  // None: no capture, the sink is dropped at once.
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> weak = token;
  auto none = start_audio(AudioSource::none(), [token](AudioChunk) {});
  token.reset();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(weak.expired());

  auto missing = start_audio(AudioSource::process(0x7FFFFFF0), [](AudioChunk) {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "não encontrado: processo 2147483632");

  // A thread that does not answer in time: the start fails and the thread ends by itself.
  audio::set_start_timeout_for_tests(std::chrono::milliseconds(100));
  audio::set_answer_delay_for_tests(std::chrono::milliseconds(400));
  auto late = start_audio(AudioSource::system(), [](AudioChunk) {});
  audio::set_start_timeout_for_tests(std::chrono::milliseconds(10000));
  audio::set_answer_delay_for_tests(std::chrono::milliseconds(0));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().display(), "falha do sistema: a captura de áudio não iniciou a tempo");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // let the late thread wind down
}

TEST_F(AudioTest, AServerThatGoesAwayEndsTheCapture) {
  std::string saved = std::getenv("PULSE_SERVER");
  {
    testing::PulseServer own;
    dc::log::Capture logs;
    Chunks got;
    auto cap = start_audio(AudioSource::system(), got.sink());
    ASSERT_TRUE(cap.ok()) << cap.error().display();
    ASSERT_TRUE(eventually([&] { return got.count() >= 2; }));
    own.kill_server();
    ASSERT_TRUE(eventually([&] { return (*cap)->is_finished(); }));
    // The lost server shows on whichever read the capture thread was in: the packet size or the packet.
    std::string said;
    for (const auto& r : logs.records()) said += r.message + "\n";
    EXPECT_TRUE(logs.any_contains("captura de áudio encerrada: falha do sistema: falha ao consultar o pacote de áudio: ") ||
                logs.any_contains("captura de áudio encerrada: falha do sistema: falha ao ler o áudio: "))
        << said;
    (*cap)->stop();
    auto after = start_audio(AudioSource::system(), [](AudioChunk) {});
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().display().rfind("falha do sistema: falha ao enumerar dispositivos de áudio: ", 0), 0u)
        << after.error().display();
  }
  setenv("PULSE_SERVER", saved.c_str(), 1);
}

}  // namespace
}  // namespace dc::capture
