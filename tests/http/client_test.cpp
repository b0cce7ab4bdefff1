// The HTTP client against the loopback test server.
#include "http/client.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/event_loop.h"
#include "http/origin.h"
#include "http/url.h"
#include "support/http_server.h"
#if VELTRANE_FAILING_ALLOCATOR
#include "failing_allocator.h"
#endif

namespace veltrane::http {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;
using test::RecordedRequest;
using test::Reply;
using test::TestHttpServer;

int thread_count() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return count;
}

// Polls `done` every millisecond until it holds; false after 10 s.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// What the descriptor `fd` of this process refers to ("socket:[123]"...).
std::string fd_target(int fd) {
  char target[256];
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// This process's open descriptors.
std::vector<int> open_fds() {
  std::vector<int> fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') fds.push_back(std::atoi(entry->d_name));
    }
    closedir(dir);
  }
  return fds;
}

// This process's descriptors of TCP sockets connected to 127.0.0.1:`port`.
std::vector<int> sockets_connected_to(int port) {
  char peer[32];
  std::snprintf(peer, sizeof peer, "0100007F:%04X", static_cast<unsigned>(port));
  std::set<std::string> inodes;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::istringstream fields(line);
    std::string field[10];
    for (std::string& f : field) fields >> f;
    if (field[2] == peer) inodes.insert("socket:[" + field[9] + "]");
  }
  std::vector<int> sockets;
  for (int fd : open_fds()) {
    if (inodes.count(fd_target(fd)) != 0) sockets.push_back(fd);
  }
  return sockets;
}

// Whether an epoll set of this process watches descriptor `fd`.
bool watched_by_an_epoll(int fd) {
  for (int set : open_fds()) {
    if (fd_target(set) != "anon_inode:[eventpoll]") continue;
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(set));
    std::string line;
    while (std::getline(info, line)) {
      int watched = -1;
      if (std::sscanf(line.c_str(), "tfd: %d", &watched) == 1 && watched == fd) return true;
    }
  }
  return false;
}

// Sends one request and waits for its outcome (at most `limit`). With `loop`,
// send() is called on that loop's thread.
Outcome exchange(Client& client, Request request, milliseconds limit = milliseconds(10000),
                 EventLoop* loop = nullptr) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = promise->get_future();
  auto send = [&client, promise, request = std::move(request)]() mutable {
    client.send(std::move(request),
                [promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
  };
  if (loop != nullptr) {
    loop->post(std::move(send));
  } else {
    send();
  }
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "no outcome within " << limit.count() << " ms";
    return HttpError{ErrorKind::kDecode, "", "test gave up waiting"};
  }
  return future.get();
}

Response as_response(const Outcome& outcome) {
  if (const auto* error = std::get_if<HttpError>(&outcome)) {
    ADD_FAILURE() << "expected a response, got " << error->debug();
    return Response{};
  }
  return std::get<Response>(outcome);
}

HttpError as_error(const Outcome& outcome) {
  if (const auto* response = std::get_if<Response>(&outcome)) {
    ADD_FAILURE() << "expected an error, got " << response->debug();
    return HttpError{ErrorKind::kDecode, "", "not an error"};
  }
  return std::get<HttpError>(outcome);
}

// A raw status line and head fields ("name: value\r\n" each), then the
// empty line.
std::string raw_head(std::string_view fields) {
  return "HTTP/1.1 200 OK\r\n" + std::string(fields) + "\r\n";
}

// One chunk of the chunked transfer coding.
std::string chunk_of(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// `body` in the chunked transfer coding, in 64 KiB chunks.
std::string chunked(std::string_view body) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += 64 * 1024) {
    out += chunk_of(body.substr(at, 64 * 1024));
  }
  return out + "0\r\n\r\n";
}

// Settings with these timeouts (and cap), the rest as by default.
ClientSettings timeouts(milliseconds connect, milliseconds read, std::size_t connections = 0) {
  ClientSettings settings;
  settings.connect_timeout = connect;
  settings.read_timeout = read;
  settings.max_connections = connections;
  return settings;
}

// Where the engine runs: on a thread of its own, or on an EventLoop that
// the test runs (as the server runs it on the session's loop), where the
// exchanges are sent from the loop's thread.
enum class Engine { kOwnThread, kSharedLoop };

class ClientTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::kSharedLoop) {
      loop_ = std::make_unique<EventLoop>();
      loop_thread_ = std::thread([this] { loop_->run(); });
    }
    client_ = new_client(settings());
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    release(client_);
    if (loop_ != nullptr) {
      loop_->stop();
      loop_thread_.join();
    }
  }
  virtual ClientSettings settings() const { return ClientSettings{}; }

  std::shared_ptr<Client> new_client(const ClientSettings& settings) {
    Result<std::shared_ptr<Client>> made =
        loop_ != nullptr ? make_client(settings, *loop_) : make_client(settings);
    EXPECT_TRUE(made.ok()) << made.error().message;
    return made ? *made : nullptr;
  }
  // A client on the shared loop is released on the loop's thread.
  void release(std::shared_ptr<Client>& client) {
    if (loop_ == nullptr) {
      client.reset();
      return;
    }
    std::promise<void> released;
    loop_->post([&] {
      client.reset();
      released.set_value();
    });
    released.get_future().wait();
  }

  Client& client() { return *client_; }
  Outcome exchange(Client& client, Request request, milliseconds limit = milliseconds(10000)) {
    return http::exchange(client, std::move(request), limit, loop_.get());
  }

  TestHttpServer server_;
  std::unique_ptr<EventLoop> loop_;
  std::thread loop_thread_;
  std::shared_ptr<Client> client_;
};

// Every client test runs on both engines.
const auto kEngines = ::testing::Values(Engine::kOwnThread, Engine::kSharedLoop);
std::string engine_name(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kOwnThread ? "OwnThread" : "SharedLoop";
}

INSTANTIATE_TEST_SUITE_P(Engines, ClientTest, kEngines, engine_name);

TEST_P(ClientTest, EveryMethodArrivesWithItsBodyAndHeadersAsSent) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "PURGE"}) {
    SCOPED_TRACE(method);
    server_.clear_requests();
    Request request{method,
                    server_.url("/p?x=1"),
                    {{"content-type", "application/json"}, {"X-Api-Key", "k 1"}, {"x-empty", ""}},
                    "{}"};
    Response response = as_response(exchange(client(), request));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{}");

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& got = requests[0];
    EXPECT_EQ(got.method, method);
    EXPECT_EQ(got.target, "/p?x=1");
    EXPECT_EQ(got.body, "{}");
    EXPECT_EQ(got.header_count("content-type"), 1u);
    EXPECT_EQ(got.header("content-type"), "application/json");
    EXPECT_EQ(got.header("x-api-key"), "k 1");
    EXPECT_EQ(got.header("x-empty"), "");
    EXPECT_EQ(got.header_count("accept"), 1u);
    EXPECT_EQ(got.header("accept"), "*/*");
    EXPECT_FALSE(got.header("expect").has_value());
    EXPECT_FALSE(got.header("accept-encoding").has_value());
  }
}

