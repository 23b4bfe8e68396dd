/* The korvex engine's public interface: plain C functions, records and callbacks that the desktop
 * program and the host worker link against. Texts are UTF-8 ending in a zero byte. Unless a function
 * says otherwise it returns 0 for success and -1 for failure. */
#ifndef KORVEX_ENGINE_H
#define KORVEX_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Clock and log ---------------------------------------------------------------------------- */

/* Monotonic microseconds; never goes backwards. The app uses it for its own timestamps. */
uint64_t clock_now_us(void);
/* Wall clock in microseconds since 1970 (divided by 1000: the Unix time in ms). */
uint64_t clock_wall_us(void);

/* Makes `path` the process's log file, opened for appending; a file already larger than 2 MiB is
 * emptied first. While the process runs, a plain file that grows past 2 MiB is renamed to
 * "<path>.1" (replacing an older one) and a new one begun. On failure the previous log file stays. */
int log_open(const char* path);
/* Writes one finished line under the area `tag` to standard error and the log file. */
void log_print_wrap(const char* tag, const char* text);

/* ---- Endpoint --------------------------------------------------------------------------------- */

typedef struct Endpoint Endpoint;

/* Records of later parts of the interface, handed to callbacks by pointer. */
typedef struct InputEvent InputEvent;
typedef struct PadState PadState;
typedef struct VideoFrame VideoFrame;
typedef struct TransferOffer TransferOffer;

/* A pending admission request as the app sees it. */
typedef struct RequestInfo {
  uint64_t viewer_id;
  char viewer_name[33];
  char fingerprint[19];
  uint32_t password_login;
  char address[48];
  char code[8];
  uint8_t viewer_key[32];
  uint8_t extra_data[256];
  uint32_t extra_len;
  uint64_t dialed;
} RequestInfo;

typedef struct RequestEntry {
  uint64_t request_id;
  uint64_t confirmed_us;
  uint64_t deadline_us;
  RequestInfo info;
} RequestEntry;

/* How a request ended, as ep_answer_request reports it; session_id is non-zero only when the answer
 * brought the session up. */
typedef struct RequestOutcome {
  uint32_t outcome;
  uint64_t request_id;
  uint64_t session_id;
} RequestOutcome;

/* Request outcome codes (outcome callback, ep_answer_request). */
enum {
  KVX_OUTCOME_ACCEPTED = 0,        /* the session is up */
  KVX_OUTCOME_REFUSED = 1,         /* by the app, the person, a blocked key or a failed proof */
  KVX_OUTCOME_NO_SUCH_REQUEST = 2, /* answers only */
  KVX_OUTCOME_NOT_OLDEST = 3,      /* answers only */
  KVX_OUTCOME_TIMED_OUT = 4,
  KVX_OUTCOME_BUSY = 5,            /* another request ahead, a session came up, an answer running */
  KVX_OUTCOME_FAILED = 6,          /* the acceptance could not complete */
  KVX_OUTCOME_WITHDRAWN = 7        /* the viewer went silent, the password changed, or all ended */
};

/* Other languages build these records by hand: their layout is fixed. */
#ifdef __cplusplus
#define KVX_LAYOUT(cond) static_assert(cond, #cond)
#else
#define KVX_LAYOUT(cond) _Static_assert(cond, #cond)
#endif
KVX_LAYOUT(offsetof(RequestInfo, viewer_id) == 0);
KVX_LAYOUT(offsetof(RequestInfo, viewer_name) == 8);
KVX_LAYOUT(offsetof(RequestInfo, fingerprint) == 41);
KVX_LAYOUT(offsetof(RequestInfo, password_login) == 60);
KVX_LAYOUT(offsetof(RequestInfo, address) == 64);
KVX_LAYOUT(offsetof(RequestInfo, code) == 112);
KVX_LAYOUT(offsetof(RequestInfo, viewer_key) == 120);
KVX_LAYOUT(offsetof(RequestInfo, extra_data) == 152);
KVX_LAYOUT(offsetof(RequestInfo, extra_len) == 408);
KVX_LAYOUT(offsetof(RequestInfo, dialed) == 416);
KVX_LAYOUT(sizeof(RequestInfo) == 424);
KVX_LAYOUT(offsetof(RequestEntry, info) == 24 && sizeof(RequestEntry) == 448);
KVX_LAYOUT(offsetof(RequestOutcome, request_id) == 8 && sizeof(RequestOutcome) == 24);

/* The endpoint's creation record, copied whole (texts included) by ep_create. Unset callbacks are
 * null and skipped; every callback gets `user` first and runs with the endpoint lock held. */
