/*
 * Captures sound from a PulseAudio server, either a whole output device or the playback streams of
 * one process, and hands it to the caller as packets of whole frames. A threaded main loop runs
 * the server's callbacks; they append to a client's packet queue and set its event. The caller
 * then takes packets with get_next_packet_size, get_buffer and release_buffer on its own thread.
 * Two locks divide the work: the loop lock covers PulseAudio objects and the mixing state, the
 * client's mutex covers the queue. A client must be initialized before it accepts an event or
 * starts.
 */
#include "capture/pulse/audio_client.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>

#include "capture/list.h"

namespace dc::capture::pulse {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kOperationTimeout = std::chrono::seconds(5);

// Takes the context's last error, so call it before another PulseAudio call on that context can
// replace it. With no context there is nothing to ask and the text is that of PA_ERR_UNKNOWN.
std::string pa_error_text(pa_context* ctx, const char* call) {
  int e = ctx ? pa_context_errno(ctx) : PA_ERR_UNKNOWN;
  return std::string(pa_strerror(e)) + " (" + call + ")";
}

}  // namespace

// The flag changes under the mutex, so a waiter that has just found it false cannot miss the
// notification before it goes to sleep.
void Event::set() {
  std::lock_guard lock(mutex_);
  signalled_ = true;
  cv_.notify_all();
}

// Clears the flag on the way out, so a signal releases one wait. A signal set earlier makes the
// wait return at once, and several sets before a wait count as one: after waking, drain the queue
// instead of taking one packet per wake.
bool Event::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  bool got = cv_.wait_for(lock, timeout, [&] { return signalled_; });
  signalled_ = false;
  return got;
}

