// The compiler's declarations: the song's header values, devices, patterns,
// sections, a device's channels and window, sends and the render order.
#include "songtool/language/compiler_state.h"
#include "songtool/language/suggest.h"

#include <cmath>
#include <cstdio>

namespace qm::song::compiler {

namespace {

// The largest gap, in dB, between a requested send level and what its byte gives before sendLevel
// warns.
constexpr double kSendDbTolerance = 0.5;  // as for a column's level

// Two decimals for warning text, e.g. -5.99.
std::string sendDbText(double db) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", db);
  return text;
}

}  // namespace

// First pass over one top-level statement. It records header values, devices, patterns, sections,
// the bank and the order statement. send and play are accepted here without checks, to be handled
// in a second pass. Repeating a single-valued statement is an error, never an override. Devices,
// patterns, sections and the order all keep pointers to statements, so the parsed statements must
// outlive the compiler.
bool Compiler::declare(const Statement& s) {
  Cursor c(s);
  const Token& head = s.tokens[0];
  if (head.type != TokenType::Word)
    return error(head.where, "expected a statement (tempo, rows-per-beat, length, master, device, pattern, section, "
                             "send, order, play, bank, include), found " + describe(head));
  const std::string& k = head.text;
  // Shared by tempo and rows-per-beat: one integer from 0 to 255 and nothing else. The value and
  // the location of its token are stored only after every check passes.
  auto headerValue = [&](std::optional<int>* slot, SourceLocation* where, const char* what) {
    ++c.i;
    int v = 0;
    if (s.hasBlock) return error(s.where, std::string(what) + " takes no block");
    if (!intNumber(c, 0, 255, what, &v) || !expectEnd(c)) return false;
    // Checked after the value parses, so a malformed repeat reports its syntax error first.
    if (slot->has_value()) return error(head.where, std::string(what) + " is already given");
    *slot = v;
    *where = s.tokens[1].where;
    return true;
  };
  if (k == "tempo") return headerValue(&tempo_, &tempoWhere_, "tempo");
  if (k == "rows-per-beat") return headerValue(&rowsPerBeat_, &rowsPerBeatWhere_, "rows-per-beat");
  if (k == "length") {
    ++c.i;
    int64_t v = 0;
    // Unlike the byte-sized header values, the length is an int64_t up to kMaxSongLength, and its
    // location is the keyword's.
    if (!number(c, 0, kMaxSongLength, "the song's length in rows", &v) || !expectEnd(c)) return false;
    if (length_) return error(head.where, "length is already given");
    length_ = v;
    lengthWhere_ = head.where;
    return true;
  }
  if (k == "bank") {
    ++c.i;
    // Exactly one string: a token at peek(1) means something follows it.
    if (!c.isType(TokenType::String) || c.peek(1)) return error(c.here(), "bank takes one file name in double quotes");
    if (!bankPath_.empty()) return error(head.where, "the bank is already given");
    // Resolved relative to the source file that holds this statement, not the top-level file.
    bankPath_ = resolveRelative(source_.files[static_cast<size_t>(s.where.file)], c.peek()->text);
    bankWhere_ = c.peek()->where;
    return true;
  }
  if (k == "master") {
    ++c.i;
    if (!expectEnd(c)) return false;
    if (!s.hasBlock) return error(s.where, "master needs a block: master { ... }");
    // Every master block is added to device 0, so several master blocks all apply.
    devices_[0].bodies.push_back(&s);
    return true;
  }
  if (k == "device") {
    ++c.i;
    const Token* name = nullptr;
    const Token* kind = nullptr;
    if (!word(c, "the device's name", &name) || !word(c, "the device's kind", &kind) || !expectEnd(c)) return false;
    DeviceInfo d;
    d.name = name->text;
    d.where = name->where;
    // The error lists every registered kind that has a device and suggests the closest name.
    if (!parseKindName(kind->text, &d.kind)) {
      std::string kinds;
      std::vector<std::string> names;
      for (const KindDescriptor* registered : registeredKinds())
        if (registered->hasDevice()) {
          kinds += std::string(kinds.empty() ? "" : ", ") + registered->name;
          names.push_back(registered->name);
        }
      return error(kind->where, "unknown kind " + quoted(kind->text) + didYouMean(kind->text, names) + " (kinds: " +
                                    kinds + "; or kind-N)");
    }
    // A name must be unique across devices, patterns and sections, since each of them is looked up
    // by name.
    if (deviceIndex_.count(d.name)) return error(name->where, "a device named " + quoted(d.name) + " already exists");
    if (patterns_.count(d.name) || sections_.count(d.name))
      return error(name->where, quoted(d.name) + " already names a pattern or section");
    if (s.hasBlock) d.bodies.push_back(&s);
    // The limit counts the master, so at most 254 other devices fit.
    if (devices_.size() >= 255) return error(name->where, "a song holds at most 255 devices, the master included");
    // The index is taken before push_back, so it is the new device's position.
    deviceIndex_[d.name] = static_cast<int>(devices_.size());
    devices_.push_back(std::move(d));
    return true;
  }
  if (k == "pattern") {
    ++c.i;
    const Token* name = nullptr;
    const Token* target = nullptr;
    if (!word(c, "the pattern's name", &name)) return false;
    if (!c.isWord("for")) return error(c.here(), "expected 'for DEVICE' or 'for KIND' after the pattern's name");
    ++c.i;
    if (!word(c, "a device or kind name", &target) || !expectEnd(c)) return false;
    if (!s.hasBlock) return error(s.where, "a pattern needs a block of rows: pattern NAME for DEVICE { ... }");
    if (patterns_.count(name->text) || sections_.count(name->text) || deviceIndex_.count(name->text))
      return error(name->where, quoted(name->text) + " is already a name in this song");
    PatternInfo p;
    p.name = name->text;
    p.where = name->where;
    p.statement = &s;
    // A device name takes precedence over a kind name. The pattern gets either device or kind,
    // never both.
    if (auto d = deviceIndex_.find(target->text); d != deviceIndex_.end()) {
      p.device = d->second;
    } else if (int kind = 0; parseKindName(target->text, &kind)) {
      p.kind = kind;
    } else {
    {
      // Suggestions cover device names and every registered kind, including kinds without a
      // device.
      std::vector<std::string> names = deviceNames();
      for (const KindDescriptor* registered : registeredKinds()) names.push_back(registered->name);
      return error(target->where, "no device or kind named " + quoted(target->text) + didYouMean(target->text, names) +
                                      " (declare the device first)");
    }
    }
    patterns_[p.name] = std::move(p);
    return true;
  }
  if (k == "section") {
    ++c.i;
    const Token* name = nullptr;
    if (!word(c, "the section's name", &name) || !expectEnd(c)) return false;
    if (!s.hasBlock) return error(s.where, "a section needs a block: section NAME { play ... }");
    if (patterns_.count(name->text) || sections_.count(name->text) || deviceIndex_.count(name->text))
      return error(name->where, quoted(name->text) + " is already a name in this song");
    // Only each inner statement's first word is checked here.
    for (const Statement& inner : s.block) {
      Cursor ic(inner);
      if (!ic.isWord("play") && !ic.isWord("rows"))
        return error(inner.where, "a section holds 'play PATTERN on DEVICE ...' and 'rows N' statements");
    }
    SectionInfo info;
    info.name = name->text;
    info.where = name->where;
    info.statement = &s;
    sections_[info.name] = info;
    return true;
  }
  if (k == "order") {
    // Only kept here. computeOrder checks the names.
    if (order_) return error(head.where, "the render order is already given");
    if (s.hasBlock) return error(s.where, "order takes device names, not a block");
    order_ = &s;
    return true;
  }
  if (k == "send" || k == "play") return true;  // in the second pass
  return error(head.where, "unknown statement " + quoted(k) + didYouMean(k, statementKeywords()) +
                               " (expected tempo, rows-per-beat, length, master, device, pattern, section, send, "
                               "order, play, bank or include)");
}

