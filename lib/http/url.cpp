#include "http/url.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <utility>
#include <vector>

#include "common/text.h"
#include "http/internal/idna.h"

namespace veltrane::http {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The percent-encode sets, nested as in the URL standard. Every set holds
// the C0 controls and everything above U+007E.
enum class Set { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::kC0: return false;
    case Set::kFragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::kQuery: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::kSpecialQuery: return in_set(c, Set::kQuery) || c == '\'';
    case Set::kPath: return in_set(c, Set::kQuery) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::kUserinfo:
      return in_set(c, Set::kPath) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return true;
}

// "%XX", upper-case hex.
void append_percent_encoded(std::string& out, unsigned char c) {
  out += '%';
  out += hex_digit(c >> 4, /*upper=*/true);
  out += hex_digit(c, /*upper=*/true);
}

void encode_into(std::string& out, std::string_view text, Set set) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      append_percent_encoded(out, c);
    } else {
      out += ch;
    }
  }
}

std::string encode(std::string_view text, Set set) {
  std::string out;
  encode_into(out, text, set);
  return out;
}

// `text` with %XX decoded; with `plus_is_space`, "+" as a space too.
std::string decode_percent(std::string_view text, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// ---- hosts -----------------------------------------------------------------

using Ipv6Pieces = std::array<uint16_t, 8>;

// Reads the dotted IPv4 address that ends an IPv6 address, from input[p]
// on, into the pieces from `piece` on (advanced past them). False when it
// is none, or does not fit.
bool read_embedded_ipv4(std::string_view input, size_t p, Ipv6Pieces& address, int& piece) {
  auto at = [&](size_t i) { return i < input.size() ? input[i] : '\0'; };
  if (piece > 6) return false;
  int seen = 0;
  while (p < input.size()) {
    int ipv4_piece = -1;
    if (seen > 0) {
      if (at(p) != '.' || seen >= 4) return false;
      ++p;
    }
    if (!is_digit(at(p))) return false;
    while (is_digit(at(p))) {
      int number = at(p) - '0';
      if (ipv4_piece == 0) return false;
      ipv4_piece = ipv4_piece == -1 ? number : ipv4_piece * 10 + number;
      if (ipv4_piece > 255) return false;
      ++p;
    }
    auto& slot = address[static_cast<size_t>(piece)];
    slot = static_cast<uint16_t>(slot * 0x100 + ipv4_piece);
    ++seen;
    if (seen == 2 || seen == 4) ++piece;
  }
  return seen == 4;
}

// Moves the pieces read after the "::" at `compress` (up to `piece`) to the
// end of the address.
void expand_compression(Ipv6Pieces& address, int compress, int piece) {
  int swaps = piece - compress;
  piece = 7;
  while (piece != 0 && swaps > 0) {
    std::swap(address[static_cast<size_t>(piece)],
              address[static_cast<size_t>(compress + swaps - 1)]);
    --piece;
    --swaps;
  }
}

// "[...]": the first longest run of two or more zero pieces as "::".
std::string serialize_ipv6(const Ipv6Pieces& address) {
  int best = -1;
  int best_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<size_t>(i)] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%x", address[static_cast<size_t>(i)]);
    out += buffer;
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> parse_ipv6(std::string_view input) {
  Ipv6Pieces address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) { return i < input.size() ? input[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      if (!read_embedded_ipv4(input, p - static_cast<size_t>(length), address, piece)) {
        return std::nullopt;
      }
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= input.size()) return std::nullopt;
    } else if (p < input.size()) {
      return std::nullopt;
    }
    address[static_cast<size_t>(piece)] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    expand_compression(address, compress, piece);
  } else if (piece != 8) {
    return std::nullopt;
  }
  return serialize_ipv6(address);
}

