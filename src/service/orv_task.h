#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "crypto/aes_cbc.h"
#include "crypto/public_key.h"
#include "front_door/http_server.h"
#include "front_door/listener.h"
#include "modules/modules.h"
#include "output/journal.h"
#include "output/output_reader.h"
#include "output/output_store.h"
#include "process/child_reaper.h"
#include "process/process_list.h"
#include "process/process_task.h"
#include "process/task.h"
#include "runtime/event_loop.h"
#include "runtime/thread.h"
#include "service/module_counts.h"
#include "service/start_outcome.h"

// The daemon's service: the HTTP control interface on a worker thread, the
// session keys, the start-up processes, the scripts started through the
// interface and the module store. Owned by one shared owner in main().
class OrvTask : public vesk::ITask {
 public:
  // Draws the session key and IV and loads the operator's public key; throws
  // when the key cannot be read or used.
  OrvTask(const std::string& subsystem_path, const std::string& key_path,
          const std::string& listen_address, int listen_port);
  ~OrvTask();
  OrvTask(const OrvTask&) = delete;
  OrvTask& operator=(const OrvTask&) = delete;

  // Returns once the server listens and the _init script has been launched,
  // or once the start is given up (give_up_start). When the service cannot
  // serve, whatever the reason (no subsystem directory or one that cannot be
  // examined, the address cannot be bound, no _init script or it cannot be
  // launched, no descriptor left, ...), it stops everything it started and
  // throws vesk::Http::StartServerFailed with the reason.
  void start() override;
  // Stops the server and the worker and joins it. Safe at any moment after
  // start(), also while the worker has not reached listen() yet. When request
  // threads are still stuck in a read after a short grace period, it does the
  // shutdown's cleanup itself and ends the process with status 0 instead.
  void stop() override;
  bool isRunning() override;
  // Makes a start() under way, or the next one, return at once as if the
  // service served; call stop() next, which ends whatever did start. Safe
  // from any thread, at any moment.
  void give_up_start();

 private:
  void init_key(const std::string& key_path);
  void init_thread();

  // Reports every failure to start(), whatever its type.
  void on_start(vesk::Thread& thread);
  // Builds the server and the module store, listens, launches _init and
  // serves until stopped.
  void serve(vesk::Thread& thread);
  // Launches the _init module's run script; a failure is also reported to start().
  void launch_init();
  void on_end(vesk::Thread& thread);
  // The end of stop() when request threads do not finish: false when the
  // worker's end callback has the server already (it then finishes normally).
  bool end_without_workers();
  // The end of stop() when the worker does not finish its start-up: ends the
  // process with status 0, touching nothing the worker may hold.
  [[noreturn]] void end_with_stuck_worker();
  // Refuses every start from now on (begin_launch); a start under way kills
  // its script when it ends.
  void refuse_launches();
  // Refuses further starts, kills every started script and reaps them all,
  // none under the lock; then waits briefly for starts under way.
  void close_tasks();

  void register_routes(httplib::Server& svr);
  void handle_clear(const httplib::Request& req, httplib::Response& res);
  void handle_get_key(const httplib::Request& req, httplib::Response& res);
  void handle_get_iv(const httplib::Request& req, httplib::Response& res);
  void handle_get_list(const httplib::Request& req, httplib::Response& res);
  void handle_start(const httplib::Request& req, httplib::Response& res);
  void handle_kill(const httplib::Request& req, httplib::Response& res);
  void handle_list_mods(const httplib::Request& req, httplib::Response& res);
  void handle_crt_mod(const httplib::Request& req, httplib::Response& res);
  void handle_del_mod(const httplib::Request& req, httplib::Response& res);
  // This implementation's addition, read-only: state, exit status and times
  // of every task and start-up process, sealed like list_mods.
  void handle_status(const httplib::Request& req, httplib::Response& res);
  // This implementation's addition: forgets ended tasks, one by its pid and
  // start time as the status route shows them, or all that ended (before a
  // time); a running task never. Answers {"removed":N}, sealed.
  void handle_forget(const httplib::Request& req, httplib::Response& res);
  // On a Unix socket only: the status document, unsealed, for monitoring
  // without the operator's key; the socket's mode has admitted the caller,
  // whom the kernel names. Read-only, like status.
  void handle_local_status(const httplib::Request& req, httplib::Response& res);
  // The status document as handle_status seals it.
  std::string status_document();
  // This implementation's addition: what a captured script wrote, from an
  // offset, named by its pid and start; or which scripts of a pid or module
  // have output kept. Sealed.
  void handle_output(const httplib::Request& req, httplib::Response& res);

