#pragma once
// Structure-aware mutation of a fuzz_convert input (see fuzz/fuzz_convert.cc): the program is
// parsed, one to three edits of the kinds that malformed programs carry are applied to it, and it
// is written back before the unchanged parameter bytes. The edits: a variable's dims (one
// extent set to an extreme or small value, an axis dropped or added, all dims cleared), its data
// type, an attribute's value (list entries dropped, repeated or set to extremes, scalars to
// extremes, strings to known keywords, the attribute turned variable-valued or removed, an
// attribute of a name some mapper reads added), an
// operator's argument lists (an argument dropped, repeated or renamed, a slot removed), an
// operator's type (to another registered operator) and the option byte. Now and then one value
// of a parameter record is set to an extreme instead, the records left as they stand.
//
// Returns the new size, or 0 when the input does not hold a parsable program (the caller falls
// back to libFuzzer's byte-level mutation).

#include <cstddef>
#include <cstdint>

size_t MutateProgramInput(uint8_t* data, size_t size, size_t max_size, unsigned int seed);
