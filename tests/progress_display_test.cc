// The command's progress display on a terminal of a given width and clock
// (a console writing to a memory stream): lines of whole fields that fit,
// redraws limited in rate, a rate once there is a second of counting, a
// last line at 100% with its counts; without a terminal; other lines
// written beside it, also the database's lock-wait line; the summary
// wrapped to a width.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"
#include "host/console.h"
#include "host/db/stream_lines.h"
#include "kvalt/records.h"
#include "lock_holder.h"
#include "test_folder.h"

namespace kvalt::testing {
namespace {

// The lines as a terminal shows them in turn: every "\r" starts one
// again (the line before it is counted as it stood), every newline ends
// one; the clear-to-end is not seen, and a line taken away and left empty
// shows nothing.
std::vector<std::string> DrawnLines(const std::string& written) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : written) {
    if (c == '\r' || c == '\n') {
      lines.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  lines.push_back(cur);
  for (auto& l : lines)
    for (std::size_t at; (at = l.find("\x1b[K")) != std::string::npos;) l.erase(at, 3);
  std::erase(lines, std::string());
  return lines;
}

// A console on a memory stream; what it wrote is read back whole.
class MemoryConsole {
 public:
  MemoryConsole(bool terminal, int width) {
    out_ = open_memstream(&buf_, &size_);
    console_.emplace(OnError::kStop, false, out_, nullptr);
    console_->SetDisplay({.terminal = terminal,
                          .width = [width] { return width; },
                          .seconds = [this] { return now; }});
    ClearGlobals(glo_);
  }
  ~MemoryConsole() {
    console_.reset();
    std::fclose(out_);
    std::free(buf_);
  }
  void Show(int32_t counted, int32_t total, const std::string& text) {
    glo_.NMBEMP = text;
    glo_.TREG = total > 0 ? static_cast<int32_t>(int64_t{counted} * 1000 / total) : 0;
    console_->Progress(glo_, counted, total);
  }
  TerminalConsole& console() { return *console_; }
  std::FILE* stream() { return out_; }
  std::string Written() {
    std::fflush(out_);
    return std::string(buf_, size_);
  }
  std::vector<std::string> Drawn() { return DrawnLines(Written()); }
  double now = 1000;

 private:
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* out_ = nullptr;
  std::optional<TerminalConsole> console_;
  Globals glo_{};
};

// Thousands of updates in two seconds on terminals narrow and wide.
TEST(ProgressDisplayTest, FitsTheWidthRedrawsLittleAndEndsAtTheTotal) {
  for (int width : {40, 80, 200}) {
    SCOPED_TRACE(width);
    MemoryConsole m(true, width);
    constexpr int kTotal = 5000;
    m.Show(0, kTotal, "0");
    for (int i = 1; i <= kTotal; ++i) {
      m.now += 2.0 / kTotal;
      m.Show(i, kTotal, " Actualiza el Prestamo P" + std::to_string(i));
    }
    m.console().Finish();
    const std::vector<std::string> lines = m.Drawn();
    ASSERT_FALSE(lines.empty());
    for (const std::string& l : lines) EXPECT_LT(static_cast<int>(l.size()), width) << l;
    // Ten a second over two seconds, the first and the last.
    EXPECT_LE(lines.size(), 23u);
    EXPECT_GE(lines.size(), 10u);
    const std::string& last = lines.back();
    EXPECT_EQ(last.rfind("100.0% 5000 of 5000", 0), 0u) << last;
    if (width >= 80) {
      EXPECT_EQ(last, "100.0% 5000 of 5000  2500 loans/s  0:00 left  Actualiza el Prestamo P5000");
    } else {
      EXPECT_EQ(last, "100.0% 5000 of 5000  0:00 left  P5000");
    }
    // The text a phase starts with is not drawn, nor a rate before a
    // second of counting.
    EXPECT_EQ(lines.front(), "  0.0% 0 of 5000");
    EXPECT_EQ(m.Written().back(), '\n');
  }
}

// At every width each field is shown whole or not at all, and the fields
// go in one order as the width shrinks: the rate, the step's words, the
// count, the loan in hand, the time left; the per cent last.
TEST(ProgressDisplayTest, ANarrowLineDropsWholeFieldsTheLeastUsefulFirst) {
  struct Case {
    bool total;
    std::string text;
    std::vector<std::string> fields;  // in the order they are dropped
  };
  const Case cases[] = {
      {true,
       " Actualiza el Prestamo P0039580",
       {"6202 loans/s", "Actualiza el Prestamo", "9000 of 16329", "P0039580", "0:01 left",
        " 55.1%"}},
      {true,
       " Reversa E011975",
       {"6202 loans/s", "Reversa", "9000 of 16329", "E011975", "0:01 left", " 55.1%"}},
      // Without a total: no per cent, no time left; the count stays last.
      {false, " Actualiza Otros Pagos P1", {"6202 loans/s", "Actualiza Otros Pagos", "P1", "9000"}},
      // A text of one word is the loan alone; a character is never split.
      {true, "P\xC3\xB1", {"6202 loans/s", "9000 of 16329", "P\xC3\xB1", "0:01 left", " 55.1%"}},
  };
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> null(std::fopen("/dev/null", "w"),
                                                             &std::fclose);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double now = 50;
    // Its lines are not looked at: only what Line gives.
    ProgressLine p(
        null.get(),
        {.terminal = false, .width = [] { return 80; }, .seconds = [&now] { return now; }});
    const int32_t total = c.total ? 16329 : 0;
    const int32_t per_mille = c.total ? 9000 * 1000 / total : 0;
    p.Show(0, 0, total, "0");
    p.Show(0, 1, total, " a");
    now += 8999.0 / 6202;  // 8999 more at 6202 a second
    p.Show(per_mille, 9000, total, c.text);

    std::vector<std::string> gone;  // the fields in the order they went
    std::vector<std::string> shown_before = c.fields;
    for (int width = 120; width >= 1; --width) {
      SCOPED_TRACE(width);
      std::string line = p.Line(width, now);
      int columns = 0;
      for (unsigned char ch : line) columns += (ch & 0xC0) != 0x80;
      EXPECT_LT(columns, width) << line;
      // Each field whole or absent; nothing but fields and blanks.
      std::vector<std::string> shown;
      std::string rest = line;
      for (const std::string& f : c.fields) {
        const std::size_t at = rest.find(f);
        if (at == std::string::npos) continue;
        shown.push_back(f);
        rest.replace(at, f.size(), std::string(f.size(), ' '));
      }
      EXPECT_EQ(rest.find_first_not_of(' '), std::string::npos) << line;
      // Narrower shows fewer: a field, once gone, stays gone.
      for (const std::string& f : shown)
        EXPECT_NE(std::find(shown_before.begin(), shown_before.end(), f), shown_before.end())
            << f << " came back in " << line;
      for (const std::string& f : shown_before)
        if (std::find(shown.begin(), shown.end(), f) == shown.end()) gone.push_back(f);
      shown_before = shown;
    }
    EXPECT_EQ(gone, c.fields);
  }
  // The widths people use, as shown.
  double now = 50;
  ProgressLine p(
      null.get(),
      {.terminal = false, .width = [] { return 80; }, .seconds = [&now] { return now; }});
  p.Show(0, 0, 16329, "0");
  p.Show(0, 1, 16329, " a");
  now += 8999.0 / 6202;
  p.Show(551, 9000, 16329, " Actualiza el Prestamo P0039580");
  EXPECT_EQ(p.Line(40, now), " 55.1%  0:01 left  P0039580");
  EXPECT_EQ(p.Line(80, now),
            " 55.1% 9000 of 16329  6202 loans/s  0:01 left  Actualiza el Prestamo P0039580");
  EXPECT_EQ(p.Line(60, now), " 55.1% 9000 of 16329  0:01 left  P0039580");
  EXPECT_EQ(p.Line(20, now), " 55.1%  0:01 left");
}

// The rate and the time left come once a phase has counted for a second,
// measured from its first counted row (not from the moment its selection
// was asked for); a phase that starts over (its count back at zero)
// measures its own; a total that changes while the count goes on does not
// start one.
TEST(ProgressDisplayTest, RateAndTimeLeftOnceASecondOfCounting) {
  MemoryConsole m(true, 200);
  m.Show(0, 0, "");  // the run's opening: nothing counted, no total, no line
  m.Show(0, 16329, "0");
  m.now += 3;  // a slow selection
  m.Show(1, 16329, " a");
  m.now += 0.1;
  m.Show(2, 16329, " b");  // the first redraw: a tenth of a second of counting
  m.now += 0.8;
  m.Show(6000, 16329, " c");
  m.now += 0.1;
  m.Show(8001, 16329, " d");  // 8000 in a second: 8000 a second
  m.now += 1;
  m.Show(9001, 9001, " e");  // the selection held fewer than the count said
  m.now += 1;
  m.Show(0, 40, "0");  // the next phase
  m.now += 0.5;
  m.Show(20, 40, " f");
  m.now += 1;
  m.Show(30, 40, " g");
  m.console().Finish();
  const auto lines = m.Drawn();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "  0.0% 0 of 16329",
                       "  0.0% 1 of 16329  a",
                       "  0.0% 2 of 16329  b",
                       " 36.7% 6000 of 16329  c",
                       " 48.9% 8001 of 16329  8000 loans/s  0:01 left  d",
                       "100.0% 9001 of 9001  4500 loans/s  0:00 left  e",
                       "  0.0% 0 of 40",
                       " 50.0% 20 of 40  f",
                       " 75.0% 30 of 40  10 loans/s  0:01 left  g",
                   }));
}

