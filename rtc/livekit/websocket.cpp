/*
 * Opens a WebSocket over plain TCP or TLS and hides the difference behind one interface.
 * parse_server_url turns text into a ServerUrl; connect resolves it, opens TCP, does the TLS
 * handshake if needed, then sends the upgrade. Failures come back as results with a readable
 * message, and a declined upgrade also quotes a filtered piece of the server's reply.
 * WebSocketImpl holds the stream logic for both transports, while TlsHolder adds ownership of the
 * TLS context. After connect, reads, writes and closing all work on the same stream, so they
 * belong on the executor it was created with.
 */
#include "rtc/livekit/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace dc::rtc::livekit {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
// Makes each asynchronous call return its error code in a tuple instead of throwing, so failures
// can become Result or Status values.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7f can have.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Only parses the text, with no name lookup. The answer decides whether the certificate is matched
// by IP address or by host name.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t utf8_sequence(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Needs a non-empty view; body_excerpt calls it only while input remains.
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t n;
  unsigned char min = 0x80, max = 0xbf;  // the range of the second byte
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII characters.
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3;
    // A smaller second byte would encode a value below U+0800, which must use two bytes.
    if (lead == 0xe0) min = 0xa0;
    if (lead == 0xed) max = 0x9f;  // no surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4;
    // Below 0x90 the value would fit in three bytes; after 0xf4, a second byte above 0x8f would
    // pass U+10FFFF.
    if (lead == 0xf0) min = 0x90;
    if (lead == 0xf4) max = 0x8f;
  } else {
    return 0;
  }
  // The length test comes first, so a sequence cut off at the end of the input is refused before
  // its missing bytes are read.
  if (s.size() < n || byte(1) < min || byte(1) > max) return 0;
  for (size_t i = 2; i < n; ++i)
    if (byte(i) < 0x80 || byte(i) > 0xbf) return 0;
  return n;
}

