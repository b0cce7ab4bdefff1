#include "mcp/session.h"

#include <sys/epoll.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "common/fd_io.h"
#include "mcp/internal/line_reader.h"
#include "mcp/internal/message.h"
#include "mcp/internal/output.h"

namespace veltrane::mcp {
namespace {

constexpr std::string_view kToolsListChanged =
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})"
    "\n";

// The reply line's opening, up to and including the key of its body:
// {"jsonrpc":"2.0","id":ID,"result": or ...,"error":
void append_reply_head(std::string& out, const RequestId& id, bool result) {
  out += R"({"jsonrpc":"2.0","id":)";
  json::write_compact(out, id);
  out += result ? R"(,"result":)" : R"(,"error":)";
}

void append_error(std::string& out, const McpError& error) {
  json::Writer w(out);
  w.begin_object();
  w.key("code");
  w.integer(error.code);
  w.key("message");
  w.string(error.message);
  if (error.data) {
    w.key("data");
    w.value(*error.data);
  }
  w.end_object();
}

// The reply's text without its line end, as an element of a batch's reply.
void append_reply(std::string& out, const RequestId& id, const Answer& answer) {
  if (const auto* result = std::get_if<ResultJson>(&answer)) {
    append_reply_head(out, id, true);
    out += result->text;
    for (std::string_view piece : result->shared) out += piece;
  } else {
    append_reply_head(out, id, false);
    append_error(out, std::get<McpError>(answer));
  }
  out += '}';
}

// One whole reply line into `out`; a large result text is moved, not copied.
void write_reply(Output& out, const RequestId& id, Answer&& answer) {
  if (auto* result = std::get_if<ResultJson>(&answer)) {
    // A result's line is made in one buffer that every reply of this thread
    // reuses (Output copies a small text).
    thread_local std::string head_and_text;
    std::string& line = head_and_text;
    line.clear();
    append_reply_head(line, id, true);
    if (result->text.size() < Output::kLargeText && result->shared.empty()) {
      line += result->text;
      line += "}\n";
      out.append(std::string_view(line));
      return;
    }
    out.append(std::string_view(line));
    out.append(std::move(result->text));
    for (std::string_view piece : result->shared) out.append_shared(piece, result->owner);
    out.append(std::string_view("}\n"));
    return;
  }
  std::string line;
  append_reply_head(line, id, false);
  append_error(line, std::get<McpError>(answer));
  line += "}\n";
  out.append(std::move(line));
}

void write_server_info(json::Writer& w, const ServerInfo& info) {
  w.begin_object();
  w.key("name");
  w.string(info.name);
  w.key("version");
  w.string(info.version);
  w.end_object();
}

void write_capabilities(json::Writer& w) {
  w.begin_object();
  w.key("tools");
  w.begin_object();
  w.key("listChanged");
  w.boolean(true);
  w.end_object();
  w.end_object();
}

std::string initialize_result(const ServerInfo& info, const Revision& revision) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("protocolVersion");
  w.string(revision.name);
  w.key("capabilities");
  write_capabilities(w);
  w.key("serverInfo");
  write_server_info(w, info);
  w.end_object();
  return out;
}

// How long a client may keep the answer to server/discover, which holds
// nothing that changes while the process runs and nothing of the user's.
constexpr int64_t kDiscoverTtlMs = 3600 * 1000;

std::string discover_result(const ServerInfo& info) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("supportedVersions");
  json::Value versions = json::Value::array();
  for (const Revision& revision : kRevisions) versions.push_back(std::string(revision.name));
  w.value(versions);
  w.key("capabilities");
  write_capabilities(w);
  w.key("_meta");
  w.begin_object();
  w.key("io.modelcontextprotocol/serverInfo");
  write_server_info(w, info);
  w.end_object();
  w.key("ttlMs");
  w.integer(kDiscoverTtlMs);
  w.key("cacheScope");
  w.string("public");
  w.key("resultType");
  w.string("complete");
  w.end_object();
  return out;
}

