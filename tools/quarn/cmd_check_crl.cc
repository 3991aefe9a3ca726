// check-crl: whether an issuer's revocation lists are published, readable,
// signed by the issuer and fresh, as a monitoring check: one status line
// with performance data on standard output, and the exit status of the
// monitoring plug-in conventions (0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tools/quarn/command.h"
#include "tools/quarn/crl_check.h"
#include "tools/quarn/errors.h"
#include "tools/quarn/output.h"
#include "tools/quarn/pki_show.h"
#include "tools/quarn/plugin.h"

namespace quarn::tool {
namespace {

// Fetches an issuer's revocation lists, judges each one and condenses the results into a status
// line and an exit status. The option closures fill the members first, CheckArguments then refuses
// contradictions and settles whether the target is a URL or a name, and Run does the rest. Run
// gets the lists, verifies them unless told not to, and hands each to Judge, which returns a state
// with its text and updates totals passed by pointer. The worst judgement supplies the line Say
// prints, and the state Say returns is Run's result. The states' numbers grow with severity up to
// CRITICAL, so a plain comparison finds the worse.
enum State { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

// The value itself is the index, so the names must stay in the order of the enum and `state` must
// lie in 0 to 3.
const char* StateName(int state) {
  static const char* const kNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};
  return kNames[state];
}

// "3 d 4 h", "5 h 20 min", "12 min", "40 s".
std::string Duration(long long seconds) {
  // The sign is dropped because the caller words the direction itself ("in" or "ago"). At most two
  // units are kept and the rest is cut off, not rounded: 100000 s is 1 d (86400 s) and 13600 s
  // more, so "1 d 3 h", while 88200 s gives just "1 d".
  if (seconds < 0) seconds = -seconds;
  long long d = seconds / 86400, h = seconds % 86400 / 3600, m = seconds % 3600 / 60;
  if (d > 0) return std::to_string(d) + " d" + (h > 0 ? " " + std::to_string(h) + " h" : "");
  if (h > 0) return std::to_string(h) + " h" + (m > 0 ? " " + std::to_string(m) + " min" : "");
  if (m > 0) return std::to_string(m) + " min";
  return std::to_string(seconds) + " s";
}

// Hours as a threshold: a decimal number of 0 or more.
double ParseHours(const std::string& option, const std::string& v) {
  char* end = nullptr;
  double hours = strtod(v.c_str(), &end);
  // strtod stops at the first character it cannot use, so text after the number leaves *end
  // non-zero. The test reads !(hours >= 0) because strtod accepts "nan", and `hours < 0` would let
  // that through. The upper bound refuses infinity and keeps hours * 3600 far inside a long long.
  if (v.empty() || *end != '\0' || !(hours >= 0) || hours > 1e6) {
    throw UsageError(option + " wants hours (0 or more)");
  }
  return hours;
}

class CheckCrl : public Subcommand {
 public:
  unsigned groups() const override { return kConnectionGroup | kPluginGroup; }
  const char* options_heading() const override { return "Check options:"; }
  std::vector<OptionSpec> options() override {
    std::vector<OptionSpec> own = {
        {"warning", 'w', "HOURS",
         "WARNING when the next update is less than HOURS away\n(default: no warning)",
         [this](Invocation&, const std::string& v) { warning_hours_ = ParseHours("-w", v); }},
        {"critical", 'c', "HOURS",
         "CRITICAL when the next update is less than HOURS away\n(default 0: once it is past)",
         [this](Invocation&, const std::string& v) { critical_hours_ = ParseHours("-c", v); }},
        {"no-verify", 0, nullptr, "do not check the signatures",
         [this](Invocation&, const std::string&) { no_verify_ = true; }},
    };
    // --ca FILE; verification is on unless --no-verify.
    for (OptionSpec& o : VerifyOptions(&verify_)) {
      // Of the shared verification options just --ca is taken over. It fills verify_, which Run
      // copies later.
      if (std::string(o.long_name) == "ca") own.push_back(std::move(o));
    }
    return own;
  }
  void CheckArguments(Invocation& inv) override {
    ExpectArguments(inv, 1);
    for (const std::string& url : inv.urls) {
      if (ldap_is_ldap_url(url.c_str()) && url.compare(0, 6, "ldapi:") == 0) {
        throw UsageError("the plug-in reaches servers over TCP only; give ldap:// URLs");
      }
    }
    if (no_verify_ && !verify_.ca_file.empty())
      throw UsageError("--ca and --no-verify exclude each other");
    // A warning threshold of 0 means there is none, so -c alone may have any value. Equal
    // thresholds pass; Judge then never reports a WARNING for the time left, as its critical test
    // comes first.
    if (critical_hours_ > warning_hours_ && warning_hours_ > 0) {
      throw UsageError("-c wants fewer hours than -w");
    }
    is_url_ = ldap_is_ldap_url(inv.args[0].c_str()) != 0;
    if (is_url_) return;
    try {
      // Parsed only to see whether it throws, so that a bad name is a usage error; Run builds the
      // name again from the same text.
      VORASNx500Name name{VORString(inv.args[0])};
    } catch (const VORASNException& e) {
      throw UsageError("'" + inv.args[0] + "' is neither an LDAP URL nor a distinguished name (" +
                       e.getMessage().str() + ")");
    }
  }
  // A monitoring system reads standard output and the exit status, so a usage error takes the same
  // form as a result.
  int ReportUsageError(const std::string& message) const override {
    std::cout << "CRL UNKNOWN - " << message << "\n";
    return kUnknown;
  }
  int Run(Invocation& inv) override;

