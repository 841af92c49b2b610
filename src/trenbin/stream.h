// Reading exactly one encoded value from a byte stream.
#pragma once

#include "trenbin/io.h"
#include "trenbin/slice.h"

namespace vivodareze::trenbin {

// Reads one complete value, consuming exactly its bytes. At the end of the
// stream before the first byte: an empty value and no error. The stream's
// end inside a value is returned as ErrEOF. Heads without a size rule fail
// with InternalError; a declared size smaller than the header already read
// with CorruptValueError. A lying size never makes it allocate more than the
// stream actually delivers (the buffer grows as bytes arrive).
Result<OwnedSlice> SliceFromReader(Reader& r);

}  // namespace vivodareze::trenbin
