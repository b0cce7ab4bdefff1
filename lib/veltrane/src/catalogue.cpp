#include "catalogue.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "json/json.h"
#include "json/record.h"

namespace veltrane::catalogue {
namespace {

// ---------------------------------------------------------------- record text
//
// A record's block is its text in the store file, as the pretty writer lays
// it out inside the top-level array:
//   "  {\n    \"name\": <value>,\n    \"description\": <value>, ...\n  }"
// with the ten fields in declared order. The file is "[]", or "[\n" followed
// by the blocks joined by ",\n" and "\n]".

// The keys of a record in the store file, in declared order.
constexpr std::array<std::string_view, 10> kKeys = {
    "name",         "description", "url",        "summary",    "method",
    "requestParam", "schema",      "createTime", "updateTime", "status"};
constexpr size_t kFieldCount = kKeys.size();
// What comes before each value in a block: the line of its key.
constexpr std::array<std::string_view, kFieldCount> kMemberStarts = {
    "\n    \"name\": ",     ",\n    \"description\": ", ",\n    \"url\": ",
    ",\n    \"summary\": ", ",\n    \"method\": ",      ",\n    \"requestParam\": ",
    ",\n    \"schema\": ",  ",\n    \"createTime\": ",  ",\n    \"updateTime\": ",
    ",\n    \"status\": "};
constexpr bool starts_name_keys() {
  for (size_t i = 0; i < kFieldCount; ++i) {
    const std::string_view start = kMemberStarts[i];
    const size_t lead = i == 0 ? 6 : 7;
    if (start.size() != lead + kKeys[i].size() + 3 ||
        start.substr(lead, kKeys[i].size()) != kKeys[i]) {
      return false;
    }
  }
  return true;
}
static_assert(starts_name_keys());
constexpr std::string_view kBlockClose = "\n  }";
constexpr std::string_view kBlockSeparator = ",\n";

// Offsets of the field values within a block.
using ValueOffsets = std::array<uint32_t, kFieldCount>;

// Records keep 32-bit sizes: a block or entry beyond 4 GiB is refused.
constexpr std::string_view kTooLarge = "the record is too large (more than 4 GiB of JSON)";
bool fits_in_record(std::string_view block, std::string_view entry) {
  return block.size() <= UINT32_MAX && entry.size() <= UINT32_MAX;
}

// The text of field `i`'s value in `block`: it ends where the next member
// (",\n    \"key\": ") or the block's close begins.
std::string_view field_text(std::string_view block, const ValueOffsets& value, size_t i) {
  size_t end = i + 1 < kFieldCount ? value[i + 1] - (kKeys[i + 1].size() + 10)
                                   : block.size() - kBlockClose.size();
  return block.substr(value[i], end - value[i]);
}

// The bytes between the quotes of a string literal as our writer writes it.
std::string_view literal_body(std::string_view literal) {
  return literal.substr(1, literal.size() - 2);
}

// A string literal written by our writer, unescaped.
std::string string_of(std::string_view literal) {
  if (literal.find('\\') == std::string_view::npos) return std::string(literal_body(literal));
  auto value = json::parse(literal);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::string> optional_string_of(std::string_view literal) {
  if (literal == "null") return std::nullopt;
  return string_of(literal);
}

std::optional<json::Value> optional_value_of(std::string_view text) {
  if (text == "null") return std::nullopt;
  auto value = json::parse(text);
  if (!value) return std::nullopt;  // our own writer's output: always reads back
  return std::move(*value);
}

std::optional<int8_t> optional_status_of(std::string_view text) {
  int status = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), status);
  if (ec != std::errc() || status < -128 || status > 127) return std::nullopt;
  return static_cast<int8_t>(status);
}

// Whether our writer escapes any byte of `text`.
bool needs_escapes(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

// The body of `name`'s string literal as our writer writes it: the name
// itself unless it has characters that need escaping.
std::string_view name_key(std::string_view name, std::string& storage) {
  if (!needs_escapes(name)) return name;
  storage.clear();
  json::write_string(storage, name);
  return literal_body(storage);
}

// Writes the block of the record of `text` to `out` (replacing its content)
// and notes where each value starts.
void render_block(const ApiText& text, std::string& out, ValueOffsets& value) {
  out.assign("  {");
  auto key = [&](size_t i) {
    out += kMemberStarts[i];
    value[i] = static_cast<uint32_t>(out.size());
  };
  auto literal = [&](size_t i, const std::string& literal) {
    key(i);
    out += literal.empty() ? "null" : literal;
  };
  auto nested = [&](size_t i, const std::string& compact) {
    key(i);
    if (compact.empty()) {
      out += "null";
    } else {
      json::write_pretty_compact(out, compact, 2);  // a member of a record in the array
    }
  };
  literal(0, text.name);
  literal(1, text.description);
  literal(2, text.url);
  literal(3, text.summary);
  literal(4, text.method);
  nested(5, text.request_param);
  nested(6, text.schema);
  literal(7, text.create_time);
  literal(8, text.update_time);
  key(9);
  if (text.status) {
    char digits[8];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<int>(*text.status));
    out.append(digits, end);
  } else {
    out += "null";
  }
  out += kBlockClose;
}

// A record's block and entry, rendered from its texts. One per thread; the
// buffers are kept from record to record.
struct Rendered {
  ApiText text;
  std::string block;
  std::string entry;
  std::string warning;  // empty when there is none
  ValueOffsets value{};

