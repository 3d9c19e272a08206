#pragma once
// The whole public API of lirn in one include.

#include "lirn/app.h"
#include "lirn/core/context.h"
#include "lirn/core/cookie.h"
#include "lirn/core/event_stream.h"
#include "lirn/core/handler.h"
#include "lirn/core/header.h"
#include "lirn/core/json.h"
#include "lirn/core/middleware.h"
#include "lirn/core/percent_decode.h"
#include "lirn/core/request_cookies.h"
#include "lirn/core/stream.h"
#include "lirn/core/websocket.h"
#include "lirn/server/server_config.h"
#include "lirn/server/server_settings.h"
