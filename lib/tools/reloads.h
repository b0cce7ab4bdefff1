// reloads: the one watch on the files beside the executable (home/watch.h),
// and what the server does when it says that api.json or credentials.json
// may have changed on disk.
//
// - api.json: reloaded on a worker of the pool (api_store::refresh), which
//   never waits for a change that waits for the file lock or saves; when the
//   catalogue changed, `announce` runs (the session's tools/list_changed).
//   One reload at a time; events meanwhile ask for one more.
// - credentials.json: credentials::reload_soon(), on the credentials' own
//   thread.
//
// Neither queues behind add_or_update_api or remove_api, which run on the
// catalogue thread and may each wait up to 5 s for another process's lock.
//
// watch() starts watching the files that the store and the credentials
// name (api_store::watched_files, credentials::watched_file), so that a
// change from then on is caught up with; start() installs the watch on the
// loop; catch_up() takes the events that are pending now: the session calls
// it after every read of its input, so that a call sent after a change on
// disk sees it (credentials::when_current). start() and catch_up() on the
// loop's thread; catch_up() does nothing before start(). Nothing here fails:
// a reload that cannot be scheduled is asked for again by the next event.
#pragma once

#include <functional>

#include "common/event_loop.h"
#include "common/thread_pool.h"

namespace veltrane::reloads {

// Watches the files beside the executable from now on. Call once, after
// api_store::init(), before start().
void watch();

// Watches on `loop` (running or not yet running); api.json is reloaded on
// `pool`. Call once, after watch(). `loop` and `pool` outlive the process's
// use of them.
void start(EventLoop& loop, ThreadPool& pool, std::function<void()> announce);

// Reads the watch's pending events at once and asks for their reloads: one
// non-blocking read when there are none.
void catch_up();

}  // namespace veltrane::reloads
