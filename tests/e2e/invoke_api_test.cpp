// Calling stored APIs end to end: the real binary sends real HTTP to a
// loopback server; checked are the request it receives (method, target,
// headers, body), the reply to the tool call, and the two log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/mcp_lines.h"
#include "e2e/stored_apis.h"
#include "support/child_process.h"
#include "support/http_server.h"

namespace veltrane::test {
namespace {

std::string base_url(const TestHttpServer& http) {
  return "http://127.0.0.1:" + std::to_string(http.port());
}

// "a=1&b=2" as a sorted list of pairs: the order of appended pairs is not
// defined beyond coming after the stored query.
std::multiset<std::string> pairs_of(std::string_view query) {
  std::multiset<std::string> pairs;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    pairs.insert(std::string(query.substr(start, end - start)));
    start = end + 1;
  }
  return pairs;
}

const std::string kRoutes =
    R"([{"name":"q","position":"url"},{"name":"q2","position":"url"},)"
    R"({"name":"b","position":"body"},{"name":"b2","position":"body"},)"
    R"({"name":"h","position":"header"},{"name":"H","position":"header"},)"
    R"({"name":"content-type","position":"header"},{"name":"accept","position":"header"},)"
    R"({"name":"x","position":"query"},{"name":"y","position":"Header"}])";

struct ShapeCase {
  const char* what;
  const char* method;         // stored
  const char* path;           // stored URL after the authority
  const char* request_param;  // "" for none; "ROUTES" for kRoutes
  const char* arguments;      // "" for none
  const char* sent_method;
  const char* target;  // the stored query first, then the added pairs in any order
  const char* body;
  const char* content_type;
  const char* accept;
};

constexpr ShapeCase kShapeCases[] = {
    {"requestParam not set", "GET", "/plain", "", R"({"q":1,"b":2})", "GET", "/plain", "",
     "application/json", "*/*"},
    {"requestParam an object", "GET", "/obj", R"({"name":"q","position":"url"})", R"({"q":1})",
     "GET", "/obj", "", "application/json", "*/*"},
    {"requestParam a string", "GET", "/str", R"("q")", R"({"q":1})", "GET", "/str", "",
     "application/json", "*/*"},
    {"no arguments", "get", "/lower", "ROUTES", "", "GET", "/lower", "", "application/json", "*/*"},
    {"extension method", "purge", "/p", "", "", "PURGE", "/p", "{}", "application/json", "*/*"},
    {"empty path becomes /", "POST", "", "", "", "POST", "/", "{}", "application/json", "*/*"},
    {"stored query then form pairs", "GET", "/q?x=1", "ROUTES", R"({"q":"b c","q2":"ä&=+"})", "GET",
     "/q?x=1&q=b+c&q2=%C3%A4%26%3D%2B", "", "application/json", "*/*"},
    {"bare ? dropped", "GET", "/bare?", "ROUTES", R"({"x":1})", "GET", "/bare", "",
     "application/json", "*/*"},
    {"integer, negative, bool", "GET", "/n", "ROUTES", R"({"q":5,"q2":-3})", "GET", "/n?q=5&q2=-3",
     "", "application/json", "*/*"},
    {"bool and doubles", "GET", "/d?", "ROUTES", R"({"q":true,"q2":2.5})", "GET",
     "/d?q=true&q2=2.5", "", "application/json", "*/*"},
    {"integral double keeps .0", "GET", "/d1", "ROUTES", R"({"q":1.0,"q2":false})", "GET",
     "/d1?q=1.0&q2=false", "", "application/json", "*/*"},
    {"body members nested and null", "POST", "/body", "ROUTES",
     R"({"b":{"z":[1,{"k":"v"}],"a":null},"b2":null,"q":"s"})", "POST", "/body?q=s",
     R"({"b":{"a":null,"z":[1,{"k":"v"}]},"b2":null})", "application/json", "*/*"},
    {"GET with a body argument carries the body", "GET", "/getbody", "ROUTES", R"({"b":"x"})",
     "GET", "/getbody", R"({"b":"x"})", "application/json", "*/*"},
    {"content-type argument wins", "POST", "/ct", "ROUTES",
     R"({"content-type":"text/plain","b":1})", "POST", "/ct", R"({"b":1})", "text/plain", "*/*"},
    {"accept argument replaces the default", "GET", "/acc", "ROUTES",
     R"({"accept":"application/json"})", "GET", "/acc", "", "application/json", "application/json"},
    {"query and Header positions route nothing", "GET", "/none", "ROUTES",
     R"({"x":1,"y":"v","unrouted":2})", "GET", "/none", "", "application/json", "*/*"},
};

TEST(InvokeApiTest, RequestShape) {
  TestHttpServer http;
  std::vector<std::string> records;
  for (const ShapeCase& c : kShapeCases) {
    std::string param = c.request_param;
    if (param == "ROUTES") param = kRoutes;
    records.push_back(record(c.what, c.method, base_url(http) + c.path, param));
  }
  auto server = started(records);

  uint64_t id = 1;
  for (const ShapeCase& c : kShapeCases) {
    SCOPED_TRACE(c.what);
    http.clear_requests();
    EXPECT_EQ(server->request(call_line(id, c.what, c.arguments)), tool_result_line(id, "{}"));
    ++id;
    std::vector<RecordedRequest> got = http.requests();
    ASSERT_EQ(got.size(), 1u);
    const RecordedRequest& req = got[0];
    EXPECT_EQ(req.method, c.sent_method);

    const std::string expected = c.target;
    const size_t expected_q = expected.find('?');
    const size_t q = req.target.find('?');
    EXPECT_EQ(req.target.substr(0, q), expected.substr(0, expected_q)) << req.target;
    if (expected_q == std::string::npos) {
      EXPECT_EQ(q, std::string::npos) << req.target;
    } else if (q != std::string::npos) {
      const std::string query = req.target.substr(q + 1);
      EXPECT_EQ(pairs_of(query), pairs_of(expected.substr(expected_q + 1))) << req.target;
      const std::string_view stored_path = c.path;
      const size_t stored_q = stored_path.find('?');
      if (stored_q != std::string_view::npos && stored_q + 1 < stored_path.size()) {
        EXPECT_EQ(query.rfind(std::string(stored_path.substr(stored_q + 1)) + "&", 0), 0u)
            << "stored query first: " << req.target;
      }
    }
    EXPECT_EQ(req.body, c.body);
    EXPECT_EQ(req.header_count("content-type"), 1u);
    EXPECT_EQ(req.header("content-type"), c.content_type);
    EXPECT_EQ(req.header_count("accept"), 1u);
    EXPECT_EQ(req.header("accept"), c.accept);
  }
  EXPECT_EQ(server->finish(), 0);
}

TEST(InvokeApiTest, HeaderArguments) {
  TestHttpServer http;
  auto server = started({record("h", "GET", http.url("/h"), kRoutes)});

  EXPECT_EQ(server->request(call_line(1, "h", R"({"h":"one","H":"two"})")),
            tool_result_line(1, "{}"));
  ASSERT_EQ(http.request_count(), 1u);
  RecordedRequest req = http.requests()[0];
  // Names differing only in case both arrive, as two values of one header.
  EXPECT_EQ(req.header_count("h"), 2u);
  std::multiset<std::string> values;
  for (const auto& [name, value] : req.headers) {
    if (name == "h") values.insert(value);
  }
  EXPECT_EQ(values, (std::multiset<std::string>{"one", "two"}));
  EXPECT_EQ(req.header("content-type"), "application/json");

  http.clear_requests();
  EXPECT_EQ(server->request(call_line(2, "h", R"({"h":"tab\tand ü"})")), tool_result_line(2, "{}"));
  ASSERT_EQ(http.request_count(), 1u);
  EXPECT_EQ(http.requests()[0].header("h"), "tab\tand ü");
  EXPECT_EQ(server->finish(), 0);
}

TEST(InvokeApiTest, ResponseBodies) {
  TestHttpServer http([](const RecordedRequest& req) {
    Reply reply;  // 200 without a body unless set below
    if (req.target == "/500") {
      reply = Reply::json(
          500, " {\"z\": 1, \"a\": {\"y\": [1.50, 2e0], \"b\": \"\\u00e9\"}, \"z\": 3} ");
    } else if (req.target == "/html") {
      reply.headers = {{"content-type", "text/html"}};
      reply.body = "<html><body>hi</body></html>";
    } else if (req.target == "/head") {
      reply = Reply::json(200, "{\"a\":1}");
    } else if (req.target == "/string") {
      reply = Reply::json(200, "\"text\"");
    } else if (req.target == "/number") {
      reply = Reply::json(404, "-12.50");
    } else if (req.target == "/trailing") {
      reply = Reply::json(200, "{} {}");
    } else if (req.target == "/deep") {
      reply = Reply::json(200, std::string(128, '[') + std::string(128, ']'));
    } else if (req.target == "/deep-ok") {
      reply = Reply::json(200, std::string(127, '[') + std::string(127, ']'));
    }
    return reply;
  });
  struct Case {
    const char* path;
    const char* method;
    const char* text;  // tool result text, or nullptr for the decoding error
  };
  const Case cases[] = {
      {"/500", "GET", R"({"a":{"b":"é","y":[1.5,2.0]},"z":3})"},
      {"/html", "GET", nullptr},
      {"/empty", "GET", nullptr},  // the default reply: 200, no body
      {"/head", "HEAD", nullptr},
      {"/string", "GET", R"("text")"},
      {"/number", "GET", "-12.5"},
      {"/trailing", "GET", nullptr},
      {"/deep", "GET", nullptr},
  };
  std::vector<std::string> records;
  for (const Case& c : cases) records.push_back(record(c.path, c.method, http.url(c.path)));
  records.push_back(record("/deep-ok", "GET", http.url("/deep-ok")));
  auto server = started(records);

  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string expected = c.text ? tool_result_line(id, c.text)
                                  : error_line(id, -32603, "error decoding response body");
    EXPECT_EQ(server->request(call_line(id, c.path)), expected);
    ++id;
  }
  std::string deep_ok = server->request(call_line(id, "/deep-ok")).value_or("");
  EXPECT_NE(deep_ok.find(R"("isError":false)"), std::string::npos) << deep_ok;
  EXPECT_EQ(server->finish(), 0);
}

