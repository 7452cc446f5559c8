/*
 * Runs the backend's event-stream task against a local test server and checks what it delivers,
 * how long it pauses between attempts and when it ends. Most tests first queue a scripted list of
 * connections under a stream id, then create a StreamRun, which spawns the task and replaces its
 * pauses with recorded ones of 5 ms. Items pass from the server through the task into a channel
 * that the test thread drains with next or take, while the pauses are collected under a mutex and
 * read with waits. The script must be queued before the run starts, as the first attempt already
 * uses it.
 */
#include "app/backend/events.h"
#include "app/backend/requests.h"
#include "app/tests/support/testbed.h"
#include "base/log.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace {
// Declared ahead because PrintTo, in another namespace, needs it before its definition; the
// unnamed namespace blocks here are one and the same.
std::string describe(const dc::backend::StreamEvent& e);
}  // namespace

namespace dc::backend {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of
// StreamEvent. Failed comparisons then print the text of describe.
void PrintTo(const StreamEvent& e, std::ostream* os) { *os << describe(e); }
}  // namespace dc::backend

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using dc::backend::EventStreamOptions;
using dc::backend::JoinRequest;
using dc::backend::JoinRequestStatus;
using dc::backend::StreamEvent;
using dc::backend::StreamEventChannel;
using dc::testing::TestBackend;
using nlohmann::json;
namespace asio = dc::asio;

std::string describe(const StreamEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, StreamEvent::Requests>) return "Requests(" + std::to_string(v.requests.size()) + ")";
        if constexpr (std::is_same_v<T, StreamEvent::ConnectionTrouble>) return "ConnectionTrouble(" + v.text + ")";
        if constexpr (std::is_same_v<T, StreamEvent::StreamUnknown>) return "StreamUnknown(" + v.text + ")";
        if constexpr (std::is_same_v<T, StreamEvent::Ended>) return "Ended(" + v.reason.value_or("-") + ")";
        if constexpr (std::is_same_v<T, StreamEvent::Signal>) return "Signal(" + v.signal.request_id + ")";
        return "?";
      },
      e.item);
}

// Packs three bytes into 24 bits and emits four characters of 6 bits each, with = in place of
// absent input bytes: the single byte "A" (0x41) becomes "QQ==". The casts to unsigned char keep
// bytes above 0x7f from sign-extending into the higher bits.
std::string base64(const std::string& s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(s[i]) << 16;
    if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += i + 1 < s.size() ? t[(v >> 6) & 63] : '=';
    out += i + 2 < s.size() ? t[v & 63] : '=';
  }
  return out;
}

// Runs a backend call to its end from the test's thread.
template <class T>
T call(dc::awaitable<T> task) {
  // The task is a coroutine parameter, not a capture, so it lives in the coroutine's own frame.
  // The body returns a value on its normal path, hence the dereference without a test.
  auto out = dc::block_on(dc::Runtime::global().executor(),
                          [](dc::awaitable<T> t) -> dc::awaitable<std::optional<T>> { co_return co_await std::move(t); }(
                              std::move(task)));
  return std::move(*out);
}

StreamEvent trouble(std::string text) { return StreamEvent{StreamEvent::ConnectionTrouble{std::move(text)}}; }

JoinRequest join(std::string id, std::string name, JoinRequestStatus status = JoinRequestStatus::Pending) {
  JoinRequest r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.status = status;
  return r;
}

// One run of the event stream against the testbed, with the waits between attempts recorded instead of slept.
class StreamRun {
 public:
  // start hands out a callback that uses mutex_, cv_ and waits_; they are declared before handle_
  // and so already exist when the task begins.
  StreamRun(const std::string& api_base, std::string token, std::string stream_id, EventStreamOptions options = {},
            std::size_t capacity = dc::backend::kStreamEventCapacity)
      : handle_(start(api_base, std::move(token), std::move(stream_id), std::move(options), capacity)) {}

  ~StreamRun() { stop(); }

