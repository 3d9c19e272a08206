#pragma once
// Storage of a finished answer kept per thread for the next one.
//
// Every answer builds a Response whose header collection and body are
// discarded once the bytes are written. The intake hands that storage back
// here, and the builders take it for the next Response, so that answers of
// the usual sizes stop allocating.

#include <string>

#include "lirn/core/context.h"
#include "lirn/core/header.h"

namespace lirn {

// Makes `header` empty, with the pair storage of the last answer handed back
// on this thread when there is one.
void take_response_header_storage(Header& header);
// Gives `body` the body storage of the last answer handed back, text and
// all: the caller assigns the new text right away.
void take_response_body_storage(std::string& body);
// Keeps the storage of a Response that is no longer needed. A very large
// body's storage is let go instead of kept.
void keep_response_storage(Response&& response);

}  // namespace lirn
