// The quarn command's core: what a subcommand is, how it registers itself,
// the options every subcommand shares and the parsed command line it runs
// with.
//
// A subcommand lives in its own file (cmd_NAME.cc): a class derived from
// Subcommand and one QUARN_REGISTER_SUBCOMMAND line.  The core parses the
// command line with getopt_long (bundled short options, "--", options and
// arguments in any order), reads the password, and calls Run.
#ifndef QUARN_TOOLS_QUARN_COMMAND_H
#define QUARN_TOOLS_QUARN_COMMAND_H

#include <ldap.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/quarn/defaults.h"
#include "tools/quarn/password.h"

namespace quarn::tool {

// Exit statuses of their own; a directory's answer exits with its LDAP result
// code (see ExitCodeFor in tools/quarn/errors.h).
inline constexpr int kExitOk = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
// A retrieval that found nothing: no object printed, no file written (the
// library's "no results returned").
inline constexpr int kExitNothingFound = LDAP_NO_RESULTS_RETURNED;
// A revocation list that --verify could not verify (sysexits' EX_DATAERR;
// no search or retrieval ends with that LDAP code, an update error).
inline constexpr int kExitNotVerified = 65;

// A mistake on the command line: printed with a hint to --help, exit 2.
class UsageError {
 public:
  explicit UsageError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// The shared option groups a subcommand takes (a bit mask).
enum OptionGroup : unsigned {
  kConnectionGroup = 1,  // -H -h -p -D -y -W --v2
  kPluginGroup = 2,      // --policy --driver --plugin --cache-dir --no-cache
  kOutputGroup = 4,      // --format --out
  kTlsGroup = 8,         // -Z --keydb --keydb-pw-file --cert-label (ldaps:// in -H)
};

// The command line after parsing.  The core fills the shared fields; a
// subcommand's own options write where their handlers say.
struct Invocation {
  std::string subcommand;
  // Connection.  `urls` are the servers in the order to try (from -H, -h and
  // -p, or the defaults); host and port are those of the first, which is
  // what the plug-in's connection record takes.
  std::vector<std::string> urls;
  std::string host = "localhost";
  int port = 389;
  bool host_given = false;
  bool port_given = false;
  std::string bind_dn;
  // --timeout: seconds a connect, bind or wait for a response may take (0:
  // none).  Subcommands through the plug-in hand it over as ZOT_LDAP_TIMEOUT.
  int timeout = 30;
  bool timeout_given = false;
  std::string password_file;
  bool prompt = false;
  // -w: the password was given on the command line (it is in `password`).
  bool password_on_command_line = false;
  int selector = 1;  // 1 selects LDAP version 3, 0 version 2
  // TLS: ldaps:// in -H, StartTLS (-Z), the key database and its password
  // file (without one, the stash file beside the key database), the client
  // certificate label.
  bool ldaps = false;
  bool starttls = false;
  std::string keydb;
  std::string keydb_password_file;
  std::string cert_label;
  // Read from --keydb-pw-file before Run; wiped when the invocation goes.
  Password keydb_password;
  // The plug-in.
  int policy = 0;
  std::string driver;
  std::string plugin;
  // The plug-in's retrieval cache: --cache-dir names its disk folder,
  // --no-cache turns memory and disk off.  Handed over in the environment.
  std::string cache_dir;
  bool no_cache = false;
  // Output.
  std::string format = "text";
  std::string out_dir;
  // Other.
  std::string debug_mask;  // decimal, as LDAP_DEBUG takes it
  bool trace = false;
  int verbose = 0;
  // Positional arguments, in order.
  std::vector<std::string> args;
  // From the environment and the LDAP client configuration files; the core
  // has applied URI and BINDDN, the subcommands take what else they use.
  Defaults defaults;

  // The servers as one text for messages ("ldap://h:389 ldap://g:389").
  std::string ServerText() const;
  // Says on standard error, with -v, which default a setting came from.
  void NoteDefault(const std::string& what, const DefaultValue& d) const;
  // Read from -y or -W before Run (or taken from -w); wiped when the
  // invocation goes.
  Password password;
  // Whether -w, -y or -W says where the password is.
  bool PasswordGiven() const {
    return prompt || !password_file.empty() || password_on_command_line;
  }
};

// One option of a subcommand's own.  `apply` receives the value (empty for
// an option without one) and throws UsageError for a bad value.
struct OptionSpec {
  const char* long_name;   // without the leading "--"; nullptr for none
  char short_name;         // 0 for none
  const char* value_name;  // "BASE" for "-b BASE"; nullptr: takes no value
  const char* help;        // '\n' continues the description on the next line
  std::function<void(Invocation&, const std::string&)> apply;
  // The value is a secret: overwritten in the process's arguments once
  // parsed, so that a process list shows no more than its length.
  bool secret = false;
};

class Subcommand {
 public:
  virtual ~Subcommand() = default;
  // The shared option groups it takes, from OptionGroup.
  virtual unsigned groups() const = 0;
  // Its own options.  The handlers may keep what they parse in the
  // subcommand object itself.  An own option with the letter of a shared
  // one takes its place for this subcommand (check-crl's -w HOURS).
  virtual std::vector<OptionSpec> options() { return {}; }
  // Heading of its own options in its help ("Search options:").
  virtual const char* options_heading() const { return "Options:"; }
  // Checks the positional arguments after parsing; throws UsageError.
  virtual void CheckArguments(Invocation& inv) = 0;
  // Does the work; returns the exit status.
  virtual int Run(Invocation& inv) = 0;
  // Reports a mistake on the command line and returns the exit status: by
  // default the message and a hint to --help on standard error, exit 2.
  virtual int ReportUsageError(const std::string& message) const;
};

struct SubcommandInfo {
  const char* name;
  // Its place in the list of `quarn --help` (smaller first).
  int rank;
  // Its line in `quarn --help`: "crls DN" and what it does.
  const char* synopsis;
  const char* summary;
  // The head of `quarn NAME --help`: "Usage: ..." and a description.
  const char* help;
  std::unique_ptr<Subcommand> (*make)();
};

// Registers a subcommand at start-up; use through QUARN_REGISTER_SUBCOMMAND.
class SubcommandRegistrar {
 public:
  explicit SubcommandRegistrar(const SubcommandInfo& info);
};

// The registered subcommands in rank order.
const std::vector<SubcommandInfo>& Subcommands();

#define QUARN_REGISTER_SUBCOMMAND_CAT2(a, b) a##b
#define QUARN_REGISTER_SUBCOMMAND_CAT(a, b) QUARN_REGISTER_SUBCOMMAND_CAT2(a, b)
// QUARN_REGISTER_SUBCOMMAND({.name = "check", .rank = 70, ...});
#define QUARN_REGISTER_SUBCOMMAND(...)                                           \
  static const ::quarn::tool::SubcommandRegistrar QUARN_REGISTER_SUBCOMMAND_CAT( \
      quarn_subcommand_registrar_, __LINE__) {                                   \
    ::quarn::tool::SubcommandInfo __VA_ARGS__                                    \
  }

// Parses a decimal int; false when the text is not one.
bool ParseInt(const std::string& text, int* out);

// Throws UsageError unless exactly `count` (0 or 1) positional arguments
// were given.
void ExpectArguments(const Invocation& inv, std::size_t count);

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_COMMAND_H
