// veltrane-catalogue import end to end: the real command reads API
// descriptions of our own (OpenAPI 3.0 and 3.1, Swagger 2.0; JSON and YAML;
// a file, standard input or a loopback URL) and makes records, which a real
// server then lists and calls against a loopback HTTP server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "e2e/catalogue_runs.h"
#include "e2e/mcp_lines.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace veltrane::test {
namespace {

using nlohmann::json;

// veltrane-catalogue --dir DIR import ARGS..., with `input` on standard input.
CommandResult import(const std::string& dir, std::vector<std::string> args,
                     std::string_view input = {}) {
  args.insert(args.begin(), "import");
  return catalogue(dir, std::move(args), input);
}

// The same API three times: OpenAPI 3.0 in JSON, OpenAPI 3.1 in YAML,
// Swagger 2.0 in YAML. Parameters come by $ref chains, the body's schema
// through two $refs into a recursive pair of schemas.
constexpr std::string_view kPets30 = R"({
  "openapi": "3.0.3",
  "info": {"title": "Pets", "version": "1.0"},
  "servers": [{"url": "https://{region}.pets.test/v1/", "variables": {"region": {"default": "eu"}}}],
  "components": {
    "parameters": {
      "Limit": {"$ref": "#/components/parameters/PageSize"},
      "PageSize": {"name": "limit", "in": "query", "description": "At most this many.",
                   "schema": {"type": "integer", "maximum": 100}}
    },
    "schemas": {
      "NewPet": {"$ref": "#/components/schemas/Pet"},
      "Pet": {"type": "object", "required": ["name"], "properties": {
        "id": {"type": "integer", "readOnly": true},
        "name": {"type": "string", "example": "Rex"},
        "tag": {"type": "string"},
        "owner": {"$ref": "#/components/schemas/Owner"}}},
      "Owner": {"type": "object", "properties": {
        "name": {"type": "string"},
        "pets": {"type": "array", "items": {"$ref": "#/components/schemas/Pet"}}}}
    },
    "securitySchemes": {"petKey": {"type": "apiKey", "in": "header", "name": "X-Pet-Key"}}
  },
  "paths": {
    "/pets": {
      "get": {"operationId": "listPets", "summary": "List pets", "tags": ["pets"],
              "parameters": [{"$ref": "#/components/parameters/Limit"},
                             {"name": "X-Trace", "in": "header", "schema": {"type": "string"}},
                             {"name": "Accept", "in": "header", "schema": {"type": "string"}}]},
      "post": {"operationId": "createPet", "summary": "Create a pet",
               "description": "Stores a new pet.", "tags": ["pets"],
               "requestBody": {"required": true, "content": {"application/json": {
                 "schema": {"$ref": "#/components/schemas/NewPet"}}}}}
    },
    "/pets/{petId}": {
      "parameters": [{"name": "petId", "in": "path", "required": true,
                      "description": "The pet's id.", "schema": {"type": "string"}}],
      "get": {"summary": "Show a pet", "tags": ["pets"]}
    },
    "/stores/{storeId}/orders": {
      "post": {"operationId": "placeOrder", "tags": ["store"], "deprecated": true,
               "parameters": [{"name": "storeId", "in": "path", "required": true,
                               "schema": {"type": "integer"}}],
               "requestBody": {"content": {"application/x-www-form-urlencoded": {"schema": {
                 "type": "object", "required": ["item"],
                 "properties": {"item": {"type": "string"}, "count": {"type": "integer"}}}}}}}
    }
  }
})";

constexpr std::string_view kPets31 = R"(openapi: 3.1.0
info:
  title: Pets
  version: 1.0
servers:
  - url: https://eu.pets.test/v1
