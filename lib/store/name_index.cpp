/*
 * Sizes the slot table and supplies the seeded hash from which lookups and inserts start probing.
 */
#include "store/internal/name_index.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>

namespace veltrane::store {
namespace {

uint64_t random_seed() {
  uint64_t seed = 0;
  // Without ready entropy the call fails instead of blocking, and clock and pid serve as seed.
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<uint64_t>(getpid()) << 32);
  }
  return seed;
}

const uint64_t HASH_SEED = random_seed();

}  // namespace

NameIndex::NameIndex(size_t ids) {
  // Doubling from 16 keeps a power of two, which the probe mask needs: 9 ids get 32 slots.
  size_t size = 16;
  while (size < ids * 2) size *= 2;
  slots_.assign(size, kNone);
}

// FNV-1a from the per-process seed, finished with the splitmix64 mixer.
uint64_t NameIndex::hash(std::string_view key) {
  uint64_t h = 0xcbf29ce484222325ULL ^ HASH_SEED;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Folds high bits into the low ones, which alone pick the slot.
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

}  // namespace veltrane::store