// One IPv4 part: decimal, 0x-hex or 0-octal. nullopt when not a number.
std::optional<uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit;
    if (radix == 16 && is_hex(c))
      digit = hex_value(c);
    else if (is_digit(c) && c - '0' < radix)
      digit = c - '0';
    else
      return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(digit);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // saturate: too large anyway
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value() && last.size() >= 2 &&
         (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<uint64_t> number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Host of a special URL: IPv6, IPv4 (any numeric form) or a domain
// (lower-cased; beyond ASCII converted by IDNA first).
std::optional<std::string> parse_special_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  std::string domain = ascii_lower(decode_percent(input, false));
  if (domain.empty()) return std::nullopt;
  if (std::any_of(domain.begin(), domain.end(), [](char c) { return (c & 0x80) != 0; })) {
    std::optional<std::string> ascii = domain_to_ascii(domain);
    if (!ascii || ascii->empty()) return std::nullopt;
    domain = std::move(*ascii);
  }
  for (char ch : domain) {
    if (forbidden_domain_char(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Host of a non-special URL: kept as written, bytes outside C0 encoded.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  for (char ch : input) {
    if (ch != '%' && forbidden_host_char(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  return encode(input, Set::kC0);
}

// ---- path ------------------------------------------------------------------

bool single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Path segments of a hierarchical path (leading slash already consumed),
// dot segments resolved, after `segments` (a base's, already encoded);
// serialised as "/" + joined.
std::string parse_path(std::string_view input, bool special,
                       std::vector<std::string> segments = {}) {
  std::string buffer;
  for (size_t i = 0; i <= input.size(); ++i) {
    bool end = i == input.size();
    if (end || is_slash(input[i], special)) {
      if (double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (end) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(encode(buffer, Set::kPath));
      }
      buffer.clear();
    } else {
      buffer += input[i];
    }
  }
  std::string out;
  for (const std::string& segment : segments) out += "/" + segment;
  return out;
}

std::string_view trim_controls(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  return text;
}

bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// What URL parsing reads of `text`: leading and trailing C0 controls and
// spaces trimmed, tabs and line breaks removed.
std::string cleaned(std::string_view text) {
  std::string input;
  for (char c : trim_controls(text)) {
    if (!is_tab_or_newline(c)) input += c;
  }
  return input;
}

// The length of the scheme that `input` starts with (a letter, then
// letters, digits, "+", "-", ".", up to ":"); 0 when it starts with none.
size_t scheme_length(std::string_view input) {
  if (input.empty() || !is_alpha(input[0])) return 0;
  size_t length = 1;
  while (length < input.size() &&
         (is_alpha(input[length]) || is_digit(input[length]) || input[length] == '+' ||
          input[length] == '-' || input[length] == '.')) {
    ++length;
  }
  return length < input.size() && input[length] == ':' ? length : 0;
}

// The directory of a special URL's `path`: its segments but the last.
std::vector<std::string> directory_of(std::string_view path) {
  std::vector<std::string> segments;
  for (size_t start = 1; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) break;  // the last segment is left out
    segments.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

bool is_token_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// The userinfo of `authority` (before its last "@") encoded into `url`;
// returns what follows it.
std::string_view take_userinfo(std::string_view authority, Url& url) {
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return authority;
  std::string_view userinfo = authority.substr(0, at);
  size_t split = userinfo.find(':');
  url.username = encode(userinfo.substr(0, split), Set::kUserinfo);
  if (split != std::string_view::npos) {
    url.password = encode(userinfo.substr(split + 1), Set::kUserinfo);
  }
  return authority.substr(at + 1);
}

// "host[:port]" cut in two; a colon inside brackets belongs to the host.
struct HostPort {
  std::string_view host;
  std::optional<std::string_view> port;
};

HostPort split_host_port(std::string_view authority) {
  size_t close = authority.rfind(']');
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) {
    return {authority, std::nullopt};
  }
  return {authority.substr(0, colon), authority.substr(colon + 1)};
}

// Sets `url.port` from the digits `port` (empty: none), left empty for the
// scheme's default port. False when it is no port number.
bool set_port(std::string_view port, Url& url) {
  if (port.empty()) return true;
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  size_t first = port.find_first_not_of('0');
  std::string digits = first == std::string_view::npos ? "0" : std::string(port.substr(first));
  if (digits.size() > 5 || std::stoul(digits) > 65535) return false;
  if (static_cast<int>(std::stoul(digits)) != default_port(url.scheme)) url.port = digits;
  return true;
}

// The host and port of `authority` (its userinfo taken off) into `url`.
// False when they are none the scheme takes.
bool set_host_and_port(std::string_view authority, bool special, Url& url) {
  const HostPort parts = split_host_port(authority);
  const bool has_userinfo = !url.username.empty() || !url.password.empty();
  if (url.scheme == "file") {
    if (parts.port || has_userinfo) return false;
    if (parts.host.empty()) return true;
    std::optional<std::string> parsed = parse_special_host(parts.host);
    if (!parsed) return false;
    url.host = *parsed == "localhost" ? "" : *parsed;
    return true;
  }
  if (parts.host.empty()) {
    if (special || parts.port || has_userinfo) return false;
  } else {
    std::optional<std::string> parsed =
        special ? parse_special_host(parts.host) : parse_opaque_host(parts.host);
    if (!parsed) return false;
    url.host = std::move(*parsed);
  }
  return set_port(parts.port.value_or(""), url);
}

// Takes the authority off the front of `rest` (after the scheme, without
// query and fragment) into `url`: nothing when it has none. nullopt when it
// is not one the scheme takes; else whether there was one.
std::optional<bool> take_authority(std::string_view& rest, bool special, Url& url) {
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
  } else if (rest.size() >= 2 && is_slash(rest[0], special) && is_slash(rest[1], special)) {
    rest.remove_prefix(2);
  } else {
    return false;
  }
  size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end], special)) ++end;
  std::string_view authority = take_userinfo(rest.substr(0, end), url);
  rest = rest.substr(end);
  if (!set_host_and_port(authority, special, url)) return std::nullopt;
  return true;
}

// The path `rest` (what follows the authority) into `url`.
void set_path(std::string_view rest, bool special, bool has_authority, Url& url) {
  if (special) {
    // A path always starts with "/": the first slash (if any) opens it.
    if (!rest.empty() && is_slash(rest.front(), true)) rest.remove_prefix(1);
    url.path = parse_path(rest, true);
  } else if (has_authority || (!rest.empty() && rest.front() == '/')) {
    url.path = rest.empty() ? "" : parse_path(rest.substr(1), false);
  } else {
    url.path = encode(rest, Set::kC0);  // opaque path
  }
}

// Takes the fragment (into `url`, encoded) and the query (returned, as it
// is) off the end of `rest`.
std::optional<std::string_view> take_query_and_fragment(std::string_view& rest, Url& url) {
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), Set::kFragment);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  return query;
}

