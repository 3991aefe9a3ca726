/* One benchmark program for two LDAP C libraries.
 *
 * This file is compiled twice, unchanged: against libquarnldap and against
 * the system's libldap.  It uses only the common LDAP C API.  Each run does
 * one measurement and prints its results as "key=value" words on one line;
 * the driver (compare_driver) runs the two builds in interleaved pairs.
 *
 *   compare walk URL BASE            subtree search, every entry, attribute
 *                                    and value walked
 *   compare large URL DN COUNT       base searches of one large entry on one
 *                                    connection: latency percentiles
 *   compare threads URL DN THREADS COUNT
 *                                    THREADS threads sharing one handle, COUNT
 *                                    base searches each: throughput
 *   compare ber COUNT                encode a search request, decode an entry
 *   compare wide URL BASE            anonymous bind, subtree search of one wide
 *                                    entry, its first walk: every name, then
 *                                    its values by name
 *   compare crl URL DN               base search of an issuer entry for its
 *                                    revocation lists, their values fetched
 */
#define LDAP_DEPRECATED 1
#include <lber.h>
#include <ldap.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

/* The monotonic clock is not moved by changes to the time of day. Its zero point is arbitrary, so
   only differences between two calls mean anything. */
static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* User and system CPU time of this process. */
static long long user_ns(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (long long)ru.ru_utime.tv_sec * 1000000000LL + (long long)ru.ru_utime.tv_usec * 1000LL;
}

/* RUSAGE_SELF adds up all threads of the process. The system share is read apart from the user
   share so that cmd_walk can print both and their sum. */
static long long sys_ns(void) {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (long long)ru.ru_stime.tv_sec * 1000000000LL + (long long)ru.ru_stime.tv_usec * 1000LL;
}

/* The peak resident set of this process image (VmHWM); getrusage's
   ru_maxrss would carry the peak of the parent over exec. */
static long max_rss_kb(void) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long kb = -1;
  if (f == NULL) return -1;
  /* The line looks like "VmHWM:   5120 kB": atol skips the blanks and stops at the unit, giving
     5120. Without such a line the result stays -1. */
  while (fgets(line, sizeof line, f) != NULL)
    if (strncmp(line, "VmHWM:", 6) == 0) kb = atol(line + 6);
  fclose(f);
  return kb;
}

/* Ends the process on failure, so callers use the handle without a test. No bind follows: LDAPv3
   lets an unbound session search as anonymous, so the version has to be set before the first
   request. */
static LDAP* open_session(const char* url) {
  LDAP* ld = NULL;
  int version = LDAP_VERSION3;
  if (ldap_initialize(&ld, url) != LDAP_SUCCESS || ld == NULL) {
    fprintf(stderr, "compare: cannot open %s\n", url);
    exit(1);
  }
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  return ld;
}

/* Walks one entry: its DN, every attribute and every value.  Adds to the
   counters; returns the number of value bytes seen. */
static unsigned long walk_entry(LDAP* ld, LDAPMessage* e, unsigned long* attrs,
                                unsigned long* values, unsigned* check) {
  unsigned long bytes = 0;
  char* dn = ldap_get_dn(ld, e);
  if (dn != NULL) {
    *check += (unsigned char)dn[0];
    ldap_memfree(dn);
  }
  /* ber holds the position within the entry between the two attribute calls. It is released after
     the loop with 0, which frees the element but not the buffer, as that belongs to the message. */
  BerElement* ber = NULL;
  for (char* a = ldap_first_attribute(ld, e, &ber); a != NULL;
       a = ldap_next_attribute(ld, e, ber)) {
    ++*attrs;
    struct berval** vals = ldap_get_values_len(ld, e, a);
    if (vals != NULL) {
      for (int i = 0; vals[i] != NULL; ++i) {
        ++*values;
        bytes += vals[i]->bv_len;
        /* Touching the last byte forces the value to be really read, and the sum lets the output
           of two builds be compared. A value "abc" adds 99; an empty value has no last byte and is
           skipped. */
        if (vals[i]->bv_len != 0) *check += (unsigned char)vals[i]->bv_val[vals[i]->bv_len - 1];
      }
      ldap_value_free_len(vals);
    }
    ldap_memfree(a);
  }
  if (ber != NULL) ber_free(ber, 0);
  return bytes;
}

