// Throughput of the JSON layer on its hot paths; a measurement, not a test
// (CTest does not run it). Usage:
//   json_bench          MB/s (best of a few runs, in thread CPU time) of
//                       parse, the relay rewrite with and without a tree,
//                       write_string, and decoding 100,000 stored Api records
//                       (as Values and as the texts of the values)
//   json_bench memory [tree|canonical]
//                       peak RSS above an 8 MiB body for one relay rewrite
//                       and its escaping into the tool result text
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/record.h"
#include "record/api.h"
#include "store/snapshot.h"
#include "support/record_stream.h"

namespace veltrane {
namespace {

// The thread's CPU time: on a shared machine, waiting for a core does not count.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A typical API response of about `size` bytes: an object whose keys are not
// sorted, holding an array of objects of strings, numbers and a nested object.
std::string api_response(size_t size) {
  std::string s = R"({"status":"ok","data":[)";
  for (int i = 0; s.size() < size; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0) s += ',';
    s += R"({"id":)" + std::to_string(100000 + i) + R"(,"name":"User number )" + n +
         R"(","email":"user)" + n + R"(@example.com","active":true,"score":)" +
         std::to_string(i % 1000) + R"(.25,"tags":["alpha","beta"],"address":{"street":")" + n +
         R"( Main Street","city":"Springfield","zip":"12345"},"bio":"Line one\nLine \"two\" caf)"
         "\xC3\xA9\"}";
  }
  s += R"(],"count":1})";
  return s;
}

// A store file of `count` records in the saved layout, about 430 bytes
// each: a one-element requestParam and a small schema.
std::string store_file(int count) {
  std::vector<Api> apis(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    char num[8];
    std::snprintf(num, sizeof num, "%05d", i);
    Api& api = apis[static_cast<size_t>(i)];
    api.name = std::string("op_") + num;
    api.description = std::string("Filler ") + num + ": stores.";
    api.url = std::string("http://h/") + num;
    api.summary = api.description.substr(0, 4);
    api.method = "POST";
    api.request_param = *json::parse(R"([{"name":"q","position":"url"}])");
    api.schema = *json::parse(R"({"properties":{"q":{"type":"string"}},"type":"object"})");
  }
  // Laid out as the store saves them.
  const store::EntryRenderer no_entries{[](const ApiText&, std::string&, std::string&) {},
                                            [](std::string_view) {}};
  Bytes empty;
  empty.append("[]");
  auto saved = store::with_records(*store::load(std::move(empty), nullptr, no_entries),
                                       apis, no_entries);
  std::string s;
  for (std::string_view run : saved->text_runs()) s += run;
  return s;
}

template <class F>
double best_seconds(int runs, F&& f) {
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    const double start = cpu_seconds();
    f();
    best = std::min(best, cpu_seconds() - start);
  }
  return best;
}

void report(const char* what, size_t bytes, double seconds) {
  std::printf("%-34s %8.1f MB/s  %7.4f s for %.1f MB\n", what, bytes / 1e6 / seconds, seconds,
              bytes / 1e6);
}

void fail(const Error& error) {
  std::fprintf(stderr, "%s\n", error.message.c_str());
  std::exit(1);
}

template <class R>
size_t decode_store(const std::string& file) {
  size_t count = 0;
  auto decoded = test::decode_record_stream<R>(file, [&count](R&&) { ++count; });
  if (!decoded) fail(decoded.error());
  return count;
}

int throughput() {
  const std::string body = api_response(8 << 20);
  std::string out;
  report("parse", body.size(), best_seconds(5, [&] {
           if (auto v = json::parse(body); !v) fail(v.error());
         }));
  report("parse + write_compact", body.size(), best_seconds(5, [&] {
           auto v = json::parse(body);
           out.clear();
           json::write_compact(out, *v);
         }));
  report("write_canonical", body.size(), best_seconds(5, [&] {
           out.clear();
           if (auto r = json::write_canonical(out, body); !r) fail(r.error());
         }));
  std::string escaped;
  report("write_string (compact text)", out.size(), best_seconds(5, [&] {
           escaped.clear();
           json::write_string(escaped, out);
         }));

  const std::string file = store_file(100'000);
  size_t count = 0;
  std::printf("store file: %zu bytes, %.0f bytes per record\n", file.size(),
              static_cast<double>(file.size()) / 100'000);
  report("decode_record_stream<Api>", file.size(),
         best_seconds(3, [&] { count = decode_store<Api>(file); }));
  ApiText texts;
  report("same, as ApiText (texts)", file.size(), best_seconds(3, [&] {
           count = 0;
           auto decoded =
               test::decode_record_stream_into(file, texts, [&count](ApiText&) { ++count; });
           if (!decoded) fail(decoded.error());
         }));
  return count == 100'000 ? 0 : 1;
}

long status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

// Peak RSS growth over the body for the relay's rewrite (then its escaping
// into the tool result text), each in a process of its own.
int memory(std::string_view mode) {
  const std::string body = api_response(8 << 20);
  std::ofstream("/proc/self/clear_refs") << "5";  // restarts VmHWM from VmRSS
  const long before = status_kib("VmRSS:");
  std::string text;
  if (mode == "tree") {
    auto v = json::parse(body);
    if (!v) fail(v.error());
    json::write_compact(text, *v);
  } else if (auto r = json::write_canonical(text, body); !r) {
    fail(r.error());
  }
  std::string result;
  json::write_string(result, text);
  const long peak = status_kib("VmHWM:");
  std::printf("%-9s body %.1f MiB, peak RSS above it %.1f MiB (%.2fx the body)\n",
              std::string(mode).c_str(), body.size() / 1048576.0, (peak - before) / 1024.0,
              (peak - before) * 1024.0 / static_cast<double>(body.size()));
  return 0;
}

}  // namespace
}  // namespace veltrane

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "memory") {
    return veltrane::memory(argc >= 3 ? argv[2] : "canonical");
  }
  return veltrane::throughput();
}