  // May run twice, from a test and again from the destructor. The destructor relies on the wait:
  // the pause callback holds this, so the task has to be over before the members go.
  void stop() {
    handle_.stop();
    EXPECT_EQ(handle_.done().wait_for(30s), std::future_status::ready);
  }

  // The next item, or none after `limit`.
  std::optional<StreamEvent> next(std::chrono::milliseconds limit = 30s) {
    auto ch = handle_.items();
    return dc::block_on(dc::Runtime::global().executor(), [ch, limit]() -> dc::awaitable<std::optional<StreamEvent>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, limit);
      // The || operator takes the first of the two that succeeds and cancels the other; index 0 is
      // the receive, index 1 the timer.
      auto r = co_await (ch->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
      if (r.index() == 0) co_return std::get<0>(std::move(r));
      co_return std::nullopt;
    }());
  }

  std::vector<StreamEvent> take(std::size_t n) {
    std::vector<StreamEvent> out;
    // Gives up at the first 30 s without an item and returns what it has, so callers assert the
    // size before they index.
    while (out.size() < n) {
      auto e = next();
      if (!e) break;
      out.push_back(std::move(*e));
    }
    return out;
  }

  // Waits until `n` pauses were asked for and gives them.
  std::vector<std::chrono::milliseconds> waits(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The whole record is returned: fewer than n entries if 60 s run out, or more than n if the
    // task has gone on pausing by then.
    cv_.wait_for(lock, 60s, [&] { return waits_.size() >= n; });
    return waits_;
  }

  bool finished() { return handle_.done().wait_for(30s) == std::future_status::ready; }

 private:
  dc::backend::EventStreamHandle start(const std::string& api_base, std::string token, std::string stream_id,
                                       EventStreamOptions options, std::size_t capacity) {
    // Replaces any wait the caller put in options. It captures this, so the object must stay at
    // its address while the task runs.
    options.wait = [this](std::chrono::milliseconds d) -> dc::awaitable<void> {
      {
        // The inner scope releases the mutex before the coroutine suspends, so no lock is held
        // across co_await and a woken waiter can take it.
        std::lock_guard lock(mutex_);
        waits_.push_back(d);
      }
      cv_.notify_all();
      co_await dc::sleep_for(5ms);
    };
    return dc::backend::spawn_event_stream(dc::Runtime::global().executor(), api_base, std::move(token),
                                           std::move(stream_id), std::move(options), capacity);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::chrono::milliseconds> waits_;
  dc::backend::EventStreamHandle handle_;  // last: stopped before the members its waits use
};

