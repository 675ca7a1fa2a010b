// The NTFS file-system library. Its volume code arrives with the NTFS
// engine; until then the library carries only its link to the host layer.
#include "platform/core/object.h"
