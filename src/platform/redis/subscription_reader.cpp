/*
 * Cuts the byte stream of a subscribed connection into published messages and other replies. Feed
 * appends to buffer_, and Next looks at the bytes from pos_ on: a frame with the fixed message
 * head is taken apart here, while any other is first measured by Scanner and, once whole, built by
 * ReplyReader. pos_ moves only past bytes that are dealt with, so an incomplete frame is scanned
 * again from its start. A payload over the limit puts the reader into a refusing state, in which
 * Next leaves everything to Skip until that payload has passed.
 */
#include "platform/redis/subscription_reader.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace platform::redis {
namespace {

// Nesting that no reply of a subscribed connection comes near; hiredis stops
// at the same depth.
constexpr int kMaxDepth = 7;

// "*3\r\n$7\r\nmessage\r\n": how every published message begins.
constexpr std::string_view kMessageHead = "*3\r\n$7\r\nmessage\r\n";
// Channel names are the service's own and short; this leaves a message's
// framing well within SubscriptionReader::kFramingSlack.
constexpr std::size_t kMaxChannel = 1024;

// kIncomplete may turn into either of the others as bytes arrive; kMalformed is final.
enum class Scan { kComplete, kIncomplete, kMalformed };

Error Malformed(std::string_view what) {
  return Error("redis: protocol error: " + std::string(what));
}

// Finds where RESP values end without building them. Positions are offsets
// into `bytes`; a value is complete only when all of its bytes are there.
class Scanner {
 public:
  Scanner(std::string_view bytes, std::size_t max_bulk) : bytes_(bytes), max_bulk_(max_bulk) {}

  // The line from `pos` up to CRLF; `pos` moves past the CRLF.
  Scan Line(std::size_t& pos, std::string_view& line) const {
    const std::size_t end = bytes_.find("\r\n", pos);
    if (end == std::string_view::npos) return Scan::kIncomplete;
    line = bytes_.substr(pos, end - pos);
    pos = end + 2;
    return Scan::kComplete;
  }

  // A "$n" or "*n" header; n is -1 for nil.
  Scan Header(std::size_t& pos, char type, std::int64_t& n) {
    if (pos >= bytes_.size()) return Scan::kIncomplete;
    if (bytes_[pos] != type) return Fail("unexpected reply type");
    std::string_view line;
    std::size_t at = pos + 1;
    if (Scan s = Line(at, line); s != Scan::kComplete) return s;
    const char* end = line.data() + line.size();
    // The number must fill the whole line, so an empty length, "+3" or "3x" is refused.
    if (auto [p, ec] = std::from_chars(line.data(), end, n); ec != std::errc() || p != end) {
      return Fail("bad length");
    }
    if (n < -1) return Fail("negative length");
    pos = at;
    return Scan::kComplete;
  }

  // A bulk string; `body` is its payload (empty for nil).
  Scan Bulk(std::size_t& pos, std::string_view& body) {
    std::int64_t n = 0;
    std::size_t at = pos;
    if (Scan s = Header(at, '$', n); s != Scan::kComplete) return s;
    if (n == -1) {
      body = {};
      pos = at;
      return Scan::kComplete;
    }
    if (static_cast<std::uint64_t>(n) > max_bulk_) return Fail("bulk string too long");
    const auto size = static_cast<std::size_t>(n);
    // `at` lies within bytes_, so the subtraction cannot wrap. "$5\r\nhello\r\n" has 11 bytes and
    // `at` is 4: the 7 left are just the 5 of the body and its CRLF.
    if (bytes_.size() - at < size + 2) return Scan::kIncomplete;
    if (bytes_.substr(at + size, 2) != "\r\n") return Fail("bulk string without CRLF");
    body = bytes_.substr(at, size);
    pos = at + size + 2;
    return Scan::kComplete;
  }

  // Any value.
  Scan Value(std::size_t& pos, int depth = 0) {
    if (pos >= bytes_.size()) return Scan::kIncomplete;
    switch (bytes_[pos]) {
      case '+':
      case '-':
      case ':': {
        std::string_view line;
        std::size_t at = pos + 1;
        if (Scan s = Line(at, line); s != Scan::kComplete) return s;
        pos = at;
        return Scan::kComplete;
      }
      case '$': {
        std::string_view body;
        return Bulk(pos, body);
      }
      case '*': {
        if (depth >= kMaxDepth) return Fail("replies nested too deep");
        std::int64_t n = 0;
        std::size_t at = pos;
        if (Scan s = Header(at, '*', n); s != Scan::kComplete) return s;
        // A huge claimed count costs nothing by itself, since the loop stops at the first element
        // that is not there yet. For nil (-1) and empty arrays it does not run, and the header is
        // the whole value.
        for (std::int64_t i = 0; i < n; ++i) {
          if (Scan s = Value(at, depth + 1); s != Scan::kComplete) return s;
        }
        pos = at;
        return Scan::kComplete;
      }
      default:
        return Fail("unexpected reply type");
    }
  }

  const std::string& error() const { return error_; }