  // Decrypts a request body and parses it as one JSON document.
  nlohmann::json open_envelope(const httplib::Request& req) const;
  // Starts the module's script; `caller` as the log lines name it, for the
  // start's audit line; `kept` captures its output (else /dev/null). With a
  // policy, the script is started again as it says each time it ends.
  void launch_module(const std::string& module, const std::string& caller, bool kept = false,
                     const std::optional<vesk::RestartPolicy>& restart = std::nullopt);
  // A task for the module's script, not started, its ends watched; throws
  // when it has none.
  std::shared_ptr<vesk::ProcessTask> module_task(const std::string& module, bool kept);
  // Bracket a start: refused once the stop has begun, so that no script is
  // forked behind its back; end_launch() adds the task when there is one.
  // A task launched while the stop began is killed and reaped instead, and
  // the start fails with "orvd is stopping".
  void begin_launch();
  void end_launch(std::shared_ptr<vesk::ProcessTask> task, const std::string& caller = {});
  std::string list_tasks();
  // The reaper's sweep: the running test of every start-up process and of
  // the tasks whose child has ended, each under the lock the routes take for
  // it (every task still taken for running when the kernel cannot name them).
  void reap_ended_children();
  // Tests the listed running task whose child is `pid` when there is one:
  // +1 when its end was noted, 0 when no task of the list owns it, -1 when
  // its test did not reap it. Under tasks_mutex.
  int note_end_of(pid_t pid);
  // The running test of every task not known to have ended, each under the
  // lock on its own; whether an end was noted.
  bool test_every_running_task();
  // Called by a route once it has reaped a child it took out of the list:
  // wakes the reaper if it left that child, and those that ended behind it,
  // to this route.
  void route_reaped(pid_t pid);
  // Keeps at most vesk::kMaxEndedTasks ended tasks, moving the oldest ended
  // out into `dropped`, to be destroyed once the lock is released; called
  // under tasks_mutex wherever an end is noted. Returns how many.
  std::size_t bound_ended_tasks(std::vector<std::shared_ptr<vesk::ProcessTask>>& dropped);
  // The log line of a bound that dropped tasks; called without the lock.
  static void log_bounded(std::size_t dropped);
  // Restart chains (orv_restarts.cpp); all but restart_chain() under tasks_mutex.
  struct LiveChain;
  // A new chain for a start of `module`, not yet listed.
  std::shared_ptr<vesk::RestartChain> new_chain(const std::string& module,
                                                const vesk::RestartPolicy& policy);
  // The chain's own word that it waits (its timer is set) or ended by itself.
  void chain_changed(vesk::RestartChain& chain);
  // The timer of a waiting chain: starts its next child. Takes the lock.
  void restart_chain(std::uint64_t id);
  // Ends a chain that runs or waits: no child is started any more. A
  // `caller` that ended it gets an audit line.
  void end_chain(vesk::RestartChain& chain, const std::string& caller = {},
                 const char* how = "killed");
  // Ends the chain of `task`, a child of it that the operator's kill names:
  // the running one, or any ended one still listed.
  void end_chain_of(const vesk::ProcessTask& task, const std::string& caller);
  // Ends every chain of the module, which is deleted; their running
  // children run on, as scripts of a deleted module do.
  void end_chains_of_module(const std::string& module, const std::string& caller);
  // The kill route's "chain" member: ends that chain, killing its child.
  void kill_chain(const nlohmann::json& doc, const std::string& caller, httplib::Response& res);
  // Before a restart: moves the chain's oldest children still listed into
  // `dropped`, leaving room for one more within the number it keeps listed.
  void trim_chain_children(LiveChain& live,
                           std::vector<std::shared_ptr<vesk::ProcessTask>>& dropped);
  // The status document's "chains" (every chain that runs or waits, or has
  // a child listed), copied under the lock and written without it, and its
  // "chain_counters" member.
  std::vector<vesk::ChainSnapshot> chain_snapshots(
      const std::vector<const vesk::RestartChain*>& listed) const;
  static std::string chains_json(const std::vector<vesk::ChainSnapshot>& chains);
  std::string chain_counters_json() const;
  // Counts the ends of `task`'s children and queues their audit lines, from
  // whichever running test notes them (all run under tasks_mutex).
  void watch_ends(vesk::ProcessTask& task);
  // Writes the queued audit lines, in the order they were queued; called
  // without tasks_mutex.
  void log_ends();
  // The module whose run script a task runs ("" for another command).
  static std::string_view module_of(const vesk::ProcessTask& task);
  // The output part of the status document: the store's totals.
  std::string output_totals_json() const;

