// The session driven in-process over two pipes, with a handler whose
// tools/call answers at once, later on the test's signal, from another
// thread, or fails in the ways a handler can fail.
#include "mcp/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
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
    R"({"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":true}},)"
    R"("serverInfo":{"name":"veltrane-test","version":"0.9.1"}})";
const std::string kInitReply = R"({"jsonrpc":"2.0","id":0,"result":)" + kInitResult + "}";
const std::string kListChanged = R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

std::string call_line(const std::string& id, const std::string& arguments = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + id +
         R"(,"method":"tools/call","params":{"name":"t","arguments":)" + arguments + "}}";
}

// What the test handler answers to tools/call.
std::string call_reply(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"ok":true}})";
}

std::string error_reply(const std::string& id, int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) +
         R"(,"message":")" + message + R"("}})";
}

class TestHandler : public Handler {
 public:
  void list_tools(json::Value params, Responder reply) override {
    reply.answer(ResultJson{R"({"tools":[],"params":)" + json::to_compact(params) + "}"});
  }

  // Answers {"ok":true} at once, or as `arguments` say: "revision" answers
  // {"revision":NAME} of the request's revision, "defer"
  // keeps the Responder for the test, "thread" answers from a thread of its
  // own, "fail" answers an error with that message (and "data"), "throw"
  // throws that message, "oom" throws std::bad_alloc, "drop" returns without
  // answering.
  void call_tool(json::Value params, Responder reply) override {
    json::Value args = params.value("arguments", json::Value::object());
    reads_before_last_call = reads.load();
    {
      std::lock_guard<std::mutex> guard(mutex);
      calls.fetch_add(1);
    }
    changed.notify_all();
    if (args.contains("revision")) {
      reply.answer(ResultJson{R"({"revision":")" + std::string(reply.revision().name) + "\"}"});
      return;
    }
    if (args.contains("throw")) throw std::runtime_error(args["throw"].get<std::string>());
    if (args.contains("oom")) throw std::bad_alloc();
    if (args.contains("drop")) return;
    if (args.contains("fail")) {
      std::optional<json::Value> data;
      if (args.contains("data")) data = args["data"];
      reply.answer(McpError{-32000, args["fail"].get<std::string>(), data});
      return;
    }
    if (args.contains("defer")) {
      {
        std::lock_guard<std::mutex> guard(mutex);
        deferred.push_back(std::move(reply));
      }
      changed.notify_all();
      return;
    }
    if (args.contains("thread")) {
      std::thread([reply] { answer(reply); }).detach();
      return;
    }
    answer(reply);
  }

  void after_input_read() override { reads.fetch_add(1); }

  static void answer(const Responder& reply) { reply.answer(ResultJson{R"({"ok":true})"}); }

  std::vector<Responder> take_deferred() {
    std::lock_guard<std::mutex> guard(mutex);
    return std::exchange(deferred, {});
  }

  // Wait until `count` calls are deferred, or have begun; false after 10 s.
  bool wait_for_deferred(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return deferred.size() >= count; });
  }
  bool wait_for_calls(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return calls.load() >= count; });
  }

  std::atomic<int> reads{0};  // after_input_read() calls
  std::atomic<int> reads_before_last_call{-1};
  std::atomic<int> calls{0};  // changed under `mutex`, read anywhere
  std::mutex mutex;
  std::condition_variable changed;  // a call began or was deferred
  std::vector<Responder> deferred;
};

// One session on two pipes and a loop of its own; the test plays the client.
class Harness {
 public:
  Harness() : handler(std::make_shared<TestHandler>()) {
    ::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    session = std::make_unique<Session>(in_[0], out_[1], handler,
                                        ServerInfo{"veltrane-test", "0.9.1"}, loop);
  }

  ~Harness() {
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
  // The descriptor the session reads.
  int session_input() const { return in_[0]; }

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
      char chunk[65536];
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
    ASSERT_TRUE(session->start_loop());
  }

