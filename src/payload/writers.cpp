#include "payload/writers.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "errors/errors.h"
#include "payload/decoder_memory.h"
#include "payload/frame_decoders.h"
#include "payload/path_fields.h"
#include "payload/payload.h"
#include "payload/writer_queue.h"
#include "process/process.h"
#include "threads/threads.h"

// The main thread decodes the archive and makes every directory and link, and
// every name that may already stand, itself, in archive order. A fresh file
// that fits one piece goes to the writers whole: its path and contents in one
// piece, which a writer creates, writes and closes. Larger files, and files
// whose mode must change, the main thread opens; the writers write their
// pieces at their offsets and close them. A writer never removes a name, and
// every file a writer creates is created before the writers are joined: what
// the clean-up finds to remove is settled before it runs.
//
// The pieces wait in a ring of queue slots over a ring of bytes. Writers take
// them in queue order; a piece is reclaimed (its slot and bytes given back,
// its file closed when it was the file's last) only once it and every piece
// before it are done, so a file is closed after all its pieces, and a
// failure is known for every earlier entry by the time the queue is drained.
namespace payload {
namespace {

constexpr size_t kRingSize = 4 << 20;
constexpr size_t kPieceSize = 128 << 10;
constexpr size_t kSlots = 512;
constexpr int kMaxWriters = 16;
constexpr size_t kWriterStack = 64 << 10;
constexpr size_t kCloseBatch = 16;
// An idle writer is woken once this much waits: waking it for every small
// file would cost a switch of threads per file.
constexpr uint64_t kWakeBytes = 4 * kPieceSize;
constexpr uint64_t kWakePieces = 64;
// The files the main thread may hold open for the writers at once: a small
// share of the descriptors the launcher may open, so that a caller that
// holds many (a server, say) leaves the launch enough.
constexpr int kMostFilesInFlight = 64;
constexpr rlim_t kDescriptorShare = 4;

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t work_ready = PTHREAD_COND_INITIALIZER;
pthread_cond_t room_ready = PTHREAD_COND_INITIALIZER;
pthread_cond_t earlier_done = PTHREAD_COND_INITIALIZER;
pthread_cond_t creation_turn = PTHREAD_COND_INITIALIZER;

// All below under `lock`. Slot counters only grow: oldest <= next_taken <=
// next_free, and a slot's index is its counter modulo kSlots. Byte counters
// likewise: ring_oldest <= ring_next.
Piece pieces[kSlots];
uint64_t oldest = 0;
// The first piece not yet taken: pieces after it may be taken already.
uint64_t next_taken = 0;
uint64_t next_free = 0;
uint64_t ring_oldest = 0;
uint64_t ring_next = 0;
int idle_writers = 0;
// The files whose pieces a thread is writing now: a file is written by one
// thread at a time, as threads that write one file wait on its inode's lock.
int busy_files[kMaxWriters + 1];
int busy_count = 0;
// Writers waiting for every piece before theirs to be done.
int waiting_for_earlier = 0;
// Whole files are created in queue order, one after the other (their
// contents are written in any order): whole files queued, and created.
uint64_t whole_files_queued = 0;
uint64_t whole_files_created = 0;
// The queue slot of each whole file in flight, at its turn modulo kSlots.
uint64_t turn_slots[kSlots];
// Bytes of the pieces queued and not yet taken.
uint64_t waiting_bytes = 0;
// Files the main thread opened whose last piece is not yet reclaimed, and
// how many it may have.
int files_in_flight = 0;
int file_budget = 1;
bool main_waiting = false;
bool stopping = false;
bool failed = false;
uint32_t failed_entry = 0;
int failed_errno = 0;
// The failure was the creation of a whole file, at failed_path.
bool failed_creating = false;
char failed_path[paths::kPathCapacity];

// Frames decoded ahead that the reader has moved past, each given back to the
// decoders (the frames before `frames`) once every piece before `mark` is
// done: in queue order, from `first`.
struct FrameRelease {
  uint64_t mark;
  size_t frames;
};
FrameRelease frame_releases[kMaxFrameSlots];
size_t first_release = 0;
size_t release_count = 0;

// Whether the main thread's creations wait for those queued before them.
bool creations_in_order = true;

unsigned char* ring = nullptr;
pthread_t threads[kMaxWriters];
int thread_count = 0;
// Read by the main thread without the lock, as a hint to look closer; the
// compiler's atomic builtins, since the launcher has no C++ library.
bool any_failure = false;

void recordFailure(uint32_t entry, int error_number, const char* creating = nullptr) {
  if (!failed || entry < failed_entry) {
    failed = true;
    failed_entry = entry;
    failed_errno = error_number;
    failed_creating = creating != nullptr;
    if (creating != nullptr) memcpy(failed_path, creating, strlen(creating) + 1);
  }
  __atomic_store_n(&any_failure, true, __ATOMIC_RELAXED);
}

// Waits for the turn of whole file number `turn` to be created. Called and
// returns with `lock` held.
void waitForCreationTurn(uint64_t turn) {
  while (whole_files_created != turn) pthread_cond_wait(&creation_turn, &lock);
}

// Ends a whole file's turn, created or not. Called and returns with `lock`
// held.
void endCreationTurn() {
  ++whole_files_created;
  pthread_cond_broadcast(&creation_turn);
}

// Waits until every piece before `slot` is done. Called and returns with
// `lock` held.
void waitForEarlierPieces(uint64_t slot) {
  ++waiting_for_earlier;
  while (oldest < slot) pthread_cond_wait(&earlier_done, &lock);
  --waiting_for_earlier;
}

}  // namespace

void awaitCreationTurn(uint64_t turn) {
  pthread_mutex_lock(&lock);
  waitForCreationTurn(turn);
  pthread_mutex_unlock(&lock);
}

namespace {
void nameHandedOverFiles();
}  // namespace

void passCreationTurn() {
  pthread_mutex_lock(&lock);
  endCreationTurn();
  nameHandedOverFiles();
  pthread_mutex_unlock(&lock);
}

void awaitEarlierPieces(uint64_t slot) {
  pthread_mutex_lock(&lock);
  waitForEarlierPieces(slot);
  pthread_mutex_unlock(&lock);
}

namespace {

// Gives the frames whose pieces are all done back to the decoders, as soon
// as they are: a frame held until the reader next looks would keep a decoder
// waiting for its slot. Called and returns with `lock` held.
void releaseWrittenFrames() {
  size_t frames = 0;
  while (release_count > 0 && frame_releases[first_release].mark <= oldest) {
    frames = frame_releases[first_release].frames;
    first_release = (first_release + 1) % kMaxFrameSlots;
    --release_count;
  }
  if (frames > 0) releaseDecodedFrames(frames);
}

// Gives back the finished pieces at the front of the queue and closes the
// files they end, outside the lock. Called and returns with `lock` held.
void reclaimFinished() {
  for (;;) {
    int fds[kCloseBatch];
    uint32_t entries[kCloseBatch];
    size_t closing = 0;
    uint64_t was_oldest = oldest;
    while (oldest < next_free && pieces[oldest % kSlots].done && closing < kCloseBatch) {
      const Piece& piece = pieces[oldest % kSlots];
      ring_oldest = piece.ring_end;
      if (piece.closes) {
        fds[closing] = piece.fd;
        entries[closing++] = piece.entry;
        --files_in_flight;
      }
      ++oldest;
    }
    if (oldest != was_oldest && waiting_for_earlier > 0) pthread_cond_broadcast(&earlier_done);
    if (oldest != was_oldest) releaseWrittenFrames();
    if (closing == 0) return;
    pthread_mutex_unlock(&lock);
    int errors_of[kCloseBatch];
    for (size_t i = 0; i < closing; ++i) errors_of[i] = close(fds[i]) == 0 ? 0 : errno;
    pthread_mutex_lock(&lock);
    for (size_t i = 0; i < closing; ++i) {
      if (errors_of[i] != 0) recordFailure(entries[i], errors_of[i]);
    }
    if (main_waiting) pthread_cond_signal(&room_ready);
  }
}

bool isBusy(int fd) {
  for (int i = 0; i < busy_count; ++i) {
    if (busy_files[i] == fd) return true;
  }
  return false;
}

void markBusy(int fd, bool busy) {
  if (fd == kWholeFile) return;
  if (busy) {
    busy_files[busy_count++] = fd;
    return;
  }
  for (int i = 0; i < busy_count; ++i) {
    if (busy_files[i] == fd) busy_files[i] = busy_files[--busy_count];
  }
}

constexpr uint64_t kNoPiece = UINT64_MAX;

// The first piece in queue order that no thread holds and whose file no
// thread is writing; kNoPiece when there is none. Whole files are never held
// up, so they are taken in queue order, as their creation turns need.
uint64_t nextTakeable() {
  for (uint64_t slot = next_taken; slot < next_free; ++slot) {
    const Piece& piece = pieces[slot % kSlots];
    if (!piece.taken && (piece.fd == kWholeFile || !isBusy(piece.fd))) return slot;
  }
  return kNoPiece;
}

void markTaken(uint64_t slot) {
  pieces[slot % kSlots].taken = true;
  while (next_taken < next_free && pieces[next_taken % kSlots].taken) ++next_taken;
}

// Ends piece `slot` with its outcome. Called and returns with `lock` held.
void finishPiece(uint64_t slot, const Piece& piece, const Outcome& outcome) {
  if (outcome.error_number != 0) {
    const char* path = reinterpret_cast<const char*>(piece.bytes);
    recordFailure(piece.entry, outcome.error_number, outcome.creating ? path : nullptr);
  }
  pieces[slot % kSlots].done = true;
  reclaimFinished();
  if (main_waiting) pthread_cond_signal(&room_ready);
}

// Whole files handed over for their turn are named by whichever thread holds
// the turn when it comes, one after the other while the next is ready: a
// thread switch for every turn would cost more than the naming. Called and
// returns with `lock` held; a piece's flag is cleared by the thread that
// names it, so no two threads take one.
void nameHandedOverFiles() {
  while (whole_files_created < whole_files_queued) {
    uint64_t slot = turn_slots[whole_files_created % kSlots];
    Piece& held = pieces[slot % kSlots];
    if (!held.handed_over) return;
    held.handed_over = false;
    Piece piece = held;
    Outcome outcome{0, false};
    if (piece.unnamed >= 0) {
      pthread_mutex_unlock(&lock);
      outcome = nameWholeFile(piece, piece.unnamed, slot);
      pthread_mutex_lock(&lock);
    }
    endCreationTurn();
    finishPiece(slot, piece, outcome);
  }
}

// A whole file to skip, or one written unnamed, waits for its turn without
// its writer: returns true when it was handed over so. Called and returns
// with `lock` held.
bool handOverWholeFile(uint64_t slot, const Piece& piece, bool skip) {
  int unnamed = -1;
  if (!skip) {
    pthread_mutex_unlock(&lock);
    unnamed = writeWholeFileUnnamed(piece);
    pthread_mutex_lock(&lock);
    if (unnamed < 0) return false;
  }
  pieces[slot % kSlots].unnamed = unnamed;
  pieces[slot % kSlots].handed_over = true;
  nameHandedOverFiles();
  return true;
}

// Takes queued piece `slot` and writes it, unless an earlier entry already
// failed or the writers are stopping. Called and returns with `lock` held.
void writePieceAt(uint64_t slot) {
  markTaken(slot);
  Piece piece = pieces[slot % kSlots];
  waiting_bytes -= piece.length;
  bool skip = stopping || (failed && piece.entry > failed_entry);
  if (piece.fd == kWholeFile && handOverWholeFile(slot, piece, skip)) return;
  markBusy(piece.fd, true);
  pthread_mutex_unlock(&lock);
  Outcome outcome = skip ? Outcome{0, false} : writePiece(piece, slot);
  pthread_mutex_lock(&lock);
  markBusy(piece.fd, false);
  finishPiece(slot, piece, outcome);
}

// The writers run at the main thread's priority: the main thread waits for
// the piece a writer holds (the oldest piece before its bytes are given back,
// a creation's turn, a file to close, the last piece), so a writer that other
// processes keep off the processors holds the decoding up. At the lowest
// priority, on two processors busy with other work, a writer got 40 ms of
// processor time in a 2 s unpacking and waited 1.5 to 1.9 s to run, while the
// main thread wrote 90 to 97 % of the pieces itself. A writer that finds only
// pieces of a file another thread is writing waits: that thread takes them
// after its own.
void* writerMain(void*) {
  pthread_mutex_lock(&lock);
  for (;;) {
    uint64_t slot = nextTakeable();
    while (slot == kNoPiece && !stopping) {
      ++idle_writers;
      pthread_cond_wait(&work_ready, &lock);
      --idle_writers;
      slot = nextTakeable();
    }
    if (slot == kNoPiece) break;
    writePieceAt(slot);
  }
  pthread_mutex_unlock(&lock);
  return nullptr;
}

// Waits, writing queued pieces itself meanwhile, until `ready` holds.
// Called and returns with `lock` held. One idle writer is woken for what
// waits besides the piece in hand, not all of them: every writer woken for
// no piece costs two switches of threads. A file whose piece the main thread
// wrote is free again for the writers, who may have waited for it.
template <typename Ready>
void helpUntil(Ready ready, pthread_cond_t* change) {
  while (!ready()) {
    uint64_t slot = nextTakeable();
    if (slot != kNoPiece) {
      if (idle_writers > 0 && next_free - next_taken > 1) pthread_cond_signal(&work_ready);
      writePieceAt(slot);
      if (idle_writers > 0 && next_taken < next_free) pthread_cond_signal(&work_ready);
      continue;
    }
    main_waiting = true;
    pthread_cond_wait(change, &lock);
    main_waiting = false;
  }
}

// Where `length` bytes would start in the ring: at ring_next, or at the next
// lap when they would run over the ring's end.
uint64_t ringStartFor(size_t length) {
  size_t position = ring_next % kRingSize;
  return position + length > kRingSize ? ring_next + (kRingSize - position) : ring_next;
}

bool roomFor(size_t length) {
  return next_free - oldest < kSlots && ringStartFor(length) + length - ring_oldest <= kRingSize;
}

// Waits for room for one more piece of `length` bytes, writing queued pieces
// itself while there are any. Returns where its bytes go. Called and returns
// with `lock` held.
uint64_t waitForRoom(size_t length) {
  helpUntil([length] { return roomFor(length); }, &room_ready);
  return ringStartFor(length);
}

void queuePiece(const Piece& piece) {
  pieces[next_free % kSlots] = piece;
  ++next_free;
  ring_next = piece.ring_end;
  waiting_bytes += piece.length;
  bool worth_waking = waiting_bytes >= kWakeBytes || next_free - next_taken >= kWakePieces;
  if (idle_writers > 0 && worth_waking) pthread_cond_signal(&work_ready);
}

int fileBudget() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMostFilesInFlight;
  }
  rlim_t share = limit.rlim_cur / kDescriptorShare;
  if (share < 1) return 1;
  return share < kMostFilesInFlight ? static_cast<int>(share) : kMostFilesInFlight;
}

