// Reading a statement's text lexeme by lexeme, as far as needed to tell its
// string literals from quoted identifiers, comments and other quotes, and
// turning the literals that FNSQLFMT produced into parameter marks.
#include "host/statement_shape.h"

#include <cctype>

namespace kvalt {

void IssuedLiterals::Issue(const std::string& literal) {
  // A run issues a handful of literals per statement; a caller that builds
  // texts it never runs must not make this grow without end.
  if (counts_.size() >= 4096) counts_.clear();
  ++counts_[literal];
}

bool IssuedLiterals::Take(std::string_view literal) {
  auto it = counts_.find(std::string(literal));
  if (it == counts_.end()) return false;
  if (--it->second == 0) counts_.erase(it);
  return true;
}

namespace {

bool WordChar(char c, SqlDialect d) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || u >= 0x80 || (d == SqlDialect::kPostgres && c == '$');
}

// End (one past the closing quote) of a quoted run that starts at `at` and
// doubles `close` to hold it; npos when unterminated.
std::size_t QuotedEnd(std::string_view s, std::size_t at, char close, bool backslash = false) {
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    if (backslash && s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == close) {
      if (i + 1 < s.size() && s[i + 1] == close) {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<StatementShape> ShapeOf(std::string_view s, IssuedLiterals& issued,
                                      SqlDialect d) {
  const bool pg = d == SqlDialect::kPostgres;
  StatementShape out;
  out.text.reserve(s.size());
  std::size_t i = 0;
  auto copy_to = [&](std::size_t end) {
    out.text.append(s.substr(i, end - i));
    i = end;
  };
  while (i < s.size()) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (c == '-' && next == '-') {
      std::size_t end = s.find('\n', i);
      copy_to(end == std::string_view::npos ? s.size() : end);
    } else if (c == '/' && next == '*') {
      // PostgreSQL nests block comments, SQLite does not.
      int depth = 0;
      std::size_t j = i;
      for (; j + 1 < s.size(); ++j) {
        if (s[j] == '/' && s[j + 1] == '*' && (pg || depth == 0)) {
          ++depth;
          ++j;
        } else if (s[j] == '*' && s[j + 1] == '/') {
          ++j;
          if (--depth == 0) break;
        }
      }
      if (depth != 0 || j + 1 > s.size()) return std::nullopt;
      copy_to(j + 1);
    } else if (c == '"' || (!pg && c == '`')) {
      std::size_t end = QuotedEnd(s, i, c);
      if (end == std::string_view::npos) return std::nullopt;
      copy_to(end);
    } else if (!pg && c == '[') {
      std::size_t end = s.find(']', i);
      if (end == std::string_view::npos) return std::nullopt;
      copy_to(end + 1);
    } else if (c == '?' ||
               (!pg && (c == ':' || c == '@' || c == '$' || c == '#') && WordChar(next, d))) {
      // The text brings parameter marks of its own (SQLite takes #name as
      // one too; to PostgreSQL # is an operator).
      return std::nullopt;
    } else if (pg && c == '$') {
      // $1 is a mark of the text's own; $$ or $tag$ opens a quoted run.
      if (std::isdigit(static_cast<unsigned char>(next))) return std::nullopt;
      std::size_t tag_end = s.find('$', i + 1);
      if (tag_end == std::string_view::npos) return std::nullopt;
      std::string_view tag = s.substr(i, tag_end - i + 1);
      std::size_t close = s.find(tag, tag_end + 1);
      if (close == std::string_view::npos) return std::nullopt;
      copy_to(close + tag.size());
    } else if (WordChar(c, d)) {
      std::size_t end = i;
      while (end < s.size() && WordChar(s[end], d)) ++end;
      std::string_view word = s.substr(i, end - i);
      copy_to(end);
      if (i < s.size() && (s[i] == '\'' || (pg && s[i] == '&'))) {
        // A literal with a prefix (a blob, an escape string, ...) is kept
        // as written; a quote right after any other word is read no further.
        auto is = [&](std::string_view w) {
          return word.size() == w.size() &&
                 std::equal(word.begin(), word.end(), w.begin(),
                            [](char a, char b) { return std::toupper(a) == b; });
        };
        if (pg && s[i] == '&') {
          if (!is("U") || i + 1 >= s.size() || s[i + 1] != '\'') continue;
          out.text += '&';
          ++i;
          std::size_t lit_end = QuotedEnd(s, i, '\'');
          if (lit_end == std::string_view::npos) return std::nullopt;
          copy_to(lit_end);
          continue;
        }
        const bool known = is("X") || (pg && (is("E") || is("B") || is("N")));
        if (!known) return std::nullopt;
        std::size_t lit_end = QuotedEnd(s, i, '\'', pg && is("E"));
        if (lit_end == std::string_view::npos) return std::nullopt;
        copy_to(lit_end);
      }
    } else if (c == '\'') {
      std::size_t end = QuotedEnd(s, i, '\'');
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view literal = s.substr(i, end - i);
      if (pg) {
        // PostgreSQL joins literals separated by a line break into one.
        std::size_t j = end;
        bool newline = false;
        while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j])))
          newline |= s[j++] == '\n';
        if (newline && j < s.size() && s[j] == '\'') return std::nullopt;
      }
      if (!issued.Take(literal)) {
        copy_to(end);
        continue;
      }
      std::string value;
      value.reserve(literal.size());
      for (std::size_t k = 1; k + 1 < literal.size(); ++k) {
        value += literal[k];
        if (literal[k] == '\'') ++k;
      }
      out.values.push_back(std::move(value));
      if (pg) {
        out.text += '$' + std::to_string(out.values.size());
        if (end < s.size() && WordChar(s[end], d)) out.text += ' ';
      } else {
        out.text += '?';
      }
      i = end;
    } else {
      out.text += c;
      ++i;
    }
  }
  return out;
}

}  // namespace kvalt
