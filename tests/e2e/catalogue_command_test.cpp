// veltrane-catalogue end to end: the real command against the api.json of
// real servers, which pick its changes up and tell their clients; refusals
// that leave the file as it was; concurrent changes from the command and
// from servers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/catalogue_runs.h"
#include "e2e/mcp_lines.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace veltrane::test {
namespace {

using nlohmann::json;

std::string record_args(const std::string& name, const std::string& description = "d") {
  return R"({"name":)" + json_quoted(name) + R"(,"description":)" + json_quoted(description) +
         R"(,"url":"http://127.0.0.1:1/)" + name + R"(","summary":"s","method":"GET"})";
}

std::unique_ptr<ServerProcess> started(std::optional<std::string_view> store) {
  auto server = ServerProcess::start(store);
  EXPECT_TRUE(server->handshake().has_value());
  return server;
}

// The tool names of the server's tools/list reply.
std::set<std::string> listed_tools(ServerProcess& server, uint64_t id) {
  auto reply = json::parse(server.request(request_line(id, "tools/list")).value_or("{}"));
  std::set<std::string> names;
  for (const json& tool : reply["result"]["tools"]) names.insert(tool["name"]);
  return names;
}

std::multiset<std::string> file_names(const std::string& path) {
  auto parsed = json::parse(read_file(path).value_or(""), nullptr, false);
  std::multiset<std::string> names;
  if (!parsed.is_array()) {
    ADD_FAILURE() << "not a store file: " << path;
    return names;
  }
  for (const json& api : parsed) names.insert(api["name"].get<std::string>());
  return names;
}

// "<tag><group>-<index>", the record names of the concurrent adds.
std::string name_of(std::string_view tag, int group, int index) {
  std::string name(tag);
  name.append(std::to_string(group)).append("-").append(std::to_string(index));
  return name;
}

constexpr std::string_view kListChanged =
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

TEST(CatalogueCommandTest, ChangesReachARunningServer) {
  auto server = started("[" + record_args("seed") + "]");
  const std::string dir = server->dir().path();
  EXPECT_EQ(listed_tools(*server, 1), std::set<std::string>{"seed"});

  // One record from a file: stored, picked up by the server, announced.
  TempDir inputs;
  const std::string file = inputs.file("weather.json");
  write_file(file,
             R"({"name":"weather","description":"Weather now","url":"https://example.com/w",)"
             R"("summary":"sum","method":"get","requestParam":[{"name":"city","position":"url"}],)"
             R"("schema":{"type":"object","properties":{"city":{"type":"string"}}},"status":3})");
  CommandResult added = catalogue(dir, {"add", file});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "stored \"weather\"\n");
  EXPECT_EQ(added.err, "");
  EXPECT_EQ(server->read_notification(), kListChanged);
  EXPECT_EQ(listed_tools(*server, 2), (std::set<std::string>{"seed", "weather"}));

