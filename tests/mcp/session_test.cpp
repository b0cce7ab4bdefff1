// The session driven in-process over two pipes, with a handler whose
// tools/call sleeps for `arguments.ms` milliseconds (or, with
// `arguments.inline`, is run on the loop thread).
#include "mcp/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::mcp {
namespace {

using namespace std::chrono_literals;

const std::string kInit =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
    R"("capabilities":{},"clientInfo":{"name":"test-client","version":"1"}}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
const std::string kInitResult =
    R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
    R"("serverInfo":{"name":"veltrane-test","version":"0.9.1"}})";
const std::string kInitReply = R"({"jsonrpc":"2.0","id":0,"result":)" + kInitResult + "}";

std::string call_line(const std::string& id, int ms) {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"method":"tools/call","params":{"name":"sleep","arguments":{"ms":)" +
         std::to_string(ms) + "}}}";
}

// What the test handler answers to tools/call.
std::string call_reply(const std::string& id, bool cancelled) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"id":)" + id + R"(,"cancelled":)" +
         (cancelled ? "true" : "false") + "}}";
}

class TestHandler : public Handler {
 public:
  void list_tools(json::Value params, RequestContext, ReplyFn reply) override {
    reply(ResultJson{R"({"tools":[],"params":)" + json::to_compact(params) + "}"});
  }

  bool runs_without_blocking(const json::Value& params) const override {
    return params.value("arguments", json::Value::object()).contains("inline");
  }

  // Sleeps arguments.ms, then answers {"id":…,"cancelled":…}; arguments.fail
  // (a string) makes it answer an error with that message and arguments.data.
  void call_tool(json::Value params, RequestContext ctx, ReplyFn reply) override {
    json::Value args = params.value("arguments", json::Value::object());
    if (args.contains("inline") && ThreadPool::in_worker()) inline_on_worker.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
    finished.fetch_add(1);
    if (args.contains("throw")) throw std::runtime_error(args["throw"].get<std::string>());
    if (args.contains("fail")) {
      std::optional<json::Value> data;
      if (args.contains("data")) data = args["data"];
      reply(McpError{-32000, args["fail"].get<std::string>(), data});
      return;
    }
    ResultJson result{R"({"id":)" + json::to_compact(ctx.id) + R"(,"cancelled":)" +
                      (ctx.cancelled->load() ? "true" : "false") + "}"};
    if (args.contains("defer")) {
      // Answered later by whoever runs the deferred replies.
      std::lock_guard<std::mutex> guard(mutex);
      deferred.push_back([reply, result] { reply(result); });
      return;
    }
    reply(std::move(result));
  }

  std::size_t deferred_count() {
    std::lock_guard<std::mutex> guard(mutex);
    return deferred.size();
  }

  std::atomic<int> finished{0};
  std::atomic<int> inline_on_worker{0};
  std::mutex mutex;
  std::vector<std::function<void()>> deferred;
};

// One session on two pipes; the test plays the client.
class Harness {
 public:
  explicit Harness(ThreadPool& pool, EventLoop* loop = nullptr)
      : handler(std::make_shared<TestHandler>()) {
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    session = std::make_unique<Session>(in_[0], out_[1], handler, pool,
                                        ServerInfo{"veltrane-test", "0.9.1"}, loop);
  }

