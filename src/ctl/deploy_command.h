#pragma once

#include <memory>
#include <string>

#include "client/deploy_upload.h"
#include "ctl/commands.h"
#include "ctl/daemon_session.h"

namespace vesk::ctl {

// What a deploy does on each daemon once the content is in place.
enum class AfterDeploy {
  kNothing,
  kStart,    // start the module's script
  kRestart,  // kill the module's scripts that run, then start it
};

struct DeployPlan {
  std::string module;
  // Read once (read_deploy_source) and shared by every daemon of the run.
  std::shared_ptr<const client::DeployContent> content;
  client::DeployOptions options;
  AfterDeploy after = AfterDeploy::kNothing;
};

// How many connections to one daemon a deploy of `content` takes, the
// session's hand-out included: a daemon answers 10,000 requests a connection.
std::size_t deploy_connections(const client::DeployContent& content);

// Deploys the plan's content on one daemon. JSON:
// {"ok": true, "module", "changed": bool, "digest" (the module's now),
//  "content_digest" (what was sent), and once changed "replaced" (digest or
//  null), "readme" ("sent", "kept" or "written"), "files", "bytes",
//  "deployed" (time); with --restart "killed": [pid, ...]; with --start or
//  --restart "started": bool}. A start that fails after the deploy makes the
// daemon's part refused, with "start_error".
CommandResult deploy_command(DaemonSession& session, const DeployPlan& plan);

// The daemon's modules: name, digest, files, bytes, last deploy and running
// scripts. JSON: the daemon's array of modules as it came, each
// {"name", "digest", "files", "bytes", "running", "deployed",
//  "deployed_by", "deployed_digest", "content_digest"}, and "now".
CommandResult modules_command(DaemonSession& session);

// One module's README and _run.sh, under a line of its facts. JSON: the
// daemon's document ({"name", "digest", ..., "readme", "run_script"}).
CommandResult show_command(DaemonSession& session, const std::string& module);

}  // namespace vesk::ctl