// In index order, master first.
std::vector<std::string> Compiler::deviceNames() const {
  std::vector<std::string> names;
  for (const DeviceInfo& d : devices_) names.push_back(d.name);
  return names;
}

std::string Compiler::noDevice(const std::string& name) const {
  return "no device named " + quoted(name) + didYouMean(name, deviceNames());
}

// Applies the settings in every block of device d, in declaration order. It returns false if any
// setting fails, but keeps going to report later errors. Words it does not know are skipped. For a
// granular device, the chosen wave then fills in the settings the song left unset.
bool Compiler::deviceSettings(DeviceInfo& d, int index) {
  bool ok = true;
  std::set<std::string> given, granularGiven;
  for (const Statement* body : d.bodies) {
    for (const Statement& s : body->block) {
      Cursor c(s);
      const Token& head = s.tokens[0];
      if (head.type != TokenType::Word) continue;
      const std::string& k = head.text;
      if (k == "channels" || k == "window") {
        // The master is rejected both by its index and by its own flag.
        if (index == 0 || d.isMaster()) {
          ok = error(head.where, "the master has no " + k);
          continue;
        }
        // given spans all of the device's blocks, so a second block cannot repeat channels or
        // window.
        if (given.count(k)) {
          ok = error(head.where, k + " of " + quoted(d.name) + " is already given");
          continue;
        }
        given.insert(k);
        ++c.i;
        if (k == "channels") {
          int v = 0;
          if (!intNumber(c, 0, 255, "a channel count", &v) || !expectEnd(c)) {
            ok = false;
            continue;
          }
          d.voices = v;
          // Only a warning: the value is stored as given, even above kMaxChannels.
          if (d.descriptor().readsVoices && d.descriptor().perChannelColumns > 0 && v > kMaxChannels)
            warning(head.where, std::to_string(v) + " channels: the device uses at most 10");
        } else {
          // FIRST..LAST, both 0 to 65535; a window that ends before it starts is empty.
          // The engine opens it on the row after FIRST's (it counts the rows
          // started), so bars give the bytes one past the rows they span.
          int a = 0, b = 0;
          // A bar position's limit is one lower because 1 is added to it below, which keeps the
          // stored value within 65535.
          const bool inBars = c.isType(TokenType::Word) && isBarPosition(c.peek()->text);
          if (!row(c, 65535 - (inBars ? 1 : 0), false, "the window's first row", &a)) {
            ok = false;
            continue;
          }
          if (!c.isType(TokenType::Range)) {
            ok = error(c.here(), "expected '..' between the window's first and last row");
            continue;
          }
          ++c.i;
          const bool lastInBars = c.isType(TokenType::Word) && isBarPosition(c.peek()->text);
          if (!row(c, 65535 - (lastInBars ? 1 : 0), true, "the window's last row", &b) || !expectEnd(c)) {
            ok = false;
            continue;
          }
          // For example, a first row of 16 written as a bar is stored as 17, while the plain row
          // 16 stays 16.
          a += inBars ? 1 : 0;
          b += lastInBars ? 1 : 0;
          d.firstRow = static_cast<int>(a);
          d.lastRow = static_cast<int>(b);
          // An empty window is kept and only warned about.
          if (b < a) warning(head.where, "the window of " + quoted(d.name) + " ends before it starts: it is empty");
        }
      } else if (k == "sample") {
        if (d.descriptor().extraBlock != ExtraBlock::SampleEntries) {
          ok = error(head.where, "samples belong to sample-player devices");
          continue;
        }
        ok = sampleStatement(d, s) && ok;
      } else if (d.descriptor().extraBlock == ExtraBlock::GranularBlock && isGranularStatement(k)) {
        ok = granularStatement(d, s, &granularGiven) && ok;
      }
    }
  }
  // With no wave chosen yet and no explicit bank-offset, a default wave is picked, but only if no
  // earlier setting failed.
  if (d.descriptor().extraBlock == ExtraBlock::GranularBlock && !chosenWave_.count(&d) &&
      !granularGiven.count("bank-offset") && ok)
    ok = defaultWave(d, &granularGiven);
  if (d.descriptor().extraBlock == ExtraBlock::GranularBlock && chosenWave_.count(&d)) {
    // The wave fills in what the song does not set itself.
    ok = granularStatement(d, Statement{}, &granularGiven) && ok;
  }
  return ok;
}

