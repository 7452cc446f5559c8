/*
 * Feeds audio frames supplied by the program into WebRTC at a steady 10 ms pace. NativeAudioSource
 * passes each frame to an AudioTrackSourceImpl, which copies it into a bounded queue or, when that
 * is full, parks it with its callback until a slot frees up. One thread per source takes frames
 * from the queue, admits parked ones in arrival order and calls the sinks. mutex_ guards the
 * queue, the parked frames and the stop flag, sinks_mutex_ guards the sink list, and the two are
 * never held together.
 */
#include "rtc/audio_source.h"

#include <algorithm>

#include <fmt/format.h>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "api/notifier.h"
#include "rtc/factory.h"

namespace dc::rtc {

class AudioTrackSourceImpl : public webrtc::Notifier<webrtc::AudioSourceInterface> {
 public:
  // The capacity counts 10 ms frames: a queue_ms of 100 gives 10 and 25 gives 2, while values
  // below 10 still give 1, so an empty queue can take a frame. The option flags are only reported
  // through options(); nothing in this class processes the samples.
  AudioTrackSourceImpl(AudioSourceOptions options, int sample_rate, int channels, int queue_ms)
      : sample_rate_(sample_rate), channels_(channels), capacity_(std::max(1, queue_ms / 10)) {
    options_.echo_cancellation = options.echo_cancellation;
    options_.noise_suppression = options.noise_suppression;
    options_.auto_gain_control = options.auto_gain_control;
    options_.highpass_filter = false;
    // Started in the body, once the members are built, because run() uses them at once.
    thread_ = std::thread([this] { run(); });
  }

  ~AudioTrackSourceImpl() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // With the thread gone, parked frames can no longer be admitted, so their callbacks get an
    // error here instead of being dropped. Frames still in queue_ are discarded; their callbacks
    // already reported success on admission.
    for (auto& w : waiting_) w.done("fonte de áudio encerrada");
  }

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  const cricket::AudioOptions options() const override { return options_; }

  void AddSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(sinks_mutex_);
    if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
  }
  void RemoveSink(webrtc::AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(sinks_mutex_);
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
  }

  void capture(std::span<const int16_t> samples, int rate, int channels, int per_channel,
               std::function<void(NativeAudioSource::Status)> done) {
    // A frame is exactly 10 ms: at 48000 Hz and 2 channels that is 480 samples per channel and at
    // least 960 in the span. A longer span is accepted and cut to that length.
    if (rate != sample_rate_ || channels != channels_ || per_channel != sample_rate_ / 100 ||
        samples.size() < static_cast<size_t>(per_channel) * static_cast<size_t>(channels)) {
      done(fmt::format("quadro de áudio inválido ({} Hz, {} canais, {} amostras por canal)", rate, channels,
                       per_channel));
      return;
    }
    std::vector<int16_t> frame(samples.begin(), samples.begin() + static_cast<size_t>(per_channel) * channels);
    {
      std::unique_lock lock(mutex_);
      if (stop_) {
        // Unlocked before done runs, so the callback may call capture again without a deadlock.
        lock.unlock();
        done("fonte de áudio encerrada");
        return;
      }
      // Overtaking parked frames would break the order, so a frame enters the queue directly only
      // when none is parked. Parking needs no notify: the queue is full then, so the thread
      // already has work.
      if (waiting_.empty() && queue_.size() < capacity_) {
        queue_.push_back(std::move(frame));
      } else {
        waiting_.push_back({std::move(frame), std::move(done)});
        return;
      }
    }
    cv_.notify_all();
    done(std::nullopt);
  }

  uint64_t delivered() const { return delivered_.load(); }

 private:
  struct Waiter {
    std::vector<int16_t> frame;
    std::function<void(NativeAudioSource::Status)> done;
  };

  // Delivers one frame every 10 ms while the queue holds frames.
  void run() {
    set_thread_name("rtc-audio");
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    for (;;) {
      std::vector<int16_t> frame;
      std::vector<Waiter> admitted;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        auto now = clock::now();
        // Small delays are caught up, long gaps are not. With next at 100 ms, a wake-up at 115
        // delivers at once and moves next to 110; a wake-up at 125 is more than 20 ms late, so
        // next becomes 125 and no burst follows.
        if (next < now - std::chrono::milliseconds(20)) next = now;  // idle gap: restart the pace
        if (now < next) {
          // Only stop_ ends this wait early; a newly queued frame does not, which keeps the pace.
          // The front frame is still there afterwards, since only this thread pops.
          cv_.wait_until(lock, next, [&] { return stop_; });
          if (stop_) return;
        }
        frame = std::move(queue_.front());
        queue_.pop_front();
        // Refilling right after the pop keeps the rule that frames are parked only while the queue
        // is full. The callbacks are collected and run after the lock is dropped.
        while (!waiting_.empty() && queue_.size() < capacity_) {
          queue_.push_back(std::move(waiting_.front().frame));
          admitted.push_back(std::move(waiting_.front()));
          waiting_.pop_front();
        }
      }
      for (auto& w : admitted) w.done(std::nullopt);
      next += std::chrono::milliseconds(10);
      {
        // Held during OnData, so a sink gets no more calls once RemoveSink returns. A sink must
        // not add or remove sinks from inside OnData, as this mutex is not recursive.
        std::lock_guard lock(sinks_mutex_);
        for (auto* sink : sinks_) {
          sink->OnData(frame.data(), 16, sample_rate_, static_cast<size_t>(channels_),
                       static_cast<size_t>(sample_rate_ / 100));
        }
      }
      delivered_.fetch_add(1);
    }
  }

  const int sample_rate_;
  const int channels_;
  const size_t capacity_;
  cricket::AudioOptions options_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::vector<int16_t>> queue_;
  std::deque<Waiter> waiting_;
  bool stop_ = false;
  std::mutex sinks_mutex_;
  std::vector<webrtc::AudioTrackSinkInterface*> sinks_;
  std::atomic<uint64_t> delivered_{0};
  std::thread thread_;
};

