// Whole lists of records read for tests, fuzz targets and benchmarks: every
// record of a text holding one JSON array of records (json/record.h's
// RecordListDecoder, with its messages), handed over in file order as soon
// as it has been read whole, so the list is never held at once.
#pragma once

#include <string_view>
#include <utility>

#include "common/result.h"
#include "json/record.h"

namespace veltrane::test {

// Reads each record of `text` into `record` in turn and calls sink(record)
// after each. Error: the reader's message; the records handed over before
// it stay with the sink.
template <class R, class Sink>
Result<void> decode_record_stream_into(std::string_view text, R& record, Sink&& sink) {
  json::RecordListDecoder<R> list;
  list.start(text);
  while (list.advance()) {
    if (!list.read(record)) return make_error(list.error());
    sink(record);
  }
  if (!list.ok()) return make_error(list.error());
  return {};
}

// The same, each record handed over as R&&.
template <class R, class Sink>
Result<void> decode_record_stream(std::string_view text, Sink&& sink) {
  R record{};
  return decode_record_stream_into(text, record, [&sink](R& read) { sink(std::move(read)); });
}

}  // namespace veltrane::test
