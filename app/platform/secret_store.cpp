/*
 * Seals short byte strings with AES-256-GCM under a random key held by the Secret Service.
 * protect() goes through obtain_key, which creates and stores the key if the lookup finds none,
 * while unprotect() only looks it up. The key is stored as base64 because the service's password
 * calls take text. Both directions must agree on the byte layout and on feeding the version byte
 * to the cipher as authenticated data.
 */
#include "app/platform/secret_store.h"

#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace dc::platform {

namespace {

constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

// Static, so the returned pointer stays valid for the life of the process.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "net.deskcast.Host.SessionKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* kPurpose = "session-token";

// Takes ownership of `error` and frees it; null yields a generic text.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "erro desconhecido";
  if (error) g_error_free(error);
  return text;
}

// The stored key, or none; `error` is set when the Secret Service could not be asked.
std::optional<std::string> lookup_key(std::string* error) {
  GError* err = nullptr;
  gchar* text = secret_password_lookup_sync(key_schema(), nullptr, &err, "purpose", kPurpose, nullptr);
  if (err) {
    if (error) *error = take_error(err);
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  auto key = base64_decode(text);
  secret_password_free(text);
  // A stored text that does not decode to exactly 32 bytes counts as no key, so obtain_key makes a
  // new one.
  if (!key || key->size() != kKeyLen) return std::nullopt;
  return key;
}

std::variant<std::string, ProtectError> obtain_key() {
  std::string error;
  if (auto key = lookup_key(&error)) return *key;
  // Stop here when the service could not be asked. Going on could replace an existing key, and
  // data sealed under it could no longer be opened.
  if (!error.empty()) return ProtectError{"Secret Service indisponível: " + error};
  std::string key(kKeyLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), kKeyLen) != 1)
    return ProtectError{"falha ao gerar a chave"};
  GError* err = nullptr;
  std::string encoded = base64_encode(key);
  gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "desk-cast host: chave da sessão",
                                           encoded.c_str(), nullptr, &err, "purpose", kPurpose, nullptr);
  // The key is handed out only once it is stored; otherwise the data sealed with it could not be
  // opened later.
  if (!ok || err) return ProtectError{"Secret Service indisponível: " + take_error(err)};
  return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 32 bytes give 4 * 11 = 44.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is
  // not counted in n.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Empty text gives none, so an encoded empty string does not decode back to an empty one.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (char c : text) {
    // EVP_DecodeBlock tolerates blanks around the text; this check refuses them.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '=';
    if (!ok) return std::nullopt;
  }
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, which must be cut off: a 44-character key
  // decodes to 33 bytes, less one "=" leaves 32.
  std::size_t pad = 0;
  if (text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // "=" is only valid as trailing padding.
  if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::variant<std::string, ProtectError> protect(std::string_view clear) {
  auto key = obtain_key();
  if (auto* e = std::get_if<ProtectError>(&key)) return *e;
  const std::string& k = std::get<std::string>(key);

  // 100 clear bytes give 1 + 12 + 100 + 16 = 129.
  std::string out(1 + kNonceLen + clear.size() + kTagLen, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  p[0] = kVersion;
  unsigned char* nonce = p + 1;
  unsigned char* body = nonce + kNonceLen;
  // A new nonce for each call, since GCM breaks down when one repeats under the same key.
  if (RAND_bytes(nonce, kNonceLen) != 1) return ProtectError{"falha ao gerar o nonce"};
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  // The order matters: cipher, nonce length, then key and nonce, then the authenticated byte (null
  // output), then the data. The tag exists only after the final step. GCM adds no padding, so the
  // ciphertext is as long as `clear` and the tag starts right behind it.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(k.data()), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, p, 1) != 1 ||  // the version byte is authenticated too
      EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                        static_cast<int>(clear.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, body + clear.size()) != 1)
    return ProtectError{"falha na cifra AES-256-GCM"};
  return out;
}

std::optional<std::string> unprotect(std::string_view sealed) {
  // 29 bytes is the size of a sealed empty string. The check also keeps the body_len subtraction
  // from wrapping.
  if (sealed.size() < 1 + kNonceLen + kTagLen || static_cast<unsigned char>(sealed[0]) != kVersion)
    return std::nullopt;
  auto key = lookup_key(nullptr);
  if (!key) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* nonce = p + 1;
  const unsigned char* body = nonce + kNonceLen;
  std::size_t body_len = sealed.size() - 1 - kNonceLen - kTagLen;
  std::string clear(body_len, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0;
  auto* out = reinterpret_cast<unsigned char*>(clear.data());
  // Mirrors the steps of protect(). DecryptUpdate writes bytes before they are authenticated; the
  // tag must be set before DecryptFinal, which compares it, and `clear` is returned only after
  // that succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, p, 1) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(body_len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, const_cast<unsigned char*>(body + body_len)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1)
    return std::nullopt;
  return clear;
}

}  // namespace dc::platform
