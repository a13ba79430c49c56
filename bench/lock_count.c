// lock_count.so: counts the pthread mutex acquisitions of the process it is
// preloaded into (std::mutex and the service's lock are pthread mutexes; the
// UDP server's 4-byte futex locks are not), and writes "locks trylocks" to
// $LOCKCOUNT_OUT every 20 ms. Two readings around a relay, divided by the
// relayed bytes the metrics endpoint counts, give locks per relayed 64 KiB:
//
//   gcc -O2 -shared -fPIC -o lock_count.so bench/lock_count.c -ldl -lpthread
//   LOCKCOUNT_OUT=/tmp/locks LD_PRELOAD=./lock_count.so ./orvex_server -d 0 ...
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>

#include "preload_writer.h"

static atomic_ulong n_lock, n_try;
static int (*real_lock)(pthread_mutex_t*);
static int (*real_try)(pthread_mutex_t*);

int pthread_mutex_lock(pthread_mutex_t* m) {
  if (!real_lock) real_lock = (int (*)(pthread_mutex_t*))dlsym(RTLD_NEXT, "pthread_mutex_lock");
  atomic_fetch_add_explicit(&n_lock, 1, memory_order_relaxed);
  return real_lock(m);
}

int pthread_mutex_trylock(pthread_mutex_t* m) {
  if (!real_try) real_try = (int (*)(pthread_mutex_t*))dlsym(RTLD_NEXT, "pthread_mutex_trylock");
  atomic_fetch_add_explicit(&n_try, 1, memory_order_relaxed);
  return real_try(m);
}

static int FormatLocks(char* line, size_t size) {
  return snprintf(line, size, "%lu %lu\n", atomic_load(&n_lock), atomic_load(&n_try));
}

__attribute__((constructor)) static void Start(void) { StartCountsWriter("LOCKCOUNT_OUT", FormatLocks); }
