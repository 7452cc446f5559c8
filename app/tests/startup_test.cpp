// Runs the real program in temporary folders.
#include "app/tests/support/testbed.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace {

using dc::testing::run_program;
using dc::testing::TempDir;
using dc::testing::write_file;

// Overrides for run_program: a value is set, while nullopt removes the variable from the inherited
// environment. That keeps settings in the developer's shell from changing the expected output.
std::map<std::string, std::optional<std::string>> base_env() {
  return {{"QT_QPA_PLATFORM", "offscreen"},
          {"DESK_CAST_UI_EXIT_AFTER_MS", "50"},
          {"DESK_CAST_BACKEND", std::nullopt},
          {"DESK_CAST_WEB", std::nullopt},
          {"DESK_CAST_LOG", std::nullopt},
          {"DESK_CAST_LOG_STYLE", "never"},
          {"XDG_RUNTIME_DIR", std::nullopt}};
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(Startup, EnvFileWarningsAndStartLines) {
  TempDir dir;
  // The expected messages contain the full path, so symlinks in the temporary folder are resolved
  // first; otherwise the text could differ from the folder the program sees.
  auto env_path = std::filesystem::canonical(dir.path()) / ".env";
  write_file(env_path,
             "# backend local\n"
             "export DESK_CAST_BACKEND = http://127.0.0.1:9/ \n"
             "isto não tem igual\n"
             "DESK_CAST_WEB=http://do-arquivo\n"
             "=sem chave\n"
             "DESK_CAST_BACKEND=http://segunda-vez\n");
  auto env = base_env();
  env["DESK_CAST_WEB"] = "  ";  // present (blank): the file's value is not applied
  auto r = run_program(dc::testing::host_binary(), dir.path(), env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string p = env_path.string();
  EXPECT_NE(r.err.find("aviso: " + p + ":3: esperado CHAVE=valor; linha ignorada\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("aviso: " + p + ":5: chave vazia; linha ignorada\n"), std::string::npos) << r.err;
  EXPECT_EQ(count(r.err, "aviso: "), 2) << r.err;
  // The warnings come before any log line.
  EXPECT_LT(r.err.find("aviso: "), r.err.find("desk_cast_host"));
  EXPECT_NE(r.err.find("variáveis lidas de " + p + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("iniciando o app do host (backend: http://127.0.0.1:9, login: http://127.0.0.1:9)\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("desk_cast_host"), std::string::npos);
}

TEST(Startup, WithoutEnvFileNothingIsReported) {
  TempDir dir, bin_dir;
  // The program beside no .env either: run a copy from a folder of its own.
  auto copy = bin_dir / "desk-cast-host";
  std::filesystem::copy_file(dc::testing::host_binary(), copy);
  auto env = base_env();
  // Both trailing slashes have to go, not just one.
  env["DESK_CAST_BACKEND"] = "http://api.example//";
  auto r = run_program(copy, dir.path(), env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("variáveis lidas"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("aviso"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("iniciando o app do host (backend: http://api.example, login: http://api.example)"), std::string::npos)
      << r.err;
}

TEST(Startup, UnreadableWorkingFolderFileFallsBackBesideTheProgram) {
  TempDir dir, bin_dir;
  auto copy = bin_dir / "desk-cast-host";
  std::filesystem::copy_file(dc::testing::host_binary(), copy);
  // The byte 0xff cannot occur in UTF-8, which makes the file unreadable as text although it
  // exists and opens.
  write_file(dir / ".env", "DESK_CAST_BACKEND=http://da-pasta\xff\n");
  auto beside = std::filesystem::canonical(bin_dir.path()) / ".env";
  write_file(beside, "DESK_CAST_BACKEND=http://ao-lado\nDESK_CAST_LOG=warn\n");
  auto r = run_program(copy, dir.path(), base_env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The filter came from the file and admits no info line.
  EXPECT_EQ(r.err.find("iniciando"), std::string::npos) << r.err;

  // The second run leaves out the log filter, so the info lines appear and reveal which file was
  // used.
  write_file(beside, "DESK_CAST_BACKEND=http://ao-lado\n");
  r = run_program(copy, dir.path(), base_env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("variáveis lidas de " + beside.string()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(backend: http://ao-lado, login: http://ao-lado)"), std::string::npos) << r.err;
}

TEST(Startup, GuiFailureGivesErrorLineAndStatusOne) {
  TempDir dir;
  auto env = base_env();
  // Removing the offscreen platform as well as both display variables leaves the toolkit with no
  // screen to open.
  env["QT_QPA_PLATFORM"] = std::nullopt;
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  auto r = run_program(dc::testing::host_binary(), dir.path(), env);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  // The leading line feed in the search text requires at least one line of output before the
  // error; the next check requires the error to be the last thing written.
  EXPECT_NE(r.err.find("\nError: Graphics(\""), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\")\n")) << r.err;
}

}  // namespace

namespace {

// SIGPIPE is ignored by the running program (bit 13 of SigIgn in /proc/<pid>/status).
TEST(Startup, BrokenPipesDoNotEndTheProgram) {
  TempDir dir;
  // Forks directly because run_program returns after the process has ended, while this check needs
  // it alive to read its /proc entry.
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // 30 seconds outlasts the polling below, which takes about 10, so the program does not quit
    // while it is being watched.
    setenv("DESK_CAST_UI_EXIT_AFTER_MS", "30000", 1);
    // An ignored signal stays ignored across exec, so without this reset a test runner that
    // ignores SIGPIPE would make the check pass by itself.
    signal(SIGPIPE, SIG_DFL);  // the program must ignore it by itself
    std::string prog = dc::testing::host_binary().string();
    execl(prog.c_str(), prog.c_str(), nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  bool ignored = false;
  // Polls because the handler is installed some time after exec: up to 500 rounds of 20 ms.
  for (int i = 0; i < 500 && !ignored; ++i) {
    std::string status = dc::testing::read_file("/proc/" + std::to_string(pid) + "/status");
    auto p = status.find("SigIgn:");
    if (p != std::string::npos) {
      // Skips the seven characters of "SigIgn:"; stoull passes over the tab and stops at the end
      // of the line.
      unsigned long long mask = std::stoull(status.substr(p + 7), nullptr, 16);
      // The mask starts at signal 1 in its lowest bit, so signal 13 is tested with 1 << 12, or
      // 0x1000.
      ignored = mask & (1ull << (SIGPIPE - 1));
    }
    if (!ignored) usleep(20000);
  }
  // The child is killed and reaped before the expectation, so a failed check leaves no process
  // behind in the folder about to be removed.
  kill(pid, SIGKILL);
  int st;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(ignored);
}

}  // namespace

#include "app/ui/run.h"
#include "base/log.h"

#include <QLoggingCategory>

namespace {

// One category already begins with "qt." and keeps its name as the target; the other does not, and
// the expectations below show it gaining that prefix.
Q_LOGGING_CATEGORY(dcTextCategory, "qt.text.layout")
Q_LOGGING_CATEGORY(dcOtherCategory, "kwin.effects")

// The toolkit's messages reach our logger under targets of their own, at the matching level.
TEST(Startup, ToolkitMessagesGoThroughTheLogger) {
  dc::ui::route_toolkit_messages();
  dc::log::Capture logs;
  qCWarning(dcTextCategory, "fonte ausente");
  qCCritical(dcOtherCategory, "falhou");
  qCDebug(dcOtherCategory, "detalhe");
  // The handler is global to the process, so Qt's default is put back before other tests run.
  qInstallMessageHandler(nullptr);
  EXPECT_TRUE(logs.contains(dc::log::Level::Warn, "qt.text.layout", "fonte ausente"));
  EXPECT_TRUE(logs.contains(dc::log::Level::Error, "qt.kwin.effects", "falhou"));
  EXPECT_TRUE(logs.contains(dc::log::Level::Debug, "qt.kwin.effects", "detalhe"));
  // Under the default filter the text components speak only from warn up.
  EXPECT_FALSE(dc::log::Filter::builtin_default().enabled(dc::log::Level::Info, "qt.text.layout"));
}

}  // namespace