TEST_P(ClientTest, GivenAcceptReplacesTheDefaultAndNoContentTypeIsInvented) {
  Request request{"POST", server_.url("/"), {{"Accept", "application/json"}}, "a=1"};
  as_response(exchange(client(), request));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header_count("accept"), 1u);
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_FALSE(requests[0].header("content-type").has_value());
  EXPECT_EQ(requests[0].body, "a=1");
}

// The client's own User-Agent unless the request names one (an empty one
// included); a client set up without one sends none.
TEST_P(ClientTest, EveryRequestCarriesTheUserAgentThatNoHeaderReplaces) {
  EXPECT_TRUE(ClientSettings{}.user_agent.starts_with("veltrane/"));
  struct Case {
    std::vector<Header> headers;
    std::optional<std::string> user_agent;
  };
  const Case cases[] = {
      {{}, ClientSettings{}.user_agent},
      {{{"User-Agent", "mine/1.0"}}, "mine/1.0"},
      {{{"user-agent", ""}}, ""},
  };
  for (const Case& c : cases) {
    server_.clear_requests();
    as_response(exchange(client(), {"GET", server_.url("/"), c.headers, ""}));
    ASSERT_EQ(server_.request_count(), 1u);
    const RecordedRequest got = server_.requests()[0];
    EXPECT_EQ(got.header_count("user-agent"), 1u);
    EXPECT_EQ(got.header("user-agent"), c.user_agent);
  }
  ClientSettings none;
  none.user_agent.clear();
  std::shared_ptr<Client> plain = new_client(none);
  server_.clear_requests();
  as_response(exchange(*plain, {"GET", server_.url("/"), {}, ""}));
  EXPECT_EQ(server_.requests().at(0).header_count("user-agent"), 0u);
  release(plain);
}

TEST_P(ClientTest, HeadGetsTheHeadOnlyAndTheConnectionIsReused) {
  server_.set_handler([](const RecordedRequest&) { return Reply::json(200, "{\"a\":1}"); });
  Response head =
      as_response(exchange(client(), {"HEAD", server_.url("/"), {}, "{}"}, milliseconds(3000)));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  Response get = as_response(exchange(client(), {"GET", server_.url("/"), {}, ""}));
  EXPECT_EQ(get.body, "{\"a\":1}");
  EXPECT_EQ(server_.requests().at(0).body, "");
  EXPECT_EQ(server_.connection_count(), 1u);
}

TEST_P(ClientTest, AnyStatusIsAResponseWithItsHeadersInOrder) {
  server_.set_handler([](const RecordedRequest&) {
    Reply reply = Reply::json(500, "{\"error\":\"boom\"}");
    reply.headers.push_back({"Set-Cookie", "session=secret"});
    reply.headers.push_back({"X-Trace", "t\"1"});
    return reply;
  });
  Response response = as_response(exchange(client(), {"GET", server_.url("/fail"), {}, "{}"}));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.url, server_.url("/fail"));
  EXPECT_EQ(response.body, "{\"error\":\"boom\"}");
  EXPECT_FALSE(response.body_error.has_value());
  ASSERT_GE(response.headers.size(), 3u);
  EXPECT_EQ(response.headers[0].name, "content-type");
  EXPECT_EQ(response.headers[1].name, "set-cookie");
  EXPECT_EQ(response.headers[1].value, "session=secret");

  std::string debug = response.debug();
  EXPECT_EQ(debug.rfind("Ok(Response { url: \"" + server_.url("/fail") +
                            "\", status: 500, headers: {\"content-type\": \"application/json\", "
                            "\"set-cookie\": \"***\", \"x-trace\": \"t\\\"1\", ",
                        0),
            0u)
      << debug;
  EXPECT_EQ(debug.find("secret"), std::string::npos);
}

TEST_P(ClientTest, RedirectsAreFollowedAndALoopGivesUp) {
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/gone";
  server_.set_handler([this, refused](const RecordedRequest& request) {
    Reply reply = Reply::json(200, "{\"at\":\"" + request.target + "\"}");
    if (request.target != "/to") {
      reply.status = 302;
      std::string location = request.target == "/from"   ? "/to"
                             : request.target == "/away" ? refused
                                                         : server_.url("/loop");
      reply.headers = {{"location", location}, {"x-hop", "1"}};
    }
    return reply;
  });
  Response followed = as_response(exchange(client(), {"GET", server_.url("/from"), {}, "{}"}));
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.url, server_.url("/to"));
  EXPECT_EQ(followed.body, "{\"at\":\"/to\"}");
  for (const Header& header : followed.headers) EXPECT_NE(header.name, "x-hop");

  server_.clear_requests();
  HttpError error = as_error(exchange(client(), {"GET", server_.url("/loop"), {}, "{}"}));
  EXPECT_EQ(error.kind, ErrorKind::kRedirect);
  EXPECT_EQ(error.message(), "error following redirect for url (" + server_.url("/loop") + ")");
  EXPECT_EQ(server_.request_count(), 11u);  // the first try and 10 redirects

  // A hop that cannot connect fails as a request to that hop's URL.
  HttpError hop = as_error(exchange(client(), {"GET", server_.url("/away"), {}, "{}"}));
  EXPECT_EQ(hop.kind, ErrorKind::kRequest);
  EXPECT_EQ(hop.message(), "error sending request for url (" + refused + ")");
}

TEST_P(ClientTest, RedirectsChangeTheMethodAsBrowsersDoOnOneConnection) {
  server_.set_handler([](const RecordedRequest& request) {
    if (request.target.rfind("/to", 0) == 0) return Reply::json(200, "{}");
    Reply reply = Reply::json(std::stoi(request.target.substr(1)), "{\"moved\":true}");
    reply.headers = {{"location", "/to"}};
    return reply;
  });
  struct Case {
    const char* method;
    int status;
    const char* then_method;
    const char* then_body;  // none when empty
  };
  constexpr Case kCases[] = {
      {"POST", 301, "GET", ""},      {"POST", 302, "GET", ""},    {"POST", 303, "GET", ""},
      {"POST", 307, "POST", "{}"},   {"POST", 308, "POST", "{}"}, {"PUT", 301, "PUT", "{}"},
      {"PUT", 302, "PUT", "{}"},     {"PUT", 303, "GET", ""},     {"DELETE", 303, "GET", ""},
      {"PATCH", 307, "PATCH", "{}"}, {"GET", 303, "GET", ""},     {"GET", 307, "GET", "{}"},
      {"HEAD", 303, "HEAD", ""},     {"HEAD", 301, "HEAD", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    server_.clear_requests();
    Request request{c.method,
                    server_.url("/" + std::to_string(c.status)),
                    {{"content-type", "application/json"}},
                    "{}"};
    Response response = as_response(exchange(client(), request));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.url, server_.url("/to"));
    std::vector<RecordedRequest> got = server_.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].method, c.then_method);
    EXPECT_EQ(got[1].body, c.then_body);
    EXPECT_EQ(got[1].header("content-length").has_value(), *c.then_body != '\0');
    EXPECT_EQ(got[1].header("content-type"), "application/json");
  }
  // Every hop took the one kept-alive connection.
  EXPECT_EQ(server_.connection_count(), 1u);
}