static int cmd_walk(const char* url, const char* base) {
  LDAP* ld = open_session(url);
  int msgid = -1;
  /* The clocks start before the search is sent, so encoding the request counts too. Wall time is
     read last here and first at the end, which keeps the CPU readings outside the wall interval. */
  long long u0 = user_ns(), s0 = sys_ns(), t0 = now_ns();
  if (ldap_search_ext(ld, base, LDAP_SCOPE_SUBTREE, "(objectClass=*)", NULL, 0, NULL, NULL, NULL, 0,
                      &msgid) != LDAP_SUCCESS) {
    fprintf(stderr, "compare: search failed\n");
    return 1;
  }
  unsigned long entries = 0, attrs = 0, values = 0, bytes = 0;
  unsigned check = 0;
  int rc = -1;
  /* Takes one message at a time and frees it before asking for the next, so the program never
     holds the whole result itself. The NULL timeout makes ldap_result wait. */
  for (;;) {
    LDAPMessage* res = NULL;
    int type = ldap_result(ld, msgid, LDAP_MSG_ONE, NULL, &res);
    if (type <= 0) {
      fprintf(stderr, "compare: ldap_result returned %d\n", type);
      return 1;
    }
    if (type == LDAP_RES_SEARCH_ENTRY) {
      for (LDAPMessage* e = ldap_first_entry(ld, res); e != NULL; e = ldap_next_entry(ld, e)) {
        ++entries;
        bytes += walk_entry(ld, e, &attrs, &values, &check);
      }
    } else if (type == LDAP_RES_SEARCH_RESULT) {
      /* The 0 leaves the message to the caller; it is freed here because the break skips the
         ldap_msgfree at the end of the loop. Messages of other types, such as references, reach
         that call uncounted. */
      rc = ldap_result2error(ld, res, 0);
      ldap_msgfree(res);
      break;
    }
    ldap_msgfree(res);
  }
  long long t1 = now_ns(), u1 = user_ns(), s1 = sys_ns();
  ldap_unbind_ext_s(ld, NULL, NULL);
  if (rc != LDAP_SUCCESS) {
    fprintf(stderr, "compare: the walk ended with result %d\n", rc);
    return 1;
  }
  /* compare_driver looks these words up by key. It requires entries to be its configured number
     plus one, for the base entry, and divides the CPU times by it. */
  printf(
      "entries=%lu attrs=%lu values=%lu bytes=%lu check=%u cpu_ns=%lld user_ns=%lld "
      "sys_ns=%lld wall_ns=%lld maxrss_kb=%ld\n",
      entries, attrs, values, bytes, check, (u1 - u0) + (s1 - s0), u1 - u0, s1 - s0, t1 - t0,
      max_rss_kb());
  return 0;
}

/* Compares instead of subtracting, because a difference of two long long values may not fit the
   int that qsort expects. */
static int cmp_ll(const void* a, const void* b) {
  long long x = *(const long long*)a, y = *(const long long*)b;
  return x < y ? -1 : x > y;
}

/* One base search, its result walked; returns the value bytes seen. */
static unsigned long base_search(LDAP* ld, const char* dn, unsigned* check) {
  int msgid = -1;
  if (ldap_search_ext(ld, dn, LDAP_SCOPE_BASE, "(objectClass=*)", NULL, 0, NULL, NULL, NULL, 0,
                      &msgid) != LDAP_SUCCESS) {
    fprintf(stderr, "compare: base search failed\n");
    exit(1);
  }
  LDAPMessage* res = NULL;
  /* Waiting for this msgid alone keeps threads that share the handle from taking each other's
     answers. LDAP_MSG_ALL returns the entry and the final result as one chain, so a single
     ldap_msgfree releases both. */
  if (ldap_result(ld, msgid, LDAP_MSG_ALL, NULL, &res) != LDAP_RES_SEARCH_RESULT && res == NULL) {
    fprintf(stderr, "compare: no result\n");
    exit(1);
  }
  unsigned long attrs = 0, values = 0, bytes = 0;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != NULL; e = ldap_next_entry(ld, e))
    bytes += walk_entry(ld, e, &attrs, &values, check);
  ldap_msgfree(res);
  return bytes;
}