components:
  parameters:
    Limit: {$ref: '#/components/parameters/PageSize'}
    PageSize:
      name: limit
      in: query
      description: At most this many.
      schema: {type: integer, maximum: 100}
  schemas:
    NewPet: {$ref: '#/components/schemas/Pet'}
    Pet:
      type: object
      required: [name]
      properties:
        id: {type: integer, readOnly: true}
        name: {type: string, example: Rex}
        tag: {type: string}
        owner: {$ref: '#/components/schemas/Owner'}
    Owner:
      type: object
      properties:
        name: {type: string}
        pets:
          type: array
          items: {$ref: '#/components/schemas/Pet'}
  securitySchemes:
    petKey: {type: apiKey, in: header, name: X-Pet-Key}
paths:
  /pets:
    get:
      operationId: listPets
      summary: List pets
      tags: [pets]
      parameters:
        - $ref: '#/components/parameters/Limit'
        - {name: X-Trace, in: header, schema: {type: string}}
    post:
      operationId: createPet
      summary: Create a pet
      description: |
        Stores a new pet.
      tags: [pets]
      requestBody:
        required: true
        content:
          application/json:
            schema: {$ref: '#/components/schemas/NewPet'}
  /pets/{petId}:
    parameters:
      - {name: petId, in: path, required: true, description: The pet's id., schema: {type: string}}
    get: {summary: Show a pet, tags: [pets]}
  /stores/{storeId}/orders:
    post:
      operationId: placeOrder
      tags: [store]
      deprecated: true
      parameters:
        - {name: storeId, in: path, required: true, schema: {type: integer}}
      requestBody:
        content:
          application/x-www-form-urlencoded:
            schema:
              type: object
              required: [item]
              properties:
                item: {type: string}
                count: {type: integer}
)";

constexpr std::string_view kPets20 = R"(swagger: "2.0"
info: {title: Pets, version: "1.0"}
host: eu.pets.test
basePath: /v1
schemes: [http, https]
consumes: [application/json]
securityDefinitions:
  petKey: {type: apiKey, in: header, name: X-Pet-Key}
parameters:
  Limit: {$ref: '#/parameters/PageSize'}
  PageSize: {name: limit, in: query, description: At most this many., type: integer, maximum: 100}
definitions:
  NewPet: {$ref: '#/definitions/Pet'}
  Pet:
    type: object
    required: [name]
    properties:
      id: {type: integer, readOnly: true}
      name: {type: string, example: Rex}
      tag: {type: string}
      owner: {$ref: '#/definitions/Owner'}
  Owner:
    type: object
    properties:
      name: {type: string}
      pets: {type: array, items: {$ref: '#/definitions/Pet'}}
paths:
  /pets:
    get:
      operationId: listPets
      summary: List pets
      tags: [pets]
      parameters:
        - $ref: '#/parameters/Limit'
        - {name: X-Trace, in: header, type: string}
    post:
      operationId: createPet
      summary: Create a pet
      description: Stores a new pet.
      tags: [pets]
      parameters:
        - {name: pet, in: body, required: true, schema: {$ref: '#/definitions/NewPet'}}
  /pets/{petId}:
    parameters:
      - {name: petId, in: path, required: true, description: The pet's id., type: string}
    get: {summary: Show a pet, tags: [pets]}
  /stores/{storeId}/orders:
    post:
      operationId: placeOrder
      tags: [store]
      deprecated: true
      consumes: [application/x-www-form-urlencoded]
      parameters:
        - {name: storeId, in: path, required: true, type: integer}
        - {name: count, in: formData, type: integer}
        - {name: item, in: formData, required: true, type: string}
)";

