// Where the programs keep api.json and credentials.json: VELTRANE_HOME, else
// beside the executable when api.json is there or the directory is writable,
// else the data home (made with mode 700 and named in one INFO line); the
// command follows the same rule and its --dir wins. The real server and
// command run from a directory they cannot write: as an unprivileged user
// (uid 65534) when the test runs as root, since root may write anywhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/catalogue_runs.h"
#include "e2e/mcp_lines.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace veltrane::test {
namespace {

constexpr uid_t kUnprivileged = 65534;
const bool kAsRoot = ::geteuid() == 0;

const std::string kRecord =
    R"({"name":"stored","description":"d","url":"http://127.0.0.1:1/","summary":"s","method":"GET"})";

// The programs of the test run as a user who cannot write in a 0555
// directory: the test's own, or uid 65534 when the test is root.
std::vector<std::string> as_user() {
  if (!kAsRoot) return {};
  return {"setpriv", "--reuid=" + std::to_string(kUnprivileged),
          "--regid=" + std::to_string(kUnprivileged), "--clear-groups"};
}

// Hands `path` to the programs' user, with `mode`.
void give_to_user(const std::string& path, mode_t mode) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  if (kAsRoot) {
    ASSERT_EQ(::chown(path.c_str(), kUnprivileged, kUnprivileged), 0) << path;
  }
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A home directory that the programs' user owns, and the environment that
// names it: HOME, XDG_DATA_HOME as `xdg_data_home` says ("~" at its start
// stands for HOME; unset when none) and VELTRANE_HOME unset, unless
// `veltrane_home` names it.
struct UserHome {
  TempDir dir;
  std::vector<std::string> env;

  explicit UserHome(std::optional<std::string> xdg_data_home = std::nullopt,
                    const std::string& veltrane_home = "") {
    give_to_user(dir.path(), 0755);
    env = {"HOME=" + dir.path(), "XDG_DATA_HOME", "VELTRANE_HOME"};
    if (xdg_data_home) {
      if (xdg_data_home->starts_with("~")) xdg_data_home->replace(0, 1, dir.path());
      env[1] = "XDG_DATA_HOME=" + *xdg_data_home;
    }
    if (!veltrane_home.empty()) env[2] = "VELTRANE_HOME=" + veltrane_home;
  }
  std::string below(std::string_view path) const { return dir.file(path); }
};

// Both programs in a directory that their user cannot write (mode 0555),
// with `store` as api.json there when given.
struct Installation {
  TempDir dir;

  explicit Installation(std::optional<std::string_view> store = std::nullopt) {
    const char* server = std::getenv("VELTRANE_BIN");
    EXPECT_TRUE(server != nullptr) << "VELTRANE_BIN is not set";
    std::filesystem::copy_file(server ? server : "veltrane", dir.file("veltrane"));
    std::filesystem::copy_file(command_path(), dir.file("veltrane-catalogue"));
    if (store) write_file(dir.file("api.json"), *store);
    EXPECT_EQ(::chmod(dir.path().c_str(), 0555), 0);
  }
  // Writable again, so that it can be removed.
  ~Installation() { ::chmod(dir.path().c_str(), 0755); }

  // Its server, through a symlink in a directory of its own: the running
  // executable is this installation's.
  std::unique_ptr<ServerProcess> start_server(const UserHome& home) const {
    return ServerProcess::start(
        std::nullopt,
        [this](const TempDir& link_dir) {
          std::filesystem::remove(link_dir.file("veltrane"));
          std::filesystem::create_symlink(dir.file("veltrane"), link_dir.file("veltrane"));
          ::chmod(link_dir.path().c_str(), 0755);
        },
        true, SpawnOptions{home.env, as_user()});
  }

  // Its command, run as the server's user with the same environment.
  CommandResult run(const UserHome& home, const std::vector<std::string>& args,
                    std::string_view input = {}) const {
    std::vector<std::string> argv = as_user();
    argv.push_back("env");
    for (const std::string& entry : home.env) {
      if (entry.find('=') == std::string::npos) argv.insert(argv.end(), {"-u", entry});
    }
    for (const std::string& entry : home.env) {
      if (entry.find('=') != std::string::npos) argv.push_back(entry);
    }
    argv.push_back(dir.file("veltrane-catalogue"));
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, input);
  }
};

// The log messages that name the catalogue directory.
std::vector<std::string> directory_lines(const std::string& stderr_text) {
  std::vector<std::string> lines = log_messages(stderr_text);
  std::erase_if(lines, [](const std::string& m) { return !m.starts_with("catalogue directory:"); });
  return lines;
}

std::string notice(const std::string& dir, const Installation& install, bool created) {
  return "catalogue directory: " + dir + (created ? " (created)" : "") + ", since " +
         install.dir.path() + ", the executable's directory, holds no api.json and is not writable";
}

std::set<std::string> listed_tools(ServerProcess& server) {
  auto reply = nlohmann::json::parse(server.request(request_line(1, "tools/list")).value_or("{}"));
  std::set<std::string> names;
  for (const nlohmann::json& tool : reply["result"]["tools"]) names.insert(tool["name"]);
  return names;
}

