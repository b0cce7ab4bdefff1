// Several server processes sharing one api.json: no acknowledged change is
// lost, each process sees the others' changes, and the file stays whole
// and tidy through kills, hand edits and symlinks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/mcp_lines.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace veltrane::test {
namespace {

using Servers = std::vector<std::unique_ptr<ServerProcess>>;

// Another server process of `first`'s installation, handshaken.
std::unique_ptr<ServerProcess> start_beside(const ServerProcess& first) {
  auto server = ServerProcess::start_beside(first);
  EXPECT_TRUE(server->handshake().has_value());
  return server;
}

// `count` server processes of one directory, the first started on `store`.
Servers start_sharing(size_t count, std::optional<std::string_view> store = "[]") {
  Servers servers;
  servers.push_back(ServerProcess::start(store));
  EXPECT_TRUE(servers[0]->handshake().has_value());
  while (servers.size() < count) servers.push_back(start_beside(*servers[0]));
  return servers;
}

// "<tag><group>-<index>", the record names of these tests.
std::string name_of(std::string_view tag, size_t group, size_t index) {
  std::string name(tag);
  name.append(std::to_string(group)).append("-").append(std::to_string(index));
  return name;
}

std::string add_args(const std::string& name) {
  return R"({"name":)" + json_quoted(name) +
         R"(,"description":"d","url":"http://127.0.0.1:1/","summary":"s","method":"GET"})";
}

// The names in the store file, or nothing when it is not a JSON array of
// records.
std::optional<std::multiset<std::string>> file_names(const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto parsed = nlohmann::json::parse(*text, nullptr, false);
  if (!parsed.is_array()) return std::nullopt;
  std::multiset<std::string> names;
  for (const auto& api : parsed) {
    if (!api.is_object() || !api.contains("name") || !api["name"].is_string()) return std::nullopt;
    names.insert(api["name"].get<std::string>());
  }
  return names;
}

// Every name a server's list_api shows (one page of all).
std::multiset<std::string> listed_names(ServerProcess& server, uint64_t id) {
  auto text = tool_text(
      server.request(call_line(id, "list_api", R"({"page":[1,100000]})"), 60s).value_or(""));
  std::multiset<std::string> names;
  if (!text.is_object() || text["code"] != 0) {
    ADD_FAILURE() << "list_api failed: " << text;
    return names;
  }
  for (const auto& api : text["data"]["list"]) names.insert(api["name"].get<std::string>());
  EXPECT_EQ(text["data"]["total"], names.size());
  return names;
}

// The temp files ("api.json.tmp.*") in `dir`.
std::vector<std::string> temp_files(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename();
    if (name.starts_with("api.json.tmp.")) found.push_back(name);
  }
  return found;
}

// A store file of `count` records named base-0 ... in the server's layout.
std::string catalogue_of(size_t count, const std::string& base) {
  nlohmann::json all = nlohmann::json::array();
  for (size_t i = 0; i < count; ++i) {
    all.push_back({{"name", base + "-" + std::to_string(i)},
                   {"description", "description of record " + std::to_string(i)},
                   {"url", "http://127.0.0.1:1/" + std::to_string(i)},
                   {"summary", "s"},
                   {"method", "POST"},
                   {"requestParam", {{{"name", "q"}, {"position", "url"}}}},
                   {"schema", {{"properties", {{"q", {{"type", "string"}}}}}, {"type", "object"}}},
                   {"createTime", nullptr},
                   {"updateTime", nullptr},
                   {"status", nullptr}});
  }
  return all.dump(2);
}

TEST(SharedStoreTest, AlternatingChangesOfSeveralProcessesAreAllKept) {
  constexpr size_t kProcesses = 3;
  constexpr int kRounds = 60;
  Servers servers = start_sharing(kProcesses);
  std::multiset<std::string> expected;
  uint64_t id = 1;
  for (int round = 0; round < kRounds; ++round) {
    for (size_t p = 0; p < kProcesses; ++p) {
      std::string name = name_of("p", p, round);
      ASSERT_EQ(servers[p]->request(call_line(id, "add_or_update_api", add_args(name))),
                tool_result_line(id, kOk));
      expected.insert(name);
      ++id;
    }
    // Every fifth round, each process removes one record another added.
    if (round % 5 == 4) {
      for (size_t p = 0; p < kProcesses; ++p) {
        std::string name = name_of("p", (p + 1) % kProcesses, round);
        ASSERT_EQ(servers[p]->request(
                      call_line(id, "remove_api", R"({"name":)" + json_quoted(name) + "}")),
                  tool_result_line(id, kOk));
        expected.erase(name);
        ++id;
      }
    }
  }
  EXPECT_EQ(expected.size(), kProcesses * kRounds - kProcesses * (kRounds / 5));
  EXPECT_EQ(file_names(servers[0]->api_json_path()), expected);
  for (auto& server : servers) EXPECT_EQ(listed_names(*server, id++), expected);
  for (auto& server : servers) EXPECT_EQ(server->finish(), 0);
  EXPECT_TRUE(temp_files(servers[0]->dir().path()).empty());
}

