#include "home/directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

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

}  // namespace

Result<std::string> locate(const std::optional<std::string>& dir) {
  return dir ? resolved_directory(*dir) : executable_directory();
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
