// Reading a statement's text lexeme by lexeme, as far as needed to tell its
// string literals from quoted identifiers, comments and other quotes: to
// turn the literals that FNSQLFMT produced into parameter marks, and to give
// a selection the write order of its rows for ties.
#include "host/db/statement_shape.h"

#include <algorithm>
#include <cctype>

#include "host/db/schema.h"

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

bool WordChar(char c, const Dialect& d) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || u >= 0x80 || (d.lexis == Dialect::Lexis::kPostgres && c == '$');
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

bool SameWord(std::string_view word, std::string_view upper) {
  return word.size() == upper.size() &&
         std::equal(word.begin(), word.end(), upper.begin(), [](char a, char b) {
           return std::toupper(static_cast<unsigned char>(a)) == b;
         });
}

enum class Kind : uint8_t {
  kSpace,
  kComment,
  kWord,        // a keyword or an identifier as written
  kQuotedName,  // an identifier in quotes
  kLiteral,     // a plain string literal
  kKept,        // a literal with a prefix, or dollar-quoted: never a value of ours
  kMark,        // a parameter mark of the text's own
  kOther,       // one character of punctuation or an operator
};

struct Lexeme {
  Kind kind;
  std::size_t begin, end;
};

// The text as lexemes; nothing when it cannot be read with certainty (an
// unterminated literal, identifier or comment, a quote right after a word
// that is no literal prefix).
std::optional<std::vector<Lexeme>> Lex(std::string_view s, const Dialect& d) {
  const bool pg = d.lexis == Dialect::Lexis::kPostgres;
  std::vector<Lexeme> out;
  // A statement has about a lexeme for every four characters: room for
  // them at once rather than growing the vector a dozen times.
  out.reserve(s.size() / 3 + 8);
  std::size_t i = 0;
  auto push = [&](Kind k, std::size_t end) {
    out.push_back({k, i, end});
    i = end;
  };
  while (i < s.size()) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (std::isspace(static_cast<unsigned char>(c))) {
      std::size_t end = i;
      while (end < s.size() && std::isspace(static_cast<unsigned char>(s[end]))) ++end;
      push(Kind::kSpace, end);
    } else if (c == '-' && next == '-') {
      std::size_t end = s.find('\n', i);
      push(Kind::kComment, end == std::string_view::npos ? s.size() : end);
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
      if (depth != 0) return std::nullopt;
      push(Kind::kComment, j + 1);
    } else if (c == '"' || (!pg && c == '`')) {
      std::size_t end = QuotedEnd(s, i, c);
      if (end == std::string_view::npos) return std::nullopt;
      push(Kind::kQuotedName, end);
    } else if (!pg && c == '[') {
      std::size_t end = s.find(']', i);
      if (end == std::string_view::npos) return std::nullopt;
      push(Kind::kQuotedName, end + 1);
    } else if (c == '?' ||
               (!pg && (c == ':' || c == '@' || c == '$' || c == '#') && WordChar(next, d))) {
      // SQLite takes #name as a mark too; to PostgreSQL # is an operator.
      push(Kind::kMark, i + 1);
    } else if (pg && c == '$') {
      // $1 is a mark; $$ or $tag$ opens a quoted run.
      if (std::isdigit(static_cast<unsigned char>(next))) {
        push(Kind::kMark, i + 1);
        continue;
      }
      std::size_t tag_end = s.find('$', i + 1);
      if (tag_end == std::string_view::npos) return std::nullopt;
      std::string_view tag = s.substr(i, tag_end - i + 1);
      std::size_t close = s.find(tag, tag_end + 1);
      if (close == std::string_view::npos) return std::nullopt;
      push(Kind::kKept, close + tag.size());
    } else if (WordChar(c, d)) {
      std::size_t end = i;
      while (end < s.size() && WordChar(s[end], d)) ++end;
      std::string_view word = s.substr(i, end - i);
      if (end < s.size() && pg && s[end] == '&' && SameWord(word, "U") && end + 1 < s.size() &&
          s[end + 1] == '\'') {
        std::size_t lit_end = QuotedEnd(s, end + 1, '\'');
        if (lit_end == std::string_view::npos) return std::nullopt;
        push(Kind::kKept, lit_end);
      } else if (end < s.size() && s[end] == '\'') {
        // A literal with a prefix (a blob, an escape string, ...) is kept
        // as written; a quote right after any other word is read no further.
        const bool known =
            SameWord(word, "X") ||
            (pg && (SameWord(word, "E") || SameWord(word, "B") || SameWord(word, "N")));
        if (!known) return std::nullopt;
        std::size_t lit_end = QuotedEnd(s, end, '\'', pg && SameWord(word, "E"));
        if (lit_end == std::string_view::npos) return std::nullopt;
        push(Kind::kKept, lit_end);
      } else {
        push(Kind::kWord, end);
      }
    } else if (c == '\'') {
      std::size_t end = QuotedEnd(s, i, '\'');
      if (end == std::string_view::npos) return std::nullopt;
      push(Kind::kLiteral, end);
    } else {
      push(Kind::kOther, i + 1);
    }
  }
  return out;
}

