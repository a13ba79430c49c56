// orvex_bench: plays many devices against a running orvex_server on loopback
// and prints its figures (a table, or JSON). It starts no service and stops
// by itself: every scenario is bounded in count and time.
//
//   orvex_bench --pid $(pidof orvex_server) -s pairing,relay -t tcp,udp
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cxxopts.hpp>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "orvex_bench/common.h"
#include "orvex_bench/engine_floor.h"
#include "orvex_bench/scenarios.h"
#include "protocol/deployment.h"

namespace {

using bench::Result;

// Empty items are dropped, so "tcp,,udp," gives two names and an empty option gives an empty list.
// Blanks are not trimmed: "tcp, udp" yields " udp", which matches no transport name in main.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// strtod gives 0 for text that does not start with a number, so such items vanish together with
// zeros and negatives instead of stopping the program: "1000,x,-5,2e4" becomes 1000 and 20000.
// SplitCounts is stricter and throws.
std::vector<double> SplitRates(const std::string& text) {
  std::vector<double> out;
  for (const auto& item : SplitList(text)) {
    const double r = std::strtod(item.c_str(), nullptr);
    if (r > 0) out.push_back(r);
  }
  return out;
}

// std::stoull throws on an item that has no number at its start or does not fit; main relies on
// that to turn down a bad --engine-* list. A zero is kept, because 0 has a meaning of its own in
// several options, such as no background connections or no credit window.
std::vector<std::size_t> SplitCounts(const std::string& text) {
  std::vector<std::size_t> out;
  for (const auto& item : SplitList(text)) out.push_back(static_cast<std::size_t>(std::stoull(item)));
  return out;
}

// Byte counts; "/N" (the window's N-th part) as -N.
std::vector<std::int64_t> SplitGrants(const std::string& text) {
  // The sign lets one integer carry both forms: "65536" stays 65536 bytes, "/4" becomes -4, a
  // quarter of the window. Whoever reads the list has to look at the sign first.
  std::vector<std::int64_t> out;
  for (const auto& item : SplitList(text)) {
    // SplitList yields no empty item, so item[0] exists. The divisor is raised to at least 1, so
    // "/0" becomes -1, the whole window, and cannot turn into a grant of 0 bytes.
    if (item[0] == '/') out.push_back(-std::max<std::int64_t>(1, std::stoll(item.substr(1))));
    else out.push_back(std::stoll(item));
  }
  return out;
}

// Reads to the end of the stream without asking for a size, since files under /proc report a size
// of 0. A file that cannot be opened gives an empty string, not an error, and the callers pass
// that on as blank text.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string MemTotal() {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 can match at the start of the line and nowhere else, which makes it a
    // prefix test.
    if (line.rfind("MemTotal:", 0) == 0) {
      // The 9 is the length of "MemTotal:"; strtol then skips the padding and stops at the unit.
      // The kernel counts in KiB, so two divisions by 1024 give GiB: 16777216 prints as "16.0
      // GiB".
      long kib = std::strtol(line.c_str() + 9, nullptr, 10);
      char buf[32];
      std::snprintf(buf, sizeof(buf), "%.1f GiB", static_cast<double>(kib) / (1024.0 * 1024.0));
      return buf;
    }
  }
  return "?";
}

