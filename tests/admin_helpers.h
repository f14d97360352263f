// Helpers of the administrator's command tests: the kvalt command run in its
// own process, the host kit's request and database on the demo payroll, and
// small readers of the CSV and JSON reports the command writes.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "child_process.h"
#include "demo_payroll.h"
#include "fixture.h"
#include "kvalt/kit.h"

namespace kvalt::testing {

// A status of -1 means that no exit status was obtained: it is the default, and RunKvaltCommand
// also gives it when the child did not end by exiting, so a test for 0 cannot pass by accident.
struct CommandResult {
  int status = -1;
  std::string output;  // standard output and error, as they came
};

// Runs the kvalt command with `args` (no shell between), standard input
// closed, and waits for it (ten minutes at most: a hang fails the test).
inline CommandResult RunKvaltCommand(const std::vector<std::string>& args,
                                     const std::filesystem::path& output_file) {
  const ChildEnd end = RunCommand(args, {}, output_file, std::chrono::minutes(10));
  return {end.exited ? end.status : -1, end.output};
}

// The kit's request of the demo's period (or another December period of
// its payroll), run by user ana without progress.
inline kvalt_request DemoRequest(const char* period = "1") {
  kvalt_request r;
  // The init call comes first, since it would otherwise be free to overwrite the fields set below;
  // those not named here stay as it leaves them.
  kvalt_request_init(&r);
  r.process = "CIERRE01";
  r.payroll_type = "01";
  r.payroll_class = "01";
  r.year = "2026";
  r.month = "12";
  r.period = period;
  r.user = "ana";
  r.quiet = 1;
  return r;
}

// The demo payroll of 60 loans, and the kit's database open on it.
class KitScenario : public Scenario {
 protected:
  void SetUp() override {
    Scenario::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the load would go on with a scenario half built.
    if (HasFatalFailure()) return;
    ASSERT_EQ(LoadDemo(*backend, NoDate(), 60, 5), "");
    ASSERT_EQ(kvalt_db_open(target_.c_str(), &db_), KVALT_OK) << kvalt_last_error();
  }
  void TearDown() override {
    // The handle is closed before the base class takes down the scenario it was opened on.
    // GoogleTest calls TearDown even after a failed SetUp, in which case db_ may still be null
    // here.
    kvalt_db_close(db_);
    Scenario::TearDown();
  }

  kvalt_db* db_ = nullptr;
};

// Reads in binary, so line ends arrive as written. A file that cannot be opened gives an empty
// string, the same as an empty file.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A CSV file as rows of named cells (RFC 4180 quoting).
inline std::vector<std::map<std::string, std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      // A doubled quote inside a quoted cell stands for one quote. It must be tested before the
      // closing quote, or the cell would end at its first half.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(cell);
      cell.clear();
    } else if (c == '\n') {
      row.push_back(cell);
      cell.clear();
      rows.push_back(row);
      row.clear();
    } else {
      cell += c;
    }
    any = true;
  }
  // Keeps a last row that has no newline after it. After a final newline both cell and row are
  // empty, so no extra row appears.
  if (any && (!cell.empty() || !row.empty())) {
    row.push_back(cell);
    rows.push_back(row);
  }
  std::vector<std::map<std::string, std::string>> out;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::map<std::string, std::string> m;
    for (std::size_t j = 0; j < rows[0].size() && j < rows[i].size(); ++j) m[rows[0][j]] = rows[i][j];
    // The loop above stops at the shorter of header and row, so the row's real cell count is kept
    // here to let a test notice missing or surplus cells.
    m["#cells"] = std::to_string(rows[i].size());
    out.push_back(std::move(m));
  }
  return out;
}