typedef struct EndpointConfig {
  uint32_t role;            /* 1 host, 2 viewer */
  const char* rv_host;      /* rendezvous server; null or empty: none */
  uint32_t rv_port;         /* 0: 21700 */
  const char* data_dir;     /* folder of identity.key, id, known_hosts */
  const char* node_name;    /* cut to 32 bytes */
  uint32_t route_mode;      /* viewer: 0 automatic, 2 relay only */
  const char* password;     /* host: initial session password */
  uint32_t accept_requests; /* host: viewers without the password may ask the person */
  void* user;
  void (*on_status)(void* user, uint32_t kind, const char* text);
  int (*on_approve)(void* user, const RequestInfo* request);
  void (*on_session)(void* user, int up);
  void (*on_video)(void* user, const VideoFrame* frame);
  void (*on_sound)(void* user, const uint8_t* data, uint64_t len, uint32_t sequence, int64_t capture_us);
  void (*on_input)(void* user, const InputEvent* event);
  void (*on_key_frame)(void* user, uint32_t frame, uint64_t now_us);
  void (*on_rate)(void* user, uint32_t bits_per_second);
  void (*on_control)(void* user, const char* name, const char* value);
  void (*on_text)(void* user, const char* text);
  void (*on_blob)(void* user, uint32_t kind, const uint8_t* data, uint64_t len);
  void (*on_offer)(void* user, const TransferOffer* offer);
  void (*on_file_access)(void* user, int flag);
  void (*on_transfer)(void* user, uint32_t offer, uint64_t sent, uint64_t total);
  void (*on_pad)(void* user, const PadState* state);
} EndpointConfig;

/* A host's admission callbacks; `size` must be sizeof(EngineCallbacks). */
typedef struct EngineCallbacks {
  uint64_t size;
  uint32_t slots; /* pending-request slots, 1..4 */
  void* user;
  int (*approve)(void* user, const RequestEntry* request);
  void (*outcome)(void* user, uint64_t request_id, uint32_t outcome);
} EngineCallbacks;

/* Asked first for every request that passed the password or pairing check: 1 accept, 0 go on with
 * the usual rules, anything else refuse. */
typedef int (*AdmitFn)(void* admit_user, const RequestInfo* request);

/* A viewer's connection attempt. */
typedef struct ConnectRequest {
  uint64_t address;
  const char* password;
  const uint8_t* request_data; /* at most 128 bytes, carried in the lookup */
  uint64_t request_len;
  const uint8_t* extra_data;   /* at most 256 bytes, sealed into the handshake confirmation */
  uint64_t extra_len;
  const uint8_t* host_key;     /* expected 32-byte host key, or null */
  /* 1 with no password: the hello asks for a password login all the same, and the attempt ends at
   * the host's answer, which tells whether that computer has a password ("нужен пароль") or not
   * ("удалённое место не подтвердило пароль"). No guess is sent, so none is booked there. */
  uint32_t password_probe;
} ConnectRequest;

/* Status kinds sent to on_status. */
enum {
  KVX_STATUS_REGISTERED = 1,
  KVX_STATUS_RV_LOST = 2,
  KVX_STATUS_LOOKING_UP = 3,
  KVX_STATUS_CONNECTING = 4,
  KVX_STATUS_WAITING_PERSON = 5,
  KVX_STATUS_UP = 6,
  KVX_STATUS_REFUSED = 7,
  KVX_STATUS_ATTEMPT_FAILED = 8,
  KVX_STATUS_ENDED = 9,
  KVX_STATUS_REQUEST_HELD = 10,
  KVX_STATUS_REQUEST_GONE = 11,
  KVX_STATUS_ADDRESS = 12,
  /* The round trip of the last registration with the rendezvous server, whole ms as decimal text;
   * sent after KVX_STATUS_REGISTERED and whenever a later registration measures another one.
   * KVX_STATUS_RV_LOST makes it unknown until the next. */
  KVX_STATUS_RV_RTT = 13
};

Endpoint* ep_create(const EndpointConfig* cfg, const EngineCallbacks* cbs, AdmitFn admit, void* admit_user);
Endpoint* ep_create_plain(const EndpointConfig* cfg);
/* Stops, joins the network thread and frees. -1 (nothing freed) on the network thread itself. */
int ep_destroy(Endpoint* ep);
/* 1 (nothing changed) when only_if_idle is set and a session is up; else stops: 0. */
int ep_stop(Endpoint* ep, int only_if_idle);
int ep_with_lock(Endpoint* ep, void (*fn)(void* arg), void* arg);
void ep_locked_call(Endpoint* ep, void (*fn)(void* arg), void* arg);
int ep_public_key(Endpoint* ep, uint8_t out[32]);
/* Loads or creates the identity of `dir` and gives its public key. */
int identity_public_key(const char* dir, uint8_t out[32]);
/* The longest session password in bytes, the same for a host's password and a viewer's attempt;
 * a longer one is refused where it is given. */
