// The one list of the run's counters (kvalt/counters.inc) drives every place
// that names them: each counter reaches the summary, the JSON report's
// totals and the sum of a close's workers under its own name, and the docs
// list the same counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/close_report.h"
#include "admin/parallel_close.h"
#include "kvalt/kvalt.h"

namespace kvalt::testing {
namespace {

// A report holding only `c`, at `value` (a flag set, a count of kind ZZ).
RunReport Only(const CounterDef& c, int64_t value) {
  RunReport r;
  switch (c.form) {
    case CounterForm::kCount:
      r.*c.count = value;
      break;
    case CounterForm::kFlag:
      r.*c.flag = true;
      break;
    case CounterForm::kKinds:
      (r.*c.kinds)["ZZ"] = value;
      break;
  }
  // A counter of the reversal's is shown for a reversal.
  if (c.runs == CounterRuns::kReversal) r.reverse = true;
  return r;
}

std::string Captured(void (*write)(std::FILE*, const RunReport&), const RunReport& r) {
  char* buf = nullptr;
  std::size_t size = 0;
  std::FILE* f = open_memstream(&buf, &size);
  write(f, r);
  std::fclose(f);
  std::string text(buf, size);
  std::free(buf);
  return text;
}

RunHeading HeadingFor(const RunReport& r) {
  RunHeading h;
  h.reverse = r.reverse;
  h.request.process = "CIERRE01";
  return h;
}

void Totals(std::FILE* f, const RunReport& r) {
  PrintTotals(f, HeadingFor(r), r);
}
void Json(std::FILE* f, const RunReport& r) {
  WriteLines(f, true, HeadingFor(r), r, {}, f);
}

// The counters the summary leaves out are those it has no words for on
// purpose: a new counter is given its line, or added here knowingly.
TEST(RunCounters, TheSummaryShowsEveryCounterButTheseFour) {
  const std::vector<std::string> left_out = CountersLeftOutOfTheSummary();
  EXPECT_EQ(std::set<std::string>(left_out.begin(), left_out.end()),
            (std::set<std::string>{"journal_markers", "reverse", "interrupted", "ended_by_user"}));
}

// Each counter alone, at a figure of its own: the summary of its run shows
// the figure, the JSON report gives it under the counter's name, and two
// workers' reports add up to twice it.
TEST(RunCounters, EachCounterReachesTheSummaryTheJsonAndTheSum) {
  const std::vector<std::string> left_out = CountersLeftOutOfTheSummary();
  int64_t figure = 7919;
  for (const CounterDef& c : kCounters) {
    SCOPED_TRACE(c.name);
    figure += 12;
    const RunReport r = Only(c, figure);
    const int64_t value = CounterValue(c, r);
    ASSERT_EQ(value, c.form == CounterForm::kFlag ? 1 : figure);

    const std::string totals = Captured(Totals, r);
    RunReport none_of_its_run;
    none_of_its_run.reverse = r.reverse;
    if (std::find(left_out.begin(), left_out.end(), c.name) == left_out.end()) {
      if (c.form == CounterForm::kFlag)
        EXPECT_NE(totals, Captured(Totals, none_of_its_run)) << totals;
      else
        EXPECT_TRUE(std::regex_search(totals, std::regex("[: ]" + std::to_string(figure) + "\\b")))
            << totals;
    }

    const nlohmann::json doc = nlohmann::json::parse(Captured(Json, r));
    const nlohmann::json& t = doc["run"]["totals"];
    ASSERT_TRUE(t.contains(c.name)) << t.dump();
    switch (c.form) {
      case CounterForm::kCount:
        EXPECT_EQ(t[c.name], figure);
        break;
      case CounterForm::kFlag:
        EXPECT_EQ(t[c.name], true);
        break;
      case CounterForm::kKinds:
        EXPECT_EQ(t[c.name]["ZZ"], figure);
        break;
    }

    RunReport sum;
    AddReport(sum, r);
    AddReport(sum, r);
    EXPECT_EQ(CounterValue(c, sum), c.form == CounterForm::kFlag ? 1 : 2 * figure);
  }
}

// The summary gives the command's advice in the command's words only: a
// host's user is not sent to kvalt check.
TEST(RunCounters, TheSummaryAdvisesInTheCommandsWordsOnly) {
  RunReport r;
  r.reverse = true;
  r.installments_without_loan = 3;
  RunHeading h = HeadingFor(r);
  for (const bool command : {true, false}) {
    SCOPED_TRACE(command ? "the command" : "a host");
    h.command_words = command;
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&buf, &size);
    PrintTotals(f, h, r);
    std::fclose(f);
    const std::string text(buf, size);
    std::free(buf);
    EXPECT_NE(text.find(command ? "\ninstallments put back without their loan (kvalt check names "
                                  "them): 3\n"
                                : "\ninstallments put back without their loan: 3\n"),
              std::string::npos)
        << text;
  }
}

// A JSON report holds the counters of its run's direction, and only those.
TEST(RunCounters, TheJsonReportHoldsTheCountersOfItsDirection) {
  for (const bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "reversal" : "close");
    RunReport r;
    r.reverse = reverse;
    const nlohmann::json t = nlohmann::json::parse(Captured(Json, r))["run"]["totals"];
    std::set<std::string> want, got;
    for (const CounterDef& c : kCounters)
      if (CountedIn(c, reverse)) want.insert(c.name);
    for (const auto& [name, value] : t.items()) got.insert(name);
    EXPECT_EQ(got, want);
  }
}

// docs/counters.md lists the counters of the list, in its order, with
// their form, runs and gloss.
TEST(RunCounters, TheDocsListTheCounters) {
  std::ifstream in(std::string(KVALT_DOCS) + "/counters.md");
  ASSERT_TRUE(in) << KVALT_DOCS;
  std::vector<std::string> listed;
  const std::regex row("^\\| `([a-z_]+)` \\| ([a-z]+) \\| ([a-z]+) \\| (.*) \\|$");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row))
      listed.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str() + " " + m[4].str());
  }
  std::vector<std::string> want;
  std::string table;
  for (const CounterDef& c : kCounters) {
    const char* form = c.form == CounterForm::kCount  ? "count"
                       : c.form == CounterForm::kFlag ? "flag"
                                                      : "kinds";
    const char* runs = c.runs == CounterRuns::kClose      ? "close"
                       : c.runs == CounterRuns::kReversal ? "reversal"
                                                          : "both";
    want.push_back(std::string(c.name) + " " + form + " " + runs + " " + c.gloss);
    table += std::string("| `") + c.name + "` | " + form + " | " + runs + " | " + c.gloss + " |\n";
  }
  EXPECT_EQ(listed, want) << "the table as the list has it:\n" << table;
}

}  // namespace
}  // namespace kvalt::testing
