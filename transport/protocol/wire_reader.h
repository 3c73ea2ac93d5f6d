// The reader of untrusted bytes lives at the bottom of the tree; this name stays for code written against it.
#pragma once

#include "winapi/wire_reader.h"
