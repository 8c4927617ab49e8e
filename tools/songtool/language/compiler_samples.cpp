// The compiler's samples and grains: a sample player's entries (WAV files
// or hex bytes) and a granular device's block (from numbers or a bank wave).
#include "songtool/language/compiler_state.h"
#include "songtool/samples/sample_converter.h"

namespace qm::song::compiler {

// The statements of a granular device's block that set its granular block.
bool Compiler::isGranularStatement(const std::string& keyword) {
  // Nine keywords; 'loop' is the one statement here that sets two of the others' fields at once
  // (loop-start and loop-end).
  static const char* const kKeywords[] = {"wave",         "loop",  "loop-start", "loop-end",   "loop-mode",
                                          "forward-only", "flags", "root-key",   "bank-offset"};
  // A linear scan with exact, case-sensitive matching, so a keyword that differs only in case is
  // not a granular statement.
  return std::any_of(std::begin(kKeywords), std::end(kKeywords), [&](const char* k) { return keyword == k; });
}

// The cursor starts at token 1, past the statement's keyword. A leading string token means a WAV
// file; anything else is read as explicit rate/format and data clauses. The entry is appended only
// once every check has passed.
bool Compiler::sampleStatement(DeviceInfo& d, const Statement& s) {
  Cursor c(s, 1);
  SampleEntry entry;
  // The count is checked before parsing, so with 255 entries already held the next sample
  // statement fails even if its own text is valid.
  if (d.samples.size() >= 255) return error(s.where, "a sample player holds at most 255 sample entries");
  if (c.isType(TokenType::String)) {
    const Token& file = *c.peek();
    ++c.i;
    // sample "file.wav" [rate 11025|22050]: the rate the file is played at.
    uint32_t askedRate = 0;
    if (c.isWord("rate")) {
      ++c.i;
      const Token* r = c.peek();
      // Only the two player rates are accepted here; any other number, or a missing token, is an
      // error at the cursor.
      if (!r || r->type != TokenType::Number || (r->number != kSampleRateLow && r->number != kDefaultSampleRate))
        return error(c.here(), "a sample file's rate is 11025 or 22050");
      askedRate = static_cast<uint32_t>(r->number);
      ++c.i;
    }
    if (!expectEnd(c)) return false;
    // The path is resolved against the source file that holds this statement, not the main song
    // file.
    const std::string path = resolveRelative(source_.files[static_cast<size_t>(s.where.file)], file.text);
    std::string bytes, reason;
    // The file is read through the reader in the compile options, and the reader's own reason is
    // passed on in the message.
    if (!options_.reader(path, &bytes, &reason)) return error(file.where, "cannot read sample " + path + ": " + reason);
    WavSound sound;
    if (!readWav(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), &sound, &reason))
      return error(file.where, path + ": " + reason);
    // A file at one of the player's rates keeps it; any other goes to the default.
    const bool playerRate = sound.sampleRate == kSampleRateLow || sound.sampleRate == kDefaultSampleRate;
    // An asked rate always wins. Without one, a file already at a player rate keeps it; for
    // example, a 44100 Hz file is converted to the default rate, while an 11025 Hz file stays at
    // 11025.
    const uint32_t rate = askedRate ? askedRate : playerRate ? sound.sampleRate : kDefaultSampleRate;
    ConvertedSample converted;
    if (!convertSample(sound, rate, &converted, &reason)) return error(file.where, path + ": " + reason);
    if (converted.samples.empty()) return error(file.where, path + ": no samples");
    // Whatever the conversion reports having done becomes a warning, which warning() issues only
    // once per location and text.
    if (!converted.done.empty()) warning(file.where, path + ": " + sound.describe() + ", " + converted.done);
    entry.format = gsmFormatRecord(rate);
    entry.data = encodeGsm(converted.samples);
  } else {
    // sample rate N data [ "hex" ... ]   or   sample format "hex" data [ ... ]
    bool haveFormat = false, haveData = false;
    // Clauses may come in any order. Each data clause appends to the bytes already gathered, so
    // several data clauses concatenate.
    while (!c.atEnd()) {
      if (c.isWord("rate")) {
        ++c.i;
        int64_t rate = 0;
        // The rate is range-checked before the duplicate test, so a bad number is reported ahead
        // of a repeated 'rate' or 'format'.
        if (!number(c, 1, 0xFFFFFFFFll, "a sample rate", &rate)) return false;
        // A second 'rate' also lands here, with the same either-or message.
        if (haveFormat) return error(s.where, "give either 'rate' or 'format', not both");
        entry.format = gsmFormatRecord(static_cast<uint32_t>(rate));
        haveFormat = true;
      } else if (c.isWord("format")) {
        ++c.i;
        const Token* t = c.peek();
        std::vector<uint8_t> bytes;
        if (!t || t->type != TokenType::String) return error(c.here(), "format takes 20 bytes in hex, in double quotes");
        if (!hexBytes(*t, &bytes)) return false;
        if (bytes.size() != kGsmFormatBytes)
          return error(t->where, "the format record is 20 bytes, not " + std::to_string(bytes.size()));
        if (haveFormat) return error(s.where, "give either 'rate' or 'format', not both");
        // The size check above guarantees the bytes fill the format array exactly.
        std::copy(bytes.begin(), bytes.end(), entry.format.begin());
        haveFormat = true;
        ++c.i;
      } else if (c.isWord("data")) {
        ++c.i;
        bool bracket = false;
        if (c.isType(TokenType::LeftBracket)) {
          bracket = true;
          ++c.i;
        }
        // Without brackets only one string is taken. A second bare string then reaches the final
        // else and fails. With brackets any number of strings is taken, zero included.
        while (c.isType(TokenType::String)) {
          std::vector<uint8_t> bytes;
          if (!hexBytes(*c.peek(), &bytes)) return false;
          entry.data.insert(entry.data.end(), bytes.begin(), bytes.end());
          ++c.i;
          if (!bracket) break;
        }
        if (bracket) {
          if (!c.isType(TokenType::RightBracket)) return error(c.here(), "expected ']' after the data strings");
          ++c.i;
        }
        haveData = true;
      } else {
        return error(c.here(), "expected \"file.wav\", or 'rate N' / 'format \"hex\"' with 'data [ \"hex\" ... ]'");
      }
    }
    if (!haveFormat || !haveData) return error(s.where, "a sample without a file needs 'rate N' or 'format', and 'data'");
    // Example: 130 bytes pass as two 65-byte blocks; 100 bytes fail. Empty data passes this check.
    if (entry.data.size() % kGsmBlockBytes != 0)
      return error(s.where, "sample data of " + std::to_string(entry.data.size()) +
                                " bytes is not a whole number of 65-byte blocks");
  }
  d.samples.push_back(std::move(entry));
  return true;
}

