/* SASL plug-ins of the LDAP library: the parameter block through which the
   library and a plug-in exchange values, the plug-in registry, and the
   calls a plug-in makes back into the library.

   A plug-in is a shared library named on a "plugin" line of the
   configuration file "zotldap.conf":

     plugin sasl MECHANISM /path/to/library.so [init-function [words ...]]

   (a path ending in another extension, such as ".sl", is loaded with ".so"
   instead).  It exports an initialisation function (by default
   "ldap_plugin_init") that takes a parameter block, stores its bind function
   under LDAP_PLUGIN_BIND_FUNCTION and returns 0.  When ldap_sasl_bind_s is
   called with that mechanism, the library fills a new block with the
   parameters below and calls the bind function, which returns an LDAP result
   code.

   The bind function runs inside ldap_sasl_bind_s, with the session's lock
   held: it talks to the server through the calls of the block's
   lpb_api table (which run without taking that lock again), not through the
   public functions of <ldap.h>.

   Thread-safety: registration and lookup are serialised by one process-wide
   mutex; a block belongs to the one bind it was made for.  Initialisation
   functions run with that mutex held and must not register plug-ins. */
#ifndef QUARN_LDAP_PLUGIN_H
#define QUARN_LDAP_PLUGIN_H

#include <stddef.h>

#include "ldap.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Parameter identifiers ------------------------------------------------ */
/* To the plug-in: */
#define LDAP_PLUGIN_TYPE 101          /* char*: plug-in type, "sasl" */
#define LDAP_PLUGIN_ARGV 102          /* char**: words of the configuration line, null-ended */
#define LDAP_PLUGIN_ARGC 103          /* int, cast to a pointer: count of those words */
#define LDAP_PLUGIN_SESSION 106       /* LDAP*: the session */
#define LDAP_PLUGIN_HOST 107          /* char*: server host name(s) */
#define LDAP_PLUGIN_BIND_DN 201       /* char*: bind DN, for SASL the authentication identity */
#define LDAP_PLUGIN_CREDENTIALS 202   /* struct berval*: credentials (the password) */
#define LDAP_PLUGIN_MECHANISM 204     /* char*: SASL mechanism name */
#define LDAP_PLUGIN_CLIENT_CTRLS 205  /* LDAPControl**: client controls */
#define LDAP_PLUGIN_SERVER_CTRLS 206  /* LDAPControl**: server controls */
#define LDAP_PLUGIN_GSSAPI_OPTION 208 /* int, cast to a pointer: option 54 of the session */
#define LDAP_PLUGIN_GSS_STATUS 310    /* int*: a status count the plug-in sets (GSSAPI) */
/* From the plug-in: */
#define LDAP_PLUGIN_EXT_ERROR 210     /* int, cast to a pointer: extended error number */
#define LDAP_PLUGIN_BIND_FUNCTION 301 /* LDAP_PLUGIN_BIND_FN: set by the initialisation */

#define LDAP_PLUGIN_DEFAULT_INIT "ldap_plugin_init"
#define LDAP_PLUGIN_TYPE_SASL "sasl"
/* Most words of a configuration line handed to a plug-in. */
#define LDAP_PLUGIN_MAX_ARGS 64
/* The registry describes fewer than this many plug-ins. */
#define LDAP_PLUGIN_MAX_DESCRIPTIONS 64

typedef struct ldap_plugin_block LDAPPluginBlock;

typedef int (*LDAP_PLUGIN_INIT_FN)(LDAPPluginBlock* block);
typedef int (*LDAP_PLUGIN_BIND_FN)(LDAPPluginBlock* block);

/* One (identifier, value) pair of a block, in the order first set. */
typedef struct ldap_plugin_param {
  int lpp_id;
  void* lpp_value;
  struct ldap_plugin_param* lpp_next;
} LDAPPluginParam;

/* The calls a bind function uses to talk to the server, with the same
   arguments and results as the public functions of the same names; they
   expect the session's lock to be held, as it is during the bind. */
struct ldap_plugin_api {
  int lpa_version; /* LDAP_PLUGIN_API_VERSION */
  int (*lpa_sasl_bind)(LDAP* ld, const char* dn, const char* mechanism, const struct berval* cred,
                       LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp);
  int (*lpa_result)(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result);
  int (*lpa_parse_sasl_bind_result)(LDAP* ld, LDAPMessage* res, struct berval** servercredp,
                                    int freeit);
  int (*lpa_msgfree)(LDAPMessage* lm);
  void (*lpa_bvfree)(struct berval* bv);
  int (*lpa_get_option)(LDAP* ld, int option, void* outvalue);
  /* Writes a trace record (printf format) under LDAP_TRC_FLOW when tracing
     is on.  Never give it a secret. */
  void (*lpa_trace)(const char* format, ...);
};
#define LDAP_PLUGIN_API_VERSION 1

