/*
 * Writes the daemon's log lines to standard error, cutting long messages between UTF-8 characters
 * and using the journal's form when standard error is the journal. Lines caused by a uid's
 * requests pass through a per-uid rate limit first. quoted turns a UTF-16 name into a bounded,
 * escaped UTF-8 form for those lines.
 */
#include "registryd/daemon_log.h"

#include <unistd.h>

#include <chrono>

#include "ipc/io.h"
#include "platform/string8.h"
#include "platform/text_escape.h"

namespace platform {
namespace {

constexpr size_t QUOTED_NAME_MAX_BYTES = 64;

void appendEscapedByte(unsigned char byte, std::string* out) {
  static constexpr char HEX[] = "0123456789abcdef";
  *out += "\\x";
  out->push_back(HEX[byte >> 4]);
  out->push_back(HEX[byte & 0xF]);
}

}  // namespace

// Whether standard error is the journal is decided once, at construction.
DaemonLog::DaemonLog() : journal_(standardErrorIsJournal()) {}

void DaemonLog::write(LogPriority priority, std::string_view message) {
  // cut owns the shortened text that message then views; a 600-byte message becomes its first 512
  // or fewer bytes plus "... (cut)".
  std::string cut;
  if (message.size() > LOG_LINE_MAX_BYTES) {
    cut.assign(cutBetweenCharacters(message, LOG_LINE_MAX_BYTES));
    cut += "... (cut)";
    message = cut;
  }
  const std::string line = formatLogLine(priority, "pelquin-registryd", message, journal_);
  // A log that cannot be written has nowhere to report that; the registry
  // keeps serving.
  (void)writeAll(STDERR_FILENO, line.data(), line.size());
}

void DaemonLog::forUid(uid_t uid, LogPriority priority, std::string_view message) {
  size_t leftOut = 0;
  // Root's lines skip the limiter. leftOut is the number dropped for this uid, reported first
  // through warning, which is not rate-limited itself.
  if (uid != 0 && !rate_.take(uid, std::chrono::steady_clock::now(), &leftOut)) return;
  if (leftOut > 0) {
    warning("left out " + std::to_string(leftOut) + " lines about uid " + std::to_string(uid) +
            " (more than " + std::to_string(rate_.linesPerMinute()) + " a minute)");
  }
  write(priority, message);
}

std::string_view cutBetweenCharacters(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // For "a\xc3\xa9" and maxBytes 2, text[2] is a continuation byte, so end backs up to 1 and only
  // "a" is kept.
  size_t end = maxBytes;
  // Back over continuation bytes (10xxxxxx) to the start of the character
  // that the bound splits.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string quoted(const String16& name) {
  String8 utf8 = String8::fromUtf16(name);
  std::string_view bytes = utf8.view();
  std::string out = "\"";
  // The bound is checked before each character, so a cut name ends after a whole character, may
  // run a little past 64 bytes, and closes with "\"..." instead of a plain quote.
  for (size_t i = 0; i < bytes.size();) {
    // Cut only between characters.
    if (out.size() > QUOTED_NAME_MAX_BYTES) return out + "\"...";
    // One character: fromUtf16 wrote it well formed.
    const auto lead = static_cast<unsigned char>(bytes[i]);
    // Lead bytes below 0xC0 are single bytes; 0xC0..0xDF start two, 0xE0..0xEF three, the rest
    // four.
    const size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // For é, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    char32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) code = (code << 6) | (bytes[i + k] & 0x3F);
    if (reordersOrBreaksText(code)) {
      appendUnitEscape(static_cast<char16_t>(code), &out);
    } else if (isControlCharacter(code) || code == '"' || code == '\\') {
      // Each UTF-8 byte is escaped separately: U+009B becomes "\xc2\x9b" and a quote "\x22".
      for (size_t k = 0; k < length; ++k)
        appendEscapedByte(static_cast<unsigned char>(bytes[i + k]), &out);
    } else {
      out.append(bytes.substr(i, length));
    }
    i += length;
  }
  return out + "\"";
}

}  // namespace platform
