// The packed file's format, shared by the launcher that reads it and the tool that writes
// and checks it: the launcher's executable, the payload header, a zstd stream holding the
// archive (opened by the settings frame when the packer chose where to unpack), and the
// trailer. Constants and byte helpers only: the launcher includes it without a C++ library.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace payload_format {

/// The three bytes that begin every payload, right after the launcher.
inline constexpr char kHeader[3] = {'Z', 'Q', 'Y'};
/// Size of the trailer that ends the file: the payload size (header and compressed
/// stream), 64-bit little-endian.
inline constexpr size_t kTrailerSize = 8;

/// Largest zstd window log the launcher's default decoder settings accept (128 MiB).
inline constexpr int kMaxWindowLog = 27;
/// The most data frames a stream may have for the launcher to decode them ahead on
/// several cores; a stream of more decodes in order, on one.
inline constexpr size_t kMaxFramesDecodedAhead = 1024;

/// Entry flag: give the file execute permission.
inline constexpr uint8_t kFlagExecutable = 1;
/// Entry flag: the entry is a symbolic link; its link target follows instead of a size.
inline constexpr uint8_t kFlagSymlink = 2;
/// Capacity of a name or link target, terminator included.
inline constexpr size_t kNameCapacity = 1024;

/// The skippable zstd frame that may open the compressed stream, holding the packager's
/// choice of where to unpack: its magic number (little-endian), then the length of its
/// content, then the content: the tag, the version, the key (the SHA-256 digest of the rest
/// of the compressed stream) and the unpack-directory template with its terminator. A
/// decoder that knows nothing of it skips it.
inline constexpr uint32_t kSettingsMagic = 0x184D2A5E;
inline constexpr char kSettingsTag[8] = {'O', 'F', 'U', 'N', 'P', 'A', 'C', 'K'};
inline constexpr uint8_t kSettingsVersion = 1;
inline constexpr size_t kKeySize = 32;
/// Size of the settings frame's header: the magic number and the content's length, each
/// 32-bit little-endian.
inline constexpr size_t kSettingsHeaderSize = 8;
/// Offset of the key in the settings frame's content, after the tag and the version.
inline constexpr size_t kSettingsKeyOffset = sizeof kSettingsTag + 1;
/// Offset of the template in the settings frame's content, after the key.
inline constexpr size_t kSettingsTemplateOffset = kSettingsKeyOffset + kKeySize;
/// Capacity of the unpack directory template, its NUL included: 1 to 1023 bytes of text.
inline constexpr size_t kUnpackTemplateCapacity = 1024;

/// The skippable frame that follows the settings frame (or opens the stream without one)
/// when files of the archive must hold the unpack directory's path: a field in a file's
/// contents where the launcher writes the path, then the field's suffix, then NULs up to
/// the field's size. The frame's magic number and length are those of the settings frame;
/// its content: the tag, the version, the count of fields (32-bit little-endian) and the
/// fields in ascending order of entry and offset, none overlapping another. A field: the
/// entry's place in the archive (32-bit), the offset in its contents (64-bit), the size
/// (32-bit), the suffix's length (16-bit), all little-endian, then the suffix (no NUL).
inline constexpr char kPathFieldsTag[8] = {'O', 'F', 'F', 'I', 'E', 'L', 'D', 'S'};
inline constexpr uint8_t kPathFieldsVersion = 1;
/// Offset of the count of fields in the frame's content, after the tag and the version.
inline constexpr size_t kPathFieldsCountOffset = sizeof kPathFieldsTag + 1;
/// Bytes of a field before its suffix.
inline constexpr size_t kPathFieldHeaderSize = 18;
/// Largest size of a field.
inline constexpr uint32_t kMaxPathFieldSize = 65536;

/// The skippable frame that follows the path fields frame (or stands where it would) when
/// the packager stored settings to launch the program with: arguments given to it before
/// the caller's own, and environment variables set for it, replacing the caller's of the
/// same name. The frame's magic number and length are those of the settings frame; its
/// content: the tag, the version, the count of arguments and the count of variables (one
/// byte each), then the arguments and the variables ("NAME=VALUE", NAME not empty), each
/// 0 to 1023 bytes and its NUL, in the unpack directory template's syntax (with
/// {UNPACK_DIR}; only VALUE of a variable), filling the content exactly.
inline constexpr char kLaunchSettingsTag[8] = {'O', 'F', 'L', 'A', 'U', 'N', 'C', 'H'};
inline constexpr uint8_t kLaunchSettingsVersion = 1;
/// Offset of the two counts in the frame's content, after the tag and the version.
inline constexpr size_t kLaunchCountsOffset = sizeof kLaunchSettingsTag + 1;
/// Offset of the first text in the frame's content, after the counts.
inline constexpr size_t kLaunchTextsOffset = kLaunchCountsOffset + 2;
/// Most arguments, and most variables, a frame holds.
inline constexpr size_t kMaxLaunchArguments = 32;
inline constexpr size_t kMaxLaunchVariables = 32;
/// Capacity of one stored argument or variable, its NUL included.
inline constexpr size_t kLaunchTextCapacity = 1024;
/// Room for all the arguments and variables once expanded, each with its NUL.
inline constexpr size_t kLaunchValuesCapacity = 65536;

/// The ELF note that marks a launcher: owner (padded to 4 bytes), type, and the version
/// as its description.
inline constexpr char kLauncherNoteOwner[8] = "onefile";
inline constexpr uint32_t kLauncherNoteType = 1;

/// Decodes the 8 little-endian bytes at `bytes`, with no alignment assumed.
inline uint64_t decodeLittleEndian64(const unsigned char* bytes) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

/// Decodes the 4 little-endian bytes at `bytes`, with no alignment assumed.
inline uint32_t decodeLittleEndian32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace payload_format
