#include "elf_image.h"

#include <elf.h>
#include <gelf.h>
#include <libelf.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace archive {
namespace {

// Every message this module gives, in one place.
namespace text {
constexpr char kPrefix[] = "ELF image: ";
constexpr char kTruncatedHeader[] = "the file header is cut short";
constexpr char kUnreadable[] = "libelf cannot read it";
constexpr char kSegmentSize[] = "program header entries of an unexpected size";
constexpr char kSegmentsOutside[] = "the program headers lie outside the file";
constexpr char kSectionsOutside[] = "the section headers lie outside the file";
constexpr char kSegmentOutside[] = "a segment lies outside the file";
constexpr char kUnterminatedInterpreter[] = "the interpreter path has no terminator";
constexpr char kEmptyInterpreter[] = "the interpreter path is empty";
constexpr char kDynamicUnmapped[] = "the dynamic section lies outside the loaded segments";
constexpr char kDynamicUnterminated[] = "the dynamic section has no end entry";
constexpr char kNoStringTable[] = "the dynamic section names strings but no string table";
constexpr char kStringTableUnmapped[] = "the string table lies outside the loaded segments";
constexpr char kStringUnmapped[] = "a dynamic string lies outside the loaded segments";
constexpr char kUnterminatedString[] = "a dynamic string has no terminator";
constexpr char kNotElf[] = "not an ELF64 file of the machine packed for";
constexpr char kNotProgram[] = "not a program: a shared library or a static executable";
constexpr char kTwoInterpreters[] = "more than one interpreter";
constexpr char kTwoDynamics[] = "more than one dynamic section";
constexpr char kNoDynamic[] = "no dynamic section";
constexpr char kNoLoad[] = "no loaded segment";
constexpr char kNoStrtabToPoint[] = "no string table for the search path";
constexpr char kLongInterpreter[] = "the interpreter path does not fit its field";
constexpr char kOddFirstLoad[] = "the first loaded segment's address and offset do not match";
constexpr char kFarMemory[] = "the memory image reaches too far past the file's end";
constexpr char kTooManySegments[] = "too many program headers";
constexpr char kStringsInHeaders[] =
    "its dynamic strings lie in headers that the rewriting changes";
}  // namespace text

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(text::kPrefix) + what);
}

// How far past the file's end the new segment may go to clear the memory image (its
// uninitialized data): the file is padded with zeros up to there.
constexpr uint64_t kMaxPadding = uint64_t{256} << 20;

// libelf's reading handle of an image in memory, ended with the object.
class ElfHandle {
 public:
  explicit ElfHandle(std::string_view image) {
    static const unsigned version = elf_version(EV_CURRENT);
    (void)version;
    // A native-order ELF64 image in memory is only read, never converted in place.
    elf_ = elf_memory(const_cast<char*>(image.data()), image.size());
    if (elf_ == nullptr) fail(text::kUnreadable);
  }
  ~ElfHandle() { elf_end(elf_); }
  ElfHandle(const ElfHandle&) = delete;
  ElfHandle& operator=(const ElfHandle&) = delete;
  Elf* get() const { return elf_; }

 private:
  Elf* elf_ = nullptr;
};

