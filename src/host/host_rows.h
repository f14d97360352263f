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

// Returns an error text (empty on success). A forward close needs the
// period's calendar row; a reversal goes on with a cleared one.
std::string PrepareHostRows(TableLayer& tables, Records& records, Globals& glo,
                            const CloseRequest& request);

}  // namespace kvalt
