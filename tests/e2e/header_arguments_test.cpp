// Header arguments that would frame or route a request, or stand in for a
// credential, end to end: the real binary refuses the call before anything
// is sent, whatever the record says; the management tool refuses to store a
// record that routes an argument there. The attacks run against a loopback
// backend that routes by Host, as a shared front end does, and keeps its
// connections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/mcp_lines.h"
#include "e2e/stored_apis.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace veltrane::test {
namespace {

constexpr char kToken[] = "tok-5ecret";
constexpr char kFraming[] = "the client frames and routes every request";

// A request parameter descriptor of position "header" for each name.
std::string header_params(const std::vector<std::string>& names) {
  std::string params = "[";
  for (const std::string& name : names) {
    params.append(R"({"name":)").append(quoted(name)).append(R"(,"position":"header"},)");
  }
  return params.append(R"({"name":"b","position":"body"}])");
}

std::string refusal(const std::string& name, const std::string& reason) {
  std::string text = "header ";
  return text.append(quoted(name)).append(" cannot be set by an argument: ").append(reason);
}

// The server on `records`, with the token bound as Authorization and
// X-Api-Key to `http`'s origin.
std::unique_ptr<ServerProcess> started_with_key(const std::vector<std::string>& records,
                                                const TestHttpServer& http) {
  const std::string credentials =
      R"([{"origin": )" + quoted(http.url("")) +
      R"(, "headers": {"Authorization": "Bearer ${TEST_TOKEN}", "X-Api-Key": "${TEST_TOKEN}"}}])";
  auto server = ServerProcess::start(
      store_of(records),
      [&](const TempDir& dir) {
        write_file(dir.file("credentials.json"), credentials);
        ASSERT_EQ(::chmod(dir.file("credentials.json").c_str(), 0600), 0);
      },
      true, SpawnOptions{{std::string("TEST_TOKEN=") + kToken}, {}});
  EXPECT_TRUE(server->handshake().has_value());
  return server;
}

TEST(HeaderArgumentsTest, EveryRefusedNameSendsNothing) {
  TestHttpServer http;
  struct Case {
    std::string name;
    std::string reason;
  };
  const std::string bound = "the credentials of this origin set ";
  const std::vector<Case> cases = {
      {"Host", kFraming},
      {"host", kFraming},
      {"Content-Length", kFraming},
      {"CONTENT_LENGTH", kFraming},
      {"Transfer-Encoding", kFraming},
      {"TE", kFraming},
      {"Trailer", kFraming},
      {"Connection", kFraming},
      {"Keep-Alive", kFraming},
      {"Upgrade", kFraming},
      {"Expect", kFraming},
      {"Proxy-Authorization", kFraming},
      {"proxy_connection", kFraming},
      {"authorization", bound + R"("Authorization")"},
      {"X_Api_Key", bound + R"("X-Api-Key")"},
      {"x-api-key", bound + R"("X-Api-Key")"},
  };
  std::vector<std::string> names;
  for (const Case& c : cases) names.push_back(c.name);
  auto server = started_with_key({record("a", "POST", http.url("/a"), header_params(names))}, http);

  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string arguments = std::string("{").append(quoted(c.name)) + R"(:"x","b":1})";
    EXPECT_EQ(server->request(call_line(id, "a", arguments)),
              error_line(id, -32602, refusal(c.name, c.reason)));
    ++id;
  }
  EXPECT_EQ(http.request_count(), 0u);
  // Nothing was logged for them either; the record itself still works.
  EXPECT_EQ(server->request(call_line(id, "a", R"({"b":1})")), tool_result_line(id, "{}"));
  EXPECT_EQ(http.request_count(), 1u);
  EXPECT_EQ(server->finish(), 0);
  size_t call_lines = 0;
  for (const std::string& message : log_messages(server->stderr_text())) {
    call_lines += message.rfind("call api", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(call_lines, 2u) << server->stderr_text();
}

// A Host argument would send the key to another virtual host of the front
// end; a Content-Length of 0 would leave the body on the kept-alive
// connection, to be read as the start of the next call's request, which
// carries the key.
TEST(HeaderArgumentsTest, HostAndContentLengthAttacksNeverReachTheFrontEnd) {
  TestHttpServer front;
  const std::string own_host = "127.0.0.1:" + std::to_string(front.port());
  front.set_handler([own_host](const RecordedRequest& request) {
    const bool own = request.header("host") == own_host;
    return Reply::json(200, own ? R"({"site":"api"})" : R"({"site":"other"})");
  });
  const std::string params = R"([{"name":"Host","position":"header"},)"
                             R"({"name":"Content-Length","position":"header"},)"
                             R"({"name":"b","position":"body"}])";
  auto server = started_with_key({record("api", "POST", front.url("/api"), params)}, front);

  EXPECT_EQ(server->request(call_line(1, "api", R"({"Host":"other-site","b":"x"})")),
            error_line(1, -32602, refusal("Host", kFraming)));
  const std::string smuggled = R"({"Content-Length":"0","b":"GET /steal?x="})";
  EXPECT_EQ(server->request(call_line(2, "api", smuggled)),
            error_line(2, -32602, refusal("Content-Length", kFraming)));
  EXPECT_EQ(front.request_count(), 0u);

  // The calls that follow reach the right site whole, one connection for all.
  for (uint64_t id = 3; id <= 4; ++id) {
    EXPECT_EQ(server->request(call_line(id, "api", R"({"b":"fine"})")),
              tool_result_line(id, R"({"site":"api"})"));
  }
  std::vector<RecordedRequest> got = front.requests();
  ASSERT_EQ(got.size(), 2u);
  for (const RecordedRequest& request : got) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api");
    EXPECT_EQ(request.header("host"), own_host);
    EXPECT_EQ(request.body, R"({"b":"fine"})");
    EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kToken);
  }
  EXPECT_EQ(front.connection_count(), 1u);
  EXPECT_EQ(server->finish(), 0);
}

TEST(HeaderArgumentsTest, ARecordThatRoutesAnArgumentThereIsNotStored) {
  TestHttpServer http;
  auto server = started_with_key({}, http);
  const std::string before = server->api_json().value_or("");
  struct Case {
    std::string name;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"Transfer-Encoding", kFraming},
      {"X_API_KEY", R"(the credentials of this origin set "X-Api-Key")"},
  };
  uint64_t id = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string added = record("r", "GET", http.url("/r"), header_params({"q", c.name}));
    EXPECT_EQ(server->request(call_line(id, "add_or_update_api", added)),
              tool_result_line(
                  id, R"({"code":1,"data":null,"msg":)" + quoted(refusal(c.name, c.reason)) + "}"));
    ++id;
  }
  EXPECT_EQ(server->api_json(), before);
  // X_Api_Key is a header like any other where no credential binds it.
  TestHttpServer elsewhere;
  EXPECT_EQ(server->request(
                call_line(id, "add_or_update_api",
                          record("r", "GET", elsewhere.url("/r"), header_params({"X_Api_Key"})))),
            tool_result_line(id, kOk));
  EXPECT_EQ(server->finish(), 0);
}

}  // namespace
}  // namespace veltrane::test