  // Renders the block and the entry of `text`.
  void render(const EntryRenderer& renderer) {
    render_block(text, block, value);
    entry.clear();
    warning.clear();
    renderer.render(text, entry, warning);
  }
};

// ------------------------------------------------------------------ catalogue

// FNV-1a from a per-run seed, finished with the splitmix64 mixer.
uint64_t hash_key(std::string_view key, uint64_t seed) {
  uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  h ^= h >> 31;
  return h;
}

uint64_t random_seed() {
  uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<uint64_t>(getpid()) << 32);
  }
  return seed;
}

const uint64_t HASH_SEED = random_seed();

// Open-addressing table from a name key to an id (a record's position).
// `key_of(id)` gives the key of an id stored in it.
class NameIndex {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  NameIndex() = default;
  explicit NameIndex(size_t ids) {
    size_t size = 16;
    while (size < ids * 2) size *= 2;
    slots_.assign(size, kNone);
  }

  template <class KeyOf>
  uint32_t find(std::string_view key, KeyOf&& key_of) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash_key(key, HASH_SEED) & mask;; i = (i + 1) & mask) {
      uint32_t id = slots_[i];
      if (id == kNone || key_of(id) == key) return id;
    }
  }

  // Stores `id` unless its key is present; returns the id found, or kNone.
  template <class KeyOf>
  uint32_t insert(uint32_t id, KeyOf&& key_of) {
    const size_t mask = slots_.size() - 1;
    std::string_view key = key_of(id);
    for (size_t i = hash_key(key, HASH_SEED) & mask;; i = (i + 1) & mask) {
      uint32_t& slot = slots_[i];
      if (slot == kNone) {
        slot = id;
        return kNone;
      }
      if (key_of(slot) == key) return slot;
    }
  }

  bool has_room_for(size_t ids) const { return ids * 2 <= slots_.size(); }

 private:
  std::vector<uint32_t, PageAllocator<uint32_t>> slots_;
};

using Buffer = std::shared_ptr<const Bytes>;

// A record: where its block and its entry are. Both stay where they were
// written (the file text as read, or the buffer of the change that made the
// record), so a new catalogue shares them with the one it derives from.
struct Record {
  const char* block;
  const char* entry;
  uint32_t block_size;
  uint32_t entry_size;
  ValueOffsets value;
  // The block follows the previous record's block and ",\n" in one buffer;
  // the entry follows the previous record's entry and ',' in one buffer.
  bool block_joined;
  bool entry_joined;

  std::string_view block_text() const { return {block, block_size}; }
  std::string_view entry_text() const { return {entry, entry_size}; }
  std::string_view field(size_t i) const { return field_text(block_text(), value, i); }
  std::string_view key() const { return literal_body(field(0)); }
};

}  // namespace

// One state of the catalogue. Immutable once published: a change or reload
// builds a new one, sharing the record bytes that did not change.
struct State {
  std::vector<Record, PageAllocator<Record>> records;  // in file order
  NameIndex index;
  // What the records point into: the buffers holding their blocks, and
  // those holding their entries (a change's buffer holds both).
  std::vector<Buffer> block_buffers;
  std::vector<Buffer> entry_buffers;
  // The store file's text and the joined entries, as runs of bytes that lie
  // together in memory.
  std::vector<std::string_view> text_runs;
  std::vector<std::string_view> entry_runs;
  uint64_t text_bytes = 0;
  uint64_t entry_bytes = 0;

  const Record* find(std::string_view name_key) const {
    uint32_t id = index.find(name_key, [this](uint32_t i) { return records[i].key(); });
    return id == NameIndex::kNone ? nullptr : &records[id];
  }
  void build_index() {
    index = NameIndex(records.size());
    for (uint32_t id = 0; id < records.size(); ++id) {
      (void)index.insert(id, [this](uint32_t i) { return records[i].key(); });
    }
  }
  // Derives the runs from the records.
  void build_runs() {
    text_runs.clear();
    entry_runs.clear();
    entry_bytes = 0;
    if (records.empty()) {
      text_runs.emplace_back("[]");
      text_bytes = 2;
      return;
    }
    text_runs.emplace_back("[\n");
    text_bytes = 4;
    for (size_t i = 0; i < records.size(); ++i) {
      const Record& r = records[i];
      entry_bytes += r.entry_size + (i > 0 ? 1 : 0);
      text_bytes += r.block_size + (i > 0 ? kBlockSeparator.size() : 0);
      if (i > 0 && r.block_joined) {
        std::string_view& run = text_runs.back();
        run = std::string_view(run.data(), run.size() + kBlockSeparator.size() + r.block_size);
      } else {
        if (i > 0) text_runs.emplace_back(kBlockSeparator);
        text_runs.push_back(r.block_text());
      }
      if (i > 0 && r.entry_joined) {
        std::string_view& run = entry_runs.back();
        run = std::string_view(run.data(), run.size() + 1 + r.entry_size);
      } else {
        if (i > 0) entry_runs.emplace_back(",");
        entry_runs.push_back(r.entry_text());
      }
    }
    text_runs.emplace_back("\n]");
  }
  // Whether the records lie scattered over many buffers or the buffers
  // hold much that is no longer used: then a copy into fresh buffers pays.
  bool fragmented() const {
    constexpr size_t kMaxRuns = 256;
    constexpr uint64_t kSlackBytes = uint64_t{16} << 20;
    uint64_t held = 0;
    for (const Buffer& b : block_buffers) held += b->size();
    for (const Buffer& b : entry_buffers) held += b->size();
    return text_runs.size() + entry_runs.size() > kMaxRuns ||
           held > 2 * (text_bytes + entry_bytes) + kSlackBytes;
  }
};