TEST(InvokeApiTest, FailuresAnsweredWithInternalError) {
  TestHttpServer http;
  const std::string refused_url =
      "http://127.0.0.1:" + std::to_string(unused_loopback_port()) + "/r?k=1";
  struct Case {
    const char* what;
    std::string method;
    std::string url;
    const char* arguments;
    std::string message;
    bool logged;  // a request line and an outcome line are written
    std::string logged_url = "";  // the request line's URL, when not `url` as written
  };
  const std::vector<Case> cases = {
      {"null query value", "GET", http.url("/v"), R"({"q":null})", "builder error", true},
      {"array query value", "GET", http.url("/v"), R"({"q":[1]})", "builder error", true},
      {"object query value", "GET", http.url("/v"), R"({"q":{}})", "builder error", true},
      {"file URL", "GET", "file:///etc/passwd", "", "builder error for url (file:///etc/passwd)",
       true},
      {"ftp URL", "GET", "FTP://Example.COM/x", "", "builder error for url (ftp://example.com/x)",
       true, "ftp://example.com/x"},
      {"not a URL", "GET", "not a url", "", "builder error", true},
      {"refused connection", "GET", refused_url, R"({"q":"a b"})",
       "error sending request for url (" + refused_url + "&q=a+b)", true},
      {"method with a space", "GE T", http.url("/v"), "", "invalid HTTP method", false},
      {"empty method", "", http.url("/v"), "", "invalid HTTP method", false},
      {"non-ASCII method", "gét", http.url("/v"), "", "invalid HTTP method", false},
      {"header name with a space", "GET", http.url("/v"), R"({"bad name":"v"})",
       "Invalid header name", false},
      {"header value not a string", "GET", http.url("/v"), R"({"h":5})", "Invalid header value",
       false},
      {"header value with a control character", "GET", http.url("/v"), R"({"h":"a\u0001b"})",
       "Invalid header value", false},
      {"header value with a line feed", "GET", http.url("/v"), R"({"h":"a\nX-Injected: 1"})",
       "Invalid header value", false},
  };
  const std::string params = R"([{"name":"q","position":"url"},{"name":"h","position":"header"},)"
                             R"({"name":"bad name","position":"header"}])";
  std::vector<std::string> records;
  for (const Case& c : cases) records.push_back(record(c.what, c.method, c.url, params));
  auto server = started(records);

  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(server->request(call_line(id, c.what, c.arguments)),
              error_line(id, -32603, c.message));
    ++id;
  }
  EXPECT_EQ(http.request_count(), 0u);
  EXPECT_EQ(server->finish(), 0);

  // Calls run one after another, so their lines follow in the same order.
  std::vector<std::string> expected_starts;
  for (const Case& c : cases) {
    if (!c.logged) continue;
    const std::string& url = c.logged_url.empty() ? c.url : c.logged_url;
    expected_starts.push_back("call api, method: " + c.method + " ,url:  " + url + ", header:");
    expected_starts.push_back("call api res: Err(");
  }
  std::vector<std::string> calls;
  for (const std::string& message : log_messages(server->stderr_text())) {
    if (message.rfind("call api", 0) == 0) calls.push_back(message);
  }
  ASSERT_EQ(calls.size(), expected_starts.size()) << server->stderr_text();
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].rfind(expected_starts[i], 0), 0u) << calls[i];
  }
}

