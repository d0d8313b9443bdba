#include "payload/frame_decoders.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd_errors.h>

#include "errors/errors.h"
#include "payload/decoder_memory.h"
#include "payload/frame_table.h"
#include "payload/payload.h"
#include "payload_format/payload_format.h"
#include "threads/threads.h"

namespace payload {
namespace {

constexpr int kMaxDecoders = 15;
// The frames decoded ahead live in a pool of slots mapped once and reused
// frame after frame: a slot faulted in fresh for each frame costs the kernel
// the zeroing of its pages, and more slots would only make the memory grow
// with the processors. The pool holds what fits this much, one slot for the
// frame the reader reads and at least one for a frame decoded ahead, and
// never more than the stream has frames. With the writers' ring and the
// rest, 80 MiB keeps a first start under 96 MiB: six slots of the 12 MiB
// frames a large tree is packed in.
constexpr size_t kMemoryLimit = size_t{80} << 20;
constexpr size_t kDecoderStack = 128 << 10;
constexpr uintptr_t kPageSize = 4096;
constexpr size_t kReleaseWalkedFrom = 4 << 20;

// Set before the threads start and only read while they run.
Frame frames[kMaxFrames];
size_t frame_count = 0;
// Each frame decodes into slot (index % slot_count) of one mapping, followed
// by a decoding context for every thread and one for the reader.
unsigned char* memory = nullptr;
size_t memory_size = 0;
size_t slot_size = 0;
size_t slot_count = 0;
// Each thread that decodes, and the reader: a decoding context, and a buffer
// for its frame's input when the input is read from the file.
struct Worker {
  ZSTD_DCtx* context;
  unsigned char* input;
};
Worker workers[kMaxDecoders + 1];
pthread_t threads[kMaxDecoders];
int thread_count = 0;
// The input buffers of the workers, when the input is read from the file.
unsigned char* inputs = nullptr;
size_t inputs_size = 0;
// The thread that faults the slot of a frame decoded aside in ahead of its
// decoder, when one runs.
pthread_t populating;
bool populating_runs = false;

// A slot holds the frame last decoded into it, with the codec's result.
struct Slot {
  size_t frame;
  size_t result;
};

// What the reader and the decoder threads share, under `lock`. A frame's slot
// is free once every frame before `first_held` has left it; the reader holds
// the frames from `first_held` to `taken`, the writers writing from them.
struct Shared {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
  size_t next_to_claim = 0;
  size_t first_held = 0;
  // Frames handed to the reader.
  size_t taken = 0;
  bool stopping = false;
  Slot slots[kMaxFrameSlots];
  // Of a frame decoded aside: the bytes decoded so far, in whole steps.
  size_t decoded_aside = 0;
};
Shared shared;

// A stream of one large frame is decoded aside: a thread decodes it a step at
// a time into its slot, and the reader reads behind it, so that its own work
// (the names, the directories, the files' creation) runs beside the decoding
// instead of after it. Set before the thread starts.
bool decoding_aside = false;
constexpr size_t kDecodeAsideFrom = 4 << 20;

// Drops the pages wholly inside the `size` bytes at `start` from memory.
void releaseInput(const unsigned char* start, size_t size) {
  uintptr_t from = roundUp(reinterpret_cast<uintptr_t>(start), kPageSize);
  uintptr_t to = (reinterpret_cast<uintptr_t>(start) + size) & ~(kPageSize - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

// The pages wholly inside a decoded frame are not read again.
void releaseFrameInput(const Frame& frame) { releaseInput(frame.start, frame.compressed); }

unsigned char* slotMemory(size_t index) { return memory + (index % slot_count) * slot_size; }

bool canClaim() {
  return shared.next_to_claim < frame_count &&
         shared.next_to_claim < shared.first_held + slot_count;
}

// Where the frames decoded ahead read their input: the file when one is
// given (readFramesFrom), else the mapping.
int input_file = -1;
uint64_t stream_offset = 0;
const unsigned char* stream_start = nullptr;

// A frame decoded block by block into its slot. Its input is read into its
// worker's buffer a piece at a time: a decoder reading it through the mapping
// would map a whole cached folio of the file at each fault (2 MiB where the
// file was written in large pieces), and a start on 8 processors held 4 to 8
// MiB more than on 2. Without a file, the pages of the mapping are dropped
// every kInputStep as they are consumed.
struct Decoding {
  size_t frame;
  Worker* worker;
  size_t consumed;  // bytes of the frame's input the codec took
  size_t decoded;
  size_t held_from;  // the bytes of input in the worker's buffer, from here
  size_t held;
  size_t released;  // of the mapping
};
constexpr size_t kInputStep = 256 << 10;
// Two of the largest compressed block and its header, at least.
constexpr size_t kInputBuffer = 256 << 10;
enum class Step { kMore, kEnded, kDamaged };

Decoding beginDecoding(size_t index, Worker* worker, bool* begun) {
  *begun = !ZSTD_isError(ZSTD_decompressBegin(worker->context));
  return {index, worker, 0, 0, 0, 0, 0};
}

// The `need` bytes of input that come next: read into the worker's buffer
// from the file, or where they lie in the mapping. Null when the file holds
// fewer than the frame's bytes.
const unsigned char* nextInput(Decoding* decoding, size_t need) {
  const Frame& frame = frames[decoding->frame];
  if (input_file < 0) return frame.start + decoding->consumed;
  unsigned char* buffer = decoding->worker->input;
  size_t end = decoding->held_from + decoding->held;
  if (decoding->consumed + need <= end) return buffer + (decoding->consumed - decoding->held_from);
  size_t kept = end - decoding->consumed;
  memmove(buffer, buffer + (decoding->consumed - decoding->held_from), kept);
  decoding->held_from = decoding->consumed;
  decoding->held = kept;
  size_t wanted = frame.compressed - (decoding->held_from + kept);
  if (wanted > kInputBuffer - kept) wanted = kInputBuffer - kept;
  uint64_t at = stream_offset + static_cast<uint64_t>(frame.start - stream_start) +
                decoding->held_from + kept;
  while (wanted > 0) {
    ssize_t n = pread(input_file, buffer + decoding->held, wanted, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    decoding->held += static_cast<size_t>(n);
    at += static_cast<uint64_t>(n);
    wanted -= static_cast<size_t>(n);
  }
  return need <= decoding->held ? buffer : nullptr;
}

// Decodes `decoding` on until `until` bytes are decoded or the frame ends:
// kEnded once it holds its declared size, its input is used up and its
// checksum checked (the codec's last step); kDamaged at any fault.
Step decodeSteps(Decoding* decoding, size_t until) {
  ZSTD_DCtx* context = decoding->worker->context;
  const Frame& frame = frames[decoding->frame];
  size_t need;
  while ((need = ZSTD_nextSrcSizeToDecompress(context)) != 0 && decoding->decoded < until) {
    if (need > frame.compressed - decoding->consumed) return Step::kDamaged;
    const unsigned char* input = nextInput(decoding, need);
    if (input == nullptr) return Step::kDamaged;
    size_t n = ZSTD_decompressContinue(context, slotMemory(decoding->frame) + decoding->decoded,
                                       frame.size - decoding->decoded, input, need);
    if (ZSTD_isError(n)) return Step::kDamaged;
    decoding->consumed += need;
    decoding->decoded += n;
    if (input_file < 0 && decoding->consumed - decoding->released >= kInputStep) {
      releaseInput(frame.start + decoding->released, decoding->consumed - decoding->released);
      decoding->released = decoding->consumed;
    }
  }
  if (need != 0) return Step::kMore;
  if (input_file < 0) releaseFrameInput(frame);
  // A frame that holds less than it declared is as damaged as a broken one.
  return decoding->decoded == frame.size && decoding->consumed == frame.compressed
             ? Step::kEnded
             : Step::kDamaged;
}

// Called with the lock held; decodes frame `index`, which the caller claimed,
// without it.
void decodeFrame(size_t index, Worker* worker) {
  pthread_mutex_unlock(&shared.lock);
  bool begun;
  Decoding decoding = beginDecoding(index, worker, &begun);
  bool whole = begun && decodeSteps(&decoding, SIZE_MAX) == Step::kEnded;
  size_t result = whole ? frames[index].size : static_cast<size_t>(-ZSTD_error_corruption_detected);
  pthread_mutex_lock(&shared.lock);
  shared.slots[index % slot_count] = {index, result};
  pthread_cond_broadcast(&shared.changed);
}

void decodeNextFrame(Worker* worker) { decodeFrame(shared.next_to_claim++, worker); }

constexpr size_t kReaderStep = 256 << 10;

// Decodes the one frame a step at a time, telling the reader of each step once
// it is whole: a step that fails is not told, so that the reader stops where
// it would had it decoded the frame itself.
void* asideMain(void* argument) {
  auto* worker = static_cast<Worker*>(argument);
  bool begun;
  Decoding decoding = beginDecoding(0, worker, &begun);
  Step step = begun ? Step::kMore : Step::kDamaged;
  pthread_mutex_lock(&shared.lock);
  while (step == Step::kMore && !shared.stopping) {
    pthread_mutex_unlock(&shared.lock);
    step = decodeSteps(&decoding, decoding.decoded + kReaderStep);
    pthread_mutex_lock(&shared.lock);
    if (step != Step::kDamaged) shared.decoded_aside = decoding.decoded;
    pthread_cond_broadcast(&shared.changed);
  }
  size_t result =
      step == Step::kEnded ? frames[0].size : static_cast<size_t>(-ZSTD_error_corruption_detected);
  shared.slots[0] = {0, result};
  pthread_cond_broadcast(&shared.changed);
  pthread_mutex_unlock(&shared.lock);
  return nullptr;
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Faults the slot of the frame decoded aside in, a huge page at a time, ahead
// of its decoder: the kernel zeroes a page when it is first written, which
// would otherwise cost that one decoder, on the reader's path. The frame fills
// its slot, so this takes no more memory. A kernel without the advice leaves
// the decoder to fault its pages itself.
void* populateMain(void*) {
  for (size_t at = 0; at < frames[0].size; at += kHugePageSize) {
    pthread_mutex_lock(&shared.lock);
    bool stopping = shared.stopping;
    pthread_mutex_unlock(&shared.lock);
    size_t length = frames[0].size - at < kHugePageSize ? frames[0].size - at : kHugePageSize;
    if (stopping || madvise(memory + at, length, MADV_POPULATE_WRITE) != 0) break;
  }
  return nullptr;
}

void* decoderMain(void* argument) {
  auto* worker = static_cast<Worker*>(argument);
  pthread_mutex_lock(&shared.lock);
  for (;;) {
    while (!shared.stopping && shared.next_to_claim < frame_count && !canClaim()) {
      pthread_cond_wait(&shared.changed, &shared.lock);
    }
    if (shared.stopping || shared.next_to_claim == frame_count) break;
    decodeNextFrame(worker);
  }
  pthread_mutex_unlock(&shared.lock);
  return nullptr;
}

size_t largestFrame() {
  size_t largest = 0;
  for (size_t i = 0; i < frame_count; ++i)
    largest = frames[i].size > largest ? frames[i].size : largest;
  return largest == 0 ? 1 : largest;
}

// The slots that fit the memory limit, at least 2 and at most one a frame.
size_t slotsWithinLimit() {
  size_t count = kMemoryLimit / slot_size;
  if (count > kMaxFrameSlots) count = kMaxFrameSlots;
  if (count < 2) count = 2;
  return count > frame_count ? frame_count : count;
}

// The pool of slots and the decoders that keep it busy: one a slot beyond
// the reader's, and no more than `decoders`; then a decoding context for
// each and one for the reader, and their input buffers when the input is read
// from the file (on pages of their own: on a huge page, each buffer would
// count as a share of it).
bool mapSlots(int decoders) {
  slot_size = roundUp(largestFrame(), kHugePageSize);
  slot_count = slotsWithinLimit();
  // The reader reads a frame decoded aside from the decoder's own slot.
  size_t free_slots = decoding_aside ? slot_count : slot_count - 1;
  if (static_cast<size_t>(decoders) > free_slots) decoders = static_cast<int>(free_slots);
  thread_count = decoders;
  size_t context_size = roundUp(ZSTD_estimateDCtxSize(), 64);
  memory_size = roundUp(slot_count * slot_size + (decoders + 1) * context_size, kHugePageSize);
  memory = mapOnHugePages(memory_size);
  if (memory == nullptr) return false;
  unsigned char* context_memory = memory + slot_count * slot_size;
  if (input_file >= 0) {
    inputs_size = (decoders + 1) * kInputBuffer;
    void* mapped = mmap(nullptr, inputs_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
    if (mapped == MAP_FAILED) return false;
    inputs = static_cast<unsigned char*>(mapped);
    madvise(inputs, inputs_size, MADV_NOHUGEPAGE);
  }
  for (int i = 0; i <= decoders; ++i) {
    workers[i].context = ZSTD_initStaticDCtx(context_memory + i * context_size, context_size);
    if (workers[i].context == nullptr) return false;
    workers[i].input = inputs != nullptr ? inputs + i * kInputBuffer : nullptr;
  }
  return true;
}

// The reader decodes the first frame itself: it can begin with no other, and
// a thread that took it first would leave the reader the second.
void resetShared() {
  shared.next_to_claim = 1;
  shared.first_held = 0;
  shared.taken = 0;
  shared.stopping = false;
  shared.decoded_aside = 0;
  for (Slot& slot : shared.slots) slot = {SIZE_MAX, 0};
}

void unmapSlots() {
  if (inputs != nullptr) munmap(inputs, inputs_size);
  inputs = nullptr;
  if (memory != nullptr) munmap(memory, memory_size);
  memory = nullptr;
  thread_count = 0;
}

}  // namespace

void readFramesFrom(int fd, uint64_t offset) {
  input_file = fd;
  stream_offset = offset;
}

bool startFrameDecoders(const unsigned char* stream, size_t size, uint64_t* declared) {
  stream_start = stream;
  bool decodable = tableFrames(stream, size, frames, &frame_count, declared);
  // The walk over the frames read a header in nearly every page of the
  // stream: until the decoding reaches them, they would only swell the
  // launcher's resident memory. The file mapping gives them back when they
  // are read again; only a large stream gains from it, as the reader drops
  // its consumed pages only 4 MiB at a time.
  if (size >= kReleaseWalkedFrom) releaseInput(stream, size);
  int processors = threads::processorsAvailable();
  int decoders = processors - 1;
  if (decoders > kMaxDecoders) decoders = kMaxDecoders;
  decoding_aside = decoders >= 1 && frame_count == 1 && frames[0].size >= kDecodeAsideFrom;
  if (decoding_aside) decoders = 1;
  if (!decodable || decoders < 1 || (frame_count < 2 && !decoding_aside) || !mapSlots(decoders)) {
    unmapSlots();
    return false;
  }
  resetShared();
  // The reader decodes as the first worker.
  void* arguments[kMaxDecoders];
  for (int i = 0; i < thread_count; ++i) arguments[i] = &workers[i + 1];
  thread_count = threads::startThreads(threads, thread_count, kDecoderStack,
                                       decoding_aside ? asideMain : decoderMain, arguments);
  if (thread_count == 0) {
    unmapSlots();
    return false;
  }
  // A processor beyond the reader's and the decoder's takes the kernel's
  // zeroing of a frame decoded aside.
  populating_runs = decoding_aside && processors > 2 &&
                    threads::startThreads(&populating, 1, kDecoderStack, populateMain, nullptr) == 1;
  return true;
}

bool frameDecodersRunning() { return memory != nullptr; }

namespace {

// The frame the reader decodes itself as it reads it, a step at a time, with
// the first context: the writers start on its first files at once, not once
// its last byte is decoded. Only the reader touches it.
bool reader_decoding = false;
Decoding reader_frame;

// Decodes the reader's frame on by kReaderStep bytes or to its end; exits
// with status 2 (the decode message) when it is damaged.
void decodeReaderStep() {
  Step step = decodeSteps(&reader_frame, reader_frame.decoded + kReaderStep);
  if (step == Step::kDamaged) errors::fatalErrorDecode();
  reader_decoding = step == Step::kMore;
}

void beginReaderFrame(size_t index) {
  bool begun;
  reader_frame = beginDecoding(index, &workers[0], &begun);
  if (!begun) errors::fatalErrorDecode();
  reader_decoding = true;
  decodeReaderStep();
}

// The bytes of the frame decoded aside that the reader was told of.
size_t aside_told = 0;

// Waits, with the lock held, until the thread that decodes aside tells of
// more than the reader was told, and tells the reader; exits with status 2
// (the decode message) when that thread ended at damage instead.
void awaitDecodedAside() {
  while (shared.decoded_aside == aside_told && shared.slots[0].frame != 0) {
    pthread_cond_wait(&shared.changed, &shared.lock);
  }
  if (shared.decoded_aside == aside_told) {
    pthread_mutex_unlock(&shared.lock);
    errors::fatalErrorDecode();
  }
  aside_told = shared.decoded_aside;
  reader_decoding = aside_told < frames[0].size;
}

}  // namespace

// The reader decodes frames itself while the one it waits for is not ready:
// it claims only frames whose slots are free, so it never waits for itself.
bool takeDecodedFrame(const unsigned char** contents, size_t* size) {
  pthread_mutex_lock(&shared.lock);
  size_t wanted = shared.taken;
  if (wanted == frame_count) {
    pthread_mutex_unlock(&shared.lock);
    return false;
  }
  Slot* slot = &shared.slots[wanted % slot_count];
  if (decoding_aside) {
    shared.taken = 1;
    aside_told = 0;
    awaitDecodedAside();
    pthread_mutex_unlock(&shared.lock);
    *contents = slotMemory(0);
    *size = aside_told;
    return true;
  }
  // A frame no thread has begun, the first always, the reader decodes as it
  // reads.
  if (wanted == 0 || (shared.next_to_claim == wanted && canClaim())) {
    if (wanted != 0) ++shared.next_to_claim;
    shared.taken = wanted + 1;
    pthread_mutex_unlock(&shared.lock);
    beginReaderFrame(wanted);
    *contents = slotMemory(wanted);
    *size = reader_frame.decoded;
    return true;
  }
  while (slot->frame != wanted) {
    if (canClaim()) {
      decodeNextFrame(&workers[0]);
    } else {
      pthread_cond_wait(&shared.changed, &shared.lock);
    }
  }
  size_t result = slot->result;
  shared.taken = wanted + 1;
  pthread_mutex_unlock(&shared.lock);
  if (ZSTD_isError(result)) errors::fatalErrorDecode();
  *contents = slotMemory(wanted);
  *size = frames[wanted].size;
  return true;
}

bool decodeMoreOfFrame(size_t* size) {
  if (memory == nullptr || !reader_decoding) return false;
  if (decoding_aside) {
    pthread_mutex_lock(&shared.lock);
    awaitDecodedAside();
    pthread_mutex_unlock(&shared.lock);
    *size = aside_told;
    return true;
  }
  decodeReaderStep();
  *size = reader_frame.decoded;
  return true;
}

void releaseDecodedFrames(size_t count) {
  pthread_mutex_lock(&shared.lock);
  if (count > shared.first_held) {
    shared.first_held = count;
    pthread_cond_broadcast(&shared.changed);
  }
  pthread_mutex_unlock(&shared.lock);
}

size_t decodedFrameSlots() { return slot_count; }

void stopFrameDecoders() {
  if (memory == nullptr) return;
  pthread_mutex_lock(&shared.lock);
  shared.stopping = true;
  pthread_cond_broadcast(&shared.changed);
  pthread_mutex_unlock(&shared.lock);
  for (int i = 0; i < thread_count; ++i) pthread_join(threads[i], nullptr);
  if (populating_runs) pthread_join(populating, nullptr);
  populating_runs = false;
  reader_decoding = false;
  unmapSlots();
}

}  // namespace payload
