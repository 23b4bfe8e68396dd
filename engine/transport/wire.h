#pragma once
// The engine's wire vocabulary: datagram types, record kinds and sizes (the little-endian helpers
// are korvex/wire_bytes.h, which the parts share).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "korvex/wire_bytes.h"

namespace kvx {

// Datagram types (byte 0 of every datagram).
enum : uint8_t {
  kDgSession = 0x01,
  kDgHello = 0x40,
  kDgAnswer = 0x41,
  kDgConfirm = 0x42,
  kDgOk = 0x43,
  kDgRefusal = 0x44,
  kDgWaiting = 0x45,
  kDgPunch = 0x46,
  kDgRelayProbe = 0x88,
  kDgRelayAnswer = 0x89,
  kDgLossNotice = 0x8a,
};

// Record kinds inside session packets.
enum : uint8_t {
  kRecVideo = 1,
  kRecSound = 2,
  kRecInput = 3,
  kRecLossReport = 4,
  kRecPing = 5,
  kRecPong = 6,
  kRecControl = 7,
  kRecKeyFrame = 8,
  kRecInputAck = 9,
  kRecPeerEnded = 10,
  kRecText = 12,
  kRecBlobPiece = 13,
  kRecBlobAck = 14,
  kRecFxFirst = 15,
  kRecFxLast = 19,
};

constexpr size_t kDatagramHeader = 9;        // type, connection id
constexpr size_t kSessionHeader = 15;        // type, connection id, 48-bit packet number
constexpr size_t kMaxDatagram = 1200;        // no session datagram is larger: it passes common MTUs
constexpr size_t kMinSessionDatagram = 35;   // header, sender clock, tag
constexpr size_t kMaxPlaintext = 1169;
constexpr size_t kRecordHeader = 3;          // kind, u16 body length
constexpr size_t kMaxRecord = 1165;          // fits one packet with the sender clock
constexpr size_t kMaxRecordBody = kMaxRecord - kRecordHeader;
constexpr size_t kReceiveBuffer = 2048;

}  // namespace kvx
