// Messages of the launcher and the functions that write them. Every text the
// launcher prints is spelled here and nowhere else.
#pragma once

namespace errors {

/// Registers what runs once, before the message (and so before the clean-up)
/// of any fatal error below that the unpacking can meet; null for nothing.
/// The unpacking sets it while writer threads run, to settle them (and report
/// an earlier entry's failure first).
void setSettleBeforeExit(void (*settle)());

/// Registers what every fatal error below that the unpacking can meet runs
/// first: it ends the launch quietly instead when a termination signal came.
void setStopIfSignalled(void (*stop)());

/// Registers the clean-up that every fatal error below runs after its message
/// and before the launcher ends (the child's exec failure excepted).
void setFatalCleanup(void (*cleanup)());

/// Writes "TEXT: <text of error_number>\n" on standard error with one write(2);
/// returns. Async-signal-safe.
void printOSErrorMessage(const char* text, int error_number);

/// Reports that the launcher's own file could not be opened, measured or
/// mapped by `failed_call`; exits with status 2.
[[noreturn]] void fatalErrorFindAttachedData(const char* failed_call, int error_number);

/// Reports that the unpack-directory template `path_template` could not be
/// expanded; aborts.
[[noreturn]] void fatalErrorSpec(const char* path_template);

/// Warns that the unpack cache `dir` can't be used, for `reason`, and that
/// the launch unpacks into a temporary directory instead; returns.
void warnCacheUnusable(const char* dir, const char* reason);

/// Reports that the entry at `target_path` could not be created; exits with status 2.
[[noreturn]] void fatalErrorTempFileCreate(const char* target_path);

/// Reports a failed write or close of an entry with the current errno; exits with status 2.
[[noreturn]] void fatalErrorTempFiles();

/// Reports that the payload does not start with its header; exits with status 2.
[[noreturn]] void fatalErrorHeader();

/// Reports that the decoder's memory could not be allocated; exits with status 2.
[[noreturn]] void fatalErrorMemory();

/// Reports that the payload stream could not be decoded; exits with status 2.
[[noreturn]] void fatalErrorDecode();

/// Ends the launcher by the abort signal with no message, after the clean-up.
[[noreturn]] void fatalAbort();

/// Reports that programs can't run from the temporary directory `temp_dir`
/// (mounted noexec), nor from the cache directory, and that TMPDIR can name
/// another one; exits with status 2.
[[noreturn]] void fatalErrorNoexecTemp(const char* temp_dir);

/// Reports that the unpack directory `unpack_dir` can't be written into the
/// path fields of the packed files (too long, or holding a ':', which would
/// split a search path); exits with status 2.
[[noreturn]] void fatalErrorPathField(const char* unpack_dir);

/// Reports that the unpacked tree could not be published as `tree_dir`, the
/// path its files hold; exits with status 2.
[[noreturn]] void fatalErrorTreeNotPublished(const char* tree_dir);

/// Reports that the launch setting `text` could not be expanded (a variable
/// without a value here, or no room left for the result); exits with status 2.
[[noreturn]] void fatalErrorLaunchSetting(const char* text);

/// Reports a failed fork with the given error number; exits with status 2.
[[noreturn]] void fatalErrorFork(int error_number);

/// Reports a failed exec in the child with `error_number`, and the missing
/// interpreter that caused it when not null; exits with status 2, with
/// write(2) and _exit only: the child shares the launcher's memory.
[[noreturn]] void fatalErrorExec(int error_number, const char* missing_interpreter);

/// Reports a failed fstat of an entry; unpacking goes on.
void reportFstatError(int error_number);

/// Reports a failed fchmod of an entry; unpacking goes on.
void reportFchmodError(int error_number);

/// Writes "waitpid: <error text>\n" on standard error. Async-signal-safe: runs
/// inside the termination handler.
void reportWaitpidError(int error_number);

}  // namespace errors