  ~Harness() {
    // End of input, and a loop blocked writing to an unread output gets EPIPE.
    close_fd(in_[1]);
    close_fd(out_[0]);
    session.reset();
    for (int fd : {in_[0], out_[0], out_[1]}) close_fd(fd);
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(in_[1], bytes.data(), bytes.size());
      ASSERT_GT(n, 0) << std::strerror(errno);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void send_line(const std::string& line) { send(line + "\n"); }
  void close_input() { close_fd(in_[1]); }
  // The client stops reading: writes to the output fail with EPIPE.
  void close_output_reader() { close_fd(out_[0]); }
  int output_reader() const { return out_[0]; }
  int output_writer() const { return out_[1]; }

  // The next output line; nullopt when none comes within `timeout`.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (size_t lf = buf_.find('\n'); lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[4096];
      ssize_t n = ::read(out_[0], chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Handshake with the usual two lines, then the loop is started.
  void start() {
    send_line(kInit);
    send_line(kInitialized);
    Result<void> ok = session->handshake();
    ASSERT_TRUE(ok) << ok.error().message;
    ASSERT_EQ(next_line(), kInitReply);
    session->start_loop();
  }

  // wait(), failing the test instead of hanging when the loop does not end.
  Result<void> finish() {
    auto done = std::async(std::launch::async, [this] { return session->wait(); });
    if (done.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end";
      close_input();
    }
    return done.get();
  }

  // Every line still unread once the session can write no more: the output's
  // write end is closed and read to its end. Call after finish() or a
  // failed handshake.
  std::vector<std::string> rest_of_output() {
    close_fd(out_[1]);
    std::vector<std::string> lines;
    while (auto line = next_line(2s)) lines.push_back(*line);
    return lines;
  }

  std::shared_ptr<TestHandler> handler;
  std::unique_ptr<Session> session;

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string buf_;
};

TEST(SessionHandshake, FailsOnAnythingButTheTwoOpeningMessages) {
  struct Row {
    std::string input;
    const char* error;
    std::vector<std::string> output;
  };
  const Row rows[] = {
      {"", "expect initialize request", {}},
      {"\n" + kInit + "\n", "expect initialize request", {}},
      {"garbage\n", "expect initialize request", {}},
      {kInitialized + "\n", "expect initialize request", {}},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
       "\n",
       "expect initialize request",
       {}},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})"
       "\n",
       "expect initialize request",
       {}},
      {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05",)"
       R"("clientInfo":{"name":"c","version":"1"}}})"
       "\n",
       "expect initialize request",
       {}},
      {kInit + "\n", "expect initialize notification", {kInitReply}},
      {kInit + "\n\n" + kInitialized + "\n", "expect initialize notification", {kInitReply}},
      // A request at this point is not answered.
      {kInit + "\n" + R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})" + "\n" +
           kInitialized + "\n",
       "expect initialize notification",
       {kInitReply}},
      {kInit + "\n" + R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":0}})" +
           "\n",
       "expect initialize notification",
       {kInitReply}},
      {kInit + "\n" + R"({"jsonrpc":"2.0","id":9,"result":{}})" + "\n",
       "expect initialize notification",
       {kInitReply}},
  };
  ThreadPool pool(2);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.input));
    Harness h(pool);
    h.send(row.input);
    h.close_input();
    Result<void> r = h.session->handshake();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.error);
    EXPECT_EQ(h.rest_of_output(), row.output);
    EXPECT_EQ(h.handler->finished.load(), 0);
  }
}

TEST(SessionHandshake, FailsWithTheOutputErrorWhenTheReplyCannotBeWritten) {
  ThreadPool pool(1);
  Harness h(pool);
  h.close_output_reader();
  h.send_line(kInit);
  h.send_line(kInitialized);
  Result<void> r = h.session->handshake();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, std::strerror(EPIPE));
}

TEST(SessionHandshake, AcceptsLineEndsAndOptionalParams) {
  struct Row {
    const char* name;
    std::string input;
    std::string reply;
  };
  const Row rows[] = {
      {"LF", kInit + "\n" + kInitialized + "\n", kInitReply},
      {"CR LF", kInit + "\r\n" + kInitialized + "\r\n", kInitReply},
      {"no final line feed", kInit + "\n" + kInitialized, kInitReply},
      {"params with _meta",
       kInit + "\n" +
           R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"_meta":{"a":1}}})",
       kInitReply},
      {"string id, more client capabilities",
       R"({"jsonrpc":"2.0","id":"x\"1","method":"initialize","params":{"protocolVersion":"1999-01-01",)"
       R"("capabilities":{"roots":{"listChanged":true},"sampling":{}},"clientInfo":{"name":"c","version":"2"}}})"
       "\n" +
           kInitialized + "\n",
       R"({"jsonrpc":"2.0","id":"x\"1","result":)" + kInitResult + "}"},
  };
  ThreadPool pool(2);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h(pool);
    h.send(row.input);
    h.close_input();
    Result<void> r = h.session->handshake();
    ASSERT_TRUE(r) << r.error().message;
    h.session->start_loop();
    // The input has ended, so the loop ends at once, successfully.
    Result<void> end = h.finish();
    EXPECT_TRUE(end) << end.error().message;
    EXPECT_EQ(h.rest_of_output(), std::vector<std::string>{row.reply});
  }
}

