// TempDir: a fresh directory under $TMPDIR (or /tmp), removed with everything
// in it when the object is destroyed. Helpers to read and write files in it.
//
// Setup failures abort the test program with a message. Not thread-safe;
// one owner.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

// The whole content of `path`, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// Creates or truncates `path` with `content`; aborts the test program on error.
void write_file(const std::string& path, std::string_view content);

}  // namespace veltrane::test