TEST(InvokeApiTest, LogLinesShowHeaderNamesButNoValues) {
  TestHttpServer http;
  const std::string url = "http://user:hunter2@127.0.0.1:" + std::to_string(http.port()) + "/log";
  const std::string params =
      R"([{"name":"X-Token","position":"header"},{"name":"q","position":"url"},)"
      R"({"name":"b","position":"body"}])";
  auto server = started({record("log", "post", url, params)});

  EXPECT_EQ(server->request(call_line(
                1, "log", R"({"X-Token":"s3cret-value","q":5,"b":{"k":["x\"y",true,null]}})")),
            tool_result_line(1, "{}"));
  ASSERT_EQ(http.request_count(), 1u);
  EXPECT_EQ(http.requests()[0].header("x-token"), "s3cret-value");
  // A tool without a record sends and logs nothing.
  EXPECT_TRUE(server->request(call_line(2, "nope", R"({"q":1})")).has_value());
  EXPECT_EQ(server->finish(), 0);

  const std::string err = server->stderr_text();
  std::vector<std::string> calls;
  for (const std::string& message : log_messages(err)) {
    if (message.rfind("call api", 0) == 0) calls.push_back(message);
  }
  ASSERT_EQ(calls.size(), 2u) << err;
  EXPECT_EQ(calls[0], "call api, method: POST ,url:  http://user:***@127.0.0.1:" +
                          std::to_string(http.port()) +
                          R"(/log, header:{"X-Token": "***"}, query: {"q": Number(5)}, )"
                          R"(body: {"b": Object {"k": Array [String("x\"y"), Bool(true), Null]}})");
  EXPECT_EQ(calls[1].rfind("call api res: Ok(", 0), 0u) << calls[1];
  EXPECT_NE(calls[1].find("200"), std::string::npos) << calls[1];
  EXPECT_EQ(err.find("s3cret-value"), std::string::npos) << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos) << err;
}

