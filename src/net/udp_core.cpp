// UdpCore's run: its sockets, the threads that read and run tasks, and the
// datagram buffers. The class and a map of its files are in udp_core.h.
#include <arpa/inet.h>
#include <time.h>

#include "net/server_common.h"
#include "net/udp_core.h"

namespace net::udp {

thread_local constinit WorkerCtx* t_udp_worker = nullptr;

std::uint32_t CoarseSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::uint32_t>(ts.tv_sec);
}

bool UdpCore::OpenSockets(sockaddr_in address, std::uint32_t count, std::uint32_t reuse_policy,
                          EnSocketError& error) {
  readers_.clear();
  for (std::uint32_t i = 0; i < count; ++i) {
    readers_.push_back(std::make_unique<UdpReader>(static_cast<std::uint8_t>(i)));
    if (!readers_.back()->Open(address, reuse_policy, error)) return false;
    address.sin_port = htons(BoundPort());  // port 0: the others join the first's
  }
  first_fd_.store(readers_[0]->fd(), std::memory_order_relaxed);
  return true;
}

std::uint16_t UdpCore::BoundPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (readers_.empty() || getsockname(readers_[0]->fd(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

void UdpCore::ShareBufferSizes() {
  for (int option : {SO_RCVBUF, SO_SNDBUF}) {
    int size = 0;
    socklen_t len = sizeof(size);
    if (getsockopt(first_socket(), SOL_SOCKET, option, &size, &len) != 0) continue;
    size /= 2;  // the kernel reports twice what it was asked for
    const int force = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    for (std::size_t i = 1; i < readers_.size(); ++i) {
      // Past the sysctl's cap only a process that may administer the network gets it, as the first did.
      if (setsockopt(readers_[i]->fd(), SOL_SOCKET, force, &size, sizeof(size)) != 0)
        (void)setsockopt(readers_[i]->fd(), SOL_SOCKET, option, &size, sizeof(size));
    }
  }
}

bool UdpCore::Prepare(std::uint32_t slots, std::uint32_t max_datagram) {
  if (!workers_.Open(first_socket()) || !table_.Prepare(slots)) return false;
  pool_.SetCapacity(max_datagram);
  max_datagram_.store(max_datagram, std::memory_order_relaxed);
  open_.store(true, std::memory_order_release);
  return true;
}

bool UdpCore::StartThreads(std::uint32_t workers) {
  bool started = true;
  for (auto& r : readers_) {
    UdpReader* reader = r.get();
    started = started && reader->Start([this, reader] { ReaderLoop(*reader); });
  }
  started = started && workers_.Start(workers, [this] { WorkerLoop(); });
  if (!started) JoinThreads();
  return started;
}

// Readers first (their last tasks may still raise work for the workers), then the workers.
void UdpCore::JoinThreads() {
  for (auto& r : readers_) r->ShutDown();
  for (auto& r : readers_) r->Join();
  workers_.Quit();
  workers_.Join();
}

// What a run used beyond the table: sockets, descriptors, the address maps,
// queued tasks and parked turns, and the readers' buffers (back to the pool).
void UdpCore::CloseRun() {
  open_.store(false);
  first_fd_.store(-1, std::memory_order_relaxed);
  for (auto& r : readers_) {
    r->Close();
    r->ClearMap();
    r->ReleaseBuffers(pool_);
  }
  workers_.Close();
  workers_.Clear();
}

Buf* UdpCore::GetBuf() {
  if (OnOwnThread() && t_udp_worker->reader != nullptr) return t_udp_worker->reader->cache().Get(pool_);
  return pool_.Get();
}

void UdpCore::PutBuf(Buf* b) {
  if (OnOwnThread() && t_udp_worker->reader != nullptr) {
    t_udp_worker->reader->cache().Put(pool_, b);
    return;
  }
  pool_.Put(b);
}

void UdpCore::WorkerLoop() {
  WorkerCtx ctx{this, nullptr, first_socket(), 0, {}, {}, {}};
  t_udp_worker = &ctx;
  UdpWorkers::Event events[16];
  TurnWatch::Slot watched = turns_.Join();
  bool quit = false;
  int n = 0;
  while (!quit && workers_.Wait(events, 16, n)) {
    watched.Begin();
    for (int i = 0; i < n; ++i) {
      if (events[i] == UdpWorkers::Event::kQuit) quit = true;
      HandleEvent(ctx, events[i]);
      DrainLocal(ctx);
    }
    watched.End();
  }
  DrainLocal(ctx);
  t_udp_worker = nullptr;
}

void UdpCore::HandleEvent(WorkerCtx& ctx, UdpWorkers::Event e) {
  if (e == UdpWorkers::Event::kTask) {
    Task t;
    if (workers_.TakeTask(t)) RunTask(ctx, t);
  } else if (e == UdpWorkers::Event::kWritable) {
    workers_.TakeWaiters(ctx.waiters);
    for (const Task& t : ctx.waiters) ctx.local.push(t);
    ctx.waiters.clear();
  }
}

// A reader's tasks in order, its send turns gathered: what one batch's
// deliveries sent to many connections leaves in one sendmmsg. Gathered turns
// run before any other task, so a close still follows the sends before it.
void UdpCore::DrainReaderTasks(WorkerCtx& ctx) {
  Task turns[UdpSender::kGatherTurns];
  int n = 0;
  for (;;) {
    if (ctx.local.empty() || n == UdpSender::kGatherTurns) {
      if (n == 0) return;
      sender_.GatheredTurns(turns, n);  // may raise more tasks
      n = 0;
      continue;
    }
    const Task t = ctx.local.pop();
    if (t.kind == Task::SendTurn) {
      turns[n++] = t;
      continue;
    }
    if (n > 0) sender_.GatheredTurns(turns, n);
    n = 0;
    RunTask(ctx, t);
  }
}

void UdpCore::RunTask(WorkerCtx& ctx, const Task& t) {
  switch (t.kind) {
    case Task::Deliver: DeliverTurn(ctx, t.conn, t.id); break;
    case Task::SendTurn: sender_.Turn(t.conn, t.id); break;
    case Task::Close: CloseConn(t.conn, t.id, t.cause); break;
  }
}

}  // namespace net::udp
