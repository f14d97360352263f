// The host kit (include/kvalt/kit.h): C calls over the close command's own
// run, so that a host and the kvalt command close a period the same way,
// with the same checks, records, messages and exit statuses.
#include "kvalt/kit.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "admin/close_command.h"
#include "admin/exit_status.h"
#include "data/dates.h"
#include "host/open.h"

#ifndef KVALT_VERSION
#error "KVALT_VERSION names the library's version"
#endif

// Turns a C request into one run of the close command and turns what comes back into a result the
// host can query. Run checks the request, fills a CloseCommand, lends it two streams whose lines
// go to the callback and into the result, then copies the outcome into strings and named counters.
// A kvalt_db keeps one opened backend for several runs, while kvalt_run_target passes only the
// target text. Opening and running go through Guarded; failures leave their text in a per-thread
// string. Handles and results belong to the host until it closes or frees them, and so do the
// texts read from them.
struct kvalt_db {
  std::string target;
  std::string description;
  kvalt::Records records{};
  // Declared after the records it is opened with, so it is destroyed before them.
  std::unique_ptr<kvalt::Backend> backend;
};

struct kvalt_result {
  // Stays refused until FillResult copies the status of the run.
  int status = kvalt::kExitRefused;
  std::string error, first_stamp, last_stamp;
  // A list, not a map: the host walks counters by index, in the order FillResult adds them.
  std::vector<std::pair<std::string, int64_t>> counters;
  // The stream number and the line without its newline, in the order of delivery.
  std::vector<std::pair<int, std::string>> messages;
};

namespace kvalt {
namespace {

// One text per thread, so a failure on one thread does not replace another's. A successful call
// leaves it as it was: it means something only after a call that failed.
thread_local std::string last_error;

// Stores the reason and hands the status back, so that a caller can fail in one return statement.
int Fail(int status, std::string why) {
  last_error = std::move(why);
  return status;
}

// A stream whose lines go to the host's callback and into the result.
struct LineSink {
  kvalt_result* result;
  const kvalt_request* request;
  int stream;
  // What was written since the last newline, kept until the rest of its line arrives or the stream
  // closes.
  std::string partial;