// A notification of subscription `id`'s stream, whose params are `params`
// (compact JSON of an object, without its closing brace) after the _meta
// that names the subscription.
std::string subscription_notification(std::string_view method, const RequestId& id,
                                      std::string_view params = "") {
  std::string line = R"({"jsonrpc":"2.0","method":")";
  line += method;
  line += R"(","params":{"_meta":{"io.modelcontextprotocol/subscriptionId":)";
  json::write_compact(line, id);
  line += '}';
  line += params;
  line += "}}\n";
  return line;
}

McpError method_not_found(const std::string& method) {
  return McpError{kMethodNotFound, method, std::nullopt};
}

bool is_request(const Message& msg) {
  return msg.kind == MessageKind::kRequest || msg.kind == MessageKind::kUnknownRequest ||
         msg.kind == MessageKind::kRefusedRequest;
}

// A request of the stateless revision: it needs no handshake.
bool is_stateless_request(const Message& msg) {
  return msg.kind == MessageKind::kRequest && msg.revision->era == Era::kStateless;
}

}  // namespace

// The replies of one batch's requests, written as one line once the last
// has its answer.
struct BatchReplies {
  std::vector<std::string> replies;  // in the order of the batch's requests
  std::size_t waiting = 0;
};

struct Session::State {
  State(int in, int out, std::shared_ptr<Handler> h, ServerInfo server, EventLoop& l)
      : input_fd(in),
        output_fd(out),
        reader(in),
        handler(std::move(h)),
        info(std::move(server)),
        discover_result(mcp::discover_result(info)),
        loop(l) {}

  // Handshake: the next message other than an unknown or refused one
  // (those requests are answered on the way); nullopt at the end of input or
  // on an unreadable line, after which the input counts as ended. Error: a
  // reply could not be written.
  Result<std::optional<Message>> read_handshake_message();
  // The session of an initialize with `params`: its revision negotiated,
  // its answer fixed for every later initialize.
  void open_session(json::Value params);

  // Loop thread.
  void watch_input();
  // Pauses or resumes reading by the output's fill and the requests open.
  void update_input();
  void pause_input();
  void resume_input();
  void on_input();
  void serve_lines();
  void serve_batch(std::vector<Message> messages);
  void serve_message(Message msg);
  void serve_request(Message request, std::shared_ptr<BatchReplies> batch = nullptr,
                     std::size_t slot = 0);
  void call_handler(void (Handler::*method)(json::Value, Responder), json::Value params,
                    const Responder& reply);
  void cancel(const json::Value& request_id);
  // Opens the subscription of a subscriptions/listen request; false when
  // there is no room for another (then it is answered as refused).
  bool subscribe(const Message& request);
  void announce_tools_list_changed();
  void take_answers();
  void finish_request(const std::shared_ptr<RequestState>& request, Answer&& answer);
  void finish_in_batch(const std::shared_ptr<RequestState>& request, const Answer& answer);
  void after_output();
  void end_input();

  int input_fd;
  int output_fd;
  LineReader reader;
  std::shared_ptr<Handler> handler;
  ServerInfo info;
  const std::string discover_result;
  EventLoop& loop;

  // The session's revision, which serves every request that names none:
  // 2024-11-05 until the first initialize fixes it. Loop thread (or the
  // handshake before it).
  const Revision* revision = &kOldestRevision;
  // An initialize was answered: a handshake session exists, which hears of
  // changes to the tool list unasked.
  bool handshake_session = false;
  std::string initialize_result;
  json::Value client_params;
  // A stateless request that came before any handshake: served first.
  std::optional<Message> opening;

