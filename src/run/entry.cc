// The exported procedure: builds the run frame, reads the trace switch,
// chooses the reverse or forward path, writes the empty-run marker and ends
// every run through FINALIZA. Also the per-thread attach of the host context.
#include <cstdio>
#include <exception>
#include <memory>
#include <new>

#include "data/text.h"
#include "run/frame.h"

namespace kvalt {
namespace {

thread_local HostContext attached;
thread_local bool has_context = false;

bool Complete(const HostContext& c) {
  return c.glo && c.records && c.tables && c.console && c.settings && c.clock;
}

}  // namespace

Run::Run(const HostContext& c)
    : GLO(*c.glo),
      R(*c.records),
      db(*c.tables),
      console(*c.console),
      settings(*c.settings),
      clock(*c.clock),
      report(c.report),
      QMAM(Module()),
      MSP(R.MSP),
      HIP(R.HIP),
      EMP(R.EMP),
      LIB(R.LIB),
      PCD(R.PCD),
      MLQ(R.MLQ),
      CMP(R.CMP),
      CPT(R.CPT),
      CNM(R.CNM),
      CPR(R.CPR),
      VAC(R.VAC),
      FPF(R.FPF),
      PMP(R.PMP),
      PCI(R.PCI),
      WDUM(R.WDUM),
      RRU(R.RRU),
      PCID(R.PCID),
      KVMSP(R.KVMSP),
      KVDONE(R.KVDONE) {
  // What the database keeps of the report so far: all of it.
  TakeKept();
  LOC = Locals{};
  LOC.SQL.clear();
  LOC.LISTA_CIERRES.clear();
  LOC.IND_PAG.clear();
  LOC.CONCEPTO.clear();
  LOC.TIPO.clear();
  LOC.CUOTA.clear();
  Clear(LOCPCID);
  QCMP.CLASE_PRE.clear();
  QCMP.CONCEPTO.clear();
  QCMP.TIPO.clear();
  Clear(LIBT_RECORD);
  if (c.partition) part_ = *c.partition;
  // A share of nothing would pass over every loan unseen: a bad one is the
  // whole payroll.
  if (part_.count == 0 || part_.index >= part_.count) part_.index = 0, part_.count = 1;
  if (part_.workers == 0 || part_.worker >= part_.workers) part_.worker = 0, part_.workers = 1;
}

void Run::KVALT() {
  std::string value =
      settings.LEERVSV("TOLVA:Debug", 0, "Visualizar TOLVA", "Numerica", "0");
  LOC.DEBUG = static_cast<uint8_t>(ToWhole(value) & 0xFF);
  ShowProgress("");
  Clear(LOCPCID);
  if (LOC.DEBUG) TraceLine({"PCI:REVERSAR ", PCI.REVERSAR});
  if (ToNumber(PCI.REVERSAR) == 1.0) {
    if (report) report->reverse = true;
    REVERSA();
    FINALIZA();
    return;
  }
  if (!ULTIMO_CNSPCID()) {
    if (report && part_.marker_only)
      report->failure = "the greatest stamp in the journal could not be read; the marker of an "
                        "empty run was not decided";
    else if (report)
      report->failure = "the greatest stamp in the journal could not be read; nothing was closed";
    FINALIZA();
    return;
  }
  // A close split over several calls decides the marker once, in a call of
  // its own after the others, from the period's journal as they left it.
  if (!part_.marker_only) PASADA_PRESTAMOS();
  // A close ended early did not pass over the period: it is not an empty
  // run, whatever the journal holds so far.
  if (!interrupted_ && (part_.empty_run_marker || part_.marker_only)) {
    if (LOC.DEBUG) TraceLine({"VA A CONTARPCID "});
    CUENTA_PCID();
  }
  FINALIZA();
}

bool Run::Interrupted() {
  if (!interrupted_ && console.Interrupted()) {
    interrupted_ = true;
    if (report) report->interrupted = true;
  }
  return interrupted_;
}

void Run::FINALIZA() {
  ShowProgress("");
  QCMP.clear();
  if (LOC.DEBUG) TraceLine({"FINALIZO "});
}

}  // namespace kvalt

using kvalt::HostContext;

extern "C" __attribute__((visibility("default"))) void kvalt_attach(
    const HostContext* context) {
  if (context) {
    kvalt::attached = *context;
    kvalt::has_context = true;
  } else {
    kvalt::has_context = false;
  }
}

extern "C" __attribute__((visibility("default"))) void kvalt_detach(void) {
  kvalt::has_context = false;
  kvalt::attached = HostContext{};
}

extern "C" __attribute__((visibility("default"))) void KVALT(void) {
  using namespace kvalt;
  if (!has_context || !Complete(attached)) {
    std::fputs("KVALT: no host context is attached to this thread; nothing was done\n",
               stderr);
    if (has_context && attached.report)
      attached.report->failure = "no complete host context attached";
    return;
  }
  HostContext ctx = attached;
  std::unique_ptr<Run> run;
  try {
    run = std::make_unique<Run>(ctx);
    run->KVALT();
  } catch (const RunEnded&) {
    if (ctx.report) ctx.report->ended_by_user = true;
  } catch (const std::exception& e) {
    // Only resource exhaustion reaches here; what was written stays, as
    // after any stop, and the host is told.
    std::string text = std::string("the close stopped: ") + e.what();
    if (ctx.report) ctx.report->failure = text;
    ctx.console->ShowMessage(text);
  }
  // A unit of work the run was in when it ended is not kept: it is rolled
  // back before anything is committed.
  if (run) {
    run->DropUnit();
    run->ShowDropped();
  }
  // The single exit: whatever the layer still holds uncommitted is
  // committed here, and a run whose last writes could not be is not done.
  if (std::string e = ctx.tables->Flush(); !e.empty()) {
    if (ctx.report && ctx.report->failure.empty()) ctx.report->failure = e;
    ctx.console->ShowMessage(e);
  }
  // A pass the user ended, or that stopped short, left its batches on.
  ctx.tables->SetBatches(false);
  // The report counts what the database kept, not what it rolled back.
  if (run) run->CountOnlyKept();
}
