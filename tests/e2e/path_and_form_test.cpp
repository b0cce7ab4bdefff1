// Path parameters, form bodies and the User-Agent end to end: the real
// binary sends real HTTP to loopback servers; checked are the request
// targets, headers and bodies they receive, the replies, and the log.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/mcp_lines.h"
#include "e2e/stored_apis.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace veltrane::test {
namespace {

// Calls `tool` and returns the one request that `http` received for it; the
// call must succeed with the default reply.
RecordedRequest request_of_call(ServerProcess& server, TestHttpServer& http, uint64_t id,
                                const char* tool, const char* arguments) {
  http.clear_requests();
  EXPECT_EQ(server.request(call_line(id, tool, arguments)), tool_result_line(id, "{}"));
  std::vector<RecordedRequest> got = http.requests();
  EXPECT_EQ(got.size(), 1u);
  return got.empty() ? RecordedRequest{} : got[0];
}

const std::string kUserAgent = std::string("veltrane/") + VELTRANE_VERSION;

TEST(PathParametersTest, ArgumentsFillThePathAndNothingElse) {
  TestHttpServer http;
  const std::string routes =
      R"([{"name":"owner","position":"path"},{"name":"repo","position":"path"},)"
      R"({"name":"id","position":"path"},{"name":"q","position":"url"},)"
      R"({"name":"h","position":"header"},{"name":"b","position":"body"}])";
  auto server = started(
      {record("one", "GET", http.url("/users/{id}"), routes),
       record("several", "POST", http.url("/repos/{owner}/{repo}/issues?state=open"), routes),
       record("unnamed", "GET", http.url("/t/{id}/{other}"), routes),
       record("none", "GET", http.url("/plain"), routes)});
  struct Case {
    const char* tool;
    const char* arguments;
    const char* target;
  };
  const Case cases[] = {
      {"one", R"({"id":"42"})", "/users/42"},
      {"one", R"({"id":"a/b"})", "/users/a%2Fb"},
      {"one", R"({"id":"ä ö"})", "/users/%C3%A4%20%C3%B6"},
      {"one", R"({"id":"../admin?x=1#f"})", "/users/..%2Fadmin%3Fx%3D1%23f"},
      {"one", R"({"id":"%41"})", "/users/%2541"},
      {"one", R"({"id":7})", "/users/7"},
      {"one", R"({"id":-2.5})", "/users/-2.5"},
      {"one", R"({"id":true})", "/users/true"},
      {"several", R"({"owner":"o w","repo":"r","q":"a b","h":"v","b":1})",
       "/repos/o%20w/r/issues?state=open&q=a+b"},
      {"unnamed", R"({"id":"1","other":"2"})", "/t/1/%7Bother%7D"},  // no descriptor
      {"none", R"({"id":"1"})", "/plain"},                           // no placeholder
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const RecordedRequest got = request_of_call(*server, http, id++, c.tool, c.arguments);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.header("user-agent"), kUserAgent);
  }
  const RecordedRequest beside =
      request_of_call(*server, http, id, "several", R"({"owner":"o","repo":"r","h":"v","b":1})");
  EXPECT_EQ(beside.method, "POST");
  EXPECT_EQ(beside.header("h"), "v");
  EXPECT_EQ(beside.body, R"({"b":1})");
  EXPECT_EQ(beside.header("content-type"), "application/json");
  EXPECT_EQ(server->finish(), 0);

  // The log shows the URL as filled; the path arguments themselves stay out
  // of the maps.
  const std::vector<std::string> calls = call_log_lines(server->stderr_text());
  ASSERT_EQ(calls.size(), 2 * (std::size(cases) + 1));
  EXPECT_EQ(calls[2], "call api, method: GET ,url:  " + http.url("/users/a%2Fb") +
                          ", header:{}, query: {}, body: {}");
  EXPECT_EQ(calls.end()[-2],
            "call api, method: POST ,url:  " + http.url("/repos/o/r/issues?state=open") +
                R"(, header:{"h": "***"}, query: {}, body: {"b": Number(1)})");
}

TEST(PathParametersTest, ArgumentsThatCannotFillAPathAreRefusedAndNothingIsSent) {
  TestHttpServer http;
  auto server =
      started({record("get", "GET", http.url("/users/{id}/{x}"),
                      R"([{"name":"id","position":"path"},{"name":"x","position":"path"}])")});
  struct Case {
    const char* arguments;
    const char* message;
  };
  const Case cases[] = {
      {"", "missing path parameter: id"},
      {R"({"id":"1"})", "missing path parameter: x"},
      {R"({"id":null,"x":"1"})", "path parameter id must be a string, number or boolean"},
      {R"({"id":[1],"x":"1"})", "path parameter id must be a string, number or boolean"},
      {R"({"id":{"a":1},"x":"1"})", "path parameter id must be a string, number or boolean"},
      {R"({"id":"","x":"1"})", "path parameter id is empty"},
      {R"({"id":".","x":"1"})", R"(path parameter id makes a "." or ".." segment)"},
      {R"({"id":"1","x":".."})", R"(path parameter x makes a "." or ".." segment)"},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(server->request(call_line(id, "get", c.arguments)),
              error_line(id, -32602, c.message));
    ++id;
  }
  EXPECT_EQ(server->finish(), 0);
  EXPECT_EQ(http.request_count(), 0u);
  EXPECT_EQ(call_log_lines(server->stderr_text()), std::vector<std::string>{});
}

// The origin, and so the credentials and the redirect rules, come from the
// stored URL: a value that reads like an authority stays in the path, and
// the key goes with every hop to its origin and no other.
TEST(PathParametersTest, CredentialsStayBoundToTheStoredOriginThroughRedirects) {
  TestHttpServer other;
  TestHttpServer home([&other](const RecordedRequest& request) {
    Reply reply = Reply::json(302, "{}");
    if (request.target == "/items/stay") {
      reply.headers = {{"location", "/landed"}};
    } else if (request.target == "/items/leave") {
      reply.headers = {{"location", other.url("/there")}};
    } else {
      reply = Reply::json(200, "{}");
    }
    return reply;
  });
  const std::string credentials =
      R"([{"origin": )" + quoted(home.url("")) + R"(, "headers": {"X-Key": "${PATH_TEST_KEY}"}}])";
  auto server = ServerProcess::start(
      store_of(
          {record("item", "GET", home.url("/items/{id}"), R"([{"name":"id","position":"path"}])")}),
      [&](const TempDir& dir) {
        write_file(dir.file("credentials.json"), credentials);
        ASSERT_EQ(::chmod(dir.file("credentials.json").c_str(), 0600), 0);
      },
      true, SpawnOptions{{"PATH_TEST_KEY=k3y"}, {}});
  ASSERT_TRUE(server->handshake().has_value());

  const std::string authority = "@127.0.0.1:" + std::to_string(other.port());
  EXPECT_EQ(server->request(call_line(1, "item", R"({"id":)" + quoted(authority) + "}")),
            tool_result_line(1, "{}"));
  EXPECT_EQ(server->request(call_line(2, "item", R"({"id":"stay"})")), tool_result_line(2, "{}"));
  EXPECT_EQ(server->request(call_line(3, "item", R"({"id":"leave"})")), tool_result_line(3, "{}"));
  EXPECT_EQ(server->finish(), 0);

  std::vector<RecordedRequest> at_home = home.requests();
  ASSERT_EQ(at_home.size(), 4u);
  EXPECT_EQ(at_home[0].target, "/items/%40127.0.0.1%3A" + std::to_string(other.port()));
  EXPECT_EQ(at_home[1].target, "/items/stay");
  EXPECT_EQ(at_home[2].target, "/landed");
  EXPECT_EQ(at_home[3].target, "/items/leave");
  for (const RecordedRequest& request : at_home) EXPECT_EQ(request.header("x-key"), "k3y");
  std::vector<RecordedRequest> elsewhere = other.requests();
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_EQ(elsewhere[0].target, "/there");
  EXPECT_FALSE(elsewhere[0].header("x-key").has_value());
}

TEST(FormBodyTest, FormArgumentsGoAsAFormUrlencodedBody) {
  TestHttpServer http;
  const std::string routes =
      R"([{"name":"amount","position":"form"},{"name":"currency","position":"form"},)"
      R"({"name":"metadata","position":"form"},{"name":"expand","position":"form"},)"
      R"({"name":"items","position":"form"},{"name":"content-type","position":"header"},)"
      R"({"name":"id","position":"path"}])";
  auto server = started({record("charge", "POST", http.url("/v1/charges"), routes),
                         record("update", "POST", http.url("/v1/customers/{id}"), routes),
                         record("search", "GET", http.url("/v1/search"), routes)});
  struct Case {
    const char* tool;
    const char* arguments;
    const char* target;
    const char* body;
    const char* content_type;
  };
  constexpr const char* kForm = "application/x-www-form-urlencoded";
  const Case cases[] = {
      {"charge", R"({"amount":2000,"currency":"usd","expand":["customer","invoice"]})",
       "/v1/charges", "amount=2000&currency=usd&expand=customer&expand=invoice", kForm},
      {"update",
       R"({"id":"cus_1","metadata":{"order id":"6735","tags":["a"]},"items":[{"price":"p","q":2}]})",
       "/v1/customers/cus_1",
       "items%5B0%5D%5Bprice%5D=p&items%5B0%5D%5Bq%5D=2&metadata%5Border+id%5D=6735&"
       "metadata%5Btags%5D=a",
       kForm},
      {"charge", "", "/v1/charges", "", kForm},
      {"search", "", "/v1/search", "", kForm},  // a GET without form arguments: no body
      {"charge", R"({"amount":1,"content-type":"text/plain"})", "/v1/charges", "amount=1",
       "text/plain"},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const RecordedRequest got = request_of_call(*server, http, id++, c.tool, c.arguments);
    EXPECT_EQ(got.target, c.target);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.header_count("content-type"), 1u);
    EXPECT_EQ(got.header("content-type"), c.content_type);
    EXPECT_EQ(got.header("content-length").has_value(), got.method != "GET");
  }
  // A null has no form: the request is not sent.
  http.clear_requests();
  EXPECT_EQ(server->request(call_line(id, "charge", R"({"metadata":{"k":null}})")),
            error_line(id, -32603, "builder error"));
  // A request has one body: a record that routes to both is not stored.
  ++id;
  EXPECT_EQ(server->request(call_line(
                id, "add_or_update_api",
                record("both", "POST", http.url("/b"),
                       R"([{"name":"a","position":"body"},{"name":"b","position":"form"}])"))),
            tool_result_line(id, R"({"code":1,"data":null,"msg":"requestParam routes arguments )"
                                 R"(to both \"body\" and \"form\", but a request has one body"})"));
  EXPECT_EQ(server->finish(), 0);
  EXPECT_EQ(http.request_count(), 0u);
  // The log shows form arguments as the body's members.
  EXPECT_EQ(call_log_lines(server->stderr_text())[0],
            "call api, method: POST ,url:  " + http.url("/v1/charges") +
                R"(, header:{}, query: {}, body: {"amount": Number(2000), "currency": )"
                R"(String("usd"), "expand": Array [String("customer"), String("invoice")]})");
}

