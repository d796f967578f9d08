#include "service/orv_task.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "crypto/crypto_basic.h"
#include "process/child_termination.h"
#include "runtime/logger.h"
#include "service/http_error.h"

using vesk::Thread;

namespace {

// How long stop() lets request threads finish before it ends the process
// without them: well within the two seconds a service manager is promised.
constexpr std::chrono::milliseconds kShutdownGrace{1000};
// How long close_tasks() waits for a start that has forked but not yet
// recorded its task: a fork and an exec, never a read from a client. Starts
// are refused from the beginning of stop(), so a start still under way here
// has had the grace period as well.
constexpr std::chrono::milliseconds kLaunchPatience{300};

}  // namespace

OrvTask::OrvTask(const std::string& subsystem_path, const std::string& key_path,
                 const std::string& listen_address, int listen_port)
    : address(listen_address), port(listen_port), subsystem(subsystem_path) {
  init_key(key_path);
  init_thread();
}

OrvTask::~OrvTask() {
  // First: its timers start children, and take the pipes' sinks.
  restart_loop.stop();
  // Before the reader and the journal go: the loop runs their handlers.
  output_loop.stop();
  reaper.stop();
  if (thread) {
    thread->shut();
    thread->join();
  }
  close_tasks();
}

void OrvTask::init_key(const std::string& key_path) {
  auto session = std::make_unique<vesk::AES_CBC>();
  session->key.resize(32);
  session->iv.resize(16);
  // The protocol's texts in this function: peers match them byte for byte; do not correct them.
  if (RAND_bytes(session->key.data(), static_cast<int>(session->key.size())) != 1) {
    throw std::runtime_error("密钥生成失败");
  }
  if (RAND_bytes(session->iv.data(), static_cast<int>(session->iv.size())) != 1) {
    throw std::runtime_error("IV生成失败");
  }
  cipher = std::move(session);

  auto key = vesk::MyRSA::Public_Key::load(key_path);
  if (!key) throw vesk::Crypto_Basic::CryptoExp("读取公钥失败");
  public_key = std::make_unique<vesk::MyRSA::Public_Key>(std::move(key));

  key_hex = public_key->Encrypt(vesk::Crypto_Basic::bytes_to_hex(cipher->key));
  iv_hex = public_key->Encrypt(vesk::Crypto_Basic::bytes_to_hex(cipher->iv));
}

void OrvTask::init_thread() {
  thread = std::make_unique<Thread>([](Thread& t) { t.wait_change(); },
                                    [this](Thread& t) { on_start(t); },
                                    [](Thread&) { throw std::runtime_error("Event not Support."); },
                                    [this](Thread& t) { on_end(t); });
}

void OrvTask::on_start(Thread& worker) {
  try {
    serve(worker);
  } catch (const std::exception& e) {
    // Whatever cuts the start short must reach start(), which would
    // otherwise wait for it for ever; the worker loop still reports it.
    startup.failed(std::string("orvd cannot start: ") + e.what());
    throw;
  } catch (...) {
    startup.failed("orvd cannot start: an exception of unknown type");
    // The worker loop lets other types end the process.
    throw std::runtime_error("an exception of unknown type");
  }
}

void OrvTask::serve(Thread& worker) {
  // The worker uses its own pointer from here on: a stop that gives up on it
  // takes the member under the lock (end_with_stuck_worker) and leaves the
  // server itself alive.
  vesk::Http::Server* http = nullptr;
  {
    std::lock_guard lock(server_mutex);
    vesk::Http::RequestLimits limits;
    // Connections have the room that captured scripts' pipes leave.
    limits.descriptors_held_elsewhere = [this] { return output_reader.descriptors(); };
    server = std::make_unique<vesk::Http::Server>(address, port, limits);
    http = server.get();
  }
  try {
    modules = std::make_unique<vesk::Modules>(subsystem);
  } catch (const vesk::Modules::SubsystemNotExist& e) {
    std::cout << e.what() << std::endl;
    startup.failed("orvd cannot start: the subsystem directory \"" + subsystem +
                   "\" does not exist");
    worker.stop();
    return;
  }
  register_routes(http->svr);
  const std::string url = vesk::Http::url_of(*http);
  if (const auto why = listener.bind(*http)) {
    startup.failed("orvd cannot listen on " + url + ": " + *why);
    throw vesk::Http::StartServerFailed("");
  }
  // The protocol's text: peers and log readers match it byte for byte; do not correct it.
  vesk::Logger::getInstance().log(vesk::INFO, "orvd now listenning on this address: " + url);
  if (worker.check() == Thread::kWoken) {
    worker.run();
    reaper.start();
    output_loop.start();
    restart_loop.start();
    if (journal) {
      vesk::Logger::getInstance().log(vesk::INFO,
                                      "scripts' output goes to the journal too (ORVD_MODULE=...)");
    }
    launch_init();
    startup.serving();
    listener.serve(*http);
  } else {
    startup.failed("orvd was stopped before it could serve");
  }
  worker.stop_if_running();
}

