// What the test programs share, in one header: scratch directories and
// files (files.h), a tree's whole state (tree_state.h), child processes
// (process.h), the patcher's constants and texts and patch executables
// (patcher.h), and the scratch tree of an end-to-end run (scene.h).  The
// emulated tiers and the scenarios have headers of their own: dos.h,
// wine.h, scenario.h.
#pragma once

#include "support/files.h"
#include "support/patcher.h"
#include "support/process.h"
#include "support/scene.h"
#include "support/tree_state.h"
