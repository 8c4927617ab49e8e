/* libquillmoor: play a song image from your own program.
 *
 * Open a song from the bytes of its image (and, optionally, of a sound bank),
 * then pull interleaved stereo frames at 44 100 Hz. The frames are exactly
 * the samples that a WAV render of the song writes, whatever the sizes of the
 * pulls and wherever seeks land.
 *
 * Threads and output: the library starts no threads, takes no locks of its
 * own (the allocator's aside) and prints nothing; every call does its work
 * on the caller's thread and returns. A handle is used by one thread at a time; separate handles are
 * independent. No call keeps a pointer the caller passed in.
 *
 * Memory: qm_open allocates the handle (a copy of the image and of the bank,
 * the decoded samples, the song's state with its delay lines, 8 rows of
 * frames). After that only kept states are allocated (see "Kept states"),
 * plus, for a backward seek with no state kept before it, a fresh copy of
 * the song's state, and the state qm_restore_state reads. The queries (const
 * handle) never allocate.
 *
 * Cost: the song is rendered a whole row at a time (a row of the song in this
 * project is 5 605 frames, 127 ms). A pull renders the row it hands out if
 * it is not rendered yet (the first pull after qm_open or a seek, or pulls
 * that outrun the rows ahead), after finishing a state copy under way; any
 * other pull does one piece of work at most: it renders a row ahead (up to
 * 7), or copies an eighth of a state being kept. So once a row is longer
 * than two pulls, no pull renders two rows nor a row and a part of a state.
 * For the song in this project, on the 2-core machine it is developed on,
 * every pull of 2048 frames (46 ms of audio) took at most 23 ms of CPU (a
 * row), a part of a state at most 16 ms, the median one 0.01 ms;
 * bench/library_pull_bench.cpp measures it. A row is rendered whole (that
 * is what keeps the samples exact), so a pull of less audio than a row
 * takes to render (here under about 1 200 frames) may take longer than its
 * audio: a real-time caller with smaller device buffers pulls ahead into a
 * queue of its own.
 *
 * Errors: the calls that take a (non-const) handle record a status in it,
 * QM_OK when they succeed, which qm_last_error reads; the calls added in 0.2
 * that can fail also return it. */
#ifndef QUILLMOOR_H
#define QUILLMOOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version of this header; qm_version() is the library's. The minor
 * number grows with the interface, the major one when it breaks. */
#define QM_VERSION_MAJOR 0
#define QM_VERSION_MINOR 4
#define QM_VERSION_PATCH 0
#define QM_VERSION_STRING "0.4.0"

#define QM_SAMPLE_RATE 44100
#define QM_CHANNELS 2

typedef struct qm_song qm_song;

typedef enum qm_status {
  QM_OK = 0,
  QM_ERR_NULL = 1,   /* a NULL handle, or a NULL buffer where frames are asked for */
  QM_ERR_RANGE = 2,  /* a row, frame, time, bar or setting outside what the song has */
  QM_ERR_IMAGE = 3,  /* the bytes are not a song image */
  QM_ERR_MEMORY = 4, /* out of memory: nothing changed */
  QM_ERR_BANK = 5,   /* QM_OPEN_REQUIRE_BANK: the song's bank is missing or unusable */
  QM_ERR_STATE = 6   /* qm_restore_state: the bytes are not a whole state of this song */
} qm_status;

/* What the song's instruments that play waves of a sound bank found. */
typedef enum qm_bank_state {
  QM_BANK_NOT_NEEDED = 0, /* no instrument reads a bank (any bank given is unused) */
  QM_BANK_USABLE = 1,     /* the bank reads as a sound bank and holds every wave whole */
  QM_BANK_MISSING = 2,    /* instruments read a bank and none was given: they are silent */
  QM_BANK_UNUSABLE = 3    /* a bank was given that is not a sound bank, or lacks a wave an
                             instrument reads (or holds it cut short): those are silent or cut */
} qm_bank_state;

/* The library's version, "MAJOR.MINOR.PATCH" (a static string). */
const char* qm_version(void);
/* A few words on a status (a static string; any value is accepted). */
const char* qm_status_text(qm_status status);
/* The status the last call on the handle recorded; QM_ERR_NULL for NULL. */
qm_status qm_last_error(const qm_song* song);