// URL parsing drops tabs and line breaks, so these URLs carry the password;
// the request line shows the URL as parsed, its password masked.
TEST(InvokeApiTest, AUrlPasswordBehindATabOrLineBreakIsNeverLogged) {
  TestHttpServer api;
  const std::string authority = "127.0.0.1:" + std::to_string(api.port());
  const std::vector<std::string> urls = {"http:/\t/u:pw-5ecret@" + authority + "/p",
                                         "http:/\n/u:pw-5ecret@" + authority + "/p",
                                         "http://u:pw-\r5ecret@" + authority + "/p"};
  std::vector<std::string> records;
  for (size_t i = 0; i < urls.size(); ++i)
    records.push_back(record(std::to_string(i), "GET", urls[i]));
  auto server = ServerProcess::start(store_of(records));
  ASSERT_TRUE(server->handshake().has_value());
  for (uint64_t id = 0; id < urls.size(); ++id) {
    EXPECT_EQ(server->request(call_line(id + 1, std::to_string(id))),
              tool_result_line(id + 1, "{}"));
  }
  EXPECT_EQ(api.request_count(), urls.size());
  EXPECT_EQ(server->finish(), 0);
  const std::string err = server->stderr_text();
  std::vector<std::string> calls = call_log_lines(err);
  ASSERT_EQ(calls.size(), 2 * urls.size()) << err;
  for (size_t i = 0; i < urls.size(); ++i) {
    EXPECT_EQ(calls[2 * i], "call api, method: GET ,url:  http://u:***@" + authority +
                                "/p, header:{}, query: {}, body: {}");
  }
  EXPECT_EQ(err.find("5ecret"), std::string::npos) << err;
}