// parse_url of text already cleaned().
std::optional<Url> parse_cleaned(std::string_view input) {
  const size_t colon = scheme_length(input);
  if (colon == 0) return std::nullopt;

  Url url;
  url.scheme = ascii_lower(input.substr(0, colon));
  const bool special = is_special(url.scheme);
  std::string_view rest = input.substr(colon + 1);

  // Fragment and query come off the end first.
  std::optional<std::string_view> query = take_query_and_fragment(rest, url);
  std::optional<bool> has_authority = take_authority(rest, special, url);
  if (!has_authority) return std::nullopt;
  set_path(rest, special, *has_authority, url);
  if (query) url.query = encode(*query, special ? Set::kSpecialQuery : Set::kQuery);
  return url;
}

// A reference without scheme and authority (`rest`, cleaned) read against
// the http(s) URL `base`: a path, a query or a fragment, each taking the
// base's parts before it.
Url join_relative(const Url& base, std::string_view rest) {
  Url url;
  url.scheme = base.scheme;
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.port = base.port;
  std::optional<std::string_view> query = take_query_and_fragment(rest, url);
  if (rest.empty()) {
    url.path = base.path;
    url.query = query ? encode(*query, Set::kSpecialQuery) : base.query;
    return url;
  }
  if (is_slash(rest.front(), true)) {
    url.path = parse_path(rest.substr(1), true);
  } else {
    url.path = parse_path(rest, true, directory_of(base.path));
  }
  if (query) url.query = encode(*query, Set::kSpecialQuery);
  return url;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) { return parse_cleaned(cleaned(text)); }