  CommandResult shown = catalogue(dir, {"show", "weather"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out,
            "{\n  \"name\": \"weather\",\n  \"description\": \"Weather now\",\n"
            "  \"url\": \"https://example.com/w\",\n  \"summary\": \"sum\",\n"
            "  \"method\": \"get\",\n  \"requestParam\": [\n    {\n      \"name\": \"city\",\n"
            "      \"position\": \"url\"\n    }\n  ],\n  \"schema\": {\n    \"properties\": {\n"
            "      \"city\": {\n        \"type\": \"string\"\n      }\n    },\n"
            "    \"type\": \"object\"\n  },\n  \"createTime\": null,\n  \"updateTime\": null,\n"
            "  \"status\": 3\n}\n");

  CommandResult listed = catalogue(dir, {"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "seed\tGET\thttp://127.0.0.1:1/seed\nweather\tget\thttps://example.com/w\n");
  EXPECT_EQ(catalogue(dir, {"list", "Weather"}).out, "weather\tget\thttps://example.com/w\n");
  EXPECT_EQ(catalogue(dir, {"list", "nothing like it"}).out, "");

  // An array from standard input goes in as one change: a replacement and
  // two additions, the repeated name's last record kept.
  const std::string batch = "[" + record_args("seed", "replaced") + "," + record_args("second") +
                            "," + record_args("third", "first try") + "," +
                            record_args("third", "kept") + "]";
  CommandResult batched = catalogue(dir, {"add", "-"}, batch);
  EXPECT_EQ(batched.status, 0) << batched.err;
  EXPECT_EQ(batched.out,
            "stored \"seed\"\nstored \"second\"\nstored \"third\"\nstored \"third\"\n");
  EXPECT_EQ(server->read_notification(), kListChanged);
  EXPECT_EQ(listed_tools(*server, 3),
            (std::set<std::string>{"seed", "weather", "second", "third"}));
  auto page =
      tool_text(server->request(call_line(4, "list_api", R"({"page":[1,10],"filter":"replaced"})"))
                    .value_or(""));
  EXPECT_EQ(page["data"]["list"][0]["name"], "seed") << page;
  EXPECT_EQ(page["data"]["total"], 4);

  CommandResult removed = catalogue(dir, {"remove", "weather"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed \"weather\"\n");
  EXPECT_EQ(server->read_notification(), kListChanged);
  EXPECT_EQ(listed_tools(*server, 5), (std::set<std::string>{"seed", "second", "third"}));
  EXPECT_EQ(file_names(server->api_json_path()),
            (std::multiset<std::string>{"seed", "second", "third"}));

  const std::string path = std::filesystem::canonical(server->api_json_path());
  CommandResult checked = catalogue(dir, {"check"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, path + ": 3 records\n");
  EXPECT_EQ(catalogue(dir, {"path"}).out, path + "\n");
  EXPECT_EQ(server->finish(), 0);
}

TEST(CatalogueCommandTest, RefusalsLeaveTheFileAsItIs) {
  const std::string store = "[" + record_args("kept") + "]";
  auto server = started(store);
  const std::string dir = server->dir().path();
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string message;  // what standard error holds
  };
  const std::vector<Case> cases = {
      {{"add", "-"},
       "not json",
       1,
       "veltrane-catalogue: standard input: expected ident at line 1 column 2\n"},
      {{"add", "-"}, R"({"name":"x"})", 1, "standard input: missing field `description`"},
      {{"add", "-"}, "5", 1, "standard input: invalid type: integer `5`, expected struct Api"},
      {{"add", "-"},
       R"({"name":"x","description":"d","url":"u","summary":"s","method":"GET","status":128})",
       1,
       "standard input: invalid value: integer `128`"},
      {{"add", "-"},
       R"({"name":"x","description":"d","url":"u","summary":"s","method":"GET","schema":{"type":"string"}})",
       1,
       "standard input: schema `type` must be \"object\""},
      {{"add", "-"},
       R"({"name":"x","description":"d","url":"u","summary":"s","method":"GET","url":"v"})",
       1,
       "standard input: duplicate field `url` at line 1 column 74"},
      {{"add", "-"},
       "[" + record_args("good") + ",\n" + R"({"name":"x","name":"y","description":"d",)" +
           R"("url":"u","summary":"s","method":"GET"}])",
       1,
       "standard input: record 2: duplicate field `name` at line 2 column 18"},
      {{"add", "-"},
       R"({"name":"x","description":"d","url":"u","summary":"s","method":"GET",)"
       R"("requestParam":[{"name":"a","position":"body"},{"name":"b","position":"form"}]})",
       1,
       "standard input: requestParam routes arguments to both \"body\" and \"form\", but a "
       "request has one body"},
      // All or nothing: the good first record is not stored either.
      {{"add", "-"},
       "[" + record_args("good") + R"(,{"name":"bad","description":"d"}])",
       1,
       "standard input: record 2: missing field `url`"},
      {{"add", dir + "/no-such-file.json"}, "", 1, "no-such-file.json: No such file or directory"},
      {{"remove", "absent"}, "", 1, "veltrane-catalogue: no record named \"absent\"\n"},
      {{"show", "absent"}, "", 1, "veltrane-catalogue: no record named \"absent\"\n"},
      {{}, "", 2, "no command given"},
      {{"frob"}, "", 2, "unknown command \"frob\""},
      {{"list", "a", "b"}, "", 2, "wrong number of arguments for list"},
      {{"add"}, "", 2, "wrong number of arguments for add"},
      {{"check", "--bogus"}, "", 2, "unknown option --bogus"},
  };
  struct stat before {};
  ASSERT_EQ(::stat(server->api_json_path().c_str(), &before), 0);
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown + c.input);
    CommandResult result = catalogue(dir, c.args, c.input);
    EXPECT_EQ(result.status, c.status);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(server->api_json(), store);
    struct stat after {};
    ASSERT_EQ(::stat(server->api_json_path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
  }
  // "--dir" without a directory, and a directory that is not there.
  CommandResult no_dir = run_command({command_path(), "list", "--dir"});
  EXPECT_EQ(no_dir.status, 2);
  EXPECT_NE(no_dir.err.find("--dir needs a directory"), std::string::npos) << no_dir.err;
  CommandResult gone = catalogue(dir + "/gone", {"list"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("/gone: No such file or directory (os error 2)"), std::string::npos)
      << gone.err;
  // Nothing changed, so the server announced nothing: the next line is the
  // reply to this request.
  EXPECT_EQ(server->request(request_line(1, "ping")), result_line(1, "{}"));
  EXPECT_EQ(server->finish(), 0);
}

TEST(CatalogueCommandTest, CheckReportsWhatAServerWarnsAboutOrWhyItWouldNotStart) {
  const std::string store =
      R"([{"name":"typed","description":"d","url":"u","summary":"s","method":"GET","schema":{"type":"object"}},)"
      R"({"name":"odd \"one\"","description":"d","url":"u","summary":"s","method":"GET","schema":{"type":"string"}},)"
      R"({"name":"listy","description":"d","url":"u","summary":"s","method":"GET","schema":{"required":"a"}}])";
  auto server = started(store);
  const std::string dir = server->dir().path();
  const std::string path = std::filesystem::canonical(server->api_json_path());
  // Exactly the WARN texts the server wrote at its start (its log comes in
  // order: they precede the line of the handshake's end).
  ASSERT_TRUE(server->wait_for_stderr([](const std::string& text) {
    return text.find("veltrane mcp server started") != std::string::npos;
  }));
  std::string warnings;
  std::istringstream log(server->stderr_text());
  for (std::string line; std::getline(log, line);) {
    constexpr std::string_view kWarn = "WARN\x1b[0m] - ";
    const size_t at = line.find(kWarn);
    if (at != std::string::npos) warnings += "WARN " + line.substr(at + kWarn.size()) + "\n";
  }
  EXPECT_EQ(warnings,
            "WARN api \"odd \\\"one\\\"\" is listed with {\"type\":\"object\"}: schema `type` must "
            "be \"object\"\n"
            "WARN api \"listy\" is listed with {\"type\":\"object\"}: schema `required` must be "
            "an array of strings\n");
  // Among the record's own findings: the url "u" never parses.
  const size_t second = warnings.find("\nWARN ") + 1;
  const std::string no_url = " url \"u\" is no absolute URL: every call fails\n";
  CommandResult checked = catalogue(dir, {"check"});
  EXPECT_EQ(checked.status, 1) << checked.err;
  EXPECT_EQ(checked.out, path + ": 3 records\n" + "ERROR api \"typed\":" + no_url +
                             "WARN api \"odd \\\"one\\\"\": some hosts refuse the name: Claude and "
                             "OpenAI take ^[A-Za-z0-9_-]{1,64}$, Copilot no dot\n" +
                             "ERROR api \"odd \\\"one\\\"\":" + no_url +
                             warnings.substr(0, second) + "ERROR api \"listy\":" + no_url +
                             warnings.substr(second));
  EXPECT_EQ(checked.err, "veltrane-catalogue: 3 records cannot be called: see the ERROR lines\n");
  EXPECT_EQ(server->finish(), 0);

  // A file that a server would not start with: every command that reads it
  // says why and where, and changes nothing.
  const std::string broken = "[\n  {\"name\": \"x\"";
  write_file(server->api_json_path(), broken);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"check"}, {"list"}, {"show", "x"}, {"remove", "x"}}) {
    SCOPED_TRACE(args[0]);
    CommandResult refused = catalogue(dir, args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "veltrane-catalogue: " + path +
                               ": EOF while parsing an object at line 2 column 14\n");
  }
  CommandResult add = catalogue(dir, {"add", "-"}, record_args("new"));
  EXPECT_EQ(add.status, 1);
  EXPECT_NE(add.err.find("EOF while parsing an object"), std::string::npos) << add.err;
  EXPECT_EQ(server->api_json(), broken);
}