// Spaces are skipped anywhere, even between the two digits of a pair, so "0 A" gives the byte
// 0x0A. Upper and lower case digits both count.
bool Compiler::hexBytes(const Token& t, std::vector<uint8_t>* out) {
  out->clear();
  int high = -1;
  for (size_t i = 0; i < t.text.size(); ++i) {
    const char ch = t.text[i];
    int v = -1;
    if (ch >= '0' && ch <= '9') v = ch - '0';
    else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
    else if (ch == ' ') continue;
    if (v < 0) {
      SourceLocation at = t.where;
      // The reported column lies i + 1 columns after the token's start, so it points into the
      // quoted text at the bad character.
      at.column += static_cast<int>(i) + 1;
      return error(at, std::string("'") + ch + "' is no hex digit");
    }
    if (high < 0) {
      high = v;
    } else {
      // The first digit of a pair is the high nibble. For example, "7f" gives 7 * 16 + 15 = 127.
      out->push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  // A trailing unpaired digit is an error, even though the bytes before it were already appended
  // to out.
  if (high >= 0) return error(t.where, "hex bytes come in pairs of digits (an odd count here)");
  return true;
}

// Runs at most once per compile: later calls return the first outcome without reading the bank
// again, so a failed load reports its error only the first time.
bool Compiler::loadBank(SourceLocation where) {
  if (bankLoaded_) return bankOk_;
  bankLoaded_ = true;
  // The options' bank path takes precedence, then the song's own bank statement, then the default
  // path.
  const std::string path = !options_.bankPath.empty() ? options_.bankPath
                           : !bankPath_.empty()        ? bankPath_
                                                       : options_.defaultBankPath;
  if (path.empty())
    return error(where, "a wave by name needs a sound bank: 'bank \"file\"' in the song or --bank PATH");
  std::string bytes, reason;
  if (!options_.reader(path, &bytes, &reason))
    return error(options_.bankPath.empty() ? bankWhere_ : where, "cannot read the sound bank " + path + ": " + reason);
  // The bytes are kept as a member alongside the waves parsed from them.
  bankBytes_.assign(bytes.begin(), bytes.end());
  std::string parseError;
  if (!parseSoundBank(bankBytes_, &bankWaves_, &parseError))
    return error(options_.bankPath.empty() ? bankWhere_ : where, "the sound bank " + path + ": " + parseError);
  bankOk_ = true;
  usedBank_ = path;
  return true;
}

// A granular sampler that names no wave (and no bank offset) plays the
// bank's first wave, looped, every grain moving forward, unless the song sets
// the flags itself; without a bank it stays silent, and the song is told.
bool Compiler::defaultWave(DeviceInfo& d, std::set<std::string>* given) {
  // The same three sources loadBank chooses from, checked without reading anything, so a song with
  // no bank only gets a warning.
  const bool haveBank = !options_.bankPath.empty() || !bankPath_.empty() || !options_.defaultBankPath.empty();
  if (!haveBank) {
    warning(d.where, "granular " + quoted(d.name) + " names no wave and no sound bank is at hand: it stays silent "
                     "(give 'wave NAME' and a bank)");
    return true;
  }
  if (!loadBank(d.where)) return false;
  if (bankWaves_.empty()) return error(d.where, "granular " + quoted(d.name) + " names no wave and the bank has none");
  // Choosing index 0 makes the later fill-in call take the first wave's offset, key and loop.
  chosenWave_[&d] = 0;
  GranularBlock& b = d.granular;
  if (!given->count("flags")) {
    // The loop-mode bits are replaced by mode 1 (loop) and the other flag bits are kept.
    if (!given->count("loop-mode")) b.flags = static_cast<uint8_t>((b.flags & ~kGranularLoopModeBits) | 1);
    if (!given->count("forward-only")) b.flags = static_cast<uint8_t>(b.flags | kGranularForwardOnlyBit);
  }
  return true;
}

// A statement with no tokens is the closing fill-in call. It copies the chosen wave's values into
// every field the song did not set, so it must come after all of the block's statements and after
// a wave is chosen.
bool Compiler::granularStatement(DeviceInfo& d, const Statement& s, std::set<std::string>* given) {
  GranularBlock& b = d.granular;
  if (s.tokens.empty()) {
    // Fill in from the chosen wave.
    const BankWave& w = bankWaves_[static_cast<size_t>(chosenWave_[&d])];
    if (!given->count("bank-offset")) b.bankOffset = w.dataOffset;
    if (!given->count("root-key")) b.rootKey = static_cast<int8_t>(w.rootKey);
    if (!given->count("loop-start")) b.loopStart = w.loopStart;
    if (!given->count("loop-end")) b.loopEnd = w.loopEnd();
    return true;
  }
  Cursor c(s, 1);
  const Token& head = s.tokens[0];
  std::string k = head.text;
  // Records each key in `given`. A repeated key is an error, and the keys gathered here decide
  // what the fill-in call and defaultWave leave alone.
  auto once = [&](const std::string& key) {
    if (given->count(key)) return error(head.where, key + " of " + quoted(d.name) + " is already given");
    given->insert(key);
    return true;
  };
  if (k == "wave") {
    if (!once("wave")) return false;
    const Token* t = c.peek();
    if (!t || (t->type != TokenType::String && t->type != TokenType::Number))
      return error(c.here(), "wave takes a wave name in double quotes or a wave number of the bank");
    ++c.i;
    // The end of the statement is checked before the bank is loaded, so a malformed statement does
    // not trigger a bank read.
    if (!expectEnd(c) || !loadBank(t->where)) return false;
    for (size_t i = 0; i < bankWaves_.size(); ++i) {
      const BankWave& w = bankWaves_[i];
      if ((t->type == TokenType::String && w.name == t->text) ||
          (t->type == TokenType::Number && static_cast<int64_t>(w.index) == t->number)) {
        chosenWave_[&d] = static_cast<int>(i);
        return true;
      }
    }
    return error(t->where, "the sound bank has no wave " + (t->type == TokenType::String ? "named \"" + t->text + "\"" : t->text));
  }
  if (k == "loop") {
    // Marking both keys makes a later 'loop-start' or 'loop-end' a duplicate, and it also marks
    // them as given.
    if (!once("loop-start") || !once("loop-end")) return false;
    int64_t a = 0, e = 0;
    if (!number(c, 0, 0xFFFFFFFFll, "the loop start", &a)) return false;
    if (!c.isType(TokenType::Range)) return error(c.here(), "expected '..' between the loop's start and end");
    ++c.i;
    if (!number(c, 0, 0xFFFFFFFFll, "the loop end", &e) || !expectEnd(c)) return false;
    b.loopStart = static_cast<uint32_t>(a);
    b.loopEnd = static_cast<uint32_t>(e);
    return true;
  }
  if (!once(k)) return false;
  int64_t v = 0;
  if (k == "loop-start" || k == "loop-end" || k == "bank-offset") {
    if (!number(c, 0, 0xFFFFFFFFll, k.c_str(), &v) || !expectEnd(c)) return false;
    (k == "bank-offset" ? b.bankOffset : k == "loop-start" ? b.loopStart : b.loopEnd) = static_cast<uint32_t>(v);
    return true;
  }
  if (k == "root-key") {
    uint8_t note = 0;
    if (c.peek() && c.peek()->type == TokenType::Word && parseNoteName(c.peek()->text, &note)) {
      // The key of a note byte: 0x41 (C-4) is key 60.
      const int key = 12 * ((note >> 4) + 1) + (note & 15) - 1;
      if (key > 127) return error(c.here(), "note " + c.peek()->text + " is above the highest root key 127");
      ++c.i;
      if (!expectEnd(c)) return false;
      b.rootKey = static_cast<int8_t>(key);
      return true;
    }
    // A word that is neither a note nor empty of problems reports the note-name problem instead of
    // a generic number error.
    if (c.peek() && c.peek()->type == TokenType::Word)
      if (const std::string problem = noteNameProblem(c.peek()->text); !problem.empty())
        return error(c.peek()->where, problem);
    if (!number(c, 0, 255, "a root key (0 to 127, or 128 to 255 for -128 to -1)", &v) || !expectEnd(c)) return false;
    // Values from 128 to 255 wrap through uint8_t; for example, 200 becomes -56.
    b.rootKey = static_cast<int8_t>(static_cast<uint8_t>(v));
    return true;
  }
  if (k == "flags") {
    if (given->count("loop-mode") || given->count("forward-only"))
      return error(head.where, "flags sets loop-mode and forward-only too: give one or the others");
    if (!number(c, 0, 255, "a flags byte", &v) || !expectEnd(c)) return false;
    b.flags = static_cast<uint8_t>(v);
    return true;
  }
  if (given->count("flags")) return error(head.where, "flags already sets " + k);
  if (k == "loop-mode") {
    if (!number(c, 0, 3, "a loop mode (0 none, 1 loop, 2 back and forth, 3 none)", &v) || !expectEnd(c)) return false;
    b.flags = static_cast<uint8_t>((b.flags & ~kGranularLoopModeBits) | v);
    return true;
  }
  // forward-only [yes|no]
  bool on = true;
  // A bare 'forward-only' turns the bit on. Any other word after it fails at expectEnd.
  if (c.isWord("yes") || c.isWord("no")) {
    on = c.isWord("yes");
    ++c.i;
  }
  if (!expectEnd(c)) return false;
  b.flags = static_cast<uint8_t>(on ? (b.flags | kGranularForwardOnlyBit) : (b.flags & ~kGranularForwardOnlyBit));
  return true;
}

}  // namespace qm::song::compiler