  std::shared_ptr<ReplyHub> hub;
  std::vector<ReplyHub::Finished> taken_answers;  // take_answers() only
  std::unique_ptr<Output> output;
  bool input_ended = false;
  bool input_paused = false;  // output_full, or kMaxOpenRequests are open
  bool output_full = false;   // above the high-water mark, not yet back to low water
  bool input_watched = false;
  // epoll refuses the input (a regular file): it is read whenever the loop
  // comes round, since it never waits.
  bool input_always_ready = false;
  // A list_changed notification went out and no tools/list came since.
  bool list_changed_pending = false;
  // Requests in progress by the compact text of their id. Loop thread only.
  std::unordered_map<std::string, std::shared_ptr<RequestState>> in_flight;
  // Requests read and not yet answered (cancelled ones included).
  std::size_t open_requests = 0;
  // Open subscriptions to changes of the tool list, by the compact text of
  // the id of their subscriptions/listen request. Loop thread only.
  std::unordered_map<std::string, RequestId> subscriptions;

  std::thread loop_thread;
  // Written by the loop thread before it ends; read after join.
  std::optional<Error> loop_error;
};

Result<std::optional<Message>> Session::State::read_handshake_message() {
  for (;;) {
    if (input_ended) return std::optional<Message>();
    std::optional<std::string> line = reader.read_line();
    std::optional<Message> msg = line ? classify_message(*line, *revision) : std::nullopt;
    if (!msg) {
      input_ended = true;
      return std::optional<Message>();
    }
    if (msg->kind == MessageKind::kUnknownNotification) continue;
    if (msg->kind != MessageKind::kUnknownRequest && msg->kind != MessageKind::kRefusedRequest) {
      return msg;
    }
    std::string reply;
    append_reply_head(reply, msg->id, false);
    append_error(reply, msg->refusal ? *msg->refusal : method_not_found(msg->method));
    reply += "}\n";
    if (int err = write_all(output_fd, reply); err != 0) return make_error(std::strerror(err));
  }
}

void Session::State::open_session(json::Value params) {
  auto requested = params.find("protocolVersion");
  revision = &negotiate(requested != params.end() && requested->is_string()
                            ? std::string_view(requested->get_ref<const std::string&>())
                            : std::string_view());
  initialize_result = mcp::initialize_result(info, *revision);
  client_params = std::move(params);
  handshake_session = true;
}

void Session::State::watch_input() {
  if (input_ended || input_paused || input_watched || input_always_ready) return;
  if (loop.add(input_fd, EPOLLIN, [this](std::uint32_t) { on_input(); })) {
    input_watched = true;
  } else if (errno == EPERM) {
    input_always_ready = true;
  } else {
    throw std::system_error(errno, std::generic_category(), "epoll_ctl");
  }
}

void Session::State::update_input() {
  const bool pause = output_full || open_requests >= kMaxOpenRequests;
  if (pause && !input_paused) {
    pause_input();
  } else if (!pause && input_paused) {
    resume_input();
  }
}

void Session::State::pause_input() {
  input_paused = true;
  if (input_watched) {
    loop.remove(input_fd);
    input_watched = false;
  }
}

void Session::State::resume_input() {
  if (!input_paused) return;
  input_paused = false;
  if (input_ended) return;
  watch_input();
  // Lines already read wait in the reader.
  loop.post([this] { serve_lines(); });
}

void Session::State::on_input() {
  if (input_ended || input_paused) return;
  reader.fill();
  handler->after_input_read();
  serve_lines();
}

void Session::State::serve_lines() {
  while (!input_ended && !input_paused) {
    // The line is parsed before anything can read more input.
    std::optional<std::string_view> text;
    std::optional<Line> line;
    try {
      text = reader.take_line_view();
      if (!text) break;
      line = classify_line(*text, *revision);
    } catch (const std::bad_alloc&) {
      line.reset();  // a line too large to hold counts as unreadable
    }
    if (!line) return end_input();
    if (line->is_batch) {
      serve_batch(std::move(line->batch));
    } else {
      serve_message(std::move(line->message));
    }
  }
  if (input_ended || input_paused) return;
  if (reader.at_end()) return end_input();
  if (input_always_ready) loop.post([this] { on_input(); });
}

