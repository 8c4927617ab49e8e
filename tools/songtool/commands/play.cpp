// songtool play SONG [--bank PATH] [--from POS] [--loop FROM..TO] [--watch] [--mute NAME] [--solo NAME]
#include <sys/resource.h>
#include <sys/stat.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "dsp/rates.h"
#include "engine/engine.h"
#include "engine/song_image.h"
#include "output/live_render.h"
#include "platform/resources.h"
#include "shell/playback.h"
#include "songtool/commands.h"
#include "songtool/commands/song_input.h"
#include "songtool/commands/song_options.h"
#include "songtool/language/song_compiler.h"
#include "songtool/language/song_dumper.h"
#include "songtool/play/live_play.h"
#include "songtool/play/state_cache.h"

namespace qm::songtool {

namespace {

#ifdef __GLIBC__
constexpr int kMapThresholdBytes = 128 * 1024;  // glibc's default, kept from growing
#endif

constexpr const char* kUsage =
    "usage: songtool play SONG [--bank PATH] [--from POS] [--loop FROM..TO] [--watch] [--mute NAME]... "
    "[--solo NAME]... [--threads N] [--no-cache]\n";

// A file the song was built from, as it was when read. One that cannot be
// looked at (deleted, a loop of links) is a state of its own, with the
// system's reason, so that it counts as a change once, and again when the
// file comes back.
struct WatchedFile {
  std::string path;
  int64_t modifiedNs = -1;
  int64_t size = -1;
  int error = 0;

  bool sameAs(const WatchedFile& o) const { return modifiedNs == o.modifiedNs && size == o.size && error == o.error; }
};

WatchedFile fileState(const std::string& path) {
  WatchedFile f;
  f.path = path;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    f.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    f.size = static_cast<int64_t>(st.st_size);
  } else {
    f.error = errno;
  }
  return f;
}

// Lowers the calling thread's priority (Linux keeps a nice value per thread,
// and threads it starts take it on): a build catching up gets about a ninth
// of what the player or the stream would get when they want the processor.
constexpr int kCatchUpNice = 10;
bool lowerThisThread() { return ::setpriority(PRIO_PROCESS, 0, kCatchUpNice) == 0; }

// Reads and compiles the song like loadSongInput, noting every file it reads
// (the source, its includes, samples, the bank) and keeping the errors as lines.
bool buildSong(const std::string& path, const std::string& bankPath, SongInput* input, std::vector<std::string>* files,
               std::vector<std::string>* errors, std::vector<SectionSpan>* sections) {
  sections->clear();
  files->assign(1, path);
  std::string error;
  std::vector<uint8_t> bytes;
  if (!readFile(path, &bytes, &error)) {
    errors->push_back(error);
    return false;
  }
  input->bankPath = bankPath;
  if (isSongImage(bytes)) {
    input->image = std::move(bytes);
    input->deviceNames = song::dumpDeviceNames(input->image);
  } else {
    const song::FileReader reader = [files](const std::string& name, std::string* text, std::string* why) {
      files->push_back(name);
      return song::readTextFile(name, text, why);
    };
    song::SongSource source;
    song::CompiledSong compiled;
    song::CompileReport report;
    song::CompileOptions options;
    options.bankPath = bankPath;
    options.defaultBankPath = defaultSoundBankPath();
    options.reader = reader;
    song::Diagnostic parseError;
    if (!song::loadSongText(path, std::string(bytes.begin(), bytes.end()), reader, &source, &parseError)) {
      errors->push_back(song::formatDiagnostic(source, parseError, "error"));
      return false;
    }
    if (!song::compileSong(source, options, &compiled, &report)) {
      for (const song::Diagnostic& d : report.errors) errors->push_back(song::formatDiagnostic(source, d, "error"));
      return false;
    }
    input->image = std::move(compiled.image);
    input->deviceNames = std::move(compiled.deviceNames);
    if (input->bankPath.empty()) input->bankPath = compiled.bankPath;
    SongLayout layout;
    ImageError walkError;
    if (walkImage(input->image, &layout, &walkError))
      *sections = arrangementSections(source, static_cast<int32_t>(layout.songRows), BeatGrid(input->image));
  }
  if (!input->bankPath.empty()) files->push_back(input->bankPath);
  return true;
}

// Checks, loads and mutes a built song; false with the messages printed.
bool loadLiveSong(const std::string& path, SongInput input, const SongOptions& options, int32_t from, LiveSong* song) {
  // The engine reads its image in place and its bank from the resources:
  // both live as long as the song.
  struct Built {
    SongInput input;
    PlatformResources resources;
  };
  auto built = std::make_shared<Built>();
  built->input = std::move(input);
  auto engine = std::make_unique<Engine>();
  engine->setRenderThreads(renderThreads(options));
  if (!prepareEngine(path, built->input, options.muted, options.soloed, from, "songtool play", engine.get(),
                     &built->resources))
    return false;
  song->image = std::shared_ptr<const std::vector<uint8_t>>(built, &built->input.image);
  song->engine = std::move(engine);
  song->keepAlive = built;
  return true;
}

// How long the status line marks a row whose samples reached full scale.
constexpr int64_t kClipMarkFrames = kSampleRate * 3 / 2;  // 1.5 s

class SongtoolSession : public LiveSession {
 public:
  SongtoolSession(std::string path, SongOptions options, std::vector<std::string> files,
                  std::vector<SectionSpan> sections, LiveSong song, int32_t from, int32_t loopFirst, int32_t loopLast,
                  bool watch, std::unique_ptr<StateCache> cache)
      : path_(std::move(path)),
        options_(std::move(options)),
        grid_(*song.image),
        sections_(std::move(sections)),
        song_(std::move(song)),
        from_(from),
        loopFirst_(loopFirst),
        loopLast_(loopLast),
        watch_(watch),
        cache_(std::move(cache)) {
    for (const std::string& f : files) watched_.push_back(fileState(f));
  }