TEST(SessionLoop, AnswersEveryMethodOfTheTable) {
  struct Row {
    std::string request;
    std::string reply;
  };
  auto not_found = [](int id, const char* method) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"error":{"code":-32601,"message":")" + method + R"("}})";
  };
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a-1","method":"ping","params":{}})",
       R"({"jsonrpc":"2.0","id":"a-1","result":{}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-01-01",)"
       R"("capabilities":{},"clientInfo":{"name":"other","version":"9"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":)" + kInitResult + "}"},
      {R"({"jsonrpc":"2.0","id":2,"method":"completion/complete","params":{"ref":{"type":"ref/prompt",)"
       R"("name":"p"},"argument":{"name":"a","value":"v"}}})",
       not_found(2, "completion/complete")},
      {R"({"jsonrpc":"2.0","id":3,"method":"logging/setLevel","params":{"level":"debug"}})",
       not_found(3, "logging/setLevel")},
      {R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":"p"}})",
       not_found(4, "prompts/get")},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/read","params":{"uri":"u"}})",
       not_found(5, "resources/read")},
      {R"({"jsonrpc":"2.0","id":6,"method":"resources/subscribe","params":{"uri":"u"}})",
       not_found(6, "resources/subscribe")},
      {R"({"jsonrpc":"2.0","id":8,"method":"resources/unsubscribe","params":{"uri":"u"}})",
       not_found(8, "resources/unsubscribe")},
      {R"({"jsonrpc":"2.0","id":9,"method":"prompts/list","params":{"cursor":"c"}})",
       R"({"jsonrpc":"2.0","id":9,"result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":10,"result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"resources/templates/list"})",
       R"({"jsonrpc":"2.0","id":11,"result":{"resourceTemplates":[]}})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":12,"result":{"tools":[],"params":{}}})"},
      {R"({"jsonrpc":"2.0","id":13,"method":"tools/list","params":{"cursor":"c"}})",
       R"({"jsonrpc":"2.0","id":13,"result":{"tools":[],"params":{"cursor":"c"}}})"},
      {call_line("14", 0), call_reply("14", false)},
      {R"({"jsonrpc":"2.0","id":15,"method":"tools/call","params":{"name":"t","arguments":)"
       R"({"fail":"bad \"x\"\n\u0001","data":{"b":[1,2.5],"a":null}}}})",
       R"({"jsonrpc":"2.0","id":15,"error":{"code":-32000,"message":"bad \"x\"\n\u0001",)"
       R"("data":{"a":null,"b":[1,2.5]}}})"},
      {R"({"jsonrpc":"2.0","id":16,"method":"tools/call","params":{"name":"t","arguments":{"fail":"f"}}})",
       R"({"jsonrpc":"2.0","id":16,"error":{"code":-32000,"message":"f"}})"},
  };
  // Messages that are read but never answered.
  const std::string silent[] = {
      R"({"jsonrpc":"2.0","id":40,"result":{}})",
      R"({"jsonrpc":"2.0","id":41,"error":{"code":1,"message":"m"}})",
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":2}})",
      R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"nobody"}})",
      kInitialized,
  };
  ThreadPool pool(4);
  Harness h(pool);
  h.start();
  for (size_t i = 0; i < std::size(rows); ++i) {
    h.send_line(rows[i].request);
    if (i < std::size(silent)) h.send_line(silent[i]);
  }
  std::set<std::string> received;
  for (size_t i = 0; i < std::size(rows); ++i) {
    std::optional<std::string> line = h.next_line();
    ASSERT_TRUE(line) << "only " << i << " replies";
    received.insert(*line);
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    EXPECT_EQ(received.count(row.reply), 1u);
  }
  h.close_input();
  EXPECT_TRUE(h.finish());
  EXPECT_EQ(h.rest_of_output(), std::vector<std::string>{});
}

