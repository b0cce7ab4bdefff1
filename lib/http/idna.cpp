#include "http/internal/idna.h"

#include <dlfcn.h>
#include <idn2.h>

#include <memory>
#include <mutex>

namespace veltrane::http {
namespace {

struct Idn2Api {
  int (*to_ascii_8z)(const char* input, char** output, int flags) = nullptr;
  void (*free)(void* ptr) = nullptr;
};

// Loads libidn2 once per process; null members when it cannot be loaded.
// The library stays loaded until the process ends.
const Idn2Api& load_idn2() {
  static std::once_flag once;
  static Idn2Api api;
  std::call_once(once, [] {
    void* library = dlopen("libidn2.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return;
    void* to_ascii = dlsym(library, "idn2_to_ascii_8z");
    void* release = dlsym(library, "idn2_free");
    if (to_ascii == nullptr || release == nullptr) return;
    api.to_ascii_8z = reinterpret_cast<decltype(api.to_ascii_8z)>(to_ascii);
    api.free = reinterpret_cast<decltype(api.free)>(release);
  });
  return api;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const Idn2Api& api = load_idn2();
  // A NUL would cut the C string that libidn2 reads short.
  if (api.to_ascii_8z == nullptr || domain.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string input(domain);
  char* output = nullptr;
  int code = api.to_ascii_8z(input.c_str(), &output, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::unique_ptr<char, void (*)(void*)> owned(output, api.free);
  if (code != IDN2_OK || owned == nullptr) return std::nullopt;
  return std::string(owned.get());
}

}  // namespace veltrane::http