// A connection to the server: a threaded main loop and its context.
class Connection {
 public:
  // Builds the connection step by step. On an early return the shared_ptr destroys the half-built
  // object, and the destructor checks which of the loop, context and tick exist.
  static Expected<std::shared_ptr<Connection>> open() {
    auto c = std::shared_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return Failure{"pa_threaded_mainloop_new falhou"};
    pa_threaded_mainloop_set_name(c->loop_, "capture-pulse");
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "desk-cast host");
    if (!c->ctx_) return Failure{"pa_context_new falhou"};
    // Until pa_threaded_mainloop_start runs, no other thread dispatches the loop, so the context
    // can be set up and its connect begun without the lock.
    pa_context_set_state_callback(c->ctx_, &Connection::on_state, c.get());
    // NOAUTOSPAWN makes the attempt fail when no server is running instead of starting one; the
    // null server name selects the default server.
    if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Failure{pa_error_text(c->ctx_, "pa_context_connect")};
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) return Failure{"pa_threaded_mainloop_start falhou"};
    // The destructor takes the loop lock and stops the thread only when this is set.
    c->started_ = true;
    Lock lock(*c);
    // The tick must be running before the first wait_until, which otherwise could sleep past its
    // deadline if the server stayed quiet.
    c->arm_tick();
    bool ready = c->wait_until(
        [&] {
          auto s = pa_context_get_state(c->ctx_);
          // A bad state ends the wait too, so a refused connection is reported at once and not
          // after the full time-out.
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        },
        kConnectTimeout);
    if (!ready || pa_context_get_state(c->ctx_) != PA_CONTEXT_READY) {
      return Failure{pa_error_text(c->ctx_, "pa_context_connect")};
    }
    return c;
  }

  ~Connection() {
    // While the loop thread runs, its objects may only be freed under the lock.
    if (started_) pa_threaded_mainloop_lock(loop_);
    if (tick_) pa_threaded_mainloop_get_api(loop_)->time_free(tick_);
    if (ctx_) {
      // Disconnecting changes the context's state; with the callback removed first, on_state is
      // not entered for an object that is being destroyed.
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (started_) {
      // The lock has to be released before the stop, which joins the loop thread: that thread
      // needs the lock to finish.
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  class Lock {
   public:
    explicit Lock(Connection& c) : c_(c) {
      // Callbacks in the loop thread already run with the lock held, and PulseAudio forbids taking
      // it there. Skipping it lets code that uses Lock run from either side.
      if (!pa_threaded_mainloop_in_thread(c_.loop_)) {
        pa_threaded_mainloop_lock(c_.loop_);
        locked_ = true;
      }
    }
    ~Lock() {
      if (locked_) pa_threaded_mainloop_unlock(c_.loop_);
    }

   private:
    Connection& c_;
    bool locked_ = false;
  };

  // With the loop locked: waits until `pred` holds or the time-out passes.
  template <class P>
  bool wait_until(P pred, std::chrono::steady_clock::duration timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate is tested before the clock, so a condition that already holds succeeds even
    // with the deadline gone. pa_threaded_mainloop_wait releases the lock while it sleeps, so
    // callbacks can run and shared state may change across this call. Never call it from the loop
    // thread, which would be waiting for itself.
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      pa_threaded_mainloop_wait(loop_);
    }
    return true;
  }

  // Runs an operation to its end (with the loop locked).
  bool finish(pa_operation* op) {
    // Null means that the request could not be issued; the reason is in the context's error.
    if (!op) return false;
    // A cancelled operation also counts as ended, so true does not prove that an answer came.
    // Callers check the data they got, as activate does with found.
    bool done = wait_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, kOperationTimeout);
    // After a cancel the operation's callback is no longer called. Callers pass pointers to their
    // own locals as user data, and these die soon after a time-out.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  bool good() const { return ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY; }
  pa_context* ctx() const { return ctx_; }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
  std::string error(const char* call) const { return pa_error_text(ctx_, call); }

  // Called (in the loop thread) when the connection fails.
  std::vector<std::function<void()>> on_failure;

 private:
  Connection() = default;

  static void on_state(pa_context* ctx, void* self) {
    auto* c = static_cast<Connection*>(self);
    auto s = pa_context_get_state(ctx);
    if (!PA_CONTEXT_IS_GOOD(s)) {
      // Runs before the signal, so a thread woken by it already finds the failure flags set.
      for (auto& f : c->on_failure) f();
    }
    c->signal();
  }

  // Wakes waiters regularly so their time-outs are checked.
  void arm_tick() {
    // Created without a time, so it stays idle until rearm gives it one.
    tick_ = api()->time_new(api(), nullptr, &Connection::on_tick, this);
    rearm();
  }
  void rearm() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // 50 ms from now. pa_threaded_mainloop_wait has no time-out of its own, so this period is also
    // about how far a wait can overrun its deadline.
    pa_timeval_add(&tv, 50 * 1000);
    api()->time_restart(tick_, &tv);
  }
  static void on_tick(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* c = static_cast<Connection*>(self);
    c->signal();
    // A time event fires once, so it has to be set again after each tick.
    c->rearm();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_time_event* tick_ = nullptr;
  bool started_ = false;
};

namespace {

struct SinkInfo {
  // Name of the source that carries what the sink plays; empty when the server gives none, which
  // activate refuses.
  std::string monitor_source;
  pa_sample_spec sample_spec{};
  pa_channel_map map{};
  bool found = false;
};

// The speaker bit of a position in a WAVEFORMATEXTENSIBLE channel mask; -1 when it has none.
int speaker_bit(pa_channel_position_t p) {
  switch (p) {
    case PA_CHANNEL_POSITION_MONO: return 2;  // a single channel is the centre speaker
    case PA_CHANNEL_POSITION_FRONT_LEFT: return 0;
    case PA_CHANNEL_POSITION_FRONT_RIGHT: return 1;
    case PA_CHANNEL_POSITION_FRONT_CENTER: return 2;
    case PA_CHANNEL_POSITION_LFE: return 3;
    case PA_CHANNEL_POSITION_REAR_LEFT: return 4;
    case PA_CHANNEL_POSITION_REAR_RIGHT: return 5;
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: return 6;
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: return 7;
    case PA_CHANNEL_POSITION_REAR_CENTER: return 8;
    case PA_CHANNEL_POSITION_SIDE_LEFT: return 9;
    case PA_CHANNEL_POSITION_SIDE_RIGHT: return 10;
    case PA_CHANNEL_POSITION_TOP_CENTER: return 11;
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT: return 12;
    case PA_CHANNEL_POSITION_TOP_FRONT_CENTER: return 13;
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT: return 14;
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT: return 15;
    case PA_CHANNEL_POSITION_TOP_REAR_CENTER: return 16;
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT: return 17;
    // Positions without a speaker bit, such as the auxiliary ones, make speaker_layout give up on
    // a mask for the whole map.
    default: return -1;
  }
}

}  // namespace

SpeakerLayout speaker_layout(const pa_channel_map& device) {
  // Channels go in the order of their speaker bits, as a device's mix format lists them (front left,
  // front right, centre, bass, back pair, ..., side pair): the converter reads positions in that order.
  SpeakerLayout out;
  // Starting from the device's own order makes the early return below valid as it stands: order is
  // rewritten only after all positions have passed.
  out.order = device;
  std::vector<std::pair<int, pa_channel_position_t>> bits;
  uint32_t mask = 0;
  for (unsigned i = 0; i < device.channels; ++i) {
    int bit = speaker_bit(device.map[i]);
    if (bit < 0 || (mask & (1u << bit))) return out;  // no such speaker, or one twice: order kept, mask 0
    mask |= 1u << bit;
    bits.emplace_back(bit, device.map[i]);
  }
  // Bits are unique here, so the sort has one possible result. A map of front left, front right,
  // rear left, rear right, centre, LFE has bits 0, 1, 4, 5, 2, 3; sorted, it becomes front left,
  // front right, centre, LFE, rear left, rear right, with mask 0x3F.
  std::sort(bits.begin(), bits.end());
  for (unsigned i = 0; i < bits.size(); ++i) out.order.map[i] = bits[i].second;
  out.mask = mask;
  return out;
}

namespace {

void sink_info_cb(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* out = static_cast<std::pair<SinkInfo*, Connection*>*>(userdata);
  // The server calls this once per entry with eol 0, then once more with eol non-zero at the end
  // or on an error. For an unknown sink found therefore stays false.
  if (eol == 0 && info) {
    out->first->found = true;
    // The name is copied because info and its strings live only as long as the callback.
    out->first->monitor_source = info->monitor_source_name ? info->monitor_source_name : "";
    out->first->sample_spec = info->sample_spec;
    out->first->map = info->channel_map;
  }
  out->second->signal();
}

// How the server's sample format is recorded and described.
struct FormatMapping {
  pa_sample_format_t record;
  uint16_t bits;
  uint16_t container_bytes;
  SubFormat sub;
};

// Big-endian formats are recorded as their little-endian counterparts, and 24 bits in a 32-bit
// container as full 32-bit samples; the server converts. Callers thus deal with one byte order,
// and bits fills the container in each supported case.
FormatMapping map_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return {f, 8, 1, SubFormat::Pcm};
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return {PA_SAMPLE_S16LE, 16, 2, SubFormat::Pcm};
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE: return {PA_SAMPLE_S24LE, 24, 3, SubFormat::Pcm};
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return {PA_SAMPLE_S32LE, 32, 4, SubFormat::Pcm};
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return {PA_SAMPLE_FLOAT32LE, 32, 4, SubFormat::IeeeFloat};
    // Not recordable here: get_mix_format passes on the format's name and initialize refuses it,
    // so the 8 bits and 1 byte never describe captured data.
    default: return {f, 8, 1, SubFormat::Other};
  }
}