TEST(SessionLoop, ServesLinesReadTogetherWithTheHandshake) {
  ThreadPool pool(2);
  Harness h(pool);
  h.send(kInit + "\n" + kInitialized + "\r\n" + R"({"jsonrpc":"2.0","id":7,"method":"ping"})" +
         "\r\n");
  ASSERT_TRUE(h.session->handshake());
  h.session->start_loop();
  EXPECT_EQ(h.next_line(), kInitReply);
  EXPECT_EQ(h.next_line(), R"({"jsonrpc":"2.0","id":7,"result":{}})");
}

TEST(SessionLoop, UnreadableLineEndsTheSessionSilently) {
  const std::string rows[] = {
      "",
      "   ",
      "\r",
      "not json",
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"} {"jsonrpc":"2.0","id":2,"method":"ping"})",
      R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1,"method":"sampling/createMessage","params":{}})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":null})",
      R"({"jsonrpc":"2.0","id":-1,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
      "{\"jsonrpc\":\"2.0\",\"id\":\"\xc3\x28\",\"method\":\"ping\"}",
  };
  ThreadPool pool(2);
  for (const std::string& bad : rows) {
    SCOPED_TRACE(testing::PrintToString(bad));
    Harness h(pool);
    h.start();
    h.send_line(bad);
    h.send_line(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
    // The input stays open: the bad line alone ends the session.
    Result<void> end = h.finish();
    EXPECT_TRUE(end) << end.error().message;
    EXPECT_EQ(h.rest_of_output(), std::vector<std::string>{});
  }
}

TEST(SessionLoop, RepliesInTheOrderRequestsFinish) {
  ThreadPool pool(4);
  Harness h(pool);
  h.start();
  h.send_line(call_line("1", 300));
  h.send_line(call_line("2", 0));
  h.send_line(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) lines.push_back(h.next_line().value_or("(none)"));
  EXPECT_EQ(lines.back(), call_reply("1", false));
  std::set<std::string> fast(lines.begin(), lines.end() - 1);
  EXPECT_EQ(fast, (std::set<std::string>{call_reply("2", false),
                                         R"({"jsonrpc":"2.0","id":3,"result":{}})"}));
}

TEST(SessionLoop, CancelledRequestIsStillAnswered) {
  ThreadPool pool(2);
  Harness h(pool);
  h.start();
  h.send_line(call_line(R"("c")", 200));
  h.send_line(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c","reason":"r"}})");
  // The handler sees its cancellation flag set, and the reply still comes.
  EXPECT_EQ(h.next_line(), call_reply(R"("c")", true));
  h.send_line(call_line(R"("c")", 0));
  EXPECT_EQ(h.next_line(), call_reply(R"("c")", false));
}

TEST(SessionLoop, HandlerFaultIsAnsweredAsInternalError) {
  ThreadPool pool(2);
  Harness h(pool);
  h.start();
  h.send_line(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"t","arguments":{"throw":"boom"}}})");
  EXPECT_EQ(h.next_line(),
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"internal error: boom"}})");
  h.send_line(R"({"jsonrpc":"2.0","id":10,"method":"ping"})");
  EXPECT_EQ(h.next_line(), R"({"jsonrpc":"2.0","id":10,"result":{}})");
}

// Sends `count` tools/call lines with ids 0.. and `arguments` from a thread of
// its own (the loop may stop reading while its output is full).
std::thread send_calls(Harness& h, std::size_t count, const std::string& arguments) {
  return std::thread([&h, count, arguments] {
    for (std::size_t i = 0; i < count; ++i) {
      h.send_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                  R"(,"method":"tools/call","params":{"name":"t","arguments":)" + arguments + "}}");
    }
  });
}

// Reads `count` lines and checks that they are the replies to ids 0..count-1.
void expect_call_replies(Harness& h, std::size_t count) {
  std::set<std::string> received;
  for (std::size_t i = 0; i < count; ++i) {
    std::optional<std::string> line = h.next_line(2s);
    if (!line) {
      ADD_FAILURE() << "only " << i << " replies";
      break;
    }
    received.insert(*line);
  }
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(received.count(call_reply(std::to_string(i), false)), 1u) << "id " << i;
  }
}

bool wait_for_deferred(TestHandler& handler, std::size_t count) {
  for (int tries = 0; tries < 500 && handler.deferred_count() < count; ++tries) {
    std::this_thread::sleep_for(10ms);
  }
  return handler.deferred_count() == count;
}