TEST(HomeDirectoryTest, ServerMakesTheDataHomeWhenItsDirectoryIsNotWritable) {
  struct Case {
    const char* what;
    std::optional<std::string> xdg_data_home;
    std::string data_home;          // below HOME
    std::vector<std::string> made;  // below HOME, each with mode 700
  };
  const Case cases[] = {
      {"XDG_DATA_HOME set", "~/data", "data/veltrane", {"data", "data/veltrane"}},
      {"XDG_DATA_HOME unset",
       std::nullopt,
       ".local/share/veltrane",
       {".local", ".local/share", ".local/share/veltrane"}},
      {"XDG_DATA_HOME relative, so not taken",
       "data",
       ".local/share/veltrane",
       {".local", ".local/share", ".local/share/veltrane"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserHome home(c.xdg_data_home);
    Installation install;
    const std::string data_home = home.below(c.data_home);
    auto server = install.start_server(home);
    ASSERT_TRUE(server->handshake().has_value()) << server->stderr_text();
    EXPECT_EQ(server->finish(), 0);
    EXPECT_EQ(directory_lines(server->stderr_text()),
              std::vector<std::string>{notice(data_home, install, true)});
    for (const std::string& made : c.made) EXPECT_EQ(mode_of(home.below(made)), 0700u) << made;
    EXPECT_EQ(read_file(data_home + "/api.json"), "[]");
    EXPECT_FALSE(std::filesystem::exists(install.dir.file("api.json")));

    // The command acts on the same file, and names the directory only when
    // it makes it; a server names it whenever it starts.
    CommandResult path = install.run(home, {"path"});
    EXPECT_EQ(path.status, 0) << path.err;
    EXPECT_EQ(path.out, data_home + "/api.json\n");
    EXPECT_EQ(path.err, "");
    auto again = install.start_server(home);
    ASSERT_TRUE(again->handshake().has_value());
    EXPECT_EQ(again->finish(), 0);
    EXPECT_EQ(directory_lines(again->stderr_text()),
              std::vector<std::string>{notice(data_home, install, false)});
  }
}

TEST(HomeDirectoryTest, CommandMakesTheDataHomeAndServersServeWhatItStored) {
  UserHome home;
  Installation install;
  const std::string data_home = home.below(".local/share/veltrane");
  CommandResult added = install.run(home, {"add", "-"}, kRecord);
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.err, "veltrane-catalogue: INFO " + notice(data_home, install, true) + "\n");
  EXPECT_EQ(mode_of(data_home), 0700u);

  auto server = install.start_server(home);
  ASSERT_TRUE(server->handshake().has_value()) << server->stderr_text();
  EXPECT_EQ(listed_tools(*server), std::set<std::string>{"stored"});
  EXPECT_EQ(server->finish(), 0);
}

// A store beside the executable stays there, writable or not; VELTRANE_HOME
// comes before it, and the command's --dir before VELTRANE_HOME.
TEST(HomeDirectoryTest, StoreBesideTheExecutableAndVeltraneHomeComeFirst) {
  UserHome home;
  {
    Installation install("[" + kRecord + "]");
    auto server = install.start_server(home);
    ASSERT_TRUE(server->handshake().has_value()) << server->stderr_text();
    EXPECT_EQ(listed_tools(*server), std::set<std::string>{"stored"});
    EXPECT_EQ(server->finish(), 0);
    EXPECT_EQ(directory_lines(server->stderr_text()), std::vector<std::string>{});
    EXPECT_EQ(install.run(home, {"path"}).out, install.dir.file("api.json") + "\n");
    EXPECT_FALSE(std::filesystem::exists(home.below(".local")));
  }

  TempDir veltrane_home, other;
  give_to_user(veltrane_home.path(), 0755);
  give_to_user(other.path(), 0755);
  UserHome named(std::nullopt, veltrane_home.path());
  Installation install("[" + kRecord + "]");
  write_file(veltrane_home.file("credentials.json"), "[]");
  give_to_user(veltrane_home.file("credentials.json"), 0600);
  auto server = install.start_server(named);
  ASSERT_TRUE(server->handshake().has_value()) << server->stderr_text();
  EXPECT_EQ(listed_tools(*server), std::set<std::string>{});
  EXPECT_EQ(server->finish(), 0);
  EXPECT_EQ(read_file(veltrane_home.file("api.json")), "[]");
  CommandResult checked = install.run(named, {"check"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, veltrane_home.file("credentials.json") + ": credentials for 0 origins\n" +
                             veltrane_home.file("api.json") + ": 0 records\n");
  EXPECT_EQ(install.run(named, {"--dir", other.path(), "path"}).out, other.file("api.json") + "\n");

  UserHome missing(std::nullopt, veltrane_home.file("missing"));
  CommandResult refused = install.run(missing, {"path"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "veltrane-catalogue: VELTRANE_HOME=" + veltrane_home.file("missing") +
                             ": No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace veltrane::test