void Session::State::end_input() {
  // Replies in flight are dropped; what is already buffered goes out.
  input_ended = true;
  if (input_watched) loop.remove(input_fd);
  input_watched = false;
  hub->close();
  in_flight.clear();
  subscriptions.clear();
  output->flush_until(EventLoop::Clock::now() + kFinalFlush);
  loop.stop();
}

void Session::State::serve_batch(std::vector<Message> messages) {
  std::shared_ptr<BatchReplies> batch;
  try {
    batch = std::make_shared<BatchReplies>();
    for (const Message& msg : messages) batch->waiting += is_request(msg) ? 1 : 0;
    batch->replies.resize(batch->waiting);
  } catch (const std::bad_alloc&) {
    return end_input();  // a batch too large to hold counts as unreadable
  }
  std::size_t slot = 0;
  for (Message& msg : messages) {
    if (is_request(msg)) {
      serve_request(std::move(msg), batch, slot++);
    } else {
      serve_message(std::move(msg));
    }
  }
}

void Session::State::serve_message(Message msg) {
  switch (msg.kind) {
    case MessageKind::kRequest:
      if (msg.revision->era == Era::kStateless && msg.method == "subscriptions/listen") {
        bool subscribed = false;
        try {
          subscribed = subscribe(msg);
        } catch (const std::bad_alloc&) {
        }
        if (subscribed) break;
        msg.kind = MessageKind::kRefusedRequest;
        msg.refusal =
            McpError{kInternalError,
                     subscriptions.size() >= kMaxOpenRequests ? "too many subscriptions"
                                                              : "internal error: out of memory",
                     std::nullopt};
      }
      serve_request(std::move(msg));
      break;
    case MessageKind::kUnknownRequest:
    case MessageKind::kRefusedRequest: serve_request(std::move(msg)); break;
    case MessageKind::kNotification:
      if (msg.method == "notifications/cancelled") cancel(msg.params["requestId"]);
      break;
    case MessageKind::kUnknownNotification:
    case MessageKind::kResponse:
    case MessageKind::kErrorReply: break;  // we send no requests, so there is nothing to match
  }
}

void Session::State::cancel(const json::Value& request_id) {
  const std::string key = json::to_compact(request_id);
  if (auto it = in_flight.find(key); it != in_flight.end()) {
    it->second->cancelled = true;
    in_flight.erase(it);
  }
  subscriptions.erase(key);  // the subscription ends: nothing more is sent for it
}

bool Session::State::subscribe(const Message& request) {
  std::string key = json::to_compact(request.id);
  auto filter = request.params.find("notifications");  // an object, as read
  const bool tools = filter != request.params.end() && filter->value("toolsListChanged", false);
  if (tools && subscriptions.size() >= kMaxOpenRequests && !subscriptions.contains(key)) {
    return false;
  }
  // Of the filter, only what the server sends: changes of the tool list.
  output->append(subscription_notification(
      "notifications/subscriptions/acknowledged", request.id,
      tools ? R"(,"notifications":{"toolsListChanged":true})" : R"(,"notifications":{})"));
  if (tools) {
    subscriptions.insert_or_assign(std::move(key), request.id);
  } else {
    subscriptions.erase(key);
  }
  after_output();
  return true;
}