using StatePtr = std::shared_ptr<const State>;

namespace {

// Whether the runs hold exactly `text`.
bool same_text(const std::vector<std::string_view>& runs, std::string_view text) {
  // Eats `text` from the front, so run boundaries do not matter: "[{" and "}]" match "[{}]".
  // Leftover text means the runs are only a prefix.
  for (std::string_view run : runs) {
    if (!text.starts_with(run)) return false;
    text.remove_prefix(run.size());
  }
  return text.empty();
}

Api to_api(const Record& r, bool with_schema) {
  Api api;
  api.name = string_of(r.field(0));
  api.description = string_of(r.field(1));
  api.url = string_of(r.field(2));
  api.summary = string_of(r.field(3));
  api.method = string_of(r.field(4));
  api.request_param = optional_value_of(r.field(5));
  if (with_schema) api.schema = optional_value_of(r.field(6));
  api.create_time = optional_string_of(r.field(7));
  api.update_time = optional_string_of(r.field(8));
  std::string_view status = r.field(9);
  if (status != "null") api.status = optional_status_of(status);
  return api;
}

// Does field `i` of the record contain `filter` (unescaped text)?
bool field_contains(const Record& r, size_t i, std::string_view filter) {
  std::string_view literal = r.field(i);
  if (literal.find('\\') == std::string_view::npos) {
    return literal_body(literal).find(filter) != std::string_view::npos;
  }
  return string_of(literal).find(filter) != std::string::npos;
}

// A record on its way into a catalogue of fresh buffers.
struct Draft {
  std::string_view block;
  std::string_view entry;
  ValueOffsets value;
};

// A catalogue that holds the drafts in two fresh buffers. A repeated name
// keeps the place of its first draft and the content of its last.
template <class Drafts>
StatePtr compose(Drafts& drafts) {
  auto draft_key = [&drafts](uint32_t id) {
    return literal_body(field_text(drafts[id].block, drafts[id].value, 0));
  };
  NameIndex index(drafts.size());
  std::vector<bool> dropped(drafts.size(), false);
  for (uint32_t id = 0; id < drafts.size(); ++id) {
    uint32_t first = index.insert(id, draft_key);
    if (first == NameIndex::kNone) continue;
    drafts[first] = drafts[id];
    dropped[id] = true;
  }
  size_t kept = 0;
  for (size_t id = 0; id < drafts.size(); ++id) {
    if (!dropped[id]) drafts[kept++] = drafts[id];
  }
  drafts.resize(kept);

  auto text = std::make_shared<Bytes>();
  auto entries = std::make_shared<Bytes>();
  size_t text_bytes = 0;
  size_t entry_bytes = 0;
  for (const Draft& d : drafts) {
    text_bytes += d.block.size() + kBlockSeparator.size();
    entry_bytes += d.entry.size() + 1;
  }
  text->reserve(text_bytes);
  entries->reserve(entry_bytes);
  auto catalogue = std::make_shared<State>();
  State& c = *catalogue;
  c.records.resize(drafts.size());
  for (size_t id = 0; id < drafts.size(); ++id) {
    const Draft& d = drafts[id];
    if (id > 0) {
      text->append(kBlockSeparator);
      entries->push_back(',');
    }
    c.records[id] = {text->data() + text->size(),
                     entries->data() + entries->size(),
                     static_cast<uint32_t>(d.block.size()),
                     static_cast<uint32_t>(d.entry.size()),
                     d.value,
                     id > 0,
                     id > 0};
    text->append(d.block);
    entries->append(d.entry);
  }
  c.block_buffers = {std::move(text)};
  c.entry_buffers = {std::move(entries)};
  c.build_index();
  c.build_runs();
  return catalogue;
}

// `c` itself, or a copy in fresh buffers when it has become fragmented.
StatePtr compacted(std::shared_ptr<State> c) {
  if (!c->fragmented()) return c;
  std::vector<Draft, PageAllocator<Draft>> drafts;
  drafts.reserve(c->records.size());
  for (const Record& r : c->records) drafts.push_back({r.block_text(), r.entry_text(), r.value});
  return compose(drafts);
}

// ------------------------------------------------------------ loading a file

// A text laid out as this store writes it: "[]", or "[\n", the blocks
// joined by ",\n", and "\n]". Each block begins with "  {\n" and ends
// with "\n  }": between two blocks stands the joint "},\n  {\n" at the
// array's indentation. Inside a well-formed block, nested lines are
// indented further and strings hold no line feed. A cut at any other place
// leaves a block that does not read as one record.
class BlockLayout {
 public:
  // The layout of `text`, or nothing when `text` is not so framed.
  static std::optional<BlockLayout> of(std::string_view text) {
    if (text == "[]") return BlockLayout(std::string_view());
    if (text.size() < 4 || !text.starts_with("[\n") || !text.ends_with("\n]")) return std::nullopt;
    return BlockLayout(text.substr(2, text.size() - 4));
  }

