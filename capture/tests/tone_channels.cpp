// Test helper: plays a sine tone on the default sink with one amplitude per channel until killed.
//   tone_channels <hz> <channel map> <amplitude>...   e.g. 1000 front-left,front-right 0.5 0.4
#include <pulse/simple.h>

#include <cmath>
#include <cstdlib>
#include <vector>

// Computes one sine value per frame, scales it by each channel's amplitude and writes the
// interleaved blocks until a write fails; the sample counter runs on across blocks to keep the
// phase continuous.
int main(int argc, char** argv) {
  if (argc < 4) return 1;
  double hz = std::atof(argv[1]);
  pa_channel_map map;
  // Each channel needs its own amplitude: two amplitudes make argc 5, and 5 - 3 must equal the
  // map's channel count.
  if (!pa_channel_map_parse(&map, argv[2]) || map.channels != static_cast<unsigned>(argc - 3)) return 1;
  std::vector<double> amp;
  for (int i = 3; i < argc; ++i) amp.push_back(std::atof(argv[i]));
  pa_sample_spec sample_spec{PA_SAMPLE_FLOAT32LE, 48000, map.channels};
  // Target of 4800 frames, 100 ms, whatever the channel count.
  pa_buffer_attr attr{static_cast<uint32_t>(-1), 4800u * 4u * map.channels, static_cast<uint32_t>(-1),
                      static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)};
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "tom de teste", PA_STREAM_PLAYBACK, nullptr, "tom", &sample_spec, &map, &attr,
                               &error);
  if (!s) return 1;
  std::vector<float> buf(480 * amp.size());
  uint64_t n = 0;
  for (;;) {
    for (size_t i = 0; i < 480; ++i, ++n) {
      double v = std::sin(2 * M_PI * hz * double(n) / 48000.0);
      for (size_t c = 0; c < amp.size(); ++c) buf[i * amp.size() + c] = static_cast<float>(amp[c] * v);
    }
    if (pa_simple_write(s, buf.data(), buf.size() * sizeof(float), &error) < 0) return 2;
  }
}
