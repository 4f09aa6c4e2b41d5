// Starts the real binary and checks what start-up writes and does.
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/occurrences.h"
#include "support/redis_server.h"
#include "support/sync_redis.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildProcess;

// A working directory holding configs/basicConfig.json, as in a deployment.
class StartupTest : public ::testing::Test {
 protected:
  // The process id and the test name make the directory unique, so runs side by side, or two tests
  // of one run, never share a configuration file.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vorka-startup-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "configs");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary, closed at the end of the statement, so the content is on disk
  // before a following Start launches the binary. A second call replaces the file.
  void WriteConfig(const std::string& content) {
    std::ofstream(dir_ / "configs" / "basicConfig.json") << content;
  }
  std::unique_ptr<ChildProcess> Start(std::map<std::string, std::string> env) {
    // emplace leaves an APP_ENV given by the caller alone. The default, demoEnv, is the top-level
    // key that the tests' configurations use.
    env.emplace("APP_ENV", "demoEnv");
    return std::make_unique<ChildProcess>(
        VORKA_BINARY, env, dir_.string(),
        std::vector<std::string>{"VORKA_UPSTREAM_REDIS_LIST", "VORKA_ACCEPTTICKER",
                                 "VORKA_ACCEPTCANDLE", "VORKA_ACCEPTMAX", "VORKA_ACCEPTSERIES",
                                 "REDIS_URL", "VORKA_LOCAL_REDIS_PASSWORD", "VORKA_LOCAL_REDIS_DB",
                                 "VORKA_CONFIG", "gitBranchName", "gitCommitID"});
  }

  fs::path dir_;
};

TEST_F(StartupTest, LogsIdentityThenStartedAndStaysUp) {
  test_support::RedisServer redis;
  WriteConfig(R"({"demoEnv": {"redis": {"url": ")" + redis.address() + R"(", "index": 0}}})");
  auto vorka = Start({{"gitBranchName", "main"}, {"gitCommitID", "abc123"}});
  ASSERT_TRUE(vorka->WaitFor("vorka started", 10s)) << vorka->Stderr();
  // An empty result means the process was still running when the 300 ms ran out.
  EXPECT_FALSE(vorka->WaitExit(300ms).has_value()) << "the service must stay up";

  // Taken after that wait, so a line logged late, after "vorka started", is in the comparison
  // below too.
  const std::string out = vorka->Stderr();
  const std::regex line_format(
      "^time=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\" "
      "level=(info|debug|warning|error) msg=.+$");
  std::istringstream lines(out);
  std::vector<std::string> messages;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, line_format)) << line;
    // The 5 is the length of " msg=". The quotes around the message stay, which is why the
    // expected strings carry their own.
    messages.push_back(line.substr(line.find(" msg=") + 5));
  }
  const std::vector<std::string> want = {"\"当前环境: demoEnv\"", "\"gitBranch: main\"",
                                         "\"gitCommitID: abc123\"", "\"vorka started\""};
  // Comparing the whole list checks the order and also that nothing else was logged.
  EXPECT_EQ(messages, want) << out;
}