struct Packet {
  std::vector<uint8_t> bytes;
  uint32_t frames = 0;
  bool silent = false;
};

// Packet queue shared by both client kinds.
class ClientBase : public AudioClient {
 public:
  explicit ClientBase(std::shared_ptr<Connection> c) : connection_(std::move(c)) {
    // The callback holds a bare `this` and runs in the loop thread. Setting the event as well
    // wakes a caller that waits for a packet, whose next get_next_packet_size then reports the
    // loss.
    connection_->on_failure.push_back([this] {
      failed_ = true;
      if (event_) event_->set();
    });
  }
  ~ClientBase() override {
    Connection::Lock lock(*connection_);
    connection_->on_failure.clear();
  }

  Expected<std::pair<int64_t, int64_t>> get_device_period() override {
    if (failed_) return lost();
    // Fixed values, not asked from the server: 10 ms and 5 ms in units of 100 ns, the unit
    // initialize expects for its buffer duration.
    return std::pair<int64_t, int64_t>{100000, 50000};
  }
  std::optional<Failure> set_event_handle(std::shared_ptr<Event> event) override {
    if (!initialized_) return Failure{"o cliente de áudio não foi iniciado"};
    event_ = std::move(event);
    return std::nullopt;
  }
  // The client itself hands out the packets, so there is no separate object to return; this just
  // checks that initialize succeeded.
  std::optional<Failure> get_capture_client() override {
    if (!initialized_) return Failure{"o cliente de áudio não foi iniciado"};
    return std::nullopt;
  }
  Expected<uint32_t> get_next_packet_size() override {
    // A lost connection takes precedence over packets still queued. Without a failure, 0 means an
    // empty queue.
    if (failed_) return lost();
    std::lock_guard lock(mutex_);
    return packets_.empty() ? 0u : packets_.front().frames;
  }
  Expected<Buffer> get_buffer() override {
    if (failed_) return lost();
    std::lock_guard lock(mutex_);
    if (packets_.empty()) return Failure{"nenhum pacote de áudio disponível"};
    auto& p = packets_.front();
    // The buffer points into the queued packet and copies nothing, and the packet stays at the
    // front until it is released.
    return Buffer{p.bytes.data(), p.frames, p.silent ? kBufferFlagsSilent : 0u};
  }
  std::optional<Failure> release_buffer(uint32_t frames) override {
    std::lock_guard lock(mutex_);
    // A packet goes back whole: frames must equal the count that get_buffer gave. Any other count,
    // 0 included, is refused and leaves the queue as it was.
    if (packets_.empty() || packets_.front().frames != frames) return Failure{"liberação de pacote inválida"};
    packets_.pop_front();
    return std::nullopt;
  }