  // wait(), failing the test instead of hanging when the loop does not end.
  Result<void> finish() {
    auto done = std::async(std::launch::async, [this] { return session->wait(); });
    if (done.wait_for(10s) != std::future_status::ready) {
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

  EventLoop loop;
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
      // An unknown method is answered and the wait goes on, to the end here.
      {R"({"jsonrpc":"2.0","id":"d","method":"server/discover","params":{}})"
       "\n",
       "expect initialize request",
       {error_reply(R"("d")", -32601, "server/discover")}},
      {kInit + "\n", "expect initialize notification", {kInitReply}},
      {kInit + "\n\n" + kInitialized + "\n", "expect initialize notification", {kInitReply}},
      // A known request at this point is not answered.
      {kInit + "\n" + R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})" + "\n" + kInitialized +
           "\n",
       "expect initialize notification",
       {kInitReply}},
      {kInit + "\n" +
           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":0}})" +
           "\n",
       "expect initialize notification",
       {kInitReply}},
      {kInit + "\n" + R"({"jsonrpc":"2.0","id":9,"result":{}})" + "\n",
       "expect initialize notification",
       {kInitReply}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.input));
    Harness h;
    h.send(row.input);
    h.close_input();
    Result<void> r = h.session->handshake();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.error);
    EXPECT_EQ(h.rest_of_output(), row.output);
    EXPECT_EQ(h.handler->calls.load(), 0);
  }
}

TEST(SessionHandshake, FailsWithTheOutputErrorWhenTheReplyCannotBeWritten) {
  Harness h;
  h.close_output_reader();
  h.send_line(kInit);
  h.send_line(kInitialized);
  Result<void> r = h.session->handshake();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, std::strerror(EPIPE));
}

TEST(SessionHandshake, AcceptsLineEndsOptionalParamsAndUnknownMethodsOnTheWay) {
  struct Row {
    const char* name;
    std::string input;
    std::vector<std::string> output;
  };
  const std::string discover = R"({"jsonrpc":"2.0","id":1,"method":"server/discover"})";
  const std::string discover_reply = error_reply("1", -32601, "server/discover");
  const std::string unknown_note = R"({"jsonrpc":"2.0","method":"notifications/x","params":{}})";
  const Row rows[] = {
      {"LF", kInit + "\n" + kInitialized + "\n", {kInitReply}},
      {"CR LF", kInit + "\r\n" + kInitialized + "\r\n", {kInitReply}},
      {"no final line feed", kInit + "\n" + kInitialized, {kInitReply}},
      {"params with _meta",
       kInit + "\n" +
           R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{"_meta":{"a":1}}})",
       {kInitReply}},
      {"string id, more client capabilities",
       R"({"jsonrpc":"2.0","id":"x\"1","method":"initialize","params":{"protocolVersion":"1999-01-01",)"
       R"("capabilities":{"roots":{"listChanged":true},"sampling":{}},"clientInfo":{"name":"c","version":"2"}}})"
       "\n" +
           kInitialized + "\n",
       {R"({"jsonrpc":"2.0","id":"x\"1","result":)" + kInitResult + "}"}},
      {"unknown methods before and between",
       unknown_note + "\n" + discover + "\n" + kInit + "\n" + discover + "\n" + unknown_note +
           "\n" + kInitialized + "\n",
       {discover_reply, kInitReply, discover_reply}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.send(row.input);
    h.close_input();
    Result<void> r = h.session->handshake();
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(h.session->start_loop());
    // The input has ended, so the loop ends at once, successfully.
    Result<void> end = h.finish();
    EXPECT_TRUE(end) << end.error().message;
    EXPECT_EQ(h.rest_of_output(), row.output);
  }
}

