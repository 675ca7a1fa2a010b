// The translated drive geometries that boot repair may write: from the
// drive's own (Normal) geometry, the Large, LBA and User entries. The
// translation lives with the application's core, whose boot-repair worker
// gives each of several targets its own.
#pragma once

#include "app/chsgeometry.h"
