#include "deploy/cancellation_off.h"

#include <pthread.h>

namespace deploy {

// pthread_setcancelstate fails only for a state that is not one of the two.
CancellationOff::CancellationOff() noexcept {
  (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_state_);
}

CancellationOff::~CancellationOff() {
  int ignored = 0;
  (void)pthread_setcancelstate(old_state_, &ignored);
}

}  // namespace deploy
