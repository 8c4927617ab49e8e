/* Plays a song image through SDL2 with libquillmoor.
 *
 *   cc play.c $(pkg-config --cflags --libs quillmoor sdl2) -o play
 *   ./play quillmoor.img [quillmoor.dls] [SECONDS] [FROM]
 *
 * Plays to the end of the song, or for SECONDS when given (negative: to the
 * end), from FROM seconds into the song when given. */
#include <SDL.h>
#include <quillmoor.h>
#include <stdio.h>
#include <stdlib.h>

static unsigned char* read_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  unsigned char* bytes = NULL;
  long length;
  if (!f) return NULL;
  if (fseek(f, 0, SEEK_END) == 0 && (length = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    bytes = malloc(length > 0 ? (size_t)length : 1);
    if (bytes && fread(bytes, 1, (size_t)length, f) != (size_t)length) {
      free(bytes);
      bytes = NULL;
    }
    *size = (size_t)length;
  }
  fclose(f);
  return bytes;
}

/* The audio thread pulls frames straight from the song; past its end, silence. */
static void fill(void* user, Uint8* stream, int bytes) {
  qm_song* song = user;
  size_t frames = (size_t)bytes / 4;
  size_t got = qm_render_s16(song, (int16_t*)stream, frames);
  SDL_memset(stream + got * 4, 0, (frames - got) * 4);
}

int main(int argc, char** argv) {
  size_t image_size = 0, bank_size = 0;
  unsigned char *image, *bank = NULL;
  char error[256];
  qm_song* song;
  SDL_AudioSpec want, have;
  SDL_AudioDeviceID device;
  double seconds = argc > 3 ? atof(argv[3]) : -1.0;
  Uint32 started;
  qm_status status;
  double length;

  if (argc < 2) {
    fprintf(stderr, "usage: %s SONG.img [BANK.dls] [SECONDS] [FROM]\n", argv[0]);
    return 2;
  }
  image = read_file(argv[1], &image_size);
  if (!image) {
    fprintf(stderr, "%s: cannot read\n", argv[1]);
    return 1;
  }
  if (argc > 2 && !(bank = read_file(argv[2], &bank_size))) {
    fprintf(stderr, "%s: cannot read\n", argv[2]);
    return 1;
  }
  song = qm_open(image, image_size, bank, bank_size, error, sizeof error);
  free(image);
  free(bank);
  if (!song) {
    fprintf(stderr, "%s: %s\n", argv[1], error);
    return 1;
  }
  /* The song opened; what is left in error is about the bank. */
  if (error[0]) fprintf(stderr, "%s: %s\n", argv[1], error);
  if (argc > 4 && (status = qm_seek_seconds(song, atof(argv[4]))) != QM_OK) {
    fprintf(stderr, "%s: cannot start at %s s: %s\n", argv[1], argv[4], qm_status_text(status));
    return 1;
  }

  if (SDL_Init(SDL_INIT_AUDIO) != 0) {
    fprintf(stderr, "no audio: %s\n", SDL_GetError());
    return 1;
  }
  SDL_zero(want);
  want.freq = QM_SAMPLE_RATE;
  want.format = AUDIO_S16SYS;
  want.channels = QM_CHANNELS;
  want.samples = 2048;
  want.callback = fill;
  want.userdata = song;
  device = SDL_OpenAudioDevice(NULL, 0, &want, &have, 0);
  if (!device) {
    fprintf(stderr, "no audio output: %s\n", SDL_GetError());
    return 1;
  }
  length = qm_length_seconds(song);
  printf("%d rows at %d bpm, %d:%02d\n", qm_rows(song), qm_tempo(song), (int)length / 60, (int)length % 60);
  SDL_PauseAudioDevice(device, 0);
  started = SDL_GetTicks();
  for (;;) {
    int32_t row;
    SDL_LockAudioDevice(device);
    row = qm_row(song);
    SDL_UnlockAudioDevice(device);
    printf("\rrow %5d of %d", row, qm_rows(song));
    fflush(stdout);
    if (row >= qm_rows(song)) break;
    if (seconds >= 0 && SDL_GetTicks() - started >= seconds * 1000.0) break;
    SDL_Delay(100);
  }
  printf("\n");
  SDL_CloseAudioDevice(device);
  SDL_Quit();
  qm_close(song);
  return 0;
}
