#pragma once
// A BIO filter that compresses what is written through it and inflates what is read
// through it, as one zlib stream (RFC 1950: header, deflate data, Adler-32 trailer).
//
// Writing: every write is compressed into the next BIO; BIO_flush ends the stream
// (later writes fail; a flush without writes gives the stream of no bytes). Reading: the next BIO's bytes are inflated; the end of the
// stream reads as 0, while damaged data, or input that ends before the stream does,
// reads as an error (-1 without a retry flag).
#include "platform/Export.h"

struct bio_method_st;
struct bio_st;

namespace VykCore {

// The process-wide method of the filter (created once, thread-safe).
VYK_EXPORT const bio_method_st* BIO_f_vyk_zlib();
// A new filter BIO at the default compression level; null when out of memory.
VYK_EXPORT bio_st* BIO_new_vyk_zlib();

} // namespace VykCore
