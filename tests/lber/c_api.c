/* The public BER header used from plain C: it must compile as C11 and the
   functions must work through it alone. */
#include <stdlib.h>
#include <string.h>

#include "lber.h"

int lber_c_api_roundtrip(void) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  struct berval* bv = NULL;
  BerElement* rd;
  ber_int_t id = 0;
  char* dn = NULL;
  int ok;
  if (ber == NULL) return 0;
  ok = ber_printf(ber, "{it{s}}", 5, (ber_tag_t)0x4A, "cn=c") > 0 && ber_flatten(ber, &bv) == 0;
  ber_free(ber, 1);
  if (!ok) return 0;
  rd = ber_init(bv);
  ok = rd != NULL && ber_scanf(rd, "{i{a}}", &id, &dn) != LBER_ERROR && id == 5 && dn != NULL &&
       strcmp(dn, "cn=c") == 0;
  free(dn);
  ber_free(rd, 1);
  ber_bvfree(bv);
  return ok;
}