// A short printable excerpt of a refusal's body (at most 200 bytes of whole UTF-8 characters; control
// characters and bytes that are not UTF-8 become spaces); anything that looks like a token is cut off.
std::string body_excerpt(const std::string& body) {
  constexpr size_t kMax = 200;
  std::string out;
  std::string_view rest(body);
  while (!rest.empty()) {
    size_t n = utf8_sequence(rest);
    if (n == 0) {
      // A bad byte is skipped alone, so decoding resumes at the very next one: 0xc3 followed by a
      // space gives two spaces, one for each byte.
      n = 1;
      if (out.size() + 1 > kMax) break;
      out.push_back(' ');
    } else {
      // The limit is tested before appending, so a character that would cross it ends the excerpt
      // whole: 199 bytes plus a two-byte character stops at 199.
      if (out.size() + n > kMax) break;
      unsigned char u = static_cast<unsigned char>(rest[0]);
      if (n == 1 && (u < 0x20 || u == 0x7f))
        out.push_back(' ');
      else
        out.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  // Everything from a marker to the end is dropped, not just the token, because where the token
  // ends is unknown. For "invalid token: eyJx" this leaves "invalid token: ", and the trimming
  // below removes the space.
  for (const char* marker : {"access_token", "token=", "eyJ"}) {
    auto pos = out.find(marker);
    if (pos != std::string::npos) out.erase(pos);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string refusal_text(unsigned status, const std::string& body) {
  std::string what;
  if (status == 401)
    what = fmt::format("token de acesso recusado pelo servidor (HTTP {})", status);
  else if (status == 403)
    what = fmt::format("acesso negado pelo servidor (HTTP {})", status);
  else
    what = fmt::format("o servidor recusou a conexão (HTTP {})", status);
  // The excerpt can be empty even for a non-empty body, for instance one of blanks or one starting
  // with a marker; the colon is then left out too.
  auto excerpt = body_excerpt(body);
  if (!excerpt.empty()) what += ": " + excerpt;
  return what;
}

std::string host_header(const ServerUrl& url) {
  // ServerUrl keeps IPv6 hosts without brackets, but the Host header needs them to tell address
  // from port: "::1" with port 9443 becomes "[::1]:9443".
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  bool default_port = (url.tls && url.port == "443") || (!url.tls && url.port == "80");
  return default_port ? host : host + ":" + url.port;
}

// Next is the transport below the WebSocket layer. The constructor passes its arguments down to
// it: an executor for plain TCP, an executor and a TLS context for TLS.
template <class Next>
class WebSocketImpl final : public WebSocket {
 public:
  template <class... A>
  explicit WebSocketImpl(A&&... args) : ws_(std::forward<A>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }

  awaitable<Result<std::string>> read() override {
    beast::flat_buffer buffer;
    // Completes with one whole message, however many frames it came in. The buffer is new for each
    // call, so nothing carries over between messages.
    auto [ec, n] = co_await ws_.async_read(buffer, use_tuple);
    if (ec) {
      // The peer's close frame carries a code worth reporting; other errors mean the connection
      // broke without one.
      if (ec == websocket::error::closed) {
        auto reason = ws_.reason();
        co_return Result<std::string>::failure(
            fmt::format("conexão de sinalização fechada pelo servidor (código {})", static_cast<int>(reason.code)));
      }
      co_return Result<std::string>::failure("conexão de sinalização perdida: " + ec.message());
    }
    co_return beast::buffers_to_string(buffer.data());
  }

  awaitable<Status> write(const std::string& bytes) override {
    ws_.binary(true);
    // The buffer only refers to the caller's string, which must stay alive and unchanged until
    // this coroutine finishes.
    auto [ec, n] = co_await ws_.async_write(asio::buffer(bytes), use_tuple);
    if (ec) co_return Status("falha ao enviar na sinalização: " + ec.message());
    co_return Status();
  }

  awaitable<void> close() override {
    // The close handshake is possible only on an open WebSocket. Its result is ignored because
    // abort closes the socket either way.
    if (ws_.is_open()) {
      websocket::close_reason reason(websocket::close_code::normal);
      co_await ws_.async_close(reason, use_tuple);
    }
    abort();
  }

  void abort() override {
    boost::system::error_code ec;
    // The error is dropped on purpose: closing a socket that is already closed changes nothing, so
    // abort may be called repeatedly.
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  websocket::stream<Next> ws_;
};

using PlainSocket = WebSocketImpl<beast::tcp_stream>;
using TlsSocket = WebSocketImpl<beast::ssl_stream<beast::tcp_stream>>;

// Keeps the TLS context alive as long as the stream that uses it.
class TlsHolder final : public WebSocket {
 public:
  TlsHolder(std::shared_ptr<ssl::context> ctx, std::shared_ptr<TlsSocket> socket)
      : ctx_(std::move(ctx)), socket_(std::move(socket)) {}
  awaitable<Result<std::string>> read() override { return socket_->read(); }
  awaitable<Status> write(const std::string& bytes) override { return socket_->write(bytes); }
  awaitable<void> close() override { return socket_->close(); }
  void abort() override { socket_->abort(); }

 private:
  // Declared before socket_ and therefore destroyed after it, since members are destroyed in
  // reverse order.
  std::shared_ptr<ssl::context> ctx_;
  std::shared_ptr<TlsSocket> socket_;
};

template <class Impl>
void set_decorator(Impl& impl, std::chrono::milliseconds timeout) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = timeout;
  // A quiet connection is not ended by the stream itself; only the opening and closing handshakes
  // are timed.
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  impl.ws().set_option(t);
  impl.ws().set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(http::field::user_agent, "desk-cast-host"); }));
}

awaitable<Result<tcp::resolver::results_type>> resolve(const asio::any_io_executor& ex, const ServerUrl& url) {
  tcp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(url.host, url.port, use_tuple);
  if (ec) co_return Result<tcp::resolver::results_type>::failure(fmt::format("endereço {} não encontrado: {}", url.host, ec.message()));
  co_return results;
}

}  // namespace

Result<ServerUrl> parse_server_url(std::string_view text) {
  ServerUrl url;
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return Result<ServerUrl>::failure("endereço do servidor sem esquema (wss://)");
  auto scheme = lower(text.substr(0, scheme_end));
  if (scheme == "wss" || scheme == "https")
    url.tls = true;
  else if (scheme == "ws" || scheme == "http")
    url.tls = false;
  else
    return Result<ServerUrl>::failure("esquema de endereço não suportado: " + scheme);
  auto rest = text.substr(scheme_end + 3);
  if (rest.find_first_of("?#") != std::string_view::npos)
    return Result<ServerUrl>::failure("o endereço do servidor não pode ter consulta nem fragmento");
  auto slash = rest.find('/');
  // Without a slash the position is npos, so substr takes the whole rest as the authority.
  auto authority = rest.substr(0, slash);
  std::string path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (authority.find('@') != std::string_view::npos)
    return Result<ServerUrl>::failure("o endereço do servidor não pode ter usuário");
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    // The brackets delimit the host, so the colons inside an IPv6 address are not taken for the
    // port separator. Only nothing or ":port" may follow.
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Result<ServerUrl>::failure("endereço IPv6 sem ']'");
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Result<ServerUrl>::failure("endereço do servidor inválido");
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return Result<ServerUrl>::failure("endereço do servidor sem host");
  if (port.empty()) port = url.tls ? "443" : "80";
  // The order matters: at most five digits and nothing else reach std::stoul, so it can neither
  // throw nor overflow before the range test.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535)
    return Result<ServerUrl>::failure("porta inválida no endereço do servidor");
  url.host = std::string(host);
  url.port = std::string(port);
  url.path = path;
  return url;
}