// The method table: what the session answers to each request, in the era
// of the revision that serves it (the message classes tell which methods
// exist in it).
void Session::State::serve_request(Message request, std::shared_ptr<BatchReplies> batch,
                                   std::size_t slot) {
  std::shared_ptr<RequestState> state;
  std::optional<Responder> made;
  try {
    state = std::make_shared<RequestState>();
    state->id = std::move(request.id);
    state->revision = request.revision;
    state->batch = std::move(batch);
    state->batch_slot = slot;
    made.emplace(state, hub);
    ++open_requests;  // its answer, whatever happens, comes to finish_request
    in_flight[json::to_compact(state->id)] = state;
  } catch (...) {
    // Not even the request could be held: answer it if it can be.
    if (made) made->answer_current_exception();
    return;
  }
  const Responder& reply = *made;
  const std::string& method = request.method;
  update_input();

  if (request.kind == MessageKind::kRefusedRequest) return reply.answer(*request.refusal);
  if (request.kind == MessageKind::kUnknownRequest) return reply.answer(method_not_found(method));
  if (method == "tools/call") {
    return call_handler(&Handler::call_tool, std::move(request.params), reply);
  }
  if (method == "tools/list") {
    // The handshake session is listing again.
    if (request.revision->era == Era::kHandshake) list_changed_pending = false;
    return call_handler(&Handler::list_tools, std::move(request.params), reply);
  }
  if (method == "ping") return reply.answer(ResultJson{"{}"});
  if (method == "initialize") {
    if (!handshake_session) open_session(std::move(request.params));
    return reply.answer(ResultJson{initialize_result});
  }
  if (method == "server/discover") return reply.answer(ResultJson{discover_result});
  if (request.revision->era == Era::kHandshake) {
    if (method == "prompts/list") return reply.answer(ResultJson{R"({"prompts":[]})"});
    if (method == "resources/list") return reply.answer(ResultJson{R"({"resources":[]})"});
    if (method == "resources/templates/list") {
      return reply.answer(ResultJson{R"({"resourceTemplates":[]})"});
    }
  }
  // completion/complete, logging/setLevel, prompts/get, resources/read,
  // resources/subscribe, resources/unsubscribe; and, in the stateless
  // revision, whose server offers tools alone, the prompt and resource
  // lists: not offered.
  reply.answer(method_not_found(method));
}

void Session::State::call_handler(void (Handler::*method)(json::Value, Responder),
                                  json::Value params, const Responder& reply) {
  try {
    (handler.get()->*method)(std::move(params), reply);
  } catch (...) {
    reply.answer_current_exception();
  }
}

void Session::State::finish_request(const std::shared_ptr<RequestState>& request, Answer&& answer) {
  auto it = in_flight.find(json::to_compact(request->id));
  if (it != in_flight.end() && it->second == request) in_flight.erase(it);
  if (request->cancelled && !request->revision->answers_cancelled) {
    // The client gave it up: nothing more is sent for it.
  } else if (request->batch) {
    finish_in_batch(request, answer);
  } else {
    write_reply(*output, request->id, std::move(answer));
  }
  // Counted once written: a reply that could not be written comes back here.
  if (open_requests > 0) --open_requests;
  update_input();
}

void Session::State::finish_in_batch(const std::shared_ptr<RequestState>& request,
                                     const Answer& answer) {
  BatchReplies& batch = *request->batch;
  std::string& reply = batch.replies[request->batch_slot];
  reply.clear();
  append_reply(reply, request->id, answer);
  if (--batch.waiting > 0) return;
  std::string line = "[";
  for (const std::string& each : batch.replies) {
    if (line.size() > 1) line += ',';
    line += each;
  }
  line += "]\n";
  output->append(std::move(line));
}

void Session::State::announce_tools_list_changed() {
  try {
    if (handshake_session && !list_changed_pending) {
      output->append(kToolsListChanged);
      list_changed_pending = true;
    }
    for (const auto& [key, id] : subscriptions) {
      output->append(subscription_notification("notifications/tools/list_changed", id));
    }
  } catch (...) {
    hub->want_tools_list_changed();
  }
}