int writerCount() {
  int count = threads::processorsAvailable() - 1;
  if (count < 1) count = 1;
  return count < kMaxWriters ? count : kMaxWriters;
}

void stopAndJoin() {
  pthread_mutex_lock(&lock);
  stopping = true;
  pthread_cond_broadcast(&work_ready);
  pthread_mutex_unlock(&lock);
  for (int i = 0; i < thread_count; ++i) pthread_join(threads[i], nullptr);
  thread_count = 0;
  munmap(ring, kRingSize);
  ring = nullptr;
}

// Before any fatal message: the failure of an earlier entry comes first, and
// no writer runs on while the launcher ends.
void settleBeforeFatalExit() { finishWriters(); }

}  // namespace

bool startWriters() {
  // The ring on huge pages: two faults for its 4 MiB instead of a thousand.
  ring = mapOnHugePages(kRingSize);
  if (ring == nullptr) return false;
  stopping = false;
  failed = false;
  busy_count = 0;
  release_count = 0;
  whole_files_queued = 0;
  whole_files_created = 0;
  files_in_flight = 0;
  file_budget = fileBudget();
  __atomic_store_n(&any_failure, false, __ATOMIC_RELAXED);
  thread_count = threads::startThreads(threads, writerCount(), kWriterStack, writerMain, nullptr);
  if (thread_count == 0) {
    munmap(ring, kRingSize);
    ring = nullptr;
    return false;
  }
  errors::setSettleBeforeExit(settleBeforeFatalExit);
  return true;
}

