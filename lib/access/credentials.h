// credentials: the user's keys for the APIs of the catalogue, kept in
// credentials.json beside api.json, in the directory of the files beside the
// executable (home/directory.h). No tool reads or writes that file, so the
// model never sees a key.
//
// The file holds a JSON array of entries, each binding headers and query
// parameters, or a login, to one origin (origin.h):
//
//   [{"origin": "https://api.github.com",
//     "headers": {"Authorization": "Bearer ${GITHUB_TOKEN}"}},
//    {"origin": "https://api.openweathermap.org", "query": {"appid": "${OWM_KEY}"}},
//    {"origin": "https://jira.example", "basic": {"username": "me", "password": "${PW}"}},
//    {"origin": "https://api.spotify.com",
//     "oauth2": {"tokenUrl": "https://accounts.spotify.com/api/token",
//                "clientId": "${SPOTIFY_ID}", "clientSecret": "${SPOTIFY_SECRET}"}}]
//
// `headers` and `query` are objects whose values are strings. `basic`
// ({"username", "password"}; the user name without ":") sends
// "Authorization: Basic ..." (RFC 7617). `oauth2` ({"tokenUrl", "clientId",
// "clientSecret", and optionally "scope", "audience" and "clientAuth":
// "basic" or "post"}) sends "Authorization: Bearer TOKEN" with a token of
// the client-credentials grant (oauth2_token.h); its token URL must be https
// but at a loopback address. An entry binds something (a member of
// `headers` or `query`, or a login), has one login at most, and no
// Authorization header beside a login; no other key is allowed, and no
// origin may appear twice. In a value (the members of the logins too, but
// clientAuth), ${NAME} is replaced by the environment variable NAME of this
// process and $$ by a single $. An entry whose variable is not set is not
// used: one WARN names its origin and the variable, never a value. A file
// that group or others can read gets one WARN suggesting chmod 600 and is
// used all the same. A file that someone else could change is refused, as
// ssh refuses such keys: one that group or others can write, or that belongs
// to another user than this process's or root, or whose directory (that of
// the name, and that of the file when the name is a symbolic link) group or
// others can write or another user owns. No error shows a value, nor the
// user name and password, query values or fragment of an origin.
//
// A stored-API call whose URL has an entry's origin carries that entry
// (api_invoker.h); the HTTP client sends it to that origin alone and shows
// none of its values (client.h), and the call log masks it (call_log.h). A
// reload that leaves an OAuth2 login as it was keeps its token.
//
// init() loads the file at start-up: with none there, nothing changes and
// nothing is logged; an invalid one is the Error "credentials.json: REASON".
// reload() loads it again once the watch saw it change: an invalid file then
// keeps the credentials in use, with one WARN; a removed one ends them.
// Each load publishes an immutable set of entries; for_url() takes it under
// a lock held only for a pointer copy, never during a load, and with no
// entries costs one atomic load.
//
// Rotation: reload_soon() runs the reload on a thread of its own (started by
// the first), never behind a change of the catalogue that waits for another
// process's lock. A call that starts while a reload it asked for is pending
// runs once that reload has published (when_current()), so a key replaced
// on disk is used by the next call that starts after the watch reported it.
// Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/oauth2_token.h"
#include "common/result.h"
#include "home/watch.h"
#include "http/origin.h"

namespace veltrane::credentials {

// The file's name, in the directory of the files beside the executable.
inline constexpr std::string_view kFileName = "credentials.json";

// The value of an environment variable, nothing when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// One entry as the file gives it: what it binds (a `basic` login as its
// Authorization header) and its OAuth2 login, if it has one.
struct Entry : http::OriginBound {
  std::optional<oauth2_token::Settings> oauth2;
};

struct Parsed {
  std::vector<Entry> entries;         // in file order, unused ones left out
  std::vector<std::string> warnings;  // one per entry left out
};

// Reads the file's text. Error: the reason, naming the line and column
// (JSON syntax) or the entry at fault ("entry 2 (https://x.example): ...");
// no reason shows a value.
Result<Parsed> parse(std::string_view text, const Environment& environment);

// What a server would make of the credentials file at `path`: nothing when
// there is none; else the number of entries it would use and the WARN texts
// of its load, in order. Error: the reason a server would refuse it (as
// init() gives it, without the "credentials.json: " prefix).
struct Check {
  size_t in_use = 0;
  std::vector<std::string> warnings;
};
Result<std::optional<Check>> check_file(const std::string& path);

// "credentials for N origin(s)": how a load's log line and the check name
// the entries in use.
std::string in_use_text(size_t count);

// Loads credentials.json at start-up (see above).
Result<void> init();

// Loads it again after a change (see above), on the calling thread.
void reload();

// The file for the watch that asks for reload_soon() (home/watch.h): a
// change of the directory's mode or owner counts, since it decides whether
// the file may be used. Nothing when the directory cannot be located.
std::optional<home::WatchedFile> watched_file();

// Asks for reload() on the credentials' own thread, after the watch reported
// a change. Never blocks.
void reload_soon();

// True when no reload asked for is still to publish: one atomic comparison.
bool is_current();

// Runs `call` once every reload asked for so far has published: at once on
// the calling thread when none is pending, else on the credentials' thread
// after the reload (a reload that fails keeps the entries in use, and still
// releases the calls). `call` must not throw.
void when_current(std::function<void()> call);

// What requests to one origin carry: `bound`, and for an OAuth2 login the
// source of its token, which fills in the value of bound's Authorization
// header (empty here; it names the header for the request's log line) for
// each request (oauth2_token::send).
struct Login {
  http::OriginBound bound;
  std::shared_ptr<oauth2_token::Source> token;
};

// The login for the origin of `url`, null when there is none.
std::shared_ptr<const Login> for_url(const http::Url& url);

}  // namespace veltrane::credentials
