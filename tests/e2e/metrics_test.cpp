// `orvctl metrics` and `orvctl exporter` against real daemons, checked by the
// tools operators run: promtool, node_exporter's textfile collector, and a
// Prometheus server that scrapes the exporter.
#include <gtest/gtest.h>
#include <httplib.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/bounded.h"
#include "support/daemon.h"
#include "support/program.h"
#include "support/served.h"
#include "support/serving_program.h"
#include "support/slow_heads.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orv_test::read_file;

// The upper bound for programs and for polling alike. `eventually` can return as soon as its
// condition holds, so a generous limit costs time only when something is wrong.
constexpr auto kLimit = std::chrono::seconds(30);
// Quotes and backslashes must be escaped in a label; the rest is UTF-8 as
// the format allows. (The module rule refuses control bytes.)
const std::string kOddModule = "we\"ird\\name ü";

using orv_test::contains;

// The newline belongs to the expected text: without it a search for the value 1 would also match
// 10.
std::string up_line(const std::string& daemon, int up) {
  return "orvd_up{daemon=\"" + daemon + "\"} " + std::to_string(up) + "\n";
}

// promtool's verdict on an exposition text: "" when it accepts it.
std::string promtool_complaints(const std::string& workdir, const std::string& path) {
  // The path is handed over as `$0` and quoted there, so the shell never parses its characters.
  // promtool reads the text from its standard input.
  const orv_test::RunResult run =
      orv_test::run_program(workdir, {"sh", "-c", "promtool check metrics < \"$0\"", path}, kLimit);
  // Any status but 0 counts as a complaint, including the shell's own 127 when promtool is not
  // installed, so the check cannot pass without the tool.
  return run.status == 0 ? "" : "status " + std::to_string(run.status) + ": " + run.out + run.err;
}