class EventStream : public ::testing::Test {
 protected:
  // Each element of the outer array scripts one connection, in order of arrival; its inner array
  // lists the steps played on that connection.
  void connections(const std::string& sid, const json& list) {
    backend_.control("POST", "/_control/events/" + sid, json{{"connections", list}});
  }
  // Waits (bounded) until the backend sees `n` open event streams of that stream id.
  bool wait_open(const std::string& sid, int n) {
    // 300 tries with 50 ms pauses bound the wait at about 15 s plus the time of the requests.
    for (int i = 0; i < 300; ++i) {
      if (backend_.control("GET", "/_control/events/" + sid)["open"] == n) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  int connection_count(const std::string& sid) { return backend_.control("GET", "/_control/events/" + sid)["connections"]; }
  std::string network(const std::string& message) {
    return "não foi possível falar com o backend (" + backend_.http_base() + "): " + message;
  }

  TestBackend backend_;
};

TEST_F(EventStream, EventsArriveInOrderWhateverThePieces) {
  const std::string first =
      "event: requests\r\ndata: {\"requests\": [{\"id\": \"r1\", \"name\": \"Jo\xC3\xA3o\", \"status\": \"pending\"}]}\r\n\r\n";
  const std::string bytes = first + "event: signal\ndata: {\"request_id\": \"r1\", \"data\": {\"type\": \"offer\"}}\n\n";
  // Cuts inside the field name, between CR and LF, inside the two-byte character, across the two events.
  std::size_t cr = first.find("\r\n");
  std::size_t ch = first.find("\xC3") + 1;
  // The first CR is at index 15, so the cut at 3 leaves "eve" and the cut at 16 falls just after
  // the CR. The list must ascend, as cut - from is unsigned. Six cuts make seven chunks, the last
  // added after the loop.
  std::vector<std::size_t> cuts{3, cr + 1, ch, first.size() - 1, first.size() + 9, bytes.size() - 1};
  json chunks = json::array();
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    // A piece may end in half a UTF-8 character, which a JSON string cannot carry, hence base64.
    chunks.push_back(json{{"b64", base64(bytes.substr(from, cut - from))}});
    from = cut;
  }
  chunks.push_back(json{{"b64", base64(bytes.substr(from))}});
  // Only four items may come out: the signal whose request_id is a number is dropped with a
  // warning, the message event is ignored, and the requests event after ended is not delivered.
  connections("s1", json::array({json::array({
                        json{{"chunks", chunks}},
                        json{{"event", "signal"}, {"data", "{\"request_id\": 7}"}},
                        json{{"event", "message"}, {"data", json{{"requests", json::array()}}}},
                        json{{"event", "requests"}, {"data", json{{"requests", json::array({json{{"id", "r1"}, {"name", "João"}, {"status", "approved"}, {"path", "p2p"}}})}}}},
                        json{{"event", "ended"}, {"data", json{{"reason", "fim"}}}},
                        json{{"event", "requests"}, {"data", json{{"requests", json::array()}}}},
                    })}));
  dc::log::Capture logs;
  StreamRun run(backend_.http_base(), "tok", "s1");
  auto items = run.take(4);
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], StreamEvent{StreamEvent::Requests{{join("r1", "João")}}}) << describe(items[0]);
  dc::backend::Signal signal{"r1", json{{"type", "offer"}}};
  EXPECT_EQ(items[1], StreamEvent{StreamEvent::Signal{signal}}) << describe(items[1]);
  auto approved = join("r1", "João", JoinRequestStatus::Approved);
  approved.path = dc::backend::GuestPath::P2p;
  EXPECT_EQ(items[2], StreamEvent{StreamEvent::Requests{{approved}}}) << describe(items[2]);
  EXPECT_EQ(items[3], StreamEvent{StreamEvent::Ended{"fim"}}) << describe(items[3]);
  ASSERT_TRUE(run.finished());
  EXPECT_FALSE(run.next(0ms));
  // An ended event is final, so no second connection is made.
  EXPECT_EQ(connection_count("s1"), 1);
  bool warned = false;
  for (const auto& r : logs.records())
    warned = warned || (r.level == dc::log::Level::Warn && r.target == "app::backend" &&
                        r.message.starts_with("sinalização inválida do backend: "));
  EXPECT_TRUE(warned);
  // The request: bearer token and the event-stream accept header.
  auto reqs = backend_.requests("/api/streams/s1/events");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(dc::testing::header_of(reqs[0], "Authorization"), "Bearer tok");
  EXPECT_EQ(dc::testing::header_of(reqs[0], "Accept"), "text/event-stream");
  EXPECT_EQ(dc::testing::header_of(reqs[0], "Last-Event-ID"), std::nullopt);
}

TEST_F(EventStream, BackOffDoublesToTenSecondsAndResetsOnRequests) {
  json close = json::array({json{{"close", true}}});
  json valid = json::array({json{{"event", "requests"}, {"data", json{{"requests", json::array()}}}}, json{{"close", true}}});
  // Six closes give 1, 2, 4 and 8 s, then 10 s twice where doubling would give 16. The seventh
  // connection delivers a requests event, so the pause after it is back at 1 s, and the eighth
  // doubles that to 2 s. The ninth stalls, which holds the task there for the stop below.
  connections("s2", json::array({close, close, close, close, close, close, valid, close,
                                 json::array({json{{"stall", true}}})}));
  StreamRun run(backend_.http_base(), "tok", "s2");
  auto waits = run.waits(8);
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(waits, (std::vector<ms>{1000ms, 2000ms, 4000ms, 8000ms, 10000ms, 10000ms, 1000ms, 2000ms}));
  auto items = run.take(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], StreamEvent{StreamEvent::Requests{}});  // the closes themselves deliver nothing
  // Stopping the task while it reads a stalled stream closes its connection.
  ASSERT_TRUE(wait_open("s2", 1));
  run.stop();
  EXPECT_FALSE(run.next(0ms));
  EXPECT_TRUE(wait_open("s2", 0));
}