// The records that each of the three makes.
const json kPetRecords = json::parse(R"([
  {"name": "listPets", "description": "List pets", "url": "https://eu.pets.test/v1/pets",
   "summary": "imported from Pets 1.0: GET /pets", "method": "GET",
   "requestParam": [{"name": "limit", "position": "url"}, {"name": "X-Trace", "position": "header"}],
   "schema": {"type": "object", "properties": {
     "limit": {"type": "integer", "maximum": 100, "description": "At most this many."},
     "X-Trace": {"type": "string"}}},
   "createTime": null, "updateTime": null, "status": null},
  {"name": "createPet", "description": "Create a pet\n\nStores a new pet.",
   "url": "https://eu.pets.test/v1/pets", "summary": "imported from Pets 1.0: POST /pets",
   "method": "POST",
   "requestParam": [{"name": "name", "position": "body"}, {"name": "owner", "position": "body"},
                    {"name": "tag", "position": "body"}],
   "schema": {"type": "object", "required": ["name"], "properties": {
     "name": {"type": "string"},
     "owner": {"type": "object", "properties": {"name": {"type": "string"},
                                                "pets": {"type": "array", "items": {}}}},
     "tag": {"type": "string"}}},
   "createTime": null, "updateTime": null, "status": null},
  {"name": "get_pets_petId", "description": "Show a pet", "url": "https://eu.pets.test/v1/pets/{petId}",
   "summary": "imported from Pets 1.0: GET /pets/{petId}", "method": "GET",
   "requestParam": [{"name": "petId", "position": "path"}],
   "schema": {"type": "object", "required": ["petId"],
              "properties": {"petId": {"type": "string", "description": "The pet's id."}}},
   "createTime": null, "updateTime": null, "status": null},
  {"name": "placeOrder", "description": "Deprecated. POST /stores/{storeId}/orders",
   "url": "https://eu.pets.test/v1/stores/{storeId}/orders",
   "summary": "imported from Pets 1.0: POST /stores/{storeId}/orders", "method": "POST",
   "requestParam": [{"name": "storeId", "position": "path"}, {"name": "count", "position": "form"},
                    {"name": "item", "position": "form"}],
   "schema": {"type": "object", "required": ["storeId", "item"], "properties": {
     "storeId": {"type": "integer"}, "count": {"type": "integer"}, "item": {"type": "string"}}},
   "createTime": null, "updateTime": null, "status": null}
])");

std::string pets_report(std::string_view pet_ref) {
  return "imported 4 operations as tools; skipped 0\n"
         "note: POST /pets (createPet): the recursive $ref " +
         std::string(pet_ref) +
         " is cut to {}\n"
         "credentials.json: the document's security schemes; add the entry of the one you use, "
         "one per origin, and set its variables in the host's env block:\n"
         "  petKey (apiKey in header): {\"origin\": \"https://eu.pets.test\", \"headers\": "
         "{\"X-Pet-Key\": \"${PETS_KEY}\"}}\n"
         "--dry-run: nothing stored\n";
}

