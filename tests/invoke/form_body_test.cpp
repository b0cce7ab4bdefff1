// Form-urlencoded bodies of call arguments: scalars, repeated pairs for
// arrays, bracket notation for objects.
#include "invoke/internal/form_body.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_json.h"

namespace veltrane {
namespace {

using test::parse_or_fail;

TEST(FormBody, EncodesTheConventionOfStripeAndRails) {
  struct Case {
    const char* members;  // a JSON object: name -> argument
    const char* body;     // nullptr: refused
  };
  const Case cases[] = {
      {"{}", ""},
      {R"({"amount":2000,"currency":"usd","live":false,"rate":2.5,"one":1.0})",
       "amount=2000&currency=usd&live=false&one=1.0&rate=2.5"},
      {R"({"note":"a b&c=d+\u00e4"})", "note=a+b%26c%3Dd%2B%C3%A4"},
      {R"({"expand":["customer","invoice"]})", "expand=customer&expand=invoice"},
      {R"({"metadata":{"order_id":"6735","k y":"v"}})",
       "metadata%5Bk+y%5D=v&metadata%5Border_id%5D=6735"},
      {R"({"card":{"address":{"city":"Paris"}}})", "card%5Baddress%5D%5Bcity%5D=Paris"},
      {R"({"items":[{"price":"p1","quantity":2},{"price":"p2"}]})",
       "items%5B0%5D%5Bprice%5D=p1&items%5B0%5D%5Bquantity%5D=2&items%5B1%5D%5Bprice%5D=p2"},
      {R"({"m":{"tags":["a","b"]},"grid":[[1,2]]})",
       "grid%5B0%5D=1&grid%5B0%5D=2&m%5Btags%5D=a&m%5Btags%5D=b"},
      {R"({"empty":[],"none":{},"x":"1"})", "x=1"},
      {R"({"x":null})", nullptr},
      {R"({"x":{"y":[null]}})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    ParameterMap members;
    const json::Value given = parse_or_fail(c.members);
    for (const auto& [name, value] : given.items()) members[name] = value;
    std::optional<std::string> body = form_body::encode(members);
    if (c.body == nullptr) {
      EXPECT_EQ(body, std::nullopt);
    } else {
      EXPECT_EQ(body, c.body);
    }
  }
}

}  // namespace
}  // namespace veltrane
