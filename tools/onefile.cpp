// onefile: packs a program and its files behind the launcher as one executable.

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive_writer.h"

namespace {

// Goes to standard output when help is asked for, and to standard error after a usage error.
constexpr const char* kUsage =
    "usage: onefile pack -o OUT [--launcher PATH] [-1..-19 | --level N] [-T N | --threads N]\n"
    "                    [--no-checksum] [-q] PROGRAM [FILE_OR_DIR ...]\n"
    "\n"
    "Writes OUT: the launcher followed by a compressed archive holding PROGRAM and the\n"
    "given files, and the contents of the given directories.\n"
    "\n"
    "  -o OUT            file to write (mode 0755, replaced atomically)\n"
    "  --launcher PATH   launcher to prepend (default: 'launcher' beside this program)\n"
    "  -1 .. -19         compression level (default 19)\n"
    "  --level N         compression level 1..22\n"
    "  -T, --threads N   compression threads, 0 = one per core (default 0)\n"
    "  --no-checksum     leave out the frame checksum\n"
    "  -q                no summary line\n"
    "  --help            show this text\n";

/// Bad command line: reported with the usage text and exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// Everything the pack command was asked to do.
struct PackOptions {
  // Empty stands for not given, so an explicit empty value after -o is also reported as missing.
  std::string out;
  std::optional<std::string> launcher;
  archive::FrameOptions frames;
  bool quiet = false;
  bool help = false;
  std::vector<std::string> positional;
};

// Accepts only a whole decimal number within low..high, both included. from_chars skips no spaces
// and takes no '+', the comparison with end refuses "12x", and a value too large for int comes
// back as an error instead of wrapping.
int parseNumber(const std::string& text, int low, int high, const std::string& option) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || value < low || value > high) {
    throw UsageError("invalid value for " + option + ": '" + text + "' (expected " +
                     std::to_string(low) + ".." + std::to_string(high) + ")");
  }
  return value;
}

/// Walks the arguments, handing out option values.
class Args {
 public:
  explicit Args(std::vector<std::string> args) : args_(std::move(args)) {}
  bool done() const { return index_ >= args_.size(); }
  // Call only while done() is false, as there is no bounds check. The reference points into args_,
  // which does not change while arguments are handed out, so an option's name stays valid after
  // its value has been fetched.
  const std::string& next() { return args_[index_++]; }
  const std::string& valueFor(const std::string& option) {
    if (done()) throw UsageError("option " + option + " needs a value");
    return next();
  }

 private:
  std::vector<std::string> args_;
  size_t index_ = 0;
};

bool isLevelFlag(const std::string& arg) {
  // True for '-' followed by digits only: "-19" matches, "-" is too short and "-1x" fails at the
  // 'x'. The range is left to parseNumber, which refuses "-0" and "-20"; levels 20 to 22 are
  // reachable only through --level.
  return arg.size() >= 2 && arg[0] == '-' && arg.find_first_not_of("0123456789", 1) == arg.npos;
}

void parseOption(const std::string& arg, Args& args, PackOptions& options) {
  if (arg == "-o") {
    options.out = args.valueFor(arg);
  } else if (arg == "--launcher") {
    options.launcher = args.valueFor(arg);
  } else if (arg == "--level") {
    options.frames.level = parseNumber(args.valueFor(arg), 1, 22, arg);
  } else if (isLevelFlag(arg)) {
    options.frames.level = parseNumber(arg.substr(1), 1, 19, "level");
  } else if (arg == "-T" || arg == "--threads") {
    options.frames.threads = parseNumber(args.valueFor(arg), 0, 256, arg);
  } else if (arg == "--no-checksum") {
    options.frames.checksum = false;
  } else if (arg == "-q") {
    options.quiet = true;
  } else if (arg == "-h" || arg == "--help") {
    options.help = true;
  } else {
    throw UsageError("unknown option " + arg);
  }
}

// Options and positional arguments may be mixed, and a repeated option overwrites the earlier
// value. The first "--" turns everything after it into positionals, including names that start
// with '-' or another "--". A lone "-" is a positional as well.
PackOptions parsePack(Args args) {
  PackOptions options;
  bool options_done = false;
  while (!args.done()) {
    const std::string& arg = args.next();
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      parseOption(arg, args, options);
    } else {
      options.positional.push_back(arg);
    }
  }
  // Comes before the required arguments are checked, so "pack --help" works without -o or PROGRAM.
  if (options.help) return options;
  if (options.out.empty()) throw UsageError("missing -o OUT");
  if (options.positional.empty()) throw UsageError("missing PROGRAM");
  return options;
}

std::string defaultLauncher() {
  std::error_code error;
  // On Linux this link names the running executable itself, so the launcher is found beside the
  // real binary even when the command was started through PATH or a symbolic link.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw std::runtime_error("cannot find this program: " + error.message());
  return (self.parent_path() / "launcher").string();
}

// Checked before compressing, which can take minutes, rather than when writing.
void requireLauncher(const std::string& path) {
  struct stat st {};
  // stat follows links, so the launcher may be given as a symbolic link to a regular file.
  if (stat(path.c_str(), &st) != 0) {
    throw std::runtime_error("cannot read launcher " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw std::runtime_error("launcher is not a regular file: " + path);
}

// Runs the stages in order, dropping each large buffer once the next one has been built from it.
// It relies on parsePack having ensured at least one positional, the program; the others are the
// inputs.
void pack(const PackOptions& options) {
  const std::string launcher = options.launcher ? *options.launcher : defaultLauncher();
  requireLauncher(launcher);
  const std::vector<std::string> inputs(options.positional.begin() + 1, options.positional.end());
  auto entries = archive::collectEntries(
      options.positional.front(), inputs,
      [](const std::string& warning) { std::cerr << "onefile: warning: " << warning << "\n"; });
  // Taken now because entries is emptied before the summary is printed.
  const size_t count = entries.size();
  std::string raw = archive::encodeArchive(entries);
  entries = {};  // the contents now live in raw; do not hold them twice
  const size_t bytes_in = raw.size();
  const std::string payload = archive::makePayload(archive::compressStream(raw, options.frames));
  raw = {};
  archive::writePackedFile(launcher, options.out, payload);
  if (!options.quiet) {
    // The two sizes cover different things: bytes in is the encoded archive with its names and
    // headers, while bytes out is the finished file, launcher included.
    std::cerr << "onefile: packed " << count << (count == 1 ? " entry, " : " entries, ") << bytes_in
              << " bytes in, " << std::filesystem::file_size(options.out)
              << " bytes out: " << options.out << "\n";
  }
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError("missing command");
  if (args[0] == "-h" || args[0] == "--help") {
    std::cout << kUsage;
    return 0;
  }
  if (args[0] != "pack") throw UsageError("unknown command " + args[0]);
  // Parsed outside the try block below on purpose: UsageError is also a std::exception, and caught
  // there it would end with status 1 and no usage text instead of reaching main.
  const PackOptions options = parsePack(Args({args.begin() + 1, args.end()}));
  if (options.help) {
    std::cout << kUsage;
    return 0;
  }
  try {
    // Failures while packing are reported in one line with status 1, apart from the status 2 that
    // main returns for a bad command line.
    pack(options);
  } catch (const std::exception& error) {
    std::cerr << "onefile: pack: " << error.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& error) {
    std::cerr << "onefile: " << error.what() << "\n" << kUsage;
    return 2;
  }
}
