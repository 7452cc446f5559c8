/*
 * Runs HTTP exchanges over libcurl, each on an easy handle from a small locked pool, so that open
 * connections can be used again. A request goes from perform_async through perform to stream,
 * which sets up the handle and blocks in curl_easy_perform while libcurl calls on_header, on_body
 * and on_progress. These callbacks share one Transfer on stream's stack, and the flags they leave
 * there tell stream whether the exchange was cut short and by whom. Redirects and error statuses
 * count as replies, not as failures.
 */
#include "app/backend/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace dc::backend {

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

// Compares without regard to case. The size check must come first, because std::equal reads as
// many characters from `name` as `k` has. If a header occurs twice, the first one is returned.
std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); }))
      return v;
  }
  return std::nullopt;
}

void global_http_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

using Clock = std::chrono::steady_clock;

// State of one exchange, written by the libcurl callbacks and read by stream() once
// curl_easy_perform has returned. Its pointers borrow from stream()'s arguments and the client, so
// it must not outlive that call.
struct Transfer {
  const ClientOptions* options = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  const std::function<bool(const HttpHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  HttpHead head;
  bool head_done = false;
  bool stopped_by_caller = false;
  bool read_timed_out = false;
  bool cancelled = false;
  bool too_large = false;
  Clock::time_point last_activity = Clock::now();
};

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// Gets one header line per call. Returning anything but size * n makes libcurl abort with
// CURLE_WRITE_ERROR, which is how a false from on_head ends the exchange.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  t->last_activity = Clock::now();
  if (line.starts_with("HTTP/")) {
    // A new head (after 1xx): start over.
    t->head = HttpHead{};
    auto sp = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the first space is at index 8 and the digits from index 9 give
    // 404. Without a space the status stays 0 and the head never counts as complete.
    if (sp != std::string_view::npos) {
      int code = 0;
      for (size_t i = sp + 1; i < line.size() && std::isdigit((unsigned char)line[i]); ++i) code = code * 10 + (line[i] - '0');
      t->head.status = static_cast<std::uint16_t>(std::clamp(code, 0, 999));
    }
    return size * n;
  }
  std::string trimmed = trim_ascii(line);
  if (trimmed.empty()) {
    // The empty line closes a head, but a 1xx head is only interim: after "100 Continue" nothing
    // is reported, and the final status line starts the head that on_head gets.
    if (t->head.status >= 200) {
      t->head_done = true;
      if (t->on_head && !(*t->on_head)(t->head)) {
        t->stopped_by_caller = true;
        return 0;
      }
    }
    return size * n;
  }
  auto colon = trimmed.find(':');
  // Only the first colon splits, so "Host: localhost:80" gives "host" and "localhost:80". A line
  // without a colon is dropped, and repeated names keep separate entries.
  if (colon != std::string::npos) {
    std::string name = trimmed.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    t->head.headers.emplace_back(std::move(name), trim_ascii(std::string_view(trimmed).substr(colon + 1)));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = Clock::now();
  if (!(*t->on_data)(std::string_view(data, size * n))) {
    t->stopped_by_caller = true;
    return 0;
  }
  return size * n;
}

// libcurl calls this about once a second even when no data moves, so cancelling and the read limit
// may act up to about that much late. Both abort with the same libcurl code; the flags tell them
// apart.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel && t->cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  auto rt = t->options->read_timeout;
  // Silence counts from the last header line or body piece, or from the start of the exchange if
  // none came yet, so connecting uses up the same limit. With 40000 ms, a piece every 30 s keeps
  // this limit from firing.
  if (rt.count() > 0 && Clock::now() - t->last_activity > rt) {
    t->read_timed_out = true;
    return 1;
  }
  return 0;
}

