// The text-line layout of log records.
#pragma once

#include <string>
#include <string_view>

#include "lib/utils/timeutil.h"

namespace twk::logger {

// "YYYY/MM/DD hh:mm:ss.uuuuuu" in UTC, microseconds truncated.
void AppendLogTime(std::string& out, const utils::Time& t);
// The last directory and the file name of a source path (the whole path
// when it has fewer than two slashes after its first character).
std::string_view ShortCaller(std::string_view path);
// Appends `s` with every byte that could disturb a reader of the log
// written as rsyslog escapes control characters: '#' and three octal digits
// (NUL "#000", CR "#015", DEL "#177"). Bytes that are not well-formed UTF-8
// are written the same way (0xFF "#377"); well-formed UTF-8 is written as
// it is. Line feeds are kept when `keep_lf` is set.
void AppendEscaped(std::string& out, std::string_view s, bool keep_lf);
// Escapes, as AppendEscaped does, the bytes of `out` from `from` on, in
// place: for a message formatted straight into its line. A tail with
// nothing to escape (the usual case) is only scanned.
void EscapeTail(std::string& out, size_t from, bool keep_lf);
// The header columns of a record, up to where its message begins.
void AppendTextLineHead(std::string& out, const utils::Time& now, std::string_view host, std::string_view service,
                        std::string_view tx, std::string_view file, int line, std::string_view level_name);
// What ends a record whose message was appended after its head: the line
// feed, unless the message (from `message_at` on) already ends with one.
void EndTextLine(std::string& out, size_t message_at);
// One whole record: header columns, message, and a line feed unless the
// message already ends with one. The transaction id and the message are
// escaped (AppendEscaped); the message keeps its line feeds, so a record
// may still span lines as its message does.
void AppendTextLine(std::string& out, const utils::Time& now, std::string_view host, std::string_view service,
                    std::string_view tx, std::string_view file, int line, std::string_view level_name,
                    std::string_view message);

}  // namespace twk::logger