// Every line of the log is one the server wrote: a line feed in a record's
// name or in its URL is written escaped.
TEST(InvokeApiTest, NoRecordNameOrUrlForgesALogLine) {
  TestHttpServer allowed;
  const std::string forged = "\n[2026-01-01 00:00:00.000][\x1b[1;32mINFO\x1b[0m] - forged";
  auto server = ServerProcess::start(
      store_of({record("name" + forged, "GET", "http://elsewhere.example/"),
                record("url", "GET", "not a url" + forged)}),
      {}, true, SpawnOptions{{"VELTRANE_ALLOWED_ORIGINS=" + allowed.url("")}, {}});
  ASSERT_TRUE(server->handshake().has_value());
  EXPECT_TRUE(server->request(call_line(1, "name" + forged)).has_value());
  EXPECT_TRUE(server->request(call_line(2, "url")).has_value());
  EXPECT_EQ(server->finish(), 0);

  const std::string err = server->stderr_text();
  const std::string escaped = "\\n[2026-01-01 00:00:00.000][\\u{1b}[1;32mINFO\\u{1b}[0m] - forged";
  std::vector<std::string> messages = log_messages(err);
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "call of name" + escaped +
                          " refused: origin http://elsewhere.example is not in "
                          "VELTRANE_ALLOWED_ORIGINS"),
            messages.end())
      << err;
  std::vector<std::string> calls = call_log_lines(err);
  ASSERT_EQ(calls.size(), 2u) << err;
  // A URL that does not parse is shown as parsing reads it: without its
  // line breaks.
  EXPECT_EQ(calls[0], "call api, method: GET ,url:  not a url" + escaped.substr(2) +
                          ", header:{}, query: {}, body: {}");
  for (const std::string& message : messages) EXPECT_NE(message, "forged") << err;
}

