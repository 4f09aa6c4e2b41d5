#pragma once

#include "runtime/core.h"
#include "support/store_fixture.h"

namespace test_support {

// A Core whose local store is a private redis-server: its client and
// configuration are the fixture's.
class StoreTest : public LocalStoreTest {
 protected:
  StoreTest() {
    core_.Cfg = config_;
    core_.RedisLocalCli = client_;
  }

  core::Core core_{io_.get_executor()};
};

}  // namespace test_support