 protected:
  Failure lost() { return Failure{"conexão com o servidor de som perdida"}; }

  // Appends bytes (null: a hole of silence) as whole-frame packets.
  void push_bytes(const void* data, size_t n) {
    std::lock_guard lock(mutex_);
    Packet p;
    if (data) {
      partial_.insert(partial_.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
      // A fragment may end inside a frame, so the rest waits in partial_ for the next call. With
      // 8-byte frames, 20 bytes give a packet of 16 and keep 4; 12 more then complete another 16.
      size_t whole = partial_.size() / block_align_ * block_align_;
      if (whole == 0) return;
      p.bytes.assign(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(whole));
      partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(whole));
    } else {
      // A hole carries no data, just a length: it becomes zeroed bytes, rounded down to whole
      // frames, and is flagged silent for the reader.
      p.bytes.assign(n / block_align_ * block_align_, 0);
      p.silent = true;
      if (p.bytes.empty()) return;
    }
    p.frames = static_cast<uint32_t>(p.bytes.size() / block_align_);
    packets_.push_back(std::move(p));
    if (packets_.size() > 500) packets_.pop_front();  // nobody reads: keep the newest ~5 s
    if (event_) event_->set();
  }
  // For packets already made of whole frames, as ProcessClient builds them; these bypass partial_.
  void push_packet(Packet p) {
    std::lock_guard lock(mutex_);
    packets_.push_back(std::move(p));
    if (packets_.size() > 500) packets_.pop_front();
    if (event_) event_->set();
  }

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<Event> event_;
  // Atomic because the loop thread sets it and the caller's thread reads it without taking mutex_.
  std::atomic<bool> failed_{false};
  bool initialized_ = false;
  // Bytes per frame. 8 is stereo 32-bit float, the one layout ProcessClient takes; SystemClient
  // sets it from the format given to initialize.
  uint32_t block_align_ = 8;
  // Guards packets_ and partial_ between the loop thread, which appends, and the caller, which
  // reads and releases.
  std::mutex mutex_;
  std::deque<Packet> packets_;
  std::vector<uint8_t> partial_;
};

pa_stream* new_record_stream(Connection& c, const pa_sample_spec& sample_spec, const pa_channel_map* map,
                             const char* name) {
  return pa_stream_new(c.ctx(), name, &sample_spec, map);
}

// Loopback of one device's monitor.
class SystemClient final : public ClientBase {
 public:
  SystemClient(std::shared_ptr<Connection> c, SinkInfo sink) : ClientBase(std::move(c)), sink_(std::move(sink)) {}
  // The stream's callbacks point to this object, so it is stopped here, while the derived members
  // and the base's queue still exist.
  ~SystemClient() override { stop(); }

  Expected<WaveFormat> get_mix_format() override {
    if (failed_) return lost();
    auto m = map_format(sink_.sample_spec.format);
    WaveFormat f;
    f.format_tag = kWaveFormatExtensible;
    f.channels = sink_.sample_spec.channels;
    f.samples_per_sec = sink_.sample_spec.rate;
    f.bits_per_sample = m.bits;
    f.valid_bits_per_sample = m.bits;
    // Stereo 32-bit float at 48000 Hz gives 4 * 2 = 8 bytes per frame and 384000 bytes per second.
    f.block_align = static_cast<uint16_t>(m.container_bytes * f.channels);
    f.avg_bytes_per_sec = f.block_align * f.samples_per_sec;
    f.channel_mask = speaker_layout(sink_.map).mask;
    f.sub_format = m.sub;
    if (m.sub == SubFormat::Other) f.sub_format_name = pa_sample_format_to_string(sink_.sample_spec.format);
    return f;
  }

  std::optional<Failure> initialize(uint32_t flags, int64_t buffer_duration, const WaveFormat& format) override {
    if (failed_) return lost();
    if (!(flags & kStreamFlagsLoopback)) return Failure{"somente captura em loopback é suportada"};
    auto m = map_format(sink_.sample_spec.format);
    // There is no conversion on this side: the caller has to pass the channels, rate and bits that
    // get_mix_format reported.
    if (m.sub == SubFormat::Other || format.channels != sink_.sample_spec.channels ||
        format.samples_per_sec != sink_.sample_spec.rate || format.bits_per_sample != m.bits) {
      return Failure{"formato diferente do formato do dispositivo"};
    }
    spec_ = pa_sample_spec{m.record, sink_.sample_spec.rate, sink_.sample_spec.channels};
    block_align_ = format.block_align;
    // Durations are in units of 100 ns, hence the division by 10000000, and anything below 50000
    // (5 ms) is raised to that. At 48000 Hz this gives 48000 * 50000 / 10000000 = 240 frames, or
    // 1920 bytes with 8-byte frames. The outer max keeps at least one frame at very low rates.
    int64_t frames = std::max<int64_t>(1, int64_t(format.samples_per_sec) * std::max<int64_t>(buffer_duration, 50000) /
                                              10000000);
    fragsize_ = static_cast<uint32_t>(frames * format.block_align);
    initialized_ = true;
    return std::nullopt;
  }