// Whether `image` is an ELF file of the one kind the machine's loader takes: its own ELF64,
// little-endian. Throws when it says so but is too short to hold its header.
bool isMachineElf64(std::string_view image, const LauncherMachine& target) {
  if (image.size() < EI_NIDENT || image.compare(0, SELFMAG, ELFMAG) != 0) return false;
  if (image[EI_CLASS] != ELFCLASS64 || image[EI_DATA] != ELFDATA2LSB) return false;
  constexpr size_t kMachineEnd = offsetof(Elf64_Ehdr, e_machine) + sizeof(Elf64_Half);
  if (image.size() < kMachineEnd) fail(text::kTruncatedHeader);
  uint16_t machine;
  memcpy(&machine, image.data() + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
  if (machine != target.starts.front().machine) return false;
  if (image.size() < sizeof(Elf64_Ehdr)) fail(text::kTruncatedHeader);
  return true;
}

bool rangeInside(uint64_t offset, uint64_t size, uint64_t limit) {
  return offset <= limit && size <= limit - offset;
}

// The parts of an image the loader reads, bounds checked.
struct Parsed {
  uint64_t page_size = 0;  // the largest page of the machine's kernels
  GElf_Ehdr header{};
  std::vector<GElf_Phdr> segments;
  std::optional<size_t> interpreter_segment;
  size_t interpreter_count = 0;
  std::optional<size_t> dynamic_segment;
  size_t dynamic_count = 0;
  uint64_t dynamic_offset = 0;     // file offset of the dynamic entries
  std::vector<GElf_Dyn> dynamic;   // up to, not including, the end entry
  std::optional<uint64_t> strtab;  // DT_STRTAB's address
  std::string interpreter;
};

void readSegments(Elf* elf, std::string_view image, Parsed& parsed) {
  size_t count = 0;
  if (elf_getphdrnum(elf, &count) != 0) fail(text::kSegmentsOutside);
  if (count > 0 && parsed.header.e_phentsize != sizeof(Elf64_Phdr)) fail(text::kSegmentSize);
  for (size_t i = 0; i < count; ++i) {
    GElf_Phdr segment;
    if (gelf_getphdr(elf, static_cast<int>(i), &segment) == nullptr) fail(text::kSegmentsOutside);
    if (segment.p_filesz > 0 && !rangeInside(segment.p_offset, segment.p_filesz, image.size())) {
      fail(text::kSegmentOutside);
    }
    parsed.segments.push_back(segment);
  }
}

// The loader never reads the section headers, but a table cut short marks a damaged file.
// libelf takes such a table for none, so the bounds are checked here.
void checkSections(std::string_view image, const GElf_Ehdr& header) {
  if (header.e_shoff == 0) return;
  if (header.e_shentsize != sizeof(Elf64_Shdr) ||
      !rangeInside(header.e_shoff, sizeof(Elf64_Shdr), image.size())) {
    fail(text::kSectionsOutside);
  }
  uint64_t count = header.e_shnum;
  // With many sections, the first one's size holds their count.
  if (count == 0) {
    memcpy(&count, image.data() + header.e_shoff + offsetof(Elf64_Shdr, sh_size), sizeof count);
  }
  if (count > image.size() / sizeof(Elf64_Shdr) ||
      !rangeInside(header.e_shoff, count * sizeof(Elf64_Shdr), image.size())) {
    fail(text::kSectionsOutside);
  }
}

// The file offset that holds [address, address + size) of the memory image, through the
// file part of a loaded segment; nothing when no segment holds all of it.
std::optional<uint64_t> fileOffsetOf(const std::vector<GElf_Phdr>& segments, uint64_t address,
                                     uint64_t size) {
  for (const GElf_Phdr& segment : segments) {
    if (segment.p_type != PT_LOAD || address < segment.p_vaddr) continue;
    uint64_t into = address - segment.p_vaddr;
    if (rangeInside(into, size, segment.p_filesz)) return segment.p_offset + into;
  }
  return std::nullopt;
}

// The loaded segment's bytes from `address` on, up to the end of its file part.
std::string_view mappedFrom(std::string_view image, const std::vector<GElf_Phdr>& segments,
                            uint64_t address) {
  for (const GElf_Phdr& segment : segments) {
    if (segment.p_type != PT_LOAD || address < segment.p_vaddr) continue;
    uint64_t into = address - segment.p_vaddr;
    if (into < segment.p_filesz) {
      return image.substr(segment.p_offset + into, segment.p_filesz - into);
    }
  }
  fail(text::kStringUnmapped);
}

void readInterpreter(std::string_view image, Parsed& parsed) {
  for (size_t i = 0; i < parsed.segments.size(); ++i) {
    if (parsed.segments[i].p_type != PT_INTERP) continue;
    // The kernel takes the first; the others are refused where they matter.
    if (parsed.interpreter_count++ > 0) continue;
    parsed.interpreter_segment = i;
    const GElf_Phdr& segment = parsed.segments[i];
    if (segment.p_filesz == 0) fail(text::kUnterminatedInterpreter);
    std::string_view field = image.substr(segment.p_offset, segment.p_filesz);
    size_t end = field.find('\0');
    if (end == std::string_view::npos) fail(text::kUnterminatedInterpreter);
    if (end == 0) fail(text::kEmptyInterpreter);
    parsed.interpreter = field.substr(0, end);
  }
}

// The loader reads the dynamic section at its address; its size bounds the entries here.
void readDynamic(Elf* elf, Parsed& parsed) {
  for (size_t i = 0; i < parsed.segments.size(); ++i) {
    if (parsed.segments[i].p_type == PT_DYNAMIC && parsed.dynamic_count++ == 0) {
      parsed.dynamic_segment = i;
    }
  }
  if (!parsed.dynamic_segment) return;
  const GElf_Phdr& segment = parsed.segments[*parsed.dynamic_segment];
  if (segment.p_filesz < sizeof(Elf64_Dyn)) fail(text::kDynamicUnterminated);
  std::optional<uint64_t> offset = fileOffsetOf(parsed.segments, segment.p_vaddr, segment.p_filesz);
  if (!offset) fail(text::kDynamicUnmapped);
  parsed.dynamic_offset = *offset;
  Elf_Data* data =
      elf_getdata_rawchunk(elf, static_cast<int64_t>(*offset), segment.p_filesz, ELF_T_DYN);
  if (data == nullptr) fail(text::kDynamicUnmapped);
  size_t count = data->d_size / sizeof(Elf64_Dyn);
  for (size_t i = 0; i < count; ++i) {
    GElf_Dyn entry;
    if (gelf_getdyn(data, static_cast<int>(i), &entry) == nullptr) fail(text::kDynamicUnmapped);
    if (entry.d_tag == DT_NULL) return;
    if (entry.d_tag == DT_STRTAB) parsed.strtab = entry.d_un.d_ptr;
    parsed.dynamic.push_back(entry);
  }
  fail(text::kDynamicUnterminated);
}

Parsed parse(std::string_view image, const LauncherMachine& machine) {
  ElfHandle elf(image);
  Parsed parsed;
  parsed.page_size = machine.max_page_size;
  if (gelf_getehdr(elf.get(), &parsed.header) == nullptr) fail(text::kTruncatedHeader);
  readSegments(elf.get(), image, parsed);
  checkSections(image, parsed.header);
  readInterpreter(image, parsed);
  readDynamic(elf.get(), parsed);
  return parsed;
}

// Strings of the dynamic section, read as the loader reads them: at the string table's
// address plus the value, with no bound but the memory image. Within DT_STRSZ a string
// must also end inside the table; a value past it (the search path field of a rewritten
// program) is read up to the end of the loaded segment that holds it.
class DynamicStrings {
 public:
  DynamicStrings(std::string_view image, const Parsed& parsed) : image_(image), parsed_(parsed) {
    if (!parsed.strtab) return;
    for (const GElf_Dyn& entry : parsed.dynamic) {
      if (entry.d_tag == DT_STRSZ) size_ = entry.d_un.d_val;
    }
    if (!fileOffsetOf(parsed.segments, *parsed.strtab, size_)) fail(text::kStringTableUnmapped);
  }

  std::string at(uint64_t value) const {
    if (!parsed_.strtab) fail(text::kNoStringTable);
    if (*parsed_.strtab + value < *parsed_.strtab) fail(text::kStringUnmapped);
    std::string_view rest = mappedFrom(image_, parsed_.segments, *parsed_.strtab + value);
    if (value < size_) rest = rest.substr(0, size_ - value);
    size_t end = rest.find('\0');
    if (end == std::string_view::npos) fail(text::kUnterminatedString);
    return std::string(rest.substr(0, end));
  }

 private:
  std::string_view image_;
  const Parsed& parsed_;
  uint64_t size_ = 0;
};

bool isProgram(const Parsed& parsed, const ElfInfo& info, uint64_t flags_1) {
  if (!parsed.interpreter_segment) return false;
  return parsed.header.e_type == ET_EXEC || (flags_1 & DF_1_PIE) != 0 || info.soname.empty();
}

ElfInfo describe(std::string_view image, const Parsed& parsed) {
  ElfInfo info;
  info.interpreter = parsed.interpreter;
  DynamicStrings strings(image, parsed);
  uint64_t flags_1 = 0;
  for (const GElf_Dyn& entry : parsed.dynamic) {
    switch (entry.d_tag) {
      case DT_NEEDED:
        info.needed.push_back(strings.at(entry.d_un.d_val));
        break;
      case DT_SONAME:
        info.soname = strings.at(entry.d_un.d_val);
        break;
      case DT_RPATH:
        info.rpath = strings.at(entry.d_un.d_val);
        break;
      case DT_RUNPATH:
        info.runpath = strings.at(entry.d_un.d_val);
        break;
      case DT_FLAGS_1:
        flags_1 = entry.d_un.d_val;
        break;
    }
  }
  info.program = isProgram(parsed, info, flags_1);
  return info;
}

Parsed parseMachineElf64(std::string_view image, const LauncherMachine& machine) {
  if (!isMachineElf64(image, machine)) fail(text::kNotElf);
  return parse(image, machine);
}

// ---- Rewriting a program ----------------------------------------------------------------

uint64_t alignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

void checkRewritable(const Parsed& parsed) {
  if (parsed.interpreter_count > 1) fail(text::kTwoInterpreters);
  if (parsed.dynamic_count > 1) fail(text::kTwoDynamics);
  if (!parsed.dynamic_segment) fail(text::kNoDynamic);
  if (!parsed.strtab) fail(text::kNoStrtabToPoint);
  if (parsed.interpreter.size() >= kInterpreterFieldSize) fail(text::kLongInterpreter);
  if (parsed.segments.size() + 1 >= PN_XNUM) fail(text::kTooManySegments);
}

// Where the new segment goes: its address minus its offset is the first loaded segment's
// (the kernels that compute the program headers' address from e_phoff assume so), page
// aligned, above the memory image and at or past the file's end.
struct Placement {
  uint64_t offset = 0;
  uint64_t address = 0;
};

Placement placeSegment(const Parsed& parsed, uint64_t file_size) {
  auto first = std::find_if(parsed.segments.begin(), parsed.segments.end(),
                            [](const GElf_Phdr& s) { return s.p_type == PT_LOAD; });
  if (first == parsed.segments.end()) fail(text::kNoLoad);
  if (first->p_vaddr < first->p_offset ||
      (first->p_vaddr - first->p_offset) % parsed.page_size != 0) {
    fail(text::kOddFirstLoad);
  }
  uint64_t bias = first->p_vaddr - first->p_offset;
  uint64_t memory_end = 0;
  for (const GElf_Phdr& segment : parsed.segments) {
    uint64_t end = segment.p_vaddr + segment.p_memsz;
    if (end < segment.p_vaddr) fail(text::kFarMemory);
    memory_end = std::max(memory_end, end);
  }
  uint64_t file_end = memory_end > bias ? std::max(memory_end - bias, file_size) : file_size;
  if (file_end - file_size > kMaxPadding) fail(text::kFarMemory);
  uint64_t offset = alignUp(file_end, parsed.page_size);
  // Room for the segment itself, which takes well under a page per program header.
  if (offset + bias < bias ||
      offset + bias + uint64_t{PN_XNUM} * parsed.page_size < offset + bias) {
    fail(text::kFarMemory);
  }
  return {offset, offset + bias};
}

// The new segment's contents, in order: program headers, interpreter field, search path
// field, dynamic section.
struct SegmentLayout {
  Placement at;
  uint64_t headers_size = 0;
  uint64_t interpreter = 0;  // offsets from the segment's start
  uint64_t search_path = 0;
  uint32_t search_path_size = 0;
  uint64_t dynamic = 0;
  uint64_t dynamic_size = 0;
  uint64_t size = 0;
};

SegmentLayout layOut(const Parsed& parsed, Placement at, size_t search_suffix_size) {
  SegmentLayout layout;
  layout.at = at;
  layout.headers_size = (parsed.segments.size() + 1) * sizeof(Elf64_Phdr);
  layout.interpreter = layout.headers_size;
  layout.search_path = layout.interpreter + kInterpreterFieldSize;
  layout.search_path_size = kSearchPathRoom + static_cast<uint32_t>(search_suffix_size);
  layout.dynamic = alignUp(layout.search_path + layout.search_path_size, 8);
  // The entries kept, the search path and the end entry.
  size_t kept = std::count_if(parsed.dynamic.begin(), parsed.dynamic.end(), [](const GElf_Dyn& e) {
    return e.d_tag != DT_RPATH && e.d_tag != DT_RUNPATH;
  });
  layout.dynamic_size = (kept + 2) * sizeof(Elf64_Dyn);
  layout.size = layout.dynamic + layout.dynamic_size;
  return layout;
}

GElf_Phdr segmentAt(uint32_t type, uint32_t flags, const SegmentLayout& layout, uint64_t start,
                    uint64_t size, uint64_t alignment) {
  GElf_Phdr segment{};
  segment.p_type = type;
  segment.p_flags = flags;
  segment.p_offset = layout.at.offset + start;
  segment.p_vaddr = segment.p_paddr = layout.at.address + start;
  segment.p_filesz = segment.p_memsz = size;
  segment.p_align = alignment;
  return segment;
}

// The old headers with the program headers, the interpreter and the dynamic section moved
// into the new segment, which is loaded after the last loaded segment (the loaded ones stay
// in ascending address order, PT_PHDR and PT_INTERP before them).
std::vector<Elf64_Phdr> newSegments(const Parsed& parsed, const SegmentLayout& layout) {
  size_t last_load = 0;
  for (size_t i = 0; i < parsed.segments.size(); ++i) {
    if (parsed.segments[i].p_type == PT_LOAD) last_load = i;
  }
  std::vector<Elf64_Phdr> segments;
  for (size_t i = 0; i < parsed.segments.size(); ++i) {
    GElf_Phdr segment = parsed.segments[i];
    if (segment.p_type == PT_PHDR) {
      segment = segmentAt(PT_PHDR, PF_R, layout, 0, layout.headers_size, 8);
    } else if (segment.p_type == PT_INTERP) {
      segment = segmentAt(PT_INTERP, PF_R, layout, layout.interpreter, kInterpreterFieldSize, 1);
    } else if (segment.p_type == PT_DYNAMIC) {
      segment = segmentAt(PT_DYNAMIC, PF_R | PF_W, layout, layout.dynamic, layout.dynamic_size, 8);
    }
    segments.push_back(segment);
    // Writable: the loader records its debugging state in the dynamic section and, on
    // x86-64 and aarch64, relocates the address entries in place. Aligned to the largest
    // page, so that no page of it holds the memory image's end.
    if (i == last_load) {
      segments.push_back(segmentAt(PT_LOAD, PF_R | PF_W, layout, 0, layout.size, parsed.page_size));
    }
  }
  return segments;
}

// The dynamic section without DT_RUNPATH, with a DT_RPATH whose value takes the string
// table's address to the search path field. The field lies past the end DT_STRSZ gives,
// and DT_STRSZ can't grow to reach it: the table would then claim the other segments and
// the gaps between them. It need not: the loader reads a search path at the table's
// address plus the value without looking at DT_STRSZ.
std::vector<Elf64_Dyn> newDynamic(const Parsed& parsed, uint64_t search_path_address) {
  std::vector<Elf64_Dyn> entries;
  bool placed = false;
  Elf64_Dyn search_path{DT_RPATH, {search_path_address - *parsed.strtab}};
  for (const GElf_Dyn& entry : parsed.dynamic) {
    if (entry.d_tag == DT_RPATH || entry.d_tag == DT_RUNPATH) {
      if (!placed) entries.push_back(search_path);
      placed = true;
      continue;
    }
    entries.push_back({entry.d_tag, {entry.d_un.d_val}});
  }
  if (!placed) entries.push_back(search_path);
  entries.push_back({DT_NULL, {0}});
  return entries;
}

template <typename T>
void put(std::string& image, uint64_t offset, const T& value) {
  memcpy(image.data() + offset, &value, sizeof value);
}

template <typename T>
void putAll(std::string& image, uint64_t offset, const std::vector<T>& values) {
  memcpy(image.data() + offset, values.data(), values.size() * sizeof(T));
}

// Section headers follow the moves so that tools still make sense of the file: .dynamic by
// its type, .interp by the place it had.
void moveSections(std::string& image, uint64_t old_size, const Parsed& parsed,
                  const SegmentLayout& layout) {
  const GElf_Phdr& interpreter = parsed.segments[*parsed.interpreter_segment];
  uint64_t table = parsed.header.e_shoff;
  uint64_t count = table == 0 ? 0 : parsed.header.e_shnum;
  if (!rangeInside(table, count * sizeof(Elf64_Shdr), old_size)) return;
  for (uint64_t i = 0; i < count; ++i) {
    Elf64_Shdr section;
    memcpy(&section, image.data() + table + i * sizeof section, sizeof section);
    uint64_t start = 0, size = 0;
    if (section.sh_type == SHT_DYNAMIC) {
      start = layout.dynamic, size = layout.dynamic_size;
    } else if (section.sh_type == SHT_PROGBITS && section.sh_addr == interpreter.p_vaddr &&
               section.sh_size == interpreter.p_filesz && section.sh_addr != 0) {
      start = layout.interpreter, size = kInterpreterFieldSize;
    } else {
      continue;
    }
    section.sh_offset = layout.at.offset + start;
    section.sh_addr = layout.at.address + start;
    section.sh_size = size;
    put(image, table + i * sizeof section, section);
  }
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string oldSearchPath(const ElfInfo& info) {
  if (info.runpath) return *info.runpath;
  return info.rpath.value_or("");
}

RewrittenImage rewrite(std::string_view image, const Parsed& parsed, const ElfInfo& info,
                       const std::string& library_dir) {
  std::string old_path = oldSearchPath(info);
  std::string suffix = "/" + library_dir + (old_path.empty() ? "" : ":" + old_path);
  SegmentLayout layout = layOut(parsed, placeSegment(parsed, image.size()), suffix.size());
  std::string out(image);
  out.resize(layout.at.offset + layout.size, '\0');
  uint64_t base = layout.at.offset;
  putAll(out, base, newSegments(parsed, layout));
  out.replace(base + layout.interpreter, parsed.interpreter.size(), parsed.interpreter);
  out.replace(base + layout.search_path, old_path.size(), old_path);
  putAll(out, base + layout.dynamic, newDynamic(parsed, layout.at.address + layout.search_path));
  Elf64_Ehdr header;
  memcpy(&header, out.data(), sizeof header);
  header.e_phoff = base;
  header.e_phnum = static_cast<uint16_t>(parsed.segments.size() + 1);
  put(out, 0, header);
  moveSections(out, image.size(), parsed, layout);
  return {std::move(out),
          {{base + layout.interpreter, kInterpreterFieldSize,
            "/" + library_dir + "/" + baseName(parsed.interpreter)},
           {base + layout.search_path, layout.search_path_size, suffix}}};
}

}  // namespace

std::optional<ElfInfo> readElf(std::string_view image, const LauncherMachine& machine) {
  if (!isMachineElf64(image, machine)) return std::nullopt;
  return describe(image, parse(image, machine));
}

// The rewriting changes headers in place; a string the loader reads from them (a file
// made so on purpose) would name something else afterwards.
void requireSameNames(const ElfInfo& before, std::string_view rewritten,
                      const std::optional<std::string>& rpath, const LauncherMachine& machine) {
  const ElfInfo after = describe(rewritten, parse(rewritten, machine));
  if (after.interpreter != before.interpreter || after.needed != before.needed ||
      after.soname != before.soname || after.runpath || after.rpath != rpath) {
    fail(text::kStringsInHeaders);
  }
}

RewrittenImage bundleProgram(std::string_view image, const std::string& library_dir,
                             const LauncherMachine& machine) {
  Parsed parsed = parseMachineElf64(image, machine);
  ElfInfo info = describe(image, parsed);
  if (!info.program) fail(text::kNotProgram);
  checkRewritable(parsed);
  RewrittenImage rewritten = rewrite(image, parsed, info, library_dir);
  requireSameNames(info, rewritten.image, oldSearchPath(info), machine);
  return rewritten;
}

std::string bundleLibrary(std::string_view image, const LauncherMachine& machine) {
  std::string out(image);
  if (!isMachineElf64(image, machine)) return out;
  Parsed parsed = parse(image, machine);
  ElfInfo info = describe(image, parsed);
  if (!info.runpath) return out;
  // Both entries get the DT_RUNPATH's text: it was the one the loader used.
  uint64_t runpath_value = 0;
  for (const GElf_Dyn& entry : parsed.dynamic) {
    if (entry.d_tag == DT_RUNPATH) runpath_value = entry.d_un.d_val;
  }
  for (size_t i = 0; i < parsed.dynamic.size(); ++i) {
    if (parsed.dynamic[i].d_tag != DT_RUNPATH && parsed.dynamic[i].d_tag != DT_RPATH) continue;
    Elf64_Dyn entry{DT_RPATH, {runpath_value}};
    put(out, parsed.dynamic_offset + i * sizeof entry, entry);
  }
  requireSameNames(info, out, info.runpath, machine);
  return out;
}

}  // namespace archive
