// path_params: the {NAME} placeholders of a stored URL's path, and filling
// them with a call's path arguments (requestParam position "path").
//
// Placeholders are read in the path of the parsed stored URL (http/url.h)
// and nowhere else: the scheme, host, port and query never hold one, so an
// argument can never change where a request goes. The parser writes the
// braces as %7B and %7D and the bytes of the name that a path may not hold
// percent-encoded; a placeholder is %7B, then one or more bytes of one
// segment without %7B or %7D, then %7D (hex digits in either case), and its
// name is that text percent-decoded. A stored "%7Bid%7D" so reads as "{id}".
//
// fill() puts each argument's scalar text (parameters.h) in the place of the
// placeholders of its name, encoded as one path segment
// (http::append_path_segment: "/", "?", "#", "%" and everything outside
// RFC 3986's unreserved set as %XX). A placeholder that no descriptor names
// stays as it is; a descriptor without a placeholder routes nothing.
//
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/parameters.h"

namespace veltrane::path_params {

struct Placeholder {
  size_t begin;  // of its %7B in the path
  size_t end;    // just past its %7D
  std::string name;
};

// The placeholders of `path` (a parsed URL's path), in order.
std::vector<Placeholder> placeholders(std::string_view path);

// Fills the placeholders of `path` that `arguments` names. Error, with
// `path` left as it was, naming the first parameter at fault: "missing path
// parameter: NAME" (the call has no such argument), "path parameter NAME
// must be a string, number or boolean", "path parameter NAME is empty", or
// "path parameter NAME makes a \".\" or \"..\" segment" (a segment that
// would read as the one above or this one, which servers resolve away).
std::optional<std::string> fill(std::string& path, const PathArguments& arguments);

}  // namespace veltrane::path_params
