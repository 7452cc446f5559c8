/*
 * Draws animation frames on a set of worker threads, each owning its own player, pixel buffer and
 * request queue. Pool::create() starts the threads and waits for every load result;
 * request_frame() then hands requests to the loaded workers in turn. A request carries a
 * ReplySender, and the PendingFrame returned to the caller shares its slot, so the answer can be
 * waited for, passed to a callback or awaited in a coroutine. Failures on the way arrive as an
 * empty answer. Closing lets queued requests finish before the threads are joined.
 */
#include "app/lottie/pool.h"

#include "base/log.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

namespace dc::lottie {

namespace {
constexpr std::string_view kLog = "app::lottie";
}

namespace detail {

// One answer, given once: by the worker, or as none when its sender is dropped unanswered.
struct ReplySlot {
  // Guards done, value and waiter, which the worker and the requester both touch.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  FrameBytes value;
  // Set by PendingFrame::then(). When present, the bytes go straight to it and value stays empty.
  std::function<void(FrameBytes)> waiter;

  void complete(FrameBytes v) {
    std::unique_lock lock(m);
    if (done) return;
    done = true;
    if (waiter) {
      // The callback is moved out and run after unlocking, so it may take its time or come back to
      // this slot without a deadlock.
      auto w = std::move(waiter);
      lock.unlock();
      w(std::move(v));
      return;
    }
    value = std::move(v);
    cv.notify_all();
  }
};

// The worker's side of a reply; dropping it unanswered answers none.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) = default;
  // The slot held so far is answered none before the new one is taken, so its requester is not
  // left waiting.
  ReplySender& operator=(ReplySender&& o) noexcept {
    if (this != &o) {
      drop();
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ~ReplySender() { drop(); }
  void send(FrameBytes v) {
    // Moving the pointer out leaves slot_ null, so a second send() or the destructor finds nothing
    // to answer.
    if (auto s = std::move(slot_)) s->complete(std::move(v));
  }

 private:
  void drop() {
    if (auto s = std::move(slot_)) s->complete(std::nullopt);
  }
  std::shared_ptr<ReplySlot> slot_;
};

// Can be moved but not copied, because its ReplySender is move-only; so one request has one
// sender. size is the side of a square frame in pixels.
struct FrameRequest {
  ReplySender reply;
  float frame;
  std::uint32_t size;
};

// Unbounded, in order; closed by the pool, given up by the worker when it ends.
struct RequestChannel {
  std::mutex m;
  std::condition_variable cv;
  std::deque<FrameRequest> queue;
  bool closed = false;
  bool receiver_gone = false;

  // On false the request is destroyed with the parameter, and its sender thereby answers none.
  bool send(FrameRequest req) {
    std::lock_guard lock(m);
    if (receiver_gone || closed) return false;
    queue.push_back(std::move(req));
    cv.notify_one();
    return true;
  }
  // Closing does not discard work: queued requests are still handed out, and nullopt comes only
  // once the queue is empty.
  std::optional<FrameRequest> receive() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return !queue.empty() || closed; });
    if (queue.empty()) return std::nullopt;
    FrameRequest req = std::move(queue.front());
    queue.pop_front();
    return req;
  }
  void close() {
    std::lock_guard lock(m);
    closed = true;
    cv.notify_all();
  }
  // Requests still queued are answered none (outside the lock).
  void give_up() {
    // Declared outside the locked block because destroying requests can run waiters, and a waiter
    // that sends a new request would lock the same mutex again.
    std::deque<FrameRequest> left;
    {
      std::lock_guard lock(m);
      receiver_gone = true;
      left.swap(queue);
    }
  }
};

}  // namespace detail

using detail::FrameRequest;
using detail::ReplySlot;
using detail::RequestChannel;

namespace {

struct Loaded {
  std::vector<LottieMarker> markers;
  float frame_rate;
};
using LoadReply = std::variant<Loaded, std::string>;

// Writes one code point as one to four bytes. U+FFFD takes the three-byte branch: 0xE0 | 0xF, 0x80
// | 0x3F and 0x80 | 0x3D give EF BF BD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

// Each maximal ill-formed part becomes one U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(char(b));
      ++i;
      continue;
    }
    int need = 0;
    // The allowed range of the second byte. Some lead bytes narrow it below: E0 and F0 to refuse
    // overlong forms, ED to refuse surrogates, F4 to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) need = 2;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < s.size()) {
      auto c = static_cast<unsigned char>(s[j]);
      if (c < lo || c > hi) break;
      // The narrowed range applies to the second byte only; later ones take 80 to BF.
      lo = 0x80, hi = 0xBF;
      ++j, ++got;
    }
    if (need > 0 && got == need) {
      out.append(s.substr(i, j - i));
    } else {
      append_utf8(out, 0xFFFD);
    }
    // Goes on at the byte that did not fit, so it is read again as a possible start: E2 82 41
    // gives one U+FFFD and then 'A'. An invalid lead byte advances by one, so C0 80 gives two.
    i = need > 0 ? j : i + 1;
  }
  return out;
}