TEST(SessionLoop, AnswersEveryMethodOfTheTable) {
  struct Row {
    std::string request;
    std::string reply;
  };
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","id":"a-1","method":"ping","params":{}})",
       R"({"jsonrpc":"2.0","id":"a-1","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-01-01",)"
       R"("capabilities":{},"clientInfo":{"name":"other","version":"2"}}})",
       R"({"jsonrpc":"2.0","id":1,"result":)" + kInitResult + "}"},
      {R"({"jsonrpc":"2.0","id":2,"method":"completion/complete","params":{"ref":{"type":"ref/prompt",)"
       R"("name":"p"},"argument":{"name":"a","value":"v"}}})",
       error_reply("2", -32601, "completion/complete")},
      {R"({"jsonrpc":"2.0","id":3,"method":"logging/setLevel","params":{"level":"debug"}})",
       error_reply("3", -32601, "logging/setLevel")},
      {R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":"p"}})",
       error_reply("4", -32601, "prompts/get")},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/read","params":{"uri":"u"}})",
       error_reply("5", -32601, "resources/read")},
      {R"({"jsonrpc":"2.0","id":6,"method":"resources/subscribe","params":{"uri":"u"}})",
       error_reply("6", -32601, "resources/subscribe")},
      {R"({"jsonrpc":"2.0","id":8,"method":"resources/unsubscribe","params":{"uri":"u"}})",
       error_reply("8", -32601, "resources/unsubscribe")},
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
      {call_line("14"), call_reply("14")},
      {call_line("15", R"({"fail":"bad \"x\"\n\u0001","data":{"b":[1,2.5],"a":null}})"),
       R"({"jsonrpc":"2.0","id":15,"error":{"code":-32000,"message":"bad \"x\"\n\u0001",)"
       R"("data":{"a":null,"b":[1,2.5]}}})"},
      {call_line("16", R"({"fail":"f"})"), error_reply("16", -32000, "f")},
      // Methods the server does not know, with or without params.
      {R"({"jsonrpc":"2.0","id":17,"method":"sampling/createMessage","params":{}})",
       error_reply("17", -32601, "sampling/createMessage")},
      {R"({"jsonrpc":"2.0","id":"d","method":"server/discover"})",
       error_reply(R"("d")", -32601, "server/discover")},
  };
  // Messages that are read but never answered.
  const std::string silent[] = {
      R"({"jsonrpc":"2.0","id":40,"result":{}})",
      R"({"jsonrpc":"2.0","id":41,"error":{"code":1,"message":"m"}})",
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":2}})",
      R"({"jsonrpc":"2.0","method":"notifications/roots/list_changed"})",
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"nobody"}})",
      R"({"jsonrpc":"2.0","method":"notifications/unheard/of","params":{"x":[1]}})",
      kInitialized,
  };
  Harness h;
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
  Harness h;
  h.send(kInit + "\n" + kInitialized + "\r\n" + R"({"jsonrpc":"2.0","id":7,"method":"ping"})" +
         "\r\n");
  ASSERT_TRUE(h.session->handshake());
  ASSERT_TRUE(h.session->start_loop());
  EXPECT_EQ(h.next_line(), kInitReply);
  EXPECT_EQ(h.next_line(), R"({"jsonrpc":"2.0","id":7,"result":{}})");
}

