// onefile pack: writes the launcher and a compressed archive of an application as one file.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "command_line.h"
#include "commands.h"
#include "file_io.h"
#include "format.h"
#include "frame_plan.h"
#include "launcher_choice.h"
#include "library_bundle.h"
#include "program_start.h"
#include "progress.h"
#include "unpack_template.h"

namespace onefile {
namespace {

namespace fs = std::filesystem;

// The two limits differ by spelling: "--level 20" is accepted, while "-20" is refused.
constexpr int kMaxLevel = 22;
constexpr int kMaxFlagLevel = 19;
// Bounds the request; usefulThreads may lower the number further.
constexpr int kMaxThreads = 256;
// Every thread holds a frame in memory while it compresses it.
constexpr int kMaxFrameMib = 1024;
constexpr size_t kMib = size_t{1} << 20;

constexpr cli::OptionSpec kOptions[] = {
    {'o', "output", true},      {'\0', "launcher", true},     {'\0', "level", true},
    {'T', "threads", true},     {'\0', "no-checksum", false}, {'q', "quiet", false},
    {'v', "verbose", false},    {'h', "help", false},         {'\0', "exclude", true},
    {'\0', "unpack-dir", true}, {'\0', "libraries", false},   {'\0', "no-library", true},
    {'\0', "frame-size", true}, {'\0', "arg", true},          {'\0', "env", true},
    {'\0', "target", true},     {'\0', "sysroot", true},
};

/// Everything the pack command was asked to do.
struct PackOptions {
  std::string out;
  std::optional<std::string> launcher;
  const archive::LauncherMachine* target = nullptr;  ///< --target's machine
  std::string sysroot;                               ///< empty without --sysroot
  archive::FrameOptions frames;
  std::optional<size_t> frame_size;  ///< bytes per frame when asked for, 0 = one frame
  bool quiet = false;
  bool verbose = false;
  std::vector<std::string> excludes;
  std::optional<std::string> unpack_dir;
  archive::LaunchSettings launch;
  bool libraries = false;
  // Shell patterns; parsePack refuses them unless libraries is set.
  std::vector<std::string> left_out_libraries;
  archive::Input program;
  // What follows PROGRAM on the command line, in the order given.
  std::vector<archive::Input> inputs;
};

const archive::LauncherMachine* checkedTarget(const std::string& value) {
  const archive::LauncherMachine* machine = archive::machineForTarget(value);
  if (machine != nullptr) return machine;
  std::string known;
  for (const archive::LauncherMachine* each : archive::launcherMachines()) {
    known += (known.empty() ? "" : " or ") + std::string(each->target);
  }
  throw cli::UsageError("unknown --target '" + value + "': " + known);
}

// A template the launcher could never expand would fail every start of the packed file.
std::string checkedUnpackDir(const std::string& value) {
  // The call returns a description of the fault, or nothing for a usable template. Running it
  // during option parsing refuses a bad template before any input is looked at.
  if (const auto fault = archive::unpackTemplateFault(value)) {
    throw cli::UsageError("invalid --unpack-dir template '" + value + "': " + *fault);
  }
  return value;
}

// A setting the launcher could never expand would fail every start of the packed file.
std::string checkedSetting(std::string_view option, const std::string& value,
                           const std::optional<std::string>& fault) {
  if (fault)
    throw cli::UsageError("invalid " + std::string(option) + " '" + value + "': " + *fault);
  return value;
}

// "N" or "NM" is N MiB, "NK" N KiB; 0 is one frame.
size_t parseFrameSize(const std::string& value) {
  const char unit = value.empty() ? '\0' : value.back();
  if (unit != 'K' && unit != 'M') {
    return static_cast<size_t>(cli::parseInt(value, 0, kMaxFrameMib, "--frame-size")) * kMib;
  }
  const size_t scale = unit == 'K' ? 1024 : kMib;
  const int most = kMaxFrameMib * static_cast<int>(kMib / scale);
  return static_cast<size_t>(
             cli::parseInt(value.substr(0, value.size() - 1), 0, most, "--frame-size")) *
         scale;
}

void applyOption(std::string_view name, const std::string& value, PackOptions& options) {
  if (name == "output") {
    options.out = value;
  } else if (name == "launcher") {
    options.launcher = value;
  } else if (name == "target") {
    options.target = checkedTarget(value);
  } else if (name == "sysroot") {
    if (value.empty()) throw cli::UsageError("empty directory for --sysroot");
    options.sysroot = value;
  } else if (name == cli::kLevelOption) {
    options.frames.level = cli::parseInt(value, 1, kMaxFlagLevel, "-N");
  } else if (name == "level") {
    options.frames.level = cli::parseInt(value, 1, kMaxLevel, "--level");
  } else if (name == "threads") {
    options.frames.threads = cli::parseInt(value, 0, kMaxThreads, "--threads");
  } else if (name == "frame-size") {
    options.frame_size = parseFrameSize(value);
  } else if (name == "no-checksum") {
    options.frames.checksum = false;
  } else if (name == "quiet") {
    options.quiet = true;
  } else if (name == "verbose") {
    options.verbose = true;
  } else if (name == "exclude") {
    if (value.empty()) throw cli::UsageError("empty pattern for --exclude");
    options.excludes.push_back(value);
  } else if (name == "unpack-dir") {
    options.unpack_dir = checkedUnpackDir(value);
  } else if (name == "arg") {
    options.launch.arguments.push_back(
        checkedSetting("--arg", value, archive::argumentFault(value)));
  } else if (name == "env") {
    options.launch.variables.push_back(
        checkedSetting("--env", value, archive::variableFault(value)));
  } else if (name == "libraries") {
    options.libraries = true;
  } else if (name == "no-library") {
    if (value.empty()) throw cli::UsageError("empty pattern for --no-library");
    options.left_out_libraries.push_back(value);
  }
}

// "PATH=NAME" puts PATH into the archive as NAME; "\=" stands for a '=' in either part.
archive::Input parseInput(const std::string& arg) {
  // Copies arg character by character into the path and, after the first unescaped '=', into the
  // name. The name stays unset without such a '=', which is different from an empty name: that one
  // is refused below.
  archive::Input input;
  // Points at the half being filled, and moves from path to name at most once.
  std::string* part = &input.path;
  for (size_t i = 0; i < arg.size(); ++i) {
    // Only a backslash directly before '=' is dropped: "a\=b=c" gives the path "a=b" and the name
    // "c", while "a\b" keeps its backslash.
    if (arg[i] == '\\' && i + 1 < arg.size() && arg[i + 1] == '=') {
      *part += arg[++i];
    } else if (arg[i] == '=' && !input.name) {
      // The string has to exist before part can point at it. Since name is set from here on, a
      // later '=' is ordinary text: "x=y=z" gives the path "x" and the name "y=z".
      input.name.emplace();
      part = &*input.name;
    } else {
      *part += arg[i];
    }
  }
  // Trailing slashes are dropped, so "assets=share/" gives the name "share". A name made of
  // slashes alone ends up empty and is refused.
  if (input.name) {
    while (!input.name->empty() && input.name->back() == '/') input.name->pop_back();
    if (input.name->empty()) throw cli::UsageError("no archive name after '=' in '" + arg + "'");
  }
  // Catches "=name" as well as an empty argument.
  if (input.path.empty()) throw cli::UsageError("no path before '=' in '" + arg + "'");
  return input;
}

PackOptions parsePack(const cli::ParsedArgs& parsed) {
  PackOptions options;
  for (const auto& [name, value] : parsed.options) applyOption(name, value, options);
  if (options.out.empty()) throw cli::UsageError("missing -o OUT");
  if (parsed.positional.empty()) throw cli::UsageError("missing PROGRAM");
  if (!options.left_out_libraries.empty() && !options.libraries) {
    throw cli::UsageError("--no-library needs --libraries");
  }
  if (const auto fault = archive::launchSettingsFault(options.launch)) {
    throw cli::UsageError("invalid launch settings: " + *fault);
  }
  options.program = parseInput(parsed.positional.front());
  for (size_t i = 1; i < parsed.positional.size(); ++i) {
    options.inputs.push_back(parseInput(parsed.positional[i]));
  }
  return options;
}

// The launchers are found from this program's own place.
std::string toolPath() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot find this program: " + error.message());
  return self.string();
}

// The launcher for the machine that --target, --launcher or the ELF PROGRAM names.
archive::LauncherChoice chooseLauncher(const PackOptions& options) {
  std::string head;
  try {
    head = archive::readHead(options.program.path, archive::kProgramHeadSize);
  } catch (const std::runtime_error&) {
    // Planning the entries names what is wrong with PROGRAM.
  }
  const archive::LauncherRequest request{options.target, options.launcher};
  // A launcher named by path needs no search for the built-in ones.
  return archive::chooseLauncher(options.program.path, head, request,
                                 options.launcher ? std::string() : toolPath());
}

// More workers than jobs, counted over all frames, would only hold memory; the output is the
// same either way.
int usefulThreads(int requested, uint64_t total, size_t frame_size) {
  // std::min needs both values to have one type, hence the conversion to uint64_t. With 16 workers
  // and 3 jobs the result is 3.
  const uint64_t wanted = static_cast<uint64_t>(archive::workerCount(requested));
  return static_cast<int>(std::min(wanted, archive::jobCount(total, frame_size)));
}

// The order of the tests sets the precedence: -q beats everything, a terminal gets its own style
// with or without -v, and -v matters just when standard error goes elsewhere.
Progress::Style progressStyle(const PackOptions& options) {
  if (options.quiet) return Progress::Style::Off;
  if (isatty(STDERR_FILENO)) return Progress::Style::Terminal;
  return options.verbose ? Progress::Style::Lines : Progress::Style::Off;
}

// The ratio is the application's bytes to the payload's, as list shows it; the launcher's
// bytes are named apart, since they are the same for every application.
void printSummary(const archive::PackCounts& counts, const std::string& out, double seconds) {
  char time[32];
  // Formatting into a buffer leaves the number format of std::cerr as it was; 12.34 seconds
  // becomes "12.3 s".
  std::snprintf(time, sizeof time, "%.1f s", seconds);
  std::cerr << "onefile: packed " << counts.entries
            << (counts.entries == 1 ? " entry, " : " entries, ") << counts.content_bytes
            << " bytes of content into " << counts.payloadBytes() << " bytes of payload (ratio "
            << format::ratio(counts.content_bytes, counts.payloadBytes()) << "), plus "
            << counts.launcher_bytes << " bytes of launcher: " << counts.file_size << " bytes out ("
            << time << "): " << format::printable(out) << "\n";
}

// Packs the libraries with the program, or names those the machine it runs on must have.
std::vector<archive::EntryPathField> planLibraries(std::vector<archive::Source>& sources,
                                                   const PackOptions& options,
                                                   const archive::LauncherMachine& machine,
                                                   const archive::WarningSink& warn) {
  const archive::LibraryTarget target{machine, options.sysroot};
  if (options.libraries) {
    return archive::bundleLibraries(sources, options.left_out_libraries, target);
  }
  const std::vector<std::string> needed = archive::librariesTheTargetMustProvide(sources, target);
  if (needed.empty()) return {};
  std::string names;
  for (const std::string& name : needed) names += (names.empty() ? "" : ", ") + name;
  warn("the program is dynamically linked, so the machine it runs on must provide " + names +
       "; --libraries packs them with it: " + sources.front().path);
  return {};
}

// A script runs with the interpreter its "#!" line names, from the machine it runs on.
void noteScriptInterpreter(const std::vector<archive::Source>& sources) {
  const auto interpreter = archive::scriptInterpreter(
      archive::readHead(sources.front().path, archive::kProgramHeadSize));
  if (!interpreter) return;
  // One that this machine has is taken to be on the machine it runs on as well: "#!/bin/sh"
  // gets no note, nor does a packed input, which this machine has.
  std::error_code error;
  if (fs::exists(*interpreter, error)) return;
  std::cerr << "onefile: pack: note: the program is a script for '"
            << format::printable(*interpreter)
            << "', which must exist where the packed file runs; to carry the interpreter, "
               "pack it as PROGRAM with the script as an input and --arg "
               "'{UNPACK_DIR}/SCRIPT' (and --env for what it needs)\n";
}

int runPack(const std::vector<std::string>& args) {
  const cli::ParsedArgs parsed = cli::parseArgs(args, kOptions, /*level_flags=*/true);
  if (parsed.has("help")) {
    printHelp(kPackCommand);
    return 0;
  }
  PackOptions options = parsePack(parsed);
  const auto start = std::chrono::steady_clock::now();
  const archive::LauncherChoice launcher = chooseLauncher(options);
  const auto warn = [](const std::string& text) {
    std::cerr << "onefile: pack: warning: " << format::printable(text) << "\n";
  };
  auto sources = archive::planEntries(
      options.program, options.inputs, warn,
      archive::PlanOptions{options.excludes, options.out, options.libraries, launcher.machine});
  const auto path_fields = planLibraries(sources, options, *launcher.machine, warn);
  if (!options.quiet) noteScriptInterpreter(sources);
  const uint64_t total = archive::archiveSize(sources);
  options.frames.frame_size = archive::frameSizeFor(total, options.frame_size);
  options.frames.threads = usefulThreads(options.frames.threads, total, options.frames.frame_size);
  Progress progress(progressStyle(options), sources.size(), total);
  const archive::PackCounts counts = archive::writePack(
      sources, launcher.path, options.out, options.frames,
      [&](const archive::PackCounts& now) { progress.update(now); }, options.unpack_dir,
      path_fields, options.launch);
  progress.finish(counts);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (!options.quiet) printSummary(counts, options.out, elapsed.count());
  return 0;
}

}  // namespace