TEST_F(EventStream, RefusalsAndUnknownStream) {
  connections("s3", json::array({
                        json::array({json{{"status", 404}, {"json", json{{"error", "transmissão não encontrada"}}}}}),
                        json::array({json{{"status", 401}, {"text", "nope"}}}),
                        json::array({json{{"status", 500}, {"json", json{{"error", ""}}}}}),
                        json::array({json{{"status", 404}, {"text", ""}}}),
                        json::array({json{{"stall", true}}}),
                    }));
  StreamRun run(backend_.http_base(), "tok", "s3");
  auto items = run.take(4);
  ASSERT_EQ(items.size(), 4u);
  // A JSON body with a non-empty error supplies the text; plain text, an empty error and an empty
  // body fall back to the status phrase, so "nope" does not show. 404 and 401 mean an unknown
  // stream, while 500 is connection trouble.
  EXPECT_EQ(items[0], StreamEvent{StreamEvent::StreamUnknown{"o backend recusou a operação: transmissão não encontrada (HTTP 404)"}});
  EXPECT_EQ(items[1], StreamEvent{StreamEvent::StreamUnknown{"o backend recusou a operação: Unauthorized (HTTP 401)"}});
  EXPECT_EQ(items[2], trouble("o backend recusou a operação: Internal Server Error (HTTP 500)"));
  EXPECT_EQ(items[3], StreamEvent{StreamEvent::StreamUnknown{"o backend recusou a operação: Not Found (HTTP 404)"}});
  // 30 s after each refusal of the stream; the back-off is left where it was.
  EXPECT_EQ(run.waits(4), (std::vector<std::chrono::milliseconds>{30000ms, 30000ms, 1000ms, 30000ms}));
}

TEST_F(EventStream, SilenceIsTroubleButCommentsKeepItOpen) {
  EventStreamOptions options;
  // 25 comments at 0.1 s intervals last 2.5 s, longer than this 1 s limit, so the first connection
  // survives only if a comment restarts the silence clock.
  options.read_timeout = 1000ms;
  json requests = json{{"event", "requests"}, {"data", json{{"requests", json::array()}}}};
  connections("s4", json::array({
                        json::array({json{{"comments", 25}, {"every", 0.1}}, requests, json{{"stall", true}}}),
                        json::array({json{{"delay_head", 3}}, requests}),
                        json::array({json{{"stall", true}}}),
                    }));
  StreamRun run(backend_.http_base(), "tok", "s4", options);
  auto items = run.take(2);
  ASSERT_EQ(items.size(), 2u);
  // 2.5 s of comments only, then the event: no trouble before it.
  EXPECT_EQ(items[0], StreamEvent{StreamEvent::Requests{}}) << describe(items[0]);
  EXPECT_EQ(items[1], trouble(network("sem resposta do backend"))) << describe(items[1]);
  // No head within the read time-out is the request's own time-out.
  items = run.take(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], trouble(network("tempo esgotado"))) << describe(items[0]);
  // The requests event had reset the back-off, so the first connection's silence costs 1 s; the
  // second gave no event in time and doubles it to 2 s.
  EXPECT_EQ(run.waits(2), (std::vector<std::chrono::milliseconds>{1000ms, 2000ms}));
}

