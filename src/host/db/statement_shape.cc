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

// Reads a text as lexemes, each step taking the one that begins at `i_`;
// a step that cannot read it with certainty (an unterminated literal,
// identifier or comment, a quote right after a word that is no literal
// prefix) gives false, and the text is not read.
class Lexer {
 public:
  Lexer(std::string_view s, const Dialect& d)
      : s_(s), d_(d), pg_(d.lexis == Dialect::Lexis::kPostgres) {
    // A statement has about a lexeme for every four characters: room for
    // them at once rather than growing the vector a dozen times.
    out_.reserve(s.size() / 3 + 8);
  }

  std::optional<std::vector<Lexeme>> Run() {
    while (i_ < s_.size())
      if (!Next()) return std::nullopt;
    return std::move(out_);
  }

 private:
  char At(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  bool Push(Kind k, std::size_t end) {
    out_.push_back({k, i_, end});
    i_ = end;
    return true;
  }
  // A quoted run ending at `end`, npos when unterminated.
  bool PushQuoted(Kind k, std::size_t end) { return end != std::string_view::npos && Push(k, end); }

  bool Next() {
    const char c = s_[i_];
    const char next = At(i_ + 1);
    if (std::isspace(static_cast<unsigned char>(c))) return Spaces();
    if (c == '-' && next == '-') return LineComment();
    if (c == '/' && next == '*') return BlockComment();
    if (c == '"' || (!pg_ && c == '`')) return PushQuoted(Kind::kQuotedName, QuotedEnd(s_, i_, c));
    if (!pg_ && c == '[') return Bracketed();
    // SQLite takes #name as a mark too; to PostgreSQL # is an operator.
    if (c == '?' || (!pg_ && (c == ':' || c == '@' || c == '$' || c == '#') && WordChar(next, d_)))
      return Push(Kind::kMark, i_ + 1);
    if (pg_ && c == '$') return Dollar(next);
    if (WordChar(c, d_)) return Word();
    if (c == '\'') return PushQuoted(Kind::kLiteral, QuotedEnd(s_, i_, '\''));
    return Push(Kind::kOther, i_ + 1);
  }

  bool Spaces() {
    std::size_t end = i_;
    while (end < s_.size() && std::isspace(static_cast<unsigned char>(s_[end]))) ++end;
    return Push(Kind::kSpace, end);
  }

  bool LineComment() {
    const std::size_t end = s_.find('\n', i_);
    return Push(Kind::kComment, end == std::string_view::npos ? s_.size() : end);
  }

  // PostgreSQL nests block comments, SQLite does not.
  bool BlockComment() {
    int depth = 0;
    std::size_t j = i_;
    for (; j + 1 < s_.size(); ++j) {
      if (s_[j] == '/' && s_[j + 1] == '*' && (pg_ || depth == 0)) {
        ++depth;
        ++j;
      } else if (s_[j] == '*' && s_[j + 1] == '/') {
        ++j;
        if (--depth == 0) break;
      }
    }
    return depth == 0 && Push(Kind::kComment, j + 1);
  }

  bool Bracketed() {
    const std::size_t end = s_.find(']', i_);
    return end != std::string_view::npos && Push(Kind::kQuotedName, end + 1);
  }

  // $1 is a mark; $$ or $tag$ opens a quoted run.
  bool Dollar(char next) {
    if (std::isdigit(static_cast<unsigned char>(next))) return Push(Kind::kMark, i_ + 1);
    const std::size_t tag_end = s_.find('$', i_ + 1);
    if (tag_end == std::string_view::npos) return false;
    const std::string_view tag = s_.substr(i_, tag_end - i_ + 1);
    const std::size_t close = s_.find(tag, tag_end + 1);
    return close != std::string_view::npos && Push(Kind::kKept, close + tag.size());
  }

  // A word, or the prefix of a literal glued to it.
  bool Word() {
    std::size_t end = i_;
    while (end < s_.size() && WordChar(s_[end], d_)) ++end;
    const std::string_view word = s_.substr(i_, end - i_);
    if (pg_ && At(end) == '&' && SameWord(word, "U") && At(end + 1) == '\'')
      return PushQuoted(Kind::kKept, QuotedEnd(s_, end + 1, '\''));
    if (At(end) != '\'') return Push(Kind::kWord, end);
    // A literal with a prefix (a blob, an escape string, ...) is kept as
    // written; a quote right after any other word is read no further.
    const bool known = SameWord(word, "X") ||
                       (pg_ && (SameWord(word, "E") || SameWord(word, "B") || SameWord(word, "N")));
    return known && PushQuoted(Kind::kKept, QuotedEnd(s_, end, '\'', pg_ && SameWord(word, "E")));
  }

  const std::string_view s_;
  const Dialect& d_;
  const bool pg_;
  std::size_t i_ = 0;
  std::vector<Lexeme> out_;
};

// The text as lexemes; nothing when it cannot be read with certainty.
std::optional<std::vector<Lexeme>> Lex(std::string_view s, const Dialect& d) {
  return Lexer(s, d).Run();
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

namespace {

// The significant lexemes of a text (no spaces, no comments), each with its
// depth in parentheses, and the questions a selection's reading asks of
// them by position (past the end, every answer is no).
class Significant {
 public:
  explicit Significant(std::string_view s) : s_(s) {}

  // False when the parentheses do not pair.
  bool Read(const std::vector<Lexeme>& lexemes) {
    int depth = 0;
    for (const Lexeme& l : lexemes) {
      if (l.kind == Kind::kSpace || l.kind == Kind::kComment) continue;
      const bool other = l.kind == Kind::kOther;
      if (other && s_[l.begin] == ')' && --depth < 0) return false;
      sig_.push_back({&l, depth});
      if (other && s_[l.begin] == '(') ++depth;
    }
    return depth == 0;
  }

  std::size_t size() const { return sig_.size(); }
  int depth(std::size_t k) const { return sig_[k].depth; }
  const Lexeme& at(std::size_t k) const { return *sig_[k].l; }
  std::string_view text(std::size_t k) const {
    return s_.substr(sig_[k].l->begin, sig_[k].l->end - sig_[k].l->begin);
  }
  bool is(std::size_t k, Kind kind) const { return k < size() && sig_[k].l->kind == kind; }
  bool is_word(std::size_t k, std::string_view w) const {
    return is(k, Kind::kWord) && SameWord(text(k), w);
  }
  bool is_char(std::size_t k, char c) const {
    return is(k, Kind::kOther) && s_[sig_[k].l->begin] == c;
  }

 private:
  struct Sig {
    const Lexeme* l;
    int depth;
  };
  std::string_view s_;
  std::vector<Sig> sig_;
};

// Where a selection's parts stand among its significant lexemes.
struct SelectionParts {
  std::size_t from = 0;  // the FROM of the selection
  std::size_t tail = 0;  // where the ORDER BY list ends
  bool ordered = false;  // it has an ORDER BY already
};

// A call in the select list may be an aggregate (the database's own or one
// defined by the host): one row of a group has no write order.
bool CallsBeforeFrom(const Significant& sig) {
  for (std::size_t k = 1; k < sig.size(); ++k) {
    if (sig.is(k, Kind::kWord) && sig.is_char(k + 1, '(')) return true;
    if (sig.depth(k) == 0 && sig.is_word(k, "FROM")) return false;
  }
  return false;
}

// One lexeme outside parentheses, taken into `p`; false for one that makes
// the rows something else or the reading uncertain.
bool TakeTopLevel(const Significant& sig, std::size_t k, SelectionParts& p) {
  const bool word = sig.is(k, Kind::kWord);
  if (word && ChangesTheRows(sig.text(k))) return false;
  if (sig.is_char(k, ';')) {
    p.tail = std::min(p.tail, k);
    return k + 1 == sig.size();  // else more than one statement
  }
  if (!p.from && sig.is_word(k, "FROM")) p.from = k;
  if (sig.is_word(k, "ORDER") && sig.is_word(k + 1, "BY")) {
    if (!p.from || p.tail != sig.size()) return false;
    p.ordered = true;
  }
  if (p.from && word && EndsOrder(sig.text(k))) p.tail = std::min(p.tail, k);
  return true;
}

// The parts of a plain selection of rows of its tables; nothing for one
// whose rows have no write order or whose reading is uncertain.
std::optional<SelectionParts> PartsOf(const Significant& sig) {
  if (!sig.is_word(0, "SELECT") || CallsBeforeFrom(sig)) return std::nullopt;
  SelectionParts p;
  p.tail = sig.size();
  for (std::size_t k = 1; k < sig.size(); ++k)
    if (sig.depth(k) == 0 && !TakeTopLevel(sig, k, p)) return std::nullopt;
  if (!p.from) return std::nullopt;
  return p;
}

// The first table of the FROM, by its plain name, with its write order.
struct OrderedTable {
  const Column* order;
  std::string_view qualifier;  // its name or its alias
};

std::optional<OrderedTable> FirstTableOf(const Significant& sig, const SelectionParts& p) {
  const std::size_t at = p.from + 1;
  if (at >= p.tail || !sig.is(at, Kind::kWord) || sig.is_char(at + 1, '.')) return std::nullopt;
  const TableDef* table = TableNamed(sig.text(at));
  const Column* order = table ? WriteOrderOf(*table) : nullptr;
  if (!order) return std::nullopt;
  const std::size_t after = at + 1;
  if (sig.is_word(after, "AS")) {
    if (at + 2 >= p.tail || !sig.is(at + 2, Kind::kWord)) return std::nullopt;
    return OrderedTable{order, sig.text(at + 2)};
  }
  if (after < p.tail && sig.is(after, Kind::kQuotedName)) return std::nullopt;
  if (after < p.tail && sig.is(after, Kind::kWord) && !EndsTableName(sig.text(after)))
    return OrderedTable{order, sig.text(after)};
  return OrderedTable{order, sig.text(at)};
}

}  // namespace

std::string WithWriteOrder(std::string_view s, const Dialect& d) {
  const std::string as_written(s);
  std::optional<std::vector<Lexeme>> lexemes = Lex(s, d);
  if (!lexemes) return as_written;
  Significant sig(s);
  if (!sig.Read(*lexemes)) return as_written;
  const std::optional<SelectionParts> parts = PartsOf(sig);
  if (!parts) return as_written;
  const std::optional<OrderedTable> table = FirstTableOf(sig, *parts);
  if (!table) return as_written;
  const std::string column =
      d.write_order == Dialect::WriteOrder::kRowid ? "rowid" : std::string(table->order->name);
  const std::size_t end = sig.at(parts->tail - 1).end;
  std::string out(s.substr(0, end));
  out += parts->ordered ? ", " : " ORDER BY ";
  out.append(table->qualifier);
  out += '.';
  out += column;
  out.append(s.substr(end));
  return out;
}

}  // namespace kvalt