  // The bytes of the blocks with their joints.
  std::string_view inner() const { return inner_; }

  // Calls visit(block) for each block that begins in [from, to) of
  // inner(), in order, while it returns true. False when a block is not
  // framed as one (or `visit` stopped).
  template <class Visit>
  bool for_each_block(size_t from, size_t to, Visit&& visit) const {
    if (inner_.empty()) return true;
    size_t start = 0;
    if (from > 0) {
      const size_t joint = next_joint(from < 3 ? 0 : from - 3);
      if (joint == std::string_view::npos) return true;
      start = joint + 3;
    }
    while (start < to) {
      const size_t joint = next_joint(start);
      const size_t end = joint == std::string_view::npos ? inner_.size() : joint + 1;
      const std::string_view block = inner_.substr(start, end - start);
      if (!block.starts_with("  {\n") || !block.ends_with(kBlockClose)) return false;
      if (!visit(block)) return false;
      if (joint == std::string_view::npos) break;
      start = joint + 3;
    }
    return true;
  }

 private:
  explicit BlockLayout(std::string_view inner) : inner_(inner) {}

  // Where the next joint at or after `from` begins (its closing brace).
  size_t next_joint(size_t from) const {
    constexpr std::string_view kJoint = "},\n  {\n";
    for (;; ++from) {
      from = inner_.find(kJoint, from);
      if (from == std::string_view::npos || (from >= 3 && inner_.substr(from - 3, 3) == "\n  ")) {
        return from;
      }
    }
  }

  std::string_view inner_;
};

// The name key of a block as our writer lays it out, or nothing.
std::optional<std::string_view> block_name_key(std::string_view block) {
  constexpr std::string_view kStart = "  {\n    \"name\": \"";
  if (!block.starts_with(kStart)) return std::nullopt;
  for (size_t i = kStart.size(); i < block.size(); ++i) {
    if (block[i] == '\\') return std::nullopt;  // not worth the lookup
    if (block[i] == '"') return block.substr(kStart.size(), i - kStart.size());
  }
  return std::nullopt;
}

// What loading a run of blocks produced, in file order. Offsets into the
// part's own buffers, which grow while it is built.
struct LoadedPart {
  struct Item {
    uint64_t block;            // in the source text when in_source, else in `rendered`
    uint64_t entry;            // in `entries`, unless reused_entry is set
    const char* reused_entry;  // an entry of the previous catalogue
    uint32_t block_size;
    uint32_t entry_size;
    ValueOffsets value;
    bool in_source;     // the source holds the block exactly as written
    bool entry_joined;  // the entry follows the previous item's and ','
  };
  std::vector<Item, PageAllocator<Item>> items;
  Bytes rendered;
  Bytes entries;  // new entries, joined by ','
  bool failed = false;
  std::string error;                  // why, when it is known (a text read as a list)
  std::vector<std::string> warnings;  // of the records rendered, in order
  const Record* last_reused = nullptr;

