#include "service/orv_task.h"

#include <openssl/rand.h>

#include <chrono>
#include <iostream>
#include <stdexcept>

#include "crypto/crypto_basic.h"
#include "runtime/logger.h"
#include "service/http_error.h"

using vesk::Thread;

OrvTask::OrvTask(const std::string& subsystem_path, const std::string& key_path,
                 const std::string& listen_address, int listen_port)
    : address(listen_address), port(listen_port), subsystem(subsystem_path) {
  init_key(key_path);
  init_thread();
}

OrvTask::~OrvTask() {
  reaper.stop();
  if (thread) {
    thread->shut();
    thread->join();
  }
}

void OrvTask::init_key(const std::string& key_path) {
  auto session = std::make_unique<vesk::AES_CBC>();
  session->key.resize(32);
  session->iv.resize(16);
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
  {
    std::lock_guard lock(server_mutex);
    server = std::make_unique<vesk::Http::Server>(address, port);
  }
  try {
    modules = std::make_unique<vesk::Modules>(subsystem);
  } catch (const vesk::Modules::SubsystemNotExist& e) {
    std::cout << e.what() << std::endl;
    worker.stop();
    return;
  }
  register_routes(server->svr);
  vesk::Logger::getInstance().log(vesk::INFO, "orvd now listenning on this address: http://" +
                                                  server->host + ":" +
                                                  std::to_string(server->port));
  if (worker.check() == Thread::kWoken) {
    worker.run();
    reaper.start();
    process_list.execute(modules->GetInitp("_init"), {});
    if (!listen_unless_stopped(*server)) throw vesk::Http::StartServerFailed("");
  }
  worker.stop_if_running();
}

bool OrvTask::listen_unless_stopped(vesk::Http::Server& http) {
  // Binding before the flag is raised puts the socket's creation before any
  // stop() that could close it, in an order this mutex makes visible (the
  // library's own ordering lives in atomics of an uninstrumented build).
  if (!http.svr.bind_to_port(http.host, http.port, 0)) return false;
  {
    std::lock_guard lock(server_mutex);
    if (stop_requested) return true;
    listening = true;
  }
  const bool listened = http.svr.listen_after_bind();
  {
    std::lock_guard lock(server_mutex);
    listening = false;
  }
  listen_returned.notify_all();
  return listened;
}

void OrvTask::on_end(Thread&) {
  std::unique_ptr<vesk::Http::Server> finished;
  {
    std::lock_guard lock(server_mutex);
    if (!server) return;
    finished = std::move(server);
  }
  vesk::Logger::getInstance().log(vesk::INFO, "Clear Orv");
  finished.reset();
  process_list.CloseAll();
}

void OrvTask::start() {
  thread->launch();
}

void OrvTask::stop() {
  reaper.stop();
  {
    std::unique_lock lock(server_mutex);
    stop_requested = true;
    // The server's own stop() does nothing until listen() has marked it
    // running, so one call landing just before that would be lost and the
    // join below would wait forever. Repeat it until listen() has returned.
    while (listening) {
      server->svr.stop();
      listen_returned.wait_for(lock, std::chrono::milliseconds(1));
    }
  }
  thread->shut();
  thread->join();
}

bool OrvTask::isRunning() {
  const int state = thread->check();
  return state == Thread::kWoken || state == Thread::kRunning;
}