TEST(ImportCommandTest, EveryFormatMakesTheSameRecords) {
  struct Case {
    const char* name;
    std::string_view document;
    const char* file;
    const char* pet_ref;
  };
  const Case kCases[] = {
      {"3.0 JSON", kPets30, "pets.json", "#/components/schemas/Pet"},
      {"3.1 YAML", kPets31, "pets.yaml", "#/components/schemas/Pet"},
      {"2.0 YAML", kPets20, "pets.yaml", "#/definitions/Pet"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.file(c.file), c.document);
    CommandResult result = import(dir.path(), {dir.file(c.file), "--dry-run"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, pets_report(c.pet_ref));
    // The records, laid out as api.json lays them out, so the output can
    // be given to `add`.
    EXPECT_TRUE(result.out.starts_with("[\n  {\n    \"name\": \"listPets\",\n")) << result.out;
    EXPECT_EQ(json::parse(result.out, nullptr, false), kPetRecords);
    EXPECT_FALSE(read_file(dir.file("api.json"))) << "a dry run creates no api.json";
    // From standard input, the same.
    CommandResult piped = import(dir.path(), {"-", "--dry-run"}, c.document);
    EXPECT_EQ(piped.out, result.out);
  }
}

TEST(ImportCommandTest, SkipsWhatARecordCannotExpressWithItsReason) {
  TempDir dir;
  write_file(dir.file("odd.json"), R"({
    "openapi": "3.0.0", "info": {"title": "Odd", "version": "2"},
    "servers": [{"url": "https://odd.test"}],
    "components": {"parameters": {"A": {"$ref": "#/components/parameters/B"},
                                  "B": {"$ref": "#/components/parameters/A"}}},
    "paths": {
      "/array": {"post": {"operationId": "array", "requestBody": {"content": {
        "application/json": {"schema": {"type": "array", "items": {"type": "string"}}}}}}},
      "/brackets": {"get": {"operationId": "brackets", "parameters": [
        {"name": "since<", "in": "query", "schema": {"type": "string"}},
        {"name": "page", "in": "query", "schema": {"type": "integer"}}]},
                    "delete": {"operationId": "bracketsRequired", "parameters": [
        {"name": "ids[]", "in": "query", "required": true, "schema": {"type": "string"}}]}},
      "/cookie": {"get": {"operationId": "cookie",
                          "parameters": [{"name": "session", "in": "cookie"}]}},
      "/external": {"get": {"operationId": "external",
                            "parameters": [{"$ref": "other.yaml#/components/parameters/q"}]}},
      "/free": {"put": {"operationId": "free", "requestBody": {"content": {"application/json": {
        "schema": {"type": "object", "additionalProperties": {"type": "string"}}}}}}},
      "/ftp": {"get": {"operationId": "ftp", "servers": [{"url": "ftp://files.odd.test"}]}},
      "/loop": {"get": {"operationId": "loop", "parameters": [{"$ref": "#/components/parameters/A"}]}},
      "/multipart": {"post": {"operationId": "upload", "requestBody": {"content": {
        "multipart/form-data": {"schema": {"type": "object"}}}}}},
      "/nowhere": {"get": {"operationId": "nowhere", "parameters": [
        {"name": "q", "in": "query", "schema": {"$ref": "#/components/schemas/Missing"}}]}},
      "/object-query": {"get": {"operationId": "objectQuery", "parameters": [
        {"name": "filter", "in": "query", "style": "deepObject", "schema": {"type": "object"}}]}},
      "/ok": {"get": {"operationId": "ok"}},
      "/placeholder/{id}": {"get": {"operationId": "placeholder"}},
      "/querystring": {"get": {"parameters": [{"name": "all", "in": "querystring"}]}},
      "/relative": {"servers": [{"url": "/relative"}], "get": {"operationId": "relative"}},
      "/text": {"post": {"requestBody": {"content": {"text/plain": {"schema": {"type": "string"}}}}}},
      "/twice/{id}": {"post": {"operationId": "twice",
        "parameters": [{"name": "id", "in": "path", "required": true, "schema": {"type": "string"}}],
        "requestBody": {"content": {"application/json": {"schema": {"properties": {"id": {}}}}}}}},
      "/variable": {"get": {"operationId": "variable", "servers": [{"url": "https://{tenant}.odd.test"}]}}
    }})");
  CommandResult result = import(dir.path(), {dir.file("odd.json")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "stored \"brackets\"\nstored \"ok\"\n");
  EXPECT_EQ(result.err,
            "imported 2 operations as tools; skipped 16\n"
            "skipped POST /array (array): a JSON body that is an array\n"
            "skipped DELETE /brackets (bracketsRequired): the required argument \"ids[]\" (query) "
            "has a name hosts refuse\n"
            "skipped GET /cookie (cookie): a cookie parameter (session)\n"
            "skipped GET /external (external): a $ref to another document "
            "(other.yaml#/components/parameters/q)\n"
            "skipped PUT /free (free): a JSON body without named properties\n"
            "skipped GET /ftp (ftp): the server URL \"ftp://files.odd.test\" is not an absolute "
            "http or https URL\n"
            "skipped GET /loop (loop): a loop of $refs (#/components/parameters/A)\n"
            "skipped POST /multipart (upload): a multipart/form-data body\n"
            "skipped GET /nowhere (nowhere): a $ref that points nowhere "
            "(#/components/schemas/Missing)\n"
            "skipped GET /object-query (objectQuery): an object in the query (filter)\n"
            "skipped GET /placeholder/{id} (placeholder): the path placeholder {id} has no path "
            "parameter\n"
            "skipped GET /querystring: a parameter in \"querystring\" (all)\n"
            "skipped GET /relative (relative): the server URL \"/relative\" is relative: give "
            "--server\n"
            "skipped POST /text: a request body of type text/plain\n"
            "skipped POST /twice/{id} (twice): two arguments named \"id\" (path and body)\n"
            "skipped GET /variable (variable): the server variable \"tenant\" has no default\n"
            "note: GET /brackets (brackets): the argument \"since<\" (query) is left out: hosts "
            "take names of letters, digits, _, . and - only\n");

  // Swagger 2.0's own: a file upload, and a body of another type.
  write_file(dir.file("old.json"), R"({"swagger": "2.0", "host": "old.test", "paths": {
    "/upload": {"post": {"operationId": "upload", "consumes": ["multipart/form-data"],
                         "parameters": [{"name": "file", "in": "formData", "type": "file"}]}},
    "/xml": {"post": {"operationId": "xml", "consumes": ["application/xml"],
                      "parameters": [{"name": "doc", "in": "body", "schema": {"type": "object"}}]}}}})");
  CommandResult old = import(dir.path(), {dir.file("old.json")});
  EXPECT_EQ(old.status, 1);
  EXPECT_EQ(old.out, "");
  EXPECT_EQ(old.err,
            "imported 0 operations as tools; skipped 2\n"
            "skipped POST /upload (upload): a multipart/form-data body\n"
            "skipped POST /xml (xml): a request body of type application/xml\n");

  // The rule of every add: VELTRANE_ALLOWED_ORIGINS refuses other origins.
  write_file(dir.file("pets.json"), kPets30);
  CommandResult guarded =
      run_command({"env", "VELTRANE_ALLOWED_ORIGINS=https://other.test", command_path(), "--dir",
                   dir.path(), "import", dir.file("pets.json"), "--operation", "listPets"});
  EXPECT_EQ(guarded.status, 1);
  EXPECT_TRUE(
      guarded.err.starts_with("imported 0 operations as tools; skipped 1\n"
                              "skipped GET /pets (listPets): "))
      << guarded.err;
  EXPECT_NE(guarded.err.find("https://eu.pets.test"), std::string::npos) << guarded.err;

  // And the headers that no argument may set: here one that credentials.json
  // beside api.json binds for the origin (its variable set or not).
  write_file(dir.file("credentials.json"),
             R"([{"origin": "https://eu.pets.test", "headers": {"x-trace": "${NOT_SET_HERE}"}}])");
  ASSERT_EQ(::chmod(dir.file("credentials.json").c_str(), 0600), 0);
  CommandResult bound = import(dir.path(), {dir.file("pets.json"), "--operation", "listPets"});
  EXPECT_EQ(bound.status, 1);
  EXPECT_EQ(bound.err,
            "imported 0 operations as tools; skipped 1\n"
            "skipped GET /pets (listPets): header \"X-Trace\" cannot be set by an argument: the "
            "credentials of this origin set \"x-trace\"\n");
}