TEST_F(EventStream, FullChannelIsNoSilence) {
  EventStreamOptions options;
  options.read_timeout = 3000ms;
  // Three events at once, then the backend is silent for a while after the task got room again.
  json events = json::array();
  for (int i = 0; i < 3; ++i)
    events.push_back(json{{"event", "requests"}, {"data", json{{"requests", json::array({json{{"id", "r" + std::to_string(i)}, {"name", "n"}, {"status", "pending"}}})}}}});
  // The server's pause lasts until about 6.5 s and the reader starts at 5 s, so once the task has
  // room some 1.5 s of silence remain, under the 3 s limit. Counted from the arrival of the
  // events, the silence would be over it.
  events.push_back(json{{"sleep", 6.5}});
  events.push_back(json{{"event", "ended"}, {"data", "{}"}});
  connections("s5", json::array({events}));
  // With a capacity of 1 the first item fills the channel, and the task has to wait before it can
  // deliver the second.
  StreamRun run(backend_.http_base(), "tok", "s5", options, 1);
  // Nobody reads for longer than the read time-out: the task waits for room, which is no silence.
  std::this_thread::sleep_for(5s);
  auto items = run.take(4);
  ASSERT_EQ(items.size(), 4u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(items[i], StreamEvent{StreamEvent::Requests{{join("r" + std::to_string(i), "n")}}}) << describe(items[i]);
  EXPECT_EQ(items[3], StreamEvent{StreamEvent::Ended{}}) << describe(items[3]);
  EXPECT_TRUE(run.finished());
}

TEST_F(EventStream, BadRequestsIsTroubleAndEndedEndsTheTask) {
  // The first connection is given up at the malformed list (its id is a number), so the valid
  // requests event queued behind it does not arrive. On the second, ended ends the task even
  // though its data is not JSON, and there is then no reason.
  connections("s6", json::array({
                        json::array({json{{"event", "requests"}, {"data", json{{"requests", json::array({json{{"id", 5}}})}}}},
                                     json{{"event", "requests"}, {"data", json{{"requests", json::array()}}}},
                                     json{{"stall", true}}}),
                        json::array({json{{"event", "ended"}, {"data", "não é JSON"}}}),
                        json::array({json{{"stall", true}}}),
                    }));
  StreamRun run(backend_.http_base(), "tok", "s6");
  auto items = run.take(2);
  ASSERT_EQ(items.size(), 2u);
  auto* t = std::get_if<StreamEvent::ConnectionTrouble>(&items[0].item);
  ASSERT_TRUE(t) << describe(items[0]);
  EXPECT_TRUE(t->text.starts_with("resposta inesperada do backend: ")) << t->text;
  EXPECT_EQ(items[1], StreamEvent{StreamEvent::Ended{}}) << describe(items[1]);
  ASSERT_TRUE(run.finished());
  EXPECT_EQ(run.waits(1), (std::vector<std::chrono::milliseconds>{1000ms}));
  EXPECT_EQ(connection_count("s6"), 2);
}

TEST_F(EventStream, OverlongLineBreaksTheConnection) {
  // One line of 1,048,576 + 10 letters plus the prefix, without a line end: the reader must stop
  // at its length limit rather than go on collecting.
  std::string huge = "data: " + std::string((1 << 20) + 10, 'a');
  connections("s7", json::array({
                        json::array({json{{"send", huge}}, json{{"stall", true}}}),
                        json::array({json{{"event", "ended"}, {"data", "{\"reason\": \"\"}"}}}),
                    }));
  StreamRun run(backend_.http_base(), "tok", "s7");
  auto items = run.take(2);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], trouble(network("linha do fluxo de eventos longa demais"))) << describe(items[0]);
  // An empty reason string is treated as no reason.
  EXPECT_EQ(items[1], StreamEvent{StreamEvent::Ended{}}) << describe(items[1]);
  EXPECT_TRUE(run.finished());
}

TEST_F(EventStream, DeeplyNestedSignalIsDroppedWithItsWarning) {
  // A viewer's message nested far deeper than any signalling message: refused by the reader, not a crash.
  const std::string deep = std::string(400000, '[') + std::string(400000, ']');
  connections("s8", json::array({json::array({
                        json{{"send", "event: signal\ndata: {\"request_id\": \"r1\", \"data\": " + deep + "}\n\n"}},
                        json{{"event", "ended"}, {"data", json{{"reason", "fim"}}}},
                    })}));
  dc::log::Capture logs;
  StreamRun run(backend_.http_base(), "tok", "s8");
  auto items = run.take(1);
  // The ended event is the first item, so the dropped signal neither produced an item nor broke
  // the connection.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], StreamEvent{StreamEvent::Ended{"fim"}}) << describe(items[0]);
  EXPECT_TRUE(logs.contains(dc::log::Level::Warn, "app::backend",
                            "sinalização inválida do backend: recursion limit exceeded"));
}