static int cmd_large(const char* url, const char* dn, int count) {
  LDAP* ld = open_session(url);
  unsigned check = 0;
  unsigned long bytes = 0;
  /* Unmeasured searches, so that connection set-up and cold caches do not land in the latencies. */
  for (int i = 0; i < 50; ++i) bytes = base_search(ld, dn, &check);
  long long* lat = malloc(sizeof(long long) * (size_t)count);
  for (int i = 0; i < count; ++i) {
    long long t0 = now_ns();
    bytes = base_search(ld, dn, &check);
    lat[i] = now_ns() - t0;
  }
  /* Sorting turns percentiles into plain indexes. With count 2000, p50 is lat[1000] and p99 is
     lat[1980], which leaves 19 samples above it. */
  qsort(lat, (size_t)count, sizeof(long long), cmp_ll);
  printf("bytes=%lu check=%u p50_ns=%lld p99_ns=%lld maxrss_kb=%ld\n", bytes, check, lat[count / 2],
         lat[(count * 99) / 100], max_rss_kb());
  free(lat);
  ldap_unbind_ext_s(ld, NULL, NULL);
  /* An entry without any value bytes, or no entry at all, gives exit status 1, which the driver
     treats as a failed run. */
  return bytes == 0;
}

/* The handle is shared, but each thread gets its own check, so the counters need no lock. The
   structures live on the stack of cmd_threads, which joins every thread before it returns. */
struct thread_arg {
  LDAP* ld;
  const char* dn;
  int count;
  unsigned check;
};

static void* thread_main(void* p) {
  struct thread_arg* a = p;
  for (int i = 0; i < a->count; ++i) base_search(a->ld, a->dn, &a->check);
  return NULL;
}

static int cmd_threads(const char* url, const char* dn, int threads, int count) {
  LDAP* ld = open_session(url);
  unsigned check = 0;
  /* These searches open the connection before the threads start, so they do not compete to set it
     up within the measured time. */
  for (int i = 0; i < 20; ++i) base_search(ld, dn, &check);
  pthread_t tid[64];
  struct thread_arg args[64];
  /* The arrays hold 64 threads, so a larger request is cut down; the throughput and the printed
     number of searches use the reduced value. */
  if (threads > 64) threads = 64;
  long long t0 = now_ns();
  for (int i = 0; i < threads; ++i) {
    args[i].ld = ld;
    args[i].dn = dn;
    args[i].count = count;
    args[i].check = 0;
    pthread_create(&tid[i], NULL, thread_main, &args[i]);
  }
  for (int i = 0; i < threads; ++i) pthread_join(tid[i], NULL);
  long long t1 = now_ns();
  /* The interval includes creating and joining the threads. For example, 8 threads with 1000
     searches each in 2 seconds give 4000 operations per second. */
  double ops = (double)threads * count * 1e9 / (double)(t1 - t0);
  printf("searches=%d ops_per_s=%.1f\n", threads * count, ops);
  ldap_unbind_ext_s(ld, NULL, NULL);
  return 0;
}

/* The search request a PKI client sends most: a base object, an equality
   filter, a few attributes. */
static struct berval* encode_request(int msgid) {
  static char* attrs[] = {"cACertificate;binary", "certificateRevocationList;binary",
                          "authorityRevocationList;binary", "objectClass", NULL};
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  struct berval* bv = NULL;
  if (ber == NULL) return NULL;
  /* The sequences opened here stay open across the three calls, and the last "}}}" closes the
     attribute list, the request and the message. "t" sets the tag of the element that follows it:
     0x63 marks the search request, 0xa3 the equality filter. */
  if (ber_printf(ber, "{it{seeiib", msgid, (ber_tag_t)0x63,
                 "cn=Quarn Issuing CA,ou=PKI,dc=example,dc=com", 0, 0, 0, 0, 0) == -1 ||
      ber_printf(ber, "t{ss}", (ber_tag_t)0xa3, "objectClass", "certificationAuthority") == -1 ||
      ber_printf(ber, "{v}}}", attrs) == -1 || ber_flatten(ber, &bv) != 0) {
    ber_free(ber, 1);
    return NULL;
  }
  /* ber_flatten has made a separate copy, so freeing the element with its buffer leaves bv intact.
     The caller frees bv with ber_bvfree. */
  ber_free(ber, 1);
  return bv;
}

/* Must equal the number of attributes encode_entry writes, because decode_entry reads exactly this
   many without looking for the end. */
#define ENTRY_ATTRS 7

/* A search entry like those of the walk: seven attributes, one binary value
   of 1 KiB. */