std::shared_ptr<NativeAudioSource> NativeAudioSource::create(Factory& factory, AudioSourceOptions options,
                                                             int sample_rate, int channels, int queue_ms) {
  std::shared_ptr<NativeAudioSource> self(new NativeAudioSource());
  self->sample_rate_ = sample_rate;
  self->channels_ = channels;
  self->source_ = factory.on_signaling([&] {
    return ::rtc::make_ref_counted<AudioTrackSourceImpl>(options, sample_rate, channels, queue_ms);
  });
  return self;
}

NativeAudioSource::~NativeAudioSource() = default;

void NativeAudioSource::capture_frame(std::span<const int16_t> samples, int sample_rate, int channels,
                                      int samples_per_channel, std::function<void(Status)> done) {
  source_->capture(samples, sample_rate, channels, samples_per_channel, std::move(done));
}

// Must not run on the source's own thread, for instance inside a done callback: with a full queue
// it would wait for a slot that only that thread can free.
NativeAudioSource::Status NativeAudioSource::capture_frame_blocking(std::span<const int16_t> samples,
                                                                    int sample_rate, int channels,
                                                                    int samples_per_channel,
                                                                    std::chrono::milliseconds timeout) {
  // Shared with the callback, which may still run after a timeout has ended this call.
  auto promise = std::make_shared<std::promise<Status>>();
  auto future = promise->get_future();
  capture_frame(samples, sample_rate, channels, samples_per_channel,
                [promise](Status s) { promise->set_value(std::move(s)); });
  if (future.wait_for(timeout) != std::future_status::ready) return "tempo esgotado ao entregar o quadro de áudio";
  return future.get();
}

// The initiation holds its own reference to the source. The samples remain a view until capture
// copies them, so the caller's buffer must live until the awaited operation has started.
awaitable<NativeAudioSource::Status> NativeAudioSource::async_capture_frame(std::span<const int16_t> samples,
                                                                            int sample_rate, int channels,
                                                                            int samples_per_channel) {
  // A named initiation: g++ 12 destroys a capturing lambda built inside a co_await expression twice.
  auto initiate = [source = source_, samples, sample_rate, channels, samples_per_channel](auto handler) {
    // std::function needs a copyable callable and the coroutine's handler is move-only, so the
    // handler sits behind a shared pointer.
    auto h = std::make_shared<Homebound<decltype(handler)>>(std::move(handler));
    source->capture(samples, sample_rate, channels, samples_per_channel, [h](Status s) { h->send(std::move(s)); });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Status)>(std::move(initiate),
                                                                                        asio::use_awaitable);
}

uint64_t NativeAudioSource::frames_delivered() const { return source_->delivered(); }

::rtc::scoped_refptr<webrtc::AudioSourceInterface> NativeAudioSource::native() const { return source_; }

}  // namespace dc::rtc
