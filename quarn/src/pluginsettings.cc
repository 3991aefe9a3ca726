/*
 * Builds the plug-in's settings from environment variables and "option quarn" lines of
 * zotldap.conf, and keeps one process-wide copy behind a mutex. The first call of pluginSettings()
 * reads both sources and later calls return copies of the stored result, so a changed variable or
 * file shows only after reloadPluginSettings(). Each numeric setting is a table row with its range
 * and a store function; a missing or rejected value leaves the default of PluginSettings in place.
 * The cache directory is text and is handled apart from the table.
 */
#include "pluginsettings.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "methodtrace.h"
#include "src/libraries/libconf/ldapconf.h"
#include "src/libraries/libenv/ldapenv.h"

namespace quarn {

namespace {

// One setting: where it comes from and its accepted range.
struct SettingRow {
  const char* variable;
  const char* conf_name;
  long lo;
  long hi;
  void (*store)(PluginSettings&, long);
};

constexpr long kDay = 86400;

const SettingRow kRows[] = {
    {"ZOT_LDAP_CACHE_MAX", "cache_max", 0, 1L << 34,
     [](PluginSettings& s, long v) { s.cache_max = static_cast<std::size_t>(v); }},
    {"ZOT_LDAP_CACHE_MAX_AGE", "cache_max_age", 0, 366 * kDay,
     [](PluginSettings& s, long v) { s.cache_max_age = v; }},
    {"ZOT_LDAP_CACHE_NEGATIVE_TTL", "cache_negative_ttl", 0, kDay,
     [](PluginSettings& s, long v) { s.cache_negative_ttl = v; }},
    {"ZOT_LDAP_CACHE_STALE_GRACE", "cache_stale_grace", 0, 30 * kDay,
     [](PluginSettings& s, long v) { s.cache_stale_grace = v; }},
    {"ZOT_LDAP_CACHE_CERTS", "cache_certs", 0, 1,
     [](PluginSettings& s, long v) { s.cache_certs = v != 0; }},
    {"ZOT_LDAP_DELTA_CRLS", "delta_crls", 0, 1,
     [](PluginSettings& s, long v) { s.delta_crls = v != 0; }},
    {"ZOT_LDAP_BACKOFF", "backoff", 0, kDay, [](PluginSettings& s, long v) { s.backoff = v; }},
    {"ZOT_LDAP_BACKOFF_MAX", "backoff_max", 0, 7 * kDay,
     [](PluginSettings& s, long v) { s.backoff_max = v; }},
};

// Decimal digits only, within [lo, hi].
bool parseNumber(const char* text, long lo, long hi, long* out) {
  // Requiring a leading digit shuts out the blanks and signs strtoll would skip or accept, so "
  // 5", "+5" and "-5" all fail.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  // Trailing characters fail, as in "10s". A number too large for strtoll comes back as the
  // largest long long, which lies above every hi in the table and is refused too.
  if (*end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<long>(v);
  return true;
}

// The value of `variable`, else of the last "option quarn NAME VALUE" line.
std::string lookup(const LDAPConfEntry* conf, const char* variable, const char* conf_name,
                   const char** source) {
  // A variable that yields a string wins even when that string is empty: the configuration lines
  // are then not consulted and the default stays.
  char* text = ldap_getenv(variable);
  if (text != nullptr) {
    std::string value = text;
    std::free(text);
    *source = variable;
    return value;
  }
  *source = "zotldap.conf";
  std::string value;
  for (const LDAPConfEntry* e = conf; e != nullptr; e = e->cf_next) {
    if (std::strcmp(e->cf_keyword, "option") == 0 && std::strcmp(e->cf_type, "quarn") == 0 &&
        std::strcmp(e->cf_subtype, conf_name) == 0) {
      // No break here, so a later line overrides an earlier one of the same name.
      value = e->cf_path;
    }
  }
  return value;
}

PluginSettings readSettings() {
  PluginSettings s;
  int trusted = 0;
  LDAPConfEntry* conf = ldap_read_conf_entries_once(&trusted);
  // These settings decide how long a revocation list counts as current and
  // where cached lists are read from: a file someone else can change does
  // not get to decide that.
  if (conf != nullptr && trusted == 0) {
    QUARN_TRACE_DIAG(
        "zotldap.conf or a folder above it can be written by group, others or "
        "another user: its option quarn lines are ignored");
    ldap_free_conf_entries(conf);
    // With a null list lookup() finds no lines, and the release further down does not see the
    // freed list again. Environment variables still apply.
    conf = nullptr;
  }
  for (const SettingRow& row : kRows) {
    const char* source = nullptr;
    std::string value = lookup(conf, row.variable, row.conf_name, &source);
    if (value.empty()) continue;
    long v = 0;
    if (parseNumber(value.c_str(), row.lo, row.hi, &v)) {
      row.store(s, v);
    } else {
      QUARN_TRACE_DIAG(row.conf_name << " from " << source << " is not a number from " << row.lo
                                     << " to " << row.hi << ": " << value << "; default kept");
    }
  }
  const char* source = nullptr;
  s.cache_dir = lookup(conf, "ZOT_LDAP_CACHE_DIR", "cache_dir", &source);
  // "0" turns the disk cache off like the other settings.
  if (s.cache_dir == "0") s.cache_dir.clear();
  ldap_free_conf_entries(conf);
  // Keeps the maximum from falling below the starting value: backoff 600 with backoff_max 300
  // gives 600 for both.
  if (s.backoff_max < s.backoff) s.backoff_max = s.backoff;
  return s;
}

std::mutex g_mutex;
bool g_read = false;
PluginSettings g_settings;

}  // namespace

PluginSettings pluginSettings() {
  // Held across the first read, so threads arriving together wait for one read instead of each
  // doing their own.
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_read) {
    g_settings = readSettings();
    g_read = true;
  }
  return g_settings;
}

void reloadPluginSettings() {
  // Read before locking, so other threads keep getting the old settings meanwhile; the new set
  // then replaces them as a whole.
  PluginSettings fresh = readSettings();
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings = fresh;
  g_read = true;
}

void setPluginSettingsForTesting(const PluginSettings& settings) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_settings = settings;
  // Marks the settings as read, otherwise the next pluginSettings() would overwrite them. The
  // values are stored as given, without the range checks or the backoff adjustment.
  g_read = true;
}

}  // namespace quarn
