#include "mcp/tool_result.h"

#include <utility>

#include "common/memory.h"
#include "common/text.h"
#include "json/json.h"

namespace veltrane::mcp {
namespace {

// The fixed texts of a result, in order.
constexpr std::string_view kResultHead = R"({"content":[)";
constexpr std::string_view kTextItem = R"({"type":"text","text":")";
constexpr std::string_view kTextItemEnd = R"("})";
constexpr std::string_view kStructured = R"(,"structuredContent":)";
constexpr std::string_view kIsError = R"(,"isError":true)";
constexpr std::string_view kIsNoError = R"(,"isError":false)";
constexpr std::string_view kResultType = R"(,"resultType":"complete")";

bool takes_structured(const Revision& revision, std::string_view compact_json) {
  return revision.structured == Structured::kAnyValue ||
         (revision.structured == Structured::kObjects && compact_json.starts_with('{'));
}

ResultJson error_result(std::string_view message, const Revision& revision) {
  ToolResult result(revision);
  result.text({message});
  return result.finish(true);
}

}  // namespace

ToolResult::ToolResult(const Revision& revision) : revision_(revision) { out_ = kResultHead; }

void ToolResult::reserve(size_t bytes) {
  reserve_large(out_, out_.size() + bytes + 1 + kIsNoError.size() + kResultType.size() + 1);
}

void ToolResult::begin_item() {
  if (items_) out_ += ',';
  items_ = true;
}

void ToolResult::end_content() {
  if (!content_open_) return;
  out_ += ']';
  content_open_ = false;
}

void ToolResult::text(std::initializer_list<std::string_view> pieces) {
  begin_item();
  out_ += kTextItem;
  for (std::string_view piece : pieces) json::write_escaped(out_, piece);
  out_ += kTextItemEnd;
}

void ToolResult::image(std::string_view bytes, std::string_view mime_type) {
  begin_item();
  reserve(base64_size(bytes.size()) + json::quoted_size(mime_type) + 48);
  out_ += R"({"type":"image","data":")";
  append_base64(out_, bytes);
  out_ += R"(","mimeType":)";
  json::write_string(out_, mime_type);
  out_ += '}';
}

void ToolResult::structured(std::string_view compact_json) {
  if (!takes_structured(revision_, compact_json)) return;
  end_content();
  out_ += kStructured;
  out_ += compact_json;
}

ResultJson ToolResult::finish(bool is_error) {
  end_content();
  out_ += is_error ? kIsError : kIsNoError;
  if (revision_.result_type) out_ += kResultType;
  out_ += '}';
  return ResultJson{std::move(out_)};
}

ResultJson call_result(std::string_view compact_json, const Revision& revision) {
  constexpr size_t kItem = kTextItem.size() + kTextItemEnd.size() + kStructured.size();
  ToolResult result(revision);
  const size_t structured = takes_structured(revision, compact_json) ? compact_json.size() : 0;
  result.reserve(kItem + json::quoted_size(compact_json) + structured);
  result.text({compact_json});
  result.structured(compact_json);
  return result.finish(false);
}

Answer call_failure(std::string message, const Revision& revision) {
  if (revision.outcome_results) return error_result(message, revision);
  return McpError{kInternalError, std::move(message), std::nullopt};
}

Answer argument_error(std::string message, const Revision& revision) {
  if (revision.argument_results) return error_result(message, revision);
  return McpError{kInvalidParams, std::move(message), std::nullopt};
}

}  // namespace veltrane::mcp