  void begin(RowStream& stream) override {
    renderer_ = std::make_unique<LiveRenderer>(stream);
    if (loopFirst_ >= 0) renderer_->setLoop(loopFirst_, loopLast_);
    if (cache_)
      renderer_->setKeep([cache = cache_.get()](std::shared_ptr<const EngineSnapshot> s) { cache->offer(std::move(s)); });
    renderer_->start(std::move(song_), from_, lowerThisThread);
  }
  void end() override { renderer_.reset(); }

  void poll(std::vector<std::string>* lines) override {
    ReloadReport report;
    while (renderer_->takeReport(&report)) {
      char text[160];
      std::snprintf(text, sizeof text, "reloaded: continued at row %d, restored from row %d, in %.3f s",
                    report.continuedAt, report.restoredFrom, report.seconds);
      std::string line = text;
      // Saves that came while a build caught up replace it: the last one is what plays.
      if (report.saves > 1) line += " (the last of " + std::to_string(report.saves) + " saves)";
      lines->push_back(line);
    }
    if (!watch_) return;
    bool changed = false;
    int64_t newest = -1;
    for (const WatchedFile& f : watched_) {
      const WatchedFile now = fileState(f.path);
      if (now.sameAs(f)) continue;
      changed = true;
      newest = std::max(newest, now.modifiedNs);
    }
    if (!changed) return;
    // A file gone has no time of its own: the change is now.
    const auto since =
        newest < 0 ? LiveRenderer::Clock::now()
                   : LiveRenderer::Clock::time_point(
                         std::chrono::duration_cast<LiveRenderer::Clock::duration>(std::chrono::nanoseconds(newest)));
    std::vector<std::string> files, errors;
    std::vector<SectionSpan> sections;
    SongInput input;
    const bool built = buildSong(path_, options_.bankPath, &input, &files, &errors, &sections);
    // What was read is watched from now on, so a failed build is tried again
    // at the next save.
    watched_.clear();
    for (const std::string& f : files) watched_.push_back(fileState(f));
    if (!built) {
      lines->push_back("build failed, still playing the last good build:");
      lines->insert(lines->end(), errors.begin(), errors.end());
      return;
    }
    LiveSong song;
    if (!loadLiveSong(path_, std::move(input), options_, 0, &song)) {
      lines->push_back("the new build does not load, still playing the last good build");
      return;
    }
    grid_ = BeatGrid(*song.image);
    sections_ = std::move(sections);
    renderer_->reload(std::move(song), since);
  }

  std::string status(const PlayingPosition& p) override {
    if (!p.valid) {
      char text[64];
      std::snprintf(text, sizeof text, " rendering up to row %d: row %d", from_, renderer_->renderRow());
      return text;
    }
    const int64_t frame = p.at.songFrame + p.frameInRow;
    if (p.at.fullScaleSamples > 0) clippedAt_ = p.at.songFrame;
    // A clipping row keeps its mark up long enough to be read.
    const bool clipping = clippedAt_ >= 0 && frame >= clippedAt_ && frame - clippedAt_ < kClipMarkFrames;
    return statusText(grid_.at(p.at.row), sectionAt(sections_, p.at.row), frame) + (clipping ? "  CLIP" : "");
  }

