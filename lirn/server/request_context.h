#pragma once
// The Context a handler sees, made from a parsed request: the Request
// record, route parameters, query map and paths.

#include "lirn/core/context.h"
#include "lirn/core/ordered_map.h"
#include "lirn/http1/request_parser.h"
#include "lirn/server/request_target.h"

namespace lirn {

// convert_picoev_request into an existing Request, reusing its storage.
void fill_request(Request& out, const http1::ParsedRequest& request);

// create_picoev_context into an existing Context: every field is set as for
// a new one, while the texts and maps keep their storage (and the Context
// keeps its response storage). Without `params` the parameter map is empty;
// `split` is split_target() of the request's target; `wildcard` is the
// route's RouteMatch::wildcard.
void fill_context(Context& ctx, const http1::ParsedRequest& request, const OrderedMap* params,
                  const TargetParts& split, std::string_view wildcard = {});

// A Request with the parsed request's method class, target, header lines
// (refused names and those beyond the collection's room left out) and body.
Request convert_picoev_request(const http1::ParsedRequest& request);
// A new Context for the request, with the given parameters and query.
Context create_picoev_context(const http1::ParsedRequest& request, OrderedMap params,
                              OrderedMap query);

}  // namespace lirn
