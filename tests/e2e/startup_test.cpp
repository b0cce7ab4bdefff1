// Start-up, store loading and the session's framing, on the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/mcp_lines.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace veltrane::test {
namespace {

const std::string kInitializeReply =
    R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":true}},)"
    R"("serverInfo":{"name":"veltrane","version":")" VELTRANE_VERSION R"("}}})";

// Saves the loaded store (removing a name that is not stored rewrites the
// file) and returns the file's bytes.
std::string saved_store(ServerProcess& server) {
  EXPECT_EQ(server.request(call_line(9, "remove_api", R"({"name":"\u0000none"})")),
            tool_result_line(9, kOk));
  return server.api_json().value_or("<unreadable>");
}

TEST(StartupTest, MissingStoreIsCreatedAndSessionLogsItsLife) {
  auto server = ServerProcess::start();
  ASSERT_EQ(server->handshake(), kInitializeReply);
  EXPECT_EQ(server->request(request_line(1, "ping")), result_line(1, "{}"));
  EXPECT_EQ(server->finish(), 0);
  EXPECT_EQ(server->api_json(), "[]");
  EXPECT_EQ(
      log_messages(server->stderr_text()),
      (std::vector<std::string>{"api store file not exists, creat it", "api store init success",
                                "veltrane mcp server started", "veltrane mcp server stopped"}));
  // Every log line: timestamp, bold green INFO, message.
  static const std::regex kLine(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[\x1b\[1;32mINFO\x1b\[0m\] - [a-z ,]+)");
  std::string err = server->stderr_text();
  size_t start = 0;
  for (size_t lf; (lf = err.find('\n', start)) != std::string::npos; start = lf + 1) {
    std::string line = err.substr(start, lf - start);
    EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  }
  EXPECT_EQ(start, err.size()) << "stderr ends without a line feed";
}

// --help and --version print and exit 0 on both executables, before a
// server touches its store; any other argument is ignored by a server that
// serves its session.
TEST(StartupTest, HelpAndVersionPrintAndExitWhileOtherArgumentsAreIgnored) {
  TempDir install;
  const char* server_bin = std::getenv("VELTRANE_BIN");
  const char* command_bin = std::getenv("VELTRANE_CATALOGUE_BIN");
  ASSERT_TRUE(server_bin != nullptr && command_bin != nullptr);
  const std::string server = install.file("veltrane");
  const std::string command = install.file("veltrane-catalogue");
  std::filesystem::copy_file(server_bin, server);
  std::filesystem::copy_file(command_bin, command);
  struct Case {
    std::string program;
    const char* argument;
    std::string out_start;
  };
  const Case cases[] = {
      {server, "--help", "Usage: veltrane [--help | --version]\n"},
      {server, "--version", "veltrane " VELTRANE_VERSION "\n"},
      {command, "--help", "Usage: veltrane-catalogue [--dir DIR] COMMAND"},
      {command, "--version", "veltrane-catalogue " VELTRANE_VERSION "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.argument);
    CommandResult result = run_command({c.program, c.argument});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out.rfind(c.out_start, 0), 0u) << result.out;
    EXPECT_EQ(result.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(install.file("api.json")));

  // The handshake's reply is written before the end of input is read.
  CommandResult served = run_command(
      {server, "--frobnicate", "--help"},
      std::string(kInitializeRequest) + "\n" + std::string(kInitializedNotification) + "\n");
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out.rfind(kInitializeReply + "\n", 0), 0u) << served.out;
  EXPECT_EQ(read_file(install.file("api.json")), "[]");
}

TEST(StartupTest, ExistingStoreIsLoadedWithoutBeingRewritten) {
  // Non-canonical but valid: loading must not touch it.
  const std::string file =
      R"([ {"name":"a","description":"d","url":"u","summary":"s","method":"GET"} ])";
  auto server = ServerProcess::start(file);
  ASSERT_EQ(server->handshake(), kInitializeReply);
  EXPECT_EQ(server->finish(), 0);
  EXPECT_EQ(server->api_json(), file);
  EXPECT_EQ(log_messages(server->stderr_text()),
            (std::vector<std::string>{"api store init success", "veltrane mcp server started",
                                      "veltrane mcp server stopped"}));
}

std::string nested_request_param(int depth) {
  return R"([{"name":"deep","description":"d","url":"u","summary":"s","method":"GET","requestParam":)" +
         std::string(depth, '[') + std::string(depth, ']') + "}]";
}

TEST(StartupTest, InvalidStoreFileStopsBeforeTheSession) {
  const std::string record_prefix = R"({"name":"a","description":"d","url":"u","summary":"s")";
  struct Case {
    const char* what;
    std::string file;
    std::string message_begins;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "EOF while parsing a value"},
      {"byte-order mark", "\xEF\xBB\xBF[]", "expected value"},
      {"trailing characters", "[] []", "trailing characters"},
      {"top level not an array", "{}", "invalid type: "},
      {"missing field", "[" + record_prefix + "}]", "missing field `method`"},
      {"missing field in first declared order",
       R"([{"method":"GET","summary":"s","description":"d"}])", "missing field `name`"},
      {"duplicate field", "[" + record_prefix + R"(,"method":"GET","name":"b"}])",
       "duplicate field `name`"},
      {"invalid type", "[" + record_prefix + R"(,"method":"GET","schema":[]}])", "invalid type: "},
      {"null required field", "[" + record_prefix + R"(,"method":null}])", "invalid type: "},
      {"fractional status", "[" + record_prefix + R"(,"method":"GET","status":1.0}])",
       "invalid type: "},
      {"invalid value", "[" + record_prefix + R"(,"method":"GET","status":128}])",
       "invalid value: "},
      {"invalid length", R"([["a","d","u","s","GET",null,null,null,null]])", "invalid length "},
      {"eleven positional values", R"([["a","d","u","s","GET",null,null,null,null,null,1]])",
       "invalid length "},
      {"recursion limit", nested_request_param(126), "recursion limit exceeded"},
      {"invalid UTF-8", "[" + record_prefix + ",\"method\":\"G\xC3\x28\"}]",
       "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = ServerProcess::start(c.file);
    server->write_line(kInitializeRequest);
    EXPECT_EQ(server->wait_exit(), 1);
    EXPECT_EQ(server->read_to_end(), "");
    std::string err = server->stderr_text();
    EXPECT_EQ(err.rfind("Error: " + c.message_begins, 0), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(server->api_json(), c.file);
  }
}

TEST(StartupTest, StoreThatIsADirectoryFailsToRead) {
  auto server = ServerProcess::start(std::nullopt, [](const TempDir& dir) {
    ASSERT_EQ(::mkdir(dir.file("api.json").c_str(), 0755), 0);
  });
  EXPECT_EQ(server->wait_exit(), 1);
  EXPECT_EQ(server->read_to_end(), "");
  EXPECT_EQ(server->stderr_text(), "Error: Is a directory (os error 21)\n");
}

TEST(StartupTest, NestingUpToTheLimitLoads) {
  // Outer array, record object and 125 arrays: 127 levels.
  auto server = ServerProcess::start(nested_request_param(125));
  ASSERT_EQ(server->handshake(), kInitializeReply);
  EXPECT_EQ(server->finish(), 0);
}

TEST(StartupTest, ReadingRulesAndCanonicalRewrite) {
  // Keys in any order, unknown keys, missing optionals, positional form,
  // nested keys unsorted, number forms, the last of a repeated name wins.
  const std::string file = R"([
  {"method":"GET","summary":"s","url":"http://127.0.0.1:1/","description":"first","name":"dup"},
  ["pos","d","http://127.0.0.1:1/","s","GET",{"z":1,"a":[1.50,1e2,-0.0,1e16,1.5e-7,0.00001]},{},"c",null,-128],
  {"name":"dup","description":"d","url":"http://127.0.0.1:1/","summary":"s","method":"GET",
   "request_param":[1],"requestParam":null,"schema":{"type":"object","properties":{"b":{},"a":{}},"required":[]},
   "status":127,"createTime":null,"extra":{"deep":[[[]]]},"extra":1}
])";
  auto server = ServerProcess::start(file);
  ASSERT_EQ(server->handshake(), kInitializeReply);
  std::string saved = saved_store(*server);
  const std::string dup =
      "  {\n    \"name\": \"dup\",\n    \"description\": \"d\",\n    \"url\": "
      "\"http://127.0.0.1:1/\",\n"
      "    \"summary\": \"s\",\n    \"method\": \"GET\",\n    \"requestParam\": null,\n"
      "    \"schema\": {\n      \"properties\": {\n        \"a\": {},\n        \"b\": {}\n      "
      "},\n"
      "      \"required\": [],\n      \"type\": \"object\"\n    },\n    \"createTime\": null,\n"
      "    \"updateTime\": null,\n    \"status\": 127\n  }";
  const std::string pos =
      "  {\n    \"name\": \"pos\",\n    \"description\": \"d\",\n    \"url\": "
      "\"http://127.0.0.1:1/\",\n"
      "    \"summary\": \"s\",\n    \"method\": \"GET\",\n    \"requestParam\": {\n      \"a\": [\n"
      "        1.5,\n        100.0,\n        -0.0,\n        1e16,\n        1.5e-7,\n        "
      "0.00001\n"
      "      ],\n      \"z\": 1\n    },\n    \"schema\": {},\n    \"createTime\": \"c\",\n"
      "    \"updateTime\": null,\n    \"status\": -128\n  }";
  EXPECT_TRUE(is_store_of(saved, {dup, pos})) << saved;
  EXPECT_EQ(server->finish(), 0);
}

TEST(StartupTest, FileInTheStoresOwnLayoutLoadsAsWritten) {
  // Records with every kind of value, saved by one process and loaded by
  // the next: the same records, the same tool list, the same bytes.
  const std::vector<std::string> records = {
      R"({"name":"plain","description":"d","url":"http://127.0.0.1:1/","summary":"s","method":"GET"})",
      R"({"name":"quo\"te\\","description":"tab\tnew\nline \u0001 ü / end","url":"u","summary":"",)"
      R"("method":"post","createTime":"2024-01-01 \"x\"","updateTime":"","status":-128})",
      R"({"name":"nested","description":"d","url":"u","summary":"s","method":"GET","status":127,)"
      R"("requestParam":[{"name":"q","position":"url"},[],{},[[1.5,1e16,-0.0,18446744073709551615,-9]]],)"
      R"("schema":{"type":"object","properties":{"z":{},"a":{"type":"string","enum":["x","y"]}}}})",
      R"({"name":"","description":"","url":"","summary":"","method":"","requestParam":"text",)"
      R"("schema":{},"status":0})",
  };
  auto first = ServerProcess::start("[]");
  ASSERT_EQ(first->handshake(), kInitializeReply);
  uint64_t id = 1;
  for (const std::string& record : records) {
    ASSERT_EQ(first->request(call_line(id, "add_or_update_api", record)),
              tool_result_line(id, kOk));
    ++id;
  }
  const std::string list = call_line(90, "list_api", R"({"page":[1,10]})");
  const std::string tools = request_line(91, "tools/list");
  std::string listed = first->request(list).value_or("");
  std::string tool_list = first->request(tools).value_or("");
  EXPECT_EQ(first->finish(), 0);
  const std::string saved = first->api_json().value_or("");

  auto second = ServerProcess::start(saved);
  ASSERT_EQ(second->handshake(), kInitializeReply);
  EXPECT_EQ(second->request(list), listed);
  EXPECT_EQ(second->request(tools), tool_list);
  EXPECT_EQ(saved_store(*second), saved);
  EXPECT_EQ(second->finish(), 0);
}

