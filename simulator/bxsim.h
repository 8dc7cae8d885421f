/* Control API of the simulated reader library: tests, benchmarks and the reference host script
 * virtual readers through these calls. Not part of the plug-in; C linkage, exported by the
 * simulator's libbsapi.so beside the eight reader-library calls. Every call is thread-safe. */
#ifndef VIREREDADUZEZ_SIMULATOR_BXSIM_H
#define VIREREDADUZEZ_SIMULATOR_BXSIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define BXSIM_API __attribute__((visibility("default")))
#else
#define BXSIM_API
#endif

/* Longest device string a reader may have: it must fit a 516-byte list item with its NUL. */
#define BXSIM_MAX_DEVICE 515u

/* Status returned by a reader-library call that the simulator makes fail without a scripted
 * status of its own, and by grabs that are cancelled or whose reader went away. */
#define BXSIM_STATUS_FAILED (-1)
#define BXSIM_STATUS_CANCELLED (-2)
#define BXSIM_STATUS_DETACHED (-3)

/* Message the simulator sends through the progress callback while a grab waits, when idle
 * messages are on, and once right after it ignored a cancel (see bxsim_set_ignore_foreign_cancel).
 */
#define BXSIM_MESSAGE_WAITING 0x10000001u

/* Restores the state right after load: no reader, no failure, every mode off, default image
 * format, counters and logs empty. Grabs still running are ended as if cancelled first.
 * Connections still open are forgotten (they are not reported as leaks afterwards).
 * It clears to the empty state: the scenario applied at load (see bxsim_load_scenario) is dropped
 * too, and so is a refusal to start for a bad one; init_depth is 0 again. Memory handed out before
 * it can still be freed with ABSFree, but is no longer counted. Called from a progress callback, it
 * waits for every grab but the caller's own, which returns BXSIM_STATUS_CANCELLED once its callback
 * returns. */
BXSIM_API void bxsim_reset(void);

/* Attaches a virtual reader under `device` (1..BXSIM_MAX_DEVICE bytes, any bytes but NUL).
 * The same string may be attached more than once; it is then listed once per attachment.
 * Returns a reader handle (>= 1), or -1 if the string is empty or too long. */
BXSIM_API int32_t bxsim_attach(const char *device);

/* Detaches every reader attached under `device`. Grabs running on it return
 * BXSIM_STATUS_DETACHED at once; its open connections stay open (ABSClose still succeeds and is
 * still needed) but every later grab on them fails at once. Returns the number detached. */
BXSIM_API int32_t bxsim_detach(const char *device);

/* Detaches every reader. Returns the number detached. */
BXSIM_API int32_t bxsim_detach_all(void);

/* Places a finger on the reader(s) attached under `device`: the grab waiting on it, or else the
 * next grab, returns an image. Fingers placed while no grab runs are queued and each is used by
 * one later grab. Returns the number of readers touched (0 if none is attached). */
BXSIM_API int32_t bxsim_place_finger(const char *device);

/* Places a finger on `device` every `period_ms` milliseconds, starting `period_ms` from now;
 * 0 stops the schedule. Returns the number of readers touched. Scheduled fingers do not pile up:
 * one that finds no grab waits for the next grab, and later ticks without a grab are lost (a
 * grab that comes late finds at most one finger). No thread is needed: a waiting grab wakes at
 * its reader's next tick. */
BXSIM_API int32_t bxsim_set_finger_period(const char *device, uint32_t period_ms);

/* Every grab on `device` that starts from now on calls the progress callback with these
 * messages, in order, on the grabbing thread, before it waits for a finger. `count` 0 clears the
 * script. At most 64 messages. Returns the number of readers touched, or -1 (nothing changed)
 * for more than 64 messages, null messages with a non-zero count, or a bad device string. */
BXSIM_API int32_t bxsim_script_messages(const char *device, const uint32_t *messages,
                                        uint32_t count);

/* Sends one progress message to the grab running on `device` (on the grabbing thread, as the
 * library would). Returns 1 if a grab was running and will get it, 0 otherwise. */
BXSIM_API int32_t bxsim_send_message(const char *device, uint32_t message);

/* While a grab waits, sends BXSIM_MESSAGE_WAITING through its progress callback every
 * `period_ms` milliseconds (0: never, the default). */
BXSIM_API void bxsim_set_waiting_messages(uint32_t period_ms);

