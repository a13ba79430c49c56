// What every connection of a running TCP server shares: who hears its
// callbacks, the worker pool it is armed in, the table it returns to, and
// the settings it runs with. Filled by Start before the first connection;
// read-only while the server runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "net/tcp_server.h"

namespace net {

class TcpConnectionTable;
template <class T>
class TaskQueue;
class TcpWorkerPool;

struct TcpContext {
  ITcpServer* server = nullptr;  // the sender the callbacks name
  ITcpServerListener* listener = nullptr;
  TcpWorkerPool* pool = nullptr;
  TcpConnectionTable* table = nullptr;
  TaskQueue<CONNID>* closes = nullptr;
  std::size_t slice = 4096;  // most bytes one OnReceive carries
  std::size_t high_mark = 1024 * 1024;
  std::size_t low_mark = 256 * 1024;
};

// Bounds per turn, so one busy peer cannot hold a worker.
constexpr std::size_t kMaxReadPerTurn = 1024 * 1024;
constexpr std::size_t kMaxWritePerTurn = 1024 * 1024;
// A drained send queue keeps at most this much capacity, so idle connections stay small.
constexpr std::size_t kKeptSendCapacity = 16 * 1024;

}  // namespace net
