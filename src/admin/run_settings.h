// The settings a close run reads: the database's own, with the trace switch
// forced on for this run alone when --trace is given. The command's run and
// every worker of a split close read through one of these.
#pragma once

#include <string>
#include <string_view>

#include "kvalt/host.h"

namespace kvalt {

class RunSettings final : public Settings {
 public:
  RunSettings(Settings& inner, bool trace) : inner_(inner), trace_(trace) {}
  std::string LEERVSV(std::string_view name, uint8_t flags, std::string_view description,
                      std::string_view type, std::string_view default_value) override {
    std::string v = inner_.LEERVSV(name, flags, description, type, default_value);
    if (trace_ && name == "TOLVA:Debug") return "1";
    return v;
  }

 private:
  Settings& inner_;
  bool trace_;
};

}  // namespace kvalt