// Exchanges one after another take the same curl handle: each sends its own
// method, body and headers, and nothing of the one before.
TEST_P(ClientTest, AReusedHandleCarriesNothingOfTheExchangeBefore) {
  server_.set_handler([](const RecordedRequest&) { return Reply::json(200, "{}"); });
  struct Case {
    const char* method;
    const char* body;
    const char* header;  // the one header sent, x-NAME: 1; none when empty
  };
  constexpr Case kCases[] = {
      {"HEAD", "", "x-head"},
      {"GET", "", ""},
      {"PUT", "{\"a\":1}", "x-put"},
      {"GET", "", ""},
      {"POST", "", "x-post"},
      {"DELETE", "", ""},
      {"GET", "{}", ""},
      {"PATCH", "{}", "x-patch"},
      {"GET", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    server_.clear_requests();
    Request request{c.method, server_.url("/p"), {}, c.body};
    if (*c.header != '\0') request.headers.push_back({c.header, "1"});
    EXPECT_EQ(as_response(exchange(client(), request)).status, 200);
    std::vector<RecordedRequest> got = server_.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].body, c.body);
    for (const char* other : {"x-head", "x-put", "x-post", "x-patch"}) {
      EXPECT_EQ(got[0].header(other).has_value(), std::string_view(other) == c.header) << other;
    }
  }
  EXPECT_EQ(server_.connection_count(), 1u);
}

TEST_P(ClientTest, RedirectsThatCannotBeFollowedFail) {
  const std::string ftp = "ftp://127.0.0.1:1/file";
  server_.set_handler([&ftp](const RecordedRequest& request) {
    Reply reply = Reply::json(302, "{}");
    if (request.target == "/huge") reply.body.assign(kMaxResponseBodyBytes + 1, ' ');
    reply.headers = {{"location", request.target == "/ftp" ? ftp : "http://[::1/"}};
    if (request.target == "/huge") reply.headers[0].second = "/elsewhere";
    return reply;
  });
  HttpError to_ftp = as_error(exchange(client(), {"GET", server_.url("/ftp"), {}, ""}));
  EXPECT_EQ(to_ftp.kind, ErrorKind::kRedirect);
  EXPECT_EQ(to_ftp.message(), "error following redirect for url (" + ftp + ")");
  HttpError malformed = as_error(exchange(client(), {"GET", server_.url("/bad"), {}, ""}));
  EXPECT_EQ(malformed.kind, ErrorKind::kRedirect);
  EXPECT_EQ(malformed.message(), "error following redirect for url (" + server_.url("/bad") + ")");
  // A redirect's body is dropped, but not read without end.
  HttpError huge = as_error(exchange(client(), {"GET", server_.url("/huge"), {}, ""}));
  EXPECT_EQ(huge.kind, ErrorKind::kTooLarge);
  EXPECT_EQ(server_.request_count(), 3u);
}

// The Location is read by the URL rules of every stored URL: "http:/x" is a
// path at the same host, a leading "\\\\" opens another host's authority.
TEST_P(ClientTest, RedirectLocationsAreJoinedAsWhatwgUrlsAre) {
  TestHttpServer other;
  server_.set_handler([&other](const RecordedRequest& request) {
    if (request.target.rfind("/landed", 0) == 0) return Reply::json(200, "{}");
    Reply reply = Reply::json(302, "{}");
    const std::string authority = "127.0.0.1:" + std::to_string(other.port());
    reply.headers = {{"location", request.target == "/a/b"   ? "http:/landed/x"
                                  : request.target == "/a/c" ? "../landed?y#f"
                                                             : "\\\\" + authority + "\\z"}};
    return reply;
  });
  Response path = as_response(exchange(client(), {"GET", server_.url("/a/b"), {}, ""}));
  EXPECT_EQ(path.url, server_.url("/landed/x"));
  Response dots = as_response(exchange(client(), {"GET", server_.url("/a/c"), {}, ""}));
  EXPECT_EQ(dots.url, server_.url("/landed?y#f"));
  Response host = as_response(exchange(client(), {"GET", server_.url("/a/d"), {}, ""}));
  EXPECT_EQ(host.url, other.url("/z"));
  ASSERT_EQ(other.request_count(), 1u);
  EXPECT_EQ(other.requests()[0].target, "/z");
  EXPECT_EQ(server_.request_count(), 5u);
}

// Credentials bound to the fixture's origin, and a second server: another
// port, so another origin.
class OriginBoundTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    std::optional<Url> url = parse_url(server_.url("/"));
    ASSERT_TRUE(url.has_value());
    auto bound = std::make_shared<OriginBound>();
    bound->origin = *origin_of(*url);
    bound->headers = {{"X-Api-Key", "k3y"}};
    bound->query = {{"appid", "s3cret value"}};
    bound_ = bound;
  }
  // A request from the arguments' side: a header and a query pair that the
  // credentials replace, a header of the request's origin alone, and one
  // that goes everywhere.
  Request request(const std::string& path) {
    Request request{"GET",
                    server_.url(path) + "?appid=from-model&x=1",
                    {{"x-api-key", "from-model"}, {"Authorization", "Bearer a"}, {"x-any", "1"}},
                    ""};
    request.bound = bound_;
    return request;
  }

  std::shared_ptr<const OriginBound> bound_;
  TestHttpServer other_;
};

INSTANTIATE_TEST_SUITE_P(Engines, OriginBoundTest, kEngines, engine_name);

// At the bound origin: the credential headers and query pairs, in place of
// the request's own of those names.
void expect_credentials(const RecordedRequest& got, const std::string& path) {
  EXPECT_EQ(got.target, path + "?x=1&appid=s3cret+value");
  EXPECT_EQ(got.header_count("x-api-key"), 1u);
  EXPECT_EQ(got.header("x-api-key"), "k3y");
  EXPECT_EQ(got.header("authorization"), "Bearer a");
  EXPECT_EQ(got.header("x-any"), "1");
}

