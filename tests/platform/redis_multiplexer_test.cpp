// The pipelining protocol object, driven by hand: no sockets.
#include "platform/redis/multiplexer.h"

#include <gtest/gtest.h>

#include "platform/redis/pipeline.h"

namespace {

using platform::Error;
using platform::redis::Multiplexer;
using platform::redis::Reply;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Shared by the test and its Recorder, so the result can still be read after the multiplexer has
// destroyed the request. The count tells a command not yet completed (0) from one completed twice
// (2).
struct Outcome {
  int calls = 0;
  Reply reply;
  Error error;
};

class Recorder : public platform::redis::Request {
 public:
  explicit Recorder(std::shared_ptr<Outcome> outcome) : outcome_(std::move(outcome)) {}
  void Done(Reply reply, Error error) override {
    ++outcome_->calls;
    outcome_->reply = std::move(reply);
    outcome_->error = std::move(error);
  }

 private:
  std::shared_ptr<Outcome> outcome_;
};

Reply Bulk(std::string text) { return Reply{Reply::Type::String, std::move(text), 0, {}}; }

class RedisMultiplexerTest : public ::testing::Test {
 protected:
  // Queues a command without writing it. The default deadline is worked out anew at each call and
  // lies an hour ahead, so only tests that pass one of their own see a command expire.
  std::shared_ptr<Outcome> Add(std::vector<std::string> args,
                               Clock::time_point deadline = Clock::now() + 1h) {
    auto outcome = std::make_shared<Outcome>();
    mux_.Add(args, std::make_unique<Recorder>(outcome), deadline);
    return outcome;
  }
  std::string Write() {
    // Starts with leftover text to prove that PrepareWrite replaces the buffer's content; if it
    // appended, each comparison of the bytes would fail.
    std::string out = "stale bytes from the last batch";
    EXPECT_TRUE(mux_.PrepareWrite(out));
    return out;
  }
  // Feeds one byte at a time: replies split anywhere must still match.
  void FeedBytewise(std::string_view bytes) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the test's later
    // checks still run.
    for (char c : bytes) ASSERT_TRUE(mux_.Feed(std::string_view(&c, 1)).ok());
  }

  Multiplexer mux_;
};

TEST_F(RedisMultiplexerTest, WaitingCommandsShareOneWriteAndRepliesMatchInOrder) {
  auto get = Add({"GET", "a"});
  // The value is the five bytes x, CR, LF, NUL and y, hence $5 below. Without the s suffix the
  // literal would be read as a C string and end at the NUL.
  auto set = Add({"SET", "k", "x\r\n\0y"s});  // binary safe, lengths given
  auto mget = Add({"MGET", "a", "b"});

  EXPECT_EQ(Write(),
            "*2\r\n$3\r\nGET\r\n$1\r\na\r\n"
            "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\nx\r\n\0y\r\n"
            "*3\r\n$4\r\nMGET\r\n$1\r\na\r\n$1\r\nb\r\n"s);
  std::string none;
  // The batch took everything that was waiting, so a second call has nothing to send and doesn't
  // count as a write.
  EXPECT_FALSE(mux_.PrepareWrite(none));
  EXPECT_EQ(mux_.writes(), 1u);
  EXPECT_EQ(mux_.commands(), 3u);

  // The bytes complete the reply to GET and stop in the middle of "+OK", so SET must stay open
  // until the next feed brings its line end.
  FeedBytewise("$1\r\n1\r\n+O");
  EXPECT_EQ(get->calls, 1);
  EXPECT_EQ(get->reply, Bulk("1"));
  EXPECT_EQ(set->calls, 0) << "half a reply completes nothing";

  FeedBytewise("K\r\n*2\r\n$1\r\nx\r\n$-1\r\n");
  EXPECT_EQ(set->calls, 1);
  EXPECT_EQ(set->reply.type, Reply::Type::Status);
  EXPECT_EQ(set->reply.str, "OK");
  ASSERT_EQ(mget->calls, 1);
  EXPECT_TRUE(mget->error.ok());
  // The $-1 element is a nil inside the array and equals a default Reply; it must not shorten the
  // array or fail the command.
  EXPECT_EQ(mget->reply, (Reply{Reply::Type::Array, "", 0, {Bulk("x"), Reply{}}}));
  EXPECT_EQ(mux_.pending(), 0u);
}