 private:
  Scan Fail(const char* what) {
    error_ = what;
    return Scan::kMalformed;
  }

  std::string_view bytes_;
  std::size_t max_bulk_;
  std::string error_;
};

}  // namespace

SubscriptionReader::SubscriptionReader(std::size_t max_payload) : max_payload_(max_payload) {}

void SubscriptionReader::Feed(std::string_view bytes) {
  // Taken bytes are discarded here and not after every message, so a chunk with many small
  // messages shifts the buffer only once.
  if (pos_ == buffer_.size()) {
    buffer_.clear();
  } else if (pos_ != 0) {
    buffer_.erase(0, pos_);
  }
  pos_ = 0;
  buffer_.append(bytes);
}

std::pair<std::optional<SubscriptionReader::Event>, Error> SubscriptionReader::Next() {
  // The bytes at pos_ are then payload, and could look like the start of a frame.
  if (refusing_) return Skip();
  const std::string_view view = std::string_view(buffer_).substr(pos_);
  const std::size_t max_frame = max_payload_ + kFramingSlack;

  if (view.starts_with(kMessageHead)) {
    Scanner scan(view, kMaxChannel);
    std::size_t at = kMessageHead.size();
    std::string_view channel;
    std::int64_t size = 0;
    Scan s = scan.Bulk(at, channel);
    std::size_t payload_at = at;
    // Only the payload's header is read, as Bulk would call an overlong payload malformed instead
    // of letting it be refused.
    if (s == Scan::kComplete) s = scan.Header(payload_at, '$', size);
    if (s == Scan::kMalformed) return {std::nullopt, Malformed(scan.error())};
    if (s == Scan::kIncomplete) {
      if (view.size() > max_frame) return {std::nullopt, Malformed("message header too long")};
      return {std::nullopt, Error()};
    }
    if (size < 0) return {std::nullopt, Malformed("message without payload")};
    const auto payload_size = static_cast<std::size_t>(size);
    if (payload_size > max_payload_) {
      // With a limit of 1000 and a header of "$5000", the message is refused before its payload is
      // in: pos_ moves to the payload's first byte and 5000 bytes are left to skip. The channel is
      // copied, since the next Feed discards the bytes it points to.
      refusing_ = Message{std::string(channel), std::string(), payload_size, true};
      skip_left_ = payload_size;
      pos_ += payload_at;
      return Skip();
    }
    if (view.size() - payload_at < payload_size + 2) return {std::nullopt, Error()};
    if (view.substr(payload_at + payload_size, 2) != "\r\n") {
      return {std::nullopt, Malformed("bulk string without CRLF")};
    }
    Message message{std::string(channel), std::string(view.substr(payload_at, payload_size)),
                    payload_size};
    pos_ += payload_at + payload_size + 2;
    return {std::move(message), Error()};
  }

  Scanner scan(view, max_frame);
  std::size_t end = 0;
  switch (scan.Value(end)) {
    case Scan::kMalformed:
      return {std::nullopt, Malformed(scan.error())};
    case Scan::kIncomplete:
      if (view.size() > max_frame) {
        return {std::nullopt,
                Malformed("reply longer than " + std::to_string(max_frame) + " bytes")};
      }
      return {std::nullopt, Error()};
    case Scan::kComplete:
      break;
  }
  // Exactly one whole reply goes in, so exactly one comes out.
  if (Error err = replies_.Feed(view.substr(0, end)); !err.ok()) return {std::nullopt, err};
  auto [reply, err] = replies_.Next();
  if (!err.ok()) return {std::nullopt, err};
  if (!reply) return {std::nullopt, Malformed("reply not understood")};
  pos_ += end;
  return {std::move(*reply), Error()};
}

std::string SubscriptionReader::TakeUnread() {
  std::string unread = buffer_.substr(pos_);
  buffer_.clear();
  pos_ = 0;
  return unread;
}

std::pair<std::optional<SubscriptionReader::Event>, Error> SubscriptionReader::Skip() {
  const std::size_t take = std::min(held(), skip_left_);
  std::string& head = refusing_->payload;
  // The head never passes kKeptOfRefused, so the subtraction cannot wrap. If 5000 payload bytes
  // and the CRLF arrive as 3000 and 2002, the first call keeps 200 and leaves 2000 to skip; the
  // second keeps none and returns the message with size 5000.
  const std::size_t keep = std::min(take, kKeptOfRefused - head.size());
  head.append(buffer_, pos_, keep);
  pos_ += take;
  skip_left_ -= take;
  // The CRLF may come in a later chunk or be split across two; the next call then takes 0 payload
  // bytes and tests again.
  if (skip_left_ > 0 || held() < 2) return {std::nullopt, Error()};
  if (std::string_view(buffer_).substr(pos_, 2) != "\r\n") {
    return {std::nullopt, Malformed("bulk string without CRLF")};
  }
  pos_ += 2;
  Message message = std::move(*refusing_);
  refusing_.reset();
  return {std::move(message), Error()};
}

}  // namespace platform::redis