TEST(SessionLoop, TheHandlerHearsOfEveryReadBeforeTheRequestsItBrought) {
  Harness h;
  h.start();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    h.send_line(call_line(std::to_string(round)));
    EXPECT_EQ(h.next_line(), call_reply(std::to_string(round)));
    EXPECT_EQ(h.handler->reads_before_last_call.load(), h.handler->reads.load());
    EXPECT_GE(h.handler->reads.load(), round);
  }
  h.close_input();
  EXPECT_TRUE(h.finish());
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
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{}}})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping","params":null})",
      R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":[1]})",
      R"({"jsonrpc":"2.0","id":null,"method":"server/discover"})",
      R"({"jsonrpc":"2.0","id":-1,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
      "{\"jsonrpc\":\"2.0\",\"id\":\"\xc3\x28\",\"method\":\"ping\"}",
  };
  for (const std::string& bad : rows) {
    SCOPED_TRACE(testing::PrintToString(bad));
    Harness h;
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
  Harness h;
  h.start();
  h.send_line(call_line("1", R"({"defer":true})"));
  h.send_line(call_line("2", R"({"thread":true})"));
  h.send_line(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  std::set<std::string> first{h.next_line().value_or("(none)"), h.next_line().value_or("(none)")};
  EXPECT_EQ(first,
            (std::set<std::string>{call_reply("2"), R"({"jsonrpc":"2.0","id":3,"result":{}})"}));
  ASSERT_TRUE(h.handler->wait_for_deferred(1));
  for (const Responder& reply : h.handler->take_deferred()) TestHandler::answer(reply);
  // The reply marks the request done: written once it was answered.
  EXPECT_EQ(h.next_line(), call_reply("1"));
}

TEST(SessionLoop, CancelledRequestIsStillAnswered) {
  Harness h;
  h.start();
  h.send_line(call_line(R"("c")", R"({"defer":true})"));
  h.send_line(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c","reason":"r"}})");
  // Once the ping is answered the loop has taken the cancellation.
  h.send_line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(h.next_line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  ASSERT_TRUE(h.handler->wait_for_deferred(1));
  for (const Responder& reply : h.handler->take_deferred()) TestHandler::answer(reply);
  EXPECT_EQ(h.next_line(), call_reply(R"("c")"));
  h.send_line(call_line(R"("c")"));
  EXPECT_EQ(h.next_line(), call_reply(R"("c")"));
}

TEST(SessionLoop, EveryHandlerFaultIsAnsweredAndTheSessionGoesOn) {
  struct Row {
    const char* arguments;
    const char* message;
  };
  constexpr Row kRows[] = {
      {R"({"throw":"boom"})", "internal error: boom"},
      {R"({"oom":true})", "internal error: out of memory"},
      {R"({"drop":true})", "internal error: the request ended without an answer"},
  };
  Harness h;
  h.start();
  int id = 0;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.arguments);
    h.send_line(call_line(std::to_string(++id), row.arguments));
    EXPECT_EQ(h.next_line(), error_reply(std::to_string(id), -32603, row.message));
  }
  // A Responder given up later, on another thread, answers too.
  h.send_line(call_line("9", R"({"defer":true})"));
  ASSERT_TRUE(h.handler->wait_for_deferred(1));
  std::thread([deferred = h.handler->take_deferred()] {}).join();
  EXPECT_EQ(h.next_line(),
            error_reply("9", -32603, "internal error: the request ended without an answer"));
  h.send_line(R"({"jsonrpc":"2.0","id":10,"method":"ping"})");
  EXPECT_EQ(h.next_line(), R"({"jsonrpc":"2.0","id":10,"result":{}})");
}

TEST(SessionLoop, AnUnreadOutputStopsTheInputButNotTheLoop) {
  // Each reply is large; the client reads nothing until the output buffer is
  // far above its high-water mark.
  const std::string cursor(256 * 1024, 'x');
  const std::string list =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":")" + cursor + R"("}})";
  constexpr int kLists = 40;  // 10 MiB of replies
  Harness h;
  h.start();
  std::thread sender([&] {
    for (int i = 0; i < kLists; ++i) h.send_line(list);
    h.send_line(call_line("2"));
  });
  // The loop still runs its other work while the client does not read (a
  // task posted to it asks whether the session still watches its input)...
  auto input_watched = [&h]() -> std::optional<bool> {
    auto watched = std::make_shared<std::promise<bool>>();
    h.loop.post([&h, watched] { watched->set_value(h.loop.watching(h.session_input())); });
    std::future<bool> answer = watched->get_future();
    if (answer.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return answer.get();
  };
  // ...but stops reading input once the output is above its high-water
  // mark: only the client's reading can make it read again, so the
  // tools/call after the lists waits.
  std::optional<bool> watched = input_watched();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (watched == true && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    watched = input_watched();
  }
  EXPECT_EQ(watched, false) << "the loop did not answer, or still reads its input";
  EXPECT_EQ(h.handler->calls.load(), 0);
  // Once the client reads, every reply comes, whole and in order.
  for (int i = 0; i < kLists; ++i) {
    std::optional<std::string> line = h.next_line();
    ASSERT_TRUE(line) << "only " << i << " lists";
    ASSERT_EQ(*line, R"({"jsonrpc":"2.0","id":1,"result":{"tools":[],"params":{"cursor":")" +
                         cursor + R"("}}})")
        << i;
  }
  EXPECT_EQ(h.next_line(), call_reply("2"));
  sender.join();
}

