/*
 * Turns an error number into a message text, and a long into decimal digits, using only constant
 * data and buffers the caller supplies. A lookup first walks a packed table of texts; when that
 * gives nothing, the number is formatted and joined to a fixed prefix in the caller's scratch
 * buffer. Nothing here allocates, uses stdio or keeps state between calls, which lets the code run
 * in a signal handler or in a child that shares the launcher's memory. A returned pointer leads
 * either into the table, which lasts for the whole run, or into the caller's buffer, and is valid
 * only as long as that.
 */
#include "errors/error_text.h"

#include <string.h>

namespace errors {
namespace {

// The texts that users of Linux read for each error number, word for word, so
// that a message reads the same whatever C library the launcher is built
// with. A unit test compares them with the build host's C library.
//
// All texts, each ended by a NUL, in the order of their numbers; an empty
// text stands for a number without one. One array of bytes rather than an
// array of pointers: a static position-independent executable would carry a
// relocation for every pointer.
constexpr char kErrorTexts[] =
    "Success" "\0"  // 0
    "Operation not permitted" "\0"  // 1
    "No such file or directory" "\0"  // 2
    "No such process" "\0"  // 3
    "Interrupted system call" "\0"  // 4
    "Input/output error" "\0"  // 5
    "No such device or address" "\0"  // 6
    "Argument list too long" "\0"  // 7
    "Exec format error" "\0"  // 8
    "Bad file descriptor" "\0"  // 9
    "No child processes" "\0"  // 10
    "Resource temporarily unavailable" "\0"  // 11
    "Cannot allocate memory" "\0"  // 12
    "Permission denied" "\0"  // 13
    "Bad address" "\0"  // 14
    "Block device required" "\0"  // 15
    "Device or resource busy" "\0"  // 16
    "File exists" "\0"  // 17
    "Invalid cross-device link" "\0"  // 18
    "No such device" "\0"  // 19
    "Not a directory" "\0"  // 20
    "Is a directory" "\0"  // 21
    "Invalid argument" "\0"  // 22
    "Too many open files in system" "\0"  // 23
    "Too many open files" "\0"  // 24
    "Inappropriate ioctl for device" "\0"  // 25
    "Text file busy" "\0"  // 26
    "File too large" "\0"  // 27
    "No space left on device" "\0"  // 28
    "Illegal seek" "\0"  // 29
    "Read-only file system" "\0"  // 30
    "Too many links" "\0"  // 31
    "Broken pipe" "\0"  // 32
    "Numerical argument out of domain" "\0"  // 33
    "Numerical result out of range" "\0"  // 34
    "Resource deadlock avoided" "\0"  // 35
    "File name too long" "\0"  // 36
    "No locks available" "\0"  // 37
    "Function not implemented" "\0"  // 38
    "Directory not empty" "\0"  // 39
    "Too many levels of symbolic links" "\0"  // 40
    "\0"  // 41: none
    "No message of desired type" "\0"  // 42
    "Identifier removed" "\0"  // 43
    "Channel number out of range" "\0"  // 44
    "Level 2 not synchronized" "\0"  // 45
    "Level 3 halted" "\0"  // 46
    "Level 3 reset" "\0"  // 47
    "Link number out of range" "\0"  // 48
    "Protocol driver not attached" "\0"  // 49
    "No CSI structure available" "\0"  // 50
    "Level 2 halted" "\0"  // 51
    "Invalid exchange" "\0"  // 52
    "Invalid request descriptor" "\0"  // 53
    "Exchange full" "\0"  // 54
    "No anode" "\0"  // 55
    "Invalid request code" "\0"  // 56
    "Invalid slot" "\0"  // 57
    "\0"  // 58: none
    "Bad font file format" "\0"  // 59
    "Device not a stream" "\0"  // 60
    "No data available" "\0"  // 61
    "Timer expired" "\0"  // 62
    "Out of streams resources" "\0"  // 63
    "Machine is not on the network" "\0"  // 64
    "Package not installed" "\0"  // 65
    "Object is remote" "\0"  // 66
    "Link has been severed" "\0"  // 67
    "Advertise error" "\0"  // 68
    "Srmount error" "\0"  // 69
    "Communication error on send" "\0"  // 70
    "Protocol error" "\0"  // 71
    "Multihop attempted" "\0"  // 72
    "RFS specific error" "\0"  // 73
    "Bad message" "\0"  // 74
    "Value too large for defined data type" "\0"  // 75
    "Name not unique on network" "\0"  // 76
    "File descriptor in bad state" "\0"  // 77
    "Remote address changed" "\0"  // 78
    "Can not access a needed shared library" "\0"  // 79
    "Accessing a corrupted shared library" "\0"  // 80
    ".lib section in a.out corrupted" "\0"  // 81
    "Attempting to link in too many shared libraries" "\0"  // 82
    "Cannot exec a shared library directly" "\0"  // 83
    "Invalid or incomplete multibyte or wide character" "\0"  // 84
    "Interrupted system call should be restarted" "\0"  // 85
    "Streams pipe error" "\0"  // 86
    "Too many users" "\0"  // 87
    "Socket operation on non-socket" "\0"  // 88
    "Destination address required" "\0"  // 89
    "Message too long" "\0"  // 90
    "Protocol wrong type for socket" "\0"  // 91
    "Protocol not available" "\0"  // 92
    "Protocol not supported" "\0"  // 93
    "Socket type not supported" "\0"  // 94
    "Operation not supported" "\0"  // 95
    "Protocol family not supported" "\0"  // 96
    "Address family not supported by protocol" "\0"  // 97
    "Address already in use" "\0"  // 98
    "Cannot assign requested address" "\0"  // 99
    "Network is down" "\0"  // 100
    "Network is unreachable" "\0"  // 101
    "Network dropped connection on reset" "\0"  // 102
    "Software caused connection abort" "\0"  // 103
    "Connection reset by peer" "\0"  // 104
    "No buffer space available" "\0"  // 105
    "Transport endpoint is already connected" "\0"  // 106
    "Transport endpoint is not connected" "\0"  // 107
    "Cannot send after transport endpoint shutdown" "\0"  // 108
    "Too many references: cannot splice" "\0"  // 109
    "Connection timed out" "\0"  // 110
    "Connection refused" "\0"  // 111
    "Host is down" "\0"  // 112
    "No route to host" "\0"  // 113
    "Operation already in progress" "\0"  // 114
    "Operation now in progress" "\0"  // 115
    "Stale file handle" "\0"  // 116
    "Structure needs cleaning" "\0"  // 117
    "Not a XENIX named type file" "\0"  // 118
    "No XENIX semaphores available" "\0"  // 119
    "Is a named type file" "\0"  // 120
    "Remote I/O error" "\0"  // 121
    "Disk quota exceeded" "\0"  // 122
    "No medium found" "\0"  // 123
    "Wrong medium type" "\0"  // 124
    "Operation canceled" "\0"  // 125
    "Required key not available" "\0"  // 126
    "Key has expired" "\0"  // 127
    "Key has been revoked" "\0"  // 128
    "Key was rejected by service" "\0"  // 129
    "Owner died" "\0"  // 130
    "State not recoverable" "\0"  // 131
    "Operation not possible due to RF-kill" "\0"  // 132
    "Memory page has hardware error" "\0";  // 133
// Numbers 0 to 133, with the empty texts at 41 and 58 counted too. It must change together with
// the table: a smaller count hides the last texts, and one well above the table's sends the walk
// in knownText past the end of the array.
constexpr int kErrorTextCount = 134;

// Ends in a space so that the number can follow directly. Its sizeof includes the terminator,
// hence the - 1 where it is copied.
constexpr char kUnknownPrefix[] = "Unknown error ";

// Returns nullptr both for a number outside the table and for one whose text is empty, so
// errorText handles the two alike.
const char* knownText(int error_number) {
  // Must come before the walk: a negative number would skip no text at all and come back as
  // "Success".
  if (error_number < 0 || error_number >= kErrorTextCount) return nullptr;
  const char* text = kErrorTexts;
  // Each step passes one text and its NUL, so an empty text still moves on by one byte and the
  // numbering holds. For 2 it skips 8 bytes ("Success") and then 24 ("Operation not permitted"),
  // landing at offset 32.
  for (int skipped = 0; skipped < error_number; ++skipped) text += strlen(text) + 1;
  return text[0] != '\0' ? text : nullptr;
}

}  // namespace

// The digits end at the buffer's end, so the text seldom starts at out->text: callers must use the
// returned pointer, and only while `out` lives. With a 64-bit long the longest result,
// -9223372036854775808, takes 20 characters and the NUL, exactly the 21 bytes there are.
const char* formatDecimal(long value, DecimalText* out) {
  // Digits from the end of the buffer backwards, taken from an unsigned
  // magnitude so that the most negative value has one too.
  char* cursor = out->text + sizeof out->text;
  *--cursor = '\0';
  // Unsigned subtraction wraps around, so -5 gives 5, and no signed negation can overflow.
  unsigned long magnitude = value < 0 ? 0ul - static_cast<unsigned long>(value)
                                      : static_cast<unsigned long>(value);
  // Tests after the first digit, so that 0 is written as "0" and not as an empty text.
  do {
    *--cursor = static_cast<char>('0' + magnitude % 10);
    // 134 yields '4', then '3', then '1', each placed before the last.
    magnitude /= 10;
  } while (magnitude != 0);
  // The sign goes in last because the text grows towards the front.
  if (value < 0) *--cursor = '-';
  return cursor;
}

// `scratch` is written only for a number without a text. Since the result may point into it, it
// must outlive the use of the result.
const char* errorText(int error_number, UnknownErrorText* scratch) {
  const char* known = knownText(error_number);
  if (known != nullptr) return known;
  // Local to this call, which is enough because the digits are copied into `scratch` before
  // returning.
  DecimalText digits;
  const char* number = formatDecimal(error_number, &digits);
  memcpy(scratch->text, kUnknownPrefix, sizeof kUnknownPrefix - 1);
  // The + 1 brings the number's terminator along, which ends the whole text: 41 gives "Unknown
  // error 41". The longest case, 14 bytes of prefix, 11 for -2147483648 and the NUL, fills 26 of
  // the 32 bytes.
  memcpy(scratch->text + sizeof kUnknownPrefix - 1, number, strlen(number) + 1);
  return scratch->text;
}

}  // namespace errors
