#include "import/members.h"

namespace veltrane::openapi {
namespace {

const json::Value* member(const json::Value& node, std::string_view key) {
  if (!node.is_object()) return nullptr;
  auto it = node.find(key);
  return it == node.end() ? nullptr : &*it;
}

}  // namespace

std::string_view string_member(const json::Value& node, std::string_view key) {
  const json::Value* value = member(node, key);
  if (value == nullptr || !value->is_string()) return {};
  return value->get_ref<const std::string&>();
}

std::string scalar_text(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number() || value.is_boolean()) return json::to_compact(value);
  return {};
}

std::string scalar_member(const json::Value& node, std::string_view key) {
  const json::Value* value = member(node, key);
  return value == nullptr ? std::string() : scalar_text(*value);
}

bool is_true(const json::Value& node, std::string_view key) {
  const json::Value* value = member(node, key);
  return value != nullptr && *value == true;
}

}  // namespace veltrane::openapi
