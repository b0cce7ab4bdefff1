// tool_names: the names of imported tools, as every MCP host takes them:
// ^[A-Za-z0-9_-]{1,64}$, and unique among one import's tools.
//
// A name is the prefix followed by the operationId or, without one, the
// method and the path ("get_pets_petId" for GET /pets/{petId}); every run
// of other characters becomes one "_", and "_" at either end is dropped. It
// is cut to 64 characters; a name already given gets "_2", "_3"... (cut
// shorter to make room).
//
// Not thread-safe; one per import.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace veltrane::openapi {

// The longest prefix that leaves room for a name.
inline constexpr size_t kMaxNamePrefix = 48;

// Whether `prefix` may stand before tool names: at most kMaxNamePrefix
// characters of A-Z, a-z, 0-9, _ and -.
bool is_name_prefix(std::string_view prefix);

class ToolNames {
 public:
  explicit ToolNames(std::string prefix) : prefix_(std::move(prefix)) {}

  // A new name for the operation.
  std::string name_for(std::string_view operation_id, std::string_view method,
                       std::string_view path);

 private:
  std::string prefix_;
  std::unordered_set<std::string> given_;
};

}  // namespace veltrane::openapi
