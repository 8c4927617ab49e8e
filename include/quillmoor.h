/* libquillmoor: play a song image from your own program.
 *
 * Open a song from the bytes of its image (and, optionally, of a sound bank),
 * then pull interleaved stereo frames at 44 100 Hz. The frames are exactly
 * the samples that a WAV render of the song writes, whatever the sizes of the
 * pulls. A handle is used by one thread at a time; separate handles are
 * independent. */
#ifndef QUILLMOOR_H
#define QUILLMOOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QM_SAMPLE_RATE 44100
#define QM_CHANNELS 2

typedef struct qm_song qm_song;

/* Opens a song. The bytes are copied, so the caller's buffers may go at once.
 * bank may be NULL (bank_size 0): the instruments that read a sound bank are
 * then silent. On failure returns NULL and, when error is not NULL, writes
 * a reason of at most error_size - 1 characters (terminated) into it. */
qm_song* qm_open(const void* image, size_t image_size, const void* bank, size_t bank_size, char* error,
                 size_t error_size);

/* Releases the song; NULL is accepted. */
void qm_close(qm_song* song);

/* Renders the next frames into out (2 values per frame, left then right).
 * Returns the frames written: fewer than asked only at the end of the song,
 * 0 after it. The float form is the 16-bit sample divided by 32768.
 * The first time a row that is a multiple of 128 is passed, the song's state
 * there is kept (allocated, up to 256 MB in all) for later seeks. */
size_t qm_render_s16(qm_song* song, int16_t* out, size_t frames);
size_t qm_render_f32(qm_song* song, float* out, size_t frames);

/* Moves to the start of a row, 0 to qm_rows() (the end). The rows before it
 * are rendered silently, from the nearest kept state or row before it, so
 * what follows is exactly what an uninterrupted render gives from there.
 * Returns 0, or -1 (nothing changed) for a row out of range. */
int qm_seek(qm_song* song, int32_t row);

/* The row the next frame belongs to (qm_rows() at the end). */
int32_t qm_row(const qm_song* song);
/* The frames from the next one to the end of its row, so that a caller can
 * pull whole rows; 0 at the end of the song. (It may render the row ahead of
 * the pull that hands it out, which changes nothing in what is handed out.) */
size_t qm_row_frames_left(qm_song* song);
/* The frames from the song's start to the next frame. */
uint64_t qm_frame(const qm_song* song);
/* The song's length in rows. */
int32_t qm_rows(const qm_song* song);
/* The tempo (beats per minute) and rows per beat in force at qm_row(). */
int32_t qm_tempo(const qm_song* song);
int32_t qm_rows_per_beat(const qm_song* song);

#ifdef __cplusplus
}
#endif

#endif