  // Adds a new entry; returns its offset.
  uint64_t add_entry(std::string_view entry) {
    if (!entries.empty()) entries.push_back(',');
    uint64_t at = entries.size();
    entries.append(entry);
    return at;
  }
  bool last_was_new() const { return !items.empty() && items.back().reused_entry == nullptr; }
  bool last_was_rendered() const { return !items.empty() && !items.back().in_source; }
};

// Room in `part` for the records of `bytes` of text, so that its buffers
// never grow (a copy and fresh page faults each time). Entries are shorter
// than their records' text; rendered blocks (pretty, from a compact file)
// may be twice as long. Room never written to costs no memory.
void reserve_for_text(LoadedPart& part, size_t bytes) {
  part.entries.reserve(bytes + 64);
  part.rendered.reserve(2 * bytes + 64);
}

// Adds the record that `rendered` holds to `part`: its block kept where it
// stands in the source when the source holds exactly it, and its entry.
void add_rendered(LoadedPart& part, const Rendered& rendered,
                  std::optional<std::string_view> source_block, uint64_t source_offset) {
  const std::string_view block = rendered.block;
  const std::string_view entry = rendered.entry;
  if (!fits_in_record(block, entry)) {
    part.failed = true;
    part.error = kTooLarge;
    return;
  }
  LoadedPart::Item item{};
  item.value = rendered.value;
  if (source_block && *source_block == block) {
    item.in_source = true;
    item.block = source_offset;
  } else {
    // Rendered blocks one after the other are joined as in the file, so
    // that they read as one run.
    if (part.last_was_rendered()) part.rendered.append(kBlockSeparator);
    item.block = part.rendered.size();
    part.rendered.append(block);
  }
  item.block_size = static_cast<uint32_t>(block.size());
  item.entry_size = static_cast<uint32_t>(entry.size());
  item.entry_joined = part.last_was_new();
  item.entry = part.add_entry(entry);
  part.items.push_back(item);
  part.last_reused = nullptr;
  if (!rendered.warning.empty()) part.warnings.push_back(rendered.warning);
}

// Logs the warnings of the records that `parts` rendered, in file order.
void warn_of(const std::vector<LoadedPart>& parts, const EntryRenderer& renderer) {
  for (const LoadedPart& part : parts) {
    for (const std::string& warning : part.warnings) renderer.warn(warning);
  }
}

// Loads the blocks of `layout` that begin in [from, to) of its inner text
// into `part`: a block that `previous` holds byte for byte keeps its entry;
// any other is decoded on its own. Marks the part failed at the first block
// that is not framed as a block or does not read as exactly one record.
void load_blocks(std::string_view text, const BlockLayout& layout, size_t from, size_t to,
                 const State* previous, const EntryRenderer& render, LoadedPart& part) {
  // Records take a few hundred bytes or more; a table that runs short
  // doubles (copies of small items).
  part.items.reserve((to - from) / 384 + 16);
  if (previous == nullptr) reserve_for_text(part, to - from);
  json::RecordDecoder<ApiText> decoder;
  Rendered rendered;
  const bool framed = layout.for_each_block(from, to, [&](std::string_view block) {
    const uint64_t offset = static_cast<uint64_t>(block.data() - text.data());
    if (block.size() > UINT32_MAX) return false;
    if (previous != nullptr) {
      // Files keep their order: the record after the last one kept is the
      // likely match, checked before a lookup by name.
      const Record* end = previous->records.data() + previous->records.size();
      const Record* known =
          part.last_reused != nullptr ? part.last_reused + 1 : previous->records.data();
      if (known == end || known->block_text() != block) {
        auto key = block_name_key(block);
        known = key ? previous->find(*key) : nullptr;
      }
      if (known != nullptr && known->block_text() == block) {
        bool joined =
            part.last_reused != nullptr && known == part.last_reused + 1 && known->entry_joined;
        part.items.push_back({offset, 0, known->entry, known->block_size, known->entry_size,
                              known->value, true, joined});
        part.last_reused = known;
        return true;
      }
    }
    if (!decoder.decode(block, rendered.text)) return false;
    rendered.render(render);
    add_rendered(part, rendered, block, offset);
    return !part.failed;
  });
  if (!framed) part.failed = true;
}

// Threads for decoding `bytes` of blocks with nothing to reuse.
size_t loader_threads(size_t bytes) {
  constexpr size_t kBytesPerThread = size_t{1} << 20;
  size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::clamp<size_t>(bytes / kBytesPerThread, 1, std::min<size_t>(cores, 8));
}

// Runs run(t) for each share t < `threads`: the first here, the others on
// threads of their own (here as well when none can be had); returns when
// all are done.
template <class Run>
void run_shares(size_t threads, Run&& run) {
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(run, t);
    } catch (const std::exception&) {
      run(t);
    }
  }
  run(0);
  for (std::thread& helper : helpers) helper.join();
}

// Loads the blocks of `layout`; nothing when one does not read. Each thread
// takes the blocks that begin in its share of the bytes, and finds them
// itself.
std::optional<std::vector<LoadedPart>> load_layout(std::string_view text, const BlockLayout& layout,
                                                   const State* previous,
                                                   const EntryRenderer& render) {
  // Decoding every block is the bulk of a first load: spread it over the
  // cores. A reload takes most blocks over unchanged and runs on one.
  const size_t bytes = layout.inner().size();
  size_t threads = previous == nullptr ? loader_threads(bytes) : 1;
  std::vector<LoadedPart> parts(threads);
  run_shares(threads, [&](size_t t) {
    load_blocks(text, layout, bytes * t / threads, bytes * (t + 1) / threads, previous, render,
                parts[t]);
  });
  for (const LoadedPart& part : parts) {
    if (part.failed) return std::nullopt;
  }
  return parts;
}

