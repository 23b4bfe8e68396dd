#pragma once
// The worker's JSON text. Everything the worker writes, store files and host-pipe events alike, is
// compact: no white space anywhere. Two kinds of object come out of it:
//   - store records, written member by member in the record's own order (json::to_text of a
//     record: pairs.json keeps id, key, viewer_pk, secret, name, device, since);
//   - event payloads, built as json::Value and written whole (json::compact_text): their objects
//     keep members in ascending byte order of the names, nested ones included.
// Strings escape only what must be: \" \\ \b \t \n \f \r, other bytes below 0x20 as \u00xx in
// lower case; the slash, 0x7F and UTF-8 pass unchanged. A float that is not finite is null.
//
//   json::Value status;
//   status.set("returning", worker_json_array_from_records(pairs));
//   //  "returning":[{"device":"Laptop","id":"p-1","name":"Ann","since":"2026-01-02T03:04:05Z"}]
//
// ticket-keys.json is written by ticket_keys_write_json (store_records.h): [[[8 ids],[32 key]]].
#include <string>

#include "quil/records/host/pairs.h"

namespace quil::host {

// ReturningViewer (pairs.h) as the status event writes it.
constexpr auto json_record(json::Tag<ReturningViewer>) {
  return json::record<ReturningViewer>("ReturningViewer", json::Unknown::refuse,
                                       json::field<&ReturningViewer::id>("id"),
                                       json::field<&ReturningViewer::name>("name"),
                                       json::field<&ReturningViewer::device>("device"),
                                       json::field<&ReturningViewer::since>("since"));
}

ReturningViewer returning_viewer_of(const Pair& pair);
// One ReturningViewer object per pair, in list order (the status event's "returning").
json::Value worker_json_array_from_records(const PairList& pairs);

}  // namespace quil::host
