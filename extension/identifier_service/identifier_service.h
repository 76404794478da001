// The process-identifier provider: a thread of its own with a loopback TCP
// listener (127.0.0.1 port 9898 in the extension) that, while the tunnel is
// connected, writes the device's persistent reporting identifier (the stored
// "PID", KRVDatapipeSettings::getPid) to each client and closes the
// connection. Nothing is read from the client; while the tunnel is down, or
// with no identifier stored, clients are closed without data. Any local
// process may read the identifier this way while the tunnel is up: that is
// the service's purpose.
//
// The extension's entry point starts the process-wide instance once and stops
// it at shutdown; the destructor stops and joins too, so the worker never
// outlives the object. Failures are written as traces (category 173) and
// never reported to callers, except a thread that cannot be created.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "core/status.h"

namespace krv {

struct PidServiceSockets;

// Where the provider listens: an IPv4 address (host byte order) and a port
// (0: any free port, for tests).
struct PidProviderEndpoint {
  uint32_t address = 0x7F000001;  // 127.0.0.1
  uint16_t port = 9898;
};

class PidProvider {
 public:
  // Whether the tunnel is connected; called on the worker thread for each
  // client.
  using ConnectedSource = std::function<bool()>;

  PidProvider(PidProviderEndpoint endpoint, ConnectedSource isConnected);
  ~PidProvider();
  PidProvider(const PidProvider&) = delete;
  PidProvider& operator=(const PidProvider&) = delete;

  // Starts the worker, which opens the listener and serves. While a worker
  // is running this only writes "PidProvider::start() - Already
  // initialized."; a worker still opening its listener is waited for first
  // (a start that came while it failed would be lost); after a worker ended
  // on a failure it is joined and a new one started. A failure status only
  // when the thread (or its wake-up descriptor) cannot be created.
  Status start();
  // Clears the running flag, wakes the worker and joins it; the listener and
  // the clients it held are closed when this returns. Returns at once when no
  // worker exists.
  void stop();

  // True while the worker serves (its listener is ready).
  bool isRunning() const { return running_.load(std::memory_order_acquire); }
  // The listener's port while the worker serves; 0 otherwise.
  uint16_t boundPort() const { return boundPort_.load(std::memory_order_acquire); }

  // The extension's instance on 127.0.0.1 port 9898. Created on first use,
  // destroyed at process exit. Its connected state comes from the shared
  // extension state once the packet-tunnel side is in this process; until
  // then no tunnel can be up here and it closes every client without data.
  static PidProvider& shared();

 private:
  enum class State : uint8_t { Stopped, Starting, Running, Ended };

  // The worker: opens the listener and serves until woken through wakeFd.
  void serve(int wakeFd);
  // One event of the listener: accepts a client, which stays only while the
  // tunnel is connected.
  void acceptPidClient(PidServiceSockets* s);
  // One event of a client: the identifier when it is still there, then close.
  void answerPidClient(PidServiceSockets* s, int client, uint32_t events);
  // Joins the worker and closes its wake-up descriptor (under lifecycleMu_).
  void joinWorker();

  const PidProviderEndpoint endpoint_;
  const ConnectedSource isConnected_;

  // Serialises start and stop (held across the join); the worker never
  // takes it, so a stop cannot wait on a worker that waits on it.
  std::mutex lifecycleMu_;
  std::thread worker_;  // under lifecycleMu_
  int wakeFd_ = -1;     // eventfd of the current worker; under lifecycleMu_
  // Starting and Stopped are set under lifecycleMu_; the worker moves
  // Starting to Running and any state it holds to Ended.
  std::atomic<State> state_{State::Stopped};
  // Signalled when the worker leaves Starting (start waits on it).
  std::mutex settledMu_;
  std::condition_variable settled_;
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> boundPort_{0};
};

}  // namespace krv