TEST(SessionLoop, ListChangedIsSentOnceUntilTheClientListsAgain) {
  Harness h;
  h.start();
  h.session->notify_tools_list_changed();
  EXPECT_EQ(h.next_line(), kListChanged);
  // Changes before the client lists again send nothing more.
  h.session->notify_tools_list_changed();
  h.send_line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(h.next_line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  h.session->notify_tools_list_changed();
  h.send_line(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(h.next_line(), R"({"jsonrpc":"2.0","id":2,"result":{"tools":[],"params":{}}})");
  // After a tools/list the next change is announced again, also from a reply
  // handle on another thread.
  h.send_line(call_line("3", R"({"defer":true})"));
  ASSERT_TRUE(h.handler->wait_for_deferred(1));
  std::thread([deferred = h.handler->take_deferred()] {
    deferred[0].answer(ResultJson{R"({"ok":true})"}, /*tools_list_changed=*/true);
  }).join();
  EXPECT_EQ(h.next_line(), call_reply("3"));
  EXPECT_EQ(h.next_line(), kListChanged);
}

TEST(SessionLoop, InputFromARegularFileIsServedToItsEnd) {
  // epoll does not take regular files; the session reads them all the same,
  // past what the handshake read: a long line, then a call (which runs before
  // the end of input ends the session).
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string input =
      kInit + "\n" + kInitialized + "\n" +
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":")" +
      std::string(200 * 1024, 'x') + "\"}}\n" + call_line("2");
  ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), file), input.size());
  std::fflush(file);
  ::lseek(fileno(file), 0, SEEK_SET);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_GE(::fcntl(out[0], F_SETPIPE_SZ, 1 << 20), 0);
  auto handler = std::make_shared<TestHandler>();
  {
    EventLoop loop;
    Session session(fileno(file), out[1], handler, ServerInfo{"veltrane-test", "0.9.1"}, loop);
    ASSERT_TRUE(session.handshake());
    ASSERT_TRUE(session.start_loop());
    EXPECT_TRUE(session.wait());
  }
  EXPECT_EQ(handler->calls.load(), 1);
  ::close(out[0]);
  ::close(out[1]);
  std::fclose(file);
}

TEST(SessionLoop, EndOfInputDropsRepliesInFlight) {
  Harness h;
  h.start();
  h.send_line(call_line("3", R"({"defer":true})"));
  h.send_line(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(h.next_line(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  ASSERT_TRUE(h.handler->wait_for_deferred(1));
  h.close_input();
  // The session ends without waiting for the deferred call.
  EXPECT_TRUE(h.finish());
  EXPECT_EQ(h.rest_of_output(), std::vector<std::string>{});
  // A late answer goes nowhere.
  for (const Responder& reply : h.handler->take_deferred()) TestHandler::answer(reply);
}

TEST(SessionLoop, FailedWriteDropsTheReplyAndGoesOn) {
  Harness h;
  h.start();
  h.close_output_reader();
  h.send_line(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  h.send_line(call_line("2"));
  EXPECT_TRUE(h.handler->wait_for_calls(1));
  EXPECT_EQ(h.handler->calls.load(), 1);
  h.close_input();
  EXPECT_TRUE(h.finish());
}

std::string init_line(const std::string& version, int id = 0) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":")" + version +
         R"(","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";
}

std::string init_reply(const std::string& version, int id = 0) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"protocolVersion":")" +
         version +
         R"(","capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":"veltrane-test","version":"0.9.1"}}})";
}

const std::string kStatelessMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// A request of the stateless revision; `params` are members besides _meta.
std::string stateless_line(const std::string& id, const std::string& method,
                           const std::string& params = "") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":{)" + params +
         (params.empty() ? "" : ",") + kStatelessMeta + "}}";
}

