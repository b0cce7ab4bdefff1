// The sample catalogue examples/api.json and the sample credentials.json, so
// that they cannot rot: the catalogue loads and lists as documented, it is in the layout the server
// itself writes, every record's schema is one that add_or_update_api accepts and names exactly the
// arguments its requestParam routes, and a call sends each argument where the
// record says; the credentials keep every key in a variable and load. Calls
// go to a loopback server standing in for the public APIs; nothing here
// touches the network.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/mcp_lines.h"
#include "support/child_process.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace veltrane::test {
namespace {

const std::string kExamplesFile = std::string(VELTRANE_EXAMPLES_DIR) + "/api.json";

// The example tools in file order, as the docs present them.
const std::vector<std::string> kExampleNames = {"weather_forecast", "create_post",
                                                "check_bearer_token", "echo_request"};

std::string examples_text() {
  std::optional<std::string> text = read_file(kExamplesFile);
  if (!text) ADD_FAILURE() << "cannot read " << kExamplesFile;
  return text.value_or("[]");
}

nlohmann::json examples() {
  auto records = nlohmann::json::parse(examples_text(), nullptr, false);
  EXPECT_TRUE(records.is_array()) << kExamplesFile << " is not a JSON array";
  return records.is_array() ? records : nlohmann::json::array();
}

// The record blocks of a store file in its pretty layout ("  {" ... "  }").
std::vector<std::string> record_blocks(const std::string& file) {
  std::vector<std::string> blocks;
  std::string block;
  size_t start = 0;
  while (start < file.size()) {
    size_t end = file.find('\n', start);
    if (end == std::string::npos) end = file.size();
    std::string line = file.substr(start, end - start);
    start = end + 1;
    if (line == "  {") block.clear();
    if (line.rfind("  ", 0) != 0) continue;  // "[" and "]"
    if (line == "  },") line = "  }";
    block += (block.empty() ? "" : "\n") + line;
    if (line == "  }") blocks.push_back(block);
  }
  return blocks;
}

// The file's URL with its scheme and authority replaced by `origin`.
std::string retargeted(const std::string& url, const std::string& origin) {
  size_t authority = url.find("://");
  size_t path = url.find('/', authority == std::string::npos ? 0 : authority + 3);
  return origin + (path == std::string::npos ? "/" : url.substr(path));
}

// A request target as its path and its query pairs, whose order the server
// does not define beyond the stored query coming first.
std::pair<std::string, std::multiset<std::string>> path_and_pairs(const std::string& target) {
  size_t question = target.find('?');
  std::multiset<std::string> pairs;
  for (size_t start = question; start != std::string::npos;) {
    size_t end = target.find('&', start + 1);
    pairs.insert(target.substr(start + 1, end == std::string::npos ? end : end - start - 1));
    start = end;
  }
  return {target.substr(0, question), pairs};
}

TEST(ExamplesTest, CatalogueListsEveryExampleWithItsSchema) {
  nlohmann::json records = examples();
  std::vector<std::string> names;
  for (const auto& record : records) names.push_back(record.value("name", ""));
  EXPECT_EQ(names, kExampleNames);

  auto server = ServerProcess::start(examples_text());
  ASSERT_TRUE(server->handshake());
  auto listed = nlohmann::json::parse(server->request(request_line(1, "tools/list")).value_or(""),
                                      nullptr, false);
  ASSERT_TRUE(listed.is_object());
  std::map<std::string, nlohmann::json> tools;
  for (const auto& tool : listed["result"]["tools"]) tools[tool["name"]] = tool;
  EXPECT_EQ(tools.size(), records.size());
  for (const auto& record : records) {
    SCOPED_TRACE(record.value("name", ""));
    const nlohmann::json& tool = tools[record["name"]];
    EXPECT_EQ(tool["description"], record["description"]);
    EXPECT_EQ(tool["inputSchema"], record["schema"]) << "listed as stored";
  }

  auto page =
      tool_text(server->request(call_line(2, "list_api", R"({"page":{"pageNum":1,"pageSize":10}})"))
                    .value_or(""));
  EXPECT_EQ(page["code"], 0);
  EXPECT_EQ(page["data"]["total"], records.size());
  EXPECT_EQ(server->finish(), 0);
  EXPECT_EQ(server->stderr_text().find("WARN"), std::string::npos) << server->stderr_text();
}

TEST(ExamplesTest, SchemasDescribeExactlyTheRoutedArguments) {
  for (const auto& record : examples()) {
    SCOPED_TRACE(record.value("name", ""));
    const nlohmann::json& schema = record["schema"];
    ASSERT_TRUE(schema.is_object());
    EXPECT_EQ(schema["type"], "object");
    ASSERT_TRUE(schema["properties"].is_object());
    std::set<std::string> properties;
    for (const auto& [name, property] : schema["properties"].items()) {
      properties.insert(name);
      EXPECT_TRUE(property.contains("type") && property.contains("description")) << name;
    }
    ASSERT_TRUE(schema["required"].is_array());
    for (const auto& required : schema["required"]) {
      EXPECT_TRUE(required.is_string() && properties.count(required.get<std::string>()))
          << required;
    }
    std::set<std::string> routed;
    for (const auto& param : record["requestParam"]) {
      routed.insert(param.value("name", ""));
      EXPECT_TRUE(
          std::set<std::string>({"url", "body", "header"}).count(param.value("position", "")))
          << param;
    }
    EXPECT_EQ(routed, properties);
  }
}

TEST(ExamplesTest, FileIsInTheLayoutTheServerWrites) {
  // Each example added through add_or_update_api (which also checks its
  // schema) is saved exactly as the file holds it.
  auto server = ServerProcess::start("[]");
  ASSERT_TRUE(server->handshake());
  uint64_t id = 1;
  for (const auto& record : examples()) {
    SCOPED_TRACE(record.value("name", ""));
    EXPECT_EQ(server->request(call_line(id, "add_or_update_api", record.dump())),
              tool_result_line(id, kOk));
    ++id;
  }
  EXPECT_TRUE(is_store_of(server->api_json().value_or(""), record_blocks(examples_text())))
      << server->api_json().value_or("");
  EXPECT_EQ(server->finish(), 0);
}

struct CallCase {
  const char* tool;
  const char* arguments;
  const char* method;
  const char* target;
  const char* body;    // JSON, or "" for none
  const char* header;  // "name: value", or "" for none
};

constexpr CallCase kCallCases[] = {
    {"weather_forecast", R"({"latitude":52.52,"longitude":13.41})", "GET",
     "/v1/forecast?current=temperature_2m,wind_speed_10m&latitude=52.52&longitude=13.41", "", ""},
    {"create_post", R"({"title":"Hello","body":"First post","userId":1})", "POST", "/posts",
     R"({"body":"First post","title":"Hello","userId":1})", ""},
    {"check_bearer_token", R"({"Authorization":"Bearer s3cret"})", "GET", "/bearer", "",
     "authorization: Bearer s3cret"},
    {"echo_request", R"({"q":"a b","message":{"text":"hi"},"X-Request-Id":"r-1"})", "POST",
     "/anything?source=veltrane&q=a+b", R"({"message":{"text":"hi"}})", "x-request-id: r-1"},
};

TEST(ExamplesTest, CallsSendEachArgumentWhereItsRecordSays) {
  TestHttpServer http;
  nlohmann::json records = examples();
  for (auto& record : records) record["url"] = retargeted(record["url"], http.url(""));
  auto server = ServerProcess::start(records.dump());
  ASSERT_TRUE(server->handshake());
  uint64_t id = 1;
  for (const CallCase& c : kCallCases) {
    SCOPED_TRACE(c.tool);
    http.clear_requests();
    EXPECT_EQ(server->request(call_line(id, c.tool, c.arguments)), tool_result_line(id, "{}"));
    ++id;
    std::vector<RecordedRequest> got = http.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(path_and_pairs(got[0].target), path_and_pairs(c.target)) << got[0].target;
    if (*c.body == '\0') {
      EXPECT_EQ(got[0].body, "");
    } else {
      EXPECT_EQ(nlohmann::json::parse(got[0].body, nullptr, false), nlohmann::json::parse(c.body));
    }
    std::string_view header = c.header;
    if (!header.empty()) {
      size_t colon = header.find(": ");
      EXPECT_EQ(got[0].header(header.substr(0, colon)), std::string(header.substr(colon + 2)));
    }
  }
  // The header argument carries the secret: the log shows its name only.
  EXPECT_EQ(server->finish(), 0);
  EXPECT_EQ(server->stderr_text().find("s3cret"), std::string::npos) << server->stderr_text();
}

// The credentials example: every value comes from a variable, and the file
// loads as the server's credentials.json once those are set.
TEST(ExamplesTest, CredentialsExampleKeepsEveryKeyInAVariableAndLoads) {
  const std::string path = std::string(VELTRANE_EXAMPLES_DIR) + "/credentials.json";
  const std::string text = read_file(path).value_or("");
  auto entries = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(entries.is_array()) << path;
  std::vector<std::string> variables;
  for (const auto& entry : entries) {
    for (const char* kind : {"headers", "query"}) {
      const nlohmann::json members = entry.value(kind, nlohmann::json::object());
      for (const auto& [name, value] : members.items()) {
        const std::string written = value.get<std::string>();
        size_t start = written.find("${");
        ASSERT_NE(start, std::string::npos) << name << " holds no variable";
        variables.push_back(written.substr(start + 2, written.find('}', start) - start - 2));
      }
    }
  }
  EXPECT_EQ(variables, (std::vector<std::string>{"GITHUB_TOKEN", "OWM_KEY"}));

  auto server = ServerProcess::start(
      "[]",
      [&text](const TempDir& dir) {
        write_file(dir.file("credentials.json"), text);
        ASSERT_EQ(::chmod(dir.file("credentials.json").c_str(), 0600), 0);
      },
      true, SpawnOptions{{"GITHUB_TOKEN=t", "OWM_KEY=k"}, {}});
  ASSERT_TRUE(server->handshake());
  EXPECT_EQ(server->finish(), 0);
  const std::string err = server->stderr_text();
  EXPECT_NE(err.find("credentials.json loaded: credentials for 2 origins"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("WARN"), std::string::npos) << err;
}

}  // namespace
}  // namespace veltrane::test
