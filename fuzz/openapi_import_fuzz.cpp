// Any bytes as an API description (JSON or YAML), imported as the command
// imports it, once as it stands and once with --server: never crashes;
// every record it makes is one the store takes and hosts accept: a name of
// ^[A-Za-z0-9_-]{1,64}$ given once, an absolute http(s) URL, a schema that
// mcp_tools::schema_fault passes with nothing but type, properties and
// required at its top, requestParam naming only its properties, and the
// whole record reading back from a store file (within the reader's depth).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "http/url.h"
#include "import/credential_hints.h"
#include "import/openapi.h"
#include "import/source.h"
#include "json/json.h"
#include "record/api.h"
#include "support/record_stream.h"
#include "tools/mcp_tools.h"

namespace {

using veltrane::json::Value;

bool is_tool_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

void check_record(const veltrane::Api& api) {
  FUZZ_CHECK(is_tool_name(api.name), "a name hosts accept");
  auto url = veltrane::http::parse_url(api.url);
  FUZZ_CHECK(url && (url->scheme == "http" || url->scheme == "https") && !url->host.empty(),
             "an absolute http(s) URL");
  FUZZ_CHECK(api.schema && !veltrane::mcp_tools::schema_fault(*api.schema),
             "a schema clients take");
  for (const auto& [key, value] : api.schema->items()) {
    FUZZ_CHECK(key == "type" || key == "properties" || key == "required",
               "nothing else at the schema's top");
  }
  FUZZ_CHECK(api.request_param && api.request_param->is_array(), "descriptors");
  for (const Value& descriptor : *api.request_param) {
    FUZZ_CHECK((*api.schema)["properties"].contains(descriptor["name"].get<std::string>()),
               "every argument in the schema");
  }
  const std::string file = "[" + veltrane::json::to_compact(veltrane::to_value(api)) + "]";
  size_t read = 0;
  auto stored = veltrane::test::decode_record_stream<veltrane::Api>(
      file, [&read](veltrane::Api&&) { ++read; });
  FUZZ_CHECK(stored.ok() && read == 1, "the record reads back from a store file");
}

void import_once(const Value& document, const veltrane::openapi::Settings& settings) {
  auto imported = veltrane::openapi::import_document(document, settings);
  if (!imported) return;
  std::set<std::string> names;
  for (const veltrane::openapi::Record& record : imported->records) {
    check_record(record.api);
    FUZZ_CHECK(names.insert(record.api.name).second, "each name once");
  }
  (void)veltrane::openapi::credential_hints(document, imported->records);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = veltrane::importer::parse_document(text);
  if (!document) return 0;
  veltrane::openapi::Settings settings;
  import_once(*document, settings);
  settings.server = "https://api.example.com/base";
  settings.document_url = "https://specs.example.com/a/openapi.yaml";
  settings.name_prefix = "p_";
  import_once(*document, settings);
  return 0;
}
