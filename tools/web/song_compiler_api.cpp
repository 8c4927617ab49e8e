// The song compiler's C interface for the WebAssembly module songc.js: the
// compiler of `songtool build` over a folder of files held in memory (the
// page has no file system), its image, its diagnostics and facts as JSON,
// and the column reference of `songtool columns` as JSON.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dsp/rates.h"
#include "engine/kind.h"
#include "engine/song_image.h"
#include "platform/regular_file.h"
#include "songtool/columns/reference.h"
#include "songtool/columns/values.h"
#include "songtool/language/song_compiler.h"
#include "songtool/play/live_play.h"

namespace {

// The player's own bank: what songtool uses (the file next to it) when
// neither --bank nor the song names one.
constexpr const char* kDefaultBankFile = "quillmoor.dls";

// The words inside statements (after the statement's first word), for an
// editor's completion and highlighting.
const char* const kStatementWords[] = {
    "rows",  "channels",     "window", "sample",     "rate",     "format",    "data",
    "wave",  "root-key",     "loop",   "loop-start", "loop-end", "loop-mode", "bank-offset",
    "flags", "forward-only", "send",   "play",       "at",       "every",     "from",
    "to",    "for",          "times",  "transpose",  "on",       "ramp",      "swing",
    "seq",   "step",         "keep",   "off",        "yes",      "no"};

// Song time and value units as the lexer reads them after a number.
const char* const kUnits[] = {"Hz", "kHz", "ms", "s", "dB", "st", "%", "rows", "beats", "bars"};

// "a/./b" and "a/x/../b" name "a/b": a path the compiler builds against the
// including file's folder finds the file the page put under its plain name.
std::string normalPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, slash - start);
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : "/") + part;
  return out;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct CompilerSession {
  std::map<std::string, std::string> files;  // by normalPath
  std::vector<uint8_t> image;
  std::string resultJson = "{}";
  std::string referenceJson;
};

CompilerSession& session() {
  static CompilerSession s;
  return s;
}

bool readVirtualFile(const std::string& path, std::string* bytes, std::string* error) {
  const auto found = session().files.find(normalPath(path));
  if (found == session().files.end()) {
    // The message songtool gives for a file that is not there.
    *error = std::strerror(ENOENT);
    return false;
  }
  if (found->second.size() > qm::kMaxInputFileBytes) {
    *error = "larger than " + std::to_string(qm::kMaxInputFileBytes >> 20) + " MiB";
    return false;
  }
  *bytes = found->second;
  return true;
}

void addDiagnostics(const qm::song::SongSource& source, const std::vector<qm::song::Diagnostic>& list,
                    const char* severity, std::string* json, bool* first) {
  for (const qm::song::Diagnostic& d : list) {
    const bool known = d.where.file >= 0 && static_cast<size_t>(d.where.file) < source.files.size();
    *json += std::string(*first ? "\n    " : ",\n    ") +
             "{\"file\": " + jsonString(known ? source.files[static_cast<size_t>(d.where.file)] : "") +
             ", \"line\": " + std::to_string(d.where.line) + ", \"column\": " + std::to_string(d.where.column) +
             ", \"severity\": \"" + severity + "\", \"message\": " + jsonString(d.message) +
             ", \"text\": " + jsonString(qm::song::formatDiagnostic(source, d, severity)) + "}";
    *first = false;
  }
}

// What the image says of the song's time: its rows, bars and length, the
// header's tempo, and the sections its source plays at the top level.
std::string songFacts(const qm::song::SongSource& source, const std::vector<uint8_t>& image) {
  qm::SongLayout layout;
  if (!qm::walkImage(image, &layout, nullptr)) return "null";
  qm::MasterCursor cursor = qm::MasterCursor::start(layout);
  int64_t frames = 0;
  for (uint32_t r = 0; r < layout.songRows; ++r) {
    cursor.advance();
    frames += cursor.samplesPerRow;
  }
  const qm::songtool::BeatGrid grid(image);
  const int32_t rows = static_cast<int32_t>(layout.songRows);
  const int32_t bars = rows > 0 ? grid.at(rows - 1).bar : 0;
  std::string json = "{\"tempo\": " + std::to_string(layout.tempo) +
                     ", \"rowsPerBeat\": " + std::to_string(layout.rowsPerBeat) +
                     ", \"rows\": " + std::to_string(rows) + ", \"bars\": " + std::to_string(bars) +
                     ", \"frames\": " + std::to_string(frames) +
                     ", \"sampleRate\": " + std::to_string(qm::kSampleRate) + ", \"sections\": [";
  const std::vector<qm::songtool::SectionSpan> sections = qm::songtool::arrangementSections(source, rows, grid);
  for (size_t i = 0; i < sections.size(); ++i)
    json += (i ? ", " : "") + std::string("{\"name\": ") + jsonString(sections[i].name) +
            ", \"first\": " + std::to_string(sections[i].first) + ", \"end\": " + std::to_string(sections[i].end) + "}";
  return json + "]}";
}