  std::unique_ptr<vesk::Thread> thread;
  std::unique_ptr<vesk::Http::Server> server;  // guarded by server_mutex
  std::string address;
  int port;
  std::unique_ptr<vesk::AES_CBC> cipher;
  std::unique_ptr<vesk::MyRSA::Public_Key> public_key;
  std::string subsystem;
  vesk::ProcessList process_list;
  std::vector<std::shared_ptr<vesk::ProcessTask>> tasks;  // guarded by tasks_mutex
  std::unique_ptr<vesk::Modules> modules;
  std::string key_hex;
  std::string iv_hex;
  // When the service was made: the daemon's start as the status route reports it.
  const std::chrono::system_clock::time_point started_at = std::chrono::system_clock::now();

  // Guards server: the end callback and a stop that gives up on stuck request
  // threads must not both clean up.
  std::mutex server_mutex;
  vesk::Http::Listener listener;
  // Tells start() whether the start callback reached serving.
  vesk::Http::StartOutcome startup;
  // Guards tasks and every task in it, launching and closing, the module
  // counts and the ends to log: a listing never
  // reads the vector while it changes, and no two requests stop one task at
  // once. Never held across a wait for a child: a script in uninterruptible
  // sleep would hold up every route and the stop.
  std::mutex tasks_mutex;
  std::condition_variable launches_ended;
  int launching = 0;     // starts between begin_launch() and end_launch()
  bool closing = false;  // the stop has begun
  // Children that a route killed and reaps outside the lock: the reaper
  // leaves them to it rather than test every task.
  std::vector<pid_t> reaped_by_routes;
  bool reaper_waits_for_route = false;
  // Every module's starts and ends since the daemon started, whatever the
  // lists have forgotten; guarded by tasks_mutex.
  vesk::Http::ModuleCounts module_counts;
  // Audit lines of starts, kills and ends, queued under tasks_mutex where
  // the event happens, so that a script's start always comes before its end,
  // and written once it is released.
  std::vector<std::string> audit_lines;
  // Held by log_ends() from taking the queued lines until they are written,
  // so that two writers keep their order; taken before tasks_mutex, never
  // while holding it.
  std::mutex audit_writing;
  // What captured scripts write: the store, the loop whose thread reads
  // every pipe, the journal when orvd's own output goes there, and the
  // reader. The loop is stopped before the reader and the journal go.
  std::shared_ptr<vesk::output::OutputStore> output_store =
      std::make_shared<vesk::output::OutputStore>();
  vesk::EventLoop output_loop{"output-reader"};
  std::unique_ptr<vesk::output::Journal> journal =
      vesk::output::Journal::connected() ? std::make_unique<vesk::output::Journal>() : nullptr;
  vesk::output::OutputReader output_reader{output_store, output_loop, journal.get()};
  // The chains of restarts that run or wait, by id, and whether their
  // children's output is kept; a chain that ended lives on in its listed
  // children. Guarded by tasks_mutex, as is everything in a chain.
  struct LiveChain {
    std::shared_ptr<vesk::RestartChain> chain;
    bool kept = false;
    // Its children in start order, at most as many as it keeps listed:
    // those forgotten meanwhile have expired.
    std::deque<std::weak_ptr<vesk::ProcessTask>> children;
  };
  std::map<std::uint64_t, LiveChain> chains;
  std::atomic<std::uint64_t> next_chain_id{1};
  // The one timer of every waiting chain: starts their next children, and
  // writes the chains' log lines outside the lock.
  vesk::EventLoop restart_loop{"restarts"};
  // Reaps ended children while serving. Declared last so that it is stopped
  // before any of the children it reaches is destroyed.
  vesk::ChildReaper reaper{[this] { reap_ended_children(); }};
};
