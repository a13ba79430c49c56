// The scenarios. Each runs once, bounded in count and time, cleans up the
// connections it opened, and returns its figures.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvex_bench/common.h"

namespace bench {

struct Settings {
  std::string host = "127.0.0.1";
  std::uint16_t tcp_port = 3336;
  std::uint16_t udp_port = 3336;
  pid_t pid = 0;                       // the service, for /proc figures
  std::uint32_t frame_key = 0;
  std::size_t window = 64;             // requests in flight in the measured steps
  // Requests in flight while opening background connections. UDP: a few, or
  // the service's small socket buffer drops most and the set-up crawls on repeats.
  std::size_t setup_window_tcp = 64;
  std::size_t setup_window_udp = 4;
  std::uint32_t source_addresses = 64; // TCP source addresses
  std::uint32_t udp_sockets = 16;
  double seconds = 5;                  // T: relay, churn, latency
  std::size_t pairs = 500;             // P: pairing
  std::size_t relay_pairs = 1;         // P: relay
  std::size_t latency_count = 20000;
  std::size_t churn_window = 16;
  std::size_t churn_max = 2000000;
  double setup_timeout = 1200;         // seconds for opening background connections
  double udp_rate = 0;                 // datagrams/s per relay pair, 0: as fast as it goes
  // SO_RCVBUF of the minimal UDP relay's socket: the service's own floor by
  // default, so the two relays are compared with the same kernel buffer.
  int floor_buffer = 4 << 20;
  // Threads (and sockets) of the minimal UDP relay's several-thread way
  // (spread): as many as the service's readers by default, one per two cores.
  int floor_threads = 1;
  // The file the service's preloaded batch_count.so writes (bench/batch_count.c):
  // rates and spread then print the service's datagrams per system call.
  std::string batch_count_file;
  // TCP and UDP port of another server of the cluster: the second device of
  // each pair talks to it (across; relay and latency through the service).
  std::uint16_t partner_port = 0;
  // With partner_port: the cluster's engine, whose own floor relay and
  // latency then measure too (engine_floor.h); scenario "engine" measures it
  // alone. Empty: no engine is touched.
  std::string engine_url;
  // Scenario "engine" alone: the lists it sweeps in every combination (the
  // defaults are the service's). A negative grant -N is the window's N-th part.
  std::vector<std::size_t> engine_windows = {4 << 20};  // a zero among them means no window
  std::vector<std::int64_t> engine_grants = {64 * 1024};
  std::vector<std::size_t> engine_messages = {256 * 1024};
  std::vector<std::size_t> engine_iobufs = {0};         // 0: the library's default
  std::string engine_receiver_url;  // its receiving client's; empty: engine_url
  Clock::duration retry_after = std::chrono::milliseconds(100);  // UDP request repeated
};

Result Pairing(const Settings& s, bool tcp, std::size_t background);
Result Idle(const Settings& s, bool tcp, std::size_t count);
// `count` unconfigured connections held at once, each answered by a ping.
Result Held(const Settings& s, bool tcp, std::size_t count);
Result Churn(const Settings& s, bool tcp);
Result Relay(const Settings& s, bool tcp);
Result Latency(const Settings& s, bool tcp);
// P pairs one after the other, alternately on one server and across two.
Result Across(const Settings& s, bool tcp);
// UDP only: for each rate (datagrams/s each way) a row per way (param way:
// 0 direct, 1 the bench's minimal relay, 2 the service), then per way the
// highest rate with loss below 0.1 %.
std::vector<Result> Rates(const Settings& s, const std::vector<double>& rates);
// UDP only: P pairs (relay_pairs), each both ways, for each rate (datagrams/s
// relayed in all, 1 KiB) a row per way (param way: 0 direct, 1 the minimal
// relay on one thread, 4 on floor_threads threads, 2 the service), then per
// way the highest rate with loss below 0.1 %.
std::vector<Result> Spread(const Settings& s, const std::vector<double>& rates);
// The rows of Rates or Spread (`scenario`) as a table of their own.
std::string RatesTable(const std::vector<Result>& results, const std::string& scenario = "rates");

}  // namespace bench
