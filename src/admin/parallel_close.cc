// The workers of a close split by employee: each closes its partition on a
// connection of its own, in a thread of its own, with the run's console
// shared under one lock and its report added into the run's at the end.
#include "admin/parallel_close.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "admin/run_settings.h"
#include "data/text.h"
#include "host/db/fault_tables.h"
#include "host/open.h"

namespace kvalt {
namespace {

bool Number(const std::string& s, uint32_t& out) {
  if (s.empty() || s.size() > 6) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  out = v;
  return true;
}

constexpr std::string_view kLabelStart = "partition ";

}  // namespace

std::string ParsePartition(const std::string& text, uint32_t& index, uint32_t& count) {
  const std::size_t slash = text.find('/');
  uint32_t k = 0, n = 0;
  if (slash == std::string::npos || !Number(text.substr(0, slash), k) ||
      !Number(text.substr(slash + 1), n))
    return text + " is not a partition: give K/N, partition K (0 to N-1) of N, e.g. 0/4";
  if (n < 2) return text + " is not a partition: N is the number of partitions, 2 or more";
  if (k >= n)
    return text + " is not a partition: K counts from 0, so the partitions of " +
           std::to_string(n) + " are 0/" + std::to_string(n) + " to " + std::to_string(n - 1) +
           "/" + std::to_string(n);
  index = k;
  count = n;
  return {};
}

std::string PartitionLabel(uint32_t index, uint32_t count) {
  return std::string(kLabelStart) + std::to_string(index) + " of " + std::to_string(count);
}

bool PartitionOfRecord(const RecordedRun& run, uint32_t& index, uint32_t& count) {
  const std::string& m = run.message;
  if (m.compare(0, kLabelStart.size(), kLabelStart) != 0) return false;
  std::size_t at = kLabelStart.size();
  auto number = [&](uint32_t& out) {
    const std::size_t from = at;
    while (at < m.size() && std::isdigit(static_cast<unsigned char>(m[at]))) ++at;
    return Number(m.substr(from, at - from), out);
  };
  uint32_t k = 0, n = 0;
  if (!number(k) || m.compare(at, 4, " of ") != 0) return false;
  at += 4;
  if (!number(n) || n < 2 || k >= n) return false;
  index = k;
  count = n;
  return true;
}

std::string PartitionLockKey(const CloseRequest& q, uint32_t index, uint32_t count) {
  return RunKey(q) + '\x1e' + PartitionLabel(index, count);
}

void AddReport(RunReport& t, const RunReport& p) {
  for (const auto& [kind, n] : p.journal_entries) t.journal_entries[kind] += n;
  for (const auto& [kind, n] : p.journal_undone) t.journal_undone[kind] += n;
  for (const auto& [kind, n] : p.journal_already) t.journal_already[kind] += n;
  for (const auto& [kind, n] : p.journal_passed_over) t.journal_passed_over[kind] += n;
  t.journal_retries += p.journal_retries;
  t.loans_selected += p.loans_selected;
  t.loans_processed += p.loans_processed;
  t.loans_changed += p.loans_changed;
  t.loans_paid_off += p.loans_paid_off;
  t.loans_inactive += p.loans_inactive;
  t.installments_changed += p.installments_changed;
  t.installments_added += p.installments_added;
  t.account_rows_created += p.account_rows_created;
  t.account_rows_updated += p.account_rows_updated;
  t.loans_marked += p.loans_marked;
  t.loans_closed_before += p.loans_closed_before;
  t.removed_inactive.insert(p.removed_inactive.begin(), p.removed_inactive.end());
  // Stamps sort as text in the order they were issued.
  if (!p.first_stamp.empty() && (t.first_stamp.empty() || p.first_stamp < t.first_stamp))
    t.first_stamp = p.first_stamp;
  if (!p.last_stamp.empty() && (t.last_stamp.empty() || p.last_stamp > t.last_stamp))
    t.last_stamp = p.last_stamp;
  t.journal_markers += p.journal_markers;
  t.journal_other_kinds += p.journal_other_kinds;
  t.journal_kept = t.journal_kept || p.journal_kept;
  t.loans_not_closed += p.loans_not_closed;
  t.loans_not_marked += p.loans_not_marked;
  t.loans_rolled_back += p.loans_rolled_back;
  t.batches_run_again += p.batches_run_again;
  t.undos_rolled_back += p.undos_rolled_back;
  t.loans_not_recreated += p.loans_not_recreated;
  t.installments_without_loan += p.installments_without_loan;
  t.interrupted = t.interrupted || p.interrupted;
  t.reverse = t.reverse || p.reverse;
  t.ended_by_user = t.ended_by_user || p.ended_by_user;
  if (t.failure.empty()) t.failure = p.failure;
}

struct SharedConsole::State {
  explicit State(TerminalConsole& c, std::size_t n) : console(c), counted(n), total(n) {}
  TerminalConsole& console;
  std::mutex mu;
  std::vector<int32_t> counted, total;
  std::atomic<bool> ended{false};
};

class SharedConsole::Worker final : public Console {
 public:
  Worker(State& s, std::size_t k) : s_(s), k_(k) {}
  void Refresh(const Globals& glo) override {
    std::lock_guard lock(s_.mu);
    s_.console.Refresh(glo);
  }
  void Progress(const Globals& glo, int32_t counted, int32_t total) override {
    std::lock_guard lock(s_.mu);
    s_.counted[k_] = counted;
    s_.total[k_] = total;
    int64_t c = 0, t = 0;
    for (int32_t v : s_.counted) c += v;
    for (int32_t v : s_.total) t += v;
    Globals g = glo;
    g.TREG = t > 0 ? static_cast<int32_t>(std::clamp<int64_t>(c * 1000 / t, 0, 1000)) : 0;
    // Every worker goes through the whole selection, passing over the
    // loans of the others, and counts them all: the sums, divided by the
    // number of workers, are the selection's loans gone through and its
    // total, so that the count and the rate are loans and a finished pass
    // ends at its total.
    const auto n = static_cast<int64_t>(s_.counted.size());
    s_.console.Progress(g, static_cast<int32_t>(c / n), static_cast<int32_t>(t / n));
  }
  bool StopWithMessage(std::string_view text) override {
    // One question at a time: the other workers wait at their next call of
    // the console, their units of work open, until it is answered.
    std::lock_guard lock(s_.mu);
    const bool end = s_.console.StopWithMessage(text);
    if (end) s_.ended = true;
    return end;
  }
  void ShowMessage(std::string_view text) override {
    std::lock_guard lock(s_.mu);
    s_.console.ShowMessage(text);
  }
  void CopyToClipboard(std::string_view text) override {
    std::lock_guard lock(s_.mu);
    s_.console.CopyToClipboard(text);
  }
  bool Interrupted() override {
    if (s_.ended) return true;
    std::lock_guard lock(s_.mu);
    return s_.console.Interrupted();
  }