// A send's level in dB, 0 dB at most, to its nearest byte.
bool Compiler::sendLevel(const Token& t, int* amount) {
  // Accepts only a dB measure. Plain bytes are parsed by sendStatement.
  if (t.unit != "dB")
    return error(t.where, "a send amount is a byte (0 to 255) or a level in dB, not " + t.text);
  // Positive dB is rejected because byte 255 already gives 0 dB.
  if (t.amount > 0)
    return error(t.where, "a send gives at most 0dB (byte 255), not " + t.text +
                              ": add gain after it with the master's volume, a drive-clipper's drive or a "
                              "compressor's output-gain");
  *amount = sendByte(t.amount);
  const double reached = sendDecibels(*amount);
  // For example, -6dB gives gain 0.501, times 255 rounds to 128, which gives -5.99dB: within
  // tolerance, so there is no warning. -60dB rounds to byte 0, printed as -inf and warned about.
  if (!(std::fabs(reached - t.amount) <= kSendDbTolerance))
    warning(t.where, t.text + " is not reached by a send: its nearest byte " + std::to_string(*amount) + " gives " +
                         (*amount == 0 ? std::string("-inf") : sendDbText(reached)) + "dB");
  return true;
}

// Parses "NAME -> DEST AMOUNT" after the statement's keyword. When source is already known (0 or
// above), no sender name is read. The amount is a dB measure or a byte from 0 to 255.
bool Compiler::sendStatement(const Statement& s, int source) {
  Cursor c(s, 1);
  SendInfo send;
  send.where = s.where;
  const Token* name = nullptr;
  if (source < 0) {
    if (!word(c, "the sending device's name", &name)) return false;
    auto found = deviceIndex_.find(name->text);
    if (found == deviceIndex_.end()) return error(name->where, noDevice(name->text));
    source = found->second;
  }
  if (!c.isType(TokenType::Arrow)) return error(c.here(), "expected '->' before the receiving device");
  ++c.i;
  if (!word(c, "the receiving device's name", &name)) return false;
  auto found = deviceIndex_.find(name->text);
  if (found == deviceIndex_.end()) return error(name->where, noDevice(name->text));
  send.source = source;
  send.destination = found->second;
  // A dB measure, else a bare number. Any other token is an error, and a missing amount is left to
  // intNumber to report.
  if (c.isType(TokenType::Measure)) {
    if (!sendLevel(*c.peek(), &send.amount)) return false;
    ++c.i;
    if (!expectEnd(c)) return false;
  } else if (c.peek() && !c.isType(TokenType::Number)) {
    return error(c.here(), "expected a send amount, a byte (0 to 255) or a level in dB (-6dB), found " +
                               describe(*c.peek()));
  } else if (!intNumber(c, 0, 255, "a send amount", &send.amount) || !expectEnd(c)) {
    return false;
  }
  // A master self-send is only warned about but is still recorded. Any other send from the master
  // is an error.
  if (source == 0 && send.destination == 0) {
    warning(s.where, "a send from the master to itself does nothing");
  } else if (source == 0) {
    return error(s.where, "the master cannot send: its sound is the song's output");
  } else if (send.source == send.destination) {
    return error(name->where, "a device cannot send to itself");
  }
  if (sends_.size() >= 255) return error(s.where, "a song holds at most 255 sends");
  sends_.push_back(send);
  return true;
}