// A GET or HEAD without body arguments carries no body and no
// Content-Length; every other method still sends {}. The request log line
// shows the body map as always.
TEST(InvokeApiTest, OnlyAGetOrHeadWithoutBodyArgumentsGoesWithoutBody) {
  TestHttpServer http;
  struct Case {
    const char* method;
    const char* arguments;
    const char* body;  // as received; none when empty
  };
  const Case cases[] = {
      {"GET", "", ""},
      {"HEAD", "", ""},
      {"GET", R"({"b":1})", R"({"b":1})"},
      {"HEAD", R"({"b":1})", ""},  // HEAD goes in curl's no-body mode, as ever
      {"POST", "", "{}"},
      {"PUT", "", "{}"},
      {"PATCH", "", "{}"},
      {"DELETE", "", "{}"},
  };
  const std::string params = R"([{"name":"b","position":"body"}])";
  std::vector<std::string> records;
  for (const Case& c : cases) records.push_back(record(c.method, c.method, http.url("/m"), params));
  auto server = started(records);

  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.arguments);
    http.clear_requests();
    ASSERT_TRUE(server->request(call_line(id++, c.method, c.arguments)).has_value());
    std::vector<RecordedRequest> got = http.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].body, c.body);
    const std::string length = std::to_string(std::string_view(c.body).size());
    EXPECT_EQ(got[0].header("content-length"),
              *c.body != '\0' ? std::optional<std::string>(length) : std::nullopt);
    EXPECT_EQ(got[0].header("content-type"), "application/json");
  }
  EXPECT_EQ(server->finish(), 0);
  size_t empty_bodies = 0;
  for (const std::string& message : log_messages(server->stderr_text())) {
    if (message.rfind("call api, method: ", 0) == 0 && message.ends_with(", body: {}")) {
      ++empty_bodies;
    }
  }
  EXPECT_EQ(empty_bodies, 6u) << server->stderr_text();
}

// A server that never reads the body of a GET (Python's http.server) would
// take one for the start of the next request on the kept-alive connection:
// every second call would fail. Without bodies on GETs, all succeed.
TEST(InvokeApiTest, ServersThatSkipGetBodiesAnswerEveryCallInARow) {
  TestHttpServer http([](const RecordedRequest&) { return Reply::json(200, R"({"ok":true})"); });
  http.serve_like_python();
  auto server = started({record("get", "GET", http.url("/g"))});
  for (uint64_t id = 1; id <= 20; ++id) {
    EXPECT_EQ(server->request(call_line(id, "get")), tool_result_line(id, R"({"ok":true})"));
  }
  EXPECT_EQ(http.request_count(), 20u);
  EXPECT_EQ(http.connection_count(), 1u);  // all on one kept-alive connection
  EXPECT_EQ(server->finish(), 0);
}

// Calls in flight wait on the network without holding a worker: a slow
// endpoint does not delay others, and many slow calls overlap. The slow
// replies are held by the test server until the fast reply has been read.
TEST(InvokeApiTest, SlowCallsDoNotHoldUpOthers) {
  TestHttpServer http([](const RecordedRequest& req) {
    Reply reply = Reply::json(200, R"({"path":")" + req.target + "\"}");
    reply.held = req.target == "/slow";
    return reply;
  });
  auto server =
      started({record("slow", "GET", http.url("/slow")), record("fast", "GET", http.url("/fast"))});

  constexpr int kSlow = 40;
  for (int i = 0; i < kSlow; ++i) ASSERT_TRUE(server->write_line(call_line(100 + i, "slow")));
  // All 40 are in flight at once...
  ASSERT_TRUE(http.wait_for_open_requests(kSlow, std::chrono::seconds(10)))
      << http.max_open_requests() << " open at most";
  // ...and the next reply is the fast one, while all of them still wait.
  EXPECT_EQ(server->request(call_line(1, "fast")), tool_result_line(1, R"({"path":"/fast"})"));
  EXPECT_EQ(http.max_open_requests(), static_cast<size_t>(kSlow + 1));

  http.release_held();
  std::set<std::string> replies;
  for (int i = 0; i < kSlow; ++i) {
    auto line = server->read_line();
    ASSERT_TRUE(line.has_value()) << "reply " << i;
    replies.insert(*line);
  }
  for (int i = 0; i < kSlow; ++i) {
    EXPECT_EQ(replies.count(tool_result_line(100 + i, R"({"path":"/slow"})")), 1u) << i;
  }
  EXPECT_EQ(server->finish(), 0);
}

}  // namespace
}  // namespace veltrane::test
