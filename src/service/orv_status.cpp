// The status route: what the daemon knows of its children, sealed; and the
// same document unsealed on the daemon's Unix socket.
#include <unistd.h>

#include <optional>

#include "service/orv_task.h"
#include "service/status_report.h"

namespace {

// What the store keeps of a child's output; nothing for one not captured,
// or forgotten by the store's own bound.
std::optional<vesk::Http::OutputFacts> output_of(const vesk::output::OutputStore& store,
                                                 std::uint64_t id) {
  if (id == 0) return std::nullopt;
  const auto script = store.script(id);
  if (!script) return std::nullopt;
  return vesk::Http::OutputFacts{script->bytes, script->dropped, script->open};
}

}  // namespace

std::string OrvTask::status_document() {
  const vesk::Http::DaemonFacts daemon{ORV_VERSION, static_cast<int>(::getpid()), started_at,
                                       vesk::Http::url_of(address, port), subsystem};
  const auto startup = process_list.snapshot();
  std::size_t startup_size = 0;
  for (const auto& record : startup) {
    startup_size += vesk::Http::StatusWriter::size_hint(
        vesk::Http::module_of_run_script(record.command_line), record.command_line);
  }
  // Tasks are read as the reaper last saw them (SIGCHLD wakes it as soon as
  // one ends); testing thousands of children here would cost a system call each.
  // They are written straight into the document under the lock, which is
  // sized once: copying each task's texts out first cost more than writing.
  std::unique_lock lock(tasks_mutex);
  std::size_t size = startup_size;
  for (const auto& task : tasks) {
    size += vesk::Http::StatusWriter::size_hint(module_of(*task), task->command_text());
  }
  for (const auto& [module, count] : module_counts.modules()) {
    size += vesk::Http::StatusWriter::size_hint(module, {});
  }
  vesk::Http::StatusWriter writer(daemon, std::chrono::system_clock::now(), size);
  // The chains the listed tasks belong to, in list order (many tasks to one chain).
  std::vector<const vesk::RestartChain*> listed_chains;
  for (const auto& task : tasks) {
    const vesk::OutputClaim* claim = task->output_claim();
    const auto output = output_of(*output_store, claim != nullptr ? claim->id() : 0);
    const vesk::RestartChain* chain = task->chain();
    if (chain != nullptr && (listed_chains.empty() || listed_chains.back() != chain)) {
      listed_chains.push_back(chain);
    }
    writer.add_task(task->pid(), module_of(*task), task->command_text(), task->exit_record(),
                    output ? &*output : nullptr, chain != nullptr ? chain->id() : 0);
  }
  for (const auto& record : startup) {
    const auto output = output_of(*output_store, record.output_id);
    writer.add_startup(record.pid, vesk::Http::module_of_run_script(record.command_line),
                       record.command_line, record.exit_record, output ? &*output : nullptr);
  }
  for (const auto& [module, count] : module_counts.modules()) writer.add_counts(module, count);
  writer.set_output_totals(output_totals_json());
  const std::string chain_counters = chain_counters_json();
  const std::vector<vesk::ChainSnapshot> chains = chain_snapshots(listed_chains);
  // Thousands of chains take a while to write: not while every start, kill
  // and reap waits.
  lock.unlock();
  writer.add_member("chains", chains_json(chains));
  writer.add_member("chain_counters", chain_counters);
  return std::move(writer).finish();
}

void OrvTask::handle_status(const httplib::Request&, httplib::Response& res) {
  res.status = 200;
  // set_content() of this library version only copies: the sealed text is
  // moved into the body instead.
  res.body = cipher->encrypt(status_document());
  res.set_header("Content-Type", "text/plain");
}

void OrvTask::handle_local_status(const httplib::Request& req, httplib::Response& res) {
  // Only ever registered on a Unix socket, whose callers the front door names
  // by their credentials; one it could not name is not answered.
  if (!req.remote_addr.starts_with("uid ")) {
    res.status = 403;
    res.set_content("the caller on the socket could not be named", "text/plain");
    return;
  }
  res.status = 200;
  res.body = status_document();
  res.set_header("Content-Type", "application/json");
}
