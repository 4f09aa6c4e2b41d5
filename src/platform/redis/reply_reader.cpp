#include "platform/redis/reply_reader.h"

#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace platform::redis {
namespace {

// Elements reserved up front for an array; more are added as they arrive.
constexpr std::size_t kReservedElements = 64;

// Roots handed back by Next, kept per thread for the next replies: every
// command's reply would otherwise cost an allocation of its own.
constexpr std::size_t kSpareRoots = 64;
thread_local std::vector<std::unique_ptr<Reply>> spare_roots;

Reply* NewRoot() noexcept {
  if (spare_roots.empty()) return new (std::nothrow) Reply;
  Reply* root = spare_roots.back().release();
  spare_roots.pop_back();
  return root;
}

// Keeps `root`, whose content has been moved out, for a later reply.
void Recycle(std::unique_ptr<Reply> root) {
  if (spare_roots.size() >= kSpareRoots) return;
  *root = Reply{};
  try {
    spare_roots.push_back(std::move(root));
  } catch (const std::bad_alloc&) {
  }
}

// hiredis calls these for every value it parses. A nested value is built in
// place inside its parent's elements, so only the root is allocated, and only
// the root is ever handed to FreeObject. Elements are added as their bytes
// arrive, in order (an element is complete before the next is made): the
// length an array header claims, "*2000000000", allocates nothing.
Reply* Slot(const redisReadTask* task) noexcept {
  if (task->parent != nullptr) {
    auto* parent = static_cast<Reply*>(task->parent->obj);
    const auto idx = static_cast<std::size_t>(task->idx);
    try {
      if (parent->elements.size() <= idx) parent->elements.resize(idx + 1);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    return &parent->elements[idx];
  }
  return NewRoot();
}

void* CreateString(const redisReadTask* task, char* str, size_t len) {
  try {
    Reply* reply = Slot(task);
    if (reply == nullptr) return nullptr;
    switch (task->type) {
      case REDIS_REPLY_ERROR:
        reply->type = Reply::Type::Error;
        break;
      case REDIS_REPLY_STATUS:
        reply->type = Reply::Type::Status;
        break;
      default:
        reply->type = Reply::Type::String;
    }
    reply->str.assign(str, len);
    return reply;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* CreateArray(const redisReadTask* task, int elements) {
  try {
    Reply* reply = Slot(task);
    if (reply == nullptr) return nullptr;
    reply->type = Reply::Type::Array;
    reply->elements.reserve(std::min(static_cast<std::size_t>(elements), kReservedElements));
    return reply;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* CreateInteger(const redisReadTask* task, long long value) {
  Reply* reply = Slot(task);
  if (reply == nullptr) return nullptr;
  reply->type = Reply::Type::Integer;
  reply->integer = value;
  return reply;
}

void* CreateNil(const redisReadTask* task) {
  Reply* reply = Slot(task);
  if (reply == nullptr) return nullptr;
  reply->type = Reply::Type::Nil;
  return reply;
}

void FreeObject(void* reply) { delete static_cast<Reply*>(reply); }

redisReplyObjectFunctions kFunctions = {CreateString, CreateArray, CreateInteger, CreateNil,
                                        FreeObject};

redisReader* NewReader() {
  redisReader* reader = redisReaderCreateWithFunctions(&kFunctions);
  if (reader == nullptr) throw std::bad_alloc();
  return reader;
}

Error ReaderError(const redisReader* reader) {
  return Error(std::string("redis: protocol error: ") + reader->errstr);
}

}  // namespace

ReplyReader::ReplyReader() : reader_(NewReader()) {}

ReplyReader::~ReplyReader() {
  if (reader_ != nullptr) redisReaderFree(reader_);
}

ReplyReader::ReplyReader(ReplyReader&& other) noexcept : reader_(other.reader_) {
  other.reader_ = nullptr;
}

ReplyReader& ReplyReader::operator=(ReplyReader&& other) noexcept {
  std::swap(reader_, other.reader_);
  return *this;
}

Error ReplyReader::Feed(std::string_view bytes) {
  if (reader_ == nullptr) reader_ = NewReader();
  if (redisReaderFeed(reader_, bytes.data(), bytes.size()) != REDIS_OK) {
    return ReaderError(reader_);
  }
  return {};
}

std::pair<std::optional<Reply>, Error> ReplyReader::Next() {
  if (reader_ == nullptr) return {std::nullopt, Error()};
  void* raw = nullptr;
  if (redisReaderGetReply(reader_, &raw) != REDIS_OK) return {std::nullopt, ReaderError(reader_)};
  if (raw == nullptr) return {std::nullopt, Error()};
  std::unique_ptr<Reply> reply(static_cast<Reply*>(raw));
  std::pair<std::optional<Reply>, Error> out{std::move(*reply), Error()};
  Recycle(std::move(reply));
  return out;
}

void ReplyReader::Reset() {
  redisReader* fresh = NewReader();
  if (reader_ != nullptr) redisReaderFree(reader_);
  reader_ = fresh;
}

}  // namespace platform::redis