std::string revision_call(const std::string& id) { return call_line(id, R"({"revision":true})"); }

std::string revision_reply(const std::string& id, const std::string& revision) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"revision":")" + revision + "\"}}";
}

const std::string kDiscoverResult =
    R"({"supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],)"
    R"("capabilities":{"tools":{"listChanged":true}},)"
    R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"veltrane-test","version":"0.9.1"}},)"
    R"("ttlMs":3600000,"cacheScope":"public","resultType":"complete"})";

std::string subscription_line(const std::string& method, const std::string& id,
                              const std::string& params = "") {
  return R"({"jsonrpc":"2.0","method":")" + method +
         R"(","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":)" + id + "}" + params +
         "}}";
}

TEST(SessionRevisions, TheFirstInitializeFixesTheRevisionOfRequestsThatNameNone) {
  Harness h;
  h.send_line(init_line("2025-06-18"));
  h.send_line(kInitialized);
  ASSERT_TRUE(h.session->handshake());
  EXPECT_EQ(h.next_line(), init_reply("2025-06-18"));
  ASSERT_TRUE(h.session->start_loop());
  h.send_line(revision_call("1"));
  EXPECT_EQ(h.next_line(), revision_reply("1", "2025-06-18"));
  h.send_line(stateless_line("2", "tools/call", R"("name":"t","arguments":{"revision":true})"));
  EXPECT_EQ(h.next_line(), revision_reply("2", "2026-07-28"));
  h.send_line(init_line("2024-11-05", 3));
  EXPECT_EQ(h.next_line(), init_reply("2025-06-18", 3));
  h.send_line(revision_call("4"));
  EXPECT_EQ(h.next_line(), revision_reply("4", "2025-06-18"));
}