/* Reader-library calls whose failures can be scripted. */
typedef enum bxsim_call {
    BXSIM_CALL_INITIALIZE = 0,
    BXSIM_CALL_ENUMERATE = 1,
    BXSIM_CALL_OPEN = 2,
    BXSIM_CALL_GRAB = 3,
    BXSIM_CALL_KINDS = 4
} bxsim_call;

/* Counting from now, the calls of this kind numbered after+1 .. after+times fail with `status`
 * (non-zero; 0 means BXSIM_STATUS_FAILED). times BXSIM_FOREVER: every call after the first
 * `after` fails. A new script for a kind replaces the old one; times 0 clears it. A failing
 * grab returns at once, a failing enumeration delivers no list, a failing open no handle.
 * Every call of the kind is counted, also one that fails for another reason (depth 0, null
 * arguments); at depth 0 the call still fails with BXSIM_STATUS_FAILED. */
#define BXSIM_FOREVER 0xFFFFFFFFu
BXSIM_API void bxsim_fail(bxsim_call call, uint32_t after, uint32_t times, int32_t status);

/* Instant mode: every grab returns an image at once, without waiting for a finger. */
BXSIM_API void bxsim_set_instant(int on);

/* While on, ABSCancelOperation called from any thread other than the one running the grab is
 * recorded and otherwise ignored; right after ignoring it the simulator calls that grab's progress
 * callback once with BXSIM_MESSAGE_WAITING, so a cancel made from inside the callback (on the
 * grabbing thread) is what ends the grab. */
BXSIM_API void bxsim_set_ignore_foreign_cancel(int on);

/* Size and resolution of the images of readers attached from now on (default 256 x 360 at 500
 * dpi both ways). width and height 1..4096. Returns 0, or -1 for an unusable size. */
BXSIM_API int32_t bxsim_set_image_format(uint32_t width, uint32_t height, uint32_t horizontal_dpi,
                                         uint32_t vertical_dpi);

/* Accounting since load or the last bxsim_reset.
 * Calls at depth 0 fail with BXSIM_STATUS_FAILED, except ABSFree, which still releases the
 * memory (and returns BXSIM_STATUS_FAILED). ABSTerminate at depth 0 counts only as unbalanced.
 * When init_depth falls to 0, running grabs end with BXSIM_STATUS_FAILED; ABSClose ends the
 * grabs running on its connection the same way. ABSCancelOperation returns 0 when it matched a
 * running grab (even one it ignored), BXSIM_STATUS_FAILED otherwise. ABSFree(NULL) returns 0. */
typedef struct bxsim_stats {
    int32_t init_depth;             /* successful ABSInitialize calls minus ABSTerminate calls */
    uint32_t initialize_calls;      /* ABSInitialize calls, failed ones included */
    uint32_t terminate_calls;       /* ABSTerminate calls */
    uint32_t unbalanced_terminates; /* ABSTerminate calls with init_depth already 0 */
    uint32_t enumerate_calls;
    uint32_t open_calls;
    uint32_t close_calls;
    uint32_t open_connections; /* opened and not yet closed */
    uint32_t bad_closes;       /* ABSClose of a handle that is not open */
    uint32_t grab_calls;
    uint32_t grabs_running;   /* ABSGrab calls that have not returned yet */
    uint32_t images_returned; /* grabs that returned an image */
    uint32_t cancel_calls;
    uint32_t progress_calls;     /* calls the simulator made to progress callbacks */
    uint32_t lists_outstanding;  /* device lists handed out and not yet freed */
    uint32_t images_outstanding; /* images handed out and not yet freed */
    uint32_t double_frees;       /* ABSFree of memory it already freed */
    uint32_t unknown_frees;      /* ABSFree of anything it never handed out (null excluded) */
    uint32_t calls_while_uninitialized; /* reader calls other than ABSInitialize at depth 0 */
} bxsim_stats;
BXSIM_API void bxsim_get_stats(bxsim_stats *stats);

/* One record per ABSGrab call, in call order. */
typedef struct bxsim_grab_record {
    uint32_t connection;
    uint32_t operation_number;
    void *context;
    void *callback; /* the operation record's progress callback */
    int32_t timeout;
    uint32_t operation_flags;
    uint32_t purpose;
    uint32_t flags;
    int32_t status;    /* what the call returned; 1 while it still runs */
    const void *image; /* the image record it returned, or null; for comparison only */
} bxsim_grab_record;