  std::optional<Failure> start() override {
    if (!initialized_) return Failure{"o cliente de áudio não foi iniciado"};
    Connection::Lock lock(*connection_);
    if (!connection_->good()) return lost();
    // The device's channels, reordered the way the mix format lists them.
    const pa_channel_map order = speaker_layout(sink_.map).order;
    stream_ = new_record_stream(*connection_, spec_, &order, "desk-cast captura");
    if (!stream_) return Failure{connection_->error("pa_stream_new")};
    pa_stream_set_read_callback(stream_, &SystemClient::on_read, this);
    pa_stream_set_state_callback(stream_, &SystemClient::on_state, this);
    pa_buffer_attr attr;
    // All bits set means "server's choice" for a field of pa_buffer_attr; just the fragment size
    // is asked for.
    std::memset(&attr, 0xFF, sizeof attr);
    attr.fragsize = fragsize_;
    if (pa_stream_connect_record(stream_, sink_.monitor_source.c_str(), &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
      return Failure{connection_->error("pa_stream_connect_record")};
    }
    bool ready = connection_->wait_until(
        [&] {
          auto s = pa_stream_get_state(stream_);
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        },
        kOperationTimeout);
    if (!ready || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return Failure{connection_->error("pa_stream_connect_record")};
    }
    return std::nullopt;
  }

  std::optional<Failure> stop() override {
    Connection::Lock lock(*connection_);
    // Makes a repeated stop harmless; the destructor calls it even when the caller already has.
    if (!stream_) return std::nullopt;
    // Callbacks go first: the disconnect ends the stream, and on_state would take that for a lost
    // device and set failed_.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    return std::nullopt;
  }

 private:
  static void on_read(pa_stream* s, size_t, void* self) {
    auto* c = static_cast<SystemClient*>(self);
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      // Null data with a non-zero n is a hole in the recording, which push_bytes turns into
      // silence. It must be dropped like real data, or the next peek would return it again; n of 0
      // means nothing is there to drop.
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      c->push_bytes(data, n);
      pa_stream_drop(s);
    }
  }
  static void on_state(pa_stream* s, void* self) {
    auto* c = static_cast<SystemClient*>(self);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
      c->failed_ = true;
      if (c->event_) c->event_->set();
    }
    c->connection_->signal();
  }

  SinkInfo sink_;
  pa_sample_spec spec_{};
  uint32_t fragsize_ = 0;
  pa_stream* stream_ = nullptr;
};

// Loopback of one process tree: each of its sink inputs is recorded and the streams are mixed.
class ProcessClient final : public ClientBase {
 public:
  ProcessClient(std::shared_ptr<Connection> c, uint32_t pid, bool tree)
      : ClientBase(std::move(c)), pid_(pid), tree_(tree) {}
  ~ProcessClient() override { stop(); }

  // An empty format, as a process has no device format to report. The caller has to choose the one
  // that initialize accepts.
  Expected<WaveFormat> get_mix_format() override { return WaveFormat{}; }

  std::optional<Failure> initialize(uint32_t flags, int64_t, const WaveFormat& format) override {
    if (failed_) return lost();
    // Fixed at 48 kHz stereo float because attach records in exactly this format and the frame
    // arithmetic of mix, flush and on_timer is built on it.
    if (format.sub_format != SubFormat::IeeeFloat || format.bits_per_sample != 32 || format.channels != 2 ||
        format.samples_per_sec != 48000 || !(flags & kStreamFlagsLoopback)) {
      return Failure{"formato não suportado no loopback de processo"};
    }
    block_align_ = 8;
    initialized_ = true;
    return std::nullopt;
  }