// Holds no target of its own: callers put `-H` and the like at the front of `rest`, before the
// name of the command.
std::vector<std::string> orvctl(const orv_test::Installation& install,
                                const std::vector<std::string>& rest) {
  std::vector<std::string> argv = {ORVCTL_PATH, "-k", install.private_key()};
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

// A daemon with a script that exited 3, one that runs, and one that a signal
// ended, the last in a module whose name needs escaping.
void start_every_kind(const orv_test::Installation& install, orv_test::Served& served) {
  // The three scripts cover the three states that the samples tell apart: exited, running and
  // killed. The assertions below end only this helper when they fail, not the test that called it.
  install.add_module("web", "exit 3\n");
  install.add_module("sleeper", "exec sleep 300\n");
  // `$$` is the shell's own pid, so the script is ended by signal 9 and has no exit status to
  // report.
  install.add_module(kOddModule, "kill -9 $$\n");
  auto client = served.client();
  for (const std::string module : {"web", "sleeper"}) {
    ASSERT_EQ(client->start(module).status, 200) << module;
  }
  ASSERT_EQ(client->start(kOddModule).status, 200);
  // Both ends recorded: the status route shows them once reaped.
  ASSERT_TRUE(orv_test::eventually(kLimit, [&] {
    // The ends are recorded some time after the starts were answered, so the listing is polled
    // until both show. Metrics read earlier could still count these scripts as running.
    const std::string listed =
        orv_test::run_program(install.dir().str(), {ORVCTL_PATH, "-k", install.private_key(), "-p",
                                                    std::to_string(served.port()), "list"})
            .out;
    return contains(listed, "killed by 9") && contains(listed, "exited 3");
  }));
}

TEST(OrvctlMetrics, PromtoolAcceptsEveryKindOfScriptAnUnreachableDaemonAndEscapedNames) {
  orv_test::Installation install;
  orv_test::Served served(install);
  start_every_kind(install, served);
  const std::string daemon = "127.0.0.1:" + std::to_string(served.port());
  // Nothing listens on this port, so a connection is refused at once and the read need not run
  // into a timeout.
  const std::string unreachable = "127.0.0.1:" + std::to_string(orv_test::free_port());

  const struct {
    const char* what;
    std::vector<std::string> targets;
  } cases[] = {
      {"one daemon", {"-H", daemon}},
      {"an unreachable one", {"-H", unreachable}},
      {"both", {"-H", daemon, "-H", unreachable}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> rest = c.targets;
    rest.push_back("metrics");
    const orv_test::RunResult run =
        orv_test::run_program(install.dir().str(), orvctl(install, rest));
    // A daemon that is down is data, not a failure of the command.
    EXPECT_EQ(run.status, 0) << run.err;
    // Each case overwrites the same file, which is read by promtool before the next case begins.
    const std::string path = install.dir().write_file("out.prom", run.out);
    EXPECT_EQ(promtool_complaints(install.dir().str(), path), "") << run.out;
    // Only the case with the unreachable daemon alone stops here. With both daemons there are four
    // words in `targets`, so that case goes on to check the samples of the one that is up.
    if (c.targets.size() == 2 && c.targets[1] == unreachable) {
      EXPECT_TRUE(contains(run.out, up_line(unreachable, 0))) << run.out;
      EXPECT_TRUE(contains(run.err, "orvctl metrics: cannot reach orvd at " + unreachable))
          << run.err;
      // A daemon that did not answer has no counts. Zeros here would read as a daemon without
      // scripts.
      EXPECT_FALSE(contains(run.out, "orvd_scripts")) << run.out;
      continue;
    }
    const std::string d = "daemon=\"" + daemon + "\"";
    // The lines with a newline fix the value exactly; the last two stop before theirs, since start
    // time and version vary. An exit gives its status and signal 0, and a death by signal gives
    // status -1 and the signal's number, here 9.
    for (const std::string& line : std::vector<std::string>{
             up_line(daemon, 1),
             "orvd_scripts{" + d + ",state=\"running\"} 1\n",
             "orvd_scripts{" + d + ",state=\"exited\"} 1\n",
             "orvd_scripts{" + d + ",state=\"killed\"} 1\n",
             "orvd_startup_processes{" + d + ",state=\"exited\"} 1\n",
             "orvd_module_last_exit_status{" + d + ",module=\"web\"} 3\n",
             "orvd_module_last_signal{" + d + ",module=\"web\"} 0\n",
             "orvd_module_last_exit_status{" + d + ",module=\"we\\\"ird\\\\name ü\"} -1\n",
             "orvd_module_last_signal{" + d + ",module=\"we\\\"ird\\\\name ü\"} 9\n",
             "orvd_module_scripts{" + d + ",module=\"sleeper\",state=\"running\"} 1\n",
             "orvd_module_oldest_running_start_time_seconds{" + d + ",module=\"sleeper\"} ",
             "orvd_build_info{" + d + ",version=\"",
         }) {
      EXPECT_TRUE(contains(run.out, line)) << line << "\nin:\n" << run.out;
    }
  }
  EXPECT_TRUE(served.stop_cleanly());
}

TEST(OrvctlMetrics, ADaemonWhoseKeyDoesNotFitIsDown) {
  orv_test::Installation install;
  orv_test::Served served(install);
  const orv_test::TempDir other;
  // A second, unrelated pair of keys: this private key is well formed but does not belong to the
  // public key the daemon was started with.
  ASSERT_EQ(orv_test::run_orvd(other.str(), {"-g"}).status, 0);
  const std::string wrong_key = other.str() + "/private_key.pem";
  // orvctl refuses a key file that is too open, so the mode is set to make sure that the mismatch
  // of the keys is what this test meets.
  chmod(wrong_key.c_str(), 0600);
  const std::string daemon = "127.0.0.1:" + std::to_string(served.port());
  const orv_test::RunResult run = orv_test::run_program(
      install.dir().str(), {ORVCTL_PATH, "-k", wrong_key, "-H", daemon, "metrics"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The daemon answers on its port, yet it counts as down because orvctl cannot read it; the
  // reason is on standard error and the exit status stays 0.
  EXPECT_TRUE(contains(run.out, up_line(daemon, 0))) << run.out;
  EXPECT_TRUE(contains(run.err, "does not match the public key the daemon was started with"))
      << run.err;
  EXPECT_TRUE(served.stop_cleanly());
}

// A key file that cannot be used (too open, the public half, not a file)
// costs only the daemons that need the key: the one on its socket is still
// read, and the file still written, so that a wrong chmod never leaves an
// old "up" for the down alert to miss.
TEST(OrvctlMetrics, AKeyThatCannotBeUsedLeavesOnlyTheDaemonsThatNeedItDown) {
  orv_test::Installation install;
  orv_test::Served served(install);
  const std::string socket = install.dir().str() + "/orvd.sock";
  // The same installation has two daemons now: one on TCP, whose reader needs the private key, and
  // this one on a socket, which is read without it.
  orv_test::Daemon on_socket(
      install.dir().str(),
      {"-a", "unix:" + socket, "-s", install.subsystem(), "-k", install.public_key()});
  ASSERT_TRUE(orv_test::eventually(kLimit, [&] { return orv_test::unix_socket_accepts(socket); }))
      << on_socket.err();
  // A copy of the right key, so that its mode is the only thing wrong with it.
  const std::string loose =
      install.dir().write_file("loose.pem", orv_test::read_file(install.private_key()));
  ASSERT_EQ(chmod(loose.c_str(), 0644), 0);
  const std::string tcp = "127.0.0.1:" + std::to_string(served.port());
  const std::string file = install.dir().str() + "/orvd.prom";
  const struct {
    std::string key;
    std::string problem;
  } cases[] = {
      {loose, "are too open"},
      {install.public_key(), "is a public key"},
      {install.dir().str(), "is not a regular file"},
  };
  // Both daemons are asked in one run with the same unusable key, so each case shows that the
  // socket's daemon is up and the TCP one is down in one file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const orv_test::RunResult run = orv_test::run_program(
        install.dir().str(),
        {ORVCTL_PATH, "-k", c.key, "-H", "unix:" + socket, "-H", tcp, "metrics", "-o", file});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string written = read_file(file);
    EXPECT_TRUE(contains(written, up_line("unix:" + socket, 1))) << written << run.err;
    EXPECT_TRUE(contains(written, up_line(tcp, 0))) << written;
    EXPECT_TRUE(contains(run.err, c.problem)) << run.err;
    EXPECT_TRUE(contains(run.err, tcp + ": reading it needs the operator's private key, and it "
                                        "cannot be used: "))
        << run.err;
    // Removed so that the next case cannot pass by reading what this one wrote.
    std::filesystem::remove(file);
  }
  EXPECT_EQ(on_socket.stop(SIGTERM), 0) << on_socket.err();
  EXPECT_TRUE(served.stop_cleanly());
}

// The value of the sample `series` (its name and labels, as written) in an
// exposition text, or "_" (no sample, as promtool writes it) when absent.
std::string value_in(const std::string& text, const std::string& series) {
  // The newline in front makes the match begin at the start of a line, so a series whose name
  // merely ends in the same way is not taken. A sample on the very first line is therefore found
  // only if the caller puts a newline before the text.
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return "_";
  // Skips the newline before the series and the space after it, which are the 2 added to its
  // length. For `orvd_up{...} 1` that leaves the start at the `1`, and the value runs to the end
  // of the line.
  const std::size_t start = at + series.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

// The shipped alert rules, fed what orvctl metrics wrote without a key from a
// daemon on its socket: a module that failed, was pruned, then succeeded,
// then the daemon stopped. The failure alert lasts through the prune and
// ends with the success; the down alert fires under the socket's own label.
TEST(OrvctlMetrics, TheShippedAlertsOutlastAPruneAndSeeADaemonStoppedOnItsSocket) {
  if (!orv_test::on_path("promtool")) GTEST_SKIP() << "no promtool (scripts/install-deps test)";
  orv_test::Installation install;
  // The script exits with the number in a file next to it, so one and the same module can fail
  // first and succeed later without being changed.
  install.add_module("job", "exit \"$(cat \"$(dirname \"$0\")/status\")\"\n");
  install.dir().write_file("sub/job/status", "3\n");
  const std::string socket = install.dir().str() + "/orvd.sock";
  // Held by pointer because the daemon has to be stopped and destroyed in the middle of the test,
  // while the scrapes go on.
  auto daemon = std::make_unique<orv_test::Daemon>(
      install.dir().str(),
      std::vector<std::string>{"-a", "unix:" + socket, "-s", install.subsystem(), "-k",
                               install.public_key()});
  ASSERT_TRUE(orv_test::eventually(kLimit, [&] { return orv_test::unix_socket_accepts(socket); }))
      << daemon->err();
  const std::string target = "unix:" + socket;
  const orv_test::TempDir keyless;  // no private_key.pem here, and no -k
  // Adds the leading newline that `value_in` needs. The command has to succeed after the daemon
  // has stopped too, since a daemon that is down is a sample with the value 0.
  const auto scrape = [&] {
    const orv_test::RunResult run =
        orv_test::run_program(keyless.str(), {ORVCTL_PATH, "-H", target, "metrics"});
    EXPECT_EQ(run.status, 0) << run.err;
    return "\n" + run.out;
  };
  const auto command = [&](const std::vector<std::string>& rest) {
    std::vector<std::string> argv = {"-H", target};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return orv_test::run_program(install.dir().str(), orvctl(install, argv));
  };
  const std::string failed = "exited 3";
  // Waits for the end to be listed, not just for the start to be answered. The prune between the
  // two calls matters: the second run is looked for in a listing without the failed one.
  const auto run_job_until = [&](const std::string& state) {
    ASSERT_EQ(command({"start", "job"}).status, 0);
    ASSERT_TRUE(
        orv_test::eventually(kLimit, [&] { return contains(command({"list"}).out, state); }));
  };

  std::vector<std::string> scrapes;
  run_job_until(failed);
  scrapes.push_back(scrape());
  // Exactly the failed script is removed. The next scrape must still carry its status, or the
  // alert would clear without any success.
  ASSERT_EQ(command({"prune"}).out, "removed 1\n");
  scrapes.push_back(scrape());
  install.dir().write_file("sub/job/status", "0\n");
  run_job_until("exited 0");
  scrapes.push_back(scrape());
  ASSERT_EQ(daemon->stop(SIGTERM), 0) << daemon->err();
  daemon.reset();
  // Four scrapes of the stopped daemon follow the three of the running one, seven in all. Each
  // stands for one minute in the rule test below, so a scrape's index is its minute.
  for (int minute = 3; minute < 7; ++minute) scrapes.push_back(scrape());

  const std::string up = "orvd_up{daemon=\"" + target + "\"}";
  const std::string last = "orvd_module_last_exit_status{daemon=\"" + target + "\",module=\"job\"}";
  EXPECT_EQ(value_in(scrapes[0], up), "1") << scrapes[0];
  // Checked here as well as through the alert, so that a lost sample is reported in plain words
  // and not only as promtool's complaint.
  EXPECT_EQ(value_in(scrapes[1], last), "3") << "the prune took the module's last end away";
  std::string ups;
  std::string lasts;
  // Builds the two value lists in promtool's own notation, with a space between samples and `_`
  // where a scrape had none.
  for (const std::string& text : scrapes) {
    ups += value_in(text, up) + " ";
    lasts += value_in(text, last) + " ";
  }
  EXPECT_EQ(ups, "1 1 1 0 0 0 0 ");
  const std::string rules = ORV_SOURCE_DIR "/docs/prometheus/orvd-alerts.yml";
  const std::string summary = "job on " + target + " ended with 3 (-1: a signal)";
  // At minute 1, after the prune, the failure alert still fires; at minute 2 the success has ended
  // it. The daemon is down from minute 3: at minute 4 the down alert is still silent and at minute
  // 5 it fires. Adding or dropping a scrape above shifts all these times.
  const std::string test = install.dir().write_file(
      "alerts-test.yml",
      "rule_files: ['" + rules +
          "']\nevaluation_interval: 1m\ntests:\n"
          "  - interval: 1m\n    input_series:\n"
          "      - series: '" +
          up + "'\n        values: '" + ups +
          "'\n"
          "      - series: '" +
          last + "'\n        values: '" + lasts +
          "'\n"
          "    alert_rule_test:\n"
          "      - eval_time: 1m\n        alertname: OrvdScriptFailed\n        exp_alerts:\n"
          "          - exp_labels: {severity: warning, daemon: '" +
          target +
          "', module: job}\n"
          "            exp_annotations: {summary: '" +
          summary +
          "'}\n"
          "      - eval_time: 2m\n        alertname: OrvdScriptFailed\n        exp_alerts: []\n"
          "      - eval_time: 4m\n        alertname: OrvdDown\n        exp_alerts: []\n"
          "      - eval_time: 5m\n        alertname: OrvdDown\n        exp_alerts:\n"
          "          - exp_labels: {severity: critical, daemon: '" +
          target +
          "'}\n"
          "            exp_annotations: {summary: 'orvd " +
          target + " does not answer'}\n");
  // promtool takes the shipped rules file itself, by its path in the source tree, so a change to
  // the rules is tested here without a copy to keep in step.
  const orv_test::RunResult promtool =
      orv_test::run_program(install.dir().str(), {"promtool", "test", "rules", test}, kLimit);
  EXPECT_EQ(promtool.status, 0) << promtool.out << promtool.err << "\n" << read_file(test);
}

// node_exporter's own reading of the file, when this machine has it.
std::string node_exporter_scrape(const std::string& workdir, const std::string& directory) {
  // Runs node_exporter with its textfile collector as the only one, asks it once it listens, and
  // ends it again before returning.
  const int port = orv_test::free_port();
  const orv_test::TempDir logs;
  const pid_t pid = orv_test::spawn_captured(
      workdir,
      {"prometheus-node-exporter", "--collector.disable-defaults", "--collector.textfile",
       "--collector.textfile.directory=" + directory,
       "--web.listen-address=127.0.0.1:" + std::to_string(port)},
      logs.str() + "/out", logs.str() + "/err");
  std::string body;
  // The result of `eventually` is not needed: a refused connection leaves `body` empty and is
  // tried again, and a body that is still empty at the end tells of the failure.
  orv_test::eventually(kLimit, [&] {
    httplib::Client client("127.0.0.1", port);
    const auto result = client.Get("/metrics");
    if (result && result->status == 200) body = result->body;
    return !body.empty();
  });
  kill(pid, SIGTERM);
  // Reaped before the return, so the process is not left behind and its log can be read below.
  orv_test::wait_for_exit(pid, kLimit);
  // A failure comes back as text with node_exporter's own log, so the caller's search for a sample
  // fails and prints the reason.
  return body.empty() ? "no answer: " + read_file(logs.str() + "/err") : body;
}

TEST(OrvctlMetrics, OutputReplacesTheFileWholeForTheTextfileCollector) {
  orv_test::Installation install;
  orv_test::Served served(install);
  const std::string daemon = "127.0.0.1:" + std::to_string(served.port());
  const fs::path textfiles = install.dir().path() / "textfile";
  fs::create_directories(textfiles);
  const std::string file = (textfiles / "orvd.prom").string();
  // An older file is already in place, so the test can tell replacing it from appending to it.
  install.dir().write_file("textfile/orvd.prom", "stale_metric 1\n");
  // A link stands for the file where it points, as with every file orvctl replaces.
  const orv_test::RunResult run = orv_test::run_program(
      install.dir().str(), orvctl(install, {"-H", daemon, "metrics", "--output", file}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  const std::string written = read_file(file);
  // The new text has to begin at the first byte, with nothing of the old content in front.
  EXPECT_TRUE(written.starts_with("# HELP orvd_up ")) << written;
  EXPECT_TRUE(contains(written, up_line(daemon, 1)));
  EXPECT_FALSE(contains(written, "stale_metric"));
  // Nothing but the file: no temporary one left for the collector to read.
  EXPECT_EQ(std::distance(fs::directory_iterator(textfiles), fs::directory_iterator()), 1);

  if (orv_test::on_path("prometheus-node-exporter")) {
    const std::string scraped = node_exporter_scrape(install.dir().str(), textfiles.string());
    EXPECT_TRUE(contains(scraped, up_line(daemon, 1))) << scraped;
    // The collector reports its own trouble with a file in this sample; 0 means that it could read
    // and parse the file.
    EXPECT_TRUE(contains(scraped, "node_textfile_scrape_error 0\n")) << scraped;
  }

  // A path that cannot be written is the command's failure, and leaves
  // nothing behind.
  for (const std::string& bad :
       std::vector<std::string>{(textfiles / "missing" / "x.prom").string(), textfiles.string()}) {
    // One path lies in a directory that does not exist, the other is a directory itself. The first
    // cannot be created and the second cannot be replaced by a file.
    const orv_test::RunResult failed = orv_test::run_program(
        install.dir().str(), orvctl(install, {"-H", daemon, "metrics", "-o", bad}));
    // Unlike a daemon that is down, which is data and ends with 0, output that cannot be written
    // is an error of the command.
    EXPECT_EQ(failed.status, 2) << bad;
    EXPECT_TRUE(contains(failed.err, "orvctl metrics: cannot write " + bad + ": ")) << failed.err;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(textfiles), fs::directory_iterator()), 1);
  EXPECT_TRUE(served.stop_cleanly());
}

// `orvctl ... exporter --listen 127.0.0.1:0 --token-file FILE`, its URL read
// from the first line of its output.
class ExporterProgram {
 public:
  // The token is written before the program starts, because its path goes into the arguments. If
  // the first line is not the expected URL, `port_` stays 0, so tests check it before they use the
  // exporter.
  ExporterProgram(const orv_test::Installation& install, const std::vector<std::string>& rest)
      : token_path_(write_token(install)),
        program_(install.dir().str(), argv_for(install, rest, token_path_), kLimit) {
    const std::string prefix = "http://127.0.0.1:";
    if (program_.first_line().starts_with(prefix)) {
      // `stoi` stops at the first character that is no digit, so `4711/metrics` gives 4711.
      port_ = std::stoi(program_.first_line().substr(prefix.size()));
      // The server makes its pool of threads once it listens; one answered
      // request shows the pool is there, so that counting threads sees it.
      get("/", {{"Authorization", "Bearer t0k3n-for-tests"}});
    }
  }

  int port() const { return port_; }
  const std::string& token_path() const { return token_path_; }
  std::string out() const { return program_.out(); }
  std::string err() const { return program_.err(); }
  // Linux has one entry for each thread under `/proc/PID/task` and one for each open descriptor
  // under `/proc/PID/fd`. The counts are snapshots, so tests poll them or allow some slack.
  int threads() const { return entries("task"); }
  int descriptors() const { return entries("fd"); }

  // Each call has a client and hence a connection of its own. The read timeout is far above the
  // bounds the tests set for a scrape, so it is the exporter that ends a slow one.
  httplib::Result get(const std::string& path, const httplib::Headers& headers) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60);
    return client.Get(path.c_str(), headers);
  }
  // The body of an authorised GET, or "status N"/"no answer".
  std::string scrape(const std::string& path = "/metrics", httplib::Headers headers = {}) const {
    // Tests that check refusals call `get` with headers of their own; everything that goes through
    // here is authorised.
    headers.emplace("Authorization", "Bearer t0k3n-for-tests");
    const httplib::Result result = get(path, headers);
    // Failures are returned as short texts, which contain no sample: a caller that looks for one
    // fails and shows what happened, and one that expects a refusal can compare with "status 400".
    if (!result) return "no answer";
    if (result->status != 200) return "status " + std::to_string(result->status);
    EXPECT_EQ(result->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return result->body;
  }
  int stop() { return program_.stop(SIGTERM, kLimit); }

 private:
  // Throws when the process no longer exists, as its folder under `/proc` is gone then.
  int entries(const std::string& folder) const {
    const fs::path path = "/proc/" + std::to_string(program_.pid()) + "/" + folder;
    return static_cast<int>(std::distance(fs::directory_iterator(path), fs::directory_iterator()));
  }
  static std::string write_token(const orv_test::Installation& install) {
    // The file ends in a newline that is not part of the token: the requests in these tests send
    // it without one.
    const std::string path = install.dir().write_file("exporter.token", "t0k3n-for-tests\n");
    // Needed for the exporter to start at all, since it refuses a token file that others can read.
    chmod(path.c_str(), 0600);
    return path;
  }
  // Static because it runs while the members are still being initialised. Port 0 lets the kernel
  // choose, so exporters in tests run side by side do not collide, and the real port is read from
  // the first line of output.
  static std::vector<std::string> argv_for(const orv_test::Installation& install,
                                           const std::vector<std::string>& rest,
                                           const std::string& token_path) {
    std::vector<std::string> argv = orvctl(install, rest);
    argv.insert(argv.end(), {"exporter", "--listen", "127.0.0.1:0", "--token-file", token_path});
    return argv;
  }

  // Has to stay above `program_`: members are initialised in the order of their declaration, and
  // the program's arguments contain this path.
  std::string token_path_;
  orv_test::ServingProgram program_;
  int port_ = 0;
};

TEST(Exporter, AnswersOnlyTheBearerTokenAndProbesTheTargetsItIsNamed) {
  orv_test::Installation install;
  orv_test::Served served(install);
  const std::string daemon = "127.0.0.1:" + std::to_string(served.port());
  ExporterProgram exporter(install, {"-H", daemon});
  ASSERT_GT(exporter.port(), 0) << exporter.err();
  EXPECT_EQ(exporter.out(), "http://127.0.0.1:" + std::to_string(exporter.port()) + "/metrics\n");

  // 401 where no bearer token is presented, 403 where a wrong one is. The last token lacks only
  // the final character, so a comparison that accepts a prefix would be caught.
  const struct {
    httplib::Headers headers;
    int status;
  } refused[] = {
      {{}, 401},
      {{{"Authorization", "Basic dDBrM24="}}, 401},
      {{{"Authorization", "Bearer wrong"}}, 403},
      {{{"Authorization", "Bearer t0k3n-for-test"}}, 403},
  };
  for (const auto& r : refused) {
    // Both routes must refuse, and the body must hold no sample: a probe would otherwise let
    // anybody make the exporter read a daemon with the operator's key.
    for (const std::string& path :
         std::vector<std::string>{"/metrics", "/probe?target=" + daemon}) {
      const auto result = exporter.get(path, r.headers);
      ASSERT_TRUE(result) << path;
      EXPECT_EQ(result->status, r.status) << path;
      EXPECT_FALSE(contains(result->body, "orvd_")) << result->body;
    }
  }

  EXPECT_TRUE(contains(exporter.scrape(), up_line(daemon, 1))) << exporter.err();
  // Prometheus keeps a connection per target: none may hold a serving thread
  // while it idles between scrapes.
  const auto answer = exporter.get("/metrics", {{"Authorization", "Bearer t0k3n-for-tests"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->get_header_value("Connection"), "close");
  // The scheme's name in any case (RFC 9110).
  EXPECT_EQ(exporter.get("/metrics", {{"Authorization", "bearer t0k3n-for-tests"}})->status, 200);
  // This target is not among the exporter's `-H` options: a probe may name any address, and one
  // that cannot be reached is still answered with a down sample.
  const std::string unreachable = "127.0.0.1:" + std::to_string(orv_test::free_port());
  const std::string probed = exporter.scrape("/probe?target=" + unreachable);
  EXPECT_TRUE(contains(probed, up_line(unreachable, 0))) << probed;
  EXPECT_FALSE(contains(probed, daemon)) << "a probe reads its target only";
  EXPECT_TRUE(
      contains(exporter.err(), "orvctl exporter: " + unreachable + " is down: cannot reach"))
      << exporter.err();
  EXPECT_TRUE(contains(exporter.scrape("/probe?target=" + daemon), up_line(daemon, 1)));
  // A probe without a target is a bad request, as is one whose target holds a newline once `%0A`
  // is decoded; neither may end up as a label in the answer.
  EXPECT_EQ(exporter.scrape("/probe"), "status 400");
  EXPECT_EQ(exporter.scrape("/probe?target=a%0Ab"), "status 400");
  // The search is for the beginning of the token, so it also covers the nearly right one that was
  // refused above.
  EXPECT_FALSE(contains(exporter.err(), "t0k3n")) << "the token is never logged";

  // The exit status follows the shell's convention for a signal: 128 + 15 = 143.
  EXPECT_EQ(exporter.stop(), 128 + SIGTERM) << exporter.err();
  EXPECT_TRUE(served.stop_cleanly());
}

TEST(Exporter, RefusesATokenFileOthersCanReadAndAListenAddressItCannotUse) {
  orv_test::Installation install;
  const std::string token = install.dir().write_file("open.token", "t\n");
  chmod(token.c_str(), 0644);
  const std::string safe = install.dir().write_file("safe.token", "t\n");
  chmod(safe.c_str(), 0600);
  // The HTTP library decodes %XX in a header's value: such a token never matches.
  const std::string percent = install.dir().write_file("percent.token", "ab%41cd\n");
  chmod(percent.c_str(), 0600);
  // Holds its port for the whole test, so the last case finds the address in use.
  const orv_test::OccupiedPort busy;
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"exporter", "--listen", "127.0.0.1:0"}, "exporter needs --token-file FILE"},
      {{"exporter", "--listen", "127.0.0.1:0", "--token-file", token}, "chmod o= " + token},
      {{"exporter", "--listen", "127.0.0.1:0", "--token-file", percent}, "holds a '%'"},
      {{"exporter", "--listen", "127.0.0.1:" + std::to_string(busy.port()), "--token-file", safe},
       "orvctl exporter: cannot listen on"},
  };
  for (const auto& c : cases) {
    // Every case has to end by itself. An exporter that started in spite of the problem would keep
    // serving until the time limit and fail the checks below.
    const orv_test::RunResult run =
        orv_test::run_program(install.dir().str(), orvctl(install, c.args), kLimit);
    EXPECT_EQ(run.status, 2) << run.err;
    // No URL may be printed before everything has been checked, since a reader of the first line
    // takes it as the sign that the exporter serves.
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
  }
}

TEST(Exporter, KeepsNoThreadPerTargetBetweenScrapes) {
  orv_test::Installation install;
  orv_test::Served served(install);
  std::vector<std::string> targets;
  // One daemon under forty names (ports that refuse, and the daemon's).
  targets.insert(targets.end(), {"-H", "127.0.0.1:" + std::to_string(served.port())});
  // Together with the daemon's own port that makes forty targets, enough for a thread kept for
  // each of them to stand out in the count.
  for (int i = 0; i < 39; ++i) {
    targets.insert(targets.end(), {"-H", "127.0.0.1:" + std::to_string(orv_test::free_port())});
  }
  ExporterProgram exporter(install, targets);
  ASSERT_GT(exporter.port(), 0) << exporter.err();
  // Taken after the constructor's first request, so the pool of serving threads is already part of
  // the number.
  const int idle = exporter.threads();
  for (int scrape = 0; scrape < 3; ++scrape) {
    // Each family has two header lines, HELP and TYPE, besides its samples. Two families with
    // forty samples make 84 lines, and the others add 6, 10, 6 and 6: 112 in all. A new family or
    // label value in the metrics changes this sum.
    const std::string body = exporter.scrape();
    // orvd_up and the durations for all forty, the daemon's own four
    // families, its output's held and budget bytes, and _init's output.
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'),
              2 * (2 + 40) + 2 * 3 + 2 * 5 + 2 * 3 + 2 * 3)
        << body;
    // The scrape's own threads end with it.
    EXPECT_TRUE(orv_test::eventually(kLimit, [&] { return exporter.threads() == idle; }))
        << exporter.threads() << " threads, " << idle << " before";
  }
  EXPECT_TRUE(served.stop_cleanly());
}

TEST(Exporter, AScrapeEndsInItsBoundBesideADaemonThatNeverAnswersAndAsksItOnce) {
  orv_test::Installation install;
  orv_test::Served served(install);
  const orv_test::OccupiedPort silent;  // accepts, never answers
  const std::string daemon = "127.0.0.1:" + std::to_string(served.port());
  const std::string hung = "127.0.0.1:" + std::to_string(silent.port());
  // The command's own timeout is 60 s, so only the bound that comes with the scrape's header can
  // end it in time. The silent daemon is named first, which would hold up an exporter that reads
  // one target after the other.
  ExporterProgram exporter(install, {"--timeout", "60", "-H", hung, "-H", daemon});
  ASSERT_GT(exporter.port(), 0) << exporter.err();
  const int idle = exporter.threads();
  for (int scrape = 0; scrape < 2; ++scrape) {
    const auto began = std::chrono::steady_clock::now();
    const std::string body =
        exporter.scrape("/metrics", {{"X-Prometheus-Scrape-Timeout-Seconds", "5"}});
    const auto took = std::chrono::steady_clock::now() - began;
    // The good daemon's samples must not be lost because its neighbour hangs: both are in the same
    // answer, one up and one down.
    EXPECT_TRUE(contains(body, up_line(daemon, 1))) << body;
    EXPECT_TRUE(contains(body, up_line(hung, 0))) << body;
    // The header says 5 s and the exporter answers half a second earlier, before the scraper gives
    // up. The text is matched only up to `4.5`, so further digits are allowed.
    EXPECT_TRUE(contains(body, "orvd_scrape_duration_seconds{daemon=\"" + hung + "\"} 4.5"))
        << body;
    // Well above the 4.5 s bound to allow for a busy machine, and well below the 60 s a scrape
    // would take if it waited.
    EXPECT_LT(took, std::chrono::seconds(20)) << "the answer waited for the silent daemon";
  }
  // The first scrape's read still waits for its answer; the second shared it
  // rather than asking again.
  EXPECT_TRUE(orv_test::eventually(kLimit, [&] { return exporter.threads() == idle + 1; }))
      << exporter.threads() << " threads, " << idle << " before";
  // The message names the bound that was applied, which tells an operator that the scrape's limit
  // ended the wait and not the timeout of the command.
  EXPECT_TRUE(
      contains(exporter.err(), hung + " is down: no answer within the scrape's bound of 4.5 s"))
      << exporter.err();
  EXPECT_TRUE(served.stop_cleanly());
}

TEST(Exporter, AnswersAuthorisedScrapesWhileClientsWithoutATokenTrickleTheirHeads) {
  orv_test::Installation install;
  orv_test::Served served(install);
  const std::string daemon = "127.0.0.1:" + std::to_string(served.port());
  ExporterProgram exporter(install, {"-H", daemon});
  ASSERT_GT(exporter.port(), 0) << exporter.err();
  // More than the exporter has serving threads, a header line every 2 s each,
  // (nearly) all of them accepted before the scrapes come: the count before
  // may still hold a connection that is about to close.
  const int descriptors = exporter.descriptors();
  // The text given has no blank line, so each request head stays unfinished and its connection
  // stays open. `slow` has to live until the scrapes below are done.
  const orv_test::SlowHeads slow(exporter.port(), 100, "GET /metrics HTTP/1.1\r\nHost: x\r\n");
  // Five of the hundred are left as slack, for descriptors that were counted before and have
  // closed since.
  ASSERT_TRUE(
      orv_test::eventually(kLimit, [&] { return exporter.descriptors() >= descriptors + 95; }));
  for (int scrape = 0; scrape < 4; ++scrape) {
    httplib::Client client("127.0.0.1", exporter.port());
    // Six seconds are short on purpose: a scrape that has to queue behind the slow clients runs
    // into the limit and fails the test.
    client.set_connection_timeout(6);
    client.set_read_timeout(6);
    const auto result = client.Get("/metrics", {{"Authorization", "Bearer t0k3n-for-tests"}});
    ASSERT_TRUE(result) << "scrape " << scrape << " timed out";
    EXPECT_TRUE(contains(result->body, up_line(daemon, 1))) << result->body;
  }
  EXPECT_TRUE(served.stop_cleanly());
}

TEST(Exporter, BoundsItsReadsInFlightAndRefusesAProbeThatFindsThemAllTaken) {
  orv_test::Installation install;
  // Targets that accept and never answer: each read waits for its 60 s.
  std::vector<std::unique_ptr<orv_test::OccupiedPort>> silent;
  // 96 different targets, so no probe can share the read of another, and half as many again as the
  // 64 reads the exporter is expected to hold at once.
  for (int i = 0; i < 96; ++i) silent.push_back(std::make_unique<orv_test::OccupiedPort>());
  // Started without any target: the probes alone name what is read. Each read lasts up to 60 s,
  // much longer than the probes take to be answered.
  ExporterProgram exporter(install, {"--timeout", "60"});
  ASSERT_GT(exporter.port(), 0) << exporter.err();
  const int idle = exporter.threads();
  // Counted by all the client threads at once, hence atomic.
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> prometheus;
  for (int t = 0; t < 16; ++t) {
    prometheus.emplace_back([&, t] {
      // Every thread takes each sixteenth target from its own number on, six in all: thread 0
      // takes 0, 16, 32, 48, 64 and 80. Thus every target is probed exactly once.
      for (std::size_t i = t; i < silent.size(); i += 16) {
        const auto result =
            exporter.get("/probe?target=127.0.0.1:" + std::to_string(silent[i]->port()),
                         {{"Authorization", "Bearer t0k3n-for-tests"},
                          {"X-Prometheus-Scrape-Timeout-Seconds", "1"}});
        // A 200 here carries a down sample: the probe stops waiting at its 1 s bound while the
        // read behind it goes on. That is how the reads pile up until no place is left, and from
        // then on the answer is 503.
        if (result && result->status == 200) {
          ++answered;
        } else if (result && result->status == 503) {
          ++refused;
        } else {
          ++failed;
        }
      }
    });
  }
  // All clients must have finished before the counters are compared and the vectors they refer to
  // are destroyed.
  for (std::thread& t : prometheus) t.join();
  EXPECT_EQ(failed, 0);
  // The first 64 probes find a free place. Those that come while all the reads are still waiting
  // are refused, so both numbers are checked.
  EXPECT_GE(answered, 64);
  EXPECT_GT(refused, 0) << "every probe started a read of its own";
  // A thread for each read in flight, and no more.
  EXPECT_LE(exporter.threads(), idle + 64 + 2);
}

TEST(Exporter, KeepsItsSshSessionsBetweenScrapesWithOneThreadForAllOfThem) {
  std::string why;
  // `usable` says in `why` what is missing, and the test is skipped with that reason instead of
  // failing on such a machine.
  if (!orv_test::Sshd::usable(&why)) GTEST_SKIP() << why;
  orv_test::Installation install;
  orv_test::Served served(install);
  const orv_test::Sshd sshd;
  // One sshd under four names: the ssh command's own -p wins over a target's.
  const std::string user = getpwuid(geteuid())->pw_name;
  const std::string port = std::to_string(sshd.port());
  // All four lead to the same server, but as labels they differ, so the exporter treats them as
  // four targets. The two without a port rely on the `-p` in the ssh command.
  const std::vector<std::string> names = {"ssh://127.0.0.1", "ssh://" + user + "@127.0.0.1",
                                          "ssh://127.0.0.1:" + port,
                                          "ssh://" + user + "@127.0.0.1:" + port};
  std::vector<std::string> args = {"-p", std::to_string(served.port()), "--ssh-command",
                                   sshd.ssh_command()};
  for (const std::string& name : names) args.insert(args.end(), {"--ssh", name.substr(6)});
  ExporterProgram exporter(install, args);
  ASSERT_GT(exporter.port(), 0) << exporter.err();
  const int idle = exporter.threads();
  // Returns an AssertionResult instead of a bool, so a failed check prints the scrape in which a
  // name was not up.
  const auto all_up = [&] {
    const std::string body = exporter.scrape();
    for (const std::string& name : names) {
      if (!contains(body, up_line(name, 1))) return ::testing::AssertionFailure() << body;
    }
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(all_up()) << sshd.log();
  // The baseline is taken after the first scrape, whose logins are expected. Only what the later
  // ones add is of interest.
  const std::size_t logins = sshd.logins();
  // Five more scrapes of four targets are 20 reads. With a login for each of them the count would
  // rise by 20, far beyond the 4 allowed below.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(all_up()) << sshd.log();
  // orvctl's own masters carry the later connections: no login each time.
  EXPECT_LE(sshd.logins(), logins + names.size()) << sshd.log();
  // Every forward is served by one thread of the process, not one each.
  EXPECT_TRUE(orv_test::eventually(kLimit, [&] { return exporter.threads() == idle + 1; }))
      << exporter.threads() << " threads, " << idle << " before";
  EXPECT_EQ(exporter.stop(), 128 + SIGTERM) << exporter.err();
  // The ssh clients must end with the exporter. They are recognised by the path of this sshd's
  // directory in their command line, so other ssh processes on the machine do not count.
  EXPECT_EQ(orv_test::ssh_clients_mentioning(sshd.dir().str()), std::vector<pid_t>{});
  EXPECT_TRUE(served.stop_cleanly());
}

}  // namespace

namespace {

// A real Prometheus server on a free loopback port, with its own storage.
class PrometheusServer {
 public:
  // The configuration, the storage and the captured output all go into the server's own temporary
  // directory, so nothing is left from an earlier run. The constructor does not wait for the
  // server to listen; `value_of` copes with that.
  PrometheusServer(const std::string& config) : port_(orv_test::free_port()) {
    const std::string config_path = dir_.write_file("prometheus.yml", config);
    pid_ = orv_test::spawn_captured(dir_.str(),
                                    {"prometheus", "--config.file=" + config_path,
                                     "--storage.tsdb.path=" + dir_.str() + "/data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
                                    dir_.str() + "/out", dir_.str() + "/err");
  }
  // Ends and reaps the server before `dir_` is destroyed, since the body of a destructor runs
  // before the members go. A destructor cannot return a result, so a server that does not end is
  // recorded as a failure of the test.
  ~PrometheusServer() {
    kill(pid_, SIGTERM);
    if (orv_test::wait_for_exit(pid_, kLimit) == -1) ADD_FAILURE() << "prometheus did not end";
  }

  // The value of the query's only result, or "" while there is none.
  std::string value_of(const std::string& query) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(10);
    const auto result = client.Get("/api/v1/query", {{"query", query}}, httplib::Headers{});
    // No connection yet or a server that is still starting gives "", the same as no result, so
    // callers can simply poll.
    if (!result || result->status != 200) return "";
    // With `false` as the last argument a text that is not JSON gives a discarded value instead of
    // an exception, and `contains` is false for it.
    const json answer = json::parse(result->body, nullptr, false);
    // More than one result is treated like none, so a query has to be narrow enough to select a
    // single series.
    if (!answer.contains("data") || answer["data"]["result"].size() != 1) return "";
    // Prometheus gives a sample as a pair of time and value, with the value as a string:
    // `[1700000000, "3"]` yields `3`.
    return answer["data"]["result"][0]["value"][1].get<std::string>();
  }
  std::string log() const { return read_file(dir_.str() + "/err"); }

 private:
  orv_test::TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

TEST(Prometheus, ScrapesTheExporterAndProbesTheTargetsItNames) {
  if (!orv_test::on_path("prometheus")) GTEST_SKIP() << "Debian's prometheus is not installed";
  orv_test::Installation install;
  orv_test::Served served(install);
  install.add_module("web", "exit 3\n");
  // The script fails with 3, which gives the queries below a last exit status that is not zero.
  ASSERT_EQ(served.client()->start("web").status, 200);
  const std::string daemon = "127.0.0.1:" + std::to_string(served.port());
  ExporterProgram exporter(install, {"-H", daemon});
  ASSERT_GT(exporter.port(), 0) << exporter.err();
  const std::string at = "127.0.0.1:" + std::to_string(exporter.port());
  // The scrape config of the operator's manual, the probe job relabelled as
  // for blackbox_exporter.
  const PrometheusServer prometheus(
      "global:\n  scrape_interval: 2s\n  scrape_timeout: 2s\n"
      "scrape_configs:\n"
      "  - job_name: orvd\n"
      "    authorization:\n      credentials_file: " +
      exporter.token_path() +
      "\n"
      "    static_configs:\n      - targets: ['" +
      at +
      "']\n"
      "  - job_name: orvd_probe\n"
      "    metrics_path: /probe\n"
      "    authorization:\n      credentials_file: " +
      exporter.token_path() +
      "\n"
      "    static_configs:\n      - targets: ['" +
      daemon +
      "']\n"
      "    relabel_configs:\n"
      "      - source_labels: [__address__]\n        target_label: __param_target\n"
      "      - source_labels: [__param_target]\n        target_label: instance\n"
      "      - target_label: __address__\n        replacement: " +
      at + "\n");
  for (const std::string job : {"orvd", "orvd_probe"}) {
    // The closing brace is left out so that each query can add labels of its own. `job` is set by
    // Prometheus and `daemon` comes from the exporter, so the same daemon is told apart by the
    // route it was read through.
    const std::string selector = "{job=\"" + job + "\",daemon=\"" + daemon + "\"";
    // The first scrape comes only after the server has started and its interval has passed, hence
    // the polling and the long limit. The logs of both programs are printed if no sample arrives.
    EXPECT_TRUE(orv_test::eventually(
        std::chrono::seconds(90),
        [&] { return prometheus.value_of("orvd_up" + selector + "}") == "1"; }))
        << job << "\n"
        << prometheus.log() << exporter.err();
    EXPECT_EQ(prometheus.value_of("orvd_module_last_exit_status" + selector + ",module=\"web\"}"),
              "3")
        << job;
    // The alert rule of the manual fires on it.
    EXPECT_EQ(prometheus.value_of("orvd_module_last_exit_status" + selector + "} != 0"), "3")
        << job;
  }
  EXPECT_TRUE(served.stop_cleanly());
}

}  // namespace
