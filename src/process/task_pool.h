#pragma once

// A pool of child processes that can be pruned and closed as a whole.
class TaskPool_Interf {
 public:
  // Kills every child that still runs and forgets all of them.
  virtual void CloseAll() = 0;
  // Forgets the children that no longer run.
  virtual void check_and_clear() = 0;

 protected:
  // Pools are destroyed through their concrete type only; a protected
  // destructor makes deleting through this interface a compile error.
  ~TaskPool_Interf() = default;
};