bool writersRunning() { return ring != nullptr; }

void queueFileContents(int fd, uint64_t size, uint32_t entry, bool keep_open) {
  // An earlier entry that failed ends the unpacking before more is decoded.
  if (__atomic_load_n(&any_failure, __ATOMIC_RELAXED)) settleWriters();
  uint64_t offset = 0;
  if (size == 0 && !keep_open) {
    pthread_mutex_lock(&lock);
    --files_in_flight;
    pthread_mutex_unlock(&lock);
    if (close(fd) != 0) errors::fatalErrorTempFiles();
    return;
  }
  while (size > 0) {
    stopLaunchIfSignalled();
    size_t length = size < kPieceSize ? static_cast<size_t>(size) : kPieceSize;
    // Bytes that lie in a frame decoded ahead are written from there: a
    // copy into the ring would cost the main thread as much again.
    unsigned char* bytes = borrowEntryContents(length);
    size_t ring_length = bytes == nullptr ? length : 0;
    pthread_mutex_lock(&lock);
    uint64_t start = waitForRoom(ring_length);
    pthread_mutex_unlock(&lock);
    if (bytes == nullptr) {
      bytes = ring + start % kRingSize;
      readEntryContents(bytes, length);
    }
    size -= length;
    pthread_mutex_lock(&lock);
    queuePiece({fd, size == 0 && !keep_open, false, entry, static_cast<uint32_t>(length), offset,
                start + ring_length, bytes, nullptr, 0});
    pthread_mutex_unlock(&lock);
    offset += length;
  }
}

