/*
 * Captures sound on a thread of its own and passes it to the caller's sink as converted chunks.
 * The thread opens a loopback stream, either of the default output or of one process, answers
 * through a promise whether that worked, then drains packets into an AudioConverter until told to
 * stop or a read fails. The starting call waits for that answer for a limited time only. The stop,
 * finished and panicked flags are held by shared pointers, so they stay valid even when the thread
 * outlives the call that started it.
 */
#include "base/log.h"  // before the X11 headers, whose macros clash with its names
#include "capture/audio.h"

#include <future>

#include "base/runtime.h"
#include "capture/list.h"

namespace dc::capture {

namespace {

constexpr const char* kAudio = "capture::windows::audio";
// Both hook values are in milliseconds. They are atomic because a test may write them while a
// capture thread or a waiting start reads them.
std::atomic<int64_t> g_start_timeout_ms{10000};
std::atomic<int64_t> g_answer_delay_ms{0};

// What one open capture owns, moved as a whole from the open functions to the thread's loop.
// Members are destroyed in reverse order, so the client goes before the enumerator that activated
// it. For process loopback the enumerator stays null.
struct Stream {
  std::unique_ptr<pulse::DeviceEnumerator> enumerator;
  std::unique_ptr<pulse::AudioClient> client;
  std::shared_ptr<pulse::Event> event;
  std::unique_ptr<AudioConverter> converter;
  std::vector<uint8_t> buffer;
};

// Last step of both open paths; the client must already be initialized. The stream is taken by
// value, so an error return also drops the client.
Result<Stream> open_capture_client(Stream stream, uint32_t rate, uint16_t channels, SampleFormat format) {
  stream.event = std::make_shared<pulse::Event>();
  if (auto f = stream.client->set_event_handle(stream.event)) {
    return audio::system_error("falha ao criar o evento de áudio", *f);
  }
  if (auto f = stream.client->get_capture_client()) {
    return audio::system_error("falha ao obter o cliente de captura", *f);
  }
  // These three values must describe the format given to initialize, because the packet size in
  // bytes is later computed from the converter.
  stream.converter = std::make_unique<AudioConverter>(rate, channels, format);
  return stream;
}

Result<Stream> open_system_loopback() {
  Stream stream;
  auto enumerator = pulse::DeviceEnumerator::create();
  if (auto* f = std::get_if<pulse::Failure>(&enumerator)) {
    return audio::system_error("falha ao enumerar dispositivos de áudio", *f);
  }
  stream.enumerator = std::move(std::get<0>(enumerator));
  auto device = stream.enumerator->get_default_audio_endpoint();
  if (auto* f = std::get_if<pulse::Failure>(&device)) {
    return audio::system_error("não há dispositivo de saída de áudio padrão", *f);
  }
  auto client = stream.enumerator->activate(std::get<0>(device));
  if (auto* f = std::get_if<pulse::Failure>(&client)) return audio::system_error("falha ao abrir o dispositivo de saída", *f);
  stream.client = std::move(std::get<0>(client));
  auto mix = stream.client->get_mix_format();
  if (auto* f = std::get_if<pulse::Failure>(&mix)) return audio::system_error("falha ao ler o formato do dispositivo", *f);
  const auto& format = std::get<0>(mix);
  auto classified = audio::sample_format_of(format);
  // Checked before the stream is initialized, so a format the converter can't decode fails here
  // with its own message.
  if (!classified.ok()) return classified.error();
  auto periods = stream.client->get_device_period();
  if (auto* f = std::get_if<pulse::Failure>(&periods)) {
    return audio::system_error("falha ao ler o período do dispositivo", *f);
  }
  // The device's own mix format goes in unchanged, which is why the classified rate and layout
  // also hold for the packets. Any rate other than 48 kHz is then left to the converter.
  if (auto f = stream.client->initialize(pulse::kStreamFlagsLoopback | pulse::kStreamFlagsEventCallback,
                                         std::get<0>(periods).second, format)) {
    return audio::system_error("falha ao iniciar o loopback do sistema", *f);
  }
  return open_capture_client(std::move(stream), classified->rate, classified->channels, classified->format);
}

Result<Stream> open_process_loopback(uint32_t pid) {
  auto name = util::process_name(pid);
  // Only a process that doesn't exist ends the attempt. When the name can't be read for another
  // reason, activation is still tried.
  if (auto* e = std::get_if<util::ProcessLookupError>(&name); e && *e == util::ProcessLookupError::NoSuchProcess) {
    return CaptureError::not_found("processo " + std::to_string(pid));
  }
  Stream stream;
  auto client = pulse::activate_process_loopback(pid, true);
  if (auto* f = std::get_if<pulse::Failure>(&client)) {
    return audio::system_error("falha ao ativar o loopback do processo " + std::to_string(pid), *f);
  }
  stream.client = std::move(std::get<0>(client));
  // The fields depend on each other: 2 channels × 4 bytes give a block of 8 bytes, and 48000
  // blocks × 8 give 384000 bytes per second. Changing one means changing the others and the values
  // passed to open_capture_client below.
  pulse::WaveFormat format;  // 48 kHz, stereo, 32-bit float
  format.format_tag = pulse::kWaveFormatExtensible;
  format.channels = 2;
  format.samples_per_sec = 48000;
  format.avg_bytes_per_sec = 384000;
  format.block_align = 8;
  format.bits_per_sample = 32;
  format.valid_bits_per_sample = 32;
  format.channel_mask = 3;
  format.sub_format = pulse::SubFormat::IeeeFloat;
  if (auto f = stream.client->initialize(pulse::kStreamFlagsLoopback | pulse::kStreamFlagsEventCallback |
                                             pulse::kStreamFlagsAutoConvertPcm | pulse::kStreamFlagsSrcDefaultQuality,
                                         0, format)) {
    return audio::system_error("falha ao iniciar o loopback do processo " + std::to_string(pid), *f);
  }
  // At 48 kHz stereo float the converter neither resamples nor mixes channels; it only rounds to
  // 16 bits and cuts chunks.
  return open_capture_client(std::move(stream), 48000, 2, SampleFormat::Float32);
}

// Reads every waiting packet into the converter; a failure ends the capture.
std::optional<CaptureError> read_waiting_packets(Stream& stream, const AudioSink& sink) {
  for (;;) {
    auto size = stream.client->get_next_packet_size();
    if (auto* f = std::get_if<pulse::Failure>(&size)) return audio::system_error("falha ao consultar o pacote de áudio", *f);
    // A size of zero means the queue is empty, the one exit without an error.
    if (std::get<0>(size) == 0) return std::nullopt;
    auto buffer = stream.client->get_buffer();
    if (auto* f = std::get_if<pulse::Failure>(&buffer)) return audio::system_error("falha ao ler o áudio", *f);
    const auto& b = std::get<0>(buffer);
    // The packet counts frames, not samples: 480 frames × 2 channels × 4 bytes are 3840 bytes.
    size_t bytes = size_t(b.frames) * stream.converter->channels() * bytes_per_sample(stream.converter->format());
    size_t start = stream.buffer.size();
    // Copied before release_buffer gives the packet back, since its data must not be read after
    // that.
    stream.buffer.insert(stream.buffer.end(), b.data, b.data + bytes);
    if (auto f = stream.client->release_buffer(b.frames)) return audio::system_error("falha ao ler o áudio", *f);
    // A silent packet's bytes are replaced by zeros but keep their length, so the sound after it
    // stays in its place in time. All-zero bytes decode to 0 in each of the four sample formats.
    if (b.flags & pulse::kBufferFlagsSilent) {
      std::fill(stream.buffer.begin() + static_cast<std::ptrdiff_t>(start), stream.buffer.end(), 0);
    }
    std::vector<uint8_t> packet;
    // The swap leaves the stream's buffer empty, so the next packet begins at offset zero.
    packet.swap(stream.buffer);
    stream.converter->push(packet, sink);
  }
}

// Runs after the start was already answered as successful. A failure here therefore reaches the
// owner only through the log and the finished flag.
void run_loop(Stream& stream, const std::atomic<bool>& stop, const AudioSink& sink) {
  if (auto f = stream.client->start()) {
    dc::log::error(kAudio, "falha ao iniciar o stream de áudio: {}", f->description);
    return;
  }
  // The stop flag is read after each wait, not between packets already waiting.
  while (!stop.load(std::memory_order_relaxed)) {
    if (auto failure = read_waiting_packets(stream, sink)) {
      dc::log::error(kAudio, "captura de áudio encerrada: {}", failure->display());
      break;
    }
    // The event cuts the wait short when sound arrives. Without one, the stop flag is still looked
    // at again after about 50 ms, which bounds how long a join takes on a quiet stream.
    stream.event->wait(std::chrono::milliseconds(50));
  }
  if (auto f = stream.client->stop()) dc::log::debug(kAudio, "falha ao parar o stream de áudio: {}", f->description);
}

}  // namespace

namespace audio {

void set_start_timeout_for_tests(std::chrono::milliseconds timeout) { g_start_timeout_ms = timeout.count(); }
void set_answer_delay_for_tests(std::chrono::milliseconds delay) { g_answer_delay_ms = delay.count(); }

CaptureError system_error(const std::string& context, const pulse::Failure& failure) {
  return CaptureError::system(context + ": " + failure.description);
}

// A plain PCM or float tag overrides the sub-format; with any other tag the sub-format decides.
// PCM is accepted at 16, 24 or 32 bits and float at 32 only, so 8-bit PCM ends in the unsupported
// error with its bit count.
Result<StreamFormat> sample_format_of(const pulse::WaveFormat& format) {
  pulse::SubFormat sub = format.sub_format;
  if (format.format_tag == pulse::kWaveFormatPcm) sub = pulse::SubFormat::Pcm;
  if (format.format_tag == pulse::kWaveFormatIeeeFloat) sub = pulse::SubFormat::IeeeFloat;
  StreamFormat out{format.samples_per_sec, format.channels, SampleFormat::Float32};
  if (sub == pulse::SubFormat::Pcm) {
    switch (format.bits_per_sample) {
      case 16: out.format = SampleFormat::Pcm16; return out;
      case 24: out.format = SampleFormat::Pcm24; return out;
      case 32: out.format = SampleFormat::Pcm32; return out;
      default: break;
    }
  } else if (sub == pulse::SubFormat::IeeeFloat) {
    if (format.bits_per_sample == 32) return out;
  } else {
    return CaptureError::system("formato de áudio do dispositivo não reconhecido: formato " +
                                (format.sub_format_name.empty() ? std::string("desconhecido") : format.sub_format_name));
  }
  return CaptureError::system("formato de áudio do dispositivo não suportado (" +
                              std::to_string(format.bits_per_sample) + " bits)");
}

Result<AudioCapture> start(AudioSource source, AudioSink sink) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  // Carries the outcome of opening: an empty optional for success, otherwise the error.
  auto promise = std::make_shared<std::promise<std::optional<CaptureError>>>();
  auto answer = promise->get_future();
  std::thread thread;
  try {
    thread = std::thread([source, sink = std::move(sink), stop, finished, panicked, promise]() mutable {
      dc::set_thread_name("capture-audio");
      // Declared outside the try block, so its destructor marks the thread finished on each way
      // out, the early return and the catch included.
      struct Finish {
        std::shared_ptr<std::atomic<bool>> flag;
        ~Finish() { flag->store(true); }
      } finish{finished};
      try {
        // Stays as the answer when the kind is neither System nor Process.
        Result<Stream> opened = CaptureError::not_found("fonte de áudio vazia");
        if (source.kind == AudioSource::Kind::System) opened = open_system_loopback();
        if (source.kind == AudioSource::Kind::Process) opened = open_process_loopback(source.pid);
        // The delay sits between opening and answering, so a test can make the start time out
        // while a stream is already open.
        if (auto delay = g_answer_delay_ms.load(); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (!opened.ok()) {
          promise->set_value(opened.error());
          return;
        }
        // Answered before the loop, so the caller gets its capture while the thread goes on
        // running.
        promise->set_value(std::nullopt);
        run_loop(opened.value(), *stop, sink);
      } catch (...) {
        // An exception leaving a thread function would terminate the process. It is kept as a flag
        // instead, which AudioCapture::stop reports.
        panicked->store(true);
      }
      // Releases what the sink holds before the finished flag is set. After the early return
      // above, that happens when the closure is destroyed.
      sink = nullptr;
    });
  } catch (const std::system_error& e) {
    return CaptureError::system(std::string("falha ao criar a thread de áudio: ") + e.what());
  }
  auto status = answer.wait_for(std::chrono::milliseconds(g_start_timeout_ms.load()));
  if (status == std::future_status::ready) {
    std::optional<CaptureError> error;
    bool answered = true;
    try {
      error = answer.get();
    } catch (const std::future_error&) {
      answered = false;
    }
    if (answered && !error) return AudioCapture(stop, finished, panicked, std::move(thread));
    if (answered) {
      // The thread has answered and is on its way out, so the join is short. Destroying a joinable
      // std::thread would terminate the process.
      thread.join();
      return *error;
    }
  }
  // The thread may still be inside a device call, so joining could block. With the flag set before
  // detaching, a stream that opens late finds it at the loop's first test and stops without
  // reading a packet.
  stop->store(true);
  thread.detach();
  return CaptureError::system("a captura de áudio não iniciou a tempo");
}

}  // namespace audio

void AudioCapture::stop() {
  if (stop_) stop_->store(true);
  // Also true for a moved-from capture, whose thread is no longer joinable. The sink must not call
  // this, because it runs on the thread being joined.
  if (!thread_.joinable()) return;
  thread_.join();
  // Read after the join, when the thread can no longer change it.
  if (panicked_ && panicked_->load()) dc::log::warn(kAudio, "a thread de captura de áudio terminou com pânico");
}

Result<std::optional<AudioCapture>> start_audio(AudioSource source, AudioSink sink) {
  // No capture is a success with an empty optional, which callers must tell apart from an error.
  if (source.kind == AudioSource::Kind::None) return std::optional<AudioCapture>();
  auto started = audio::start(source, std::move(sink));
  if (!started.ok()) return started.error();
  return std::optional<AudioCapture>(std::move(started.value()));
}

}  // namespace dc::capture