TransportError classify(CURLcode code, const Transfer& t, const char* errbuf) {
  TransportError e;
  std::string desc = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  while (!desc.empty() && (desc.back() == '\n' || desc.back() == '\r')) desc.pop_back();
  e.description = desc;
  // The flags are checked first because an abort from on_progress carries a callback code that
  // would otherwise be classed as Other.
  if (t.cancelled) {
    e.kind = TransportError::Kind::Cancelled;
    e.description = "operação cancelada";
  } else if (code == CURLE_OPERATION_TIMEDOUT || t.read_timed_out) {
    e.kind = TransportError::Kind::Timeout;
    if (t.read_timed_out) e.description = "tempo de leitura esgotado";
  } else if (!t.head_done && (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
                              code == CURLE_COULDNT_CONNECT || code == CURLE_SSL_CONNECT_ERROR ||
                              code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CERTPROBLEM ||
                              code == CURLE_SSL_CIPHER || code == CURLE_SSL_CACERT_BADFILE ||
                              code == CURLE_SSL_ISSUER_ERROR || code == CURLE_SSL_PINNEDPUBKEYNOTMATCH)) {
    e.kind = TransportError::Kind::Connect;
  } else {
    e.kind = TransportError::Kind::Other;
  }
  return e;
}

// Visible characters, space, tab and bytes from 0x80 stand in a header; control characters do not.
bool header_safe(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

}  // namespace

HttpClient::HttpClient(ClientOptions options) : options_(options) {}

HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

std::shared_ptr<HttpClient> HttpClient::create(ClientOptions options) {
  global_http_init();
  std::shared_ptr<HttpClient> c(new HttpClient(options));
  // Taking a handle now makes a failure show here and not at the first request; giving it back
  // leaves one ready in the pool.
  void* h = c->take_handle();
  if (!h) throw std::runtime_error("não foi possível criar o manipulador do libcurl");
  c->give_back(h);
  return c;
}

