// The device service's lock: every use of another connection's record, every
// pairing search, relay switch and connection-table update goes under it.
#pragma once

#include <pthread.h>

// Not recursive: never nest two.
class ServiceLockGuard {
 public:
  explicit ServiceLockGuard(pthread_mutex_t& lock) : lock_(lock) { pthread_mutex_lock(&lock_); }
  ~ServiceLockGuard() { pthread_mutex_unlock(&lock_); }
  ServiceLockGuard(const ServiceLockGuard&) = delete;
  ServiceLockGuard& operator=(const ServiceLockGuard&) = delete;

 private:
  pthread_mutex_t& lock_;
};