// A JSON value, parsed strictly enough that a malformed report fails.
struct Json {
  // The null type stands first, so a default-built Json is null.
  std::variant<std::nullptr_t, bool, double, std::string, std::vector<Json>,
               std::map<std::string, Json>>
      v;
  // A missing key, or a value that is no object, gives a shared null, so lookups can be chained
  // without checks. An absent key and an explicit null therefore look alike.
  const Json& operator[](const std::string& k) const {
    static const Json none{nullptr};
    const auto* m = std::get_if<std::map<std::string, Json>>(&v);
    if (!m || !m->count(k)) return none;
    return m->at(k);
  }
  const std::vector<Json>& list() const {
    static const std::vector<Json> none;
    const auto* l = std::get_if<std::vector<Json>>(&v);
    return l ? *l : none;
  }
  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  // A value that is no number gives -1e300, which makes a comparison with a plausible figure fail
  // instead of throwing.
  double num() const { return std::holds_alternative<double>(v) ? std::get<double>(v) : -1e300; }
  std::string str() const {
    return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "<not a text>";
  }
};

// A recursive descent parser in which all methods advance the one position i_. It holds a
// reference to the text, which must outlive it, and i_ is not rewound, so each parser serves one
// Parse.
class JsonParser {
 public:
  explicit JsonParser(const std::string& s) : s_(s) {}
  // Returns false on any syntax error or trailing text.
  bool Parse(Json& out) {
    bool ok = Value(out);
    Space();
    return ok && i_ == s_.size();
  }

 private:
  void Space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r'))
      ++i_;
  }
  // Moves only on a match, so Value can try one word after another from the same place. Near the
  // end of the text the compared piece is shorter and simply differs.
  bool Lit(const char* w) {
    std::size_t n = std::char_traits<char>::length(w);
    if (s_.compare(i_, n, w) != 0) return false;
    i_ += n;
    return true;
  }
  bool String(std::string& out) {
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c == '\\') {
        if (i_ >= s_.size()) return false;
        char e = s_[i_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u':
            if (i_ + 4 > s_.size()) return false;
            out += static_cast<char>(std::stoi(s_.substr(i_, 4), nullptr, 16));
            i_ += 4;
            break;
          default: return false;
        }
      } else {
        out += c;
      }
    }
    // The loop also ends when the text runs out; without a closing quote the string is refused.
    if (i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  // Chooses by the first character after blanks and calls itself for members and elements. It sets
  // out only once the whole value has been read.
  bool Value(Json& out) {
    Space();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') {
      ++i_;
      std::map<std::string, Json> m;
      Space();
      // The empty object is taken here because the loop below demands a key each time round; that
      // also refuses a comma just before the closing brace.
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        out.v = std::move(m);
        return true;
      }
      for (;;) {
        Space();
        std::string k;
        if (!String(k)) return false;
        Space();
        if (i_ >= s_.size() || s_[i_++] != ':') return false;
        Json v;
        if (!Value(v)) return false;
        // When a key is repeated, its last value stays.
        m[k] = std::move(v);
        Space();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == '}') {
          ++i_;
          break;
        }
        return false;
      }
      out.v = std::move(m);
      return true;
    }
    if (c == '[') {
      ++i_;
      std::vector<Json> l;
      Space();
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        out.v = std::move(l);
        return true;
      }
      for (;;) {
        Json v;
        // After a comma another value must follow, so [1,] fails here: the bracket starts no
        // value.
        if (!Value(v)) return false;
        l.push_back(std::move(v));
        Space();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == ']') {
          ++i_;
          break;
        }
        return false;
      }
      out.v = std::move(l);
      return true;
    }
    if (c == '"') {
      std::string t;
      if (!String(t)) return false;
      out.v = std::move(t);
      return true;
    }
    if (Lit("true")) return out.v = true, true;
    if (Lit("false")) return out.v = false, true;
    if (Lit("null")) return out.v = nullptr, true;
    std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    // Gathers any run of number characters, in whatever order; strtod then has to use them all.
    // For 1-2 it stops after the 1, so the text is refused, as is a lone minus sign.
    while (i_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' ||
                              s_[i_] == 'e' || s_[i_] == 'E' || s_[i_] == '+' || s_[i_] == '-'))
      ++i_;
    if (i_ == start) return false;
    char* end = nullptr;
    std::string num = s_.substr(start, i_ - start);
    double d = std::strtod(num.c_str(), &end);
    if (end != num.c_str() + num.size()) return false;
    out.v = d;
    return true;
  }

  const std::string& s_;
  std::size_t i_ = 0;
};

}  // namespace kvalt::testing