TEST(ImportCommandTest, FiltersAndPrefixPickTheOperationsAndTheirNames) {
  TempDir dir;
  write_file(dir.file("pets.json"), kPets30);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> names;
    std::string unmatched;  // the report's lines about filters
  };
  const Case kCases[] = {
      {{"--tag", "store"}, {"placeOrder"}, ""},
      {{"--operation", "createPet", "--operation=listPets"}, {"listPets", "createPet"}, ""},
      {{"--path", "/pets/"}, {"get_pets_petId"}, ""},
      {{"--tag", "pets", "--path", "/stores", "--path", "/pets/"},
       {"get_pets_petId"},
       "no operation matches --path /stores\n"},
      {{"--name-prefix", "pet_", "--operation", "listPets"}, {"pet_listPets"}, ""},
      {{"--tag", "nope", "--operation", "listPets"},
       {},
       "no operation matches --tag nope\nno operation matches --operation listPets\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = {dir.file("pets.json"), "--dry-run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandResult result = import(dir.path(), args);
    EXPECT_EQ(result.status, c.names.empty() ? 1 : 0) << result.err;
    std::vector<std::string> names;
    for (const json& record : json::parse(result.out.empty() ? "[]" : result.out)) {
      names.push_back(record["name"]);
    }
    EXPECT_EQ(names, c.names);
    EXPECT_NE(result.err.find("skipped 0\n" + c.unmatched), std::string::npos) << result.err;
  }
}