TEST_F(RedisMultiplexerTest, CommandsArrivingDuringAWriteGoInTheNextOne) {
  auto first = Add({"PING"});
  EXPECT_EQ(Write(), "*1\r\n$4\r\nPING\r\n");
  auto second = Add({"ECHO", "b"});
  // One command is written and unanswered while the other is still queued, so the +PONG can only
  // belong to the first.
  EXPECT_EQ(mux_.written(), 1u);
  EXPECT_TRUE(mux_.HasWaiting());

  ASSERT_TRUE(mux_.Feed("+PONG\r\n").ok());
  EXPECT_EQ(first->reply.str, "PONG");
  EXPECT_EQ(second->calls, 0);

  EXPECT_EQ(Write(), "*2\r\n$4\r\nECHO\r\n$1\r\nb\r\n");
  ASSERT_TRUE(mux_.Feed("$1\r\nb\r\n").ok());
  EXPECT_EQ(second->reply, Bulk("b"));
  EXPECT_EQ(mux_.writes(), 2u);
}

TEST_F(RedisMultiplexerTest, ErrorReplyFailsOnlyItsOwnCommand) {
  auto wrong = Add({"GET", "zset"});
  auto right = Add({"INCR", "n"});
  Write();
  ASSERT_TRUE(
      mux_.Feed("-WRONGTYPE Operation against a key holding the wrong kind of value\r\n:5\r\n")
          .ok());
  EXPECT_EQ(wrong->error.message(),
            "WRONGTYPE Operation against a key holding the wrong kind of value");
  // The caller gets both forms: the reply keeps its Error type, and the error carries the server's
  // text without the leading dash.
  EXPECT_EQ(wrong->reply.type, Reply::Type::Error);
  EXPECT_TRUE(right->error.ok());
  EXPECT_EQ(right->reply.integer, 5);
}

TEST_F(RedisMultiplexerTest, UnaskedReplyAndMalformedStreamAreErrors) {
  // With no written command to hand it to, even a well-formed reply is an error, as the order of
  // replies can no longer be relied on.
  EXPECT_FALSE(mux_.Feed(":1\r\n").ok()) << "nothing was written";

  Multiplexer garbled;
  garbled.Add({"PING"}, std::make_unique<Recorder>(std::make_shared<Outcome>()), Clock::now() + 1h);
  std::string out;
  // PING has to count as written first; otherwise the Feed below could fail as an unasked reply
  // and not for its malformed bytes.
  garbled.PrepareWrite(out);
  const Error err = garbled.Feed("?what\r\n");
  EXPECT_NE(err.message().find("protocol error"), std::string::npos) << err.message();
}

TEST_F(RedisMultiplexerTest, LostConnectionFailsWrittenCommandsAndKeepsWaitingOnes) {
  auto a = Add({"GET", "a"});
  auto b = Add({"GET", "b"});
  Write();
  auto c = Add({"GET", "c"});
  FeedBytewise("$5\r\nhel");  // the connection dies mid-reply

  // Reaches only a and b, which were written: the server may have run them, so sending them again
  // could run them twice.
  mux_.FailInFlight(Error("redis: connection lost"));
  EXPECT_EQ(a->calls, 1);
  EXPECT_EQ(a->error.message(), "redis: connection lost");
  EXPECT_EQ(b->error.message(), "redis: connection lost");
  EXPECT_EQ(c->calls, 0) << "never sent, so it goes out on the next connection";

  EXPECT_EQ(Write(), "*2\r\n$3\r\nGET\r\n$1\r\nc\r\n");
  // The half reply of the old connection must not prefix the new stream.
  ASSERT_TRUE(mux_.Feed("$2\r\ncc\r\n").ok());
  EXPECT_EQ(c->reply, Bulk("cc"));
}

TEST_F(RedisMultiplexerTest, FailAllFailsWrittenAndWaiting) {
  auto written = Add({"GET", "a"});
  Write();
  auto waiting = Add({"GET", "b"});
  mux_.FailAll(Error("dial tcp 127.0.0.1:1: connection refused"));
  EXPECT_EQ(written->error.message(), "dial tcp 127.0.0.1:1: connection refused");
  EXPECT_EQ(waiting->error.message(), "dial tcp 127.0.0.1:1: connection refused");
  std::string out;
  // The waiting GET b must have left the write buffer as well, or its bytes would go out with
  // nobody to take the reply.
  EXPECT_FALSE(mux_.PrepareWrite(out));
  EXPECT_EQ(mux_.pending(), 0u);
}

