#pragma once
// The desktop's wire records: every JSON record the desktop program exchanges with the host worker
// (host pipe), keeps beside the host store, hands its web front end, or sends to and reads from the
// account server, each in its exact serialised form. All are declared as member tables on base's
// JSON codec (quil/base/json.h), so one declaration gives the reader (object and array form, the
// exact error texts), the direct writer (declaration order) and the JSON value (keys in byte order).
//
//   host_pipe.h      PasswordReply, AssistanceReply, DeviceGrantsReply, OwnerBindingReply,
//                    RequestShownReply; host_pipe_reply_parse; WaitingCommands (the reply table)
//   owner_binding.h  OwnerBinding (access facts absent / unusable / present), AccessFacts,
//                    AccessGrantFacts, AccessPolicy, Entry; access_facts_parse
//   lease.h          Lease, lease_to_json
//   store.h          Block (file text and host-pipe value), Rights, Asked, UpdateProgress
//   front_end.h      MenuTexts, Overlay, Rect, PairArg, BlockArg; EngineConfig, AddressRotation
//                    (pair_address_now), Item, Permissions, HostStatus
//   shared_forms.h   ConnPath, AiClientStatus, SetupStep, ClientRecord and "policy.json"
//   account_forms.h  Setup, Notification, DeviceInfo, AssistanceInspectBody, AssistanceClaimBody,
//                    PairWire
//
// Everything here is pure: no state shared between calls, no locks, no I/O, no logging; the readers
// give the whole record or one error and keep nothing of a refused one. Secrets (an owner binding's
// and a pair's secret) are held in wiping buffers (secret_text.h).
//
//   auto ev = quil::records::host_pipe_reply_parse(line);
//   auto rect = quil::records::optional_arg<quil::records::Rect>(args.find("rect"));
//   std::string body = quil::json::to_text(quil::records::AssistanceInspectBody{code, viewer_key});
#include "quil/records/desktop/account_forms.h"
#include "quil/records/desktop/front_end.h"
#include "quil/records/desktop/host_pipe.h"
#include "quil/records/desktop/lease.h"
#include "quil/records/desktop/owner_binding.h"
#include "quil/records/desktop/shared_forms.h"
#include "quil/records/desktop/store.h"
