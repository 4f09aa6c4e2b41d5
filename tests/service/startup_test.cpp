// Starts the real binary and checks what start-up writes and does.
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/redis_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ChildProcess;

// A working directory holding configs/basicConfig.json, as in a deployment.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vorka-startup-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "configs");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void WriteConfig(const std::string& content) {
    std::ofstream(dir_ / "configs" / "basicConfig.json") << content;
  }
  std::unique_ptr<ChildProcess> Start(std::map<std::string, std::string> env) {
    env.emplace("APP_ENV", "demoEnv");
    return std::make_unique<ChildProcess>(
        VORKA_BINARY, env, dir_.string(),
        std::vector<std::string>{"VORKA_UPSTREAM_REDIS_LIST", "VORKA_ACCEPTTICKER",
                                 "VORKA_ACCEPTCANDLE", "VORKA_ACCEPTMAX", "VORKA_ACCEPTSERIES",
                                 "REDIS_URL", "gitBranchName", "gitCommitID"});
  }

  fs::path dir_;
};

TEST_F(StartupTest, LogsIdentityThenStartedAndStaysUp) {
  test_support::RedisServer redis;
  WriteConfig(R"({"demoEnv": {"redis": {"url": ")" + redis.address() + R"(", "index": 0}}})");
  auto vorka = Start({{"gitBranchName", "main"}, {"gitCommitID", "abc123"}});
  ASSERT_TRUE(vorka->WaitFor("vorka started", 10s)) << vorka->Stderr();
  EXPECT_FALSE(vorka->WaitExit(300ms).has_value()) << "the service must stay up";

  const std::string out = vorka->Stderr();
  const std::regex line_format(
      "^time=\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\" "
      "level=(info|debug|warning|error) msg=.+$");
  std::istringstream lines(out);
  std::vector<std::string> messages;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, line_format)) << line;
    messages.push_back(line.substr(line.find(" msg=") + 5));
  }
  const std::vector<std::string> want = {"\"当前环境: demoEnv\"", "\"gitBranch: main\"",
                                         "\"gitCommitID: abc123\"", "\"vorka started\""};
  EXPECT_EQ(messages, want) << out;
}

TEST_F(StartupTest, LocalStoreDownIsLoggedWithoutPasswordAndStartGoesOn) {
  const int closed_port = test_support::FreePort();
  WriteConfig(R"({"demoEnv": {"redis": {"url": "127.0.0.1:1", "password": "s3cret-pw",
                                         "index": 3}}})");
  auto vorka = Start({{"REDIS_URL", "127.0.0.1:" + std::to_string(closed_port)}});
  ASSERT_TRUE(vorka->WaitFor("vorka started", 10s)) << vorka->Stderr();
  const std::string out = vorka->Stderr();
  // REDIS_URL replaces the address; the database still comes from the file.
  EXPECT_NE(
      out.find("level=error msg=\"redis状态不可用:127.0.0.1:" + std::to_string(closed_port) + "3 "),
      std::string::npos)
      << out;
  EXPECT_EQ(out.find("s3cret-pw"), std::string::npos) << out;
}

TEST_F(StartupTest, BadConfigurationIsLoggedAndStopsStartUp) {
  WriteConfig("{\"demoEnv\": {");
  auto vorka = Start({});
  EXPECT_EQ(vorka->WaitExit(10s), std::optional<int>(2));
  EXPECT_NE(vorka->Stderr().find("level=error msg=\"err2:"), std::string::npos) << vorka->Stderr();
  EXPECT_EQ(vorka->Stderr().find("vorka started"), std::string::npos);

  fs::remove(dir_ / "configs" / "basicConfig.json");
  auto missing = Start({});
  EXPECT_EQ(missing->WaitExit(10s), std::optional<int>(2));
  EXPECT_NE(missing->Stderr().find("open configs/basicConfig.json: No such file or directory"),
            std::string::npos)
      << missing->Stderr();
}

}  // namespace