// Words after a table of the FROM that are no alias of it.
bool EndsTableName(std::string_view w) {
  static constexpr std::string_view kWords[] = {
      "WHERE",   "ORDER",   "GROUP", "HAVING",      "LIMIT",    "OFFSET",    "FETCH",
      "FOR",     "JOIN",    "INNER", "LEFT",        "RIGHT",    "FULL",      "CROSS",
      "NATURAL", "OUTER",   "ON",    "USING",       "UNION",    "INTERSECT", "EXCEPT",
      "WINDOW",  "INDEXED", "NOT",   "TABLESAMPLE", "RETURNING"};
  for (std::string_view k : kWords)
    if (SameWord(w, k)) return true;
  return false;
}

// Words at the top of a selection that make its rows something else than
// rows of its tables (groups, a union, distinct rows), or that send them
// elsewhere (SELECT ... INTO): such a selection is left as written.
bool ChangesTheRows(std::string_view w) {
  static constexpr std::string_view kWords[] = {"DISTINCT",  "GROUP",  "HAVING", "UNION",
                                                "INTERSECT", "EXCEPT", "WINDOW", "INTO"};
  for (std::string_view k : kWords)
    if (SameWord(w, k)) return true;
  return false;
}

// Words that end an ORDER BY list (or stand where one would end).
bool EndsOrder(std::string_view w) {
  return SameWord(w, "LIMIT") || SameWord(w, "OFFSET") || SameWord(w, "FETCH") ||
         SameWord(w, "FOR");
}

const TableDef* TableNamed(std::string_view name) {
  for (const TableDef& t : AllTables())
    if (SameWord(name, t.name)) return &t;
  return nullptr;
}

}  // namespace

std::optional<StatementShape> ShapeOf(std::string_view s, IssuedLiterals& issued,
                                      const Dialect& d) {
  const bool pg = d.lexis == Dialect::Lexis::kPostgres;
  std::optional<std::vector<Lexeme>> lexemes = Lex(s, d);
  if (!lexemes) return std::nullopt;
  StatementShape out;
  out.text.reserve(s.size());
  for (const Lexeme& l : *lexemes) {
    const std::string_view text = s.substr(l.begin, l.end - l.begin);
    if (l.kind == Kind::kMark) return std::nullopt;  // the text brings marks of its own
    if (l.kind != Kind::kLiteral) {
      out.text.append(text);
      continue;
    }
    if (pg) {
      // PostgreSQL joins literals separated by a line break into one.
      std::size_t j = l.end;
      bool newline = false;
      while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j])))
        newline |= s[j++] == '\n';
      if (newline && j < s.size() && s[j] == '\'') return std::nullopt;
    }
    if (!issued.Take(text)) {
      out.text.append(text);
      continue;
    }
    std::string value;
    value.reserve(text.size());
    for (std::size_t k = 1; k + 1 < text.size(); ++k) {
      value += text[k];
      if (text[k] == '\'') ++k;
    }
    out.values.push_back(std::move(value));
    out.text += d.Mark(static_cast<int>(out.values.size()));
    // "$1" glued to a word would read as one word with it.
    if (d.marks == Dialect::Marks::kNumbered && l.end < s.size() && WordChar(s[l.end], d))
      out.text += ' ';
  }
  return out;
}