std::string redact_url(std::string_view url) {
  auto cut = url.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, cut)) + "?…";
}

// The reference parameters are read again after suspension points, so the caller must keep them
// alive until the coroutine finishes.
awaitable<Result<std::shared_ptr<WebSocket>>> WebSocket::connect(const asio::any_io_executor& ex, const ServerUrl& url,
                                                                 const std::string& target,
                                                                 const WebSocketOptions& options) {
  using R = Result<std::shared_ptr<WebSocket>>;
  auto endpoints = co_await resolve(ex, url);
  if (!endpoints) co_return R::failure(endpoints.error());
  std::string host = host_header(url);

  if (!url.tls) {
    auto socket = std::make_shared<PlainSocket>(ex);
    socket->ws().read_message_max(options.max_message);
    auto& lowest = beast::get_lowest_layer(socket->ws());
    lowest.expires_after(options.timeout);
    auto [ec, ep] = co_await lowest.async_connect(endpoints.value(), use_tuple);
    if (ec) co_return R::failure(fmt::format("não foi possível conectar a {}:{}: {}", url.host, url.port, ec.message()));
    // The TCP timer must be off before the WebSocket stream's own timer takes over. The upgrade
    // therefore gets a fresh period of the same length.
    lowest.expires_never();
    set_decorator(*socket, options.timeout);
    websocket::response_type response;
    auto [hec] = co_await socket->ws().async_handshake(response, host, target, use_tuple);
    // The server answered, but not with a switch of protocols; its status and body explain why.
    // Other errors have no usable response.
    if (hec == websocket::error::upgrade_declined)
      co_return R::failure(refusal_text(response.result_int(), response.body()));
    if (hec) co_return R::failure("falha ao abrir a sinalização: " + hec.message());
    co_return std::shared_ptr<WebSocket>(socket);
  }

  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // Rules out everything older than TLS 1.2.
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code cec;
  ctx->set_default_verify_paths(cec);
  if (!options.ca_file.empty()) {
    // Adds to the same store as the default paths, so the extra CA file extends the system's
    // authorities.
    ctx->load_verify_file(options.ca_file, cec);
    if (cec) co_return R::failure(fmt::format("não foi possível ler o arquivo de certificados {}: {}", options.ca_file, cec.message()));
  }
  ctx->set_verify_mode(ssl::verify_peer);

  auto socket = std::make_shared<TlsSocket>(ex, *ctx);
  socket->ws().read_message_max(options.max_message);
  // The expected identity must be set before the TLS handshake, because OpenSSL checks it together
  // with the certificate chain.
  SSL* native = socket->ws().next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(native);
  if (is_ip_literal(url.host)) {
    // An IP address is compared with the certificate's address entries. No server name is sent, as
    // that TLS extension does not allow IP literals.
    X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str());
  } else {
    // A wildcard must stand for a whole label: "*.example.com" can match, "f*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size());
    SSL_set_tlsext_host_name(native, url.host.c_str());
  }

  auto& lowest = beast::get_lowest_layer(socket->ws());
  // This one deadline spans both the TCP connect and the TLS handshake.
  lowest.expires_after(options.timeout);
  auto [ec, ep] = co_await lowest.async_connect(endpoints.value(), use_tuple);
  if (ec) co_return R::failure(fmt::format("não foi possível conectar a {}:{}: {}", url.host, url.port, ec.message()));
  auto [tec] = co_await socket->ws().next_layer().async_handshake(ssl::stream_base::client, use_tuple);
  if (tec) {
    // When the certificate was the cause, its verification error says more than the general
    // handshake error.
    long verify = SSL_get_verify_result(native);
    std::string detail = verify != X509_V_OK ? X509_verify_cert_error_string(verify) : tec.message();
    co_return R::failure("falha na verificação TLS do servidor: " + detail);
  }
  lowest.expires_never();
  set_decorator(*socket, options.timeout);
  websocket::response_type response;
  auto [hec] = co_await socket->ws().async_handshake(response, host, target, use_tuple);
  if (hec == websocket::error::upgrade_declined)
    co_return R::failure(refusal_text(response.result_int(), response.body()));
  if (hec) co_return R::failure("falha ao abrir a sinalização: " + hec.message());
  co_return std::shared_ptr<WebSocket>(std::make_shared<TlsHolder>(std::move(ctx), std::move(socket)));
}

}  // namespace dc::rtc::livekit
