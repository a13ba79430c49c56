// batch_count.so: counts the recvmmsg and sendmmsg calls of the process it is
// preloaded into and the datagrams they moved, and writes "receive_calls
// received send_calls sent" to $BATCHCOUNT_OUT every 20 ms. orvex_bench
// --batch-count reads the file around the service's runs of the rates and
// spread scenarios and prints datagrams per call beside its minimal relays':
//
//   gcc -O2 -shared -fPIC -o batch_count.so bench/batch_count.c -ldl -lpthread
//   BATCHCOUNT_OUT=/tmp/batches LD_PRELOAD=./batch_count.so ./orvex_server -d 0 ...
//   orvex_bench -s spread -t udp --pid $(pidof orvex_server) --batch-count /tmp/batches
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <sys/socket.h>

#include "preload_writer.h"

static atomic_ulong receive_calls, received, send_calls, sent;
typedef int (*recvmmsg_fn)(int, struct mmsghdr*, unsigned, int, struct timespec*);
typedef int (*sendmmsg_fn)(int, struct mmsghdr*, unsigned, int);
static recvmmsg_fn real_recvmmsg;
static sendmmsg_fn real_sendmmsg;

int recvmmsg(int fd, struct mmsghdr* msgs, unsigned n, int flags, struct timespec* timeout) {
  if (!real_recvmmsg) real_recvmmsg = (recvmmsg_fn)dlsym(RTLD_NEXT, "recvmmsg");
  const int r = real_recvmmsg(fd, msgs, n, flags, timeout);
  atomic_fetch_add_explicit(&receive_calls, 1, memory_order_relaxed);
  if (r > 0) atomic_fetch_add_explicit(&received, (unsigned long)r, memory_order_relaxed);
  return r;
}

int sendmmsg(int fd, struct mmsghdr* msgs, unsigned n, int flags) {
  if (!real_sendmmsg) real_sendmmsg = (sendmmsg_fn)dlsym(RTLD_NEXT, "sendmmsg");
  const int r = real_sendmmsg(fd, msgs, n, flags);
  atomic_fetch_add_explicit(&send_calls, 1, memory_order_relaxed);
  if (r > 0) atomic_fetch_add_explicit(&sent, (unsigned long)r, memory_order_relaxed);
  return r;
}

static int FormatBatches(char* line, size_t size) {
  return snprintf(line, size, "%lu %lu %lu %lu\n", atomic_load(&receive_calls), atomic_load(&received),
                  atomic_load(&send_calls), atomic_load(&sent));
}

__attribute__((constructor)) static void Start(void) { StartCountsWriter("BATCHCOUNT_OUT", FormatBatches); }