void* HttpClient::take_handle() {
  {
    std::lock_guard lock(mutex_);
    // The handle returned last is taken first, as its connections are the likeliest to be still
    // open. A new one is made outside the lock.
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::give_back(void* h) {
  std::lock_guard lock(mutex_);
  // Limits idle handles, not running exchanges: if ten come back to an empty pool, eight stay and
  // two are closed with their connections.
  if (idle_.size() < 8) {
    idle_.push_back(h);
  } else {
    curl_easy_cleanup(static_cast<CURL*>(h));
  }
}

Expected<void, HttpClient::StreamFailure> HttpClient::stream(const HttpRequest& req,
                                                             const std::function<bool(const HttpHead&)>& on_head,
                                                             const std::function<bool(std::string_view)>& on_data,
                                                             const std::atomic<bool>* cancel) {
  Transfer t;
  t.options = &options_;
  t.cancel = cancel;
  t.on_head = &on_head;
  t.on_data = &on_data;

  // A line break inside a name or value would start another header on the wire, so such a request
  // is refused before a handle is taken.
  for (const auto& [k, v] : req.headers) {
    if (!header_safe(k) || !header_safe(v))
      return unexpected(StreamFailure{{TransportError::Kind::Other, "valor de cabeçalho inválido"}, false});
  }
  if (req.url.find('\0') != std::string::npos)
    return unexpected(StreamFailure{{TransportError::Kind::Other, "URL inválida"}, false});

  CURL* h = static_cast<CURL*>(take_handle());
  if (!h) return unexpected(StreamFailure{{TransportError::Kind::Other, "falha ao criar o manipulador do libcurl"}, false});
  // Clears the options of the handle's previous exchange but keeps its open connections, so every
  // option must be set again below.
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (options_.total_timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);

  struct curl_slist* list = nullptr;
  bool has_accept = false;
  for (const auto& [k, v] : req.headers) {
    std::string line = k + ": " + v;
    if (strcasecmp(k.c_str(), "accept") == 0) has_accept = true;
    list = curl_slist_append(list, line.c_str());
  }
  if (!has_accept) list = curl_slist_append(list, "Accept: */*");
  // An empty value removes the header: libcurl would otherwise send "Expect: 100-continue" with
  // larger bodies and wait for the server's go-ahead.
  list = curl_slist_append(list, "Expect:");

  switch (req.method) {
    case Method::Get:
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
    case Method::Put:
    case Method::Delete:
      // Changes only the method word in the request line. The POST option below supplies the body,
      // so a PUT with a body is sent like a POST but named PUT.
      if (req.method != Method::Post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, std::string(method_name(req.method)).c_str());
      if (req.body || req.method == Method::Post) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        const std::string& b = req.body ? *req.body : std::string();
        // The size must be set before COPYPOSTFIELDS, which copies that many bytes; a body with
        // NUL bytes would otherwise be cut at the first one.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, b.c_str());
        if (!req.body) list = curl_slist_append(list, "Content-Type:");
      }
      break;
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  t.last_activity = Clock::now();
  CURLcode code = curl_easy_perform(h);
  curl_slist_free_all(list);

  Expected<void, StreamFailure> result;
  // A callback's stop surfaces as CURLE_WRITE_ERROR but is a success for the caller. Other codes
  // become failures, and after_head records whether a full head had arrived.
  if (code != CURLE_OK && !(t.stopped_by_caller && code == CURLE_WRITE_ERROR)) {
    if (t.stopped_by_caller) {
      // Stopped by a callback: not a failure of the exchange.
    } else {
      result = unexpected(StreamFailure{classify(code, t, errbuf), t.head_done});
    }
  } else if (!t.head_done && !t.stopped_by_caller) {
    result = unexpected(StreamFailure{{TransportError::Kind::Other, "resposta sem cabeçalho"}, false});
  }
  // The list is already freed and errbuf ends with this call, so the handle must let go of both
  // before another thread can take it.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  give_back(h);
  return result;
}

Expected<HttpResponse, TransportError> HttpClient::perform(const HttpRequest& req, const std::atomic<bool>* cancel) {
  HttpResponse resp;
  bool too_large = false;
  std::function<bool(const HttpHead&)> head = [&](const HttpHead& h) {
    resp.head = h;
    // With discard_success_body a 204 stops here and stream() reports success with an empty body;
    // a 404 goes on, so its error text is still read.
    return !(req.discard_success_body && h.status >= 200 && h.status <= 299);
  };
  std::function<bool(std::string_view)> data = [&](std::string_view piece) {
    // Exactly 67,108,864 bytes still fit. A piece that would pass this is dropped whole, and the
    // earlier ones stay in the body.
    if (resp.body.size() + piece.size() > kMaxBody) {
      too_large = true;
      return false;
    }
    resp.body.append(piece);
    return true;
  };
  auto r = stream(req, head, data, cancel);
  if (!r) {
    // Without a full head there is no reply to return. After it, the caller gets the head and the
    // partial body, with the failure in body_error.
    if (!r.error().after_head) return unexpected(std::move(r.error().error));
    resp.body_error = std::move(r.error().error);
  } else if (too_large) {
    resp.body_error = TransportError{TransportError::Kind::Other, "corpo da resposta grande demais"};
  }
  return resp;
}

awaitable<Expected<HttpResponse, TransportError>> HttpClient::perform_async(HttpRequest req) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  // The flag is shared by this handler and the job, so neither depends on the other's lifetime;
  // on_progress reads it on the pool thread.
  if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) { cancel->store(true); });
  auto self = shared_from_this();
  // A named lambda: g++ 12 may destroy a temporary inside a co_await expression twice.
  auto job = [self, req = std::move(req), cancel]() { return self->perform(req, cancel.get()); };
  auto pool = Runtime::global().blocking_executor();
  auto result = co_await run_blocking_on(pool, std::move(job));
  if (slot.is_connected()) slot.clear();
  co_return result;
}

}  // namespace dc::backend
