// Sampler descriptions: texts such as "linear_wrap" or "aniso16_mirror" turned into a SamplerDesc, the
// engine's default SamplerDesc, and the text-splitting helpers the grammar uses.
//
// Rules of use: keywords are separated by "_" and applied left to right (a later one overrides an earlier
// one for the same field); the split stops at the first empty field. Parsing never fails: unknown keywords
// warn under "Sampler Factory" and change nothing. Nothing here keeps state; any thread may call.
#pragma once

#include "core/allocator.h"
#include "core/str.h"
#include "core/vector.h"
#include "gfx/graphics_types.h"

namespace qor {

// Writes the defaults: Linear, Wrap on all three axes, anisotropy 1, LODs 0 to 15, border (0, 0, 0, 1).
void make_default_sampler_desc(SamplerDesc& out);
// A SamplerDesc with the defaults on `allocator` (freed with delete_object); null when it cannot allocate.
SamplerDesc* allocate_default_sampler_desc(Allocator* allocator);
// `out` becomes the description of `name`; a null or empty name, or "default_sampler", gives the defaults.
void parse_sampler_desc(const char* name, SamplerDesc& out);

// Appends the fields of `text` split at `delimiter` (fields come out in order; the split ends at the first
// empty field). The strings use out's allocator. False when `out` cannot grow.
bool split_text(const char* text, const char* delimiter, Vector<String>& out);
// head: the text before the first delimiter, tail: the text after it; no delimiter: head is the whole text,
// tail empty.
void split_once(const char* text, const char* delimiter, String& head, String& tail);

}  // namespace qor