TEST(ImportCommandTest, RefusesBadUsageAndDocumentsWithTheirReasons) {
  TempDir dir;
  write_file(dir.file("pets.json"), kPets30);
  const std::string pets = dir.file("pets.json");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string usage = "\nTry 'veltrane-catalogue --help'.\n";
  const Case kCases[] = {
      {{}, 2, "veltrane-catalogue: import takes one FILE, URL or -" + usage},
      {{pets, pets}, 2, "veltrane-catalogue: import takes one FILE, URL or -" + usage},
      {{pets, "--tag"}, 2, "veltrane-catalogue: --tag needs a value" + usage},
      {{pets, "--bogus"}, 2, "veltrane-catalogue: unknown option --bogus for import" + usage},
      {{pets, "--dry-run=yes"}, 2, "veltrane-catalogue: --dry-run takes no value" + usage},
      {{pets, "--server", "/v1"},
       2,
       "veltrane-catalogue: --server: the server URL \"/v1\" is not an absolute http or https URL" +
           usage},
      {{pets, "--server=https://a.test", "--server", "https://b.test"},
       2,
       "veltrane-catalogue: --server is given twice" + usage},
      {{pets, "--name-prefix", "a.b"},
       2,
       "veltrane-catalogue: --name-prefix takes at most 48 letters, digits, _ and -" + usage},
      {{dir.file("none.json")},
       1,
       "veltrane-catalogue: " + dir.file("none.json") +
           ": No such file or directory (os error 2)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err);
    CommandResult result = import(dir.path(), c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
  }
  struct Refused {
    std::string_view document;
    std::string_view reason;
  };
  static constexpr Refused kRefused[] = {
      {"{\"openapi\": \"3.0.0\",\n \"paths\": {,}}", "key must be a string at line 2 column 12"},
      {"openapi: 3.0.0\npaths: {a: 1, a: 2}", "the key \"a\" is repeated at line 2 column 15"},
      {"[1, 2]", "not an OpenAPI or Swagger document (not an object)"},
      {"info: {title: x}",
       "not an OpenAPI or Swagger document (no \"openapi\" or \"swagger\" member)"},
      {"openapi: 4.0.0", "OpenAPI 4.0.0 is not supported (3.0 and 3.1 are)"},
      {"swagger: '1.2'", "Swagger 1.2 is not supported (Swagger 2.0 is)"},
      {"openapi: 3.1.0\nwebhooks: {}", "the document has no \"paths\" object"},
  };
  for (const Refused& r : kRefused) {
    SCOPED_TRACE(r.document);
    CommandResult result = import(dir.path(), {"-"}, r.document);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "veltrane-catalogue: standard input: " + std::string(r.reason) + "\n");
  }
  // Nothing to import is a refusal too.
  CommandResult empty = import(dir.path(), {"-"}, "openapi: 3.0.0\npaths: {}");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "imported 0 operations as tools; skipped 0\n");
  EXPECT_FALSE(read_file(dir.file("api.json")));
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The tool names of the server's tools/list reply.
std::set<std::string> listed_tools(ServerProcess& server, uint64_t id) {
  auto reply = json::parse(server.request(request_line(id, "tools/list")).value_or("{}"));
  std::set<std::string> names;
  for (const json& tool : reply["result"]["tools"]) names.insert(tool["name"]);
  return names;
}

constexpr std::string_view kListChanged =
    R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})";

