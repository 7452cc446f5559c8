// The saved session "conta.json" with its token sealed through the Secret Service.
// Run on a private bus with a keyring (testbed/keyring/run-with-keyring), except NoSecretService.*,
// which runs where no Secret Service answers.
#include "app/auth.h"

#include "app/platform/secret_store.h"
#include "app/tests/data_folder.h"
#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;

// Non-ASCII letters, embedded quotes and a negative id make this value hard to store, so the
// equality checks below cover escaping and UTF-8 as well. The token holds both "sessao" and
// "Ωmega", the two pieces that tests search for to prove it is not stored in clear.
dc::backend::Session sample() {
  dc::backend::Session s;
  s.token = "sessao-Ωmega-\"123\"";
  s.account.id = -7;
  s.account.email = "joão@example.com";
  s.account.name = "João \"Zé\" Ñandú";
  s.account.plan = "pro";
  s.account.plan_name = "Profissional";
  return s;
}

// Loads the session in a new process and returns what it found as pretty JSON ("none" when nothing).
std::string load_in_new_process(const fs::path& out) {
  // Fork followed by exec gives the reader a fresh memory image, so what it loads can come only
  // from outside this process, not from something cached here. DC_SESSION_OUT is set after the
  // fork, which leaves the parent's environment unchanged.
  pid_t pid = fork();
  if (pid == 0) {
    const char* args[] = {"/proc/self/exe", "--gtest_filter=ChildProcess.LoadSession", nullptr};
    setenv("DC_SESSION_OUT", out.c_str(), 1);
    execv("/proc/self/exe", const_cast<char**>(args));
    // Reached only when execv fails. _exit skips the exit handlers copied from the parent, and 127
    // makes the status check below fail.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A skipped test also exits with 0, so this check alone does not prove a load. A child that
  // wrote nothing gives an empty string here, which differs from both "none" and a real session.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(out);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The suite and test names must match the --gtest_filter given in load_in_new_process. In an
// ordinary run the variable is unset and the test skips itself.
TEST(ChildProcess, LoadSession) {
  const char* out = std::getenv("DC_SESSION_OUT");
  if (!out) GTEST_SKIP() << "runs only as the child of a saved-session test";
  auto s = dc::auth::load_session();
  std::ofstream(out) << (s ? s->token + "\n" + s->account.to_pretty_json() : std::string("none"));
}

class SavedSession : public ::testing::Test {
 protected:
  dc::testing::TempDataFolder data;
  dc::log::Capture logs;
};

TEST_F(SavedSession, SavedByOneProcessLoadedByAnother) {
  auto s = sample();
  dc::auth::save_session(s);
  EXPECT_TRUE(logs.records().empty());
  auto text = data.read("conta.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("Ωmega"), std::string::npos) << *text;
  EXPECT_EQ(text->find("sessao"), std::string::npos) << *text;
  // The text ends at the closing brace, with no newline after it.
  EXPECT_EQ(text->back(), '}');
  // The file is a Session whose token is the sealed one in standard base64, the account in clear.
  auto stored = dc::backend::Session::deserialize(*text);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->account, s.account);
  EXPECT_TRUE(dc::platform::base64_decode(stored->token).has_value());
  // Rebuilding the JSON from the stored token and the original account must give the same bytes,
  // so the file can hold no extra field or different layout.
  EXPECT_EQ(*text, (dc::backend::Session{stored->token, s.account}).to_pretty_json());
  struct stat st{};
  ASSERT_EQ(::stat(data.file("conta.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto child = load_in_new_process(data.root() / "child.txt");
  EXPECT_EQ(child, s.token + "\n" + s.account.to_pretty_json());
  auto again = dc::auth::load_session();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, s);
}

TEST_F(SavedSession, ClearTokenFromAnOlderFileLoadsAndIsSealedOnTheNextSave) {
  auto s = sample();
  data.write("conta.json", s.to_pretty_json());
  auto loaded = dc::auth::load_session();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, s);
  dc::auth::save_session(*loaded);
  EXPECT_EQ(data.read("conta.json")->find("Ωmega"), std::string::npos);
  EXPECT_EQ(*dc::auth::load_session(), s);
}

TEST_F(SavedSession, SealedTokenThatDoesNotOpenIsTakenAsText) {
  dc::auth::save_session(sample());
  auto stored = *dc::backend::Session::deserialize(*data.read("conta.json"));
  auto sealed = *dc::platform::base64_decode(stored.token);
  // One flipped bit keeps the length, and encoding again gives valid base64. Decoding therefore
  // succeeds and only the opening of the seal can fail, after which the base64 text itself is
  // returned as the token.
  sealed[sealed.size() / 2] ^= 0x01;
  stored.token = dc::platform::base64_encode(sealed);
  data.write("conta.json", stored.to_pretty_json());
  auto loaded = dc::auth::load_session();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->token, stored.token);
}

TEST_F(SavedSession, MissingEmptyAndBrokenFiles) {
  // A missing file and an empty token both mean no session and are silent. Only content that
  // cannot be read as a session gives a warning.
  EXPECT_FALSE(dc::auth::load_session());
  EXPECT_TRUE(logs.records().empty());

  auto s = sample();
  s.token.clear();
  data.write("conta.json", s.to_pretty_json());
  EXPECT_FALSE(dc::auth::load_session());
  EXPECT_TRUE(logs.records().empty());

  for (std::string broken : {"{}", "", "{\"token\":\"x\",\"account\":{}}", "{\"token\":null,\"account\":{\"id\":1}}"}) {
    data.write("conta.json", broken);
    EXPECT_FALSE(dc::auth::load_session()) << broken;
    EXPECT_EQ(data.read("conta.json"), broken);  // left as it is
  }
  auto recs = logs.records();
  // One warning for each of the four broken texts; the log was still empty just before the loop.
  ASSERT_EQ(recs.size(), 4u);
  for (const auto& r : recs) {
    EXPECT_EQ(r.level, dc::log::Level::Warn);
    EXPECT_EQ(r.target, "app::auth");
    // rfind with start 0 can match only at the beginning, so this is a prefix test. What follows
    // the colon depends on the fault.
    EXPECT_EQ(r.message.rfind("sessão guardada ilegível, entre de novo: ", 0), 0u) << r.message;
  }
}

TEST_F(SavedSession, ClearingTwiceIsSilent) {
  dc::auth::save_session(sample());
  ASSERT_TRUE(fs::exists(data.file("conta.json")));
  dc::auth::clear_session();
  dc::auth::clear_session();
  EXPECT_FALSE(fs::exists(data.file("conta.json")));
  EXPECT_FALSE(dc::auth::load_session());
  EXPECT_TRUE(logs.records().empty());
}

// A plain TEST rather than the SavedSession fixture, since the suite name is what lets a run pick
// or leave out the case without a Secret Service.
TEST(NoSecretService, SessionIsNotSavedAndTheLogSaysWhy) {
  dc::testing::TempDataFolder data;
  dc::log::Capture logs;
  data.write("conta.json", "anterior");
  dc::auth::save_session(sample());
  EXPECT_EQ(data.read("conta.json"), "anterior");  // the old file stays
  EXPECT_FALSE(fs::exists(data.file("conta.json.tmp")));
  auto recs = logs.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, dc::log::Level::Warn);
  EXPECT_EQ(recs[0].message.rfind("não foi possível guardar a sessão: Secret Service indisponível: ", 0), 0u)
      << recs[0].message;
  // The warning must not carry the token it failed to save.
  EXPECT_EQ(recs[0].message.find("Ωmega"), std::string::npos);

  // A clear token from an older file still loads.
  data.write("conta.json", sample().to_pretty_json());
  auto loaded = dc::auth::load_session();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, sample());
}

}  // namespace
