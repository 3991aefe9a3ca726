/*
 * ldap.h -- the LDAP C API of the Quarn LDAP client library.
 *
 * Plain C, usable from C and C++.  Every function that takes a session handle
 * takes the handle's lock for the length of the call; functions return an LDAP
 * result code, a message id (-1 on failure) or a pointer (null on failure)
 * and leave the reason in the session's last error (ldap_get_errno).
 */
#ifndef QUARN_LDAP_H
#define QUARN_LDAP_H

#include "lber.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define LDAP_API __attribute__((visibility("default")))
#else
#define LDAP_API
#endif

/* ---- Result codes -------------------------------------------------------- */

/* ---- Session handle, options and versions -------------------------------- */

/* ---- Messages, results and abandon --------------------------------------- */

/* ---- Bind ---------------------------------------------------------------- */

/* ---- Search, filters, entries, attributes, values and DNs ---------------- */

/* ---- Controls ------------------------------------------------------------ */

/* ---- Update operations --------------------------------------------------- */

/* ---- LDAP URLs ----------------------------------------------------------- */

/* ---- Environment and configuration --------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* QUARN_LDAP_H */