TEST_F(EventStream, LiveStreamOfTheTestbed) {
  auto created = backend_.control("POST", "/_control/state", json{{"p2p", true}});
  (void)created;
  // A stream created through the API, as the application does.
  auto config = dc::backend::BackendConfig::make(backend_.http_base());
  auto info = call(dc::backend::create_stream(config, "tok", std::string("720p30")));
  ASSERT_TRUE(info) << info.error().display();
  std::string sid = info->stream_id;

  StreamRun run(backend_.http_base(), "tok", sid);
  auto items = run.take(1);
  ASSERT_EQ(items.size(), 1u);
  // A new stream opens with an empty list. Each later step is taken only after the previous item
  // was received, which keeps the order of items fixed.
  EXPECT_EQ(items[0], StreamEvent{StreamEvent::Requests{}}) << describe(items[0]);

  auto req = backend_.control("POST", "/_control/streams/" + sid + "/join", json{{"name", "Bia"}});
  items = run.take(1);
  ASSERT_EQ(items.size(), 1u);
  auto* list = std::get_if<StreamEvent::Requests>(&items[0].item);
  ASSERT_TRUE(list) << describe(items[0]);
  ASSERT_EQ(list->requests.size(), 1u);
  EXPECT_EQ(list->requests[0].name, "Bia");
  EXPECT_EQ(list->requests[0].id, req["id"]);

  backend_.control("POST", "/_control/streams/" + sid + "/viewer-signal",
                   json{{"request_id", req["id"]}, {"data", json{{"candidate", "c"}}}});
  items = run.take(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (StreamEvent{StreamEvent::Signal{{req["id"], json{{"candidate", "c"}}}}})) << describe(items[0]);

  auto ended = call(dc::backend::end_stream(config, "tok", sid));
  ASSERT_TRUE(ended);
  items = run.take(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<StreamEvent::Ended>(items[0].item)) << describe(items[0]);
  EXPECT_TRUE(run.finished());

  // Without a valid session the stream is unknown.
  StreamRun refused(backend_.http_base(), "", sid);
  items = refused.take(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], StreamEvent{StreamEvent::StreamUnknown{"o backend recusou a operação: sessão inválida (HTTP 401)"}});
}

TEST(EventStreamNetwork, NobodyListening) {
  std::string base = "http://127.0.0.1:" + std::to_string(dc::testing::closed_port());
  StreamRun run(base, "tok", "x");
  auto items = run.take(1);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], trouble("não foi possível falar com o backend (" + base + "): conexão recusada (o backend está rodando?)"));
  EXPECT_EQ(run.waits(1), (std::vector<std::chrono::milliseconds>{1000ms}));
}

// A program that ends while the threads of closed connections still wait to be joined ends cleanly.
TEST(EventStreamNetwork, ExitingWhileAConnectionWaitsToBeJoined) {
  // The threadsafe style starts the test program anew for the child. A plain fork copies just the
  // calling thread, so the runtime's threads would be gone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit destroys statics but not local objects, so the inner scope has to end the StreamRun
  // first. With waits(3), three attempts have normally been made and given up by then.
  EXPECT_EXIT(
      {
        // Every blocking worker is busy, so the joins are still queued when the program ends.
        for (int i = 0; i < 8; ++i) {
          asio::post(dc::Runtime::global().blocking_executor(), [] { std::this_thread::sleep_for(1s); });
        }
        std::string base = "http://127.0.0.1:" + std::to_string(dc::testing::closed_port());
        {
          StreamRun run(base, "tok", "x");
          run.take(1);
          run.waits(3);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