// A record as a hand-written file may hold it; `extra` adds members.
std::string stored(const std::string& name, const std::string& url, const std::string& method,
                   const std::string& extra = "") {
  return R"({"name":)" + json_quoted(name) + R"(,"description":"d","url":)" + json_quoted(url) +
         R"(,"summary":"s","method":)" + json_quoted(method) + extra + "}";
}

TEST(CatalogueCommandTest, CheckFindsWhatCannotWork) {
  const std::string here = "http://127.0.0.1:1";
  struct Case {
    std::string record;
    std::vector<std::string> lines;  // check's lines for it
  };
  const std::string long_name(65, 'n');
  const std::vector<Case> cases = {
      {stored("fine", here + "/users/{id}", "get",
              R"(,"requestParam":[{"name":"id","position":"path"},{"name":"q","position":"url"},)"
              R"({"name":"f","position":"form"},{"name":"h","position":"header"}])"),
       {}},
      {stored("dotted.name", here, "GET"),
       {"WARN api \"dotted.name\": some hosts refuse the name: Claude and OpenAI take "
        "^[A-Za-z0-9_-]{1,64}$, Copilot no dot"}},
      {stored(long_name, here, "GET"),
       {"WARN api \"" + long_name +
        "\": some hosts refuse the name: Claude and OpenAI take ^[A-Za-z0-9_-]{1,64}$, "
        "Copilot no dot"}},
      {stored("spaced", here, "GE T"),
       {"ERROR api \"spaced\": method \"GE T\" is no HTTP token: every call is refused"}},
      {stored("relative", "/users", "GET"),
       {"ERROR api \"relative\": url \"/users\" is no absolute URL: every call fails"}},
      {stored("ftp", "ftp://example.com/x", "GET"),
       {"ERROR api \"ftp\": url \"ftp://example.com/x\" is no http or https URL: every call "
        "fails"}},
      {stored("far", "http://127.0.0.1:2/x", "GET"),
       {"ERROR api \"far\" is not listed: origin http://127.0.0.1:2 is not in "
        "VELTRANE_ALLOWED_ORIGINS"}},
      {stored(
           "positions", here, "GET",
           R"(,"requestParam":[{"name":"a","position":"query"},{"name":"b","position":"Header"},)"
           R"({"position":"url"},{"name":"c"},"d"])"),
       {"WARN api \"positions\": requestParam entry 1 routes nothing: position \"query\" is "
        "none of \"url\", \"body\", \"header\", \"path\", \"form\"",
        "WARN api \"positions\": requestParam entry 2 routes nothing: position \"Header\" is "
        "none of \"url\", \"body\", \"header\", \"path\", \"form\"",
        "WARN api \"positions\": requestParam entry 3 routes nothing: it names no argument",
        "WARN api \"positions\": requestParam entry 4 routes nothing: it has no position",
        "WARN api \"positions\": requestParam entry 5 routes nothing: it names no argument"}},
      {stored("not-a-list", here, "GET", R"(,"requestParam":{"name":"a","position":"url"})"),
       {"WARN api \"not-a-list\": requestParam is no array: no argument is sent"}},
      {stored("placeholders", here + "/a/{x}/{y}/{y}", "GET",
              R"(,"requestParam":[{"name":"x","position":"path"},{"name":"z","position":"path"}])"),
       {"WARN api \"placeholders\": the url's path holds {y}, which no \"path\" entry of "
        "requestParam names: it is sent as it stands",
        "WARN api \"placeholders\": the \"path\" entry \"z\" routes nothing: the url's path "
        "holds no {z}"}},
      {stored("two-bodies", here, "POST",
              R"(,"requestParam":[{"name":"a","position":"body"},{"name":"b","position":"form"}])"),
       {"WARN api \"two-bodies\": requestParam routes to both \"body\" and \"form\", which add "
        "refuses; the body goes as form pairs"}},
      {stored("schema", here, "GET", R"(,"schema":{"type":"array"})"),
       {"WARN api \"schema\" is listed with {\"type\":\"object\"}: schema `type` must be "
        "\"object\""}},
  };
  std::string store = "[";
  std::string expected;
  for (const Case& c : cases) {
    store += (store.size() > 1 ? "," : "") + c.record;
    for (const std::string& line : c.lines) expected += line + "\n";
  }
  TempDir dir;
  write_file(dir.file("api.json"), store + "]");
  const std::vector<std::string> env = {"VELTRANE_ALLOWED_ORIGINS=" + here + " bad",
                                        "VELTRANE_MANAGEMENT_TOOLS=yes"};
  std::vector<std::string> args = {"env"};
  args.insert(args.end(), env.begin(), env.end());
  args.insert(args.end(), {command_path(), "--dir", dir.path(), "check"});
  CommandResult checked = run_command(args);
  const std::string path = std::filesystem::canonical(dir.file("api.json"));
  EXPECT_EQ(checked.out,
            "WARN VELTRANE_MANAGEMENT_TOOLS \"yes\" ignored: only \"listed\" lists the management "
            "tools\n"
            "WARN VELTRANE_ALLOWED_ORIGINS: `bad` is left out: not an origin "
            "(scheme://host[:port])\n" +
                path + ": 12 records\n" + expected);
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(checked.err, "veltrane-catalogue: 4 records cannot be called: see the ERROR lines\n");

  // Each WARN line a server writes at its start is among check's lines.
  auto server = ServerProcess::start(store + "]", {}, true, SpawnOptions{env, {}});
  ASSERT_TRUE(server->handshake().has_value());
  EXPECT_EQ(server->finish(), 0);
  std::istringstream log(server->stderr_text());
  size_t warnings = 0;
  for (std::string line; std::getline(log, line);) {
    constexpr std::string_view kWarn = "WARN\x1b[0m] - ";
    const size_t at = line.find(kWarn);
    if (at == std::string::npos) continue;
    ++warnings;
    const std::string text = line.substr(at + kWarn.size());
    EXPECT_TRUE(checked.out.find("WARN " + text + "\n") != std::string::npos ||
                checked.out.find("ERROR " + text + "\n") != std::string::npos)
        << text;
  }
  EXPECT_EQ(warnings, 4u) << server->stderr_text();

  // The other commands print the warnings of the variables they read.
  CommandResult listed = run_command({"env", "VELTRANE_ALLOWED_ORIGINS=https://a.test/ bad",
                                      command_path(), "--dir", dir.path(), "list", "fine"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "fine\tget\t" + here + "/users/{id}\n");
  EXPECT_EQ(listed.err,
            "veltrane-catalogue: WARN VELTRANE_ALLOWED_ORIGINS: `bad` is left out: not an origin "
            "(scheme://host[:port])\n");
}

TEST(CatalogueCommandTest, CheckReadsTheCredentialsAsAServerDoesAndShowsNoValue) {
  TempDir dir;
  write_file(dir.file("api.json"), "[]");
  const std::string credentials = dir.file("credentials.json");
  write_file(credentials, R"([{"origin":"https://api.example","headers":{"X-Key":"${CHECK_KEY}"}},)"
                          R"({"origin":"https://other.example","query":{"k":"${CHECK_UNSET}"}}])");
  ASSERT_EQ(::chmod(credentials.c_str(), 0644), 0);
  const std::string path = std::filesystem::canonical(dir.file("api.json"));
  const std::string credentials_path = std::filesystem::canonical(credentials);
  auto check = [&] {
    return run_command({"env", "-u", "CHECK_UNSET", "CHECK_KEY=secret-value-7", command_path(),
                        "--dir", dir.path(), "check"});
  };
  CommandResult checked = check();
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(
      checked.out,
      credentials_path + ": credentials for 1 origin\n" +
          "WARN credentials.json: the entry for https://other.example is not used: the "
          "environment variable CHECK_UNSET is not set\n" +
          "WARN credentials.json can be read by group or others (mode 0644); run: chmod 600 " +
          credentials_path + "\n" + path + ": 0 records\n");
  EXPECT_EQ(checked.out.find("secret-value-7"), std::string::npos);

  // A file a server would not start with.
  write_file(credentials, R"([{"origin":"https://api.example/path","headers":{"X-Key":"v"}}])");
  CommandResult refused = check();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("veltrane-catalogue: " + credentials_path + ": entry 1", 0), 0u)
      << refused.err;
}

TEST(CatalogueCommandTest, CheckWarnsOfAListLongerThanHostsTakeAsItsEnvironmentListsIt) {
  TempDir dir;
  const std::string path = dir.file("api.json");
  const std::string too_long =
      "WARN tools/list holds 129 tools, more than the 128 that hosts take (VS Code refuses a "
      "request with more): set VELTRANE_TOOLS=discover to offer them through two tools, "
      "find_apis and call_api\n";
  struct Case {
    int records;
    std::vector<std::string> env;
    std::string before;  // the lines about the environment
    bool warned;
  };
  const std::vector<Case> cases = {
      {128, {}, "", false},
      {129, {}, "", true},
      {126, {"VELTRANE_MANAGEMENT_TOOLS=listed"}, "", true},
      {129, {"VELTRANE_TOOLS=discover"}, "", false},
      {129,
       {"VELTRANE_TOOLS=yes"},
       "WARN VELTRANE_TOOLS \"yes\" ignored: only \"discover\" offers the stored tools through "
       "find_apis and call_api\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + (c.env.empty() ? "" : " " + c.env[0]));
    std::string store = "[";
    for (int i = 0; i < c.records; ++i) {
      if (i > 0) store += ',';
      store += record_args(std::to_string(i));
    }
    write_file(path, store + "]");
    std::vector<std::string> args = {"env", "-u", "VELTRANE_TOOLS", "-u",
                                     "VELTRANE_MANAGEMENT_TOOLS"};
    args.insert(args.end(), c.env.begin(), c.env.end());
    args.insert(args.end(), {command_path(), "--dir", dir.path(), "check"});
    CommandResult checked = run_command(args);
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, c.before + std::filesystem::canonical(path).string() + ": " +
                               std::to_string(c.records) + " records\n" +
                               (c.warned ? too_long : ""));
  }
}

TEST(CatalogueCommandTest, AddHonoursTheAllowedOriginsOfItsEnvironment) {
  TempDir dir;
  write_file(dir.file("api.json"), "[]");
  auto add = [&](const std::string& allowed) {
    return run_command({"env", "VELTRANE_ALLOWED_ORIGINS=" + allowed, command_path(), "--dir",
                        dir.path(), "add", "-"},
                       record_args("guarded"));
  };
  CommandResult refused = add("https://api.example");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "veltrane-catalogue: standard input: origin http://127.0.0.1:1 is not in "
            "VELTRANE_ALLOWED_ORIGINS\n");
  EXPECT_EQ(read_file(dir.file("api.json")), "[]");
  EXPECT_EQ(add("http://127.0.0.1:1").status, 0);
  EXPECT_EQ(file_names(dir.file("api.json")), std::multiset<std::string>{"guarded"});
}

// `add` refuses what add_or_update_api refuses: a header argument that would
// frame or route the request, or that credentials.json beside api.json sets
// for the record's origin, whether or not its variable is set here; `check`
// flags such records in a file written by hand.
TEST(CatalogueCommandTest, AddAndCheckKnowTheHeadersThatNoArgumentMaySet) {
  TempDir dir;
  write_file(dir.file("credentials.json"),
             R"([{"origin":"http://127.0.0.1:1","headers":{"X-Api-Key":"${CHECK_UNSET}"}}])");
  ASSERT_EQ(::chmod(dir.file("credentials.json").c_str(), 0600), 0);
  auto with_header = [](const std::string& name, const std::string& header) {
    return R"({"name":)" + json_quoted(name) +
           R"(,"description":"d","url":"http://127.0.0.1:1/x","summary":"s","method":"GET",)"
           R"("requestParam":[{"name":"q","position":"url"},{"name":)" +
           json_quoted(header) + R"(,"position":"header"}]})";
  };
  const std::string framing =
      R"(header "Host" cannot be set by an argument: the client frames and routes every request)";
  const std::string bound = R"(header "x_api_key" cannot be set by an argument: the )"
                            R"(credentials of this origin set "X-Api-Key")";
  write_file(dir.file("api.json"), "[]");
  for (const auto& [header, refusal] :
       std::vector<std::pair<std::string, std::string>>{{"Host", framing}, {"x_api_key", bound}}) {
    SCOPED_TRACE(header);
    CommandResult refused =
        run_command({"env", "-u", "CHECK_UNSET", command_path(), "--dir", dir.path(), "add", "-"},
                    with_header("r", header));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "veltrane-catalogue: standard input: " + refusal + "\n");
  }
  EXPECT_EQ(read_file(dir.file("api.json")), "[]");

  const std::string records = with_header("framed", "Host") + "," +
                              with_header("bound", "x_api_key") + "," +
                              with_header("fine", "X-Other");
  write_file(dir.file("api.json"), "[" + records + "]");
  CommandResult checked = catalogue(dir.path(), {"check"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  const std::string path = std::filesystem::canonical(dir.file("api.json"));
  const std::string flagged = path + ": 3 records\n" + "WARN api \"framed\": " + framing +
                              "; a server refuses its calls that pass it\n" +
                              "WARN api \"bound\": " + bound +
                              "; a server refuses its calls that pass it\n";
  EXPECT_NE(checked.out.find(flagged), std::string::npos) << checked.out;
}

TEST(CatalogueCommandTest, WithoutDirItActsOnTheCatalogueBesideItself) {
  TempDir install;
  const std::string command = install.file("veltrane-catalogue");
  std::filesystem::copy_file(command_path(), command);
  const std::string path = std::filesystem::canonical(install.path()).string() + "/api.json";
  EXPECT_EQ(run_command({command, "path"}).out, path + "\n");
  // No api.json yet: read as an empty catalogue, and not created by reading.
  EXPECT_EQ(run_command({command, "list"}).status, 0);
  CommandResult checked = run_command({command, "check"});
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.out, path + ": missing; a server creates it as [] at its first start\n");
  EXPECT_FALSE(std::filesystem::exists(path));
  // The first add creates it.
  CommandResult added = run_command({command, "add", "-"}, record_args("first"));
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(file_names(path), std::multiset<std::string>{"first"});
  EXPECT_EQ(run_command({command, "list"}).out, "first\tGET\thttp://127.0.0.1:1/first\n");
  CommandResult help = run_command({command, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: veltrane-catalogue [--dir DIR] COMMAND")) << help.out;
}

TEST(CatalogueCommandTest, ConcurrentAddsOfTheCommandAndTwoServersLoseNothing) {
  constexpr int kServerAdds = 100;
  constexpr int kCommandRuns = 20;
  auto first = started("[]");
  auto second = ServerProcess::start_beside(*first);
  ASSERT_TRUE(second->handshake().has_value());
  const std::string dir = first->dir().path();
  std::multiset<std::string> expected;
  std::vector<std::string> batches(2);
  for (int s = 0; s < 2; ++s) {
    for (int i = 0; i < kServerAdds; ++i) {
      std::string name = name_of("s", s, i);
      batches[s] += call_line(i + 1, "add_or_update_api", record_args(name)) + "\n";
      expected.insert(name);
    }
  }
  for (int run = 0; run < kCommandRuns; ++run) {
    for (int i = 0; i < 3; ++i) expected.insert(name_of("c", run, i));
  }
  auto drive = [](ServerProcess* server, const std::string& batch) {
    ASSERT_TRUE(server->write(batch));
    for (int i = 0; i < kServerAdds; ++i) {
      auto line = server->read_line(60s);
      ASSERT_TRUE(line.has_value()) << "after " << i << " replies";
      EXPECT_EQ(tool_text(*line), json::parse(kOk)) << *line;
    }
  };
  std::thread a(drive, first.get(), batches[0]);
  std::thread b(drive, second.get(), batches[1]);
  for (int run = 0; run < kCommandRuns; ++run) {
    std::string array = "[";
    for (int i = 0; i < 3; ++i) {
      if (i > 0) array += ',';
      array += record_args(name_of("c", run, i));
    }
    array += ']';
    CommandResult added = catalogue(dir, {"add", "-"}, array);
    EXPECT_EQ(added.status, 0) << added.err;
  }
  a.join();
  b.join();
  EXPECT_EQ(file_names(first->api_json_path()), expected);
  for (ServerProcess* server : {first.get(), second.get()}) {
    auto page = tool_text(
        server->request(call_line(1000, "list_api", R"({"page":[1,1000]})")).value_or(""));
    EXPECT_EQ(page["data"]["total"], expected.size());
    EXPECT_EQ(server->finish(), 0);
  }
}

}  // namespace
}  // namespace veltrane::test