enum { KVX_MAX_PASSWORD_BYTES = 127 };
int ep_has_password(Endpoint* ep);
int ep_change_password(Endpoint* ep, const char* text);
int ep_set_password(Endpoint* ep, const char* text, uint64_t generation);
void ep_set_allow_agents(Endpoint* ep, int allow);
void ep_set_accept_requests(Endpoint* ep, int accept);
int ep_set_blocked_keys(Endpoint* ep, const uint8_t* keys, int count);
int ep_set_address_keys(Endpoint* ep, int rotating, const uint8_t* keys, int count);
int ep_connect(Endpoint* ep, const ConnectRequest* request);

/* ---- Video and sound ---------------------------------------------------------------------------- */

/* Frame flags. */
enum {
  KVX_FRAME_KEY = 1,      /* a key frame */
  KVX_FRAME_RECOVERY = 2, /* a frame that needs only the frame named by its reference */
  KVX_FRAME_TILES = 8     /* the frame's data begins with a list of lossless text tiles */
};

/* One assembled video frame, handed to on_video. `data` belongs to the engine and is valid only
 * during the callback. Times are microseconds of the engine clock (clock_now_us). */
struct VideoFrame {
  uint32_t frame;
  const uint8_t* data;
  uint64_t size;
  uint32_t flags;
  uint64_t capture_us;        /* the host's clock */
  int64_t capture_local_us;   /* the same moment in this computer's clock */
  uint64_t arrived_us;        /* the fragment that completed it */
  uint64_t first_arrival_us;  /* its first fragment */
};

/* Host: queues one encoded frame (numbered by the host from 1 upwards), cut into fragments with
 * parity as the path needs; -1 when no session is up or the frame is larger than 4,556,000 bytes. */
int sess_send_video_frame(Endpoint* ep, const uint8_t* data, uint64_t size, uint32_t frame, uint8_t flags,
                          uint32_t reference, uint64_t capture_us);
/* Host: queues one encoded sound packet of at most 1000 bytes; -1 when no session is up or it is
 * longer. */
int sess_send_audio(Endpoint* ep, const uint8_t* data, uint64_t len, uint32_t sequence, uint64_t capture_us);
/* Viewer: the decoder failed on `frame`: asks the host of session `id` for a key frame (unless the
 * picture already waits for one). -1 unless `id` is the session that is up. */
int sess_ask_key_frame(Endpoint* ep, uint64_t id, uint32_t frame);

/* ---- Admission requests (host) ---------------------------------------------------------------- */

/* Answers the request `request_id`: accept (non-zero) or refuse. Returns the outcome code and fills
 * `out` when given; an id among the last 32 ended requests gives its recorded outcome. `hook`, when
 * given, runs under the endpoint lock just before an acceptance; a non-zero result vetoes it (6). */
int ep_answer_request(Endpoint* ep, uint64_t request_id, int accept, int (*hook)(void* hook_arg), void* hook_arg,
                      RequestOutcome* out);
/* The app shows the head request to the person: its phase after this call (0 or 2); -1 for no such
 * request or while it cannot be shown, -2 when it is not the head, -3 when it ran out of time. */
int ep_accept_head_request(Endpoint* ep, uint64_t request_id, RequestEntry* out);
/* The head request, or the session's viewer when a session is up or none is pending. */
int ep_request_info(Endpoint* ep, RequestInfo* out);
/* Holds new requests that need the person until the app shows them (240 s); clearing releases them. */
void ep_set_request_hold(Endpoint* ep, int hold);
/* The host worker's view of the pending requests: up to `capacity` of them, oldest first, into `out`;
 * the number pending (which may exceed `capacity`), or -1. Works also while the endpoint stops. */
int ep_list_requests(Endpoint* ep, RequestEntry* out, int capacity);
/* One pending request by its id: its phase (0 waiting for the person, 1 held for the app, 2 shown)
 * with the entry copied into `out` when given; -1 for id 0, no such request, or a stopping endpoint. */
int ep_request_by_key(Endpoint* ep, uint64_t request_id, RequestEntry* out);
/* Viewer: how long to wait for the host's person, 75..315 s. */
void ep_set_request_timeout(Endpoint* ep, uint32_t seconds);

/* ---- Addresses -------------------------------------------------------------------------------- */

