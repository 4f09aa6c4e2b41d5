/*
 * Checks how settings are built from a list of candidate JSON files and from environment
 * variables. The fixture gives each test a scratch directory and a known environment, in which
 * APP_ENV picks the section to read; a test writes small files there and passes their paths to
 * Init, which returns the settings paired with an error. The cases cover the choice between paths,
 * input that cannot be used, a section that is absent, overrides from the environment and values
 * of the wrong JSON type. Where a log line is part of the result, the capture is opened before
 * Init runs.
 */
#include "settings/config.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/scoped_env.h"

namespace core {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs of the binary apart, and the test name keeps tests within
    // one process apart.
    dir_ = fs::temp_directory_path() /
           ("vorka-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // REDIS_URL and the VORKA_LOCAL_REDIS_ variables win over the file, so a value inherited from
    // the shell would replace what the tests write.
    env_.Set("APP_ENV", "demoEnv")
        .Unset("KELPO_CANDLESDIMENTIONS")
        .Unset("REDIS_URL")
        .Unset("VORKA_LOCAL_REDIS_USERNAME")
        .Unset("VORKA_LOCAL_REDIS_PASSWORD")
        .Unset("VORKA_LOCAL_REDIS_DB");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary that is flushed and closed at the end of its statement, so the file
  // is complete before Init opens it. Writing the same name again replaces the content, which the
  // loops below rely on.
  std::string Write(const std::string& name, const std::string& content) {
    const auto path = (dir_ / name).string();
    std::ofstream(path) << content;
    return path;
  }
  // No test creates missing.json, so opening this path fails.
  std::string Missing() const { return (dir_ / "missing.json").string(); }

  fs::path dir_;
  test_support::ScopedEnv env_;
};

TEST_F(ConfigTest, ReadsTheEnvironmentSection) {
  const auto file = Write("a.json", R"({
    "top": 1,
    "demoEnv": {
      "redis": {"url": "10.0.0.1:6380", "password": "pw", "index": 2},
      "connect": {"loginSubUrl": "l", "wsPrivateBaseUrl": "p", "wsPublicBaseUrl": "u",
                  "restBaseUrl": "r"},
      "focusList": ["A"]
    }
  })");
  auto [cfg, err] = MyConfig().Init({file});
  // Stops the test here, because RedisConf is null after a failed Init and the checks below
  // dereference it.
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(cfg.Env, "demoEnv");
  EXPECT_EQ(cfg.RedisConf->Url, "10.0.0.1:6380");
  EXPECT_EQ(cfg.RedisConf->Password, "pw");
  EXPECT_EQ(cfg.RedisConf->Index, 2);
  EXPECT_EQ(cfg.ConnectConf->LoginSubUrl, "l");
  EXPECT_EQ(cfg.ConnectConf->WsPrivateBaseUrl, "p");
  EXPECT_EQ(cfg.ConnectConf->WsPublicBaseUrl, "u");
  EXPECT_EQ(cfg.ConnectConf->RestBaseUrl, "r");
  // The document is the section: a top-level key outside it is not visible.
  EXPECT_EQ(ConfigMember(cfg.Config, "top"), nullptr);
  // Without this, the check above would also pass on an empty document.
  EXPECT_NE(ConfigMember(cfg.Config, "focusList"), nullptr);
}

TEST_F(ConfigTest, FirstReadableFileWins) {
  const auto first = Write("first.json", R"({"demoEnv": {"redis": {"url": "first"}}})");
  const auto second = Write("second.json", R"({"demoEnv": {"redis": {"url": "second"}}})");
  EXPECT_EQ(MyConfig().Init({first, second}).first.RedisConf->Url, "first");
  EXPECT_EQ(MyConfig().Init({Missing(), second}).first.RedisConf->Url, "second");
}

TEST_F(ConfigTest, UnreadableOrInvalidFileIsAnError) {
  auto [none, none_err] = MyConfig().Init({Missing(), Missing()});
  EXPECT_FALSE(none_err.ok());
  EXPECT_NE(none_err.message().find("missing.json"), std::string::npos);
  // A failed Init leaves RedisConf null, whereas a missing section gives an object with empty
  // fields.
  EXPECT_EQ(none.RedisConf, nullptr);

  // A file that was read but does not parse does not lead to the next one.
  const auto bad = Write("bad.json", "{\"demoEnv\": ");
  // This file is valid, so an Init that moved on after the parse failure would return no error and
  // be caught.
  const auto good = Write("good.json", R"({"demoEnv": {"redis": {"url": "good"}}})");
  auto [cfg, err] = MyConfig().Init({bad, good});
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(cfg.RedisConf, nullptr);
  EXPECT_TRUE(cfg.Config.is_null());

  // Valid JSON that holds no sections at all.
  for (const char* text : {R"([{"demoEnv": {}}])", "\"demoEnv\"", "null"}) {
    // The three texts parse, but as an array, a string that equals the section name, and null;
    // none is an object that can be searched for sections.
    auto [other, other_err] = MyConfig().Init({Write("other.json", text)});
    EXPECT_EQ(other_err.message(), "the configuration is not a JSON object of sections") << text;
    EXPECT_EQ(other.RedisConf, nullptr) << text;
  }
}

