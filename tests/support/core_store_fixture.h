#pragma once

#include "runtime/core.h"
#include "support/store_fixture.h"

namespace test_support {

// A Core whose local store is a private redis-server: the fixture's client,
// and the Core's configuration, which the fixture's store reads too.
class StoreTest : public LocalStoreTest {
 protected:
  StoreTest() {
    config_ = core_.Cfg;
    core_.RedisLocalCli = client_;
  }

  core::Core core_{io_.get_executor()};
};

}  // namespace test_support
