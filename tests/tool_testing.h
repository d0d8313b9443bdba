// What the tests of the packing side share: frames that compress fast, and
// running the onefile tool.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "support/subprocess.h"

namespace tool_testing {

/// Frame options for tests that do not measure compression: level 1, one thread.
inline archive::FrameOptions fastFrames() {
  archive::FrameOptions options;
  options.level = 1;
  options.threads = 1;
  return options;
}

/// Returns value as `width` little-endian bytes.
inline std::string littleEndian(uint64_t value, size_t width) {
  std::string out;
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

/// `frame`, one zstd frame whose header holds a 2- or 4-byte content size (contents of 256
/// bytes to 4 GiB), declaring `size` instead, which must fit the same field.
inline std::string withDeclaredSize(std::string frame, uint32_t size) {
  const auto descriptor = static_cast<unsigned char>(frame.at(4));
  const unsigned field = descriptor >> 6;
  EXPECT_TRUE(field == 1 || field == 2) << "not a 2- or 4-byte content size";
  const size_t dictionary_bytes[] = {0, 1, 2, 4};
  const bool window_descriptor = (descriptor & 0x20) == 0;
  // The 2-byte field holds the size less 256.
  const std::string value = field == 1 ? littleEndian(size - 256, 2) : littleEndian(size, 4);
  frame.replace(5 + window_descriptor + dictionary_bytes[descriptor & 3], value.size(), value);
  return frame;
}

/// `frame`, one zstd frame made with a window smaller than its contents (so its header holds
/// a window descriptor), declaring a window of 2^`log` bytes instead.
inline std::string withWindowLog(std::string frame, int log) {
  EXPECT_EQ(frame.at(4) & 0x20, 0) << "a single-segment frame declares no window";
  frame.at(5) = static_cast<char>((log - 10) << 3);
  return frame;
}

/// The smallest ELF file that passes for a launcher: a header, one PT_NOTE program header
/// and the launcher's note with `version` (of note type `type`), then `tail`.
inline std::string fakeLauncher(const std::string& version = "9.9.9", const std::string& tail = "",
                                uint32_t type = 1) {
  std::string desc = version + '\0';
  desc.resize((desc.size() + 3) / 4 * 4, '\0');
  const std::string note = littleEndian(8, 4) + littleEndian(version.size() + 1, 4) +
                           littleEndian(type, 4) + std::string("onefile\0", 8) + desc;
  std::string header = std::string(
                           "\x7f"
                           "ELF\x02\x01\x01",
                           7) +
                       std::string(9, '\0');
  header += littleEndian(2, 2) + littleEndian(62, 2) + littleEndian(1, 4);  // exec, x86-64
  header += littleEndian(0, 8) + littleEndian(64, 8) + littleEndian(0, 8);  // entry, phoff, shoff
  header += littleEndian(0, 4) + littleEndian(64, 2) + littleEndian(56, 2) + littleEndian(1, 2);
  header += littleEndian(0, 6);
  std::string program = littleEndian(4, 4) + littleEndian(4, 4) + littleEndian(120, 8);
  program += littleEndian(120, 8) + littleEndian(120, 8);                  // vaddr, paddr
  program += littleEndian(note.size(), 8) + littleEndian(note.size(), 8);  // filesz, memsz
  program += littleEndian(4, 8);                                           // align
  return header + program + note + tail;
}

/// A named pipe that a tool writes to, held open for reading and writing by the test so that
/// it can be filled: the tool's next write to it then blocks until the test drains it.
class StallPipe {
 public:
  explicit StallPipe(const std::filesystem::path& path) : path_(path) {
    if (mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
    fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) ADD_FAILURE() << "open " << path;
  }
  ~StallPipe() {
    close(fd_);
    std::filesystem::remove(path_);
  }
  StallPipe(const StallPipe&) = delete;
  StallPipe& operator=(const StallPipe&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// Fills the pipe to its capacity.
  void fill() {
    const std::string block(4096, '#');
    while (write(fd_, block.data(), block.size()) > 0) {
    }
    while (write(fd_, block.data(), 1) > 0) {
    }
  }
  /// Returns what the pipe holds now, filler included.
  std::string drain() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

/// Waits, up to a deadline, until process `pid` blocks in a write to descriptor `fd`;
/// returns whether it did. The kernel's record of the call it is in is the handshake.
inline bool waitUntilBlockedInWrite(pid_t pid, int fd) {
  std::ostringstream wanted;
  wanted << "1 0x" << std::hex << fd << " ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string line;
    std::getline(syscall, line);
    if (line.rfind(wanted.str(), 0) == 0) return true;
    const timespec pause{0, 2'000'000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

/// Waits up to `seconds` for the process to end; kills it and returns false when it does not.
inline bool waitForExit(testing_support::Process& process, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (process.running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(process.pid(), SIGKILL);
      return false;
    }
    const timespec pause{0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

#ifdef ONEFILE_TOOL_PATH
/// Runs the tool (or a copy of it) with `args` to its end, as `uid` when given.
inline testing_support::RunResult runTool(const std::vector<std::string>& args,
                                          const std::string& tool = ONEFILE_TOOL_PATH,
                                          std::optional<uid_t> uid = std::nullopt) {
  testing_support::RunOptions options;
  options.argv = {tool};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = testing_support::baseEnvironment(std::filesystem::temp_directory_path());
  options.uid = uid;
  return testing_support::run(tool, options);
}
#endif

}  // namespace tool_testing