  // The callback gets the line while the run is still going, whether or not the line is also kept.
  void Deliver(const std::string& line) {
    if (request->on_message) request->on_message(request->message_data, stream, line.c_str());
    if (request->keep_messages) result->messages.emplace_back(stream, line);
  }
  // Called by the C library for each write, which may hold part of a line or several. Writing
  // "ab\ncd" and then "e\n" delivers "ab" and then "cde". The catch keeps exceptions of the
  // callback or of an allocation from passing through the C library's frames.
  static ssize_t Write(void* cookie, const char* data, size_t size) {
    auto* sink = static_cast<LineSink*>(cookie);
    try {
      sink->partial.append(data, size);
      std::size_t start = 0;
      for (std::size_t nl; (nl = sink->partial.find('\n', start)) != std::string::npos;
           start = nl + 1)
        sink->Deliver(sink->partial.substr(start, nl - start));
      // The delivered lines are cut off in one step after the loop, since `start` indexes the text
      // as it stood during the search.
      sink->partial.erase(0, start);
    } catch (...) {
      return -1;
    }
    return static_cast<ssize_t>(size);
  }
  static int Close(void* cookie) {
    auto* sink = static_cast<LineSink*>(cookie);
    try {
      // A last line that ended without a newline would otherwise be lost.
      if (!sink->partial.empty()) sink->Deliver(sink->partial);
    } catch (...) {
      return EOF;
    }
    sink->partial.clear();
    return 0;
  }
};

// The two streams of a run: the process's own, or a pair of line sinks.
class RunStreams {
 public:
  // The sinks keep pointers to the request and the result, so both must outlive this object.
  RunStreams(const kvalt_request& request, kvalt_result& result)
      : out_{&result, &request, KVALT_STREAM_OUT, {}},
        err_{&result, &request, KVALT_STREAM_ERR, {}} {
    streams_.catch_interrupts = request.catch_signals != 0;
    // No files are made here, so End has nothing to close and no line reaches the callback or the
    // result.
    if (request.standard_streams) return;
    streams_.progress_from_start = true;
    // Only writing and closing are provided; the streams cannot be read or repositioned.
    const cookie_io_functions_t io = {nullptr, &LineSink::Write, nullptr, &LineSink::Close};
    out_file_ = ::fopencookie(&out_, "w", io);
    err_file_ = ::fopencookie(&err_, "w", io);
    // The constructor still completes, so the destructor closes whichever file was opened. The
    // caller must look at error() before using the streams.
    if (!out_file_ || !err_file_) {
      error_ =
          "cannot make the streams of the run's messages: " + std::string(std::strerror(errno));
      return;
    }
    // Unbuffered, so that the lines of both streams keep the order they
    // were written in.
    std::setvbuf(out_file_, nullptr, _IONBF, 0);
    std::setvbuf(err_file_, nullptr, _IONBF, 0);
    streams_.out = out_file_;
    streams_.err = err_file_;
  }
  // The open files hold the addresses of out_ and err_; a copy would leave them pointing into the
  // other object and close them twice.
  RunStreams(const RunStreams&) = delete;
  RunStreams& operator=(const RunStreams&) = delete;
  // Covers the early returns and exceptions; after an explicit End the pointers are null and this
  // does nothing.
  ~RunStreams() { End(); }
  // Delivers what is left of a line and closes the sinks.
  void End() {
    for (std::FILE** f : {&out_file_, &err_file_})
      if (*f) {
        std::fclose(*f);
        *f = nullptr;
      }
  }
  const std::string& error() const { return error_; }
  const CloseStreams& streams() const { return streams_; }

