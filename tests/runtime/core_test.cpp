/*
 * Checks how the list of upstream Redis stores is read from environment variables, and how a store
 * is described in text. VORKA_UPSTREAM_REDIS_LIST names the entries, split at bars, and each name
 * selects its own URL, INDEX, PASSWORD and USERNAME variables. The entries come back together with
 * an error, so the list may be partly filled when reading stops.
 */
#include <gtest/gtest.h>

#include "runtime/core.h"
#include "support/scoped_env.h"

namespace core {
namespace {

struct UpstreamCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  // On an error, these are the entries read before the failing one: with B's index 3x, A is
  // returned and C is not, although C is complete.
  std::vector<RedisConfig> want;
  const char* error;  // empty: none expected
};

TEST(GetRemoteRedisConfigList, Cases) {
  // The RedisConfig values stand in the order url, password, database, name, user. A missing
  // password or user stays empty, but a missing URL or index is an error.
  const UpstreamCase cases[] = {
      {"two complete entries",
       {{"VORKA_UPSTREAM_REDIS_LIST", "A|B"},
        {"VORKA_UPSTREAM_REDIS_A_URL", "a:1"},
        {"VORKA_UPSTREAM_REDIS_A_INDEX", "1"},
        {"VORKA_UPSTREAM_REDIS_A_PASSWORD", "pa"},
        {"VORKA_UPSTREAM_REDIS_A_USERNAME", "ua"},
        {"VORKA_UPSTREAM_REDIS_B_URL", "b:2"},
        {"VORKA_UPSTREAM_REDIS_B_INDEX", "-2"}},
       {{"a:1", "pa", 1, "A", "ua"}, {"b:2", "", -2, "B"}},
       ""},
      {"second entry incomplete",
       {{"VORKA_UPSTREAM_REDIS_LIST", "A|B"},
        {"VORKA_UPSTREAM_REDIS_A_URL", "a:1"},
        {"VORKA_UPSTREAM_REDIS_A_INDEX", "0"}},
       {{"a:1", "", 0, "A"}},
       "remote redis config err:VORKA_UPSTREAM_REDIS_B_URL,,VORKA_UPSTREAM_REDIS_B_INDEX,"},
      {"empty name skipped",
       {{"VORKA_UPSTREAM_REDIS_LIST", "A||B"},
        {"VORKA_UPSTREAM_REDIS_A_URL", "a:1"},
        {"VORKA_UPSTREAM_REDIS_A_INDEX", "0"},
        {"VORKA_UPSTREAM_REDIS_B_URL", "b:2"},
        {"VORKA_UPSTREAM_REDIS_B_INDEX", "1"}},
       {{"a:1", "", 0, "A"}, {"b:2", "", 1, "B"}},
       ""},
      {"signed database",
       {{"VORKA_UPSTREAM_REDIS_LIST", "A"},
        {"VORKA_UPSTREAM_REDIS_A_URL", "a:1"},
        {"VORKA_UPSTREAM_REDIS_A_INDEX", "+3"}},
       {{"a:1", "", 3, "A"}},
       ""},
      {"unparsable database stops the list",
       {{"VORKA_UPSTREAM_REDIS_LIST", "A|B|C"},
        {"VORKA_UPSTREAM_REDIS_A_URL", "a:1"},
        {"VORKA_UPSTREAM_REDIS_A_INDEX", "0"},
        {"VORKA_UPSTREAM_REDIS_B_URL", "b:2"},
        {"VORKA_UPSTREAM_REDIS_B_INDEX", "3x"},
        {"VORKA_UPSTREAM_REDIS_C_URL", "c:3"},
        {"VORKA_UPSTREAM_REDIS_C_INDEX", "0"}},
       {{"a:1", "", 0, "A"}},
       "ParseInt: parsing \"3x\": invalid syntax"},
      {"unset list", {}, {}, ""},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env;
    // Comes before the case's own variables, so that the unset case does not see a list from the
    // surrounding environment and the other cases keep theirs.
    env.Unset("VORKA_UPSTREAM_REDIS_LIST");
    for (const auto& [name, value] : c.env) env.Set(name, value);
    auto [list, err] = GetRemoteRedisConfigList();
    EXPECT_EQ(err.message(), c.error) << c.name;
    EXPECT_EQ(err.ok(), std::string(c.error).empty()) << c.name;
    // Stops the test on a size mismatch, since the loop below indexes c.want by the positions of
    // list.
    ASSERT_EQ(list.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i]->Url, c.want[i].Url) << c.name;
      EXPECT_EQ(list[i]->Password, c.want[i].Password) << c.name;
      EXPECT_EQ(list[i]->Index, c.want[i].Index) << c.name;
      EXPECT_EQ(list[i]->Name, c.want[i].Name) << c.name;
      EXPECT_EQ(list[i]->Username, c.want[i].Username) << c.name;
    }
  }
}

TEST(StoreIdentity, NamesTheStoreItsAddressAndUserButNotItsPassword) {
  // An empty name makes the store local and a set one upstream. In [::1]:6390 the brackets keep
  // the address's own colons apart from the port. The user is added only when set, and pw appears
  // in none of the expected texts.
  const std::pair<RedisConfig, const char*> cases[] = {
      {{"10.0.0.5:6390", "pw", 2, "main"}, "upstream store main at 10.0.0.5:6390, database 2"},
      {{"127.0.0.1:6380", "pw", 0}, "local store at 127.0.0.1:6380, database 0"},
      // The client's defaults for what the address leaves out.
      {{"", "", 0}, "local store at 127.0.0.1:6379, database 0"},
      {{"redis.local", "", 1}, "local store at redis.local:6379, database 1"},
      {{"[::1]:6390", "", 0, "v6"}, "upstream store v6 at [::1]:6390, database 0"},
      {{"10.0.0.5:6390", "pw", 0, "main", "vorka"},
       "upstream store main at 10.0.0.5:6390, database 0, user vorka"},
  };
  for (const auto& [store, want] : cases) EXPECT_EQ(StoreIdentity(store), want);
}

}  // namespace
}  // namespace core