TEST(SessionLoop, FullReplyQueueDropsNothing) {
  constexpr std::size_t kCalls = 300;
  // Who gives the replies: a pool worker may wait for room in the queue; any
  // other thread (the HTTP engine) must not wait.
  struct Row {
    const char* name;
    bool on_worker;
  };
  for (const Row row : {Row{"worker", true}, Row{"other thread", false}}) {
    SCOPED_TRACE(row.name);
    ThreadPool pool(2);
    Harness h(pool);
    h.start();
    // A one-page output pipe that the test leaves unread for a while: the
    // loop blocks in write and the queue of 64 fills.
    ASSERT_GE(::fcntl(h.output_reader(), F_SETPIPE_SZ, 4096), 0);
    send_calls(h, kCalls, R"({"defer":true})").join();
    ASSERT_TRUE(wait_for_deferred(*h.handler, kCalls));
    std::promise<void> replied;
    auto answer_all = [&] {
      for (auto& answer : h.handler->deferred) answer();
      replied.set_value();
    };
    std::thread other;
    if (row.on_worker) {
      pool.post(answer_all);
    } else {
      other = std::thread(answer_all);
    }
    std::future<void> done = replied.get_future();
    if (!row.on_worker) {
      EXPECT_EQ(done.wait_for(2s), std::future_status::ready) << "the replier waited";
    } else {
      std::this_thread::sleep_for(200ms);
    }
    expect_call_replies(h, kCalls);
    done.wait();
    if (other.joinable()) other.join();
  }
}

TEST(SessionLoop, InlineCallsRunOnTheLoopWithoutDeadlock) {
  constexpr std::size_t kCalls = 2000;
  ThreadPool pool(2);
  Harness h(pool);
  h.start();
  // The client writes far more than the output pipe holds before it reads.
  // Even ids are answered on the loop thread before call_tool returns; odd
  // ids later from another thread (as through the HTTP engine), so the
  // queue is full while the loop answers calls of its own.
  ASSERT_GE(::fcntl(h.output_reader(), F_SETPIPE_SZ, 4096), 0);
  std::thread sender([&] {
    for (std::size_t i = 0; i < kCalls; ++i) {
      h.send_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                  R"(,"method":"tools/call","params":{"name":"t","arguments":{"inline":true)" +
                  (i % 2 == 1 ? R"(,"defer":true)" : "") + "}}}");
    }
  });
  std::thread replier([&] {
    for (std::size_t answered = 0; answered < kCalls / 2;) {
      std::vector<std::function<void()>> answers;
      {
        std::lock_guard<std::mutex> guard(h.handler->mutex);
        answers.swap(h.handler->deferred);
      }
      for (auto& answer : answers) answer();
      answered += answers.size();
      if (answers.empty()) std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  expect_call_replies(h, kCalls);
  sender.join();
  replier.join();
  EXPECT_EQ(h.handler->finished.load(), static_cast<int>(kCalls));
  EXPECT_EQ(h.handler->inline_on_worker.load(), 0);
}

TEST(SessionLoop, AGivenLoopCarriesOtherWorkWhoseAnswersAreWritten) {
  // Inline calls answered later on the loop thread, as the HTTP engine that
  // shares the loop answers them: from a timer and from posted tasks.
  EventLoop loop;
  ThreadPool pool(2);
  Harness h(pool, &loop);
  ASSERT_EQ(&h.session->event_loop(), &loop);
  h.start();
  constexpr int kCalls = 50;
  for (int i = 0; i < kCalls; ++i) {
    h.send_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                R"(,"method":"tools/call","params":{"name":"t","arguments":{"inline":true,"defer":true}}})");
  }
  ASSERT_TRUE(wait_for_deferred(*h.handler, kCalls));
  std::vector<std::function<void()>> answers;
  {
    std::lock_guard<std::mutex> guard(h.handler->mutex);
    answers.swap(h.handler->deferred);
  }
  std::atomic<int> off_loop{0};
  loop.post([&] {
    loop.add_timer(EventLoop::Clock::now() + 5ms, [&] {
      if (!loop.in_loop_thread()) ++off_loop;
      answers[0]();
    });
  });
  for (int i = 1; i < kCalls; ++i) {
    loop.post([&, i] {
      if (!loop.in_loop_thread()) ++off_loop;
      answers[static_cast<std::size_t>(i)]();
    });
  }
  expect_call_replies(h, kCalls);
  EXPECT_EQ(off_loop.load(), 0);
  h.close_input();
  EXPECT_TRUE(h.finish());
}

TEST(SessionLoop, InputFromARegularFileIsServedToItsEnd) {
  // epoll does not take regular files; the session reads them all the same,
  // past what the handshake read: a long line, then an inline call (which
  // runs before the end of input ends the session).
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string input =
      kInit + "\n" + kInitialized + "\n" + R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":")" +
      std::string(200 * 1024, 'x') + "\"}}\n" +
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"t","arguments":{"inline":true}}})";
  ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), file), input.size());
  std::fflush(file);
  ::lseek(fileno(file), 0, SEEK_SET);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_GE(::fcntl(out[0], F_SETPIPE_SZ, 1 << 20), 0);
  auto handler = std::make_shared<TestHandler>();
  ThreadPool pool(2);
  {
    Session session(fileno(file), out[1], handler, pool, ServerInfo{"veltrane-test", "0.9.1"});
    ASSERT_TRUE(session.handshake());
    session.start_loop();
    EXPECT_TRUE(session.wait());
  }
  EXPECT_EQ(handler->finished.load(), 1);
  ::close(out[0]);
  ::close(out[1]);
  std::fclose(file);
}