void OrvTask::launch_init() {
  try {
    // Its output is kept, and still goes where it always went: the
    // daemon's own standard output and error.
    process_list.execute(modules->GetInitp("_init"), {},
                         output_reader.sink("_init", vesk::output::Echo::kToDaemon));
  } catch (const std::exception& e) {
    // Reported here for start(); the worker loop still prints it as ever.
    startup.failed(std::string("orvd cannot start the _init module: ") + e.what());
    throw;
  }
}

void OrvTask::on_end(Thread&) {
  std::unique_ptr<vesk::Http::Server> finished;
  {
    std::lock_guard lock(server_mutex);
    if (!server) return;
    finished = std::move(server);
  }
  // The protocol's text: peers and log readers match it byte for byte; do not correct it.
  vesk::Logger::getInstance().log(vesk::INFO, "Clear Orv");
  finished.reset();
  process_list.CloseAll();
}

void OrvTask::start() {
  thread->launch();
  const auto failure = startup.wait();
  if (!failure) return;
  stop();
  throw vesk::Http::StartServerFailed(*failure);
}

void OrvTask::give_up_start() {
  startup.given_up();
  // Also answers a launch() that still waits for the worker.
  thread->shut();
}

void OrvTask::stop() {
  refuse_launches();
  // Every chain has ended with the refusal: no timer of theirs runs from here
  // on, and a restart under way is refused as any start is.
  restart_loop.stop();
  // Waiting connections are closed at once, but a request being served may
  // wait in its route (a kill whose script is in uninterruptible sleep), and
  // serving ends only after it.
  const bool workers_finished = listener.stop(kShutdownGrace);
  // Nothing is to connect any more, whatever became of the request threads.
  listener.remove_socket_file();
  // Only now: a script that ends during the grace must not read as running
  // to a request still being answered.
  reaper.stop();
  if (!workers_finished && end_without_workers()) {
    std::cout.flush();
    std::fflush(nullptr);
    _exit(0);
  }
  thread->shut();
  if (!thread->join_for(kShutdownGrace)) end_with_stuck_worker();
  // A start callback cut short by an exception skips its end callback, and
  // the shut may have ended the worker before another cycle ran it: the
  // server and the start-up processes are then cleaned up here (the worker
  // is joined, so nothing else touches them).
  on_end(*thread);
}

bool OrvTask::end_without_workers() {
  {
    std::lock_guard lock(server_mutex);
    if (!server) return false;
    // Stuck request threads still use the server, and nothing will wait for
    // them: it must never be destroyed. Leaving the member empty also keeps
    // the end callback from cleaning up a second time should they finish now.
    (void)server.release();
  }
  // The end callback's and the destructor's work, in their order.
  vesk::Logger::getInstance().log(vesk::INFO, "Clear Orv");
  try {
    process_list.CloseAll();
  } catch (const std::exception& e) {
    // The protocol's text: peers and log readers match it byte for byte; do not correct it.
    std::cout << "Thread throw a exception: " << e.what() << std::endl;
  }
  close_tasks();
  return true;
}

void OrvTask::end_with_stuck_worker() {
  // Still starting up, in a call that no signal ends: a stat on a hung file
  // system, a name look-up for the address, the launch of _init. What the
  // worker holds is left to it; no script has been started through the
  // routes, which never served, and _init is launched only after those calls.
  bool had_server = false;
  {
    std::lock_guard lock(server_mutex);
    had_server = static_cast<bool>(server);
    // The worker may be binding it: never destroyed, and the end callback
    // finds nothing to clean up should the worker come back now.
    (void)server.release();
  }
  // The protocol's text: peers and log readers match it byte for byte; do not correct it.
  if (had_server) vesk::Logger::getInstance().log(vesk::INFO, "Clear Orv");
  close_tasks();
  std::cout.flush();
  std::fflush(nullptr);
  _exit(0);
}

void OrvTask::refuse_launches() {
  std::lock_guard lock(tasks_mutex);
  closing = true;
  // No chain starts a child during the stop: each ends here, all at once.
  while (!chains.empty()) end_chain(*chains.begin()->second.chain);
}

void OrvTask::close_tasks() {
  // The handles are taken out under the lock, so that no sweep or kill
  // touches them any more, and the scripts are killed and reaped outside
  // it, all together rather than one after the other.
  std::vector<boost::process::child> children;
  {
    std::lock_guard lock(tasks_mutex);
    closing = true;
    children.reserve(tasks.size());
    for (const auto& task : tasks) {
      if (auto child = task->release()) children.push_back(std::move(*child));
    }
    tasks.clear();
  }
  std::vector<boost::process::child*> killed;
  killed.reserve(children.size());
  for (boost::process::child& child : children) killed.push_back(&child);
  vesk::kill_and_reap_all(killed, std::chrono::steady_clock::now() + vesk::kKilledChildrenPatience);
  // A start that was under way kills its own script when it sees the stop
  // (end_launch); this process must not end before it has.
  std::unique_lock lock(tasks_mutex);
  launches_ended.wait_for(lock, kLaunchPatience, [&] { return launching == 0; });
}

bool OrvTask::isRunning() {
  const int state = thread->check();
  return state == Thread::kWoken || state == Thread::kRunning;
}
