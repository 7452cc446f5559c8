#include "app/startup.h"

#include "app/backend/config.h"
#include "app/dotenv.h"
#include "app/install_hook.h"
#include "app/ui/run.h"
#include "base/log.h"

#include <openssl/ssl.h>

#include <malloc.h>

#include <csignal>
#include <cstdio>

namespace dc::startup {

void install_crypto_provider() {
  OPENSSL_init_ssl(0, nullptr);
  backend::global_http_init();
}

int main_entry() {
  // Captures, encoders and peer connections start and end threads all the time; with glibc's default of up
  // to eight arenas per core, memory they freed stays spread over many arenas and the process keeps growing.
  mallopt(M_ARENA_MAX, 2);
  // A peer that closes a socket early must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  install::run_startup_hook();
  auto env_file = dotenv::load();
  install_crypto_provider();
  log::init_from_env();
  if (env_file) log::info("desk_cast_host", "variáveis lidas de {}", env_file->string());
  {
    auto config = backend::BackendConfig::from_env();
    log::info("desk_cast_host", "iniciando o app do host (backend: {}, login: {})", config.api_base, config.web_base);
  }
  auto outcome = ui::run();
  if (!outcome) {
    std::fprintf(stderr, "Error: %s\n", outcome.error().debug().c_str());
    return 1;
  }
  return 0;
}

}  // namespace dc::startup
