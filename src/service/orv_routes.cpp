// The nine routes of the control interface and their handlers, and the
// status and forget routes this implementation adds (their handlers are in
// orv_status.cpp and orv_forget.cpp).
#include <optional>

#include "front_door/request_limits.h"
#include "process/child_termination.h"
#include "process/listed_tasks.h"
#include "runtime/logger.h"
#include "service/audit_log.h"
#include "service/envelope.h"
#include "service/orv_task.h"
#include "service/output_request.h"
#include "service/restart_request.h"

namespace {

// The answers and log lines of this file are the protocol's: peers and log readers match
// them byte for byte; do not correct them.
constexpr const char* kPlain = "text/plain";

void answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, kPlain);
}

using vesk::Http::module_member;
using vesk::Http::pid_member;

}  // namespace

void OrvTask::register_routes(httplib::Server& svr) {
  using httplib::Request;
  using httplib::Response;
  svr.Post("/api/v1/clear", [this](const Request& q, Response& r) { handle_clear(q, r); });
  svr.Get("/api/v1/get_key", [this](const Request& q, Response& r) { handle_get_key(q, r); });
  svr.Get("/api/v1/get_iv", [this](const Request& q, Response& r) { handle_get_iv(q, r); });
  svr.Get("/api/v1/get_list", [this](const Request& q, Response& r) { handle_get_list(q, r); });
  svr.Post("/api/v1/start", [this](const Request& q, Response& r) { handle_start(q, r); });
  svr.Post("/api/v1/kill", [this](const Request& q, Response& r) { handle_kill(q, r); });
  svr.Get("/api/v1/list_mods", [this](const Request& q, Response& r) { handle_list_mods(q, r); });
  svr.Post("/api/v1/crt_mod", [this](const Request& q, Response& r) { handle_crt_mod(q, r); });
  svr.Post("/api/v1/del_mod", [this](const Request& q, Response& r) { handle_del_mod(q, r); });
  svr.Get("/api/v1/status", [this](const Request& q, Response& r) { handle_status(q, r); });
  svr.Post("/api/v1/forget", [this](const Request& q, Response& r) { handle_forget(q, r); });
  if (vesk::Http::unix_socket_path(address)) {
    svr.Get("/api/v1/local_status",
            [this](const Request& q, Response& r) { handle_local_status(q, r); });
  }
  svr.Post("/api/v1/output", [this](const Request& q, Response& r) { handle_output(q, r); });
  // Without it, Nagle's algorithm and delayed ACKs hold every answer on a
  // kept-alive connection back by about 40 ms.
  svr.set_tcp_nodelay(true);
  vesk::Http::limit_requests(svr);
}

nlohmann::json OrvTask::open_envelope(const httplib::Request& req) const {
  return vesk::Http::open_envelope(*cipher, req.body);
}

void OrvTask::handle_clear(const httplib::Request&, httplib::Response& res) {
  try {
    process_list.check_and_clear();
    res.set_content("OK", kPlain);
  } catch (const std::exception& e) {
    res.set_content(e.what(), kPlain);
  }
}

void OrvTask::handle_get_key(const httplib::Request&, httplib::Response& res) {
  res.set_content(key_hex, kPlain);
}

void OrvTask::handle_get_iv(const httplib::Request&, httplib::Response& res) {
  res.set_content(iv_hex, kPlain);
}

void OrvTask::handle_get_list(const httplib::Request&, httplib::Response& res) {
  res.set_content(cipher->encrypt(process_list.print()), kPlain);
}

std::shared_ptr<vesk::ProcessTask> OrvTask::module_task(const std::string& module, bool kept) {
  const std::string script = modules->get_mod_init_path(module);
  if (!vesk::Modules::is_exist(script)) throw vesk::Modules::InitScriptNotExist(script);
  if (kept && !output_reader.has_room()) {
    // The protocol's addition: clients may match it.
    throw std::runtime_error(
        "too many captured scripts hold orvd's descriptors (" +
        std::to_string(output_reader.descriptors()) +
        "; they may use half of its descriptor limit): kill or forget some, raise LimitNOFILE, "
        "or start this one without \"output\": \"keep\"");
  }
  auto task = kept ? std::make_shared<vesk::ProcessTask>(
                         "bash " + script + vesk::output::kCapturedRedirections, "bash",
                         std::vector<std::string>{script}, vesk::ProcessTask::Output::Capture,
                         output_reader.sink(module))
                   : std::make_shared<vesk::ProcessTask>("bash " + script + " 1>/dev/null", "bash",
                                                         std::vector<std::string>{script},
                                                         vesk::ProcessTask::Output::Discard);
  watch_ends(*task);
  return task;
}

