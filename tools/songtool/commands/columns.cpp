// songtool columns [KIND] [--markdown]
#include <cstdio>
#include <string>
#include <vector>

#include "songtool/columns/reference.h"
#include "songtool/commands.h"
#include "songtool/language/suggest.h"

namespace qm::songtool {

namespace {

constexpr const char* kUsage = "usage: songtool columns [KIND] [--markdown]\n";

// The separator starts as one space and becomes a comma after the first kind. Two kinds named A
// (1) and B (2) print "the kinds are: A (1), B (2)".
void printKindNames(std::FILE* out) {
  std::fprintf(out, "the kinds are:");
  const char* separator = " ";
  for (const KindDescriptor* k : registeredKinds()) {
    std::fprintf(out, "%s%s (%d)", separator, k->name, k->kind);
    separator = ", ";
  }
  std::fprintf(out, "\n");
}

}  // namespace

int runColumns(const Args& args) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::printf(
        "%s\n"
        "Without KIND, lists the device kinds: number, name, instrument or effect, and what it\n"
        "is. With KIND (a name as the song language spells it, such as unison-synth, or a\n"
        "number), lists the kind's columns in order: index, name, role, unit, the value at\n"
        "bytes 0, 64, 128, 192 and 254, the byte a new device starts from with its value, and\n"
        "the meaning. A column repeated per channel is listed once (note1..note10).\n"
        "--markdown prints the column reference of docs/song-language.md instead (of every\n"
        "kind, or of KIND); scripts/gen-docs writes it into the document.\n"
        "Exit code 2 when KIND is no kind.\n",
        kUsage);
    return 0;
  }
  bool markdown = false;
  std::string kindText;
  // --markdown may come before or after KIND. Any other dash argument, or a second bare argument,
  // is a usage error.
  for (const std::string& a : args) {
    if (a == "--markdown") {
      markdown = true;
    } else if (a.starts_with("-") || !kindText.empty()) {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    } else {
      kindText = a;
    }
  }

  // With no KIND, the output covers every registered kind.
  if (kindText.empty()) {
    if (markdown) {
      std::fputs(columnReferenceMarkdown(registeredKinds()).c_str(), stdout);
    } else {
      std::fputs(kindList(registeredKinds()).c_str(), stdout);
      std::printf(
          "\nEvery other number (kind-3, kind-7, ...) makes no device. 'songtool columns KIND' lists a\n"
          "kind's columns.\n");
    }
    return 0;
  }
  // A null result means the text matched no kind by name or by number.
  const KindDescriptor* kind = parseKindArgument(kindText);
  if (!kind) {
    // Every registered name is a candidate for didYouMean, and its text is appended right after
    // the quoted name.
    std::vector<std::string> names;
    for (const KindDescriptor* k : registeredKinds()) names.push_back(k->name);
    std::fprintf(stderr, "songtool columns: no kind is named '%s'%s\n", kindText.c_str(),
                 song::didYouMean(kindText, names).c_str());
    printKindNames(stderr);
    return 2;
  }
  if (markdown) {
    // The kind is wrapped in a one-element array, so the same columnReferenceMarkdown that renders
    // every kind renders only this one.
    const KindDescriptor* one[] = {kind};
    std::fputs(columnReferenceMarkdown(one).c_str(), stdout);
  } else {
    std::fputs(kindColumns(*kind).c_str(), stdout);
  }
  return 0;
}

}  // namespace qm::songtool