TEST(SharedStoreTest, ConcurrentChangesOfSeveralProcessesAreAllKept) {
  constexpr size_t kProcesses = 3;
  constexpr int kAdds = 150;
  Servers servers = start_sharing(kProcesses, catalogue_of(500, "seed"));
  // Each process gets all its adds at once, then removes every third of its
  // own; the processes run side by side.
  std::multiset<std::string> expected;
  for (int i = 0; i < 500; ++i) expected.insert("seed-" + std::to_string(i));
  std::vector<std::string> batches(kProcesses);
  std::vector<std::string> removals(kProcesses);
  for (size_t p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kAdds; ++i) {
      std::string name = name_of("p", p, i);
      batches[p] += call_line(i + 1, "add_or_update_api", add_args(name)) + "\n";
      if (i % 3 == 0) {
        removals[p] +=
            call_line(kAdds + i + 1, "remove_api", R"({"name":)" + json_quoted(name) + "}") + "\n";
      } else {
        expected.insert(name);
      }
    }
  }
  auto run = [&](size_t p, const std::string& batch) {
    ASSERT_TRUE(servers[p]->write(batch));
    const auto replies = std::count(batch.begin(), batch.end(), '\n');
    for (int i = 0; i < replies; ++i) {
      auto line = servers[p]->read_line(60s);
      ASSERT_TRUE(line.has_value()) << "process " << p << " after " << i << " replies";
      EXPECT_EQ(tool_text(*line), nlohmann::json::parse(kOk)) << *line;
    }
  };
  for (const auto& phase : {batches, removals}) {
    std::vector<std::thread> drivers;
    for (size_t p = 0; p < kProcesses; ++p) drivers.emplace_back(run, p, phase[p]);
    for (auto& driver : drivers) driver.join();
  }
  EXPECT_EQ(expected.size(), 500 + kProcesses * (kAdds - (kAdds + 2) / 3));
  EXPECT_EQ(file_names(servers[0]->api_json_path()), expected);
  uint64_t id = 1000;
  for (auto& server : servers) EXPECT_EQ(listed_names(*server, id++), expected);
  for (auto& server : servers) EXPECT_EQ(server->finish(), 0);
  EXPECT_TRUE(temp_files(servers[0]->dir().path()).empty());
}