// The help text repeats numbers that the code holds as constants, such as the level limits 19 and
// 22, and lists each option again. A change to the constants or to kOptions has to be made there
// as well.
const Command kPackCommand{
    "pack",
    "onefile pack -o OUT [OPTIONS] PROGRAM[=NAME] [FILE_OR_DIR[=NAME] ...]",
    R"(Writes OUT: the launcher followed by a compressed archive of PROGRAM and the given files
and directories. Running OUT unpacks the archive into a new private directory, runs PROGRAM
from there with OUT's arguments, and removes the directory when PROGRAM ends.

PROGRAM becomes the first entry, under its base name; it must be a regular file with its
owner execute bit. A FILE goes in under its base name; a DIR contributes everything below
it under names relative to DIR (DIR's own name is not part of them). Symbolic links below a
DIR are stored as links, never followed; links named on the command line are followed.
A file's owner execute bit becomes the entry's executable flag. Sockets, devices and fifos
are skipped with a warning; hard links are stored as separate files. PROGRAM found again
below a DIR under its own name is packed once; OUT found below a DIR is skipped with a
warning, OUT named as an input is refused.

The launcher is the one for the machine PROGRAM is built for: an ELF PROGRAM for aarch64
(or 32-bit ARM) gets the aarch64 launcher, one for x86-64 (or 32-bit x86, x32) the x86-64
launcher; a script or any other PROGRAM the x86-64 one, unless --target names the machine.
A --target whose machine does not start an ELF PROGRAM, or that is not the machine of the
--launcher given, is refused naming both machines (status 1, nothing written); so is, with
--libraries, an ELF input built for the other machine.

A PROGRAM that the launcher could not start is packed with a warning: one that is neither
an ELF executable nor a script starting with "#!" (Exec format error), an ELF file that the
launcher's machine does not start, built for another machine or with a file header the
kernel refuses (Exec format error), or a script whose "#!" line ends in a carriage return
(No such file or directory). With --libraries such an ELF PROGRAM is refused.

PATH=NAME puts a file or directory into the archive under NAME instead: a file becomes the
entry NAME, a directory's files go below the directory NAME (build/app-bin=app,
assets=share/assets). NAME may hold '/'; a '=' in PATH or NAME is written '\='.

--exclude PATTERN leaves out every entry whose archive name matches the shell pattern ('*',
'?', '[...]'): a pattern without '/' matches any single name component (--exclude
__pycache__ drops every such directory with its contents, --exclude '*.pyc' every such
file), a pattern with '/' the whole name from its start, '*' staying within a component
(--exclude 'lib/tests'). An excluded directory is not read. Excluding PROGRAM is an error.

--libraries packs the shared libraries that PROGRAM and every ELF program or library among
the inputs need, with the libraries those need in turn, found as the target machine's
dynamic loader finds them (their RPATH and RUNPATH, LD_LIBRARY_PATH, the loader's cache and
directories), and the dynamic loader and the C library, below lib/. With --sysroot DIR,
a root of the target's files (a Debian arm64 root made by debootstrap, a container's
exported file system), they are looked up in DIR: absolute paths and links are taken
inside it, its /etc/ld.so.cache is read, LD_LIBRARY_PATH is not. Without it, x86-64's are
the build machine's own, and aarch64's are looked up in this machine's cross and
multiarch directories (/usr/aarch64-linux-gnu/lib, /lib/aarch64-linux-gnu,
/usr/lib/aarch64-linux-gnu), which Debian's cross compilers and arm64 packages fill. Each program is
rewritten so that the launcher can write the unpack directory's path into its interpreter
and library search path as it unpacks it: the program then loads nothing from the host's
library directories, and the programs it starts are left as they are. A library that
can't be found stops the pack, naming it and the file that needs it. --no-library PATTERN
leaves out the libraries whose names match the shell pattern, to be taken from the machine
the file runs on (graphics drivers: 'libGL*', 'libEGL*', 'libvulkan*', 'libcuda*').
Without --libraries, a dynamically linked PROGRAM is packed with a warning that names the
libraries the machine it runs on must provide.