/* A parameter block.  Plug-ins read and write it through lpb_get/lpb_set
   (or the exported functions below, which are the same). */
struct ldap_plugin_block {
  LDAPPluginParam* lpb_params;
  /* 0, or 90 when memory runs out.  Setting an identifier again replaces
     its value. */
  int (*lpb_set)(LDAPPluginBlock* block, int id, void* value);
  /* 0 with the value in *value, or 89 (LDAP_PARAM_ERROR) when the block
     holds no such identifier. */
  int (*lpb_get)(LDAPPluginBlock* block, int id, void** value);
  /* The calls back into the library (null in the block handed to an
     initialisation function). */
  const struct ldap_plugin_api* lpb_api;
  /* A plug-in that keeps state of its own in the block sets this; the
     library calls it once when it releases the block.  The block of a bind
     stays with the connection the bind was made on and is released with
     it; by then the library has removed the parameters that pointed at the
     caller's data (everything but 101, 106 and what the plug-in set). */
  void (*lpb_dispose)(LDAPPluginBlock* block);
};

/* A plug-in as given to ldap_register_plugin, and as the registry describes
   it.  lpd_init_func null means LDAP_PLUGIN_DEFAULT_INIT; lpd_args is the
   argument text of the configuration line (words separated by blanks). */
typedef struct ldap_plugin_desc {
  char* lpd_type;
  char* lpd_subtype;
  char* lpd_path;
  char* lpd_init_func;
  char* lpd_args;
} LDAPPluginDesc;

/* ---- Parameter blocks ---------------------------------------------------- */
/* A new empty block, or null when memory runs out.  Release it with
   ldap_plugin_block_free. */
LDAP_API LDAPPluginBlock* ldap_plugin_block_new(void);
LDAP_API int ldap_plugin_block_set(LDAPPluginBlock* block, int id, void* value);
LDAP_API int ldap_plugin_block_get(LDAPPluginBlock* block, int id, void** value);
/* Calls lpb_dispose when set, then frees the block (the values are not
   freed: the block does not own them).  Null is allowed. */
LDAP_API void ldap_plugin_block_free(LDAPPluginBlock* block);

/* ---- Registry ------------------------------------------------------------- */
/* Registers a plug-in: loads its library, calls its initialisation function
   and records its bind function under (type, subtype).  When that pair is
   registered already and force is 0, the initialisation function of the
   library loaded last is only called again.  Returns 0, 1 (the type cannot
   be set), 90, 129 (the registry mutex cannot be taken), 193 (library not
   loaded), 194 (no initialisation function), 195 (initialisation failed) or
   89 (no bind function set). */
LDAP_API int ldap_register_plugin(const LDAPPluginDesc* desc, int force);
/* ldap_register_plugin with force set: replaces a registered plug-in. */
LDAP_API int ldap_force_register_plugin(const LDAPPluginDesc* desc);
/* Loads `path`, its last extension replaced by "so" (".so" appended when it
   has none), and keeps it as the library loaded last: 0, 90 or 193.
   Libraries stay loaded for the life of the process.  A plug-in runs inside
   the process, so only a library nobody else can change is loaded: the path
   must be absolute, and the file (links resolved) and every folder up to the
   root must belong to root or to this process's user and be writable
   neither by group nor by others (a folder others may write only with the
   sticky bit, as /tmp); otherwise 193, and the trace names the path and
   why.  ldap_register_plugin loads through the same rule. */
LDAP_API int ldap_load_plugin(const char* path);
/* 1 once the configuration file has been read in this process, else 0. */
LDAP_API int ldap_plugin_conf_is_read(void);
/* Copies of the descriptions of every registered plug-in, in registration
   order, in a null-ended array (fewer than LDAP_PLUGIN_MAX_DESCRIPTIONS
   entries are returned).  Returns 0 with *descs set (null when none is
   registered), 89 for a null descs, 90 or 129.  Free with
   ldap_free_plugin_descriptions. */
LDAP_API int ldap_get_plugin_descriptions(LDAPPluginDesc*** descs);
LDAP_API void ldap_free_plugin_descriptions(LDAPPluginDesc** descs);

#ifdef __cplusplus
}
#endif

#endif /* QUARN_LDAP_PLUGIN_H */