std::optional<Url> join_url(const Url& base, std::string_view reference) {
  const std::string input = cleaned(reference);
  if ((base.scheme != "http" && base.scheme != "https") || base.host.empty()) {
    return parse_cleaned(input);
  }
  std::string_view rest = input;
  if (const size_t length = scheme_length(input); length != 0) {
    // Another scheme starts afresh; the base's own leaves its authority out
    // unless two slashes follow ("http:/x" is the path /x at the base).
    if (ascii_lower(rest.substr(0, length)) != base.scheme) return parse_cleaned(input);
    rest.remove_prefix(length + 1);
  }
  if (rest.size() >= 2 && is_slash(rest[0], true) && is_slash(rest[1], true)) {
    return parse_cleaned(base.scheme + ":" + std::string(rest));
  }
  return join_relative(base, rest);
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  bool authority = is_special(scheme) || !host.empty() || !username.empty() || !port.empty();
  if (authority) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (!port.empty()) out += ":" + port;
  } else if (path.size() >= 2 && path[0] == '/' && path[1] == '/') {
    out += "/.";  // keeps "//" in the path from reading as an authority
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

namespace {

// Where the password of the userinfo of `url` stands: scheme ":" then any
// slashes, then the authority up to the path, query or fragment; its
// userinfo ends at the last "@", the password after the first ":" of the
// userinfo. Nothing when it has none.
std::optional<std::pair<size_t, size_t>> password_span(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  size_t start = colon + 1;
  while (start < url.size() && (url[start] == '/' || url[start] == '\\')) ++start;
  size_t end = start;
  while (end < url.size() && url[end] != '/' && url[end] != '\\' && url[end] != '?' &&
         url[end] != '#') {
    ++end;
  }
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  size_t sep = authority.substr(0, at).find(':');
  if (sep == std::string_view::npos || sep + 1 == at) return std::nullopt;
  return std::pair{start + sep + 1, start + at};
}

}  // namespace

std::string mask_url_password(std::string_view url) {
  std::string without_breaks;
  if (std::any_of(url.begin(), url.end(), is_tab_or_newline)) {
    std::remove_copy_if(url.begin(), url.end(), std::back_inserter(without_breaks),
                        is_tab_or_newline);
    url = without_breaks;
  }
  std::optional<std::pair<size_t, size_t>> span = password_span(url);
  if (!span) return std::string(url);
  std::string out(url.substr(0, span->first));
  out += "***";
  out.append(url.substr(span->second));
  return out;
}

std::string_view mask_url_password(std::string_view url, std::string& scratch) {
  if (std::none_of(url.begin(), url.end(), is_tab_or_newline) && !password_span(url)) return url;
  scratch = mask_url_password(url);
  return scratch;
}

std::string url_password(std::string_view url) {
  std::optional<std::pair<size_t, size_t>> span = password_span(url);
  if (!span) return {};
  return percent_decode(url.substr(span->first, span->second - span->first));
}

void append_form_pair(std::string& query, std::string_view name, std::string_view value) {
  auto append = [&query](std::string_view text) {
    for (char ch : text) {
      auto c = static_cast<unsigned char>(ch);
      if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
        query += ch;
      } else if (ch == ' ') {
        query += '+';
      } else {
        append_percent_encoded(query, c);
      }
    }
  };
  if (!query.empty()) query += '&';
  append(name);
  query += '=';
  append(value);
}

std::string form_decode(std::string_view text) { return decode_percent(text, true); }

std::string percent_decode(std::string_view text) { return decode_percent(text, false); }

void append_path_segment(std::string& path, std::string_view text) {
  for (char ch : text) {
    if (is_alpha(ch) || is_digit(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      path += ch;
    } else {
      append_percent_encoded(path, static_cast<unsigned char>(ch));
    }
  }
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool is_valid_header_name(std::string_view name) { return is_token(name); }

bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

namespace {

// `c` in lower case, with "_" read as "-" when `underscore_as_dash`.
char folded_name_char(char c, bool underscore_as_dash) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return underscore_as_dash && c == '_' ? '-' : c;
}

bool names_match(std::string_view a, std::string_view b, bool underscore_as_dash) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (folded_name_char(a[i], underscore_as_dash) != folded_name_char(b[i], underscore_as_dash)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_framing_or_routing_header(std::string_view name, bool underscore_as_dash) {
  static constexpr std::string_view kNames[] = {
      "host",       "content-length", "transfer-encoding", "te",     "trailer",
      "connection", "keep-alive",     "upgrade",           "expect",
  };
  constexpr std::string_view kProxy = "proxy-";
  if (name.size() >= kProxy.size() &&
      names_match(name.substr(0, kProxy.size()), kProxy, underscore_as_dash)) {
    return true;
  }
  return std::any_of(std::begin(kNames), std::end(kNames), [&](std::string_view known) {
    return names_match(name, known, underscore_as_dash);
  });
}

bool same_header_name(std::string_view a, std::string_view b) {
  return names_match(a, b, /*underscore_as_dash=*/true);
}

}  // namespace veltrane::http
