#include "core/sample.h"

#include "core/core.h"
#include "core/store_key.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "platform/redis/client.h"

namespace core {

namespace log = platform::log;
using platform::json::Value;

boost::asio::awaitable<void> SaveUniKey(Core& core, std::string period, std::string key_name,
                                        std::chrono::seconds extt, std::int64_t tsi) {
  const std::string ref_name = store_key::Reference(key_name);
  // GETSET is atomic: of concurrent stores of one key exactly one sees it new.
  // EXPIRE goes out right behind GETSET rather than after its reply; its own
  // reply is not examined, but it is done before this store counts as done.
  platform::redis::Pipeline reference;
  reference.Push("GETSET", ref_name, "1");
  reference.Push("EXPIRE", ref_name, std::to_string(extt.count()));
  platform::redis::PipelineReplies replies =
      co_await core.RedisLocalCli->Execute(std::move(reference));
  auto [previous, getset_err] = platform::redis::ReplyText(std::move(replies[0]), "GETSET");
  if (!getset_err.ok()) {
    // Not "new": the server may have set it without our hearing, and a member
    // added now could outlive a key that was never written.
    log::Error("sample lost: ", key_name, " GETSET: ", getset_err);
    co_return;
  }
  if (!previous.empty()) {
    log::Error("refName exist: ", ref_name);
    co_return;
  }
  co_await SaveToSortSet(core, std::move(period), std::move(key_name), extt, tsi);
}

boost::asio::awaitable<void> SaveToSortSet(Core& core, std::string /*period*/, std::string key_name,
                                           std::chrono::seconds /*extt*/, std::int64_t tsi) {
  const std::string set_name = store_key::SetOfSample(key_name);
  auto [added, err] =
      co_await core.RedisLocalCli->ZAdd(set_name, static_cast<double>(tsi), key_name);
  if (!err.ok()) {
    log::Error("err of ma7|ma30 add to redis:", err, " ", key_name);
    co_return;
  }
  log::Info("sortedSet added to redis:", added, key_name);
}

void AppendDataLogValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out += log::kNil;
      break;
    case Value::Kind::Bool:
      log::AppendLogValue(out, *v.if_bool());
      break;
    case Value::Kind::String:
      out += *v.if_string();
      break;
    case Value::Kind::Float64:
      log::AppendLogValue(out, *v.if_float64());
      break;
    case Value::Kind::Int64:
      log::AppendLogValue(out, *v.if_int64());
      break;
    case Value::Kind::Int:
      log::AppendLogValue(out, *v.if_int());
      break;
    case Value::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : *v.if_array()) {
        if (!first) out += ' ';
        first = false;
        AppendDataLogValue(out, item);
      }
      out += ']';
      break;
    }
    case Value::Kind::Object:
      // Upstream arrays hold no objects; their JSON text is plain enough.
      platform::json::AppendValue(out, v);
      break;
  }
}

void AppendDataLogValue(std::string& out, const std::optional<std::vector<Value>>& data) {
  if (!data) {
    out += log::kNil;
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < data->size(); ++i) {
    if (i != 0) out += ' ';
    AppendDataLogValue(out, (*data)[i]);
  }
  out += ']';
}

}  // namespace core
