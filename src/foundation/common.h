#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "SystemHandles.h"

class ZUVLoggerInstance;

// ---------------------------------------------------------------- time

// Wall-clock time since the epoch. Intervals should use a monotonic clock.
uint64_t GetTime();       // microseconds
uint64_t GetTimeMicros(); // same as GetTime
int64_t GetTimeMS();      // milliseconds

// Current local time through strftime conversions; empty format, empty text.
std::string GetTimeStr(const std::string& format);
std::string GetDateStr(const std::string& format);

// "MM:SS", "HH:MM:SS" above an hour, "N day(s), HH:MM:SS" above a day.
std::string secondsToTime(int seconds);

// ---------------------------------------------------------------- files

// A name or path that holds a NUL names no file: a system call reads a path
// up to its first NUL, so "ok.sh\0.x" would open ok.sh. The helpers below
// that take a path as a string answer for such a path as for one that does
// not exist (the reason they give is ENOENT), and so does the sequence
// reader; the child starter refuses such a program, argument or variable.
// Names reach them from requests, payloads and files.
bool HoldsNul(std::string_view text);

bool FileExists(const char* path);
bool FileExists(const std::string& path);
bool DirectoryExists(const char* path);
bool DirectoryExists(const std::string& path);

// Creates the file when missing (0666 less the umask); never writes to it.
bool Touch(const std::string& path);

// Files are read only where they are regular files (a symbolic link to one
// included). A named pipe, a device, a socket or a directory where a file
// belongs is never opened in a way that waits: opening a named pipe waits
// for a writer, reading it or a device for data that may never come, and a
// read on the main loop or an HTTP thread would hold it for ever. Such a
// path is named in a warning in the log ("<path> is not a regular file (a
// named pipe); it is not read") and read as a file that cannot be read.
// A file under /proc or /sys is a regular file; devices are read through
// helpers of their own.

// Our files are read under a shared advisory lock and replaced under an
// exclusive one (see PutFileContents). Anyone who can read a file can lock
// it, and forget to let go: neither side waits longer than this for a lock
// another process holds. A writer that writes a file in place under the
// lock is done well within it; our own writers never keep a reader waiting.
constexpr int kFileLockWaitMs = 100;

// The most a file where a JSON document belongs may hold. The largest real
// ones (a playlist of a thousand entries, the outputs of a few thousand
// universes) stay below a megabyte, and the parsed form of a document takes
// ten to twenty times its size: a file past this is no document of ours, and
// reading it would take the board's memory.
constexpr size_t kLargestJsonDocument = 16u << 20;

// What kept a file from being read.
struct FileReadFailure {
    // The system's reason the file could not be opened or read (ENOENT when
    // there is nothing at the path); 0 when notRegular; EWOULDBLOCK when
    // locked, EFBIG when tooLarge.
    int error = 0;
    // Something other than a regular file is at the path.
    bool notRegular = false;
    // What is there instead, e.g. "a named pipe"; empty unless notRegular.
    std::string kind;
    // Another process held its lock on the file past kFileLockWaitMs.
    bool locked = false;
    // The file holds more than the reader takes: its size, and the most.
    bool tooLarge = false;
    uint64_t size = 0;
    uint64_t largest = 0;

    // For a message that names the file before it: "is not a regular file
    // (a named pipe)", "is locked by another process", "is too large
    // (4294967296 bytes; at most 16777216 are read)", "cannot be read:
    // Permission denied".
    std::string Reason() const;
};

// False, with the warning above, when something other than a regular file
// is at the path; true for a regular file and for a path where nothing is
// (the reader then finds it missing and says so). For readers that hand the
// path to a library (media, pictures), which opens it itself.
bool CheckRegularFile(const std::string& path);

// The file opened for reading (close-on-exec) when it is a regular file;
// otherwise an invalid descriptor and, when failure is given, why. Only
// the not-regular case is logged: the caller reports a missing file as it
// sees fit.
FileDescriptor OpenFileForReading(const std::string& path, FileReadFailure* failure = nullptr);

// The whole file, read under a shared advisory lock, into contents (empty
// on failure). Trailing NUL bytes are dropped (the first byte always stays).
// False when it could not be read; failure then says why. A lock that
// another process holds past kFileLockWaitMs, and a file of more than
// `largest` bytes (looked at before it is read), are named in a warning in
// the log ("<path> is locked by another process; it is not read") and fail
// the read: a writer that holds the lock so long may be half-way through
// the file, and the last good state is better than half a file.
bool ReadFileContents(const std::string& path, std::string& contents, FileReadFailure* failure = nullptr,
                      size_t largest = SIZE_MAX);

