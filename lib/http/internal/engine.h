// The engine behind every Client: one curl multi handle, whose connection
// cache all its exchanges share, run through curl's socket interface on an
// EventLoop. curl's sockets are watched by the loop, curl's timer and the
// nearest read deadline share one loop timer, and curl_multi_socket_action
// runs only the exchanges whose socket is ready (or whose timer is due), so
// one wake costs the same with 1 or 1000 exchanges in flight. The loop is
// either the engine's own, run on an engine thread, or one given by the owner
// of the process (the MCP session's loop), shared with other work.
//
// send() on the loop's thread starts the exchange there and then; from any
// other thread it hands the exchange over through a locked queue and one
// posted task per batch. Completions run on the loop's thread. At most
// ClientSettings::max_connections exchanges run at once (and curl keeps no
// more connections than that, idle ones included); the others wait in order
// and start as running ones finish, their timeouts counted from that start.
// A hop that ends in a redirect is set up for the next one by its Transfer
// and given back to curl on the same easy handle (resend), so the connection
// cache serves every hop.
//
// Lifetime: every task the engine posts holds a weak reference to it and
// does nothing once the engine is gone, so an engine may be destroyed while
// tasks it posted are still queued on a loop that does not run. Destruction
// stops an own loop and joins its thread; then every exchange not yet
// completed (in flight, queued, or refused and not yet told) completes on
// the destroying thread, and exchanges that its callbacks send meanwhile
// complete the same way.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/event_loop.h"
#include "common/result.h"
#include "http/client.h"
#include "http/internal/curl_api.h"
#include "http/internal/transfer.h"

namespace veltrane::http {

class Engine final : public Client {
 public:
  // An engine on `loop`, which someone else runs; with no `loop`, on a loop
  // of its own run by an engine thread. Error when libcurl cannot be loaded
  // or the multi handle, the loop or the thread cannot be made.
  static Result<std::unique_ptr<Engine>> create(const ClientSettings& settings, EventLoop* loop);

  // On the loop's thread, or while the loop does not run (an own loop: any
  // thread but the engine thread, and not from inside a `done` callback).
  ~Engine() override;

  void send(Request request, std::function<void(Outcome)> done) noexcept override;

 private:
  // What the loop watches for one socket number.
  struct Watch {
    bool listed = false;  // watched by the loop
    bool parked = false;  // curl is done with it for now (kept listed to save two syscalls)
    std::uint32_t events = 0;
    // Opened by on_open_socket, so its close comes through on_close_socket:
    // the only kind of socket a watch may stay parked on.
    bool close_heard = false;
  };
  // An exchange refused before it reached curl, with its answer.
  struct Refused {
    std::unique_ptr<Transfer> transfer;
    HttpError error;
  };

  Engine(const CurlApi& api, const ClientSettings& settings, EventLoop& loop,
         std::unique_ptr<EventLoop> own_loop);
  Result<void> start();

  // Posts `step` to the loop; it does nothing if the engine is gone by then.
  void post(void (Engine::*step)());

  static int on_curl_socket(CURL* easy, curl_socket_t socket, int what, void* self, void*);
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int on_close_socket(void* self, curl_socket_t socket);
  // Ends the loop's watch of `socket` (a number below watches_.size()).
  void unwatch(curl_socket_t socket);
  static int on_curl_timer(CURLM* multi, long timeout_ms, void* self);
  void watch(curl_socket_t socket, int what);
  void on_socket_ready(int socket, std::uint32_t events);
  void on_timer();

  void take_queue();
  void begin_incoming();
  void begin(std::unique_ptr<Transfer> owned) noexcept;
  void start_transfer(std::unique_ptr<Transfer> owned) noexcept;
  void start_waiting() noexcept;
  void refuse(std::unique_ptr<Transfer> owned, HttpError error) noexcept;
  void tell_refused() noexcept;
  void after_action();
  void collect();
  bool resend(Transfer& transfer) noexcept;
  void expire();
  void arm_timer();
  void finish(Transfer& transfer, Outcome outcome) noexcept;
  // A handle for the next exchange: a free one, or a fresh one with the
  // options every exchange shares; null when curl cannot make one.
  CURL* take_free_handle();
  void release_handle(Transfer& transfer) noexcept;
  void update_connection_cache();
  void shut_down() noexcept;

  const CurlApi& api_;
  const ClientSettings settings_;
  const std::size_t max_connections_;
  EventLoop& loop_;
  std::unique_ptr<EventLoop> own_loop_;
  std::thread thread_;  // runs own_loop_
  CURLM* multi_ = nullptr;
  // Posted tasks hold it weakly: expired once the engine is being destroyed.
  std::shared_ptr<char> alive_ = std::make_shared<char>();

  std::mutex mutex_;  // guards queue_
  std::vector<std::unique_ptr<Transfer>> queue_;

  // Loop thread only (or the destroying thread).
  std::vector<std::unique_ptr<Transfer>> incoming_;  // swapped with queue_, keeps its capacity
  std::size_t begun_ = 0;                            // incoming_ before this are begun
  std::vector<Refused> refused_;                     // told in a task of their own
  DeadlineList deadlines_;                           // the exchanges on the multi handle, owned
  std::size_t in_flight_ = 0;                        // how many there are
  std::deque<std::unique_ptr<Transfer>> waiting_;    // for a connection, in order
  long connection_cache_ = 0;                        // CURLMOPT_MAXCONNECTS as last set
  std::vector<CURL*> free_;                          // handles for the next exchanges
  std::vector<Watch> watches_;                       // by socket number
  bool curl_timer_armed_ = false;
  bool curl_timer_changed_ = false;
  Clock::time_point curl_timer_at_;
  EventLoop::TimerId timer_;  // the loop timer, while armed
  bool shutting_down_ = false;
};

}  // namespace veltrane::http