 private:
  struct Judgement {
    int state = kOk;
    std::string text;
  };
  // The three pointers gather over all lists: the least time left, the greatest age and the sum of
  // revoked entries. The caller sets their starting values, and a list that cannot be read leaves
  // them alone.
  Judgement Judge(const Object& o, time_t now, long long* next_in, long long* age,
                  std::size_t* revoked) const;
  int Say(int state, const std::string& text, const std::string& perfdata = "") const {
    std::cout << "CRL " << StateName(state) << " - " << text
              << (perfdata.empty() ? "" : "|" + perfdata) << "\n";
    return state;
  }

  double warning_hours_ = 0;
  double critical_hours_ = 0;
  bool no_verify_ = false;
  bool is_url_ = false;
  VerifySettings verify_;
};

CheckCrl::Judgement CheckCrl::Judge(const Object& o, time_t now, long long* next_in, long long* age,
                                    std::size_t* revoked) const {
  Judgement j;
  // The cast holds because Run puts nothing but revocation lists into the vector it judges.
  const auto* list = static_cast<const VORASNCertificateList*>(o.object);
  const VORBuffer& buffer = o.object->getDEREncoding();
  std::vector<uint8_t> der(buffer.getValue(), buffer.getValue() + buffer.getLength());
  CrlFacts f = ReadCrl(der, now);
  std::string who = list->getIssuer().toString().str();
  if (!f.readable) {
    j.state = kCritical;
    j.text = who + ": the revocation list cannot be read (" + f.error + ")";
    return j;
  }
  *revoked += f.revoked.size();
  time_t this_update = 0;
  // Zeroed first, since strptime sets only the fields its format names. timegm takes them as UTC,
  // as the Z demands; mktime would shift the age by the local offset. A date that does not parse
  // adds no age.
  struct tm tm = {};
  if (strptime(f.this_update.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) != nullptr) {
    this_update = timegm(&tm);
    *age = std::max<long long>(*age, now - this_update);
  }
  std::string number = f.crl_number.empty() ? "" : ", CRL number " + f.crl_number;
  // With no next update there is no time to measure: the state is WARNING whatever -w says, and
  // *next_in keeps its value.
  if (f.next_update.empty()) {
    j.state = kWarning;
    j.text = who + ": no next update given" + number;
  } else {
    long long left = static_cast<long long>(f.next_update_time - now);
    *next_in = std::min(*next_in, left);
    if (left < 0) {
      j.state = kCritical;
      j.text = who + ": next update " + f.next_update + " was " + Duration(left) + " ago (stale)";
    } else {
      // The critical test must come first, as its range lies inside the warning range. With -w 48
      // -c 12 the limits are 172800 s and 43200 s, so 100000 s left is a WARNING and 40000 s
      // CRITICAL. With the default -c 0 nothing is critical here, since `left` is 0 or more.
      j.state = left < critical_hours_ * 3600  ? kCritical
                : left < warning_hours_ * 3600 ? kWarning
                                               : kOk;
      j.text = who + ": next update " + f.next_update + " in " + Duration(left);
    }
    j.text += number + ", " + std::to_string(f.revoked.size()) + " revoked";
  }
  // The signature comes after the dates, so a failed one makes even a fresh list CRITICAL while
  // the text keeps both findings. A verified one never improves the state.
  if (o.verification.state == Verification::kFailed) {
    j.state = kCritical;
    j.text += ", signature " + o.verification.text;
  } else if (o.verification.state == Verification::kVerified) {
    j.text += ", signature verified";
  }
  return j;
}

int CheckCrl::Run(Invocation& inv) {
  const std::string target = inv.args[0];
  if (is_url_) LoginToTheServerOf(inv, target);
  auto start = std::chrono::steady_clock::now();
  PluginCall call;
  call.target = target;
  call.on_failure = [&](const PluginFailure& f) {
    std::string text = f.plain + (f.server_said.empty() ? "" : "; server said: " + f.server_said) +
                       (f.detail.empty() ? "" : " (" + f.detail + ")");
    // A missing entry or a value that cannot be decoded is the
    // publication's fault; anything else says nothing about it.
    bool publication =
        f.ldap_code == LDAP_NO_SUCH_OBJECT || f.detail.rfind("decoding error", 0) == 0;
    return Say(publication ? kCritical : kUnknown, text + " (server " + inv.ServerText() + ")");
  };
  return RunThroughPlugin(
      inv,
      [&](VORDIRManager& manager) {
        // `objects` holds pointers got from this container, so the container is declared first and
        // destroyed last.
        std::unique_ptr<VORASNCRLContainer> lists(WhileWaiting(inv, [&] {
          return is_url_ ? manager.getViaURI(VORString(target))
                         : manager.getCRLs(VORASNx500Name(VORString(target)));
        }));
        std::vector<Object> objects;
        for (std::size_t i = 0; i < lists->size(); ++i) objects.push_back({false, lists->at(i)});
        if (objects.empty()) {
          return Say(kCritical,
                     "no revocation list " + std::string(is_url_ ? "at " : "in ") + target);
        }
        if (!no_verify_) {
          // There is no --verify among this command's options, so verification is switched on
          // here, in a copy that keeps the --ca file.
          VerifySettings settings = verify_;
          settings.verify = true;
          VerifyLists(inv, manager, settings, &objects);
        }
        const time_t now = time(nullptr);
        // The largest value stands for "no list gave a next update" and is tested for below, so it
        // is never printed.
        long long next_in = std::numeric_limits<long long>::max();
        long long age = 0;
        std::size_t revoked = 0;
        Judgement worst;
        // Lower than each real state, so the first judgement is taken even when it is OK. Equal
        // states keep the earlier list. `objects` is not empty here, so -1 cannot reach StateName.
        worst.state = -1;
        for (const Object& o : objects) {
          Judgement j = Judge(o, now, &next_in, &age, &revoked);
          if (j.state > worst.state) worst = j;
        }
        std::string text = worst.text;
        if (objects.size() > 1) {
          text = std::to_string(objects.size()) + " revocation lists; " +
                 (worst.state == kOk ? "the first to expire: " : "") + text;
        }
        double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        char perf[256];
        // In the plug-in notation "N:" alerts on values below N. -w 48 gives "172800:", and
        // without -w the field stays empty.
        std::string warn = warning_hours_ > 0
                               ? std::to_string(static_cast<long long>(warning_hours_ * 3600)) + ":"
                               : "";
        std::string crit = std::to_string(static_cast<long long>(critical_hours_ * 3600)) + ":";
        std::snprintf(perf, sizeof perf, "time=%.3fs;;;0", took);
        std::string perfdata;
        if (next_in != std::numeric_limits<long long>::max()) {
          perfdata += "next_update=" + std::to_string(next_in) + "s;" + warn + ";" + crit + " ";
        }
        perfdata += "age=" + std::to_string(age) + "s;;;0 revoked=" + std::to_string(revoked) +
                    ";;;0 " + perf;
        return Say(worst.state, text, perfdata);
      },
      call);
}

QUARN_REGISTER_SUBCOMMAND({
    .name = "check-crl",
    .rank = 75,
    .synopsis = "check-crl ISSUER-DN|URL",
    .summary = "monitoring check: the issuer's revocation lists are there,\n"
               "readable, signed by the issuer and not stale",
    .help = "Usage: quarn check-crl [OPTIONS] ISSUER-DN|LDAP-URL\n"
            "Fetches the revocation lists of the issuer entry ISSUER-DN (or those at an\n"
            "LDAP URL) through the plug-in, verifies their signatures against the issuer's\n"
            "CA certificate (from the issuer's entry, or --ca) and checks their next\n"
            "update, in the conventions of monitoring plug-ins: one status line with\n"
            "performance data on standard output,\n"
            "  CRL OK - ISSUER: next update TIME in 3 d, CRL number N, R revoked, ...|...\n"
            "and the exit status 0 OK, 1 WARNING (the next update is closer than -w\n"
            "HOURS, or missing), 2 CRITICAL (past or closer than -c HOURS, a list that\n"
            "cannot be read or verified, no list, no such entry), 3 UNKNOWN (a usage\n"
            "error, the server cannot be reached or refuses the login, any other\n"
            "failure).  The password comes from -y or -W; -w is the warning threshold.\n",
    .make = [] { return std::unique_ptr<Subcommand>(new CheckCrl); },
});

}  // namespace
}  // namespace quarn::tool
