#include <openssl/crypto.h>
#include <unistd.h>

#include <exception>
#include <iostream>
#include <memory>

#include "front_door/allocator.h"
#include "launcher/command_line.h"
#include "launcher/key_pair_mode.h"
#include "launcher/stop_latch.h"
#include "launcher/termination_signals.h"
#include "process/child_reaper.h"
#include "process/descriptor_limit.h"
#include "runtime/logger.h"
#include "service/orv_task.h"

vesk::Cv_wait cv;

void signalHandler(int) {
  // The protocol's text: peers and log readers match it byte for byte; do not correct it.
  vesk::Logger::getInstance().log(vesk::INFO, "收到终止信号，准备停止服务器...");
  cv.notify();
}

vesk::TerminationSignals set_signal_action() {
  return vesk::TerminationSignals(signalHandler);
}

namespace {

int run(vesk::CommandLine& cli) {
  if (cli.key_pair_mode()) {
    vesk::run_key_pair_mode();
    return 0;
  }

  vesk::Http::settle_allocator();
  std::shared_ptr<OrvTask> service;
  {
    // Nothing has been started yet, and reading the key can block for good
    // (a FIFO, a hung file system) where no signal reaches this thread: a
    // termination signal ends the process at once.
    const auto end_now = cv.on_release([] { _exit(0); });
    service = std::make_shared<OrvTask>(cli.subsystem(), cli.key_path(), cli.address(),
                                        cli.listen_port());
  }
  {
    // start() waits for the worker; a termination signal ends that wait, and
    // the stop below ends whatever the worker had started by then.
    const auto give_up = cv.on_release([&service] { service->give_up_start(); });
    service->start();
  }
  cv.wait();
  service->stop();
  service.reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Before any thread exists, so that every thread has it blocked and the
    // child reaper alone takes it (process/child_reaper.h).
    vesk::ChildReaper::take_child_signal();
    // Every connection that waits for its request costs a descriptor.
    vesk::raise_descriptor_limit();
    const auto signals = set_signal_action();

    vesk::CommandLine cli;
    if (const auto status = cli.parse(argc, argv)) return *status;

    vesk::Logger::getInstance().init(vesk::DEBUG, true);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    return run(cli);
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 2;
  }
}