TEST(ImportCommandTest, StoresBesideARunningServerKeepingStoredNamesUnlessReplaced) {
  auto server = ServerProcess::start(
      R"([{"name":"listPets","description":"mine","url":"https://mine.test/","summary":"s","method":"GET"}])");
  ASSERT_TRUE(server->handshake());
  const std::string dir = server->dir().path();
  TempDir inputs;
  write_file(inputs.file("pets.json"), kPets30);
  const std::string pets = inputs.file("pets.json");

  CommandResult first = import(dir, {pets});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "stored \"createPet\"\nstored \"get_pets_petId\"\nstored \"placeOrder\"\n");
  EXPECT_TRUE(first.err.starts_with(
      "imported 3 operations as tools; skipped 1\n"
      "skipped GET /pets (listPets): a tool named \"listPets\" is stored already (--replace "
      "replaces it)\n"))
      << first.err;
  EXPECT_EQ(server->read_notification(), kListChanged);
  EXPECT_EQ(listed_tools(*server, 1),
            (std::set<std::string>{"listPets", "createPet", "get_pets_petId", "placeOrder"}));

  // Every name is stored now: nothing to import, and the file is not
  // written (the same file, not a new one renamed over it).
  const ino_t before = inode_of(server->api_json_path());
  const std::string text = server->api_json().value_or("");
  CommandResult again = import(dir, {pets});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.err.starts_with("imported 0 operations as tools; skipped 4\n")) << again.err;
  EXPECT_EQ(inode_of(server->api_json_path()), before);
  EXPECT_EQ(server->api_json(), text);

  CommandResult replaced = import(dir, {pets, "--replace"});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_TRUE(replaced.err.starts_with("imported 4 operations as tools; skipped 0\n"));
  EXPECT_EQ(server->read_notification(), kListChanged);
  auto reply = json::parse(server->request(request_line(2, "tools/list")).value_or("{}"));
  ASSERT_EQ(reply["result"]["tools"].size(), 4u);
  EXPECT_EQ(reply["result"]["tools"][0]["name"], "listPets");
  EXPECT_EQ(reply["result"]["tools"][0]["description"], "List pets");
  EXPECT_EQ(reply["result"]["tools"][0]["inputSchema"], kPetRecords[0]["schema"]);
}

TEST(ImportCommandTest, ImportedToolsSendTheirArgumentsWhereTheDocumentSays) {
  TestHttpServer http([](const RecordedRequest&) { return Reply::json(200, R"({"ok":true})"); });
  auto server = ServerProcess::start("[]");
  ASSERT_TRUE(server->handshake());
  TempDir inputs;
  write_file(inputs.file("pets.yaml"), kPets31);
  CommandResult imported =
      import(server->dir().path(), {inputs.file("pets.yaml"), "--server", http.url("/api/")});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(server->read_notification(), kListChanged);

  EXPECT_EQ(server->request(call_line(1, "listPets", R"({"limit":5,"X-Trace":"t-1","extra":1})")),
            tool_result_line(1, R"({"ok":true})"));
  EXPECT_EQ(server->request(call_line(
                2, "createPet", R"({"name":"Rex","tag":"dog","owner":{"name":"Ann"},"limit":9})")),
            tool_result_line(2, R"({"ok":true})"));
  EXPECT_EQ(server->request(call_line(3, "get_pets_petId", R"({"petId":"a b/c"})")),
            tool_result_line(3, R"({"ok":true})"));
  EXPECT_EQ(server->request(call_line(4, "placeOrder", R"({"storeId":7,"item":"tea","count":2})")),
            tool_result_line(4, R"({"ok":true})"));
  ASSERT_TRUE(http.wait_for_requests(4, 10s));
  std::vector<RecordedRequest> got = http.requests();
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/api/pets?limit=5");
  EXPECT_EQ(got[0].header("x-trace"), "t-1");
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[1].method, "POST");
  EXPECT_EQ(got[1].target, "/api/pets");
  EXPECT_EQ(got[1].header("content-type"), "application/json");
  EXPECT_EQ(got[1].body, R"({"name":"Rex","owner":{"name":"Ann"},"tag":"dog"})");
  // A path parameter fills its placeholder, as one encoded segment.
  EXPECT_EQ(got[2].method, "GET");
  EXPECT_EQ(got[2].target, "/api/pets/a%20b%2Fc");
  // A form body carries the form arguments.
  EXPECT_EQ(got[3].method, "POST");
  EXPECT_EQ(got[3].target, "/api/stores/7/orders");
  EXPECT_EQ(got[3].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got[3].body, "count=2&item=tea");
}

