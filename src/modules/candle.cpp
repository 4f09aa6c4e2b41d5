#include "modules/candle.h"

#include "core/core.h"
#include "core/env.h"
#include "core/write_log.h"
#include "platform/log/log.h"
#include "platform/spawn.h"

namespace modules {
namespace {

namespace asio = boost::asio;
namespace log = platform::log;

asio::awaitable<void> SaveTask(std::shared_ptr<MyCandle> self, core::Core& core) {
  if (core::SwitchOn("VORKA_SAVECANDLE")) {
    auto [data, err] = co_await self->Candle.SetToKey(core);
    if (!err.ok()) log::Warn("SetToKey err: ", err);
  }
  if (self->Candle.From.starts_with("soft")) {
    co_await core::PushToWriteLogChan(core, self->Candle);
  }
}

}  // namespace

void MyCandle::Process(core::Core& core) {
  if (!core::Filter(Candle, core)) return;
  // The series, indicator and soft-candle tasks join the save task here as they are built.
  platform::Spawn(core.Executor, SaveTask(shared_from_this(), core));
}

}  // namespace modules
