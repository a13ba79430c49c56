// Scenarios of many devices: pairing with background connections, idle
// memory and ping, connect-configure-close churn.
#include <algorithm>
#include <cmath>

#include "orvex_bench/fleet.h"
#include "orvex_bench/pipeline.h"
#include "orvex_bench/scenarios.h"
#include "support/device_frames.h"

namespace bench {
namespace {

// Drives four load scenarios against the service process, pairing, idle, held and churn, and turns
// each run into one Result of rates, latencies and process figures. A scenario builds a fleet,
// notes the service's connection count while it has nothing open itself, then hands RunPipeline
// hooks that build request r and map an incoming frame back to a request number, or to -1 when the
// frame settles none. Role and index together give a device its address through DeviceMac, so
// groups that must not meet use different roles. Cleanup ends each scenario and compares with the
// count noted at the start, which is why that count has to be read before the first connect or
// send.
enum Role : std::uint8_t { kBackground = 0, kFirst = 1, kSecond = 2, kNobody = 3, kChurn = 4, kIdle = 5 };
constexpr int kFramePing = 29;

// The fleet keeps one port, so the transport picks it here. Both the TCP and the UDP option are
// filled in whatever the transport; each applies to one kind of fleet.
std::unique_ptr<Fleet> MakeFleet(const Settings& s, bool tcp) {
  FleetOptions o;
  o.server = ParseHost(s.host);
  o.port = tcp ? s.tcp_port : s.udp_port;
  o.source_addresses = s.source_addresses;
  o.udp_sockets = s.udp_sockets;
  return tcp ? MakeTcpFleet(o) : MakeUdpFleet(o);
}

// Two devices form a pair when each names the other: (kFirst, 7) with partner (kSecond, 7), and
// (kSecond, 7) with partner (kFirst, 7). A partner of role kNobody matches no device that these
// scenarios configure.
Bytes Config(const Settings& s, Role self, std::uint32_t i, Role partner, std::uint32_t j) {
  return testsupport::ConfigFrame(DeviceMac(self, i), DeviceMac(partner, j), false, "", s.frame_key);
}

// The cast is needed because a double count of seconds does not convert implicitly to a clock with
// integer ticks; fractions survive down to one tick. The result is a fixed point in time, so runs
// that share it share the time left.
Clock::time_point After(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Opens and configures devices [first, first + n) as idle ones that name a
// partner nobody has; every one is answered "device disconnected".
PipelineResult ConfigureIdle(const Settings& s, Fleet& f, std::size_t first, std::size_t n, Role role,
                             double timeout) {
  PipelineHooks h;
  // These two hooks number requests over the whole range, 0 to n - 1, with device first + r for
  // request r. The chunk hooks below reuse them and only shift the numbers.
  h.make = [&](std::size_t r) {
    return Request{first + r, Config(s, role, static_cast<std::uint32_t>(r), kNobody, static_cast<std::uint32_t>(r))};
  };
  h.on_frame = [&](std::size_t dev, const std::uint8_t* p, std::size_t len) -> long {
    // A frame from a device outside the range, or with a status other than 0, settles nothing
    // here.
    if (dev < first || dev >= first + n || StatusOf(p, len) != 0) return -1;
    return static_cast<long>(dev - first);
  };
  PipelineOptions o;
  o.window = f.Lossy() ? s.setup_window_udp : s.setup_window_tcp;
  o.retry_after = s.retry_after;
  o.attempts = 100;  // not measured: only every device must end up configured
  // One deadline covers all chunks: a slow early chunk leaves less time for the later ones.
  o.deadline = After(timeout);
  // Progress for long set-ups: the quadratic cost of a walk shows here first.
  const auto t0 = Clock::now();
  PipelineResult total;
  const std::size_t chunk = 10000;
  // With n = 25000 the chunks hold 10000, 10000 and 5000 requests. Chunks not begun by the
  // deadline appear in no counter, so callers compare done with the number they asked for instead
  // of relying on failed.
  for (std::size_t done = 0; done < n && Clock::now() < o.deadline; done += chunk) {
    const std::size_t m = std::min(chunk, n - done);
    PipelineHooks hc;
    hc.make = [&](std::size_t r) { return h.make(done + r); };
    hc.on_frame = [&](std::size_t dev, const std::uint8_t* p, std::size_t len) -> long {
      long r = h.on_frame(dev, p, len);
      // Each pipeline run numbers its requests from 0. In the chunk that starts at 20000, a reply
      // from device first + 20003 becomes request 3, while a late reply to an earlier chunk is
      // turned away; without the check it would give a negative or foreign number.
      if (r < 0 || static_cast<std::size_t>(r) < done || static_cast<std::size_t>(r) >= done + m) return -1;
      return r - static_cast<long>(done);
    };
    auto res = RunPipeline(f, m, hc, o);
    total.done += res.done;
    // Whatever did not finish within the chunk counts as failed. Latencies are not carried into
    // the total, so it is no source for percentiles.
    total.failed += res.failed + res.unstarted + res.unfinished;
    total.retries += res.retries;
    if (n > chunk)
      Progress("  %s: %zu of %zu configured, %.0f configs/s in the last chunk", f.Name(), total.done, n,
               res.seconds > 0 ? static_cast<double>(res.done) / res.seconds : 0.0);
  }
  // Wall time over all chunks, including the gaps between them, so rates derived from it can be
  // lower than the per-chunk ones printed above.
  total.seconds = SecondsSince(t0);
  return total;
}

// Closes every device of the fleet once the service has worked off what it
// was sent, and, for UDP, again while the service's log still counts more
// connections than before the run (a close notification can be dropped).
void Cleanup(const Settings& s, Fleet& f, bool tcp, long online_before, Result& out) {
  WaitQuiet(s.pid, std::chrono::seconds(120));
  f.CloseAll();
  long online = -1;
  // At most four further closings follow the first. Waiting for quiet before each reading matters,
  // since closings still queued in the service would be counted as open connections.
  for (int pass = 0; pass < 4; ++pass) {
    WaitQuiet(s.pid, std::chrono::seconds(60));
    online = ServiceOnline(s.pid, !tcp);
    // A negative count means there is no figure to compare, so the loop ends. TCP leaves after its
    // first reading, yet a surplus is still noted below. With 3 connections before the run, a UDP
    // reading of 10 closes again and a reading of 3 stops.
    if (tcp || online < 0 || online_before < 0 || online <= online_before) break;
    Progress("  the service still counts %ld %s connections (%ld before the run): closing again", online, f.Name(),
             online_before);
    f.CloseAll();
  }
  if (online >= 0 && online_before >= 0 && online > online_before) {
    // Appended, not assigned, so that a note the scenario set earlier about an incomplete set-up
    // is kept.
    out.note += (out.note.empty() ? "" : "; ") + std::to_string(online - online_before) +
                " connections left open in the service after the clean-up";
  }
}

}  // namespace

Result Pairing(const Settings& s, bool tcp, std::size_t background) {
  Result out;
  out.scenario = "pairing";
  out.transport = tcp ? "tcp" : "udp";
  out.Param("C", static_cast<double>(background));
  out.Param("P", static_cast<double>(s.pairs));
  auto fleet = MakeFleet(s, tcp);
  Fleet& f = *fleet;
  const std::size_t P = s.pairs;
  for (std::size_t i = 0; i < background + 2 * P; ++i) f.Add();
  // Device indexes fall into three blocks: background, first devices, second devices. With C =
  // 1000 and P = 50, x0 is 1000 and y0 is 1050, so pair 7 is devices 1007 and 1057. This relies on
  // Add handing out indexes from 0 upwards on a new fleet.
  const std::size_t x0 = background, y0 = background + P;

  // Add gives a device no connection, so this still is the count before the run.
  const long online_before = ServiceOnline(s.pid, !tcp);
  Progress("pairing %s: C=%zu background connections", f.Name(), background);
  auto setup = ConfigureIdle(s, f, 0, background, kBackground, s.setup_timeout);
  out.Set("background_configured", static_cast<double>(setup.done));
  if (background > 0) out.Set("background_configs_per_s", static_cast<double>(setup.done) / setup.seconds);
  if (setup.done < background) {
    out.note = "only " + std::to_string(setup.done) + " of " + std::to_string(background) +
               " background connections configured (set-up time or repeated losses)";
  }

  // Both halves of the pairs connect here, which keeps the cost of connecting out of the measured
  // step.
  ConnectAll(f, x0, 2 * P, s.window, After(60));
  // The first device of each pair: configured, no partner yet.
  PipelineHooks hx;
  hx.make = [&](std::size_t r) {
    return Request{x0 + r, Config(s, kFirst, static_cast<std::uint32_t>(r), kSecond, static_cast<std::uint32_t>(r))};
  };
  hx.on_frame = [&](std::size_t dev, const std::uint8_t* p, std::size_t len) -> long {
    if (dev < x0 || dev >= x0 + P || StatusOf(p, len) != 0) return -1;
    return static_cast<long>(dev - x0);
  };
  PipelineOptions o;
  o.window = f.Lossy() ? s.setup_window_udp : s.setup_window_tcp;
  o.retry_after = s.retry_after;
  o.deadline = After(120);
  auto first = RunPipeline(f, P, hx, o);
  // Work left over from the first halves would otherwise be charged to the latency and CPU time of
  // the measured step.
  WaitQuiet(s.pid, std::chrono::seconds(10));

  // The measured step: the second "config:" of each pair until both devices
  // have their "device connect".
  std::vector<std::uint8_t> got(P, 0);  // bit 0: first device told, bit 1: second
  PipelineHooks hy;
  hy.make = [&](std::size_t r) {
    return Request{y0 + r, Config(s, kSecond, static_cast<std::uint32_t>(r), kFirst, static_cast<std::uint32_t>(r))};
  };
  hy.on_frame = [&](std::size_t dev, const std::uint8_t* p, std::size_t len) -> long {
    int st = StatusOf(p, len);
    // Either of these two statuses counts as the device having been told of its partner.
    if (st != 1 && st != 4) return -1;
    std::size_t i;
    if (dev >= x0 && dev < x0 + P) {
      i = dev - x0;
      got[i] |= 1;
    } else if (dev >= y0 && dev < y0 + P) {
      i = dev - y0;
      got[i] |= 2;
    } else {
      return -1;
    }
    // The request goes out from the second device, but it is settled by whichever of the two
    // devices hears last. If the first is told, got is 1 and the answer is -1; when the second
    // follows, got is 3 and pair i is done. A repeated frame sets the same bit again, so it cannot
    // complete a pair alone.
    return got[i] == 3 ? static_cast<long>(i) : -1;
  };
  o.window = s.window;
  // Each repeat is handled in full (a walk of every connection): repeating
  // before the queue ahead of it drains only adds to it. A device waits a
  // second too.
  o.retry_after = std::max<Clock::duration>(s.retry_after, std::chrono::seconds(1));
  // At least a minute: s.seconds = 10 gives 60 s, s.seconds = 20 gives 80 s.
  o.deadline = After(std::max(60.0, s.seconds * 4));
  // The two CPU readings enclose just the measured step, so neither the background set-up nor the
  // closing enters the cost per pair.
  const double cpu0 = CpuSeconds(s.pid);
  auto second = RunPipeline(f, P, hy, o);
  const double cpu1 = CpuSeconds(s.pid);

  out.Set("pairs_per_s", second.seconds > 0 ? static_cast<double>(second.done) / second.seconds : 0);
  out.Set("p50_ms", Percentile(second.latency_ms, 0.5));
  out.Set("p99_ms", Percentile(second.latency_ms, 0.99));
  out.Set("pairs_done", static_cast<double>(second.done));
  // Losses while configuring the first devices count too, because such a pair cannot be relied on
  // to complete in the measured step.
  out.Set("pairs_failed", static_cast<double>(second.failed + second.unstarted + second.unfinished + first.failed +
                                              first.unstarted + first.unfinished));
  out.Set("retries", static_cast<double>(second.retries + first.retries));
  if (cpu0 >= 0 && second.done > 0) out.Set("service_cpu_ms_per_pair", (cpu1 - cpu0) * 1000 / second.done);
  Progress("pairing %s C=%zu: %zu pairs in %.3f s, closing", f.Name(), background, second.done, second.seconds);
  Cleanup(s, f, tcp, online_before, out);
  return out;
}

Result Idle(const Settings& s, bool tcp, std::size_t count) {
  Result out;
  out.scenario = "idle";
  out.transport = tcp ? "tcp" : "udp";
  out.Param("C", static_cast<double>(count));
  auto fleet = MakeFleet(s, tcp);
  Fleet& f = *fleet;
  for (std::size_t i = 0; i < count; ++i) f.Add();
  // Lets work from before this run settle, so that it does not shift the memory baseline.
  WaitQuiet(s.pid, std::chrono::seconds(30));
  const long rss0 = RssKiB(s.pid);
  const long online_before = ServiceOnline(s.pid, !tcp);
  Progress("idle %s: opening %zu configured connections", f.Name(), count);
  auto setup = ConfigureIdle(s, f, 0, count, kIdle, s.setup_timeout);
  WaitQuiet(s.pid, std::chrono::seconds(30));
  const long rss1 = RssKiB(s.pid);
  out.Set("configured", static_cast<double>(setup.done));
  out.Set("configs_per_s", setup.seconds > 0 ? static_cast<double>(setup.done) / setup.seconds : 0);
  if (rss0 >= 0 && rss1 >= 0 && setup.done > 0) {
    out.Set("rss_before_kib", static_cast<double>(rss0));
    out.Set("rss_after_kib", static_cast<double>(rss1));
    // The growth of the whole process is divided by the connections that were configured, not by
    // those asked for: 50000 KiB more over 100000 connections gives 512 bytes each.
    out.Set("bytes_per_conn", static_cast<double>(rss1 - rss0) * 1024.0 / static_cast<double>(setup.done));
  }

  // Every connection still answered: one ping each.
  PipelineHooks hp;
  // The fleet holds nothing but these devices, so request number and device index are the same.
  hp.make = [&](std::size_t r) { return Request{r, testsupport::IpPingTag()}; };
  hp.on_frame = [&](std::size_t dev, const std::uint8_t* p, std::size_t len) -> long {
    return CommandOf(p, len) == kFramePing ? static_cast<long>(dev) : -1;
  };
  PipelineOptions o;
  o.window = f.Lossy() ? s.setup_window_udp : s.setup_window_tcp;
  o.retry_after = s.retry_after;
  // Allows one second per 200 devices but no less than two minutes: 10000 devices get 120 s,
  // 100000 get 500 s.
  o.deadline = After(std::max(120.0, static_cast<double>(count) / 200));
  // Pings all count devices, including those whose configuration did not finish, so this figure is
  // not bounded by the configured one.
  auto ping = RunPipeline(f, count, hp, o);
  out.Set("answered_ping", static_cast<double>(ping.done));
  out.Set("ping_p50_ms", Percentile(ping.latency_ms, 0.5));
  out.Set("ping_p99_ms", Percentile(ping.latency_ms, 0.99));
  out.Set("ping_retries", static_cast<double>(ping.retries));
  if (setup.done < count)
    out.note = "only " + std::to_string(setup.done) + " configured (set-up time or repeated losses)";
  Progress("idle %s: %zu configured, %zu answered ping; closing", f.Name(), setup.done, ping.done);
  Cleanup(s, f, tcp, online_before, out);
  // Read after the clean-up, to show how much of the memory the process gives back once the
  // connections are closed.
  const long rss2 = RssKiB(s.pid);
  if (rss2 >= 0) out.Set("rss_after_close_kib", static_cast<double>(rss2));
  return out;
}

Result Held(const Settings& s, bool tcp, std::size_t count) {
  Result out;
  out.scenario = "held";
  out.transport = tcp ? "tcp" : "udp";
  out.Param("C", static_cast<double>(count));
  auto fleet = MakeFleet(s, tcp);
  Fleet& f = *fleet;
  for (std::size_t i = 0; i < count; ++i) f.Add();
  WaitQuiet(s.pid, std::chrono::seconds(30));
  const long rss0 = RssKiB(s.pid);
  const long online_before = ServiceOnline(s.pid, !tcp);
  // A ping opens each connection (no "config:": the pairing walks would make
  // opening 100 000 of them take most of an hour), a second one checks that
  // every connection, with all of them open, is still answered.
  PipelineHooks hp;
  // Both passes use these hooks. In the first a lost ping means a connection missing from the
  // memory figure, hence the many attempts; the second measures.
  hp.make = [&](std::size_t r) { return Request{r, testsupport::IpPingTag()}; };
  hp.on_frame = [&](std::size_t dev, const std::uint8_t* p, std::size_t len) -> long {
    return CommandOf(p, len) == kFramePing ? static_cast<long>(dev) : -1;
  };
  PipelineOptions o;
  o.window = f.Lossy() ? s.setup_window_udp : s.setup_window_tcp;
  o.retry_after = s.retry_after;
  o.attempts = 100;
  o.deadline = After(s.setup_timeout);
  Progress("held %s: opening %zu connections", f.Name(), count);
  auto open = RunPipeline(f, count, hp, o);
  WaitQuiet(s.pid, std::chrono::seconds(30));
  // Taken between the two passes, while the opened connections are held and before the second
  // round of pings adds its own load.
  const long rss1 = RssKiB(s.pid);
  o.attempts = 10;
  // The set-up deadline may be nearly used up by now, so the second pass gets its own, scaled by
  // the number of devices.
  o.deadline = After(std::max(120.0, static_cast<double>(count) / 200));
  auto again = RunPipeline(f, count, hp, o);
  out.Set("opened", static_cast<double>(open.done));
  out.Set("opens_per_s", open.seconds > 0 ? static_cast<double>(open.done) / open.seconds : 0);
  out.Set("answered_ping", static_cast<double>(again.done));
  // Latencies come from the second pass alone; those of the first would include opening the
  // connection.
  out.Set("ping_p50_ms", Percentile(again.latency_ms, 0.5));
  out.Set("ping_p99_ms", Percentile(again.latency_ms, 0.99));
  out.Set("ping_retries", static_cast<double>(again.retries));
  if (rss0 >= 0 && rss1 >= 0 && open.done > 0) {
    out.Set("rss_before_kib", static_cast<double>(rss0));
    out.Set("rss_after_kib", static_cast<double>(rss1));
    out.Set("bytes_per_conn", static_cast<double>(rss1 - rss0) * 1024.0 / static_cast<double>(open.done));
  }
  Progress("held %s: %zu opened, %zu answered the second ping; closing", f.Name(), open.done, again.done);
  Cleanup(s, f, tcp, online_before, out);
  return out;
}

Result Churn(const Settings& s, bool tcp) {
  Result out;
  out.scenario = "churn";
  out.transport = tcp ? "tcp" : "udp";
  out.Param("T", s.seconds);
  out.Param("window", static_cast<double>(s.churn_window));
  auto fleet = MakeFleet(s, tcp);
  Fleet& f = *fleet;
  const long online_before = ServiceOnline(s.pid, !tcp);
  PipelineHooks h;
  h.make = [&](std::size_t r) {
    // Each cycle uses a new device, so the fleet grows with the number of requests. The hook has
    // to run once per request, in order from 0: an extra call would add a device and shift every
    // later index away from its request number.
    std::size_t dev = f.Add();
    return Request{dev, Config(s, kChurn, static_cast<std::uint32_t>(r), kNobody, static_cast<std::uint32_t>(r))};
  };
  // Devices are added in request order, so a device's index is its request's.
  h.on_frame = [&](std::size_t dev, const std::uint8_t* p, std::size_t len) -> long {
    return StatusOf(p, len) == 0 ? static_cast<long>(dev) : -1;
  };
  // Closing as soon as the answer is in completes the cycle. The request number can be passed as a
  // device index because the two are equal here.
  h.on_done = [&](std::size_t r) { f.Close(r); };
  PipelineOptions o;
  o.window = s.churn_window;
  o.retry_after = s.retry_after;
  o.deadline = After(s.seconds);
  const double cpu0 = CpuSeconds(s.pid);
  // Normally the deadline of s.seconds ends the run; churn_max is the upper limit on cycles, and
  // so on devices added.
  auto res = RunPipeline(f, s.churn_max, h, o);
  const double cpu1 = CpuSeconds(s.pid);
  out.Set("cycles_per_s", res.seconds > 0 ? static_cast<double>(res.done) / res.seconds : 0);
  out.Set("cycles", static_cast<double>(res.done));
  out.Set("p50_ms", Percentile(res.latency_ms, 0.5));
  out.Set("p99_ms", Percentile(res.latency_ms, 0.99));
  // Requests cut off by the deadline or never begun are left out, unlike in Pairing: this run is
  // meant to stop with requests remaining.
  out.Set("failed", static_cast<double>(res.failed));
  out.Set("retries", static_cast<double>(res.retries));
  // In microseconds, and including the closings made during the run: 2 s of CPU time over 40000
  // cycles is 50 per cycle.
  if (cpu0 >= 0 && res.done > 0) out.Set("service_cpu_us_per_cycle", (cpu1 - cpu0) * 1e6 / res.done);
  Progress("churn %s: %zu cycles; cleaning up", f.Name(), res.done);
  // UDP: each close notification went once, unpaced, within the cycle; again, paced.
  Cleanup(s, f, tcp, online_before, out);
  return out;
}

}  // namespace bench