void OrvTask::launch_module(const std::string& module, const std::string& caller, bool kept,
                            const std::optional<vesk::RestartPolicy>& restart) {
  auto task = module_task(module, kept);
  if (restart) task->join_chain(new_chain(module, *restart));
  // Launched outside the lock: a task nobody else can see yet needs none, and
  // a slow fork must not hold up listings and kills.
  begin_launch();
  try {
    task->start();
  } catch (...) {
    end_launch(nullptr);
    throw;
  }
  end_launch(std::move(task), caller);
}

void OrvTask::begin_launch() {
  std::lock_guard lock(tasks_mutex);
  if (closing) throw std::runtime_error("orvd is stopping");
  ++launching;
}

void OrvTask::end_launch(std::shared_ptr<vesk::ProcessTask> task, const std::string& caller) {
  // Declared before the lock, so that tasks the bound drops are destroyed
  // after it is released.
  std::vector<std::shared_ptr<vesk::ProcessTask>> dropped;
  std::size_t bounded = 0;
  std::unique_lock lock(tasks_mutex);
  vesk::RestartChain* const chain = task ? task->chain() : nullptr;
  // A chain the operator ended while its next child was being launched
  // keeps it no more than the stop does.
  const bool refused = task && (closing || (chain != nullptr && !chain->live()));
  if (refused) {
    if (chain != nullptr) end_chain(*chain);
    // The tasks have been or are being closed: this one would outlive them.
    // Its destruction kills and reaps the script, outside the lock, and
    // before the count tells close_tasks() that no start is under way.
    lock.unlock();
    task.reset();
    lock.lock();
  } else if (task) {
    // A script that ended before it was listed raised its SIGCHLD while the
    // reaper could not see it: tested once here, under the lock the reaper's
    // sweep takes, it cannot stay a zombie shown as running until some other
    // child happens to end.
    if (chain != nullptr) {
      // Before the running test: an end it notes belongs to this child.
      auto& live =
          chains
              .try_emplace(chain->id(),
                           LiveChain{task->shared_chain(), task->output_claim() != nullptr, {}})
              .first->second;
      live.children.push_back(task);
      chain->started(task->pid(), task->exit_record().started);
    }
    module_counts.started(module_of(*task), task->exit_record().started);
    // Queued before anything can note the script's end.
    audit_lines.push_back(vesk::Http::start_line(module_of(*task), task->pid(), caller));
    bool ended = false;
    try {
      ended = !task->isRunning();
    } catch (const std::exception&) {
      // The next sweep, or the next route that tests it, meets this again.
    }
    tasks.push_back(std::move(task));
    if (ended) bounded = bound_ended_tasks(dropped);
  }
  --launching;
  lock.unlock();
  log_ends();
  log_bounded(bounded);
  launches_ended.notify_all();
  if (refused) throw std::runtime_error("orvd is stopping");
}

void OrvTask::handle_start(const httplib::Request& req, httplib::Response& res) {
  try {
    nlohmann::json doc = open_envelope(req);
    const std::string module = module_member(doc);
    const bool kept = vesk::Http::output_kept(doc);
    launch_module(module, req.remote_addr, kept, vesk::Http::restart_policy(doc));
    vesk::Logger::getInstance().log(vesk::INFO, "ORV-START was called by " + req.remote_addr);
    answer(res, 200, "OK");
  } catch (const std::exception& e) {
    answer(res, 400, e.what());
  }
}

