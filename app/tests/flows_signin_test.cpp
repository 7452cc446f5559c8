// Sign-in driven from the control: the message, the real browser sign-in whose task opens a headless
// Chromium (through xdg-open and $BROWSER) against the testbed backend, the signed-in state and the session
// saved in the data folder (its key in the Secret Service of the keyring wrapper).
#include "app/auth.h"
#include "app/control/adapters/system_ports.h"
#include "app/control/boot.h"
#include "app/tests/control_fakes.h"
#include "app/tests/data_folder.h"
#include "app/tests/support/testbed.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

namespace dc::control::testing {
namespace {

namespace fs = std::filesystem;
using dc::testing::EnvVar;

TEST(FlowsSignIn, BrowserSignInFromTheControlSavesTheSession) {
  dc::testing::TestBackend server;
  server.control("POST", "/_control/signin", nlohmann::json{{"strict", true}});
  dc::testing::TempDir dir;
  dc::testing::TempDataFolder data;
  // xdg-open without a desktop hands the URL to $BROWSER.
  EnvVar display("DISPLAY", std::nullopt), wayland("WAYLAND_DISPLAY", std::nullopt),
      desktop("XDG_CURRENT_DESKTOP", std::nullopt), session("DESKTOP_SESSION", std::nullopt);
  EnvVar browser("BROWSER", (dc::testing::testbed_dir() / "browser" / "open-headless").string());
  EnvVar dom("DC_BROWSER_DOM", (dir.path() / "dom.html").string());
  EnvVar pidfile("DC_BROWSER_PIDFILE", (dir.path() / "browser.pid").string());
  fs::create_directories(dir.path() / "tmp");
  EnvVar tmp("TMPDIR", (dir.path() / "tmp").string());
  struct KillBrowser {
    fs::path file;
    ~KillBrowser() {
      std::ifstream in(file);
      int pgid = 0;
      if (in >> pgid && pgid > 1) ::kill(-pgid, SIGKILL);
    }
  } kill_browser{dir.path() / "browser.pid"};

  Runtime rt{2, 2};
  Fixture f;
  f.app.session.reset();
  f.app.login_notice = "Não foi possível entrar: antes";
  f.app.ports.login = std::make_shared<BrowserLogin>(backend::BackendConfig::make(server.http_base()), rt.executor());
  f.app.ports.files = std::make_shared<DataFiles>();
  ASSERT_EQ(screen_of(f.app), Screen::SignedOut);

  Command c = f.send(msg::StartLogin{});
  ASSERT_TRUE(f.app.login);
  EXPECT_EQ(screen_of(f.app), Screen::WaitingForBrowser);
  EXPECT_TRUE(f.app.login->url.starts_with(server.http_base())) << f.app.login->url;
  const Task* t = find_task(c, "complete_login");
  ASSERT_TRUE(t) << describe(c);
  // The task itself opens the browser, which signs in and comes back to the local listener.
  auto out = run_task(*t);
  ASSERT_EQ(out.size(), 1u);
  auto* finished = std::get_if<msg::LoginFinished>(&out[0]);
  ASSERT_TRUE(finished);
  ASSERT_TRUE(std::holds_alternative<backend::Session>(finished->result)) << std::get<std::string>(finished->result);
  f.send(std::move(out[0]));

  ASSERT_TRUE(f.app.session);
  EXPECT_FALSE(f.app.login);
  EXPECT_FALSE(f.app.login_notice);
  EXPECT_TRUE(f.app.ready_since);
  EXPECT_EQ(screen_of(f.app), Screen::Ready);
  EXPECT_TRUE(f.app.session->token.starts_with("sessao-")) << f.app.session->token;
  EXPECT_EQ(f.app.session->account.name, "Ana Teste");
  EXPECT_EQ(server.control("GET", "/_control/signin")["exchanged"], 1);

  // The next start reads the same session back.
  auto saved = auth::load_session();
  ASSERT_TRUE(saved) << "no session in the data folder";
  EXPECT_EQ(saved->token, f.app.session->token);
  EXPECT_EQ(saved->account, f.app.session->account);
  f.send(msg::DismissReady{});
  EXPECT_EQ(screen_of(f.app), Screen::Main);
  rt.shutdown();
}

}  // namespace
}  // namespace dc::control::testing
