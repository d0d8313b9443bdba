// The payload's layout, the decompressing reader over it and the unpacking of
// its entries into the unpack directory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "paths/paths.h"
#include "payload_format/payload_format.h"

namespace payload {

// The format's constants, defined once for the launcher and the packing tool.
using payload_format::decodeLittleEndian32;
using payload_format::decodeLittleEndian64;
using payload_format::kFlagExecutable;
using payload_format::kFlagSymlink;
using payload_format::kHeader;
using payload_format::kNameCapacity;
using payload_format::kTrailerSize;

/// Returns the content's length of the packager's skippable frame with the
/// 8-byte `tag` when one opens the `size` bytes at `stream` and fits them;
/// 0 when the stream opens with anything else.
size_t taggedFrameLength(const unsigned char* stream, size_t size, const char* tag);

/// Full path of the first unpacked entry: the program to start; empty when the
/// archive holds no entry.
extern char first_filename[paths::kPathCapacity];

/// The packager's choice of where to unpack, when the payload holds one.
struct UnpackSettings {
  bool present;
  /// The SHA-256 digest of the compressed stream behind the settings.
  unsigned char key[payload_format::kKeySize];
  char unpack_template[payload_format::kUnpackTemplateCapacity];
};

/// Reads the settings frame that may open the compressed stream of `size`
/// bytes at `stream` into `settings`; returns the bytes it takes, 0 when the
/// stream opens with none. Exits with status 2 (the decode message) when it
/// is damaged or of a version this launcher does not know.
size_t readUnpackSettings(const unsigned char* stream, size_t size, UnpackSettings* settings);

/// Reads the table of path fields that may open the compressed stream of
/// `size` bytes at `stream` (after the settings frame); returns the bytes it
/// takes, 0 when the stream opens with none. The table stays where it lies,
/// which must stay mapped until the entries are unpacked. Exits with status 2
/// (the decode message) when it is damaged or of a version this launcher does
/// not know.
size_t readPathFields(const unsigned char* stream, size_t size);

/// Whether files of the archive hold path fields.
bool hasPathFields();

/// Makes `unpack_dir` (kept by the caller) what the path fields hold: the
/// directory the program will run from. Exits with status 2 when a field is
/// too small for it, or it holds a ':'.
void setPathFieldsDirectory(const char* unpack_dir);

/// The packager's settings to launch the program with: texts in the
/// template syntax, where they lie in the mapping; none when the payload
/// holds no launch settings frame.
struct LaunchSettings {
  size_t argument_count;
  size_t variable_count;
  const char* arguments[payload_format::kMaxLaunchArguments];
  /// "NAME=VALUE", NAME not empty.
  const char* variables[payload_format::kMaxLaunchVariables];
};

/// Reads the launch settings frame that may open the compressed stream of
/// `size` bytes at `stream` (after the path fields) into `settings`; returns
/// the bytes it takes, 0 when the stream opens with none. Exits with status 2
/// (the decode message) when it is damaged or of a version this launcher does
/// not know.
size_t readLaunchSettings(const unsigned char* stream, size_t size, LaunchSettings* settings);

/// What the packager put in front of the archive, and the archive's
/// compressed stream after it.
struct StreamFront {
  UnpackSettings unpack;
  LaunchSettings launch;
  const unsigned char* archive;
  size_t archive_size;
};

/// Reads the frames that may open the compressed stream of `size` bytes at
/// `stream`, in their order: the settings, the path fields (kept as
/// readPathFields keeps them) and the launch settings. Exits with status 2
/// (the decode message) when one is damaged or of a version this launcher
/// does not know.
void readStreamFront(const unsigned char* stream, size_t size, StreamFront* front);

/// Prepares decoding of the compressed stream of `size` bytes at `stream`,
/// which must lie in a private read-only file mapping that stays mapped until
/// finishPayloadFrame returns: pages the decoder has consumed are dropped from
/// memory as it goes. A stream of several frames may be decoded ahead by
/// threads (see frame_decoders.h). Exits with status 2 when memory runs out.
void createPayloadDecoder(const void* stream, size_t size);

/// Copies the next `size` bytes of the archive to `buffer`; exits with status 2
/// when the stream is damaged or ends first.
void readPayloadChunk(void* buffer, uint64_t size);

/// Hands out the next `size` bytes of the archive where they lie, in a frame
/// decoded ahead, when they all lie in the frame in hand; null, having read
/// nothing, otherwise. They stay until the writers have written every piece
/// queued before the frame is given back (see awaitPiecesBefore).
unsigned char* borrowPayloadChunk(size_t size);

/// Reads the next NUL-terminated string of the archive into a buffer that the
/// next call overwrites; exits with status 2 when it is damaged, ends first or
/// does not fit.
const char* readPayloadFilename();

/// Whether the archive is large enough to gain from writer threads: its
/// frames declare 4 MiB of contents or more, or the compressed stream holds
/// 1 MiB or more.
bool archiveIsLarge();

/// The archive's size as its frames declare it; the largest value when one
/// declares none.
uint64_t archiveContentSize();

/// Reads the stream on to the end of the frame that holds the archive's end
/// marker, discarding what it holds, so that the codec checks the frame's
/// checksum, and stops the threads that decode frames ahead; exits with
/// status 2 when the stream is damaged or ends first.
void finishPayloadFrame();

/// Frees the decoder and its output window; does nothing when there is none.
void releasePayloadDecoder();

/// When a termination signal came before the child exists: stops and joins
/// the writer threads, dropping what they have not written, then ends the
/// launch as process::stopLaunchIfSignalled does (the removal, quietly).
/// Else returns.
void stopLaunchIfSignalled();

/// Has `observer` called with each entry's name, flags and content size (0
/// for a link) as it is unpacked, in archive order.
void setEntryObserver(void (*observer)(const char* name, uint8_t flags, uint64_t size));

/// The content size that the frames of the compressed stream of `size` bytes
/// at `stream` declare together (its first frame's alone when the stream is
/// not frames from end to end); 0 when one declares none.
uint64_t declaredContentSize(const void* stream, size_t size);

/// Unpacks every entry up to the end marker into `unpack_dir`, which it
/// creates fresh with the first entry and then marks for removal by the
/// clean-up; exits with status 2 on any failure. A large archive's contents
/// are written by writer threads, all joined before it returns.
void unpackPayloadEntries(const char* unpack_dir);

}  // namespace payload
