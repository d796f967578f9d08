// Deploys with the real orvd and orvctl: a module's content put in place,
// started, listed, shown and replaced on a socket and over TCP; every refusal
// of what cannot be deployed; a hostile client's altered chunk and replayed
// deploy; deploys cut short by a lost connection, a SIGTERM, a SIGKILL or a
// full disk; and deploys racing starts and each other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/orv_client.h"
#include "crypto/aes_cbc.h"
#include "crypto/crypto_basic.h"
#include "crypto/deploy_mac.h"
#include "ctl/daemon_session.h"
#include "ctl/deploy_source.h"
#include "runtime/unique_fd.h"
#include "support/bounded.h"
#include "support/daemon.h"
#include "support/program.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using orv_test::contains;
using orv_test::read_file;
using orv_test::RunResult;
using vesk::client::OrvClient;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The name of the daemon's own directory below the subsystem directory.
const std::string kStoreName = std::string(".orvd-deploy") + '\x7f';

// Writes `files` (path → content; a path ending in "/" is a directory) below
// `dir`, every file mode 0644 but _run.sh (0755).
void write_tree(const fs::path& dir, const std::map<std::string, std::string>& files) {
  fs::create_directories(dir);
  for (const auto& [path, content] : files) {
    if (path.ends_with("/")) {
      fs::create_directories(dir / path);
      continue;
    }
    fs::create_directories((dir / path).parent_path());
    std::ofstream(dir / path, std::ios::binary) << content;
    fs::permissions(dir / path, path == "_run.sh" ? fs::perms(0755) : fs::perms(0644));
  }
}

// The sealed body of a deploy's chunk: its line of JSON, then its bytes.
std::string chunk_body(OrvClient& c, const json& begun, std::uint64_t index,
                       const std::string& data) {
  vesk::UploadId upload{};
  EXPECT_TRUE(vesk::upload_id_from_hex(begun["upload"].get<std::string>(), upload));
  const std::string line =
      json{{"upload", begun["upload"]},
           {"index", index},
           {"mac", vesk::digest_hex(vesk::DeployMac(c.session()).chunk(upload, index, data))}}
          .dump();
  return vesk::DeployMac(c.session()).seal(c.session(), "/api/v1/deploy_chunk", line + "\n" + data);
}

// A begin's nonce, new each time.
std::string fresh_nonce() {
  static std::atomic<int> made{0};
  return "test nonce " + std::to_string(++made) + " " + std::to_string(::getpid());
}

// A request body as the deploy and module routes take it.
std::string sealed_body(OrvClient& c, const std::string& route, const json& doc) {
  return vesk::DeployMac(c.session()).seal(c.session(), route, doc.dump());
}

// A deploy begun by hand: its answer, opened.
json begin_deploy(OrvClient& c, const std::string& module, std::size_t bytes, std::uint64_t entries,
                  const std::string& digest = std::string(64, '0')) {
  const std::string body = sealed_body(c, "/api/v1/deploy_begin",
                                       {{"module", module},
                                        {"bytes", bytes},
                                        {"entries", entries},
                                        {"digest", digest},
                                        {"nonce", fresh_nonce()}});
  return json::parse(c.session().decrypt(c.post_plain("/api/v1/deploy_begin", body).body));
}

class Deploy : public testing::Test {
 protected:
  void SetUp() override { start_daemon(); }
  void TearDown() override {
    if (daemon_) {
      EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->err();
    }
  }

  void start_daemon(const std::vector<std::string>& launcher = {}) {
    socket_ = inst_.dir().str() + "/orvd.sock";
    daemon_ = std::make_unique<orv_test::Daemon>(
        inst_.dir().str(),
        std::vector<std::string>{"-a", "unix:" + socket_, "-s", inst_.subsystem(), "-k",
                                 inst_.public_key()},
        launcher);
    ASSERT_TRUE(orv_test::eventually(20s, [&] { return orv_test::unix_socket_accepts(socket_); }))
        << daemon_->err();
  }

