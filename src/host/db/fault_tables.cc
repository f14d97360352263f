// The fault hook: counts the writes that pass through the table layer and
// kills the process or fails the write the plan names. Off unless a test or
// the KVALT_FAULT environment variable asks for it.
#include "host/db/fault_tables.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/db/stream_lines.h"

namespace kvalt {
namespace {

// The code a write refused by the hook itself carries; no database uses it.
constexpr int32_t kInjectedFailure = 9001;

// A layer that commits writes in groups loses its uncommitted tail when the
// process dies, which leaves the state of an earlier kill point; the writes
// before this one are committed first, so that the kill leaves exactly the
// first k-1 writes (k after the write) durable and every point of a sweep
// is a state of its own. Nothing else is flushed or unwound: this is what a
// power cut or `kill -9` right after a commit leaves behind.
[[noreturn]] void Kill(TableLayer& inner) {
  inner.Flush();
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

}  // namespace

std::optional<FaultPlan> FaultPlan::Parse(std::string_view text, std::string& error) {
  error.clear();
  FaultPlan plan;
  if (text == "count") return plan;
  const std::size_t colon = text.find(':');
  const std::string_view mode = text.substr(0, colon);
  if (mode == "kill-before") {
    plan.mode = Mode::kKillBefore;
  } else if (mode == "kill-after") {
    plan.mode = Mode::kKillAfter;
  } else if (mode == "fail") {
    plan.mode = Mode::kFail;
  } else if (mode == "fail-once") {
    plan.mode = Mode::kFailOnce;
  } else if (mode == "fail-read-once") {
    plan.mode = Mode::kFailReadOnce;
  } else if (mode == "interrupt-after") {
    plan.mode = Mode::kInterruptAfter;
  } else if (mode == "pause-after") {
    plan.mode = Mode::kPauseAfter;
  } else {
    error = "KVALT_FAULT: unknown plan \"" + std::string(text) +
            "\" (count, kill-before:K, kill-after:K, fail:K, fail-once:K, fail-read-once:K, "
            "interrupt-after:K or pause-after:K)";
    return std::nullopt;
  }
  const std::string_view number = colon == std::string_view::npos ? "" : text.substr(colon + 1);
  auto r = std::from_chars(number.data(), number.data() + number.size(), plan.at);
  if (number.empty() || r.ec != std::errc() || r.ptr != number.data() + number.size() ||
      plan.at < 1) {
    error = "KVALT_FAULT: \"" + std::string(text) + "\" needs a number of 1 or more";
    return std::nullopt;
  }
  return plan;
}

bool IsWritingStatement(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  std::size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  std::string word(sql.substr(i, j - i));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return !(word == "SELECT" || word == "VALUES" || word == "WITH" || word == "TABLE");
}

FaultTables::FaultTables(TableLayer& inner, FaultPlan plan)
    : ForwardingTables(inner), plan_(plan) {}

FaultTables::~FaultTables() {
  if (plan_.mode != FaultPlan::Mode::kCount) return;
  if (report_) {
    report_(writes_);
  } else {
    WriteLine(stderr, "kvalt: fault hook: " + std::to_string(writes_) + " writes");
  }
}

bool FaultTables::ReadFails(Table t, std::string_view op) {
  const int64_t k = ++reads_;
  if (plan_.mode != FaultPlan::Mode::kFailReadOnce || k != plan_.at) return false;
  met_ = true;
  error_.Set(std::string(op) + " of " + std::string(Dictionary(t).name) +
                 ": the database could not be read (fault injected at read " +
                 std::to_string(plan_.at) + ")",
             kInjectedFailure, "fault injected by KVALT_FAULT");
  return true;
}

template <class F, class R>
void FaultTables::Write(Table t, std::string_view op, F&& forward, R&& refused) {
  const int64_t k = ++writes_;
  using Mode = FaultPlan::Mode;
  const bool planned =
      plan_.mode != Mode::kCount && plan_.mode != Mode::kFailReadOnce && k == plan_.at;
  const bool failing = (plan_.mode == Mode::kFail && k >= plan_.at) || planned;
  if (planned) {
    met_ = true;
    if (at_fault) at_fault(k, t, op);
    if (plan_.mode == Mode::kKillBefore) Kill(target());
  }
  if (failing && (plan_.mode == Mode::kFail || plan_.mode == Mode::kFailOnce) && !at_fault) {
    refused();
    error_.Set(std::string(op) + " of " + std::string(Dictionary(t).name) +
                   ": the database refused the write (fault injected at write " +
                   std::to_string(plan_.at) + ")",
               kInjectedFailure, "fault injected by KVALT_FAULT");
  } else {
    forward();
    if (planned && plan_.mode == Mode::kKillAfter) Kill(target());
    if (planned && plan_.mode == Mode::kInterruptAfter) ::raise(SIGINT);
    if (planned && plan_.mode == Mode::kPauseAfter) ::raise(SIGSTOP);
  }
  if (error_.failed() && !error_.duplicate) Failed(error_.text);
}

void FaultTables::RunStatement(Table t, std::string_view sql) {
  if (IsWritingStatement(sql)) {
    Write(
        t, "statement", [&] { ForwardingTables::RunStatement(t, sql); },
        // A refused statement still ends the table's earlier result, as
        // a failed statement does.
        [&] { target().RunStatement(t, "SELECT 1 WHERE 1 = 0"); });
    return;
  }
  if (ReadFails(t, "query")) {
    // The failed query still ends the table's earlier result, as a query
    // the database refuses does; the caller is told of the injected failure.
    target().RunStatement(t, "SELECT 1 WHERE 1 = 0");
    return;
  }
  ForwardingTables::RunStatement(t, sql);
}

int FaultTables::NextRow(Table t) {
  if (ReadFails(t, "next row")) return 1;
  return ForwardingTables::NextRow(t);
}

int FaultTables::FetchByKey(Table t, Key k) {
  if (ReadFails(t, "keyed read")) return 1;
  return ForwardingTables::FetchByKey(t, k);
}

std::string FaultTables::BeginUnit() {
  if (before_unit) before_unit();
  std::string e = ForwardingTables::BeginUnit();
  if (!e.empty()) Failed(e);
  return e;
}

std::string FaultTables::EndUnit(bool keep) {
  std::string e = ForwardingTables::EndUnit(keep);
  if (!e.empty()) Failed(e);
  return e;
}

int FaultTables::LockByKey(Table t, Key k) {
  if (ReadFails(t, "keyed read")) return 1;
  return ForwardingTables::LockByKey(t, k);
}

void FaultTables::InsertRow(Table t) {
  Write(
      t, "insert", [&] { ForwardingTables::InsertRow(t); }, [] {});
}
void FaultTables::PutRow(Table t) {
  Write(
      t, "update", [&] { ForwardingTables::PutRow(t); }, [] {});
}
void FaultTables::DeleteRow(Table t) {
  Write(
      t, "delete", [&] { ForwardingTables::DeleteRow(t); }, [] {});
}

int32_t FaultTables::RowCount(Table t) {
  if (ReadFails(t, "count")) return 0;
  return ForwardingTables::RowCount(t);
}

std::unique_ptr<FaultTables> FaultsFromEnvironment(TableLayer& inner, std::string& error) {
  error.clear();
#ifdef KVALT_FAULT_HOOK
  const char* text = std::getenv("KVALT_FAULT");
  if (!text || !*text) return nullptr;
  auto plan = FaultPlan::Parse(text, error);
  if (!plan) return nullptr;
  return std::make_unique<FaultTables>(inner, *plan);
#else
  (void)inner;
  return nullptr;
#endif
}

}  // namespace kvalt