// The catalogue of loaded parts. The blocks stay where they are: in the
// source, which the state keeps when it holds any of them as written, and in
// the parts' buffers of rendered blocks; the entries in the parts' buffers
// (and the previous catalogue's, for entries kept). Records scattered over
// many runs are then copied into fresh buffers (compacted).
StatePtr assemble(Bytes&& source, std::vector<LoadedPart>& parts, const State* previous) {
  size_t total = 0;
  bool any_in_source = false;
  for (const LoadedPart& part : parts) {
    total += part.items.size();
    for (const LoadedPart::Item& item : part.items) any_in_source |= item.in_source;
  }
  auto entry_of = [](const LoadedPart& part, const LoadedPart::Item& item) {
    return item.reused_entry != nullptr ? item.reused_entry : part.entries.data() + item.entry;
  };
  auto catalogue = std::make_shared<State>();
  State& c = *catalogue;
  c.records.reserve(total);
  const LoadedPart::Item* before = nullptr;  // the item of the record before
  for (const LoadedPart& part : parts) {
    for (const LoadedPart::Item& item : part.items) {
      const bool first_of_part = &item == part.items.data();
      // Blocks in the source follow each other there; rendered ones within
      // their part.
      const bool block_joined = before != nullptr && before->in_source == item.in_source &&
                                (item.in_source || !first_of_part);
      const char* base = item.in_source ? source.data() : part.rendered.data();
      c.records.push_back({base + item.block, entry_of(part, item), item.block_size,
                           item.entry_size, item.value, block_joined,
                           !first_of_part && item.entry_joined});
      before = &item;
    }
  }
  if (any_in_source) c.block_buffers.push_back(std::make_shared<const Bytes>(std::move(source)));
  for (LoadedPart& part : parts) {
    if (!part.rendered.empty()) {
      c.block_buffers.push_back(std::make_shared<const Bytes>(std::move(part.rendered)));
    }
    if (!part.entries.empty()) {
      c.entry_buffers.push_back(std::make_shared<const Bytes>(std::move(part.entries)));
    }
  }
  if (previous != nullptr) {
    // They hold the entries kept.
    c.entry_buffers.insert(c.entry_buffers.end(), previous->entry_buffers.begin(),
                           previous->entry_buffers.end());
  }
  c.index = NameIndex(c.records.size());
  for (uint32_t id = 0; id < c.records.size(); ++id) {
    if (c.index.insert(id, [&c](uint32_t i) { return c.records[i].key(); }) != NameIndex::kNone) {
      // A repeated name: start over in fresh buffers.
      std::vector<Draft, PageAllocator<Draft>> drafts;
      drafts.reserve(c.records.size());
      for (const Record& r : c.records) drafts.push_back({r.block_text(), r.entry_text(), r.value});
      return compose(drafts);
    }
  }
  c.build_runs();
  return compacted(std::move(catalogue));
}

// Where the records that a thread read from a text in any layout begin:
// the first of them and the one after the last (npos: none, and the end of
// the array).
struct ListShare {
  size_t first = std::string_view::npos;
  size_t next = std::string_view::npos;
};

// Loads the records of `text`, a JSON array of records in any layout, that
// begin in [from, to) into `part`. The first share reads from the array's
// opening; any other from the first '{' in its share that reads as a whole
// record, which the shares before must then end at. Marks the part failed,
// with the reader's message, at the first record that does not read.
void load_records(std::string_view text, size_t from, size_t to, const EntryRenderer& render,
                  LoadedPart& part, ListShare& share) {
  part.items.reserve((to - from) / 256 + 16);
  reserve_for_text(part, to - from);
  json::RecordListDecoder<ApiText> list;
  Rendered rendered;
  auto fail = [&] {
    part.failed = true;
    part.error = list.error();
  };
  auto add = [&] {
    rendered.render(render);
    add_rendered(part, rendered, std::nullopt, 0);
  };
  if (from == 0) {
    list.start(text);
    if (!list.advance()) return list.ok() ? void() : fail();
    if (list.pos() >= to) {
      share.next = list.pos();
      return;
    }
    share.first = list.pos();
    if (!list.read(rendered.text)) return fail();
  } else {
    for (size_t at = from;; ++at) {
      at = text.find('{', at);
      if (at >= to) return;  // no record begins in this share
      list.start_at(text, at);
      if (list.advance() && list.read(rendered.text)) {
        share.first = at;
        break;
      }
    }
  }
  add();
  while (!part.failed) {
    if (!list.advance()) return list.ok() ? void() : fail();
    if (list.pos() >= to) {
      share.next = list.pos();
      return;
    }
    if (!list.read(rendered.text)) return fail();
    add();
  }
}

// The records of `text`, a JSON array of records in any layout, loaded by
// `threads` threads, each taking the records that begin in its share of
// the bytes. Nothing when a record does not read or when a share began
// amid a record, so that the shares do not meet.
std::optional<std::vector<LoadedPart>> load_list(std::string_view text, size_t threads,
                                                 const EntryRenderer& render) {
  std::vector<LoadedPart> parts(threads);
  std::vector<ListShare> shares(threads);
  auto bounds = [&](size_t t) { return text.size() * t / threads; };
  run_shares(threads, [&](size_t t) {
    load_records(text, bounds(t), bounds(t + 1), render, parts[t], shares[t]);
  });
  for (const LoadedPart& part : parts) {
    if (part.failed) return std::nullopt;
  }
  // Each share must begin where the one before ended: at the record after
  // its last, or, when that one begins further on, with no record at all.
  size_t next = shares[0].next;
  for (size_t t = 1; t < threads; ++t) {
    const bool begins_here = next != std::string_view::npos && next < bounds(t + 1);
    if (shares[t].first != (begins_here ? next : std::string_view::npos)) return std::nullopt;
    if (begins_here) next = shares[t].next;
  }
  if (next != std::string_view::npos) return std::nullopt;
  return parts;
}

