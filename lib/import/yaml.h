// yaml: reads a YAML text (one document) into the project's JSON value, for
// API descriptions written in YAML. libyaml reads the text into events; the
// value is built from them on an explicit stack, so no input makes it
// recurse.
//
// Typing follows the YAML 1.2 core schema, for plain scalars without a tag:
// null (`null`, `Null`, `NULL`, `~`, nothing), booleans (`true`, `True`,
// `TRUE`, `false`, `False`, `FALSE`), integers (decimal with an optional
// sign, `0o` octal, `0x` hexadecimal), floats (`1.5`, `.5`, `1.`, `1e3`,
// with an optional sign); everything else is a string. So, unlike YAML
// 1.1, `yes` and `on` are strings, `0777` is the decimal 777, and `1:30`
// and `2024-01-01` are strings. Quoted and block scalars are strings.
// The tags !!str, !!int, !!float, !!bool and !!null force their type (a
// text the type cannot read is an error); other tags are ignored. Numbers
// are held as json::parse holds the same number written in JSON (unsigned,
// signed or double; integers that fit neither as double); `.inf` and
// `.nan` have no JSON form and are errors. Mapping keys are scalars, taken
// as their text (`200:` is the key "200"); a repeated key is an error.
// Merge keys (`<<`) are plain keys, as in YAML 1.2.
//
// Limits: mappings and sequences nest at most json::kMaxDepth deep; a
// stream holds at most one document (none reads as null); anchors and
// aliases copy at most kMaxCopiedNodes nodes in all (so a small text cannot
// expand into a huge value); an alias names an anchor defined before it on
// a node already complete. Errors name the fault and end with
// " at line L column C" (or " at byte N" for text that is no UTF-8).
//
// Reentrant and thread-safe; never throws but std::bad_alloc.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/result.h"
#include "json/json.h"

namespace veltrane::yaml {

// The most nodes (scalars, mappings, sequences) that anchors and their
// aliases may copy while one text is read.
inline constexpr std::size_t kMaxCopiedNodes = std::size_t{1} << 20;

// The value of the one document in `text` (UTF-8, or UTF-16 with a byte
// order mark).
Result<json::Value> parse(std::string_view text);

}  // namespace veltrane::yaml
