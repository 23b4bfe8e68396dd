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
 * emptied first. On failure the previous log file stays. */
int log_open(const char* path);
/* Writes one finished line under the area `tag` to standard error and the log file. */
void log_print_wrap(const char* tag, const char* text);

/* ---- Identity --------------------------------------------------------------------------------- */

/* The identity public key of the data folder `dir` without creating it: 0 with the key in `out`,
 * 1 when the folder has no key, -1 on any error. `out` is zeroed on every result but 0. */
int identity_peek_public_key(const char* dir, uint8_t out[32]);
/* Signs a message of 1..4096 bytes with the folder's identity key (created when missing) into
 * `sig` (Ed25519, 64 bytes). `sig` is zeroed first and stays zeroed on failure. */
int identity_sign(const char* dir, const uint8_t* msg, size_t len, uint8_t sig[64]);

#ifdef __cplusplus
}
#endif

#endif /* KORVEX_ENGINE_H */