  std::optional<Failure> start() override {
    if (!initialized_) return Failure{"o cliente de áudio não foi iniciado"};
    Connection::Lock lock(*connection_);
    if (!connection_->good()) return lost();
    // Set before anything is requested, since on_event and on_input ignore what reaches them while
    // it is false.
    running_ = true;
    started_at_ = std::chrono::steady_clock::now();
    pa_context_set_subscribe_callback(connection_->ctx(), &ProcessClient::on_event, this);
    // Subscribing comes before listing, so a sink input that appears between the two requests is
    // still announced.
    if (!connection_->finish(pa_context_subscribe(connection_->ctx(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr))) {
      return Failure{connection_->error("pa_context_subscribe")};
    }
    if (!connection_->finish(pa_context_get_sink_input_info_list(connection_->ctx(), &ProcessClient::on_input, this))) {
      return Failure{connection_->error("pa_context_get_sink_input_info_list")};
    }
    timer_ = connection_->api()->time_new(connection_->api(), nullptr, &ProcessClient::on_timer, this);
    rearm();
    return std::nullopt;
  }

  std::optional<Failure> stop() override {
    Connection::Lock lock(*connection_);
    if (!running_) return std::nullopt;
    // Cleared first: replies that arrive during the wait at the end see it and attach no new
    // stream.
    running_ = false;
    pa_context_set_subscribe_callback(connection_->ctx(), nullptr, nullptr);
    // Null when start failed before it got as far as the timer.
    if (timer_) connection_->api()->time_free(timer_);
    timer_ = nullptr;
    for (auto& [s, st] : streams_) {
      // With the callbacks off, on_stream_state cannot erase from streams_ while this loop walks
      // it.
      pa_stream_set_read_callback(s, nullptr, nullptr);
      pa_stream_set_state_callback(s, nullptr, nullptr);
      pa_stream_disconnect(s);
      pa_stream_unref(s);
    }
    streams_.clear();
    // Operations still in flight carry `this`: wait for them to end.
    connection_->wait_until([&] { return pending_ops_ == 0; }, kOperationTimeout);
    return std::nullopt;
  }

 private:
  struct StreamState {
    // Index of the sink input being recorded, used to recognise one that already has a stream.
    uint32_t input = 0;
    // Frame at which this stream's next data goes, on the same count as base_.
    uint64_t cursor = 0;
    // When data last arrived; after 200 ms without any the stream no longer counts as active.
    std::chrono::steady_clock::time_point last{};
    bool has_data = false;
  };

  static void on_event(pa_context* ctx, pa_subscription_event_type_t t, uint32_t idx, void* self) {
    auto* c = static_cast<ProcessClient*>(self);
    if (!c->running_) return;
    // One value packs both what changed and how; the masks separate them. Removals need no
    // handling here, because the recording stream then ends and on_stream_state cleans up.
    auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && kind == PA_SUBSCRIPTION_EVENT_NEW) {
      // This runs in the loop thread, where waiting for the answer with finish is impossible, so
      // the operation is counted and left to complete by itself.
      if (auto* op = pa_context_get_sink_input_info(ctx, idx, &ProcessClient::on_input, c)) {
        c->pending_ops_++;
        c->track(op);
      }
    }
  }

  // Operations started from the loop thread are counted until their callback ends.
  void track(pa_operation* op) {
    pa_operation_set_state_callback(
        op,
        [](pa_operation* o, void* self) {
          // Completion and cancellation both leave the running state, so the count falls in either
          // case and stop is not held up by a cancelled request.
          if (pa_operation_get_state(o) != PA_OPERATION_RUNNING) {
            auto* c = static_cast<ProcessClient*>(self);
            c->pending_ops_--;
            c->connection_->signal();
          }
        },
        this);
    // Only our reference goes; the library keeps the operation alive while it runs.
    pa_operation_unref(op);
  }

  static void on_input(pa_context* ctx, const pa_sink_input_info* info, int eol, void* self) {
    auto* c = static_cast<ProcessClient*>(self);
    // Comes before the early returns because start waits on the listing, whose last call carries
    // no entry.
    c->connection_->signal();
    if (eol != 0 || !info || !c->running_) return;
    // The process id is a property supplied by the playing client; a stream without it cannot be
    // matched and is left out.
    const char* pid_text = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (!pid_text) return;
    uint32_t pid = static_cast<uint32_t>(std::strtoul(pid_text, nullptr, 10));
    bool ours = pid == c->pid_;
    if (!ours && c->tree_) {
      // Looked up afresh for each candidate, so children started after the capture began are
      // found. The cheap comparison with pid_ comes first and often saves this walk.
      auto tree = util::process_tree(c->pid_);
      ours = std::find(tree.begin(), tree.end(), pid) != tree.end();
    }
    if (!ours) return;
    for (auto& [s, st] : c->streams_) {
      if (st.input == info->index) return;
    }
    // On the heap because the answer comes after this function has returned. The closing call,
    // with eol2 non-zero, frees it.
    auto* req = new std::pair<ProcessClient*, uint32_t>(c, info->index);
    auto* op = pa_context_get_sink_info_by_index(
        ctx, info->sink,
        [](pa_context*, const pa_sink_info* sink, int eol2, void* user) {
          auto* r = static_cast<std::pair<ProcessClient*, uint32_t>*>(user);
          if (eol2 == 0 && sink) {
            if (r->first->running_) r->first->attach(r->second, sink->monitor_source_name);
          } else {
            delete r;
          }
        },
        req);
    if (op) {
      c->pending_ops_++;
      c->track(op);
    } else {
      // Without an operation the callback never runs, so the request is freed here.
      delete req;
    }
  }