// The records of `text` read on this thread alone into `part`; false (the
// part failed, with the reader's message) at the first that does not read.
bool load_list(std::string_view text, const EntryRenderer& render, LoadedPart& part) {
  ListShare whole;
  load_records(text, 0, text.size(), render, part, whole);
  return !part.failed;
}

// Reads a store file's text into a catalogue, keeping what `previous` holds
// unchanged. Error: the reader's message (with the position in the file).
Result<StatePtr> load_state(Bytes&& text, const State* previous, const EntryRenderer& render) {
  std::string_view whole = text;
  // A file laid out as this store writes it, block by block. One that loads
  // holds only blocks that read as records (whose strings are checked as
  // UTF-8) or that `previous` held, joined by ASCII; a list that reads as
  // records has had every byte checked by the reader: both are UTF-8.
  if (auto layout = BlockLayout::of(whole)) {
    if (auto parts = load_layout(whole, *layout, previous, render)) {
      warn_of(*parts, render);
      return assemble(std::move(text), *parts, previous);
    }
  }
  // Any other layout, shared among threads on a first load.
  const size_t threads = previous == nullptr ? loader_threads(whole.size()) : 1;
  if (threads > 1) {
    if (auto parts = load_list(whole, threads, render)) {
      warn_of(*parts, render);
      return assemble(std::move(text), *parts, nullptr);
    }
  }
  // Otherwise (one thread, a reload, shares that did not meet, and every
  // error): the whole text through the reader on this thread, which stops
  // at the first error in the file, after the warnings of the records
  // before it.
  if (!json::is_valid_utf8(whole)) return make_error("stream did not contain valid UTF-8");
  std::vector<LoadedPart> parts(1);
  const bool read = load_list(whole, render, parts[0]);
  warn_of(parts, render);
  if (!read) return make_error(std::move(parts[0].error));
  return assemble(std::move(text), parts, nullptr);
}

// ------------------------------------------------------------------- changes

// `base` with each of `apis` stored in turn: in the place of the record of its
// name, or last. The new blocks and entries share one buffer of their own;
// everything else is shared with `base`.
Result<StatePtr> with_records_state(const State& base, std::span<const Api> apis,
                                    const EntryRenderer& render) {
  // Rendered first, placed once the buffer holds them all (it may move while
  // it grows).
  struct Fresh {
    size_t block_at;
    uint32_t block_size;
    uint32_t entry_size;
    ValueOffsets value;
  };
  std::vector<Fresh> fresh;
  fresh.reserve(apis.size());
  auto own = std::make_shared<Bytes>();
  Rendered rendered;
  std::vector<std::string> warnings;
  for (const Api& api : apis) {
    to_text(api, rendered.text);
    rendered.render(render);
    if (!fits_in_record(rendered.block, rendered.entry)) return make_error(std::string(kTooLarge));
    fresh.push_back({own->size(), static_cast<uint32_t>(rendered.block.size()),
                     static_cast<uint32_t>(rendered.entry.size()), rendered.value});
    own->append(rendered.block);
    own->append(rendered.entry);
    if (!rendered.warning.empty()) warnings.push_back(rendered.warning);
  }
  for (const std::string& warning : warnings) render.warn(warning);

  auto next = std::make_shared<State>();
  State& c = *next;
  c.records = base.records;
  c.index = base.index;
  c.block_buffers = base.block_buffers;
  c.entry_buffers = base.entry_buffers;
  std::string storage;
  for (size_t i = 0; i < apis.size(); ++i) {
    const Fresh& f = fresh[i];
    const char* at = own->data() + f.block_at;
    Record record{at, at + f.block_size, f.block_size, f.entry_size, f.value, false, false};
    if (const Record* old = c.find(name_key(apis[i].name, storage))) {
      const size_t place = static_cast<size_t>(old - c.records.data());
      c.records[place] = record;
      if (place + 1 < c.records.size()) {
        c.records[place + 1].block_joined = false;
        c.records[place + 1].entry_joined = false;
      }
    } else {
      c.records.push_back(record);
      if (c.index.has_room_for(c.records.size())) {
        (void)c.index.insert(static_cast<uint32_t>(c.records.size() - 1),
                             [&c](uint32_t id) { return c.records[id].key(); });
      } else {
        c.build_index();
      }
    }
  }
  c.block_buffers.push_back(own);
  c.entry_buffers.push_back(std::move(own));
  c.build_runs();
  return compacted(std::move(next));
}