 private:
  State& s_;
  std::size_t k_;
};

SharedConsole::SharedConsole(TerminalConsole& console, std::size_t workers)
    : state_(std::make_unique<State>(console, workers)) {
  for (std::size_t k = 0; k < workers; ++k)
    workers_.push_back(std::make_unique<Worker>(*state_, k));
}
SharedConsole::~SharedConsole() = default;
Console& SharedConsole::For(std::size_t worker) { return *workers_[worker]; }
bool SharedConsole::Ended() const { return state_->ended; }

PeriodGate::PeriodGate() = default;
PeriodGate::~PeriodGate() = default;

std::string PeriodGate::Take(const std::string& db, const CloseRequest& q, double seconds) {
  Release();
  records_ = std::make_unique<Records>();
  ClearAll(*records_);
  std::string error;
  backend_ = OpenChecked(db, *records_, error);
  if (!backend_) return "cannot open the database for the period's run lock: " + error;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    std::string e = backend_->LockRun(RunKey(q), lock_);
    if (e.empty()) return {};
    // Another partition holds it for the moment it records its start or
    // end; a whole close or a reversal holds it for its whole run.
    if (std::chrono::steady_clock::now() >= until) {
      Release();
      return e;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void PeriodGate::Release() {
  lock_.reset();
  backend_.reset();
  records_.reset();
}

namespace {

// Where the workers of one close wait for each other once their loans are
// selected: a worker's count and selection of the whole payroll must come
// before any other worker removes a loan, or their totals disagree and the
// shown progress ends short of the loans selected.
class Meeting {
 public:
  explicit Meeting(std::size_t workers) : expected_(workers) {}
  // Counts the worker as come, once, and waits for all when `wait`.
  void Come(bool& came, bool wait) {
    std::unique_lock lock(mu_);
    if (!came) {
      came = true;
      ++come_;
      all_.notify_all();
    }
    if (wait) all_.wait(lock, [this] { return come_ >= expected_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable all_;
  std::size_t expected_;
  std::size_t come_ = 0;
};

}  // namespace

struct WorkerPool::Worker {
  Records records{};
  Globals glo{};
  std::unique_ptr<Backend> backend;
  std::unique_ptr<FaultTables> faults;
  std::unique_ptr<RunSettings> settings;
  SystemClock clock;
  RunReport report;
  Partition share;
  Meeting* meeting = nullptr;
  bool came = false;
  TableLayer& layer() {
    return faults ? static_cast<TableLayer&>(*faults) : backend->tables();
  }
};

WorkerPool::WorkerPool() = default;
WorkerPool::~WorkerPool() = default;

std::string WorkerPool::Open(const std::string& db, const CloseRequest& request, bool trace,
                             const Partition& share, uint32_t jobs) {
  for (uint32_t k = 0; k < jobs; ++k) {
    auto w = std::make_unique<Worker>();
    ClearAll(w->records);
    ClearGlobals(w->glo);
    const std::string which = "worker " + std::to_string(k + 1) + " of " + std::to_string(jobs);
    std::string error;
    w->backend = OpenChecked(db, w->records, error);
    if (!w->backend) return "cannot open the database for " + which + ": " + error;
    w->backend->SetGroupCommit(true);
    w->faults = FaultsFromEnvironment(w->backend->tables(), error);
    if (!error.empty()) return error;
    if (w->faults) w->backend->SetGroupCommit(false);
    if (std::string e = PrepareHostRows(w->backend->tables(), w->records, w->glo, request);
        !e.empty())
      return which + ": " + e;
    w->settings = std::make_unique<RunSettings>(w->backend->settings(), trace);
    w->share = share;
    w->share.worker = k;
    w->share.workers = jobs;
    w->share.empty_run_marker = false;
    w->share.marker_only = false;
    workers_.push_back(std::move(w));
  }
  return {};
}

void WorkerPool::SetTraceRun(std::string_view run_id) {
  for (const std::unique_ptr<Worker>& w : workers_) w->backend->SetTraceRun(run_id);
}

void WorkerPool::Run(TerminalConsole& console, RunReport& total, const char* done_run,
                     const std::unordered_set<std::string>* closed_before) {
  SharedConsole shared(console, workers_.size());
  Meeting meeting(workers_.size());
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < workers_.size(); ++k) {
    Worker& worker = *workers_[k];
    worker.meeting = &meeting;
    worker.came = false;
    worker.share.selected = [](void* c) {
      Worker& self = *static_cast<Worker*>(c);
      self.meeting->Come(self.came, true);
    };
    worker.share.selected_context = &worker;
    worker.share.done_run = done_run;
    worker.share.closed_before = closed_before;
    threads.emplace_back([this, k, &shared] {
      Worker& w = *workers_[k];
      HostContext ctx;
      ctx.glo = &w.glo;
      ctx.records = &w.records;
      ctx.tables = &w.layer();
      ctx.console = &shared.For(k);
      ctx.settings = w.settings.get();
      ctx.clock = &w.clock;
      ctx.report = &w.report;
      ctx.partition = &w.share;
      // The core keeps its context per thread.
      kvalt_attach(&ctx);
      KVALT();
      kvalt_detach();
      // A worker that ended before its selection no longer holds the
      // others back.
      w.meeting->Come(w.came, false);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& w : workers_) {
    RunReport r = w->report;
    // A worker whose connection went away did not finish its share.
    if (std::string e = w->backend->Broken(); !e.empty() && r.failure.empty()) r.failure = e;
    // A worker that ended because another's stop ended the run was not
    // interrupted by the user.
    if (shared.Ended() && console.InterruptSignal() == 0) r.interrupted = false;
    AddReport(total, r);
  }
  if (shared.Ended()) total.ended_by_user = true;
}

std::string WorkerPool::SettingsError() const {
  for (const auto& w : workers_)
    if (std::string e = w->backend->settings().LastError(); !e.empty()) return e;
  return {};
}

}  // namespace kvalt