// A container runtime makes a directory where a bind-mounted file is missing;
// it is passed over like any unreadable file, and when nothing can be read the
// error names every path tried with its cause.
TEST_F(ConfigTest, ADirectoryInPlaceOfTheFileFallsBackToTheNext) {
  const auto dir = (dir_ / "basicConfig.json").string();
  fs::create_directories(dir);
  const auto good = Write("good.json", R"({"demoEnv": {"redis": {"url": "good"}}})");
  auto [cfg, err] = MyConfig().Init({dir, good});
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(cfg.RedisConf->Url, "good");

  test_support::LogCapture log;
  auto [none, none_err] = MyConfig().Init({dir, Missing()});
  // A directory can be opened for reading and fails only at the read, hence "read" for the first
  // path and "open" for the second. The causes are joined in the order the paths were tried.
  const std::string want =
      "read " + dir + ": Is a directory; open " + Missing() + ": No such file or directory";
  EXPECT_EQ(none_err.message(), want);
  EXPECT_EQ(none.RedisConf, nullptr);
  EXPECT_EQ(log.Count("level=error msg=\"err2:" + want + "\""), 1) << log.Text();
}

// Not an error, but every candle would be dropped: the warning names the
// sections there are.
TEST_F(ConfigTest, MissingSectionGivesEmptySettingsWithAWarning) {
  const auto file = Write("a.json", R"({"production": {"redis": {"url": "x"}}})");
  // An unset APP_ENV appears in the warning as an empty name.
  env_.Unset("APP_ENV");
  test_support::LogCapture log;
  auto [cfg, err] = MyConfig().Init({file});
  EXPECT_TRUE(err.ok());
  // RedisConf is present though nothing was found, so its fields can be read without a null check.
  EXPECT_EQ(cfg.RedisConf->Url, "");
  EXPECT_EQ(cfg.RedisConf->Password, "");
  EXPECT_EQ(cfg.RedisConf->Index, 0);
  EXPECT_TRUE(cfg.Config.is_null());
  EXPECT_EQ(log.Count(R"(level=warning msg="APP_ENV \"\" names no section of the configuration )"
                      R"(file; its sections: production")"),
            1)
      << log.Text();

  env_.Set("APP_ENV", "prod");
  const auto two = Write("b.json", R"({"demoEnv": {}, "e2eEnv": {}})");
  EXPECT_TRUE(MyConfig().Init({two}).second.ok());
  EXPECT_EQ(log.Count(R"(msg="APP_ENV \"prod\" names no section of the configuration file; )"
                      R"(its sections: demoEnv, e2eEnv")"),
            1)
      << log.Text();

  env_.Set("APP_ENV", "demoEnv");
  EXPECT_TRUE(MyConfig().Init({two}).second.ok());
  // The count stays at the two earlier warnings: demoEnv is empty in this file, but it exists, and
  // that is enough.
  EXPECT_EQ(log.Count("names no section"), 2) << log.Text();
}

