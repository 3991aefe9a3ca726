// The plug-in's own settings: the revocation-list cache, delta CRLs and the
// back-off of servers that failed.  Each comes from an environment variable,
// else from an "option quarn NAME VALUE" line of zotldap.conf (only of a
// file nobody but its owner can change: the configuration file rule), else its
// default; 0 turns a feature off.  They are read once per process, on first
// use.
//
//   variable                      conf name           default
//   ZOT_LDAP_CACHE_MAX            cache_max           33554432 bytes (memory cache)
//   ZOT_LDAP_CACHE_MAX_AGE        cache_max_age       3600 seconds
//   ZOT_LDAP_CACHE_NEGATIVE_TTL   cache_negative_ttl  30 seconds
//   ZOT_LDAP_CACHE_DIR            cache_dir           unset (no disk cache)
//   ZOT_LDAP_CACHE_STALE_GRACE    cache_stale_grace   0 seconds
//   ZOT_LDAP_CACHE_CERTS          cache_certs         0 (certificates not cached)
//   ZOT_LDAP_DELTA_CRLS           delta_crls          0 (no delta CRLs)
//   ZOT_LDAP_BACKOFF              backoff             30 seconds (first back-off)
//   ZOT_LDAP_BACKOFF_MAX          backoff_max         600 seconds
//
// Thread-safety: pluginSettings() may be called from any thread.
#ifndef QUARN_PLUGIN_PLUGINSETTINGS_H
#define QUARN_PLUGIN_PLUGINSETTINGS_H

#include <cstddef>
#include <string>

namespace quarn {

struct PluginSettings {
  std::size_t cache_max = 32u << 20;
  long cache_max_age = 3600;
  long cache_negative_ttl = 30;
  std::string cache_dir;
  long cache_stale_grace = 0;
  bool cache_certs = false;
  bool delta_crls = false;
  long backoff = 30;
  long backoff_max = 600;

  // Whether a cache is on at all: a memory bound and a maximum age.
  bool cacheOn() const { return cache_max > 0 && cache_max_age > 0; }
};

// The settings of this process (read on first use).
PluginSettings pluginSettings();

// Reads the settings again from the environment and the configuration file
// (tests, and the quarn command after it changed the environment).
void reloadPluginSettings();

// Replaces the settings until the next reload (tests).
void setPluginSettingsForTesting(const PluginSettings& settings);

}  // namespace quarn

#endif  // QUARN_PLUGIN_PLUGINSETTINGS_H
