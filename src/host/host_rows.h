// What the host does before it calls KVALT: set the globals of the period
// and load the close-process row, the loan-module parameters and the
// period's calendar row into their buffers.
#pragma once

#include <string>

#include "kvalt/host.h"

namespace kvalt {

struct CloseRequest {
  std::string process;       // PCI.PROCESO
  std::string payroll_type;  // GLO.TIPO_NOM
  std::string payroll_class; // GLO.CLASE_NOM
  std::string year;          // GLO.ANO
  std::string month;         // GLO.MES
  std::string period;        // GLO.PRD
  std::string user;          // GLO.USUARIO
  std::string kind = "N";    // GLO.TIPNMN
  bool reverse = false;      // PCI.REVERSAR "1", else "0"
};

// The command's check of a request before anything runs: each value fits
// its field as given (a longer one would be cut, and a cut process code or
// year would name another close) and is text that can stand in a statement.
// Returns an error text, or empty.
std::string RefusedRequest(const CloseRequest& request);

// The command's check that the close process exists: a code with no PCI row
// would run the close as a process of its own, beside the one the period
// belongs to. Returns the refusal naming the codes there are, or empty.
std::string UnknownProcess(TableLayer& tables, Records& records, const CloseRequest& request);

// Returns an error text (empty on success); a value holding a NUL or bytes
// that are not UTF-8 text is refused. A forward close needs the period's
// calendar row; a reversal goes on with a cleared one.
std::string PrepareHostRows(TableLayer& tables, Records& records, Globals& glo,
                            const CloseRequest& request);

// What names a period's runs for the run lock (Backend::LockRun): the
// payroll period (type, class, year, month, period), whatever the process
// code.
std::string RunKey(const CloseRequest& q);

}  // namespace kvalt
