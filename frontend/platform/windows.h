#pragma once
// The platform layer as the front end includes it.

#include "platform/base_types.h"
#include "platform/backend.h"
#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/input.h"
#include "platform/messages.h"
#include "platform/system.h"
#include "platform/text_convert.h"
#include "platform/threads.h"
#include "platform/window_api.h"
#include "platform/window_surface.h"
#include "platform/winhttp.h"
