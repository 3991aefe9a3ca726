/* The toolkit's secure-socket library, "libvor7ssl.so".

   An SSL environment (trusted certificates, client keys, protocol settings)
   is opened once and initialised; secure connections are then opened in it,
   one per TCP socket, and carry the bytes of one LDAP connection.  Every
   function returns 0 on success, else one of the VOR_* result codes below.
   Handles are opaque.  Settings are attributes, set by number before
   vor_environment_init (environment attributes) or vor_secure_soc_init
   (connection attributes); a connection takes the environment's values as
   its defaults.

   Thread-safety: an initialised environment may be shared by connections of
   several threads; one connection handle is used by one thread at a time.
   Setting environment attributes and closing the environment must not race
   with their use.

   Plain C, no OpenSSL types: programs and the LDAP library bind these
   functions by name at run time. */
#ifndef QUARN_HOST_VOR7SSL_H
#define QUARN_HOST_VOR7SSL_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ------------------------------------------------------- */

enum vor_rc {
  VOR_OK = 0,
  VOR_INVALID_HANDLE = 1,
  VOR_API_NOT_AVAILABLE = 2,
  VOR_INTERNAL_ERROR = 3,
  VOR_INSUFFICIENT_STORAGE = 4,
  VOR_INVALID_STATE = 5,
  VOR_KEY_LABEL_NOT_FOUND = 6,
  VOR_CERTIFICATE_NOT_AVAILABLE = 7,
  VOR_ERROR_CERT_VALIDATION = 8,
  VOR_ERROR_CRYPTO = 9,
  VOR_ERROR_ASN = 10,
  VOR_ERROR_LDAP = 11,
  VOR_ERROR_UNKNOWN_ERROR = 12,
  VOR_OPEN_CIPHER_ERROR = 101,
  VOR_KEYFILE_IO_ERROR = 102,
  VOR_KEYFILE_INVALID_FORMAT = 103,
  VOR_KEYFILE_DUPLICATE_KEY = 104,
  VOR_KEYFILE_DUPLICATE_LABEL = 105,
  VOR_BAD_FORMAT_OR_INVALID_PASSWORD = 106,
  VOR_KEYFILE_CERT_EXPIRED = 107,
  VOR_ERROR_LOAD_VORLIB = 108,
  VOR_NO_KEYFILE_PASSWORD = 201,
  VOR_KEYRING_OPEN_ERROR = 202,
  VOR_RSA_TEMP_KEY_PAIR = 203,
  /* vor_environment_init: the environment asks for the FIPS attributes of
     the secure-socket layer (enum 415 off, enum 420 on) and the password
     again before a second call. */
  VOR_INIT_FIPS_RETRY = 207,
  VOR_CLOSE_FAILED = 301,
  VOR_ERROR_BAD_DATE = 401,
  VOR_ERROR_NO_CIPHERS = 402,
  VOR_ERROR_NO_CERTIFICATE = 403,
  VOR_ERROR_BAD_CERTIFICATE = 404,
  VOR_ERROR_UNSUPPORTED_CERTIFICATE_TYPE = 405,
  VOR_ERROR_IO = 406,
  VOR_ERROR_BAD_KEYFILE_LABEL = 407,
  VOR_ERROR_BAD_KEYFILE_PASSWORD = 408,
  VOR_ERROR_BAD_KEY_LEN_FOR_EXPORT = 409,
  VOR_ERROR_BAD_MESSAGE = 410,
  VOR_ERROR_BAD_MAC = 411,
  VOR_ERROR_UNSUPPORTED = 412,
  VOR_ERROR_BAD_CERT_SIG = 413,
  VOR_ERROR_BAD_CERT = 414,
  VOR_ERROR_BAD_PEER = 415,
  VOR_ERROR_PERMISSION_DENIED = 416,
  VOR_ERROR_SELF_SIGNED = 417,
  VOR_ERROR_NO_READ_FUNCTION = 418,
  VOR_ERROR_NO_WRITE_FUNCTION = 419,
  VOR_ERROR_SOCKET_CLOSED = 420,
  VOR_ERROR_BAD_V2_CIPHER = 421,
  VOR_ERROR_BAD_V3_CIPHER = 422,
  VOR_ERROR_BAD_SEC_TYPE = 423,
  VOR_ERROR_BAD_SEC_TYPE_COMBINATION = 424,
  VOR_ERROR_HANDLE_CREATION_FAILED = 425,
  VOR_ERROR_INITIALIZATION_FAILED = 426,
  VOR_ERROR_LDAP_NOT_AVAILABLE = 427,
  VOR_ERROR_NO_PRIVATE_KEY = 428,
  VOR_INVALID_BUFFER_SIZE = 501,
  VOR_WOULD_BLOCK = 502,
  VOR_ERROR_NOT_SSLV3 = 601,
  VOR_MISC_INVALID_ID = 602,
  VOR_ATTRIBUTE_INVALID_ID = 701,
  VOR_ATTRIBUTE_INVALID_LENGTH = 702,
  VOR_ATTRIBUTE_INVALID_ENUMERATION = 703,
  VOR_ATTRIBUTE_INVALID_SID_CACHE = 704,
  VOR_ATTRIBUTE_INVALID_NUMERIC_VALUE = 705
};