std::string buildReferenceJson() {
  std::string json = "{\n  \"kinds\": [";
  bool firstKind = true;
  for (const qm::KindDescriptor* k : qm::registeredKinds()) {
    json += std::string(firstKind ? "\n    " : ",\n    ") + "{\"kind\": " + std::to_string(k->kind) +
            ", \"name\": " + jsonString(k->name) + ", \"role\": \"" + qm::songtool::kindRoleName(k->role) +
            "\", \"summary\": " + jsonString(k->summary);
    firstKind = false;
    if (k->role == qm::KindRole::Reserved) {
      json += ", \"columns\": []}";
      continue;
    }
    json += ", \"layout\": " + jsonString(qm::songtool::kindLayoutText(*k)) + ",\n     \"columns\": [";
    bool firstColumn = true;
    for (const qm::songtool::ColumnReferenceLine& line : qm::songtool::columnReferenceLines(*k)) {
      json += std::string(firstColumn ? "\n      " : ",\n      ") + "{\"index\": " + jsonString(line.index) +
              ", \"name\": " + jsonString(line.name) + ", \"meaning\": " + jsonString(line.meaning) +
              ", \"unit\": " + jsonString(line.unit) + ", \"lowest\": " + jsonString(line.lowest) +
              ", \"highest\": " + jsonString(line.highest) + ", \"default\": " + jsonString(line.defaultValue) + "}";
      firstColumn = false;
    }
    json += "],\n     \"derived\": [";
    bool firstDerived = true;
    for (const qm::DerivedColumn& d : k->derivedColumns) {
      json += std::string(firstDerived ? "" : ", ") + "{\"name\": " + jsonString(d.name) +
              ", \"unit\": " + jsonString(qm::song::unitName(d.unit)) + ", \"sets\": " + jsonString(d.column) +
              ", \"against\": " + jsonString(d.reference) + ", \"meaning\": " + jsonString(d.meaning) + "}";
      firstDerived = false;
    }
    json += "]}";
  }
  json += "\n  ],\n  \"statements\": [";
  const std::vector<std::string>& statements = qm::song::statementKeywords();
  for (size_t i = 0; i < statements.size(); ++i) json += (i ? ", " : "") + jsonString(statements[i]);
  json += "],\n  \"words\": [";
  for (size_t i = 0; i < std::size(kStatementWords); ++i) json += (i ? ", " : "") + jsonString(kStatementWords[i]);
  json += "],\n  \"units\": [";
  for (size_t i = 0; i < std::size(kUnits); ++i) json += (i ? ", " : "") + jsonString(kUnits[i]);
  json += "],\n  \"kindNames\": [\"master\"";
  for (const qm::KindDescriptor* k : qm::registeredKinds())
    if (k->role != qm::KindRole::Master) json += ", " + jsonString(k->name);
  return json + "]\n}\n";
}

}  // namespace

extern "C" {

// Forgets every file and the last result.
void qmc_reset() {
  CompilerSession& s = session();
  s.files.clear();
  s.image.clear();
  s.resultJson = "{}";
}

// Puts a file into the folder the compiler reads: the main song, its
// includes, samples, the bank. A path given twice holds the last bytes.
void qmc_put_file(const char* path, const uint8_t* bytes, size_t length) {
  session().files[normalPath(path)] = std::string(reinterpret_cast<const char*>(bytes), length);
}

// Compiles the song at mainPath as `songtool build mainPath [--bank bankPath]`
// does, with the folder's quillmoor.dls as the player's bank; 1 when it
// built. The image and the result stay until the next compile or reset.
int qmc_compile(const char* mainPath, const char* bankPath) {
  CompilerSession& s = session();
  qm::song::CompileOptions options;
  options.reader = readVirtualFile;
  if (bankPath && *bankPath) options.bankPath = bankPath;
  if (s.files.count(kDefaultBankFile)) options.defaultBankPath = kDefaultBankFile;
  qm::song::SongSource source;
  qm::song::CompiledSong compiled;
  qm::song::CompileReport report;
  const bool ok = qm::song::compileSongFile(mainPath, options, &source, &compiled, &report);
  s.image = ok ? compiled.image : std::vector<uint8_t>();

  std::string json = std::string("{\n  \"ok\": ") + (ok ? "true" : "false") + ",\n  \"diagnostics\": [";
  bool first = true;
  addDiagnostics(source, report.errors, "error", &json, &first);
  addDiagnostics(source, report.warnings, "warning", &json, &first);
  json += "],\n  \"files\": [";
  for (size_t i = 0; i < source.files.size(); ++i) json += (i ? ", " : "") + jsonString(source.files[i]);
  json += "],\n  \"devices\": [";
  for (size_t i = 0; ok && i < compiled.deviceNames.size(); ++i) {
    const int kind = compiled.deviceKinds[i];
    json += (i ? ", " : "") + std::string("{\"name\": ") + jsonString(compiled.deviceNames[i]) +
            ", \"kind\": " + std::to_string(kind) +
            ", \"kindName\": " + jsonString(qm::kindDescriptor(static_cast<uint8_t>(kind)).name) + "}";
  }
  json += "],\n  \"bank\": " + jsonString(ok ? compiled.bankPath : "");
  json += ",\n  \"song\": " + (ok ? songFacts(source, s.image) : std::string("null")) + "\n}\n";
  s.resultJson = std::move(json);
  return ok ? 1 : 0;
}

const uint8_t* qmc_image_data() { return session().image.data(); }
size_t qmc_image_size() { return session().image.size(); }

// The last compile's result as JSON: ok, diagnostics (errors first, as
// songtool prints them), the files read, the devices, the bank, the song's time.
const char* qmc_result_json() { return session().resultJson.c_str(); }

// The column reference of `songtool columns`, the statement words, units
// and kind names, as JSON.
const char* qmc_reference_json() {
  CompilerSession& s = session();
  if (s.referenceJson.empty()) s.referenceJson = buildReferenceJson();
  return s.referenceJson.c_str();
}

}  // extern "C"