--unpack-dir TEMPLATE stores where the launcher unpacks, in its template syntax: bytes as
they are, and variables in braces, named in any letter case: {TEMP}, {PROGRAM},
{PROGRAM_BASE}, {PROGRAM_DIR}, {PID}, {HOME}, {CACHE_DIR}, {TIME} ({CACHE_DIR}/myapp, say).
A template without {PID} and {TIME} is a cache kept between runs. A TEMPLATE the launcher
could never expand is refused (status 2): empty, over 1023 bytes, an unknown variable
(also {}), a brace without its partner or inside a variable, or one that does not start
with '/', {TEMP}, {HOME}, {CACHE_DIR} or {PROGRAM_DIR}.

--arg TEXT gives PROGRAM the argument TEXT before the caller's own arguments; repeated, the
arguments go in the order given. --env NAME=VALUE sets NAME in PROGRAM's environment,
replacing a value the caller gave (one variable of the name, where the caller had it) or
adding it. TEXT and VALUE are in the --unpack-dir template syntax, with one more variable:
{UNPACK_DIR}, the absolute path of the directory PROGRAM runs from (the fresh directory,
or the cache's tree), also when TMPDIR is relative (--env DATA={UNPACK_DIR}/share, say).
NAME is taken as it is. argv[0] stays the packed file's path. A setting the launcher could
never expand is refused (status 2): a brace without its partner or inside a variable, an
unknown variable, an --env without '=' or with an empty NAME or a brace in it, NAME set
twice, a TEXT or NAME=VALUE over 1023 bytes, more than 32 --arg or 32 --env. At launch a
setting that can't be expanded ({HOME} without a home directory, results over 64 KiB
together) ends the launch with status 2 before PROGRAM runs.