bool queueWholeFile(const char* path, uint64_t size, uint32_t entry) {
  if (size > kPieceSize) return false;
  if (__atomic_load_n(&any_failure, __ATOMIC_RELAXED)) settleWriters();
  stopLaunchIfSignalled();
  size_t path_size = strlen(path) + 1;
  // Contents that lie in a frame decoded ahead are written from there, as a
  // large file's are: only the path goes into the ring.
  const unsigned char* contents = borrowEntryContents(static_cast<size_t>(size));
  size_t length = path_size + (contents == nullptr ? static_cast<size_t>(size) : 0);
  pthread_mutex_lock(&lock);
  uint64_t start = waitForRoom(length);
  pthread_mutex_unlock(&lock);
  unsigned char* bytes = ring + start % kRingSize;
  memcpy(bytes, path, path_size);
  if (contents == nullptr) {
    readEntryContents(bytes + path_size, size);
    contents = bytes + path_size;
  }
  pthread_mutex_lock(&lock);
  turn_slots[whole_files_queued % kSlots] = next_free;
  queuePiece({kWholeFile, false, false, entry, static_cast<uint32_t>(size), 0, start + length,
              bytes, contents, whole_files_queued++});
  pthread_mutex_unlock(&lock);
  return true;
}

void keepCreationOrder(bool keep) { creations_in_order = keep; }

