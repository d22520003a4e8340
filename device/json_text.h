#pragma once
// JSON text written into a caller's buffer, byte for byte as the JSON
// library's compact writer and its stream output write it (a value of any
// kind for the former, plain values for the latter), but without a string of
// its own for every value. Where the text would need a form this writer does
// not make (a number that is not finite, text that is not valid UTF-8 or
// holds a zero byte, an array), it says so and writes nothing; the caller
// then lets the library write it.

#include <json/value.h>

#include <string>

namespace device::json {

// How a text's characters beyond ASCII are written: as \u escapes of their
// UTF-16 code units, as the library writes them, or as the UTF-8 they are.
// Either way quotes, backslashes and control characters are escaped.
enum class Characters { Escaped, Utf8 };

// Appends the text of the value: objects and plain values (null, numbers,
// booleans, texts); false, with `out` as it was, for anything else.
bool append_compact(std::string& out, const Json::Value& value,
                    Characters characters = Characters::Escaped);

// The text of the value as the library's stream output writes it, for a
// plain value into `out` (its storage reused), for any other value as the
// library makes it.
void write_plain(std::string& out, const Json::Value& value);

}  // namespace device::json