/* Opens a song. The bytes are copied, so the caller's buffers may go at once.
 * bank may be NULL (bank_size 0). A song whose bank is missing or unusable
 * still opens and plays, without the instruments that read it; qm_bank_status
 * tells. On failure returns NULL and, when error is not NULL, writes a reason
 * of at most error_size - 1 characters (terminated) into it. On success it
 * writes there what the programs warn about the bank, or an empty string.
 * Cost: decodes the samples and copies the state at row 0 (about 50 ms of
 * CPU for the song in this project). Same as qm_open_ex with flags 0. */
qm_song* qm_open(const void* image, size_t image_size, const void* bank, size_t bank_size, char* error,
                 size_t error_size);

/* Refuse a song whose bank is missing or unusable (QM_ERR_BANK). */
#define QM_OPEN_REQUIRE_BANK 1u

/* qm_open with flags (QM_OPEN_REQUIRE_BANK or 0) and, when status is not
 * NULL, the status written there (QM_ERR_IMAGE, QM_ERR_BANK, QM_ERR_MEMORY,
 * QM_ERR_NULL for NULL image bytes of a nonzero size, QM_ERR_RANGE for an
 * unknown flag). */
qm_song* qm_open_ex(const void* image, size_t image_size, const void* bank, size_t bank_size, unsigned flags,
                    qm_status* status, char* error, size_t error_size);

/* Releases the song and everything it holds; NULL is accepted. */
void qm_close(qm_song* song);

/* Renders the next frames into out (2 values per frame, left then right).
 * Returns the frames written: fewer than asked only at the end of the song,
 * 0 after it (qm_at_end then says 1) and on an error (NULL handle, or NULL
 * out with frames > 0: qm_last_error says QM_ERR_NULL). The float form is
 * the 16-bit sample divided by 32768. Allocates only to keep a state. */
size_t qm_render_s16(qm_song* song, int16_t* out, size_t frames);
size_t qm_render_f32(qm_song* song, float* out, size_t frames);
/* 1 when the next pull returns nothing (the song's end), else 0. */
int qm_at_end(const qm_song* song);

/* Seeking. Each puts the song at a place, rendering silently the rows before
 * it from the nearest kept state at or before it (or from where the song
 * stands, when that is nearer), so that what follows is exactly what an
 * uninterrupted render gives from there. A seek into the rows already
 * rendered for pulls renders nothing. With the states kept on the interval
 * before the target, a seek renders fewer rows than the interval (plus the
 * target's own row for a frame inside it); without, as many as lie between
 * its starting point and the target (for the song in this project about
 * 10 ms of CPU a row: 104 rows took 1.0 s). It keeps the states due on the rows it passes and at
 * its target, which may allocate; a backward seek with no state kept before
 * its target loads the song again, as qm_open does (QM_ERR_MEMORY, nothing
 * changed, if that fails). Out of range, nothing changes (QM_ERR_RANGE). */

/* To the start of a row, 0 to qm_rows() (the end). Returns 0, or -1 with
 * nothing changed (qm_last_error tells why). */
int qm_seek(qm_song* song, int32_t row);
/* To a frame, 0 to qm_length_frames() (the end): its row is rendered and the
 * next pull starts at that very frame. */
qm_status qm_seek_frame(qm_song* song, uint64_t frame);
/* To the frame nearest seconds x 44 100, 0 to qm_length_seconds(). */
qm_status qm_seek_seconds(qm_song* song, double seconds);

/* The row a seek to `row` would render silently from (the row itself when
 * it renders nothing), so that a caller holding states of its own can tell
 * whether restoring one first saves rows; -1 for a row out of range. */
int32_t qm_seek_start_row(const qm_song* song, int32_t row);

