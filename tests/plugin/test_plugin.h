// What the test plug-ins (test_plugin.c, built twice as two libraries) do
// and what they saw.  A test opens the library itself, finds
// test_plugin_state() and steers the plug-in through the record.
#ifndef QUARN_TESTS_PLUGIN_TEST_PLUGIN_H_
#define QUARN_TESTS_PLUGIN_TEST_PLUGIN_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct test_plugin_record {
  // Steering, set by the test.
  int init_rc;       // what the initialisation functions return
  int set_bind_fn;   // 0: the initialisation does not set 301
  int bind_rc;       // what the bind function returns
  int status_value;  // written behind 310 when present
  int ext_error;     // set under 210 when not 0
  int keep_context;  // 1: the bind sets a disposal function
  int call_server;   // 1: the bind sends one protocol bind through lpb_api
  int quiet;         // 1: the bind only counts (for binds from several threads)
  // What happened.
  int init_calls;
  int alt_init_calls;  // calls of the second initialisation, "alt_init"
  int bind_calls;
  int dispose_calls;
  int seq;  // counts initialisations and binds
  int last_init_seq;
  int last_bind_seq;
  int init_param_count;  // parameters in the block the last initialisation saw
  int init_saw_type;     // that block held 101
  char init_type[32];
  // The last bind's parameters ("-" when absent).
  char dn[128];
  char mech[64];
  char host[256];
  char type[32];
  unsigned char cred[64];
  long cred_len;  // -1: no credentials
  int argc;
  char argv[8][64];
  int argv_null_ended;
  int has_session;
  int has_status;
  long gss_option;  // -1 when absent
  int has_api;
  int server_rc;  // result of the protocol bind with call_server
  // At disposal: which parameters were still there.
  int dispose_saw_session;
  int dispose_saw_cred;
  int dispose_saw_own;  // the plug-in's own parameter (id 9001)
};

struct test_plugin_record* test_plugin_state(void);

#ifdef __cplusplus
}
#endif

#endif  // QUARN_TESTS_PLUGIN_TEST_PLUGIN_H_
