// The plug-in configuration file "zotldap.conf" and the list of entries read
// from it.
//
// File format: one entry per line, at most LDAP_CONF_LINE_MAX characters
// (without the newline).  A line beginning with '#' is a comment.  Words are
// separated by blanks, tabs and newlines:
//
//   keyword type subtype library-path [init-function [argument text]]
//
// The first four words are required (a line with fewer is skipped).  After
// the fifth word the rest of the line, up to the next tab, is the argument
// text.  Plug-in lines use the keyword "plugin", e.g.
//
//   plugin sasl GSSAPI /usr/lib/sasl/gssapi.sl ldap_plugin_init -v 2
//
// Lines longer than the limit and lines holding a NUL byte are skipped whole.
//
// The file is read once per process, under the plug-in mutex
// (ldap_global_mutex(LDAP_GMUTEX_PLUGIN)); the list then stays unchanged
// for the rest of the process and belongs to the plug-in registry.
#ifndef QUARN_LIBCONF_LDAPCONF_H
#define QUARN_LIBCONF_LDAPCONF_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Longest line of the file, without its newline.
#define LDAP_CONF_LINE_MAX 511
// Most bytes read from the file; the rest of a larger file is ignored (from
// the last complete line within the limit on).
#define LDAP_CONF_FILE_MAX (256 * 1024)

// The installation directory, searched after $ZOTLDAP_CONF: first its "etc"
// folder, then the directory itself.
#define LDAP_CONF_INSTALL_DIR "/opt/ZOT/ldap/V6.0"

// One accepted line.  Every field points into cf_line; cf_init_func and
// cf_args are null when the line has no such word / text.
typedef struct ldap_conf_entry {
  char cf_line[LDAP_CONF_LINE_MAX + 1];
  char* cf_keyword;
  char* cf_type;
  char* cf_subtype;
  char* cf_path;
  char* cf_init_func;
  char* cf_args;
  struct ldap_conf_entry* cf_next;
} LDAPConfEntry;

// Parses `length` bytes at `data` (need not be terminated) and appends one
// entry per accepted line, in order, to the list at *list.  Returns 0, or 90
// (LDAP_NO_MEMORY), in which case *list is left as it was, or 89 for a null
// `list`.  The caller owns
// the list and frees it with ldap_free_conf_entries.
int ldap_process_conf_data(const char* data, size_t length, LDAPConfEntry** list);

// Frees a list built by ldap_process_conf_data.  Null is allowed.
void ldap_free_conf_entries(LDAPConfEntry* list);

// The path of the first candidate file that opens for reading: $ZOTLDAP_CONF
// "/zotldap.conf", then LDAP_CONF_INSTALL_DIR "/etc/zotldap.conf", then
// LDAP_CONF_INSTALL_DIR "/zotldap.conf".  A heap string the caller frees, or
// null when there is none (or memory runs out).
char* ldap_locate_conf_file(void);

// Locates the file and opens it for reading; null when there is none.  The
// caller closes the stream.
FILE* ldap_open_conf_file(void);

// Reads the configuration file into the process-wide list, once per process.
// Returns 0 (also when it was read before), 129 (LDAP_LOCK_ERROR: the plug-in
// mutex cannot be taken), 192 (no configuration file) or 90.  After a failure
// the next call tries again.  REQUIRES: the plug-in mutex not held (it is
// not recursive); the registry calls this before it takes the mutex.
int ldap_read_conf_file(void);

// The entries of the configuration file read afresh, without the cache of
// ldap_read_conf_file (which it neither reads nor changes); null when there
// is no file.  With `trusted`, *trusted is 1 when the file passes
// ldap_path_is_trusted (as ldap_conf_file_trusted tells for the cached
// read), else 0.  Free with ldap_free_conf_entries.
LDAPConfEntry* ldap_read_conf_entries_once(int* trusted);

// 1 once the configuration file has been read in this process, else 0.
int ldap_conf_file_is_read(void);

// 1 when the file read can be written only by its owner (root or this
// process's user) and so can every folder above it (ldap_path_is_trusted);
// 0 otherwise or when not read.  The registry loads no plug-in named by a
// file that is not trusted.
int ldap_conf_file_trusted(void);

// The one rule for files whose contents run in this process or decide what
// does (the configuration file, plug-in libraries): 1 when nobody but root or
// this process's user can change the file at `path` or put another in its
// place.  The path is resolved (links followed, as realpath does); the
// file must be a regular file owned by root or this user and writable neither
// by group nor by others, and so must every folder from it up to the root,
// except that a folder others may write is accepted with the sticky bit
// (/tmp), where nobody can rename or remove another owner's entry.  Else 0
// and, when `why` is given, a text of at most `size` bytes naming the path
// that failed and why.  With `resolved`, a trusted file's resolved path is
// handed out there (the caller frees it; null otherwise).
int ldap_path_is_trusted(const char* path, char** resolved, char* why, size_t size);

// The path of the file read (null when not read).  Valid until a reset.
const char* ldap_conf_file_path(void);

// The first entry of the process-wide list (null when empty or not read).
// The list does not change once read; entries must not be modified.
const LDAPConfEntry* ldap_conf_entries(void);

// The first entry of the process-wide list whose keyword, type and subtype
// equal the arguments exactly (case matters), or null.
const LDAPConfEntry* ldap_find_conf_entry(const char* keyword, const char* type,
                                          const char* subtype);

// ---- Test hooks ----
// Forgets the list and the read flag, so that a test can read again.  Not to
// be called while another thread may use the list.
void ldap_conf_reset_for_testing(void);

// Replaces LDAP_CONF_INSTALL_DIR in the search (null restores it).  The
// string must outlive its use.
void ldap_conf_set_install_dir_for_testing(const char* dir);

#ifdef __cplusplus
}
#endif

#endif  // QUARN_LIBCONF_LDAPCONF_H
