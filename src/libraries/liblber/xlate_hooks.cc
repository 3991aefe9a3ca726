// The converters the codec calls (see xlate.h).
#include "src/libraries/liblber/xlate.h"

extern "C" {

lber_xlate_hooks_t lber_xlate_hooks = {xlate_local_to_utf8, xlate_utf8_to_local};

}  // extern "C"
