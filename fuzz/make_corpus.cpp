// Writes the seed corpora of the fuzz targets into OUT/unpack, OUT/template,
// OUT/unpack_name and OUT/elf_image: the archives, templates and names the
// tests are built on, and small ELF images, in the input formats the targets
// read.
#include <elf.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive_writer.h"

namespace {

using archive::Entry;
using archive::Kind;

// Writes one seed as DIR/seed_NUMBER, making missing parent directories first. Binary mode and the
// string's own length keep embedded NULs and line ends as given. A rerun replaces files of the
// same number but leaves higher numbers from an earlier, longer run in place.
void writeSeed(const std::filesystem::path& dir, int number, const std::string& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / ("seed_" + std::to_string(number)), std::ios::binary) << bytes;
}

// Encodes each entry list, then adds three damaged or extended byte strings. Callers pick results
// by position (0 and 5), so new archives belong after "big" unless those indexes change too.
std::vector<std::string> seedArchives() {
  // Four directories of 200 characters and a 190-character file name make 4 * 201 + 190 = 994
  // characters, while each component stays below Linux's 255-byte limit.
  std::string long_name;
  for (int i = 0; i < 4; ++i) long_name += std::string(200, 'd') + "/";
  long_name += std::string(190, 'r');
  const std::string script = "#!/bin/sh\nexit 0\n";
  const std::vector<std::vector<Entry>> archives = {
      {{"run", Kind::Executable, script, {}},
       {"data/sub/file.txt", Kind::File, "companion\n", {}},
       {"lnk", Kind::Link, "data/sub/file.txt", {}},
       {"empty", Kind::File, "", {}}},
      {{"run", Kind::Executable, script, {}},
       {"x1", Kind::File, "a", uint8_t{1}},
       {"x5", Kind::File, "b", uint8_t{5}},
       {"plain", Kind::File, "c", uint8_t{128}},
       {"link", Kind::Link, "plain", uint8_t{3}}},
      {{"run", Kind::Executable, script, {}},
       {"a/b", Kind::File, "b", {}},
       {"a", Kind::File, "x", {}}},
      {{"run", Kind::Executable, script, {}},
       {"a/b", Kind::File, "b", {}},
       {"a", Kind::Link, "run", {}}},
      {{long_name, Kind::Executable, script, {}}},
      {{"run", Kind::Executable, script, {}}, {"big", Kind::File, std::string(3000, 'z'), {}}},
      {},
  };
  std::vector<std::string> raws;
  for (const auto& entries : archives) raws.push_back(archive::encodeArchive(entries));
  raws.push_back(std::string(1500, 'n'));                    // a name with no terminator
  raws.push_back(raws[0].substr(0, 20));                     // no end marker
  raws.push_back(raws[0] + "trailing bytes after the end");  // never read
  return raws;
}

// Writes two seeds per archive, 0 to 19 for the ten of them, then three streams that open with
// settings frames.
void writeUnpackSeeds(const std::filesystem::path& dir) {
  int number = 0;
  archive::FrameOptions frames;
  frames.level = 1;
  frames.threads = 1;
  for (const std::string& raw : seedArchives()) {
    // An even mode byte: the target compresses these bytes itself. The count constructor is needed
    // because a "\0" literal would convert to an empty string.
    writeSeed(dir, number++, std::string(1, '\0') + raw);
    frames.checksum = number % 2 == 0;
    frames.content_size = number % 3 == 0;
    frames.split_at =
        raw.size() > 10 && number % 4 == 0 ? std::vector<size_t>{7} : std::vector<size_t>{};
    // An odd mode byte: the target takes what follows as the compressed stream.
    writeSeed(dir, number++, std::string(1, '\1') + archive::compressStream(raw, frames));
  }
  // Path fields in a file, before the stream.
  const std::string fields =
      archive::encodePathFieldsFrame({{1, 0, 200, "/lib/ld.so"}, {1, 2000, 300, "/lib"}});
  // Index 5 is the archive with the 3000-byte file "big".
  const std::string big = seedArchives()[5];
  writeSeed(dir, number++, std::string(1, '\1') + fields + archive::compressStream(big, frames));
  // Launch settings after the path fields, and alone.
  const std::string launch = archive::encodeLaunchSettingsFrame(
      {{"-c", "{UNPACK_DIR}/run {PID}", ""}, {"PATH={UNPACK_DIR}/bin:{TEMP}", "HOME={home}"}});
  const std::string small = archive::compressStream(seedArchives()[0], frames);
  // The path fields come before the launch settings, and both before the archive's own frame.
  writeSeed(dir, number++, std::string(1, '\1') + fields + launch + small);
  writeSeed(dir, number++, std::string(1, '\1') + launch + small);
}