  fs::path sys() const { return inst_.subsystem(); }
  fs::path source(const std::string& name) const { return inst_.dir().path() / "src" / name; }
  // Every file the daemon has staged for deploys in progress.
  std::vector<std::string> staged() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(sys() / kStoreName / "uploads", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory()) found.push_back(it->path().string());
    }
    return found;
  }

  RunResult orvctl(std::vector<std::string> words) const {
    words.insert(words.begin(), {ORVCTL_PATH, "-k", inst_.private_key(), "-a", "unix:" + socket_});
    return orv_test::run_program(inst_.dir().str(), words);
  }

  // The module's digest as orvctl modules reports it ("" for none).
  std::string digest_of(const std::string& module) const {
    const RunResult listed = orvctl({"--json", "modules"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    const json document = json::parse(listed.out);
    for (const json& entry : document["modules"]) {
      if (entry["name"] == module) return entry["digest"].get<std::string>();
    }
    ADD_FAILURE() << "no module " << module << " in " << listed.out;
    return "";
  }

  std::unique_ptr<OrvClient> client() const {
    OrvClient::Endpoint endpoint;
    endpoint.unix_socket = socket_;
    endpoint.label = "unix:" + socket_;
    auto made = std::make_unique<OrvClient>(
        endpoint, vesk::ctl::load_operator_key(inst_.private_key()), std::chrono::seconds(10));
    made->handshake();
    return made;
  }

  orv_test::Installation inst_;
  std::string socket_;
  std::unique_ptr<orv_test::Daemon> daemon_;
};

TEST_F(Deploy, PutsTheScriptThereStartsItListsItAndReplacesIt) {
  const fs::path marker = inst_.dir().path() / "ran";
  write_tree(source("counter"), {{"_run.sh",
                                  "#!/bin/bash\ncd \"$(dirname \"$0\")\" || exit\n"
                                  "cat lib/version >> " +
                                      marker.string() + "\nexec sleep 300\n"},
                                 {"lib/version", "one\n"}});
  const RunResult first = orvctl({"deploy", "counter", source("counter").string(), "--start"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(contains(first.out, "deployed counter ")) << first.out;
  EXPECT_TRUE(contains(first.out, "a new module\nstarted counter\n")) << first.out;
  EXPECT_TRUE(orv_test::eventually(10s, [&] { return read_file(marker) == "one\n"; }));
  EXPECT_EQ(read_file(sys() / "counter" / "README.md"), "# counter\n");
  const std::string digest = digest_of("counter");
  ASSERT_EQ(digest.size(), 64u);
  const RunResult table = orvctl({"modules"});
  const std::string line = table.out.substr(table.out.find("\ncounter ") + 1);
  EXPECT_TRUE(line.starts_with("counter  " + digest.substr(0, 12) + "  3 ")) << table.out;
  EXPECT_TRUE(contains(line, "s ago ") && line.ends_with("  1\n")) << table.out;

  // Run again: nothing to send, and no second copy of the script that runs.
  const RunResult again = orvctl({"deploy", "counter", source("counter").string(), "--start"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(
      again.out.starts_with("counter holds " + digest.substr(0, 12) +
                            " already: nothing sent\na script of counter runs already (pid "))
      << again.out;
  EXPECT_EQ(read_file(marker), "one\n");

  // A README whose bytes would set the terminal's title and return the cursor.
  write_tree(source("counter"),
             {{"lib/version", "two\n"}, {"README.md", "# counts\x1b]0;t\x07\r\n\xc2\x9b"}});
  const RunResult second =
      orvctl({"--json", "deploy", "counter", source("counter").string(), "--restart"});
  ASSERT_EQ(second.status, 0) << second.err;
  const json result = json::parse(second.out);
  EXPECT_EQ(result["replaced"], digest);
  EXPECT_EQ(result["readme"], "sent");
  EXPECT_EQ(result["killed"].size(), 1u);
  EXPECT_EQ(result["started"], true);
  EXPECT_EQ(result["digest"], digest_of("counter"));
  EXPECT_TRUE(orv_test::eventually(10s, [&] { return read_file(marker) == "one\ntwo\n"; }));

  const RunResult shown = orvctl({"show", "counter"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(
      contains(shown.out,
               "--- README.md\n# counts\\x1b]0;t\\x07\\x0d\n\\u009b\n\\ no line feed at the "
               "end\n--- _run.sh\n#!/bin/bash\n"))
      << shown.out;
  const RunResult missing = orvctl({"show", "nothing"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(contains(missing.err, "no module \"nothing\"")) << missing.err;
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

TEST_F(Deploy, OneFileBecomesTheRunScriptOverTcpAndTheOldReadmeStays) {
  daemon_->stop(SIGTERM);
  const int port = orv_test::free_port();
  daemon_ = std::make_unique<orv_test::Daemon>(inst_.dir().str(), inst_.service_args(port));
  ASSERT_TRUE(daemon_->wait_listening(port)) << daemon_->err();
  inst_.add_module("web", "echo old\n");
  std::ofstream(sys() / "web" / "README.md") << "# the web\n";
  const std::string script = inst_.dir().write_file("web.sh", "#!/bin/bash\necho new\n");
  fs::permissions(script, fs::perms(0660));
  const RunResult deployed = orv_test::run_program(
      inst_.dir().str(), {ORVCTL_PATH, "-k", inst_.private_key(), "-p", std::to_string(port),
                          "--json", "deploy", "web", script});
  ASSERT_EQ(deployed.status, 0) << deployed.err;
  const json result = json::parse(deployed.out);
  EXPECT_EQ(result["readme"], "kept");
  EXPECT_EQ(result["files"], 2);
  EXPECT_EQ(read_file(sys() / "web" / "_run.sh"), "#!/bin/bash\necho new\n");
  EXPECT_EQ(read_file(sys() / "web" / "README.md"), "# the web\n");
  // A file's mode is its own within 0755 (0660 becomes 0640), and bash runs it all the same.
  EXPECT_EQ(fs::status(sys() / "web" / "_run.sh").permissions(), fs::perms(0640));
}

TEST_F(Deploy, AModuleNestedDeepWithAFileAtEachLevelIsListedAndTheDaemonLives) {
  inst_.add_module("deep", "echo deep\n");
  vesk::UniqueFd at(::open((sys() / "deep").c_str(), O_RDONLY | O_DIRECTORY));
  for (int depth = 0; depth < 1000; ++depth) {
    ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0);
    vesk::UniqueFd(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    at = vesk::UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  const RunResult listed = orvctl({"--json", "modules"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(contains(listed.out, "\"deep\"")) << listed.out;
  EXPECT_EQ(orvctl({"list"}).status, 0);
}

TEST_F(Deploy, RefusesWhatCannotBeDeployedBeforeSendingIt) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no run script",
       [](const fs::path& dir) {
         write_tree(dir, {{"README.md", "x"}});
       },
       "has no _run.sh file at its top"},
      {"symlink out",
       [](const fs::path& dir) {
         write_tree(dir, {{"_run.sh", "x"}});
         fs::create_symlink("/etc/passwd", dir / "passwd");
       },
       "a symlink: orvd deploys no symlinks"},
      {"fifo",
       [](const fs::path& dir) {
         write_tree(dir, {{"_run.sh", "x"}});
         ::mkfifo((dir / "pipe").c_str(), 0644);
       },
       "a FIFO"},
      {"setuid",
       [](const fs::path& dir) {
         write_tree(dir, {{"_run.sh", "x"}});
         ::chmod((dir / "_run.sh").c_str(), 04755);
       },
       "set-user-ID"},
      {"control character",
       [](const fs::path& dir) {
         write_tree(dir, {{"_run.sh", "x"},
                          {"a\x1b]0;t\x07"
                           "b",
                           ""}});
       },
       "a\\x1b]0;t\\x07b: "},
      {"too many files",
       [](const fs::path& dir) {
         write_tree(dir, {{"_run.sh", "x"}});
         for (int i = 0; i < 10000; ++i) std::ofstream(dir / ("f" + std::to_string(i)));
       },
       "more than 10000 files and directories"},
      {"too large",
       [](const fs::path& dir) {
         write_tree(dir, {{"_run.sh", "x"}});
         std::ofstream(dir / "big").close();
         fs::resize_file(dir / "big", (std::uintmax_t{128} << 20) + 1);
       },
       "more than 128 MiB in files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = source(c.name);
    c.make(dir);
    // A refusal, as a daemon's is: status 1, and no usage hint.
    const RunResult refused = orvctl({"--json", "deploy", "web", dir.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(contains(refused.err, c.reason)) << refused.err;
    EXPECT_FALSE(contains(refused.err, "--help")) << refused.err;
    EXPECT_EQ(json::parse(refused.out)["ok"], false) << refused.out;
  }
  write_tree(source("good"), {{"_run.sh", "x"}});
  for (const std::string name : {"..", "a/b", ".", ""}) {
    const RunResult invalid = orvctl({"deploy", name, source("good").string()});
    EXPECT_EQ(invalid.status, 1) << name;
    EXPECT_TRUE(contains(invalid.err, "invalid module name")) << invalid.err;
  }
  EXPECT_FALSE(fs::exists(sys() / "web"));
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

// What a hostile client sends: content streams of its own making, sealed
// and MACed properly, through the routes.
class HostileDeploy : public Deploy {
 protected:
  struct Sent {
    std::vector<std::pair<std::string, std::string>> bodies;  // route, sealed body
    OrvClient::Answer last{0, ""};
  };

  // Begins a deploy of `stream`, sends it in `chunk` pieces and commits it,
  // stopping at the first refusal; keeps every sealed body it sent.
  Sent send_stream(OrvClient& c, const std::string& module, const std::string& stream,
                   std::uint64_t entries, const vesk::Digest256& digest,
                   std::size_t chunk = 32000) {
    Sent sent;
    const auto post = [&](const std::string& route, const json& doc) {
      const std::string body = sealed_body(c, route, doc);
      sent.bodies.emplace_back(route, body);
      sent.last = c.post_plain(route, body);
      return sent.last.status == 200;
    };
    if (!post("/api/v1/deploy_begin", {{"module", module},
                                       {"bytes", stream.size()},
                                       {"entries", entries},
                                       {"digest", vesk::digest_hex(digest)},
                                       {"nonce", fresh_nonce()}})) {
      return sent;
    }
    const json begun = json::parse(c.session().decrypt(sent.last.body));
    if (begun.value("unchanged", false)) return sent;
    vesk::UploadId upload{};
    EXPECT_TRUE(vesk::upload_id_from_hex(begun["upload"].get<std::string>(), upload));
    const vesk::DeployMac mac(c.session());
    std::uint64_t index = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk, ++index) {
      const std::string body = chunk_body(c, begun, index, stream.substr(at, chunk));
      sent.bodies.emplace_back("/api/v1/deploy_chunk", body);
      sent.last = c.post_plain("/api/v1/deploy_chunk", body);
      if (sent.last.status != 200) return sent;
    }
    vesk::DeployCommitFacts facts;
    facts.module = module;
    vesk::Digest256 current{};
    if (begun["current"].is_string() &&
        vesk::digest_from_hex(begun["current"].get<std::string>(), current)) {
      facts.replaces = current;
    }
    facts.bytes = stream.size();
    facts.entries = entries;
    facts.content = digest;
    facts.chunks = index;
    post("/api/v1/deploy_commit", {{"upload", begun["upload"]},
                                   {"chunks", index},
                                   {"mac", vesk::digest_hex(mac.commit(upload, facts))}});
    return sent;
  }

  Sent send_source(OrvClient& c, const std::string& module, const fs::path& dir) {
    const auto content = vesk::ctl::read_deploy_source(dir.string());
    return send_stream(c, module, content.stream, content.entries, content.digest);
  }
};

std::string entry(char type, unsigned mode, const std::string& path, const std::string& data,
                  long long size = -1) {
  std::string header;
  header += type;
  header += static_cast<char>(mode >> 8);
  header += static_cast<char>(mode & 0xff);
  header += static_cast<char>(path.size() >> 8);
  header += static_cast<char>(path.size() & 0xff);
  const auto length =
      static_cast<unsigned long long>(size >= 0 ? size : static_cast<long long>(data.size()));
  for (int shift = 56; shift >= 0; shift -= 8)
    header += static_cast<char>((length >> shift) & 0xff);
  return header + path + data;
}

TEST_F(HostileDeploy, TheDaemonRefusesWhatTheRulesForbidWhateverTheClient) {
  inst_.add_module("web", "echo kept\n");
  const std::string before = digest_of("web");
  const std::string run = entry('f', 0755, "_run.sh", "x");
  struct Case {
    const char* name;
    std::string stream;
    std::uint64_t entries;
    int status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"path escape", entry('f', 0644, "../../escape", "x") + run, 2, 400, "\"..\""},
      {"absolute path", entry('f', 0644, "/tmp/escape", "x") + run, 2, 400, "an absolute path"},
      {"symlink out", entry('l', 0777, "out", "/etc") + run, 2, 400, "symlinks are not deployed"},
      {"fifo", entry('p', 0644, "fifo", "") + run, 2, 400, "a FIFO"},
      {"device", entry('c', 0644, "null", "") + run, 2, 400, "a device file"},
      {"setuid", entry('f', 04755, "_run.sh", "x"), 1, 400, "set-user-ID"},
      {"no run script", entry('f', 0644, "README.md", "x"), 1, 400, "no _run.sh"},
      {"too large", entry('f', 0755, "_run.sh", "", (128ll << 20) + 1), 1, 413, "128 MiB"},
      {"too many", run, 10001, 413, "more than the 10000 orvd takes"},
  };
  const auto c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Sent sent = send_stream(*c, "web", k.stream, k.entries, vesk::Sha256::of(k.stream));
    EXPECT_EQ(sent.last.status, k.status) << sent.last.body;
    EXPECT_TRUE(contains(sent.last.body, k.reason)) << sent.last.body;
  }
  for (const std::string& name : {std::string("a/b"), std::string(300, 'a')}) {
    const Sent invalid = send_stream(*c, name, run, 1, vesk::Sha256::of(run));
    EXPECT_EQ(invalid.last.status, 400);
    EXPECT_TRUE(contains(invalid.last.body, "invalid module name")) << invalid.last.body;
    const OrvClient::Answer shown =
        c->post_plain("/api/v1/module", sealed_body(*c, "/api/v1/module", {{"module", name}}));
    EXPECT_EQ(shown.status, 400);
    EXPECT_TRUE(contains(shown.body, "invalid module name")) << shown.body;
  }
  // The content's digest must be what the begin announced.
  const Sent wrong = send_stream(*c, "web", run, 1, vesk::Sha256::of("something else"));
  EXPECT_EQ(wrong.last.status, 400);
  EXPECT_TRUE(contains(wrong.last.body, "its deploy announced")) << wrong.last.body;
  EXPECT_FALSE(fs::exists(inst_.dir().path() / "escape"));
  EXPECT_FALSE(fs::exists("/tmp/escape"));
  EXPECT_EQ(digest_of("web"), before);
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

TEST_F(HostileDeploy, AnAlteredChunkIsRefusedAndAReplayedDeployRollsNothingBack) {
  write_tree(source("v1"), {{"_run.sh", "echo one\n"}, {"data", std::string(60000, '1')}});
  write_tree(source("v2"), {{"_run.sh", "echo two\n"}, {"data", std::string(60000, '2')}});
  const auto c = client();
  const Sent first = send_source(*c, "web", source("v1"));
  ASSERT_EQ(first.last.status, 200) << first.last.body;
  const std::string v1 = digest_of("web");
  const Sent second = send_source(*c, "web", source("v2"));
  ASSERT_EQ(second.last.status, 200) << second.last.body;
  const std::string v2 = digest_of("web");
  ASSERT_NE(v1, v2);

  // The first deploy, replayed as recorded: its begin is refused (its nonce
  // came before), and the old chunks and commit name a deploy that is over.
  for (const auto& [route, body] : first.bodies) {
    const OrvClient::Answer answer = c->post_plain(route, body);
    if (route == "/api/v1/deploy_begin") {
      EXPECT_EQ(answer.status, 400);
      EXPECT_TRUE(contains(answer.body, "a replay")) << answer.body;
    } else {
      EXPECT_EQ(answer.status, 404) << route;
      EXPECT_TRUE(contains(answer.body, "no such deploy is under way")) << answer.body;
    }
  }
  EXPECT_EQ(digest_of("web"), v2);

  // Chunks of a deploy under way forged on the wire (CBC lets a ciphertext
  // be changed blindly) all get the one answer of a body that does not
  // open, whatever their padding or content: no padding oracle. X‖T
  // appended to a genuine chunk, T made so that its padding is valid (the
  // test holds the session), is the probe of a padding-oracle attack.
  const auto content = vesk::ctl::read_deploy_source(source("v1").string());
  const json begun = begin_deploy(*c, "web", content.stream.size(), content.entries,
                                  vesk::digest_hex(content.digest));
  const std::string genuine = chunk_body(*c, begun, 0, content.stream.substr(0, 32000));
  const vesk::AES_CBC& session = c->session();
  const vesk::Bytes x(16, 0x5a);
  const vesk::Bytes full_padding(16, 0x10);
  vesk::Bytes t = vesk::AES_CBC::aes_encrypt(full_padding, session.key, x);
  t.resize(16);
  const std::string x_t = vesk::Crypto_Basic::bytes_to_hex(x) + vesk::Crypto_Basic::bytes_to_hex(t);
  std::string flipped = genuine;
  const std::size_t at = flipped.size() / 2;
  flipped[at] = flipped[at] == '0' ? '1' : '0';
  const std::string untagged = genuine.substr(64);
  for (const auto& [name, body] : std::vector<std::pair<const char*, std::string>>{
           {"X||T with valid padding appended", genuine + x_t},
           {"X||T with bad padding appended", genuine + std::string(64, '7')},
           {"a bit flipped", flipped},
           {"the envelope without its tag", untagged},
           {"another route's tag", sealed_body(*c, "/api/v1/deploy_commit", json::object())},
           {"not hex", std::string(200, 'z')}}) {
    SCOPED_TRACE(name);
    const OrvClient::Answer answer = c->post_plain("/api/v1/deploy_chunk", body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "解密结束失败");
  }
  // None of them reached the deploy: the genuine chunk goes on. The
  // operator hears of each.
  EXPECT_EQ(c->post_plain("/api/v1/deploy_chunk", genuine).status, 200);
  EXPECT_TRUE(daemon_->wait_output("ORV.deploy_chunk refused a request of ")) << daemon_->out();
  EXPECT_TRUE(daemon_->wait_output("ORV.deploy_begin refused a request of ")) << daemon_->out();
  EXPECT_EQ(digest_of("web"), v2);

  // Anyone can send these; a flood of them is one line a second in the log.
  const auto chunk_lines = [&] {
    const std::string out = daemon_->out();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = out.find("ORV.deploy_chunk refused", at)) != std::string::npos;
         ++at) {
      ++lines;
    }
    return lines;
  };
  const std::size_t logged = chunk_lines();
  const auto flood_began = std::chrono::steady_clock::now();
  constexpr int kForged = 60;
  for (int i = 0; i < kForged; ++i) {
    ASSERT_EQ(c->post_plain("/api/v1/deploy_chunk", std::string(80, '0')).status, 400);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - flood_began)
                           .count();
  EXPECT_LE(chunk_lines() - logged, static_cast<std::size_t>(seconds) + 2) << daemon_->out();
}

TEST_F(HostileDeploy, ACutConnectionOrAStopBetweenChunksLeavesTheOldContentAndNothingAtTheEnd) {
  write_tree(source("v1"), {{"_run.sh", "echo one\n"}});
  ASSERT_EQ(orvctl({"deploy", "web", source("v1").string()}).status, 0);
  const std::string v1 = digest_of("web");
  const std::string big(200000, 'b');
  const std::string stream =
      entry('f', 0755, "_run.sh", "echo two\n") + entry('f', 0644, "big", big);
  {
    // The connection is cut after the first chunk: only the daemon's own
    // directory holds the deploy until it is ended.
    const auto c = client();
    const json begun = begin_deploy(*c, "web", stream.size(), 2);
    const OrvClient::Answer taken =
        c->post_plain("/api/v1/deploy_chunk", chunk_body(*c, begun, 0, stream.substr(0, 32000)));
    ASSERT_EQ(taken.status, 200) << taken.body;
  }
  EXPECT_FALSE(staged().empty());
  EXPECT_EQ(digest_of("web"), v1);
  const RunResult status = orvctl({"--json", "modules"});
  EXPECT_FALSE(contains(status.out, "orvd-deploy")) << status.out;
  // SIGTERM ends it.
  EXPECT_EQ(daemon_->stop(SIGTERM), 0) << daemon_->err();
  EXPECT_EQ(staged(), std::vector<std::string>{});
  EXPECT_EQ(read_file(sys() / "web" / "_run.sh"), "echo one\n");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(sys() / kStoreName / "uploads"))
    left.push_back(e.path());
  EXPECT_EQ(left, std::vector<std::string>{}) << "the daemon's own directory of deploys stays";
  start_daemon();
  EXPECT_EQ(digest_of("web"), v1);
}

TEST_F(HostileDeploy, WhatADaemonKilledMidDeployStagedGoesWhenItStartsAgain) {
  const auto c = client();
  const std::string stream = entry('f', 0755, "_run.sh", std::string(100000, '#'));
  const json begun = begin_deploy(*c, "web", stream.size(), 1);
  ASSERT_EQ(c->post_plain("/api/v1/deploy_chunk", chunk_body(*c, begun, 0, stream.substr(0, 32000)))
                .status,
            200);
  EXPECT_EQ(daemon_->stop(SIGKILL), 128 + SIGKILL);
  EXPECT_FALSE(staged().empty());
  start_daemon();
  EXPECT_EQ(staged(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(sys() / "web"));
}

TEST_F(Deploy, DeploysRacingStartsAndEachOtherLeaveOneContentOrTheOtherWhole) {
  const fs::path log = inst_.dir().path() / "versions";
  // Each version's script is large, so that a start reading it while it was
  // being written would see it cut; each line it logs says which it was.
  const auto version = [&](const std::string& name) {
    std::string script = "#!/bin/bash\n";
    for (int i = 0; i < 2000; ++i)
      script += "# padding line " + std::to_string(i) + " of " + name + "\n";
    script += "echo " + name + " >> " + log.string() + "\n";
    write_tree(source(name), {{"_run.sh", script}, {"version", name}});
  };
  version("a");
  version("b");
  ASSERT_EQ(orvctl({"deploy", "m", source("a").string()}).status, 0);
  const std::string a = digest_of("m");
  ASSERT_EQ(orvctl({"deploy", "m", source("b").string()}).status, 0);
  const std::string b = digest_of("m");

  int starts = 0;
  std::thread starter([&] {
    for (int i = 0; i < 20; ++i) {
      if (orvctl({"start", "m"}).status == 0) ++starts;
    }
  });
  // What a start finds at the module's path, looked at as fast as it goes:
  // always a module, and never two contents mixed (both files read through
  // one opened directory).
  std::atomic<bool> racing{true};
  std::atomic<int> looks{0};
  std::vector<std::string> seen_wrong;
  std::thread watcher([&] {
    while (racing) {
      const vesk::UniqueFd dir(::open((sys() / "m").c_str(), O_RDONLY | O_DIRECTORY));
      std::string held;
      std::string script;
      if (dir) {
        for (auto [name, text] : {std::pair{"version", &held}, std::pair{"_run.sh", &script}}) {
          const vesk::UniqueFd file(::openat(dir.get(), name, O_RDONLY));
          char buffer[65536];
          const ssize_t got = file ? ::read(file.get(), buffer, sizeof buffer) : -1;
          if (got > 0) text->assign(buffer, static_cast<std::size_t>(got));
        }
      }
      ++looks;
      // A directory opened just before an exchange is the old content's,
      // which goes once the new one is in place: files missing from it are
      // that removal. Both there and of two contents would be a mix.
      if (!dir) {
        seen_wrong.push_back("no module");
      } else if (!held.empty() && !script.empty() &&
                 ((held != "a" && held != "b") || !contains(script, "echo " + held + " >> "))) {
        seen_wrong.push_back("version \"" + held + "\" beside another _run.sh");
      }
    }
  });
  // Two deploys of the same module at once, over and over: each either goes
  // through or is refused, never mixed.
  for (int round = 0; round < 6; ++round) {
    RunResult first;
    RunResult second;
    std::thread other([&] { second = orvctl({"deploy", "m", source("b").string(), "--force"}); });
    first = orvctl({"deploy", "m", source("a").string()});
    other.join();
    EXPECT_TRUE(first.status == 0 || (first.status == 1 && contains(first.err, "changed while")))
        << first.err;
    EXPECT_EQ(second.status, 0) << second.err;
    const std::string now = digest_of("m");
    EXPECT_TRUE(now == a || now == b) << now;
    const std::string held = read_file(sys() / "m" / "version");
    EXPECT_TRUE(held == "a" || held == "b") << held;
  }
  starter.join();
  racing = false;
  watcher.join();
  EXPECT_GT(looks, 100);
  EXPECT_EQ(seen_wrong, std::vector<std::string>{});
  // The module was there for every start.
  EXPECT_EQ(starts, 20);
  EXPECT_TRUE(orv_test::eventually(10s, [&] {
    const std::string lines = read_file(log);
    return std::count(lines.begin(), lines.end(), '\n') >= starts;
  }));
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(line == "a" || line == "b") << line;
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

// A subsystem directory on a tmpfs of 512 KiB, as root only.
TEST_F(Deploy, AFullDiskRefusesTheDeployAndLeavesTheOldContent) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  daemon_->stop(SIGTERM);
  ASSERT_EQ(::mount("tmpfs", sys().c_str(), "tmpfs", 0, "size=512k"), 0) << std::strerror(errno);
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{sys()};
  inst_.add_module("_init", "true\n");
  start_daemon();
  write_tree(source("small"), {{"_run.sh", "echo small\n"}});
  ASSERT_EQ(orvctl({"deploy", "web", source("small").string()}).status, 0);
  const std::string before = digest_of("web");
  write_tree(source("big"), {{"_run.sh", "echo big\n"}, {"big", std::string(1 << 20, 'b')}});
  const RunResult full = orvctl({"deploy", "web", source("big").string()});
  EXPECT_EQ(full.status, 1);
  EXPECT_TRUE(contains(full.err, "no space left on the device")) << full.err;
  EXPECT_EQ(digest_of("web"), before);
  EXPECT_EQ(staged(), std::vector<std::string>{});
  EXPECT_EQ(daemon_->stop(SIGTERM), 0);
  daemon_.reset();
}

TEST_F(Deploy, ReachesAFleetThroughSshAndSocketsAndShowsWhichDaemonsDiffer) {
  std::string why;
  if (!orv_test::Sshd::usable(&why)) GTEST_SKIP() << why;
  const orv_test::Sshd sshd(fs::path(ORVCTL_PATH).parent_path().string() + ":/usr/bin:/bin");
  // A second daemon, on a socket of its own.
  orv_test::Installation other;
  const std::string other_socket = other.dir().str() + "/orvd.sock";
  fs::copy_file(inst_.public_key(), other.public_key(), fs::copy_options::overwrite_existing);
  orv_test::Daemon second(other.dir().str(), {"-a", "unix:" + other_socket, "-s", other.subsystem(),
                                              "-k", other.public_key()});
  ASSERT_TRUE(
      orv_test::eventually(20s, [&] { return orv_test::unix_socket_accepts(other_socket); }));
  const std::string hosts = inst_.dir().write_file(
      "hosts", "ssh://127.0.0.1" + socket_ + "\nunix:" + other_socket + "\n");
  const auto fleet = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {ORVCTL_PATH, "-k", inst_.private_key(), "--ssh-command",
                                 sshd.ssh_command(), "--hosts", hosts});
    return orv_test::run_program(inst_.dir().str(), words);
  };

  write_tree(source("job"), {{"_run.sh", "exec sleep 300\n"}});
  const RunResult deployed = fleet({"deploy", "job", source("job").string(), "--start"});
  ASSERT_EQ(deployed.status, 0) << deployed.err;
  EXPECT_EQ(count_of(deployed.out, "started job\n"), 2u) << deployed.out;
  EXPECT_TRUE(contains(deployed.err, "2 daemons: 2 done")) << deployed.err;
  const RunResult same = fleet({"modules"});
  ASSERT_EQ(same.status, 0) << same.err;
  EXPECT_TRUE(contains(same.out, "job     " + digest_of("job").substr(0, 12) + "  all 2\n"))
      << same.out;

  // Over ssh alone, on the far socket: a changed script replaces it there.
  write_tree(source("job"), {{"_run.sh", "exec sleep 301\n"}});
  const RunResult far = orv_test::run_program(
      inst_.dir().str(),
      {ORVCTL_PATH, "-k", inst_.private_key(), "--ssh-command", sshd.ssh_command(), "--ssh",
       "127.0.0.1" + socket_, "deploy", "job", source("job").string()});
  ASSERT_EQ(far.status, 0) << far.err;
  EXPECT_TRUE(contains(far.out, "replacing")) << far.out;
  const RunResult differ = fleet({"--json", "modules"});
  ASSERT_EQ(differ.status, 0) << differ.err;
  const json comparison = json::parse(differ.out);
  json job;
  for (const json& module : comparison["modules"]) {
    if (module["name"] == "job") job = module;
  }
  ASSERT_TRUE(job.is_object()) << differ.out;
  EXPECT_EQ(job["same"], false);
  EXPECT_EQ(job["digests"].size(), 2u) << job;
  EXPECT_EQ(comparison["daemons"].size(), 2u);
  const RunResult table = fleet({"modules"});
  EXPECT_TRUE(contains(table.out, "1: unix:" + other_socket)) << table.out;
  EXPECT_TRUE(orv_test::eventually(
      10s, [&] { return orv_test::ssh_clients_mentioning(sshd.dir().str()).empty(); }));
  EXPECT_EQ(second.stop(SIGTERM), 0);
}

}  // namespace