// With an order statement, checks that it names every device exactly once, ends with the master,
// and puts each source before its non-master destinations. Without one, derives the order from the
// sends, and when they form a cycle, reports the first send in written order that closes it.
bool Compiler::computeOrder(std::vector<int>* order) {
  const int n = static_cast<int>(devices_.size());
  order->clear();
  if (order_) {
    std::vector<int> seen(static_cast<size_t>(n), 0);
    // Token 0 is the keyword. Commas are skipped, so names may be separated with or without them.
    for (size_t i = 1; i < order_->tokens.size(); ++i) {
      const Token& t = order_->tokens[i];
      if (t.type == TokenType::Comma) continue;
      if (t.type != TokenType::Word) return error(t.where, "expected a device name, found " + describe(t));
      auto found = deviceIndex_.find(t.text);
      if (found == deviceIndex_.end()) return error(t.where, noDevice(t.text));
      // seen counts occurrences, so a second mention is an error.
      if (seen[static_cast<size_t>(found->second)]++) return error(t.where, quoted(t.text) + " is already in the order");
      order->push_back(found->second);
    }
    for (int i = 0; i < n; ++i)
      if (!seen[static_cast<size_t>(i)])
        return error(order_->where, "the render order leaves out " + quoted(devices_[static_cast<size_t>(i)].name));
    // Every device, the master included, was found above, so order is not empty here.
    if (order->back() != 0) return error(order_->where, "the render order must end with the master");
    std::vector<int> position(static_cast<size_t>(n));
    // position inverts the order, so a send is valid when its source's place is below its
    // destination's.
    for (int p = 0; p < n; ++p) position[static_cast<size_t>((*order)[static_cast<size_t>(p)])] = p;
    for (const SendInfo& send : sends_)
      if (send.destination != 0 &&
          position[static_cast<size_t>(send.source)] > position[static_cast<size_t>(send.destination)])
        return error(send.where, "the render order puts " + quoted(devices_[static_cast<size_t>(send.source)].name) +
                                     " after " + quoted(devices_[static_cast<size_t>(send.destination)].name) +
                                     ", which it sends to");
    return true;
  }
  std::vector<std::pair<int, int>> edges;
  for (const SendInfo& send : sends_) edges.emplace_back(send.source, send.destination);
  int stuck = -1;
  if (defaultRenderOrder(n, edges, order, &stuck)) return true;
  // The send that closes the loop: the first, in the order written, whose
  // destination already reaches its source through the sends before it.
  std::vector<std::vector<int>> reaches(static_cast<size_t>(n));
  // Builds the send graph in written order. For each send, a breadth-first search from its
  // destination over earlier accepted sends looks for its source. Finding it means this send
  // closes a loop.
  for (const SendInfo& send : sends_) {
    // Sends touching the master never bind the order, as in defaultRenderOrder.
    if (send.destination == 0 || send.source == 0) continue;
    std::vector<int> from(static_cast<size_t>(n), -1);
    std::vector<int> queue = {send.destination};
    from[static_cast<size_t>(send.destination)] = send.destination;
    for (size_t k = 0; k < queue.size() && from[static_cast<size_t>(send.source)] < 0; ++k)
      for (const int next : reaches[static_cast<size_t>(queue[k])])
        if (from[static_cast<size_t>(next)] < 0) {
          from[static_cast<size_t>(next)] = queue[k];
          queue.push_back(next);
        }
    if (from[static_cast<size_t>(send.source)] < 0) {
      // Only sends that close no loop join the graph, so the graph stays acyclic.
      reaches[static_cast<size_t>(send.source)].push_back(send.destination);
      continue;
    }
    std::vector<int> path;  // source back to destination
    // The from links lead back toward the destination, so path holds the source, then the devices
    // nearer the destination. Printed reversed after the destination, the loop reads S -> D -> ...
    // -> S.
    for (int at = send.source; at != send.destination; at = from[static_cast<size_t>(at)]) path.push_back(at);
    std::string loop = devices_[static_cast<size_t>(send.source)].name;
    loop += " -> " + devices_[static_cast<size_t>(send.destination)].name;
    for (auto at = path.rbegin(); at != path.rend(); ++at) loop += " -> " + devices_[static_cast<size_t>(*at)].name;
    return error(send.where, "the sends form a loop: " + loop +
                                 "; this send closes it, and no render order can play every source before its "
                                 "destinations");
  }
  // Reached only if defaultRenderOrder failed but no single send closes a loop.
  return error(SourceLocation{}, "the sends form a loop");
}

}  // namespace qm::song::compiler