TEST(UserAgentTest, AHeaderArgumentOrACredentialReplacesTheServersOwn) {
  TestHttpServer plain;
  TestHttpServer keyed;
  const std::string routes = R"([{"name":"User-Agent","position":"header"}])";
  const std::string credentials =
      R"([{"origin": )" + quoted(keyed.url("")) + R"(, "headers": {"User-Agent": "bound/1"}}])";
  auto server =
      ServerProcess::start(store_of({record("plain", "GET", plain.url("/p"), routes),
                                     record("keyed", "GET", keyed.url("/k"), routes)}),
                           [&](const TempDir& dir) {
                             write_file(dir.file("credentials.json"), credentials);
                             ASSERT_EQ(::chmod(dir.file("credentials.json").c_str(), 0600), 0);
                           });
  ASSERT_TRUE(server->handshake().has_value());
  EXPECT_EQ(server->request(call_line(1, "plain")), tool_result_line(1, "{}"));
  EXPECT_EQ(server->request(call_line(2, "plain", R"({"User-Agent":"mine/2"})")),
            tool_result_line(2, "{}"));
  EXPECT_EQ(server->request(call_line(3, "keyed")), tool_result_line(3, "{}"));
  // A header that the credentials bind is no argument's to set.
  EXPECT_EQ(server->request(call_line(4, "keyed", R"({"User-Agent":"mine/2"})")),
            error_line(4, -32602,
                       R"(header "User-Agent" cannot be set by an argument: the credentials of )"
                       R"(this origin set "User-Agent")"));
  EXPECT_EQ(server->finish(), 0);
  std::vector<RecordedRequest> got = plain.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("user-agent"), kUserAgent);
  EXPECT_EQ(got[1].header_count("user-agent"), 1u);
  EXPECT_EQ(got[1].header("user-agent"), "mine/2");
  ASSERT_EQ(keyed.request_count(), 1u);
  EXPECT_EQ(keyed.requests()[0].header_count("user-agent"), 1u);
  EXPECT_EQ(keyed.requests()[0].header("user-agent"), "bound/1");
}

}  // namespace
}  // namespace veltrane::test