TEST_P(OriginBoundTest, CredentialsGoWithEveryHopToTheirOriginAndNoOther) {
  server_.set_handler([this](const RecordedRequest& request) {
    Reply reply = Reply::json(302, "{}");
    if (request.target.rfind("/same", 0) == 0) {
      reply.headers = {{"location", "/landed?x=1"}};
    } else if (request.target.rfind("/away", 0) == 0) {
      // The server hands the key on itself: it is taken out all the same.
      reply.headers = {{"location", other_.url("/there?appid=s3cret+value&x=1")}};
    } else if (request.target.rfind("/round", 0) == 0) {
      reply.headers = {{"location", other_.url("/back")}};
    } else {
      reply = Reply::json(200, "{}");
    }
    return reply;
  });
  other_.set_handler([this](const RecordedRequest& request) {
    if (request.target != "/back") return Reply::json(200, "{}");
    Reply reply = Reply::json(302, "{}");
    reply.headers = {{"location", server_.url("/home?x=1")}};
    return reply;
  });

  Response same = as_response(exchange(client(), request("/same")));
  EXPECT_EQ(same.url, server_.url("/landed?x=1&appid=***"));
  std::vector<RecordedRequest> at_origin = server_.requests();
  ASSERT_EQ(at_origin.size(), 2u);
  expect_credentials(at_origin[0], "/same");
  expect_credentials(at_origin[1], "/landed");

  Response away = as_response(exchange(client(), request("/away")));
  EXPECT_EQ(away.url, other_.url("/there?x=1"));
  ASSERT_EQ(other_.request_count(), 1u);
  RecordedRequest elsewhere = other_.requests()[0];
  EXPECT_EQ(elsewhere.target, "/there?x=1");
  EXPECT_FALSE(elsewhere.header("x-api-key").has_value());
  EXPECT_FALSE(elsewhere.header("authorization").has_value());
  EXPECT_EQ(elsewhere.header("x-any"), "1");

  server_.clear_requests();
  Response round = as_response(exchange(client(), request("/round")));
  EXPECT_EQ(round.url, server_.url("/home?x=1&appid=***"));
  ASSERT_EQ(server_.request_count(), 2u);
  expect_credentials(server_.requests()[1], "/home");
  EXPECT_FALSE(other_.requests().back().header("x-api-key").has_value());
}

TEST_P(OriginBoundTest, ABoundUserAgentReplacesTheClientsAtItsOriginAlone) {
  auto bound = std::make_shared<OriginBound>(*bound_);
  bound->headers = {{"User-Agent", "bound/2"}};
  server_.set_handler([this](const RecordedRequest&) {
    Reply reply = Reply::json(302, "{}");
    reply.headers = {{"location", other_.url("/there")}};
    return reply;
  });
  Request away{"GET", server_.url("/away"), {{"user-agent", "from-model"}}, ""};
  away.bound = bound;
  as_response(exchange(client(), away));
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].header_count("user-agent"), 1u);
  EXPECT_EQ(server_.requests()[0].header("user-agent"), "bound/2");
  ASSERT_EQ(other_.request_count(), 1u);
  EXPECT_EQ(other_.requests()[0].header("user-agent"), ClientSettings{}.user_agent);
}

TEST_P(OriginBoundTest, ErrorsShowTheCredentialQueryMasked) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port());
  auto bound = std::make_shared<OriginBound>(*bound_);
  bound->origin = *origin_of(*parse_url(refused));
  Request down{"GET", refused + "/p?appid=from-model&x=1", {}, ""};
  down.bound = bound;
  HttpError error = as_error(exchange(client(), down));
  EXPECT_EQ(error.message(), "error sending request for url (" + refused + "/p?x=1&appid=***)");
  EXPECT_EQ(error.debug().find("s3cret"), std::string::npos) << error.debug();
}

// An SSO front end at the bound origin hands the whole request URL on in
// "return_to": in whatever form the key stands there, the hop to the other
// origin is refused before anything is sent, and the error shows no key.
TEST_P(OriginBoundTest, ARedirectThatHandsASecretToAnotherOriginIsRefused) {
  constexpr const char* kForms[] = {"s3cret value", "s3cret%20value", "s3cret+value",
                                    "s3cret%2Bvalue", "s3cret%252Bvalue"};
  for (const char* form : kForms) {
    SCOPED_TRACE(form);
    const std::string login =
        other_.url("/login?return_to=http%3A%2F%2Fapi%2Fp%3Fx%3D1%26appid%3D") + form;
    server_.set_handler([login](const RecordedRequest&) {
      Reply reply = Reply::json(302, "{}");
      reply.headers = {{"location", login}};
      return reply;
    });
    HttpError error = as_error(exchange(client(), request("/p")));
    EXPECT_EQ(error.kind, ErrorKind::kRedirect);
    EXPECT_EQ(error.message(),
              "error following redirect for url (" +
                  other_.url("/login?return_to=http%3A%2F%2Fapi%2Fp%3Fx%3D1%26appid%3D***") + ")");
    EXPECT_EQ(error.debug().find("s3cret"), std::string::npos) << error.debug();
  }
  EXPECT_EQ(other_.request_count(), 0u);
}

TEST_P(OriginBoundTest, ResponseHeadersThatEchoASecretShowItMasked) {
  server_.set_handler([](const RecordedRequest& request) {
    Reply reply = Reply::json(200, "{}");
    reply.headers = {{"Content-Location", request.target},
                     {"X-Echo", "key=s3cret value"},
                     {"X-S3cret%20value", "name"}};
    return reply;
  });
  Response response = as_response(exchange(client(), request("/p")));
  ASSERT_GE(response.headers.size(), 3u);
  EXPECT_EQ(response.headers[0].name, "content-location");
  EXPECT_EQ(response.headers[0].value, "/p?x=1&appid=***");
  EXPECT_EQ(response.headers[1].value, "key=***");
  EXPECT_EQ(response.headers[2].name, "x-***");
  EXPECT_EQ(response.debug().find("s3cret"), std::string::npos) << response.debug();
}

TEST_P(ClientTest, AllowedOriginsStopRedirectsToOthersBeforeAnythingIsSent) {
  TestHttpServer other;
  server_.set_handler([&other](const RecordedRequest& request) {
    if (request.target == "/here") return Reply::json(200, "{}");
    Reply reply = Reply::json(302, "{}");
    reply.headers = {{"location", request.target == "/stay" ? "/here" : other.url("/x")}};
    return reply;
  });
  auto allowed = std::make_shared<OriginList>();
  allowed->push_back(*origin_of(*parse_url(server_.url("/"))));
  Request stay{"GET", server_.url("/stay"), {}, ""};
  stay.allowed_origins = allowed;
  EXPECT_EQ(as_response(exchange(client(), stay)).url, server_.url("/here"));

  Request leave{"GET", server_.url("/leave"), {}, ""};
  leave.allowed_origins = allowed;
  HttpError error = as_error(exchange(client(), leave));
  EXPECT_EQ(error.kind, ErrorKind::kRedirect);
  EXPECT_EQ(error.message(), "error following redirect for url (" + other.url("/x") + ")");
  EXPECT_EQ(other.request_count(), 0u);
}

