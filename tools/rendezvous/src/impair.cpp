#include "quil/rendezvous/impair.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

namespace quil::rendezvous {
namespace {

bool parse_number(std::string_view text, double* out) {
  // from_chars for doubles is in g++ 12; no locale, no leading space.
  const auto* end = text.data() + text.size();
  auto r = std::from_chars(text.data(), end, *out);
  return r.ec == std::errc() && r.ptr == end;
}

}  // namespace

tl::expected<Impairment, std::string> parse_impairment(std::string_view text) {
  Impairment imp;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) return tl::unexpected("expected name=value: " + std::string(item));
    const std::string_view name = item.substr(0, eq);
    double v = 0;
    // "nan" and "inf" read as numbers too; neither is a share, a time or a size.
    if (!parse_number(item.substr(eq + 1), &v) || !(v >= 0) || !std::isfinite(v))
      return tl::unexpected("not a non-negative number: " + std::string(item));
    // Times and rates are kept in thousandths of what is given: a value whose thousandfold does not
    // fit 64 bits cannot be held at all.
    if (v * 1000.0 >= 18446744073709551616.0) return tl::unexpected("too big: " + std::string(item));
    const auto us = [&](double ms) { return static_cast<uint64_t>(ms * 1000.0); };
    if (name == "loss" || name == "reorder" || name == "dup") {
      if (v > 1) return tl::unexpected("a share is 0..1: " + std::string(item));
      (name == "loss" ? imp.loss : name == "reorder" ? imp.reorder : imp.duplicate) = v;
    } else if (name == "delay_ms") {
      imp.delay_us = us(v);
    } else if (name == "jitter_ms") {
      imp.jitter_us = us(v);
    } else if (name == "reorder_ms") {
      imp.reorder_us = us(v);
    } else if (name == "rate_kbps") {
      imp.rate_bps = static_cast<uint64_t>(v * 1000.0);
    } else if (name == "queue_bytes") {
      imp.queue_bytes = static_cast<size_t>(v);
    } else {
      return tl::unexpected("unknown impairment: " + std::string(name));
    }
  }
  return imp;
}

int ImpairedLink::push(uint64_t now, const quil::net::Addr& addr, std::vector<uint8_t> bytes) {
  if (cfg_.loss > 0 && chance() < cfg_.loss) {
    ++stats_.lost;
    return 0;
  }
  uint64_t release = now;
  if (cfg_.rate_bps > 0) {
    // A bottleneck: datagrams leave one after another at the rate; what would wait longer than the
    // queue holds is dropped at the tail, as a router's queue does.
    const uint64_t start = std::max(now, busy_until_);
    const double backlog = static_cast<double>(start - now) * static_cast<double>(cfg_.rate_bps) / 8e6;
    if (backlog + static_cast<double>(bytes.size()) > static_cast<double>(cfg_.queue_bytes)) {
      ++stats_.queue_drops;
      return 0;
    }
    busy_until_ = start + static_cast<uint64_t>(static_cast<double>(bytes.size()) * 8e6 /
                                                static_cast<double>(cfg_.rate_bps));
    release = busy_until_;
  }
  release += cfg_.delay_us;
  if (cfg_.jitter_us > 0) release += std::uniform_int_distribution<uint64_t>(0, cfg_.jitter_us)(rng_);
  if (cfg_.reorder > 0 && chance() < cfg_.reorder) {
    release += cfg_.reorder_us;
    ++stats_.reordered;
  }
  int copies = 1;
  if (cfg_.duplicate > 0 && chance() < cfg_.duplicate) {
    copies = 2;
    ++stats_.duplicated;
    held_.push_back(Held{release, seq_++, LinkItem{addr, bytes}});
    std::push_heap(held_.begin(), held_.end(), std::greater<Held>());
  }
  held_.push_back(Held{release, seq_++, LinkItem{addr, std::move(bytes)}});
  std::push_heap(held_.begin(), held_.end(), std::greater<Held>());
  stats_.passed += static_cast<uint64_t>(copies);
  return copies;
}

void ImpairedLink::pop_due(uint64_t now, std::vector<LinkItem>& out) {
  while (!held_.empty() && held_.front().release <= now) {
    std::pop_heap(held_.begin(), held_.end(), std::greater<Held>());
    out.push_back(std::move(held_.back().item));
    held_.pop_back();
  }
}

}  // namespace quil::rendezvous
