/*
 * Keeps the session on disk between runs, as one JSON file in the data folder whose token field
 * holds sealed bytes in base64. Saving seals the token and loading opens it again; a missing or
 * unreadable file means no session, not an error for the caller.
 */
#include "app/auth.h"

#include "app/platform/secret_store.h"
#include "app/settings.h"
#include "app/util/text.h"
#include "base/log.h"

#include <filesystem>

namespace dc::auth {

namespace {

constexpr std::string_view kTarget = "app::auth";

// The token behind a stored text: sealed data that opens to UTF-8, else the text itself.
std::string recover_token(const std::string& stored) {
  if (auto sealed = platform::base64_decode(stored)) {
    if (auto clear = platform::unprotect(*sealed); clear && text::is_valid_utf8(*clear)) return *clear;
  }
  return stored;
}

}  // namespace

std::optional<backend::Session> load_session() {
  auto dir = settings::data_dir();
  if (!dir) return std::nullopt;
  auto bytes = settings::read_file(*dir / kSessionFile);
  if (!bytes) return std::nullopt;
  auto session = backend::Session::deserialize(*bytes);
  if (!session) {
    log::warn(kTarget, "sessão guardada ilegível, entre de novo: {}", session.error());
    return std::nullopt;
  }
  session->token = recover_token(session->token);
  if (session->token.empty()) return std::nullopt;
  return std::move(*session);
}

void save_session(const backend::Session& session) {
  auto dir = settings::data_dir();
  if (!dir) return;
  // Sealing comes first, so a failure here leaves an earlier file untouched and never writes the
  // token in clear.
  auto sealed = platform::protect(session.token);
  if (auto* err = std::get_if<platform::ProtectError>(&sealed)) {
    log::warn(kTarget, "não foi possível guardar a sessão: {}", err->message);
    return;
  }
  // The copy takes the sealed token; the caller's session keeps the clear one.
  backend::Session stored = session;
  stored.token = platform::base64_encode(std::get<std::string>(sealed));
  if (auto ec = settings::write_atomic(*dir / kSessionFile, stored.to_pretty_json()))
    log::warn(kTarget, "não foi possível guardar a sessão: {}", settings::error_text(ec));
}

void clear_session() {
  auto dir = settings::data_dir();
  if (!dir) return;
  std::error_code ec;
  // This overload reports through ec instead of throwing, so a file that is already gone is no
  // error.
  std::filesystem::remove(*dir / kSessionFile, ec);
}

}  // namespace dc::auth