// Shifts make the order red, green, blue, alpha on any byte order: the word 0xFF332211 becomes 11
// 22 33 FF.
std::vector<std::uint8_t> rgba_bytes(const FrameBuffer& buffer) {
  std::vector<std::uint8_t> out(buffer.pixels.size() * 4);
  std::uint8_t* p = out.data();
  for (std::uint32_t w : buffer.pixels) {
    *p++ = std::uint8_t(w);
    *p++ = std::uint8_t(w >> 8);
    *p++ = std::uint8_t(w >> 16);
    *p++ = std::uint8_t(w >> 24);
  }
  return out;
}

void serve(Player& player, FrameBuffer& buffer, FrameRequest& req) {
  // 1–2. No frame wanted; a new size binds a new buffer.
  if (req.size == 0) return req.reply.send(std::nullopt);
  // A failed prepare_buffer leaves size at 0, so the next request prepares the buffer again
  // instead of using a half-bound one.
  if (req.size != buffer.size) {
    if (auto bound = prepare_buffer(buffer, player, req.size); !bound) {
      log::warn(kLog, "{}", bound.error().display());
      return req.reply.send(std::nullopt);
    }
  }
  // 3. The frame within the animation; a frame that is not a number goes on to the player as it is.
  float last = std::max(player.total_frames() - 1.0f, 0.0f);
  // With 60 frames last is 59, so 75 becomes 59 and -3 becomes 0. NaN is kept out of clamp; it
  // equals no drawn frame, and set_frame() refuses it.
  float f = std::isnan(req.frame) ? req.frame : std::clamp(req.frame, 0.0f, last);
  // 4–6. Draw unless the buffer already holds it; setting the frame must be a change for the player.
  if (!(buffer.drawn && *buffer.drawn == f)) {
    // The player may already stand on f, for instance after a new buffer was bound, and would then
    // refuse it. It is moved away first: with last 59, f = 0 goes by way of 59 and f = 30 by way
    // of 0.
    if (player.current_frame() == f) (void)player.set_frame(f <= 0 ? last : 0.0f);
    if (auto set = player.set_frame(f); !set) {
      log::warn(kLog, "lottie: quadro {} inválido: {}", frame_text(f), text(set.error()));
      return req.reply.send(std::nullopt);
    }
    // Cleared before drawing, so a failed render does not leave the buffer marked as holding a
    // frame.
    buffer.drawn.reset();
    if (auto drawn = player.render(); !drawn) {
      log::warn(kLog, "lottie: falha ao desenhar o quadro {}: {}", frame_text(f), text(drawn.error()));
      return req.reply.send(std::nullopt);
    }
    buffer.drawn = f;
  }
  // 7. A fresh copy; the worker goes on drawing into its own buffer.
  req.reply.send(rgba_bytes(buffer));
}

// Body of one thread. The arguments it works with are its own copies or shared pointers, so it
// does not touch Pool::Impl and can outlive it when detached.
void worker(std::uint32_t index, std::string json, std::uint32_t render_threads, PlayerFactory players,
            std::shared_ptr<RequestChannel> requests, std::promise<LoadReply> loaded) {
  set_thread_name("lottie-" + std::to_string(index));
  // Outside the try block, so a request whose drawing throws survives the unwinding and is
  // answered after the channel has been given up.
  std::optional<FrameRequest> current;
  try {
    // If this throws, loaded is destroyed without a value, and create() sees a std::future_error
    // for this worker.
    std::unique_ptr<Player> player = players(index, render_threads);
    FrameBuffer buffer;
    auto fail = [&](std::string text) {
      loaded.set_value(LoadReply(std::in_place_index<1>, std::move(text)));
      requests->give_up();
    };
    // The first buffer has side 64, so a first request of that size needs no new one.
    if (auto bound = prepare_buffer(buffer, *player, 64); !bound) return fail(bound.error().text);
    if (auto read = player->load(json); !read) return fail(fmt::format("falha ao carregar: {}", text(read.error())));
    float duration = player->duration_ms();
    // Written as a negation so that NaN is refused as well; the duration is the divisor below.
    if (!(duration > 0)) return fail("animação sem duração");
    // Frames per second: 120 frames in 2000 ms give 120 * 1000 / 2000 = 60. Setting the reply also
    // releases create(), which waits for it.
    loaded.set_value(Loaded{collect_markers(player->markers()), player->total_frames() * 1000.0f / duration});
    // The text is not needed after loading. Swapping with an empty string gives its memory back,
    // which clear() need not do.
    std::string().swap(json);

    while ((current = requests->receive())) {
      serve(*player, buffer, *current);
      current.reset();
    }
  } catch (const std::exception& e) {
    log::warn(kLog, "lottie: a thread de desenho {} parou: {}", index, e.what());
  } catch (...) {
    log::warn(kLog, "lottie: a thread de desenho {} parou", index);
  }
  // Gone before the request in hand is answered, so that later requests are refused at once.
  requests->give_up();
  current.reset();
}

}  // namespace

