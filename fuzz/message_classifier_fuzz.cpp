// mcp::classify_message on any line: never crashes; ids are valid request
// ids, params are objects, and the class depends on the JSON value only, not
// on how the line spells it (its compact rewrite classifies the same), save
// for the note of keys that the line's tools/call arguments repeat, which
// the rewrite, keeping one value per key, cannot hold.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json/json.h"
#include "mcp/internal/message.h"
#include "mcp/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using veltrane::mcp::Message;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::optional<Message> message = veltrane::mcp::classify_message(line);
  if (!message) return 0;
  FUZZ_CHECK(message->id.is_null() || veltrane::mcp::is_request_id(message->id),
             "an id is a string or a non-negative integer");
  FUZZ_CHECK(message->params.is_object(), "params is an object");

  veltrane::Result<veltrane::json::Value> value = veltrane::json::parse(line);
  FUZZ_CHECK(value.ok(), "a classified line is JSON");
  std::string compact;
  veltrane::json::write_compact(compact, *value);
  std::optional<Message> again = veltrane::mcp::classify_message(compact);
  FUZZ_CHECK(again.has_value(), "the compact rewrite is readable too");
  FUZZ_CHECK(again->kind == message->kind, "same kind");
  FUZZ_CHECK(again->id == message->id, "same id");
  FUZZ_CHECK(again->method == message->method, "same method");
  message->params.erase(std::string(veltrane::mcp::kRepeatedArgumentKeys));
  FUZZ_CHECK(again->params == message->params, "same params");
  return 0;
}