// The same, giving the contents, or an empty text when the file cannot be
// read.
std::string GetFileContents(const std::string& path);

// A file of the system's rather than ours (/etc/os-release, the board's
// model under /sys or /proc): at most its first `largest` bytes, read
// without the advisory lock, which only our own writers honour and which
// anyone may hold; trailing NULs dropped as above. Empty when it is no
// regular file or cannot be read.
std::string GetSystemFileContents(const std::string& path, size_t largest = 65536);

// Replaces the file atomically: the data goes to a temporary file in the same
// directory, is flushed to disk and renamed over the old file while an
// exclusive advisory lock is held on it. Readers see the old or the new
// contents, never a truncated file. The result has mode 0664 and belongs to
// the "zuv" account when that exists. A symbolic link is followed. A lock
// that another process holds on the old file past kFileLockWaitMs is named
// in the log and the file is replaced all the same: whoever reads the old
// one keeps reading it whole.
bool PutFileContents(const std::string& path, const std::string& data);
// The same without the log, for callers that write the file again and again
// and log a failure once: failure says what went wrong, with the system's
// reason ("Unable to open ... for writing - No such file or directory").
bool PutFileContents(const std::string& path, const std::string& data, std::string& failure);
// The same as the first, handing back the system's error number of the step
// that failed (ENOSPC for a full disk) for callers that pass the reason on
// to the user; 0 on success.
bool PutFileContents(const std::string& path, const std::string& data, int& error);
// Removes the temporaries that writes of the file left behind when they were
// cut short (PutFileContents also does this after each write of it).
void RemoveStaleTemporaries(const std::string& path);

// Mode 0775 with the flag (directories, programs), else 0664; owner and group
// "zuv" when that account exists. Always true.
bool SetFilePerms(const char* path, bool executable = false);
bool SetFilePerms(const std::string& path, bool executable = false);

// Copies the whole file in the kernel; the destination is created or
// truncated with mode 0660 (less the umask). A copy that stops short fails.
bool CopyFileContents(const std::string& source, const std::string& destination);

// A name that stays inside the directory it is looked up in: not empty,
// without "/" and without "..". Script and plug-in names reach the daemon
// from HTTP, MQTT and the command socket.
bool IsPlainFileName(const std::string& name);
// True when one of the '/'-separated parts of the name is "..": such a name
// leaves the directory it is looked up in. Media names may name
// subdirectories, so they are checked with this instead.
bool HasParentDirectoryPart(const std::string& name);

// The name of an entry of the directory that differs from name only in
// letter case ("Show.vseq" for "show.vseq"), the first in byte order when
// several do; empty when none does, when name itself is there, and when
// the directory cannot be read. For "did you mean" hints: names on Linux
// are case-sensitive, names copied from other systems often are not.
std::string NameInOtherCase(const std::string& directory, const std::string& name);

// The last count characters, or the whole text when it is not longer.
std::string tail(const std::string& text, int count);
// How far apart two names are, letter case aside: the letters to insert,
// delete, change or swap with their neighbour to turn one into the other;
// limit + 1 as soon as it is more than limit. For "did you mean" hints.
size_t NameDistance(std::string_view a, std::string_view b, size_t limit);
// The longest path the file system allows (a name is at most 255 bytes).
// Text from outside is never cut below this.
constexpr size_t kLongestPath = 4096;
// The most of one log line or warning that is written, escapes included:
// two paths of the longest kind and the words around them, so that no name
// or path of plain characters is cut, while a large body never fills the
// log.
constexpr size_t kLongestLine = 4 * kLongestPath;