TEST_P(ClientTest, ConnectionFailuresAreRequestErrorsNamingTheUrl) {
  std::string refused = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/";
  HttpError error = as_error(exchange(client(), {"GET", refused, {}, "{}"}));
  EXPECT_EQ(error.kind, ErrorKind::kRequest);
  EXPECT_EQ(error.message(), "error sending request for url (" + refused + ")");
  EXPECT_EQ(
      error.debug().rfind("Err(Error { kind: Request, url: \"" + refused + "\", source: \"", 0), 0u)
      << error.debug();

  server_.set_handler([](const RecordedRequest&) {
    Reply reply;
    reply.mode = Reply::Mode::kCloseWithoutAnswer;
    return reply;
  });
  HttpError closed = as_error(exchange(client(), {"GET", server_.url("/"), {}, "{}"}));
  EXPECT_EQ(closed.kind, ErrorKind::kRequest);
  EXPECT_EQ(closed.message(), "error sending request for url (" + server_.url("/") + ")");
}

TEST_P(ClientTest, MalformedRequestsAreBuilderErrorsAndNothingIsSent) {
  constexpr const char* kFramingCause =
      "a header that frames or routes the request is the client's own";
  struct Case {
    Request request;
    const char* cause;
  };
  const std::string url = server_.url("/");
  const Case cases[] = {
      {{"GE T", url, {}, ""}, "invalid HTTP method"},
      {{"", url, {}, ""}, "invalid HTTP method"},
      {{"GET", url, {{"bad name", "v"}}, ""}, "Invalid header name"},
      {{"GET", url, {{"x", "a\r\nInjected: 1"}}, ""}, "Invalid header value"},
      {{"GET", "ftp://127.0.0.1:1/", {}, ""}, nullptr},
      {{"GET", url, {{"Host", "other.example"}}, ""}, kFramingCause},
      {{"POST", url, {{"content-length", "0"}}, "{\"a\":1}"}, kFramingCause},
      {{"POST", url, {{"Transfer-Encoding", "chunked"}}, "{}"}, kFramingCause},
      {{"GET", url, {{"Proxy-Authorization", "Basic eA=="}}, ""}, kFramingCause},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.url + " " + c.request.method);
    HttpError error = as_error(exchange(client(), c.request));
    EXPECT_EQ(error.kind, ErrorKind::kBuilder);
    EXPECT_EQ(error.message(), "builder error for url (" + c.request.url + ")");
    if (c.cause != nullptr) {
      EXPECT_EQ(error.cause, c.cause);
    }
  }
  EXPECT_EQ(server_.request_count(), 0u);
}

class ShortTimeoutTest : public ClientTest {
 protected:
  ClientSettings settings() const override {
    return timeouts(milliseconds(3000), milliseconds(400));
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, ShortTimeoutTest, kEngines, engine_name);

TEST_P(ShortTimeoutTest, NoHeadWithinTheReadTimeoutIsARequestError) {
  server_.set_handler([](const RecordedRequest&) {
    Reply reply;
    reply.mode = Reply::Mode::kNeverAnswer;
    return reply;
  });
  auto start = std::chrono::steady_clock::now();
  HttpError error = as_error(exchange(client(), {"GET", server_.url("/"), {}, "{}"}));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error.kind, ErrorKind::kRequest);
  EXPECT_EQ(error.message(), "error sending request for url (" + server_.url("/") + ")");
  // Not before its time (a lower bound holds under any load). That it comes
  // at all is the bound the other way: exchange() waits 10 s at most.
  EXPECT_GE(elapsed, milliseconds(400));
}

TEST_P(ShortTimeoutTest, AStalledBodyIsAResponseWithABodyError) {
  server_.set_handler([](const RecordedRequest&) {
    Reply reply = Reply::json(200, "{\"long\":true}");
    reply.stall_after = 4;
    reply.stall = milliseconds(5000);
    return reply;
  });
  Response response = as_response(exchange(client(), {"GET", server_.url("/"), {}, "{}"}));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "{\"lo");
  ASSERT_TRUE(response.body_error.has_value());
  EXPECT_EQ(response.body_error->kind, ErrorKind::kBody);
  EXPECT_EQ(response.body_error->message(), "request or response body error");
}

