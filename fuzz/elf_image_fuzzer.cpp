// Fuzz target: the ELF reader and the rewriting of programs and libraries, which read
// whatever files an application is packed with.
//
// Input: an ELF image. readElf must return or throw std::runtime_error. What it reads as
// a program must rewrite or be refused with std::runtime_error, and a rewritten program
// must read again as the same program, its fields inside the image holding the old texts.
// A library must come back from bundleLibrary the same size with no DT_RUNPATH left.
// The check of whether a launcher's machine starts it reads the image's head in bounds. An
// image of aarch64 is read and rewritten as aarch64's, any other as x86-64's.
#include <stdint.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "elf_image.h"
#include "program_start.h"
#include "trap.h"

namespace {

// The machine whose files the image is read as.
const archive::LauncherMachine* machine = nullptr;

std::optional<archive::ElfInfo> readOrFail(std::string_view image, const char* what) {
  try {
    return archive::readElf(image, *machine);
  } catch (const std::runtime_error& error) {
    fuzzing::fail(what, error.what());
  }
}

void checkFields(const archive::RewrittenImage& rewritten) {
  uint64_t end = 0;
  for (const archive::PathField& field : rewritten.fields) {
    if (field.offset < end || field.offset + field.size > rewritten.image.size()) {
      fuzzing::fail("a field out of order or outside the image");
    }
    end = field.offset + field.size;
    if (rewritten.image[end - 1] != '\0') fuzzing::fail("a field without room for its end");
  }
}

void checkProgram(std::string_view image, const archive::ElfInfo& before) {
  archive::RewrittenImage rewritten;
  try {
    rewritten = archive::bundleProgram(image, "lib", *machine);
  } catch (const std::runtime_error&) {
    return;
  }
  checkFields(rewritten);
  auto after = readOrFail(rewritten.image, "rewritten program unreadable:");
  if (!after || !after->program) fuzzing::fail("rewritten program is no program");
  if (after->interpreter != before.interpreter || after->needed != before.needed) {
    fuzzing::fail("rewritten program reads differently");
  }
  if (after->runpath || after->rpath != before.runpath.value_or(before.rpath.value_or(""))) {
    fuzzing::fail("rewritten program has another search path");
  }
}

void checkLibrary(std::string_view image, const archive::ElfInfo& before) {
  std::string bundled;
  try {
    bundled = archive::bundleLibrary(image, *machine);
  } catch (const std::runtime_error&) {
    return;
  }
  if (bundled.size() != image.size()) fuzzing::fail("bundled library changed its size");
  auto after = readOrFail(bundled, "bundled library unreadable:");
  if (!after || after->runpath) fuzzing::fail("bundled library keeps a DT_RUNPATH");
  if (before.runpath && after->rpath != before.runpath) fuzzing::fail("bundled library's RPATH");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view image(reinterpret_cast<const char*>(data), size);
  const std::string_view head = image.substr(0, archive::kProgramHeadSize);
  for (const archive::LauncherMachine* each : archive::launcherMachines()) {
    (void)archive::programStartFault(head, *each);
  }
  machine = archive::machineOf(head);
  if (machine == nullptr) machine = &archive::launcherMachine();
  std::optional<archive::ElfInfo> info;
  try {
    info = archive::readElf(image, *machine);
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (!info) return 0;
  if (info->program) checkProgram(image, *info);
  checkLibrary(image, *info);
  return 0;
}