The output is reproducible: the same inputs give the same bytes on every run, whatever the
thread count (given the same zstd library). Entries after PROGRAM go in byte order of their
names; no times, owners or host names are stored.

Nothing is written when an input is refused (status 1): a PROGRAM that is not a regular
executable file, an input that cannot be read, a name or link target over 1023 bytes, a
name component over 255 bytes, an empty link target, a name used twice, or names that clash
(a file that another entry needs as a directory). A file that is no longer a regular file
when its contents are read is refused, never opened.

OUT is written through a temporary file beside it and renamed into place with mode 0755,
so an interrupted pack (also by SIGINT, SIGTERM or SIGHUP) leaves the old OUT and nothing
else. An existing OUT must be a regular file: a directory, device, fifo or socket is
refused. A symbolic link as OUT is written through: the file it names is replaced, the
link stays.

Options:
  -o, --output OUT     the file to write
  --exclude PATTERN    leave out the entries whose names match PATTERN; repeatable
  --target MACHINE     x86_64 or aarch64: the machine to pack for (default: the ELF
                       PROGRAM's, else x86_64)
  --launcher PATH      the launcher to put in front (default: the machine's launcher,
                       'launcher' (x86-64) or 'launcher-aarch64' beside onefile, else in
                       ../lib/onefile from onefile's directory); it must carry the
                       launcher's note (its version), which strip keeps
  --sysroot DIR        with --libraries, find the target machine's libraries in DIR
  -1 .. -19            compression level (default 19)
  --level N            compression level 1..22; 20 and up need much more memory
  -T, --threads N      compression threads, 0 = one per core (default 0); never changes
                       the output
  --frame-size SIZE    archive bytes per zstd frame: N or NM MiB, NK KiB, 0 = one frame
                       (default: one frame up to 64 MiB, else frames of one size, at most
                       12 MiB, see below); frames let the launcher decode on several cores,
                       and each cut costs a little size
  --no-checksum        leave the content checksum out of the frames (by default a damaged
                       file is caught while it unpacks)
  --libraries          pack the shared libraries, the C library and the dynamic loader
                       the programs need, and run the programs with them
  --no-library PATTERN leave out the libraries whose names match PATTERN; repeatable
  --unpack-dir TEMPLATE
                       where the launcher unpacks; a template without {PID} and {TIME}
                       is a cache kept between runs
  --arg TEXT           an argument given to PROGRAM before the caller's; repeatable
  --env NAME=VALUE     a variable set in PROGRAM's environment; repeatable
  -q, --quiet          no progress, no summary line
  -v, --verbose        show progress also when standard error is not a terminal
  -h, --help           show this text

An archive of at most 64 MiB stays one frame; a larger one is cut into as few zstd frames
of one size as hold it in frames of at most 12 MiB (the frames beyond 1024 that the
launcher decodes ahead make them larger): 100 MiB is 9 frames of 11.1 MiB, 1 GiB 86 frames
of 11.9 MiB; or into frames of the --frame-size given. The frames are independent, so
the launcher can decode them on several cores, and they compress at once on the threads;
a repeat across a cut is not found, which costs a little size. Each frame has a window of
128 MiB (the most the launcher decodes), or of its own size when that is smaller, and
long-distance matching, and records its size and its own checksum. With --unpack-dir, a
settings frame comes first: a zstd skippable frame that holds TEMPLATE and a key, the
SHA-256 digest of the compressed archive after it. With --libraries, a second skippable
frame lists the places in the programs that hold the unpack directory's path; with --arg or
--env, a third holds the launch settings. Progress shows on a terminal as one line
redrawn five times a second (bytes read, bytes compressed so far); a one-line summary
follows unless -q: the content's bytes, the payload's bytes and their ratio, and the bytes
the launcher adds.

Exit status: 0 packed, 1 an input was refused or could not be read or written, 2 wrong usage.
)",
    runPack,
};

}  // namespace onefile
