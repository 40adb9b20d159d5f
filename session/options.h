// Session options: the table of ids, ranges and defaults, and the reads the session makes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tovanta/session.h"

namespace tv {

// The value in force: the caller's when set, else the default. Safe from any thread.
int64_t option(const PUSH_SESSION_T *s, int id);

// Copies a string option into out (size bytes, always terminated); "" when unset.
void option_text(PUSH_SESSION_T *s, int id, char *out, size_t size);

int set_option(PUSH_SESSION_T *s, int id, int64_t value);
int set_option_text(PUSH_SESSION_T *s, int id, const char *value);

}  // namespace tv