TEST_F(RedisMultiplexerTest, ExpireFailsOverdueCommandsFromTheHead) {
  const auto now = Clock::now();
  {
    Multiplexer mux;
    auto overdue = std::make_shared<Outcome>();
    auto later = std::make_shared<Outcome>();
    // The command is a millisecond overdue when added, so the test needs no sleep.
    mux.Add({"BLPOP", "q", "0"}, std::make_unique<Recorder>(overdue), now - 1ms);
    mux.Add({"GET", "a"}, std::make_unique<Recorder>(later), now + 1h);
    std::string out;
    mux.PrepareWrite(out);
    EXPECT_EQ(mux.OldestDeadline(), now - 1ms);
    // The reply to a written command may still arrive late and would then be matched to the next
    // command, so a timeout here costs the whole connection.
    EXPECT_TRUE(mux.Expire(now)) << "a written command timed out: drop the connection";
    EXPECT_EQ(overdue->error.message(), "redis: command timeout");
    EXPECT_EQ(later->calls, 0);
    // With the overdue head gone, the next command's deadline is the one to watch.
    EXPECT_EQ(mux.OldestDeadline(), now + 1h);
  }
  {
    // Not yet written (still connecting): taken out of the write buffer.
    Multiplexer mux;
    auto overdue = std::make_shared<Outcome>();
    auto later = std::make_shared<Outcome>();
    mux.Add({"GET", "a"}, std::make_unique<Recorder>(overdue), now - 1ms);
    mux.Add({"GET", "b"}, std::make_unique<Recorder>(later), now + 1h);
    // False, because the server never saw the command and owes no reply, so the connection can
    // stay.
    EXPECT_FALSE(mux.Expire(now));
    EXPECT_EQ(overdue->error.message(), "redis: command timeout");
    std::string out;
    ASSERT_TRUE(mux.PrepareWrite(out));
    EXPECT_EQ(out, "*2\r\n$3\r\nGET\r\n$1\r\nb\r\n");
  }
}

// A pipeline's commands, queued already encoded, are commands like any other:
// the same bytes, their replies matched in order, and one still waiting taken
// back out of the write buffer by its own length when it expires.
TEST_F(RedisMultiplexerTest, EncodedCommandsOfAPipelineQueueLikeOthers) {
  platform::redis::Pipeline pipeline;
  pipeline.Push("SET", "k", "v").Push("GET", "k");
  const auto now = Clock::now();
  auto before = Add({"PING"}, now + 1h);
  std::vector<std::shared_ptr<Outcome>> outcomes;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < pipeline.size(); ++i) {
    outcomes.push_back(std::make_shared<Outcome>());
    // Cuts one command out of the joined bytes: offset is the sum of the lengths before it. The
    // SET gets a deadline of one hour, the GET two.
    mux_.AddEncoded(std::string_view(pipeline.bytes()).substr(offset, pipeline.lengths()[i]),
                    std::make_unique<Recorder>(outcomes.back()), i == 0 ? now + 1h : now + 2h);
    offset += pipeline.lengths()[i];
  }
  auto after = Add({"ECHO", "b"}, now + 2h);

  // At 90 minutes PING and SET, due at 60, are overdue, while GET and ECHO, due at 120, are not.
  // Their bytes must leave the front of the buffer exactly, or the write below would start in the
  // middle of a command.
  EXPECT_FALSE(mux_.Expire(now + 90min));
  EXPECT_EQ(before->error.message(), "redis: command timeout");
  EXPECT_EQ(outcomes[0]->error.message(), "redis: command timeout");
  EXPECT_EQ(Write(), "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n*2\r\n$4\r\nECHO\r\n$1\r\nb\r\n");
  ASSERT_TRUE(mux_.Feed("$1\r\nv\r\n$1\r\nb\r\n").ok());
  EXPECT_EQ(outcomes[1]->reply, Bulk("v"));
  EXPECT_EQ(after->reply, Bulk("b"));
}

}  // namespace
