#include "home/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "common/log.h"
#include "common/text.h"

namespace veltrane::home {
namespace {

Error os_error(int err) { return make_error(os_error_message(err)); }

// The path of the running executable, symlinks resolved by the kernel.
Result<std::string> executable_path() {
  std::string exe(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
    if (n < 0) {
      return make_error("cannot determine the executable's path: " + os_error_message(errno));
    }
    if (static_cast<size_t>(n) < exe.size()) {
      exe.resize(static_cast<size_t>(n));
      return exe;
    }
    exe.resize(exe.size() * 2);
  }
}

Result<std::string> executable_directory() {
  auto exe = executable_path();
  if (!exe) return std::move(exe).error();
  size_t slash = exe->rfind('/');
  if (slash == std::string::npos) {
    return make_error("the executable's path has no parent directory: " + *exe);
  }
  return parent_of(*exe);
}

Result<std::string> resolved_directory(const std::string& dir) {
  char* resolved = ::realpath(dir.c_str(), nullptr);
  if (resolved == nullptr) return os_error(errno);
  std::string absolute(resolved);
  ::free(resolved);
  struct stat st {};
  if (::stat(absolute.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
  return absolute;
}

// The variable's value; nothing when it is unset or empty.
std::optional<std::string> variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Whether the store lives beside the executable, in `dir`.
bool usable_beside(const std::string& dir) {
  struct stat st {};
  return ::lstat(path_in(dir, kStoreFileName).c_str(), &st) == 0 ||
         ::faccessat(AT_FDCWD, dir.c_str(), W_OK, AT_EACCESS) == 0;
}

// $XDG_DATA_HOME/veltrane (an absolute XDG_DATA_HOME only, as XDG says),
// else $HOME/.local/share/veltrane; nothing without HOME either.
std::optional<std::string> data_home() {
  if (auto xdg = variable("XDG_DATA_HOME"); xdg && xdg->front() == '/') {
    return path_in(*xdg, "veltrane");
  }
  if (auto home = variable("HOME")) return path_in(*home, ".local/share/veltrane");
  return std::nullopt;
}

// Makes `dir` and its missing parents, each with mode 700 whatever the
// umask. Whether this call made `dir` itself.
Result<bool> make_directories(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
    return false;
  }
  if (errno != ENOENT) return os_error(errno);
  const std::string parent = parent_of(dir);
  if (parent != dir) {
    if (auto made = make_directories(parent); !made) return std::move(made).error();
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;  // another process made it meanwhile
    return os_error(errno);
  }
  if (::chmod(dir.c_str(), 0700) != 0) return os_error(errno);
  return true;
}

// The data-home directory, made when missing, for an executable's directory
// `beside` that the store cannot use.
Result<Located> in_data_home(const std::string& beside) {
  const std::string why =
      beside + ", the executable's directory, holds no api.json and is not writable";
  std::optional<std::string> wanted = data_home();
  if (!wanted) {
    return make_error("no directory for the catalogue: " + why +
                      ", and neither XDG_DATA_HOME nor HOME is set");
  }
  Result<bool> created = make_directories(*wanted);
  if (!created) {
    return make_error("cannot make the catalogue directory " + *wanted + ": " +
                      created.error().message);
  }
  Result<std::string> dir = resolved_directory(*wanted);
  if (!dir) return std::move(dir).error();
  Located located{std::move(*dir), Source::kDataHome, *created, {}};
  located.notice =
      "catalogue directory: " + located.dir + (*created ? " (created)" : "") + ", since " + why;
  return located;
}

}  // namespace

Result<Located> find(const std::optional<std::string>& dir) {
  if (dir) {
    Result<std::string> given = resolved_directory(*dir);
    if (!given) return std::move(given).error();
    return Located{std::move(*given), Source::kGiven, false, {}};
  }
  if (std::optional<std::string> named = variable(kHomeVariable)) {
    Result<std::string> home = resolved_directory(*named);
    if (!home) {
      return make_error(std::string(kHomeVariable) + "=" + *named + ": " + home.error().message);
    }
    return Located{std::move(*home), Source::kHomeVariable, false, {}};
  }
  Result<std::string> beside = executable_directory();
  if (!beside) return std::move(beside).error();
  if (usable_beside(*beside)) return Located{std::move(*beside), Source::kExecutable, false, {}};
  return in_data_home(*beside);
}

Result<std::string> locate(const std::optional<std::string>& dir) {
  Result<Located> located = find(dir);
  if (!located) return std::move(located).error();
  static std::atomic<bool> named{false};
  if (located->source == Source::kDataHome && !named.exchange(true)) {
    log_info("veltrane::home", located->notice);
  }
  return std::move(located->dir);
}

std::string path_in(std::string_view dir, std::string_view name) {
  std::string path(dir == "/" ? std::string_view() : dir);
  path += '/';
  path += name;
  return path;
}

std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace veltrane::home