/* ---- Attributes --------------------------------------------------------- */

/* Text attributes (vor_attribute_set_buffer / vor_attribute_get_buffer). */
#define VOR_KEYRING_FILE 201       /* key database file (environment)               */
#define VOR_KEYRING_PW 202         /* its password; wiped after use, never readable  */
#define VOR_KEYRING_LABEL 203      /* client certificate label (env or connection)  */
#define VOR_KEYRING_STASH 204      /* stash file: the password alone, mode 0600    */
#define VOR_V3_CIPHER_SPECS 206    /* cipher codes, two characters each (table in host/README.md) */
#define VOR_CONNECT_CIPHER 207     /* get only: code of the cipher suite in use */
#define VOR_PKCS11_DRIVER_PATH 213 /* PKCS#11 module (environment) */
#define VOR_PKCS11_TOKEN_LABEL 214 /* token label (environment) */
#define VOR_PKCS11_TOKEN_PWD 215   /* token PIN; wiped after use, never readable */
/* The name the server must prove (connection): a DNS name or an IP address,
   checked against the server certificate during vor_secure_soc_init. */
#define VOR_PEER_NAME 220
/* Get only (environment or connection): a one-line text saying why the last
   call on the handle failed; empty after a success. */
#define VOR_LAST_ERROR_TEXT 221
/* Get only (connection): the TLS protocol in use, "TLSv1.2" or "TLSv1.3". */
#define VOR_CONNECT_PROTOCOL 222
/* A second name the server may prove instead of VOR_PEER_NAME (connection):
   an SRV-ID "_service.domain" (RFC 4985), matched with a subjectAltName
   otherName of type id-on-dnsSRV (1.3.6.1.5.5.7.8.7), case-insensitively
   and with its exact length (no wildcards).  Unset: VOR_PEER_NAME alone. */
#define VOR_PEER_SRV_NAME 230
/* PEM files (environment), beside or in place of the key database: trusted
   CA certificates in one file (VOR_CA_CERT_FILE) or in a folder of the form
   `openssl rehash` makes (VOR_CA_CERT_DIR), and a client certificate, with
   its chain after it, and its unencrypted private key (VOR_CLIENT_CERT_FILE,
   VOR_CLIENT_KEY_FILE; without a key file the key is in the certificate
   file).  The client certificate is presented when the server asks for one
   and the connection names no label.  An environment with any of them (or
   with VOR_DEFAULT_TRUST) needs no key database. */
#define VOR_CA_CERT_FILE 240
#define VOR_CA_CERT_DIR 241
#define VOR_CLIENT_CERT_FILE 242
#define VOR_CLIENT_KEY_FILE 243

/* Numeric attributes (vor_attribute_set_numeric_value). */
#define VOR_FD 300                 /* socket of the connection                      */
#define VOR_HANDSHAKE_TIMEOUT 302  /* seconds the handshake may take (env or conn)  */
#define VOR_V2_SESSION_TIMEOUT 304 /* session cache sizes: accepted, caching is off */
#define VOR_V3_SESSION_TIMEOUT 305
/* Get only (connection): bytes already decrypted and waiting in the
   connection, which a caller waiting for the socket to become readable must
   read first. */
#define VOR_PENDING_BYTES 310
/* Environment: 1 trusts OpenSSL's default store as well (SSL_CERT_FILE,
   SSL_CERT_DIR, else the system's certificates); 0, the default, does not. */
#define VOR_DEFAULT_TRUST 311
/* Connection: 1, the default, verifies the server (chain and name); 0
   completes the handshake whatever the server presents (the verdict is still
   in VOR_CERT_VERIFY).  For callers that were told explicitly to accept an
   unverified server. */
#define VOR_VERIFY_SERVER 312

/* Enumerated attributes (vor_attribute_set_enum) and their values. */
#define VOR_PROTOCOL_SSLV2 403
#define VOR_PROTOCOL_SSLV2_OFF 511
#define VOR_SESSION_TYPE 407
#define VOR_CLIENT_SESSION 518
#define VOR_FIPS_MODE_PROCESSING 415
#define VOR_FIPS_MODE_PROCESSING_ON 544
#define VOR_FIPS_MODE_PROCESSING_OFF 545
#define VOR_CRYPTO_BASE 416
#define VOR_BASE_CRYPTO_ICC 547
#define VOR_SSL_FIPS_MODE_PROCESSING 420
#define VOR_SSL_FIPS_MODE_PROCESSING_ON 573

/* Certificate information (vor_attribute_get_cert_info). */
#define VOR_PARTNER_CERT_INFO 700 /* the server's certificate chain */