TEST(SharedStoreTest, ListsShowAnotherProcessesChanges) {
  Servers servers = start_sharing(2, "[]");
  ServerProcess& a = *servers[0];
  ServerProcess& b = *servers[1];
  ASSERT_EQ(a.request(call_line(1, "add_or_update_api", add_args("from-a"))),
            tool_result_line(1, kOk));
  EXPECT_EQ(listed_names(b, 2), std::multiset<std::string>{"from-a"});
  std::string tools = b.request(request_line(3, "tools/list")).value_or("");
  EXPECT_NE(tools.find(R"({"name":"from-a",)"), std::string::npos) << tools;

  // A hand edit in any layout is read as well.
  write_file(a.api_json_path(), "[" + add_args("by-hand") + "," + add_args("from-a") + "]");
  EXPECT_EQ(listed_names(b, 4), (std::multiset<std::string>{"by-hand", "from-a"}));
  ASSERT_EQ(b.request(call_line(5, "remove_api", R"({"name":"from-a"})")),
            tool_result_line(5, kOk));
  EXPECT_EQ(file_names(a.api_json_path()), std::multiset<std::string>{"by-hand"});
  EXPECT_EQ(listed_names(a, 6), std::multiset<std::string>{"by-hand"});
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

TEST(SharedStoreTest, FirstFileIsCreatedOnceAndWhole) {
  // Three processes start at once in a directory without api.json.
  Servers servers;
  servers.push_back(ServerProcess::start());
  for (int i = 0; i < 2; ++i) {
    servers.push_back(ServerProcess::start(std::nullopt, [&servers](const TempDir& dir) {
      ASSERT_EQ(::unlink(dir.file("veltrane").c_str()), 0);
      ASSERT_EQ(::symlink(servers[0]->dir().file("veltrane").c_str(), dir.file("veltrane").c_str()),
                0);
    }));
  }
  int created = 0;
  for (auto& server : servers) {
    ASSERT_TRUE(server->handshake().has_value());
    EXPECT_EQ(server->finish(), 0);
    auto logs = log_messages(server->stderr_text());
    created += static_cast<int>(
        std::count(logs.begin(), logs.end(), "api store file not exists, creat it"));
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(servers[0]->api_json(), "[]");
  EXPECT_TRUE(temp_files(servers[0]->dir().path()).empty());
}

TEST(SharedStoreTest, KilledDuringChangesTheFileStaysWholeAndLeftoversAreSwept) {
  // A catalogue large enough that a kill often lands inside a save.
  const std::string seed = catalogue_of(3000, "seed");
  auto first = ServerProcess::start(seed);
  ASSERT_TRUE(first->handshake().has_value());
  const std::string dir = first->dir().path();
  std::mt19937 random(20260);
  std::multiset<std::string> acknowledged;
  for (int i = 0; i < 3000; ++i) acknowledged.insert("seed-" + std::to_string(i));
  int leftovers = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto server = start_beside(*first);
    std::string batch;
    for (int i = 0; i < 100; ++i) {
      std::string name = name_of("r", round, i);
      batch += call_line(i + 1, "add_or_update_api", add_args(name)) + "\n";
    }
    ASSERT_TRUE(server->write(batch));
    const int wait_for = static_cast<int>(random() % 20);
    for (int i = 0; i < wait_for; ++i) {
      auto line = server->read_line(60s);
      ASSERT_TRUE(line.has_value());
      auto reply = nlohmann::json::parse(*line);
      ASSERT_EQ(tool_text(*line), nlohmann::json::parse(kOk));
      acknowledged.insert(name_of("r", round, reply["id"].get<size_t>() - 1));
    }
    ASSERT_EQ(::kill(server->pid(), SIGKILL), 0);
    EXPECT_EQ(server->wait_exit(), 128 + SIGKILL);
    leftovers += static_cast<int>(temp_files(dir).size());
    // Whole, and holding every acknowledged add (and perhaps some that were
    // saved but not yet answered).
    auto names = file_names(first->api_json_path());
    ASSERT_TRUE(names.has_value()) << "round " << round;
    for (const std::string& name : acknowledged) EXPECT_EQ(names->count(name), 1u) << name;
  }
  // Leftovers of processes that no longer run go at the next start; those of
  // a live process (this test's) stay.
  const pid_t dead = first->pid();
  ASSERT_EQ(::kill(dead, SIGKILL), 0);
  first->wait_exit();
  const std::string live = "api.json.tmp." + std::to_string(::getpid());
  write_file(dir + "/api.json.tmp." + std::to_string(dead), "[");
  write_file(dir + "/api.json.tmp." + std::to_string(dead) + ".7", "[");
  write_file(dir + "/" + live, "[");
  write_file(dir + "/api.json.tmp.notapid", "[");
  auto next = start_beside(*first);
  std::set<std::string> remaining;
  for (const std::string& name : temp_files(dir)) remaining.insert(name);
  EXPECT_EQ(remaining, (std::set<std::string>{live, "api.json.tmp.notapid"}));
  EXPECT_EQ(listed_names(*next, 1), file_names(first->api_json_path()));
  EXPECT_EQ(next->finish(), 0);
  RecordProperty("temp files left by kills", leftovers);
}

TEST(SharedStoreTest, NoTempFileAfterANormalEndOfInput) {
  auto first = ServerProcess::start(catalogue_of(2000, "seed"));
  ASSERT_TRUE(first->handshake().has_value());
  for (int round = 0; round < 5; ++round) {
    auto server = start_beside(*first);
    std::string batch;
    for (int i = 0; i < 20; ++i) {
      batch += call_line(i + 1, "add_or_update_api", add_args(name_of("e", round, i))) + "\n";
    }
    // The input ends while changes are in progress.
    ASSERT_TRUE(server->write(batch));
    EXPECT_EQ(server->finish(), 0);
    EXPECT_TRUE(temp_files(first->dir().path()).empty()) << "round " << round;
    EXPECT_TRUE(file_names(first->api_json_path()).has_value());
  }
  EXPECT_EQ(first->finish(), 0);
}

TEST(SharedStoreTest, SymlinkedStoreKeepsItsLinkAndIsShared) {
  TempDir shared;
  write_file(shared.file("catalogue.json"), "[]");
  auto link_to_shared = [&shared](const TempDir& dir) {
    ASSERT_EQ(::symlink(shared.file("catalogue.json").c_str(), dir.file("api.json").c_str()), 0);
  };
  auto a = ServerProcess::start(std::nullopt, link_to_shared);
  auto b = ServerProcess::start(std::nullopt, link_to_shared);
  ASSERT_TRUE(a->handshake().has_value());
  ASSERT_TRUE(b->handshake().has_value());
  ASSERT_EQ(a->request(call_line(1, "add_or_update_api", add_args("via-a"))),
            tool_result_line(1, kOk));
  ASSERT_EQ(b->request(call_line(2, "add_or_update_api", add_args("via-b"))),
            tool_result_line(2, kOk));
  for (ServerProcess* server : {a.get(), b.get()}) {
    struct stat st {};
    ASSERT_EQ(::lstat(server->api_json_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  EXPECT_EQ(file_names(shared.file("catalogue.json")),
            (std::multiset<std::string>{"via-a", "via-b"}));
  EXPECT_EQ(listed_names(*a, 3), (std::multiset<std::string>{"via-a", "via-b"}));
  EXPECT_EQ(a->finish(), 0);
  EXPECT_EQ(b->finish(), 0);
  // The lock file lies beside the target; nothing else is left there.
  std::set<std::string> beside;
  for (const auto& entry : std::filesystem::directory_iterator(shared.path())) {
    beside.insert(entry.path().filename());
  }
  EXPECT_EQ(beside, (std::set<std::string>{"catalogue.json", "catalogue.json.lock"}));
}

}  // namespace
}  // namespace veltrane::test