  void attach(uint32_t input, const char* monitor) {
    // The server converts each input to this format, so mix can add samples without looking at the
    // source's rate or layout.
    pa_sample_spec sample_spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    pa_stream* s = new_record_stream(*connection_, sample_spec, nullptr, "desk-cast captura de processo");
    if (!s) return;
    // Restricts the recording to one sink input instead of the sink's full mix; it has to be set
    // before the stream is connected.
    if (pa_stream_set_monitor_stream(s, input) < 0) {
      pa_stream_unref(s);
      return;
    }
    pa_stream_set_read_callback(s, &ProcessClient::on_read, this);
    pa_stream_set_state_callback(s, &ProcessClient::on_stream_state, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof attr);
    // 480 frames of 8 bytes, which is 10 ms at 48 kHz.
    attr.fragsize = 480 * 8;
    if (pa_stream_connect_record(s, monitor, &attr,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0) {
      pa_stream_unref(s);
      return;
    }
    StreamState st;
    st.input = input;
    // A new stream joins at the first frame not yet emitted, since earlier ones have already left.
    st.cursor = base_;
    streams_.emplace(s, st);
  }

  static void on_stream_state(pa_stream* s, void* self) {
    auto* c = static_cast<ProcessClient*>(self);
    auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      // The sink input went away.
      auto it = c->streams_.find(s);
      if (it != c->streams_.end()) {
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_set_state_callback(s, nullptr, nullptr);
        c->streams_.erase(it);
        pa_stream_unref(s);
        // The departed stream may have been the one with the lowest cursor, so what it held back
        // can go out now.
        c->flush();
      }
    }
  }

  static void on_read(pa_stream* s, size_t, void* self) {
    auto* c = static_cast<ProcessClient*>(self);
    const void* data = nullptr;
    size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      c->mix(s, static_cast<const float*>(data), n / 8);
      pa_stream_drop(s);
    }
    // One flush after the whole backlog has been mixed, so that the fragments leave as one packet
    // where possible.
    c->flush();
  }

  // Adds `frames` stereo frames of one stream at its cursor (null: silence).
  void mix(pa_stream* s, const float* data, size_t frames) {
    auto it = streams_.find(s);
    if (it == streams_.end()) return;
    auto& st = it->second;
    // Output moved on while this stream was quiet. Its new data starts at base_, which also keeps
    // the unsigned subtraction below from wrapping.
    if (st.cursor < base_) st.cursor = base_;
    size_t offset = static_cast<size_t>(st.cursor - base_) * 2;
    // With base_ 1000, cursor 1240 and 480 frames, the offset is 480 floats, the buffer grows to
    // at least 1440 and the cursor moves to 1720. The buffer thus reaches at least as far as the
    // cursor, which flush relies on when it copies.
    if (buffer_.size() < offset + frames * 2) buffer_.resize(offset + frames * 2, 0.0f);
    if (data) {
      // Streams are summed without clipping, so the result can leave the range -1 to 1.
      for (size_t i = 0; i < frames * 2; ++i) buffer_[offset + i] += data[i];
    }
    st.cursor += frames;
    st.last = std::chrono::steady_clock::now();
    st.has_data = true;
  }

  // Emits what every active stream has delivered.
  void flush() {
    auto now = std::chrono::steady_clock::now();
    std::optional<uint64_t> ready;
    for (auto& [s, st] : streams_) {
      // A paused stream is passed over after 200 ms, or its standing cursor would hold back the
      // others.
      if (!st.has_data || now - st.last > std::chrono::milliseconds(200)) continue;
      // The lowest active cursor is the limit, as later frames may still lack a stream's share.
      // With base_ 0 and cursors at 960 and 480, 480 frames go out and the other 480 stay in the
      // buffer.
      ready = ready ? std::min(*ready, st.cursor) : st.cursor;
    }
    if (!ready) {
      // Nothing active: what is buffered goes out.
      ready = base_ + buffer_.size() / 2;
    }
    if (*ready <= base_) return;
    size_t frames = static_cast<size_t>(*ready - base_);
    Packet p;
    p.frames = static_cast<uint32_t>(frames);
    p.bytes.resize(frames * 8);
    std::memcpy(p.bytes.data(), buffer_.data(), frames * 8);
    // Removing the samples and advancing base_ belong together: the first float in buffer_ is the
    // left sample of frame base_.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(frames * 2));
    base_ += frames;
    push_packet(std::move(p));
  }

  // Keeps the stream going with silence while no sink input plays.
  static void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* c = static_cast<ProcessClient*>(self);
    c->flush();
    auto elapsed = std::chrono::steady_clock::now() - c->started_at_;
    // Frames that should have gone out by now, less those that have. After 1 s, 1000000 us * 48 /
    // 1000 = 48000; with base_ at 47040, 960 are owed. The result is signed because the output can
    // run ahead of the clock, and then no silence is due.
    auto owed = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() * 48 / 1000) -
                static_cast<int64_t>(c->base_);
    bool active = false;
    auto now = std::chrono::steady_clock::now();
    for (auto& [s, st] : c->streams_) active = active || (st.has_data && now - st.last <= std::chrono::milliseconds(200));
    // At least 10 ms must be missing before silence is added. With no stream active, the flush
    // above has emptied the buffer, so base_ can jump ahead without leaving mixed samples behind.
    if (!active && owed >= 480) {
      Packet p;
      p.frames = static_cast<uint32_t>(owed);
      p.bytes.assign(size_t(owed) * 8, 0);
      p.silent = true;
      c->base_ += static_cast<uint64_t>(owed);
      c->push_packet(std::move(p));
    }
    c->rearm();
  }

  void rearm() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // 20 ms from now, or 960 frames at 48 kHz, so a quiet process usually yields one silent packet
    // per tick.
    pa_timeval_add(&tv, 20 * 1000);
    connection_->api()->time_restart(timer_, &tv);
  }

  uint32_t pid_;
  bool tree_;
  bool running_ = false;
  std::chrono::steady_clock::time_point started_at_;
  // Keyed by stream because the callbacks receive just that pointer. This map and the mixing
  // fields below have no mutex: touch them in the loop thread or with the loop locked.
  std::map<pa_stream*, StreamState> streams_;
  // Interleaved stereo samples that have been mixed but not yet emitted.
  std::vector<float> buffer_;
  // Number of frames emitted so far, silence included.
  uint64_t base_ = 0;
  pa_time_event* timer_ = nullptr;
  // Requests made from callbacks that have not ended yet; they hold `this`, so stop waits for
  // zero.
  int pending_ops_ = 0;
};

}  // namespace

