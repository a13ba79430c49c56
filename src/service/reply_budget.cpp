/*
 * Limits reply bytes with two token buckets per request, one for the address and one for its /24.
 * Take prunes, refills both buckets up to now and then charges both or neither, all under one
 * mutex. ParseIPv4 yields addresses in the host order that Take expects as its key.
 */
#include "service/reply_budget.h"

#include <algorithm>

namespace {
constexpr std::size_t kPruneAbove = 16384;
}  // namespace

double ReplyBudget::Refilled(const Bucket& b, double rate, double burst, Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - b.at).count();
  // At 4096 bytes per second and a burst of 8192, a bucket with 1000 tokens holds 5096 after one
  // second and stops at 8192 after two. A time earlier than the bucket's own adds nothing rather
  // than taking tokens away.
  return std::min(burst, b.tokens + std::max(0.0, seconds) * rate);
}

bool ReplyBudget::Take(std::uint32_t address, std::size_t bytes, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  // Runs before the references below are taken, since erasing a bucket would leave them dangling.
  Prune(now);
  Bucket& a = addresses_.try_emplace(address, Bucket{rates_.address_burst, now}).first->second;
  Bucket& p = prefixes_.try_emplace(address >> 8, Bucket{rates_.prefix_burst, now}).first->second;
  a = {Refilled(a, rates_.address_bytes_per_second, rates_.address_burst, now), now};
  p = {Refilled(p, rates_.prefix_bytes_per_second, rates_.prefix_burst, now), now};
  const double need = static_cast<double>(bytes);
  // Both are checked before either is charged, so a refusal costs nothing. A request larger than a
  // burst is refused even by a full bucket.
  if (a.tokens < need || p.tokens < need) return false;
  a.tokens -= need;
  p.tokens -= need;
  return true;
}

std::size_t ReplyBudget::tracked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return addresses_.size() + prefixes_.size();
}

void ReplyBudget::Prune(Clock::time_point now) {
  // The scan walks both maps in full, so it runs at most once a second however many new addresses
  // arrive.
  if (addresses_.size() + prefixes_.size() <= kPruneAbove || now - pruned_ < std::chrono::seconds(1)) return;
  pruned_ = now;
  std::erase_if(addresses_, [&](const auto& e) {
    return Refilled(e.second, rates_.address_bytes_per_second, rates_.address_burst, now) >= rates_.address_burst;
  });
  std::erase_if(prefixes_, [&](const auto& e) {
    return Refilled(e.second, rates_.prefix_bytes_per_second, rates_.prefix_burst, now) >= rates_.prefix_burst;
  });
}

std::optional<std::uint32_t> ParseIPv4(const char* text) {
  std::uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *text++ != '.') return std::nullopt;
    if (*text < '0' || *text > '9') return std::nullopt;
    std::uint32_t value = 0;
    for (int digits = 0; *text >= '0' && *text <= '9'; ++digits, ++text) {
      // A fourth digit is refused, which keeps the value at 999 or less before the range check;
      // leading zeros count as digits, so 007 reads as 7.
      if (digits == 3) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(*text - '0');
    }
    if (value > 255) return std::nullopt;
    address = address << 8 | value;
  }
  return *text == '\0' ? std::optional<std::uint32_t>(address) : std::nullopt;
}