bool keepsCreationOrder() { return writersRunning() && creations_in_order; }

void awaitCreations() {
  if (!keepsCreationOrder()) return;
  pthread_mutex_lock(&lock);
  helpUntil([] { return whole_files_created == whole_files_queued; }, &creation_turn);
  pthread_mutex_unlock(&lock);
}

int openFileForWriters(const char* path, int flags) {
  awaitCreations();
  pthread_mutex_lock(&lock);
  helpUntil([] { return files_in_flight < file_budget; }, &room_ready);
  ++files_in_flight;
  pthread_mutex_unlock(&lock);
  int fd = openForWriting(path, flags);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    // Every file the writers hold is closed once they are settled.
    settleWriters();
    fd = openForWriting(path, flags);
  }
  if (fd < 0) {
    int error_number = errno;
    pthread_mutex_lock(&lock);
    --files_in_flight;
    pthread_mutex_unlock(&lock);
    errno = error_number;
  }
  return fd;
}

void queueClose(int fd, uint32_t entry) {
  pthread_mutex_lock(&lock);
  uint64_t start = waitForRoom(0);
  queuePiece({fd, true, false, entry, 0, 0, start, ring, nullptr, 0});
  pthread_mutex_unlock(&lock);
}

void releaseFramesWhenWritten(size_t frames) {
  if (!writersRunning()) {
    releaseDecodedFrames(frames);
    return;
  }
  pthread_mutex_lock(&lock);
  if (release_count == kMaxFrameSlots) {
    // The oldest waits for the reader's own wait, which gives it back.
    first_release = (first_release + 1) % kMaxFrameSlots;
    --release_count;
  }
  frame_releases[(first_release + release_count++) % kMaxFrameSlots] = {next_free, frames};
  releaseWrittenFrames();
  pthread_mutex_unlock(&lock);
}