/* Puts the song at the row of a state written as bytes by the native tools
 * (tools/web/site_states, the state cache of songtool play) for the same
 * image, bank and engine version: what follows is exactly what an
 * uninterrupted render gives from that row. The bytes are checked whole
 * first (a hash, the devices, the song's clock at the row): a damaged
 * or cut copy, or a state of another song, is refused with QM_ERR_STATE
 * and nothing changes (a state of another build of the engine, or of another
 * bank, is the caller's to keep apart, as the bytes do not name them). Rows
 * rendered ahead are dropped; the state is kept when its row is due one (see
 * "Kept states") and it fits the bound. Cost: the check and the restore of
 * every device, for the song in this project (states of 5 to 8 MB) about
 * 35 ms of CPU, natively and in WebAssembly alike, on the 2-core machine it
 * is developed on; while it runs, the memory of a second copy of the bytes.
 * QM_ERR_NULL for a NULL handle, or NULL bytes of a nonzero size. */
qm_status qm_restore_state(qm_song* song, const void* bytes, size_t size);

/* The row the next frame belongs to (qm_rows() at the end). */
int32_t qm_row(const qm_song* song);
/* The frames from the next one to the end of its row, so that a caller can
 * pull whole rows; 0 at the end of the song. (It may render the row ahead of
 * the pull that hands it out, which changes nothing in what is handed out,
 * and costs then what such a pull would.) */
size_t qm_row_frames_left(qm_song* song);
/* The frames from the song's start to the next frame. */
uint64_t qm_frame(const qm_song* song);
/* The song's length in rows. */
int32_t qm_rows(const qm_song* song);
/* The tempo (beats per minute) and rows per beat in force at qm_row(). */
int32_t qm_tempo(const qm_song* song);
int32_t qm_rows_per_beat(const qm_song* song);

/* The song's length, from its tempo table alone (nothing is rendered: the
 * lengths of the rows are summed when the song is opened). */
uint64_t qm_length_frames(const qm_song* song);
double qm_length_seconds(const qm_song* song);
/* The frame a row starts at, 0 to qm_rows() (qm_length_frames() for the
 * end); 0 for a row out of range. */
uint64_t qm_row_start_frame(const qm_song* song, int32_t row);

/* Bars and beats. The image holds neither section names nor where sections
 * begin (they live in the song's source only), and no metre: bars are
 * counted as 4 beats, a beat as the rows per beat in force, as the song
 * tools show them (a change of rows per beat starts a new beat once the old
 * one is full). Bars and beats count from 1. */

/* The bars that begin within the song. */
int32_t qm_bars(const qm_song* song);
/* The row a bar begins at, 1 to qm_bars(); -1 for a bar out of range. */
int32_t qm_bar_row(const qm_song* song, int32_t bar);
/* The bar, beat and row within the beat (from 1) of a row, 0 to
 * qm_rows() - 1; any pointer may be NULL. QM_ERR_RANGE out of range. */
qm_status qm_beat_position(const qm_song* song, int32_t row, int32_t* bar, int32_t* beat, int32_t* row_in_beat);

/* Whether the bank serves the song (see qm_bank_state). */
qm_bank_state qm_bank_status(const qm_song* song);

/* Kept states. So that seeks render little, the song's state is copied
 * (packed: silent stretches of delay lines cost nothing) and kept the first
 * time each row that is a multiple of the interval is reached, by pulls (in
 * 8 parts, see "Cost") or seeks (at once), as long as the kept states stay
 * within the byte bound; past it no more are kept. A state of the song in
 * this project holds 13 to 24 MB and takes 15 to 35 ms of CPU to copy.
 * Defaults: every 128 rows, 256 MB (QM_KEPT_STATES_*: 15 states of the song
 * in this project, to row 1792); the state at row 0 is taken by qm_open. */
#define QM_KEPT_STATES_INTERVAL_ROWS 128
#define QM_KEPT_STATES_MAX_BYTES ((size_t)256 << 20)

/* Sets the interval (rows, 0: keep none) and the byte bound. The states no
 * longer on the interval are freed, then, from the first that does not fit
 * the bound, the later ones; so is a copy under way. QM_ERR_RANGE for a
 * negative interval. Frees, allocates nothing. */
qm_status qm_set_kept_states(qm_song* song, int32_t interval_rows, size_t max_bytes);
/* Frees every kept state now; states are kept again as rows are reached. A
 * seek back before any kept state then loads the song again. */