/* The nine-digit address (100000000..999999999) of a 32-byte address key in one minute (Unix time
 * in ms / 60000) under one candidate (0..15). Kind 112 is a host's own address key, 113 an extra
 * address key (a pair's): the app asks it to tell whether a dialed address is a pair's address. */
uint32_t rv_minute_address(const uint8_t key[32], uint8_t kind, uint32_t minute, uint8_t candidate);

/* ---- Identity --------------------------------------------------------------------------------- */

/* The identity public key of the data folder `dir` without creating it: 0 with the key in `out`,
 * 1 when the folder has no key, -1 on any error. `out` is zeroed on every result but 0. */
int identity_peek_public_key(const char* dir, uint8_t out[32]);
/* Signs a message of 1..4096 bytes with the folder's identity key (created when missing) into
 * `sig` (Ed25519, 64 bytes). `sig` is zeroed first and stays zeroed on failure. */
int identity_sign(const char* dir, const uint8_t* msg, size_t len, uint8_t sig[64]);

/* ---- Input and gamepad records ---------------------------------------------------------------- */

/* One input event as the viewer hands it over and the host receives it in on_input. kind: 0 pointer
 * position, 1 mouse button, 2 wheel, 3 key, 4 text character, 5 relative move, 6 gamepad buttons
 * (made by the engine only). x and y are picture pixels, 0xFFFF when there is none; dx and dy travel
 * as 16-bit values, key as a 16-bit value. */
struct InputEvent {
  int32_t kind;
  int32_t x;
  int32_t y;
  int32_t button;
  int32_t pressed;
  int32_t dx;
  int32_t dy;
  int32_t key;
  uint32_t character;
};

/* One gamepad state, laid out as an XInput gamepad report. */
struct PadState {
  uint16_t buttons;
  uint8_t left_trigger;
  uint8_t right_trigger;
  int16_t left_x;
  int16_t left_y;
  int16_t right_x;
  int16_t right_y;
};

/* ---- Session ---------------------------------------------------------------------------------- */

/* The statistics of the current session; the transport counters count from its start. */
typedef struct SessionStats {
  double rtt_ms;
  double min_rtt_ms; /* 0 before the first sample */
  double clock_offset_ms;
  uint64_t datagrams_sent;
  uint64_t packets_received;
  uint64_t bytes_sent;
  uint64_t bytes_received;
  uint64_t ready_sent;
  uint64_t asked_again;
  uint64_t lost;
  uint64_t replays;
  uint64_t nack_rounds;
  uint64_t blob_pieces_sent;
  uint64_t transfer_sent;
  uint64_t transfer_received;
  double transfer_kbps;
  uint64_t parity_fragments_sent;
  uint64_t fragments_rebuilt;
  double fec_share;
  double loss;
  double repair_ms;
  double target_kbps;        /* the rate controller's target */
  double sending_kbps;       /* the pacing rate, 2 to 4 times the target */
  double received_kbps;      /* host: what the viewer reports receiving, smoothed; viewer: its own */
  double reported_repair_ms; /* host: the repair time of the viewer's last report */
  uint64_t rebasings;        /* delays the rate controller found not to be its own */
  double queue_delay_ms;     /* mean queueing delay of the last report */
  uint64_t queued_bytes;
  uint64_t frames_assembled;
  uint64_t frames_shown;
  uint64_t frames_skipped;
  uint64_t recoveries;
  uint64_t key_frames_shown;
  uint32_t last_frame;
  uint32_t video_stalled;
  uint32_t via_relay;
  uint32_t local_network;
  /* ms since the last packet of the up session arrived (0 without one): a session whose path died
   * keeps its last round trip, and this tells that nothing has come since */
  uint32_t quiet_ms;
} SessionStats;

/* The id of the up session, else 0. Keep it and pass it to the _to and _if_current functions, so
 * that a call meant for one session never reaches the next. */
uint64_t sess_current_id(Endpoint* ep);
/* Ends the session or attempt (and every pending request) as this side's decision. */
void sess_end(Endpoint* ep);
/* sess_end when `id` is the up session's id: 0; else -1 and nothing changes. */
int sess_end_if_current(Endpoint* ep, uint64_t id);

/* Queues one control message (name under 64 bytes, value under 1000) while the session is up;
 * anything else is dropped. Sent once: a lost one is not repeated. */
void sess_send_control(Endpoint* ep, const char* name, const char* value);
int sess_send_control_to(Endpoint* ep, uint64_t id, const char* name, const char* value);
/* A text of at most 1 MiB as a message; replaces a message still in flight. 0, or -1 (too long, no
 * session). */