 private:
  LineSink out_, err_;
  std::FILE* out_file_ = nullptr;
  std::FILE* err_file_ = nullptr;
  CloseStreams streams_;
  std::string error_;
};

// The request as the close command takes it, or the reason it cannot be.
std::string ToCommand(const kvalt_request* r, CloseCommand& c) {
  // A request of a host built before the fields at the end were added
  // (out_of_order, resume) is shorter: the fields its size does not reach
  // are taken as 0. One larger than this library knows is refused.
  constexpr std::size_t kFirstSize = offsetof(kvalt_request, out_of_order);
  // The size is tested before any other field is read, because it tells how far the host's struct
  // reaches.
  if (r->size < kFirstSize || r->size > sizeof(kvalt_request) ||
      r->version != KVALT_REQUEST_VERSION)
    return "the request is of a size or version this library does not know (fill it with "
           "kvalt_request_init)";
  // Only NULL is refused here; an empty text passes on to the command. The kind is not in the list
  // because NULL has a default for it.
  const std::pair<const char*, const char*> required[] = {{"process", r->process},
                                                          {"payroll_type", r->payroll_type},
                                                          {"payroll_class", r->payroll_class},
                                                          {"year", r->year},
                                                          {"month", r->month},
                                                          {"period", r->period},
                                                          {"user", r->user}};
  for (const auto& [name, value] : required)
    if (!value) return std::string("the request has no ") + name + " (it is NULL)";
  if (r->on_error != KVALT_ON_ERROR_STOP && r->on_error != KVALT_ON_ERROR_CONTINUE &&
      r->on_error != KVALT_ON_ERROR_ASK)
    return "the request's on_error is " + std::to_string(r->on_error) +
           ": give KVALT_ON_ERROR_STOP, KVALT_ON_ERROR_CONTINUE or KVALT_ON_ERROR_ASK";
  if (r->jobs < 0 || r->jobs > 64)
    return "the request's jobs is " + std::to_string(r->jobs) +
           ": give 1 to 64 workers (0 is one)";
  // With a count of 4 the indexes 0 to 3 pass and 4 is refused; with a count of 0 or 1 only index
  // 0 passes.
  if (r->partition_count < 0 || (r->partition_count <= 1 && r->partition_index != 0) ||
      (r->partition_count > 1 &&
       (r->partition_index < 0 || r->partition_index >= r->partition_count)))
    return "the request's partition " + std::to_string(r->partition_index) + " of " +
           std::to_string(r->partition_count) +
           " is none: partition_index counts from 0 to partition_count - 1, and a "
           "partition_count of 0 or 1 is the whole payroll with partition_index 0";
  if (r->report_count < 0 || (r->report_count > 0 && !r->report_paths))
    return "the request names " + std::to_string(r->report_count) +
           " reports but gives no report_paths";
  for (int32_t i = 0; i < r->report_count; ++i)
    if (!r->report_paths[i]) return "report path " + std::to_string(i) + " is NULL";
  // The command is filled only once every check has passed, so a refused request leaves it
  // untouched.
  c.request.process = r->process;
  c.request.payroll_type = r->payroll_type;
  c.request.payroll_class = r->payroll_class;
  c.request.year = r->year;
  c.request.month = r->month;
  c.request.period = r->period;
  c.request.user = r->user;
  c.request.kind = r->kind ? r->kind : "N";
  c.request.reverse = r->reverse != 0;
  c.trace = r->trace != 0;
  c.quiet = r->quiet != 0;
  c.on_error = r->on_error == KVALT_ON_ERROR_CONTINUE ? "continue"
               : r->on_error == KVALT_ON_ERROR_ASK    ? "ask"
                                                      : "stop";
  c.dry_run = r->dry_run != 0;
  c.again = r->again != 0;
  // The size test must come first: it keeps the read inside the host's struct when that struct
  // ends before the field.
  c.out_of_order = r->size > offsetof(kvalt_request, out_of_order) && r->out_of_order != 0;
  c.resume = r->size > offsetof(kvalt_request, resume) && r->resume != 0;
  for (int32_t i = 0; i < r->report_count; ++i) c.report_paths.emplace_back(r->report_paths[i]);
  // A count of 0, as a zeroed request has it, becomes one worker; the partition count is treated
  // the same way.
  c.jobs = static_cast<uint32_t>(std::max(r->jobs, int32_t{1}));
  c.partition_count = static_cast<uint32_t>(std::max(r->partition_count, int32_t{1}));
  // Cannot be negative here: the partition check has passed, so the conversion keeps its value.
  c.partition_index = static_cast<uint32_t>(r->partition_index);
  // The empty text means the request was accepted.
  return {};
}

// Adds the total under `name`, then one counter per kind: kinds A with 2 and B with 3 give name 5,
// name.A 2 and name.B 3. An empty map still gives the total, as 0, so a host can ask for it
// without first knowing which kinds occurred.
void AddKinds(kvalt_result& out, const char* name, const std::map<std::string, int64_t>& kinds) {
  int64_t total = 0;
  for (const auto& [kind, n] : kinds) total += n;
  out.counters.emplace_back(name, total);
  for (const auto& [kind, n] : kinds) out.counters.emplace_back(std::string(name) + "." + kind, n);
}

void FillResult(kvalt_result& out, const CloseOutcome& o) {
  const RunReport& r = o.report;
  out.status = o.status;
  out.error = o.error;
  out.first_stamp = r.first_stamp;
  out.last_stamp = r.last_stamp;
  // The names are what hosts look up and the order is what kvalt_result_counter_at exposes, so
  // renaming or reordering changes what a host sees. Yes-or-no facts are held as 1 or 0.
  out.counters = {
      {"loans_selected", r.loans_selected},
      {"loans_processed", r.loans_processed},
      {"loans_changed", r.loans_changed},
      {"loans_paid_off", r.loans_paid_off},
      {"loans_inactive", r.loans_inactive},
      {"loans_marked", r.loans_marked},
      {"loans_not_closed", r.loans_not_closed},
      {"loans_not_marked", r.loans_not_marked},
      {"loans_rolled_back", r.loans_rolled_back},
      {"loans_closed_before", r.loans_closed_before},
      {"installments_changed", r.installments_changed},
      {"installments_added", r.installments_added},
      {"installments_without_loan", r.installments_without_loan},
      {"loans_not_recreated", r.loans_not_recreated},
      {"account_rows_created", r.account_rows_created},
      {"account_rows_updated", r.account_rows_updated},
      {"journal_retries", r.journal_retries},
      {"journal_markers", r.journal_markers},
      {"journal_other_kinds", r.journal_other_kinds},
      {"undos_rolled_back", r.undos_rolled_back},
      {"batches_run_again", r.batches_run_again},
      {"failed_steps", o.failed_steps},
      {"reverse", r.reverse ? 1 : 0},
      {"interrupted", r.interrupted ? 1 : 0},
      {"ended_by_user", r.ended_by_user ? 1 : 0},
      {"journal_kept", r.journal_kept ? 1 : 0},
  };
  // These must follow the assignment above, which replaces the whole list.
  AddKinds(out, "journal_entries", r.journal_entries);
  AddKinds(out, "journal_undone", r.journal_undone);
  AddKinds(out, "journal_already", r.journal_already);
  AddKinds(out, "journal_passed_over", r.journal_passed_over);
}

// One run, on the handle's database or on `target` opened for it.
int Run(kvalt_db* db, const char* target, const kvalt_request* request, kvalt_result** result) {
  // Once the place is known it is set to NULL before the other checks, so a failed call never
  // leaves the host with an old pointer to free.
  if (!result) return Fail(KVALT_E_ARGUMENT, "no place for the result was given (it is NULL)");
  *result = nullptr;
  if (!request) return Fail(KVALT_E_ARGUMENT, "no request was given (it is NULL)");
  if (!db && !target) return Fail(KVALT_E_ARGUMENT, "no database was given (it is NULL)");
  CloseCommand command;
  if (std::string e = ToCommand(request, command); !e.empty()) return Fail(KVALT_E_ARGUMENT, e);
  command.db = db ? db->target : target;

  // Declared before the streams, so that it outlives them: closing a stream may still deliver a
  // line into it.
  auto out = std::make_unique<kvalt_result>();
  RunStreams streams(*request, *out);
  if (!streams.error().empty()) return Fail(KVALT_E_FAILED, streams.error());
  CloseOutcome outcome;
  OpenedDatabase opened;
  // Left empty for a run by target, where the command has only the target text to go by.
  if (db) opened = {db->backend.get(), &db->records};
  RunCloseCommand(std::move(command), request->reverse != 0, streams.streams(), &outcome, opened);
  // Closing delivers any unfinished last line, so it must happen before the result is handed over.
  streams.End();
  FillResult(*out, outcome);
  *result = out.release();
  // Says only that a run took place and a result exists; a close that was refused or failed also
  // returns this, and its own status is in the result.
  return KVALT_OK;
}

// A call's failures reach the host as a status, never as an exception
// through C.
template <class F>
int Guarded(F&& f) {
  // `f` returns the status of the call; an exception becomes KVALT_E_FAILED with its text as the
  // last error.
  try {
    return f();
  } catch (const std::exception& e) {
    return Fail(KVALT_E_FAILED, std::string("unexpected failure: ") + e.what());
  } catch (...) {
    return Fail(KVALT_E_FAILED, "unexpected failure");
  }
}

// The years kvalt's tables hold.
const Date kFirstDay = DayNumber(0, 1, 1);
const Date kLastDay = DayNumber(9999, 12, 31);

}  // namespace
}  // namespace kvalt

