// The command's progress display on a terminal of a given width and clock
// (a console writing to a memory stream): lines that fit, redraws limited
// in rate, a last line at 100% with its counts; and without a terminal.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/console.h"
#include "kvalt/records.h"

namespace kvalt::testing {
namespace {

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
  std::string Written() {
    std::fflush(out_);
    return std::string(buf_, size_);
  }
  // The lines as a terminal shows them in turn: every "\r" starts one
  // again, the clear-to-end is not seen.
  std::vector<std::string> Drawn() {
    std::vector<std::string> lines;
    std::string cur;
    bool any = false;
    for (char c : Written()) {
      if (c == '\r' || c == '\n') {
        if (any) lines.push_back(cur);
        cur.clear();
        any = c == '\r';
        continue;
      }
      cur += c;
    }
    if (any) lines.push_back(cur);
    for (auto& l : lines) {
      const auto at = l.find("\x1b[K");
      EXPECT_NE(at, std::string::npos) << "a redraw clears to the end: " << l;
      if (at != std::string::npos) l.erase(at);
    }
    return lines;
  }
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
  for (int width : {40, 200}) {
    SCOPED_TRACE(width);
    MemoryConsole m(true, width);
    constexpr int kTotal = 5000;
    m.Show(0, kTotal, "0");
    const std::string text(150, 'x');  // longer than either line
    for (int i = 1; i <= kTotal; ++i) {
      m.now += 2.0 / kTotal;
      m.Show(i, kTotal, " Actualiza el Prestamo P" + std::to_string(i) + text);
    }
    m.console().Finish();
    const std::vector<std::string> lines = m.Drawn();
    ASSERT_FALSE(lines.empty());
    for (const std::string& l : lines) {
      EXPECT_LT(static_cast<int>(l.size()), width) << l;
      EXPECT_EQ(l.find('\n'), std::string::npos);
    }
    // Ten a second over two seconds, the first and the last.
    EXPECT_LE(lines.size(), 23u);
    EXPECT_GE(lines.size(), 10u);
    const std::string& last = lines.back();
    EXPECT_EQ(last.rfind("100.0% 5000 of 5000", 0), 0u) << last;
    if (width == 200) {
      // Rate and time left, then the routine's text cut to what fits.
      EXPECT_NE(last.find(" 2500 loans/s  0:00 left  Actualiza el Prestamo P5000xxx"),
                std::string::npos)
          << last;
      EXPECT_EQ(static_cast<int>(last.size()), width - 1);
      EXPECT_NE(lines[lines.size() / 2].find(" left  Actualiza el Prestamo P"), std::string::npos);
    }
    // The text a phase starts with is not drawn.
    EXPECT_EQ(lines.front(),
              std::string("  0.0% 0 of 5000  -- loans/s  --:-- left").substr(0, width - 1));
    EXPECT_EQ(m.Written().back(), '\n');
  }
}

// A line cut on a terminal never ends inside a character.
TEST(ProgressDisplayTest, CutsBetweenCharacters) {
  MemoryConsole m(true, 40);
  m.Show(1, 2, " Actualiza el Prestamo \xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1\xC3\xB1");
  m.console().Finish();
  const std::vector<std::string> lines = m.Drawn();
  ASSERT_EQ(lines.size(), 1u);
  int chars = 0;
  for (unsigned char c : lines[0]) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 39) << lines[0];
  EXPECT_NE(static_cast<unsigned char>(lines[0].back()), 0xC3u) << lines[0];
}

// The time left from the rate since the phase began; a phase that starts
// over (its count back at zero) measures its own.
TEST(ProgressDisplayTest, RateAndTimeLeftOfThePhaseInHand) {
  MemoryConsole m(true, 200);
  m.Show(0, 0, "");  // the run's opening: nothing counted, no total, no line
  m.Show(0, 100, "");
  m.now += 10;
  m.Show(10, 100, " a");  // 1 a second: 90 s left
  m.now += 10;
  m.Show(0, 40, "0");  // the next phase
  m.now += 2;
  m.Show(20, 40, " b");  // 10 a second: 2 s left
  m.now += 1;
  m.Show(39, 400000, " c");  // a new total: no rate yet
  m.now += 7200;
  m.Show(40, 400000, " d");  // 1 in 2 h: the time left is beyond what is shown
  m.console().Finish();
  const auto lines = m.Drawn();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], " 10.0% 10 of 100  1 loans/s  1:30 left  a");
  EXPECT_EQ(lines[2], "  0.0% 0 of 40  -- loans/s  --:-- left");
  EXPECT_EQ(lines[3], " 50.0% 20 of 40  10 loans/s  0:02 left  b");
  EXPECT_EQ(lines[4], "  0.0% 39 of 400000  -- loans/s  --:-- left  c");
  EXPECT_EQ(lines[5], "  0.0% 40 of 400000  0 loans/s  --:-- left  d");
}

// Without a terminal: no redraw line, a plain line at each tenth, the last
// at 100%; none at all when quiet.
TEST(ProgressDisplayTest, WithoutATerminalALinePerTenth) {
  MemoryConsole m(false, 80);
  m.Show(0, 1000, "0");
  for (int i = 1; i <= 1000; ++i) {
    m.now += 0.001;
    m.Show(i, 1000, " Actualiza el Prestamo P" + std::to_string(i));
  }
  m.Show(1000, 1000, "");  // the run's last
  m.console().Finish();
  const std::string out = m.Written();
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 10u) << out;
  EXPECT_EQ(lines[0].rfind("progress  10.0% 100 of 1000  ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("loans/s"), std::string::npos);
  EXPECT_EQ(lines[9].rfind("progress 100.0% 1000 of 1000  1000 loans/s  0:00 left", 0), 0u)
      << lines[9];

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

}  // namespace
}  // namespace kvalt::testing