static struct berval* encode_entry(void) {
  static char photo[1024];
  for (size_t i = 0; i < sizeof(photo); ++i) photo[i] = (char)(i * 7 + 3);
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  struct berval* bv = NULL;
  char* oc[] = {"top", "person", "organizationalPerson", "inetOrgPerson", NULL};
  ber_printf(ber, "{it{s{", 2, (ber_tag_t)0x64, "cn=bench000042,ou=Bench,dc=example,dc=com");
  ber_printf(ber, "{s[v]}", "objectClass", oc);
  ber_printf(ber, "{s[ss]}", "cn", "bench000042", "Bench Person 42");
  ber_printf(ber, "{s[s]}", "sn", "Person42");
  ber_printf(ber, "{s[s]}", "uid", "u000042");
  ber_printf(ber, "{s[s]}", "mail", "bench000042@bench.example.com");
  ber_printf(ber, "{s[s]}", "description",
             "An entry of the benchmark directory, with a text of about two hundred bytes "
             "so that the entry looks like a person of a company directory, with a photo.");
  /* "o" takes a pointer and a length. The photo contains NUL bytes, at which "s" would stop. */
  ber_printf(ber, "{s[o]}", "jpegPhoto", photo, (ber_len_t)sizeof(photo));
  ber_printf(ber, "}}}");
  if (ber_flatten(ber, &bv) != 0) bv = NULL;
  ber_free(ber, 1);
  return bv;
}

/* Returns the number of values decoded, or -1 if the element cannot be set up or a part does not
   parse. */
static int decode_entry(const struct berval* in, unsigned* check) {
  BerElement* ber = ber_init(in);
  if (ber == NULL) return -1;
  ber_int_t id = 0;
  ber_tag_t tag = 0;
  char* dn = NULL;
  int values = 0;
  if (ber_scanf(ber, "{it{a{", &id, &tag, &dn) == LBER_ERROR) {
    ber_free(ber, 1);
    return -1;
  }
  *check += (unsigned char)dn[0];
  ldap_memfree(dn);
  for (int i = 0; i < ENTRY_ATTRS; ++i) {
    char* type = NULL;
    struct berval** vals = NULL;
    /* "a" and "V" allocate, so both results are freed on each round. "V" yields a NULL-terminated
       array of values with their lengths, which keeps the binary photo whole. */
    if (ber_scanf(ber, "{a[V]}", &type, &vals) == LBER_ERROR) {
      ber_free(ber, 1);
      return -1;
    }
    *check += (unsigned char)type[0];
    for (int j = 0; vals != NULL && vals[j] != NULL; ++j) {
      ++values;
      *check += (unsigned)vals[j]->bv_len;
    }
    ldap_memfree(type);
    ber_bvecfree(vals);
  }
  ber_free(ber, 1);
  return values;
}

static int cmd_ber(int count) {
  unsigned check = 0;
  size_t enc_len = 0;
  /* A tenth of the count runs unmeasured first; the decoding below is warmed up the same way
     before t2 is taken. */
  for (int i = 0; i < count / 10; ++i) ber_bvfree(encode_request(i + 1));
  long long t0 = now_ns();
  for (int i = 0; i < count; ++i) {
    struct berval* bv = encode_request(i + 1);
    if (bv == NULL) return 1;
    /* The last length is the one printed. It depends on count, as a larger message id needs more
       bytes: 127 fits in one, 128 takes two. */
    enc_len = bv->bv_len;
    check += (unsigned char)bv->bv_val[bv->bv_len - 1];
    ber_bvfree(bv);
  }
  long long t1 = now_ns();
  struct berval* entry = encode_entry();
  if (entry == NULL) return 1;
  int values = 0;
  for (int i = 0; i < count / 10; ++i) values = decode_entry(entry, &check);
  long long t2 = now_ns();
  for (int i = 0; i < count; ++i) values = decode_entry(entry, &check);
  long long t3 = now_ns();
  /* Four object classes, two cn values and one value for each of the other five attributes make
     11. A failed last decode gives -1 and ends here too, so no timing is printed for it. */
  if (values != 11) {
    fprintf(stderr, "compare: the entry decoded to %d values\n", values);
    return 1;
  }
  printf("request_bytes=%zu entry_bytes=%lu check=%u encode_ns=%.1f decode_ns=%.1f\n", enc_len,
         (unsigned long)entry->bv_len, check, (double)(t1 - t0) / count, (double)(t3 - t2) / count);
  ber_bvfree(entry);
  return 0;
}