/* One record per ABSCancelOperation call, in call order. */
typedef struct bxsim_cancel_record {
    uint32_t connection;
    uint32_t operation_number;
    int32_t on_grabbing_thread; /* 1 if made on the thread running that grab (its callback) */
    int32_t matched;            /* 1 if a running grab had this connection and number */
    int32_t ignored;            /* 1 if ignored (see bxsim_set_ignore_foreign_cancel) */
} bxsim_cancel_record;

/* Copies up to `max` records, oldest first, into `out` (may be null when max is 0) and returns
 * how many there are in all. The logs keep the last 65536 records (the return value counts the
 * records kept, so bxsim_grab_log(buffer, bxsim_grab_log(NULL, 0)) copies all of them). */
BXSIM_API uint32_t bxsim_grab_log(bxsim_grab_record *out, uint32_t max);
BXSIM_API uint32_t bxsim_cancel_log(bxsim_cancel_record *out, uint32_t max);

/* Handshakes for tests, so they never sleep: each blocks until its condition holds or
 * `timeout_ms` has passed, and returns 0 when the condition holds, -1 on time-out. */
/* at least `count` grabs on `device` have started and are waiting for a finger (or, counting
 * those that have already returned, have reached that point) */
BXSIM_API int32_t bxsim_wait_grab_waiting(const char *device, uint32_t count, uint32_t timeout_ms);
/* at least `count` enumerations have returned since load or reset */
BXSIM_API int32_t bxsim_wait_enumerations(uint32_t count, uint32_t timeout_ms);
/* no grab is running */
BXSIM_API int32_t bxsim_wait_no_grab(uint32_t timeout_ms);
/* exactly `count` readers are attached under `device` (null: attached at all); for a scenario's
 * timed plug and unplug */
BXSIM_API int32_t bxsim_wait_readers(const char *device, uint32_t count, uint32_t timeout_ms);

/* Number of readers attached under `device` (null: all readers attached). */
BXSIM_API int32_t bxsim_reader_count(const char *device);

/* Copies the mask of the last ABSEnumerateDevices call (NUL-terminated, cut to size-1 bytes)
 * into `out` (may be null when size is 0) and returns its full length; -1 (and "" in out) when
 * there was none since load or reset, or it was null. */
BXSIM_API int32_t bxsim_last_enumerate_mask(char *out, uint32_t size);

/* Scenarios: a line-based text that sets up a whole session (simulator/README.md describes it).
 * At load the library applies the scenario named by the environment: BXSIM_SCENARIO_TEXT (the
 * text itself), else BXSIM_SCENARIO (a file), else a default of two readers
 * "usb:0001:0002:sim-0" and "usb:0001:0003:sim-1" with a finger about once a second;
 * BXSIM_SCENARIO=none applies nothing. A scenario that does not parse, or a file that cannot be
 * read, is reported on stderr, leaves the simulator empty, is what bxsim_scenario_error returns,
 * and makes every ABSInitialize fail with BXSIM_STATUS_FAILED until bxsim_reset or a
 * bxsim_load_scenario that succeeds. With BXSIM_VERBOSE set (not empty, not "0") at load, each
 * failure injected by bxsim_fail or a scenario's fail line is logged on stderr. */

/* Parses `text` (at most 1 MiB) and, if it is good, does bxsim_reset() and applies it: its
 * readers are plugged and unplugged at their times counted from the next ABSInitialize (those at
 * time 0 during that call), by a timer thread that sleeps until the next event and ends with the
 * scenario. The image folders (`images`) and recorded sessions (`replay`) it names are read and
 * every image decoded here, on the calling thread, before anything changes; their pixels are
 * read again as the readers show them. Returns 0, or -1 with nothing changed when the text does
 * not parse or a file it names is missing or bad (the error names the file and the reason). */
BXSIM_API int32_t bxsim_load_scenario(const char *text);

/* Copies the error of the last scenario that failed to load, "line N: what is wrong", into
 * `out` (NUL-terminated, cut to size-1 bytes; may be null when size is 0) and returns its full
 * length, 0 when the last load succeeded. */
BXSIM_API int32_t bxsim_scenario_error(char *out, uint32_t size);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VIREREDADUZEZ_SIMULATOR_BXSIM_H */
