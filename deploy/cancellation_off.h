// Holds off thread cancellation for the length of a library call.
#ifndef DEPLOY_CANCELLATION_OFF_H_
#define DEPLOY_CANCELLATION_OFF_H_

namespace deploy {

// While it lives, pthread_cancel waits: the getter reaches cancellation
// points (the lock wait's nanosleep, fsync, write) inside noexcept code,
// where a cancellation's unwinding would end the whole process, and a
// store half made must be finished or removed. A request made meanwhile
// stays pending, and the caller's next cancellation point acts on it.
class CancellationOff {
 public:
  CancellationOff() noexcept;
  // Restores the caller's state.
  ~CancellationOff();
  CancellationOff(const CancellationOff&) = delete;
  CancellationOff& operator=(const CancellationOff&) = delete;

 private:
  int old_state_ = 0;
};

}  // namespace deploy

#endif  // DEPLOY_CANCELLATION_OFF_H_
