#pragma once
// Repair of lost media packets: the viewer's list of missing numbers and its requests (loss notices),
// and the host's re-sending of the stored datagrams it is asked for.
#include <cstddef>
#include <cstdint>

#include "netaddr.h"

struct Endpoint;

namespace kvx {

constexpr size_t kNackMaxNumbers = 180;
constexpr uint64_t kRetransmitQueueMax = 262'144;

// A packet at or below the highest number received arrived: it leaves the repair list, and its
// lateness feeds the repair statistics.
void repair_on_arrival(Endpoint* ep, uint64_t pn, uint64_t now);
// Viewer, every timer round of an up session: gives up old entries, asks again for due ones and for
// the missing tail of the newest frame.
void repair_tick(Endpoint* ep, uint64_t now);
// Host: a loss notice of the current session (datagram type 0x8A).
void net_on_nack(Endpoint* ep, const uint8_t* d, size_t n, const Addr& from, uint64_t now);

// The viewer's request interval and give-up age at the current round trip (µs).
double repair_interval_us(const Endpoint* ep);
double repair_give_up_us(const Endpoint* ep);

}  // namespace kvx