void Session::State::take_answers() {
  if (input_ended) return;
  // Reused from pass to pass: taking answers allocates nothing.
  std::vector<ReplyHub::Finished>& answers = taken_answers;
  hub->take_answers(answers);
  struct Clear {
    std::vector<ReplyHub::Finished>& taken;
    ~Clear() { taken.clear(); }
  } clear{answers};
  bool list_changed = false;
  for (ReplyHub::Finished& finished : answers) {
    list_changed = list_changed || finished.tools_list_changed;
    try {
      finish_request(finished.request, std::move(finished.answer));
    } catch (...) {
      hub->fail(finished.request, "internal error: out of memory");
    }
  }
  for (auto& [request, message] : hub->take_failed()) {
    try {
      finish_request(request, McpError{kInternalError, message, std::nullopt});
    } catch (...) {
      hub->fail(request, message);  // again in the next pass
    }
  }
  if (hub->take_tools_list_changed() || list_changed) announce_tools_list_changed();
  after_output();
}

void Session::State::after_output() {
  output->flush();
  if (output->above_high_water() && !output_full) {
    output_full = true;
    update_input();
  }
}

Session::Session(int input_fd, int output_fd, std::shared_ptr<Handler> handler, ServerInfo info,
                 EventLoop& loop)
    : state_(std::make_unique<State>(input_fd, output_fd, std::move(handler), std::move(info),
                                     loop)) {}

Session::~Session() {
  State& s = *state_;
  if (s.loop_thread.joinable()) {
    s.loop.stop();
    s.loop_thread.join();
  }
  if (s.hub) s.hub->close();
  if (s.input_watched) s.loop.remove(s.input_fd);
  s.output.reset();
}

Result<void> Session::handshake() {
  State& s = *state_;
  auto init = s.read_handshake_message();
  if (!init) return std::move(init).error();
  if (*init && is_stateless_request(**init)) {
    s.opening = std::move(**init);  // a client of the stateless revision: no handshake
    return {};
  }
  if (!*init || (*init)->kind != MessageKind::kRequest || (*init)->method != "initialize") {
    return make_error("expect initialize request");
  }
  const RequestId id = std::move((*init)->id);
  s.open_session(std::move((*init)->params));
  std::string line;
  append_reply_head(line, id, true);
  line += s.initialize_result;
  line += "}\n";
  if (int err = write_all(s.output_fd, line); err != 0) return make_error(std::strerror(err));

  auto ready = s.read_handshake_message();
  if (!ready) return std::move(ready).error();
  if (*ready && is_stateless_request(**ready)) {
    s.opening = std::move(**ready);
    return {};
  }
  if (!*ready || (*ready)->kind != MessageKind::kNotification ||
      (*ready)->method != "notifications/initialized") {
    return make_error("expect initialize notification");
  }
  return {};
}

Result<void> Session::start_loop() {
  State& s = *state_;
  if (s.loop_thread.joinable() || s.hub) return {};
  try {
    s.hub = std::make_shared<ReplyHub>(s.loop, [&s] { s.take_answers(); });
    s.output = std::make_unique<Output>(s.output_fd, s.loop);
    s.output->set_on_low_water([&s] {
      s.output_full = false;
      s.update_input();
    });
    s.watch_input();
    // The request that opened a stateless session, the lines read along
    // with the handshake, or the end of input.
    s.loop.post([&s] {
      if (s.opening) s.serve_message(*std::exchange(s.opening, std::nullopt));
      s.serve_lines();
    });
    s.loop_thread = std::thread([&s] {
      try {
        s.loop.run();
      } catch (const std::exception& e) {
        s.loop_error = make_error(std::string("task 1 panicked with message \"") + e.what() + "\"");
      } catch (...) {
        s.loop_error = make_error("task 1 panicked");
      }
      // Late replies are dropped from here on.
      s.hub->close();
    });
  } catch (const std::exception& e) {
    return make_error(std::string("task 1 panicked with message \"") + e.what() + "\"");
  }
  return {};
}

Result<void> Session::wait() {
  State& s = *state_;
  if (s.loop_thread.joinable()) s.loop_thread.join();
  if (s.loop_error) return *s.loop_error;
  return {};
}

void Session::notify_tools_list_changed() {
  if (state_->hub) state_->hub->want_tools_list_changed();
}

}  // namespace veltrane::mcp