 private:
  std::string path_;
  SongOptions options_;
  BeatGrid grid_;
  std::vector<SectionSpan> sections_;
  LiveSong song_;
  int32_t from_;
  int32_t loopFirst_, loopLast_;
  bool watch_;
  std::vector<WatchedFile> watched_;
  std::unique_ptr<StateCache> cache_;  // outlives the renderer, which hands it states
  std::unique_ptr<LiveRenderer> renderer_;
  int64_t clippedAt_ = -1;  // the song frame of the last row heard with samples at full scale
};

}  // namespace

int runPlay(const Args& args) {
  std::string songPath, loopText;
  SongOptions song;
  bool watch = false;
  bool fromGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--from") fromGiven = true;
    if (const OptionTaken taken = takeSongOption(args, &i, "songtool play", &song); taken != OptionTaken::No) {
      if (taken == OptionTaken::Error) return 2;
      continue;
    }
    if (a == "--help" || a == "-h") {
      std::printf(
          "%s\n"
          "Plays a song image or a song source (compiled in memory) through the sound system until\n"
          "Escape or Ctrl-C: exactly the samples 'songtool render' writes with the same options,\n"
          "rendered a row at a time just ahead of the sound. The status line shows bar.beat.row\n"
          "(four beats a bar), the section the source plays there and the song's time, and CLIP\n"
          "while a row with samples at full scale plays. Like the player, it goes on past the\n"
          "last row.\n\n"
          "  --loop FROM..TO  plays from FROM to TO (both included) again and again, each pass\n"
          "                   from the song's exact state at FROM; rows (64..127) or bars,\n"
          "                   beats and rows from 1 (b5..b8 is bars 5 to 8 whole, b5.3..b6.2)\n"
          "  --watch          rebuilds the song when its source, includes, samples or bank\n"
          "                   change, and continues at the row playing with the new song's\n"
          "                   exact state there: the old song plays on while the new one\n"
          "                   renders up to that row, and a later save takes its place; a\n"
          "                   failed build, or a file gone, keeps the old song playing\n"
          "%s",
          kUsage, kSongOptionsHelp);
      return 0;
    } else if (lacksOptionValue(args, i, "songtool play")) {
      return 2;
    } else if (a == "--loop" && i + 1 < args.size()) {
      loopText = args[++i];
    } else if (a == "--watch") {
      watch = true;
    } else if (a.starts_with("-")) {
      std::fprintf(stderr, "songtool play: unknown option '%s'\n%s", a.c_str(), kUsage);
      return 2;
    } else if (songPath.empty()) {
      songPath = a;
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  if (songPath.empty()) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }

#ifdef __GLIBC__
  // Each reload frees a whole engine and many states. Past the first such
  // free, glibc would serve blocks of that size from its heap and keep them
  // there once freed (150 MB more after a few reloads); a fixed threshold
  // hands them back to the system.
  if (watch) mallopt(M_MMAP_THRESHOLD, kMapThresholdBytes);
#endif
  SongInput input;
  std::vector<std::string> files, errors;
  std::vector<SectionSpan> sections;
  if (!buildSong(songPath, song.bankPath, &input, &files, &errors, &sections)) {
    for (const std::string& e : errors) std::fprintf(stderr, "%s\n", e.c_str());
    return 1;
  }
  if (!resolveFrom(input.image, "songtool play", &song)) return 2;
  int32_t loopFirst = -1, loopLast = -1;
  if (!loopText.empty()) {
    std::string error;
    if (!parseLoopRange(loopText, BeatGrid(input.image), &loopFirst, &loopLast, &error)) {
      std::fprintf(stderr, "songtool play: %s\n", error.c_str());
      return 2;
    }
    if (!fromGiven) song.from = loopFirst;
  }
  LiveSong live;
  if (!loadLiveSong(songPath, std::move(input), song, song.from, &live)) return 1;
  // Muting changes what the effects receive, so their states are not the song's.
  std::unique_ptr<StateCache> cache;
  if (!song.noCache && song.muted.empty() && song.soloed.empty()) {
    cache = std::make_unique<StateCache>(StateCache::defaultDirectory(), *live.image, live.engine->context().soundBank);
    cache->restoreNearest(*live.engine, song.from);
  }
  SongtoolSession session(songPath, song, files, std::move(sections), std::move(live), song.from, loopFirst, loopLast,
                          watch, std::move(cache));
  PlaybackOptions playback;
  playback.programName = "songtool play";
  return playLive(session, playback);
}

}  // namespace qm::songtool
