// res: the management tools' result envelopes (Res, PageRes) and argument
// records (RemoveApiReq, ListApiReq, PageReq).
//
// Envelopes are turned into generic values (to_value), so their text lists
// keys sorted: a Res as code, data, msg; a PageRes as list, pageNum,
// pageSize, total. Argument records decode by the rules of json/record.h
// (unknown keys skipped; positional arrays accepted, so `page` may also be
// [pageNum, pageSize]); a failed decoding yields the decoder's message.
// Plain values; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "json/record.h"
#include "record/api.h"

namespace veltrane {

// The data of a Res that carries no content; written as null.
struct NoData {};

inline json::Value to_value(NoData) { return nullptr; }

// The result envelope: code 0 with data on success, code 1 with the error's
// text in msg and no data on failure.
template <class T>
struct Res {
  int32_t code = 0;
  std::string msg;
  std::optional<T> data;

  static Res success(T value) { return Res{0, "", std::move(value)}; }
  static Res failure(std::string message) { return Res{1, std::move(message), std::nullopt}; }
};

// One page of a listing; pageNum and pageSize echo the request, total counts
// every stored record.
template <class T>
struct PageRes {
  uint64_t page_num = 0;
  uint64_t page_size = 0;
  uint64_t total = 0;
  std::vector<T> list;
};

template <class T>
json::Value to_value(const PageRes<T>& page) {
  json::Value list = json::Value::array();
  list.get_ref<json::Value::array_t&>().reserve(page.list.size());
  for (const T& element : page.list) list.push_back(to_value(element));
  json::Value v = json::Value::object();
  v["list"] = std::move(list);
  v["pageNum"] = page.page_num;
  v["pageSize"] = page.page_size;
  v["total"] = page.total;
  return v;
}

template <class T>
json::Value to_value(const Res<T>& res) {
  json::Value v = json::Value::object();
  v["code"] = res.code;
  v["data"] = res.data ? to_value(*res.data) : json::Value(nullptr);
  v["msg"] = res.msg;
  return v;
}

// Argument of remove_api.
struct RemoveApiReq {
  std::string name;

  static constexpr auto kLayout =
      json::make_layout<RemoveApiReq>("RemoveApiReq", json::field<&RemoveApiReq::name>("name"));
};

// Which page to list; the first page is 1. Integers 0..2^64-1 only.
struct PageReq {
  uint64_t page_num = 0;
  uint64_t page_size = 0;

  static constexpr auto kLayout =
      json::make_layout<PageReq>("PageReq", json::field<&PageReq::page_num>("pageNum"),
                                 json::field<&PageReq::page_size>("pageSize"));
};

// Argument of list_api; a missing or null filter means no filter.
struct ListApiReq {
  PageReq page;
  std::optional<std::string> filter;

  static constexpr auto kLayout =
      json::make_layout<ListApiReq>("ListApiReq", json::field<&ListApiReq::page>("page"),
                                    json::field<&ListApiReq::filter>("filter"));
};

}  // namespace veltrane