// A state with nothing counted and no total, as the call that decides the
// empty-run marker after a close by several workers shows, leaves the
// last line standing: the run ends at its 100%.
TEST(ProgressDisplayTest, NothingCountedLeavesTheLastLineStanding) {
  MemoryConsole m(true, 80);
  m.Show(0, 301, "0");
  m.Show(1, 301, " Actualiza el Prestamo P1");
  m.now += 2;
  m.Show(301, 301, " Actualiza el Prestamo P9");
  m.Show(301, 301, "");
  m.Show(0, 0, "");  // the marker's call: its opening and its end
  m.now += 0.5;
  m.Show(0, 0, "");
  m.console().Finish();
  const auto lines = m.Drawn();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "100.0% 301 of 301  150 loans/s  0:00 left");
}

// Without a terminal: nothing for a run over within a second; past it a
// plain line at each tenth at most, the last at 100%; none when quiet.
TEST(ProgressDisplayTest, WithoutATerminalLinesOnlyPastASecondAndOnePerTenth) {
  auto plain = [](MemoryConsole& m) {
    const std::string out = m.Written();
    EXPECT_EQ(out.find('\r'), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(out.substr(at, nl - at));
    return lines;
  };
  {
    SCOPED_TRACE("a run of a quarter of a second, two phases");
    MemoryConsole m(false, 80);
    m.Show(0, 0, "");
    for (int phase : {100, 1000}) {
      m.Show(0, phase, "0");
      for (int i = 1; i <= phase; ++i) {
        m.now += 0.25 / 1100;
        m.Show(i, phase, " Actualiza el Prestamo P" + std::to_string(i));
      }
    }
    m.Show(1000, 1000, "");
    m.console().Finish();
    EXPECT_EQ(plain(m), std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("a run of four seconds");
    MemoryConsole m(false, 80);
    m.Show(0, 0, "");
    m.Show(0, 1000, "0");
    for (int i = 1; i <= 1000; ++i) {
      m.now += 0.004;
      m.Show(i, 1000, " Actualiza el Prestamo P" + std::to_string(i));
    }
    m.Show(1000, 1000, "");  // the run's last
    m.console().Finish();
    const std::vector<std::string> lines = plain(m);
    // The first second's tenths are told at once, as one line.
    ASSERT_EQ(lines.size(), 9u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "progress  25.0% 250 of 1000  Actualiza el Prestamo P250");
    EXPECT_EQ(lines[1],
              "progress  30.0% 300 of 1000  250 loans/s  0:03 left  Actualiza el Prestamo P300");
    EXPECT_EQ(lines[8],
              "progress 100.0% 1000 of 1000  250 loans/s  0:00 left  "
              "Actualiza el Prestamo P1000");
  }

  std::FILE* quiet_out = tmpfile();
  {
    TerminalConsole quiet(OnError::kStop, true, quiet_out, nullptr);
    Globals glo{};
    ClearGlobals(glo);
    glo.TREG = 1000;
    quiet.Progress(glo, 10, 10);
    quiet.Finish();
  }
  EXPECT_EQ(std::ftell(quiet_out), 0);
  std::fclose(quiet_out);
}

// Every other line on the stream takes the progress line away first and
// draws it again after: the console's own messages and the lines other
// writers send through WriteLine.
TEST(ProgressDisplayTest, AnotherLineTakesTheProgressLineAwayFirst) {
  MemoryConsole m(true, 80);
  m.Show(0, 100, "0");
  m.now += 0.5;
  m.Show(10, 100, " Actualiza el Prestamo P10");
  m.console().ShowMessage("a message");
  WriteLine(m.stream(), "kvalt: waiting for a lock");
  m.now += 0.5;
  m.Show(20, 100, " Actualiza el Prestamo P20");
  m.console().Finish();
  const std::string w = m.Written();
  EXPECT_NE(w.find("\r\x1b[Kkvalt: a message\n\r 10.0% 10 of 100  Actualiza el Prestamo P10"),
            std::string::npos)
      << w;
  EXPECT_NE(w.find("\r\x1b[Kkvalt: waiting for a lock\n\r 10.0% 10 of 100"), std::string::npos)
      << w;
  EXPECT_EQ(m.Drawn(), (std::vector<std::string>{
                           "  0.0% 0 of 100",
                           " 10.0% 10 of 100  Actualiza el Prestamo P10",
                           "kvalt: a message",
                           " 10.0% 10 of 100  Actualiza el Prestamo P10",
                           "kvalt: waiting for a lock",
                           " 10.0% 10 of 100  Actualiza el Prestamo P10",
                           " 20.0% 20 of 100  Actualiza el Prestamo P20",
                       }));
  // A stop takes it away and leaves it away while its question waits.
  MemoryConsole s(true, 80);
  s.Show(0, 100, "0");
  s.console().StopWithMessage("the loan P1 was not closed");
  EXPECT_NE(s.Written().find("\r\x1b[Kkvalt: error: the loan P1 was not closed\nkvalt: ending"),
            std::string::npos)
      << s.Written();
}

// The summary on a terminal: lines broken between words, none wider than
// the terminal, the words all there in order; a command to copy (a line
// that begins with blanks) stays whole.
TEST(ProgressDisplayTest, TheSummaryWrapsAtWordsToTheWidth) {
  const std::string text =
      "journal entries written: ADDLIB 4336 ADDPCD 14384 BORRALIB 9343 BORRAMSP 1945 MSP 14351 "
      "OTROPAG 700 PUTLIB 34034\n"
      "loans: 16329 selected, 14384 processed, 14351 changed, 840 removed as paid off, 1105 "
      "removed for an inactive employee\n"
      "short\n"
      "  kvalt reverse --db demo.db --process CIERRE01 --payroll-type 01 --payroll-class 01\n"
      "a-word-longer-than-the-width-of-forty-columns-stands alone\n";
  auto words = [](const std::string& t) {
    std::vector<std::string> w;
    std::istringstream in(t);
    for (std::string x; in >> x;) w.push_back(x);
    return w;
  };
  for (int width : {40, 80, 200}) {
    SCOPED_TRACE(width);
    const std::string out = WrapToWidth(text, width);
    EXPECT_EQ(words(out), words(text));
    std::istringstream in(out);
    int n = 0;
    for (std::string line; std::getline(in, line); ++n) {
      if (line.rfind("  kvalt reverse", 0) == 0 || line.rfind("a-word", 0) == 0) continue;
      EXPECT_LE(static_cast<int>(line.size()), width) << line;
      EXPECT_NE(line.back(), ' ') << line;
    }
    if (width == 200) {
      EXPECT_EQ(out, text);
    }
  }
  EXPECT_EQ(WrapToWidth(text, 80).substr(0, 160),
            "journal entries written: ADDLIB 4336 ADDPCD 14384 BORRALIB 9343 BORRAMSP 1945\n"
            "  MSP 14351 OTROPAG 700 PUTLIB 34034\n"
            "loans: 16329 selected, 14384 processed, 14351");
  EXPECT_NE(WrapToWidth(text, 40).find(
                "\n  kvalt reverse --db demo.db --process CIERRE01 --payroll-type 01 "
                "--payroll-class 01\n"),
            std::string::npos);
  EXPECT_EQ(WrapToWidth(text, 0), text);  // not a terminal
  // A unit stays with its figure.
  EXPECT_EQ(WrapToWidth("reversal of process CIERRE01, payroll 01/01, period 2026/12/1 finished "
                        "in 21.55 s\n",
                        80),
            "reversal of process CIERRE01, payroll 01/01, period 2026/12/1 finished in\n"
            "  21.55 s\n");
}

// The database's own lock-wait line (SQLite's busy handler, PostgreSQL's
// lock watch), written while a progress line is drawn on standard error,
// takes it away first rather than being glued to its end.
class ProgressBesideLockWaitTest : public Scenario {};

TEST_P(ProgressBesideLockWaitTest, TheLockWaitLineStandsOnALineOfItsOwn) {
  TestFolder dir("lockline");
  std::FILE* capture = std::tmpfile();
  ASSERT_NE(capture, nullptr);
  std::fflush(stderr);
  const int saved = dup(2);
  ASSERT_GE(saved, 0);
  dup2(fileno(capture), 2);
  std::string error;
  {
    TerminalConsole shown(OnError::kStop, false, stderr, nullptr);
    double now = 10;
    shown.SetDisplay(
        {.terminal = true, .width = [] { return 80; }, .seconds = [&now] { return now; }});
    Globals g{};
    ClearGlobals(g);
    g.NMBEMP = " Actualiza el Prestamo P0039580";
    g.TREG = 500;
    shown.Progress(g, 50, 100);
    LockHolder other(Db().server, target_, dir, 1.6);
    if (other.held()) error = backend->Exec("DELETE FROM PCID");
    shown.Finish();
  }
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string written;
  std::rewind(capture);
  for (int c; (c = std::fgetc(capture)) != EOF;) written += static_cast<char>(c);
  std::fclose(capture);
  EXPECT_EQ(error, "");
  const std::size_t at = written.find("kvalt: waiting for ");
  ASSERT_NE(at, std::string::npos) << written;
  EXPECT_EQ(written.rfind("P0039580\x1b[K\r\x1b[K", at), at - 15) << written;
  const std::vector<std::string> lines = DrawnLines(written);
  ASSERT_EQ(lines.size(), 3u) << written;
  EXPECT_EQ(lines[0], " 50.0% 50 of 100  Actualiza el Prestamo P0039580");
  EXPECT_EQ(lines[1].rfind("kvalt: waiting for ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], lines[0]);
}

KVALT_SCENARIOS(ProgressBesideLockWaitTest);

}  // namespace
}  // namespace kvalt::testing