std::string LottieError::display() const { return "Lottie: " + text; }

// handed_over is false when no worker took the request; wait() and then() answer none at once in
// that case.
PendingFrame::PendingFrame(std::shared_ptr<ReplySlot> slot, bool handed_over)
    : slot_(std::move(slot)), handed_over_(handed_over) {}

// Blocks until the worker answers. The bytes are moved out of the slot, so they can be fetched
// only once.
FrameBytes PendingFrame::wait() {
  if (!slot_ || !handed_over_) return std::nullopt;
  std::unique_lock lock(slot_->m);
  slot_->cv.wait(lock, [&] { return slot_->done; });
  return std::move(slot_->value);
}

// The callback runs on the calling thread if the answer is already there or no worker took the
// request, otherwise on the thread that completes the slot.
void PendingFrame::then(std::function<void(FrameBytes)> done) {
  if (!slot_ || !handed_over_) return done(std::nullopt);
  std::unique_lock lock(slot_->m);
  if (slot_->done) {
    FrameBytes v = std::move(slot_->value);
    lock.unlock();
    return done(std::move(v));
  }
  // Stored under the same lock that checked done, so an answer cannot slip in between and miss the
  // waiter.
  slot_->waiter = std::move(done);
}

awaitable<FrameBytes> await_frame(PendingFrame pending) {
  auto initiate = [](auto handler, PendingFrame p) {
    // The handler can only be moved, while std::function needs a copyable callback, so it is kept
    // behind a shared pointer.
    auto shared = std::make_shared<Homebound<decltype(handler)>>(std::move(handler));
    p.then([shared](FrameBytes bytes) { shared->send(std::move(bytes)); });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(FrameBytes)>(
      std::move(initiate), asio::use_awaitable, std::move(pending));
}

struct Pool::Impl {
  // Channels of the workers that loaded, the ones request_frame() chooses from; channels below
  // holds those of every started thread.
  std::vector<std::shared_ptr<RequestChannel>> workers;
  std::vector<std::shared_ptr<RequestChannel>> channels;
  std::vector<std::thread> threads;
  std::vector<LottieMarker> markers;
  float frame_rate = 0;
  // Mutable and atomic, so the const request_frame() can be called from several threads.
  mutable std::atomic<std::uint64_t> next{0};

  void close() {
    // All channels are closed before the first join, so the workers finish their queues side by
    // side.
    for (auto& c : channels) c->close();
    for (auto& t : threads) {
      if (!t.joinable()) continue;
      // A callback running on a worker may be what closes the pool, and a thread cannot join
      // itself, so that one is detached.
      if (t.get_id() == std::this_thread::get_id()) t.detach();
      else t.join();
    }
    threads.clear();
    workers.clear();
  }
  ~Impl() { close(); }
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pool::Pool(Pool&&) noexcept = default;
Pool& Pool::operator=(Pool&&) noexcept = default;
Pool::~Pool() = default;

Expected<Pool, LottieError> Pool::create(std::string_view json, std::uint32_t worker_count, std::uint32_t render_threads,
                                         PlayerFactory players) {
  // 1. The player takes NUL-terminated text.
  if (auto nul = json.find('\0'); nul != std::string_view::npos)
    return unexpected(LottieError{fmt::format("byte NUL encontrado nos dados na posição {}", nul)});

  // 2. One thread per worker, each with its own copy of the text.
  auto impl = std::make_unique<Impl>();
  // Zero workers is raised to one.
  std::uint32_t n = std::max<std::uint32_t>(worker_count, 1);
  std::vector<std::future<LoadReply>> replies;
  for (std::uint32_t t = 0; t < n; ++t) {
    auto channel = std::make_shared<RequestChannel>();
    std::promise<LoadReply> loaded;
    replies.push_back(loaded.get_future());
    try {
      impl->threads.emplace_back(worker, t, std::string(json), render_threads, players, channel, std::move(loaded));
    } catch (const std::system_error& e) {
      // Returning destroys impl, which closes and joins the threads already started.
      return unexpected(LottieError{e.code().message()});
    }
    impl->channels.push_back(std::move(channel));
  }

  // 3. Load replies in worker order; the last failure is the one remembered.
  std::optional<std::string> failure;
  for (std::uint32_t t = 0; t < n; ++t) {
    try {
      // Blocks until this worker has loaded or failed, so no worker is still loading once the pool
      // is returned.
      LoadReply reply = replies[t].get();
      if (auto* ok = std::get_if<Loaded>(&reply)) {
        // Markers and frame rate come from the first worker that loaded; they all read the same
        // text.
        if (impl->workers.empty()) {
          impl->markers = std::move(ok->markers);
          impl->frame_rate = ok->frame_rate;
        }
        impl->workers.push_back(impl->channels[t]);
      } else {
        failure = std::get<std::string>(std::move(reply));
      }
    } catch (const std::future_error&) {
      failure = "a thread da animação parou ao carregar";
    }
  }

  // 4–5.
  if (impl->workers.empty()) return unexpected(LottieError{failure.value_or("nenhuma thread carregou")});
  if (failure)
    log::warn(kLog, "{} (seguindo com {} threads de desenho)", LottieError{*failure}.display(), impl->workers.size());
  return Pool(std::move(impl));
}

PendingFrame Pool::request_frame(float frame, std::uint32_t size) const {
  auto slot = std::make_shared<ReplySlot>();
  if (!impl_ || impl_->workers.empty()) return PendingFrame(std::move(slot), false);
  // Workers take turns regardless of their load: with three of them, requests 0, 1, 2, 3 go to 0,
  // 1, 2, 0.
  std::uint64_t i = impl_->next.fetch_add(1);
  auto& channel = impl_->workers[i % impl_->workers.size()];
  bool sent = channel->send(FrameRequest{detail::ReplySender(slot), frame, size});
  return PendingFrame(std::move(slot), sent);
}

// Needs a pool that has not been moved from, as does frame_rate(); worker_count() accepts one and
// returns 0.
const std::vector<LottieMarker>& Pool::markers() const { return impl_->markers; }
float Pool::frame_rate() const { return impl_->frame_rate; }
std::size_t Pool::worker_count() const { return impl_ ? impl_->workers.size() : 0; }

// Waits until the queued requests are drawn. Later requests are answered none, and a second call
// finds nothing left to join.
void Pool::close() {
  if (impl_) impl_->close();
}

std::vector<LottieMarker> collect_markers(const std::vector<PlayerMarker>& markers) {
  std::vector<LottieMarker> out;
  out.reserve(markers.size());
  for (const auto& m : markers) out.push_back({lossy_utf8(m.name), m.start, m.end});
  return out;
}

// Binds a fresh square buffer of the given side. size and drawn are cleared first and size is set
// only on success, so serve() can tell from size whether the buffer is usable.
Expected<void, LottieError> prepare_buffer(FrameBuffer& buffer, Player& player, std::uint32_t size) {
  buffer.size = 0;
  buffer.drawn.reset();
  // The result reported when the allocation throws before bind_target() is reached.
  PlayerStatus bound = unexpected(PlayerFailure::FailedAllocation);
  try {
    // Widened before multiplying, since a side of 65536 would already overflow 32 bits.
    std::vector<std::uint32_t> fresh(std::size_t(size) * size, 0);
    // After the swap fresh holds the old pixels until the block ends, so the memory bound so far
    // stays valid until bind_target() has returned.
    buffer.pixels.swap(fresh);
    bound = player.bind_target(buffer.pixels.data(), buffer.pixels.size(), size, size, size);
  } catch (const std::exception&) {
  }
  if (!bound) return unexpected(LottieError{fmt::format("falha ao preparar o buffer de {} px: {}", size, text(bound.error()))});
  buffer.size = size;
  return {};
}

// Gives the shortest text that reads back as the same float, so 12.0 becomes "12".
std::string frame_text(float frame) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, frame);
  return ec == std::errc() ? std::string(buf, end) : fmt::format("{}", frame);
}

}  // namespace dc::lottie
