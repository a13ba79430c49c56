// Scanner throughput: MB/s of random bytes through PaserCommands,
// for N = 5 and N = 39 servers (the "iptime:" window is 20 x N + 11 bytes; a
// byte should cost the same whatever N is). Also a stream of valid frames.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "log/log.h"
#include "protocol/scanner.h"
#include "../tests/protocol/reference_scanner.h"

namespace {

std::vector<std::uint8_t> RandomStream(std::size_t n) {
  std::mt19937 gen(12345);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

void BM_ScannerRandomBytes(benchmark::State& state) {
  log_set_enabled(false);
  const auto n_servers = static_cast<std::uint16_t>(state.range(0));
  const int block = static_cast<int>(state.range(1));
  const std::vector<std::uint8_t> data = RandomStream(1 << 20);
  S_DevicePair* record = NewDevicePair(n_servers);
  std::size_t commands = 0;
  const DeviceCmdCb handler = [&](E_DeviceCommand) {
    ResetScannerWindows(record);
    ++commands;
  };
  for (auto _ : state) {
    for (std::size_t pos = 0; pos < data.size(); pos += static_cast<std::size_t>(block)) {
      PaserCommands(record, data.data() + pos, block, handler);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
  state.counters["window"] = static_cast<double>(record->m_iptime_window.size());
  benchmark::DoNotOptimize(commands);
  FreeDevicePair(record);
}

// {N, bytes per PaserCommands call}: 4096 is a typical TCP receive slice, 1 the worst case.
BENCHMARK(BM_ScannerRandomBytes)->Args({5, 4096})->Args({39, 4096})->Args({5, 1})->Args({39, 1});

// For comparison only: the literal model, which shifts every
// window (the "iptime:" one included) by one byte per received byte.
void BM_ShiftingModelRandomBytes(benchmark::State& state) {
  const auto n_servers = static_cast<std::uint16_t>(state.range(0));
  const std::vector<std::uint8_t> data = RandomStream(1 << 20);
  reference::Scanner model(n_servers);
  for (auto _ : state) {
    model.Feed(data.data(), data.size());
    model.raised.clear();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_ShiftingModelRandomBytes)->Arg(5)->Arg(39);

}  // namespace

BENCHMARK_MAIN();
