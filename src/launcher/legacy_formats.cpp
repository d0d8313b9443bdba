// The codec's decoders of its pre-1.0 formats, for the launcher:
// refusals. The packer never writes those formats, and Debian's build of the
// codec links their decoders into every streaming decoder (about 80 KB of the
// launcher). Defining here every entry point that the codec's streaming
// decoder calls keeps the archive's legacy members out of the link; a frame
// in such a format ends the launch with the decode message, as damage does.
// Linked into the launcher executable, static or not, and nothing else.
#include <stddef.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace {

// What a decoder call of a legacy format gives back: an error of the codec's
// own kind, so that the caller takes it for a stream it can't decode.
constexpr size_t kRefused = static_cast<size_t>(-ZSTD_error_prefix_unknown);

// The context the codec's streaming decoder asks for before it feeds a
// legacy frame: never read, only handed back.
char refusing_context;

}  // namespace

#define ONEFILE_REFUSE_LEGACY_FORMAT(v)                                                          \
  void* ZSTDv##v##_createDCtx() { return &refusing_context; }                                    \
  size_t ZSTDv##v##_freeDCtx(void*) { return 0; }                                                \
  size_t ZSTDv##v##_decompress_usingDict(void*, void*, size_t, const void*, size_t, const void*, \
                                         size_t) {                                               \
    return kRefused;                                                                             \
  }                                                                                              \
  void ZSTDv##v##_findFrameSizeInfoLegacy(const void*, size_t, size_t* compressed_size,          \
                                          unsigned long long* decoded_bound) {                   \
    *compressed_size = kRefused;                                                                 \
    *decoded_bound = ZSTD_CONTENTSIZE_ERROR;                                                     \
  }                                                                                              \
  size_t ZSTDv##v##_getFrameParams(void*, const void*, size_t) { return kRefused; }              \
  void* ZBUFFv##v##_createDCtx() { return &refusing_context; }                                   \
  size_t ZBUFFv##v##_freeDCtx(void*) { return 0; }                                               \
  size_t ZBUFFv##v##_decompressInitDictionary(void*, const void*, size_t) { return kRefused; }   \
  size_t ZBUFFv##v##_decompressContinue(void*, void*, size_t* decoded, const void*,              \
                                        size_t* read) {                                          \
    *decoded = 0;                                                                                \
    *read = 0;                                                                                   \
    return kRefused;                                                                             \
  }

extern "C" {
ONEFILE_REFUSE_LEGACY_FORMAT(05)
ONEFILE_REFUSE_LEGACY_FORMAT(06)
ONEFILE_REFUSE_LEGACY_FORMAT(07)
}  // extern "C"

#undef ONEFILE_REFUSE_LEGACY_FORMAT