TEST_P(ShortTimeoutTest, NeitherInterimResponsesNorSlowHeaderLinesHoldOffTheHeadTimeout) {
  // Both peers send something well within every 400 ms, for ever: only a
  // timeout counted from the start of the request ends the exchange.
  struct Case {
    const char* what;
    Reply reply;
  };
  const Case cases[] = {
      {"100 Continue every 20 ms", Reply::raw({{20ms, "HTTP/1.1 100 Continue\r\n\r\n"}}, 0)},
      {"a header line every 100 ms",
       Reply::raw({{0ms, "HTTP/1.1 200 OK\r\n"}, {100ms, "x-slow: 1\r\n"}}, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.set_handler([reply = c.reply](const RecordedRequest&) { return reply; });
    HttpError error = as_error(exchange(client(), {"GET", server_.url("/"), {}, "{}"}));
    EXPECT_EQ(error.kind, ErrorKind::kRequest);
    EXPECT_EQ(error.message(), "error sending request for url (" + server_.url("/") + ")");
  }
}

// Waits that each stay far below the read timeout (600 ms against 1 s) yet
// add up to more than it, two by two: only a timer that restarts at each
// step lets these exchanges through.
class RestartingTimeoutTest : public ClientTest {
 protected:
  static constexpr milliseconds kWait{600};
  ClientSettings settings() const override {
    return timeouts(milliseconds(3000), milliseconds(1000));
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, RestartingTimeoutTest, kEngines, engine_name);

TEST_P(RestartingTimeoutTest, TheTimerRestartsWithTheHeadAndEveryPiece) {
  // The head after one wait, then the body in two pieces, each after one more.
  server_.set_handler([](const RecordedRequest&) {
    return Reply::raw(
        {{kWait, raw_head("content-length: 13\r\n")}, {kWait, "{\"slow\""}, {kWait, ":true}"}});
  });
  Response response = as_response(exchange(client(), {"GET", server_.url("/"), {}, "{}"}));
  EXPECT_EQ(response.body, "{\"slow\":true}");
  EXPECT_FALSE(response.body_error.has_value());
}

TEST_P(RestartingTimeoutTest, EveryRedirectHopHasAHeadTimeoutOfItsOwn) {
  server_.set_handler([](const RecordedRequest& request) {
    Reply reply = Reply::json(200, "{}");
    reply.delay = kWait;
    if (request.target == "/from") {
      reply.status = 302;
      reply.headers = {{"location", "/to"}};
    }
    return reply;
  });
  Response response = as_response(exchange(client(), {"GET", server_.url("/from"), {}, "{}"}));
  EXPECT_EQ(response.url, server_.url("/to"));
  EXPECT_EQ(response.body, "{}");
  EXPECT_FALSE(response.body_error.has_value());
}

// A client of three connections at most, with a read timeout of 1 s.
class CappedClientTest : public ClientTest {
 protected:
  static constexpr std::size_t kConnections = 3;
  ClientSettings settings() const override {
    return timeouts(milliseconds(3000), milliseconds(1000), kConnections);
  }
  // Sends `count` exchanges to /0, /1, ...; the outcomes land in `outcomes`.
  void send_numbered(int count, std::vector<std::future<Outcome>>& outcomes) {
    for (int i = 0; i < count; ++i) {
      auto promise = std::make_shared<std::promise<Outcome>>();
      outcomes.push_back(promise->get_future());
      auto send = [this, promise, url = server_.url("/") + std::to_string(i)] {
        client().send({"GET", url, {}, ""},
                      [promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
      };
      if (loop_ != nullptr) {
        loop_->post(send);
      } else {
        send();
      }
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Engines, CappedClientTest, kEngines, engine_name);

TEST_P(CappedClientTest, ExchangesBeyondTheCapWaitForAConnectionAndAllArriveInOrder) {
  server_.set_handler([](const RecordedRequest& request) {
    Reply reply = Reply::json(200, "{\"n\":\"" + request.target.substr(1) + "\"}");
    reply.held = true;
    return reply;
  });
  constexpr int kCount = 20;
  std::vector<std::future<Outcome>> outcomes;
  send_numbered(kCount, outcomes);
  ASSERT_TRUE(server_.wait_for_open_requests(kConnections, std::chrono::seconds(10)));
  std::this_thread::sleep_for(milliseconds(100));  // time enough for a wrong fourth
  EXPECT_EQ(server_.request_count(), kConnections);
  server_.release_held();
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(outcomes[i].wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(as_response(outcomes[i].get()).body, "{\"n\":\"" + std::to_string(i) + "\"}");
  }
  EXPECT_EQ(server_.max_open_requests(), kConnections);
  EXPECT_LE(server_.connection_count(), kConnections);
  // The first ones sent were the ones that got the connections.
  std::set<std::string> first;
  std::vector<RecordedRequest> seen = server_.requests();
  for (std::size_t i = 0; i < kConnections; ++i) first.insert(seen[i].target);
  EXPECT_EQ(first, (std::set<std::string>{"/0", "/1", "/2"}));
}

TEST_P(CappedClientTest, TheReadTimeoutStartsWhenTheExchangeLeavesTheQueue) {
  // Each reply takes 600 ms against a read timeout of 1 s; with one
  // connection free for three exchanges, the last is answered 1.8 s after
  // it was sent, within its own second.
  server_.set_handler([](const RecordedRequest& request) {
    Reply reply = Reply::json(200, "{}");
    reply.delay = milliseconds(600);
    reply.held = request.target == "/0";  // until all three are sent
    return reply;
  });
  std::vector<std::future<Outcome>> outcomes;
  send_numbered(kConnections + 3, outcomes);  // three connections busy, three waiting
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(10)));
  server_.release_held();
  for (auto& outcome : outcomes) {
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(as_response(outcome.get()).body, "{}");
  }
}

TEST_P(CappedClientTest, ReleasingTheClientAnswersTheWaitingExchangesToo) {
  server_.set_handler([](const RecordedRequest&) {
    Reply reply;
    reply.mode = Reply::Mode::kNeverAnswer;
    return reply;
  });
  std::vector<std::future<Outcome>> outcomes;
  send_numbered(kConnections + 2, outcomes);
  ASSERT_TRUE(server_.wait_for_requests(kConnections, std::chrono::seconds(10)));
  release(client_);
  for (auto& outcome : outcomes) {
    ASSERT_EQ(outcome.wait_for(milliseconds(0)), std::future_status::ready);
    EXPECT_EQ(as_error(outcome.get()).kind, ErrorKind::kRequest);
  }
}

TEST(ConnectionCap, SizedFromTheOpenFileLimit) {
  EXPECT_EQ(connection_cap(0), 1u);
  EXPECT_EQ(connection_cap(64), 1u);
  EXPECT_EQ(connection_cap(1024), 240u);
  EXPECT_EQ(connection_cap(20000), 4984u);
  EXPECT_EQ(connection_cap(UINT64_MAX), 16384u);
}

TEST_P(ClientTest, BodiesOverTheCapAreRefusedAndBodiesAtTheCapArriveWhole) {
  const std::string at_cap(kMaxResponseBodyBytes, 'x');
  const std::string piece(64 * 1024, 'y');
  const std::string declared_too_large =
      "content-length: " + std::to_string(kMaxResponseBodyBytes + 1) + "\r\n";
  auto kept_open = [](Reply reply) {
    reply.close = false;
    return reply;
  };
  struct Case {
    const char* what;
    const char* method;
    Reply reply;
    bool refused;
    size_t body_size;  // of an answer that is not refused
  };
  const std::vector<Case> cases = {
      // Nothing of the body comes: refused from the head alone.
      {"declared too large", "GET", kept_open(Reply::raw({{0ms, raw_head(declared_too_large)}})),
       true, 0},
      {"declared and sent one byte too large", "GET", Reply::json(200, at_cap + "x"), true, 0},
      {"chunked, without end", "GET",
       Reply::raw({{0ms, raw_head("transfer-encoding: chunked\r\n")}, {0ms, chunk_of(piece)}}, 1),
       true, 0},
      {"until the close, without end", "GET", Reply::raw({{0ms, raw_head("")}, {0ms, piece}}, 1),
       true, 0},
      {"HEAD of a large body", "HEAD", Reply::raw({{0ms, raw_head(declared_too_large)}}), false, 0},
      {"at the cap, declared", "GET", Reply::json(200, at_cap), false, at_cap.size()},
      {"at the cap, chunked", "GET",
       Reply::raw({{0ms, raw_head("transfer-encoding: chunked\r\n")}, {0ms, chunked(at_cap)}}),
       false, at_cap.size()},
      {"at the cap, until the close", "GET", Reply::raw({{0ms, raw_head("")}, {0ms, at_cap}}),
       false, at_cap.size()},
  };
  server_.set_handler([&cases](const RecordedRequest& request) {
    return cases.at(std::stoul(request.target.substr(1))).reply;
  });
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string url = server_.url("/" + std::to_string(i));
    Response response = as_response(exchange(client(), {c.method, url, {}, ""}));
    EXPECT_EQ(response.status, 200);
    if (c.refused) {
      ASSERT_TRUE(response.body_error.has_value());
      EXPECT_EQ(response.body_error->kind, ErrorKind::kTooLarge);
      EXPECT_EQ(response.body_error->message(), "response body too large (more than " +
                                                    std::to_string(kMaxResponseBodyBytes) +
                                                    " bytes) for url (" + url + ")");
      EXPECT_EQ(response.body.size(), 0u);
    } else {
      EXPECT_FALSE(response.body_error.has_value());
      EXPECT_EQ(response.body.size(), c.body_size);
      EXPECT_EQ(response.body.find_first_not_of('x'), std::string::npos);
    }
  }
}

#if VELTRANE_FAILING_ALLOCATOR
TEST(ClientFaults, AnAllocationFailureInsideCurlsCallbacksFailsThatExchangeAlone) {
  // The engine runs on this test's loop, whose thread fails allocations of
  // 1 MiB or more while an exchange is marked to fail: making room for a
  // 2 MiB body then throws std::bad_alloc inside curl's body or header
  // callback.
  constexpr size_t kBody = 2 * 1024 * 1024;
  const std::string body(kBody, 'x');
  TestHttpServer server([&body](const RecordedRequest& request) {
    if (request.target == "/declared") return Reply::json(200, body);
    return Reply::raw({{0ms, raw_head("transfer-encoding: chunked\r\n") + chunked(body)}});
  });
  EventLoop loop;
  std::thread loop_thread([&loop] { loop.run(); });
  std::shared_ptr<Client> client;
  // However the test ends (an ASSERT returns early): the client is released
  // on the loop's thread while the loop runs, then the loop stops and its
  // thread is joined.
  struct Teardown {
    EventLoop& loop;
    std::thread& thread;
    std::shared_ptr<Client>& client;
    ~Teardown() {
      std::promise<void> released;
      loop.post([&] {
        client.reset();
        released.set_value();
      });
      released.get_future().wait();
      loop.stop();
      thread.join();
    }
  } teardown{loop, loop_thread, client};
  Result<std::shared_ptr<Client>> made = make_client(ClientSettings{}, loop);
  ASSERT_TRUE(made.ok()) << made.error().message;
  client = std::move(*made);

  auto send = [&](const std::string& url, bool failing) {
    // Shared with the loop's tasks, which may outlive this call when the
    // outcome does not come in time.
    struct Answer {
      std::atomic<int> calls{0};
      std::promise<Outcome> outcome;
    };
    auto answer = std::make_shared<Answer>();
    loop.post([&client, answer, url, failing] {
      if (failing) test::fail_allocations_from(1024 * 1024);
      client->send({"GET", url, {}, ""}, [answer](Outcome result) {
        test::fail_allocations_from(0);
        if (++answer->calls == 1) answer->outcome.set_value(std::move(result));
      });
    });
    std::future<Outcome> future = answer->outcome.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Outcome result = future.wait_for(milliseconds(0)) == std::future_status::ready
                         ? future.get()
                         : Outcome{HttpError{ErrorKind::kDecode, "", "no outcome"}};
    // Whatever comes later comes on the loop: once it has run a task posted
    // now, a second call would have shown.
    std::promise<void> drained;
    loop.post([&] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_EQ(answer->calls.load(), 1);
    return result;
  };

  for (const char* path : {"/declared", "/chunked"}) {
    SCOPED_TRACE(path);
    const std::string url = server.url(path);
    Response failed = as_response(send(url, true));
    ASSERT_TRUE(failed.body_error.has_value());
    EXPECT_EQ(failed.body_error->kind, ErrorKind::kOutOfMemory);
    EXPECT_EQ(failed.body_error->message(),
              "out of memory while receiving the response for url (" + url + ")");
    EXPECT_EQ(failed.body.size(), 0u);

    Response whole = as_response(send(url, false));
    EXPECT_FALSE(whole.body_error.has_value());
    EXPECT_EQ(whole.body.size(), kBody);
  }
}
#endif

TEST_P(ClientTest, IdleConnectionsClosedByTheServerAreReplaced) {
  // Each round leaves a kept-alive connection idle, then its server goes away
  // and the next exchanges must open fresh connections, whatever socket
  // numbers they get; the fixture's connection is reused all along. In even
  // rounds they wait until the engine has seen the close; in odd rounds they
  // follow at once, seen or not.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto other = std::make_unique<TestHttpServer>();
    EXPECT_EQ(as_response(exchange(client(), {"GET", other->url("/"), {}, "{}"})).body, "{}");
    const std::vector<int> idle = sockets_connected_to(other->port());
    other.reset();
    // Where /proc shows no sockets, the even rounds are run like the odd ones
    // (and the test reports a skip at the end).
    if (round % 2 == 0 && std::ifstream("/proc/net/tcp")) {
      // The close is noticed while the connection is idle: the engine stops
      // watching the socket (it watches idle sockets for just this).
      ASSERT_EQ(idle.size(), 1u);
      EXPECT_TRUE(wait_until([&] { return !watched_by_an_epoll(idle[0]); }));
    }
    TestHttpServer next;
    EXPECT_EQ(as_response(exchange(client(), {"GET", next.url("/"), {}, "{}"})).body, "{}");
    EXPECT_EQ(as_response(exchange(client(), {"GET", server_.url("/"), {}, "{}"})).body, "{}");
  }
  EXPECT_EQ(server_.connection_count(), 1u);
  if (!std::ifstream("/proc/net/tcp")) {
    GTEST_SKIP() << "/proc shows no sockets: closes were not waited for";
  }
}

TEST_P(ClientTest, ADoneCallbackMaySendTheNextExchange) {
  constexpr int kChain = 5;
  std::promise<int> finished;
  std::function<void(int)> step = [&](int n) {
    std::string path = "/";
    path += std::to_string(n);
    client().send({"GET", server_.url(path), {}, "{}"}, [&, n](Outcome outcome) {
      if (std::get_if<Response>(&outcome) == nullptr || n + 1 == kChain) {
        finished.set_value(n);
      } else {
        step(n + 1);
      }
    });
  };
  step(0);
  std::future<int> result = finished.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), kChain - 1);
  EXPECT_EQ(server_.request_count(), static_cast<size_t>(kChain));
}

TEST_P(ClientTest, AThousandSlowExchangesRunAtOnceOnTheEngineThread) {
  // The fixture's client is up already; count against a fresh one, which
  // adds its engine thread, or none on the shared loop. Sent from this
  // thread, so they reach the engine through its queue. The fresh client
  // takes the fixture's place, so that TearDown releases it however the test
  // ends.
  if (!std::ifstream("/proc/self/task")) GTEST_SKIP() << "/proc shows no threads to count";
  release(client_);
  const int before = thread_count();
  const int engine_threads = GetParam() == Engine::kOwnThread ? 1 : 0;
  client_ = new_client(ClientSettings{});
  ASSERT_NE(client_, nullptr);

  // Every reply waits until the test lets it go: the exchanges stay in
  // flight until all of them are.
  server_.set_handler([](const RecordedRequest& request) {
    Reply reply = Reply::json(200, "{\"n\":\"" + request.target.substr(1) + "\"}");
    reply.held = true;
    return reply;
  });
  constexpr int kCount = 1000;
  // Shared with the callbacks, which outlive this function when it returns
  // early (they run as TearDown releases the client).
  struct Tally {
    std::atomic<int> answered{0};
    std::atomic<int> good{0};
    std::promise<void> all_done;
  };
  auto tally = std::make_shared<Tally>();
  for (int i = 0; i < kCount; ++i) {
    std::string n = std::to_string(i);
    client().send({"GET", server_.url("/" + n), {}, "{}"}, [tally, n](Outcome outcome) {
      const auto* response = std::get_if<Response>(&outcome);
      if (response != nullptr && response->body == "{\"n\":\"" + n + "\"}") ++tally->good;
      if (++tally->answered == kCount) tally->all_done.set_value();
    });
  }
  // All of them open at the server at once, with no thread added for them.
  ASSERT_TRUE(server_.wait_for_open_requests(kCount, std::chrono::seconds(60)))
      << server_.max_open_requests() << " open at most";
  EXPECT_EQ(server_.connection_count(), static_cast<size_t>(kCount));
  EXPECT_EQ(thread_count(), before + engine_threads);

  server_.release_held();
  ASSERT_EQ(tally->all_done.get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  EXPECT_EQ(tally->good.load(), kCount);
  EXPECT_EQ(server_.max_open_requests(), static_cast<size_t>(kCount));
  EXPECT_EQ(thread_count(), before + engine_threads);
}

TEST_P(ClientTest, ReleasingTheClientEndsExchangesInFlight) {
  server_.set_handler([](const RecordedRequest&) {
    Reply reply;
    reply.mode = Reply::Mode::kNeverAnswer;
    return reply;
  });
  auto outcome = std::make_shared<std::promise<Outcome>>();
  std::future<Outcome> future = outcome->get_future();
  client().send({"GET", server_.url("/"), {}, "{}"},
                [outcome](Outcome o) { outcome->set_value(std::move(o)); });
  ASSERT_TRUE(server_.wait_for_requests(1, std::chrono::seconds(10)));
  release(client_);
  ASSERT_EQ(future.wait_for(milliseconds(0)), std::future_status::ready);
  HttpError error = as_error(future.get());
  EXPECT_EQ(error.kind, ErrorKind::kRequest);
  EXPECT_EQ(error.message(), "error sending request for url (" + server_.url("/") + ")");
}

TEST(ClientLifetime, ReleasedBeforeItsLoopRunsItAnswersAndLeavesNothingThatTouchesIt) {
  TestHttpServer server;
  EventLoop loop;
  Result<std::shared_ptr<Client>> made = make_client(ClientSettings{}, loop);
  ASSERT_TRUE(made.ok()) << made.error().message;
  std::shared_ptr<Client> client = std::move(*made);

  // Not on the loop's thread (the loop does not run): queued, and a task
  // posted to take it.
  std::vector<Outcome> outcomes;
  client->send({"GET", server.url("/"), {}, ""},
               [&](Outcome o) { outcomes.push_back(std::move(o)); });
  client.reset();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(as_error(outcomes[0]).kind, ErrorKind::kRequest);

  // The task the engine left behind runs now, after the engine is gone.
  loop.post([&loop] { loop.stop(); });
  loop.run();
  EXPECT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(ClientLifetime, ReleasedOnItsLoopItAnswersEveryExchangeOnce) {
  TestHttpServer server([](const RecordedRequest&) {
    Reply reply;
    reply.mode = Reply::Mode::kNeverAnswer;
    return reply;
  });
  EventLoop loop;
  Result<std::shared_ptr<Client>> made = make_client(ClientSettings{}, loop);
  ASSERT_TRUE(made.ok()) << made.error().message;
  std::shared_ptr<Client> client = std::move(*made);

  std::vector<std::string> answers;  // message of each answer, in order
  auto note = [&answers](const Outcome& outcome) {
    answers.push_back(std::get_if<HttpError>(&outcome) ? std::get<HttpError>(outcome).message()
                                                       : "a response");
  };
  Client* engine = client.get();  // still there while its release runs
  loop.post([&] {
    // In flight (its answer sends one more), and refused (its answer not
    // told yet): both are answered as the engine goes.
    client->send({"GET", server.url("/"), {}, ""}, [&](Outcome outcome) {
      note(outcome);
      engine->send({"GET", server.url("/next"), {}, ""}, note);
    });
    client->send({"GE T", server.url("/"), {}, ""}, note);
  });
  loop.post([&] {
    client.reset();
    loop.post([&loop] { loop.stop(); });
  });
  loop.run();

  const std::string sending = "error sending request for url (";
  EXPECT_EQ(answers, (std::vector<std::string>{"builder error for url (" + server.url("/") + ")",
                                               sending + server.url("/") + ")",
                                               sending + server.url("/next") + ")"}));
}

TEST(ProcessClient, RacingFirstCallsGetTheOneClient) {
  std::vector<Client*> seen(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      Result<Client*> client = Client::get();
      if (client) seen[i] = *client;
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_NE(seen[0], nullptr);
  for (Client* client : seen) EXPECT_EQ(client, seen[0]);

  TestHttpServer server;
  Response response = as_response(exchange(*seen[0], {"GET", server.url("/"), {}, "{}"}));
  EXPECT_EQ(response.body, "{}");
}

TEST(HttpErrorText, KindTextWithTheUrlWhenKnownItsPasswordMasked) {
  struct Case {
    HttpError error;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {{ErrorKind::kBody, "", "x"},
       "request or response body error",
       "Err(Error { kind: Body, source: \"x\" })"},
      {{ErrorKind::kDecode, "", "bad\ttext"},
       "error decoding response body",
       "Err(Error { kind: Decode, source: \"bad\\ttext\" })"},
      {{ErrorKind::kBuilder, "file:///x", ""},
       "builder error for url (file:///x)",
       "Err(Error { kind: Builder, url: \"file:///x\" })"},
      {{ErrorKind::kRequest, "http://user:secret@h:1/p", "refused"},
       "error sending request for url (http://user:***@h:1/p)",
       "Err(Error { kind: Request, url: \"http://user:***@h:1/p\", source: \"refused\" })"},
      {{ErrorKind::kTooLarge, "http://h/big", ""},
       "response body too large (more than 8388608 bytes) for url (http://h/big)",
       "Err(Error { kind: TooLarge, url: \"http://h/big\" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  Response response;
  response.url = "https://u:p4ss@h/";
  EXPECT_EQ(response.debug(), "Ok(Response { url: \"https://u:***@h/\", status: 0, headers: {} })");
}

}  // namespace
}  // namespace veltrane::http