Reply reply(int status, std::vector<std::pair<std::string, std::string>> headers,
            std::string body) {
  Reply r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST(ImportCommandTest, FetchesADocumentOnceAndResolvesRelativeServersAgainstIt) {
  std::string served = std::string(kPets31);
  served.replace(served.find("https://eu.pets.test/v1"), 23, "../v2");
  TestHttpServer http([&served](const RecordedRequest& request) {
    if (request.target == "/specs/pets.yaml") return reply(200, {}, served);
    if (request.target == "/specs/moved") return reply(302, {{"location", "/specs/pets.yaml"}}, "");
    if (request.target == "/specs/huge") {
      return reply(200, {{"content-length", std::to_string((64 << 20) + 1)}}, "");
    }
    return reply(404, {}, "no");
  });
  TempDir dir;
  CommandResult fetched = import(dir.path(), {http.url("/specs/moved"), "--dry-run"});
  EXPECT_EQ(fetched.status, 0) << fetched.err;
  json records = json::parse(fetched.out, nullptr, false);
  ASSERT_TRUE(records.is_array() && records.size() == 4) << fetched.out;
  EXPECT_EQ(records[0]["url"], http.url("/v2/pets"));
  EXPECT_EQ(http.request_count(), 2u);  // the redirect and the document, once
  EXPECT_EQ(http.requests()[1].method, "GET");

  struct Case {
    std::string path;
    std::string reason;
  };
  const Case kCases[] = {
      {"/specs/none", "HTTP 404"},
      {"/specs/huge", "larger than 67108864 bytes"},
  };
  for (const Case& c : kCases) {
    CommandResult refused = import(dir.path(), {http.url(c.path)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "veltrane-catalogue: " + http.url(c.path) + ": " + c.reason + "\n");
  }
  // Without a URL to resolve against, a relative server needs --server.
  write_file(dir.file("pets.yaml"), served);
  CommandResult local = import(dir.path(), {dir.file("pets.yaml"), "--dry-run"});
  EXPECT_EQ(local.status, 1);
  EXPECT_NE(local.err.find("the server URL \"../v2\" is relative: give --server"),
            std::string::npos)
      << local.err;

  // libcurl is loaded to fetch a URL, and for nothing else.
  auto loads_libcurl = [&dir](std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "LD_DEBUG=files", command_path(), "--dir", dir.path()});
    CommandResult result = run_command(args);
    return result.err.find("libcurl") != std::string::npos;
  };
  EXPECT_TRUE(loads_libcurl({"import", http.url("/specs/pets.yaml"), "--dry-run"}));
  EXPECT_FALSE(
      loads_libcurl({"import", dir.file("pets.yaml"), "--server", "https://eu.pets.test/v1"}));
  EXPECT_FALSE(loads_libcurl({"check"}));
}

}  // namespace
}  // namespace veltrane::test