int sess_send_text_blob(Endpoint* ep, const char* text);
/* A message of kind 2..255 and at most 1 MiB: 0; -1 for a bad kind or length or without a session;
 * -2 while another message is in flight. The _ex form gives the message number. */
int sess_send_blob(Endpoint* ep, uint32_t kind, const uint8_t* data, uint64_t len);
int sess_send_blob_ex(Endpoint* ep, uint32_t kind, const uint8_t* data, uint64_t len, uint32_t* number);
int sess_blob_busy(Endpoint* ep);
/* What became of message `number`: 0 in flight; 1 delivered (one of the last 8 the peer took whole);
 * -2 replaced by a later message before it was delivered; -1 otherwise (given up, or too old). */
int sess_blob_state(Endpoint* ep, uint32_t number);

void sess_stats(Endpoint* ep, SessionStats* out);
/* How long the queued video and repairs need to leave at the current rate, in ms. */
double sess_send_backlog_ms(Endpoint* ep);

/* Viewer: queues one input event or gamepad state for the host (only while the session is up). */
void sess_queue_input(Endpoint* ep, const InputEvent* event);
int sess_queue_input_to(Endpoint* ep, uint64_t id, const InputEvent* event);
void sess_queue_pad(Endpoint* ep, const PadState* state);
int sess_queue_pad_to(Endpoint* ep, uint64_t id, const PadState* state);
/* Room in the input queue: 64 minus the events waiting for the host. */
int sess_input_space(Endpoint* ep);
/* The number the next input event gets, and the oldest one the host has not acknowledged (equal to
 * the first when everything has arrived). */
uint32_t sess_input_next_seq(Endpoint* ep);
uint32_t sess_input_unacked_seq(Endpoint* ep);

/* The pair key and the peer's public key of the session (or the oldest pending request): 0, or -1
 * when there is none to give. */
int sess_pair_material(Endpoint* ep, uint8_t pair_key[32], uint8_t peer_key[32]);

/* ---- File transfer ---------------------------------------------------------------------------- */

typedef struct TransferOfferItem {
  int32_t kind; /* 0 file, 1 folder, 2 picture */
  uint64_t size;
  const char* name;
} TransferOfferItem;

/* An offer the peer announced; valid only during the on_offer call. */
struct TransferOffer {
  uint32_t offer;
  uint32_t kind; /* 1 clipboard, 2 dropped on the picture, 3 dragged out of it, 4 dragged over it */
  uint32_t x;
  uint32_t y;
  const char* text;
  int32_t count;
  const TransferOfferItem* items;
};

/* One local item to offer. The engine takes over `arg`: `release` (when set) is called exactly once. */
typedef struct TransferItemSpec {
  uint32_t kind;
  const char* path;
  const char* name;
  uint64_t size;
  int (*make_picture)(void* arg, uint8_t** out, uint64_t* len);
  void* arg;
  void (*release)(void* arg);
} TransferItemSpec;

/* Progress of a save job: state 0 while copying, 1 at the end with the path, or a negative result. */
typedef void (*FxSaveProgress)(void* arg, uint32_t key, uint64_t done, uint64_t total, int32_t state,
                               const char* path);

/* Transfer results: -20 not ready (no session, or the peer takes no files), -22 no transfer engine
 * or no room, -21 nothing came in time, -5 that kind is not allowed. */
void ep_set_fx_enabled(Endpoint* ep, int flag);
/* bit 0 pictures, bit 1 files and folders. */
void ep_set_fx_mask(Endpoint* ep, uint32_t mask);
int ep_fx_announce(Endpoint* ep, uint32_t offer, uint32_t kind, const char* text, int32_t x, int32_t y);
int ep_fx_ready(Endpoint* ep);
int ep_fx_open_stream(Endpoint* ep, uint32_t offer, uint32_t item, uint64_t start);
int64_t ep_fx_read(Endpoint* ep, int32_t stream, uint8_t* buffer, uint64_t length, uint32_t timeout_ms);
int ep_fx_start_save(Endpoint* ep, uint32_t offer, const char* folder, FxSaveProgress progress, void* arg);
int ep_fx_close_stream(Endpoint* ep, int32_t stream);
uint32_t ep_fx_set_items(Endpoint* ep, const TransferItemSpec* items, int32_t count);
uint32_t ep_fx_set_items_alt(Endpoint* ep, const TransferItemSpec* items, int32_t count);
void ep_fx_cancel_save(Endpoint* ep, int32_t key);
void ep_fx_cancel_offer(Endpoint* ep, uint32_t offer);

#ifdef __cplusplus
}
#endif

#endif /* KORVEX_ENGINE_H */