// `base` without the record named `name`; `base` itself when there is none.
StatePtr without_record_state(const StatePtr& base, std::string_view name) {
  std::string storage;
  const Record* old = base->find(name_key(name, storage));
  if (old == nullptr) return base;
  const size_t at = static_cast<size_t>(old - base->records.data());
  auto next = std::make_shared<State>();
  State& c = *next;
  c.records.reserve(base->records.size() - 1);
  c.records.insert(c.records.end(), base->records.begin(),
                   base->records.begin() + static_cast<ptrdiff_t>(at));
  c.records.insert(c.records.end(), base->records.begin() + static_cast<ptrdiff_t>(at) + 1,
                   base->records.end());
  if (at < c.records.size()) {
    c.records[at].block_joined = false;
    c.records[at].entry_joined = false;
  }
  c.block_buffers = base->block_buffers;
  c.entry_buffers = base->entry_buffers;
  c.build_index();
  c.build_runs();
  return compacted(std::move(next));
}

}  // namespace

Catalogue::Catalogue(std::shared_ptr<const State> state) : state_(std::move(state)) {}

uint64_t Catalogue::size() const { return state_->records.size(); }

std::optional<Api> Catalogue::get(std::string_view name, bool with_schema) const {
  std::string storage;
  const Record* r = state_->find(name_key(name, storage));
  if (r == nullptr) return std::nullopt;
  return to_api(*r, with_schema);
}

std::vector<Api> Catalogue::query(std::string_view filter, uint64_t skip, uint64_t take) const {
  std::vector<Api> page;
  if (take == 0) return page;
  for (const Record& r : state_->records) {
    if (!field_contains(r, 0, filter) && !field_contains(r, 1, filter) &&
        !field_contains(r, 3, filter)) {
      continue;
    }
    if (skip > 0) {
      --skip;
      continue;
    }
    page.push_back(to_api(r, true));
    if (page.size() >= take) break;
  }
  return page;
}

std::span<const std::string_view> Catalogue::text_runs() const { return state_->text_runs; }

std::span<const std::string_view> Catalogue::entry_runs() const { return state_->entry_runs; }

std::vector<std::string_view> Catalogue::entry_runs_without(
    std::span<const std::string_view> names) const {
  const State& c = *state_;
  std::vector<const Record*> left_out;
  std::string storage;
  for (std::string_view name : names) {
    // Unknown names add nothing and repeated ones do no harm, as the list is only searched by
    // record address.
    if (const Record* r = c.find(name_key(name, storage))) left_out.push_back(r);
  }
  if (left_out.empty()) return {c.entry_runs.begin(), c.entry_runs.end()};
  std::vector<std::string_view> runs;
  bool previous_kept = false;
  for (const Record& r : c.records) {
    if (std::find(left_out.begin(), left_out.end(), &r) != left_out.end()) {
      previous_kept = false;
      continue;
    }
    // Widens the last run over the separating comma and this entry: 10 bytes followed by a 20-byte
    // entry become 10 + 1 + 20 = 31. After a left-out record the run ends too early for that,
    // hence previous_kept.
    if (previous_kept && r.entry_joined) {
      std::string_view& run = runs.back();
      run = std::string_view(run.data(), run.size() + 1 + r.entry_size);
    } else {
      // The literal has static storage, so its view stays valid. Leaving B out of A, B, C gives
      // "A", ",", "C", with no stray comma at either end.
      if (!runs.empty()) runs.emplace_back(",");
      runs.push_back(r.entry_text());
    }
    previous_kept = true;
  }
  return runs;
}

uint64_t Catalogue::entry_bytes() const { return state_->entry_bytes; }

bool Catalogue::holds_text(std::string_view text) const {
  // Comparing sizes first settles most changed texts without reading the runs.
  return text.size() == state_->text_bytes && same_text(state_->text_runs, text);
}

Result<Catalogue> load(Bytes&& text, const Catalogue* previous, const EntryRenderer& render) {
  auto loaded = load_state(std::move(text), previous ? previous->state_.get() : nullptr, render);
  if (!loaded) return std::move(loaded).error();
  return Catalogue(std::move(*loaded));
}

Result<Catalogue> with_records(const Catalogue& base, std::span<const Api> apis,
                               const EntryRenderer& render) {
  auto changed = with_records_state(*base.state_, apis, render);
  if (!changed) return std::move(changed).error();
  return Catalogue(std::move(*changed));
}

Result<Catalogue> with_record(const Catalogue& base, const Api& api, const EntryRenderer& render) {
  return with_records(base, std::span<const Api>(&api, 1), render);
}

Catalogue without_record(const Catalogue& base, std::string_view name) {
  return Catalogue(without_record_state(base.state_, name));
}

std::string record_text(const Api& api) {
  ApiText texts;
  to_text(api, texts);
  std::string block;
  ValueOffsets value{};
  render_block(texts, block, value);
  // The block stands in the file's array one level in: every line starts
  // with two more spaces (strings hold no line feed; the writer escapes it).
  std::string text;
  text.reserve(block.size());
  for (size_t at = 0; at < block.size();) {
    size_t end = block.find('\n', at);
    end = end == std::string::npos ? block.size() : end + 1;
    text.append(block, at + 2, end - at - 2);
    at = end;
  }
  return text;
}

}  // namespace veltrane::catalogue