/* Identifiers of the elements of a certificate information list. */
/* 610: "DNS:a.example, IP:127.0.0.1, SRV:_ldap.a.example" (peer only). */
#define VOR_CERT_ALT_NAMES 610
#define VOR_CERT_ALT_NAME_VALUES 673 /* the same values, one a line, no type     */
#define VOR_CERT_SUBJECT 620         /* subject, RFC 2253 text                   */
#define VOR_CERT_ISSUER 621          /* issuer, RFC 2253 text                    */
#define VOR_CERT_NOT_BEFORE 622      /* "YYYY-MM-DDTHH:MM:SSZ"                   */
#define VOR_CERT_NOT_AFTER 623
#define VOR_CERT_SERIAL 624 /* upper-case hex */
#define VOR_CERT_DER 625    /* the certificate itself (bytes, not text) */
#define VOR_CERT_VERIFY 626 /* after the chain (peer only): "ok" or why not */

/* One element of a certificate information list.  A list is an array ended
   by an element with id 0; the elements of the peer certificate come first,
   then those of each further certificate of the chain, each certificate
   starting with its VOR_CERT_SUBJECT.  The list belongs to the connection
   and stays valid until the connection is closed or asked again. */
typedef struct vor_cert_data_elem {
  int cert_data_id;
  char* cert_data_value; /* NUL-terminated, except VOR_CERT_DER */
  int cert_data_l;       /* length without the NUL */
} vor_cert_data_elem;

/* ---- Functions ---------------------------------------------------------- */

/* A new, empty environment in *env. */
int vor_environment_open(void** env);
/* Reads the key database (or the PKCS#11 token) and builds the TLS context.
   VOR_KEYRING_PW is wiped once it was used; without it the password comes
   from VOR_KEYRING_STASH. */
int vor_environment_init(void* env);
/* Frees the environment and clears *env.  Connections opened in it must be
   closed first. */
int vor_environment_close(void** env);

/* A new connection of an initialised environment in *conn. */
int vor_secure_soc_open(void* env, void** conn);
/* The client handshake on the socket of VOR_FD, within the handshake
   time-out, verifying the server's chain against the trusted certificates
   and its name against VOR_PEER_NAME (or the SRV-ID of VOR_PEER_SRV_NAME).
   VOR_ERROR_BAD_CERT: the chain does not verify; VOR_ERROR_BAD_PEER: the
   name does not match (VOR_LAST_ERROR_TEXT names the identities expected
   and those the certificate presents); VOR_ERROR_IO: the peer closed or the
   time-out passed. */
int vor_secure_soc_init(void* conn);
/* Up to len bytes: 0 with *count > 0, VOR_ERROR_IO when the peer closed or
   the socket failed, VOR_WOULD_BLOCK (count 0) when nothing is ready.  A
   server that ends the connection with an alert against this client (after
   a TLS 1.3 handshake it checks the client certificate only once the client
   has finished) gives VOR_ERROR_NO_CERTIFICATE ("certificate required"),
   VOR_ERROR_BAD_CERTIFICATE (bad, unsupported, revoked, expired or unknown
   certificate, unknown CA) or VOR_ERROR_PERMISSION_DENIED ("access
   denied"), the alert named in VOR_LAST_ERROR_TEXT; the handshake reports
   the same alerts with the same codes. */
int vor_secure_soc_read(void* conn, char* buf, int len, int* count);
/* Writes up to len bytes: 0 with *count bytes taken (0 when the socket took
   nothing; call again with the same bytes), else a failure code. */
int vor_secure_soc_write(void* conn, char* buf, int len, int* count);
/* Sends the closure alert, frees the connection, clears *conn.  The socket
   is not closed. */
int vor_secure_soc_close(void** conn);

int vor_attribute_set_numeric_value(void* handle, int attribute, int value);
int vor_attribute_get_numeric_value(void* handle, int attribute, int* value);
int vor_attribute_set_enum(void* handle, int attribute, int value);
int vor_attribute_get_enum(void* handle, int attribute, int* value);
/* `value` is NUL-terminated when `length` is 0. */
int vor_attribute_set_buffer(void* handle, int attribute, const char* value, int length);
/* *value points into the handle (valid until the attribute changes). */
int vor_attribute_get_buffer(void* handle, int attribute, char** value, int* length);
int vor_attribute_get_cert_info(void* conn, int attribute, vor_cert_data_elem** list);
/* Callbacks are not supported: VOR_API_NOT_AVAILABLE. */
int vor_attribute_set_callback(void* handle, int attribute, void* callback);
/* The certificate information of the key database entry `label` of an
   initialised environment (owned by the environment). */
int vor_get_cert_by_label(void* env, const char* label, vor_cert_data_elem** list);

#ifdef __cplusplus
}
#endif

#endif /* QUARN_HOST_VOR7SSL_H */