void writeTemplateSeeds(const std::filesystem::path& dir) {
  struct Seed {
    // The target takes this modulo 4200 and adds one, so 4095 becomes a 4096-byte buffer and 20
    // one of 21 bytes.
    uint16_t capacity;
    // The values follow the order of the target's kVariables. An empty string sets a variable to
    // nothing; leaving out the trailing ones unsets them.
    std::vector<std::string> fields;  // template, then variable values
  };
  const std::string tmpl = "{TEMP}/onefile_{PID}_{TIME}";
  // The capacity of 20 meets a 32-character TMPDIR value, and "12x" is a parent id that isn't all
  // digits, one of the reasons for which the target accepts an abort.
  const Seed seeds[] = {
      {4095, {tmpl, "/var/tmp//", "/root", "", "812", "1699999999_5"}},
      {4095, {tmpl, "", "/root", "", "812"}},
      {4095, {"{pid}-{Time}-{TIME}"}},
      {4095, {"{CACHE_DIR}/app", "/tmp", "/home/user/", "relative/cache"}},
      {4095, {"{PROGRAM_DIR}/{PROGRAM_BASE}.d/{PROGRAM}", "/tmp", "/home/user"}},
      {4095, {"{HOME}/{UNKNOWN}/{" + std::string(1030, 'A') + "}"}},
      {20, {tmpl, "/a/very/long/temporary/directory", "/root", "", "12"}},
      {4095, {tmpl, "/tmp", "/root", "", "12x"}},
      {4095, {tmpl, "/tmp", "/root", "", "12", "1.5"}},
  };
  int number = 0;
  for (const Seed& seed : seeds) {
    // Low byte first, as the target reads it: 4095 is 0x0fff and becomes ff 0f.
    std::string bytes{static_cast<char>(seed.capacity & 0xff),
                      static_cast<char>(seed.capacity >> 8)};
    // The NUL goes between fields only, so the template starts right after the two capacity bytes.
    for (size_t i = 0; i < seed.fields.size(); ++i)
      bytes += (i ? std::string(1, '\0') : "") + seed.fields[i];
    writeSeed(dir, number++, bytes);
  }
}

// The names the reclaim of stale unpack directories meets: the launcher's
// own and near misses.
void writeUnpackNameSeeds(const std::filesystem::path& dir) {
  // 4194304 is the largest id the target accepts. "0123" has a leading zero that printing the id
  // as a number would lose, and "1234567" has one digit more than microseconds need.
  const char* const names[] = {
      "onefile_123_1700000000_5", "onefile_4194304_1_999999", "onefile_1_1_1", "onefile_0123_1_1",
      "onefile_1_1_1234567",      "onefile_1_1_1x",           "onefile_1_1",   "unrelated"};
  int number = 0;
  for (const char* name : names) writeSeed(dir, number++, name);
}

// A small ELF image as a linker lays it out, one loaded segment holding everything:
// program headers, interpreter, string table and dynamic section. A program (PIE at 0,
// or fixed at 0x400000 with uninitialized data past the file) or a shared library.
enum class ElfKind { kPie, kFixed, kLibrary };

