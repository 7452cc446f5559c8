// Test helper: plays a sine tone on the default sink until killed.  tone <hz> [amplitude]
#include <pulse/simple.h>

#include <cmath>
#include <cstdlib>
#include <vector>

// Writes blocks of 480 stereo frames, the same sine sample on both channels, until a write fails;
// the sample counter runs on across blocks, so the phase doesn't jump between them.
int main(int argc, char** argv) {
  double hz = argc > 1 ? std::atof(argv[1]) : 1000.0;
  double amp = argc > 2 ? std::atof(argv[2]) : 0.5;
  pa_sample_spec sample_spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  // Asks for 38400 queued bytes, 100 ms at 8 bytes a frame; -1 leaves a field to the server.
  pa_buffer_attr attr{static_cast<uint32_t>(-1), 4800 * 8, static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                      static_cast<uint32_t>(-1)};
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "tom de teste", PA_STREAM_PLAYBACK, nullptr, "tom", &sample_spec, nullptr, &attr, &error);
  if (!s) return 1;
  std::vector<float> buf(480 * 2);
  uint64_t n = 0;
  for (;;) {
    for (size_t i = 0; i < 480; ++i, ++n) {
      float v = static_cast<float>(amp * std::sin(2 * M_PI * hz * double(n) / 48000.0));
      buf[2 * i] = buf[2 * i + 1] = v;
    }
    if (pa_simple_write(s, buf.data(), buf.size() * sizeof(float), &error) < 0) return 2;
  }
}