Expected<std::unique_ptr<DeviceEnumerator>> DeviceEnumerator::create() {
  auto c = Connection::open();
  if (auto* f = std::get_if<Failure>(&c)) return *f;
  return std::unique_ptr<DeviceEnumerator>(new DeviceEnumerator(std::get<0>(std::move(c))));
}

DeviceEnumerator::~DeviceEnumerator() = default;

Expected<std::string> DeviceEnumerator::get_default_audio_endpoint() {
  auto& c = *connection_;
  Connection::Lock lock(c);
  std::pair<std::string, Connection*> out{"", &c};
  bool ok = c.finish(pa_context_get_server_info(
      c.ctx(),
      [](pa_context*, const pa_server_info* info, void* user) {
        auto* o = static_cast<std::pair<std::string, Connection*>*>(user);
        // Copied out because the info does not outlive the callback.
        if (info && info->default_sink_name) o->first = info->default_sink_name;
        o->second->signal();
      },
      &out));
  if (!ok) return Failure{c.error("pa_context_get_server_info")};
  // Reached when the server names no default sink, and also when the request ended without an
  // answer.
  if (out.first.empty()) return Failure{"o servidor de som não tem saída padrão"};
  return out.first;
}

Expected<std::unique_ptr<AudioClient>> DeviceEnumerator::activate(const std::string& device) {
  auto& c = *connection_;
  SinkInfo sink;
  {
    Connection::Lock lock(c);
    std::pair<SinkInfo*, Connection*> out{&sink, &c};
    bool ok = c.finish(pa_context_get_sink_info_by_name(c.ctx(), device.c_str(), sink_info_cb, &out));
    if (!ok) return Failure{c.error("pa_context_get_sink_info_by_name")};
  }
  // A name the server does not know ends here as well: its request completes normally, but found
  // stays false.
  if (!sink.found || sink.monitor_source.empty()) return Failure{"a saída " + device + " não tem monitor"};
  return std::unique_ptr<AudioClient>(new SystemClient(connection_, std::move(sink)));
}

Expected<std::unique_ptr<AudioClient>> activate_process_loopback(uint32_t pid, bool include_tree) {
  // A process client gets a connection of its own. A context holds a single subscribe callback,
  // which start and stop set and clear.
  auto c = Connection::open();
  if (auto* f = std::get_if<Failure>(&c)) return *f;
  return std::unique_ptr<AudioClient>(new ProcessClient(std::get<0>(std::move(c)), pid, include_tree));
}

}  // namespace dc::capture::pulse
