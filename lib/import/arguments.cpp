#include "import/arguments.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "common/text.h"
#include "import/members.h"
#include "import/schemas.h"

namespace veltrane::openapi {
namespace {

// The levels a stored record leaves to one argument's schema: the store
// file's array, the record, its schema and the schema's properties stand
// above it (json::kMaxDepth counts them all).
constexpr int kArgumentDepth = json::kMaxDepth - 4;
// The levels left to a body's schema, whose properties become arguments,
// keeping two free for the anyOf that merging alternatives may wrap around
// a property.
constexpr int kBodyDepth = json::kMaxDepth - 2 - 2;

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kMultipartType = "multipart/form-data";

// The names of a schema's `type`, which may be a string or a list.
std::vector<std::string> types_of(const json::Value& schema) {
  std::vector<std::string> types;
  if (!schema.is_object() || !schema.contains("type")) return types;
  const json::Value& type = schema["type"];
  if (type.is_string()) types.push_back(type.get<std::string>());
  if (type.is_array()) {
    for (const json::Value& t : type) {
      if (t.is_string()) types.push_back(t.get<std::string>());
    }
  }
  return types;
}

bool has_type(const std::vector<std::string>& types, std::string_view type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

// "an array", "a string"...: what a body of these types is, for messages.
std::string a_type(const std::vector<std::string>& types) {
  for (const std::string& type : types) {
    if (type == "object" || type == "null") continue;
    const bool vowel = type == "array" || type == "integer";
    return (vowel ? "an " : "a ") + type;
  }
  return "null";
}

// A media type's essence: lower case, without parameters.
std::string media_essence(std::string_view media) {
  std::string_view essence = media.substr(0, media.find(';'));
  while (!essence.empty() && essence.back() == ' ') essence.remove_suffix(1);
  return ascii_lower(essence);
}

bool is_json_media(std::string_view essence) {
  return essence == "application/json" || essence.ends_with("+json") || essence == "*/*" ||
         essence == "application/*";
}

// The place names that messages give for positions.
std::string_view place_of(std::string_view position) {
  if (position == "url") return "query";
  return position;
}

struct Argument {
  std::string name;
  std::string_view position;  // "path", "url", "header", "body" or "form"
  json::Value schema;
  bool required = false;
};

// Whether hosts take `name` as an argument's name, a key of a tool's
// inputSchema properties (Claude's tools take ^[a-zA-Z0-9_.-]{1,64}$).
bool is_argument_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

// The arguments found so far, each name once.
class Collector {
 public:
  // Adds `argument`; one whose name hosts refuse is left out with a note,
  // unless it is required. Error: a name given twice, or required and
  // refused.
  Result<void> add(Argument argument) {
    if (!is_argument_name(argument.name)) {
      const std::string what =
          json::quoted(argument.name) + " (" + std::string(place_of(argument.position)) + ")";
      if (argument.required)
        return make_error("the required argument " + what + " has a name hosts refuse");
      notes_.push_back("the argument " + what +
                       " is left out: hosts take names of letters, digits, _, . and - only");
      return {};
    }
    for (const Argument& known : arguments_) {
      if (known.name == argument.name) {
        return make_error("two arguments named " + json::quoted(argument.name) + " (" +
                          std::string(place_of(known.position)) + " and " +
                          std::string(place_of(argument.position)) + ")");
      }
    }
    arguments_.push_back(std::move(argument));
    return {};
  }
  bool has(std::string_view name, std::string_view position) const {
    return std::any_of(arguments_.begin(), arguments_.end(),
                       [&](const Argument& a) { return a.name == name && a.position == position; });
  }
  Arguments finish(std::vector<std::string> notes) && {
    Arguments out;
    json::Value properties = json::Value::object();
    json::Value required = json::Value::array();
    for (Argument& argument : arguments_) {
      out.request_param.push_back({{"name", argument.name}, {"position", argument.position}});
      if (argument.required) required.push_back(argument.name);
      properties[argument.name] = std::move(argument.schema);
    }
    out.schema = {{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) out.schema["required"] = std::move(required);
    out.notes = std::move(notes_);
    out.notes.insert(out.notes.end(), notes.begin(), notes.end());
    return out;
  }

 private:
  std::vector<Argument> arguments_;
  std::vector<std::string> notes_;
};

// The operation's parameters: its path item's, then its own, each followed
// to what it refers to; one of the same name and place replaces an earlier.
Result<std::vector<const json::Value*>> parameters_of(const References& refs,
                                                      const OperationSite& site) {
  std::vector<const json::Value*> out;
  for (const json::Value* holder : {&site.path_item, &site.operation}) {
    auto list = holder->find("parameters");
    if (list == holder->end()) continue;
    if (!list->is_array()) return make_error("its parameters are not a list");
    for (const json::Value& item : *list) {
      auto followed = refs.follow(item);
      if (!followed) return std::move(followed).error();
      const json::Value& parameter = **followed;
      if (string_member(parameter, "name").empty() || string_member(parameter, "in").empty()) {
        return make_error("a parameter without a name or place (in)");
      }
      auto same = std::find_if(out.begin(), out.end(), [&](const json::Value* p) {
        return string_member(*p, "name") == string_member(parameter, "name") &&
               string_member(*p, "in") == string_member(parameter, "in");
      });
      if (same != out.end()) {
        *same = &parameter;
      } else {
        out.push_back(&parameter);
      }
    }
  }
  return out;
}

// The members of a Swagger 2.0 parameter that are not its schema's.
bool is_parameter_member(std::string_view key) {
  return key == "name" || key == "in" || key == "required" || key == "allowEmptyValue" ||
         key == "collectionFormat" || key == "description" || key == "schema";
}

// The schema a parameter declares, before inlining.
json::Value declared_schema(const json::Value& parameter, bool swagger2) {
  if (swagger2) {
    json::Value schema = json::Value::object();
    for (const auto& [key, value] : parameter.items()) {
      if (!is_parameter_member(key)) schema[key] = value;
    }
    return schema;
  }
  if (parameter.contains("schema")) return parameter["schema"];
  if (parameter.contains("content")) return {{"type", "string"}};
  return json::Value::object();
}

// The separator of an array parameter's values, or nothing when each value
// is a pair (or header) of its own.
std::optional<std::string_view> separator_of(const json::Value& parameter, bool swagger2,
                                             bool header) {
  if (swagger2) {
    const std::string_view format = string_member(parameter, "collectionFormat");
    if (format == "multi") return std::nullopt;
    if (format == "ssv") return "spaces";
    if (format == "tsv") return "tabs";
    if (format == "pipes") return "|";
    return ",";
  }
  if (header) return ",";
  const std::string_view style = string_member(parameter, "style");
  const bool explode = parameter.contains("explode") ? parameter["explode"] == true
                                                     : style.empty() || style == "form";
  if (explode) return std::nullopt;
  if (style == "spaceDelimited") return "spaces";
  if (style == "pipeDelimited") return "|";
  return ",";
}

// A query or header parameter's schema as a record can send it: scalars
// as they are, an array as a string of separated values or as one value.
// `note` gets the words that the description should add.
Result<json::Value> sendable_schema(json::Value schema, const json::Value& parameter, bool swagger2,
                                    std::string& note) {
  const bool header = string_member(parameter, "in") == "header";
  const std::vector<std::string> types = types_of(schema);
  if (has_type(types, "object") && !has_type(types, "array") && types.size() == 1) {
    return make_error(std::string(header ? "an object in a header (" : "an object in the query (") +
                      std::string(string_member(parameter, "name")) + ")");
  }
  if (!has_type(types, "array")) return schema;
  if (std::optional<std::string_view> separator = separator_of(parameter, swagger2, header)) {
    note = "Several values: separated by " + std::string(*separator) + ".";
    return json::Value{{"type", "string"}};
  }
  note = "One value.";
  json::Value items = schema.contains("items") ? schema["items"] : json::Value::object();
  return items.is_object() ? items : json::Value::object();
}

// The argument of a path, query, header or Swagger 2.0 form parameter.
Result<Argument> parameter_argument(SchemaInliner& inliner, const json::Value& parameter,
                                    std::string_view position, bool swagger2) {
  auto schema = inliner.inline_schema(declared_schema(parameter, swagger2), kArgumentDepth);
  if (!schema) return std::move(schema).error();
  std::string description(string_member(parameter, "description"));
  if (description.empty()) description = string_member(*schema, "description");
  std::string note;
  if (position == "url" || position == "header") {
    auto sendable = sendable_schema(std::move(*schema), parameter, swagger2, note);
    if (!sendable) return std::move(sendable).error();
    schema = std::move(*sendable);
  }
  if (!schema->is_object()) *schema = json::Value::object();
  if (!note.empty()) description += (description.empty() ? "" : " ") + note;
  if (!description.empty()) (*schema)["description"] = description;
  if (is_true(parameter, "deprecated")) (*schema)["deprecated"] = true;
  Argument argument;
  argument.name = string_member(parameter, "name");
  argument.position = position;
  argument.schema = std::move(*schema);
  argument.required = position == "path" || is_true(parameter, "required");
  return argument;
}

// ------------------------------------------------------------- request bodies

// The top level of an object schema: its properties, which of them are
// required, and whether it says that it takes members it does not name
// (`open`: an additionalProperties that is not false).
struct ObjectParts {
  json::Value properties = json::Value::object();
  std::vector<std::string> required;
  bool open = false;
};

void add_required(std::vector<std::string>& required, const std::string& name) {
  if (std::find(required.begin(), required.end(), name) == required.end()) {
    required.push_back(name);
  }
}

// `part` merged into `into`, as allOf merges: every property and every
// requirement of both.
void merge_all(ObjectParts& into, ObjectParts part) {
  for (auto& [name, schema] : part.properties.items()) {
    if (!into.properties.contains(name)) into.properties[name] = std::move(schema);
  }
  for (const std::string& name : part.required) add_required(into.required, name);
  into.open = into.open || part.open;
}

// The object alternatives of a oneOf or anyOf as one: every property (a
// property that they give different schemas takes the anyOf of them),
// required what every alternative requires.
ObjectParts merge_alternatives(std::vector<ObjectParts>& alternatives) {
  ObjectParts out;
  out.open = false;
  std::map<std::string, std::vector<json::Value>> schemas;
  for (ObjectParts& alternative : alternatives) {
    out.open = out.open || alternative.open;
    for (auto& [name, schema] : alternative.properties.items()) {
      std::vector<json::Value>& seen = schemas[name];
      if (std::find(seen.begin(), seen.end(), schema) == seen.end())
        seen.push_back(std::move(schema));
    }
  }
  for (auto& [name, seen] : schemas) {
    out.properties[name] =
        seen.size() == 1 ? std::move(seen[0]) : json::Value{{"anyOf", std::move(seen)}};
  }
  for (const std::string& name : alternatives[0].required) {
    if (std::all_of(alternatives.begin(), alternatives.end(), [&](const ObjectParts& a) {
          return std::find(a.required.begin(), a.required.end(), name) != a.required.end();
        })) {
      out.required.push_back(name);
    }
  }
  return out;
}

Result<ObjectParts> object_parts(const json::Value& schema, std::string_view kind);

// The object alternatives of `list` (a oneOf or anyOf) merged. Error: none
// of them is an object (the first one's reason).
Result<ObjectParts> alternatives_parts(const json::Value& list, std::string_view kind) {
  std::vector<ObjectParts> objects;
  std::optional<Error> first_error;
  for (const json::Value& alternative : list) {
    auto parts = object_parts(alternative, kind);
    if (parts) {
      objects.push_back(std::move(*parts));
    } else if (!first_error) {
      first_error = std::move(parts).error();
    }
  }
  if (objects.empty()) {
    return first_error ? std::move(*first_error)
                       : make_error("a " + std::string(kind) + " body without alternatives");
  }
  return merge_alternatives(objects);
}

Result<ObjectParts> object_parts(const json::Value& schema, std::string_view kind) {
  ObjectParts parts;
  if (!schema.is_object()) return parts;  // a boolean schema names nothing
  const std::vector<std::string> types = types_of(schema);
  if (!types.empty() && !has_type(types, "object")) {
    return make_error("a " + std::string(kind) + " body that is " + a_type(types));
  }
  if (auto properties = schema.find("properties");
      properties != schema.end() && properties->is_object()) {
    for (const auto& [name, property] : properties->items()) {
      if (!is_true(property, "readOnly")) parts.properties[name] = property;
    }
  }
  if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
    for (const json::Value& name : *required) {
      if (name.is_string()) add_required(parts.required, name.get<std::string>());
    }
  }
  if (auto additional = schema.find("additionalProperties"); additional != schema.end()) {
    parts.open = *additional != false;
  }
  if (auto all = schema.find("allOf"); all != schema.end() && all->is_array()) {
    for (const json::Value& part : *all) {
      auto merged = object_parts(part, kind);
      if (!merged) return merged;
      merge_all(parts, std::move(*merged));
    }
  }
  for (const char* key : {"oneOf", "anyOf"}) {
    if (auto list = schema.find(key); list != schema.end() && list->is_array() && !list->empty()) {
      auto merged = alternatives_parts(*list, kind);
      if (!merged) return merged;
      merge_all(parts, std::move(*merged));
    }
  }
  return parts;
}

// One argument per property of the (inlined) body schema, at `position`.
Result<void> add_body_arguments(Collector& collector, const json::Value& schema,
                                std::string_view position) {
  const std::string_view kind = position == "body" ? "JSON" : "form";
  auto parts = object_parts(schema, kind);
  if (!parts) return std::move(parts).error();
  // A body that names no member but takes any can be sent only as {}: that
  // is no use. One that names none and takes no others is an empty object.
  if (parts->properties.empty() && parts->open) {
    return make_error("a " + std::string(kind) + " body without named properties");
  }
  for (auto& [name, property] : parts->properties.items()) {
    Argument argument;
    argument.name = name;
    argument.position = position;
    argument.schema = std::move(property);
    argument.required =
        std::find(parts->required.begin(), parts->required.end(), name) != parts->required.end();
    if (auto added = collector.add(std::move(argument)); !added) return added;
  }
  return {};
}

// A body a record can send: its position ("body" or "form") and schema.
struct Body {
  std::string_view position;
  const json::Value* schema;
};

const json::Value kAnySchema = json::Value::object();

// The body of an OpenAPI 3 operation, chosen from its media types (JSON,
// then form), or nothing when it has none.
Result<std::optional<Body>> openapi3_body(const References& refs, const json::Value& operation) {
  auto request_body = operation.find("requestBody");
  if (request_body == operation.end()) return std::optional<Body>();
  auto followed = refs.follow(*request_body);
  if (!followed) return std::move(followed).error();
  const json::Value& body = **followed;
  auto content = body.is_object() ? body.find("content") : body.end();
  if (!body.is_object() || content == body.end() || !content->is_object() || content->empty()) {
    return std::optional<Body>();
  }
  std::optional<Body> json_body, form_body;
  bool multipart = false;
  std::string other;
  for (const auto& [media, entry] : content->items()) {
    const std::string essence = media_essence(media);
    const json::Value* schema =
        entry.is_object() && entry.contains("schema") ? &entry["schema"] : &kAnySchema;
    if (is_json_media(essence)) {
      if (!json_body || essence == "application/json") json_body = Body{"body", schema};
    } else if (essence == kFormType) {
      form_body = Body{"form", schema};
    } else if (essence == kMultipartType) {
      multipart = true;
    } else if (other.empty()) {
      other = essence;
    }
  }
  if (json_body) return json_body;
  if (form_body) return form_body;
  if (multipart) return make_error("a multipart/form-data body");
  return make_error("a request body of type " + other);
}

// Whether Swagger 2.0's `consumes` lists a media type that `accepts` takes;
// true when it lists none.
template <class Accepts>
bool consumes_any(const json::Value* consumes, Accepts&& accepts) {
  if (consumes == nullptr || !consumes->is_array() || consumes->empty()) return true;
  return std::any_of(consumes->begin(), consumes->end(), [&](const json::Value& media) {
    return media.is_string() && accepts(media_essence(media.get<std::string>()));
  });
}

// Swagger 2.0: the `body` parameter's schema as a JSON body, or, with form
// parameters, the check that the operation takes a form.
Result<void> add_swagger2_body(SchemaInliner& inliner, Collector& collector,
                               const OperationSite& site, const json::Value* body_parameter,
                               bool has_form) {
  if (has_form && !consumes_any(site.consumes, [](std::string_view m) { return m == kFormType; })) {
    return make_error("a multipart/form-data body");
  }
  if (body_parameter == nullptr) return {};
  if (!consumes_any(site.consumes, is_json_media)) {
    const json::Value& first = (*site.consumes)[0];
    return make_error("a request body of type " +
                      media_essence(first.is_string() ? first.get_ref<const std::string&>() : ""));
  }
  const json::Value& schema =
      body_parameter->contains("schema") ? (*body_parameter)["schema"] : kAnySchema;
  auto inlined = inliner.inline_schema(schema, kBodyDepth);
  if (!inlined) return std::move(inlined).error();
  return add_body_arguments(collector, *inlined, "body");
}

// ------------------------------------------------------------- parameters

bool has_placeholder(std::string_view path, std::string_view name) {
  return path.find("{" + std::string(name) + "}") != std::string_view::npos;
}

// Every {placeholder} of the path has its path parameter.
Result<void> check_placeholders(std::string_view path, const Collector& collector) {
  for (size_t open = path.find('{'); open != std::string_view::npos;
       open = path.find('{', open + 1)) {
    const size_t close = path.find('}', open);
    if (close == std::string_view::npos) break;
    const std::string_view name = path.substr(open + 1, close - open - 1);
    if (!collector.has(name, "path")) {
      return make_error("the path placeholder {" + std::string(name) + "} has no path parameter");
    }
  }
  return {};
}

// Adds the argument of one parameter; Swagger 2.0's body parameter is kept
// in `body_parameter` for later, and `has_form` notes a form parameter.
Result<void> add_parameter(SchemaInliner& inliner, Collector& collector,
                           const json::Value& parameter, const OperationSite& site,
                           const json::Value*& body_parameter, bool& has_form) {
  const std::string_view in = string_member(parameter, "in");
  const std::string name(string_member(parameter, "name"));
  std::string_view position;
  if (in == "path") {
    if (!has_placeholder(site.path, name)) return {};  // routes nothing
    position = "path";
  } else if (in == "query") {
    position = "url";
  } else if (in == "header") {
    if (iequals_ascii(name, "accept") || iequals_ascii(name, "content-type") ||
        iequals_ascii(name, "authorization")) {
      return {};
    }
    position = "header";
  } else if (in == "cookie") {
    return make_error("a cookie parameter (" + name + ")");
  } else if (site.swagger2 && in == "body") {
    body_parameter = &parameter;
    return {};
  } else if (site.swagger2 && in == "formData") {
    if (string_member(parameter, "type") == "file") return make_error("a multipart/form-data body");
    has_form = true;
    position = "form";
  } else {
    return make_error("a parameter in " + json::quoted(in) + " (" + name + ")");
  }
  auto argument = parameter_argument(inliner, parameter, position, site.swagger2);
  if (!argument) return std::move(argument).error();
  return collector.add(std::move(*argument));
}

}  // namespace

Result<Arguments> arguments_of(const References& refs, const OperationSite& site,
                               NodeBudget& budget) {
  auto parameters = parameters_of(refs, site);
  if (!parameters) return std::move(parameters).error();
  SchemaInliner inliner(refs, budget);
  Collector collector;
  const json::Value* body_parameter = nullptr;
  bool has_form = false;
  for (const json::Value* parameter : *parameters) {
    auto added = add_parameter(inliner, collector, *parameter, site, body_parameter, has_form);
    if (!added) return std::move(added).error();
  }
  if (auto checked = check_placeholders(site.path, collector); !checked) {
    return std::move(checked).error();
  }
  if (site.swagger2) {
    auto added = add_swagger2_body(inliner, collector, site, body_parameter, has_form);
    if (!added) return std::move(added).error();
  } else {
    auto body = openapi3_body(refs, site.operation);
    if (!body) return std::move(body).error();
    if (*body) {
      auto inlined = inliner.inline_schema(*(*body)->schema, kBodyDepth);
      if (!inlined) return std::move(inlined).error();
      auto added = add_body_arguments(collector, *inlined, (*body)->position);
      if (!added) return std::move(added).error();
    }
  }
  inliner.commit();
  return std::move(collector).finish(inliner.notes());
}

}  // namespace veltrane::openapi