// Each variable, set and not empty, replaces its key of the file's block; a
// database number that does not parse keeps the file's, with a warning.
TEST_F(ConfigTest, EnvironmentWinsOverTheLocalStoreOfTheFile) {
  const auto file = Write("a.json", R"({"demoEnv": {"redis": {"url": "f:1", "username": "file-user",
                                "password": "file-pw", "index": 2}}})");
  struct Case {
    const char* name;
    const char *url, *username, *password, *db;  // nullptr: unset
    // Filled by position: Url, Password, Index, a field that is not compared here, then Username.
    RedisConfig want;
    // Matched from the start of the message, so a case may give just its first words, as the one
    // for -1 does.
    const char* warning;  // empty: none
  };
  // An empty variable counts as unset, but "0" is a real database number and replaces the file's
  // 2. "5x" is rejected whole instead of being read as 5, and the password set beside it still
  // applies.
  const Case cases[] = {
      {"none set", nullptr, nullptr, nullptr, nullptr, {"f:1", "file-pw", 2, "", "file-user"}, ""},
      {"all set", "e:2", "env-user", "env-pw", "5", {"e:2", "env-pw", 5, "", "env-user"}, ""},
      {"empty values", "", "", "", "", {"f:1", "file-pw", 2, "", "file-user"}, ""},
      {"database 0", nullptr, nullptr, nullptr, "0", {"f:1", "file-pw", 0, "", "file-user"}, ""},
      {"bad database",
       nullptr,
       nullptr,
       "env-pw",
       "5x",
       {"f:1", "env-pw", 2, "", "file-user"},
       "VORKA_LOCAL_REDIS_DB=5x is not a database number (a whole number from 0); using the "
       "configuration file's 2"},
      {"negative database",
       nullptr,
       nullptr,
       nullptr,
       "-1",
       {"f:1", "file-pw", 2, "", "file-user"},
       "VORKA_LOCAL_REDIS_DB=-1 is not a database number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One per case, so that variables set for a case are gone before the next one expects the
    // file's values.
    test_support::ScopedEnv env;
    const std::pair<const char*, const char*> vars[] = {{"REDIS_URL", c.url},
                                                        {"VORKA_LOCAL_REDIS_USERNAME", c.username},
                                                        {"VORKA_LOCAL_REDIS_PASSWORD", c.password},
                                                        {"VORKA_LOCAL_REDIS_DB", c.db}};
    for (const auto& [name, value] : vars) {
      if (value) env.Set(name, value);
    }
    test_support::LogCapture log;
    auto [cfg, err] = MyConfig().Init({file});
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(cfg.RedisConf->Url, c.want.Url);
    EXPECT_EQ(cfg.RedisConf->Username, c.want.Username);
    EXPECT_EQ(cfg.RedisConf->Password, c.want.Password);
    EXPECT_EQ(cfg.RedisConf->Index, c.want.Index);
    const std::string text = log.Text();
    if (*c.warning) {
      EXPECT_NE(text.find(std::string("level=warning msg=\"") + c.warning), std::string::npos)
          << text;
    } else {
      // A case without a warning must log nothing at all.
      EXPECT_EQ(text, "");
    }
    // Both passwords end in "-pw" and no other value does, so this shows that neither reaches the
    // log.
    EXPECT_EQ(text.find("-pw"), std::string::npos) << text;
  }
}

TEST_F(ConfigTest, WrongJsonTypesGiveEmptyValues) {
  struct Case {
    const char* redis;
    const char* url;
    std::int64_t index;
  };
  // A wrong type gives the empty value, not an error. An index must be written as an integer: 2e0
  // is whole but has a floating-point form, and 18446744073709551615 is beyond the signed 64-bit
  // range and gives 0 instead of wrapping to -1.
  const Case cases[] = {
      {R"({"url": "h:1", "index": 2})", "h:1", 2},   {R"({"url": 5, "index": "2"})", "", 0},
      {R"({"url": null, "index": 2.5})", "", 0},     {R"({"index": 2e0})", "", 0},
      {R"({"index": 18446744073709551615})", "", 0}, {R"("not an object")", "", 0},
  };
  for (const auto& c : cases) {
    // The block is inserted without quotes, so a case can put a JSON value of another type in its
    // place.
    const auto file = Write("t.json", std::string(R"({"demoEnv": {"redis": )") + c.redis + "}}");
    auto [cfg, err] = MyConfig().Init({file});
    EXPECT_TRUE(err.ok()) << c.redis;
    EXPECT_EQ(cfg.RedisConf->Url, c.url) << c.redis;
    EXPECT_EQ(cfg.RedisConf->Index, c.index) << c.redis;
  }
}

TEST_F(ConfigTest, CandleDimentionsComeFromTheEnvironmentEvenWithoutAFile) {
  // Empty parts are kept: "1m||1H" gives three entries, and an empty or unset variable gives one
  // empty entry, not an empty list.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"1m|5m", {"1m", "5m"}},
      {"", {""}},
      {"1m||1H", {"1m", "", "1H"}},
  };
  for (const auto& [value, want] : cases) {
    env_.Set("KELPO_CANDLESDIMENTIONS", value);
    // Init fails here for want of a file, yet the settings it returns carry the list.
    EXPECT_EQ(MyConfig().Init({Missing()}).first.CandleDimentions, want) << value;
  }
  env_.Unset("KELPO_CANDLESDIMENTIONS");
  EXPECT_EQ(MyConfig().Init({Missing()}).first.CandleDimentions, std::vector<std::string>{""});
}

}  // namespace
}  // namespace core
