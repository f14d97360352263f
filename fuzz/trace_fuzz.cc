// Fuzz target of the trace-line builder: whatever pieces a routine joins,
// the line written to RRU is their concatenation cut to the line's width,
// only while the trace switch is on (error lines always), and writing it
// leaves the error state of the operation before it as it was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/text.h"
#include "run/frame.h"

namespace {

using namespace kvalt;

// A table layer that keeps the trace lines it is given and fails nothing.
class Lines final : public TableLayer {
 public:
  explicit Lines(Records& r) : r_(r) {}
  void RunStatement(Table, std::string_view) override {}
  int NextRow(Table) override { return 1; }
  int FetchByKey(Table, Key) override { return 1; }
  void InsertRow(Table t) override {
    if (t == Table::RRU) lines.push_back(r_.RRU.LINEA.str());
    error_.Clear();
  }
  void PutRow(Table) override {}
  void DeleteRow(Table) override {}
  int32_t RowCount(Table) override { return 0; }
  std::string FNSQLFMT(std::string_view v) override { return std::string(v); }
  std::vector<std::string> lines;

 private:
  Records& r_;
};

struct Quiet final : Console {
  void Refresh(const Globals&) override {}
  bool StopWithMessage(std::string_view) override { return false; }
  void ShowMessage(std::string_view) override {}
  void CopyToClipboard(std::string_view) override {}
};
struct NoSettings final : Settings {
  std::string LEERVSV(std::string_view, uint8_t, std::string_view, std::string_view,
                      std::string_view d) override {
    return std::string(d);
  }
};
struct Still final : Clock {
  Moment Now() override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static Records* records = [] {
    auto* r = new Records{};
    ClearAll(*r);
    return r;
  }();
  Globals glo{};
  Lines layer(*records);
  Quiet console;
  NoSettings settings;
  Still clock;
  HostContext ctx{&glo, records, &layer, &console, &settings, &clock, nullptr};
  Run run(ctx);
  run.LOC.DEBUG = data[0] & 1;
  const bool error_line = data[0] & 2;

  // Pieces split at byte 0x01, at most a few thousand bytes in all.
  std::vector<std::string> pieces(1);
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 1)
      pieces.emplace_back();
    else
      pieces.back() += static_cast<char>(data[i]);
  }
  std::vector<std::string_view> views(pieces.begin(), pieces.end());
  layer.Error().Set("the operation before", 7, "its own words");
  // Up to four pieces through the builder's initializer list.
  views.resize(4);
  std::string joined;
  for (std::string_view v : views) joined += v;
  if (error_line)
    run.ErrorLine({views[0], views[1], views[2], views[3]});
  else
    run.TraceLine({views[0], views[1], views[2], views[3]});

  const bool written = error_line || run.LOC.DEBUG;
  if (layer.lines.size() != (written ? 1u : 0u)) std::abort();
  if (layer.ErrorText() != "the operation before" || layer.ErrorCode() != 7) std::abort();
  if (written) {
    const std::string& line = layer.lines[0];
    const std::size_t width = RRURecord{}.LINEA.kCapacity;
    std::string want = joined.substr(0, width);
    want.resize(width, ' ');
    if (line != want) std::abort();
  }
  return 0;
}