void OrvTask::handle_kill(const httplib::Request& req, httplib::Response& res) {
  try {
    nlohmann::json doc = open_envelope(req);
    // This implementation's addition: a chain of restarts named by its id,
    // which may have no child to name while it waits.
    if (doc.is_object() && doc.contains("chain")) {
      kill_chain(doc, req.remote_addr, res);
      return;
    }
    const int pid = pid_member(doc);
    // SIGKILL under the lock, the wait outside it: a script in
    // uninterruptible sleep dies only when it wakes, and meanwhile nothing
    // else may wait for this request.
    std::optional<boost::process::child> killed;
    std::string module;
    vesk::ExitRecord record;
    {
      std::lock_guard lock(tasks_mutex);
      const bool found = vesk::stop_listed_task(tasks, pid, [&](vesk::ProcessTask& task) {
        module = module_of(task);
        end_chain_of(task, req.remote_addr);
        record = task.exit_record();
        killed = task.kill_and_release();
      });
      if (killed) {
        reaped_by_routes.push_back(killed->id());
        module_counts.killed_by_operator(module);
      }
      // After the end of a script that the search found ended.
      using vesk::Http::KillFound;
      audit_lines.push_back(vesk::Http::kill_line(pid, module,
                                                  killed  ? KillFound::kRunning
                                                  : found ? KillFound::kEnded
                                                          : KillFound::kNothing,
                                                  req.remote_addr));
    }
    if (killed) {
      vesk::reap(*killed);
      route_reaped(killed->id());
      record.note_end(killed->native_exit_code());
      std::lock_guard lock(tasks_mutex);
      audit_lines.push_back(vesk::Http::end_line(pid, module, record, req.remote_addr));
    }
    log_ends();
    answer(res, 200, "OK");
  } catch (const std::exception& e) {
    answer(res, 500, e.what());
  }
}

std::string OrvTask::list_tasks() {
  std::string text;
  std::lock_guard lock(tasks_mutex);
  // Sized once, and appended piece by piece without temporaries: with
  // thousands of tasks the text would otherwise be regrown and copied over
  // and over while the lock holds up starts and kills.
  constexpr std::size_t kMaxEntryExtra = sizeof "\n-2147483648 \n" - 1;
  std::size_t size = 0;
  for (const auto& task : tasks) size += task->command_text().size() + kMaxEntryExtra;
  text.reserve(size);
  for (const auto& task : tasks) {
    if (!text.empty()) text += '\n';
    text += std::to_string(task->pid());
    text += ' ';
    text += task->command_text();
    text += '\n';
  }
  return text;
}

void OrvTask::handle_list_mods(const httplib::Request&, httplib::Response& res) {
  answer(res, 200, cipher->encrypt(list_tasks()));
}

void OrvTask::handle_crt_mod(const httplib::Request& req, httplib::Response& res) {
  try {
    nlohmann::json doc = open_envelope(req);
    const std::string module = module_member(doc);
    modules->CrtMod(module);
    vesk::Logger::getInstance().log(vesk::INFO, "ORV.crt_mod was called by " + req.remote_addr);
    vesk::Http::log_audit(vesk::Http::creation_line(module, req.remote_addr));
    answer(res, 200, "OK");
  } catch (const vesk::Modules::Mods_Exp&) {
    answer(res, 400, "模块创建失败");
  } catch (const std::exception& e) {
    answer(res, 500, e.what());
  }
}

void OrvTask::handle_del_mod(const httplib::Request& req, httplib::Response& res) {
  try {
    nlohmann::json doc = open_envelope(req);
    const std::string module = module_member(doc);
    const bool existed = modules->DelMod(module);
    {
      // Its alerts go with it: nothing of it is left to succeed; and its
      // chains end, having no script left to start again.
      std::lock_guard lock(tasks_mutex);
      module_counts.forget(module);
      end_chains_of_module(module, req.remote_addr);
    }
    log_ends();
    // A deleted module's lifetime output sums go with it.
    output_store->forget_module(module);
    vesk::Logger::getInstance().log(vesk::INFO, "ORV.del_mod was called by " + req.remote_addr);
    vesk::Http::log_audit(vesk::Http::deletion_line(module, existed, req.remote_addr));
    answer(res, 200, "OK");
  } catch (const vesk::Modules::Mods_Exp& e) {
    answer(res, 400, e.what());
  } catch (const std::exception& e) {
    answer(res, 500, e.what());
  }
}
