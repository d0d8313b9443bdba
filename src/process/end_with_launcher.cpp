#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "process/process.h"

namespace process {

// Runs in the vfork child, which shares the launcher's memory: system calls
// only, nothing written. The launcher may have died before the request took
// hold, and then nothing would ever send the signal: the child, re-parented
// by then, sends it to itself. Blocked until the child restores the caller's
// mask, it then meets the program's disposition, as the launcher's death
// would have. kill, not raise: the C library's raise may take the thread's
// id from memory the child shares with the launcher.
void endWithLauncher(pid_t launcher) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != launcher) kill(getpid(), SIGTERM);
}

}  // namespace process