TEST(SessionLoop, LargeResultsAreWrittenWhole) {
  // tools/list echoes its params, so a long cursor makes a result far larger
  // than the pipe; on a non-blocking output it goes out in several pieces.
  const std::string cursor(300 * 1024, 'x');
  const std::string big_list = R"({"jsonrpc":"2.0","id":"big\"1","method":"tools/list","params":{"cursor":")" +
                               cursor + R"("}})";
  const std::string big_reply = R"({"jsonrpc":"2.0","id":"big\"1","result":{"tools":[],"params":{"cursor":")" +
                                cursor + R"("}}})";
  ThreadPool pool(2);
  Harness h(pool);
  h.start();
  ASSERT_EQ(::fcntl(h.output_writer(), F_SETFL, O_NONBLOCK), 0);
  std::thread sender([&] {
    for (int i = 0; i < 3; ++i) {
      h.send_line(big_list);
      h.send_line(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
    }
  });
  std::multiset<std::string> received;
  for (int i = 0; i < 6; ++i) received.insert(h.next_line().value_or("(none)"));
  sender.join();
  EXPECT_EQ(received.count(big_reply), 3u);
  EXPECT_EQ(received.count(R"({"jsonrpc":"2.0","id":7,"result":{}})"), 3u);
}

TEST(SessionLoop, EndOfInputDropsRepliesInFlight) {
  auto handler = std::shared_ptr<TestHandler>();
  {
    ThreadPool pool(2);
    Harness h(pool);
    handler = h.handler;
    h.start();
    h.send_line(call_line("1", 400));
    h.send_line(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"t","arguments":{"defer":true}}})");
    h.send_line(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    EXPECT_EQ(h.next_line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
    ASSERT_TRUE(wait_for_deferred(*handler, 1));
    h.close_input();
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_TRUE(h.finish());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 300ms);
    EXPECT_EQ(h.rest_of_output(), std::vector<std::string>{});
    EXPECT_EQ(handler->finished.load(), 1);
    // A late answer from a thread outside the pool is dropped at once.
    handler->deferred[0]();
  }
  // The pool has run the late call to its end; its reply went nowhere.
  EXPECT_EQ(handler->finished.load(), 2);
}

TEST(SessionLoop, FailedWriteDropsTheReplyAndGoesOn) {
  ThreadPool pool(2);
  Harness h(pool);
  h.start();
  h.close_output_reader();
  h.send_line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  std::this_thread::sleep_for(100ms);
  h.send_line(call_line("2", 0));
  for (int tries = 0; tries < 200 && h.handler->finished.load() == 0; ++tries) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(h.handler->finished.load(), 1);
  h.close_input();
  EXPECT_TRUE(h.finish());
}

}  // namespace
}  // namespace veltrane::mcp
