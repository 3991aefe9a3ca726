/*
 * ldap_features.h -- the version of the Quarn LDAP client library, for
 * programs that look for it here.
 *
 * Only version numbers: this library announces no LDAP_API_FEATURE_X_*
 * extension of another library, so programs that test for one keep to the
 * LDAP C API (see libquarnldap(3), PORTING).
 */
#ifndef QUARN_LDAP_FEATURES_H
#define QUARN_LDAP_FEATURES_H

#include "quarn_version.h"

#define LDAP_VENDOR_VERSION_MAJOR QUARN_VERSION_MAJOR
#define LDAP_VENDOR_VERSION_MINOR QUARN_VERSION_MINOR
#define LDAP_VENDOR_VERSION_PATCH QUARN_VERSION_PATCH
/* The same definition as in ldap.h: 510 for 5.1.0. */
#define LDAP_VENDOR_VERSION QUARN_VENDOR_VERSION

#endif /* QUARN_LDAP_FEATURES_H */