std::string WithWriteOrder(std::string_view s, const Dialect& d) {
  const std::string as_written(s);
  std::optional<std::vector<Lexeme>> lexemes = Lex(s, d);
  if (!lexemes) return as_written;
  // The significant lexemes, each with its depth in parentheses.
  struct Sig {
    const Lexeme* l;
    int depth;
  };
  std::vector<Sig> sig;
  int depth = 0;
  for (const Lexeme& l : *lexemes) {
    if (l.kind == Kind::kSpace || l.kind == Kind::kComment) continue;
    const bool other = l.kind == Kind::kOther;
    if (other && s[l.begin] == ')' && --depth < 0) return as_written;
    sig.push_back({&l, depth});
    if (other && s[l.begin] == '(') ++depth;
  }
  if (depth != 0) return as_written;
  auto text = [&](std::size_t k) {
    return s.substr(sig[k].l->begin, sig[k].l->end - sig[k].l->begin);
  };
  auto is_word = [&](std::size_t k, std::string_view w) {
    return k < sig.size() && sig[k].l->kind == Kind::kWord && SameWord(text(k), w);
  };
  auto is_char = [&](std::size_t k, char c) {
    return k < sig.size() && sig[k].l->kind == Kind::kOther && s[sig[k].l->begin] == c;
  };
  if (!is_word(0, "SELECT")) return as_written;
  std::size_t from = 0;           // the FROM of the selection
  std::size_t tail = sig.size();  // where the ORDER BY list ends
  bool ordered = false;
  for (std::size_t k = 1; k < sig.size(); ++k) {
    const bool word = sig[k].l->kind == Kind::kWord;
    // A call in the select list may be an aggregate (the database's own or
    // one defined by the host): one row of a group has no write order.
    if (!from && word && is_char(k + 1, '(')) return as_written;
    if (sig[k].depth != 0) continue;
    if (word && ChangesTheRows(text(k))) return as_written;
    if (is_char(k, ';')) {
      if (k + 1 != sig.size()) return as_written;  // more than one statement
      tail = std::min(tail, k);
      break;
    }
    if (!from && is_word(k, "FROM")) from = k;
    if (is_word(k, "ORDER") && is_word(k + 1, "BY")) {
      if (!from || tail != sig.size()) return as_written;
      ordered = true;
    }
    if (from && word && EndsOrder(text(k))) tail = std::min(tail, k);
  }
  // The first table of the FROM, by its plain name, and what qualifies it.
  const std::size_t at = from + 1;
  if (!from || at >= tail || sig[at].l->kind != Kind::kWord || is_char(at + 1, '.'))
    return as_written;
  const TableDef* table = TableNamed(text(at));
  const Column* order = table ? WriteOrderOf(*table) : nullptr;
  if (!order) return as_written;
  std::string_view qualifier = text(at);
  if (is_word(at + 1, "AS")) {
    if (at + 2 >= tail || sig[at + 2].l->kind != Kind::kWord) return as_written;
    qualifier = text(at + 2);
  } else if (at + 1 < tail && sig[at + 1].l->kind == Kind::kQuotedName) {
    return as_written;
  } else if (at + 1 < tail && sig[at + 1].l->kind == Kind::kWord && !EndsTableName(text(at + 1))) {
    qualifier = text(at + 1);
  }
  const std::string column =
      d.write_order == Dialect::WriteOrder::kRowid ? "rowid" : std::string(order->name);
  const std::size_t end = sig[tail - 1].l->end;
  std::string out(s.substr(0, end));
  out += ordered ? ", " : " ORDER BY ";
  out.append(qualifier);
  out += '.';
  out += column;
  out.append(s.substr(end));
  return out;
}

}  // namespace kvalt
