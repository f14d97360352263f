// The command lines a run's messages give (see command_line.h).
#include "admin/command_line.h"

#include <cctype>
#include <cstring>
#include <utility>

namespace kvalt {

std::string ShellWord(const std::string& w) {
  // An empty word is not plain: it comes out as '' and so still reaches the command as an
  // argument.
  bool plain = !w.empty();
  for (char c : w)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_-./:=@%+,", c)))
      plain = false;
  if (plain) return w;
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so each quote in the word closes the string, adds
  // an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ReverseCommand(const Backend& backend, const CloseRequest& q, const char* verb) {
  std::string s = std::string("kvalt ") + verb + " --db " + ShellWord(backend.TargetForCommand());
  const std::pair<const char*, const std::string*> options[] = {
      {"--process", &q.process},
      {"--payroll-type", &q.payroll_type},
      {"--payroll-class", &q.payroll_class},
      {"--year", &q.year},
      {"--month", &q.month},
      {"--period", &q.period}};
  // An empty field keeps its option, followed by '', so the next option is not taken as its value.
  for (const auto& [name, value] : options) s += std::string(" ") + name + " " + ShellWord(*value);
  return s;
}

}  // namespace kvalt