TEST(SessionStateless, ARequestOfTheStatelessRevisionNeedsNoHandshake) {
  const std::string discover = stateless_line(R"("d")", "server/discover");
  const std::string discover_reply =
      R"({"jsonrpc":"2.0","id":"d","result":)" + kDiscoverResult + "}";
  const std::string probe =
      R"({"jsonrpc":"2.0","id":"p","method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2099-01-01"}}})";
  const std::string probe_reply =
      R"({"jsonrpc":"2.0","id":"p","error":{"code":-32022,"message":"Unsupported protocol version",)"
      R"("data":{"requested":"2099-01-01","supported":["2026-07-28","2025-11-25","2025-06-18",)"
      R"("2025-03-26","2024-11-05"]}}})";
  struct Row {
    const char* what;
    std::vector<std::string> input;
    std::vector<std::string> output;
  };
  const Row rows[] = {
      {"discover first", {discover}, {discover_reply}},
      {"a refused probe is answered on the way", {probe, discover}, {probe_reply, discover_reply}},
      {"instead of notifications/initialized",
       {init_line("2025-11-25"),
        stateless_line("1", "tools/call", R"("name":"t","arguments":{"revision":true})")},
       {init_reply("2025-11-25"), revision_reply("1", "2026-07-28")}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Harness h;
    for (const std::string& line : row.input) h.send_line(line);
    Result<void> r = h.session->handshake();
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(h.session->start_loop());
    for (const std::string& line : row.output) EXPECT_EQ(h.next_line(), line);
    // A handshake can still follow; its session is 2025-11-25 at the latest.
    h.send_line(init_line("2026-07-28", 9));
    EXPECT_EQ(h.next_line(), init_reply("2025-11-25", 9));
    h.send_line(revision_call("10"));
    EXPECT_EQ(h.next_line(), revision_reply("10", "2025-11-25"));
  }
}

TEST(SessionStateless, ASubscriptionHearsEveryChangeUntilCancelled) {
  Harness h;
  h.send_line(
      stateless_line(R"("s")", "subscriptions/listen",
                     R"("notifications":{"toolsListChanged":true,"promptsListChanged":true})"));
  ASSERT_TRUE(h.session->handshake());
  ASSERT_TRUE(h.session->start_loop());
  // Acknowledged with what the server honours.
  EXPECT_EQ(h.next_line(), subscription_line("notifications/subscriptions/acknowledged", R"("s")",
                                             R"(,"notifications":{"toolsListChanged":true})"));
  const std::string changed = subscription_line("notifications/tools/list_changed", R"("s")");
  h.session->notify_tools_list_changed();
  EXPECT_EQ(h.next_line(), changed);
  // Every change, whether the client listed or not; and no unasked
  // notification, for there is no handshake session.
  h.session->notify_tools_list_changed();
  EXPECT_EQ(h.next_line(), changed);
  h.send_line(stateless_line("2", "subscriptions/listen", R"("notifications":{})"));
  EXPECT_EQ(h.next_line(), subscription_line("notifications/subscriptions/acknowledged", "2",
                                             R"(,"notifications":{})"));
  h.send_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"s"}})");
  const auto list = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"result":{"tools":[],"params":{"_meta":{"io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}}})";
  };
  // Once this is answered, the loop has taken the cancellation.
  h.send_line(stateless_line("3", "tools/list"));
  EXPECT_EQ(h.next_line(), list(3));
  h.session->notify_tools_list_changed();
  h.send_line(stateless_line("4", "tools/list"));
  // Nothing for the cancelled subscription, nor for the one that asked for
  // nothing; the handshake session opened now hears the next change.
  EXPECT_EQ(h.next_line(), list(4));
  h.send_line(init_line("2025-11-25", 5));
  EXPECT_EQ(h.next_line(), init_reply("2025-11-25", 5));
  h.session->notify_tools_list_changed();
  EXPECT_EQ(h.next_line(), kListChanged);
}

TEST(SessionStateless, ACancelledRequestIsNotAnswered) {
  Harness h;
  h.send_line(stateless_line("1", "tools/call", R"("name":"t","arguments":{"defer":true})"));
  ASSERT_TRUE(h.session->handshake());
  ASSERT_TRUE(h.session->start_loop());
  ASSERT_TRUE(h.handler->wait_for_deferred(1));
  h.send_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  h.send_line(stateless_line("2", "tools/call", R"("name":"t")"));
  EXPECT_EQ(h.next_line(), call_reply("2"));
  for (const Responder& reply : h.handler->take_deferred()) TestHandler::answer(reply);
  h.send_line(stateless_line("3", "tools/call", R"("name":"t")"));
  EXPECT_EQ(h.next_line(), call_reply("3"));
}

TEST(SessionBatches, A20250326SessionAnswersABatchWithOneLine) {
  Harness h;
  h.send_line(init_line("2025-03-26"));
  h.send_line(kInitialized);
  ASSERT_TRUE(h.session->handshake());
  ASSERT_TRUE(h.session->start_loop());
  EXPECT_EQ(h.next_line(), init_reply("2025-03-26"));
  h.send_line(
      std::string("[") + call_line("1", R"({"defer":true})") +
      R"(,{"jsonrpc":"2.0","id":"p","method":"ping"},)" +
      R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}},)" +
      R"({"jsonrpc":"2.0","id":3,"method":"x/y"},)" + revision_call("4") + "]");
  ASSERT_TRUE(h.handler->wait_for_deferred(1));
  // Batches without requests get no line: the next line is the ping's.
  h.send_line(R"([{"jsonrpc":"2.0","method":"notifications/roots/list_changed"}])");
  h.send_line("[]");
  h.send_line(R"({"jsonrpc":"2.0","id":5,"method":"ping"})");
  EXPECT_EQ(h.next_line(), R"({"jsonrpc":"2.0","id":5,"result":{}})");
  // The batch's line waits for its last answer, and keeps its order.
  for (const Responder& reply : h.handler->take_deferred()) TestHandler::answer(reply);
  EXPECT_EQ(h.next_line(),
            std::string("[") + call_reply("1") + R"(,{"jsonrpc":"2.0","id":"p","result":{}},)" +
                error_reply("3", -32601, "x/y") + "," + revision_reply("4", "2025-03-26") + "]");
}

}  // namespace
}  // namespace veltrane::mcp