/* The outside measurement of a wide entry: a version-3 client binds
   anonymously, searches the subtree synchronously and walks the one entry
   once, with ldap_get_values_len on each name. */
static int cmd_wide(const char* url, const char* base) {
  LDAP* ld = open_session(url);
  long long t0 = now_ns();
  if (ldap_simple_bind_s(ld, NULL, NULL) != LDAP_SUCCESS) {
    fprintf(stderr, "compare: anonymous bind failed\n");
    return 1;
  }
  LDAPMessage* res = NULL;
  if (ldap_search_s(ld, base, LDAP_SCOPE_SUBTREE, "(objectClass=*)", NULL, 0, &res) !=
      LDAP_SUCCESS) {
    fprintf(stderr, "compare: search failed\n");
    return 1;
  }
  long long u0 = user_ns(), s0 = sys_ns(), t1 = now_ns();
  unsigned long attrs = 0, values = 0;
  unsigned check = 0;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != NULL; e = ldap_next_entry(ld, e))
    walk_entry(ld, e, &attrs, &values, &check);
  long long t2 = now_ns(), u1 = user_ns(), s1 = sys_ns();
  ldap_msgfree(res);
  ldap_unbind_ext_s(ld, NULL, NULL);
  printf("attrs=%lu values=%lu check=%u total_ns=%lld walk_ns=%lld walk_cpu_ns=%lld\n", attrs,
         values, check, t2 - t0, t2 - t1, (u1 - u0) + (s1 - s0));
  return attrs == 0;
}

/* What the plug-in asks for an issuer's CRLs, through the C API: a base
   search for either revocation-list attribute, then their values. */
static int cmd_crl(const char* url, const char* dn) {
  static char* attrs[] = {"certificateRevocationList;binary", "certificateRevocationList", NULL};
  LDAP* ld = open_session(url);
  long long u0 = user_ns(), s0 = sys_ns(), t0 = now_ns();
  LDAPMessage* res = NULL;
  int rc = ldap_search_s(ld, dn, LDAP_SCOPE_BASE,
                         "(|(certificateRevocationList;binary=*)(certificateRevocationList=*))",
                         attrs, 0, &res);
  if (rc != LDAP_SUCCESS) {
    fprintf(stderr, "compare: CRL search failed (%d)\n", rc);
    return 1;
  }
  unsigned long bytes = 0, values = 0;
  unsigned check = 0;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != NULL; e = ldap_next_entry(ld, e)) {
    for (int i = 0; attrs[i] != NULL; ++i) {
      struct berval** vals = ldap_get_values_len(ld, e, attrs[i]);
      for (int j = 0; vals != NULL && vals[j] != NULL; ++j) {
        ++values;
        bytes += vals[j]->bv_len;
        check += (unsigned char)vals[j]->bv_val[vals[j]->bv_len / 2];
      }
      ldap_value_free_len(vals);
    }
  }
  ldap_msgfree(res);
  long long t1 = now_ns(), u1 = user_ns(), s1 = sys_ns();
  ldap_unbind_ext_s(ld, NULL, NULL);
  printf("values=%lu bytes=%lu check=%u wall_ns=%lld cpu_ns=%lld maxrss_kb=%ld\n", values, bytes,
         check, t1 - t0, (u1 - u0) + (s1 - s0), max_rss_kb());
  return bytes == 0;
}

int main(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[1], "walk") == 0) return cmd_walk(argv[2], argv[3]);
  if (argc >= 5 && strcmp(argv[1], "large") == 0) return cmd_large(argv[2], argv[3], atoi(argv[4]));
  if (argc >= 6 && strcmp(argv[1], "threads") == 0)
    return cmd_threads(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]));
  if (argc >= 3 && strcmp(argv[1], "ber") == 0) return cmd_ber(atoi(argv[2]));
  if (argc >= 4 && strcmp(argv[1], "wide") == 0) return cmd_wide(argv[2], argv[3]);
  if (argc >= 4 && strcmp(argv[1], "crl") == 0) return cmd_crl(argv[2], argv[3]);
  fprintf(stderr,
          "usage: compare walk URL BASE | large URL DN COUNT | threads URL DN THREADS COUNT | "
          "ber COUNT | wide URL BASE | crl URL DN\n");
  return 2;
}