namespace qm::song {

// Also the candidates for did-you-mean on an unknown statement.
const std::vector<std::string>& statementKeywords() {
  static const std::vector<std::string> kStatements = {"tempo",  "rows-per-beat", "length",  "master",
                                                       "device", "pattern",       "section", "send",
                                                       "order",  "play",          "bank",    "include"};
  return kStatements;
}

namespace {
constexpr double kMaxSendByte = 255.0;       // the engine's send gain is byte / 255
constexpr double kDecibelsPerDecade = 20.0;  // of amplitude
}  // namespace

// Converts dB to amplitude gain, scales it by 255, then rounds and clamps it to 0..255. 0dB gives
// 255, -6dB gives 128, and very low levels give 0.
int sendByte(double decibels) {
  const double gain = std::pow(10.0, decibels / kDecibelsPerDecade);
  return static_cast<int>(std::clamp(std::lround(gain * kMaxSendByte), 0L, 255L));
}

// The inverse of sendByte. Byte 0 gives negative infinity.
double sendDecibels(int byte) { return kDecibelsPerDecade * std::log10(byte / kMaxSendByte); }

}  // namespace qm::song

namespace qm::song {

// Topological order: it repeatedly places the lowest-indexed non-master device that has no
// unplaced senders, then lowers its destinations' counts. On failure, *stuck receives a device on
// a cycle, and order holds the devices placed so far.
bool defaultRenderOrder(int deviceCount, const std::vector<std::pair<int, int>>& sends, std::vector<int>* order,
                        int* stuck) {
  // Among the devices free to go, the one declared first; sends to the
  // master do not bind, the master goes last.
  const size_t n = static_cast<size_t>(std::max(deviceCount, 0));
  std::vector<int> pending(n, 0);
  std::vector<char> done(n, 0);
  order->clear();
  for (const auto& [source, destination] : sends)
    if (destination != 0 && source != 0) ++pending[static_cast<size_t>(destination)];
  // Places each non-master device once, n - 1 in all.
  for (size_t placed = 1; placed < n; ++placed) {
    int next = -1;
    for (size_t i = 1; i < n && next < 0; ++i)
      if (!done[i] && pending[i] == 0) next = static_cast<int>(i);
    if (next < 0) {
      // Walk back from a waiting device through waiting senders: after n
      // steps the walk is on the loop.
      int at = 1;
      while (done[static_cast<size_t>(at)]) ++at;
      for (size_t step = 0; step < n; ++step)
        for (const auto& [source, destination] : sends)
          if (destination == at && source != 0 && !done[static_cast<size_t>(source)]) {
            at = source;
            break;
          }
      *stuck = at;
      return false;
    }
    done[static_cast<size_t>(next)] = 1;
    order->push_back(next);
    for (const auto& [source, destination] : sends)
      if (source == next && destination != 0) --pending[static_cast<size_t>(destination)];
  }
  // With deviceCount 0, order stays empty. With only the master, it is just {0}.
  if (n > 0) order->push_back(0);
  return true;
}

}  // namespace qm::song
