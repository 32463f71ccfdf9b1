// Reading JSON that comes from outside (the model and its server): hostile input, never trusted to be
// well formed or within range.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace tess {

// The object from the first "{" to the last "}" of a model reply, decoded once more with raw line
// breaks and tabs inside strings escaped when the first decoding fails. Every number comes back as a
// double (3 reads as 3.0). Errors: "no JSON object", else the decoder's error for the piece as cut out.
Result<Json> parseObject(std::string_view text);

// Raw line feeds, carriage returns and tabs inside JSON strings written as \n, \r and \t; invalid
// UTF-8 becomes U+FFFD. Nothing outside strings changes.
std::string escapeControlsInStrings(std::string_view text);

// The codec's parseJSON for outside input: a number beyond double range becomes null, so one bad
// member does not lose the whole document; nesting deeper than 10000 fails. The error is the
// decoder's text.
Result<Json> decodeOutsideJSON(std::string_view text);

}  // namespace tess