TEST_F(StartupTest, LocalStoreDownIsLoggedWithoutPasswordAndStartGoesOn) {
  const std::string address = "127.0.0.1:" + std::to_string(test_support::FreePort());
  // The file's address differs from REDIS_URL's, so the logged one shows which setting won.
  WriteConfig(R"({"demoEnv": {"redis": {"url": "127.0.0.1:1", "password": "s3cret-pw",
                                         "index": 3}}})");
  auto vorka = Start({{"REDIS_URL", address}});
  ASSERT_TRUE(vorka->WaitFor("vorka started", 10s)) << vorka->Stderr();
  const std::string out = vorka->Stderr();
  // REDIS_URL replaces the address; the database still comes from the file.
  const std::string line = "level=error msg=\"redis状态不可用:" + address + "3 ";
  ASSERT_NE(out.find(line), std::string::npos) << out;
  const std::string rest = out.substr(out.find(line));
  EXPECT_NE(rest.find("(local store at " + address + ", database 3)\"\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("s3cret-pw"), std::string::npos) << out;

  // The password and the database from the environment, neither logged.
  auto from_env = Start({{"REDIS_URL", address},
                         {"VORKA_LOCAL_REDIS_PASSWORD", "env-s3cret"},
                         {"VORKA_LOCAL_REDIS_DB", "4"}});
  ASSERT_TRUE(from_env->WaitFor("vorka started", 10s)) << from_env->Stderr();
  const std::string env_out = from_env->Stderr();
  // The file still says database 3, so the 4 can only come from the environment.
  EXPECT_NE(env_out.find("redis状态不可用:" + address + "4 "), std::string::npos) << env_out;
  EXPECT_NE(env_out.find("(local store at " + address + ", database 4)"), std::string::npos)
      << env_out;
  // "s3cret" is part of both the file's password and the environment's, so one search covers the
  // two.
  EXPECT_EQ(env_out.find("s3cret"), std::string::npos) << env_out;
}

// A wrong upstream address names the upstream, not the local store that is fine.
TEST_F(StartupTest, UpstreamDownIsNamedAsTheUpstreamStore) {
  test_support::RedisServer local;
  WriteConfig(R"({"demoEnv": {"redis": {"url": ")" + local.address() + R"("}}})");
  const std::string address = "127.0.0.1:" + std::to_string(test_support::FreePort());
  // The name in the list, main, is also the middle part of the variables that describe that store.
  auto vorka = Start({{"VORKA_UPSTREAM_REDIS_LIST", "main"},
                      {"VORKA_UPSTREAM_REDIS_main_URL", address},
                      {"VORKA_UPSTREAM_REDIS_main_INDEX", "0"},
                      {"VORKA_UPSTREAM_REDIS_main_PASSWORD", "up-s3cret"},
                      {"VORKA_ACCEPTCANDLE", "true"}});
  // Exit code 1 marks a store failure here, while the configuration errors in the tests below end
  // with 2. A process still running gives an empty optional, which fails the comparison too.
  EXPECT_EQ(vorka->WaitExit(30s), std::optional<int>(1));
  const std::string out = vorka->Stderr();
  const std::string upstream = "(upstream store main at " + address + ", database 0)\"";
  EXPECT_NE(out.find("redis状态不可用:" + address + "0 "), std::string::npos) << out;
  EXPECT_EQ(test_support::Occurrences(out, upstream), 2u)
      << out;  // the check and the failed subscription
  EXPECT_NE(out.find("msg=\"modules::LoopSubscribe "), std::string::npos) << out;
  EXPECT_EQ(out.find("local store"), std::string::npos) << out;
  EXPECT_EQ(out.find("up-s3cret"), std::string::npos) << out;
}

// The connections a redis-server has accepted so far.
std::int64_t ConnectionsReceived(test_support::SyncRedis& redis) {
  // The reply is text with one key:value pair a line. stoll stops at the first character that is
  // no digit, so "total_connections_received:7" followed by a line end gives 7.
  const std::string info = redis.Command({"INFO", "stats"}).str;
  const std::string key = "total_connections_received:";
  return std::stoll(info.substr(info.find(key) + key.size()));
}

// No store is touched with settings that were not read: the store REDIS_URL
// names never sees a connection.
TEST_F(StartupTest, BadConfigurationIsLoggedAndStopsStartUp) {
  test_support::RedisServer local;
  test_support::SyncRedis probe(local.address());
  // The probe's own connection is already in this count. The comparison at the end relies on the
  // probe keeping that connection, since a reconnect would raise the figure.
  const std::int64_t before = ConnectionsReceived(probe);

  // The JSON is cut off, so the file opens but does not parse. The second half of the test removes
  // it to cover the failure to open.
  WriteConfig("{\"demoEnv\": {");
  auto vorka = Start({{"REDIS_URL", local.address()}});
  EXPECT_EQ(vorka->WaitExit(10s), std::optional<int>(2));
  EXPECT_NE(vorka->Stderr().find("level=error msg=\"err2:"), std::string::npos) << vorka->Stderr();
  EXPECT_EQ(vorka->Stderr().find("vorka started"), std::string::npos);

  fs::remove(dir_ / "configs" / "basicConfig.json");
  auto missing = Start({{"REDIS_URL", local.address()}});
  EXPECT_EQ(missing->WaitExit(10s), std::optional<int>(2));
  EXPECT_NE(missing->Stderr().find("open configs/basicConfig.json: No such file or directory"),
            std::string::npos)
      << missing->Stderr();
  // Compared only after waiting for both processes to exit, so that no later connection can be
  // missed.
  EXPECT_EQ(ConnectionsReceived(probe), before);
  EXPECT_EQ(missing->Stderr().find("redis状态不可用"), std::string::npos) << missing->Stderr();
}

// VORKA_CONFIG is the only file read: the working directory's is not tried.
TEST_F(StartupTest, ConfigurationPathFromTheEnvironmentIsTheOnlyFileRead) {
  // Were this file read, the error would be about parsing and not the missing path expected below.
  WriteConfig("not JSON: must not be read");
  const std::string path = (dir_ / "elsewhere.json").string();
  auto missing = Start({{"VORKA_CONFIG", path}});
  EXPECT_EQ(missing->WaitExit(10s), std::optional<int>(2));
  EXPECT_NE(missing->Stderr().find("msg=\"err2:open " + path + ": No such file or directory\""),
            std::string::npos)
      << missing->Stderr();

  test_support::RedisServer redis;
  // The same path now exists, while the unusable file is still in the working directory. Reaching
  // "vorka started" therefore shows that the named file was enough.
  std::ofstream(path) << R"({"demoEnv": {"redis": {"url": ")" + redis.address() + R"("}}})";
  auto vorka = Start({{"VORKA_CONFIG", path}});
  ASSERT_TRUE(vorka->WaitFor("vorka started", 10s)) << vorka->Stderr();
  // A failed store check is logged before "vorka started", as
  // LocalStoreDownIsLoggedWithoutPasswordAndStartGoesOn relies on, so the output up to that line
  // is enough to look through.
  EXPECT_EQ(vorka->Stderr().find("level=error"), std::string::npos) << vorka->Stderr();
}

}  // namespace
