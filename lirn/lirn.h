#pragma once
// The whole public API of lirn in one include.

#include "lirn/app.h"
#include "lirn/context.h"
#include "lirn/handler.h"
#include "lirn/header.h"
#include "lirn/middleware.h"
#include "lirn/server_config.h"
