#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/orv_client.h"
#include "console/daemons.h"

namespace vesk::console {

// The daemons reached directly over HTTP with the management client. Each
// daemon keeps one client with its session, made on first use and made anew
// after a failure (a restarted daemon hands out new session keys).
class ClientDaemons : public Daemons {
 public:
  struct Target {
    std::string name;  // how the page and the answers label it
    std::string host;
    int port;
  };

  ClientDaemons(std::vector<Target> targets, std::string private_key_path);
  ~ClientDaemons() override;

  nlohmann::json list() override;
  nlohmann::json procs() override;
  nlohmann::json change(const ChangeRequest& request) override;

 private:
  struct Daemon {
    Target target;
    std::mutex mutex;  // guards client: one OrvClient serves one thread at a time
    std::unique_ptr<client::OrvClient> client;
  };
  using Call = nlohmann::json (*)(client::OrvClient&, const ChangeRequest&);

  nlohmann::json ask(Daemon& daemon, Call call, const ChangeRequest& request);
  nlohmann::json ask_all(Call call);

  std::string private_key_path_;
  std::vector<std::unique_ptr<Daemon>> daemons_;
};

}  // namespace vesk::console
