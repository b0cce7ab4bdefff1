// form_body: a request body of application/x-www-form-urlencoded pairs
// (requestParam position "form"), in the convention of Stripe and Rails.
//
// Each argument becomes pairs (http::append_form_pair): a scalar one pair of
// its text (parameters.h: a string as it is, a boolean or number as its JSON
// text); an array one pair per scalar element under the same name, and an
// element that is an array or object under NAME[INDEX] ("items[0][price]");
// an object one pair per member under NAME[KEY] ("metadata[key]=v"), nested
// likewise. Empty arrays and objects send nothing. Pure functions;
// thread-safe.
#pragma once

#include <optional>
#include <string>

#include "record/parameters.h"

namespace veltrane::form_body {

inline constexpr std::string_view kContentType = "application/x-www-form-urlencoded";

// The body of `members`, in name order; nothing when a value is or holds a
// null, which has no form.
std::optional<std::string> encode(const ParameterMap& members);

}  // namespace veltrane::form_body