// Keeps the averages over 1, 5 and 15 minutes and drops the task counts and last process id that
// follow them on the same line. If the file cannot be read, the result is just the two separating
// blanks.
std::string LoadAverage() {
  std::string all = ReadAll("/proc/loadavg");
  std::istringstream in(all);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string ServiceCommandLine(pid_t pid) {
  // 0 is the default of --pid and means that no process was named; main then prints "(no --pid)"
  // in place of the command line.
  if (pid <= 0) return "";
  std::string raw = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  // The kernel ends each argument with a NUL byte. Turned into blanks they make one readable line,
  // and the blank left by the last one is trimmed below. An argument that itself holds a blank can
  // no longer be told from two arguments.
  std::replace(raw.begin(), raw.end(), '\0', ' ');
  while (!raw.empty() && raw.back() == ' ') raw.pop_back();
  return raw;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string JsonNumber(double v) {
  // JSON has no notation for NaN or infinity, so both become null and the document stays
  // parseable.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  // Counts (byte sizes among them) keep every digit.
  const bool whole = v == std::floor(v) && std::fabs(v) < 1e15;
  // Whole numbers below 1e15 are exact in a double and print in full: 1048576 stays 1048576, where
  // %.6g would give 1.04858e+06. Fractions are cut to six significant digits, 0.123456789 to
  // 0.123457.
  std::snprintf(buf, sizeof(buf), whole ? "%.0f" : "%.6g", v);
  return buf;
}

// Pairs are written in the order of the vector, so parameters and figures appear in the JSON as
// the scenario set them.
std::string JsonPairs(const std::vector<std::pair<std::string, double>>& kv) {
  std::string out = "{";
  for (std::size_t i = 0; i < kv.size(); ++i) {
    if (i > 0) out += ", ";
    out += JsonString(kv[i].first) + ": " + JsonNumber(kv[i].second);
  }
  return out + "}";
}

// Runs with the same key are repeats: the median of each figure, in the order of the first run.
struct Summary {
  // The first run with this key; it lends the median row its scenario, transport, parameters and
  // the order of its figures.
  Result first;
  // Per figure name, one sample from each run that reported it, the first run included. main fills
  // this while grouping the runs.
  std::map<std::string, std::vector<double>> samples;
  // Notes of the repeats in run order, empty ones left out. The table prints them from here, since
  // the row made by Median carries no more than the first run's note.
  std::vector<std::string> notes;
  // Copies the first run, clears its figures and sets them again as medians, which keeps their
  // order. A figure missing from the first run but present in a later one does not appear.
  // samples.at throws on an unknown name, so the first run's own values have to be in samples
  // before this is called.
  Result Median() const {
    Result m = first;
    m.values.clear();
    for (const auto& [k, v] : first.values) {
      (void)v;
      m.Set(k, bench::Median(samples.at(k)));
    }
    return m;
  }
};

// Figures for the terminal, four significant digits, two blanks apart: 100000 shows as 1e+05. The
// JSON is the place for exact counts.
std::string FormatValues(const Result& r) {
  std::string out;
  char buf[96];
  for (const auto& [k, v] : r.values) {
    std::snprintf(buf, sizeof(buf), "%s%s=%.4g", out.empty() ? "" : "  ", k.c_str(), v);
    out += buf;
  }
  return out;
}

// Like FormatValues, but with one blank between entries and %g, so a count such as 100000 stays
// readable in full.
std::string FormatParams(const Result& r) {
  std::string out;
  char buf[64];
  for (const auto& [k, v] : r.params) {
    std::snprintf(buf, sizeof(buf), "%s%s=%g", out.empty() ? "" : " ", k.c_str(), v);
    out += buf;
  }
  return out;
}

// The goals the figures are held against (ratios of medians of one run), met or not.
struct Target {
  // goal is display text; the comparison itself is made where the target is built. known stays
  // false when the rows needed were not measured, and both the JSON and the table leave such a
  // target out, so it does not count as missed.
  std::string name, figure, goal;
  bool known = false, met = false;
};

const Result* Find(const std::vector<Result>& rs, const std::string& scenario, const std::string& transport,
                   const std::string& param = "", double value = 0) {
  // The first match wins, and an empty param accepts the first row of that scenario and transport.
  // Values are compared exactly, which works because the counts asked for are whole numbers stored
  // as doubles. The pointer leads into rs and must not outlive a change to that vector; nullptr
  // means there is no such row.
  for (const auto& r : rs) {
    if (r.scenario != scenario || r.transport != transport) continue;
    if (param.empty()) return &r;
    for (const auto& [k, v] : r.params)
      if (k == param && v == value) return &r;
  }
  return nullptr;
}

bool HasParam(const Result& r, const std::string& name, double value) {
  for (const auto& [k, v] : r.params)
    if (k == name && v == value) return true;
  return false;
}

// A rates (or spread) row: of one rate and way, or (rate < 0) the way's loss-free rate.
const Result* FindRates(const std::vector<Result>& rs, double rate, int way, const char* scenario = "rates") {
  for (const auto& r : rs) {
    if (r.scenario != scenario || !HasParam(r, "way", way)) continue;
    // The row with the loss-free rate is recognised by having no "rate" parameter at all, so a
    // negative rate asks for that absence and not for a value.
    const bool has_rate = std::any_of(r.params.begin(), r.params.end(), [](const auto& p) { return p.first == "rate"; });
    if (rate < 0 ? !has_rate : HasParam(r, "rate", rate)) return &r;
  }
  return nullptr;
}

// service / minimal of one figure, held to `goal` (at most, or at least).
Target VersusFloor(const std::string& name, double service, double floor, double goal, bool at_most,
                   const char* unit) {
  char buf[160];
  // Target keeps its goal as a std::string, a copy, so buf can be used again below for the figure.
  std::snprintf(buf, sizeof(buf), "%s %g", at_most ? "<=" : ">=", goal);
  Target t{name, "", buf};
  // Callers pass -1 for a row that was not found. Written as a negation, the test also turns away
  // NaN, and it keeps a floor of 0 out of the division; the target then stays unknown.
  if (!(service >= 0 && floor > 0)) return t;
  // With 1.1 us for the service, 1.0 us for the floor and a goal of at most 1.2, the ratio is 1.1
  // and the goal is met. For throughput the test is turned round: 850 against 1000 gives 0.85 and
  // misses a goal of at least 0.9.
  const double ratio = service / floor;
  std::snprintf(buf, sizeof(buf), "%.3g (%.4g / %.4g %s)", ratio, service, floor, unit);
  t.figure = buf;
  t.known = true;
  t.met = at_most ? ratio <= goal : ratio >= goal;
  return t;
}

// The goals against the bench's own minimal relay, the best this machine does.
void FloorTargets(const std::vector<Result>& med, std::vector<Target>& out) {
  // Way 1 is taken as the minimal relay and way 2 as the service. These rates are among the
  // defaults of --rate; a run with a list that lacks one of them leaves that target unknown.
  for (double rate : {20000.0, 50000.0, 100000.0}) {
    const Result* f = FindRates(med, rate, 1);
    const Result* r = FindRates(med, rate, 2);
    out.push_back(VersusFloor("rates udp: CPU per datagram service / minimal at " + std::to_string(static_cast<int>(rate)) + "/s",
                              r ? r->Get("cpu_us_per_dg") : -1, f ? f->Get("cpu_us_per_dg") : -1, 1.2, true, "us"));
  }
  // A rate of -1 asks FindRates for the loss-free row of the way.
  const Result* lf = FindRates(med, -1, 1);
  const Result* lr = FindRates(med, -1, 2);
  out.push_back(VersusFloor("rates udp: loss-free rate service / minimal", lr ? lr->Get("lossfree_rate") : -1,
                            lf ? lf->Get("lossfree_rate") : -1, 0.9, false, "datagrams/s"));
  // Many pairs: against the minimal relay on as many threads as the service's readers (way 4).
  for (double rate : {80000.0, 100000.0}) {
    // The spread scenario has its own rows and its own default rates, of which two are judged
    // here. The divisor is way 4, not way 1, so that a service with several readers is not held
    // against a single thread.
    const Result* f = FindRates(med, rate, 4, "spread");
    const Result* r = FindRates(med, rate, 2, "spread");
    out.push_back(VersusFloor("spread udp: CPU per datagram service / minimal-N at " + std::to_string(static_cast<int>(rate)) + "/s",
                              r ? r->Get("cpu_us_per_dg") : -1, f ? f->Get("cpu_us_per_dg") : -1, 1.2, true, "us"));
  }
  const Result* sf = FindRates(med, -1, 4, "spread");
  const Result* sr = FindRates(med, -1, 2, "spread");
  out.push_back(VersusFloor("spread udp: loss-free rate service / minimal-N", sr ? sr->Get("lossfree_rate") : -1,
                            sf ? sf->Get("lossfree_rate") : -1, 0.9, false, "datagrams/s"));
  // The relay and latency rows carry the floor's figure beside the service's own, so one row
  // supplies both sides of the ratio. Without the row both sides are -1 and the target stays
  // unknown.
  const Result* t = Find(med, "relay", "tcp");
  out.push_back(VersusFloor("relay tcp: throughput service / minimal", t ? t->Get("relay_MBps") : -1,
                            t ? t->Get("floor_MBps") : -1, 0.9, false, "MB/s"));
  const Result* l = Find(med, "latency", "tcp");
  out.push_back(VersusFloor("latency tcp: round-trip p50 service / minimal", l ? l->Get("relay_p50_us") : -1,
                            l ? l->Get("floor_p50_us") : -1, 1.1, true, "us"));
}

std::vector<Target> Targets(const std::vector<Result>& med, std::size_t tcp_c, std::size_t udp_c, std::size_t idle_tcp,
                            std::size_t idle_udp, std::size_t held_tcp, std::size_t held_udp) {
  // Works on median rows, so each ratio is a ratio of medians. The counts passed in must be those
  // asked for on the command line, because rows are looked up by their exact C. A target is added
  // whether or not its rows exist; known tells the two apart.
  std::vector<Target> out;
  char buf[160];
  for (const char* t : {"tcp", "udp"}) {
    const std::size_t big = std::string(t) == "tcp" ? tcp_c : udp_c;
    // C=1000 is the fixed base and must be among the counts measured, or the target stays unknown.
    // big is the last count of the list, not necessarily the largest; if that is 1000 too, both
    // pointers lead to the same row and the ratio is 1.
    const Result* a = Find(med, "pairing", t, "C", 1000);
    const Result* b = Find(med, "pairing", t, "C", static_cast<double>(big));
    Target x{std::string("pairing ") + t + ": pairs/s at C=" + std::to_string(big) + " / at C=1000", "", ">= 0.8"};
    if (a != nullptr && b != nullptr && a->Get("pairs_per_s") > 0) {
      double ratio = b->Get("pairs_per_s") / a->Get("pairs_per_s");
      std::snprintf(buf, sizeof(buf), "%.3g (%.4g / %.4g pairs/s; background configured %.0f)", ratio,
                    b->Get("pairs_per_s"), a->Get("pairs_per_s"), b->Get("background_configured"));
      x.figure = buf;
      x.known = true;
      // A good ratio alone is not enough: the background must have been configured in full. 0.95
      // measured with 9990 of 10000 connections is not met, since the service carried less than
      // the load named in the target.
      x.met = ratio >= 0.8 && b->Get("background_configured") >= static_cast<double>(big);
    }
    out.push_back(x);
  }
  for (const char* t : {"tcp", "udp"}) {
    const Result* r = Find(med, "relay", t);
    Target x{std::string("relay ") + t + ": relay / direct", "", ">= 0.5"};
    // The ratio was computed by the scenario and is not formed again here. A negative one counts
    // as not measured.
    if (r != nullptr && r->Get("ratio") >= 0) {
      if (std::string(t) == "tcp")
        std::snprintf(buf, sizeof(buf), "%.3g (%.4g / %.4g MB/s)", r->Get("ratio"), r->Get("relay_MBps"),
                      r->Get("direct_MBps"));
      else
        std::snprintf(buf, sizeof(buf), "%.3g (%.4g / %.4g datagrams/s received; %.3g %% lost through the service)",
                      r->Get("ratio"), r->Get("relay_dgps"), r->Get("direct_dgps"), r->Get("relay_lost_pct"));
      x.figure = buf;
      x.known = true;
      x.met = r->Get("ratio") >= 0.5;
    }
    out.push_back(x);
  }
  for (const char* t : {"tcp", "udp"}) {
    const Result* r = Find(med, "latency", t);
    // A cost, so the goal is an upper bound: 250 us through the service against 100 us direct
    // gives 2.5 and just passes. The p99 figures are shown but not judged.
    Target x{std::string("latency ") + t + ": round-trip p50 relay / direct", "", "<= 2.5"};
    if (r != nullptr && r->Get("ratio_p50") >= 0) {
      std::snprintf(buf, sizeof(buf), "%.3g (%.4g / %.4g us; p99 %.4g / %.4g us)", r->Get("ratio_p50"),
                    r->Get("relay_p50_us"), r->Get("direct_p50_us"), r->Get("relay_p99_us"), r->Get("direct_p99_us"));
      x.figure = buf;
      x.known = true;
      x.met = r->Get("ratio_p50") <= 2.5;
    }
    out.push_back(x);
  }
  for (const char* t : {"tcp", "udp"}) {
    const bool is_tcp = std::string(t) == "tcp";
    const std::size_t c = is_tcp ? idle_tcp : idle_udp;
    const Result* r = Find(med, "idle", t, "C", static_cast<double>(c));
    // The goal differs by transport, 1024 bytes for TCP and 512 for UDP. The text here and the
    // limit compared below are written separately and must be changed together.
    Target m{std::string("idle ") + t + ": service memory per configured connection", "",
             is_tcp ? "<= 1024 B" : "<= 512 B"};
    if (r != nullptr && r->Get("bytes_per_conn") >= 0) {
      std::snprintf(buf, sizeof(buf), "%.0f B (%zu configured: RSS %.0f -> %.0f KiB)", r->Get("bytes_per_conn"), c,
                    r->Get("rss_before_kib"), r->Get("rss_after_kib"));
      m.figure = buf;
      m.known = true;
      m.met = r->Get("bytes_per_conn") <= (is_tcp ? 1024 : 512);
    }
    out.push_back(m);
    const std::size_t hc = is_tcp ? held_tcp : held_udp;
    const Result* hr = Find(med, "held", t, "C", static_cast<double>(hc));
    Target h{std::string("held ") + t + ": connections held at once, answered by ping", "", std::to_string(hc)};
    // No lower bound on the figure is asked for here: a row in which no connection answered is
    // still a measurement, known and not met. The goal is the full count, so 18999 of 19000 misses
    // it.
    if (hr != nullptr) {
      std::snprintf(buf, sizeof(buf), "%.0f of %zu (opened %.0f)", hr->Get("answered_ping"), hc, hr->Get("opened"));
      h.figure = buf;
      h.known = true;
      h.met = hr->Get("answered_ping") >= static_cast<double>(hc);
    }
    out.push_back(h);
  }
  // Appended last, which puts the comparisons with the minimal relays at the end of both the JSON
  // list and the printed table.
  FloorTargets(med, out);
  return out;
}

}  // namespace

// Turns options into Settings, runs the scenarios, groups repeats into medians, judges the
// targets, then writes JSON or tables. Results are kept until the end, because medians and targets
// need the complete set. Usage errors noticed here return 2; a missed target does not change the
// exit status, so a script has to read "met" from the JSON.
int main(int argc, char** argv) {
  cxxopts::Options options("orvex_bench", "Load generator for orvex_server (loopback only)");
  // Options that take lists are declared as strings and split later. The type given to as<T>()
  // further down must be the one declared here, otherwise cxxopts throws when the value is read.
  options.add_options()
      ("host", "service address (127.0.0.0/8)", cxxopts::value<std::string>()->default_value("127.0.0.1"))
      ("p,tcp-port", "service TCP port", cxxopts::value<int>()->default_value("3336"))
      ("u,udp-port", "service UDP port", cxxopts::value<int>()->default_value("3336"))
      ("pid", "the service's process id (engine: the engine's), for /proc figures (memory, CPU)",
       cxxopts::value<int>()->default_value("0"))
      ("s,scenario", "pairing,relay,latency,idle,held,churn,rates,spread,engine or all (all but rates, spread and engine)",
       cxxopts::value<std::string>()->default_value("all"))
      ("t,transport", "tcp,udp", cxxopts::value<std::string>()->default_value("tcp,udp"))
      ("C,conns", "pairing: background connection counts, both transports (overrides the two below)",
       cxxopts::value<std::string>()->default_value(""))
      ("tcp-conns", "pairing: TCP background counts", cxxopts::value<std::string>()->default_value("0,1000,10000,15000"))
      ("udp-conns", "pairing: UDP background counts", cxxopts::value<std::string>()->default_value("0,1000,10000,100000"))
      ("P,pairs", "pairing: pairs configured at once", cxxopts::value<std::size_t>()->default_value("500"))
      ("relay-pairs", "relay: bridged pairs streaming; spread: pairs (16 unless given)",
       cxxopts::value<std::size_t>()->default_value("1"))
      ("T,seconds", "relay and churn: seconds of traffic", cxxopts::value<double>()->default_value("5"))
      ("idle-tcp", "idle: configured TCP connections", cxxopts::value<std::size_t>()->default_value("19000"))
      ("idle-udp", "idle: configured UDP connections", cxxopts::value<std::size_t>()->default_value("20000"))
      ("held-tcp", "held: TCP connections", cxxopts::value<std::size_t>()->default_value("19000"))
      ("held-udp", "held: UDP connections", cxxopts::value<std::size_t>()->default_value("100000"))
      ("window", "pairing: second \"config:\" frames in flight", cxxopts::value<std::size_t>()->default_value("64"))
      ("setup-window", "requests in flight while opening connections, TCP,UDP",
       cxxopts::value<std::string>()->default_value("64,4"))
      ("churn-window", "churn: cycles in flight", cxxopts::value<std::size_t>()->default_value("16"))
      ("latency-count", "latency: round trips", cxxopts::value<std::size_t>()->default_value("20000"))
      ("udp-rate", "relay: UDP datagrams/s per pair, 0 = as fast as possible", cxxopts::value<double>()->default_value("0"))
      ("rate", "rates: UDP datagrams/s each way, one run per rate and way of T seconds",
       cxxopts::value<std::string>()->default_value("1000,5000,20000,50000,100000"))
      ("spread-rate", "spread: UDP datagrams/s relayed in all, over all pairs and both ways, one run per rate and way",
       cxxopts::value<std::string>()->default_value("20000,40000,60000,80000,100000,120000"))
      ("floor-threads", "spread: threads (and sockets) of the several-thread minimal UDP relay; 0: as many as the "
                        "service's readers, one per two cores",
       cxxopts::value<int>()->default_value("0"))
      ("batch-count", "rates and spread: the file the service's preloaded batch_count.so writes "
                      "(bench/batch_count.c), for its datagrams per recvmmsg and sendmmsg",
       cxxopts::value<std::string>()->default_value(""))
      ("partner-port", "across, relay, latency: the port (TCP and UDP) of another server of the same cluster, "
                       "for the second device of each pair; relay and latency then also measure a local pair, "
                       "both devices on the first server, beside it",
       cxxopts::value<int>()->default_value("0"))
      ("engine", "relay (TCP) and latency with --partner-port: also the bare floor of the cluster's engine at this "
                 "URL, the one in the servers' \"cluster\" setting; scenario engine: that floor alone, no service",
       cxxopts::value<std::string>()->default_value(""))
      ("engine-window", "engine: credit windows, bytes; 0 = none, publish as fast as the library takes",
       cxxopts::value<std::string>()->default_value("1048576"))
      ("engine-grant", "engine: grant steps, bytes, or /N for the window's N-th part",
       cxxopts::value<std::string>()->default_value("65536"))
      ("engine-message", "engine: message sizes, bytes, up to the engine's max_payload",
       cxxopts::value<std::string>()->default_value("262144"))
      ("engine-iobuf", "engine: both clients' I/O buffer, bytes; 0 = the library's default",
       cxxopts::value<std::string>()->default_value("0"))
      ("engine-receiver", "engine: URL of the receiving client, e.g. another server of the engine's cluster "
                          "(default: --engine)",
       cxxopts::value<std::string>()->default_value(""))
      ("floor-buffer", "SO_RCVBUF of the minimal UDP relay's socket (the service's default floor)",
       cxxopts::value<int>()->default_value("4194304"))
      ("retry-ms", "UDP: a request unanswered this long is sent again", cxxopts::value<int>()->default_value("100"))
      ("setup-timeout", "seconds allowed for opening background connections", cxxopts::value<double>()->default_value("1200"))
      ("src-addrs", "TCP: loopback source addresses used in turn", cxxopts::value<std::uint32_t>()->default_value("64"))
      ("udp-sockets", "UDP: sockets the simulated devices share", cxxopts::value<std::uint32_t>()->default_value("16"))
      ("frame-key", "frame key of the service's deployment", cxxopts::value<std::uint32_t>()->default_value(
          std::to_string(deployment::kDefaultFrameKey)))
      ("r,repeat", "runs of each measurement; the table shows medians", cxxopts::value<int>()->default_value("1"))
      ("label", "free text stored with the results (e.g. the service's options)", cxxopts::value<std::string>()->default_value(""))
      ("json", "print JSON instead of the table")
      ("json-file", "also write the JSON to this file", cxxopts::value<std::string>()->default_value(""))
      ("h,help", "this text");
  // Declared outside the try block because the options are read until the end of main. parse
  // throws on unknown options and on values that do not fit their declared type.
  cxxopts::ParseResult args;
  try {
    args = options.parse(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvex_bench: %s\n", e.what());
    return 2;
  }
  if (args.count("help")) {
    std::fputs(options.help().c_str(), stdout);
    return 0;
  }

  bench::Settings s;
  s.host = args["host"].as<std::string>();
  if (s.host.rfind("127.", 0) != 0) {
    std::fprintf(stderr, "orvex_bench: load goes to loopback only (127.0.0.0/8), not %s\n", s.host.c_str());
    return 2;
  }
  s.tcp_port = static_cast<std::uint16_t>(args["tcp-port"].as<int>());
  s.udp_port = static_cast<std::uint16_t>(args["udp-port"].as<int>());
  s.pid = args["pid"].as<int>();
  s.pairs = args["pairs"].as<std::size_t>();
  s.relay_pairs = std::max<std::size_t>(1, args["relay-pairs"].as<std::size_t>());
  // The upper limit keeps each stretch of traffic bounded, and the lower one rules out zero or
  // negative durations.
  s.seconds = std::clamp(args["seconds"].as<double>(), 0.1, 600.0);
  s.window = std::max<std::size_t>(1, args["window"].as<std::size_t>());
  {
    // The first number is for TCP, the second for UDP. A list that is too short leaves the value
    // already in Settings: "32" changes TCP alone. Zero is raised to 1, since with no request in
    // flight nothing would move.
    auto w = SplitCounts(args["setup-window"].as<std::string>());
    if (!w.empty()) s.setup_window_tcp = std::max<std::size_t>(1, w[0]);
    if (w.size() > 1) s.setup_window_udp = std::max<std::size_t>(1, w[1]);
  }
  s.churn_window = std::max<std::size_t>(1, args["churn-window"].as<std::size_t>());
  s.latency_count = args["latency-count"].as<std::size_t>();
  s.udp_rate = args["udp-rate"].as<double>();
  s.floor_buffer = std::max(4096, args["floor-buffer"].as<int>());
  s.batch_count_file = args["batch-count"].as<std::string>();
  // hardware_concurrency may return 0 when the count is unknown, and one core halves to 0 as well;
  // both end up as one thread. Eight cores give four.
  s.floor_threads = args["floor-threads"].as<int>() > 0 ? args["floor-threads"].as<int>()
                                                        : static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2));
  // Clamped before the cast, so a value out of range cannot wrap round to some other port: -1
  // becomes 0, which means no partner, and 70000 becomes 65535.
  s.partner_port = static_cast<std::uint16_t>(std::clamp(args["partner-port"].as<int>(), 0, 65535));
  s.engine_url = args["engine"].as<std::string>();
  s.engine_receiver_url = args["engine-receiver"].as<std::string>();
  // The Split helpers throw on text that is not a number; one message covers the four lists, and
  // the program ends before anything is measured.
  try {
    s.engine_windows = SplitCounts(args["engine-window"].as<std::string>());
    s.engine_grants = SplitGrants(args["engine-grant"].as<std::string>());
    s.engine_messages = SplitCounts(args["engine-message"].as<std::string>());
    s.engine_iobufs = SplitCounts(args["engine-iobuf"].as<std::string>());
  } catch (const std::exception&) {
    std::fprintf(stderr, "orvex_bench: the --engine-* options take lists of byte counts\n");
    return 2;
  }
  s.setup_timeout = args["setup-timeout"].as<double>();
  s.retry_after = std::chrono::milliseconds(std::clamp(args["retry-ms"].as<int>(), 1, 10000));
  s.source_addresses = std::max<std::uint32_t>(1, args["src-addrs"].as<std::uint32_t>());
  s.udp_sockets = std::max<std::uint32_t>(1, args["udp-sockets"].as<std::uint32_t>());
  s.frame_key = args["frame-key"].as<std::uint32_t>();
  const std::size_t idle_tcp = args["idle-tcp"].as<std::size_t>();
  const std::size_t idle_udp = args["idle-udp"].as<std::size_t>();
  const std::size_t held_tcp = args["held-tcp"].as<std::size_t>();
  const std::size_t held_udp = args["held-udp"].as<std::size_t>();
  std::vector<std::size_t> tcp_conns = SplitCounts(args["tcp-conns"].as<std::string>());
  std::vector<std::size_t> udp_conns = SplitCounts(args["udp-conns"].as<std::string>());
  // A given --conns replaces both lists, even if --tcp-conns or --udp-conns was given too.
  if (!args["conns"].as<std::string>().empty()) tcp_conns = udp_conns = SplitCounts(args["conns"].as<std::string>());
  std::vector<std::string> scenarios = SplitList(args["scenario"].as<std::string>());
  // "all" is expanded when it stands alone. Inside a longer list it stays as it is and ends in the
  // unknown-scenario branch below.
  if (scenarios.size() == 1 && scenarios[0] == "all")
    scenarios = {"pairing", "relay", "latency", "idle", "held", "churn"};
  const std::vector<std::string> transports = SplitList(args["transport"].as<std::string>());
  // True as soon as "engine" is in the list, also beside other scenarios.
  const bool engine_alone = std::find(scenarios.begin(), scenarios.end(), "engine") != scenarios.end();
  if (!s.engine_url.empty() && s.partner_port == 0 && !engine_alone)
    std::fprintf(stderr, "orvex_bench: --engine is measured only with --partner-port; left out\n");
  if (engine_alone && s.engine_url.empty()) {
    std::fprintf(stderr, "orvex_bench: engine needs --engine URL\n");
    return 2;
  }
  // The shapes are worked out once, before the first measurement, so settings that yield none end
  // the program here and the repeats all sweep the same set.
  const std::vector<bench::EngineFloor::Shape> engine_shapes =
      engine_alone ? bench::EngineShapes(s) : std::vector<bench::EngineFloor::Shape>{};
  if (engine_alone && engine_shapes.empty()) return 2;
  const int repeat = std::clamp(args["repeat"].as<int>(), 1, 100);
  const std::vector<double> rates = SplitRates(args["rate"].as<std::string>());
  const std::vector<double> spread_rates = SplitRates(args["spread-rate"].as<std::string>());

  // Raised before the scenarios open their sockets. The limit obtained is what the TCP connection
  // counts are checked against below.
  const unsigned long nofile = bench::RaiseOpenFileLimit();
  std::random_device rd;
  // Set once for the whole program, so repeats share the tag. Drawing 16 random bits makes it
  // unlikely that two runs close together use the same one.
  bench::SetRunTag(static_cast<std::uint16_t>(rd()));
  // Finds a wrong --pid now and not after minutes of measuring without memory or CPU figures.
  if (s.pid > 0 && bench::RssKiB(s.pid) < 0) {
    std::fprintf(stderr, "orvex_bench: no process %d\n", static_cast<int>(s.pid));
    return 2;
  }

  // Taken before the first scenario, because the bench itself drives the load average up.
  const std::string load_start = LoadAverage();
  std::vector<Result> runs;
  // Repeats form the outer loop, so with two scenarios the order is A B A B, not A A B B. The
  // samples of one key are spread over time, and a short disturbance is less likely to touch them
  // all.
  for (int rep = 0; rep < repeat; ++rep) {
    for (const auto& scenario : scenarios) {
      // The engine alone has no transport; its rows report their own progress.
      if (scenario == "engine") {
        // One sweep gives many rows. The continue also skips the progress line below, which is
        // meant for the scenarios that run per transport.
        for (auto& r : bench::EngineSweep(s, engine_shapes)) runs.push_back(std::move(r));
        continue;
      }
      for (const auto& transport : transports) {
        const bool tcp = transport == "tcp";
        if (!tcp && transport != "udp") continue;
        if (scenario == "pairing") {
          for (std::size_t c : tcp ? tcp_conns : udp_conns) {
            // A TCP device needs a descriptor of its own: with the defaults, 15000 in the
            // background, two for each of 500 pairs and 64 in reserve make 16064. UDP devices
            // share a few sockets, so their counts are not checked. A count that does not fit is
            // skipped here, whereas idle and held lower theirs.
            if (tcp && c + 2 * s.pairs + 64 > nofile) {
              bench::Progress("pairing tcp C=%zu skipped: needs more descriptors than %lu", c, nofile);
              continue;
            }
            runs.push_back(bench::Pairing(s, tcp, c));
          }
        } else if (scenario == "idle") {
          std::size_t c = tcp ? idle_tcp : idle_udp;
          if (tcp && c + 64 > nofile) {
            // Lowered to what fits, with 64 descriptors left over for the rest of the program: a
            // limit of 4096 leaves 4032 connections.
            c = nofile - 64;
            bench::Progress("idle tcp: only %zu connections fit under the open-file limit %lu", c, nofile);
          }
          runs.push_back(bench::Idle(s, tcp, c));
        } else if (scenario == "held") {
          std::size_t c = tcp ? held_tcp : held_udp;
          if (tcp && c + 64 > nofile) {
            c = nofile - 64;
            bench::Progress("held tcp: only %zu connections fit under the open-file limit %lu", c, nofile);
          }
          runs.push_back(bench::Held(s, tcp, c));
        } else if (scenario == "churn") {
          runs.push_back(bench::Churn(s, tcp));
        } else if (scenario == "relay") {
          runs.push_back(bench::Relay(s, tcp));
        } else if (scenario == "latency") {
          runs.push_back(bench::Latency(s, tcp));
        } else if (scenario == "across") {
          if (s.partner_port == 0) {
            std::fprintf(stderr, "orvex_bench: across needs --partner-port\n");
            return 2;
          }
          runs.push_back(bench::Across(s, tcp));
        } else if (scenario == "rates") {
          // This measurement exists for UDP alone. With the default "tcp,udp" the TCP pass goes
          // straight on to the next transport and adds no row.
          if (tcp) continue;
          for (auto& r : bench::Rates(s, rates)) runs.push_back(std::move(r));
        } else if (scenario == "spread") {
          if (tcp) continue;
          // A copy, so the 16 pairs used by default here do not leak into the relay scenario.
          // cxxopts counts 0 for an option left at its default, which tells "not given" from an
          // explicit --relay-pairs 1.
          bench::Settings spread = s;
          if (args.count("relay-pairs") == 0) spread.relay_pairs = 16;
          for (auto& r : bench::Spread(spread, spread_rates)) runs.push_back(std::move(r));
        } else {
          std::fprintf(stderr, "orvex_bench: unknown scenario %s\n", scenario.c_str());
          return 2;
        }
        // For rates and spread, which can add several rows at once, this reports the last of them.
        const Result& r = runs.back();
        bench::Progress("%s: %s%s%s", r.Key().c_str(), FormatValues(r).c_str(), r.note.empty() ? "" : "  note: ",
                        r.note.c_str());
      }
    }
  }

  // Medians per key, in first-seen order.
  std::vector<std::string> order;
  // std::map iterates in sorted key order, so order remembers which key came first. The tables and
  // the JSON follow it and list measurements as they were run.
  std::map<std::string, Summary> by_key;
  for (const auto& r : runs) {
    // fresh is true for a new key only, so first is set once and later repeats do not overwrite
    // it.
    auto [it, fresh] = by_key.try_emplace(r.Key());
    if (fresh) {
      order.push_back(r.Key());
      it->second.first = r;
    }
    // Runs for the first result of a key as well, which is what lets Summary::Median find a sample
    // for each figure of first.
    for (const auto& [k, v] : r.values) it->second.samples[k].push_back(v);
    if (!r.note.empty()) it->second.notes.push_back(r.note);
  }
  std::vector<Result> medians;
  // Each key in order was inserted into by_key above, so operator[] finds an entry and does not
  // create an empty one.
  for (const auto& k : order) medians.push_back(by_key[k].Median());
  const auto targets = Targets(medians, tcp_conns.empty() ? 0 : tcp_conns.back(),
                               udp_conns.empty() ? 0 : udp_conns.back(), idle_tcp, idle_udp, held_tcp, held_udp);

  const std::string load_end = LoadAverage();
  // Zeroed first, so release is an empty string if uname fails.
  utsname u{};
  uname(&u);
  const long nproc = sysconf(_SC_NPROCESSORS_ONLN);
  const std::string service = ServiceCommandLine(s.pid);

  std::string json = "{\n  \"machine\": {\"nproc\": " + std::to_string(nproc) + ", \"memory\": " +
                     JsonString(MemTotal()) + ", \"kernel\": " + JsonString(u.release) +
                     ", \"load_at_start\": " + JsonString(load_start) + ", \"load_at_end\": " + JsonString(load_end) +
                     "},\n";
  json += "  \"service\": " + JsonString(service) + ",\n  \"label\": " + JsonString(args["label"].as<std::string>()) +
          ",\n  \"repeat\": " + std::to_string(repeat) + ",\n  \"runs\": [\n";
  // The comma depends on whether another element follows, since JSON allows none after the last.
  // Single runs are kept beside the medians, so the spread between repeats can still be worked out
  // from the file.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& r = runs[i];
    json += "    {\"scenario\": " + JsonString(r.scenario) + ", \"transport\": " + JsonString(r.transport) +
            ", \"params\": " + JsonPairs(r.params) + ", \"values\": " + JsonPairs(r.values) +
            (r.note.empty() ? "" : ", \"note\": " + JsonString(r.note)) + "}" + (i + 1 < runs.size() ? "," : "") + "\n";
  }
  json += "  ],\n  \"medians\": [\n";
  for (std::size_t i = 0; i < medians.size(); ++i) {
    const auto& r = medians[i];
    json += "    {\"scenario\": " + JsonString(r.scenario) + ", \"transport\": " + JsonString(r.transport) +
            ", \"params\": " + JsonPairs(r.params) + ", \"values\": " + JsonPairs(r.values) + "}" +
            (i + 1 < medians.size() ? "," : "") + "\n";
  }
  json += "  ],\n  \"targets\": [\n";
  // Unknown targets are skipped, so the index cannot tell which element is last. The comma is
  // therefore put in front of each target but the first, and with no known target the array is
  // simply empty.
  bool first_target = true;
  for (const auto& t : targets) {
    if (!t.known) continue;
    json += std::string(first_target ? "" : ",\n") + "    {\"target\": " + JsonString(t.name) + ", \"goal\": " +
            JsonString(t.goal) + ", \"figure\": " + JsonString(t.figure) + ", \"met\": " + (t.met ? "true" : "false") +
            "}";
    first_target = false;
  }
  json += "\n  ]\n}\n";

  const std::string json_file = args["json-file"].as<std::string>();
  // Written before --json is looked at, so both options can be used together. The temporary stream
  // is flushed and closed at the end of this statement.
  if (!json_file.empty()) std::ofstream(json_file) << json;
  if (args.count("json")) {
    std::fputs(json.c_str(), stdout);
    return 0;
  }

  std::printf("machine: %ld cores, %s, kernel %s; service: %s%s%s\n", nproc, MemTotal().c_str(), u.release,
              service.empty() ? "(no --pid)" : service.c_str(), args["label"].as<std::string>().empty() ? "" : "; ",
              args["label"].as<std::string>().c_str());
  std::printf("medians of %d run(s); the service and this program share the machine; load average %s at the start, %s "
              "at the end\n\n",
              repeat, load_start.c_str(), load_end.c_str());
  std::printf("%-8s %-4s %-18s %s\n", "scenario", "tr", "params", "figures");
  for (const auto& k : order) {
    const Summary& sum = by_key[k];
    // Computed again from the same samples, so the row agrees with the one in the JSON.
    Result m = sum.Median();
    // Rows with a note are printed here even so, because the note would otherwise be missing from
    // the terminal output.
    if ((m.scenario == "rates" || m.scenario == "spread") && sum.notes.empty()) continue;  // their own tables below
    if (m.scenario == "engine") continue;
    std::printf("%-8s %-4s %-18s %s\n", m.scenario.c_str(), m.transport.c_str(), FormatParams(m).c_str(),
                FormatValues(m).c_str());
    // 32 is the width of the three columns before the figures, 8 + 1 + 4 + 1 + 18, so the note
    // lines up beneath them.
    for (const auto& n : sum.notes) std::printf("%-32s note: %s\n", "", n.c_str());
  }
  const std::string rates_table = bench::RatesTable(medians);
  // Prints the table if something follows its first line, which is taken as the heading. An empty
  // string passes through the arithmetic as well: npos + 1 wraps to 0, and 0 is not below a size
  // of 0.
  if (rates_table.find('\n') + 1 < rates_table.size())
    std::printf("\nrates (udp, 1 KiB datagrams both ways; drops: at the relay's socket, at this program's sockets, "
                "RcvbufErrors of the machine)\n%s",
                rates_table.c_str());
  const std::string spread_table = bench::RatesTable(medians, "spread");
  if (spread_table.find('\n') + 1 < spread_table.size())
    std::printf("\nspread (udp, %zu pairs, 1 KiB datagrams both ways, rate in all; minimal-N: the minimal relay on %d "
                "threads; drops: at the relay's sockets, at this program's sockets, RcvbufErrors of the machine)\n%s",
                args.count("relay-pairs") != 0 ? s.relay_pairs : std::size_t{16}, s.floor_threads, spread_table.c_str());
  // Gets the single runs, not the medians, because it shows the lowest and highest of the repeats
  // and their range.
  const std::string engine_table = bench::EngineTable(runs);
  if (!engine_table.empty())
    std::printf("\nengine at %s%s%s alone: MB/s received within %g s (median of %d, lowest, highest, their range "
                "over the median); round trips of 64 bytes in us; %% of one core the engine (--pid) and the two clients spent "
                "streaming; messages lost of those sent, all runs\n%s",
                s.engine_url.c_str(), s.engine_receiver_url.empty() ? "" : ", receiving at ",
                s.engine_receiver_url.c_str(), s.seconds, repeat, engine_table.c_str());
  std::printf("\n%-58s %-10s %-6s %s\n", "target", "goal", "met", "figure");
  for (const auto& t : targets) {
    // A target whose scenario was not run is left out, so "NO" stands for a goal that was measured
    // and missed.
    if (!t.known) continue;
    std::printf("%-58s %-10s %-6s %s\n", t.name.c_str(), t.goal.c_str(), t.met ? "yes" : "NO", t.figure.c_str());
  }
  return 0;
}
