// mcp::classify_message and mcp::classify_line on any line: never crash; ids
// are valid request ids, params are objects, a refused request carries its
// error, every message has a revision (a batch's requests the session's),
// and the class depends on the JSON value only, not on how the line spells
// it (its compact rewrite classifies the same, save for the note of keys
// that tools/call arguments repeat, which the rewrite, keeping one value per
// key, cannot hold), read as one message and as a line of a session that
// reads batches.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json/json.h"
#include "mcp/internal/message.h"
#include "mcp/session.h"

namespace {

using veltrane::mcp::Message;
using veltrane::mcp::MessageKind;

void check_message(const Message& message) {
  FUZZ_CHECK(message.id.is_null() || veltrane::mcp::is_request_id(message.id),
             "an id is a string or a non-negative integer");
  FUZZ_CHECK(message.params.is_object(), "params is an object");
  FUZZ_CHECK(message.revision != nullptr, "a message has a revision");
  FUZZ_CHECK((message.kind == MessageKind::kRefusedRequest) == message.refusal.has_value(),
             "a refused request, and only one, carries its error");
  FUZZ_CHECK(!message.refusal || message.refusal->code == -32022 || message.refusal->code == -32602,
             "refused with -32022 or -32602");
}

bool same(const Message& a, const Message& b) {
  return a.kind == b.kind && a.id == b.id && a.method == b.method && a.params == b.params &&
         a.revision == b.revision;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  const veltrane::mcp::Revision& batches = *veltrane::mcp::find_revision("2025-03-26");
  std::optional<Message> message = veltrane::mcp::classify_message(line);
  std::optional<veltrane::mcp::Line> read = veltrane::mcp::classify_line(line, batches);
  if (!message && !read) return 0;

  veltrane::Result<veltrane::json::Value> value = veltrane::json::parse(line);
  FUZZ_CHECK(value.ok(), "a classified line is JSON");
  std::string compact;
  veltrane::json::write_compact(compact, *value);
  if (message) {
    check_message(*message);
    std::optional<Message> again = veltrane::mcp::classify_message(compact);
    message->params.erase(std::string(veltrane::mcp::kRepeatedArgumentKeys));
    FUZZ_CHECK(again.has_value() && same(*again, *message), "the compact rewrite reads the same");
  }
  if (read) {
    FUZZ_CHECK(read->is_batch == value->is_array(), "a batch is an array");
    if (!read->is_batch) check_message(read->message);
    for (const Message& element : read->batch) {
      check_message(element);
      FUZZ_CHECK(element.revision == &batches || (element.kind != MessageKind::kRequest &&
                                                  element.kind != MessageKind::kUnknownRequest),
                 "a batch's requests are the session's");
    }
    std::optional<veltrane::mcp::Line> again = veltrane::mcp::classify_line(compact, batches);
    FUZZ_CHECK(again.has_value() && again->batch.size() == read->batch.size(),
               "the compact rewrite reads as the same batch");
  }
  return 0;
}
