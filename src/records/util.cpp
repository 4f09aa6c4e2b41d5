#include "records/util.h"

#include <openssl/evp.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "platform/json/value.h"
#include "platform/log/log.h"
#include "platform/parse_number.h"

namespace core {

namespace log = platform::log;
using platform::Error;
using platform::json::Value;
namespace ptime = platform::time;

std::string HashString(std::string_view text) {
  // One context per thread, reused: a digest is made for every shipment.
  struct Context {
    Context() : ctx(EVP_MD_CTX_new()), md(EVP_sha256()) {}
    ~Context() { EVP_MD_CTX_free(ctx); }
    EVP_MD_CTX* ctx;
    const EVP_MD* md;
  };
  thread_local Context context;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (context.ctx == nullptr || EVP_DigestInit_ex(context.ctx, context.md, nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, digest, &size) != 1) {
    // Only a broken libcrypto gets here; an empty id is better than a wrong one.
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  hex.resize(23);
  return hex;
}

std::pair<ptime::ZonedTime, Error> Int64ToTime(std::int64_t ms) {
  Error err;
  ptime::Zone zone = ptime::LocateZone("Asia/Shanghai", &err);
  if (!err.ok() || zone == nullptr) {
    if (err.ok()) err = Error("Asia/Shanghai: unknown time zone");
    log::Error("加载时区失败:", err);
    return {ptime::FromUnixMillis(ms, ptime::Local()), err};
  }
  return {ptime::FromUnixMillis(ms, zone), Error()};
}

std::string GetRandomString(int length) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  if (length <= 0) return "";
  // A generator per call keeps concurrent callers independent.
  std::mt19937_64 gen(static_cast<std::uint64_t>(ptime::Now().UnixNanos()));
  std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
  std::string out;
  out.reserve(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) out += kLetters[pick(gen)];
  return out;
}

std::string ToString(const Value& value) {
  if (const std::string* s = value.if_string()) return *s;
  if (const double* d = value.if_float64()) {
    char buf[512];  // "%f" of DBL_MAX is 316 characters
    std::snprintf(buf, sizeof buf, "%f", *d);
    return buf;
  }
  if (const std::int64_t* i = value.if_int64()) {
    // Hex with a sign, not two's complement: -255 is "-ff".
    const std::uint64_t magnitude =
        *i < 0 ? 0 - static_cast<std::uint64_t>(*i) : static_cast<std::uint64_t>(*i);
    char buf[24];
    std::snprintf(buf, sizeof buf, "%s%" PRIx64, *i < 0 ? "-" : "", magnitude);
    return buf;
  }
  return "";
}

std::int64_t TruncateToInt64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::int64_t ToInt64(const Value& value) {
  if (const std::string* s = value.if_string()) return platform::ParseInt64(*s).first;
  if (const double* d = value.if_float64()) return TruncateToInt64(*d);
  // Integers convert to themselves; a time or count built in code must not
  // read as 0.
  if (const std::int64_t* i = value.if_int64()) return *i;
  if (const int* i = value.if_int()) return *i;
  return 0;
}

double ToFloat64(const Value& value) {
  if (const std::string* s = value.if_string()) return platform::ParseFloat64(*s).first;
  if (const double* d = value.if_float64()) return *d;
  // Integers convert to their value; reading them as 0 would silently zero
  // prices built in code.
  if (const std::int64_t* i = value.if_int64()) return static_cast<double>(*i);
  if (const int* i = value.if_int()) return *i;
  return 0;
}

}  // namespace core
