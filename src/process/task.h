#pragma once

namespace vesk {

// Something the service can start, test for liveness and stop.
class ITask {
 public:
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool isRunning() = 0;

 protected:
  // Tasks are owned and destroyed through their concrete type only; a protected
  // destructor makes deleting through this interface a compile error.
  ~ITask() = default;
};

}  // namespace vesk
