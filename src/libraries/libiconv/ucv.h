// Code-set converters: the library's own table-driven conversion between a
// local code set and UTF-8 (and UTF-16BE for the Unicode slots of the
// translation layer).  No operating-system conversion service is used; the
// tables come from "ucv" files installed under $TISDIR/codeset (file layout:
// docs/CODESET.md).
//
// Thread-safety: a converter record carries its own shift states and
// substitution count, so one record must not be used by two threads at once
// (the translation layer calls under its translation lock).  Opening, closing
// and the one-time set-up of the defaults may run in any thread.
#ifndef QUARN_LIBICONV_UCV_H
#define QUARN_LIBICONV_UCV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Converter families (UcvConverter::kind).
enum {
  UCV_KIND_SBCS = 1,         // single byte, bytes below 0x80 are ASCII
  UCV_KIND_DBCS = 2,         // single and double byte (Shift-JIS, GBK, Big5)
  UCV_KIND_MBCS = 3,         // up to four bytes through chained pages (EUC)
  UCV_KIND_EBCDIC_SOSI = 4,  // stateful EBCDIC with shift-out/shift-in
  UCV_KIND_UTF8 = 6,         // built in
  UCV_KIND_EBCDIC = 8,       // single-byte EBCDIC through the built-in class table
  UCV_KIND_COPY = 9,         // built in: byte copy
  UCV_KIND_GB18030 = 10,     // GB18030 with its four-byte ranges
};

// The size of the fixed part of a table file; a shorter file is a link.
#define UCV_FIXED_SIZE 1760
// Longest name ucv_canonical_name produces.
#define UCV_MAX_NAME 127

typedef struct UcvConverter {
  unsigned char* table;  // the whole table file (owned unless shared), or null
  uint16_t kind;
  char name[32];
  uint16_t substitutions;  // characters replaced by '?' so far
  unsigned char shared;    // 1: table belongs to another record
  uint16_t marker;         // 1 when loaded from a file
  uint16_t max_char_len;   // header value at offset 56
  uint16_t from_pages;     // header value at offset 62
  unsigned char header[16];
  unsigned char from_state;  // shift state of the from-UTF-8 direction
  unsigned char to_state;    // shift state of the to-UTF-8 direction
  uint32_t table_size;
} UcvConverter;

// Opens the converter of code set `name`.  A name holding '/' or '\' is
// used as given, any other is first brought into canonical form; "UTF8"
// gives the built-in UTF-8 converter.  Returns null when no valid table file
// is found or memory runs out (null stands for the process default converter
// in every call below).  Close the result with ucv_close.
UcvConverter* ucv_open(const char* name);

// Frees a converter opened by ucv_open; built-ins and null are ignored.
void ucv_close(UcvConverter* cv);

// Convert `in_len` bytes (a negative length: a NUL-terminated input, whose
// terminator is written at the end of the output) into at most `room` bytes
// of `out`; return the number of bytes written.  The direction's shift state
// is reset first.  What does not fit is left unconverted; unmapped and
// malformed characters become '?' and raise cv->substitutions.
long ucv_to_utf8(UcvConverter* cv, const char* in, long in_len, char* out, long room);
long ucv_from_utf8(UcvConverter* cv, const char* in, long in_len, char* out, long room);

// True when the `len` bytes at `s` are well-formed UTF-8 as the converters
// read it: no overlong forms, surrogates or values above U+10FFFF, no
// character cut at the end.
bool ucv_is_utf8(const char* s, size_t len);

// Writes the canonical form of `name` (upper case, no leading "ZOT", only
// letters and digits, then the aliases file) into out[size].  Returns 1 for
// a size of 0, else 0.
int ucv_canonical_name(const char* name, char* out, size_t size);

// Writes the canonical name of the environment locale's code set.
int ucv_os_codeset(char* out, size_t size);

// Writes the canonical name of the current locale's code set (the one the
// process runs in now, which ldap_set_locale may have chosen).
int ucv_locale_codeset(char* out, size_t size);

// Sets up the process default and operating-system converters once.
void ucv_init_defaults(void);

// ---- The stepping interface of the translation layer ---------------------

enum UcvDirection {
  UCV_TO_UTF8 = 0,
  UCV_FROM_UTF8 = 1,
  UCV_TO_UTF16BE = 2,    // local to 2-byte big-endian units (surrogate pairs above U+FFFF)
  UCV_FROM_UTF16BE = 3,  // the reverse
};

enum UcvStatus {
  UCV_DONE = 0,         // the input is used up
  UCV_OUTPUT_FULL = 1,  // no room for the next character
  UCV_TRUNCATED = 2,    // the input ends inside a character (only when not final)
};

// Converts from *in up to in_end into *out up to out_end, advancing both
// pointers, without resetting the shift state, so that a text can be fed in
// consecutive pieces: a character cut off at the end of a piece stays
// unconsumed (UCV_TRUNCATED) and must start the next piece.  With `final`
// set the piece is the end of the text: a cut-off character becomes '?' and
// a stateful code set returns to its initial shift state.  The stateful
// kind keeps room for its closing shift byte, so a final call that returns
// UCV_DONE has written it.
int ucv_convert(UcvConverter* cv, int direction, const unsigned char** in,
                const unsigned char* in_end, unsigned char** out, unsigned char* out_end,
                int final);

// Resets both shift states of `cv` (the default converter for null).
void ucv_reset(UcvConverter* cv);

// The converter null stands for.
UcvConverter* ucv_resolve(UcvConverter* cv);

// Checks a table file image: 0 when it may be used, otherwise 1 and a short
// reason in *why.  ucv_open checks every file it loads with it.
int ucv_check_table(const unsigned char* table, size_t size, int kind, const char** why);

// Builds a converter record over a table image that the caller keeps alive
// (shared; ucv_close does not free it).  Null when the image fails
// ucv_check_table or memory runs out.
UcvConverter* ucv_open_image(const unsigned char* table, size_t size);

#ifdef __cplusplus
}
#endif

#endif  // QUARN_LIBICONV_UCV_H