uint64_t queuedPiecesMark() {
  if (!writersRunning()) return 0;
  pthread_mutex_lock(&lock);
  uint64_t mark = next_free;
  pthread_mutex_unlock(&lock);
  return mark;
}

void awaitPiecesBefore(uint64_t mark) {
  if (!writersRunning()) return;
  pthread_mutex_lock(&lock);
  helpUntil([mark] { return oldest >= mark; }, &room_ready);
  pthread_mutex_unlock(&lock);
}

void settleWriters() {
  if (!writersRunning()) return;
  pthread_mutex_lock(&lock);
  helpUntil([] { return oldest == next_free; }, &room_ready);
  bool report = failed;
  int error_number = failed_errno;
  pthread_mutex_unlock(&lock);
  if (report) {
    stopAndJoin();
    errors::setSettleBeforeExit(nullptr);
    errno = error_number;
    if (failed_creating) errors::fatalErrorTempFileCreate(failed_path);
    errors::fatalErrorTempFiles();
  }
}

void finishWriters() {
  if (!writersRunning()) return;
  settleWriters();
  errors::setSettleBeforeExit(nullptr);
  stopAndJoin();
}

// The removal that follows must find everything that will ever be made: no
// writer may still hold a file when it runs. What they have not written yet is
// dropped, and a failure of theirs goes unreported: the launch ends quietly.
void stopLaunchIfSignalled() {
  if (!process::launchSignalled()) return;
  if (writersRunning()) {
    errors::setSettleBeforeExit(nullptr);
    stopAndJoin();
  }
  process::stopLaunchIfSignalled();
}

}  // namespace payload
