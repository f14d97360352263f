// Text helpers shared by the routines: clipping, upper case, reading text as
// a number, and the forms in which numbers and dates appear in trace lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kvalt/fields.h"

namespace kvalt {

// Removes trailing blanks.
std::string_view Clip(std::string_view s);
std::string Upper(std::string_view s);
// Clipped and upper-cased, the way kinds and switches are compared.
std::string ClipUpper(std::string_view s);

// A text read as a decimal number: surrounding blanks are ignored, a blank
// text is 0, and a text that is not wholly a number reads as 0.
double ToNumber(std::string_view s);
// The same, truncated toward zero to a whole number.
int64_t ToWhole(std::string_view s);

// Shortest plain decimal that reads back as the same double: "150", "0.01",
// "-2.5"; never an exponent.
std::string RealText(double v);
// dd.mm.yyyy with leading zeros; the empty text for no date.
std::string DateText(Date d);
std::string LongText(int64_t v);
// A count with its noun: "1 loan", "3 loans".
std::string Plural(int64_t n, const char* one, const char* many);

// A failure as a message tells it: the layer's text, then the database's
// own words in parentheses when there are any and the text does not
// already hold them ("disk I/O error (SQLITE_IOERR_WRITE ...)").
std::string WithBackendWords(std::string_view text, std::string_view backend);

// FNV-1a (64 bits) of an employee code's bytes, trailing blanks ignored:
// the same on every machine and in every run, so that the processes and
// threads sharing one close agree on whose loans each closes.
uint64_t EmployeeHash(std::string_view code);

// A message's advice in the kvalt command's terms (its options, a command
// line to run) travels inside the message, marked, through every layer
// that passes the message on; where it is told, the command shows it in
// place (CommandWords), and a host other than the command is shown the
// message without it, or with `host` in its place (HostWords), since the
// command's options mean nothing to its user. Without a mark both are the
// message as it is.
std::string CommandAdvice(std::string_view command, std::string_view host = {});
// Lent to the kvalt command by the shared library too: this room includes
// nothing of the host, so it marks the one function itself, as
// KVALT_COMMAND_API (host/command_api.h) marks the others.
__attribute__((visibility("default"))) std::string CommandWords(std::string_view message);
std::string HostWords(std::string_view message);

}  // namespace kvalt