TEST(SessionTest, HandshakeFailures) {
  struct Case {
    const char* what;
    std::string input;
    std::string stdout_text;
    std::string error;
  };
  const std::string init = std::string(kInitializeRequest) + "\n";
  const std::vector<Case> cases = {
      {"empty input", "", "", "expect initialize request"},
      {"initialized notification first", std::string(kInitializedNotification) + "\n", "",
       "expect initialize request"},
      {"ping first", request_line(1, "ping") + "\n", "", "expect initialize request"},
      {"initialize without capabilities",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","clientInfo":{"name":"c","version":"1"}}})"
       "\n",
       "", "expect initialize request"},
      {"input ends after initialize", init, kInitializeReply + "\n",
       "expect initialize notification"},
      {"request instead of initialized", init + request_line(1, "tools/list") + "\n",
       kInitializeReply + "\n", "expect initialize notification"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = ServerProcess::start("[]");
    server->write(c.input);
    EXPECT_EQ(server->finish(), 1);
    EXPECT_EQ(server->read_to_end(), c.stdout_text);
    std::vector<std::string> logs = log_messages(server->stderr_text());
    EXPECT_EQ(logs, std::vector<std::string>{"api store init success"});
    std::string err = server->stderr_text();
    std::string last_line = "Error: " + c.error + "\n";
    ASSERT_GE(err.size(), last_line.size());
    EXPECT_EQ(err.substr(err.size() - last_line.size()), last_line);
  }
}

TEST(SessionTest, RepliesAreExactLines) {
  auto server = ServerProcess::start("[]");
  ASSERT_EQ(server->handshake(), kInitializeReply);
  struct Case {
    const char* what;
    std::string request;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"ping", request_line(7, "ping"), result_line(7, "{}")},
      {"string id", R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"a-1","result":{}})"},
      {"largest u64 id", request_line(18446744073709551615u, "ping"),
       result_line(18446744073709551615u, "{}")},
      {"initialize again",
       request_line(
           2, "initialize",
           R"({"protocolVersion":"1999-01-01","capabilities":{},"clientInfo":{"name":"x","version":"2"}})"),
       std::string(kInitializeReply).replace(kInitializeReply.find("\"id\":0"), 6, "\"id\":2")},
      {"CR LF line end", request_line(3, "ping") + "\r", result_line(3, "{}")},
      {"logging/setLevel", request_line(4, "logging/setLevel", R"({"level":"debug"})"),
       error_line(4, -32601, "logging/setLevel")},
      {"resources/templates/list", request_line(5, "resources/templates/list"),
       result_line(5, R"({"resourceTemplates":[]})")},
      {"prompts/list with a cursor", request_line(6, "prompts/list", R"({"cursor":"x"})"),
       result_line(6, R"({"prompts":[]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(server->request(c.request), c.reply);
  }
  EXPECT_EQ(server->finish(), 0);
}

TEST(SessionTest, UnreadableLineEndsTheSession) {
  struct Case {
    const char* what;
    std::string after_handshake;  // written after initialize + initialized
  };
  const std::vector<Case> cases = {
      {"blank line", "\n" + request_line(1, "ping") + "\n"},
      {"not JSON", "{\"jsonrpc\"\n" + request_line(2, "ping") + "\n"},
      {"negative id", R"({"jsonrpc":"2.0","id":-1,"method":"ping"})"
                      "\n" +
                          request_line(2, "ping") + "\n"},
      {"two values on a line", request_line(1, "ping") + " {}\n" + request_line(2, "ping") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto server = ServerProcess::start("[]");
    server->write(std::string(kInitializeRequest) + "\n" + std::string(kInitializedNotification) +
                  "\n" + c.after_handshake);
    // The input stays open: the unreadable line alone ends the session, and
    // the ping behind it is never read.
    EXPECT_EQ(server->wait_exit(), 0);
    EXPECT_EQ(server->read_to_end(), kInitializeReply + "\n");
    std::vector<std::string> logs = log_messages(server->stderr_text());
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), "veltrane mcp server stopped");
  }
}

TEST(SessionTest, InitializedWithoutFinalLineFeedCompletesTheHandshake) {
  auto server = ServerProcess::start("[]");
  server->write(std::string(kInitializeRequest) + "\n" + std::string(kInitializedNotification));
  EXPECT_EQ(server->finish(), 0);
  EXPECT_EQ(server->read_to_end(), kInitializeReply + "\n");
  EXPECT_EQ(log_messages(server->stderr_text()).back(), "veltrane mcp server stopped");
}

}  // namespace
}  // namespace veltrane::test
