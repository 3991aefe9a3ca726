// check: bind and unbind through the plug-in's connection test.
#include <iostream>
#include <memory>

#include "tools/quarn/command.h"
#include "tools/quarn/plugin.h"

namespace quarn::tool {
namespace {

// The command takes no arguments, and its lambda captures nothing, since the manager is all it
// needs.
class Check : public Subcommand {
 public:
  unsigned groups() const override { return kConnectionGroup | kPluginGroup; }
  void CheckArguments(Invocation& inv) override { ExpectArguments(inv, 0); }
  int Run(Invocation& inv) override {
    return RunThroughPlugin(inv, [](VORDIRManager& manager) {
      manager.validateConnection();
      // Reached only when validateConnection returns normally. No return value is examined, so a
      // failed test has to leave the lambda as an exception to keep this line from printing.
      std::cout << "connection ok\n";
      return kExitOk;
    });
  }
};

QUARN_REGISTER_SUBCOMMAND({
    .name = "check",
    .rank = 70,
    .synopsis = "check",
    .summary = "test the connection: bind, then unbind",
    .help = "Usage: quarn check [OPTIONS]\n"
            "Binds to the server with the connection options and unbinds again; prints\n"
            "\"connection ok\" or the error.  The error policy does not apply here.\n",
    .make = [] { return std::unique_ptr<Subcommand>(new Check); },
});

}  // namespace
}  // namespace quarn::tool