using kvalt::Fail;

extern "C" {

KVALT_KIT_API const char* kvalt_last_error(void) {
  // The pointer holds until the next failure on this thread replaces the text.
  return kvalt::last_error.c_str();
}

KVALT_KIT_API const char* kvalt_version(void) {
  return KVALT_VERSION;
}

KVALT_KIT_API int kvalt_db_open(const char* target, kvalt_db** db) {
  return kvalt::Guarded([&] {
    if (!db) return Fail(KVALT_E_ARGUMENT, "no place for the handle was given (it is NULL)");
    *db = nullptr;
    if (!target) return Fail(KVALT_E_ARGUMENT, "no database target was given (it is NULL)");
    // A target refused by its form alone is turned away before anything is opened.
    if (const kvalt::TargetClass t = kvalt::ClassifyTarget(target);
        t.kind == kvalt::TargetKind::kRefused)
      return Fail(KVALT_E_OPEN, t.refusal);
    // Allocated before opening, because the backend is opened with the records inside the handle;
    // any return before the release frees it.
    auto handle = std::make_unique<kvalt_db>();
    handle->target = target;
    std::string error;
    handle->backend = kvalt::OpenChecked(handle->target, handle->records, error);
    if (!handle->backend) return Fail(KVALT_E_OPEN, error);
    // Stored so that kvalt_db_describe can return a pointer that lasts as long as the handle.
    handle->description = handle->backend->Describe();
    *db = handle.release();
    return static_cast<int>(KVALT_OK);
  });
}

KVALT_KIT_API const char* kvalt_db_describe(const kvalt_db* db) {
  return db ? db->description.c_str() : "";
}

KVALT_KIT_API void kvalt_db_close(kvalt_db* db) {
  // NULL is allowed. Results of earlier runs stay usable, since they hold their own texts.
  delete db;
}

KVALT_KIT_API void kvalt_request_init(kvalt_request* request) {
  if (!request) return;
  std::memset(request, 0, sizeof *request);
  request->size = sizeof *request;
  request->version = KVALT_REQUEST_VERSION;
  request->kind = "N";
  request->on_error = KVALT_ON_ERROR_STOP;
  // Lines are kept for kvalt_result_message unless the host clears this.
  request->keep_messages = 1;
}

KVALT_KIT_API int kvalt_run(kvalt_db* db, const kvalt_request* request, kvalt_result** result) {
  return kvalt::Guarded([&] {
    if (!db) {
      // Run is not reached on this path, so the host's pointer is cleared here.
      if (result) *result = nullptr;
      return Fail(KVALT_E_ARGUMENT, "no database was given (it is NULL)");
    }
    return kvalt::Run(db, nullptr, request, result);
  });
}

KVALT_KIT_API int kvalt_run_target(const char* target, const kvalt_request* request,
                                   kvalt_result** result) {
  return kvalt::Guarded([&] {
    if (!target) {
      if (result) *result = nullptr;
      return Fail(KVALT_E_ARGUMENT, "no database target was given (it is NULL)");
    }
    return kvalt::Run(nullptr, target, request, result);
  });
}

KVALT_KIT_API int kvalt_result_status(const kvalt_result* result) {
  // A missing result reads as a refused run, not as a success.
  return result ? result->status : KVALT_EXIT_REFUSED;
}

KVALT_KIT_API const char* kvalt_result_error(const kvalt_result* result) {
  return result ? result->error.c_str() : "no result was given (it is NULL)";
}

KVALT_KIT_API const char* kvalt_result_first_stamp(const kvalt_result* result) {
  return result ? result->first_stamp.c_str() : "";
}

KVALT_KIT_API const char* kvalt_result_last_stamp(const kvalt_result* result) {
  return result ? result->last_stamp.c_str() : "";
}

KVALT_KIT_API int kvalt_result_counter(const kvalt_result* result, const char* name,
                                       int64_t* value) {
  if (!result || !name || !value)
    return Fail(KVALT_E_ARGUMENT, "kvalt_result_counter needs a result, a name and a value");
  // A linear search by exact name; when nothing matches, *value is left unchanged.
  for (const auto& [n, v] : result->counters)
    if (n == name) {
      *value = v;
      return KVALT_OK;
    }
  return Fail(KVALT_E_NOTFOUND, std::string("the result holds no counter named ") + name);
}

KVALT_KIT_API size_t kvalt_result_counter_count(const kvalt_result* result) {
  return result ? result->counters.size() : 0;
}

// The name points into the result and must not be used after kvalt_result_free.
KVALT_KIT_API int kvalt_result_counter_at(const kvalt_result* result, size_t index,
                                          const char** name, int64_t* value) {
  if (!result || !name || !value)
    return Fail(KVALT_E_ARGUMENT, "kvalt_result_counter_at needs a result, a name and a value");
  if (index >= result->counters.size())
    return Fail(KVALT_E_NOTFOUND, "the result holds " + std::to_string(result->counters.size()) +
                                      " counters; there is none at " + std::to_string(index));
  *name = result->counters[index].first.c_str();
  *value = result->counters[index].second;
  return KVALT_OK;
}

KVALT_KIT_API size_t kvalt_result_message_count(const kvalt_result* result) {
  return result ? result->messages.size() : 0;
}

KVALT_KIT_API const char* kvalt_result_message(const kvalt_result* result, size_t index,
                                               int* stream) {
  if (!result || index >= result->messages.size()) {
    // The return value can only be NULL, so the reason goes to kvalt_last_error alone.
    Fail(KVALT_E_NOTFOUND, "the result holds no message at that index");
    return nullptr;
  }
  if (stream) *stream = result->messages[index].first;
  return result->messages[index].second.c_str();
}

KVALT_KIT_API void kvalt_result_free(kvalt_result* result) {
  delete result;
}

// Day 0 stands for no date: an empty text gives 0 and succeeds, while 1799-12-31, whose number is
// 0, is refused so that the two cannot be confused. After a refused text *day is 0.
KVALT_KIT_API int kvalt_date_from_iso(const char* text, int32_t* day) {
  if (!text || !day) return Fail(KVALT_E_ARGUMENT, "kvalt_date_from_iso needs a text and a day");
  *day = 0;
  const std::size_t n = std::strlen(text);
  if (n == 0) return KVALT_OK;
  kvalt::Date d = 0;
  // Exactly the ten characters: ParseIsoDate also reads a longer timestamp
  // and forgives trailing blanks, which a host's date text should not hold.
  if (n != 10 || !kvalt::ParseIsoDate(text, d) || d == 0)
    return Fail(KVALT_E_DATE, std::string("'") + text +
                                  "' is no calendar day kvalt holds (YYYY-MM-DD, 0000-01-01 to "
                                  "9999-12-31, not 1799-12-31)");
  *day = d;
  return KVALT_OK;
}

KVALT_KIT_API int kvalt_date_to_iso(int32_t day, char* buffer, size_t size) {
  // Ten characters of YYYY-MM-DD and the terminating zero.
  if (!buffer || size < 11)
    return Fail(KVALT_E_ARGUMENT, "kvalt_date_to_iso needs a buffer of 11 bytes");
  buffer[0] = '\0';
  // The reverse of reading an empty text: no date becomes an empty string.
  if (day == 0) return KVALT_OK;
  // Keeps the year at four digits, which the copy below relies on, since it does not compare the
  // length with `size`.
  if (day < kvalt::kFirstDay || day > kvalt::kLastDay)
    return Fail(KVALT_E_DATE, "day " + std::to_string(day) +
                                  " lies outside the years kvalt holds (0000 to 9999)");
  const std::string iso = kvalt::IsoDate(day);
  std::memcpy(buffer, iso.c_str(), iso.size() + 1);
  return KVALT_OK;
}

}  // extern "C"