// Text for places read line by line, the log: control characters, DEL and
// bytes that are no UTF-8 become escapes (\n, \r, \t, \xNN, \u0080 to
// \u009f) and a backslash becomes "\\", so that no text from outside ends a
// line, writes one of its own or steers a terminal, and an escaped line end
// is never taken for one typed as "\n". Other UTF-8 stays as it is. The
// escaped text is bounded: beyond limit bytes of it the rest is cut, never
// within an escape or a character, and the whole size noted. The logger
// passes everything it writes through it: callers quote text as it is.
std::string EscapeText(std::string_view text, size_t limit = kLongestLine);
// A message for such a place: all of it escaped and bounded as EscapeText
// does but its own final line end, which ends the line. What the logger
// and zuvcapedetect write.
std::string EscapeMessage(std::string_view message, size_t limit = kLongestLine);
// The same for an answer that quotes what a client sent, so that it stays
// one line, except that a backslash stays as it is: answers given as JSON
// carry escapes of their own. Nothing is cut. The command socket passes its
// replies through it, and the HTTP resources the request text they quote.
std::string EscapeAnswer(std::string_view text);
// Text for places that carry it as JSON, the warnings: only bytes that are
// no UTF-8 become escapes (\xNN), since JSON carries control characters
// and the backslash itself and has no room for broken UTF-8. Bounded as
// EscapeText is.
std::string EscapeBrokenUtf8(std::string_view text, size_t limit = kLongestLine);
// A text from outside cut to limit bytes (never within a character), with
// the whole size noted after the cut, so that one large text never crowds a
// line; by default no name or path is cut. It escapes nothing: that is
// done where the text is written.
std::string LogExcerpt(std::string_view text, size_t limit = kLongestPath);
// Text after the last ".", empty without one.
std::string GetFileExtension(const std::string& filename);

// ---------------------------------------------------------------- dates
// Dates are integers YYYYMMDD; a year of 0 means every year, a month of 0
// every month.

// "YYYY-MM-DD" to YYYYMMDD; 0 for any other form.
int DateStrToInt(const char* text);
int DateStrToInt(const std::string& text);

// Today's local date moved by whole calendar days (safe across DST changes).
int GetCurrentDateInt(int dayOffset = 0);

// Inclusive range test; ranges without a year may run over the new year and
// ranges of days only over a month end.
bool DateInRange(int date, int startDate, int endDate);
bool DateInRange(time_t when, int startDate, int endDate);
bool CurrentDateInRange(int startDate, int endDate);

// ---------------------------------------------------------------- strings

void TrimWhiteSpace(std::string& text);

bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);
bool contains(const std::string& text, const std::string& part);

void toUpper(std::string& text);
void toLower(std::string& text);
std::string toUpperCopy(const std::string& text);
std::string toLowerCopy(const std::string& text);

// Pieces between delimiters; consecutive delimiters give empty pieces, a
// trailing delimiter none, an empty text no piece at all.
std::vector<std::string> split(const std::string& text, char delimiter);
void split(const std::string& text, char delimiter, std::vector<std::string>& pieces);

// Splits outside single or double quotes; a piece wrapped in one kind of
// quote loses it. The last piece is always added, even when empty.
std::vector<std::string> splitWithQuotes(const std::string& text, char delimiter);

// Every occurrence, left to right; the search resumes after each insertion.
void replaceAll(std::string& text, const std::string& from, const std::string& to);

// Every occurrence, and again wherever a replacement forms a new occurrence
// (replacing "ab" by "a" turns "aabb" into "aa"). When the replacement itself
// contains the searched text it cannot settle, so it behaves as replaceAll.
void ReplaceString(std::string& text, const std::string& from, const std::string& to);

// The value of one hexadecimal digit (either case), -1 for any other character.
int HexDigitValue(char c) noexcept;

// ---------------------------------------------------------------- JSON
// Parsing never throws; failures are logged and give null values.

// A JSON text or file as read: its value, or why and where it is no JSON.
struct JsonLoad {
    // Null unless ok.
    Json::Value value;
    bool ok = false;
    // The file does not exist.
    bool missing = false;
    // Why a file that is there could not be read ("is not a regular file (a
    // named pipe)"); empty when it was read, or is missing.
    std::string unreadable;
    // Place of the first syntax error, 1-based; 0 when the parser gave none.
    int line = 0;
    int column = 0;
    // The parser's reason, e.g. "Missing ',' or '}' in object declaration".
    std::string error;

    // For a warning: "<name> is not valid JSON at line 3, column 14: Missing
    // ',' or '}' in object declaration", "<name> does not exist" or "<name>
    // is not a regular file (a named pipe)".
    std::string Describe(const std::string& name) const;
};
// Both log as LoadJsonFromString and LoadJsonFromFile do, with the place.
// A file of more than kLargestJsonDocument bytes is not read.
JsonLoad ParseJson(const std::string& text);
JsonLoad ReadJsonFile(const std::string& path);

