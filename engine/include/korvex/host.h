/* The korvex engine's host: what an app starts to let viewers reach this computer. One host owns
 * one host endpoint (engine.h) and the host's threads; it turns what a viewer sends into effects
 * here (input, control messages, texts, offers) and tells the app about sessions and requests
 * through the app's callbacks. Unless a function says otherwise it returns 0 for success and -1
 * for failure; `host` must be one that host_start returned and host_stop has not freed. */
#ifndef KORVEX_HOST_H
#define KORVEX_HOST_H

#include "korvex/engine.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HostEngine HostEngine;

/* The app's start record, copied whole at start; the texts are read only during host_start, the
 * callbacks and `user` for the life of the host. A callback may be null. */
typedef struct HostConfig {
  const char* rv_host;
  uint32_t rv_port;
  const char* data_dir;
  const char* computer_name; /* null: "Windows"; at most 63 bytes kept */
  const char* password;      /* null or empty: none */
  uint32_t accept_requests;
  uint32_t max_width;        /* 0: 1920 */
  void* user;
  void (*on_event)(void* user, uint32_t kind, const char* text);
  int (*on_approve)(void* user, const RequestInfo* request);
  void (*on_session)(void* user, int up);
  const char* app_version;   /* null: empty; at most 31 bytes kept */
  int (*on_agent_name)(void* user, const char* name);
} HostConfig;

/* Host event kind 40: a gamepad driver installation a viewer asked for has completed. */
enum { KVX_HOST_EVENT_PAD_DRIVER = 40 };

/* Starts a host; null when cfg is missing, cbs is malformed (size, slots outside 1..4) or the
 * endpoint cannot be made. `out` (may be null) receives a host that could not be stopped again
 * after a failed start, for a later host_stop. */
HostEngine* host_start(const HostConfig* cfg, const EngineCallbacks* cbs, AdmitFn admit, void* admit_user,
                       HostEngine** out);
HostEngine* host_start_default(const HostConfig* cfg, const EngineCallbacks* cbs, AdmitFn admit, void* admit_user,
                               HostEngine** out);
/* Stops and frees; 0 also for null. -1 (nothing freed, the host stays usable) from a host callback
 * or one of the host's own threads. */
int host_stop(HostEngine* host);

void host_set_input_allowed(HostEngine* host, int allowed);
void host_set_clipboard_allowed(HostEngine* host, int allowed);
void host_set_agent_allowed(HostEngine* host, int allowed);
void host_set_accept_requests(HostEngine* host, int accept);
int host_set_password(HostEngine* host, const char* text);
void host_end_session(HostEngine* host);
int host_request_info(HostEngine* host, RequestInfo* out);
int host_answer_request(HostEngine* host, uint64_t request_id, int accept, int input, int clipboard, int files,
                        RequestOutcome* out);
void host_send_permissions(HostEngine* host);
void host_send_capabilities(HostEngine* host);
/* The first half of a stop: the endpoint stops (every pending request ends) and the host's threads
 * are told to end, without waiting for them or freeing anything. With only_if_idle set and a session
 * up it answers 1 and changes nothing; -1 for a null host or an endpoint that would not stop. */
int host_stop_threads(HostEngine* host, int only_if_idle);
/* ep_list_requests on the host's endpoint; -1 for a null host. */
int host_list_requests(HostEngine* host, RequestEntry* out, int capacity);
/* The host's endpoint (owned by the host). */
Endpoint* host_endpoint(HostEngine* host);

/* Plays a complete RIFF WAVE image (PCM or floating point samples) from memory on the default output,
 * asynchronously: returns at once, and a newer sound stops the one playing. Non-zero when playing
 * started; 0, with no other sound in its place, when the image is not playable. The samples are
 * copied, so the image may go once the call returned. The apps play their request chime with it. */
int media_play_wave(const uint8_t* image, size_t length);

#ifdef __cplusplus
}
#endif

#endif /* KORVEX_HOST_H */