qm_status qm_free_kept_states(qm_song* song);
/* How many states are kept, and the bytes they hold. */
int32_t qm_kept_state_count(const qm_song* song);
size_t qm_kept_state_bytes(const qm_song* song);
/* Recent states, for an editor that plays a song while it is rebuilt:
 * besides the kept states, the state at every row that is a multiple of
 * interval_rows the song passes is copied (as kept states are) and held in
 * a ring of `count`; when it is full, the one furthest from the new one's
 * row makes way. They serve seeks as kept states do, and qm_continue_from.
 * Default none (0, 0); QM_ERR_RANGE for a negative argument. For the song
 * in this project, every 8 rows (about a second) costs some 3 % of a
 * render's CPU in copies, and each state 13 to 24 MB. */
qm_status qm_set_recent_states(qm_song* song, int32_t interval_rows, int32_t count);

/* Pins the state at `row` (a loop's first row): it is copied when the song
 * next stands there (at once when it stands there now, or a kept or recent
 * state is there) and held apart from the kept and recent states, outside
 * their bounds, so that a seek back to it renders nothing. One row at a
 * time: another row, or -1, lets the last one go. qm_continue_from passes
 * it on. QM_ERR_RANGE for a row outside -1 to qm_rows(). */
qm_status qm_pin_state(qm_song* song, int32_t row);

/* Continues a new build of the song `from` plays: `song`, just opened from
 * the new image with the same bank, takes the latest state `from` holds
 * (kept, recent, or where its engine stands) at or before `row` and at or
 * before the first row at which the two images may sound different (see
 * qm_first_differing_row), and shares every state of `from` that holds for
 * it (its memory counts in both handles' bounds). Returns the row `song`
 * then stands at, with nothing rendered ahead: the rows from there to `row`
 * are the caller's to render (qm_seek), after which `song` plays exactly
 * as the new build played from its start. 0 when no state was early
 * enough (the devices differ, or the change is at the start); -1 on an
 * error: a NULL handle, `row` outside `song`'s rows (QM_ERR_RANGE), out of
 * memory (QM_ERR_MEMORY; `song` then stands at the start). `from` may
 * finish a state copy under way and copies its engine's state when that is
 * the one to take (15 to 35 ms for the song in this project). */
int32_t qm_continue_from(qm_song* song, qm_song* from, int32_t row);

/* The first row at which two songs may render differently: the first row
 * any pattern or the tempo table differs at, 0 when anything else differs
 * (devices, sends, samples, header, the devices muted), the longer song's
 * rows when they play the same. -1 for a NULL handle. */
int32_t qm_first_differing_row(const qm_song* a, const qm_song* b);

/* The same for two images, without opening them: INT32_MAX when they play
 * the same, 0 when either does not walk; -1 for NULL bytes of a nonzero size. */
int32_t qm_image_first_differing_row(const void* a, size_t a_size, const void* b, size_t b_size);

/* Level meters: with metering on, each row rendered keeps every device's
 * loudest output value (absolute, 1.0 full scale) in it, and
 * qm_device_peaks copies those of the row being handed out (the row of
 * qm_row()) for the first `count` devices, in the image's order (0 the
 * master: its loudest sample handed out); it returns how many it wrote (0s while nothing is held), -1 for
 * a NULL handle or NULL out. Meters read the blocks only: the samples stay
 * as they are. Off by default; on costs a pass over each block. */
qm_status qm_set_metering(qm_song* song, int on);
int32_t qm_device_peaks(qm_song* song, float* out, int32_t count);

/* Mutes device `device` (1 to the song's devices - 1, in the image's order;
 * 0 is the master) or, with muted 0, hears it again. A muted device still
 * renders and sends, but what it sends is silence, so everything else
 * sounds as in the full song. Called before the first pull or seek, what
 * follows is the song rendered with that device muted throughout
 * (songtool render --mute). Later, it takes effect from the next row the
 * engine renders (up to 8 rows past the one playing), and the kept and
 * recent states are freed: they are the other mute set's. QM_ERR_RANGE
 * for another device number. */
qm_status qm_set_muted(qm_song* song, int32_t device, int muted);

/* The rows the handle has rendered since it was opened, for pulls and seeks
 * alike: what a seek cost is the difference across it. */
uint64_t qm_rows_rendered(const qm_song* song);

#ifdef __cplusplus
}
#endif

#endif