bool LoadJsonFromString(const std::string& text, Json::Value& value);
Json::Value LoadJsonFromString(const std::string& text);
bool LoadJsonFromFile(const std::string& path, Json::Value& value);
bool LoadJsonFromFile(const char* path, Json::Value& value);
Json::Value LoadJsonFromFile(const std::string& path);

// An empty indentation gives the compact one-line form.
std::string SaveJsonToString(const Json::Value& value, const std::string& indentation = "\t");
bool SaveJsonToString(const Json::Value& value, std::string& result, const std::string& indentation = "\t");
// Written through PutFileContents, so atomically.
bool SaveJsonToFile(const Json::Value& value, const std::string& path, const std::string& indentation = "\t");
bool SaveJsonToFile(const Json::Value& value, const char* path, const char* indentation = "\t");

// Members of source overwrite those of destination; objects on both sides
// are merged recursively; members only in destination stay.
void MergeJsonValues(Json::Value& destination, const Json::Value& source);

// ---------------------------------------------------------------- process

// Names the calling thread; names over 15 characters are cut.
void SetThreadName(const std::string& name);

// One process-wide handler that stops (false) or restarts (true) the daemon.
void RegisterShutdownHandler(const std::function<void(bool)>& handler);
void ShutdownZUVD(bool restart = false);

// Closes inherited descriptors above 2 before exec; only async-signal-safe
// calls, so it may run between fork and exec.
void CloseOpenFiles();

// ---------------------------------------------------------------- logging

// Logs a hex dump at level info: an optional title line, then rows of
// "offset: hex bytes   characters". Callers test WillLog first.
void HexDump(const std::string& title, const void* data, int length, ZUVLoggerInstance& facility, int bytesPerRow = 16);
// The lines HexDump logs, each ending in "\n", for a program that prints
// them itself.
std::vector<std::string> HexDumpLines(const std::string& title, const void* data, int length, int bytesPerRow = 16);

// ---------------------------------------------------------------- network

// Fills each given buffer (at least 16 characters) with the interface's IPv4
// address ("127.0.0.1" when it has none), netmask ("255.255.255.255") and
// default gateway (empty when none). Returns 0.
int GetInterfaceAddress(const char* interfaceName, char* address, char* netmask, char* gateway);
// The interface holding the IPv4 address text, or empty.
std::string FindInterfaceForIP(const std::string& address);

// A host name (dot-separated labels of letters, digits and inner "-", at
// most 63 characters each and 253 in all) or an IPv4 or IPv6 address (an
// IPv6 one bare or in brackets): text that is safe to put in a URL.
bool IsHostNameOrAddress(const std::string& host);
// The host as the authority of a URL needs it: IPv6 addresses in brackets.
std::string HostForUrl(const std::string& host);

// ---------------------------------------------------------------- text

// The trimmed text between "<tag>" and the first "</tag>" after it.
std::string getSimpleXMLTag(const std::string& text, const std::string& tag);
// After the first marker (the whole text when empty), the trimmed text
// between the opening and the closing text, double blanks halved.
std::string getSimpleHTMLTTag(const std::string& text, const std::string& marker, const std::string& opening,
                              const std::string& closing);

// Replaces "%KEY%" for each key in order, then %TIME%, %DATE%, %ZUV_VERSION%,
// %ZUV_SOURCE_VERSION% and %ZUV_BRANCH%. Each keyword is replaced in one
// left-to-right pass, so a value holding its own keyword is inserted as it is.
std::string ReplaceKeywords(std::string text, const std::map<std::string, std::string>& keywords);

std::string base64Encode(const uint8_t* data, size_t length);
// Stops at "=" and at the first character outside the alphabet.
std::vector<uint8_t> base64Decode(const std::string& text);

// Replaces "name.ext" by "name-host.ext" or else "name_host.ext" when that
// file exists (extensions of three or four characters); true when it did.
bool CheckForHostSpecificFile(const std::string& host, std::string& filename);
// The same on a character buffer of the given size; a variant that would not
// fit is not taken.
bool CheckForHostSpecificFile(const char* host, char* filename, size_t filenameSize);

// Replace a leading (trailing) part in place; false and unchanged otherwise.
bool replaceStart(std::string& text, const std::string& prefix, const std::string& replacement);
bool replaceEnd(std::string& text, const std::string& suffix, const std::string& replacement);

uint8_t ReverseBitsInByte(uint8_t byte);