// Appends the object's bytes as they lie in memory, so T must be trivially copyable, and the host
// little-endian to agree with the ELFDATA2LSB header.
template <typename T>
void append(std::string& image, const T& value) {
  image.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Computes every offset first, then appends the pieces in the same order; a piece added or moved
// must change both. With 64-byte file and 56-byte program headers, the interpreter starts at 288,
// the strings at 316, the dynamic section at 360, and the image ends at 456.
std::string smallElf(ElfKind kind) {
  const bool library = kind == ElfKind::kLibrary;
  const uint64_t base = kind == ElfKind::kFixed ? 0x400000 : 0;
  // The explicit length of 28 keeps the terminating NUL, which belongs to the interpreter segment.
  const std::string interpreter("/lib64/ld-linux-x86-64.so.2\0", 28);
  // The dynamic entries refer to these strings by offset: "libc.so.6" at 1, "$ORIGIN/../lib" at
  // 11, "libseed.so" at 26. Changing one string shifts those after it.
  const std::string strings("\0libc.so.6\0$ORIGIN/../lib\0libseed.so\0", 37);
  const uint64_t phoff = sizeof(Elf64_Ehdr), phnum = 4;
  const uint64_t interp = phoff + phnum * sizeof(Elf64_Phdr);
  const uint64_t strtab = interp + interpreter.size();
  // Rounds up to the 8-byte alignment of Elf64_Dyn: the strings end at 353, so this gives 360.
  const uint64_t dynamic = (strtab + strings.size() + 7) / 8 * 8;
  // DT_STRTAB holds an address, hence the base, while the name entries hold offsets into that
  // table. DT_NULL must stay last, since it ends the list.
  const std::vector<Elf64_Dyn> entries = {
      {DT_NEEDED, {1}},
      {DT_RUNPATH, {11}},
      {DT_STRTAB, {base + strtab}},
      {DT_STRSZ, {strings.size()}},
      library ? Elf64_Dyn{DT_SONAME, {26}} : Elf64_Dyn{DT_FLAGS_1, {DF_1_PIE}},
      {DT_NULL, {0}}};
  const uint64_t end = dynamic + entries.size() * sizeof(Elf64_Dyn);
  Elf64_Ehdr header{};
  memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  // A PIE and a library are both ET_DYN; DF_1_PIE and the interpreter segment tell them apart.
  header.e_type = kind == ElfKind::kFixed ? ET_EXEC : ET_DYN;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_phoff = phoff;
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = phnum;
  std::string image;
  append(image, header);
  // A memory size beyond the file size makes the loader zero-fill the rest, here 0x3000 bytes.
  const uint64_t memory = kind == ElfKind::kFixed ? end + 0x3000 : end;
  const uint64_t headers = phnum * sizeof(Elf64_Phdr);
  append(image, Elf64_Phdr{PT_PHDR, PF_R, phoff, base + phoff, base + phoff, headers, headers, 8});
  // A library gets an ignored PT_NULL entry instead, so the header count and all later offsets
  // stay the same for every kind.
  append(image, Elf64_Phdr{library ? uint32_t{PT_NULL} : PT_INTERP, PF_R, interp, base + interp,
                           base + interp, interpreter.size(), interpreter.size(), 1});
  // Starts at file offset 0, so the headers are mapped too and each address is simply base plus
  // offset.
  append(image, Elf64_Phdr{PT_LOAD, PF_R | PF_W, 0, base, base, end, memory, 0x1000});
  append(image, Elf64_Phdr{PT_DYNAMIC, PF_R | PF_W, dynamic, base + dynamic, base + dynamic,
                           end - dynamic, end - dynamic, 8});
  image += interpreter + strings;
  // Pads the strings from 353 to 360, where the headers say the dynamic section begins.
  image.resize(dynamic, '\0');
  for (const Elf64_Dyn& entry : entries) append(image, entry);
  return image;
}

void writeElfImageSeeds(const std::filesystem::path& dir) {
  int number = 0;
  for (ElfKind kind : {ElfKind::kPie, ElfKind::kFixed, ElfKind::kLibrary}) {
    writeSeed(dir, number++, smallElf(kind));
  }
}

}  // namespace

// Gives each target a directory of its own, with seed numbers starting at 0 in each.
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 1;
  }
  writeUnpackSeeds(std::filesystem::path(argv[1]) / "unpack");
  writeTemplateSeeds(std::filesystem::path(argv[1]) / "template");
  writeUnpackNameSeeds(std::filesystem::path(argv[1]) / "unpack_name");
  writeElfImageSeeds(std::filesystem::path(argv[1]) / "elf_image");
  return 0;
}
