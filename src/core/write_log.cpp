#include "core/write_log.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <tuple>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/candle.h"
#include "core/core.h"
#include "core/encodable.h"
#include "core/env.h"
#include "core/max.h"
#include "core/rsi.h"
#include "core/util.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/spawn.h"
#include "platform/write_line.h"

namespace core {
namespace {

namespace asio = boost::asio;
namespace log = platform::log;
using platform::Error;

constexpr auto kPause = std::chrono::milliseconds(5);
constexpr char kHex[] = "0123456789ABCDEF";

void AppendPercent(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// RFC 3986 unreserved and sub-delims: safe inside one path segment as they are.
bool IsSegmentSafe(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
      c == '.' || c == '_' || c == '~')
    return true;
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// "/" and the tag as one path segment: a period carrying '/', '?', '%' or line
// breaks can neither leave the tag's segment nor reach the request line.
std::string TagPath(std::string_view tag) {
  std::string out = "/";
  for (const char ch : tag) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsSegmentSafe(c)) {
      out += ch;
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// The URL as printed: an address that was refused may hold anything, but the
// output line must stay one line.
std::string Printable(std::string_view url) {
  std::string out;
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c >= 0x7f) {
      AppendPercent(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

asio::awaitable<Error> Hand(Core& core, std::string content, std::string tag, std::string id) {
  auto write_log =
      std::make_shared<WriteLog>(WriteLog{std::move(content), std::move(tag), std::move(id)});
  co_await core.WriteLogChan->async_send(boost::system::error_code(), std::move(write_log),
                                         asio::use_awaitable);
  co_return Error();
}

template <typename R>
asio::awaitable<Error> PushRsi(Core& core, R& rsi, std::string tag_base) {
  rsi.Id = HashString(IdInput(rsi));
  std::string body;
  if (Error err = CheckEncodable(rsi); !err.ok()) {
    log::Error("PushToWriteLog json marshal rsi err: ", err);
  } else {
    body = platform::json::Encode(rsi);
  }
  co_return co_await Hand(core, std::move(body), tag_base + rsi.Period, rsi.Id);
}

asio::awaitable<void> Send(Core& core, std::shared_ptr<const WriteLog> write_log) {
  const std::string address = GetEnv("BRANO_FluentBitUrl");
  // Recorded for the record only; every task runs on the loop thread, so
  // these plain writes never race.
  core.FluentBitUrl = address;
  core.Env = GetEnv("APP_ENV");
  const std::string target = TagPath(write_log->Tag);
  const std::string url = "http://" + address + target;

  platform::http::Response response;
  Error err;
  if (auto [hp, address_err] = platform::http::ParseHostPort(address); !address_err.ok()) {
    err = Error("invalid collector address: " + address_err.message());
  } else {
    std::tie(response, err) =
        co_await core.HttpCli->Post(hp.text, target, "application/json", write_log->Content);
  }

  std::string line = "requested, response: " + Printable(url) + " ";
  line += write_log->Content;
  line += ' ';
  line += err.ok() ? platform::http::OneLine(response) : std::string(log::kNil);
  line += '\n';
  platform::WriteLine(STDOUT_FILENO, line);
  if (!err.ok()) log::Error(err);
}

asio::awaitable<void> Start(Core& core, std::shared_ptr<const WriteLog> write_log) {
  log::Info("start writelog: ", write_log->Tag, " ", write_log->Id);
  Process(core, std::move(write_log));
  co_return;
}

}  // namespace

asio::awaitable<Error> PushToWriteLogChan(Core& core, Candle& candle) {
  const std::string* start =
      candle.Data && !candle.Data->empty() ? (*candle.Data)[0].if_string() : nullptr;
  if (start == nullptr) {
    Error err("candle Data[0] is not text: " + candle.InstID + " " + candle.Period);
    log::Error("PushToWriteLog skipped candle: ", err);
    co_return err;
  }
  candle.Id = HashString(candle.InstID + candle.Period + *start);
  auto [ncd, struct_err] = ToStruct(candle, core);
  if (!struct_err.ok()) {
    // ToStruct has logged why; the candle cannot be shipped in its typed form.
    log::Error("PushToWriteLog skipped candle: ", struct_err);
    co_return struct_err;
  }
  log::Debug("ncd: ", ncd);
  std::string body;
  if (Error err = CheckEncodable(*ncd); !err.ok()) {
    log::Error("PushToWriteLog json marshal candle err: ", err);
  } else {
    body = platform::json::Encode(*ncd);
  }
  co_return co_await Hand(core, std::move(body), "gorvane.log.candle." + candle.Period, candle.Id);
}

asio::awaitable<Error> PushToWriteLogChan(Core& core, MaX& max) {
  char ts[32];
  std::snprintf(ts, sizeof ts, "%.0f", static_cast<double>(max.Ts));
  const std::string did = max.InstID + "|" + max.Period + "|" + ts;
  log::Debug("did of max:", did);
  max.Id = HashString(did);
  std::string body;
  if (Error err = CheckEncodable(max); !err.ok()) {
    // An empty body reaches the collector as a 400; say why here.
    log::Error("PushToWriteLog json marshal max err: ", err);
  } else {
    body = platform::json::Encode(max);
  }
  co_return co_await Hand(core, std::move(body), "gorvane.log.maX." + max.Period, max.Id);
}

asio::awaitable<Error> PushToWriteLogChan(Core& core, Rsi& rsi) {
  co_return co_await PushRsi(core, rsi, "gorvane.log.rsi.");
}

asio::awaitable<Error> PushToWriteLogChan(Core& core, StockRsi& rsi) {
  co_return co_await PushRsi(core, rsi, "gorvane.log.stockRsi.");
}

asio::awaitable<void> WriteLogProcess(Core& core) {
  asio::steady_timer pause(core.Executor);
  while (true) {
    auto write_log = co_await core.WriteLogChan->async_receive(asio::use_awaitable);
    platform::Spawn(core.Executor, Start(core, std::move(write_log)));
    // Producers wait meanwhile: at most 200 shipments a second.
    pause.expires_after(kPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

void Process(Core& core, std::shared_ptr<const WriteLog> write_log) {
  platform::Spawn(core.Executor, Send(core, std::move(write_log)));
}

}  // namespace core
